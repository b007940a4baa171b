"""The engine module's estimator classes (_tessal_cpp.CppTessalRegressor, CppTessalClassifier):
Python surface, array conversion, errors, interruption, and end-to-end identities against
scikit-learn's Ridge and Lasso."""

import math

import numpy as np
import pytest
from sklearn.linear_model import Lasso, Ridge

from _tessal_cpp import CppTessalClassifier, CppTessalRegressor, TessalConfig
from tessal import _tessal_ext

X_HINT = 'typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]'
Y_HINT = 'typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]'
DEFAULT_CFG = "<TessalConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"
ESTIMATORS = [CppTessalRegressor, CppTessalClassifier]


def config(**fields):
    cfg = TessalConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def data_for(cls, regression_data, classification_data):
    return regression_data if cls is CppTessalRegressor else classification_data


def comparable(result):
    """Lists of PartitionCoeffs compare by identity; turn them into tuples of their fields."""
    return [(pc.partition_id, pc.coef, pc.intercept, pc.fallback, pc.n_samples) if hasattr(pc, "coef") else pc
            for pc in result]


def rows_by_partition(ids):
    ids = np.asarray(ids)
    return {int(u): np.flatnonzero(ids == u) for u in np.unique(ids)}


# ---- Surface -----------------------------------------------------------------------------------------

REGRESSOR_MEMBERS = ["__init__", "fit", "predict", "is_fitted", "intercept", "n_stages", "get_stage_coeffs",
                     "get_stage_partition_ids", "apply_stage", "__repr__"]
CLASSIFIER_MEMBERS = ["__init__", "fit", "predict", "predict_proba", "is_fitted", "n_stages", "get_stage_coeffs",
                      "get_stage_partition_ids", "apply_stage", "__repr__"]


@pytest.mark.parametrize(("cls", "members"), [(CppTessalRegressor, REGRESSOR_MEMBERS),
                                               (CppTessalClassifier, CLASSIFIER_MEMBERS)])
def test_members_in_registration_order(cls, members):
    own = [name for name in vars(cls) if name in set(REGRESSOR_MEMBERS + CLASSIFIER_MEMBERS)]
    assert own == members


def test_classes_are_unrelated_and_classifier_has_no_intercept():
    assert not issubclass(CppTessalRegressor, CppTessalClassifier)
    assert not issubclass(CppTessalClassifier, CppTessalRegressor)
    assert CppTessalRegressor.__mro__[1] is CppTessalClassifier.__mro__[1]  # only pybind11's base
    assert len(CppTessalRegressor.__mro__) == 3
    assert not hasattr(CppTessalClassifier, "intercept")
    assert not hasattr(CppTessalClassifier(), "intercept")


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_signatures_and_docstrings(cls):
    name = cls.__name__
    self_ = f"self: _tessal_cpp.{name}"
    assert cls.__init__.__doc__ == f"__init__({self_}, cfg: _tessal_cpp.TessalConfig = {DEFAULT_CFG}) -> None\n"
    fit_doc = ("Fit the boosted partition-local Ridge model." if cls is CppTessalRegressor
               else "Fit the boosted logistic classifier (y must be 0/1 float).")
    assert cls.fit.__doc__ == f"fit({self_}, X: {X_HINT}, y: {Y_HINT}) -> _tessal_cpp.{name}\n\n{fit_doc}\n"
    predict_doc = ("Predict continuous values. Returns ndarray (n,)." if cls is CppTessalRegressor
                   else "Predict 0/1 labels. Returns ndarray (n,).")
    assert cls.predict.__doc__.startswith(f"predict({self_}, X: {X_HINT}) -> ")
    assert cls.predict.__doc__.endswith(f"\n\n{predict_doc}\n")
    assert cls.is_fitted.__doc__ == f"is_fitted({self_}) -> bool\n"
    assert cls.n_stages.__doc__ == f"n_stages({self_}) -> int\n"
    idx = "stage_idx: typing.SupportsInt | typing.SupportsIndex"
    assert cls.get_stage_coeffs.__doc__ == (
        f"get_stage_coeffs({self_}, {idx}) -> list[_tessal_cpp.PartitionCoeffs]\n")
    assert cls.get_stage_partition_ids.__doc__ == f"get_stage_partition_ids({self_}, {idx}) -> list[int]\n"
    assert cls.apply_stage.__doc__ == f"apply_stage({self_}, {idx}, X: {X_HINT}) -> list[int]\n"
    assert cls.__repr__.__doc__ == f"__repr__({self_}) -> str\n"


