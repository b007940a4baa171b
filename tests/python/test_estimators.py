"""scikit-learn conformance and the scikit-learn surface of TessalRegressor / TessalClassifier."""

import numpy as np

from tessal import _tessal_ext
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils.estimator_checks import parametrize_with_checks

import _tessal_cpp
from tessal import StageSummary, TessalClassifier, TessalRegressor, _fitting, _params, _tessal_ext


@parametrize_with_checks([TessalRegressor(), TessalClassifier()])
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 3))
    y = 2.0 * X[:, 0] - X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=300)
    return X, y


ENGINE_CONFIGS = [
    {},
    {"n_rounds": 7, "learning_rate": 0.3, "y_weight": 0.2, "alpha": 0.01},
    {"quarn_n_partitions": 6, "quarn_min_samples_leaf": 15, "min_samples_partition": 20},
    {"base_learner": "lasso", "partition_inner_rounds": 2, "quarn_inner_rounds": 2},
    {"refit_interval": 3, "quarn_model": "fast_kelm", "use_coop_weights": True, "use_t_feature": True},
]


def engine_config(params):
    cfg = _tessal_cpp.TessalConfig()
    for name, value in params.items():
        setattr(cfg, name, value)
    return cfg


# Package parameters that give the engine configuration's own defaults (the package's defaults
# size partitions from the data, grow trees on the residuals and stop early).
WRITTEN = {"n_rounds": 20, "y_weight": 0.5, "quarn_n_partitions": -1, "quarn_min_samples_leaf": -1,
           "partition_target": "deviation", "early_stopping": False}


@pytest.mark.parametrize("params", ENGINE_CONFIGS)
def test_every_parameter_reaches_the_engine(data, params):
    # The wrapper must give exactly the engine's results for the same configuration; a parameter
    # dropped or routed to the wrong field changes at least one of these cases.
    X, y = data
    params_package = {**WRITTEN, **params}
    expected = _tessal_cpp.CppTessalRegressor(engine_config(params)).fit(X, y).predict(X)
    np.testing.assert_array_equal(TessalRegressor(**params_package).fit(X, y).predict(X), expected)
    labels = (y > 0).astype(float)
    engine = _tessal_cpp.CppTessalClassifier(engine_config(params)).fit(X, labels)
    clf = TessalClassifier(**params_package).fit(X, np.where(y > 0, "pos", "neg"))
    np.testing.assert_array_equal(clf.predict_proba(X)[:, 1], engine.predict_proba(X))


def _engine_default(field):
    """The default the engine's own records give ``field``: a TessalConfig field, else a FitSettings one."""
    config = _tessal_cpp.TessalConfig()
    return getattr(config, field) if hasattr(config, field) else getattr(_tessal_ext.FitSettings(), field)


ENGINE_BOUND = [p for p in _params.PARAMETERS if p.goes_to in (_params.CONFIG, _params.OPTIONS, _params.RUN)]


@pytest.mark.parametrize("parameter", ENGINE_BOUND, ids=[p.name for p in ENGINE_BOUND])
def test_the_parameter_table_states_the_engine_defaults_it_departs_from(parameter):
    # Each row states its default once; where the engine's written default differs, the row must
    # name the engine's value and say why. A row claiming "same as the engine" for a value the
    # engine does not hold, or naming a departure that is none, would mislead the docs and the
    # reader of a model file.
    engine = _engine_default(parameter.engine_name or parameter.name)
    package = parameter.check(parameter.default, parameter.name)
    if parameter.why:
        assert engine == parameter.engine_default
        assert package != engine or parameter.name == "n_jobs"  # None: every CPU, which may be 1
    else:
        assert parameter.engine_default is None and package == engine


