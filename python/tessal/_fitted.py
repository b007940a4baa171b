"""The fitted state of an estimator: one frozen record, built aside by a fit and published in one
assignment, and the one place where the estimators call their fitted engine.

A fit builds everything it produces (the engine, ``classes_``, ``n_features_in_``, the importances,
the early-stopping scores, ...) into a new :class:`FittedState` and only then stores it, in one
attribute. Every reader (prediction, inspection, ``save``, pickling) takes that attribute once and
works from the record it got, so a thread that reads while another refits sees the old model or the
new one, never the new labels with the old engine; a fit that fails stores nothing.

:class:`EngineModel` wraps the fitted engine (one engine, or the K score tracks of a softmax
classifier): every call into it from the estimators goes through its methods, which take the worker
count to set first. :class:`ScoredRows` stands in for it in the estimator a scorer is shown during a
fit (see ``scoring_view`` in the estimators): it answers with the raw scores of the rows being
scored.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from sklearn.exceptions import NotFittedError

from . import _tessal_ext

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


class EngineModel:
    """A fitted engine: one ``_tessal_cpp`` engine, or a softmax classifier's K score tracks (engine
    classifiers, in class order).

    The methods taking ``n_threads`` set every track's worker count first: it is a runtime setting
    of the engine objects, read at every call, so ``set_params(n_jobs=...)`` after a fit applies.
    """

    __slots__ = ("tracks", "multiclass")

    def __init__(self, engine):
        self.multiclass = isinstance(engine, tuple)
        self.tracks = engine if self.multiclass else (engine,)

    @property
    def engine(self):
        """The engine, or the tuple of the K score tracks."""
        return self.tracks if self.multiclass else self.tracks[0]

    def _threaded(self, n_threads):
        for track in self.tracks:
            track.n_threads = n_threads
        return self.tracks

    def n_stages(self):
        return self.tracks[0].n_stages()

    def init_score(self):
        """F0: a float, or an array of the K tracks' initial scores."""
        if self.multiclass:
            return np.array([_tessal_ext.init_score(track) for track in self.tracks])
        return _tessal_ext.init_score(self.tracks[0])

    def n_features(self):
        return _tessal_ext.n_features(self.tracks[0])

    # ---- prediction
    def raw_scores(self, X, n_threads):
        """Raw scores of the validated rows X: shape (n,), or (n, K) for K score tracks."""
        tracks = self._threaded(n_threads)
        if self.multiclass:
            return np.column_stack([_tessal_ext.predict_raw(track, X) for track in tracks])
        return _tessal_ext.predict_raw(tracks[0], X)

    def values(self, X, n_threads):
        """The regressor's predictions (its raw scores, computed by the engine's predict)."""
        return self._threaded(n_threads)[0].predict(X)

    def positive_probability(self, X, n_threads):
        """A binary classifier's probability of class 1 per row."""
        return self._threaded(n_threads)[0].predict_proba(X)

    def positive_labels(self, X, n_threads):
        """A binary classifier's 0/1 label codes per row (as intp)."""
        return self._threaded(n_threads)[0].predict(X).astype(np.intp)

    def staged_raw_scores(self, X, n_threads):
        """Raw scores after each stage; X is read in place by every stage's call (Fortran order)."""
        tracks = self._threaded(n_threads)
        X = np.asfortranarray(X)
        raws = [np.full(X.shape[0], _tessal_ext.init_score(track)) for track in tracks]
        for k in range(tracks[0].n_stages()):
            raws = [_tessal_ext.add_stage_scores(track, X, k, k + 1, raw) for track, raw in zip(tracks, raws)]
            yield np.column_stack(raws) if self.multiclass else raws[0]

    # ---- inspection
    def apply_stage(self, stage_idx, X, n_threads):
        """Combined partition ids of the rows X in one stage: (n,), or (n, K) for K tracks."""
        tracks = self._threaded(n_threads)
        ids = [np.asarray(track.apply_stage(stage_idx, X), dtype=np.int64).reshape(-1) for track in tracks]
        return np.column_stack(ids) if self.multiclass else ids[0]

    @staticmethod
    def stage_table(track, stage_idx, n_design):
        """The local models of stage ``stage_idx`` of one track."""
        coeffs = track.get_stage_coeffs(stage_idx)
        return StageTable(
            partition_id=np.array([c.partition_id for c in coeffs], dtype=np.int64),
            coef=np.array([c.coef for c in coeffs], dtype=np.float64).reshape(len(coeffs), n_design),
            intercept=np.array([c.intercept for c in coeffs], dtype=np.float64),
            fallback=np.array([c.fallback for c in coeffs], dtype=bool),
            n_samples=np.array([c.n_samples for c in coeffs], dtype=np.int64),
        )

    @staticmethod
    def training_partition_ids(track, stage_idx):
        return np.asarray(track.get_stage_partition_ids(stage_idx), dtype=np.int64)

    def local_slopes(self, X, n_design, learning_rate, n_threads):
        """Per-row slopes of the raw score on the features: (n, d), or (n, K, d) for K tracks."""
        tracks = self._threaded(n_threads)
        slopes = [self._track_slopes(track, X, n_design, learning_rate) for track in tracks]
        return np.stack(slopes, axis=1) if self.multiclass else slopes[0]

    def _track_slopes(self, track, X, n_design, learning_rate):
        n, d = X.shape
        slopes = np.zeros((n, d))
        for k in range(track.n_stages()):
            table = self.stage_table(track, k, n_design)
            pid = table.partition_id
            coef = np.where(table.fallback[:, None], 0.0, table.coef[:, :d])
            ids = np.asarray(track.apply_stage(k, X), dtype=np.int64).reshape(-1)
            pos = np.minimum(np.searchsorted(pid, ids), max(len(pid) - 1, 0))
            seen = (pid[pos] == ids) if len(pid) else np.zeros(n, dtype=bool)
            stage = np.zeros((n, d))
            stage[seen] = coef[pos[seen]]
            weights = _tessal_ext.stage_coop_weights(track, k)
            if weights.size:
                stage *= weights
            slopes += learning_rate * stage
        return slopes

    def training_attribution(self, X, means, sample_weight):
        """Per feature, the (weighted) mean over the training rows X of |(x - means) * slope|, summed
        over the tracks."""
        return sum(_tessal_ext.training_attribution(track, X, means, sample_weight) for track in self.tracks)

    # ---- persistence
    def blobs(self):
        """The engine bytes: one blob, or the list of the K tracks' blobs."""
        blobs = [_tessal_ext.dumps(track) for track in self.tracks]
        return blobs if self.multiclass else blobs[0]


