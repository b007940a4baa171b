"""The class docstring the two estimators share: their parameters and attributes in one text, with
each estimator's own summary, score, initial score, extra attributes and example filled in. The
parameters' entries come from the table of parameters (``_params.PARAMETERS``)."""

from ._params import parameter_docs

ESTIMATOR_DOC = """{summary}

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
{parameters}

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
    is_categorical_ : ndarray of shape (n_features_in_,), dtype bool
        True for the columns the fit took as categorical (``categorical_features``).
    categories_ : list of length n_features_in_
        Per column, the array of its levels when it is categorical (level code i is entry i:
        the observed categories of a ``category`` column in its dtype's order, else the sorted
        distinct values), None for a numeric column.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Mean absolute local-linear attribution of the raw score on the training rows, normalised
        to sum to 1 (see :meth:`local_slopes`); with ``sample_weight`` the weighted mean, around
        the weighted column means.
    stages_ : tuple of StageSummary
        Per-stage local coefficients, training partition ids and partition trees (a categorical
        split with the levels each side takes); for a classifier of K > 2 classes, per stage a
        tuple of K summaries, one per class in ``classes_`` order.

    See Also
    --------
    sklearn.ensemble.HistGradientBoostingRegressor, sklearn.ensemble.HistGradientBoostingClassifier :
        Boosted trees with constant leaves.

    Examples
    --------
{example}
    """


def estimator_doc(**parts):
    """The class docstring of an estimator: the shared parameter and attribute text with its own parts."""
    return ESTIMATOR_DOC.format(parameters=parameter_docs(), **parts)



FIT_DOC = """Fit the boosted {model}.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            At least 2 rows; NaN marks a missing value, infinity is refused.
        y : array-like of shape (n_samples,)
            {y}
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the rows (finite, non-negative, not all zero); None weighs every row 1,
            and unit weights give the fit without weights exactly. They weight the initial score,
            the local linear fits{loss_weights}, the partition trees' split statistics and the
            early-stopping loss or scorer (the held-out rows keep their weights). Partition sizes
            (``quarn_min_samples_leaf``, ``min_samples_partition``) count rows of positive
            weight, not weight. Their scale enters through the local fits only: ``alpha`` is
            added to X'WX as it is, not scaled by the weight sum, so uniform weights c fit the
            model of unit weights with ``alpha / c`` (bit for bit when c is a power of 4, else to
            rounding), and a partition whose weights{times_loss} sum below 1e-10 gets no local
            model.
        X_val : array-like of shape (n_val, n_features), default=None
            Validation rows for early stopping, instead of holding out ``validation_fraction``
            of the training rows. Needs ``y_val`` and ``early_stopping`` "auto" or True. Checked
            as X is (its features against those of X).
        y_val : array-like of shape (n_val,), default=None
            {y_val}
        sample_weight_val : array-like of shape (n_val,), default=None
            Weights of the validation rows in the early-stopping loss or scorer, checked as
            ``sample_weight`` is.

        Returns
        -------
        self : object
            The fitted estimator.
        """

# The parts of the fit docstring that differ between the estimators.
REGRESSOR_FIT = {
    "model": "model",
    "y": "Target values, finite.",
    "loss_weights": "",
    "times_loss": "",
    "y_val": """Target values of the validation rows, checked as y is (NaN and infinity refused, a
            column vector ravelled with scikit-learn's warning).""",
}
CLASSIFIER_FIT = {
    "model": "classifier",
    "y": "At least two distinct labels, at least two of them among the rows of positive weight.",
    "loss_weights": """ (times the loss's own weights, per class with more than two
            classes)""",
    "times_loss": " (times the loss's)",
    "y_val": """Labels among those of ``y``, checked as y is (missing labels refused, a column
            vector ravelled with scikit-learn's warning).""",
}


def fit_doc(parts):
    """The docstring of an estimator's ``fit``: the shared text with its own parts."""
    return FIT_DOC.format(**parts)