def test_every_engine_parameter_has_one_home_in_the_package():
    # The engine lists what a model records; each is a parameter of the table (going where the
    # engine keeps it, with the engine's default where the row states one), a setting the package
    # fixes, or one of the sizing switches the partition sizes' "auto" sets. A parameter added to
    # the engine without a home here fails, and so does a row whose stated engine default is stale.
    derived = {"honour_min_leaf", "auto_n_partitions", "auto_min_samples_leaf"}
    fixed = {setting.name: setting for setting in _params.FIXED_SETTINGS}
    engine = _tessal_ext.engine_parameters()
    for entry in engine:
        name = entry["name"]
        if name in fixed:
            assert entry["record"] == "options" and fixed[name].engine_default == entry["default"], name
            continue
        if name in derived:
            continue
        parameter = _params.PARAMETER[name]
        assert parameter.goes_to == entry["record"], name
        assert (parameter.engine_default if parameter.why else parameter.check(parameter.default, name)) == \
            entry["default"], name
    recorded = [entry["name"] for entry in engine if entry["name"] in _params.PARAMETER]
    assert recorded == list(_params.ENGINE_PARAMETERS)


@pytest.mark.parametrize("fixed", _params.FIXED_SETTINGS, ids=[f.name for f in _params.FIXED_SETTINGS])
def test_fixed_settings_reach_the_engine(fixed):
    assert getattr(_tessal_ext.FitSettings(), fixed.name) == fixed.engine_default
    assert getattr(TessalClassifier()._make_settings(), fixed.name) == fixed.value
    # A study may set another value on an instance (benchmarks/ablation.py does).
    other = {False: True, True: False, "forward": "correlation", "correlation": "forward", "per_class": "shared",
             "raw": "standardised"}[fixed.value]
    model = TessalRegressor()
    setattr(model, f"_{fixed.name}", other)
    assert getattr(model._make_settings(), fixed.name) == other


@pytest.mark.parametrize(
    "labels",
    [np.array(["cat", "dog"]), np.array([-1, 1]), np.array([False, True]), np.array([0.0, 2.0]), np.array([3, 7])],
    ids=["str", "signed", "bool", "float", "int"],
)
def test_any_two_labels(data, labels):
    X, y = data
    target = np.where(y > 0, labels[1], labels[0])
    # Without early stopping: its stratified hold-out would draw other rows once the labels swap.
    clf = TessalClassifier(early_stopping=False).fit(X, target)
    np.testing.assert_array_equal(clf.classes_, labels)
    pred = clf.predict(X)
    assert pred.dtype == target.dtype and set(pred) <= set(labels)
    assert clf.score(X, target) > 0.8
    proba = clf.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    raw = clf.decision_function(X)
    np.testing.assert_array_equal(pred, labels[(raw >= 0).astype(int)])
    np.testing.assert_allclose(proba[:, 1], 1.0 / (1.0 + np.exp(-raw)), rtol=1e-15)
    # Encoding is by sorted label: swapping which label is "positive" mirrors the scores.
    swapped = TessalClassifier(early_stopping=False).fit(X, np.where(y > 0, labels[0], labels[1]))
    np.testing.assert_allclose(swapped.predict_proba(X), proba[:, ::-1], atol=1e-12)


@pytest.mark.parametrize(
    "y, match",
    [
        (np.ones(300), "only one class: 1.0"),
        (np.linspace(0, 1, 300), "Unknown label type"),
    ],
)
def test_classifier_target_errors(data, y, match):
    with pytest.raises(ValueError, match=match):
        TessalClassifier().fit(data[0], y)


