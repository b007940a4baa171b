"""The fitted state of an estimator: one frozen record, built aside by a fit and published in one
assignment, and the one place where the estimators call their fitted engine.

A fit builds everything it produces (the engine, ``classes_``, ``n_features_in_``, the importances,
the early-stopping scores, ...) into a new :class:`FittedState` and only then stores it, in one
attribute. Every reader (prediction, inspection, ``save``, pickling) takes that attribute once and
works from the record it got, so a thread that reads while another refits sees the old model or the
new one, never the new labels with the old engine; a fit that fails stores nothing.

:class:`EngineModel` wraps the fitted engine model (one immutable ``_tessal_ext.Model`` of one or K
score tracks): every call into it from the estimators goes through its methods, which take the
worker count as an argument. :class:`ScoredRows` stands in for it in the estimator a scorer is shown during a
fit (see ``scoring_view`` in the estimators): it answers with the raw scores of the rows being
scored.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from sklearn.exceptions import NotFittedError

from . import _tessal_ext
from ._categories import NUMERIC, CategoryCoding

# The fitted attributes in a pickle, as today's (and earlier) pickles hold them.
PICKLED_ATTRIBUTES = (
    "n_features_in_",
    "feature_names_in_",
    "classes_",
    "n_stages_",
    "n_iter_",
    "init_score_",
    "train_score_",
    "validation_score_",
    "feature_importances_",
)


@dataclass(frozen=True)
class StageTable:
    """The local models of one stage of one score track."""

    partition_id: np.ndarray
    coef: np.ndarray
    intercept: np.ndarray
    fallback: np.ndarray
    n_samples: np.ndarray
    features: np.ndarray


class EngineModel:
    """The fitted engine model (``_tessal_ext.Model``) of one score track, or of a softmax
    classifier's K tracks, as the estimators read it.

    The model is immutable; the worker count is an argument of every call that computes, so
    ``set_params(n_jobs=...)`` after a fit applies to the next call.
    """

    __slots__ = ("model",)

    def __init__(self, model):
        self.model = model

    @property
    def multiclass(self):
        """True for K > 1 score tracks (raw scores of shape (n, K))."""
        return self.model.n_tracks > 1

    def n_stages(self):
        return self.model.n_rounds

    def init_score(self):
        """F0: a float, or an array of the K tracks' initial scores."""
        scores = self.model.init_scores
        return scores if self.multiclass else float(scores[0])

    def n_features(self):
        return self.model.n_features

    # ---- prediction
    def raw_scores(self, X, n_threads):
        """Raw scores of the validated rows X: shape (n,), or (n, K) for K score tracks."""
        raw = self.model.predict_raw(X, n_threads)
        return raw if self.multiclass else raw[:, 0]

    def values(self, X, n_threads):
        """The regressor's predictions (its raw scores)."""
        return self.raw_scores(X, n_threads)

    def positive_probability(self, X, n_threads):
        """A binary classifier's probability of class 1 per row."""
        return _tessal_ext.sigmoid(self.raw_scores(X, n_threads))

    def positive_labels(self, X, n_threads):
        """A binary classifier's 0/1 label codes per row (as intp): 1 where the raw score is >= 0
        (decided on the score, not on the rounded probability; a NaN score gives 0)."""
        return (self.raw_scores(X, n_threads) >= 0).astype(np.intp)

    def staged_raw_scores(self, X, n_threads):
        """Raw scores after each stage, each equal to the prediction of a model of that many stages."""
        raw = np.tile(self.model.init_scores, (X.shape[0], 1))
        for k in range(self.model.n_rounds):
            raw = self.model.add_round_scores(X, k, k + 1, raw, n_threads)
            yield raw if self.multiclass else raw[:, 0]

    # ---- inspection
    def apply_stage(self, stage_idx, X, n_threads):
        """Combined partition ids of the rows X in one stage: (n,), or (n, K) for K tracks."""
        ids = [self.model.apply_stage(stage_idx, k, X) for k in range(self.model.n_tracks)]
        return np.column_stack(ids) if self.multiclass else ids[0]

    def stage_table(self, stage_idx, track):
        """The local models of stage ``stage_idx`` of one track."""
        return StageTable(*self.model.stage_coefficients(stage_idx, track), self.model.stage_features(stage_idx, track))

    def stage_trees(self, stage_idx, track):
        """The partition trees of one stage of one track, each a list of node dicts, root first."""
        return self.model.stage_trees(stage_idx, track)

    def training_partition_ids(self, stage_idx, track):
        """The training rows' partition ids of one stage, or None: models of the package keep no
        per-row training data."""
        if not self.model.has_training_ids:
            return None
        return self.model.training_ids(stage_idx, track)

    def local_slopes(self, X, n_threads):
        """Per-row slopes of the raw score on the features: (n, d), or (n, K, d) for K tracks."""
        slopes = self.model.local_slopes(X, n_threads)
        return slopes if self.multiclass else slopes[:, 0, :]

    def attribution(self):
        """Per feature, the training attribution the fit computed (summed over the tracks)."""
        return self.model.attribution

    def indicator_columns(self):
        """The (column, level code) of each indicator column of the local models' design, in design
        order after the features."""
        return [tuple(pair) for pair in self.model.indicator_columns()]

    def keep_levels(self, coding):
        """Give the model the levels of its categorical columns (``coding``), which its files keep."""
        if coding.columns:
            self.model.set_category_labels(coding.records())

    def coding(self):
        """The maps of the model's categorical columns, from the levels the model keeps."""
        return CategoryCoding.of_records(self.model.category_labels())

    # ---- persistence
    def blob(self):
        """The model in the model format (every track in one blob)."""
        return self.model.dumps()


