"""Persistence of the estimators: pickle / joblib / save-load round trips and the loader's refusals."""

import copy
import dataclasses
import io
import json
import os
import pickle
import stat
import struct
import zlib

import joblib
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import make_scorer, mean_absolute_error
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _tessal_cpp
import tessal
from tessal import TessalClassifier, TessalRegressor, _persistence, _tessal_ext

HEADER = 24
SIGNATURE = b"\x89TSL\r\n\x1a\n"

CONFIGS = [
    pytest.param({}, id="default"),
    pytest.param({"quarn_inner_rounds": 2, "use_coop_weights": True, "use_t_feature": True}, id="all-stage-parts"),
    pytest.param({"refit_interval": 2, "base_learner": "lasso", "alpha": 0.05}, id="shared-lasso"),
    pytest.param({"quarn_model": "pyramid_kelm", "n_rounds": 4, "quarn_n_partitions": 6}, id="kelm"),
    pytest.param({"n_rounds": 0}, id="no-stage"),
    pytest.param({"n_rounds": 3, "n_jobs": 2}, id="n-jobs"),
    pytest.param({"n_rounds": 4, "subsample": 0.5}, id="subsample"),
    pytest.param({"local_features": 2, "use_t_feature": True, "n_rounds": 6}, id="chosen-features"),
    pytest.param({"local_features": "all", "n_rounds": 3}, id="every-feature"),
    pytest.param({"local_features": 2, "subsample": 0.5, "n_rounds": 4}, id="chosen-features-subsample"),
]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(240, 4))
    y = X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + 0.1 * rng.normal(size=240)
    X_new = rng.normal(size=(50, 4)) * 1.5
    return X, y, X_new


@pytest.fixture(scope="module")
def blob(data):
    X, y, _ = data
    return _tessal_ext.dumps(TessalRegressor(n_rounds=3).fit(X, y)._engine)


def rewrap(blob, payload, version=None):
    """A blob with ``payload`` in a valid envelope (fresh length and CRC-32)."""
    head = bytearray(blob[:HEADER])
    if version is not None:
        head[8:12] = struct.pack("<I", version)
    head[16:24] = struct.pack("<Q", len(payload))
    body = bytes(head) + payload
    return body + struct.pack("<I", zlib.crc32(body))


def assert_same_estimator(a, b, X):
    if isinstance(a, TessalClassifier):
        np.testing.assert_array_equal(a.decision_function(X), b.decision_function(X))
        np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
        np.testing.assert_array_equal(a.classes_, b.classes_)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    assert a.get_params() == b.get_params()
    assert a.n_stages_ == b.n_stages_ and a.init_score_ == b.init_score_
    np.testing.assert_array_equal(a.feature_importances_, b.feature_importances_)
    for sa, sb in zip(a.stages_, b.stages_, strict=True):
        for field in ("partition_id", "coef", "intercept", "fallback", "n_samples", "features"):
            np.testing.assert_array_equal(getattr(sa, field), getattr(sb, field))
        # No per-row training data, before or after: the model's size does not grow with the rows.
        assert sa.train_partition_ids is None and sb.train_partition_ids is None
    for k in range(a.n_stages_):
        np.testing.assert_array_equal(a.apply_stage(k, X), b.apply_stage(k, X))


def _pickle(m, tmp_path):
    return pickle.loads(pickle.dumps(m))


def _joblib(m, tmp_path):
    joblib.dump(m, tmp_path / "m.joblib")
    return joblib.load(tmp_path / "m.joblib")


def _save(m, tmp_path):
    m.save(tmp_path / "m.tsl")
    return type(m).load(tmp_path / "m.tsl")


ROUND_TRIPS = [_pickle, _joblib, _save, lambda m, tmp_path: copy.deepcopy(m)]


@pytest.mark.parametrize("params", CONFIGS)
@pytest.mark.parametrize("round_trip", ROUND_TRIPS, ids=["pickle", "joblib", "save", "deepcopy"])
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_round_trip_is_bit_identical(data, tmp_path, params, round_trip, kind):
    X, y, X_new = data
    if kind == "regressor":
        model = TessalRegressor(**params).fit(X, y)
    else:
        model = TessalClassifier(**params).fit(X, np.where(y > np.median(y), "high", "low"))
    loaded = round_trip(model, tmp_path)
    assert loaded is not model
    assert_same_estimator(model, loaded, X)
    assert_same_estimator(model, loaded, X_new)


@pytest.mark.parametrize("round_trip", ROUND_TRIPS, ids=["pickle", "joblib", "save", "deepcopy"])
@pytest.mark.parametrize("labels", [None, ("low", "mid", "high")], ids=["regressor", "classifier-3"])
def test_round_trip_rebuilds_the_fitted_record_field_by_field(data, tmp_path, round_trip, labels):
    # A fit, a model file and a pickle each build the fitted record; every field must come back
    # as the fit made it (the t feature widens the coefficients, early stopping records scores).
    X, y, _ = data
    params = {"n_rounds": 6, "use_t_feature": True, "early_stopping": True}
    if labels is None:
        model = TessalRegressor(**params).fit(X, y)
    else:
        model = TessalClassifier(**params).fit(X, np.asarray(labels)[np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))])
    fitted, loaded = model._state(), round_trip(model, tmp_path)._state()
    assert fitted.n_design == X.shape[1] + 1 and fitted.train_score_.size == fitted.n_iter_ + 1
    for field in dataclasses.fields(fitted):
        if field.name == "model":
            assert loaded.model.blob() == fitted.model.blob()
            continue
        expected, got = getattr(fitted, field.name), getattr(loaded, field.name)
        assert type(got) is type(expected), field.name
        np.testing.assert_array_equal(got, expected, strict=True, err_msg=field.name)


