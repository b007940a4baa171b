"""scikit-learn estimators over the C++ engine: TessalRegressor and TessalClassifier."""

from __future__ import annotations

import types
from dataclasses import dataclass

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.metrics import check_scoring, get_scorer_names
from sklearn.model_selection import train_test_split
from sklearn.utils.multiclass import check_classification_targets, type_of_target
from sklearn.utils.validation import _assert_all_finite, _check_sample_weight, validate_data

import _tessal_cpp

from . import _persistence, _tessal_ext
from ._fitted import PICKLED_ATTRIBUTES, EngineModel, FittedState, InputSpec, ScoredRows, fit_engine, not_fitted
from ._monitor import RoundMonitor, binary_log_loss, half_squared_error, multinomial_log_loss, unit_scaled
from ._validation import check_bool, check_choice, check_float, check_int, effective_n_jobs

BASE_LEARNERS = frozenset({"ridge", "lasso", "ols"})
QUARN_MODELS = frozenset({"quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm"})
PARTITION_TARGETS = frozenset({"residual", "deviation"})

# Training rows from which "auto" early stopping is on: a tenth of them is then enough to see the
# validation loss turn (HistGradientBoosting waits for 10,000 rows, because its rounds cost more
# than what early stopping saves on small data; a tessal round on small data costs little, and
# many rounds of local linear models overfit small data quickly).
EARLY_STOPPING_MIN_ROWS = 200


