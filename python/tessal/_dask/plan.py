"""The client's plan of a fit over row shards: the inputs as Dask arrays of known row blocks, the
blocks checked and placed (one shard per worker that holds enough of them), the bin edges and the
importances' centre, and the one frozen record every shard is given (``FitPlan``).

Nothing here holds rows: the client asks the workers for descriptions, sums and a sample of each
block, computed where the block lives.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

import dask
import dask.array as da
from sklearn.utils.validation import check_array

from .._categories import NUMERIC, CategoryCoding, ColumnLevels, categorical_columns, feature_label, typed_levels
from .._fitting import ALLOW_NAN, checked_sample_weight
from . import worker


@dataclass(frozen=True, eq=False)
class FitPlan:
    """What every shard of one fit is told, the same for each (it pickles to every worker)."""

    estimator: object  # the unfitted local estimator of the fit's parameters: the engine's settings do not pickle
    loss: str  # the engine's loss: "squared_error", "log_loss" or "multinomial"
    n_classes: int  # classes of a softmax fit, else 0
    edges: list  # per column, the bin edges in X's units
    centre: np.ndarray  # per column, the centre of the importances
    validation: bool  # validation rows are given (some shards may hold none)
    weighted_validation: bool  # ... with sample weights
    early_stopping: bool  # the rounds stop on the loss (of the validation rows, else the training rows)
    n_iter_no_change: int  # the stopping rule's patience
    tol: float  # ... and tolerance
    verbose: int  # progress lines, printed by shard 0
    timeout: float  # seconds an exchange waits for the slowest shard
    categorical: tuple = ()  # the categorical columns, ascending


@dataclass(frozen=True)
class DaskInputs:
    """The inputs of a fit as Dask arrays (the optional ones None), and X's column names."""

    X: da.Array
    y: da.Array
    sample_weight: da.Array | None
    X_val: da.Array | None
    y_val: da.Array | None
    sample_weight_val: da.Array | None
    feature_names: np.ndarray | None

    @classmethod
    def of(cls, X, y, sample_weight, X_val, y_val, sample_weight_val):
        """The inputs of ``fit`` as Dask arrays: TypeError or ValueError for what cannot be one."""
        columns = getattr(X, "columns", None)
        names = None if columns is None else np.asarray(columns, dtype=object)
        if (X_val is None) != (y_val is None):
            raise ValueError("X_val and y_val are passed together or not at all")

        def optional(collection, name, ndim):
            return None if collection is None else as_array(collection, name, ndim)

        return cls(as_array(X, "X", 2), as_array(y, "y", 1), optional(sample_weight, "sample_weight", 1),
                   optional(X_val, "X_val", 2), optional(y_val, "y_val", 1),
                   None if X_val is None else optional(sample_weight_val, "sample_weight_val", 1), names)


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
            raise ValueError(
                f"column {column!r} of {name} holds {dtype}, not numbers: list it in categorical_features if its "
                "values are levels, or convert it to numbers first"
            )
    if all(isinstance(dtype, np.dtype) and dtype.kind in "biuf" for dtype in dtypes):
        return frame
    return frame.map_partitions(_float_frame, meta=_float_frame(frame._meta))


def _blocks_of(collection):
    """The delayed row blocks (or partitions) of a Dask array or DataFrame, in order."""
    if isinstance(collection, da.Array) and collection.ndim == 2 and collection.numblocks[1] != 1:
        collection = collection.rechunk({1: -1})
    return collection.to_delayed().ravel().tolist() if isinstance(collection, da.Array) else collection.to_delayed()


def _dtype_order(X, j):
    """The categories of column j's ``category`` dtype when the collection knows them, else None."""
    dtype = X.dtypes.iloc[j] if hasattr(X, "dtypes") and hasattr(X.dtypes, "iloc") else None
    categories = getattr(dtype, "categories", None)
    # Unknown categories stand as a placeholder, which no block's levels lie within.
    return None if categories is None else list(categories)


def _union(feature, label, parts, order):
    """The levels of one column agreed from every block's (kind, levels): their union, in the
    ``category`` dtype's order when it is known, else sorted, as a fit of the whole table reads
    them; ValueError naming the column when blocks hold levels of different kinds."""
    kinds = {kind for kind, levels in parts if levels}
    if len(kinds) > 1:
        raise ValueError(
            f"Feature {label} is categorical, but its partitions hold levels of kinds {sorted(kinds)}: the levels "
            "of a column are all strings, all bools or all numbers. Convert the column to one type."
        )
    kind = kinds.pop() if kinds else parts[0][0]
    union = set().union(*(levels for _, levels in parts))
    levels = [c for c in order if c in union] if order is not None and union <= set(order) else sorted(union)
    return ColumnLevels(feature, kind, typed_levels(levels, kind))


def agreed_coding(client, X, selection):
    """The maps of the categorical columns of the collection X under the checked
    ``categorical_features`` ``selection``: each column's levels are the union of the levels its blocks
    hold, computed once on the cluster where the blocks are, so every shard codes a level alike,
    including one that only some shards hold."""
    if not dask.is_dask_collection(X):
        return NUMERIC  # as_array refuses it with its message
    features = categorical_columns(selection, X)
    if not features:
        return NUMERIC
    labels = [feature_label(X, j) for j in features]
    tasks = [dask.delayed(worker.block_levels)(block, features, labels) for block in _blocks_of(X)]
    per_block = client.compute(tasks, sync=True)
    orders = [_dtype_order(X, j) for j in features]
    return CategoryCoding(tuple(
        _union(j, label, [block[i] for block in per_block], order)
        for i, (j, label, order) in enumerate(zip(features, labels, orders))
    ))


