"""The estimators' parameters: one table (:data:`PARAMETERS`) that states every parameter once, with
its default, its check, where its value goes and its documentation, and the checks that turn the
parameters into what a fit needs: one engine settings record (``_tessal_ext.FitSettings``: the
configuration and the settings beyond it), the worker count and the early-stopping settings.

The table drives the estimators' ``__init__`` (and so ``get_params``, ``clone`` and the reprs),
the checks ``fit`` runs before it reads any data, which values reach the engine and under which
name, what a model file reads back from the engine's record, and the parameters section of the
estimators' docstring. Where the package's default differs from the engine's written default, the
row says so and why. The settings the package fixes rather than exposes are a second, smaller table
(:data:`FIXED_SETTINGS`).
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from functools import partial
from typing import Any, Callable, NamedTuple

import numpy as np
from sklearn.metrics import get_scorer_names

import _tessal_cpp

from . import _tessal_ext
from ._categories import check_categorical_features
from ._validation import check_bool, check_choice, check_float, check_int, effective_n_jobs

BASE_LEARNERS = frozenset({"ridge", "lasso", "ols"})
QUARN_MODELS = frozenset({"quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm"})
PARTITION_TARGETS = frozenset({"residual", "deviation"})

# The value ``save`` gives a callable ``scoring`` in a model file, followed by the scorer's
# description: the file cannot hold code, and the loaded estimator must not pass for one that can
# refit as the saved one was fitted.
CALLABLE_SCORING_MARKER = "callable, not stored: "

# Where a parameter's checked value goes (``Parameter.goes_to``):
CONFIG = "config"  # the TessalConfig field of its name; the model records it
OPTIONS = "options"  # a FitSettings field the model records (in its fit options)
RUN = "run"  # a FitSettings field of the fit only: shapes the fit, the model does not record it
STOPPING = "stopping"  # the package's round monitor (early stopping and progress lines)
PACKAGE = "package"  # read by the package alone


class _Auto:
    """What the check of a partition size returns for "auto": the configuration keeps the engine's
    value, and the fit settings ask the engine to size the trees from the data."""

    def __repr__(self):
        return "AUTO"


AUTO = _Auto()


def checked_local_features(value):
    """The engine's local feature count of ``local_features``: -1 for "auto" (a count from the
    training width), 0 for "all" (every feature), else the int itself (>= 1)."""
    if isinstance(value, str):
        if value == "auto":
            return -1
        if value == "all":
            return 0
    elif isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)) and 1 <= value <= 2**31 - 1:
        return int(value)
    raise ValueError(f"local_features must be 'auto', 'all' or an int >= 1, got {value!r}")


def _local_features_of(settings):
    """``local_features`` of an engine record's count (the inverse of ``checked_local_features``)."""
    return {-1: "auto", 0: "all"}.get(settings["local_features"], settings["local_features"])


def _partition_size(value, name):
    """AUTO for "auto", else ``value`` checked as an int (``<= 0``: the engine's own sizing rule)."""
    return AUTO if value == "auto" else check_int(value, name)


def _partition_size_of(name, flag):
    """The reader of a partition size from an engine record: "auto" when the fit sized it."""
    return lambda settings: "auto" if settings[flag] else settings[name]


def _early_stopping(value, name):
    if not (isinstance(value, (bool, np.bool_)) or value == "auto"):
        raise ValueError(f"{name} must be 'auto', True or False, got {value!r}")
    return value


def _validation_fraction(value, name):
    if value is None:
        return None
    value = check_float(value, name, min_value=0.0, max_value=1.0, min_inclusive=False)
    if value >= 1.0:
        raise ValueError(f"{name} must be in (0, 1) or None, got {value}")
    return value