@pytest.mark.parametrize(
    "params, error, match",
    [
        ({"n_rounds": -1}, ValueError, "n_rounds must be in"),
        ({"n_rounds": 2.0}, TypeError, "n_rounds must be an int"),
        ({"n_rounds": 2**31}, ValueError, "n_rounds must be in"),
        ({"learning_rate": 0.0}, ValueError, "learning_rate"),
        ({"learning_rate": float("nan")}, ValueError, "learning_rate"),
        ({"y_weight": -0.1}, ValueError, "y_weight"),
        ({"alpha": -1.0}, ValueError, "alpha"),
        ({"base_learner": "Ridge"}, ValueError, "base_learner must be one of"),
        ({"quarn_model": "KELM"}, ValueError, "quarn_model must be one of"),
        ({"min_samples_partition": 0}, ValueError, "min_samples_partition"),
        ({"quarn_inner_rounds": -1}, ValueError, "quarn_inner_rounds"),
        ({"use_t_feature": "yes"}, TypeError, "use_t_feature must be a bool"),
        ({"random_state": None}, TypeError, "random_state must be an int"),
        ({"subsample": 0.0}, ValueError, r"^subsample must be a finite number in \(0.0, 1.0\], got 0.0$"),
        ({"subsample": 1.5}, ValueError, r"^subsample must be a finite number in \(0.0, 1.0\], got 1.5$"),
        ({"subsample": float("nan")}, ValueError, r"^subsample must be a finite number in \(0.0, 1.0\], got nan$"),
        ({"subsample": "0.5"}, TypeError, "^subsample must be a float, got str$"),
        ({"local_features": 0}, ValueError, "local_features must be 'auto', 'all' or an int >= 1, got 0"),
        ({"local_features": "every"}, ValueError, "local_features must be 'auto', 'all' or an int >= 1, got 'every'"),
        ({"local_features": True}, ValueError, "local_features must be 'auto', 'all' or an int >= 1, got True"),
        ({"local_features": 2.0}, ValueError, "local_features must be 'auto', 'all' or an int >= 1, got 2.0"),
    ],
)
def test_invalid_parameters_are_reported_at_fit(data, params, error, match):
    model = TessalRegressor(**params)  # never raises: scikit-learn validates at fit
    with pytest.raises(error, match=match):
        model.fit(*data)
    assert not hasattr(model, "n_features_in_")


def test_stage_inspection_is_consistent(data):
    X, y = data
    model = TessalRegressor(n_rounds=4, quarn_inner_rounds=2, use_t_feature=True, early_stopping=False).fit(X, y)
    stages = model.stages_
    assert len(stages) == model.n_stages_ == 4
    # The same fit, keeping the training rows' partition ids (the package's models keep none).
    settings = model._make_settings()
    settings.keep_training_ids = True
    kept = _tessal_ext.fit(settings, "squared_error", X, y)
    np.testing.assert_array_equal(kept.predict_raw(X)[:, 0], model.predict(X))
    for k, stage in enumerate(stages):
        assert isinstance(stage, StageSummary)
        assert stage.coef.shape == (len(stage.partition_id), X.shape[1] + 1)  # + the t feature
        assert stage.n_samples.sum() == len(X)
        assert stage.train_partition_ids is None
        train_ids = kept.training_ids(k, 0)
        np.testing.assert_array_equal(stage.partition_id, np.unique(train_ids))
        np.testing.assert_array_equal(np.bincount(train_ids)[stage.partition_id], stage.n_samples)
        np.testing.assert_array_equal(model.apply_stage(k, X), train_ids)
    with pytest.raises(IndexError, match="stage_idx out of range"):
        model.apply_stage(4, X)
    with pytest.raises(NotFittedError):
        TessalRegressor().stages_
    assert not hasattr(TessalRegressor(), "stages_")


@pytest.mark.parametrize("use_coop_weights", [False, True])
def test_local_slopes_of_a_single_global_model_match_least_squares(data, use_coop_weights):
    # One stage, one partition, learning rate 1 and near-unregularised least squares: the model is
    # F0 + an OLS fit of y - F0, so its slopes everywhere are the OLS coefficients.
    X, y = data
    y = y + 0.5 * X[:, 2]
    model = TessalRegressor(
        n_rounds=1, learning_rate=1.0, base_learner="ols", quarn_n_partitions=1, use_coop_weights=use_coop_weights,
        early_stopping=False,
    ).fit(X, y)
    ols = LinearRegression().fit(X, y)
    np.testing.assert_allclose(model.local_slopes(X[:10]), np.tile(ols.coef_, (10, 1)), rtol=1e-6)
    np.testing.assert_allclose(model.predict(X), ols.predict(X), rtol=1e-6, atol=1e-8)
    shapley = np.abs(ols.coef_ * (X - X.mean(axis=0))).mean(axis=0)
    np.testing.assert_allclose(model.feature_importances_, shapley / shapley.sum(), rtol=1e-6)


