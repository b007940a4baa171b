"""Fitting and prediction on a Dask cluster, with the rows left on the workers that hold them:
``DaskTessalRegressor`` and ``DaskTessalClassifier``.

A fit runs one long task on every worker that holds blocks of X (a *shard*: that worker's blocks,
side by side), and the tasks fit in step. Every count, sum and extreme a round decides from (the
whitening, the split values, each tree node's histogram and its split's sides, each partition's
moments, the early-stopping loss) is sent by every shard to an exchange actor, which adds the
parts in shard order and answers every shard with the same totals. So every shard grows the same
trees, solves the same local models and returns the same model: the model a fit of the whole table
makes with the same bin edges, up to the order in which its sums are added. No row leaves its
worker; the client receives the model, a few statistics and a sample of rows for the bin edges.

Waits are bounded: an exchange that some shard does not reach within ``timeout`` seconds fails
every shard, and the client watches the shards' workers, so a worker that dies or a shard that
fails ends the fit with an error that names it; Ctrl-C on the client fails the exchange, which
stops every shard at its next exchange. The estimator keeps its previous fit in all these cases.
"""

from __future__ import annotations

import asyncio
import inspect
import math
import time

import numpy as np

import dask
import dask.array as da
import distributed
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _assert_all_finite, check_array

from ._estimators import TessalClassifier, TessalRegressor, _TessalEstimator
from ._fitted import EngineModel, FittedState
from ._fitting import ALLOW_NAN, _importances, checked_sample_weight
from ._monitor import RoundMonitor, binary_log_loss, half_squared_error, multinomial_log_loss
from ._validation import check_float
from . import _tessal_ext

__all__ = ["DaskTessalRegressor", "DaskTessalClassifier"]

# Rows of the sample the bin edges are taken from when none are given: quantiles of 200,000 rows
# are within about 0.2 % in rank of the table's own, far below the 3 % a bin of 32 spans.
SAMPLE_ROWS = 200_000

# The most bins the binner gives a column with missing entries (one 8-bit code stays free for them).
MAX_BINS_WITH_MISSING = 255

# Seconds between the client's looks at the shards' workers while a fit runs.
WATCH_INTERVAL = 0.5


# ---------------------------------------------------------------------- the exchange
class _Slot:
    """One exchange in progress: every shard's part, and the totals once all have arrived."""

    __slots__ = ("parts", "op", "total", "done", "answered")

    def __init__(self, n_shards, op):
        self.parts = [None] * n_shards
        self.op = op
        self.total = None
        self.done = asyncio.Event()
        self.answered = 0


class ShardExchange:
    """The actor shards exchange their statistics through (one per fit).

    ``exchange`` waits until every shard has sent its part of exchange ``seq``, then answers all of
    them with the totals, added in shard order (the same bits for every shard). Shards make their
    exchanges in the same sequence, so ``seq`` names the same statistic on each. A failure (one
    shard's error, a timeout, the client's cancellation) is recorded once and fails every exchange
    waiting or to come.
    """

    def __init__(self, n_shards, timeout):
        self.n_shards = n_shards
        self.timeout = timeout
        self._slots = {}
        self._failure = None
        self._n_exchanges = 0
        self._n_values = 0

    async def exchange(self, rank, seq, op, values):
        if self._failure is not None:
            raise RuntimeError(self._failure)
        slot = self._slots.get(seq)
        if slot is None:
            slot = self._slots[seq] = _Slot(self.n_shards, op)
        if op != slot.op or (slot.parts[0] is not None and len(values) != len(slot.parts[0])):
            self.fail(f"the shards fell out of step at exchange {seq}: shard {rank} sent {op} of {len(values)} values")
        else:
            slot.parts[rank] = values
            if all(part is not None for part in slot.parts):
                add = np.add if op == "sum" else np.maximum
                total = np.array(slot.parts[0], dtype=np.float64)
                for part in slot.parts[1:]:
                    total = add(total, part)
                slot.total = total
                self._n_exchanges += 1
                self._n_values += len(total)
                slot.done.set()
        try:
            await asyncio.wait_for(slot.done.wait(), self.timeout)
        except (asyncio.TimeoutError, TimeoutError):
            missing = [r for r, part in enumerate(slot.parts) if part is None]
            self.fail(f"shards {missing} sent nothing to exchange {seq} within {self.timeout:g} s")
        if self._failure is not None:
            raise RuntimeError(self._failure)
        slot.answered += 1
        if slot.answered == self.n_shards:
            del self._slots[seq]
        return slot.total

    def fail(self, reason):
        """Fails every exchange waiting or to come with ``reason`` (the first reason is kept)."""
        if self._failure is None:
            self._failure = reason
        for slot in self._slots.values():
            slot.done.set()

    def counts(self):
        """(exchanges completed, values added) so far."""
        return self._n_exchanges, self._n_values


