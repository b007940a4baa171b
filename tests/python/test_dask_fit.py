"""Fits on a Dask cluster with the rows left on the workers (tessal.dask): the model of a local fit
given the same bin edges and rows, test error within noise with edges from a sample, and the
faults a cluster adds (partitions that disagree, a worker that dies) ending in named errors."""

import _thread
import os
import pickle
import signal
import threading
import time
import uuid

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from tessal import TessalClassifier, TessalRegressor  # noqa: E402
from tessal import dask as tdask  # noqa: E402
from tessal.dask import DaskTessalClassifier, DaskTessalRegressor  # noqa: E402

N_ROUNDS = 12


def make_cluster():
    # Worker processes, one thread each: shards live in separate processes, as on a real cluster.
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")


@pytest.fixture(scope="module")
def client():
    with make_cluster() as cluster, distributed.Client(cluster) as client:
        yield client


def friedman1(n, seed, d=5):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, d))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, y + rng.normal(size=n)


def on_workers(client, values, cuts):
    """A Dask array of `values` whose blocks (split at `cuts`, empty ones kept) lie on the workers
    in turn, so that every worker holds a shard."""
    workers = sorted(client.scheduler_info()["workers"])
    bounds = [0, *cuts, len(values)]
    name = f"on-workers-{uuid.uuid4().hex}"  # a fresh name: every call scatters anew
    graph = {}
    for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        graph[(name, i, 0)[:values.ndim + 1]] = client.scatter(values[a:b], workers=[workers[i % len(workers)]])
    chunks = (tuple(b - a for a, b in zip(bounds[:-1], bounds[1:])),) + tuple((n,) for n in values.shape[1:])
    array = da.Array(graph, name, chunks, dtype=values.dtype).persist()
    distributed.wait(array)  # held by the cluster before the scattered pieces are released
    return array


def assert_same_partitions(remote, local, X):
    """Every stage's partition ids of every track agree: the same trees."""
    a, b = remote._engine, local._engine
    assert a.n_rounds == b.n_rounds
    for stage in range(b.n_rounds):
        for track in range(b.n_tracks):
            np.testing.assert_array_equal(a.apply_stage(stage, track, X), b.apply_stage(stage, track, X))


def assert_same_partition_sizes(remote, local):
    """Every stage's partitions hold as many training rows (rows of positive weight) in both fits."""
    for a, b in zip(remote.stages_, local.stages_, strict=True):
        for track_a, track_b in zip(*((s,) if not isinstance(s, tuple) else s for s in (a, b)), strict=True):
            np.testing.assert_array_equal(track_a.partition_id, track_b.partition_id)
            np.testing.assert_array_equal(track_a.n_samples, track_b.n_samples)


@pytest.fixture(scope="module")
def table():
    X, y = friedman1(3000, seed=1)
    X_val, y_val = friedman1(600, seed=2)
    rng = np.random.default_rng(3)
    weights = rng.uniform(0.5, 2.0, size=len(y))
    weights[rng.choice(len(y), 100, replace=False)] = 0.0
    return X, y, weights, X_val, y_val


# (estimator kind, labels of y, weighted, early stopping on a validation collection, missing values)
CASES = [
    ("regressor", "values", False, False, False),
    ("regressor", "values", True, False, False),
    ("regressor", "values", False, True, False),
    ("regressor", "values", True, False, True),
    ("classifier", "two", False, False, False),
    ("classifier", "two", True, True, False),
    ("classifier", "two", False, False, True),
    ("classifier", "three", False, False, False),
]