def fit_engine(settings, loss, n_classes, train, monitor, X_val, attribution_centre):
    """Fit a new engine model with the ``_tessal_ext.FitSettings`` ``settings`` and ``loss``
    ("squared_error", "log_loss" or "multinomial" over ``n_classes``) on the training rows
    ``train`` (its X, y and sample_weight, None or one weight per row) and return it as an
    :class:`EngineModel`. ``monitor`` (or None) watches the rounds, with ``X_val`` the validation
    rows it scores; ``attribution_centre`` is the centre of the training attribution the fit
    computes for the importances."""
    return EngineModel(
        _tessal_ext.fit(settings, loss, train.X, train.y, n_classes, train.sample_weight, X_val, monitor,
                        attribution_centre)
    )


class ScoredRows:
    """Stands in for the engine while a scorer scores a fit in progress: the raw scores the engine
    reported for the rows being scored, and nothing else.

    The scores belong to those rows only. Asked for other rows (a custom scorer predicting on data
    of its own), it raises ``ValueError`` rather than answer with scores of the wrong rows.
    """

    __slots__ = ("X", "raw", "multiclass")

    def __init__(self, X, raw):
        self.X = X
        self.raw = raw
        self.multiclass = raw.ndim == 2

    def raw_scores(self, X, n_threads=None):
        if X is not self.X and (X.shape != self.X.shape or not np.array_equal(X, self.X, equal_nan=True)):
            raise ValueError(
                f"during a fit, the estimator a scorer is given predicts only the {self.X.shape[0]} rows it is "
                f"scoring; it was asked for {X.shape[0]} other rows. A custom scorer must predict on the X it "
                "receives."
            )
        return self.raw.copy()  # a scorer may change its predictions in place; the next call gets them whole

    def values(self, X, n_threads=None):
        return self.raw_scores(X)

    def positive_probability(self, X, n_threads=None):
        return _tessal_ext.sigmoid(self.raw_scores(X))

    def positive_labels(self, X, n_threads=None):
        return (self.raw_scores(X) >= 0).astype(np.intp)

    def coding(self):
        """None to code: the rows a scorer is shown are coded already."""
        return NUMERIC

    def indicator_columns(self):
        """None read: a fit in progress has no stages to read coefficients of."""
        return []

    # Inspection, staged prediction and persistence need the fitted engine, which does not exist yet.
    def _unavailable(self, *args, **kwargs):
        raise ValueError("while a fit is being scored, its estimator only predicts the rows being scored")

    n_stages = init_score = n_features = staged_raw_scores = apply_stage = local_slopes = _unavailable
    stage_table = stage_trees = training_partition_ids = attribution = blob = _unavailable

    @property
    def model(self):
        self._unavailable()


# The default of a field of ``FittedState.of`` that the fitted model itself answers.
FROM_MODEL = object()