def _answering_at_once(actor):
    """The actor's handle, bound to this process, without the future of the actor it binds with.

    With that future, a call whose connection is lost waits for the actor to come back, which it
    never does once its worker is gone: the wait fails on the IO loop, which logs pages of
    tracebacks, and leaves the call unanswered until the caller's own wait ends. Without it, a lost
    connection answers the call at once with an OSError. The handle binds on its first attribute
    (and only then), so the future is dropped after that."""
    getattr(actor, "fail")
    actor._future = None
    return actor


class _Link:
    """A shard's end of the exchange: the callable the engine calls with (op, values)."""

    def __init__(self, actor, rank, timeout):
        self.actor = _answering_at_once(actor)
        self.rank = rank
        self.timeout = timeout
        self.seq = 0
        self.seconds = 0.0  # spent waiting for totals
        self.n_values = 0

    def __call__(self, op, values):
        self.seq += 1
        start = time.perf_counter()
        # The actor answers within its own timeout; a worker that vanished does not answer at all.
        try:
            total = self.actor.exchange(self.rank, self.seq, op, np.asarray(values)).result(
                timeout=2 * self.timeout + 10)
        except OSError as error:
            raise RuntimeError(f"shard {self.rank} lost the exchange: {error}") from None
        self.seconds += time.perf_counter() - start
        self.n_values += len(values)
        return total

    def fail(self, reason):
        """Fails the exchange for every shard, those waiting in it included."""
        _fail(self.actor, reason)


# ---------------------------------------------------------------------- on the workers
def _describe(block):
    """(shape, dtype) of a block, computed where it lives."""
    block = np.asarray(block)
    return block.shape, block.dtype.str


def _sample(X, w, n_rows, seed):
    """Up to n_rows random rows of the block X (of positive weight when w is given)."""
    X = np.asarray(X, dtype=np.float64)
    rows = np.arange(X.shape[0]) if w is None else np.flatnonzero(np.asarray(w) > 0)
    if len(rows) > n_rows:
        rows = np.sort(np.random.default_rng(seed).choice(rows, n_rows, replace=False))
    return X[rows]


def _weight_extremes(w):
    """(smallest, largest, sum) of a block of weights; NaN propagates into all three, and an empty
    block weighs nothing."""
    w = np.asarray(w, dtype=np.float64)
    if w.size == 0:
        return np.array([np.inf, -np.inf, 0.0])
    return np.array([w.min(), w.max(), w.sum()])


def _column_sums(X, w):
    """Per column of a block, the (weighted) sum of its observed entries and their weight; a
    column at a time, so no copy of the block is made."""
    X = np.asarray(X)
    w = np.ones(X.shape[0]) if w is None else np.asarray(w, dtype=np.float64)
    sums, weights = np.zeros(X.shape[1]), np.zeros(X.shape[1])
    for j in range(X.shape[1]):
        column = np.asarray(X[:, j], dtype=np.float64)
        observed = ~np.isnan(column)
        if observed.all():
            sums[j], weights[j] = column @ w, w.sum()
        else:
            sums[j], weights[j] = column[observed] @ w[observed], w[observed].sum()
    return sums, weights


def _stack(blocks):
    """The blocks of one shard as one contiguous float64 array (None for no blocks); a single
    C-ordered float64 block is used in place."""
    if not blocks or blocks[0] is None:
        return None
    if len(blocks) == 1:
        return np.ascontiguousarray(blocks[0], dtype=np.float64)
    return np.concatenate([np.asarray(b, dtype=np.float64) for b in blocks])