def test_regressor_intercept_and_classifier_proba_docstrings():
    assert CppTessalRegressor.intercept.__doc__ == "intercept(self: _tessal_cpp.CppTessalRegressor) -> float\n"
    assert CppTessalClassifier.predict_proba.__doc__.endswith(
        "\n\nPredict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,).\n")


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_n_threads_is_a_runtime_setting_outside_the_configuration(cls, regression_data, classification_data):
    name = cls.__name__
    prop = vars(cls)["n_threads"]
    assert prop.fget.__doc__ == f"(self: _tessal_cpp.{name}) -> int\n"
    assert prop.fset.__doc__ == f"(self: _tessal_cpp.{name}, arg0: typing.SupportsInt | typing.SupportsIndex) -> None\n"
    assert prop.__doc__.startswith("Worker threads for fit and prediction")
    assert not hasattr(TessalConfig(), "n_threads")
    est = cls(config(n_rounds=2))
    for value, stored in [(3, 3), (np.int64(2), 2), (0, 1), (-4, 1), (1, 1)]:
        est.n_threads = value
        assert est.n_threads == stored and type(est.n_threads) is int
    for bad in (2.5, None, "2", 2**31):
        with pytest.raises(TypeError):
            est.n_threads = bad
        assert est.n_threads == 1
    # Kept across fits, and never saved: the model bytes do not depend on it.
    X, y = data_for(cls, regression_data, classification_data)
    est.n_threads = 3
    est.fit(X, y)
    assert est.n_threads == 3
    blob = _tessal_ext.dumps(est)
    est.n_threads = 1
    assert _tessal_ext.dumps(est) == blob
    loader = _tessal_ext.loads_regressor if cls is CppTessalRegressor else _tessal_ext.loads_classifier
    assert loader(blob).n_threads == cls().n_threads


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_new_estimator_state_and_repr(cls):
    est = cls()
    assert est.is_fitted() is False
    assert est.n_stages() == 0
    assert repr(est) == f"<{cls.__name__} fitted=False stages=0>"
    if cls is CppTessalRegressor:
        assert est.intercept() == 0.0 and type(est.intercept()) is float


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_returns_the_same_object_and_repr_counts_stages(cls, regression_data, classification_data):
    X, y = data_for(cls, regression_data, classification_data)
    est = cls()
    assert est.fit(X, y) is est
    assert est.fit(X=X, y=y) is est
    assert repr(est) == f"<{cls.__name__} fitted=True stages=20>"
    assert est.n_stages() == 20 and est.is_fitted() is True
    chained = cls(cfg=config(n_rounds=2)).fit(X, y).predict(X)
    assert chained.shape == (300,)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_config_is_copied_at_construction(cls, regression_data, classification_data):
    X, y = data_for(cls, regression_data, classification_data)
    cfg = config(n_rounds=2)
    est = cls(cfg=cfg)
    cfg.n_rounds = 5
    assert est.fit(X, y).n_stages() == 2
    assert cls(cfg).fit(X, y).n_stages() == 5


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize("bad", [None, 5, "cfg"])
def test_cfg_must_be_a_tessal_config(cls, bad):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(bad)


# ---- Array conversion ----------------------------------------------------------------------------------