@pytest.mark.parametrize("kind, labels, weighted, stopping, missing", CASES)
def test_same_model_as_a_local_fit_given_the_same_edges(client, table, kind, labels, weighted, stopping, missing):
    X, y, weights, X_val, y_val = table
    if missing:
        # A tenth of two columns' entries missing, more of them on one worker's rows than the other's.
        X = X.copy()
        rng = np.random.default_rng(7)
        X[rng.random(len(X)) < np.where(np.arange(len(X)) < 1800, 0.05, 0.2), 1] = np.nan
        X[rng.random(len(X)) < 0.1, 3] = np.nan
    if labels == "two":
        y, y_val = np.where(y > 14, "high", "low"), np.where(y_val > 14, "high", "low")
    elif labels == "three":
        y, y_val = np.digitize(y, [11, 17]), np.digitize(y_val, [11, 17])
    w = weights if weighted else None
    # The binner's edges of the rows that take part (positive weight), in X's units.
    edges = tdask._quantile_edges(X if w is None else X[w > 0], 32)
    params = dict(n_rounds=N_ROUNDS if not stopping else 200, n_iter_no_change=3, tol=1e-2)
    Local, Remote = (TessalRegressor, DaskTessalRegressor) if kind == "regressor" else (TessalClassifier,
                                                                                      DaskTessalClassifier)
    local_fit = dict(X_val=X_val, y_val=y_val) if stopping else {}
    local = Local(**params, early_stopping=stopping).fit(X, y, w, **local_fit)

    cuts = [700, 1800, 2400]  # blocks of unequal size, alternating between the workers
    Xd = on_workers(client, X, cuts)
    remote_fit = {}
    if stopping:
        remote_fit = dict(X_val=on_workers(client, X_val, [300]), y_val=on_workers(client, y_val, [300]))
    remote = Remote(**params, bin_edges=edges).fit(
        Xd, on_workers(client, y, cuts), None if w is None else on_workers(client, w, cuts), **remote_fit
    )

    assert_same_partitions(remote, local, X)
    assert_same_partition_sizes(remote, local)
    if stopping:
        assert remote.n_iter_ == local.n_iter_ < 200
        np.testing.assert_allclose(remote.validation_score_, local.validation_score_, rtol=1e-9)
    if kind == "regressor":
        predicted = remote.predict(Xd)
        assert isinstance(predicted, da.Array)
        np.testing.assert_allclose(predicted.compute(), local.predict(X), rtol=1e-9)
    else:
        np.testing.assert_allclose(remote.predict_proba(Xd).compute(), local.predict_proba(X), rtol=1e-9, atol=1e-12)
        np.testing.assert_array_equal(remote.predict(Xd).compute(), local.predict(X))
        np.testing.assert_array_equal(remote.classes_, local.classes_)
    np.testing.assert_allclose(remote.feature_importances_, local.feature_importances_, rtol=1e-9, atol=1e-12)
    # The ordinary estimator of the same model, which pickles as any other; the Dask one pickles
    # without its client.
    plain = pickle.loads(pickle.dumps(remote.to_local()))
    assert type(plain) is Local
    np.testing.assert_array_equal(plain._engine.predict_raw(X), remote._engine.predict_raw(X))
    again = pickle.loads(pickle.dumps(remote))
    assert type(again) is Remote and again.client is None
    np.testing.assert_array_equal(again.to_local()._engine.predict_raw(X), remote._engine.predict_raw(X))


def test_a_dataframe_fits_as_its_array_and_keeps_its_column_names(client, table):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    X, y, *_ = table
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    X_frame = dd.from_pandas(frame, npartitions=3).persist()
    y_frame = dd.from_pandas(pd.Series(y, name="y"), npartitions=3).persist()
    edges = tdask._quantile_edges(X, 32)
    remote = DaskTessalRegressor(n_rounds=N_ROUNDS, bin_edges=edges).fit(X_frame, y_frame)
    local = TessalRegressor(n_rounds=N_ROUNDS, early_stopping=False).fit(frame, y)
    np.testing.assert_array_equal(remote.feature_names_in_, local.feature_names_in_)
    assert_same_partitions(remote, local, X)
    np.testing.assert_allclose(remote.predict(X_frame).compute(), local.predict(frame), rtol=1e-9)


def naive_rank_edges(X, n_bins):
    """The binner's rule written out: per column, the values of ranks round(i (n - 1) / k), i = 0 ..
    k, of its sorted observed values (k the smaller of n_bins and its distinct values, at most 255
    when some entry is missing), repeats dropped; [min, max] for at most two distinct values."""
    edges = []
    for j in range(X.shape[1]):
        values = np.sort(X[:, j][~np.isnan(X[:, j])])
        n = len(values)
        if n == 0:
            edges.append([0.0, 0.0])
            continue
        distinct = len(np.unique(values))
        if distinct <= 2:
            edges.append([values[0], values[-1]])
            continue
        k = min(distinct, n_bins if n == X.shape[0] else min(n_bins, 255))
        # std::round (half away from zero) of a non-negative number.
        ranks = np.clip(np.floor(np.arange(k + 1) / k * (n - 1) + 0.5).astype(np.int64), 0, n - 1)
        picked = values[ranks]
        edges.append(np.concatenate([picked[:1], picked[1:][np.diff(picked) > 0]]).tolist())
    return edges