def checked_scoring(scoring, name="scoring"):
    """``scoring`` after checking it names something early stopping can score with: "loss", None
    (the estimator's ``score``), a callable or a scorer name of scikit-learn."""
    if scoring is None or callable(scoring):
        return scoring
    if isinstance(scoring, str):
        if scoring.startswith(CALLABLE_SCORING_MARKER):
            raise ValueError(
                f"{name}={scoring!r} stands for a callable scorer that a model file could not store; set "
                f"{name} to a scorer (set_params({name}=...)) before fitting again"
            )
        if scoring == "loss" or scoring in get_scorer_names():
            return scoring
    raise ValueError(
        f"{name} must be 'loss', None, a callable or a scorer name of sklearn.metrics.get_scorer_names(), got "
        f"{scoring!r}"
    )


@dataclass(frozen=True)
class Parameter:
    """One parameter of the estimators.

    ``check(value, name)`` raises the parameter's TypeError or ValueError and returns the value as
    its destination takes it. ``engine_name`` is the field it fills when that is not its own name;
    ``read(settings)`` gives its value back from a fitted model's settings (recorded parameters
    only). Where the package's default differs from the engine's written default, ``engine_default``
    is the engine's (as the engine holds it) and ``why`` says why the package chose another.
    """

    name: str
    default: Any
    check: Callable[[Any, str], Any]
    goes_to: str
    doc_type: str
    doc: str
    engine_name: str | None = None
    read: Callable[[dict], Any] | None = None
    engine_default: Any = None
    why: str = ""

    @property
    def recorded(self):
        """Whether a fitted model's own record carries the value (a model file then stores it in
        the engine's bytes only)."""
        return self.goes_to in (CONFIG, OPTIONS)

    def checked(self, estimator):
        """The estimator's value of this parameter, checked and converted for its destination."""
        return self.check(getattr(estimator, self.name), self.name)

    def read_from(self, settings):
        """The estimator's value of this parameter in an engine model's settings dict."""
        return self.read(settings) if self.read is not None else settings[self.name]


def _int(**bounds):
    return partial(check_int, **bounds)


def _float(**bounds):
    return partial(check_float, **bounds)


def _choice(choices):
    return partial(check_choice, choices=choices)


def _n_threads(value, name):
    return effective_n_jobs(value)