@pytest.fixture
def integer_data():
    rng = np.random.default_rng(5)
    X_int = rng.integers(-4, 5, size=(200, 3))
    y = (X_int[:, 0] * X_int[:, 1] + X_int[:, 2]).astype(np.float64)
    return X_int, y


def test_equivalent_inputs_give_identical_predictions(integer_data):
    X_int, y = integer_data
    X_f = np.asfortranarray(X_int, dtype=np.float64)
    est = CppTessalRegressor(config(n_rounds=3)).fit(X_f, y)
    expected = est.predict(X_f)
    variants = {
        "c_ordered": np.ascontiguousarray(X_f),
        "int64": X_int,
        "list": X_int.tolist(),
        "float32": X_f.astype(np.float32),
        "f_ordered_column_slice": np.asfortranarray(np.hstack([X_f, X_f]))[:, :3],
        "strided_rows": np.repeat(X_f, 2, axis=0)[::2],
        # Views stepping backwards (X[::-1], np.flipud, X[:, ::-1]) of arrays holding the rows or
        # columns in reverse: the same matrix, which no Eigen view can walk, so it is copied.
        "negative_row_stride": np.ascontiguousarray(X_f[::-1])[::-1],
        "flipud": np.flipud(np.asfortranarray(X_f[::-1])),
        "negative_column_stride": np.ascontiguousarray(X_f[:, ::-1])[:, ::-1],
        "negative_strides_int64": np.ascontiguousarray(X_int[::-1, ::-1])[::-1, ::-1],
    }
    for name, X in variants.items():
        np.testing.assert_array_equal(est.predict(X), expected, err_msg=name)
        np.testing.assert_array_equal(CppTessalRegressor(config(n_rounds=3)).fit(X, y).predict(X_f), expected,
                                      err_msg=name)
    reversed_y = np.ascontiguousarray(y[::-1])[::-1]
    np.testing.assert_array_equal(CppTessalRegressor(config(n_rounds=3)).fit(X_f, reversed_y).predict(X_f), expected)
    classifier = CppTessalClassifier(config(n_rounds=3)).fit(X_f, (y > 0).astype(float))
    for name in ("negative_row_stride", "negative_column_stride"):
        X = variants[name]
        np.testing.assert_array_equal(classifier.predict_proba(X), classifier.predict_proba(X_f), err_msg=name)
        np.testing.assert_array_equal(classifier.predict(X), classifier.predict(X_f), err_msg=name)
        assert est.apply_stage(2, X) == est.apply_stage(2, X_f), name


def test_one_dimensional_x_is_one_column():
    x = np.linspace(-2, 2, 120)
    y = np.sin(2 * x)
    a = CppTessalRegressor(config(n_rounds=3)).fit(x, y)
    b = CppTessalRegressor(config(n_rounds=3)).fit(x[:, None], y)
    np.testing.assert_array_equal(a.predict(x), b.predict(x[:, None]))
    assert a.predict(x).shape == (120,)
    assert len(a.get_stage_coeffs(0)[0].coef) == 1


@pytest.mark.parametrize("bad_x", [np.zeros((4, 3, 2)), 3.0, np.float64(1.0), [["a", "b"], ["c", "d"]], None],
                         ids=["3d", "scalar", "numpy_scalar", "strings", "none"])
def test_unconvertible_x_raises_type_error(bad_x, regression_data):
    X, y = regression_data
    est = CppTessalRegressor(config(n_rounds=1)).fit(X, y)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        est.predict(bad_x)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CppTessalRegressor().fit(bad_x, y[:4])


def test_y_accepts_column_vectors_and_lists_but_not_rows(regression_data):
    X, y = regression_data
    expected = CppTessalRegressor(config(n_rounds=2)).fit(X, y).predict(X)
    variants = {"column": y[:, None], "list": y.tolist(), "strided": np.repeat(y, 2)[::2],
                "c_ordered_column": np.ascontiguousarray(y[:, None])}
    for name, y_variant in variants.items():
        got = CppTessalRegressor(config(n_rounds=2)).fit(X, y_variant).predict(X)
        np.testing.assert_array_equal(got, expected, err_msg=name)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CppTessalRegressor().fit(X, y[None, :])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CppTessalRegressor().fit(X, np.stack([y, y], axis=1))