def columns_of_every_kind(n, seed):
    """Columns of distinct values, ties, two values, a constant, missing entries and no entry."""
    rng = np.random.default_rng(seed)
    X = np.column_stack([rng.normal(size=n), np.round(rng.normal(size=n)), rng.random(n) > 0.3, np.full(n, 2.5),
                         rng.normal(size=n), np.full(n, np.nan), rng.integers(0, 400, n)])
    X[rng.random(n) < 0.2, 4] = np.nan
    return X


@pytest.mark.parametrize("n_bins", [2, 7, 32, 255, 256])
def test_the_sample_edges_are_the_binners_rule(n_bins):
    X = columns_of_every_kind(3000, seed=n_bins)
    got = tdask._quantile_edges(X, n_bins)
    for edges, expected in zip(got, naive_rank_edges(X, n_bins), strict=True):
        np.testing.assert_array_equal(edges, expected)


def test_edges_from_a_sample_give_the_test_error_of_a_local_fit(client, monkeypatch):
    # A sample of 2,000 of the 20,000 rows sets the bin edges; the local fit takes every row's.
    monkeypatch.setattr(tdask, "SAMPLE_ROWS", 2000)
    X, y = friedman1(20_000, seed=4)
    X_test, y_test = friedman1(5000, seed=5)
    params = dict(n_rounds=30, early_stopping=False)
    local = TessalRegressor(**params).fit(X, y)
    cuts = [5000, 10_000, 15_000]
    remote = DaskTessalRegressor(**params).fit(on_workers(client, X, cuts), on_workers(client, y, cuts))
    local_error = np.mean((local.predict(X_test) - y_test) ** 2)
    remote_error = np.mean((remote.to_local().predict(X_test) - y_test) ** 2)
    # The noise variance is 1: the two errors differ by far less than it.
    assert abs(remote_error - local_error) < 0.05 * local_error


def blocks_of(client, blocks, meta_width):
    """A Dask array of the given blocks, each declared float64 of (rows, meta_width) (a vector: of
    50 rows): the metadata a collection made from delayed pieces claims, whatever they hold."""
    shape = (lambda b: (b.shape[0], meta_width)) if blocks[0].ndim == 2 else (lambda b: (50,))
    parts = [da.from_delayed(dask.delayed(client.scatter(b)), shape=shape(b), dtype=np.float64) for b in blocks]
    return da.concatenate(parts).persist()  # held by the cluster, as data being fitted is


# (the blocks of X, of y, the error)
DISAGREEING_PARTITIONS = [
    ("width", [np.ones((50, 3)), np.ones((50, 2))], [np.ones(50), np.ones(50)],
     "partition 1 of X has 2 columns where partition 0 has 3"),
    ("dtype", [np.ones((50, 3)), np.ones((50, 3), dtype=np.float32)], [np.ones(50), np.ones(50)],
     "partition 1 of X holds float32 where partition 0 holds float64"),
    ("rows", [np.ones((50, 3)), np.ones((50, 3))], [np.ones(50), np.ones(40)],
     "partition 1 of y has 40 rows where partition 1 of X has 50"),
]


@pytest.mark.parametrize("what, X_blocks, y_blocks, message", DISAGREEING_PARTITIONS,
                         ids=[c[0] for c in DISAGREEING_PARTITIONS])
def test_partitions_that_disagree_are_named(client, what, X_blocks, y_blocks, message):
    X = blocks_of(client, X_blocks, 3)
    y = blocks_of(client, y_blocks, None)
    with pytest.raises(ValueError, match=message):
        DaskTessalRegressor(n_rounds=2).fit(X, y)


