"""The exchange in which the workers of a fit add their statistics among themselves
(tessal._dask.peer_exchange): its order of sums against a naive tree, every shard holding the same
bits; fits that give the star's model; and the faults of a cluster (a shard that fails, a worker
that dies, a shard that never comes, shards out of step, the client's cancellation) ending the fit
at once with an error that names them."""

import threading
import time
import warnings

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from tessal import dask as tdask  # noqa: E402
from tessal._dask import peer_exchange  # noqa: E402
from tessal._dask.exchange import ExchangeFailed  # noqa: E402
from tessal._dask.exchanges import open_exchange  # noqa: E402
from tessal.dask import DaskTessalClassifier, DaskTessalRegressor  # noqa: E402

from test_dask_fit import (  # noqa: E402
    assert_same_partitions, fit_until_killed, friedman1, on_workers, seconds_until_idle)


# ---------------------------------------------------------------------- the order of the sums, in one process
def naive_tree(parts, combine):
    """The documented order: fold part m + i into part i (m the largest power of two not above
    P), then add adjacent pairs of groups, the lower first, until one is left."""
    m = 1 << (len(parts).bit_length() - 1)
    level = [combine(parts[i], parts[i + m]) if i + m < len(parts) else parts[i] for i in range(m)]
    while len(level) > 1:
        level = [combine(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def run_ranks(parts, op, latency_values):
    """Every rank's totals of ``allreduce``, the ranks in threads with mailboxes between them, and
    the values each rank sent."""
    n = len(parts)
    boxes = {(src, dst): {} for src in range(n) for dst in range(n)}
    arrived = threading.Condition()
    results, sent, errors = [None] * n, [0] * n, []

    def rank_main(rank):
        def send(dst, step, array):
            with arrived:
                key = step
                assert key not in boxes[(rank, dst)], "a message sent twice"
                boxes[(rank, dst)][key] = np.array(array)  # a copy: the sender may reuse its buffer
                sent[rank] += len(array)
                arrived.notify_all()

        def receive(src, step):
            with arrived:
                assert arrived.wait_for(lambda: step in boxes[(src, rank)], timeout=10), "a message never came"
                return boxes[(src, rank)].pop(step)

        try:
            results[rank] = peer_exchange.allreduce(rank, n, parts[rank], op, send, receive, latency_values=latency_values)
        except BaseException as error:  # noqa: BLE001 - reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=rank_main, args=(r,)) for r in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert all(not box for box in boxes.values()), "a message was sent and never taken"
    return results, sent


# (shards, values per shard): powers of two and not, a single shard, and lengths that do not
# halve evenly on the reduce-scattered route.
SHAPES = [(1, 5), (2, 7), (3, 7), (4, 1), (4, 9), (5, 13), (6, 3), (7, 31), (8, 17), (9, 2), (16, 40)]


@pytest.mark.parametrize("n_ranks, n_values", SHAPES)
@pytest.mark.parametrize("op", ["sum", "max"])
def test_every_shard_holds_the_naive_trees_bits_on_every_route(monkeypatch, n_ranks, n_values, op):
    rng = np.random.default_rng(n_ranks * 100 + n_values)
    # Magnitudes over many orders, signs mixed, so a different order of sums shows in the bits.
    parts = [rng.normal(size=n_values) * 10.0 ** rng.integers(-8, 9, size=n_values) for _ in range(n_ranks)]
    if op == "max":
        parts[0][0] = np.nan  # NaN wins, as it does in the star
    combine = np.add if op == "sum" else np.maximum
    expected = naive_tree(parts, combine)
    # A latency worth 10^9 values: one hop to all where that is allowed, whole along the pairs
    # beyond; worth none: along the pairs, scattered from 4 shards.
    with_latency, _ = run_ranks(parts, op, latency_values=10**9)
    scattered, sent_scattered = run_ranks(parts, op, latency_values=0)
    with monkeypatch.context() as patch:
        patch.setattr(peer_exchange, "DIRECT_SHARDS", 0)
        whole, sent_whole = run_ranks(parts, op, latency_values=10**9)
    for got in with_latency + whole + scattered:
        np.testing.assert_array_equal(got, expected)
    if op == "sum":
        np.testing.assert_allclose(expected[1:], np.sum(parts, axis=0)[1:], rtol=1e-12, atol=1e-9 * 10.0**8)
    m = 1 << (n_ranks.bit_length() - 1)
    if m >= 4 and n_values >= m:
        # Each of the m shards sends about 2 n (1 - 1/m) values on the scattered route, n log2(m) whole.
        assert max(sent_scattered[:m]) < max(sent_whole[:m])


def test_two_shards_add_as_the_star_does():
    # With two shards the tree is the star's p0 + p1, so the exchanges are interchangeable bit for bit.
    rng = np.random.default_rng(0)
    parts = [rng.normal(size=50) * 1e6, rng.normal(size=50)]
    results, _ = run_ranks(parts, "sum", latency_values=10**9)
    for got in results:
        np.testing.assert_array_equal(got, np.array(parts[0]) + parts[1])


# ---------------------------------------------------------------------- fits: the star's model
@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        yield client


def fit_with(Remote, exchange, params, *data):
    model = Remote(**params)
    model._exchange = exchange
    return model.fit(*data[:3], **(data[3] if len(data) > 3 else {}))


def set_direct_shards(client, n):
    """Sets the shards up to which statistics go in one hop, on every worker."""
    client.run(lambda: setattr(peer_exchange, "DIRECT_SHARDS", n))


@pytest.fixture
def route(client, request):
    """The route of the exchanges among 3 shards: "direct" (one hop) or "pairs" (the fold and
    its pairs), restored after the test."""
    set_direct_shards(client, 8 if request.param == "direct" else 0)
    yield request.param
    set_direct_shards(client, peer_exchange.DIRECT_SHARDS)


# (estimator, labels, weighted, early stopping on validation rows, blocks of the 3,000 rows, the
# route of the peers; the blocks alternate over the three workers, so one cut leaves one idle)
FIT_CASES = [
    ("regressor", "values", False, False, [1500], "direct"),
    ("regressor", "values", True, True, [700, 1800], "direct"),
    ("regressor", "values", True, False, [700, 1800], "pairs"),
    ("classifier", "two", True, False, [700, 1800], "direct"),
    ("classifier", "three", False, True, [1500], "direct"),
    ("classifier", "three", True, False, [1000, 2000], "pairs"),
]


@pytest.mark.parametrize("kind, labels, weighted, stopping, cuts, route", FIT_CASES, indirect=["route"])
def test_the_peer_exchange_fits_the_stars_model(client, kind, labels, weighted, stopping, cuts, route):
    X, y = friedman1(3000, seed=11)
    X_val, y_val = friedman1(600, seed=12)
    if labels == "two":
        y, y_val = (y > 14).astype(float), (y_val > 14).astype(float)
    elif labels == "three":
        y, y_val = np.digitize(y, [11, 17]).astype(float), np.digitize(y_val, [11, 17]).astype(float)
    rng = np.random.default_rng(13)
    w = rng.uniform(0.5, 2.0, size=len(y)) if weighted else None
    if weighted:
        w[rng.choice(len(y), 100, replace=False)] = 0.0
    Remote = DaskTessalRegressor if kind == "regressor" else DaskTessalClassifier
    params = dict(n_rounds=200 if stopping else 10, n_iter_no_change=3, tol=1e-2,
                  bin_edges=tdask._quantile_edges(X if w is None else X[w > 0], 32))
    data = [on_workers(client, X, cuts), on_workers(client, y, cuts), None if w is None else on_workers(client, w, cuts)]
    if stopping:
        data.append(dict(X_val=on_workers(client, X_val, [300]), y_val=on_workers(client, y_val, [300])))
    star = fit_with(Remote, "star", params, *data)
    peer = fit_with(Remote, "peer", params, *data)
    n_shards = len(peer._exchange_stats)
    assert n_shards == min(len(cuts) + 1, 3)
    assert_same_partitions(peer, star, X)
    raw_star, raw_peer = star._engine.predict_raw(X), peer._engine.predict_raw(X)
    if n_shards == 2:
        np.testing.assert_array_equal(raw_peer, raw_star)  # p0 + p1 in both
    else:
        np.testing.assert_allclose(raw_peer, raw_star, rtol=1e-9, atol=1e-12)
    if stopping:
        assert peer.n_iter_ == star.n_iter_ < 200
        np.testing.assert_allclose(peer.validation_score_, star.validation_score_, rtol=1e-9)
    # Every shard made the same exchanges: in one hop to both others, or by the fold (shard 0 answers
    # shard 2) and one pair.
    stats = peer._exchange_stats
    assert len({s["exchanges"] for s in stats}) == 1
    if n_shards == 3:
        per_exchange = [2, 2, 2] if route == "direct" else [2, 1, 1]
    else:
        per_exchange = [1, 1]
    assert [s["messages"] for s in stats] == [s["exchanges"] * k for s, k in zip(stats, per_exchange)]


# ---------------------------------------------------------------------- the link's faults, on the cluster
def exchange_on(client, n, op, values_of, timeout, skip=()):
    """Opens a peer exchange on the first n workers, has shard r make one exchange of
    ``values_of(r)`` (none for the ranks in ``skip``), and returns (exchange, futures, workers)."""
    workers = sorted(client.scheduler_info()["workers"])[:n]
    exchange = open_exchange("peer", client, workers, timeout)

    def one(link, values):
        return link(op, values)

    futures = [client.submit(one, exchange.link(r), values_of(r), workers=[w], pure=False)
               for r, w in enumerate(workers) if r not in skip]
    return exchange, futures, workers


def test_one_exchange_on_the_cluster_gives_every_shard_the_totals(client):
    exchange, futures, _ = exchange_on(client, 3, "sum", lambda r: np.arange(4.0) * 10**r, timeout=10)
    for total in client.gather(futures):
        np.testing.assert_array_equal(total, np.arange(4.0) * 111)


def test_a_shard_that_never_comes_fails_the_others_after_the_timeout_naming_its_worker(client):
    start = time.perf_counter()
    exchange, futures, workers = exchange_on(client, 2, "sum", lambda r: np.ones(3), timeout=1.0, skip={1})
    with pytest.raises(ExchangeFailed, match=f"shard 1 on worker {workers[1]} sent nothing to exchange 1 within 1 s"):
        futures[0].result()
    assert time.perf_counter() - start < 8


# (the op of each shard, the length of each shard's statistic)
OUT_OF_STEP = [(("sum", "sum"), (3, 4)), (("sum", "max"), (3, 3))]


@pytest.mark.parametrize("ops, lengths", OUT_OF_STEP, ids=["length", "op"])
def test_shards_out_of_step_are_named(client, ops, lengths):
    workers = sorted(client.scheduler_info()["workers"])[:2]
    exchange = open_exchange("peer", client, workers, 10.0)
    futures = [client.submit(lambda link, op, n: link(op, np.ones(n)), exchange.link(r), ops[r], lengths[r],
                             workers=[w], pure=False) for r, w in enumerate(workers)]
    for future in futures:
        with pytest.raises(ExchangeFailed, match="the shards fell out of step at exchange 1: shard [01] sent"):
            future.result()


def test_the_clients_failure_wakes_every_waiting_shard_at_once(client):
    exchange, futures, _ = exchange_on(client, 3, "sum", lambda r: np.ones(3), timeout=60, skip={2})
    time.sleep(0.5)  # the two shards are waiting for the third
    start = time.perf_counter()
    exchange.fail("the fit was interrupted on the client")
    for future in futures:
        with pytest.raises(ExchangeFailed, match="the fit was interrupted on the client"):
            future.result()
    assert time.perf_counter() - start < 5


@pytest.mark.parametrize("exchange", ["peer", "star"])
def test_a_failed_shard_wakes_the_shards_waiting_for_it(client, exchange):
    X, y = friedman1(3000, seed=14)
    X_bad = X.copy()
    X_bad[2500, 0] = 1e200  # the last worker's shard fails before its first exchange
    model = DaskTessalRegressor(n_rounds=3, timeout=60, bin_edges=tdask._quantile_edges(X, 32))
    model._exchange = exchange
    start = time.perf_counter()
    with pytest.raises(ValueError, match="magnitude 1e100 or more"):
        model.fit(on_workers(client, X_bad, [1000, 2000]), on_workers(client, y, [1000, 2000]))
    assert seconds_until_idle(client, limit=60) < 8
    assert time.perf_counter() - start < 15


# (the exchange: the peers' route or the star, the shard whose worker dies; the star's actor lives
# on shard 0's worker)
VICTIMS = [("direct", 1), ("pairs", 0), ("pairs", 1), ("pairs", 2), ("star", 0), ("star", 2)]


@pytest.mark.parametrize("route, victim_rank", VICTIMS,
                         ids=["direct", "folding_in", "pair", "folded", "star_holding_the_actor", "star_another"])
def test_a_worker_that_dies_mid_fit_ends_the_fit_with_its_address(capfd, route, victim_rank):
    X, y = friedman1(30_000, seed=15)
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        set_direct_shards(client, 8 if route == "direct" else 0)
        cuts = [10_000, 20_000]
        Xd, yd = on_workers(client, X, cuts), on_workers(client, y, cuts)
        model = DaskTessalRegressor(n_rounds=2, timeout=30)
        model._exchange = "star" if route == "star" else "peer"
        model.fit(Xd, yd)
        before = model.to_local().predict(X[:100])
        victim = sorted(client.scheduler_info()["workers"])[victim_rank]
        error, seconds = fit_until_killed(client, model, Xd, yd, victim)
        # Within seconds, well before the 30 s timeout, and naming the dead worker.
        assert seconds < 10
        assert victim in str(error)
        np.testing.assert_array_equal(model.to_local().predict(X[:100]), before)
        assert seconds_until_idle(client, limit=40) < 8
    printed = capfd.readouterr().err
    assert "Exception in callback" not in printed and "FutureCancelledError" not in printed


# ---------------------------------------------------------------------- small tables
# (rows, columns, shards, rounds, warned): the model's rule at the measured constants. A table of a
# few thousand rows is all fixed cost; 2,000,000 x 10 is the benchmark's, where 2 workers won; one
# shard is a local fit, whatever its size.
SMALL_TABLES = [
    (3_000, 5, 2, 10, True),
    (100_000, 10, 2, 100, True),
    (2_000_000, 10, 2, 100, False),
    (2_000_000, 10, 4, 100, False),
    (3_000, 5, 1, 10, False),
]


@pytest.mark.parametrize("n_rows, n_features, n_shards, n_rounds, warned", SMALL_TABLES)
def test_a_table_small_enough_for_a_faster_local_fit_is_warned_of(n_rows, n_features, n_shards, n_rounds, warned):
    from tessal._dask import cost

    local, sharded = cost.seconds(n_rows, n_features, n_shards, n_rounds)
    assert (sharded >= local) == warned or n_shards == 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cost.warn_if_small(n_rows, n_features, n_shards, n_rounds)
    assert [w.category for w in caught] == ([cost.SmallTableWarning] if warned else [])


def test_a_fit_of_a_small_table_warns_at_the_users_call(client):
    from tessal._dask.cost import SmallTableWarning

    X, y = friedman1(3000, seed=16)
    with pytest.warns(SmallTableWarning, match="over 2 workers is likely slower than a local fit") as caught:
        DaskTessalRegressor(n_rounds=2).fit(on_workers(client, X, [1500]), on_workers(client, y, [1500]))
    assert caught[0].filename == __file__