def _fit_shard(rank, actor, timeout, job, X_blocks, y_blocks, w_blocks, Xv_blocks, yv_blocks, wv_blocks):
    """One shard's part of a fit: the engine over this worker's rows, in step with the others.
    Returns (model, training scores, validation scores, exchange statistics) from shard 0, and
    (None, ..., exchange statistics) from the others (every shard's model is the same)."""
    X = _stack(X_blocks)
    y = _stack(y_blocks)
    w = _stack(w_blocks)
    d = X.shape[1]
    X_val = _stack(Xv_blocks)
    if job["validation"] and X_val is None:
        X_val = np.empty((0, d))
    y_val = _stack(yv_blocks) if job["validation"] else None
    if y_val is None and job["validation"]:
        y_val = np.empty(0)
    w_val = _stack(wv_blocks)
    if job["validation"] and job["weighted_validation"] and w_val is None:
        w_val = np.empty(0)
    # The engine's settings are made here: they do not pickle, the estimator does.
    settings, _ = job["estimator"]._check_parameters()
    settings.n_threads = 1
    settings.keep_training_ids = False
    link = _Link(actor, rank, timeout)
    monitor = _shard_monitor(job, link, y, w, y_val, w_val, verbose=job["verbose"] if rank == 0 else 0)
    try:
        model = _tessal_ext.fit_shard(settings, job["loss"], X, y, job["n_classes"], w, X_val, monitor,
                                      job["centre"], job["edges"], link)
    except BaseException as error:
        # The shards waiting in an exchange for this one's part are woken at once, not after
        # the timeout (the client fails the exchange too, but only once it sees this failure).
        link.fail(f"shard {rank} failed: {error}")
        raise
    exchange = {"rank": rank, "rows": X.shape[0], "seconds": link.seconds, "exchanges": link.seq,
                "values": link.n_values}
    if rank != 0:
        return None, None, None, exchange
    train = np.asarray(monitor.train_scores if monitor is not None else [], dtype=np.float64)
    validation = np.asarray(monitor.validation_scores if monitor is not None else [], dtype=np.float64)
    return model, train, validation, exchange


class _ShardMonitor:
    """The round observer of a shard: the loss of every shard's training and validation rows (each
    shard's weighted sums and weights, in one exchange a round) and the estimators' stopping rule on
    the totals, so every shard makes the same decision."""

    def __init__(self, job, link, y, w, y_val, w_val, verbose):
        self.loss = {"squared_error": half_squared_error, "log_loss": binary_log_loss,
                     "multinomial": multinomial_log_loss}[job["loss"]]
        self.link = link
        self.sets = [(y, w)] + ([(y_val, w_val)] if job["validation"] else [])
        self.totals = None
        stop_on = None
        if job["early_stopping"]:
            stop_on = "validation" if job["validation"] else "train"
        score_validation = (lambda raw: self._score(1)) if job["validation"] else None
        self.monitor = RoundMonitor(lambda raw: self._score(0), score_validation, stop_on, job["n_iter_no_change"],
                                    job["tol"], verbose, "loss")

    def _score(self, k):
        return -self.totals[2 * k] / self.totals[2 * k + 1]

    def __call__(self, n_stages, train_raw, validation_raw):
        parts = []
        for (target, weights), raw in zip(self.sets, (train_raw, validation_raw)):
            weight = float(len(target)) if weights is None else float(weights.sum())
            parts += [self.loss(target, raw, weights) * weight if weight > 0 else 0.0, weight]
        self.totals = self.link("sum", np.array(parts))
        return self.monitor(n_stages, train_raw, validation_raw)

    @property
    def train_scores(self):
        return self.monitor.train_scores

    @property
    def validation_scores(self):
        return self.monitor.validation_scores


def _shard_monitor(job, link, y, w, y_val, w_val, verbose):
    """The shard's round observer, or None when the fit is not watched."""
    if not job["early_stopping"] and not verbose:
        return None
    return _ShardMonitor(job, link, y, w, y_val, w_val, verbose)


