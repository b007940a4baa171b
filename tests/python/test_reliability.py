"""Bad input gets a clear error and a previously fitted model survives it bit for bit."""

import numpy as np
import pytest

import _tessal_cpp as tc


def _cfg(**fields):
    cfg = tc.TessalConfig()
    cfg.n_rounds = 3
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 4))
    y = X[:, 0] * X[:, 1] + 0.1 * rng.normal(size=120)
    return X, y


def _with(X, i, j, value):
    X = X.copy()
    X[i, j] = value
    return X


# (description, call(model, X, y), exception type, message fragment)
BAD_INPUTS = [
    ("y too short", lambda m, X, y: m.fit(X, y[:-1]), ValueError, "y has 119 entries but X has 120 rows"),
    ("y too long", lambda m, X, y: m.fit(X, np.r_[y, 0.0]), ValueError, "y has 121 entries but X has 120 rows"),
    # NaN in X is a missing value (test_missing_values.py); infinity is refused.
    ("inf in X", lambda m, X, y: m.fit(_with(X, 0, 0, -np.inf), y), ValueError, "X contains infinity"),
    ("NaN in y", lambda m, X, y: m.fit(X, np.where(np.arange(120) == 7, np.nan, y)), ValueError,
     "y contains NaN or infinity"),
    ("huge X", lambda m, X, y: m.fit(_with(X, 2, 2, 1e300), y), ValueError,
     "X contains values of magnitude 1e100 or more"),
    ("huge y", lambda m, X, y: m.fit(X, np.where(np.arange(120) == 9, -1e120, y)), ValueError,
     "y contains values of magnitude 1e100 or more"),
    ("one row", lambda m, X, y: m.fit(X[:1], y[:1]), ValueError, "Need at least 2 samples"),
    ("no column", lambda m, X, y: m.fit(np.empty((120, 0)), y), ValueError, "Need at least 1 feature"),
    ("predict, too few columns", lambda m, X, y: m.predict(X[:, :3]), ValueError,
     "X has 3 columns but the model was fitted with 4"),
    ("predict, too many columns", lambda m, X, y: m.predict(np.c_[X, X[:, 0]]), ValueError,
     "X has 5 columns but the model was fitted with 4"),
    ("apply_stage, wrong columns", lambda m, X, y: m.apply_stage(0, X[:, :2]), ValueError,
     "X has 2 columns but the model was fitted with 4"),
    ("stage index", lambda m, X, y: m.get_stage_coeffs(3), IndexError, "stage_idx out of range"),
]


# Finite input that overflows inside the fit: (description, configuration fields, data, estimators).
def _overflow_data(kind):
    rng = np.random.default_rng(0)
    if kind == "wide":  # more columns than rows, at 1e30
        X = rng.normal(size=(5, 8)) * 1e30
        return X, rng.normal(size=5)
    X = rng.normal(size=(300, 3))
    return X, X[:, 0] + rng.normal(size=300)


OVERFLOWS = [
    ("huge learning rate", {"learning_rate": 1e300}, "plain", (tc.CppTessalRegressor,)),
]


@pytest.mark.parametrize("desc, fields, kind, estimators", OVERFLOWS, ids=[o[0] for o in OVERFLOWS])
def test_overflow_inside_the_fit_is_an_error_not_a_nan_model(desc, fields, kind, estimators):
    X, y = _overflow_data(kind)
    for estimator in estimators:
        target = (y > np.median(y)).astype(float) if estimator is tc.CppTessalClassifier else y
        model = estimator(_cfg(**dict(fields, n_rounds=20)))
        with pytest.raises(ValueError, match="the fit overflowed: round [0-9]+ produced non-finite"):
            model.fit(X, target)
        assert not model.is_fitted()


