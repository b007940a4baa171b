"""Model files: the engine blob of ``_tessal_ext`` plus the scikit-learn attributes as metadata.

Saving writes through a temporary file so that a file is never seen half written; loading rebuilds
the estimator and refuses metadata that does not describe the engine it came with. The imports run
one way: the estimators module imports this one and registers its classes here (``register``), so
the loader can rebuild them without importing them.
"""

from __future__ import annotations

import base64
import contextlib
import errno
import json
import os
import re
import secrets
import stat
import struct

import numpy as np
from sklearn.base import is_classifier

from . import _tessal_ext
from ._fitted import EngineModel, FittedState

# Values that reproduce a fit made before these parameters existed: a model file or pickle written
# then lacks them, and gets these rather than today's defaults, so its parameters describe the fit
# it holds (the tree target, bins and leaf sizing it was grown with, and no early stopping).
PARAMETERS_BEFORE_EARLY_STOPPING = {
    "partition_target": "deviation",
    "n_bins": 32,
    "early_stopping": False,
    "validation_fraction": 0.1,
    "n_iter_no_change": 20,
    "tol": 1e-7,
    "scoring": "loss",
    "verbose": 0,
    "n_jobs": None,
}

# The estimator classes a model file may name, by class name; filled by ``register``.
_ESTIMATORS = {}


def register(cls):
    """Class decorator: lets model files name ``cls`` (by its ``__name__``) and rebuild it."""
    _ESTIMATORS[cls.__name__] = cls
    return cls


# Metadata keys written beside the engine state. Values are JSON text; the engine never reads them.
_KEY_ESTIMATOR = "tessal.estimator"
_KEY_PARAMS = "tessal.params"
_KEY_ATTRIBUTES = "tessal.attributes"
# A classifier of K > 2 classes is K score tracks, each a complete engine classifier. The file's
# engine is the first track; tracks 1 .. K-1 travel as metadata, each its own engine blob in base64
# cut into pieces under the format's text limit (16 MiB), keyed "tessal.track.KKKK.PPPPPP". The
# file stays a plain model file of the format: an older reader sees a classifier whose metadata
# names K classes and refuses it.
_KEY_TRACK = "tessal.track."
_TRACK_PIECE_BYTES = 12 * 1024 * 1024  # 16 MiB of base64 text


def _track_metadata(engines):
    """Metadata entries holding the engine blobs of tracks 1 .. K-1."""
    entries = {}
    for k, engine in enumerate(engines[1:], start=1):
        blob = _tessal_ext.dumps(engine)
        for piece, at in enumerate(range(0, len(blob), _TRACK_PIECE_BYTES)):
            text = base64.b64encode(blob[at : at + _TRACK_PIECE_BYTES]).decode("ascii")
            entries[f"{_KEY_TRACK}{k:04d}.{piece:06d}"] = text
    return entries


# The keys of the track pieces, as the writer spells them: ASCII digits, zero-padded.
_TRACK_KEY = re.compile(r"tessal\.track\.([0-9]{4,})\.([0-9]{6,})")


def _track_blobs(metadata):
    """The engine blobs of tracks 1 .. K-1 stored in ``metadata``, in track order.

    Only the writer's own spelling of a key is read: "tessal.track.1.0" would otherwise name the
    same piece as "tessal.track.0001.000000" and silently replace it.
    """
    pieces = {}
    for key, value in metadata.items():
        if key.startswith(_KEY_TRACK):
            match = _TRACK_KEY.fullmatch(key)
            track, piece = (int(part) for part in match.groups()) if match else (-1, -1)
            if match is None or key != f"{_KEY_TRACK}{track:04d}.{piece:06d}":
                raise ValueError(f"score track key {key!r} is not of the form tessal.track.KKKK.PPPPPP")
            pieces.setdefault(track, {})[piece] = base64.b64decode(value.encode("ascii"), validate=True)
    if sorted(pieces) != list(range(1, len(pieces) + 1)):
        raise ValueError("the score tracks are not numbered 1 .. K-1")
    blobs = []
    for track in sorted(pieces):
        if sorted(pieces[track]) != list(range(len(pieces[track]))):
            raise ValueError(f"pieces of score track {track} are missing")
        blobs.append(b"".join(pieces[track][piece] for piece in sorted(pieces[track])))
    return blobs