P = Parameter
# In the order of the estimators' signature and documentation; the 15 parameters that go to the
# configuration come in the order of its fields.
PARAMETERS = (
    P("n_rounds", 1000, _int(min_value=0), CONFIG, "int", """\
Most boosting rounds, one stage each (``>= 0``); fewer are fitted when early stopping
ends the fit (``n_iter_``).""",
      engine_default=20, why="twenty rounds underfit; early stopping picks 70 to 1000 rounds "
      "(benchmarks/results/ablation.md), so the count is a ceiling"),
    P("learning_rate", 0.1, _float(min_value=0.0, min_inclusive=False), CONFIG, "float", """\
Factor on every stage's contribution (``> 0``). Smaller values need more rounds and
usually generalise a little better."""),
    P("y_weight", 1.0, _float(min_value=0.0, max_value=1.0), CONFIG, "float", """\
Weight, in [0, 1], of the residuals in the target the partition tree is grown on; the
rest is the partitioner's synthetic target, built from products of the standardised
features (how the features interact), which does not depend on y.""",
      engine_default=0.5, why="trees grown on the residuals alone, with partition_target 'residual': the "
      "largest single lever of the study of the defaults (benchmarks/results/ablation.md)"),
    P("quarn_min_samples_leaf", "auto", _partition_size, CONFIG, 'int or "auto"', """\
Fewest training rows a partition may hold (with ``sample_weight``: rows of positive
weight). "auto": 20 per feature, at least 50 and at
most 200. An int ``<= 0`` leaves the choice to the engine's own sizing rule (which then
also sets the number of partitions, unless ``quarn_n_partitions > 0``).""",
      read=_partition_size_of("quarn_min_samples_leaf", "auto_min_samples_leaf"), engine_default=-1,
      why="small trees sized from the training shape, as in gradient boosting; above a few thousand rows "
      "the engine's own rule makes hundreds of partitions a stage (benchmarks/results/ablation.md)"),
    P("quarn_n_partitions", "auto", _partition_size, CONFIG, 'int or "auto"', """\
Most partitions per stage (leaves of the partition tree). "auto": 8 up to 10,000 training
rows, one more per 1,250 rows above that, at most 32. An int ``<= 0`` uses the engine's
own sizing rule, which derives the count from the data shape (up to 1,500 partitions).""",
      read=_partition_size_of("quarn_n_partitions", "auto_n_partitions"), engine_default=-1,
      why="as quarn_min_samples_leaf"),
    P("base_learner", "ridge", _choice(BASE_LEARNERS), CONFIG, '{"ridge", "lasso", "ols"}', """\
Local model of each partition: ridge or lasso regression with strength ``alpha``, or
least squares (a ridge with a negligible penalty). Intercepts are not penalised."""),
    P("alpha", 1.0, _float(min_value=0.0), CONFIG, "float", """\
Regularisation strength of the local ridge / lasso models (``>= 0``), on the sum (not the
mean) of the partition's weighted squared errors."""),
    P("min_samples_partition", 5, _int(min_value=1), CONFIG, "int", """\
Training rows a partition needs for a local model (``>= 1``; with ``sample_weight``, rows
of positive weight); smaller partitions contribute nothing in their stage."""),
    P("partition_inner_rounds", 1, _int(min_value=0), CONFIG, "int", """\
Local models fitted one after another in each partition and stage, each to what the
earlier ones left (``>= 0``); the stage keeps their sum."""),
    P("quarn_inner_rounds", 1, _int(min_value=0), CONFIG, "int", """\
Partition trees per stage (0 acts as 1). Each further tree splits what the partitions so
far leave unexplained of the synthetic target; a row's partition is then the combination
of its partitions in all the trees, so their count multiplies."""),
    P("refit_interval", 0, _int(), CONFIG, "int", """\
``<= 0``: every stage grows its own partition tree. ``k >= 1``: one tree is grown in the
first round and regrown on the current residuals every k rounds; the stages between reuse
it."""),
    P("quarn_model", "quarn", _choice(QUARN_MODELS), CONFIG,
      '{"quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm"}', """\
Partitioner variant: which synthetic target ("quarn" and "kelm": products of feature
pairs; "fast_quarn" and "fast_kelm": the features' sum; "pyramid_kelm": how much the
features disagree in sign), which standardisation ("kelm", "pyramid_kelm" and
"fast_kelm": median and MAD, robust to outliers; the others: mean and standard deviation)
and which split criterion (those three: absolute deviations; the others: squared
deviations)."""),
    P("use_coop_weights", False, check_bool, CONFIG, "bool", """\
Scale each feature of the local models by its coop weight: how strongly the feature
correlates with the sum of the others (between 0.1 and 1.1)."""),
    P("use_t_feature", False, check_bool, CONFIG, "bool", """\
Give the local models one more input, the t feature: the standardised sum of all pairwise
products of the standardised features."""),
    P("random_state", 42, _int(), CONFIG, "int", """\
Seed of the validation split of early stopping and, with ``subsample`` below 1, of the
rows every round draws (and base seed of the partitioners, which draw nothing while
boosting). The fit is otherwise deterministic."""),
    P("n_jobs", None, _n_threads, RUN, "int or None", """\
Worker threads for fitting and prediction. ``None`` and ``-1`` use every CPU the process
may run on, ``k > 0`` exactly k threads, ``-k`` all CPUs but ``k - 1`` (at least one); 0 is
an error. As in LightGBM and HistGradientBoosting the default uses all cores (unlike the
joblib-based scikit-learn estimators, where None means one job). A runtime setting outside
the model: it is read by every fit and prediction, and results are bit-identical for every
value. The engine's work runs without holding the GIL, so other Python threads keep
running meanwhile.""", engine_name="n_threads", engine_default=1,
      why="every CPU, as LightGBM and HistGradientBoosting; the count changes no bit"),
    P("partition_target", "residual", _choice(PARTITION_TARGETS), OPTIONS, '{"residual", "deviation"}', """\
What the residual contributes to the partition tree's target. "residual": the residual
itself, so the tree splits where the function bends (with ``y_weight`` 1 it is the
regression tree of gradient boosting). "deviation": how far the residual lies from its
median, so rows with large residuals of either sign are grouped together.""",
      engine_default="deviation", why="as y_weight; the engine's default reproduces a fit from its "
      "configuration alone"),
    P("n_bins", 32, _int(min_value=2, max_value=256), OPTIONS, "int", """\
Candidate split values per feature for the partition trees (quantile bins, 2 to 256).""",
      engine_default=0, why="the same 32 bins, stated (the engine's 0 stands for the partitioner's 32)"),
    P("subsample", 1.0, _float(min_value=0.0, max_value=1.0, min_inclusive=False), RUN, "float", """\
Share of the training rows, in (0, 1], that each round grows its partition tree and fits
its local models on: ``round(subsample * n)`` rows (at least one) drawn afresh every
round, without replacement, with ``random_state`` (stochastic gradient boosting; rows of
``sample_weight`` 0 may be drawn and still take no part). Every training row then gets
the round's contribution, so the next round's residuals and early stopping see all of
them. Below 1 a round costs less, about in proportion for the trees and the local fits;
1 draws nothing and reads every row."""),
    P("local_features", "auto", lambda value, name: checked_local_features(value), OPTIONS,
      '"auto", "all" or int', """\
Features each partition's local model reads. "all": every feature. An int k >= 1: k
features chosen anew for every partition and stage by greedy forward selection among the
4k features most correlated with the partition's residual (each step takes the feature
that most lowers the residual sum of squares given those taken); every feature when k is
at least their number. A round then costs about k^2 instead of d^2 per row, and a partition
of a few hundred rows fits k coefficients instead of d. "auto": every feature up to 20
features, 8 above (the study of wide tables in the user guide). A feature a model does not
read has coefficient 0 in ``stages_`` and slope 0 in :meth:`local_slopes`.""",
      read=_local_features_of, engine_default=0,
      why="the study of wide tables (benchmarks/results/ablation_wide.md); the column rule that chooses "
      "them is a fixed setting (FIXED_SETTINGS)"),
    P("categorical_features", "from_dtype", check_categorical_features, PACKAGE,
      '"from_dtype", list of int or str, bool mask or None', """\
Which columns are categorical: their values are levels, which the partition trees split
into sets (see the user guide). "from_dtype": the columns of a pandas DataFrame of dtype
``category``, string or object; a list of column indices, or of column names (X a
DataFrame with string column names); a mask of one bool per column; None: no column. A
numeric column marked categorical holds non-negative integer codes (NaN missing). The
levels are those the training rows hold; unseen levels and missing values take a split's
missing side. The trees split a categorical column; the local linear models never read
its codes, only the indicators of ``categorical_indicators``, and its coefficient is 0 in
``stages_``."""),
    P("categorical_indicators", 4, _int(min_value=0), RUN, "int", """\
Per categorical column, the most indicator columns ``1[x == level]`` of its most frequent
training levels (rows of positive weight, each level in at least 10 of them) that the
local linear models read beside the numeric features (with ``local_features``, ranked
with them for the chosen columns); the trees never split them. A
column whose chosen levels would be all its levels, on every row, loses the last one (the
indicators would repeat the intercept). ``stages_`` names them ``"column=level"`` in
``design_names``, and ``feature_importances_`` adds their share to their column's. 0:
categorical columns only shape the partitions.""", engine_default=0,
      why="the study of category columns in the local models (benchmarks/results/categorical_local.md): "
      "-4.3 % RMSE and -6.2 % log loss on the two tuned tables where the levels change the slopes, "
      "within +0.5 % on the other three"),
    P("early_stopping", "auto", _early_stopping, STOPPING, '"auto" or bool', """\
Stop adding rounds when the validation score has not improved by more than ``tol`` for
``n_iter_no_change`` rounds. "auto": on when the training set has at least 200 rows or
``X_val`` is given (HistGradientBoosting waits for 10,000 rows; local linear models
overfit small data within few rounds, and their rounds are cheap there)."""),
    P("validation_fraction", 0.1, _validation_fraction, STOPPING, "float or None", """\
Share of the training rows held out to score the rounds when early stopping and no
``X_val`` is given (stratified by class for the classifier, drawn with
``random_state``). With ``sample_weight`` both parts must carry positive weight (the
training part in every weighted class): when the unweighted draw does not, the rows are
drawn again among those of positive weight, and when no class has two such rows ``fit``
raises ``ValueError`` (see the user guide). None scores the training rows instead."""),
    P("n_iter_no_change", 20, _int(min_value=1), STOPPING, "int", """\
Rounds without improvement after which early stopping ends the fit (``>= 1``). Larger than
HistGradientBoosting's 10: the validation loss of local linear models often pauses for
a few rounds before it falls again."""),
    P("tol", 1e-7, _float(min_value=0.0), STOPPING, "float", """\
Improvement of the score that counts as one (``>= 0``)."""),
    P("scoring", "loss", checked_scoring, PACKAGE, "str, callable or None", """\
What early stopping watches: "loss" (minus the loss the fit minimises: squared error,
logistic or, with more than two classes, multinomial log loss), or a scikit-learn
scorer (a name such as "r2" or "roc_auc", a callable ``scorer(estimator, X, y)``, or None
for the estimator's ``score``); other than "loss", the training score is computed on at
most 10,000 training rows. A scorer is given a view of the fit in progress that predicts
the rows it is scoring and refuses others (``ValueError``); a NaN loss or score ends the
fit with ``ValueError``. A callable is stored in model files as a marker (see
``save``)."""),
    P("verbose", 0, _int(min_value=0), STOPPING, "int", """\
When positive, print one line per round: the round, the training and validation loss (or
score) and the seconds since the fit started."""),
)
del P