def test_predict_returns_a_fresh_one_dimensional_float64_array(regression_data):
    X, y = regression_data
    est = CppTessalRegressor(config(n_rounds=2)).fit(X, y)
    first = est.predict(X[:7])
    assert type(first) is np.ndarray and first.shape == (7,) and first.dtype == np.float64
    assert first.flags.writeable
    first[:] = 0.0
    assert not np.array_equal(est.predict(X[:7]), first)
    assert est.predict(np.empty((0, 3))).shape == (0,)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_stage_index_conversion_and_range(cls, regression_data, classification_data):
    X, y = data_for(cls, regression_data, classification_data)
    est = cls(config(n_rounds=3)).fit(X, y)
    for method in (est.get_stage_coeffs, est.get_stage_partition_ids):
        for bad in (1.0, "0", None):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                method(bad)
        with pytest.raises(TypeError):
            method(2**31)
        for out in (-1, 3, -(2**31)):
            with pytest.raises(IndexError, match="^stage_idx out of range$"):
                method(out)
        assert comparable(method(np.int64(2))) == comparable(method(2))
        assert comparable(method(stage_idx=1)) == comparable(method(1))
    with pytest.raises(IndexError, match="^stage_idx out of range$"):
        est.apply_stage(3, X)
    with pytest.raises(TypeError):
        est.apply_stage(0.0, X)


# ---- Results and inspection ----------------------------------------------------------------------------


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_inspection_lists(cls, regression_data, classification_data, new_rows):
    X, y = data_for(cls, regression_data, classification_data)
    est = cls(config(n_rounds=3)).fit(X, y)
    for k in range(3):
        ids = est.get_stage_partition_ids(k)
        assert type(ids) is list and len(ids) == 300 and all(type(i) is int for i in ids)
        coeffs = est.get_stage_coeffs(k)
        assert [pc.partition_id for pc in coeffs] == sorted(set(ids))
        assert [pc.n_samples for pc in coeffs] == [ids.count(pc.partition_id) for pc in coeffs]
        assert est.apply_stage(k, X) == ids
        assert est.apply_stage(stage_idx=k, X=new_rows) == est.apply_stage(k, np.ascontiguousarray(new_rows))
        assert len(est.apply_stage(k, new_rows)) == 150


def test_unfitted_estimators_refuse_prediction_and_have_no_stages(regression_data):
    X, _ = regression_data
    for est in (CppTessalRegressor(), CppTessalClassifier()):
        with pytest.raises(RuntimeError, match="^model not fitted$"):
            est.predict(X)
        with pytest.raises(IndexError, match="^stage_idx out of range$"):
            est.get_stage_coeffs(0)
        with pytest.raises(IndexError, match="^stage_idx out of range$"):
            est.apply_stage(0, X)
    with pytest.raises(RuntimeError, match="^model not fitted$"):
        CppTessalClassifier().predict_proba(X)