def test_feature_importances_single_out_the_used_features():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 5))
    y = 3.0 * X[:, 1] + np.abs(X[:, 3])
    importances = TessalRegressor().fit(X, y).feature_importances_
    assert importances.sum() == pytest.approx(1.0)
    assert set(np.argsort(importances)[-2:]) == {1, 3}


@pytest.mark.parametrize("params", [{}, {"use_coop_weights": True, "quarn_inner_rounds": 2}, {"n_rounds": 0},
                                    {"local_features": 2, "use_coop_weights": True}])
def test_feature_importances_are_the_mean_attribution_of_the_public_local_slopes(params):
    # The engine sums the attributions block by block from the stored training ids; the same
    # numbers follow from routing the rows through local_slopes and averaging with NumPy. More
    # rows than one block, so the blocks' order of summation is checked too.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(9000, 4))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
    model = TessalRegressor(n_rounds=params.pop("n_rounds", 3), early_stopping=False, **params).fit(X, y)
    attribution = np.abs(model.local_slopes(X) * (X - X.mean(axis=0))).mean(axis=0)
    total = attribution.sum()
    expected = attribution / total if total > 0 else attribution
    np.testing.assert_allclose(model.feature_importances_, expected, rtol=1e-12, atol=0)


@pytest.mark.parametrize("local_features", ["auto", 3, 7])
def test_every_feature_is_the_model_of_all_features_bit_for_bit(data, local_features):
    # Three features: "auto" reads every one at this width, and a count of at least three chooses
    # them all. The same model as "all", to the last bit, for regression and classification.
    X, y = data
    params = {"n_rounds": 6, "early_stopping": False, "use_t_feature": True}
    every = TessalRegressor(local_features="all", **params).fit(X, y)
    same = TessalRegressor(local_features=local_features, **params).fit(X, y)
    assert same.predict(X).tobytes() == every.predict(X).tobytes()
    assert same.feature_importances_.tobytes() == every.feature_importances_.tobytes()
    assert all(stage.features.all() for stage in same.stages_)
    labels = np.where(y > 0, "pos", "neg")
    clf = TessalClassifier(local_features=local_features, **params).fit(X, labels)
    every_clf = TessalClassifier(local_features="all", **params).fit(X, labels)
    assert clf.predict_proba(X).tobytes() == every_clf.predict_proba(X).tobytes()


@pytest.fixture(scope="module")
def wide_data():
    # 24 features of which three carry the target, with a bend in one of them.
    rng = np.random.default_rng(11)
    X = rng.normal(size=(1200, 24))
    y = 2.0 * X[:, 4] - 1.5 * X[:, 9] + np.where(X[:, 17] > 0, 2.0, 0.5) * X[:, 17] + 0.1 * rng.normal(size=1200)
    return X, y