# The engine configuration opens every payload (after the 24-byte envelope head), field by field
# in this order; "text" is a u32 byte count and the bytes. These are exactly the estimator
# parameters the engine carries: the others (n_jobs) are runtime settings and are not stored.
_HEAD = 24
_CONFIG_FIELDS = (
    ("n_rounds", "<i"),
    ("learning_rate", "<d"),
    ("y_weight", "<d"),
    ("quarn_min_samples_leaf", "<i"),
    ("quarn_n_partitions", "<i"),
    ("base_learner", "text"),
    ("alpha", "<d"),
    ("min_samples_partition", "<i"),
    ("partition_inner_rounds", "<i"),
    ("quarn_inner_rounds", "<i"),
    ("refit_interval", "<i"),
    ("quarn_model", "text"),
    ("use_coop_weights", "<?"),
    ("use_t_feature", "<?"),
    ("random_state", "<i"),
)


def _labels_to_json(classes):
    """``classes_`` as JSON-able data, or ValueError for label types the file format cannot hold."""
    if classes.dtype.kind in "biuf":
        return {"dtype": classes.dtype.str, "values": classes.tolist()}
    if classes.dtype.kind == "U" or (classes.dtype.kind == "O" and all(isinstance(c, str) for c in classes)):
        return {"dtype": "str", "values": [str(c) for c in classes]}
    raise ValueError("save() stores bool, integer, float or string class labels only; use pickle for other labels")


def _labels_from_json(data):
    """``classes_`` from its JSON form; TypeError or ValueError for anything ``_labels_to_json``
    does not write."""
    values = data["values"]
    if not isinstance(values, list):
        raise TypeError("classes_ values are not a list")
    if data["dtype"] == "str":
        if not all(isinstance(value, str) for value in values):
            raise TypeError("classes_ of dtype str hold values that are not strings")
        return np.asarray(values, dtype=object if not values else None)
    dtype = np.dtype(data["dtype"])
    if dtype.kind not in "biuf":
        raise TypeError(f"classes_ of dtype {dtype.str} cannot be stored")
    if not all(isinstance(value, (bool, int, float)) for value in values):
        raise TypeError("classes_ hold values that are not numbers")
    return np.asarray(values, dtype=dtype)


def _check_classes(classes):
    """Refuse ``classes_`` that cannot be what a fit produced: fewer than two, NaN, repeated or
    out of order. A fit's classes are ``np.unique`` of the labels, and prediction maps class code k
    to ``classes_[k]``: repeated or reordered labels would relabel the predictions."""
    if len(classes) < 2:
        raise ValueError("invalid tessal model: a classifier needs at least 2 classes")
    if classes.dtype.kind == "f" and np.isnan(classes).any():
        raise ValueError("invalid tessal model: classes_ holds NaN")
    unique = np.unique(classes)
    if len(unique) != len(classes):
        raise ValueError("invalid tessal model: classes_ holds a label twice")
    if not np.array_equal(unique, classes):
        raise ValueError("invalid tessal model: classes_ is not sorted")


def _plain(value):
    """JSON fallback for NumPy scalars among the parameters (e.g. from a grid of np.arange)."""
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"parameter value {value!r} of type {type(value).__name__} cannot be saved")


def _describe_callable(scoring):
    """A description of a callable scorer that is the same in every process: its repr without
    memory addresses (``make_scorer(...)`` objects describe their metric and options)."""
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(scoring))


def _stored_params(model):
    """The parameters as the file stores them: a callable ``scoring`` becomes the marker text."""
    from ._estimators import CALLABLE_SCORING_MARKER

    params = model.get_params(deep=False)
    if callable(params.get("scoring")):
        params["scoring"] = CALLABLE_SCORING_MARKER + _describe_callable(params["scoring"])
    return params


def _metadata(model, state=None):
    """The metadata of the fitted record ``state`` of ``model`` (its current one by default)."""
    state = model._state() if state is None else state
    attributes = {
        "n_features_in_": int(state.n_features_in_),
        "feature_importances_": state.feature_importances_.tolist(),
    }
    if state.feature_names_in_ is not None:
        attributes["feature_names_in_"] = [str(c) for c in state.feature_names_in_]
    if state.classes_ is not None:
        attributes["classes_"] = _labels_to_json(state.classes_)
    attributes["train_score_"] = [float(v) for v in state.train_score_]
    attributes["validation_score_"] = [float(v) for v in state.validation_score_]
    metadata = {
        _KEY_ESTIMATOR: type(model).__name__,
        _KEY_PARAMS: json.dumps(_stored_params(model), default=_plain),
        _KEY_ATTRIBUTES: json.dumps(attributes),
    }
    return {**metadata, **_track_metadata(list(state.model.tracks))}


