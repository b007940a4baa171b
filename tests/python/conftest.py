"""Shared fixtures of the Python tests: small deterministic data sets, and the ``--runslow``
switch for cases marked ``slow`` (the marker is registered in pyproject.toml)."""

import signal

import numpy as np
import pytest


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