def coded(collection, coding):
    """A Dask collection with its categorical columns replaced by their level codes (lazily, block
    by block); the collection itself for a numeric fit, or None for None."""
    if collection is None or not coding.columns:
        return collection
    if hasattr(collection, "map_partitions") and hasattr(collection, "dtypes"):
        return collection.map_partitions(coding.encode, meta=coding.encode(collection._meta))
    if not isinstance(collection, da.Array):
        return collection  # refused by as_array, with its message
    if collection.ndim == 2 and collection.numblocks[1] != 1:
        collection = collection.rechunk({1: -1})
    return collection.map_blocks(lambda block: np.asarray(coding.encode(block), dtype=np.float64), dtype=np.float64)


def as_array(collection, name, ndim):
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
    described = client.gather(client.map(worker.describe_block, futures, pure=False))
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
    extremes = np.array(client.gather(client.map(worker.weight_extremes, futures, pure=False)))
    checked_sample_weight(np.array([extremes[:, 0].min(), extremes[:, 1].max()]), np.empty((2, 0)))
    return extremes[:, 2].tolist()


def _owners(client, futures):
    """The worker holding each future's data."""
    who_has = client.who_has(futures)
    return [sorted(who_has[f.key])[0] for f in futures]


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


@dataclass(frozen=True)
class PlacedBlocks:
    """The checked row blocks of a fit's inputs (futures, in order; None for an input not given)
    and the shard that fits each: one shard per worker in ``workers``, in rank order."""

    X: list
    y: list
    sample_weight: list | None
    X_val: list | None
    y_val: list | None
    sample_weight_val: list | None
    rows: list  # rows of each block of X
    owners: list  # the shard's worker of each block of X (and y and the weights)
    val_owners: list  # ... of each block of the validation rows
    workers: list  # the shards' workers, sorted

    def of_shard(self, worker):
        """The blocks of shard ``worker``: (X, y, sample_weight, X_val, y_val, sample_weight_val),
        lists of futures, None for an input not given."""

        def of(futures, owners):
            return None if futures is None else [f for f, o in zip(futures, owners) if o == worker]

        return (of(self.X, self.owners), of(self.y, self.owners), of(self.sample_weight, self.owners),
                of(self.X_val, self.val_owners), of(self.y_val, self.val_owners),
                of(self.sample_weight_val, self.val_owners))


def _placed_vectors(client, vector, rows, name):
    """The blocks of a vector, rechunked to rows of X's blocks and checked against them."""
    futures = _block_futures(client, vector.rechunk((tuple(rows),)))
    _checked_blocks(client, futures, name, rows=rows)
    return futures


def place_blocks(client, inputs):
    """The row blocks of ``inputs`` computed where they are, checked (widths, dtypes, row counts,
    weights: ValueError naming the partition or the local estimators' error), and given shards."""
    X = _block_futures(client, inputs.X)
    rows = _checked_blocks(client, X, "X", width=inputs.X.shape[1])
    y = _placed_vectors(client, inputs.y, rows, "y")
    w = block_weights = None
    if inputs.sample_weight is not None:
        w = _placed_vectors(client, inputs.sample_weight, rows, "sample_weight")
        block_weights = _checked_weights(client, w)
    X_val = y_val = w_val = None
    if inputs.X_val is not None:
        X_val = _block_futures(client, inputs.X_val)
        val_rows = _checked_blocks(client, X_val, "X_val", width=inputs.X.shape[1])
        y_val = _block_futures(client, inputs.y_val.rechunk((tuple(val_rows),)))
        if inputs.sample_weight_val is not None:
            w_val = _placed_vectors(client, inputs.sample_weight_val, val_rows, "sample_weight_val")
            _checked_weights(client, w_val)
    # One shard per worker that holds blocks of X; y and the weights go with their rows.
    owners = _shard_owners(_owners(client, X), rows, rows if w is None else block_weights)
    workers = sorted(set(owners))
    # Validation rows where no training rows are: the first shard scores them.
    val_owners = [o if o in workers else workers[0] for o in _owners(client, X_val)] if X_val is not None else []
    return PlacedBlocks(X, y, w, X_val, y_val, w_val, rows, owners, val_owners, workers)


def given_edges(bin_edges, width):
    """The user's bin edges as lists of floats, one per column of X (ValueError otherwise)."""
    edges = [[float(v) for v in np.asarray(e, dtype=np.float64)] for e in bin_edges]
    if len(edges) != width:
        raise ValueError(f"bin_edges must hold one array of edges per column of X: {width}, got {len(edges)}")
    return edges


def sampled_rows(client, blocks, n_rows, seed):
    """About ``n_rows`` random rows of positive weight of X, drawn from each block in proportion to
    its rows (block i with seed + i), as one NumPy array."""
    n_total = sum(blocks.rows)
    per_block = [max(1, math.ceil(n_rows * r / n_total)) for r in blocks.rows]
    weights = blocks.sample_weight if blocks.sample_weight is not None else [None] * len(blocks.rows)
    samples = client.gather(client.map(worker.sample_rows, blocks.X, weights, per_block,
                                       [seed + i for i in range(len(blocks.rows))], pure=False))
    return np.concatenate(samples)


def importance_centre(client, blocks, width):
    """The centre of the importances: per column, the (weighted) mean of its observed entries over
    every block, pooled from each block's mean and observed weight (0, the centre, for a column
    with none)."""
    weights = blocks.sample_weight if blocks.sample_weight is not None else [None] * len(blocks.rows)
    parts = client.gather(client.map(worker.observed_means, blocks.X, weights, pure=False))
    totals = sum(mean * weight for mean, weight in parts)
    observed = sum(weight for _, weight in parts)
    return np.divide(totals, observed, out=np.zeros(width), where=observed > 0)