def _engine_config(blob):
    """The engine configuration stored in ``blob``, as a dict of the fields of ``_CONFIG_FIELDS``.

    Only called on bytes the engine has just loaded, so every field is present and well formed;
    the encoding is canonical, so these are the loaded engine's own values.
    """
    config, at = {}, _HEAD
    for name, code in _CONFIG_FIELDS:
        if code == "text":
            (size,) = struct.unpack_from("<I", blob, at)
            at += 4
            # Undecodable bytes become lone surrogates: they then differ from every parameter.
            config[name] = blob[at : at + size].decode("utf-8", errors="surrogateescape")
            at += size
        else:
            (config[name],) = struct.unpack_from(code, blob, at)
            at += struct.calcsize(code)
    return config


def _checked_parameters(model):
    """The engine configuration of the metadata's parameters, after every check ``fit`` runs on
    them. The marker ``save`` writes for a callable ``scoring`` is accepted (it stands for the
    scorer the fit used); ``fit`` refuses it, so a loaded model is not refitted with another scorer
    unnoticed."""
    from ._estimators import CALLABLE_SCORING_MARKER, _checked_scoring

    try:
        config = model._make_config()
        model._n_threads()
        model._fit_options()
        model._stopping_settings()
        scoring = model.scoring
        if not (isinstance(scoring, str) and scoring.startswith(CALLABLE_SCORING_MARKER)):
            if callable(scoring):
                raise TypeError("scoring is not a stored value")
            _checked_scoring(scoring)
    except (TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"invalid tessal model: parameters of the metadata are invalid ({exc})") from exc
    return config


def _check_against_engine(model, engine, blob, attributes):
    """Refuse metadata (the estimator ``model`` of its parameters, the parsed ``attributes``) that
    describes another model than the engine it came with.

    Parameters and engine configuration are two copies of the same settings; when they disagree
    the estimator would report one model and predict with another (``stages_`` sized for a t
    feature the engine lacks, ``local_slopes`` scaled by a learning rate predict does not use).
    The parameters are converted exactly as ``fit`` converts them before the comparison, so
    NumPy scalars and ints given for floats compare by value.
    """
    expected = _checked_parameters(model)
    stored = _engine_config(blob)
    # "auto" partition sizes are resolved from the training shape at fit time: any stored value
    # is the one the fit chose.
    automatic = {name for name in ("quarn_n_partitions", "quarn_min_samples_leaf") if getattr(model, name) == "auto"}
    differing = [
        f"{name} ({getattr(expected, name)!r} in the metadata, {value!r} in the engine)"
        for name, value in stored.items()
        if name not in automatic and getattr(expected, name) != value
    ]
    if differing:
        differing = ", ".join(differing)
        raise ValueError(f"invalid tessal model: parameters of the metadata disagree with the engine: {differing}")
    if not engine.is_fitted():
        raise ValueError("invalid tessal model: the engine is not fitted")
    n_features = _tessal_ext.n_features(engine)
    widths = [attributes["n_features_in_"], len(attributes["feature_importances_"])]
    if attributes["feature_names_in_"] is not None:
        widths.append(len(attributes["feature_names_in_"]))
    if any(width != n_features for width in widths):
        raise ValueError("invalid tessal model: feature count of the metadata does not match the engine")


_FILE_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def _save_target(path):
    """The file a save to ``path`` replaces, and the mode it must keep (None for a new file).

    Symlinks are resolved so that the link stays and its target gets the model (replacing the link
    itself would leave the target stale). Anything but a regular file is refused: renaming over a
    FIFO or device would silently swap it for a file, and a directory cannot be replaced.
    """
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return target, None
    if not stat.S_ISREG(st.st_mode):
        kind = next((name for test, name in _FILE_KINDS if test(st.st_mode)), "not a regular file")
        raise ValueError(f"cannot save to {os.fspath(path)!r}: it is {kind}, not a regular file")
    return target, stat.S_IMODE(st.st_mode)


def _create_beside(target):
    """Open a new, empty file in the directory of ``target``; returns (descriptor, path).

    It is created with mode 0666 so that the kernel applies the umask, as for any new file (a
    ``mkstemp`` file is 0600 whatever the umask); O_EXCL makes the name ours alone.
    """
    directory, name = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        tmp = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            return os.open(tmp, flags, 0o666), tmp
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {target!r}")


