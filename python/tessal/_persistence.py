"""Model files and pickles of the estimators.

A model file is the engine's model in the model format (every score track, every engine parameter:
the engine owns those bytes) with the package's own metadata beside it: the estimator's class, its
package-only parameters (early stopping, scoring, verbosity, threads, row subsampling) and the
attributes the engine does not hold (classes, feature names, importances, early-stopping scores).
Saving writes through a temporary file, synced to the disk, so that a file is never seen half
written; loading rebuilds the estimator and refuses metadata that does not describe the engine it
came with. Files and pickles of the earlier formats (one engine blob per score track, every
parameter in the metadata) still load.

The imports run one way: the estimators module imports this one and registers its classes here
(``register``), so the loader can rebuild them without importing them.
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

import numpy as np
from sklearn.base import is_classifier

from . import _tessal_ext
from ._fitted import FROM_MODEL, PICKLED_ATTRIBUTES, EngineModel, FittedState
from ._params import CALLABLE_SCORING_MARKER, CONFIG_PARAMETERS, ENGINE_PARAMETERS, PARAMETER, checked_scoring

# The value that reproduces a fit made before row subsampling existed: files of every format and
# pickles written then lack the parameter, and their rounds read every row.
PARAMETERS_BEFORE_SUBSAMPLE = {"subsample": 1.0}

# Values that reproduce a fit made before these parameters existed: a model file or pickle written
# then lacks them, and gets these rather than today's defaults, so its parameters describe the fit
# it holds (the tree target, bins and leaf sizing it was grown with, and no early stopping).
PARAMETERS_BEFORE_EARLY_STOPPING = {
    **PARAMETERS_BEFORE_SUBSAMPLE,
    "partition_target": "deviation",
    "n_bins": 32,
    "local_features": "all",
    "early_stopping": False,
    "validation_fraction": 0.1,
    "n_iter_no_change": 20,
    "tol": 1e-7,
    "scoring": "loss",
    "verbose": 0,
    "n_jobs": None,
}

# Pickles written before categorical columns existed lack the parameters; their fits were numeric,
# which the defaults reproduce on a numeric table (a model file gets the estimators' default).
PARAMETERS_BEFORE_CATEGORIES = {"categorical_features": "from_dtype", "categorical_indicators": 4}

# ENGINE_PARAMETERS (the table's parameters the engine's model records: its configuration and fit
# options) are stored in a current file's engine bytes only; ``subsample`` shapes the fit but not
# what the model is, so files keep it with the package's own parameters.

# The format version from which a file holds every score track and every engine parameter.
_TRACKS_VERSION = 3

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
# Earlier files of a classifier of K > 2 classes held K engine blobs: the file's engine was the
# first track, tracks 1 .. K-1 travelled as metadata, each in base64 cut into pieces, keyed
# "tessal.track.KKKK.PPPPPP". Read, never written.
_KEY_TRACK = "tessal.track."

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
    if isinstance(value, (np.generic, np.ndarray)):
        return value.tolist()  # an array: a categorical_features mask or list
    raise TypeError(f"parameter value {value!r} of type {type(value).__name__} cannot be saved")


def _describe_callable(scoring):
    """A description of a callable scorer that is the same in every process: its repr without
    memory addresses (``make_scorer(...)`` objects describe their metric and options)."""
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(scoring))


def _package_params(model):
    """The estimator's parameters that the engine's model does not carry, as a file stores them:
    a callable ``scoring`` becomes the marker text."""
    params = {name: value for name, value in model.get_params(deep=False).items() if name not in ENGINE_PARAMETERS}
    if callable(params.get("scoring")):
        params["scoring"] = CALLABLE_SCORING_MARKER + _describe_callable(params["scoring"])
    return params


def _metadata(model, state=None):
    """The metadata of the fitted record ``state`` of ``model`` (its current one by default)."""
    state = model._state() if state is None else state
    attributes = {"feature_importances_": state.feature_importances_.tolist()}
    if state.feature_names_in_ is not None:
        attributes["feature_names_in_"] = [str(c) for c in state.feature_names_in_]
    if state.classes_ is not None:
        attributes["classes_"] = _labels_to_json(state.classes_)
    attributes["train_score_"] = [float(v) for v in state.train_score_]
    attributes["validation_score_"] = [float(v) for v in state.validation_score_]
    return {
        _KEY_ESTIMATOR: type(model).__name__,
        _KEY_PARAMS: json.dumps(_package_params(model), default=_plain),
        _KEY_ATTRIBUTES: json.dumps(attributes),
    }


def _engine_params(settings):
    """The estimator parameters of an engine model's settings: "auto" for the partition sizes the
    fit derived from the data."""
    return {name: PARAMETER[name].read_from(settings) for name in ENGINE_PARAMETERS}


def _checked_parameters(model):
    """The engine configuration of the estimator's parameters, after every check ``fit`` runs on
    them. The marker ``save`` writes for a callable ``scoring`` is accepted (it stands for the
    scorer the fit used); ``fit`` refuses it, so a loaded model is not refitted with another scorer
    unnoticed."""
    try:
        settings = model._make_settings()
        model._stopping_settings()
        PARAMETER["categorical_features"].checked(model)
        scoring = model.scoring
        if not (isinstance(scoring, str) and scoring.startswith(CALLABLE_SCORING_MARKER)):
            if callable(scoring):
                raise TypeError("scoring is not a stored value")
            checked_scoring(scoring)
    except (TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"invalid tessal model: parameters of the metadata are invalid ({exc})") from exc
    return settings.config


def _check_legacy_parameters(model, settings):
    """Refuse a file of an earlier format whose metadata parameters (all of them lived there)
    describe another model than its engine: every parameter the engine's configuration also
    carries must equal it, converted as ``fit`` converts it (NumPy scalars and ints given for
    floats compare by value); "auto" partition sizes were resolved by the fit."""
    expected = _checked_parameters(model)
    automatic = {name for name in ("quarn_n_partitions", "quarn_min_samples_leaf") if getattr(model, name) == "auto"}
    differing = [
        f"{name} ({getattr(expected, name)!r} in the metadata, {settings[name]!r} in the engine)"
        for name in (parameter.name for parameter in CONFIG_PARAMETERS)
        if name not in automatic and getattr(expected, name) != settings[name]
    ]
    if differing:
        differing = ", ".join(differing)
        raise ValueError(f"invalid tessal model: parameters of the metadata disagree with the engine: {differing}")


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
    blob = state.model.model.dumps(_metadata(model, state))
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
    parsed = {}
    if "n_features_in_" in attributes:  # files of the earlier formats
        n_features = attributes["n_features_in_"]
        if isinstance(n_features, bool) or not isinstance(n_features, int):
            raise TypeError("n_features_in_ is not an integer")
        parsed["n_features_in_"] = n_features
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
        kind, settings, engine, metadata = _tessal_ext.loads(blob, keep_training_ids=False)
    except UnicodeDecodeError as exc:
        # The format leaves texts unchecked; the package only ever writes UTF-8 (JSON) metadata.
        raise ValueError(f"invalid tessal model: metadata is not UTF-8 text ({exc.reason})") from exc
    current = _tessal_ext.peek_version(blob) >= _TRACKS_VERSION
    try:
        cls, params, attributes = _parsed(metadata)
        if current:
            repeated = sorted(set(params) & set(ENGINE_PARAMETERS))
            if repeated:
                raise ValueError(f"the metadata repeats parameters the engine holds: {', '.join(repeated)}")
            model = cls(**{**PARAMETERS_BEFORE_SUBSAMPLE, **params, **_engine_params(settings)})
            track_blobs = []
            if any(key.startswith(_KEY_TRACK) for key in metadata):
                raise ValueError("score tracks in the metadata of a file that holds every track")
        else:
            # Files written before a parameter existed get the value that reproduces their fit.
            model = cls(**{**PARAMETERS_BEFORE_EARLY_STOPPING, **params})
            track_blobs = _track_blobs(metadata)
    except (KeyError, TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"invalid tessal model: metadata of the Python estimator is missing or malformed ({exc})") from exc
    except RecursionError as exc:
        # json.loads recurses once per nesting level; the package's own metadata nests two deep.
        raise ValueError("invalid tessal model: metadata of the Python estimator is nested too deeply") from exc
    if is_classifier(model) != (kind != "regressor"):
        raise ValueError("invalid tessal model: estimator name does not match the engine kind")
    # An unfitted engine has no fit settings to compare (an engine estimator's own, such as n_bins
    # 0 for the partitioner's default, are no package parameters): it is refused first.
    if engine is None:
        raise ValueError("invalid tessal model: the engine is not fitted")
    if current:
        _checked_parameters(model)
    else:
        _check_legacy_parameters(model, settings)
    classes = attributes["classes_"]
    if not is_classifier(model):
        if classes is not None or track_blobs:
            raise ValueError("invalid tessal model: a regressor file holds classes_ or score tracks")
    elif classes is None:
        raise ValueError("invalid tessal model: a classifier file has no classes_")
    else:
        _check_classes(classes)
    n_classes = 0 if classes is None else len(classes)
    if track_blobs:
        engine = _joined_tracks(model, engine, track_blobs, n_classes)
    if engine.n_tracks != (n_classes if n_classes > 2 else 1):
        raise ValueError("invalid tessal model: the number of score tracks does not match the classes")
    n_features = engine.n_features
    widths = [len(attributes["feature_importances_"]), attributes.get("n_features_in_", n_features)]
    if attributes["feature_names_in_"] is not None:
        widths.append(len(attributes["feature_names_in_"]))
    if any(width != n_features for width in widths):
        raise ValueError("invalid tessal model: feature count of the metadata does not match the engine")
    model._fitted = FittedState.of(
        EngineModel(engine),
        (n_features, attributes["feature_names_in_"]),
        classes,
        use_t_feature=model.use_t_feature,
        feature_importances_=attributes["feature_importances_"],
        scores=(attributes["train_score_"], attributes["validation_score_"]),
    )
    return model


def _joined_tracks(model, engine, track_blobs, n_classes):
    """The engine of an earlier file of K > 2 classes: the file's engine (the first score track)
    and the K - 1 more tracks its metadata holds, each checked against the estimator's parameters,
    as one model of K tracks."""
    if len(track_blobs) != n_classes - 1:
        raise ValueError("invalid tessal model: the number of score tracks does not match the classes")
    tracks = [engine]
    for track_blob in track_blobs:
        track_kind, track_settings, track, _ = _tessal_ext.loads(track_blob, keep_training_ids=False)
        if track_kind != "classifier" or track is None:
            raise ValueError("invalid tessal model: a score track is not a fitted classifier")
        _check_legacy_parameters(model, track_settings)
        if track.n_rounds != engine.n_rounds:
            raise ValueError("invalid tessal model: the score tracks differ in their number of stages")
        tracks.append(track)
    try:
        return _tessal_ext.Model.from_tracks(tracks)
    except ValueError as exc:
        raise ValueError(f"invalid tessal model: {exc}") from exc


def unpickled_model(engine_state, classifier):
    """The engine model a pickle holds under ``_engine``: the bytes of a model file (one model of
    every score track, or in earlier pickles one track), the list of the K tracks' bytes of an
    earlier softmax classifier, or a fitted ``_tessal_ext.Model`` itself. ``classifier``: whether the
    estimator unpickled is a classifier; a model of the other kind is refused (a regressor would
    otherwise predict log-odds). TypeError for anything else; the reader's ValueError for bytes it
    refuses."""
    if isinstance(engine_state, _tessal_ext.Model):
        kind, model = engine_state.kind, engine_state
    elif isinstance(engine_state, (bytes, bytearray, memoryview)):
        kind, _, model, _ = _tessal_ext.loads(bytes(engine_state), keep_training_ids=False)
    elif isinstance(engine_state, list) and len(engine_state) > 2 and all(isinstance(b, bytes) for b in engine_state):
        return _tessal_ext.Model.from_tracks([unpickled_model(track, classifier) for track in engine_state])
    else:
        raise TypeError(f"the engine state is a {type(engine_state).__name__}, not the bytes of a model")
    if (kind != "regressor") != classifier:
        expected = "classifier" if classifier else "regressor"
        raise ValueError(f"invalid tessal model: the engine state holds a {kind.replace('_', ' ')}, not a {expected}")
    if model is None:
        raise ValueError("invalid tessal model: the engine is not fitted")
    return model


def _read_model_bytes(f, size):
    """The bytes of a model file: its head, then as many bytes as the head declares and one more
    (so that the engine reports trailing bytes), never more than the file's ``size``. The engine
    reads the head (``model_file_info``); a head it refuses (too short, or without the signature)
    is all that is read, and ``loads`` refuses it with the engine's message."""
    head_size = _tessal_ext.MODEL_HEAD_SIZE
    head = f.read(head_size)
    try:
        declared = _tessal_ext.model_file_info(head)["declared_size"]  # head, payload and checksum
    except ValueError:
        return head
    return head + f.read(max(min(declared, size) - head_size + 1, 0))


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