def test_pandas_fitted_model_keeps_feature_names(data, tmp_path):
    pd = pytest.importorskip("pandas")
    X, y, _ = data
    df = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = TessalClassifier().fit(df, y > 0)
    for loaded in (_save(model, tmp_path), _pickle(model, tmp_path)):
        np.testing.assert_array_equal(loaded.feature_names_in_, ["a", "b", "c", "d"])
        np.testing.assert_array_equal(loaded.classes_, [False, True])
        np.testing.assert_array_equal(loaded.predict(df), model.predict(df))


def test_numpy_scalar_parameters_are_saved_as_numbers(data, tmp_path):
    X, y, _ = data
    model = TessalRegressor(n_rounds=np.int64(3), learning_rate=np.float32(0.25), use_t_feature=np.True_).fit(X, y)
    loaded = _save(model, tmp_path)
    assert loaded.get_params() == model.get_params()
    assert type(loaded.get_params()["n_rounds"]) is int
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


def test_unfitted_estimator_pickles_and_refuses_to_save(tmp_path):
    model = pickle.loads(pickle.dumps(TessalRegressor(alpha=3.0)))
    assert model.get_params()["alpha"] == 3.0
    with pytest.raises(NotFittedError):
        model.save(tmp_path / "m.tsl")


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_files_and_pickles_from_before_n_jobs_load_with_its_default(data, kind):
    X, y, X_new = data
    model = TessalRegressor(n_rounds=3, n_jobs=2) if kind == "regressor" else TessalClassifier(n_rounds=3, n_jobs=2)
    model.fit(X, y if kind == "regressor" else y > 0)
    metadata = _persistence._metadata(model)
    params = json.loads(metadata["tessal.params"])
    del params["n_jobs"]
    from_file = _persistence.loads(_tessal_ext.dumps(model._engine, dict(metadata, **{"tessal.params": json.dumps(params)})))
    state = model.__getstate__()
    del state["n_jobs"]
    from_pickle = type(model).__new__(type(model))
    from_pickle.__setstate__(state)
    for old in (from_file, from_pickle):
        assert old.get_params() == dict(model.get_params(), n_jobs=None)
        assert clone(old).get_params() == old.get_params()
        np.testing.assert_array_equal(old.predict(X_new), model.predict(X_new))


# Pickles recorded by an earlier scikit-learn warn about its version, which is not this test's business.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.InconsistentVersionWarning")
@pytest.mark.parametrize("name", ["saved/regressor-nan-v3", "saved/classifier-3-stopped-v3",
                                  "saved/regressor-weighted-stopped", "model_file", "pickled/regressor-nan-weighted-v3",
                                  "pickled/classifier-3-stopped"])
def test_files_and_pickles_from_before_subsample_load_with_every_row(data, recorded_file, name):
    # Files and pickles recorded by the builds of their time (current format and earlier ones), and
    # a current file and pickle with the parameter taken out: each says its rounds read every row.
    recorded = recorded_file(name)
    old = pickle.loads(recorded) if name.startswith("pickled/") else _persistence.loads(recorded)
    assert old.subsample == 1.0
    X, y, X_new = data
    model = TessalRegressor(n_rounds=3, subsample=0.5).fit(X, y)
    metadata = _persistence._metadata(model)
    params = json.loads(metadata["tessal.params"])
    assert params["subsample"] == 0.5
    del params["subsample"]
    from_file = _persistence.loads(_tessal_ext.dumps(model._engine, dict(metadata, **{"tessal.params": json.dumps(params)})))
    state = model.__getstate__()
    del state["subsample"]
    from_pickle = TessalRegressor.__new__(TessalRegressor)
    from_pickle.__setstate__(state)
    for old in (from_file, from_pickle):
        assert old.get_params() == dict(model.get_params(), subsample=1.0)
        np.testing.assert_array_equal(old.predict(X_new), model.predict(X_new))


def test_pickles_written_before_the_fitted_record_still_load():
    # Written by identity/make_main_pickles.py with the package of the time; today's pickles keep
    # the same layout (the fitted attributes and the engine bytes, flattened), with the parameters
    # added since.
    from pathlib import Path

    with open(Path(__file__).parent / "identity" / "main_pickles.pkl", "rb") as f:
        recorded = pickle.load(f)
    for name in ("regressor", "classifier-3"):
        model = pickle.loads(recorded[name])
        np.testing.assert_array_equal(model.predict(recorded["X_new"]), recorded[f"{name}/predict"], strict=True)
        again = pickle.loads(pickle.dumps(model))
        np.testing.assert_array_equal(again.predict(recorded["X_new"]), recorded[f"{name}/predict"], strict=True)
        # The same layout, with the parameters added since: they get the values of the fit the
        # pickle holds (every row in every round, every feature in every local model).
        assert set(model.__getstate__()) == set(_pickled_state(recorded[name])) | set(
            _persistence.PARAMETERS_BEFORE_SUBSAMPLE) | {"local_features"} | set(_persistence.PARAMETERS_BEFORE_CATEGORIES)
        assert model.local_features == "all" and model.subsample == 1.0


class _State:
    """Stands in for an estimator class while unpickling: keeps the state it is given."""

    def __setstate__(self, state):
        self.state = state


