"""tessal.Partitioner: partitions, inspection against NumPy / SciPy, reduction, expansion, pickling."""

import pickle

import numpy as np
import pytest
from scipy.spatial.distance import cdist
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from tessal import Partitioner


@pytest.fixture(scope="module")
def X():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(600, 4))
    X[:, 1] = 3.0 * X[:, 1] + 10.0  # a column far from z units, so whitening matters
    return X


@pytest.fixture(scope="module")
def fitted(X):
    return Partitioner().fit(X)


def test_training_rows_get_their_partition_ids(X, fitted):
    np.testing.assert_array_equal(fitted.apply(X), fitted.partition_ids_)
    assert fitted.partition_ids_.shape == (len(X),)
    np.testing.assert_array_equal(fitted.unique_partitions(), np.unique(fitted.partition_ids_))
    assert fitted.n_partitions_ == fitted.partition_ids_.max() + 1 > 1
    # Partition ids depend on the rows only, not on the batch they arrive in.
    np.testing.assert_array_equal(np.concatenate([fitted.apply(X[:7]), fitted.apply(X[7:])]), fitted.partition_ids_)


@pytest.mark.parametrize(
    "whitening_mode, center, scale",
    [
        ("standard", lambda X: X.mean(axis=0), lambda X: X.std(axis=0)),  # population std, divisor n
        (
            "robust",
            lambda X: np.median(X, axis=0),
            lambda X: 1.4826 * np.median(np.abs(X - np.median(X, axis=0)), axis=0),
        ),
    ],
    ids=["standard", "robust"],
)
def test_to_z_matches_numpy(X, whitening_mode, center, scale):
    part = Partitioner(whitening_mode=whitening_mode).fit(X)
    X_new = X[:50] * 1.3 - 0.2
    np.testing.assert_allclose(part.to_z(X_new), (X_new - center(X)) / scale(X), rtol=1e-12, atol=1e-12)


def test_get_partitions_matches_numpy(X, fitted):
    Z = fitted.to_z(X)
    infos = fitted.get_partitions()
    assert [p.id for p in infos] == list(range(fitted.n_partitions_))
    for p in infos:
        rows = Z[fitted.partition_ids_ == p.id]
        norms = np.linalg.norm(rows, axis=1)
        assert p.size == len(rows)
        assert p.mean_abs_z == pytest.approx(np.abs(rows).mean(axis=1).mean(), rel=1e-12)
        assert p.norm_variance == pytest.approx(np.mean(norms**2) - np.mean(norms) ** 2, rel=1e-9, abs=1e-12)