# ---------------------------------------------------------------------- on the client
def _quantile_edges(X, n_bins):
    """Per column of X (NumPy), the bin edges the engine's binner takes from a whole column: the
    values of ranks round(i (n - 1) / k), i = 0 .. k, of its sorted observed values (k the smaller
    of n_bins and its distinct values, at most MAX_BINS_WITH_MISSING when some entry is missing),
    repeats dropped."""
    edges = []
    for j in range(X.shape[1]):
        values = np.sort(X[:, j][~np.isnan(X[:, j])])
        n = len(values)
        bins = n_bins if n == X.shape[0] else min(n_bins, MAX_BINS_WITH_MISSING)
        if n == 0:
            edges.append([0.0, 0.0])
            continue
        k = min(len(np.unique(values)), bins)
        if k < 2:
            edges.append([values[0], values[-1]])
            continue
        # std::round (half away from zero) of a non-negative number.
        ranks = np.clip(np.floor(np.arange(k + 1) / k * (n - 1) + 0.5).astype(np.int64), 0, n - 1)
        picked = values[ranks]
        edges.append([float(v) for v in np.concatenate([picked[:1], picked[1:][np.diff(picked) > 0]])])
    return edges


def _float_frame(part):
    """A pandas partition with every column as float64, converted as the local estimators convert
    a pandas frame (a nullable column's missing entries become NaN)."""
    values = check_array(part, dtype=np.float64, ensure_all_finite=ALLOW_NAN, ensure_min_samples=0)
    return type(part)(values, index=part.index, columns=part.columns)


def _numeric_frame(frame, name):
    """A Dask DataFrame of numbers: as it is when every column has a NumPy number dtype, else
    (bool, nullable integers and floats) converted partition by partition; ValueError naming the
    first column of another dtype."""
    from pandas.api.types import is_numeric_dtype  # a DataFrame comes with pandas

    dtypes = frame.dtypes
    for column, dtype in dtypes.items():
        if not is_numeric_dtype(dtype):
            raise ValueError(f"column {column!r} of {name} holds {dtype}, not numbers: convert it to numbers first")
    if all(isinstance(dtype, np.dtype) and dtype.kind in "biuf" for dtype in dtypes):
        return frame
    return frame.map_partitions(_float_frame, meta=_float_frame(frame._meta))


def _as_array(collection, name, ndim):
    """A Dask collection as a Dask array of known row blocks and one column block."""
    if isinstance(collection, (np.ndarray, list)) or not dask.is_dask_collection(collection):
        raise TypeError(f"{name} must be a Dask array or DataFrame, got {type(collection).__name__}")
    if hasattr(collection, "map_partitions") and hasattr(collection, "dtypes") and collection.ndim == 2:
        collection = _numeric_frame(collection, name)
    if hasattr(collection, "to_dask_array"):
        collection = collection.to_dask_array(lengths=True)
    if not isinstance(collection, da.Array):
        raise TypeError(f"{name} must be a Dask array or DataFrame, got {type(collection).__name__}")
    if ndim == 1 and collection.ndim == 2 and collection.shape[1] == 1:
        collection = collection[:, 0]
    if collection.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} dimension{'s' if ndim > 1 else ''}, got {collection.ndim}")
    if any(math.isnan(c) for c in collection.chunks[0]):
        collection = collection.compute_chunk_sizes()
    if ndim == 2 and collection.numblocks[1] != 1:
        collection = collection.rechunk({1: -1})
    return collection


def _block_futures(client, array):
    """Futures of the row blocks of a Dask array (computed and kept where they are), in order."""
    blocks = array.to_delayed().ravel().tolist()
    return client.compute(blocks, optimize_graph=False)


