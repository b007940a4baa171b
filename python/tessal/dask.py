"""Fitting and prediction on a Dask cluster, with the rows left on the workers that hold them:
``DaskTessalRegressor`` and ``DaskTessalClassifier``.

A fit runs one long task on every worker that holds blocks of X (a *shard*: that worker's blocks,
side by side), and the tasks fit in step. Every count, sum and extreme a round decides from (the
whitening, the split values, each tree node's histogram and its split's sides, each partition's
moments, the early-stopping loss) is sent by every shard to the fit's exchange, which adds the
parts in one fixed order and answers every shard with the same totals (the workers add among
themselves, in about log2 P steps for P workers; ``tessal._dask.exchange`` holds the seam and the
reference star, an actor on the first shard's worker). So every shard grows the same
trees, solves the same local models and returns the same model: the model a fit of the whole table
makes with the same bin edges, up to the order in which its sums are added. No row leaves its
worker; the client receives the model, a few statistics and a sample of rows for the bin edges.

Waits are bounded: an exchange that some shard does not reach within ``timeout`` seconds fails
every shard, and the client watches the shards' workers, so a worker that dies or a shard that
fails ends the fit with an error that names it; Ctrl-C on the client fails the exchange, which
stops every shard at its next exchange. The estimator keeps its previous fit in all these cases.
"""

from __future__ import annotations

import dataclasses
import inspect

import numpy as np

import dask.array as da
import distributed
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _assert_all_finite

from ._dask import cost, plan
from ._dask.exchanges import open_exchange
from ._dask.watch import watch
from ._dask.worker import fit_shard
from ._estimators import TessalClassifier, TessalRegressor, _TessalEstimator
from ._fitted import EngineModel, FittedState
from ._fitting import _importances
from ._params import PARAMETER
from ._validation import check_float
from . import _tessal_ext

__all__ = ["DaskTessalRegressor", "DaskTessalClassifier"]

# Rows of the sample the bin edges are taken from when none are given: quantiles of 200,000 rows
# are within about 0.2 % in rank of the table's own, far below the 3 % a bin of 32 spans.
SAMPLE_ROWS = 200_000

def _quantile_edges(X, n_bins):
    """Per column of X (a NumPy sample of the rows), the bin edges the engine's binner takes from
    a whole column, in X's units: the binner's own rule (rank quantiles of the observed values,
    repeats dropped), so the shards bin as a fit of the whole table would."""
    return _tessal_ext.bin_edges(np.asarray(X, dtype=np.float64), n_bins)