def _pickled_state(data):
    """The state dictionary a pickle of an estimator holds, read without the estimator's code."""

    class Unpickler(pickle.Unpickler):
        def find_class(self, module, name):
            return _State if module == "tessal._estimators" else super().find_class(module, name)

    return Unpickler(io.BytesIO(data)).load().state


class ForgedPickle:
    """Pickles as an instance of ``cls`` with the given state, whatever that state holds."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return object.__new__, (self.cls,), self.state


@pytest.mark.parametrize(
    "engine, error, message",
    [
        ("not an engine", TypeError, "engine state is a str, not the bytes of a model"),
        (None, TypeError, "engine state is a NoneType"),
        ({"n_stages": 2}, TypeError, "engine state is a dict"),
        ("classifier", ValueError, "holds a classifier, not a regressor"),
        ("softmax model", ValueError, "holds a softmax classifier, not a regressor"),
        (b"", ValueError, "bad signature"),
    ],
)
def test_unpickling_refuses_an_engine_state_that_is_not_an_engine(small_model, small_classifiers, engine, error,
                                                                   message):
    if engine == "classifier":
        # An unfitted classifier engine: its kind is refused before its missing fit.
        engine = _tessal_ext.dumps(_tessal_cpp.CppTessalClassifier())
    elif engine == "softmax model":
        engine = small_classifiers["3 classes"]._engine  # the fitted model itself, not its bytes
    forged = pickle.dumps(ForgedPickle(TessalRegressor, dict(small_model.__getstate__(), _engine=engine)))
    with pytest.raises(error, match=message):
        pickle.loads(forged)


def test_unpickling_accepts_engine_bytes_and_engines(small_model, data):
    # The bytes of the model, or the fitted model (``_tessal_ext.Model``) itself.
    for engine in (bytearray(_tessal_ext.dumps(small_model._engine)), small_model._engine):
        restored = TessalRegressor.__new__(TessalRegressor)
        restored.__setstate__(dict(small_model.__getstate__(), _engine=engine))
        np.testing.assert_array_equal(restored.predict(data[2]), small_model.predict(data[2]))


def test_blob_layout(blob):
    assert blob[:8] == SIGNATURE
    version, kind, length = struct.unpack("<IIQ", blob[8:24])
    # Every numeric model is written in version 4 (every score track and every engine parameter in
    # one blob), whether or not it was fitted with missing values; versions 1 to 3 are read, and
    # version 5, the newest, is written for models with categorical columns only.
    assert (version, kind, length) == (4, 1, len(blob) - HEADER - 4)
    assert _tessal_ext.FORMAT_VERSION == 5
    # The trailer is the CRC-32 of zlib over everything before it.
    assert struct.unpack("<I", blob[-4:])[0] == zlib.crc32(blob[:-4])
    assert _tessal_ext.dumps(_tessal_ext.loads_regressor(blob)) == blob
    assert _tessal_ext.loads(blob)[2].dumps() == blob


BAD_BYTES = [
        (lambda b: b"", "bad signature"),
        (lambda b: pickle.dumps({"not": "a model"}), "bad signature"),
        (lambda b: b"PK\x03\x04" + b"\0" * 40, "bad signature"),
        (lambda b: b[:HEADER], "truncated"),
        (lambda b: b[: len(b) // 2], "truncated"),
        (lambda b: b[:-1], "truncated"),
        (lambda b: b + b"\0", "trailing bytes"),
        (lambda b: b[:100] + bytes([b[100] ^ 0x04]) + b[101:], "checksum mismatch"),
        (lambda b: rewrap(b, b[HEADER : len(b) // 2]), "truncated payload"),
        (lambda b: rewrap(b, b[HEADER:-4] + b"\0"), "unexpected bytes"),
        (lambda b: rewrap(b, b[HEADER:-4], version=0), "format version 0"),
]


@pytest.mark.parametrize("make_bad, message", BAD_BYTES)
def test_bad_bytes_raise_value_error(blob, make_bad, message):
    with pytest.raises(ValueError, match=message):
        _tessal_ext.loads_regressor(make_bad(blob))


@pytest.mark.parametrize("make_bad, message", BAD_BYTES)
def test_bad_files_are_refused_as_their_bytes_are(blob, tmp_path, make_bad, message):
    # The file reader reads the head, then what it declares (and one byte more): each damage is
    # reported as the engine reports the bytes themselves.
    (tmp_path / "bad.tsl").write_bytes(make_bad(blob))
    with pytest.raises(ValueError, match=message):
        tessal.load(tmp_path / "bad.tsl")


def test_newer_version_is_refused_with_its_number(blob, tmp_path):
    newer = rewrap(blob, blob[HEADER:-4], version=_tessal_ext.FORMAT_VERSION + 1)
    expected = f"version {_tessal_ext.FORMAT_VERSION + 1} is newer than this reader supports"
    with pytest.raises(ValueError, match=expected):
        _tessal_ext.loads_regressor(newer)
    (tmp_path / "newer.tsl").write_bytes(newer)
    with pytest.raises(ValueError, match=expected):
        tessal.load(tmp_path / "newer.tsl")


def test_load_checks_kind_and_python_metadata(data, blob, tmp_path):
    X, y, _ = data
    with pytest.raises(ValueError, match="holds a regressor, not a classifier"):
        _tessal_ext.loads_classifier(blob)
    TessalRegressor(n_rounds=2).fit(X, y).save(tmp_path / "reg.tsl")
    with pytest.raises(ValueError, match="holds a TessalRegressor, not a TessalClassifier"):
        TessalClassifier.load(tmp_path / "reg.tsl")
    # A bare engine blob (as in a pickle) lacks the estimator's metadata.
    (tmp_path / "bare.tsl").write_bytes(blob)
    with pytest.raises(ValueError, match="metadata of the Python estimator is missing"):
        tessal.load(tmp_path / "bare.tsl")


@pytest.fixture(scope="module")
def small_model(data):
    X, y, _ = data
    return TessalRegressor(n_rounds=2).fit(X, y)


def with_metadata(model, changes):
    """The bytes of ``model`` saved with metadata entries replaced or added (str or raw bytes)."""
    metadata = dict(_persistence._metadata(model))
    metadata.update(changes)
    return _tessal_ext.dumps(model._engine, metadata)


DEEP = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize(
    "changes, message",
    [
        pytest.param({"tessal.params": DEEP}, "nested too deeply", id="deep-params"),
        pytest.param({"tessal.attributes": DEEP}, "nested too deeply", id="deep-attributes"),
        pytest.param({"tessal.params": b'{"alpha": "\xff"}'}, "not UTF-8", id="latin1-params"),
        pytest.param({"tessal.estimator": b"Tessal\xc3"}, "not UTF-8", id="cut-estimator"),
        pytest.param({b"zzz\xff": "x"}, "not UTF-8", id="latin1-key"),
    ],
)
def test_malformed_metadata_is_the_loaders_value_error(small_model, tmp_path, changes, message):
    blob = with_metadata(small_model, changes)
    (tmp_path / "m.tsl").write_bytes(blob)
    with pytest.raises(ValueError, match=f"^invalid tessal model: .*{message}") as info:
        tessal.load(tmp_path / "m.tsl")
    assert type(info.value) is ValueError


def with_params(model, **changes):
    """The bytes of ``model`` saved with some parameters of its metadata changed."""
    params = json.loads(_persistence._metadata(model)["tessal.params"])
    return with_metadata(model, {"tessal.params": json.dumps(dict(params, **changes))})


def with_attributes(model, **changes):
    """The bytes of ``model`` saved with some attributes of its metadata changed."""
    attributes = json.loads(_persistence._metadata(model)["tessal.attributes"])
    return with_metadata(model, {"tessal.attributes": json.dumps(dict(attributes, **changes))})


# A file of an earlier version held every parameter in its metadata, beside the engine's own
# configuration: the two must agree. This recorded file (version 1) is a TessalRegressor with
# n_rounds=20, learning_rate=0.3, quarn_n_partitions=6, quarn_min_samples_leaf=15 and early stopping,
# every other parameter at its default.
LEGACY_REGRESSOR = "saved/regressor-weighted-stopped"


@pytest.fixture(scope="module")
def legacy_with_params(recorded_file, with_legacy_metadata):
    """``legacy_with_params(**changes)``: the bytes of the recorded LEGACY_REGRESSOR file with some
    parameters of its metadata changed."""

    def rewrite(**changes):
        blob = recorded_file(LEGACY_REGRESSOR)
        metadata = _tessal_ext.loads(blob)[3]
        params = json.loads(metadata["tessal.params"])
        return with_legacy_metadata(blob, dict(metadata, **{"tessal.params": json.dumps(dict(params, **changes))}))

    return rewrite


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"use_t_feature": True}, r"use_t_feature \(True in the metadata, False in the engine\)"),
        ({"learning_rate": 0.2}, r"learning_rate \(0.2 in the metadata, 0.3 in the engine\)"),
        ({"learning_rate": float(np.nextafter(0.3, 1.0))}, "learning_rate"),  # the last bit counts
        ({"n_rounds": 3}, "n_rounds"),
        ({"base_learner": "lasso", "alpha": 0.5}, r"base_learner .*, alpha "),
        ({"quarn_model": "kelm"}, "quarn_model"),
        ({"quarn_inner_rounds": 2}, "quarn_inner_rounds"),
        ({"use_coop_weights": True}, "use_coop_weights"),
        ({"y_weight": 0.25}, "y_weight"),
        ({"random_state": 0}, "random_state"),
        ({"learning_rate": -1.0}, "parameters of the metadata are invalid"),
        ({"n_jobs": 0}, "parameters of the metadata are invalid"),
    ],
)
def test_load_refuses_parameters_that_disagree_with_the_engine(legacy_with_params, changes, message):
    with pytest.raises(ValueError, match="invalid tessal model: .*" + message):
        _persistence.loads(legacy_with_params(**changes))


@pytest.mark.parametrize("name", ["use_t_feature", "learning_rate", "n_rounds", "quarn_n_partitions", "n_bins",
                                  "partition_target", "random_state"])
def test_current_files_keep_the_engine_parameters_in_the_engine_only(small_model, name):
    # The engine's bytes carry its parameters; the same parameter in the metadata would be a second
    # copy to disagree with, and is refused even with the engine's own value.
    params = json.loads(_persistence._metadata(small_model)["tessal.params"])
    assert not set(params) & set(_persistence.ENGINE_PARAMETERS)
    with pytest.raises(ValueError, match=f"invalid tessal model: .*the metadata repeats parameters the engine holds: "
                                         f"{name}\\)"):
        _persistence.loads(with_params(small_model, **{name: small_model.get_params()[name]}))
    with pytest.raises(ValueError, match="invalid tessal model: parameters of the metadata are invalid"):
        _persistence.loads(with_params(small_model, n_jobs=0))


def test_every_engine_setting_is_compared(small_model):
    # A field added to the engine configuration (and to the format) must join the parameters the
    # engine's model carries, which the loader gives the estimator (and compares with the metadata
    # of an earlier file).
    engine_fields = {name for name in dir(_tessal_cpp.TessalConfig()) if not name.startswith("_")}
    carried = set(_persistence.ENGINE_PARAMETERS)
    assert carried == engine_fields | {"partition_target", "n_bins", "local_features"}
    assert carried <= set(small_model._engine.settings())
    # The package's other parameters are its own: early stopping, scoring, verbosity, threads, the
    # row subsampling, which shapes a fit but not what its model is, and how the categorical columns
    # are named (the model keeps the columns it took, with their levels).
    outside = {"n_jobs", "early_stopping", "validation_fraction", "n_iter_no_change", "tol", "scoring", "verbose",
               "subsample", "categorical_features", "categorical_indicators"}
    assert carried == set(TessalRegressor().get_params()) - outside


def test_load_ignores_runtime_parameters_and_number_types(small_model, data, legacy_with_params, recorded_file):
    # n_jobs is not part of the engine; an int given for a float parameter (an earlier file holds
    # every parameter in its metadata) is the same setting.
    loaded = _persistence.loads(with_params(small_model, n_jobs=2))
    assert loaded.n_jobs == 2
    np.testing.assert_array_equal(loaded.predict(data[2]), small_model.predict(data[2]))
    legacy = _persistence.loads(legacy_with_params(n_jobs=2, alpha=1))
    assert legacy.n_jobs == 2 and legacy.alpha == 1
    X = np.random.default_rng(0).normal(size=(50, legacy.n_features_in_))
    np.testing.assert_array_equal(legacy.predict(X), _persistence.loads(recorded_file(LEGACY_REGRESSOR)).predict(X))


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"n_features_in_": 3}, "feature count"),
        ({"feature_importances_": [0.25] * 5}, "feature count"),
        ({"feature_names_in_": ["a", "b", "c"]}, "feature count"),
        ({"feature_names_in_": ["a", "b", "c", "d", "e"]}, "feature count"),
        ({"feature_names_in_": "abcd"}, "not a list of strings"),
        ({"feature_importances_": [[0.25] * 4]}, "not a flat list"),
    ],
)
def test_load_refuses_attributes_that_disagree_with_the_engine(small_model, changes, message):
    with pytest.raises(ValueError, match="invalid tessal model: .*" + message):
        _persistence.loads(with_attributes(small_model, **changes))


@pytest.fixture(scope="module")
def small_classifiers(data):
    """A binary and a 3-class classifier (one score track, and three in one model)."""
    X, y, _ = data
    return {
        "binary": TessalClassifier(n_rounds=2).fit(X, np.where(y > 0, "pos", "neg")),
        "3 classes": TessalClassifier(n_rounds=2).fit(X, np.digitize(y, [-0.5, 0.5])),
    }


def _classes(dtype, values):
    return {"classes_": {"dtype": dtype, "values": values}}


def _track_entries(metadata):
    """The score tracks 1 .. K-1 an earlier file of K > 2 classes keeps in its metadata."""
    return {key: value for key, value in metadata.items() if key.startswith("tessal.track.")}


def _renamed_track(metadata):
    """Track 1's first piece under the key "tessal.track.1.0": the same numbers, another spelling."""
    key = sorted(_track_entries(metadata))[0]
    return {"tessal.track.1.0": metadata[key]}, {key}