# (parameters a sharded fit refuses, on the client or on every shard, the error)
REFUSED = [
    (dict(partition_target="deviation"), "does not take trees on the synthetic target"),
    (dict(y_weight=0.5), "does not take trees on the synthetic target"),
    (dict(quarn_inner_rounds=2), r"does not take inner partitioners \(quarn_inner_rounds above 1\)"),
    (dict(use_coop_weights=True), "does not take coop weights or the t feature"),
    (dict(scoring="r2", early_stopping=True), "stops early on the loss only; set scoring='loss'"),
    (dict(subsample=0.5), r"does not take row subsampling \(subsample below 1\)"),
    (dict(local_features=3), r"does not take local models on chosen columns \(local_features below the width\)"),
]


@pytest.mark.parametrize("params, message", REFUSED)
def test_what_a_sharded_fit_refuses_is_named_and_ends_every_shard(client, table, params, message):
    X, y, *_ = table
    fit = DaskTessalRegressor(n_rounds=3, **params)
    with pytest.raises(ValueError, match=message):
        fit.fit(on_workers(client, X, [1500]), on_workers(client, y, [1500]))


# (local_features, width of the table, refused): "auto" chooses columns above 20 features only, and
# a count of the width or more reads every column.
LOCAL_FEATURES_AT_WIDTH = [
    ("auto", 20, False),
    ("auto", 21, True),
    (4, 4, False),
    (3, 4, True),
    ("all", 25, False),
]


@pytest.mark.parametrize("local_features, width, refused", LOCAL_FEATURES_AT_WIDTH)
def test_local_features_are_refused_exactly_where_they_choose_columns(client, local_features, width, refused):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(400, width))
    y = X[:, 0] + rng.normal(size=400)
    fit = DaskTessalRegressor(n_rounds=2, local_features=local_features, bin_edges=tdask._quantile_edges(X, 32))
    Xd, yd = on_workers(client, X, [200]), on_workers(client, y, [200])
    if refused:
        with pytest.raises(ValueError, match="does not take local models on chosen columns"):
            fit.fit(Xd, yd)
    else:
        # Every column read: the model of a local fit with the same edges.
        local = TessalRegressor(n_rounds=2, local_features=local_features, early_stopping=False).fit(X, y)
        np.testing.assert_allclose(fit.fit(Xd, yd).predict(Xd).compute(), local.predict(X), rtol=1e-9)


def test_ctrl_c_on_the_client_stops_every_shard_and_keeps_the_previous_fit(client, table):
    X, y, *_ = table
    Xd, yd = on_workers(client, X, [1500]), on_workers(client, y, [1500])
    model = DaskTessalRegressor(n_rounds=2, timeout=10).fit(Xd, yd)
    before = model.predict(Xd).compute()
    model.set_params(n_rounds=100_000)
    ctrl_c = threading.Timer(2.0, _thread.interrupt_main)  # what SIGINT does to the main thread
    # Python's own SIGINT handler, which a process started in the background of a shell lacks:
    # it inherits SIGINT ignored, and then interrupt_main does nothing.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    ctrl_c.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.fit(Xd, yd)
    finally:
        ctrl_c.cancel()
        signal.signal(signal.SIGINT, previous)
    np.testing.assert_array_equal(model.predict(Xd).compute(), before)
    # Every shard stopped: a new fit finds both workers' one thread free (a shard still running
    # would hold it, and the new fit's exchanges would time out).
    model.set_params(n_rounds=2).fit(Xd, yd)
    np.testing.assert_array_equal(model.predict(Xd).compute(), before)


def seconds_until_idle(client, limit):
    """Seconds until no worker of the cluster runs a task (``limit`` at most)."""
    start = time.perf_counter()
    while any(client.processing().values()) and time.perf_counter() - start < limit:
        time.sleep(0.1)
    return time.perf_counter() - start


def fit_until_killed(client, model, Xd, yd, victim):
    """Starts a long fit of ``model`` (100,000 rounds) in a thread, ends the process of worker
    ``victim`` once the fit runs, and returns (the fit's error, seconds from the kill to its end)."""
    outcome = {}

    def fit():
        try:
            model.fit(Xd, yd)
        except Exception as error:  # noqa: BLE001 - the error is what the test inspects
            outcome["error"] = error

    model.set_params(n_rounds=100_000)
    fitting = threading.Thread(target=fit)
    fitting.start()
    fitting.join(timeout=3)
    assert fitting.is_alive()
    killed = time.perf_counter()
    try:
        client.run(os._exit, 1, workers=[victim])
    except Exception:  # noqa: BLE001 - the worker dies before it answers
        pass
    fitting.join(timeout=60)
    assert not fitting.is_alive(), "the fit did not end after its worker died"
    assert "error" in outcome
    return outcome["error"], time.perf_counter() - killed