def test_compute_novelty_is_the_nearest_neighbour_distance(X, fitted):
    queries = np.vstack([X[:5], np.random.default_rng(0).normal(size=(30, 4)) * 4])
    expected = cdist(fitted.to_z(queries), fitted.to_z(X)).min(axis=1)
    np.testing.assert_allclose(fitted.compute_novelty(queries), expected, rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(fitted.compute_novelty(X[:5]), 0.0)


@pytest.mark.parametrize("shape, expected", [((1000, 5), (30, 133)), ((0, 0), (30, 5)), ((100000, 2), (1500, 53))])
def test_recommend_params(shape, expected):
    assert Partitioner.recommend_params(np.zeros(shape)) == expected


def test_y_only_matters_with_a_positive_weight(X):
    y = np.sin(X[:, 0] * 3)
    without = Partitioner().fit(X).partition_ids_
    np.testing.assert_array_equal(Partitioner(y_weight=0.0).fit(X, y).partition_ids_, without)
    assert not np.array_equal(Partitioner(y_weight=0.9).fit(X, y).partition_ids_, without)


@pytest.mark.parametrize("method", ["centroid_fps", "medoid_fps", "variance", "stratified"])
@pytest.mark.parametrize("variance_weighted", [False, True])
def test_reduce_selects_distinct_rows_grouped_by_partition(X, fitted, method, variance_weighted):
    idx = fitted.reduce_indices(n=120, method=method, variance_weighted=variance_weighted)
    assert len(np.unique(idx)) == len(idx)
    assert 0 <= idx.min() and idx.max() < len(X)
    assert abs(len(idx) - 120) <= fitted.n_partitions_
    parts = fitted.partition_ids_[idx]
    assert np.all(np.diff(parts) >= 0), "rows come grouped by ascending partition id"
    # every non-empty partition keeps at least one row
    np.testing.assert_array_equal(np.unique(parts), fitted.unique_partitions())
    np.testing.assert_array_equal(fitted.reduce(n=120, method=method, variance_weighted=variance_weighted), X[idx])


@pytest.mark.parametrize("method", ["centroid_fps", "medoid_fps"])
def test_farthest_point_reduction_of_repeated_points_returns_distinct_rows(method):
    # 12 distinct points repeated 10 times in one partition, reduced to 60: once every distinct
    # point is chosen all remaining distances are 0, and the rows taken must still be new ones.
    points = np.random.default_rng(3).normal(size=(12, 3))
    X_rep = np.tile(points, (10, 1))
    part = Partitioner(n_partitions=1, auto_tune=False).fit(X_rep)
    assert part.n_partitions_ == 1
    idx = part.reduce_indices(n=60, method=method)
    assert len(idx) == 60
    assert len(np.unique(idx)) == 60
    assert len(np.unique(idx % 12)) == 12, "every distinct point is represented"
    np.testing.assert_array_equal(part.reduce(n=60, method=method), X_rep[idx])


def test_reduce_targets(X, fitted):
    everything = fitted.reduce_indices(n=10 * len(X))
    np.testing.assert_array_equal(np.sort(everything), np.arange(len(X)))
    assert len(fitted.reduce_indices(ratio=0.25)) == pytest.approx(150, abs=fitted.n_partitions_)
    assert len(fitted.reduce_indices()) == pytest.approx(300, abs=fitted.n_partitions_)
    limited = fitted.reduce_indices(n=100, partition_limit=2)
    assert set(fitted.partition_ids_[limited]) <= {0, 1}


def test_results_do_not_depend_on_thread_count(X):
    one, many = Partitioner(n_threads=1).fit(X), Partitioner(n_threads=4).fit(X)
    np.testing.assert_array_equal(one.reduce_indices(n=80, method="stratified"), many.reduce_indices(n=80, method="stratified"))
    np.testing.assert_array_equal(one.expand(200), many.expand(200))


def test_expand_and_augment(X, fitted):
    E = fitted.expand(200)
    assert E.shape[1] == X.shape[1] and 0 < len(E) <= 200
    np.testing.assert_array_equal(fitted.expand(200), E)  # seeded by random_state
    assert not np.array_equal(Partitioner(random_state=7).fit(X).expand(200), E)
    A = fitted.augment(200)
    np.testing.assert_array_equal(A[: len(X)], X)
    np.testing.assert_array_equal(A[len(X) :], E)
    assert fitted.expand(0).shape == (0, X.shape[1])
    assert len(fitted.expand(len(X))) == len(X)  # each partition capped at its own size
    # Synthetic rows live where the data lives: their z-space spread matches the training rows'.
    np.testing.assert_allclose(fitted.to_z(fitted.expand(len(X))).std(axis=0), 1.0, atol=0.25)


def test_pickle_refits_to_identical_state(X):
    y = X[:, 0] ** 2
    part = Partitioner(y_weight=0.5, n_bins=16).fit(X, y)
    loaded = pickle.loads(pickle.dumps(part))
    np.testing.assert_array_equal(loaded.partition_ids_, part.partition_ids_)
    np.testing.assert_array_equal(loaded.apply(X[::3] + 0.1), part.apply(X[::3] + 0.1))
    np.testing.assert_array_equal(loaded.reduce_indices(n=50, method="stratified"), part.reduce_indices(n=50, method="stratified"))
    np.testing.assert_array_equal(loaded.expand(100), part.expand(100))
    assert loaded.get_params() == part.get_params()


def test_pickle_from_before_n_jobs_keeps_its_thread_count(X):
    part = Partitioner(n_threads=4, n_bins=16).fit(X)
    state = part.__getstate__()
    del state["n_jobs"]
    old = Partitioner.__new__(Partitioner)
    old.__setstate__(state)
    assert old.get_params() == part.get_params() and old.n_jobs is None
    assert old._quarn.config.n_threads == 4
    np.testing.assert_array_equal(old.partition_ids_, part.partition_ids_)
    np.testing.assert_array_equal(old.expand(100), part.expand(100))


@pytest.mark.parametrize(
    "old, new",
    [
        ({"target_mode": 1}, {"target_mode": "sign_disagreement"}),
        ({"target_mode": 2, "whitening_mode": 1}, {"target_mode": "sum", "whitening_mode": "robust"}),
        ({"split_criterion": 1}, {"split_criterion": "absolute_error"}),
    ],
)
def test_integer_mode_codes_still_work_with_a_deprecation_warning(X, old, new):
    with pytest.warns(FutureWarning, match="is deprecated"):
        by_code = Partitioner(**old).fit(X)
    np.testing.assert_array_equal(by_code.partition_ids_, Partitioner(**new).fit(X).partition_ids_)


@pytest.mark.parametrize("old, new", [("CentroidFPS", "centroid_fps"), ("MedoidFPS", "medoid_fps"),
                                      ("VarianceOrdered", "variance"), ("Stratified", "stratified")])
def test_old_method_spellings_still_work_with_a_deprecation_warning(fitted, old, new):
    with pytest.warns(FutureWarning, match=f"use method='{new}'"):
        by_old = fitted.reduce_indices(n=60, method=old)
    np.testing.assert_array_equal(by_old, fitted.reduce_indices(n=60, method=new))


@pytest.mark.parametrize(
    "params, error, match",
    [
        ({"n_bins": 1}, ValueError, "n_bins must be in"),
        ({"n_bins": 300}, ValueError, "n_bins must be in"),
        ({"n_partitions": 0}, ValueError, "n_partitions"),
        ({"y_weight": 1.5}, ValueError, "y_weight"),
        ({"target_mode": 3}, ValueError, "target_mode"),
        ({"whitening_mode": "gaussian"}, ValueError, "whitening_mode"),
        ({"split_criterion": True}, ValueError, "split_criterion"),
        ({"auto_tune": 1}, TypeError, "auto_tune must be a bool"),
        ({"max_depth": 2.0}, TypeError, "max_depth must be an int"),
    ],
)
def test_invalid_parameters_are_reported_at_fit(X, params, error, match):
    part = Partitioner(**params)  # construction never validates (scikit-learn convention)
    with pytest.raises(error, match=match):
        part.fit(X)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda p, X: p.reduce_indices(n=10, method="variance_ordered"), ValueError, "method must be one of"),
        (lambda p, X: p.reduce_indices(ratio=float("nan")), ValueError, "ratio"),
        (lambda p, X: p.reduce_indices(n=-1), ValueError, "n must be in"),
        (lambda p, X: p.expand(-5), ValueError, "n must be in"),
        (lambda p, X: p.apply(X[:, :3]), ValueError, "X has 3 features"),
        (lambda p, X: p.compute_novelty(np.full((2, 4), np.nan)), ValueError, "NaN"),
    ],
)
def test_invalid_calls(X, fitted, call, error, match):
    with pytest.raises(error, match=match):
        call(fitted, X)


