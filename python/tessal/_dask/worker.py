"""What runs on the workers of a fit over row shards: the descriptions, weights, sums and samples
the client's plan asks of each block, and a shard's fit (the engine over this worker's rows, in
step with the other shards through the exchange), watched by the shard's round observer."""

from __future__ import annotations

import numpy as np

from .. import _tessal_ext
from .._categories import column_of, column_values, observed_levels
from .._fitting import _column_means
from .._monitor import RoundMonitor, StoppingRule, multinomial_log_loss


# ---------------------------------------------------------------------- what the plan asks of a block
def describe_block(block):
    """(shape, dtype) of a block, computed where it lives."""
    block = np.asarray(block)
    return block.shape, block.dtype.str


def weight_extremes(w):
    """(smallest, largest, sum) of a block of weights; NaN propagates into all three, and an empty
    block weighs nothing."""
    w = np.asarray(w, dtype=np.float64)
    if w.size == 0:
        return np.array([np.inf, -np.inf, 0.0])
    return np.array([w.min(), w.max(), w.sum()])


def sample_rows(X, w, n_rows, seed):
    """Up to n_rows random rows of the block X (of positive weight when w is given)."""
    X = np.asarray(X, dtype=np.float64)
    rows = np.arange(X.shape[0]) if w is None else np.flatnonzero(np.asarray(w) > 0)
    if len(rows) > n_rows:
        rows = np.sort(np.random.default_rng(seed).choice(rows, n_rows, replace=False))
    return X[rows]


def observed_means(X, w):
    """Per column of a block, the (weighted) mean of its observed entries, as the local fit takes
    it, and their weight (their count without weights)."""
    X = np.asarray(X)
    w = None if w is None else np.asarray(w, dtype=np.float64)
    observed = ~np.isnan(X)
    weight = observed.sum(axis=0, dtype=np.float64) if w is None else w @ observed
    return _column_means(X, w), weight


def block_levels(block, features, labels):
    """Per categorical column of a block (``features``, named ``labels`` in errors), the kind of
    its levels and the levels its rows hold, as a list (the local fit's own reading of a column)."""
    levels = []
    for j, label in zip(features, labels):
        kind, observed = observed_levels(column_values(column_of(block, j), label), label)
        levels.append((kind, observed.tolist()))
    return levels


# ---------------------------------------------------------------------- a shard's fit
def _stack(blocks):
    """The blocks of one shard as one contiguous float64 array (None for no blocks); a single
    C-ordered float64 block is used in place."""
    if not blocks or blocks[0] is None:
        return None
    if len(blocks) == 1:
        return np.ascontiguousarray(blocks[0], dtype=np.float64)
    return np.concatenate([np.asarray(b, dtype=np.float64) for b in blocks])


def _validation_rows(plan, width, X_blocks, y_blocks, w_blocks):
    """(X_val, y_val, w_val) of a shard: None when the fit has no validation rows, empty arrays
    for a shard that holds none of them."""
    if not plan.validation:
        return None, None, None
    X_val, y_val, w_val = _stack(X_blocks), _stack(y_blocks), _stack(w_blocks)
    X_val = np.empty((0, width)) if X_val is None else X_val
    y_val = np.empty(0) if y_val is None else y_val
    if plan.weighted_validation and w_val is None:
        w_val = np.empty(0)
    return X_val, y_val, w_val


def fit_shard(rank, link, plan, blocks):
    """One shard's part of a fit: the engine over this worker's rows, in step with the others.
    ``blocks``: the shard's blocks of X, y, sample_weight, X_val, y_val and sample_weight_val (see
    ``PlacedBlocks.of_shard``). Returns (model, training scores, validation scores, exchange
    statistics) from shard 0, and (None, ..., exchange statistics) from the others (every shard's
    model is the same)."""
    X_blocks, y_blocks, w_blocks, Xv_blocks, yv_blocks, wv_blocks = blocks
    X, y, w = _stack(X_blocks), _stack(y_blocks), _stack(w_blocks)
    X_val, y_val, w_val = _validation_rows(plan, X.shape[1], Xv_blocks, yv_blocks, wv_blocks)
    # The engine's settings are made here: they do not pickle, the estimator does.
    settings, _ = plan.estimator._check_parameters()
    settings.n_threads = 1
    settings.keep_training_ids = False
    if plan.categorical:
        settings.categorical_features = list(plan.categorical)
    monitor = _shard_monitor(plan, link, (y, w), (y_val, w_val), verbose=plan.verbose if rank == 0 else 0)
    try:
        model = _tessal_ext.fit_shard(settings, plan.loss, X, y, plan.n_classes, w, X_val, monitor,
                                      plan.centre, plan.edges, link)
    except BaseException as error:
        # The shards waiting in an exchange for this one's part are woken at once, not after
        # the timeout (the client fails the exchange too, but only once it sees this failure).
        link.fail(f"shard {rank} failed: {error}")
        raise
    exchange = {"rank": rank, "rows": X.shape[0], **link.statistics()}
    if rank != 0:
        return None, None, None, exchange
    train = np.asarray(monitor.train_scores if monitor is not None else [], dtype=np.float64)
    validation = np.asarray(monitor.validation_scores if monitor is not None else [], dtype=np.float64)
    return model, train, validation, exchange


class _ShardMonitor:
    """The round observer of a shard: the loss of every shard's training and validation rows (each
    shard's weighted sums and weights, in one exchange a round) and the estimators' stopping rule on
    the totals, so every shard makes the same decision."""

    def __init__(self, plan, link, train, validation, verbose):
        # The local estimator's own loss: its class's, or the softmax's of K > 2 classes.
        self.loss = multinomial_log_loss if plan.n_classes > 2 else plan.estimator._loss
        self.link = link
        self.sets = [train] + ([validation] if plan.validation else [])
        self.totals = None
        stop_on = None
        if plan.early_stopping:
            stop_on = "validation" if plan.validation else "train"
        score_validation = (lambda raw: self._score(1)) if plan.validation else None
        rule = StoppingRule(stop_on, plan.n_iter_no_change, plan.tol)
        self.monitor = RoundMonitor(lambda raw: self._score(0), score_validation, rule, verbose, "loss")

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


def _shard_monitor(plan, link, train, validation, verbose):
    """The shard's round observer, or None when the fit is not watched."""
    if not plan.early_stopping and not verbose:
        return None
    return _ShardMonitor(plan, link, train, validation, verbose)