# The worker that dies: the one holding the exchange (its shards' calls lose their connection) or
# the other.
@pytest.mark.parametrize("victim_rank", [0, 1], ids=["holding_the_exchange", "another"])
def test_a_worker_that_dies_mid_fit_ends_the_fit_with_a_named_error_and_keeps_the_previous_fit(capfd, victim_rank):
    X, y = friedman1(40_000, seed=6)
    with make_cluster() as cluster, distributed.Client(cluster) as client:
        Xd, yd = on_workers(client, X, [20_000]), on_workers(client, y, [20_000])
        model = DaskTessalRegressor(n_rounds=3, timeout=10).fit(Xd, yd)
        before = model.to_local().predict(X[:100])
        victim = sorted(client.scheduler_info()["workers"])[victim_rank]
        error, _ = fit_until_killed(client, model, Xd, yd, victim)
        assert victim in str(error) or "sent nothing" in str(error)
        np.testing.assert_array_equal(model.to_local().predict(X[:100]), before)
        # The surviving shard ends at once, and nothing but the cluster's own log lines is printed
        # beside the one clear error: no tracebacks of calls left on the IO loop with a lost
        # connection and a cancelled future.
        assert seconds_until_idle(client, limit=40) < 8
    printed = capfd.readouterr().err
    assert "Exception in callback" not in printed and "FutureCancelledError" not in printed


def test_a_failed_shard_wakes_the_shards_waiting_for_it_and_the_next_fit_is_not_delayed(client, table):
    X, y, *_ = table
    X_bad = X.copy()
    X_bad[2000, 0] = 1e200  # the second worker's shard fails before its first exchange
    model = DaskTessalRegressor(n_rounds=3, timeout=60, bin_edges=tdask._quantile_edges(X, 32))
    start = time.perf_counter()
    with pytest.raises(ValueError, match="magnitude 1e100 or more"):
        model.fit(on_workers(client, X_bad, [1500]), on_workers(client, y, [1500]))
    # The first shard, waiting in the exchange for the second's part, returns at once rather
    # than after the timeout, and leaves its worker free for the next fit.
    assert seconds_until_idle(client, limit=60) < 8
    model.fit(on_workers(client, X, [1500]), on_workers(client, y, [1500]))
    assert time.perf_counter() - start < 20


class FakeFuture:
    def __init__(self, status, error=None):
        self.status, self._error = status, error

    def exception(self):
        return self._error


class FakeCluster:
    """The client and exchange the watch looks at: every worker alive, every failure recorded."""

    def __init__(self):
        self.failures = []

    def scheduler_info(self, n_workers):
        return {"workers": {"a": None, "b": None}}

    def fail(self, reason):
        self.failures.append(reason)


def test_a_shard_woken_by_a_failed_exchange_gives_way_to_the_shard_that_failed_it():
    # The failing shard fails the exchange before its task reports, so the woken shard's error
    # (lower rank) may be seen first; the fit must still end with the failing shard's own error.
    from tessal._dask.exchange import ExchangeFailed
    from tessal._dask.watch import ORIGIN_GRACE, _check_shards

    cluster, woken_at = FakeCluster(), [None]
    woken = FakeFuture("error", ExchangeFailed("shard 1 failed: too large"))
    _check_shards(cluster, cluster, [woken, FakeFuture("pending")], ["a", "b"], woken_at)  # waits
    assert woken_at[0] is not None
    own = ValueError("too large")
    with pytest.raises(ValueError, match="too large"):
        _check_shards(cluster, cluster, [woken, FakeFuture("error", own)], ["a", "b"], woken_at)
    # A wake-up with no failing shard behind it (a timeout) ends the fit once the grace is over.
    woken_at[0] -= ORIGIN_GRACE
    with pytest.raises(ExchangeFailed):
        _check_shards(cluster, cluster, [woken, FakeFuture("pending")], ["a", "b"], woken_at)