@pytest.mark.parametrize(
    "X_bad, y_bad, match",
    [
        (np.ones((1, 3)), None, "minimum of 2 is required"),
        (np.array([[1.0, np.inf], [0.0, 1.0]]), None, "infinity"),
        (np.ones((5, 2)), np.ones(4), "inconsistent numbers of samples"),
    ],
)
def test_invalid_training_data(X_bad, y_bad, match):
    with pytest.raises(ValueError, match=match):
        Partitioner().fit(X_bad, y_bad)


def _refused_by_the_engine(X):
    """Two columns named e and f, one value too large to standardise: validation passes, the
    engine refuses the fit."""
    pd = pytest.importorskip("pandas")
    bad = np.array(X[:, :2])
    bad[0, 0] = 1e300
    return pd.DataFrame(bad, columns=["e", "f"])


@pytest.mark.parametrize(
    "refit",
    [
        lambda X: _refused_by_the_engine(X),
        lambda X: np.array(X[:, :2]) * np.array([1e300, 1.0]),
        lambda X: _refused_by_the_engine(X).assign(e=np.inf),  # refused by validation
    ],
    ids=["named-columns", "array", "named-infinity"],
)
def test_a_refused_refit_leaves_the_previous_fit_whole(X, refit):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    part = Partitioner().fit(frame)
    before = {name: getattr(part, name) for name in ("n_features_in_", "feature_names_in_", "partition_ids_",
                                                     "n_partitions_")}
    ids = part.apply(frame)
    with pytest.raises(ValueError):
        part.fit(refit(X))
    for name, value in before.items():
        assert getattr(part, name) is value, name
    np.testing.assert_array_equal(part.apply(frame), ids)
    # A successful refit replaces all of it, names included (none for an array).
    part.fit(X[:, :2])
    assert part.n_features_in_ == 2 and not hasattr(part, "feature_names_in_")


