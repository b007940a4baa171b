"""The estimators' parameters checked and turned into what a fit needs: one engine settings record
(``_tessal_ext.FitSettings``: the configuration and the settings beyond it), the worker count and
the early-stopping settings. Every check runs before any data is read."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.metrics import get_scorer_names

import _tessal_cpp

from . import _tessal_ext
from ._validation import check_bool, check_choice, check_float, check_int, effective_n_jobs

BASE_LEARNERS = frozenset({"ridge", "lasso", "ols"})
QUARN_MODELS = frozenset({"quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm"})
PARTITION_TARGETS = frozenset({"residual", "deviation"})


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

# The value ``save`` gives a callable ``scoring`` in a model file, followed by the scorer's
# description: the file cannot hold code, and the loaded estimator must not pass for one that can
# refit as the saved one was fitted.
CALLABLE_SCORING_MARKER = "callable, not stored: "


def automatic_partition_sizes(n_rows, n_features):
    """(partitions per stage, minimum rows per partition) of the "auto" sizes, as the engine
    derives them from the training shape (rows of positive weight, features): small trees, as in
    gradient boosting, each partition with rows enough for a stable linear fit of all features.
    Chosen in the ablation study (benchmarks/)."""
    return tuple(_tessal_ext.small_tree_sizes(int(n_rows), int(n_features)))


def checked_scoring(scoring):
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


class ParameterChecks:
    """The parameter checks of the estimators (a mixin of theirs)."""

    # Softmax fits of K > 2 classes: how the score tracks get their partitions, and whether the
    # residuals take the multinomial step (see TessalClassifier).
    _partition_sharing = "per_class"
    _multinomial_step = False
    # How chosen local features are chosen (see local_features) and what alpha is measured against:
    # forward selection without the tree path's split features first, alpha in the features' own
    # units, as the study of wide tables chose them (benchmarks/results/ablation_wide.md).
    _feature_rule = "forward"
    _path_features = False
    _alpha_scale = "raw"

    def _make_config(self):
        """The engine configuration of the parameters, checked. "auto" partition sizes keep the
        engine's defaults here: the fit settings ask the engine to size them from the data."""
        cfg = _tessal_cpp.TessalConfig()
        cfg.n_rounds = check_int(self.n_rounds, "n_rounds", min_value=0)
        cfg.learning_rate = check_float(self.learning_rate, "learning_rate", min_value=0.0, min_inclusive=False)
        cfg.y_weight = check_float(self.y_weight, "y_weight", min_value=0.0, max_value=1.0)
        if self.quarn_n_partitions != "auto":
            cfg.quarn_n_partitions = check_int(self.quarn_n_partitions, "quarn_n_partitions")
        if self.quarn_min_samples_leaf != "auto":
            cfg.quarn_min_samples_leaf = check_int(self.quarn_min_samples_leaf, "quarn_min_samples_leaf")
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

    def _make_settings(self):
        """The one engine settings record of a fit: the configuration, the tree target, bins and
        sizing, the row subsampling, the softmax options and the worker count. The package's models
        keep no per-row training data."""
        settings = _tessal_ext.FitSettings()
        settings.config = self._make_config()
        settings.partition_target = check_choice(self.partition_target, "partition_target", PARTITION_TARGETS)
        settings.n_bins = check_int(self.n_bins, "n_bins", min_value=2, max_value=256)
        settings.subsample = check_float(self.subsample, "subsample", min_value=0.0, max_value=1.0, min_inclusive=False)
        # A minimum partition size given without a partition budget is honoured, with the budget
        # the automatic sizing derives from the data shape.
        settings.honour_min_leaf = True
        settings.auto_n_partitions = self.quarn_n_partitions == "auto"
        settings.auto_min_samples_leaf = self.quarn_min_samples_leaf == "auto"
        settings.partition_sharing = self._partition_sharing
        settings.multinomial_step = self._multinomial_step
        settings.local_features = checked_local_features(self.local_features)
        settings.feature_rule = self._feature_rule
        settings.path_features = self._path_features
        settings.alpha_scale = self._alpha_scale
        settings.n_threads = self._n_threads()
        settings.keep_training_ids = False
        return settings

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
        """Every parameter checked before any data is touched: (settings, stopping settings)."""
        checked_scoring(self.scoring)
        return self._make_settings(), self._stopping_settings()
