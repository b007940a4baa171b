"""Bit-for-bit identity with recorded outputs: every case of tests/python/identity/make_fixtures.py
is fitted again on the inputs stored in identity/fixtures.npz and every output is compared exactly
(values, shapes, dtypes and bit patterns, so signed zeros and NaN payloads count too). A change to
the engine that is meant to leave results alone must keep this file passing unchanged; see the
generator's docstring before regenerating the fixture."""

import importlib.util
import pickle
from pathlib import Path

import numpy as np
import pytest

import tessal
from tessal import _tessal_ext

_HERE = Path(__file__).parent / "identity"
_spec = importlib.util.spec_from_file_location("identity_fixtures", _HERE / "make_fixtures.py")
fx = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fx)


@pytest.fixture(scope="module")
def recorded():
    with np.load(fx.FIXTURE_PATH, allow_pickle=False) as data:
        return {key: data[key] for key in data.files}


@pytest.fixture(scope="module")
def inputs(recorded):
    return {key.removeprefix("input/"): value for key, value in recorded.items() if key.startswith("input/")}


def group(recorded, prefix):
    """The recorded outputs under ``prefix`` (e.g. "engine/reg-quarn/"), keyed by output name."""
    return {key.removeprefix(prefix): value for key, value in recorded.items() if key.startswith(prefix)}


def assert_identical(actual, expected, what):
    actual = np.asarray(actual)
    np.testing.assert_array_equal(actual, expected, err_msg=what, strict=True)
    if expected.dtype.kind in "fc":
        # assert_array_equal takes -0.0 == 0.0 and any NaN for any NaN; the bits must match too.
        assert actual.tobytes() == expected.tobytes(), f"{what}: equal values, different bit patterns"


def assert_same_outputs(actual, expected, case):
    assert sorted(actual) == sorted(expected), f"{case}: recorded outputs differ from the outputs of the case"
    for key in sorted(expected):
        assert_identical(actual[key], expected[key], f"{case}/{key}")


def test_fixture_holds_every_case(recorded):
    cases = {key.split("/")[0] + "/" + key.split("/")[1] for key in recorded if key.count("/") == 2}
    expected = ({f"engine/{n}" for n in fx.ENGINE_CASES} | {f"package/{n}" for n in fx.PACKAGE_CASES}
                | {f"partitioner/{n}" for n in fx.PARTITIONER_CASES} | {f"estimator/{n}" for n in fx.ESTIMATOR_CASES}
                | {f"saved/{n}" for n in fx.SAVED_MODELS} | {f"pickled/{n}" for n in fx.PICKLED_MODELS})
    assert cases == expected, "case tables and fixture disagree: regenerate only from the reference engine"


@pytest.mark.parametrize("case", list(fx.ENGINE_CASES))
def test_engine_estimator(case, recorded, inputs):
    kind, fields = fx.ENGINE_CASES[case]
    est = fx.fit_engine(kind, fields, inputs)
    assert_same_outputs(fx.record_engine(est, fields, inputs), group(recorded, f"engine/{case}/"), case)
    # The training rows are routed to the partitions the fit put them in.
    for k in range(est.n_stages()):
        assert est.apply_stage(k, inputs["X_train"]) == est.get_stage_partition_ids(k), f"{case}: stage {k}"


@pytest.mark.parametrize("case", list(fx.PACKAGE_CASES))
def test_package_estimator(case, recorded, inputs):
    cls, params, labels = fx.PACKAGE_CASES[case]
    model = fx.fit_package(cls, params, labels, inputs)
    assert_same_outputs(fx.record_package(model, inputs), group(recorded, f"package/{case}/"), case)


@pytest.mark.parametrize("case", list(fx.ESTIMATOR_CASES))
def test_estimator_on_every_data_path(case, recorded, inputs):
    fit_case = fx.ESTIMATOR_CASES[case]
    model = fit_case.fit(inputs)
    assert_same_outputs(fx.record_estimator(model, fit_case, inputs), group(recorded, f"estimator/{case}/"), case)


@pytest.mark.parametrize("case", list(fx.PARTITIONER_CASES))
def test_partitioner(case, recorded, inputs):
    params, with_y = fx.PARTITIONER_CASES[case]
    part = fx.fit_partitioner(params, with_y, inputs)
    expected = group(recorded, f"partitioner/{case}/")
    assert_same_outputs(fx.record_partitioner(part, inputs), expected, case)
    X = inputs["X_train"]
    for key, kwargs in fx.REDUCE_CALLS.items():
        assert_identical(part.reduce(**kwargs), X[expected[key]], f"{case}/reduce for {key}")
    for w, vw in (("plain", False), ("variance_weighted", True)):
        augmented = part.augment(fx.N_EXPAND, variance_weighted=vw)
        assert_identical(augmented, np.vstack([X, expected[f"expand_{w}"]]), f"{case}/augment_{w}")


