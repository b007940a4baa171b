"""The class docstring the two estimators share: their parameters and attributes in one text, with
each estimator's own summary, score, initial score, extra attributes and example filled in."""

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
        Seed of the validation split of early stopping and, with ``subsample`` below 1, of the
        rows every round draws (and base seed of the partitioners, which draw nothing while
        boosting). The fit is otherwise deterministic.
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
    subsample : float, default=1.0
        Share of the training rows, in (0, 1], that each round grows its partition tree and fits
        its local models on: ``round(subsample * n)`` rows (at least one) drawn afresh every
        round, without replacement, with ``random_state`` (stochastic gradient boosting; rows of
        ``sample_weight`` 0 may be drawn and still take no part). Every training row then gets
        the round's contribution, so the next round's residuals and early stopping see all of
        them. Below 1 a round costs less, about in proportion for the trees and the local fits;
        1 draws nothing and reads every row.
    local_features : "auto", "all" or int, default="auto"
        Features each partition's local model reads. "all": every feature. An int k >= 1: k
        features chosen anew for every partition and stage by greedy forward selection among the
        4k features most correlated with the partition's residual (each step takes the feature
        that most lowers the residual sum of squares given those taken); every feature when k is
        at least their number. A round then costs about k^2 instead of d^2 per row, and a partition
        of a few hundred rows fits k coefficients instead of d. "auto": every feature up to 20
        features, 8 above (the study of wide tables in the user guide). A feature a model does not
        read has coefficient 0 in ``stages_`` and slope 0 in :meth:`local_slopes`.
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


def estimator_doc(**parts):
    """The class docstring of an estimator: the shared parameter and attribute text with its own parts."""
    return ESTIMATOR_DOC.format(**parts)