def _second_spelling(metadata):
    """Track 2 under a second spelling of track 1's key, beside the real one: read as the same piece,
    it would silently replace track 1 with another track's numbers."""
    return {"tessal.track.1.0": metadata["tessal.track.0002.000000"]}, set()


# Files of the current version (the engine's model holds every score track and engine parameter)
# and of the earlier ones (one track per blob, the others and every parameter in the metadata).
CURRENT, LEGACY = ("current",), ("legacy",)
BOTH = CURRENT + LEGACY

# (description, model, change(metadata, tracks) -> (entries to set, keys to drop), versions). Each
# case is a file whose metadata contradicts its engine (or what a fit can produce); the loader must
# refuse it with its ValueError. ``tracks`` are the score-track entries of a recorded earlier file
# of 3 classes. The engine parameters (n_bins, partition_target, learning_rate, ...) live in the
# metadata of the earlier files only; in a current file any of them is refused as a repeat (see
# test_current_files_keep_the_engine_parameters_in_the_engine_only).
CONTRADICTIONS = [
    ("a regressor with classes_", "regressor", lambda m, t: _attributes(m, _classes("<i8", [0, 1])), BOTH),
    ("a regressor with classes_ and score tracks", "regressor",
     lambda m, t: ({**_attributes(m, _classes("<i8", [0, 1, 2]))[0], **t}, set()), BOTH),
    ("a classifier without classes_", "binary", lambda m, t: _attributes(m, drop="classes_"), BOTH),
    ("a multiclass classifier without classes_", "3 classes", lambda m, t: _attributes(m, drop="classes_"), BOTH),
    ("classes_ with a label twice", "binary", lambda m, t: _attributes(m, _classes("str", ["neg", "neg"])), BOTH),
    ("classes_ with a label twice among three", "3 classes",
     lambda m, t: _attributes(m, _classes("<i8", [0, 1, 1])), BOTH),
    ("classes_ out of order", "binary", lambda m, t: _attributes(m, _classes("str", ["pos", "neg"])), BOTH),
    ("classes_ with NaN", "binary", lambda m, t: _attributes(m, _classes("<f8", [float("nan"), 1.0])), BOTH),
    ("classes_ of one label", "binary", lambda m, t: _attributes(m, _classes("str", ["neg"])), BOTH),
    ("classes_ of a str dtype holding numbers", "binary", lambda m, t: _attributes(m, _classes("str", [1, 2])), BOTH),
    ("classes_ of a dtype save never writes", "binary",
     lambda m, t: _attributes(m, _classes("<M8[ns]", [1, 2])), BOTH),
    ("classes_ of a dtype that does not exist", "binary", lambda m, t: _attributes(m, _classes("<q9", [1, 2])), BOTH),
    ("classes_ beyond their dtype", "binary", lambda m, t: _attributes(m, _classes("<i8", [0, 10**30])), BOTH),
    ("classes_ that are not a mapping", "binary", lambda m, t: _attributes(m, {"classes_": [0, 1]}), BOTH),
    ("score tracks beside the model of every track", "3 classes", lambda m, t: (t, set()), CURRENT),
    ("a track key spelled another way", "3 classes", lambda m, t: _renamed_track(m), LEGACY),
    ("a second spelling of a track key beside the real one", "3 classes", lambda m, t: _second_spelling(m), LEGACY),
    ("a track key of other digits", "3 classes", lambda m, t: ({"tessal.track.0001.00000x": "AAAA"}, set()), BOTH),
    ("n_bins that fit refuses", "regressor", lambda m, t: _params(m, n_bins=100000), LEGACY),
    ("a scoring that fit refuses", "regressor", lambda m, t: _params(m, scoring="not a scorer"), BOTH),
    ("a scoring that is not a name", "regressor", lambda m, t: _params(m, scoring=[1, 2]), BOTH),
    ("a partition_target that fit refuses", "regressor", lambda m, t: _params(m, partition_target="signed"), LEGACY),
    ("a validation_fraction that fit refuses", "regressor", lambda m, t: _params(m, validation_fraction=1.5), BOTH),
    ("a learning_rate beyond a float", "regressor", lambda m, t: _params(m, learning_rate=10**400), LEGACY),
    ("n_features_in_ beyond an int", "regressor", lambda m, t: _attributes(m, {"n_features_in_": 10**30}), BOTH),
    ("n_features_in_ that is not a number", "regressor", lambda m, t: _attributes(m, {"n_features_in_": "4"}), BOTH),
    ("n_features_in_ as a float", "regressor", lambda m, t: _attributes(m, {"n_features_in_": 4.0}), BOTH),
    ("importances that are not numbers", "regressor",
     lambda m, t: _attributes(m, {"feature_importances_": ["a"] * 4}), BOTH),
    ("attributes that are not a mapping", "regressor", lambda m, t: ({"tessal.attributes": "[]"}, set()), BOTH),
    ("scores that are not numbers", "regressor", lambda m, t: _attributes(m, {"train_score_": [{}]}), BOTH),
]