@pytest.mark.parametrize("kind", ["regressor", "3 classes"])
def test_chosen_features_shape_stages_slopes_and_importances(wide_data, kind):
    X, y = wide_data
    if kind == "regressor":
        model = TessalRegressor(local_features=3, n_rounds=8, early_stopping=False).fit(X, y)
        stages = [(stage,) for stage in model.stages_]
    else:
        model = TessalClassifier(local_features=3, n_rounds=8, early_stopping=False).fit(X, np.digitize(y, [-1, 1]))
        stages = model.stages_
    slopes = model.local_slopes(X[:50])
    expected = np.zeros_like(slopes)
    for k, tracks in enumerate(stages):
        ids = model.apply_stage(k, X[:50]).reshape(50, -1)
        for track, stage in enumerate(tracks):
            assert stage.features.shape == stage.coef.shape == (len(stage.partition_id), 24)
            # Each model reads three features; the others have coefficient 0.
            np.testing.assert_array_equal(stage.features.sum(axis=1), 3)
            assert not stage.coef[~stage.features].any()
            # Most models read the three that carry the target.
            assert (stage.features[:, [4, 9, 17]].sum(axis=1) == 3).mean() >= 0.5 or k > 2
            rows = np.searchsorted(stage.partition_id, ids[:, track])
            target = expected if slopes.ndim == 2 else expected[:, track]
            target += model.learning_rate * np.where(stage.fallback[rows, None], 0.0, stage.coef[rows])
    # A row's slopes are its partitions' coefficients summed over the stages: 0 for a feature that
    # none of its models read.
    np.testing.assert_allclose(slopes, expected, rtol=1e-12, atol=1e-15)
    importances = model.feature_importances_
    assert set(np.argsort(importances)[-3:]) == {4, 9, 17}


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
def test_memory_order_of_X_changes_no_bit(estimator):
    # A C-ordered X reaches the engine as a strided view, a Fortran-ordered one as a plain one; the
    # fitted model, its importances and its predictions must not tell them apart.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(3000, 5))
    y = X[:, 0] * X[:, 1] + X[:, 2]
    if estimator is TessalClassifier:
        y = (y > 0).astype(int)
    params = {"n_rounds": 4, "use_coop_weights": True, "use_t_feature": True}
    c_model = estimator(**params).fit(np.ascontiguousarray(X), y)
    f_model = estimator(**params).fit(np.asfortranarray(X), y)
    assert _tessal_ext.dumps(c_model._engine) == _tessal_ext.dumps(f_model._engine)
    np.testing.assert_array_equal(c_model.feature_importances_, f_model.feature_importances_, strict=True)
    for X_query in (np.ascontiguousarray(X[:700]), np.asfortranarray(X[:700])):
        np.testing.assert_array_equal(c_model.predict(X_query), f_model.predict(np.asfortranarray(X[:700])))


# Views that step backwards through memory: pybind11 refuses them for the engine's array views,
# so the bindings copy them (in the same row and column order). Each must give the bits of the
# same rows passed as a contiguous array.
NEGATIVE_STRIDES = {
    "X[::-1]": lambda A: A[::-1],
    "flipud": np.flipud,
    "X[:, ::-1]": lambda A: A[:, ::-1],
    "X[::-2, ::-1]": lambda A: A[::-2, ::-1],
}


def _outputs(model, X, y):
    """Every output of a fitted model on the rows X with targets y, by name."""
    out = {"predict": model.predict(X), "score": model.score(X, y), "local_slopes": model.local_slopes(X),
           "apply_stage": model.apply_stage(0, X), "staged_predict": list(model.staged_predict(X))}
    if isinstance(model, TessalClassifier):
        out.update(predict_proba=model.predict_proba(X), decision_function=model.decision_function(X),
                   staged_decision_function=list(model.staged_decision_function(X)))
    return out


def _fitted_bits(model):
    return _tessal_ext.dumps(model._engine), model.feature_importances_.tobytes()


@pytest.fixture(scope="module")
def strided_models(data):
    X, y = data
    return {
        "regressor": TessalRegressor(n_rounds=4, early_stopping=False).fit(X, y),
        "binary": TessalClassifier(n_rounds=4, early_stopping=False).fit(X, y > 0),
        "3 classes": TessalClassifier(n_rounds=4, early_stopping=False).fit(X, np.digitize(y, [-1.0, 1.0])),
    }


def _target(kind, y):
    return {"regressor": y, "binary": y > 0, "3 classes": np.digitize(y, [-1.0, 1.0])}[kind]


def _rows_of(flip, n):
    """The row indices a stride pattern keeps, in its order."""
    return flip(np.arange(n)[:, None])[:, 0]


