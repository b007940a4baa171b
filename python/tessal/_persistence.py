"""Model files: the engine blob of ``_tessal_ext`` plus the scikit-learn attributes as metadata."""

from __future__ import annotations

import json
import os
import tempfile

import numpy as np

from . import _tessal_ext

# Metadata keys written beside the engine state. Values are JSON text; the engine never reads them.
_KEY_ESTIMATOR = "tessal.estimator"
_KEY_PARAMS = "tessal.params"
_KEY_ATTRIBUTES = "tessal.attributes"


def _labels_to_json(classes):
    """``classes_`` as JSON-able data, or ValueError for label types the file format cannot hold."""
    if classes.dtype.kind in "biuf":
        return {"dtype": classes.dtype.str, "values": classes.tolist()}
    if classes.dtype.kind == "U" or (classes.dtype.kind == "O" and all(isinstance(c, str) for c in classes)):
        return {"dtype": "str", "values": [str(c) for c in classes]}
    raise ValueError("save() stores bool, integer, float or string class labels only; use pickle for other labels")


def _labels_from_json(data):
    if data["dtype"] == "str":
        return np.asarray(data["values"], dtype=object if not data["values"] else None)
    return np.asarray(data["values"], dtype=np.dtype(data["dtype"]))


def _plain(value):
    """JSON fallback for NumPy scalars among the parameters (e.g. from a grid of np.arange)."""
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"parameter value {value!r} of type {type(value).__name__} cannot be saved")


def _metadata(model):
    attributes = {
        "n_features_in_": int(model.n_features_in_),
        "feature_importances_": model.feature_importances_.tolist(),
    }
    if hasattr(model, "feature_names_in_"):
        attributes["feature_names_in_"] = [str(c) for c in model.feature_names_in_]
    if hasattr(model, "classes_"):
        attributes["classes_"] = _labels_to_json(model.classes_)
    return {
        _KEY_ESTIMATOR: type(model).__name__,
        _KEY_PARAMS: json.dumps(model.get_params(deep=False), default=_plain),
        _KEY_ATTRIBUTES: json.dumps(attributes),
    }


def save_estimator(model, path):
    """Write ``model`` (fitted) to ``path`` atomically: a crash never leaves half a file behind."""
    blob = _tessal_ext.dumps(model._engine, _metadata(model))
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tessal-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def loads(blob):
    """Rebuild an estimator from the bytes of a model file (see :func:`load`)."""
    from ._estimators import TessalClassifier, TessalRegressor

    try:
        engine, metadata = _tessal_ext.loads(bytes(blob))
    except UnicodeDecodeError as exc:
        # The format leaves texts unchecked; the package only ever writes UTF-8 (JSON) metadata.
        raise ValueError(f"invalid tessal model: metadata is not UTF-8 text ({exc.reason})") from exc
    classes = {"TessalRegressor": TessalRegressor, "TessalClassifier": TessalClassifier}
    try:
        cls = classes[metadata[_KEY_ESTIMATOR]]
        params = json.loads(metadata[_KEY_PARAMS])
        attributes = json.loads(metadata[_KEY_ATTRIBUTES])
        model = cls(**params)
        model.n_features_in_ = int(attributes["n_features_in_"])
        model.feature_importances_ = np.asarray(attributes["feature_importances_"], dtype=np.float64)
        if "feature_names_in_" in attributes:
            model.feature_names_in_ = np.asarray(attributes["feature_names_in_"], dtype=object)
        if "classes_" in attributes:
            model.classes_ = _labels_from_json(attributes["classes_"])
    except (KeyError, TypeError, ValueError) as exc:
        raise ValueError(f"invalid tessal model: metadata of the Python estimator is missing or malformed ({exc})") from exc
    except RecursionError as exc:
        # json.loads recurses once per nesting level; the package's own metadata nests two deep.
        raise ValueError("invalid tessal model: metadata of the Python estimator is nested too deeply") from exc
    if not isinstance(engine, model._engine_class):
        raise ValueError("invalid tessal model: estimator name does not match the engine kind")
    if model.n_features_in_ != _tessal_ext.n_features(engine) or len(model.feature_importances_) != model.n_features_in_:
        raise ValueError("invalid tessal model: feature count of the metadata does not match the engine")
    if hasattr(model, "classes_") and len(model.classes_) != 2:
        raise ValueError("invalid tessal model: a classifier needs exactly 2 classes")
    model._engine = engine
    model.n_stages_ = engine.n_stages()
    model.init_score_ = _tessal_ext.init_score(engine)
    return model


def load(path):
    """Read a :class:`TessalRegressor` or :class:`TessalClassifier` written by ``save``.

    Raises ``ValueError`` for truncated, corrupted or foreign files and names the version of a
    file written by a newer tessal. Loading never executes code stored in the file.
    """
    with open(os.fspath(path), "rb") as f:
        return loads(f.read())
