"""Scale-out on Dask: a grid search through joblib's Dask backend and blockwise prediction of a Dask array."""

import numpy as np
import pytest

dask_array = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import joblib  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold  # noqa: E402

from tessal import TessalClassifier, TessalRegressor  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # Worker processes, not threads: estimators and results cross process boundaries by pickling,
    # as on a real cluster.
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(9)
    X = rng.normal(size=(400, 3))
    y = np.sin(X[:, 0]) * X[:, 1] + 0.1 * rng.normal(size=400)
    return X, y


def test_grid_search_on_the_dask_backend_matches_local(client, data):
    X, y = data
    grid = {"n_rounds": [4, 8], "alpha": [0.1, 1.0]}
    cv = KFold(3, shuffle=True, random_state=0)
    local = GridSearchCV(TessalRegressor(), grid, cv=cv).fit(X, y)
    with joblib.parallel_config(backend="dask"):
        remote = GridSearchCV(TessalRegressor(), grid, cv=cv, n_jobs=-1).fit(X, y)
    np.testing.assert_array_equal(remote.cv_results_["mean_test_score"], local.cv_results_["mean_test_score"])
    assert remote.best_params_ == local.best_params_
    np.testing.assert_array_equal(remote.predict(X), local.predict(X))


def test_blockwise_prediction_of_a_dask_array(client, data):
    X, y = data
    reg = TessalRegressor(n_rounds=6).fit(X, y)
    clf = TessalClassifier(n_rounds=6).fit(X, np.where(y > 0, "up", "down"))
    X_big = dask_array.from_array(np.vstack([X, -X]), chunks=(150, 3))
    expected = np.vstack([X, -X])

    values = X_big.map_blocks(reg.predict, drop_axis=1, dtype=np.float64).compute()
    np.testing.assert_array_equal(values, reg.predict(expected))
    proba = X_big.map_blocks(clf.predict_proba, chunks=(150, 2), dtype=np.float64).compute()
    np.testing.assert_array_equal(proba, clf.predict_proba(expected))

    wrappers = pytest.importorskip("dask_ml.wrappers")
    labels = wrappers.ParallelPostFit(clf).predict(X_big).compute()
    np.testing.assert_array_equal(labels, clf.predict(expected))