class UntouchableClient:
    """A client every use of which fails the test: what is checked before the cluster is reached
    never touches it."""

    def __getattr__(self, name):
        raise AssertionError(f"the cluster was reached (client.{name})")


@pytest.mark.parametrize("Remote", [DaskTessalRegressor, DaskTessalClassifier])
@pytest.mark.parametrize("timeout", [float("nan"), 0, -1.0, float("inf")])
def test_a_timeout_that_is_not_a_positive_finite_number_is_refused_before_the_cluster(Remote, timeout):
    X = da.from_array(np.arange(40.0).reshape(20, 2), chunks=10)
    y = da.from_array(np.arange(20.0) % 2, chunks=10)
    with pytest.raises(ValueError, match="timeout must be a finite number in"):
        Remote(n_rounds=2, timeout=timeout, client=UntouchableClient()).fit(X, y)


@pytest.mark.parametrize("Local, Remote", [(TessalRegressor, DaskTessalRegressor),
                                           (TessalClassifier, DaskTessalClassifier)])
def test_a_saved_model_loads_as_the_local_estimator_and_as_the_dask_one(client, table, tmp_path, Local, Remote):
    import tessal

    X, y, *_ = table
    if Local is TessalClassifier:
        y = np.where(y > 14, "high", "low")
    Xd, yd = on_workers(client, X, [1500]), on_workers(client, y, [1500])
    remote = Remote(n_rounds=3, alpha=0.5).fit(Xd, yd)
    path = tmp_path / "model.tsl"
    remote.save(path)
    plain = tessal.load(path)
    assert type(plain) is Local and plain.get_params()["alpha"] == 0.5
    np.testing.assert_array_equal(plain.predict(X), remote.to_local().predict(X))
    again = Remote.load(path)
    assert type(again) is Remote and again.alpha == 0.5
    np.testing.assert_array_equal(again.predict(Xd).compute(), remote.predict(Xd).compute())


# (blocks of the 600 rows, alternating between the workers, sample weights): where Dask puts the
# blocks leaves a worker too few rows or no weight to fit a shard of its own.
SMALL_SHARDS = [
    ("one_row", [1], None),
    ("only_an_empty_block", [300, 300], None),
    ("zero_weights", [300], np.r_[np.zeros(300), np.ones(300)]),
    ("zero_weights_on_the_other", [300], np.r_[np.ones(300), np.zeros(300)]),
]


@pytest.mark.parametrize("name, cuts, w", SMALL_SHARDS, ids=[c[0] for c in SMALL_SHARDS])
def test_a_worker_with_too_few_rows_or_no_weight_adds_its_rows_to_the_local_fit(client, name, cuts, w):
    X, y = friedman1(600, seed=8)
    edges = tdask._quantile_edges(X if w is None else X[w > 0], 32)
    local = TessalRegressor(n_rounds=4, early_stopping=False).fit(X, y, w)
    remote = DaskTessalRegressor(n_rounds=4, bin_edges=edges).fit(
        on_workers(client, X, cuts), on_workers(client, y, cuts), None if w is None else on_workers(client, w, cuts))
    assert_same_partitions(remote, local, X)
    assert_same_partition_sizes(remote, local)
    np.testing.assert_allclose(remote.to_local().predict(X), local.predict(X), rtol=1e-9)


# (sample_weight of the training rows, sample_weight_val, the local estimators' error)
BAD_WEIGHTS = [
    (-1.0, None, "Negative values in data passed to `sample_weight`"),
    (np.nan, None, "Input sample_weight contains NaN"),
    (0.0, None, "Sample weights must contain at least one non-zero number"),
    (None, -1.0, "Negative values in data passed to `sample_weight`"),
    (None, np.inf, "Input sample_weight contains infinity"),
]


