"""The round monitor: its losses against scikit-learn's metrics and its stopping rule against
HistGradientBoosting's own."""

import io

import numpy as np
import pytest
from scipy.special import expit
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.metrics import log_loss, mean_squared_error

from tessal import _tessal_ext
from tessal._monitor import (RoundMonitor, StoppingRule, binary_log_loss, half_squared_error, multinomial_log_loss,
                             should_stop, unit_scaled)


def test_half_squared_error_is_half_the_mean_squared_error():
    rng = np.random.default_rng(0)
    y, raw = rng.normal(size=50), rng.normal(size=50)
    assert half_squared_error(y, raw) == pytest.approx(0.5 * mean_squared_error(y, raw), rel=1e-14)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 17, 127, 128, 129, 255, 1000, 4097, 8193, 20011])
@pytest.mark.parametrize("weighted", [False, True])
def test_engine_squared_error_has_the_bits_of_numpys_mean(n, weighted):
    # The engine sums in NumPy's pairwise order, so the recorded scores of a fit (and its early
    # stopping decisions) are those NumPy's mean gives, to the bit, at every length.
    rng = np.random.default_rng(n)
    y = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n)
    raw = rng.normal(size=n)
    weights = rng.uniform(0.0, 3.0, size=n) * 1e-200 if weighted else None
    values = (y - raw) ** 2
    expected = 0.5 * float(np.average(values, weights=unit_scaled(weights)) if weighted else np.mean(values))
    assert half_squared_error(y, raw, weights) == expected


@pytest.mark.parametrize("n", [3, 64, 1000])
def test_engine_log_losses_agree_with_numpys(n):
    # NumPy's SIMD exp and log may differ from the C library's in the last bit, so these agree to
    # rounding: the package records NumPy's values, the engine's serve C++ callers.
    rng = np.random.default_rng(n)
    labels = rng.integers(0, 2, size=n).astype(float)
    raw = 6.0 * rng.normal(size=n)
    weights = rng.uniform(0.0, 2.0, size=n)
    for w in (None, weights):
        assert _tessal_ext.loss_value("log_loss", labels, raw, w) == pytest.approx(binary_log_loss(labels, raw, w),
                                                                                   rel=1e-13)
        codes = rng.integers(0, 4, size=n)
        scores = 5.0 * rng.normal(size=(n, 4))
        assert _tessal_ext.loss_value("multinomial", codes.astype(float), scores, w) == pytest.approx(
            multinomial_log_loss(codes, scores, w), rel=1e-13)


def test_engine_loss_value_refuses_what_it_cannot_score():
    with pytest.raises(ValueError, match="loss must be"):
        _tessal_ext.loss_value("hinge", np.zeros(3), np.zeros(3))
    with pytest.raises(ValueError, match="score column"):
        _tessal_ext.loss_value("squared_error", np.zeros(3), np.zeros((3, 2)))
    with pytest.raises(ValueError, match="class codes"):
        _tessal_ext.loss_value("multinomial", np.array([0.0, 3.0]), np.zeros((2, 3)))
    with pytest.raises(ValueError, match="sums to zero"):
        _tessal_ext.loss_value("squared_error", np.zeros(3), np.zeros(3), np.zeros(3))


@pytest.mark.parametrize("scale", [1.0, 30.0, 800.0])
def test_binary_log_loss_matches_the_log_loss_of_the_probabilities(scale):
    rng = np.random.default_rng(1)
    y = rng.integers(0, 2, size=60).astype(float)
    raw = scale * rng.normal(size=60)
    if scale == 1.0:  # sklearn clips probabilities near 0 and 1, so it is an oracle for moderate scores
        assert binary_log_loss(y, raw) == pytest.approx(log_loss(y, expit(raw), labels=[0, 1]), rel=1e-9)
    # Large scores: the probabilities round to 0 and 1, the loss itself stays exact and finite.
    exact = np.mean(np.logaddexp(0.0, raw) - y * raw)
    assert binary_log_loss(y, raw) == pytest.approx(exact, rel=1e-12)


SCORE_SEQUENCES = [
    [],
    [-1.0],
    [-5.0, -4.0, -3.0, -2.0, -1.0],
    [-1.0, -1.0, -1.0, -1.0],
    [-1.0, -2.0, -3.0, -4.0],
    [-3.0, -1.0, -1.0 + 5e-8, -1.0 + 2e-7, -1.0 + 2e-7],
    [-3.0, -2.0, -2.0 + 1e-8, -2.0 + 1e-8],
    [-4.0, -3.0, -3.5, -3.2, -2.9],
]


@pytest.mark.parametrize("scores", SCORE_SEQUENCES)
@pytest.mark.parametrize("n_iter_no_change, tol", [(1, 0.0), (2, 1e-7), (3, 0.0), (3, 0.5)])
def test_stopping_rule_is_that_of_hist_gradient_boosting(scores, n_iter_no_change, tol):
    hgb = HistGradientBoostingRegressor(n_iter_no_change=n_iter_no_change, tol=tol)
    assert should_stop(scores, n_iter_no_change, tol) == hgb._should_stop(scores)


def test_monitor_records_prints_and_stops():
    y_train, y_val = np.zeros(4), np.ones(3)
    stream = io.StringIO()
    monitor = RoundMonitor(
        lambda raw: -half_squared_error(y_train, raw),
        lambda raw: -half_squared_error(y_val, raw),
        StoppingRule("validation", 2, 0.0), 1, "loss", stream=stream,
    )
    # Validation loss 0.5, 0.125, then no better for two rounds: the fit stops after round 3.
    decisions = [monitor(k, np.full(4, 0.5 * k), np.full(3, v)) for k, v in enumerate([0.0, 0.5, 0.5, 0.4])]
    assert decisions == [False, False, False, True]
    assert monitor.train_scores == [-0.0, -0.125, -0.5, -1.125]
    assert monitor.validation_scores == pytest.approx([-0.5, -0.125, -0.125, -0.18], rel=1e-15)
    lines = stream.getvalue().splitlines()
    assert len(lines) == 4  # rounds 1 to 3 and the stop; nothing for the initial scores
    assert lines[0].startswith("[round    1] train loss: 0.125, validation loss: 0.125, ")
    assert lines[0].endswith(" s")
    assert lines[-1].startswith("Stopped early after 3 rounds")