@pytest.mark.parametrize(
    ("X", "y", "message"),
    [
        (np.ones((1, 3)), np.ones(1), "Need at least 2 samples"),
        (np.ones((5, 0)), np.ones(5), "Need at least 1 feature"),
        (np.ones((5, 2)), np.ones(4), "y has 4 entries but X has 5 rows"),
        # NaN in X is a missing value (test_missing_values.py); infinity is refused.
        (np.array([[1.0, 2.0], [np.inf, 1.0], [0.0, 3.0]]), np.ones(3), "X contains infinity"),
        (np.ones((3, 2)), np.array([1.0, np.inf, 0.0]), "y contains NaN or infinity"),
    ],
    ids=["one_row", "no_feature", "y_length", "inf_x", "inf_y"],
)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_invalid_fit_input_raises_value_error_and_changes_nothing(cls, X, y, message, regression_data):
    X0, y0 = regression_data
    est = cls(config(n_rounds=2)).fit(X0, (y0 > 0).astype(float))
    before = est.predict(X0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        est.fit(X, y)
    np.testing.assert_array_equal(est.predict(X0), before)
    assert repr(est) == f"<{cls.__name__} fitted=True stages=2>"
    fresh = cls(config(n_rounds=0))
    with pytest.raises(ValueError, match=f"^{message}$"):
        fresh.fit(X, y)
    assert fresh.is_fitted() is False


def test_column_count_is_checked_at_prediction(regression_data):
    X, y = regression_data
    est = CppTessalRegressor(config(n_rounds=2)).fit(X, y)
    with pytest.raises(ValueError, match="^X has 2 columns but the model was fitted with 3$"):
        est.predict(X[:, :2])
    with pytest.raises(ValueError, match="^X has 1 columns but the model was fitted with 3$"):
        est.apply_stage(0, X[:, 0])
    clf = CppTessalClassifier(config(n_rounds=1)).fit(X, (y > 0).astype(float))
    with pytest.raises(ValueError, match="^X has 4 columns"):
        clf.predict_proba(np.ones((2, 4)))


def test_refit_replaces_the_model_and_keeps_handed_out_objects(regression_data, new_rows):
    X, y = regression_data
    est = CppTessalRegressor(config(n_rounds=2))
    est.fit(X, y)
    coeffs = est.get_stage_coeffs(0)
    ids = est.get_stage_partition_ids(0)
    pred = est.predict(new_rows)
    snapshot = [(pc.partition_id, pc.coef, pc.intercept) for pc in coeffs]
    est.fit(new_rows, new_rows[:, 0])
    assert len(est.get_stage_partition_ids(0)) == 150
    assert [(pc.partition_id, pc.coef, pc.intercept) for pc in coeffs] == snapshot
    assert len(ids) == 300
    assert not np.array_equal(est.predict(new_rows), pred)
    np.testing.assert_array_equal(CppTessalRegressor(config(n_rounds=2)).fit(new_rows, new_rows[:, 0])
                                  .predict(X), est.predict(X))


# ---- Interruption and the strong guarantee ---------------------------------------------------------------


def test_sigint_style_interrupt_aborts_fit_and_leaves_the_estimator_unchanged(interrupted_after):
    """A KeyboardInterrupt raised by a signal handler during fit reaches Python between rounds;
    the estimator keeps its previous fit bit for bit."""
    rng = np.random.default_rng(11)
    X_small = np.asfortranarray(rng.normal(size=(20, 2)))
    X_big = np.asfortranarray(rng.normal(size=(30000, 4)))
    cfg = config(n_rounds=2000)
    est = CppTessalRegressor(cfg).fit(X_small, X_small[:, 0])  # quick: tiny data
    before = est.predict(X_small)
    ids_before = est.get_stage_partition_ids(1999)

    # ~2000 rounds of about a millisecond each (a fit of seconds): the first alarm comes after 0.2 s.
    interrupted_after(0.2, lambda: est.fit(X_big, X_big[:, 0] * X_big[:, 1]))
    np.testing.assert_array_equal(est.predict(X_small), before)
    assert est.get_stage_partition_ids(1999) == ids_before
    assert repr(est) == "<CppTessalRegressor fitted=True stages=2000>"

    unfitted = CppTessalClassifier(cfg)
    interrupted_after(0.1, lambda: unfitted.fit(X_big, (X_big[:, 0] > 0).astype(float)))
    assert repr(unfitted) == "<CppTessalClassifier fitted=False stages=0>"


# Calls that would run for minutes, or forever, unless Ctrl-C stops them inside a round.
ENDLESS_FITS = [
    ("partition inner rounds", {"n_rounds": 1, "partition_inner_rounds": 2**31 - 1}),
    ("inner partitioners", {"n_rounds": 1, "quarn_inner_rounds": 10**6, "quarn_n_partitions": 2}),
    ("rounds", {"n_rounds": 2**31 - 1}),
]


@pytest.mark.parametrize("desc, fields", ENDLESS_FITS, ids=[e[0] for e in ENDLESS_FITS])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_ctrl_c_stops_an_endless_fit_and_keeps_the_previous_model(desc, fields, n_threads, interrupted_after):
    rng = np.random.default_rng(12)
    X = np.asfortranarray(rng.normal(size=(400, 3)))
    y = X[:, 0] * X[:, 1]
    est = CppTessalRegressor(config(n_rounds=2)).fit(X, y)
    before = est.predict(X)
    endless = CppTessalRegressor(config(**fields))
    endless.n_threads = n_threads
    # No timing assertion: the test only needs the call to end (a hang would time the run out).
    interrupted_after(0.2, lambda: endless.fit(X, y))
    assert not endless.is_fitted()
    np.testing.assert_array_equal(est.predict(X), before)


def test_ctrl_c_stops_a_long_prediction(interrupted_after):
    rng = np.random.default_rng(13)
    X = np.asfortranarray(rng.normal(size=(2000, 3)))
    est = CppTessalRegressor(config(n_rounds=300)).fit(X, X[:, 0])
    X_big = np.asfortranarray(rng.normal(size=(400_000, 3)))
    interrupted_after(0.05, lambda: est.predict(X_big))
    assert est.predict(X[:5]).shape == (5,)


def test_failing_refit_with_too_many_combined_partitions_leaves_predictions_bit_identical():
    rng = np.random.default_rng(4)
    cfg = config(n_rounds=2, quarn_inner_rounds=40, quarn_n_partitions=4, quarn_min_samples_leaf=20)
    X_small = np.asfortranarray(rng.normal(size=(30, 3)))  # below 2 x 20 rows: one partition each
    est = CppTessalRegressor(cfg).fit(X_small, X_small[:, 0])
    before = est.predict(X_small)
    X_big = np.asfortranarray(rng.normal(size=(1000, 3)))
    with pytest.raises(ValueError, match="^combined partition ids overflow 32 bits$"):
        est.fit(X_big, X_big[:, 0] * X_big[:, 1])
    np.testing.assert_array_equal(est.predict(X_small), before)


def test_negative_round_count_fails_without_fitting(regression_data):
    X, y = regression_data
    est = CppTessalRegressor(config(n_rounds=-1))
    with pytest.raises(ValueError):  # std::length_error is a std::logic_error: ValueError in pybind11
        est.fit(X, y)
    assert est.is_fitted() is False and est.intercept() == 0.0


# ---- End-to-end identities against scikit-learn -----------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.5, 4.0])
def test_one_full_step_is_start_plus_sklearn_ridge_per_partition(regression_data, alpha):
    X, y = regression_data
    est = CppTessalRegressor(config(n_rounds=1, learning_rate=1.0, min_samples_partition=1, alpha=alpha)).fit(X, y)
    f0 = est.intercept()
    assert f0 == pytest.approx(y.mean(), abs=1e-15)
    pred = est.predict(X)
    coeffs = {pc.partition_id: pc for pc in est.get_stage_coeffs(0)}
    groups = rows_by_partition(est.get_stage_partition_ids(0))
    assert len(groups) > 1
    for pid, rows in groups.items():
        ridge = Ridge(alpha=alpha, fit_intercept=True, solver="cholesky").fit(X[rows], y[rows] - f0)
        np.testing.assert_allclose(pred[rows], f0 + ridge.predict(X[rows]), rtol=0, atol=1e-10)
        np.testing.assert_allclose(coeffs[pid].coef, ridge.coef_, rtol=0, atol=1e-10)
        assert coeffs[pid].intercept == pytest.approx(ridge.intercept_, abs=1e-10)
        assert coeffs[pid].n_samples == len(rows)


def test_one_full_step_with_lasso_matches_sklearn_lasso(regression_data):
    # fit_lasso minimises (1/2) sum r^2 + alpha |b|_1; sklearn's Lasso minimises
    # (1/(2 n)) sum r^2 + a |b|_1, so a = alpha / n_u for a partition of n_u unit-weight rows.
    X, y = regression_data
    alpha = 3.0
    est = CppTessalRegressor(config(n_rounds=1, learning_rate=1.0, min_samples_partition=1, alpha=alpha,
                                    base_learner="lasso")).fit(X, y)
    f0 = est.intercept()
    coeffs = {pc.partition_id: pc for pc in est.get_stage_coeffs(0)}
    for pid, rows in rows_by_partition(est.get_stage_partition_ids(0)).items():
        lasso = Lasso(alpha=alpha / len(rows), tol=1e-12, max_iter=1_000_000).fit(X[rows], y[rows] - f0)
        np.testing.assert_allclose(coeffs[pid].coef, lasso.coef_, rtol=0, atol=1e-5)
        assert coeffs[pid].intercept == pytest.approx(lasso.intercept_, abs=1e-5)


def test_classifier_stages_are_weighted_sklearn_ridge_fits_of_the_gradient(classification_data):
    X, y = classification_data
    cfg = config(n_rounds=2, learning_rate=1.0, min_samples_partition=1, alpha=2.0)
    clf = CppTessalClassifier(cfg).fit(X, y)
    p = CppTessalClassifier(config(n_rounds=1, learning_rate=1.0, min_samples_partition=1, alpha=2.0)) \
        .fit(X, y).predict_proba(X)  # the score before round 1, through the logistic function
    r, w = y - p, p * (1.0 - p)
    assert np.ptp(w) > 0.01
    coeffs = {pc.partition_id: pc for pc in clf.get_stage_coeffs(1)}
    for pid, rows in rows_by_partition(clf.get_stage_partition_ids(1)).items():
        ridge = Ridge(alpha=2.0, solver="cholesky").fit(X[rows], r[rows], sample_weight=w[rows])
        np.testing.assert_allclose(coeffs[pid].coef, ridge.coef_, rtol=0, atol=1e-9)
        assert coeffs[pid].intercept == pytest.approx(ridge.intercept_, abs=1e-9)


@pytest.mark.parametrize(("labels", "start"), [([0, 0, 0, 0], -4.0), ([1, 1, 1, 1], 4.0),
                                               ([1, 0, 0, 0], math.log(1 / 3)), ([1, 0, 1, 0], 0.0)])
def test_classifier_starts_from_clamped_log_odds(labels, start):
    X = np.arange(8.0).reshape(4, 2)
    clf = CppTessalClassifier(config(n_rounds=0)).fit(X, np.array(labels, dtype=float))
    np.testing.assert_array_equal(clf.predict_proba(X), np.full(4, 1.0 / (1.0 + math.exp(-start))))
    np.testing.assert_array_equal(clf.predict(X), np.full(4, 1.0 if start >= 0.0 else 0.0))


def test_classifier_labels_follow_probabilities(classification_data, new_rows):
    X, y = classification_data
    clf = CppTessalClassifier().fit(X, y)
    for rows in (X, new_rows):
        proba = clf.predict_proba(rows)
        labels = clf.predict(rows)
        assert labels.dtype == np.float64 and set(np.unique(labels)) <= {0.0, 1.0}
        assert np.all((proba > 0.0) & (proba < 1.0))
        clear = np.abs(proba - 0.5) > 1e-12
        np.testing.assert_array_equal(labels[clear], (proba[clear] > 0.5).astype(float))
    assert np.mean(clf.predict(X) == y) > 0.8
    assert len(np.unique(clf.predict(new_rows))) == 2