@pytest.mark.parametrize("bad_w, bad_w_val, message", BAD_WEIGHTS)
def test_weights_are_checked_as_the_local_estimators_check_them(client, table, bad_w, bad_w_val, message):
    X, y, _, X_val, y_val = table
    w, w_val = np.ones(len(y)), np.ones(len(y_val))
    if bad_w is not None:
        w[1700 if bad_w else slice(None)] = bad_w  # on the second worker's rows, or every row
    if bad_w_val is not None:
        w_val[500] = bad_w_val
    for fit_locally in (True, False):
        with pytest.raises(ValueError, match=message):
            if fit_locally:
                TessalRegressor(n_rounds=2).fit(X, y, w, X_val=X_val, y_val=y_val, sample_weight_val=w_val)
            else:
                DaskTessalRegressor(n_rounds=2).fit(
                    on_workers(client, X, [1500]), on_workers(client, y, [1500]), on_workers(client, w, [1500]),
                    X_val=on_workers(client, X_val, [300]), y_val=on_workers(client, y_val, [300]),
                    sample_weight_val=on_workers(client, w_val, [300]))


def _labels_with(change):
    def labels(y, y_val):
        y, y_val = np.where(y > 14, 1.0, 0.0), np.where(y_val > 14, 1.0, 0.0)
        change(y, y_val)
        return y, y_val

    return labels


# (what is wrong with the labels, the labels of y and y_val, scikit-learn's / the local classifier's error)
BAD_LABELS = [
    ("nan", _labels_with(lambda y, y_val: y.__setitem__(1700, np.nan)), "Input y contains NaN"),
    ("continuous", lambda y, y_val: (y, y_val), "Unknown label type: continuous"),
    ("unknown_in_y_val", _labels_with(lambda y, y_val: y_val.__setitem__(500, 2.0)),
     r"y_val has labels that y lacks: \[2.0\]"),
]


@pytest.mark.parametrize("what, labels, message", BAD_LABELS, ids=[c[0] for c in BAD_LABELS])
def test_labels_are_checked_as_the_local_classifier_checks_them_before_any_shard_starts(client, table, what, labels,
                                                                                        message):
    X, y, _, X_val, y_val = table
    y, y_val = labels(y, y_val)
    with pytest.raises(ValueError, match=message):
        TessalClassifier(n_rounds=2).fit(X, y, X_val=X_val, y_val=y_val)
    with distributed.get_task_stream(client) as stream, pytest.raises(ValueError, match=message):
        DaskTessalClassifier(n_rounds=2).fit(on_workers(client, X, [1500]), on_workers(client, y, [1500]),
                                             X_val=on_workers(client, X_val, [300]),
                                             y_val=on_workers(client, y_val, [300]))
    assert not [task for task in stream.data if "_fit_shard" in str(task["key"])]


def test_a_dataframe_of_bool_and_nullable_columns_fits_as_the_local_estimator_fits_its_frame(client, table):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    X, y, *_ = table
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    frame["x1"] = frame["x1"] > 0.5
    frame["x2"] = pd.array(np.round(10 * frame["x2"]).astype(int), dtype="Int64")
    frame.loc[::13, "x2"] = pd.NA
    frame["x3"] = pd.array(frame["x3"], dtype="Float64")
    local = TessalRegressor(n_rounds=N_ROUNDS, early_stopping=False).fit(frame, y)
    as_numbers = frame.astype("float64").to_numpy()
    remote = DaskTessalRegressor(n_rounds=N_ROUNDS, bin_edges=tdask._quantile_edges(as_numbers, 32)).fit(
        dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3))
    assert_same_partitions(remote, local, as_numbers)
    np.testing.assert_allclose(remote.to_local().predict(frame), local.predict(frame), rtol=1e-9)

    frame["x4"] = frame["x4"].map(lambda v: "high" if v > 0.5 else "low").astype("category")
    with pytest.raises(ValueError, match="column 'x4' of X holds category, not numbers"):
        DaskTessalRegressor(n_rounds=2, categorical_features=None).fit(dd.from_pandas(frame, npartitions=3),
                                            dd.from_pandas(pd.Series(y), npartitions=3))


def _categorical_table(X, y):
    """The table with a category column whose dtype lists its levels in an order of its own, and a
    string column with missing entries whose level "z" only rows from 2400 on hold."""
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    shop = np.where(X[:, 0] > 0.6, "rent", np.where(X[:, 0] > 0.3, "own", "free"))
    frame["shop"] = pd.Categorical(shop, categories=["own", "rent", "free"])
    town = np.where(X[:, 3] > 0.5, "a", "b").astype(object)
    town[2400:][X[2400:, 4] > 0.5] = "z"
    town[::17] = None
    frame["town"] = town
    return frame, y + np.where(town == "z", 5.0, 0.0) + np.where(shop == "rent", -3.0, 0.0)