class _DaskFitting:
    """The Dask fit and prediction of both estimators (a mixin placed before the local class)."""

    _exchange = "peer"  # the exchange the shards add their statistics through (see _dask.exchange)

    def _client(self):
        return self.client if self.client is not None else distributed.default_client()

    def _unfitted_local(self):
        """The ordinary estimator with this one's parameters, unfitted."""
        return self._local_class(**{k: v for k, v in self.get_params(deep=False).items() if k not in _DASK_PARAMS})

    def _check_parameters(self):
        """The local estimator's checks and the Dask ones, before any collection is read: a wait
        that is not a positive finite number of seconds would reach the cluster's time parser or
        fail the first exchange."""
        checked = super()._check_parameters()
        check_float(self.timeout, "timeout", min_value=0.0, min_inclusive=False)
        return checked

    def to_local(self):
        """The fitted model as the ordinary estimator (``TessalRegressor`` or ``TessalClassifier``)
        with the same parameters: predictions on NumPy arrays, files and pickles."""
        local = self._unfitted_local()
        local._fitted = self._state()
        return local

    def save(self, path):
        """Write the fitted model to ``path`` as the ordinary estimator :meth:`to_local` gives
        (``TessalRegressor`` or ``TessalClassifier``, see its ``save``): ``tessal.load`` reads it
        back as that estimator, which predicts on NumPy arrays anywhere, and this class's ``load``
        as a Dask estimator of the same model and parameters. The client, ``bin_edges`` and
        ``timeout`` are not stored: they belong to a cluster, not to the model."""
        self.to_local().save(path)

    @classmethod
    def load(cls, path):
        """Read a model written by :meth:`save` (or by the ordinary estimator's ``save``) as an
        estimator of this class with the default client, ``bin_edges`` and ``timeout``."""
        local = cls._local_class.load(path)
        model = cls(**local.get_params(deep=False))
        model._fitted = local._state()
        return model

    def __getstate__(self):
        # A client does not travel; the unpickled estimator uses the default client.
        state = super().__getstate__()
        state["client"] = None
        return state

    def _sharded_early_stopping(self, settings, early_stopping, inputs):
        """Whether the fit stops early, after refusing what a fit over row shards does not take
        (before any shard starts; the engine refuses them on every shard too)."""
        if self.scoring != "loss" and early_stopping is not False:
            # A scorer needs every row's predictions in one place; the loss is a sum over shards.
            raise ValueError(f"{type(self).__name__} stops early on the loss only; set scoring='loss'")
        # A shard's row sample is not the sample of a fit of the whole table, and chosen columns
        # would be ranked and chosen from one shard's rows.
        if settings.subsample < 1.0:
            raise ValueError("a fit over row shards does not take row subsampling (subsample below 1)")
        width = inputs.X.shape[1]
        k = _tessal_ext.auto_local_features(width) if settings.local_features == -1 else settings.local_features
        if 0 < k < width:
            raise ValueError(
                "a fit over row shards does not take local models on chosen columns (local_features below the width)"
            )
        validation = inputs.X_val is not None
        if early_stopping == "auto":
            return validation
        if validation and not early_stopping:
            raise ValueError(
                "X_val and y_val are passed to fit while early_stopping is False; set early_stopping to 'auto' "
                "or True to use them"
            )
        return bool(early_stopping)

    def _bin_edges(self, client, blocks, width, n_bins):
        """The bin edges, the same for every shard: given, or the quantiles of a sample."""
        if self.bin_edges is not None:
            return plan.given_edges(self.bin_edges, width)
        return _quantile_edges(plan.sampled_rows(client, blocks, SAMPLE_ROWS, self.random_state), n_bins)

    def _coded_inputs(self, X, y, sample_weight, X_val, y_val, sample_weight_val):
        """(maps of the categorical columns, the fit's inputs as Dask arrays): the levels agreed
        over every block of X on the cluster, then X and X_val coded by them block by block."""
        coding = plan.agreed_coding(self._client(), X, PARAMETER["categorical_features"].checked(self))
        inputs = plan.DaskInputs.of(plan.coded(X, coding), y, sample_weight, plan.coded(X_val, coding), y_val,
                                    sample_weight_val)
        return coding, inputs

    def _fit_plan(self, client, inputs, blocks, classes, loss, early_stopping, coding):
        """The frozen record every shard of this fit is given."""
        settings, (_, _, n_iter_no_change, tol, verbose) = self._check_parameters()
        width = inputs.X.shape[1]
        validation = inputs.X_val is not None
        return plan.FitPlan(
            estimator=self._unfitted_local(), loss=loss,
            n_classes=0 if classes is None or len(classes) <= 2 else len(classes),
            edges=self._bin_edges(client, blocks, width, settings.n_bins),
            centre=plan.importance_centre(client, blocks, width), validation=validation,
            weighted_validation=validation and inputs.sample_weight_val is not None,
            early_stopping=early_stopping, n_iter_no_change=n_iter_no_change, tol=tol, verbose=verbose,
            timeout=float(self.timeout), categorical=coding.features,
        )

    def _fit_on_dask(self, inputs, classes, loss, coding):
        """The new fitted record of a fit of the shards of ``inputs`` (see the module docstring);
        ``inputs.y`` holds what the engine fits (class codes for the classifier), ``coding`` the
        maps of the categorical columns, which the model keeps."""
        settings, (early_stopping, *_) = self._check_parameters()
        early_stopping = self._sharded_early_stopping(settings, early_stopping, inputs)
        client = self._client()
        blocks = plan.place_blocks(client, inputs)
        cost.warn_if_small(*inputs.X.shape, len(blocks.workers), self.n_rounds)
        fit_plan = self._fit_plan(client, inputs, blocks, classes, loss, early_stopping, coding)
        exchange = open_exchange(self._exchange, client, blocks.workers, fit_plan.timeout)
        futures = [
            client.submit(fit_shard, rank, exchange.link(rank), fit_plan, blocks.of_shard(worker),
                          workers=[worker], allow_other_workers=False, pure=False, retries=0)
            for rank, worker in enumerate(blocks.workers)
        ]
        results = watch(client, exchange, futures, blocks.workers)
        self._exchange_stats = [r[3] for r in results]  # per shard: rows, exchanges, values sent, seconds waited
        model, train_scores, validation_scores, _ = results[0]
        EngineModel(model).keep_levels(coding)
        # The one fitted record of a Dask fit (the local fits build theirs in _fitting).
        return FittedState(
            model=EngineModel(model),
            n_features_in_=inputs.X.shape[1],
            feature_names_in_=inputs.feature_names,
            classes_=classes,
            n_iter_=model.n_rounds,
            init_score_=EngineModel(model).init_score(),
            train_score_=train_scores if early_stopping else np.empty(0),
            validation_score_=validation_scores if early_stopping else np.empty(0),
            feature_importances_=_importances(EngineModel(model)),
            n_design=inputs.X.shape[1],
            coding=coding,
        )

    def _predict_blocks(self, X, method, dtype=np.float64, width=None):
        """``method`` of the local model applied to every row block (or partition) of X, lazily: a
        Dask array of one value per row, or ``width`` per row. A DataFrame's partitions are
        predicted as DataFrames, with their column names."""
        local = self.to_local()

        def apply(part):
            return getattr(local, method)(part)

        if hasattr(X, "map_partitions") and hasattr(X, "columns"):
            meta = np.empty((0,) if width is None else (0, width), dtype=dtype)
            return X.map_partitions(apply, meta=meta)
        X = plan.as_array(X, "X", 2)
        if width is None:
            return X.map_blocks(apply, dtype=dtype, drop_axis=1)
        return X.map_blocks(apply, dtype=dtype, chunks=(X.chunks[0], (width,)))