PARAMETER = {parameter.name: parameter for parameter in PARAMETERS}
# The parameters in the engine's configuration record, in the order of its fields.
CONFIG_PARAMETERS = tuple(p for p in PARAMETERS if p.goes_to == CONFIG)
# The parameters a fitted model records (a current model file holds them in the engine's bytes).
ENGINE_PARAMETERS = tuple(p.name for p in PARAMETERS if p.recorded)


class StoppingSettings(NamedTuple):
    """The checked parameters of the round monitor (what ``_stopping_settings`` returns)."""

    early_stopping: bool | str
    validation_fraction: float | None
    n_iter_no_change: int
    tol: float
    verbose: int


@dataclass(frozen=True)
class FixedSetting:
    """An engine setting the package fixes rather than exposes: the estimators' class attribute
    ``_<name>`` holds ``value`` (a study may set another on an instance), which goes to the
    FitSettings field ``name``."""

    name: str
    value: Any
    engine_default: Any
    why: str


FIXED_SETTINGS = (
    FixedSetting("partition_sharing", "per_class", "per_class",
                 "softmax fits of K > 2 classes: a tree per class and round measured better than one shared tree "
                 "grown on the residuals' first principal component (benchmarks/results/multiclass.md); 'shared' is "
                 "kept for comparison"),
    FixedSetting("multinomial_step", False, False,
                 "the K > 2 residuals scaled by (K - 1) / K, the multinomial Newton step: measured "
                 "(benchmarks/results/multiclass.md) and left off"),
    FixedSetting("feature_rule", "forward", "correlation",
                 "the column rule of local_features k: greedy forward selection passes over near-copies of a chosen "
                 "column; chosen in the study of wide tables (benchmarks/results/ablation_wide.md)"),
    FixedSetting("path_features", False, False,
                 "the tree path's split features first among chosen columns: measured and left off "
                 "(benchmarks/results/ablation_wide.md)"),
    FixedSetting("alpha_scale", "raw", "raw", "alpha in the features' own units, as the study of wide tables chose"),
)