def test_categorical_levels_are_agreed_across_shards_and_fit_as_the_local_estimator(client, table):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    frame, y = _categorical_table(*table[:2])
    local = TessalRegressor(n_rounds=N_ROUNDS, early_stopping=False).fit(frame, y)
    codes = local._fitted.coding.encode(frame).to_numpy(dtype=np.float64)
    X_frame = dd.from_pandas(frame, npartitions=3, sort=False)
    assert [set(p["town"].dropna()) >= {"z"} for p in X_frame.partitions] == [False, False, True]
    remote = DaskTessalRegressor(n_rounds=N_ROUNDS, bin_edges=tdask._quantile_edges(codes, 32)).fit(
        X_frame, dd.from_pandas(pd.Series(y), npartitions=3, sort=False))
    assert [c.tolist() for c in remote.categories_[5:]] == [["own", "rent", "free"], ["a", "b", "z"]]
    assert_same_partitions(remote, local, codes)
    np.testing.assert_allclose(remote.predict(X_frame).compute(), local.predict(frame), rtol=1e-9)
    np.testing.assert_allclose(remote.to_local().predict(frame), local.predict(frame), rtol=1e-9)
    # What the local estimator refuses, the Dask one refuses with the same message, keeping its fit.
    with pytest.raises(ValueError, match="categorical_features is a mask of 2 entries, but X has 7 features"):
        remote.set_params(categorical_features=[True, False]).fit(X_frame, dd.from_pandas(pd.Series(y), npartitions=3))
    np.testing.assert_allclose(remote.to_local().predict(frame), local.predict(frame), rtol=1e-9)


def test_a_level_only_one_shard_holds_codes_alike_on_every_shard(client, table):
    # Object arrays on the workers by rows: the first worker's shard holds rows below 1800 and
    # never the level "z", which the second worker's shard holds.
    frame, y = _categorical_table(*table[:2])
    objects = frame.astype(object).to_numpy()
    local = TessalRegressor(n_rounds=N_ROUNDS, early_stopping=False, categorical_features=[5, 6]).fit(objects, y)
    codes = local._fitted.coding.encode(objects).astype(np.float64)
    remote = DaskTessalRegressor(n_rounds=N_ROUNDS, categorical_features=[5, 6],
                                 bin_edges=tdask._quantile_edges(codes, 32)).fit(
        on_workers(client, objects, [1800]), on_workers(client, y, [1800]))
    assert [c.tolist() for c in remote.categories_[5:]] == [["free", "own", "rent"], ["a", "b", "z"]]
    assert_same_partitions(remote, local, codes)
    np.testing.assert_allclose(remote.to_local().predict(objects), local.predict(objects), rtol=1e-9)


def test_the_levels_indicator_columns_are_chosen_from_every_shards_counts(client, table):
    # "z" lies in the second worker's shard alone, "a" and "b" in both: the columns chosen, and the
    # model, are the local estimator's.
    frame, y = _categorical_table(*table[:2])
    objects = frame.astype(object).to_numpy()
    params = dict(n_rounds=N_ROUNDS, categorical_features=[5, 6], categorical_indicators=3)
    local = TessalRegressor(**params, early_stopping=False).fit(objects, y)
    codes = local._fitted.coding.encode(objects).astype(np.float64)
    remote = DaskTessalRegressor(**params, bin_edges=tdask._quantile_edges(codes, 32)).fit(
        on_workers(client, objects, [1800]), on_workers(client, y, [1800]))
    chosen = remote.to_local()._engine.indicator_columns()
    assert chosen == local._engine.indicator_columns() and (6, 2) in chosen
    assert remote.to_local().stages_[0].design_names == local.stages_[0].design_names
    np.testing.assert_allclose(remote.to_local().predict(objects), local.predict(objects), rtol=1e-9)
    np.testing.assert_allclose(remote.to_local().feature_importances_, local.feature_importances_, rtol=1e-9)