def _refuse_directory_path(path):
    """``ValueError`` for a path ending in a separator: it names a directory, and resolving it
    would silently drop the separator and write a file of that name."""
    separators = tuple(sep for sep in (os.sep, os.altsep) if sep)
    if path.endswith(separators):
        raise ValueError(f"cannot save to {path!r}: a path ending in a separator names a directory, not a file")


def _sync_directory(directory):
    """fsync ``directory``, so that a rename in it survives a power loss. File systems that cannot
    sync a directory (or a directory this process may not open) are left as they are: the file's
    own bytes were synced before the rename."""
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    except (PermissionError, FileNotFoundError):
        return
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EBADF):
            raise
    finally:
        os.close(fd)


def save_estimator(model, state, path):
    """Write the fitted record ``state`` of ``model`` to ``path`` atomically and durably: a crash or
    a power loss never leaves half a file behind.

    The bytes go to a temporary file beside the target, which is synced to the disk and then
    replaces the target in one rename; the directory is synced after the rename. A new file gets
    the mode the umask gives (0666 & ~umask), an existing one keeps its mode, a symlink keeps
    pointing to its target, which is what gets written. A path that ends in a separator, or exists
    but is not a regular file (directory, FIFO, device), raises ``ValueError`` before anything is
    written.
    """
    path = os.fsdecode(os.fspath(path))
    _refuse_directory_path(path)
    blob = _tessal_ext.dumps(state.model.tracks[0], _metadata(model, state))
    target, mode = _save_target(path)
    fd, tmp = _create_beside(target)
    try:
        with os.fdopen(fd, "wb") as f:
            if mode is not None:
                os.fchmod(f.fileno(), mode)
            f.write(blob)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _sync_directory(os.path.dirname(target) or os.curdir)


def _parsed(metadata):
    """(estimator class, parameters, attributes) of a file's metadata, the attributes as arrays:
    ``KeyError``, ``TypeError``, ``ValueError`` or ``OverflowError`` for anything the writer does
    not write."""
    cls = _ESTIMATORS[metadata[_KEY_ESTIMATOR]]
    params = json.loads(metadata[_KEY_PARAMS])
    attributes = json.loads(metadata[_KEY_ATTRIBUTES])
    if not isinstance(params, dict):
        raise TypeError("parameters are not a mapping")
    if not isinstance(attributes, dict):
        raise TypeError("attributes are not a mapping")
    n_features = attributes["n_features_in_"]
    if isinstance(n_features, bool) or not isinstance(n_features, int):
        raise TypeError("n_features_in_ is not an integer")
    parsed = {"n_features_in_": n_features}
    importances = np.asarray(attributes["feature_importances_"], dtype=np.float64)
    if importances.ndim != 1:
        raise ValueError("feature_importances_ is not a flat list")
    parsed["feature_importances_"] = importances
    parsed["feature_names_in_"] = None
    if "feature_names_in_" in attributes:
        names = attributes["feature_names_in_"]
        if not isinstance(names, list) or not all(isinstance(name, str) for name in names):
            raise TypeError("feature_names_in_ is not a list of strings")
        parsed["feature_names_in_"] = np.asarray(names, dtype=object)
    parsed["classes_"] = None
    if "classes_" in attributes:
        if not isinstance(attributes["classes_"], dict):
            raise TypeError("classes_ is not a mapping")
        parsed["classes_"] = _labels_from_json(attributes["classes_"])
    for name in ("train_score_", "validation_score_"):
        scores = np.asarray(attributes.get(name, []), dtype=np.float64)
        if scores.ndim != 1:
            raise ValueError(f"{name} is not a flat list")
        parsed[name] = scores
    return cls, params, parsed