def _checked_blocks(client, futures, name, width=None, rows=None):
    """(widths agree, one dtype) of the blocks of X, or of a vector against the row counts of X's
    blocks: ValueError naming the first partition that disagrees."""
    described = client.gather(client.map(_describe, futures, pure=False))
    first_shape, first_dtype = described[0]
    for i, (shape, dtype) in enumerate(described):
        if width is not None:
            if len(shape) != 2 or shape[1] != width:
                got = f"{shape[1]} columns" if len(shape) == 2 else f"shape {shape}"
                raise ValueError(f"partition {i} of {name} has {got} where partition 0 has {width}")
        if dtype != first_dtype:
            raise ValueError(
                f"partition {i} of {name} holds {np.dtype(dtype)} where partition 0 holds {np.dtype(first_dtype)}"
            )
        if np.dtype(dtype).kind not in "biuf":
            raise ValueError(f"partition {i} of {name} holds {np.dtype(dtype)}, not numbers")
        if rows is not None and shape[0] != rows[i]:
            raise ValueError(f"partition {i} of {name} has {shape[0]} rows where partition {i} of X has {rows[i]}")
    return [shape[0] for shape, _ in described]


def _checked_weights(client, futures):
    """Per block, the sum of the weights, after the local estimators' check of the weights: whether
    a vector is finite, non-negative and not all zero depends on its smallest and largest entries
    only, so the check of the blocks' extremes is the check of every weight."""
    extremes = np.array(client.gather(client.map(_weight_extremes, futures, pure=False)))
    checked_sample_weight(np.array([extremes[:, 0].min(), extremes[:, 1].max()]), np.empty((2, 0)))
    return extremes[:, 2].tolist()


def _shard_owners(owners, rows, weights):
    """The worker whose shard fits each block: the one holding it, unless that worker's blocks
    hold fewer than 2 rows or no weight. The engine fits a shard of 2 rows or more of positive
    weight sum, and where Dask puts blocks is not the user's choice: such blocks join the shard of
    the first worker that holds enough, so their rows still count in every sum."""
    workers = sorted(set(owners))
    held = {worker: [0, 0.0] for worker in workers}
    for owner, n, weight in zip(owners, rows, weights):
        held[owner][0] += n
        held[owner][1] += weight
    viable = [worker for worker in workers if held[worker][0] >= 2 and held[worker][1] > 0] or workers[:1]
    return [owner if owner in viable else viable[0] for owner in owners]


def _owners(client, futures):
    """The worker holding each future's data."""
    who_has = client.who_has(futures)
    return [sorted(who_has[f.key])[0] for f in futures]


def _collections(X, y, sample_weight, X_val, y_val, sample_weight_val):
    """(feature names of a DataFrame X or None, the inputs as Dask arrays)."""
    columns = getattr(X, "columns", None)
    names = None if columns is None else np.asarray(columns, dtype=object)
    X = _as_array(X, "X", 2)
    y = _as_array(y, "y", 1)
    sample_weight = None if sample_weight is None else _as_array(sample_weight, "sample_weight", 1)
    if (X_val is None) != (y_val is None):
        raise ValueError("X_val and y_val are passed together or not at all")
    if X_val is not None:
        X_val = _as_array(X_val, "X_val", 2)
        y_val = _as_array(y_val, "y_val", 1)
        if sample_weight_val is not None:
            sample_weight_val = _as_array(sample_weight_val, "sample_weight_val", 1)
    return names, X, y, sample_weight, X_val, y_val, sample_weight_val


def _fail(actor, reason):
    """Fails the exchange (every shard stops at its next exchange); the actor may be gone with its
    worker, and then the shards' own waits end them."""
    try:
        _answering_at_once(actor).fail(reason).result(timeout=5)
    except Exception:  # noqa: BLE001 - nothing more to stop
        pass


