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


def estimator_doc(**parts):
    """The class docstring of an estimator: the shared parameter and attribute text with its own parts."""
    return ESTIMATOR_DOC.format(parameters=parameter_docs(), **parts)