@pytest.mark.parametrize("pattern", NEGATIVE_STRIDES)
@pytest.mark.parametrize("kind", ["regressor", "binary", "3 classes"])
def test_negative_strides_predict_as_contiguous_rows(data, strided_models, kind, pattern):
    X, y = data
    model = strided_models[kind]
    X_view = NEGATIVE_STRIDES[pattern](X)
    target = _target(kind, y)[_rows_of(NEGATIVE_STRIDES[pattern], len(X))]
    expected = _outputs(model, np.ascontiguousarray(X_view), target)
    got = _outputs(model, X_view, target)
    assert got.keys() == expected.keys()
    for name in expected:
        for a, b in zip(np.atleast_1d(got[name]), np.atleast_1d(expected[name]), strict=True):
            np.testing.assert_array_equal(a, b, err_msg=name, strict=True)


@pytest.mark.parametrize("pattern", NEGATIVE_STRIDES)
@pytest.mark.parametrize(
    "kind, params",
    [("regressor", {"early_stopping": False}), ("regressor", {"early_stopping": True}),
     ("binary", {"early_stopping": False}), ("3 classes", {"early_stopping": False}),
     ("3 classes", {"early_stopping": True})],
    ids=["regressor", "regressor-early-stopping", "binary", "3-classes", "3-classes-early-stopping"],
)
def test_negative_strides_fit_as_contiguous_rows(data, kind, params, pattern):
    X, y = data
    flip = NEGATIVE_STRIDES[pattern]
    # The targets and weights as views stepping backwards too (for the row patterns).
    target = flip(_target(kind, y)[:, None])[:, 0]
    weights = flip(np.linspace(0.5, 2.0, len(y))[:, None])[:, 0]
    cls = TessalRegressor if kind == "regressor" else TessalClassifier
    for sample_weight in (None, weights):
        strided = cls(n_rounds=4, **params).fit(flip(X), target, sample_weight=sample_weight)
        contiguous = cls(n_rounds=4, **params).fit(
            np.ascontiguousarray(flip(X)), np.ascontiguousarray(target),
            sample_weight=None if sample_weight is None else np.ascontiguousarray(sample_weight),
        )
        assert _fitted_bits(strided) == _fitted_bits(contiguous)


def test_refit_replaces_the_previous_fit(data):
    X, y = data
    model = TessalRegressor(n_rounds=3).fit(X[:, :2], y)
    model.fit(X, -y)
    np.testing.assert_array_equal(model.predict(X), TessalRegressor(n_rounds=3).fit(X, -y).predict(X))
    assert model.n_features_in_ == 3


# ---- A failed or interrupted refit leaves the estimator exactly as it was ------------------------


def _huge(X):
    X = np.array(X, dtype=float)
    X[0, 0] = 1e300  # finite, but refused by the engine: the fit fails after validate_data ran
    return X