def automatic_partition_sizes(n_rows, n_features):
    """(partitions per stage, minimum rows per partition) of the "auto" sizes, as the engine
    derives them from the training shape (rows of positive weight, features): small trees, as in
    gradient boosting, each partition with rows enough for a stable linear fit of all features.
    Chosen in the ablation study (benchmarks/)."""
    return tuple(_tessal_ext.small_tree_sizes(int(n_rows), int(n_features)))


def parameter_docs():
    """The parameters section of the estimators' docstring (numpydoc, indented for a class)."""
    entries = []
    for p in PARAMETERS:
        default = f'"{p.default}"' if isinstance(p.default, str) else repr(p.default).replace("e-07", "e-7")
        body = "\n".join(f"        {line}" for line in p.doc.splitlines())
        entries.append(f"    {p.name} : {p.doc_type}, default={default}\n{body}")
    return "\n".join(entries)


def make_init(module):
    """The estimators' ``__init__`` (a function of ``module``), generated from the table as
    dataclasses generate theirs: every parameter a keyword with its default, stored unchanged
    (scikit-learn checks parameters at fit time and reads their names and defaults from this
    signature)."""
    names = [p.name for p in PARAMETERS]
    source = (
        f"def __init__(self, {', '.join(f'{name}=_defaults[{name!r}]' for name in names)}):\n"
        + "".join(f"    self.{name} = {name}\n" for name in names)
    )
    namespace = {"__name__": module, "_defaults": {p.name: p.default for p in PARAMETERS}}
    exec(source, namespace)  # noqa: S102 - the text above, made of the table's names
    return namespace["__init__"]


