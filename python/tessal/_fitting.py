"""How the estimators fit: the one ``fit`` both share (each supplies its targets and loss), the
early-stopping hold-out (weight-aware), the round monitor and the scorer's view of a fit in
progress, the validation rows checked as the training rows, and the one engine call that returns
the new fitted record."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from sklearn.metrics import check_scoring
from sklearn.model_selection import train_test_split
from sklearn.utils.validation import _assert_all_finite, _check_sample_weight, check_array, validate_data

from ._categories import CategoryCoding
from ._fitted import FittedState, InputRecord, ScoredRows, fit_engine
from ._monitor import RoundMonitor, StoppingRule, multinomial_log_loss, unit_scaled
from ._params import PARAMETER

# Training rows from which "auto" early stopping is on: a tenth of them is then enough to see the
# validation loss turn (HistGradientBoosting waits for 10,000 rows, because its rounds cost more
# than what early stopping saves on small data; a tessal round on small data costs little, and
# many rounds of local linear models overfit small data quickly).
EARLY_STOPPING_MIN_ROWS = 200

# X may hold NaN (a missing value) but not infinity; y never holds either.
ALLOW_NAN = "allow-nan"

# Rows of the training set scored by a scorer other than the loss (as HistGradientBoosting does).
SCORED_TRAINING_ROWS = 10_000


def checked_sample_weight(sample_weight, X):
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


def validated_features(input_record, X, *y, input_name="X", **check_params):
    """``validate_data(input_record, X, *y, dtype=float64, **check_params)``, with a column the
    package cannot read as numbers named in the error.

    The feature columns become float64 (NaN marks a missing value; bool and pandas' nullable
    numbers with pd.NA convert as NumPy converts them). A column that does not (strings, a pandas
    ``category`` of strings, dates) fails that conversion with a message of NumPy's that names no
    column; the error then names the first such column as HistGradientBoosting names its
    categorical features (its name, or its index without names) with its dtype, and says what to
    do. The type and the text of NumPy's error stay in it. The columns are looked at only once
    the conversion of the whole X has failed.
    """
    try:
        return validate_data(input_record, X, *y, dtype=np.float64, **check_params)
    except (TypeError, ValueError) as exc:
        column = _unconvertible_column(X, exc)
        if column is None:
            raise
        name, dtype, reason = column
        where = "" if input_name == "X" else f" of {input_name}"
        message = (
            f"Feature {name}{where} (dtype {dtype}) cannot be converted to numbers ({reason}). "
            f"{type(input_record).__name__} takes numeric features, NaN marking a missing value, and categorical "
            "ones (categorical_features; by default the columns of dtype category, string or object): list the "
            "column in categorical_features if its values are levels, encode it as numbers or drop it."
        )
        raise (ValueError if isinstance(exc, ValueError) else TypeError)(message) from exc


def _unconvertible_column(X, error):
    """(name, dtype, reason) of the first column of X that stopped X from converting to float64
    with ``error``, or None when no single column did (or X has no columns to look at): a column
    that does not convert on its own (the reason is the first line of that conversion's error), or,
    when the conversion failed with a TypeError, one of dates or durations, which convert on their
    own (to counts of their unit) but not beside numbers."""
    if hasattr(X, "iloc") and hasattr(X, "dtypes") and getattr(X, "ndim", 0) == 2:  # a pandas DataFrame
        names = list(X.columns)
        named = all(isinstance(name, str) for name in names)
        columns = (
            (repr(names[j]) if named else f"at index {j}", X.dtypes.iloc[j], X.iloc[:, [j]]) for j in range(len(names))
        )
    else:
        try:
            array = np.asarray(X)
        except (TypeError, ValueError):
            return None
        if array.ndim != 2:
            return None
        columns = ((f"at index {j}", array.dtype, array[:, [j]]) for j in range(array.shape[1]))
    for name, dtype, column in columns:
        if isinstance(error, TypeError) and getattr(dtype, "kind", None) in ("m", "M"):
            return name, dtype, "dates and durations convert to numbers only without other dtypes beside them"
        try:
            check_array(column, dtype=np.float64, ensure_all_finite=False, ensure_min_samples=0)
        except (TypeError, ValueError) as exc:
            return name, dtype, str(exc).splitlines()[0]
    return None


def finite_target(y):
    """The regression target as a contiguous float64 array, refused with scikit-learn's message when
    it holds NaN or infinity. Numeric arrays are checked by ``validate_data`` already; object arrays
    (None among numbers) become NaN only in the conversion."""
    y = np.ascontiguousarray(y, dtype=np.float64)
    _assert_all_finite(y, input_name="y")
    return y



def n_score_tracks(classes):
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



def _importances(model):
    """Mean absolute local-linear attribution per feature on the training rows, summing to 1.

    For a single linear model the attribution ``beta_j * (x_j - mean_j)`` is the exact Shapley value
    of feature j (independent features); here beta comes from ``local_slopes``, so the summary reads
    as "how much, on average, feature j moves the score away from its value at the feature means
    through the local models". The fit sums it over the training rows (weighted by the sample
    weights, around the weighted column means) and over the K raw scores of a softmax classifier.
    All zeros when no stage has a usable model.
    """
    importances = model.attribution()
    total = importances.sum()
    return importances / total if total > 0 else importances


@dataclass(frozen=True)
class TargetRows:
    """Rows of a fit, or of its validation set: X, what the engine fits (``y``: class codes as
    floats for the classifier), what a scorer compares predictions with (``labels``) and the rows'
    weights (None: the unweighted fit)."""

    X: np.ndarray
    y: np.ndarray
    labels: np.ndarray
    sample_weight: np.ndarray | None = None

    def take(self, rows):
        """The rows ``rows`` (ascending indices), each with its target, label and weight."""
        weights = None if self.sample_weight is None else self.sample_weight[rows]
        return TargetRows(self.X[rows], self.y[rows], self.labels[rows], weights)


def _features_of(input_record):
    """(n_features_in_, feature_names_in_ or None) as ``validate_data`` recorded them."""
    return input_record.n_features_in_, getattr(input_record, "feature_names_in_", None)


def _check_weighted_classes(estimator, classes, codes, sample_weight):
    """A classifier's weights must leave two classes with positive weight (the regressor, without
    ``classes``, has nothing to check)."""
    if classes is None or sample_weight is None:
        return
    weighted = np.unique(codes[sample_weight > 0].astype(np.intp))
    if len(weighted) < 2:
        raise ValueError(
            f"{type(estimator).__name__} needs samples of 2 classes with positive weight, but only class "
            f"{classes.tolist()[weighted[0]]!r} has any"
        )


class FittingMixin:
    """The fit the estimators share (a mixin of theirs). Each estimator supplies its targets: the
    loss its engine boosts (``_engine_loss``, ``_loss``), whether ``y`` must be numeric
    (``_numeric_target``) and the two hooks ``_fit_target`` and ``_validation_target``, which check
    the labels and give what the engine fits and what a scorer compares with."""

    _numeric_target = True  # y is checked as numbers (the regressor) or as labels (the classifier)

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        # Each estimator's docstring: see ``_docs.fit_doc``. Every check runs before the engine
        # starts, and the estimator is changed only by the one assignment at the end.
        params = self._check_parameters()
        input_record = InputRecord.of(self)  # receives n_features_in_ and feature_names_in_ of this fit
        # The categorical columns' levels are read from the training X by value; every X after
        # this one (X_val, prediction) is coded by the same map.
        coding = CategoryCoding.learn(PARAMETER["categorical_features"].checked(self), X)
        X = coding.encode(X)
        X, y = validated_features(
            input_record, X, y, ensure_min_samples=2, y_numeric=self._numeric_target, ensure_all_finite=ALLOW_NAN
        )
        classes, y_fit, labels = self._fit_target(y)
        sample_weight = checked_sample_weight(sample_weight, X)
        _check_weighted_classes(self, classes, y_fit, sample_weight)
        validation = self._validation_set(input_record, coding.encode(X_val), y_val, sample_weight_val)
        if validation is not None:
            X_val, y_val, sample_weight_val = validation
            validation = TargetRows(X_val, *self._validation_target(classes, y_val), sample_weight_val)
        train = TargetRows(X, y_fit, labels, sample_weight)
        self._fitted = self._fit_boosted(params, input_record, classes, train, validation, coding)
        return self

    def _fit_target(self, y):
        """(classes or None, what the engine fits, what a scorer compares with) of the validated y."""
        raise NotImplementedError

    def _validation_target(self, classes, y_val):
        """(what the engine's observer scores, what a scorer compares with) of the validated y_val."""
        raise NotImplementedError

    def _fit_boosted(self, params, input_record, classes, train, validation, coding):
        """Fit the engine on the ``train`` rows, watched when early stopping or ``verbose`` asks
        for it, and return the new fitted record (nothing of the estimator is changed here).

        ``input_record`` holds the features of X as ``validate_data`` recorded them; ``classes`` is
        the classifier's sorted labels (None for the regressor); ``validation`` is None or the
        caller's validation rows. With early stopping and no validation set,
        ``validation_fraction`` of the rows are held out (see ``_hold_out``) and the model is
        fitted on the rest. ``coding`` holds the maps of the categorical columns, which the engine
        splits as such and the new model keeps.
        """
        settings, stopping = params
        early_stopping = stopping.early_stopping
        if early_stopping == "auto":
            early_stopping = train.X.shape[0] >= EARLY_STOPPING_MIN_ROWS or validation is not None
        elif validation is not None and not early_stopping:
            raise ValueError(
                "X_val and y_val are passed to fit while early_stopping is False; set early_stopping to 'auto' "
                "or True to use them"
            )
        stopping = stopping._replace(early_stopping=bool(early_stopping))
        if stopping.early_stopping and validation is None and stopping.validation_fraction is not None:
            train, validation = self._hold_out(train, stopping.validation_fraction)

        monitor = None
        if stopping.early_stopping or stopping.verbose:
            monitor = self._monitor(input_record, classes, train, validation, stopping)
        X_val = None if monitor is None or validation is None else validation.X
        n_tracks = n_score_tracks(classes)
        loss = "multinomial" if n_tracks > 1 else self._engine_loss
        # The importances are the fit's mean absolute attribution around the (weighted) column
        # means of the training rows, computed here (the engine keeps no training rows).
        weights = train.sample_weight
        centre = _column_means(train.X, None if weights is None else unit_scaled(weights))
        if coding.columns:  # a numeric fit leaves the setting as it is, so its bits stay today's
            settings.categorical_features = list(coding.features)
        model = fit_engine(settings, loss, n_tracks if n_tracks > 1 else 0, train, monitor, X_val, centre)
        model.keep_levels(coding)
        recorded = monitor is not None and stopping.early_stopping
        return FittedState.of(
            model,
            _features_of(input_record),
            classes,
            use_t_feature=settings.config.use_t_feature,
            feature_importances_=_importances(model),
            scores=(np.asarray(monitor.train_scores if recorded else [], dtype=np.float64),
                    np.asarray(monitor.validation_scores if recorded else [], dtype=np.float64)),
        )

    def _hold_out(self, train, fraction):
        """Hold out ``fraction`` of the ``train`` rows to score the rounds: (rows kept for
        training, held-out rows).

        The rows are drawn by ``train_test_split`` with ``random_state`` (stratified by class for
        the classifier; the weights go along with their rows). That draw ignores the weights, so it
        is kept only when it is usable: both parts carry positive weight, the training part in every
        class that has any, and the held-out part in two classes when two classes have two or more
        rows of positive weight. Otherwise (and when the stratified draw is impossible, e.g. a class
        of a single row) the rows are drawn by ``_weighted_split``, which makes both parts usable
        whenever the weights allow it.
        """
        y = train.y
        codes = y.astype(np.intp) if self._stratified_validation else np.zeros(len(y), dtype=np.intp)
        weights = np.ones(len(y)) if train.sample_weight is None else train.sample_weight
        try:
            kept, held_out = train_test_split(
                np.arange(len(y)), test_size=fraction, stratify=y if self._stratified_validation else None,
                random_state=self.random_state,
            )
        except ValueError:
            kept = held_out = None
        if kept is None or not _usable_split(codes, weights, kept, held_out):
            kept, held_out = _weighted_split(codes, weights, fraction, self.random_state)
        return train.take(kept), train.take(held_out)

    def _monitor(self, input_record, classes, train, validation, stopping):
        """The round observer: scores (minus the loss by default) of the training rows and of the
        validation rows, the stopping rule on the validation scores (the training scores without
        a validation set), and the progress lines. Each set's scores are weighted by its sample
        weights when it has any."""
        if self.scoring == "loss":
            loss = multinomial_log_loss if n_score_tracks(classes) > 1 else self._loss

            def score_on(rows):
                return lambda raw: -loss(rows.y, raw, rows.sample_weight)

            score_train = score_on(train)
            score_validation = None if validation is None else score_on(validation)
        else:
            score_train, score_validation = self._scorer_scores(input_record, classes, train, validation)
        stop_on = None
        if stopping.early_stopping:
            stop_on = "train" if validation is None else "validation"
        rule = StoppingRule(stop_on, stopping.n_iter_no_change, stopping.tol)
        return RoundMonitor(score_train, score_validation, rule, stopping.verbose,
                            "loss" if self.scoring == "loss" else "score")

    def _scorer_scores(self, input_record, classes, train, validation):
        """(score of the training rows, score of the validation rows or None) by the scorer
        ``scoring``, each a function of the raw scores the engine reports; the training score reads
        at most ``SCORED_TRAINING_ROWS`` of the training rows."""
        scorer = check_scoring(self, self.scoring)
        rows = np.arange(train.X.shape[0])
        if len(rows) > SCORED_TRAINING_ROWS:
            rows = np.random.default_rng(self.random_state).choice(rows, SCORED_TRAINING_ROWS, replace=False)
        X_scored, y_scored = train.X[rows], train.labels[rows]
        # Scorers take sample_weight; it is passed only when there are weights, so a custom
        # callable without that argument still works on unweighted fits.
        weights_train = {} if train.sample_weight is None else {"sample_weight": train.sample_weight[rows]}
        # The scorer is shown a view of the fit in progress, made anew for every score: an
        # estimator of this class with the fit's parameters whose predictions of the scored rows
        # are the raw scores the engine reported. It lives in this fit's frame only: the
        # estimator itself keeps its current fit (other threads predict with it, pickles and
        # files of it hold it) until the new record replaces it.
        params = self.get_params(deep=False)

        def score_train(raw):
            view = self._scoring_view(params, input_record, classes, X_scored, raw[rows])
            return float(scorer(view, X_scored, y_scored, **weights_train))

        if validation is None:
            return score_train, None
        weights_val = {} if validation.sample_weight is None else {"sample_weight": validation.sample_weight}

        def score_validation(raw):
            view = self._scoring_view(params, input_record, classes, validation.X, raw)
            return float(scorer(view, validation.X, validation.labels, **weights_val))

        return score_train, score_validation

    @classmethod
    def _scoring_view(cls, params, input_record, classes, X, raw):
        """An estimator of this class with the parameters ``params`` whose fitted state is a fit in
        progress as a scorer sees it: the classes and features of the fit, and as predictions of
        the rows X the raw scores ``raw`` (other rows are refused: see ``ScoredRows``)."""
        view = cls.__new__(cls)
        view.__dict__.update(params)
        view._fitted = FittedState.of(
            ScoredRows(X, raw),
            _features_of(input_record),
            classes,
            use_t_feature=False,  # a fit in progress has no stages to read coefficients of
            feature_importances_=None,
            scores=(None, None),
            n_iter_=None,
            init_score_=None,
        )
        return view

    def _validation_set(self, input_record, X_val, y_val, sample_weight_val):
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
        X_val, y_val = validated_features(
            input_record, X_val, y_val, input_name="X_val", reset=False, y_numeric=self._numeric_target,
            ensure_all_finite=ALLOW_NAN,
        )
        return X_val, y_val, checked_sample_weight(sample_weight_val, X_val)