def fit_engine(engine_class, cfg, n_threads, options, X, y, n_classes, monitor, X_val, sample_weight, multiclass_options):
    """Fit a new engine of ``engine_class`` on (X, y) and return it as an :class:`EngineModel`.

    ``n_classes`` > 1 fits K score tracks (softmax) to the class codes y; ``monitor`` (or None)
    watches the rounds, with ``X_val`` the validation rows it scores; ``sample_weight`` is None or
    one weight per row; ``multiclass_options`` are the keyword arguments of the softmax fit.
    """
    engine = engine_class(cfg)
    engine.n_threads = n_threads
    _tessal_ext.set_fit_options(engine, **options)
    if n_classes > 1:
        tracks = _tessal_ext.fit_multiclass(engine, X, y, n_classes, monitor, X_val, sample_weight, **multiclass_options)
        return EngineModel(tuple(tracks))
    if monitor is not None or sample_weight is not None:
        _tessal_ext.fit_watched(engine, X, y, monitor, X_val, sample_weight)
    else:
        engine.fit(X, y)
    return EngineModel(engine)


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

    # Inspection, staged prediction and persistence need the fitted engine, which does not exist yet.
    def _unavailable(self, *args, **kwargs):
        raise ValueError("while a fit is being scored, its estimator only predicts the rows being scored")

    n_stages = init_score = n_features = staged_raw_scores = apply_stage = local_slopes = _unavailable
    training_attribution = blobs = _unavailable

    @property
    def tracks(self):
        self._unavailable()

    engine = tracks


@dataclass(frozen=True)
class FittedState:
    """Everything one fit produced. Never changed: a refit stores a new record.

    ``n_design`` is the width of the local coefficients (the features, plus the t feature when
    used) and ``learning_rate`` the factor the fit gave every stage: both are the fit's, so
    ``set_params`` after the fit changes neither ``stages_`` nor ``local_slopes``.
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
    learning_rate: float

    @property
    def n_stages_(self):
        return self.n_iter_

    def pickled_attributes(self):
        """The fitted attributes as a pickle holds them (the engine under ``_engine`` as bytes)."""
        attributes = {name: getattr(self, name) for name in PICKLED_ATTRIBUTES}
        attributes = {name: value for name, value in attributes.items() if value is not None}
        attributes["_engine"] = self.model.blobs()
        return attributes


def not_fitted(estimator):
    """The error scikit-learn's ``check_is_fitted`` raises, for an estimator without a fit."""
    return NotFittedError(
        f"This {type(estimator).__name__} instance is not fitted yet. Call 'fit' with appropriate arguments "
        "before using this estimator."
    )


class InputSpec:
    """What ``validate_data`` reads and writes on an estimator: ``n_features_in_``,
    ``feature_names_in_`` and the tags.

    A fit validates its data against a new spec, so the live estimator keeps the attributes of its
    current fit until the new record replaces it; prediction validates against a spec of the record
    it read. The class of a spec carries the estimator's class name, which scikit-learn's messages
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
        """A spec named after ``estimator``'s class, with its tags."""
        owner = type(estimator)
        spec_class = cls._classes.get(owner)
        if spec_class is None:
            spec_class = cls._classes.setdefault(owner, type(owner.__name__, (cls,), {"__module__": owner.__module__}))
        return spec_class(estimator.__sklearn_tags__(), n_features_in_, feature_names_in_)
