"""Shared fixtures of the Python tests: small deterministic data sets, model files recorded by
earlier builds, and the ``--runslow`` switch for cases marked ``slow`` (the marker is registered in
pyproject.toml)."""

import os
import signal
import struct
import zlib
from pathlib import Path

import numpy as np
import pytest

RECORDED = Path(__file__).parent / "identity" / "fixtures.npz"

# A fit of several threads runs its passes on the calling thread below some tens of thousands of
# rows (it is faster there, with the same bits). The tests' tables are small, so the suite asks for
# the pooled passes at any size: its comparisons of one thread with several then exercise the pool.
os.environ["TESSAL_MIN_ROWS_FOR_POOL"] = "0"


def pytest_addoption(parser):
    parser.addoption("--runslow", action="store_true", default=False, help="also run tests marked slow")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--runslow"):
        return
    skip_slow = pytest.mark.skip(reason="slow: pass --runslow to run")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip_slow)


def _features(n, d, seed):
    return np.asfortranarray(np.random.default_rng(seed).normal(size=(n, d)))


@pytest.fixture
def regression_data():
    """(X, y): 300 x 3 Fortran-ordered float64 features and an interaction-plus-linear target."""
    X = _features(300, 3, 0)
    y = X[:, 0] * X[:, 1] + X[:, 2] + 0.5 * X[:, 0]
    return X, y


@pytest.fixture
def classification_data():
    """(X, y): 300 x 3 features and 0/1 float labels from the sign of a noisy interaction."""
    X = _features(300, 3, 1)
    noise = 0.3 * np.random.default_rng(2).normal(size=300)
    y = (X[:, 0] * X[:, 1] + 0.7 * X[:, 2] + noise > 0).astype(np.float64)
    return X, y


@pytest.fixture
def new_rows():
    """150 x 3 rows from the same distribution, not seen in training."""
    return _features(150, 3, 3)


def _interrupted_after(seconds, call):
    """Runs call(), which must raise the KeyboardInterrupt that SIGALRM raises after ``seconds``
    and every 0.05 s after (in case one lands outside the engine's work)."""

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            # The timer stops inside the expected block: an alarm that fires after the call has
            # raised (a busy machine may delay the unwinding) then raises there too, not later.
            try:
                signal.setitimer(signal.ITIMER_REAL, seconds, 0.05)
                call()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def interrupted_after():
    """``interrupted_after(seconds, call)``: call() must be stopped by a Ctrl-C-like
    KeyboardInterrupt raised by a signal handler ``seconds`` after it starts."""
    return _interrupted_after


# ---- Model files of the earlier format versions -------------------------------------------------
# Today's writer writes the newest version only; files of versions 1 and 2 (one score track per
# blob, every parameter and the tracks 1 .. K-1 of a softmax classifier in the metadata) must still
# load. The identity fixture keeps such files, written by the builds of their time.


@pytest.fixture(scope="session")
def recorded_file():
    """``recorded_file(name)``: the bytes of a model file the identity fixture recorded, by the name
    of its group ("model_file", "saved/classifier-3", ...)."""
    with np.load(RECORDED, allow_pickle=False) as data:
        files = {key.removesuffix("/bytes"): data[key].tobytes() for key in data.files if key.endswith("/bytes")}
    return files.__getitem__


def _metadata_section(metadata):
    """The metadata as a payload of version 1 or 2 ends: u32 count, then every key and its value
    as texts (u32 length, bytes), keys ascending by their bytes."""
    encoded = sorted((k.encode() if isinstance(k, str) else k, v.encode() if isinstance(v, str) else v)
                     for k, v in metadata.items())
    return struct.pack("<I", len(encoded)) + b"".join(
        struct.pack("<I", len(text)) + text for pair in encoded for text in pair
    )


@pytest.fixture(scope="session")
def with_legacy_metadata():
    """``with_legacy_metadata(blob, metadata)``: a file of version 1 or 2 with ``metadata`` (str or
    bytes keys and values) in place of its own, in a valid envelope (fresh length and CRC-32): how
    the writer of those versions would have written the same engine with that metadata."""
    from tessal import _tessal_ext

    def rewrite(blob, metadata):
        assert _tessal_ext.peek_version(blob) in (1, 2)
        payload = blob[24:-4]
        section = _metadata_section(_tessal_ext.loads(blob)[3])
        assert payload.endswith(section), "the payload does not end with its metadata"
        payload = payload[: len(payload) - len(section)] + _metadata_section(metadata)
        body = blob[:16] + struct.pack("<Q", len(payload)) + payload
        return body + struct.pack("<I", zlib.crc32(body))

    return rewrite


def _saved_and_loaded(model, how, tmp_path):
    """``model`` pickled and unpickled (how "pickle"), or saved to a version-5 file and loaded."""
    import pickle

    import tessal
    from tessal import _tessal_ext

    if how == "pickle":
        return pickle.loads(pickle.dumps(model))
    model.save(tmp_path / "model.tsl")
    assert _tessal_ext.peek_version((tmp_path / "model.tsl").read_bytes()) == 5
    return tessal.load(tmp_path / "model.tsl")


@pytest.fixture
def saved_and_loaded():
    """The round trip of a fitted estimator with categorical columns through a pickle or a file."""
    return _saved_and_loaded