def automatic_partition_sizes(n_rows, n_features):
    """(partitions per stage, minimum rows per partition) of the "auto" sizing.

    Small trees, as in gradient boosting: 8 partitions up to 10,000 rows, then one more per 1,250
    rows up to 32. Each partition needs rows enough for a stable linear fit of all features: 20
    per feature, at least 50 and at most 200. Chosen in the ablation study (benchmarks/).
    """
    return min(32, max(8, n_rows // 1250)), min(200, max(50, 20 * n_features))


# X may hold NaN (a missing value) but not infinity; y never holds either.
ALLOW_NAN = "allow-nan"

# Rows of the training set scored by a scorer other than the loss (as HistGradientBoosting does).
SCORED_TRAINING_ROWS = 10_000


def _checked_sample_weight(sample_weight, X):
    """None for None (the unweighted fit, exactly as before weights existed), else the weights as
    a float64 array of one finite, non-negative weight per row of X, not all zero."""
    if sample_weight is None:
        return None
    sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
    # Checked here rather than by keyword: the keywords doing it differ between scikit-learn versions.
    if np.any(sample_weight < 0):
        raise ValueError("Negative values in data passed to `sample_weight`")
    if not np.any(sample_weight > 0):
        raise ValueError("Sample weights must contain at least one non-zero number.")
    return sample_weight


# The value ``save`` gives a callable ``scoring`` in a model file, followed by the scorer's
# description: the file cannot hold code, and the loaded estimator must not pass for one that can
# refit as the saved one was fitted.
CALLABLE_SCORING_MARKER = "callable, not stored: "


def _checked_scoring(scoring):
    """``scoring`` after checking it names something early stopping can score with: "loss", None
    (the estimator's ``score``), a callable or a scorer name of scikit-learn."""
    if scoring is None or callable(scoring):
        return scoring
    if isinstance(scoring, str):
        if scoring.startswith(CALLABLE_SCORING_MARKER):
            raise ValueError(
                f"scoring={scoring!r} stands for a callable scorer that a model file could not store; set "
                "scoring to a scorer (set_params(scoring=...)) before fitting again"
            )
        if scoring == "loss" or scoring in get_scorer_names():
            return scoring
    raise ValueError(
        f"scoring must be 'loss', None, a callable or a scorer name of sklearn.metrics.get_scorer_names(), got "
        f"{scoring!r}"
    )


def _finite_target(y):
    """The regression target as a contiguous float64 array, refused with scikit-learn's message when
    it holds NaN or infinity. Numeric arrays are checked by ``validate_data`` already; object arrays
    (None among numbers) become NaN only in the conversion."""
    y = np.ascontiguousarray(y, dtype=np.float64)
    _assert_all_finite(y, input_name="y")
    return y


def _fitted_attribute(name):
    """A read-only property reading ``name`` from the fitted record; AttributeError when the
    estimator is not fitted or its fit has no such attribute (``feature_names_in_`` without names,
    ``classes_`` of a regressor)."""

    def get(self):
        state = self.__dict__.get("_fitted")
        value = None if state is None else getattr(state, name)
        if value is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return value

    return property(get, doc=f"``{name}`` of the current fit (read-only; a fit replaces it).")


def _n_score_tracks(classes):
    """1 for a model with one raw score per row; K for a softmax classifier of K > 2 classes."""
    return len(classes) if classes is not None and len(classes) > 2 else 1


def _usable_split(codes, weights, train, held_out):
    """Whether a held-out split can score the rounds of a fit: both parts carry positive weight,
    the training part in every class that has any (``codes``: class codes, all 0 for the
    regressor), and the held-out part in as many classes as ``_weighted_split`` would give it
    (every class with two or more rows of positive weight, at most two counted)."""
    positive = weights > 0
    weighted_classes = np.unique(codes[positive])
    train_classes = np.unique(codes[train][positive[train]])
    held_out_classes = np.unique(codes[held_out][positive[held_out]])
    splittable = np.count_nonzero(np.bincount(codes[positive]) >= 2)
    return (
        len(train_classes) == len(weighted_classes)
        and len(held_out_classes) >= 1
        and len(held_out_classes) >= min(2, splittable)
    )


def _weighted_split(codes, weights, fraction, random_state):
    """(training rows, held-out rows), each ascending: ``fraction`` of the rows of every class,
    drawn with ``random_state``, separately among the rows of positive weight and those of weight 0.

    Each class with two or more rows of positive weight keeps at least one of them on each side; a
    class with a single one keeps it for training. Both parts then carry positive weight, the
    training part in every class that has any, unless no class has two rows of positive weight:
    then there is nothing to hold out, and ``ValueError`` says so.
    """
    rng = np.random.RandomState(random_state)
    positive = weights > 0
    held_out = []
    for code in np.unique(codes):
        for weighted in (True, False):
            rows = rng.permutation(np.flatnonzero((codes == code) & (positive == weighted)))
            n_held = int(np.floor(fraction * len(rows) + 0.5))
            if weighted:
                n_held = min(max(n_held, 1), len(rows) - 1) if len(rows) >= 2 else 0
            held_out.append(rows[:n_held])
    held_out = np.sort(np.concatenate(held_out))
    if not positive[held_out].any():
        n_positive = int(np.count_nonzero(positive))
        raise ValueError(
            "early stopping cannot hold out validation rows: the held-out rows need positive weight and the "
            f"training rows positive weight in every class, but {n_positive} rows have positive weight and no "
            "class has two of them; pass X_val and y_val, or set validation_fraction=None (score the training "
            "rows) or early_stopping=False"
        )
    return np.setdiff1d(np.arange(len(codes)), held_out), held_out


def _column_means(X, sample_weight=None):
    """Mean (weighted by ``sample_weight`` when given) of every column of X over its observed
    (non-NaN) entries, each summed as one contiguous vector.

    NumPy adds a contiguous run pairwise but a strided one term by term, so the means of a C-ordered
    X would differ in their last bits from those of the same X in Fortran order. Summing each column
    as a contiguous vector gives the same means whatever the memory order (a column of a Fortran
    array is used in place; a C-ordered one is copied one column at a time).
    """
    return np.array([_observed_mean(np.ascontiguousarray(X[:, j]), sample_weight) for j in range(X.shape[1])])


def _observed_mean(column, sample_weight=None):
    """Mean of the non-NaN entries of a contiguous column (0.0 when there are none, or when they
    weigh nothing); ``mean()`` itself when nothing is missing and nothing is weighted, so complete
    columns keep their bits. Unit weights give the unweighted mean's bits too: w * x is x and the
    weights sum to the count exactly."""
    missing = np.isnan(column)
    if sample_weight is None:
        if not missing.any():
            return column.mean()
        return column[~missing].mean() if not missing.all() else 0.0
    weights = sample_weight[~missing]
    total = weights.sum()
    return (weights * column[~missing]).sum() / total if total > 0 else 0.0


@dataclass(frozen=True)
class StageSummary:
    """The local models of one boosting stage and the partitions of the training rows.

    Attributes
    ----------
    partition_id : ndarray of shape (n_partitions,)
        Combined partition ids that training rows fell into, ascending.
    coef : ndarray of shape (n_partitions, n_design)
        Local coefficients per partition; ``n_design`` is ``n_features_in_``, plus one last column
        for the t feature when ``use_t_feature`` is on. With ``use_coop_weights`` they apply to the
        coop-weighted features.
    intercept : ndarray of shape (n_partitions,)
        Local intercepts.
    fallback : ndarray of shape (n_partitions,), dtype bool
        True for partitions without a usable local model; they contribute nothing.
    n_samples : ndarray of shape (n_partitions,)
        Training rows per partition.
    train_partition_ids : ndarray of shape (n_train,)
        Combined partition id of every training row, in training order.
    """

    partition_id: np.ndarray
    coef: np.ndarray
    intercept: np.ndarray
    fallback: np.ndarray
    n_samples: np.ndarray
    train_partition_ids: np.ndarray


class _TessalEstimator(BaseEstimator):
    """Parameters, validation, inspection and persistence shared by both estimators.

    Everything a fit produces lives in one frozen record (``FittedState``) in the private
    attribute ``_fitted``; the fitted attributes are read-only properties over it. A fit builds the
    new record aside and stores it in one assignment, so a failed or interrupted fit leaves the
    estimator as it was, and every reader takes the record once: see ``_fitted.py``.
    """

    _engine_class = None  # _tessal_cpp engine class, set by the subclasses
    _loss = None  # (y, raw scores) -> mean loss the engine boosts, set by the subclasses
    _stratified_validation = False  # hold out validation rows per class

    def __sklearn_tags__(self):
        # Dense input; NaN marks a missing value, infinity is refused.
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        tags.input_tags.allow_nan = True
        return tags

    def __init__(
        self,
        n_rounds=1000,
        learning_rate=0.1,
        y_weight=1.0,
        quarn_min_samples_leaf="auto",
        quarn_n_partitions="auto",
        base_learner="ridge",
        alpha=1.0,
        min_samples_partition=5,
        partition_inner_rounds=1,
        quarn_inner_rounds=1,
        refit_interval=0,
        quarn_model="quarn",
        use_coop_weights=False,
        use_t_feature=False,
        random_state=42,
        n_jobs=None,
        partition_target="residual",
        n_bins=32,
        early_stopping="auto",
        validation_fraction=0.1,
        n_iter_no_change=20,
        tol=1e-7,
        scoring="loss",
        verbose=0,
    ):
        self.n_rounds = n_rounds
        self.learning_rate = learning_rate
        self.y_weight = y_weight
        self.quarn_min_samples_leaf = quarn_min_samples_leaf
        self.quarn_n_partitions = quarn_n_partitions
        self.base_learner = base_learner
        self.alpha = alpha
        self.min_samples_partition = min_samples_partition
        self.partition_inner_rounds = partition_inner_rounds
        self.quarn_inner_rounds = quarn_inner_rounds
        self.refit_interval = refit_interval
        self.quarn_model = quarn_model
        self.use_coop_weights = use_coop_weights
        self.use_t_feature = use_t_feature
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.partition_target = partition_target
        self.n_bins = n_bins
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.scoring = scoring
        self.verbose = verbose

    # ------------------------------------------------------------------ fitting helpers
    def _make_config(self, shape=None):
        """Validate the parameters and copy them into a new engine configuration.

        ``shape`` is (rows, features) of the data the engine will fit; it sizes the partitions
        when ``quarn_n_partitions`` or ``quarn_min_samples_leaf`` is "auto". Without it (checking
        parameters before the data is read) those fields keep the engine's default.
        """
        cfg = _tessal_cpp.TessalConfig()
        cfg.n_rounds = check_int(self.n_rounds, "n_rounds", min_value=0)
        cfg.learning_rate = check_float(self.learning_rate, "learning_rate", min_value=0.0, min_inclusive=False)
        cfg.y_weight = check_float(self.y_weight, "y_weight", min_value=0.0, max_value=1.0)
        n_partitions, min_leaf = self.quarn_n_partitions, self.quarn_min_samples_leaf
        if n_partitions != "auto":
            cfg.quarn_n_partitions = check_int(n_partitions, "quarn_n_partitions")
        if min_leaf != "auto":
            cfg.quarn_min_samples_leaf = check_int(min_leaf, "quarn_min_samples_leaf")
        if shape is not None:
            self._size_partitions(cfg, shape)
        cfg.base_learner = check_choice(self.base_learner, "base_learner", BASE_LEARNERS)
        cfg.alpha = check_float(self.alpha, "alpha", min_value=0.0)
        cfg.min_samples_partition = check_int(self.min_samples_partition, "min_samples_partition", min_value=1)
        cfg.partition_inner_rounds = check_int(self.partition_inner_rounds, "partition_inner_rounds", min_value=0)
        cfg.quarn_inner_rounds = check_int(self.quarn_inner_rounds, "quarn_inner_rounds", min_value=0)
        cfg.refit_interval = check_int(self.refit_interval, "refit_interval")
        cfg.quarn_model = check_choice(self.quarn_model, "quarn_model", QUARN_MODELS)
        cfg.use_coop_weights = check_bool(self.use_coop_weights, "use_coop_weights")
        cfg.use_t_feature = check_bool(self.use_t_feature, "use_t_feature")
        cfg.random_state = check_int(self.random_state, "random_state")
        return cfg

    def _size_partitions(self, cfg, shape):
        """Set the "auto" partition sizes of the checked configuration ``cfg`` from the training
        shape (rows, features); explicit sizes stay as they are."""
        auto_partitions, auto_leaf = automatic_partition_sizes(*shape)
        if self.quarn_n_partitions == "auto":
            cfg.quarn_n_partitions = auto_partitions
        if self.quarn_min_samples_leaf == "auto":
            cfg.quarn_min_samples_leaf = auto_leaf

    def _fit_options(self):
        """Validate the fit settings beyond the engine configuration; keyword arguments of
        ``_tessal_ext.set_fit_options``."""
        return {
            "partition_target": check_choice(self.partition_target, "partition_target", PARTITION_TARGETS),
            "n_bins": check_int(self.n_bins, "n_bins", min_value=2, max_value=256),
            # A minimum partition size given without a partition budget is honoured, with the
            # budget the automatic sizing derives from the data shape.
            "honour_min_leaf": True,
        }

    def _stopping_settings(self):
        """Validated (early_stopping, validation_fraction, n_iter_no_change, tol, verbose)."""
        early_stopping = self.early_stopping
        if not (isinstance(early_stopping, (bool, np.bool_)) or early_stopping == "auto"):
            raise ValueError(f"early_stopping must be 'auto', True or False, got {early_stopping!r}")
        fraction = self.validation_fraction
        if fraction is not None:
            fraction = check_float(fraction, "validation_fraction", min_value=0.0, max_value=1.0, min_inclusive=False)
            if fraction >= 1.0:
                raise ValueError(f"validation_fraction must be in (0, 1) or None, got {fraction}")
        n_iter_no_change = check_int(self.n_iter_no_change, "n_iter_no_change", min_value=1)
        tol = check_float(self.tol, "tol", min_value=0.0)
        verbose = check_int(self.verbose, "verbose", min_value=0)
        return early_stopping, fraction, n_iter_no_change, tol, verbose

    def _n_threads(self):
        """Engine worker count from ``n_jobs``; validated on every use (``set_params`` may change it)."""
        return effective_n_jobs(self.n_jobs)

    def _check_parameters(self):
        """Every parameter checked before any data is touched: (config, n_threads, options, stopping)."""
        _checked_scoring(self.scoring)
        return self._make_config(), self._n_threads(), self._fit_options(), self._stopping_settings()

    # ------------------------------------------------------------------ the fitted state
    def __sklearn_is_fitted__(self):
        return self.__dict__.get("_fitted") is not None

    def _state(self):
        """The fitted record, read once (a refit replaces it meanwhile, never changes it);
        ``NotFittedError`` before the first fit."""
        state = self.__dict__.get("_fitted")
        if state is None:
            raise not_fitted(self)
        return state

    def _fitted_input(self, X, state=None):
        """(state, X): the fitted record (``state``, or the current one) and the rows X validated
        against that record's features.

        Either memory order: the engine reads X through a strided view, block by block.
        """
        state = self._state() if state is None else state
        spec = InputSpec.of(self, state.n_features_in_, state.feature_names_in_)
        return state, validate_data(spec, X, dtype=np.float64, reset=False, ensure_all_finite=ALLOW_NAN)

    @property
    def _engine(self):
        """The fitted engine, or the tuple of a softmax classifier's K score tracks."""
        return self._state().model.engine

    n_features_in_ = _fitted_attribute("n_features_in_")
    feature_names_in_ = _fitted_attribute("feature_names_in_")
    n_stages_ = _fitted_attribute("n_stages_")
    n_iter_ = _fitted_attribute("n_iter_")
    init_score_ = _fitted_attribute("init_score_")
    train_score_ = _fitted_attribute("train_score_")
    validation_score_ = _fitted_attribute("validation_score_")
    feature_importances_ = _fitted_attribute("feature_importances_")

    # ------------------------------------------------------------------ fitting
    def _fit_boosted(self, params, spec, classes, X, y, y_labels, validation, sample_weight=None):
        """Fit the engine on (X, y), watched when early stopping or ``verbose`` asks for it, and
        return the new fitted record (nothing of the estimator is changed here).

        ``spec`` holds the features of X as ``validate_data`` recorded them; ``classes`` is the
        classifier's sorted labels (None for the regressor). ``y`` is what the engine fits (class
        codes as floats for the classifier), ``y_labels`` what a scorer compares predictions with;
        ``validation`` is None or (X_val, y_val, y_val_labels, sample_weight_val) given by the
        caller. With early stopping and no validation set, ``validation_fraction`` of the rows are
        held out (see ``_hold_out``) and the model is fitted on the rest. ``sample_weight`` is None
        (the unweighted fit) or validated weights, one per row.
        """
        cfg, n_threads, options, (early_stopping, fraction, n_iter_no_change, tol, verbose) = params
        if early_stopping == "auto":
            early_stopping = X.shape[0] >= EARLY_STOPPING_MIN_ROWS or validation is not None
        elif validation is not None and not early_stopping:
            raise ValueError(
                "X_val and y_val are passed to fit while early_stopping is False; set early_stopping to 'auto' "
                "or True to use them"
            )
        early_stopping = bool(early_stopping)
        if early_stopping and validation is None and fraction is not None:
            X, y, y_labels, sample_weight, validation = self._hold_out(X, y, y_labels, sample_weight, fraction)

        if self.quarn_n_partitions == "auto" or self.quarn_min_samples_leaf == "auto":
            # Sized from the rows a partition's size counts: with weights, those of positive weight.
            n_rows = X.shape[0] if sample_weight is None else int(np.count_nonzero(sample_weight))
            self._size_partitions(cfg, (n_rows, X.shape[1]))
        monitor = None
        if early_stopping or verbose:
            monitor = self._monitor(
                spec, classes, X, y, y_labels, validation, early_stopping, n_iter_no_change, tol, verbose,
                sample_weight,
            )
        X_val = None if monitor is None or validation is None else validation[0]
        n_tracks = _n_score_tracks(classes)
        multiclass_options = {}
        if n_tracks > 1:
            multiclass_options = {"partition_sharing": self._partition_sharing, "multinomial_step": self._multinomial_step}
        model = fit_engine(
            self._engine_class, cfg, n_threads, options, X, y, n_tracks, monitor, X_val, sample_weight, multiclass_options
        )
        recorded = monitor is not None and early_stopping
        n_stages = model.n_stages()
        return FittedState(
            model=model,
            n_features_in_=spec.n_features_in_,
            feature_names_in_=getattr(spec, "feature_names_in_", None),
            classes_=classes,
            n_iter_=n_stages,
            init_score_=model.init_score(),
            train_score_=np.asarray(monitor.train_scores if recorded else [], dtype=np.float64),
            validation_score_=np.asarray(monitor.validation_scores if recorded else [], dtype=np.float64),
            feature_importances_=self._importances(model, X, sample_weight),
            n_design=X.shape[1] + (1 if cfg.use_t_feature else 0),
            learning_rate=cfg.learning_rate,
        )

    def _hold_out(self, X, y, y_labels, sample_weight, fraction):
        """Hold out ``fraction`` of the rows to score the rounds: (X, y, y_labels, sample_weight,
        validation) of the rows kept for training, validation as in ``_fit_boosted``.

        The rows are drawn by ``train_test_split`` with ``random_state`` (stratified by class for
        the classifier; the weights go along with their rows). That draw ignores the weights, so it
        is kept only when it is usable: both parts carry positive weight, the training part in every
        class that has any, and the held-out part in two classes when two classes have two or more
        rows of positive weight. Otherwise (and when the stratified draw is impossible, e.g. a class
        of a single row) the rows are drawn by ``_weighted_split``, which makes both parts usable
        whenever the weights allow it.
        """
        codes = y.astype(np.intp) if self._stratified_validation else np.zeros(len(y), dtype=np.intp)
        weights = np.ones(len(y)) if sample_weight is None else sample_weight
        try:
            train, held_out = train_test_split(
                np.arange(len(y)), test_size=fraction, stratify=y if self._stratified_validation else None,
                random_state=self.random_state,
            )
        except ValueError:
            train = held_out = None
        if train is None or not _usable_split(codes, weights, train, held_out):
            train, held_out = _weighted_split(codes, weights, fraction, self.random_state)
        weight_parts = (None, None) if sample_weight is None else (sample_weight[train], sample_weight[held_out])
        validation = (X[held_out], y[held_out], y_labels[held_out], weight_parts[1])
        return X[train], y[train], y_labels[train], weight_parts[0], validation

    def _importances(self, model, X, sample_weight=None):
        """Mean absolute local-linear attribution per feature on the training rows, summing to 1.

        For a single linear model the attribution ``beta_j * (x_j - mean_j)`` is the exact Shapley
        value of feature j (independent features); here beta comes from ``local_slopes``, so the
        summary reads as "how much, on average, feature j moves the score away from its value at
        the feature means through the local models". All zeros when no stage has a usable model.
        """
        # The engine reads the training rows' slopes from the partition ids the fit stored (routing
        # the rows again gives the same ids) and sums the attributions block by block, down each
        # column in row order, so no n x d array is made.
        # With K score tracks, the attributions of the K raw scores are summed.
        # With sample weights both the column means and the mean over rows are weighted; both are
        # ratios of weighted sums, computed with the weights scaled towards 1 (unit_scaled).
        if sample_weight is not None:
            sample_weight = unit_scaled(sample_weight)
        means = _column_means(X, sample_weight)
        importances = model.training_attribution(X, means, sample_weight)
        total = importances.sum()
        return importances / total if total > 0 else importances

    def _monitor(self, spec, classes, X, y, y_labels, validation, early_stopping, n_iter_no_change, tol, verbose,
                 sample_weight=None):
        """The round observer: scores (minus the loss by default) of the training rows and of the
        validation rows, the stopping rule on the validation scores (the training scores without
        a validation set), and the progress lines. Each set's scores are weighted by its sample
        weights when it has any."""
        sample_weight_val = None if validation is None else validation[3]
        if self.scoring == "loss":
            loss = multinomial_log_loss if _n_score_tracks(classes) > 1 else self._loss

            def score_on(target, weights):
                return lambda raw: -loss(target, raw, weights)

            score_train = score_on(y, sample_weight)
            score_validation = None if validation is None else score_on(validation[1], sample_weight_val)
        else:
            scorer = check_scoring(self, self.scoring)
            rows = np.arange(X.shape[0])
            if len(rows) > SCORED_TRAINING_ROWS:
                rows = np.random.default_rng(self.random_state).choice(rows, SCORED_TRAINING_ROWS, replace=False)
            X_scored, y_scored = X[rows], y_labels[rows]
            # Scorers take sample_weight; it is passed only when there are weights, so a custom
            # callable without that argument still works on unweighted fits.
            weights_train = {} if sample_weight is None else {"sample_weight": sample_weight[rows]}
            weights_val = {} if sample_weight_val is None else {"sample_weight": sample_weight_val}
            # The scorer is shown a view of the fit in progress, made anew for every score: an
            # estimator of this class with the fit's parameters whose predictions of the scored rows
            # are the raw scores the engine reported. It lives in this fit's frame only: the
            # estimator itself keeps its current fit (other threads predict with it, pickles and
            # files of it hold it) until the new record replaces it.
            params = self.get_params(deep=False)

            def score_train(raw):
                view = self._scoring_view(params, spec, classes, X_scored, raw[rows])
                return float(scorer(view, X_scored, y_scored, **weights_train))

            score_validation = None
            if validation is not None:
                X_val, _, y_val_labels, _ = validation

                def score_validation(raw):
                    view = self._scoring_view(params, spec, classes, X_val, raw)
                    return float(scorer(view, X_val, y_val_labels, **weights_val))

        stop_on = None
        if early_stopping:
            stop_on = "train" if validation is None else "validation"
        return RoundMonitor(score_train, score_validation, stop_on, n_iter_no_change, tol, verbose,
                            "loss" if self.scoring == "loss" else "score")

    @classmethod
    def _scoring_view(cls, params, spec, classes, X, raw):
        """An estimator of this class with the parameters ``params`` whose fitted state is a fit in
        progress as a scorer sees it: the classes and features of the fit, and as predictions of
        the rows X the raw scores ``raw`` (other rows are refused: see ``ScoredRows``)."""
        view = cls.__new__(cls)
        view.__dict__.update(params)
        view._fitted = FittedState(
            model=ScoredRows(X, raw),
            n_features_in_=spec.n_features_in_,
            feature_names_in_=getattr(spec, "feature_names_in_", None),
            classes_=classes,
            n_iter_=None,
            init_score_=None,
            train_score_=None,
            validation_score_=None,
            feature_importances_=None,
            n_design=0,
            learning_rate=0.0,
        )
        return view

    def _validation_set(self, spec, X_val, y_val, sample_weight_val, y_numeric):
        """None, or the caller's validation rows (X_val, y_val, sample_weight_val or None) checked
        as the training rows are: the features of X against those of the training X, y_val as y
        (a column vector is ravelled with scikit-learn's warning, NaN and infinity are refused),
        the lengths against each other and the weights as ``sample_weight``."""
        if X_val is None and y_val is None:
            if sample_weight_val is not None:
                raise ValueError("sample_weight_val is provided, but X_val and y_val were not provided.")
            return None
        if y_val is None:
            raise ValueError("X_val is provided, but y_val was not provided.")
        if X_val is None:
            raise ValueError("y_val is provided, but X_val was not provided.")
        X_val, y_val = validate_data(
            spec, X_val, y_val, dtype=np.float64, reset=False, y_numeric=y_numeric, ensure_all_finite=ALLOW_NAN
        )
        return X_val, y_val, _checked_sample_weight(sample_weight_val, X_val)

    # ------------------------------------------------------------------ prediction
    def _staged_raw_scores(self, X, state=None):
        """Raw scores after each stage, one array per stage, as ``predict`` would give them with
        that many stages: shape (n,), or (n, K) for K score tracks. ``state``: the fitted record to
        read (the current one by default)."""
        state, X = self._fitted_input(X, state)
        yield from state.model.staged_raw_scores(X, self._n_threads())

    # ------------------------------------------------------------------ inspection
    @property
    def stages_(self):
        """Tuple of :class:`StageSummary`, one per boosting stage (built anew on every access); for
        a classifier of K > 2 classes, one tuple of K summaries (in ``classes_`` order) per stage."""
        state = self._state()
        model = state.model

        def summary(track, k):
            table = model.stage_table(track, k, state.n_design)
            return StageSummary(table.partition_id, table.coef, table.intercept, table.fallback, table.n_samples,
                                model.training_partition_ids(track, k))

        n_stages = model.n_stages()
        if model.multiclass:
            return tuple(tuple(summary(track, k) for track in model.tracks) for k in range(n_stages))
        return tuple(summary(model.tracks[0], k) for k in range(n_stages))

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
        partition each stage puts the row in (zero for fallback partitions and unseen combined ids),
        times the stage's coop weights when ``use_coop_weights`` is on. The t-feature coefficient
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
        return state.model.local_slopes(X, state.n_design, state.learning_rate, self._n_threads())

    # ------------------------------------------------------------------ persistence
    def __getstate__(self):
        # The fitted record is read once (the copy of the instance dictionary holds one record) and
        # flattened into the attributes pickles have always held, the engine as bytes under
        # "_engine" (a list of K blobs for K score tracks).
        state = dict(super().__getstate__())
        fitted = state.pop("_fitted", None)
        if fitted is not None:
            state.update(fitted.pickled_attributes())
        return state

    def __setstate__(self, state):
        # Pickles written before a parameter existed lack it; they get the value that reproduces
        # their fit. A fitted one gets the attributes fits have set since.
        state = {**_persistence.PARAMETERS_BEFORE_EARLY_STOPPING, **state}
        # Scores a scorer was shown while a fit ran: pickles taken then by earlier versions hold
        # them, and they are no part of any model.
        state.pop("_raw_override", None)
        attributes = {name: state.pop(name) for name in PICKLED_ATTRIBUTES if name in state}
        fitted = "_engine" in state
        engine = state.pop("_engine", None)
        state.pop("_fitted", None)
        super().__setstate__(state)
        if fitted:
            self._fitted = self._unpickled_state(engine, attributes)

    def _unpickled_state(self, engine, attributes):
        """The fitted record of a pickle's engine state and fitted attributes (see ``__setstate__``)."""
        if isinstance(engine, (bytes, bytearray, memoryview)):
            engine = self._engine_loader(bytes(engine))
        elif isinstance(engine, list) and len(engine) > 2 and all(isinstance(track, bytes) for track in engine):
            engine = tuple(self._engine_loader(track) for track in engine)
        elif not isinstance(engine, self._engine_class):
            # Refused here rather than at the first prediction, where it would surface as an
            # AttributeError far from the pickle that caused it.
            raise TypeError(
                f"cannot unpickle {type(self).__name__}: its engine state is a {type(engine).__name__}, "
                f"not the bytes of a {self._engine_class.__name__}"
            )
        model = EngineModel(engine)
        n_features = attributes.get("n_features_in_", model.n_features())
        n_stages = attributes.get("n_stages_", model.n_stages())
        return FittedState(
            model=model,
            n_features_in_=n_features,
            feature_names_in_=attributes.get("feature_names_in_"),
            classes_=attributes.get("classes_"),
            n_iter_=attributes.get("n_iter_", n_stages),
            init_score_=attributes.get("init_score_", model.init_score()),
            train_score_=attributes.get("train_score_", np.empty(0)),
            validation_score_=attributes.get("validation_score_", np.empty(0)),
            feature_importances_=attributes.get("feature_importances_"),
            n_design=n_features + (1 if self.use_t_feature else 0),
            learning_rate=float(self.learning_rate),
        )

    def save(self, path):
        """Write the fitted estimator to ``path`` in the versioned tessal model format.

        The file holds the engine state (configuration, every stage) and, as metadata, the
        parameters, ``classes_``, ``feature_names_in_``, ``feature_importances_`` and the
        early-stopping scores. Unlike a pickle, loading it runs no code from the file. The model is
        read once: a refit running meanwhile on another thread leaves the file holding the model
        before it or the one after it, never parts of both.

        A callable ``scoring`` cannot be stored (a file runs no code): the file records that it was
        a callable, and the loaded estimator's ``scoring`` is the text ``"callable, not stored: "``
        followed by the scorer's description. The loaded model predicts as the saved one; fitting
        it again needs ``set_params(scoring=...)`` first (``fit`` refuses the marker with a
        ``ValueError`` that says so).

        Parameters
        ----------
        path : str or os.PathLike
            File to write; it is replaced atomically, and the file and its directory are synced
            to the disk before ``save`` returns. A path ending in a separator is refused with
            ``ValueError``.
        """
        _persistence.save_estimator(self, self._state(), path)

    @classmethod
    def load(cls, path):
        """Read an estimator written by :meth:`save`.

        Parameters
        ----------
        path : str or os.PathLike
            File written by :meth:`save`.

        Returns
        -------
        estimator : instance of this class
            ``ValueError`` for damaged or foreign files or a file holding the other estimator kind.
        """
        model = _persistence.load(path)
        if not isinstance(model, cls):
            raise ValueError(f"{path!s} holds a {type(model).__name__}, not a {cls.__name__}")
        return model


_ESTIMATOR_DOC = """{summary}

    Every boosting round grows a partition tree on the features, which divides the training rows
    into a few partitions, and fits one small weighted linear model (ridge by default) inside each
    partition to what the rounds so far leave unexplained; ``learning_rate`` times that
    piecewise-linear function is added to the score ({score}). With the defaults the trees are
    grown on the residuals themselves, sized from the data, and rounds stop when a held-out tenth
    of the training rows stops improving (see ``early_stopping``). The user guide explains each
    step and parameter in plain words. The fitted attributes are read-only: a fit builds all of
    them aside and replaces them in one step, so a failed fit changes none, and a thread that
    predicts, saves or pickles during a refit sees the model before it or after it.

    Parameters
    ----------
    n_rounds : int, default=1000
        Most boosting rounds, one stage each (``>= 0``); fewer are fitted when early stopping
        ends the fit (``n_iter_``).
    learning_rate : float, default=0.1
        Factor on every stage's contribution (``> 0``). Smaller values need more rounds and
        usually generalise a little better.
    y_weight : float, default=1.0
        Weight, in [0, 1], of the residuals in the target the partition tree is grown on; the
        rest is the partitioner's synthetic target, built from products of the standardised
        features (how the features interact), which does not depend on y.
    quarn_min_samples_leaf : int or "auto", default="auto"
        Fewest training rows a partition may hold (with ``sample_weight``: rows of positive
        weight). "auto": 20 per feature, at least 50 and at
        most 200. An int ``<= 0`` leaves the choice to the engine's own sizing rule (which then
        also sets the number of partitions, unless ``quarn_n_partitions > 0``).
    quarn_n_partitions : int or "auto", default="auto"
        Most partitions per stage (leaves of the partition tree). "auto": 8 up to 10,000 training
        rows, one more per 1,250 rows above that, at most 32. An int ``<= 0`` uses the engine's
        own sizing rule, which derives the count from the data shape (up to 1,500 partitions).
    base_learner : {{"ridge", "lasso", "ols"}}, default="ridge"
        Local model of each partition: ridge or lasso regression with strength ``alpha``, or
        least squares (a ridge with a negligible penalty). Intercepts are not penalised.
    alpha : float, default=1.0
        Regularisation strength of the local ridge / lasso models (``>= 0``), on the sum (not the
        mean) of the partition's weighted squared errors.
    min_samples_partition : int, default=5
        Training rows a partition needs for a local model (``>= 1``; with ``sample_weight``, rows
        of positive weight); smaller partitions contribute nothing in their stage.
    partition_inner_rounds : int, default=1
        Local models fitted one after another in each partition and stage, each to what the
        earlier ones left (``>= 0``); the stage keeps their sum.
    quarn_inner_rounds : int, default=1
        Partition trees per stage (0 acts as 1). Each further tree splits what the partitions so
        far leave unexplained of the synthetic target; a row's partition is then the combination
        of its partitions in all the trees, so their count multiplies.
    refit_interval : int, default=0
        ``<= 0``: every stage grows its own partition tree. ``k >= 1``: one tree is grown in the
        first round and regrown on the current residuals every k rounds; the stages between reuse
        it.
    quarn_model : {{"quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm"}}, default="quarn"
        Partitioner variant: which synthetic target ("quarn" and "kelm": products of feature
        pairs; "fast_quarn" and "fast_kelm": the features' sum; "pyramid_kelm": how much the
        features disagree in sign), which standardisation ("kelm", "pyramid_kelm" and
        "fast_kelm": median and MAD, robust to outliers; the others: mean and standard deviation)
        and which split criterion (those three: absolute deviations; the others: squared
        deviations).
    use_coop_weights : bool, default=False
        Scale each feature of the local models by its coop weight: how strongly the feature
        correlates with the sum of the others (between 0.1 and 1.1).
    use_t_feature : bool, default=False
        Give the local models one more input, the t feature: the standardised sum of all pairwise
        products of the standardised features.
    random_state : int, default=42
        Seed of the validation split of early stopping (and base seed of the partitioners, which
        draw nothing while boosting). The fit is otherwise deterministic.
    n_jobs : int or None, default=None
        Worker threads for fitting and prediction. ``None`` and ``-1`` use every CPU the process
        may run on, ``k > 0`` exactly k threads, ``-k`` all CPUs but ``k - 1`` (at least one); 0 is
        an error. As in LightGBM and HistGradientBoosting the default uses all cores (unlike the
        joblib-based scikit-learn estimators, where None means one job). A runtime setting outside
        the model: it is read by every fit and prediction, and results are bit-identical for every
        value. The engine's work runs without holding the GIL, so other Python threads keep
        running meanwhile.
    partition_target : {{"residual", "deviation"}}, default="residual"
        What the residual contributes to the partition tree's target. "residual": the residual
        itself, so the tree splits where the function bends (with ``y_weight`` 1 it is the
        regression tree of gradient boosting). "deviation": how far the residual lies from its
        median, so rows with large residuals of either sign are grouped together.
    n_bins : int, default=32
        Candidate split values per feature for the partition trees (quantile bins, 2 to 256).
    early_stopping : "auto" or bool, default="auto"
        Stop adding rounds when the validation score has not improved by more than ``tol`` for
        ``n_iter_no_change`` rounds. "auto": on when the training set has at least 200 rows or
        ``X_val`` is given (HistGradientBoosting waits for 10,000 rows; local linear models
        overfit small data within few rounds, and their rounds are cheap there).
    validation_fraction : float or None, default=0.1
        Share of the training rows held out to score the rounds when early stopping and no
        ``X_val`` is given (stratified by class for the classifier, drawn with
        ``random_state``). With ``sample_weight`` both parts must carry positive weight (the
        training part in every weighted class): when the unweighted draw does not, the rows are
        drawn again among those of positive weight, and when no class has two such rows ``fit``
        raises ``ValueError`` (see the user guide). None scores the training rows instead.
    n_iter_no_change : int, default=20
        Rounds without improvement after which early stopping ends the fit (``>= 1``). Larger than
        HistGradientBoosting's 10: the validation loss of local linear models often pauses for
        a few rounds before it falls again.
    tol : float, default=1e-7
        Improvement of the score that counts as one (``>= 0``).
    scoring : str, callable or None, default="loss"
        What early stopping watches: "loss" (minus the loss the fit minimises: squared error,
        logistic or, with more than two classes, multinomial log loss), or a scikit-learn
        scorer (a name such as "r2" or "roc_auc", a callable ``scorer(estimator, X, y)``, or None
        for the estimator's ``score``); other than "loss", the training score is computed on at
        most 10,000 training rows. A scorer is given a view of the fit in progress that predicts
        the rows it is scoring and refuses others (``ValueError``); a NaN loss or score ends the
        fit with ``ValueError``. A callable is stored in model files as a marker (see
        ``save``).
    verbose : int, default=0
        When positive, print one line per round: the round, the training and validation loss (or
        score) and the seconds since the fit started.

    Attributes
    ----------
{extra_attributes}    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features, only when ``X`` had string column names (e.g. a pandas DataFrame).
    n_stages_ : int
        Number of fitted stages.
    n_iter_ : int
        Number of rounds fitted: ``n_rounds``, or fewer when early stopping ended the fit.
    init_score_ : float or ndarray of shape (n_classes,)
        Initial score F0: {init}.
    train_score_ : ndarray of shape (n_iter_ + 1,)
        Score (by ``scoring``; minus the loss by default) of the training rows before the first
        round and after every round. Empty without early stopping.
    validation_score_ : ndarray of shape (n_iter_ + 1,)
        The same for the validation rows. Empty without early stopping or without validation rows.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Mean absolute local-linear attribution of the raw score on the training rows, normalised
        to sum to 1 (see :meth:`local_slopes`); with ``sample_weight`` the weighted mean, around
        the weighted column means.
    stages_ : tuple of StageSummary
        Per-stage local coefficients and training partition ids; for a classifier of K > 2
        classes, per stage a tuple of K summaries, one per class in ``classes_`` order.

    See Also
    --------
    sklearn.ensemble.HistGradientBoostingRegressor, sklearn.ensemble.HistGradientBoostingClassifier :
        Boosted trees with constant leaves.

    Examples
    --------
{example}
    """


def _estimator_doc(**parts):
    """The class docstring of an estimator: the shared parameter and attribute text with its own parts."""
    return _ESTIMATOR_DOC.format(**parts)


@_persistence.register
class TessalRegressor(RegressorMixin, _TessalEstimator):
    __doc__ = _estimator_doc(
        summary="Boosted partition-local linear regression (squared error).",
        score="the raw score is the prediction",
        init="the mean of y",
        extra_attributes="",
        example="""    >>> import numpy as np
    >>> from tessal import TessalRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 3))
    >>> y = X[:, 0] + np.abs(X[:, 1])
    >>> model = TessalRegressor(n_rounds=10).fit(X, y)
    >>> model.predict(X[:2]).shape
    (2,)
    >>> [prediction.shape for prediction in model.staged_predict(X[:2])][:2]
    [(2,), (2,)]""",
    )

    _engine_class = _tessal_cpp.CppTessalRegressor
    _engine_loader = staticmethod(_tessal_ext.loads_regressor)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags

    _loss = staticmethod(half_squared_error)

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        """Fit the boosted model.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            At least 2 rows; NaN marks a missing value, infinity is refused.
        y : array-like of shape (n_samples,)
            Target values, finite.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the rows (finite, non-negative, not all zero); None weighs every row 1,
            and unit weights give the fit without weights exactly. They weight the initial score,
            the local linear fits, the partition trees' split statistics and the early-stopping
            loss or scorer (the held-out rows keep their weights). Partition sizes
            (``quarn_min_samples_leaf``, ``min_samples_partition``) count rows of positive
            weight, not weight. Their scale enters through the local fits only: ``alpha`` is
            added to X'WX as it is, not scaled by the weight sum, so uniform weights c fit the
            model of unit weights with ``alpha / c`` (bit for bit when c is a power of 4, else to
            rounding), and a partition whose weights sum below 1e-10 gets no local model.
        X_val : array-like of shape (n_val, n_features), default=None
            Validation rows for early stopping, instead of holding out ``validation_fraction``
            of the training rows. Needs ``y_val`` and ``early_stopping`` "auto" or True. Checked
            as X is (its features against those of X).
        y_val : array-like of shape (n_val,), default=None
            Target values of the validation rows, checked as y is (NaN and infinity refused, a
            column vector ravelled with scikit-learn's warning).
        sample_weight_val : array-like of shape (n_val,), default=None
            Weights of the validation rows in the early-stopping loss or scorer, checked as
            ``sample_weight`` is.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        params = self._check_parameters()
        spec = InputSpec.of(self)  # receives n_features_in_ and feature_names_in_ of this fit
        X, y = validate_data(
            spec, X, y, dtype=np.float64, ensure_min_samples=2, y_numeric=True, ensure_all_finite=ALLOW_NAN
        )
        y = _finite_target(y)
        sample_weight = _checked_sample_weight(sample_weight, X)
        validation = self._validation_set(spec, X_val, y_val, sample_weight_val, y_numeric=True)
        if validation is not None:
            X_val, y_val, sample_weight_val = validation
            y_val = _finite_target(y_val)
            validation = (X_val, y_val, y_val, sample_weight_val)
        self._fitted = self._fit_boosted(params, spec, None, X, y, y, validation, sample_weight)
        return self

    def predict(self, X):
        """Predicted values.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        y : ndarray of shape (n_samples,)
        """
        state, X = self._fitted_input(X)
        return state.model.values(X, self._n_threads())

    def staged_predict(self, X):
        """Predicted values after each stage.

        The array after stage k equals ``predict`` of a model fitted with k rounds (the same
        stages), bit for bit; the last equals ``predict``. Useful to choose ``n_rounds`` or to
        plot the test error against the rounds.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        y : ndarray of shape (n_samples,)
        """
        yield from self._staged_raw_scores(X)


@_persistence.register
class TessalClassifier(ClassifierMixin, _TessalEstimator):
    __doc__ = _estimator_doc(
        summary="""Boosted partition-local linear classifier (logistic or softmax loss).

    Any labels are accepted (``classes_``, sorted). Two classes give a binary model with one raw
    score, the log-odds of ``classes_[1]`` (logistic loss). With K > 2 classes the model keeps K
    raw scores per row, one per class, and ``predict_proba`` is their softmax (multinomial log
    loss): every round grows one partition tree per class on that class's residuals y_k - p_k and
    fits the class's local models inside its partitions with weights p_k (1 - p_k). Then
    ``decision_function`` has shape (n, K), ``stages_`` holds per stage one summary per class,
    ``apply_stage`` one id column per class and ``local_slopes`` one slope matrix per class.""",
        score="the log-odds of ``classes_[1]``; with K > 2 classes, each class's own raw score",
        init="the log-odds of the positive class, clamped; with K > 2 classes, the log of every class's rate, "
        "clamped at -4 (an array of shape (K,))",
        extra_attributes="""    classes_ : ndarray of shape (n_classes,)
        The labels, sorted; with two, ``classes_[1]`` is the positive class.
""",
        example="""    >>> import numpy as np
    >>> from tessal import TessalClassifier
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(200, 2))
    >>> y = np.where(X[:, 0] * X[:, 1] > 0, "same", "different")
    >>> clf = TessalClassifier(n_rounds=30).fit(X, y)
    >>> clf.classes_.tolist()
    ['different', 'same']
    >>> clf.predict_proba(X[:3]).shape
    (3, 2)
    >>> y3 = np.digitize(X[:, 0], [-0.5, 0.5])  # three classes
    >>> clf3 = TessalClassifier(n_rounds=10).fit(X, y3)
    >>> clf3.decision_function(X[:3]).shape
    (3, 3)
    >>> bool(np.allclose(clf3.predict_proba(X[:3]).sum(axis=1), 1.0))
    True""",
    )

    _engine_class = _tessal_cpp.CppTessalClassifier
    _engine_loader = staticmethod(_tessal_ext.loads_classifier)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = True
        tags.classifier_tags.multi_label = False
        return tags

    _loss = staticmethod(binary_log_loss)
    _stratified_validation = True
    # How the K > 2 score tracks get their partitions: "per_class" (a tree per class and round) or
    # "shared" (one tree per round, grown on the first principal component of the K residuals).
    # Per class measured better (benchmarks/results/multiclass.md); "shared" is kept for comparison.
    _partition_sharing = "per_class"
    # True scales the K > 2 residuals by (K - 1) / K, the multinomial Newton step; measured
    # (benchmarks/results/multiclass.md) and left off.
    _multinomial_step = False

    classes_ = _fitted_attribute("classes_")

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        """Fit the boosted classifier.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            At least 2 rows; NaN marks a missing value, infinity is refused.
        y : array-like of shape (n_samples,)
            At least two distinct labels, at least two of them among the rows of positive weight.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the rows (finite, non-negative, not all zero); None weighs every row 1,
            and unit weights give the fit without weights exactly. They weight the initial score,
            the local linear fits (times the loss's own weights, per class with more than two
            classes), the partition trees'
            split statistics and the early-stopping loss or scorer (the held-out rows keep their
            weights). Partition sizes (``quarn_min_samples_leaf``, ``min_samples_partition``)
            count rows of positive weight, not weight. Their scale enters through the local fits
            only: ``alpha`` is added to X'WX as it is, not scaled by the weight sum, so uniform
            weights c fit the model of unit weights with ``alpha / c`` (bit for bit when c is a
            power of 4, else to rounding), and a partition whose weights (times the loss's) sum
            below 1e-10 gets no local model.
        X_val : array-like of shape (n_val, n_features), default=None
            Validation rows for early stopping, instead of holding out ``validation_fraction``
            of the training rows. Needs ``y_val`` and ``early_stopping`` "auto" or True. Checked
            as X is (its features against those of X).
        y_val : array-like of shape (n_val,), default=None
            Labels among those of ``y``, checked as y is (missing labels refused, a column
            vector ravelled with scikit-learn's warning).
        sample_weight_val : array-like of shape (n_val,), default=None
            Weights of the validation rows in the early-stopping loss or scorer, checked as
            ``sample_weight`` is.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        params = self._check_parameters()
        spec = InputSpec.of(self)  # receives n_features_in_ and feature_names_in_ of this fit
        X, y = validate_data(spec, X, y, dtype=np.float64, ensure_min_samples=2, ensure_all_finite=ALLOW_NAN)
        check_classification_targets(y)
        y_type = type_of_target(y, input_name="y", raise_unknown=True)
        if y_type not in ("binary", "multiclass"):
            raise ValueError(
                f"Only binary and multiclass classification are supported. The type of the target is {y_type}."
            )
        classes, y_encoded = np.unique(y, return_inverse=True)
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of 2 classes, but the data contains only one class: "
                f"{classes.tolist()[0]!r}"
            )
        sample_weight = _checked_sample_weight(sample_weight, X)
        if sample_weight is not None:
            weighted = np.unique(y_encoded[sample_weight > 0])
            if len(weighted) < 2:
                raise ValueError(
                    f"{type(self).__name__} needs samples of 2 classes with positive weight, but only class "
                    f"{classes.tolist()[weighted[0]]!r} has any"
                )
        validation = self._validation_set(spec, X_val, y_val, sample_weight_val, y_numeric=False)
        if validation is not None:
            X_val, y_val, sample_weight_val = validation
            unknown = np.setdiff1d(np.unique(y_val), classes)
            if unknown.size:
                raise ValueError(f"y_val has labels that y lacks: {unknown.tolist()!r}")
            validation = (X_val, np.searchsorted(classes, y_val).astype(np.float64), y_val, sample_weight_val)
        self._fitted = self._fit_boosted(params, spec, classes, X, y_encoded.astype(np.float64), y, validation,
                                         sample_weight)
        return self

    def decision_function(self, X):
        """Raw boosted scores: the log-odds of ``classes_[1]``, or with K > 2 classes one score
        per class (the softmax's inputs).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        score : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        state, X = self._fitted_input(X)
        return state.model.raw_scores(X, self._n_threads())

    def predict_proba(self, X):
        """Class probabilities: the logistic function of the raw score, or with K > 2 classes the
        softmax of the K raw scores.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Columns in ``classes_`` order; rows sum to 1.
        """
        state, X = self._fitted_input(X)
        if state.model.multiclass:
            return _tessal_ext.softmax(state.model.raw_scores(X, self._n_threads()))
        p = state.model.positive_probability(X, self._n_threads())
        return np.column_stack([1.0 - p, p])

    def predict(self, X):
        """Predicted labels: ``classes_[1]`` where the raw score is >= 0, else ``classes_[0]``;
        with K > 2 classes, the class of the largest raw score (the first of equal ones).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
        """
        state, X = self._fitted_input(X)
        if state.model.multiclass:
            return state.classes_[np.argmax(state.model.raw_scores(X, self._n_threads()), axis=1)]
        return state.classes_[state.model.positive_labels(X, self._n_threads())]

    def staged_decision_function(self, X):
        """Raw scores after each stage; the array after stage k equals ``decision_function`` of a
        model fitted with k rounds, bit for bit.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        score : ndarray of shape (n_samples,) or (n_samples, n_classes)
        """
        yield from self._staged_raw_scores(X)

    def staged_predict_proba(self, X):
        """Class probabilities after each stage (see :meth:`staged_decision_function`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        proba : ndarray of shape (n_samples, n_classes)
        """
        for raw in self._staged_raw_scores(X):
            if raw.ndim == 2:
                yield _tessal_ext.softmax(raw)
                continue
            p = _tessal_ext.sigmoid(raw)
            yield np.column_stack([1.0 - p, p])

    def staged_predict(self, X):
        """Predicted labels after each stage (see :meth:`staged_decision_function`).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features_in_)
            Rows to predict; NaN marks a missing value.

        Yields
        ------
        labels : ndarray of shape (n_samples,)
        """
        state = self._state()  # labels and stages from one record
        for raw in self._staged_raw_scores(X, state):
            if raw.ndim == 2:
                yield state.classes_[np.argmax(raw, axis=1)]
            else:
                yield state.classes_[(raw >= 0).astype(np.intp)]


def _init_named_for(cls):
    """Give ``cls`` the shared ``__init__`` under its own name, so that a wrong keyword names the
    public class (``TessalRegressor.__init__() got an unexpected keyword argument``) rather than
    the private base; scikit-learn reads the same signature from it."""
    base = _TessalEstimator.__init__
    code = base.__code__.replace(co_qualname=f"{cls.__name__}.__init__")
    init = types.FunctionType(code, base.__globals__, "__init__", base.__defaults__, base.__closure__)
    init.__kwdefaults__ = base.__kwdefaults__
    init.__qualname__ = f"{cls.__name__}.__init__"
    init.__doc__ = base.__doc__
    cls.__init__ = init


_init_named_for(TessalRegressor)
_init_named_for(TessalClassifier)