def loads(blob):
    """Rebuild an estimator from the bytes of a model file (see :func:`load`)."""
    blob = bytes(blob)
    try:
        engine, metadata = _tessal_ext.loads(blob)
    except UnicodeDecodeError as exc:
        # The format leaves texts unchecked; the package only ever writes UTF-8 (JSON) metadata.
        raise ValueError(f"invalid tessal model: metadata is not UTF-8 text ({exc.reason})") from exc
    try:
        cls, params, attributes = _parsed(metadata)
        # Files written before a parameter existed get the value that reproduces their fit.
        model = cls(**{**PARAMETERS_BEFORE_EARLY_STOPPING, **params})
        track_blobs = _track_blobs(metadata)
    except (KeyError, TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"invalid tessal model: metadata of the Python estimator is missing or malformed ({exc})") from exc
    except RecursionError as exc:
        # json.loads recurses once per nesting level; the package's own metadata nests two deep.
        raise ValueError("invalid tessal model: metadata of the Python estimator is nested too deeply") from exc
    if not isinstance(engine, model._engine_class):
        raise ValueError("invalid tessal model: estimator name does not match the engine kind")
    _check_against_engine(model, engine, blob, attributes)
    classes = attributes["classes_"]
    if not is_classifier(model):
        if classes is not None or track_blobs:
            raise ValueError("invalid tessal model: a regressor file holds classes_ or score tracks")
    elif classes is None:
        raise ValueError("invalid tessal model: a classifier file has no classes_")
    else:
        _check_classes(classes)
    n_classes = 0 if classes is None else len(classes)
    # Two classes: one engine; K > 2: the file's engine and K - 1 more score tracks.
    if len(track_blobs) != (n_classes - 1 if n_classes > 2 else 0):
        raise ValueError("invalid tessal model: the number of score tracks does not match the classes")
    if track_blobs:
        tracks = [engine]
        for track_blob in track_blobs:
            track = _tessal_ext.loads_classifier(track_blob)
            _check_against_engine(model, track, track_blob, attributes)
            if track.n_stages() != engine.n_stages():
                raise ValueError("invalid tessal model: the score tracks differ in their number of stages")
            tracks.append(track)
        engine = tuple(tracks)
    fitted = EngineModel(engine)
    model._fitted = FittedState(
        model=fitted,
        n_features_in_=attributes["n_features_in_"],
        feature_names_in_=attributes["feature_names_in_"],
        classes_=classes,
        n_iter_=fitted.n_stages(),
        init_score_=fitted.init_score(),
        train_score_=attributes["train_score_"],
        validation_score_=attributes["validation_score_"],
        feature_importances_=attributes["feature_importances_"],
        n_design=attributes["n_features_in_"] + (1 if model.use_t_feature else 0),
        learning_rate=float(model.learning_rate),
    )
    return model


_SIGNATURE = b"\x89TSL\r\n\x1a\n"


def _read_model_bytes(f, size):
    """The bytes of a model file: the 24-byte head, then as many bytes as the head declares and one
    more (so that the engine reports trailing bytes), never more than the file's ``size``. A head
    without the signature is all that is read: the engine refuses it."""
    head = f.read(_HEAD)
    if len(head) < _HEAD or head[: len(_SIGNATURE)] != _SIGNATURE:
        return head
    (payload,) = struct.unpack_from("<Q", head, 16)
    declared = _HEAD + payload + 4  # head, payload, CRC-32
    return head + f.read(max(min(declared, size) - _HEAD + 1, 0))


def load(path):
    """Read a model file written by an estimator's ``save``.

    The file holds the engine (configuration and every stage) and, as metadata, the estimator's
    parameters and fitted attributes; the estimator comes back predicting exactly as it did when
    saved. Unlike unpickling, loading never executes code stored in the file.

    Parameters
    ----------
    path : str or path-like
        The model file. Anything but a regular file (a directory, a FIFO, a device such as
        ``/dev/zero``) is refused with ``ValueError`` before a byte is read, and no more is read
        than the file's head declares.

    Returns
    -------
    model : TessalRegressor or TessalClassifier
        The estimator the file holds, of the class that saved it. A model saved with a callable
        ``scoring`` has the text ``"callable, not stored: ..."`` as its ``scoring`` (see
        ``save``).

    Raises
    ------
    ValueError
        For a path that is not a regular file, a truncated, corrupted or foreign file, or one
        written by a newer tessal (the message names its format version).

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import tessal
    >>> X = np.random.default_rng(0).normal(size=(100, 2))
    >>> model = tessal.TessalRegressor(n_rounds=3).fit(X, X[:, 0] * X[:, 1])
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "model.tsl")
    ...     model.save(path)
    ...     loaded = tessal.load(path)
    >>> bool(np.array_equal(loaded.predict(X), model.predict(X)))
    True
    """
    # O_NONBLOCK: opening a FIFO for reading must not wait for a writer (it is refused below).
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(os.fspath(path), flags)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = next((name for test, name in _FILE_KINDS if test(st.st_mode)), "not a regular file")
            raise ValueError(f"cannot load {os.fsdecode(os.fspath(path))!r}: it is {kind}, not a regular file")
        f = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        return loads(_read_model_bytes(f, st.st_size))