def test_recorded_model_file_loads_and_predicts_the_same(recorded, inputs, tmp_path):
    blob = recorded["model_file/bytes"].tobytes()
    assert _tessal_ext.peek_version(blob) == recorded["model_file/format_version"] == 1
    path = tmp_path / "recorded.tsl"
    path.write_bytes(blob)
    loaded = tessal.load(path)
    assert_identical(loaded.predict(inputs["X_new"]), recorded["model_file/pred_new"], "model_file/pred_new")


def test_fresh_fit_is_the_model_of_the_recorded_file(recorded, inputs, tmp_path):
    # The recorded file holds the model a fresh fit of the same case makes, whichever format wrote
    # it: the same stages and partitions, and the same local models and predictions up to the last
    # bits of sums (the file was written before the local fits summed their moments in one pass,
    # which changed the order of additions; the cases above pin today's bits). The package's
    # parameters may have gained ones, such as n_jobs, that do not change the model; local_features,
    # which a file written before it existed loads as "all", is "auto" in the fresh fit, which at
    # this width reads every feature too.
    model = fx.fit_model_file_estimator(inputs)
    path = tmp_path / "recorded.tsl"
    path.write_bytes(recorded["model_file/bytes"].tobytes())
    loaded = tessal.load(path)
    X_new = inputs["X_new"]
    close = dict(rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(loaded.predict(X_new), model.predict(X_new), **close, err_msg="predict")
    np.testing.assert_allclose(loaded.local_slopes(X_new), model.local_slopes(X_new), **close, err_msg="local_slopes")
    assert loaded.n_stages_ == model.n_stages_
    for k, (a, b) in enumerate(zip(loaded.stages_, model.stages_)):
        for field in ("partition_id", "fallback", "n_samples"):
            assert_identical(getattr(a, field), getattr(b, field), f"stage {k} {field}")
        for field in ("coef", "intercept"):
            np.testing.assert_allclose(getattr(a, field), getattr(b, field), **close, err_msg=f"stage {k} {field}")
        assert_identical(loaded.apply_stage(k, X_new), model.apply_stage(k, X_new), f"stage {k} apply_stage")
    assert loaded.local_features == "all" and _tessal_ext.auto_local_features(X_new.shape[1]) == 0
    new_params = (set(model.get_params()) - set(loaded.get_params())) | {"local_features"}
    assert new_params <= {"n_jobs", "local_features"}
    assert {k: v for k, v in model.get_params().items() if k not in new_params} == {
        k: v for k, v in loaded.get_params().items() if k not in new_params
    }


# Files and pickles written by an earlier build must keep loading, and predicting bit for bit, in
# every later one: these tests use only the public reading paths and outputs, never a fresh fit.


@pytest.mark.parametrize("name", list(fx.SAVED_MODELS))
def test_recorded_model_files_load_and_predict_the_same(name, recorded, inputs, tmp_path):
    case, version = fx.SAVED_MODELS[name]
    expected = group(recorded, f"saved/{name}/")
    blob = expected.pop("bytes").tobytes()
    assert fx.format_version(blob) == expected.pop("format_version") == version
    path = tmp_path / "recorded.tsl"
    path.write_bytes(blob)
    for how, loaded in (("tessal.load", tessal.load(path)), ("loads", tessal._persistence.loads(blob)),
                        (f"{case.cls.__name__}.load", case.cls.load(path))):
        assert type(loaded) is case.cls, how
        assert_same_outputs(fx.record_loaded(loaded, inputs), expected, f"saved/{name} by {how}")


# A scikit-learn release newer than the one that pickled warns about its version; the tessal state
# is what must load, so that warning is not this test's business.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.InconsistentVersionWarning")
@pytest.mark.parametrize("name", list(fx.PICKLED_MODELS))
def test_recorded_pickles_load_and_predict_the_same(name, recorded, inputs):
    expected = group(recorded, f"pickled/{name}/")
    loaded = pickle.loads(expected.pop("bytes").tobytes())
    assert type(loaded) is fx.PICKLED_MODELS[name].cls
    assert_same_outputs(fx.record_loaded(loaded, inputs), expected, f"pickled/{name}")