class ParameterChecks:
    """The parameter checks of the estimators (a mixin of theirs)."""

    def _make_config(self):
        """The engine configuration of the parameters, checked. "auto" partition sizes keep the
        engine's defaults here: the fit settings ask the engine to size them from the data."""
        cfg = _tessal_cpp.TessalConfig()
        for parameter in CONFIG_PARAMETERS:
            value = parameter.checked(self)
            if value is not AUTO:
                setattr(cfg, parameter.name, value)
        return cfg

    def _make_settings(self):
        """The one engine settings record of a fit: the configuration, the tree target, bins and
        sizing, the row subsampling, the fixed settings and the worker count. The package's models
        keep no per-row training data."""
        settings = _tessal_ext.FitSettings()
        settings.config = self._make_config()
        for parameter in PARAMETERS:
            if parameter.goes_to in (OPTIONS, RUN):
                setattr(settings, parameter.engine_name or parameter.name, parameter.checked(self))
        # A minimum partition size given without a partition budget is honoured, with the budget
        # the automatic sizing derives from the data shape.
        settings.honour_min_leaf = True
        settings.auto_n_partitions = self.quarn_n_partitions == "auto"
        settings.auto_min_samples_leaf = self.quarn_min_samples_leaf == "auto"
        for fixed in FIXED_SETTINGS:
            setattr(settings, fixed.name, getattr(self, f"_{fixed.name}"))
        settings.keep_training_ids = False
        return settings

    def _stopping_settings(self):
        """Validated (early_stopping, validation_fraction, n_iter_no_change, tol, verbose)."""
        return StoppingSettings(*(PARAMETER[name].checked(self) for name in StoppingSettings._fields))

    def _n_threads(self):
        """Engine worker count from ``n_jobs``; validated on every use (``set_params`` may change it)."""
        return PARAMETER["n_jobs"].checked(self)

    def _check_parameters(self):
        """Every parameter checked before any data is touched: (settings, stopping settings)."""
        PARAMETER["scoring"].checked(self)
        PARAMETER["categorical_features"].checked(self)
        return self._make_settings(), self._stopping_settings()


for _fixed in FIXED_SETTINGS:
    setattr(ParameterChecks, f"_{_fixed.name}", _fixed.value)
del _fixed
