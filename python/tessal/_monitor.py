"""Watching a boosted fit round by round: losses and scores, early stopping, progress lines.

The engine calls the monitor with the raw scores of the training rows (and of the validation rows,
when there are any) before the first round and after every round; the monitor records the scores,
prints a line per round when asked, and tells the engine to stop when the score has stopped
improving. The stopping rule is scikit-learn's HistGradientBoosting rule, so a user who knows its
``n_iter_no_change`` and ``tol`` knows these.

The losses are the engine's: its squared error is asked for its value (``loss_value``), which sums
in NumPy's pairwise order and so gives the bits NumPy's mean would. The log losses' terms go
through exp and log, whose SIMD versions in NumPy and the C library's differ in the last bit for a
few arguments in a thousand; the engine's values of these losses agree with NumPy's to rounding,
not to the bit, so the recorded scores of a fit stay NumPy's and are computed here.
"""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass

import numpy as np

from . import _tessal_ext


def unit_scaled(sample_weight):
    """The weights times the power of two that brings the largest into [0.5, 1), when it lies below
    0.5; larger weights as they are.

    For ratios of weighted sums (weighted means), whose value does not depend on the scale of the
    weights: products of weights far below 1 lose their low bits near the subnormal range (and all
    of them in it), while multiplying by a power of two is exact for normal numbers and cancels in
    the ratio, so every other weighting keeps its bits. The engine's weighted initial scores are
    computed the same way.
    """
    _, exponent = np.frexp(np.max(sample_weight))
    return sample_weight if exponent >= 0 else np.ldexp(sample_weight, -exponent)


def _mean(values, sample_weight):
    """The mean of ``values``, weighted by ``sample_weight`` unless it is None."""
    if sample_weight is None:
        return np.mean(values)
    return np.average(values, weights=unit_scaled(sample_weight))


def _float64(values):
    """``values`` as a float64 array (None stays None)."""
    return None if values is None else np.asarray(values, dtype=np.float64)


def half_squared_error(y, raw, sample_weight=None):
    """Mean of (y - raw)^2 / 2 (weighted by ``sample_weight`` when given): the squared-error loss
    the regressor boosts, as the engine's loss computes it."""
    return _tessal_ext.loss_value("squared_error", _float64(y), _float64(raw), _float64(sample_weight))


def binary_log_loss(y, raw, sample_weight=None):
    """Mean logistic loss of 0/1 targets y at raw scores (log-odds) raw, weighted by
    ``sample_weight`` when given.

    log(1 + exp(raw)) - y * raw, written as max(raw, 0) + log1p(exp(-|raw|)) - y * raw so that
    large scores of either sign neither overflow nor lose the loss to rounding.
    """
    return float(_mean(np.maximum(raw, 0.0) + np.log1p(np.exp(-np.abs(raw))) - y * raw, sample_weight))


def multinomial_log_loss(y, raw, sample_weight=None):
    """Mean multinomial log loss -log p_y of class codes y (0 .. K-1) at raw scores raw (n, K),
    p = softmax(raw), weighted by ``sample_weight`` when given.

    -log p_y = logsumexp(raw) - raw_y, with the row maximum taken out of the exponentials so that
    large scores neither overflow nor lose the loss to rounding.
    """
    raw = np.asarray(raw, dtype=np.float64)
    top = raw.max(axis=1)
    logsumexp = top + np.log(np.exp(raw - top[:, None]).sum(axis=1))
    chosen = raw[np.arange(raw.shape[0]), np.asarray(y, dtype=np.intp)]
    return float(_mean(logsumexp - chosen, sample_weight))


def should_stop(scores, n_iter_no_change, tol):
    """True when none of the last ``n_iter_no_change`` scores beats the one before them by more
    than ``tol`` (higher scores are better)."""
    reference_position = n_iter_no_change + 1
    if len(scores) < reference_position:
        return False
    reference_score = scores[-reference_position] + tol
    return not any(score > reference_score for score in scores[-reference_position + 1 :])


@dataclass(frozen=True)
class StoppingRule:
    """When a watched fit stops early (see :func:`should_stop`).

    stop_on : {"validation", "train", None}
        The score list the rule reads; None never stops.
    n_iter_no_change, tol :
        The rule's patience and tolerance.
    """

    stop_on: str | None
    n_iter_no_change: int
    tol: float


class RoundMonitor:
    """The engine's round observer for one fit.

    Parameters
    ----------
    score_train, score_validation : callable (raw scores) -> float, or None
        Score (higher is better) of the training / validation rows from their raw scores; None
        records nothing for that set.
    rule : StoppingRule
        Which score list the stopping rule reads, its patience and its tolerance.
    verbose : int
        When positive, one line per round on ``stream``.
    loss_name : str
        Printed with the values: "loss" prints losses (minus the scores), anything else scores.
    """

    def __init__(self, score_train, score_validation, rule, verbose, loss_name, stream=None):
        self.score_train = score_train
        self.score_validation = score_validation
        self.stop_on = rule.stop_on
        self.n_iter_no_change = rule.n_iter_no_change
        self.tol = rule.tol
        self.verbose = verbose
        self.loss_name = loss_name
        self.stream = stream
        self.train_scores = []
        self.validation_scores = []
        self._start = None

    def __call__(self, n_stages, train_raw, validation_raw):
        if self._start is None:
            self._start = time.perf_counter()
        if self.score_train is not None:
            self.train_scores.append(self.score_train(train_raw))
        if self.score_validation is not None and validation_raw is not None:
            self.validation_scores.append(self.score_validation(validation_raw))
        if self.verbose and n_stages > 0:
            self._print_round(n_stages)
        if self.stop_on is None:
            return False
        scores = self.validation_scores if self.stop_on == "validation" else self.train_scores
        if scores and math.isnan(scores[-1]):
            # NaN compares false with everything: the rule would stop after n_iter_no_change
            # rounds as if the fit had stopped improving, or never, depending on where it appears.
            which = "validation" if self.stop_on == "validation" else "training"
            what = "loss" if self.loss_name == "loss" else "score"
            raise ValueError(
                f"early stopping got a NaN {what} of the {which} rows after {n_stages} rounds and cannot tell "
                "whether the fit still improves; use a loss or scorer defined on these rows, or set "
                "early_stopping=False"
            )
        if n_stages == 0:
            return False
        stop = should_stop(scores, self.n_iter_no_change, self.tol)
        if stop and self.verbose:
            print(f"Stopped early after {n_stages} rounds: no gain above tol={self.tol:g} in the last "
                  f"{self.n_iter_no_change} rounds", file=self.stream or sys.stdout, flush=True)
        return stop

    def _value(self, scores):
        # Losses print as themselves (the scores are minus the loss), other scorers as scores.
        return -scores[-1] if self.loss_name == "loss" else scores[-1]

    def _print_round(self, n_stages):
        what = "loss" if self.loss_name == "loss" else "score"
        parts = []
        if self.train_scores:
            parts.append(f"train {what}: {self._value(self.train_scores):.6g}")
        if self.validation_scores:
            parts.append(f"validation {what}: {self._value(self.validation_scores):.6g}")
        parts.append(f"{time.perf_counter() - self._start:.3f} s")
        print(f"[round {n_stages:>4}] " + ", ".join(parts), file=self.stream or sys.stdout, flush=True)

