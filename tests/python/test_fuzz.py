"""Property-based fuzzing of fit -> predict -> inspect over random shapes, configurations and
adversarial columns. Allowed outcomes: finite scores, or one of the documented exceptions.

The number of examples comes from the hypothesis profile: "ci" (default, bounded so it also runs
under the sanitizer build) or "long" (HYPOTHESIS_PROFILE=long, thousands of examples).
"""

import os

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, event, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import _tessal_cpp as tc  # noqa: E402

settings.register_profile("ci", max_examples=40, deadline=None, derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("long", max_examples=20000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

# Documented ValueError texts a random but type-correct call may legitimately produce.
DOCUMENTED = (
    "Need at least 2 samples",
    "combined partition ids overflow 32 bits",
    "contains values of magnitude",
    "the fit overflowed",
)

COLUMN_KINDS = ["normal", "constant", "two_valued", "duplicate", "tiny", "levels"]


@st.composite
def datasets(draw):
    n = draw(st.integers(2, 300))
    d = draw(st.integers(1, 12))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    huge_column = draw(st.integers(0, 4 * d))  # one column in about four examples is huge (1e300)
    for j in range(d):
        kind = "huge" if j == huge_column else draw(st.sampled_from(COLUMN_KINDS))
        if kind == "constant":
            X[:, j] = draw(st.sampled_from([0.0, 1.0, -3.5]))
        elif kind == "two_valued":
            X[:, j] = rng.integers(0, 2, size=n).astype(float)
        elif kind == "duplicate" and j > 0:
            X[:, j] = X[:, j - 1]
        elif kind == "huge":
            X[:, j] *= 1e300
        elif kind == "tiny":
            X[:, j] *= 1e-300
        elif kind == "levels":
            X[:, j] = rng.integers(0, 4, size=n).astype(float)
    if draw(st.booleans()) and n > 3:  # duplicate rows
        X[n // 2:] = X[: n - n // 2]
    y = np.sin(X[:, 0] if np.all(np.isfinite(X[:, 0])) else 0.0) + rng.normal(size=n)
    return X, y


@st.composite
def configs(draw):
    cfg = tc.TessalConfig()
    cfg.n_rounds = draw(st.integers(0, 4))
    cfg.learning_rate = draw(st.sampled_from([0.1, 0.5, 1.0]))
    cfg.y_weight = draw(st.sampled_from([0.0, 0.5, 1.0]))
    cfg.quarn_model = draw(st.sampled_from(["quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm", "other"]))
    cfg.base_learner = draw(st.sampled_from(["ridge", "lasso", "ols", "something"]))
    cfg.alpha = draw(st.sampled_from([0.0, 1e-3, 1.0, 100.0]))
    cfg.min_samples_partition = draw(st.integers(1, 10))
    cfg.refit_interval = draw(st.integers(-1, 3))
    cfg.quarn_inner_rounds = draw(st.integers(0, 3))
    cfg.partition_inner_rounds = draw(st.integers(0, 2))
    cfg.use_coop_weights = draw(st.booleans())
    cfg.use_t_feature = draw(st.booleans())
    cfg.quarn_n_partitions = draw(st.sampled_from([-1, 1, 2, 7]))
    cfg.quarn_min_samples_leaf = draw(st.sampled_from([-1, 1, 3, 10]))
    return cfg


def _check_inspection(model, X):
    n = X.shape[0]
    for k in range(model.n_stages()):
        ids = model.get_stage_partition_ids(k)
        coeffs = model.get_stage_coeffs(k)
        assert len(ids) == n
        assert sorted(set(ids)) == [c.partition_id for c in coeffs]
        assert sum(c.n_samples for c in coeffs) == n
        assert len(model.apply_stage(k, X)) == n


@given(data=datasets(), cfg=configs(), classify=st.booleans())
def test_fit_predict_inspect(data, cfg, classify):
    X, y = data
    if classify:
        model, target = tc.CppTessalClassifier(cfg), (y > np.median(y)).astype(float)
    else:
        model, target = tc.CppTessalRegressor(cfg), y
    try:
        model.fit(X, target)
    except ValueError as err:
        assert any(text in str(err) for text in DOCUMENTED), str(err)
        assert not model.is_fitted()
        event(f"rejected: {next(text for text in DOCUMENTED if text in str(err))}")
        return
    event("fitted")
    scores = model.predict(X)
    assert scores.shape == (X.shape[0],)
    assert np.all(np.isfinite(scores))
    if classify:
        proba = model.predict_proba(X)
        assert np.all((proba >= 0) & (proba <= 1))
    _check_inspection(model, X)