# The recorded files of an earlier version (1) that the legacy cases change.
LEGACY_FILES = {"regressor": LEGACY_REGRESSOR, "binary": "saved/classifier-2-stopped", "3 classes": "saved/classifier-3"}


def _attributes(metadata, changes=None, drop=None):
    attributes = json.loads(metadata["tessal.attributes"])
    attributes.update(changes or {})
    attributes.pop(drop, None)
    return {"tessal.attributes": json.dumps(attributes)}, set()


def _params(metadata, **changes):
    params = json.loads(metadata["tessal.params"])
    return {"tessal.params": json.dumps(dict(params, **changes))}, set()


@pytest.mark.parametrize(
    "desc, kind, change, version",
    [(desc, kind, change, version) for desc, kind, change, versions in CONTRADICTIONS for version in versions],
    ids=[f"{desc} ({version})" for desc, _, _, versions in CONTRADICTIONS for version in versions],
)
def test_load_refuses_metadata_that_contradicts_the_engine(small_model, small_classifiers, recorded_file,
                                                           with_legacy_metadata, desc, kind, change, version):
    tracks = _track_entries(_tessal_ext.loads(recorded_file(LEGACY_FILES["3 classes"]))[3])
    if version == "current":
        model = {"regressor": small_model, **small_classifiers}[kind]
        metadata = _persistence._metadata(model)
        assert not _track_entries(metadata)
    else:
        blob = recorded_file(LEGACY_FILES[kind])
        assert _tessal_ext.peek_version(blob) == 1
        metadata = _tessal_ext.loads(blob)[3]
        assert _persistence.loads(blob) is not None  # the file as recorded loads
    entries, dropped = change(metadata, tracks)
    metadata = {key: value for key, value in {**metadata, **entries}.items() if key not in dropped}
    bad = _tessal_ext.dumps(model._engine, metadata) if version == "current" else with_legacy_metadata(blob, metadata)
    with pytest.raises(ValueError, match="^invalid tessal model: ") as info:
        _persistence.loads(bad)
    assert type(info.value) is ValueError