_DASK_PARAMS = ("client", "bin_edges", "timeout")


def _dask_init(cls, local_class):
    """Gives ``cls`` an ``__init__`` taking the local estimator's parameters and the Dask ones
    (scikit-learn reads its signature for get_params and clone)."""
    base = inspect.signature(_TessalEstimator.__init__)
    defaults = {name: p.default for name, p in base.parameters.items() if name != "self"}
    extra = {"client": None, "bin_edges": None, "timeout": 120.0}

    def __init__(self, **params):
        unknown = set(params) - set(defaults) - set(extra)
        if unknown:
            raise TypeError(f"{cls.__name__}.__init__() got an unexpected keyword argument {sorted(unknown)[0]!r}")
        for name, default in {**defaults, **extra}.items():
            setattr(self, name, params.get(name, default))

    parameters = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    parameters += [inspect.Parameter(n, inspect.Parameter.KEYWORD_ONLY, default=v) for n, v in {**defaults, **extra}.items()]
    __init__.__signature__ = inspect.Signature(parameters)
    __init__.__qualname__ = f"{cls.__name__}.__init__"
    cls.__init__ = __init__
    cls._local_class = local_class
    return cls


class DaskTessalRegressor(_DaskFitting, TessalRegressor):
    """``TessalRegressor`` fitted on a Dask cluster where the rows are (see ``tessal.dask``).

    Takes every parameter of ``TessalRegressor`` and:

    client : distributed.Client or None, default=None
        The cluster's client; None: the default client.
    bin_edges : list of arrays or None, default=None
        Per column of X, ascending bin edges in X's units (as the binner would take them from the
        whole column); None: the quantiles of a sample of 200,000 rows.
    timeout : float, default=120.0
        Seconds an exchange waits for the slowest shard before the fit fails.

    Fits take X, y, sample_weight, X_val, y_val and sample_weight_val as Dask arrays or
    DataFrames (columns of bool and nullable number dtypes read as the local estimator reads a
    pandas frame), checked as the local estimator checks its inputs. Categorical columns
    (``categorical_features``) take as their levels the union of the levels of every block of X,
    computed on the cluster before the fit, so every shard codes a level alike, also one that
    only some shards hold. A worker whose blocks hold
    fewer than 2 rows or no weight has them fitted in another worker's shard. Early stopping
    scores the loss (``scoring="loss"``) of X_val and y_val (``early_stopping="auto"``: on when they
    are given; True without them: the training rows, as no ``validation_fraction`` is held out). The fit takes ``partition_target="residual"`` and
    ``y_weight=1`` (the defaults), every row in every round (``subsample=1``), local models on every
    column (``local_features="all"``, or ``"auto"`` up to 20 features), one thread per worker
    (``n_jobs`` is not read), and gives the model of a local fit with the same bin edges.
    """

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        self._check_parameters()
        coding, inputs = self._coded_inputs(X, y, sample_weight, X_val, y_val, sample_weight_val)
        self._fitted = self._fit_on_dask(inputs, None, "squared_error", coding)
        return self

    def predict(self, X):
        """Predicted values of the rows of X (a Dask array or DataFrame), a Dask array computed
        block by block."""
        return self._predict_blocks(X, "predict")


