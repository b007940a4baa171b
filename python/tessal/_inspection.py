"""Inspection of a fitted estimator: the local models of every stage, the partitions rows fall in,
and the local slopes of the raw score."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._validation import check_int


@dataclass(frozen=True)
class StageSummary:
    """The local models of one boosting stage of one score track.

    Attributes
    ----------
    partition_id : ndarray of shape (n_partitions,)
        Combined partition ids that training rows fell into, ascending.
    coef : ndarray of shape (n_partitions, n_design)
        Local coefficients per partition; ``n_design`` is ``n_features_in_``, then one column per
        indicator of a categorical level (``categorical_indicators``), plus one last column for
        the t feature when ``use_t_feature`` is on (``design_names`` names them). With ``use_coop_weights`` they apply to the
        coop-weighted features. A column the partition's model does not read (see ``features``)
        has coefficient 0.
    intercept : ndarray of shape (n_partitions,)
        Local intercepts.
    fallback : ndarray of shape (n_partitions,), dtype bool
        True for partitions without a usable local model; they contribute nothing.
    n_samples : ndarray of shape (n_partitions,)
        Training rows per partition.
    train_partition_ids : None
        Always None: a fitted model keeps no per-row training data, so its size does not grow
        with the training set. ``apply_stage(k, X_train)`` gives the partition of every training
        row (the rows a fit routed to a partition are routed there again).
    features : ndarray of shape (n_partitions, n_design), dtype bool
        True for the design columns each partition's model reads: every column, or with
        ``local_features`` the ones chosen for that partition in that stage (the t feature's
        column always). Prediction reads no other column.
    trees : tuple of tuple of dict
        The stage's partition trees (the main tree, then those of ``quarn_inner_rounds``), each
        its nodes root first, as dicts: ``is_leaf``, ``partition_id`` (a leaf's), ``feature``,
        ``threshold`` (in the whitened units the tree works in), ``binary_split``,
        ``missing_left``, ``left`` and ``right`` (child indices, -1 at a leaf) and
        ``categorical_split``. A split of a categorical column lists under ``left_levels`` and
        ``right_levels`` the levels (as in ``categories_``) each side takes; any other level, and
        a missing value, takes the missing side (``missing_left``).
    design_names : tuple of str
        The name of each column of ``coef``: the features' (``feature_names_in_``, or ``x0``,
        ``x1``, ...), then ``"<feature>=<level>"`` for each indicator column, 1 where the
        categorical feature holds the level, then ``"t"`` for the t feature.
    """

    partition_id: np.ndarray
    coef: np.ndarray
    intercept: np.ndarray
    fallback: np.ndarray
    n_samples: np.ndarray
    train_partition_ids: np.ndarray | None
    features: np.ndarray | None = None
    trees: tuple | None = None
    design_names: tuple | None = None


def _labelled(node, levels):
    """A tree node as ``stages_`` shows it: a categorical split's level codes as the levels they
    stand for (``levels``: ``categories_``)."""
    if not node.get("categorical_split"):
        return node
    column = levels[node["feature"]]
    return {**node, **{side: column[node[side]].tolist() for side in ("left_levels", "right_levels")}}


class InspectionMixin:
    """The inspection methods of the estimators (a mixin of theirs)."""

    @property
    def stages_(self):
        """Tuple of :class:`StageSummary`, one per boosting stage (built anew on every access); for
        a classifier of K > 2 classes, one tuple of K summaries (in ``classes_`` order) per stage."""
        state = self._state()
        model = state.model
        levels = state.categories_
        names = state.design_names()

        def summary(k, track):
            table = model.stage_table(k, track)
            trees = tuple(tuple(_labelled(node, levels) for node in tree) for tree in model.stage_trees(k, track))
            return StageSummary(table.partition_id, table.coef, table.intercept, table.fallback, table.n_samples,
                                model.training_partition_ids(k, track), table.features, trees, names)

        n_stages = model.n_stages()
        if model.multiclass:
            n_tracks = len(model.init_score())
            return tuple(tuple(summary(k, track) for track in range(n_tracks)) for k in range(n_stages))
        return tuple(summary(k, 0) for k in range(n_stages))

    def apply_stage(self, stage_idx, X):
        """Combined partition id of every row of X in one stage.

        Parameters
        ----------
        stage_idx : int
            Stage index in ``[0, n_stages_)``; ``IndexError`` otherwise.
        X : array-like of shape (n_samples, n_features_in_)
            Rows to route through the stage's partition trees.

        Returns
        -------
        ids : ndarray of shape (n_samples,) or (n_samples, n_classes), dtype int64
            Ids that no training row had (possible with ``quarn_inner_rounds > 1``) get no
            contribution from the stage. A classifier of more than two classes has one partition
            tree (or one shared tree) per class and stage: column k holds the ids of class
            ``classes_[k]``.
        """
        state, X = self._fitted_input(X)
        stage_idx = check_int(stage_idx, "stage_idx")
        return state.model.apply_stage(stage_idx, X, self._n_threads())

    def local_slopes(self, X):
        """Per-row effective linear coefficients of the raw score on the raw features.

        Row i holds ``sum_k learning_rate * coef_k(p_k(x_i)) * w_k``: the local coefficients of the
        partition each stage puts the row in (zero for fallback partitions and unseen combined ids,
        and for the features a partition's model does not read), times the stage's coop weights
        when ``use_coop_weights`` is on. The t-feature coefficient
        is left out: it belongs to a product of all features, not to one of them.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows at which to read the slopes.

        Returns
        -------
        slopes : ndarray of shape (n_samples, n_features_in_) or (n_samples, n_classes, n_features_in_)
            For a classifier of more than two classes, ``slopes[:, k]`` are the slopes of the raw
            score of ``classes_[k]``.
        """
        state, X = self._fitted_input(X)
        return state.model.local_slopes(X, self._n_threads())