def _neg_max_error(estimator, X, y):
    return -float(np.max(np.abs(estimator.predict(X) - y)))


@pytest.mark.parametrize(
    "scoring, description",
    [
        (_neg_max_error, "<function _neg_max_error>"),
        (make_scorer(mean_absolute_error, greater_is_better=False),
         "make_scorer(mean_absolute_error, greater_is_better=False, response_method='predict')"),
    ],
    ids=["function", "make_scorer"],
)
def test_a_model_fitted_with_a_callable_scorer_is_saved_with_a_marker(data, tmp_path, scoring, description):
    # A file holds no code: it records that the scorer was a callable (and which, in words). The
    # loaded model predicts as the saved one, and refuses to be refitted with the marker.
    X, y, X_new = data
    model = TessalRegressor(n_rounds=5, early_stopping=True, scoring=scoring).fit(X, y)
    model.save(tmp_path / "m.tsl")
    loaded = tessal.load(tmp_path / "m.tsl")
    assert loaded.scoring == "callable, not stored: " + description
    np.testing.assert_array_equal(loaded.predict(X_new), model.predict(X_new))
    np.testing.assert_array_equal(loaded.validation_score_, model.validation_score_)
    assert {k: v for k, v in loaded.get_params().items() if k != "scoring"} == {
        k: v for k, v in model.get_params().items() if k != "scoring"}
    with pytest.raises(ValueError, match="stands for a callable scorer that a model file could not store"):
        clone(loaded).fit(X, y)
    refitted = clone(loaded).set_params(scoring=scoring).fit(X, y)
    np.testing.assert_array_equal(refitted.predict(X_new), model.predict(X_new))
    # The loaded file saves again as it was.
    loaded.save(tmp_path / "again.tsl")
    assert (tmp_path / "again.tsl").read_bytes() == (tmp_path / "m.tsl").read_bytes()
    # A pickle holds the callable itself.
    assert repr(pickle.loads(pickle.dumps(model)).scoring) == repr(scoring)