class DaskTessalClassifier(_DaskFitting, TessalClassifier):
    """``TessalClassifier`` fitted on a Dask cluster where the rows are (see ``tessal.dask`` and
    ``DaskTessalRegressor`` for the parameters beyond the local estimator's)."""

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        self._check_parameters()
        coding, inputs = self._coded_inputs(X, y, sample_weight, X_val, y_val, sample_weight_val)
        y, y_val = inputs.y, inputs.y_val
        # The labels are checked as the local classifier checks them, before any shard starts: a
        # NaN or a continuous y would otherwise become classes of its own.
        labels = [da.unique(y)] + ([] if y_val is None else [da.unique(y_val)])
        classes, *val_labels = [np.unique(np.asarray(u)) for u in self._client().compute(labels, sync=True)]
        _assert_all_finite(classes, input_name="y")
        check_classification_targets(classes)
        if val_labels:
            unknown = np.setdiff1d(val_labels[0], classes)
            if unknown.size:
                raise ValueError(f"y_val has labels that y lacks: {unknown.tolist()!r}")
        if len(classes) < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of 2 classes, but the data contains only one class: "
                f"{classes.tolist()[0]!r}"
            )

        def codes(block):
            return np.searchsorted(classes, block).astype(np.float64)

        y_codes = y.map_blocks(codes, dtype=np.float64)
        y_val_codes = None if y_val is None else y_val.map_blocks(codes, dtype=np.float64)
        loss = "log_loss" if len(classes) == 2 else "multinomial"
        inputs = dataclasses.replace(inputs, y=y_codes, y_val=y_val_codes)
        self._fitted = self._fit_on_dask(inputs, classes, loss, coding)
        return self

    def predict(self, X):
        """Predicted labels of the rows of X, a Dask array computed block by block."""
        state = self._state()
        return self._predict_blocks(X, "predict", dtype=state.classes_.dtype)

    def predict_proba(self, X):
        """Class probabilities of the rows of X, (n, K), a Dask array computed block by block."""
        return self._predict_blocks(X, "predict_proba", width=len(self._state().classes_))


_dask_init(DaskTessalRegressor, TessalRegressor)
_dask_init(DaskTessalClassifier, TessalClassifier)
