"""A local model fits no slope on a column that barely varies in its partition: a clock column
(raw seconds, spread over years) that one group of rows holds within a 450-second session, where the
target happens to follow it. Rows of that group a session later are predicted within the targets'
range, and a fit over row shards refuses the same slopes as the fit of the whole table."""

import numpy as np
import pytest

from tessal import TessalRegressor

N_ROUNDS = 20


@pytest.fixture(scope="module")
def clock_table():
    rng = np.random.default_rng(0)
    n = 2000
    group = rng.random(n) < 0.5  # one user's session
    clock = np.where(group, 1.39e9 + rng.uniform(0, 450, n), rng.uniform(1.2e9, 1.55e9, n))
    other = rng.normal(size=n)
    y = np.where(group, 4.0 + 0.02 * (clock - 1.39e9 - 225.0), 2.0 * other) + 0.1 * rng.normal(size=n)
    X = np.column_stack([clock, np.where(group, 10.0, other), other])
    # The same session's rows 1.8e7 seconds (seven months) later.
    far = X[group][:50].copy()
    far[:, 0] += 1.8e7
    return X, y, far


def test_rows_far_along_a_flat_column_stay_within_the_targets_range(clock_table):
    X, y, far = clock_table
    model = TessalRegressor(n_rounds=N_ROUNDS, random_state=0, early_stopping=False).fit(X, y)
    predicted = model.predict(far)
    # Without the rule the session's slope (0.02 a second) moves these rows by up to 3.5e4; with it
    # they stay within a tenth of the targets' range beyond it (the other columns' slopes).
    margin = 0.1 * np.ptp(y)
    assert np.all(predicted >= y.min() - margin) and np.all(predicted <= y.max() + margin)
    # The training rows are still fitted: the session's target is its mean, a few units off at most.
    assert np.sqrt(np.mean((model.predict(X) - y) ** 2)) < 3.0


def test_a_sharded_fit_refuses_the_slopes_of_the_whole_table(clock_table):
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    from tessal import dask as tdask
    from tessal.dask import DaskTessalRegressor

    X, y, far = clock_table
    edges = tdask._quantile_edges(X, 32)
    local = TessalRegressor(n_rounds=N_ROUNDS, early_stopping=False).fit(X, y)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster):
            # Shards of unequal size; the session's rows fall on both.
            Xd = da.from_array(X, chunks=((700, 1300), (3,))).persist()
            yd = da.from_array(y, chunks=((700, 1300),)).persist()
            remote = DaskTessalRegressor(n_rounds=N_ROUNDS, bin_edges=edges).fit(Xd, yd)
            np.testing.assert_allclose(remote.to_local().predict(far), local.predict(far), rtol=1e-9, atol=1e-9)