@dataclass(frozen=True)
class FittedState:
    """Everything one fit produced. Never changed: a refit stores a new record.

    ``n_design`` is the width of the local coefficients (the features, the indicator columns of
    categorical levels, plus the t feature when used): the fit's, so ``set_params`` after the fit
    does not change ``stages_``.
    """

    model: EngineModel | ScoredRows
    n_features_in_: int
    feature_names_in_: np.ndarray | None
    classes_: np.ndarray | None
    n_iter_: int
    init_score_: float | np.ndarray | None
    train_score_: np.ndarray
    validation_score_: np.ndarray
    feature_importances_: np.ndarray | None
    n_design: int
    coding: CategoryCoding = NUMERIC  # the maps of the categorical columns' values to level codes

    @classmethod
    def of(cls, model, features, classes_, *, use_t_feature, feature_importances_, scores=None, n_iter_=FROM_MODEL,
           init_score_=FROM_MODEL):
        """The record of a fit of ``model`` (an :class:`EngineModel`, or the :class:`ScoredRows` of a
        fit in progress): every record is built here, by a fit, a model file, a pickle or a
        scorer's view.

        ``features``: (``n_features_in_``, ``feature_names_in_`` or None) of the fit's X;
        ``use_t_feature``: whether the local models read the t feature, one coefficient beyond the
        features. ``scores``: (``train_score_``, ``validation_score_``) of early stopping, or None
        when the fit recorded none (two empty arrays). ``n_iter_`` and ``init_score_`` are the
        model's unless given (a pickle holds its own, a fit in progress has none).
        """
        n_features_in_, feature_names_in_ = features
        train_score_, validation_score_ = (np.empty(0), np.empty(0)) if scores is None else scores
        return cls(
            model=model,
            n_features_in_=n_features_in_,
            feature_names_in_=feature_names_in_,
            classes_=classes_,
            n_iter_=model.n_stages() if n_iter_ is FROM_MODEL else n_iter_,
            init_score_=model.init_score() if init_score_ is FROM_MODEL else init_score_,
            train_score_=train_score_,
            validation_score_=validation_score_,
            feature_importances_=feature_importances_,
            n_design=n_features_in_ + len(model.indicator_columns()) + (1 if use_t_feature else 0),
            coding=model.coding(),
        )

    @property
    def n_stages_(self):
        return self.n_iter_

    @property
    def is_categorical_(self):
        return self.coding.mask(self.n_features_in_)

    @property
    def categories_(self):
        return self.coding.categories(self.n_features_in_)

    def design_names(self):
        """Per column of the local coefficients, its name: each feature's (``feature_names_in_``, or
        ``x<j>``), then ``"<feature>=<level>"`` per indicator column, then ``"t"`` for the t feature."""
        if self.feature_names_in_ is not None:
            names = [str(name) for name in self.feature_names_in_]
        else:
            names = [f"x{j}" for j in range(self.n_features_in_)]
        levels = self.categories_
        indicators = [f"{names[j]}={levels[j][level]}" for j, level in self.model.indicator_columns()]
        return tuple(names + indicators + ["t"] * (self.n_design - len(names) - len(indicators)))

    def pickled_attributes(self):
        """The fitted attributes as a pickle holds them (the model under ``_engine``, as the bytes of
        the model format)."""
        attributes = {name: getattr(self, name) for name in PICKLED_ATTRIBUTES}
        attributes = {name: value for name, value in attributes.items() if value is not None}
        attributes["_engine"] = self.model.blob()
        return attributes


def not_fitted(estimator):
    """The error scikit-learn's ``check_is_fitted`` raises, for an estimator without a fit."""
    return NotFittedError(
        f"This {type(estimator).__name__} instance is not fitted yet. Call 'fit' with appropriate arguments "
        "before using this estimator."
    )


class InputRecord:
    """What ``validate_data`` reads and writes on an estimator: ``n_features_in_``,
    ``feature_names_in_`` and the tags.

    A fit validates its data against a new input record, so the live estimator keeps the attributes
    of its current fit until the new fitted record replaces it; prediction validates against an
    input record of the features that fitted record read. The class of an input record carries the
    estimator's class name, which scikit-learn's messages
    quote ("X has 3 features, but TessalRegressor is expecting 4 features as input").
    """

    _classes = {}

    def __init__(self, tags, n_features_in_=None, feature_names_in_=None):
        self._tags = tags
        if n_features_in_ is not None:
            self.n_features_in_ = n_features_in_
        if feature_names_in_ is not None:
            self.feature_names_in_ = feature_names_in_

    def __sklearn_tags__(self):
        return self._tags

    @classmethod
    def of(cls, estimator, n_features_in_=None, feature_names_in_=None):
        """An input record named after ``estimator``'s class, with its tags."""
        owner = type(estimator)
        record_class = cls._classes.get(owner)
        if record_class is None:
            record_class = cls._classes.setdefault(owner, type(owner.__name__, (cls,), {"__module__": owner.__module__}))
        return record_class(estimator.__sklearn_tags__(), n_features_in_, feature_names_in_)