def test_huge_finite_data_fits_as_at_unit_scale():
    # More columns than rows at 1e30: the local fits' centred moments stay finite, so the fit is
    # the unit-scale fit's (the trees whiten X, and each local model's slopes scale by 1e-30), up
    # to the 1e-8 ridge "ols" adds, which weighs 1e60 times less against the huge Gram matrix.
    X, y = _overflow_data("wide")
    cfg = _cfg(base_learner="ols", min_samples_partition=1, n_rounds=20)
    unit = tc.CppTessalRegressor(cfg).fit(X / 1e30, y).predict(X / 1e30)
    huge = tc.CppTessalRegressor(cfg).fit(X, y).predict(X)
    np.testing.assert_allclose(huge, unit, rtol=1e-6)


@pytest.mark.parametrize("estimator", [tc.CppTessalRegressor, tc.CppTessalClassifier])
@pytest.mark.parametrize("desc, call, exc, fragment", BAD_INPUTS, ids=[b[0] for b in BAD_INPUTS])
def test_bad_input_is_rejected_and_model_survives(data, estimator, desc, call, exc, fragment):
    X, y = data
    target = (y > np.median(y)).astype(float) if estimator is tc.CppTessalClassifier else y
    model = estimator(_cfg()).fit(X, target)
    before = model.predict(X)
    with pytest.raises(exc, match=fragment):
        call(model, X, target)
    assert model.is_fitted()
    assert model.n_stages() == 3
    np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize("fields, exc, fragment", [
    ({"n_rounds": -1}, ValueError, "vector::reserve"),
    ({"quarn_inner_rounds": -2}, ValueError, "vector::reserve"),
    # 7 partitioners of up to 40 partitions each: 40**7 combined ids do not fit in 32 bits.
    ({"quarn_inner_rounds": 7, "quarn_n_partitions": 40, "quarn_min_samples_leaf": 3}, ValueError,
     "combined partition ids overflow 32 bits"),
])
def test_bad_configuration_keeps_previous_model(data, fields, exc, fragment):
    X, y = data
    model = tc.CppTessalRegressor(_cfg()).fit(X, y)
    before = model.predict(X)
    failing = _cfg(**fields)
    # A second estimator with the bad configuration fails without becoming fitted ...
    fresh = tc.CppTessalRegressor(failing)
    with pytest.raises(exc, match=fragment):
        fresh.fit(X, y)
    assert not fresh.is_fitted() and fresh.n_stages() == 0 and fresh.intercept() == 0.0
    # ... and the fitted one is untouched by it.
    np.testing.assert_array_equal(model.predict(X), before)


def test_repeated_fits_are_bit_identical(data):
    X, y = data
    cfg = _cfg(n_rounds=5, quarn_inner_rounds=2, use_coop_weights=True, use_t_feature=True, refit_interval=2)
    a = tc.CppTessalRegressor(cfg).fit(X, y).predict(X)
    b = tc.CppTessalRegressor(cfg).fit(X, y).predict(X)
    np.testing.assert_array_equal(a, b)


def test_prediction_on_non_finite_rows_is_defined(data):
    # NaN goes to each split's side for missing values: prediction does not fail and stays deterministic.
    X, y = data
    model = tc.CppTessalRegressor(_cfg()).fit(X, y)
    Xq = _with(X[:5], 0, 0, np.nan)
    p1, p2 = model.predict(Xq), model.predict(Xq)
    np.testing.assert_array_equal(p1, p2)
    np.testing.assert_array_equal(p1[1:], model.predict(X[1:5]))


def test_prediction_that_overflows_on_a_finite_row_is_an_error():
    # Slopes near 5 on x0: a finite x0 of +-1e308 has no finite score. A row holding NaN reads it
    # as a fill value and gets a finite score; the other rows are unaffected.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 3))
    y = 5.0 * X[:, 0] + 0.1 * rng.normal(size=300)
    model = tc.CppTessalRegressor(_cfg(n_rounds=5, learning_rate=1.0)).fit(X, y)
    for value in (1e308, -1e308):
        far = X[:3].copy()
        far[1, 0] = value
        with pytest.raises(ValueError, match="the prediction overflowed: row 1 is finite but its score is not"):
            model.predict(far)
    with_nan = X[:3].copy()
    with_nan[2, 1] = np.nan
    scores = model.predict(with_nan)
    assert np.isfinite(scores).all()
    np.testing.assert_array_equal(scores[:2], model.predict(X[:2]))