def test_load_refuses_an_unfitted_engine(small_model):
    unfitted = _tessal_cpp.CppTessalRegressor(small_model._make_config())
    blob = _tessal_ext.dumps(unfitted, _persistence._metadata(small_model))
    with pytest.raises(ValueError, match="invalid tessal model: the engine is not fitted"):
        _persistence.loads(blob)


def test_save_refuses_labels_it_cannot_represent(data, tmp_path):
    X, y, _ = data
    labels = np.array(["up" if v > 0 else "down" for v in y], dtype=object)
    model = TessalClassifier(n_rounds=2).fit(X, labels)
    model.save(tmp_path / "str.tsl")  # object arrays of str are stored as strings
    np.testing.assert_array_equal(TessalClassifier.load(tmp_path / "str.tsl").classes_, ["down", "up"])
    model._fitted = dataclasses.replace(model._fitted, classes_=np.array([1 + 2j, 3 + 4j]))
    with pytest.raises(ValueError, match="class labels"):
        model.save(tmp_path / "complex.tsl")
    assert not os.path.exists(tmp_path / "complex.tsl")


# ----------------------------------------------------------------------------------------- saving
@pytest.fixture
def umask():
    """``os.umask``, with the process umask restored after the test."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def assert_holds(path, model, X):
    np.testing.assert_array_equal(tessal.load(path).predict(X), model.predict(X))


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o027], ids=oct)
def test_new_file_gets_the_umask_mode(small_model, data, tmp_path, umask, mask):
    umask(mask)
    small_model.save(tmp_path / "m.tsl")
    assert mode_of(tmp_path / "m.tsl") == 0o666 & ~mask
    assert os.listdir(tmp_path) == ["m.tsl"]  # no temporary file left
    assert_holds(tmp_path / "m.tsl", small_model, data[2])


@pytest.mark.parametrize("mode", [0o644, 0o600, 0o640, 0o444], ids=oct)
def test_existing_file_keeps_its_mode(small_model, data, tmp_path, umask, mode):
    umask(0o077)  # a mode taken from the umask would differ from every case here but 0o600
    path = tmp_path / "m.tsl"
    path.write_bytes(b"old")
    os.chmod(path, mode)
    small_model.save(path)
    assert mode_of(path) == mode
    assert os.listdir(tmp_path) == ["m.tsl"]
    assert_holds(path, small_model, data[2])


@pytest.mark.parametrize("target_exists", [True, False], ids=["link", "dangling-link"])
def test_symlink_target_is_written_and_the_link_kept(small_model, data, tmp_path, umask, target_exists):
    (tmp_path / "models").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "models" / "m.tsl"
    if target_exists:
        target.write_bytes(b"old")
        os.chmod(target, 0o640)
    link = tmp_path / "links" / "current.tsl"
    os.symlink("../models/m.tsl", link)  # relative: resolved from the link's directory
    small_model.save(link)
    assert os.readlink(link) == "../models/m.tsl"
    assert mode_of(target) == (0o640 if target_exists else 0o644)
    assert sorted(os.listdir(tmp_path / "models")) == ["m.tsl"]
    assert sorted(os.listdir(tmp_path / "links")) == ["current.tsl"]
    assert_holds(target, small_model, data[2])


@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda p: os.mkfifo(p), "a FIFO"),
        (lambda p: os.mkdir(p), "a directory"),
        (lambda p: os.symlink(os.devnull, p), "a character device"),
        (lambda p: (os.mkfifo(p.with_name("fifo")), os.symlink("fifo", p)), "a FIFO"),
    ],
    ids=["fifo", "directory", "link-to-device", "link-to-fifo"],
)
def test_save_refuses_paths_that_are_not_regular_files(small_model, tmp_path, make, kind):
    path = tmp_path / "m.tsl"
    make(path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match=f"is {kind}, not a regular file"):
        small_model.save(path)  # a FIFO without a reader would block an open() for writing
    assert sorted(os.listdir(tmp_path)) == before
    if kind == "a directory":
        assert os.listdir(path) == []


def test_save_syncs_the_file_before_the_rename_and_the_directory_after(small_model, data, tmp_path, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", "file" if stat.S_ISREG(os.fstat(fd).st_mode) else "directory"))
        real_fsync(fd)

    def replace(src, dst):
        events.append(("rename", os.path.basename(dst)))
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    small_model.save(tmp_path / "m.tsl")
    assert events == [("fsync", "file"), ("rename", "m.tsl"), ("fsync", "directory")]
    assert_holds(tmp_path / "m.tsl", small_model, data[2])


@pytest.mark.parametrize("suffix", ["/", "//"])
def test_save_refuses_a_path_ending_in_a_separator(small_model, tmp_path, suffix):
    with pytest.raises(ValueError, match="a path ending in a separator names a directory, not a file"):
        small_model.save(str(tmp_path / "m.tsl") + suffix)
    assert os.listdir(tmp_path) == []


# --------------------------------------------------------------------------------------- loading
def _load_in_a_thread(path):
    """tessal.load(path) on a thread: (exception or model); fails instead of hanging if it blocks."""
    import threading

    out = []

    def run():
        try:
            out.append(tessal.load(path))
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            out.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(30)
    assert not thread.is_alive(), "load blocked"
    return out[0]


@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda p: os.mkfifo(p), "a FIFO"),  # without a writer: opening it must not wait for one
        (lambda p: os.mkdir(p), "a directory"),
        (lambda p: os.symlink("/dev/zero", p), "a character device"),  # endless bytes
        (lambda p: (os.mkfifo(p.with_name("fifo")), os.symlink("fifo", p)), "a FIFO"),
    ],
    ids=["fifo", "directory", "dev-zero", "link-to-fifo"],
)
def test_load_refuses_paths_that_are_not_regular_files_before_reading(tmp_path, make, kind):
    path = tmp_path / "m.tsl"
    make(path)
    error = _load_in_a_thread(path)
    assert isinstance(error, ValueError) and f"is {kind}, not a regular file" in str(error), error


def test_load_reads_no_more_than_the_head_declares(blob, tmp_path, monkeypatch):
    # A valid model followed by 64 MiB of (sparse) zeros: one byte past the declared size tells
    # the engine there are trailing bytes, and nothing more is read (an endless file would
    # otherwise take all the memory).
    path = tmp_path / "padded.tsl"
    path.write_bytes(blob)
    os.truncate(path, 64 * 2**20)
    given = []
    real_loads = _persistence.loads
    monkeypatch.setattr(_persistence, "loads", lambda data: (given.append(len(data)), real_loads(data))[1])
    with pytest.raises(ValueError, match="trailing bytes"):
        tessal.load(path)
    assert given == [len(blob) + 1]
    # A head that declares far more than the file holds: the file is read, no more.
    (tmp_path / "short.tsl").write_bytes(blob[:16] + struct.pack("<Q", 2**62) + blob[HEADER:])
    with pytest.raises(ValueError, match="truncated"):
        tessal.load(tmp_path / "short.tsl")


# ---------------------------------------------------------------------------------------- fuzzing
# Random truncations, byte changes and insertions of a valid blob, with the CRC-32 recomputed half
# of the time so that the payload checks, not only the checksum, are exercised. The loader must
# either raise ValueError or return a model that predicts. Run longer with TESSAL_FUZZ_EXAMPLES
# (and under the sanitizer build, see docs/model-format.md).
FUZZ_EXAMPLES = int(os.environ.get("TESSAL_FUZZ_EXAMPLES", "1000"))


@pytest.fixture(scope="module", params=["current", "version 2"])
def fuzz_seed_blob(request, recorded_file):
    if request.param == "version 2":
        # A recorded file of the earlier layout (one score track, every partitioner with its
        # whitener and training ids, the sides of missing values): the reader of the earlier
        # versions is fuzzed as well.
        blob = recorded_file("saved/regressor-nan")
        assert _tessal_ext.peek_version(blob) == 2
        return blob, np.random.default_rng(3).normal(size=(60, _tessal_ext.loads(blob)[2].n_features))
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    y = X[:, 0] * X[:, 1]
    model = TessalRegressor(
        n_rounds=2, quarn_inner_rounds=2, use_t_feature=True, use_coop_weights=True,
        quarn_n_partitions=4, quarn_min_samples_leaf=8,
    )
    return _tessal_ext.dumps(model.fit(X, y)._engine), X


mutation = st.one_of(
    st.tuples(st.just("truncate"), st.integers(0, 10**6), st.just(0)),
    st.tuples(st.just("flip"), st.integers(0, 10**6), st.integers(1, 255)),
    st.tuples(st.just("insert"), st.integers(0, 10**6), st.integers(0, 255)),
)


@settings(max_examples=FUZZ_EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(mutations=st.lists(mutation, min_size=1, max_size=4), fix_crc=st.booleans())
def test_fuzz_loader_only_raises_value_error(fuzz_seed_blob, mutations, fix_crc):
    blob, X = fuzz_seed_blob
    payload = bytearray(blob[HEADER:-4] if fix_crc else blob)
    for op, where, value in mutations:
        at = where % (len(payload) + 1)
        if op == "truncate":
            del payload[at:]
        elif op == "flip" and at < len(payload):
            payload[at] ^= value
        elif op == "insert":
            payload[at:at] = bytes([value])
    bad = rewrap(blob, bytes(payload)) if fix_crc else bytes(payload)
    try:
        model = _tessal_ext.loads_regressor(bad)
    except ValueError:
        return
    try:
        model.predict(X)
    except (ValueError, RuntimeError):
        pass  # an accepted model may refuse this X (e.g. a changed width); it must not crash