def test_unfitted_and_clone(X, fitted):
    with pytest.raises(NotFittedError):
        Partitioner().apply(X)
    with pytest.raises(NotFittedError):
        Partitioner().expand(10)
    assert not hasattr(clone(fitted), "partition_ids_")


def test_ctrl_c_stops_long_partitioner_calls_and_keeps_the_fit(interrupted_after):
    rng = np.random.default_rng(21)
    X = rng.normal(size=(4000, 3))
    part = Partitioner(n_jobs=2).fit(X)
    ids = part.apply(X[:50])
    one_partition = Partitioner(n_partitions=1, auto_tune=False).fit(rng.normal(size=(40_000, 3)))
    interrupted_after(0.1, lambda: part.compute_novelty(rng.normal(size=(400_000, 3))))  # nearest-neighbour search
    interrupted_after(0.1, lambda: one_partition.reduce_indices(20_000, method="centroid_fps"))  # one long task
    np.testing.assert_array_equal(part.apply(X[:50]), ids)


def test_a_table_on_any_scale_is_partitioned_and_fitted_as_the_table_itself():
    # Multiplying every column by a positive factor keeps the order of its values: the partitions
    # are those of the table itself (no column on a small scale is taken for a constant), and a
    # boosted fit still learns. scikit-learn's HistGradientBoosting, whose bins are rank quantiles
    # too, is the yardstick on the scaled table.
    from sklearn.datasets import make_friedman1
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.metrics import r2_score

    from tessal import TessalRegressor

    X, y = make_friedman1(n_samples=1000, noise=1.0, random_state=0)
    ids = Partitioner().fit(X).partition_ids_
    for scale in (1e-16, 1e-8, 1e8, 1e16):
        np.testing.assert_array_equal(Partitioner().fit(X * scale).partition_ids_, ids, err_msg=str(scale))
    train, test = slice(0, 750), slice(750, None)
    model = TessalRegressor(n_rounds=200, random_state=0).fit(X[train], y[train])
    tiny = TessalRegressor(n_rounds=200, random_state=0).fit(X[train] * 1e-16, y[train])
    # The first stage's trees are grown on the same residuals, so they route every row alike.
    np.testing.assert_array_equal(tiny.apply_stage(0, X[test] * 1e-16), model.apply_stage(0, X[test]))
    assert (tiny.feature_importances_[:5] > 0).all()
    hist = HistGradientBoostingRegressor(random_state=0).fit(X[train] * 1e-16, y[train])
    assert r2_score(y[test], tiny.predict(X[test] * 1e-16)) > r2_score(y[test], hist.predict(X[test] * 1e-16)) - 0.15