def _interrupt_importances(monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(_fitting, "_importances", interrupted)


# (description, estimator, refit(model, X, y, monkeypatch) that must raise, exception type)
FAILING_REFITS = [
    ("classifier, new labels and a huge value", TessalClassifier,
     lambda m, X, y, mp: m.fit(_huge(X), np.where(y > 0, "yes", "no")), ValueError),
    ("classifier, one class", TessalClassifier, lambda m, X, y, mp: m.fit(X, np.zeros(len(y))), ValueError),
    ("regressor, permuted DataFrame columns and a huge value", TessalRegressor,
     lambda m, X, y, mp: m.fit(_frame(_huge(X))[["c", "a", "b"]], y), ValueError),
    ("regressor, another width and a huge value", TessalRegressor,
     lambda m, X, y, mp: m.fit(_huge(np.c_[X, X[:, 0]]), y), ValueError),
    ("regressor, Ctrl-C while the importances are computed", TessalRegressor,
     lambda m, X, y, mp: (_interrupt_importances(mp), m.fit(X * 2.0, y)), KeyboardInterrupt),
    ("classifier, Ctrl-C while the importances are computed", TessalClassifier,
     lambda m, X, y, mp: (_interrupt_importances(mp), m.fit(X, np.where(y > 0, "yes", "no"))), KeyboardInterrupt),
]


def _frame(X):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(X, columns=["a", "b", "c"])


def _fitted_state(model):
    # The fitted record, and anything a fit might have stored beside it.
    return {name: value for name, value in vars(model).items() if name.endswith("_") or name in ("_engine", "_fitted")}


@pytest.mark.parametrize("desc, estimator, refit, exc", FAILING_REFITS, ids=[f[0] for f in FAILING_REFITS])
def test_failed_refit_leaves_every_fitted_attribute(data, monkeypatch, desc, estimator, refit, exc):
    X, y = data
    frame = _frame(X)
    target = (y > 0).astype(int) if estimator is TessalClassifier else y
    model = estimator(n_rounds=3).fit(frame, target)
    before = _fitted_state(model)
    predictions = model.predict(frame)
    with pytest.raises(exc):
        refit(model, X, y, monkeypatch)
    monkeypatch.undo()
    after = _fitted_state(model)
    assert after.keys() == before.keys()
    for name, value in before.items():
        assert after[name] is value, name  # the very same objects, not look-alikes
    np.testing.assert_array_equal(model.predict(frame), predictions)


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
def test_failed_first_fit_leaves_the_estimator_unfitted(data, estimator):
    X, y = data
    target = (y > 0).astype(int) if estimator is TessalClassifier else y
    model = estimator(n_rounds=2)
    with pytest.raises(ValueError):
        model.fit(_huge(X), target)
    assert _fitted_state(model) == {}
    with pytest.raises(NotFittedError):
        model.predict(X)


# ---- Row subsampling --------------------------------------------------------------------------------------------

SUBSAMPLE_FITS = {
    "regressor": (TessalRegressor, lambda y: y),
    "binary": (TessalClassifier, lambda y: np.where(y > 0, "pos", "neg")),
    "3 classes": (TessalClassifier, lambda y: np.digitize(y, [-0.5, 0.8])),
}


def _subsampled(kind, data, **params):
    cls, labels = SUBSAMPLE_FITS[kind]
    X, y = data
    return cls(**{"n_rounds": 12, "early_stopping": False, **params}).fit(X, labels(y))


def _raw(model, X):
    return model.predict(X) if isinstance(model, TessalRegressor) else model.decision_function(X)


@pytest.mark.parametrize("kind", list(SUBSAMPLE_FITS))
def test_subsample_of_one_or_of_every_row_is_the_fit_without_it(data, kind):
    # 1 draws nothing; a share just below it draws every row (round(s n) = n) and goes the sampled
    # way: both give the default fit bit for bit.
    X = data[0]
    default = _raw(_subsampled(kind, data), X)
    for subsample in (1.0, 1, 1.0 - 1e-9):
        assert _raw(_subsampled(kind, data, subsample=subsample), X).tobytes() == default.tobytes(), subsample


@pytest.mark.parametrize("kind", list(SUBSAMPLE_FITS))
def test_subsample_is_fixed_by_random_state_whatever_the_thread_count(data, kind):
    X = data[0]
    one = _raw(_subsampled(kind, data, subsample=0.5, n_jobs=1), X)
    assert _raw(_subsampled(kind, data, subsample=0.5, n_jobs=2), X).tobytes() == one.tobytes()
    assert _raw(_subsampled(kind, data, subsample=0.5, n_jobs=1, random_state=7), X).tobytes() != one.tobytes()
    assert _raw(_subsampled(kind, data), X).tobytes() != one.tobytes()


def test_subsampled_rounds_still_score_every_row(data):
    # Every training row gets each round's contribution: the partitions count all of them, and the
    # training loss early stopping records is the loss of the model's own predictions.
    X, y = data
    model = TessalRegressor(n_rounds=15, subsample=0.3, early_stopping=True, validation_fraction=None).fit(X, y)
    assert model.n_iter_ == 15
    for stage in model.stages_:
        assert stage.n_samples.sum() == len(X)
    assert model.train_score_[-1] == pytest.approx(-0.5 * np.mean((y - model.predict(X)) ** 2), rel=1e-12)
    assert model.train_score_[-1] > model.train_score_[0]
