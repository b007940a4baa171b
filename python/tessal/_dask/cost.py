"""What a fit over row shards costs against a local fit, in the few constants benchmarks/dask_fit.py
measures, and the warning for a table small enough that a local fit is faster.

A round of a local fit (one thread) costs about c n d seconds, n rows and d columns: the
histograms, split sides and local models each pass over every value a bounded number of times.
Over P shards the compute falls to c' n d / P (c' a little above c), but every round makes about
E exchanges, each of
h(P) hops of the exchange among the workers (log2 P rounds of pairs, two more to fold the shards
beyond a power of two), a hop costing t; and a fit pays F seconds once (the sample for the bin
edges, the importances' centre, the tasks' start). So a fit of R rounds over shards is slower
than the local fit when

    F + R (c' n d / P + E t h(P))  >=  R c n d.

The engine already sends together what a round can: the histograms of a whole level of a tree in
one exchange, the sides of its splits in another. Each exchange after that needs the totals of the
one before (a level's splits are searched on its histograms, its children built on the sides), so
no two can be gathered into one from Python: E is the engine's, and the fixed cost t per exchange
is what the exchange among the workers lowers.
"""

from __future__ import annotations

import math
import warnings

# The constants below are those of benchmarks/results/dask_fit.md (worker processes of one
# machine, 1 thread each), rounded.

# Seconds per value (row x column) of a local round on one thread: 2,000,000 x 10, 100 rounds of
# Friedman #1 in 28.6 s.
SECONDS_PER_VALUE = 1.4e-8

# Seconds per value of a shard's round outside its exchanges: on 2 workers, 1,000,000 x 10 each,
# 17.8 s less 2.2 s in exchanges over 100 rounds (a shard's round is not quite half the local one).
SECONDS_PER_SHARD_VALUE = 1.6e-8

# Exchanges per round, the preparation spread over 100 rounds (15.3 on 2,000,000 x 10; the count
# follows the tree's nodes, not the rows).
EXCHANGES_PER_ROUND = 15.3

# Seconds per hop of an exchange in a fit: on 2 workers, 100,000 x 10, 100 rounds, 0.0087 s a
# round in 15.3 exchanges (the wait for the slower shard included).
SECONDS_PER_HOP = 0.57e-3

# Seconds a fit over shards pays once beyond its rounds (a fit of 1 round of 4,000 rows took 0.09 s).
SECONDS_PER_FIT = 0.08


class SmallTableWarning(UserWarning):
    """A fit over row shards of a table small enough that a local fit is likely faster."""


def hops(n_shards):
    """Hops of one exchange along the pairs among ``n_shards`` workers: log2 of the largest power
    of two not above it, and two more (the fold and its answer) when some shard lies beyond it.
    (Up to 8 workers a small statistic goes in one hop to all; the warning counts the pairs'
    hops all the same, so it errs towards warning there.)"""
    m = 1 << (n_shards.bit_length() - 1)
    return int(math.log2(m)) + (2 if m < n_shards else 0)


def seconds(n_rows, n_features, n_shards, n_rounds):
    """(local, over shards): the modelled seconds of a fit of ``n_rounds`` rounds."""
    local = n_rounds * SECONDS_PER_VALUE * n_rows * n_features
    round_sharded = (SECONDS_PER_SHARD_VALUE * n_rows / n_shards * n_features
                     + EXCHANGES_PER_ROUND * SECONDS_PER_HOP * hops(n_shards))
    return local, SECONDS_PER_FIT + n_rounds * round_sharded


def warn_if_small(n_rows, n_features, n_shards, n_rounds):
    """A ``SmallTableWarning`` when the model above makes the local fit the faster one."""
    if n_shards < 2:
        return
    local, sharded = seconds(n_rows, n_features, n_shards, n_rounds)
    if sharded >= local:
        warnings.warn(
            f"a fit of {n_rows:,} rows x {n_features} columns over {n_shards} workers is likely slower than a "
            f"local fit (about {sharded:.1f} s against {local:.1f} s): each round's exchanges cost more than "
            "the compute the shards share; fit TessalRegressor or TessalClassifier on the gathered rows",
            SmallTableWarning, stacklevel=4)