class _DaskFitting:
    """The Dask fit and prediction of both estimators (a mixin placed before the local class)."""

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

    def _fit_on_dask(self, X, y, sample_weight, X_val, y_val, sample_weight_val, classes, loss, feature_names):
        """The new fitted record of a fit of the shards of X (see the module docstring); ``y``
        holds what the engine fits (class codes for the classifier)."""
        settings, (early_stopping, _fraction, n_iter_no_change, tol, verbose) = self._check_parameters()
        if self.scoring != "loss" and early_stopping is not False:
            # A scorer needs every row's predictions in one place; the loss is a sum over shards.
            raise ValueError(f"{type(self).__name__} stops early on the loss only; set scoring='loss'")
        # Refused before any shard starts (the engine refuses them on every shard too): a shard's
        # row sample is not the sample of a fit of the whole table, and chosen columns would be
        # ranked and chosen from one shard's rows.
        if settings.subsample < 1.0:
            raise ValueError("a fit over row shards does not take row subsampling (subsample below 1)")
        width = X.shape[1]
        k = _tessal_ext.auto_local_features(width) if settings.local_features == -1 else settings.local_features
        if 0 < k < width:
            raise ValueError(
                "a fit over row shards does not take local models on chosen columns (local_features below the width)"
            )
        validation = X_val is not None
        if early_stopping == "auto":
            early_stopping = validation
        elif validation and not early_stopping:
            raise ValueError(
                "X_val and y_val are passed to fit while early_stopping is False; set early_stopping to 'auto' "
                "or True to use them"
            )
        client = self._client()
        timeout = float(self.timeout)

        X_futures = _block_futures(client, X)
        rows = _checked_blocks(client, X_futures, "X", width=X.shape[1])
        y_futures = _block_futures(client, y.rechunk((tuple(rows),)))
        _checked_blocks(client, y_futures, "y", rows=rows)
        w_futures = None
        if sample_weight is not None:
            w_futures = _block_futures(client, sample_weight.rechunk((tuple(rows),)))
            _checked_blocks(client, w_futures, "sample_weight", rows=rows)
            block_weights = _checked_weights(client, w_futures)
        d = X.shape[1]
        if validation:
            Xv_futures = _block_futures(client, X_val)
            val_rows = _checked_blocks(client, Xv_futures, "X_val", width=d)
            yv_futures = _block_futures(client, y_val.rechunk((tuple(val_rows),)))
            wv_futures = None
            if sample_weight_val is not None:
                wv_futures = _block_futures(client, sample_weight_val.rechunk((tuple(val_rows),)))
                _checked_blocks(client, wv_futures, "sample_weight_val", rows=val_rows)
                _checked_weights(client, wv_futures)

        # The bin edges, the same for every shard: given, or the quantiles of a sample.
        n_bins = settings.n_bins
        if self.bin_edges is not None:
            edges = [[float(v) for v in np.asarray(e, dtype=np.float64)] for e in self.bin_edges]
            if len(edges) != d:
                raise ValueError(f"bin_edges must hold one array of edges per column of X: {d}, got {len(edges)}")
        else:
            n_total = sum(rows)
            per_block = [max(1, math.ceil(SAMPLE_ROWS * r / n_total)) for r in rows]
            samples = client.gather(client.map(
                _sample, X_futures, w_futures if w_futures is not None else [None] * len(rows), per_block,
                [self.random_state + i for i in range(len(rows))], pure=False))
            edges = _quantile_edges(np.concatenate(samples), n_bins)
        # The centre of the importances: the (weighted) means of the columns' observed entries,
        # from each block's sums (0, the centre, for a column with none).
        sums = client.gather(client.map(_column_sums, X_futures,
                                        w_futures if w_futures is not None else [None] * len(rows), pure=False))
        totals, weights = sum(s for s, _ in sums), sum(t for _, t in sums)
        centre = np.divide(totals, weights, out=np.zeros(d), where=weights > 0)

        # One shard per worker that holds blocks of X; y and the weights go with their rows.
        owners = _shard_owners(_owners(client, X_futures), rows, rows if w_futures is None else block_weights)
        workers = sorted(set(owners))
        val_owners = _owners(client, Xv_futures) if validation else []
        for worker in set(val_owners) - set(workers):
            # Validation rows where no training rows are: the first shard scores them.
            val_owners = [workers[0] if o == worker else o for o in val_owners]

        def of(futures, owner_list, worker):
            if futures is None:
                return None
            return [f for f, o in zip(futures, owner_list) if o == worker]

        job = {
            "estimator": self._unfitted_local(), "loss": loss, "n_classes": 0 if classes is None or len(classes) <= 2 else len(classes),
            "edges": edges, "centre": centre, "validation": validation,
            "weighted_validation": validation and sample_weight_val is not None,
            "early_stopping": bool(early_stopping), "n_iter_no_change": n_iter_no_change, "tol": tol,
            "verbose": verbose,
        }
        actor = client.submit(ShardExchange, len(workers), timeout, actor=True, workers=[workers[0]],
                              pure=False).result()
        futures = []
        for rank, worker in enumerate(workers):
            futures.append(client.submit(
                _fit_shard, rank, actor, timeout, job,
                of(X_futures, owners, worker), of(y_futures, owners, worker), of(w_futures, owners, worker),
                of(Xv_futures, val_owners, worker) if validation else None,
                of(yv_futures, val_owners, worker) if validation else None,
                of(wv_futures, val_owners, worker) if validation and wv_futures is not None else None,
                workers=[worker], allow_other_workers=False, pure=False, retries=0,
            ))
        model, train_scores, validation_scores, exchange = self._watch(client, actor, futures, workers)

        self._exchange_stats = exchange  # per shard: rows, exchanges, values sent, seconds waited
        return FittedState(
            model=EngineModel(model),
            n_features_in_=d,
            feature_names_in_=feature_names,
            classes_=classes,
            n_iter_=model.n_rounds,
            init_score_=EngineModel(model).init_score(),
            train_score_=train_scores if early_stopping else np.empty(0),
            validation_score_=validation_scores if early_stopping else np.empty(0),
            feature_importances_=_importances(EngineModel(model)),
            n_design=d,
        )

    @staticmethod
    def _watch(client, actor, futures, workers):
        """Waits for the shards, failing the fit (and the exchange, which stops the others) as soon
        as one shard fails or its worker leaves the cluster; Ctrl-C does the same."""
        try:
            while True:
                running = [future for future in futures if future.status == "pending"]
                if running:
                    try:
                        distributed.wait(running, timeout=WATCH_INTERVAL, return_when="FIRST_COMPLETED")
                    except Exception:  # noqa: BLE001 - a timeout, or a task lost with its worker: see below
                        pass
                alive = set(client.scheduler_info(n_workers=-1)["workers"])
                for rank, (worker, future) in enumerate(zip(workers, futures)):
                    reason = None
                    if worker not in alive:
                        reason = f"worker {worker} holding shard {rank} left the cluster during the fit"
                    elif future.status == "cancelled":
                        reason = (f"the fit task of shard {rank} on worker {worker} was lost: its worker died, "
                                  "restarted or dropped it")
                    elif future.status == "error":
                        error = future.exception()
                        _fail(actor, f"shard {rank} failed: {error}")
                        raise error
                    if reason is not None:
                        _fail(actor, reason)
                        raise RuntimeError(reason)
                if all(future.status == "finished" for future in futures):
                    break
        except BaseException as error:
            if isinstance(error, KeyboardInterrupt):
                _fail(actor, "the fit was interrupted on the client")
            client.cancel(futures)
            raise
        results = client.gather(futures)
        exchange = [r[3] for r in results]
        model, train_scores, validation_scores, _ = results[0]
        return model, train_scores, validation_scores, exchange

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
        X = _as_array(X, "X", 2)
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
    DataFrames. Early stopping scores the loss (``scoring="loss"``) of X_val and y_val
    (``early_stopping="auto"``: on when they are given; True without them: the training rows, as no
    ``validation_fraction`` is held out). The fit takes ``partition_target="residual"`` and
    ``y_weight=1`` (the defaults), every row in every round (``subsample=1``), local models on every
    column (``local_features="all"``, or ``"auto"`` up to 20 features), one thread per worker
    (``n_jobs`` is not read), and gives the model of a local fit with the same bin edges.
    """

    def fit(self, X, y, sample_weight=None, *, X_val=None, y_val=None, sample_weight_val=None):
        self._check_parameters()
        names, X, y, sample_weight, X_val, y_val, sample_weight_val = _collections(X, y, sample_weight, X_val, y_val,
                                                                                 sample_weight_val)
        self._fitted = self._fit_on_dask(X, y, sample_weight, X_val, y_val, sample_weight_val, None, "squared_error",
                                         names)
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
        names, X, y, sample_weight, X_val, y_val, sample_weight_val = _collections(X, y, sample_weight, X_val, y_val,
                                                                                 sample_weight_val)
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
        self._fitted = self._fit_on_dask(X, y_codes, sample_weight, X_val, y_val_codes, sample_weight_val, classes,
                                         loss, names)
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