class PersistenceMixin:
    """Pickling, ``save`` and ``load`` of the estimators (a mixin of theirs)."""

    def __getstate__(self):
        # The fitted record is read once (the copy of the instance dictionary holds one record) and
        # flattened into the attributes pickles have always held, the model under "_engine" as
        # the bytes of the model format (every score track in one blob).
        state = dict(super().__getstate__())
        fitted = state.pop("_fitted", None)
        if fitted is not None:
            state.update(fitted.pickled_attributes())
        return state

    def __setstate__(self, state):
        # Pickles written before a parameter existed lack it; they get the value that reproduces
        # their fit. A fitted one gets the attributes fits have set since.
        state = {**PARAMETERS_BEFORE_CATEGORIES, **PARAMETERS_BEFORE_EARLY_STOPPING, **state}
        # Scores a scorer was shown while a fit ran: pickles taken then by earlier versions hold
        # them, and they are no part of any model.
        state.pop("_raw_override", None)
        attributes = {name: state.pop(name) for name in PICKLED_ATTRIBUTES if name in state}
        fitted = "_engine" in state
        engine = state.pop("_engine", None)
        state.pop("_fitted", None)
        super().__setstate__(state)
        if fitted:
            self._fitted = self._unpickled_state(engine, attributes)

    def _unpickled_state(self, engine, attributes):
        """The fitted record of a pickle's engine state and fitted attributes (see ``__setstate__``)."""
        try:
            model = EngineModel(unpickled_model(engine, is_classifier(self)))
        except TypeError as exc:
            # Refused here rather than at the first prediction, where it would surface as an
            # AttributeError far from the pickle that caused it.
            raise TypeError(f"cannot unpickle {type(self).__name__}: {exc}") from exc
        n_features = attributes.get("n_features_in_", model.n_features())
        n_stages = attributes.get("n_stages_", model.n_stages())
        return FittedState.of(
            model,
            (n_features, attributes.get("feature_names_in_")),
            attributes.get("classes_"),
            use_t_feature=self.use_t_feature,
            feature_importances_=attributes.get("feature_importances_"),
            scores=(attributes.get("train_score_", np.empty(0)), attributes.get("validation_score_", np.empty(0))),
            n_iter_=attributes.get("n_iter_", n_stages),
            init_score_=attributes.get("init_score_", FROM_MODEL),
        )

    def save(self, path):
        """Write the fitted estimator to ``path`` in the versioned tessal model format.

        The file holds the engine's model (every score track, stage and engine parameter) and, as
        metadata, the package's own parameters (early stopping, scoring, verbosity, threads, row
        subsampling), ``classes_``, ``feature_names_in_``, ``feature_importances_`` and the
        early-stopping scores.
        Its size does not grow with the training rows. Unlike a pickle, loading it runs no code from the file. The model is
        read once: a refit running meanwhile on another thread leaves the file holding the model
        before it or the one after it, never parts of both.

        A callable ``scoring`` cannot be stored (a file runs no code): the file records that it was
        a callable, and the loaded estimator's ``scoring`` is the text ``"callable, not stored: "``
        followed by the scorer's description. The loaded model predicts as the saved one; fitting
        it again needs ``set_params(scoring=...)`` first (``fit`` refuses the marker with a
        ``ValueError`` that says so).

        Parameters
        ----------
        path : str or os.PathLike
            File to write; it is replaced atomically, and the file and its directory are synced
            to the disk before ``save`` returns. A path ending in a separator is refused with
            ``ValueError``.
        """
        save_estimator(self, self._state(), path)

    @classmethod
    def load(cls, path):
        """Read an estimator written by :meth:`save`.

        Parameters
        ----------
        path : str or os.PathLike
            File written by :meth:`save`.

        Returns
        -------
        estimator : instance of this class
            ``ValueError`` for damaged or foreign files or a file holding the other estimator kind.
        """
        model = load(path)
        if not isinstance(model, cls):
            raise ValueError(f"{path!s} holds a {type(model).__name__}, not a {cls.__name__}")
        return model

