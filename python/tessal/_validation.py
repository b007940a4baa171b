"""Checks of constructor parameters, run at fit time (scikit-learn stores parameters unmodified)."""

from __future__ import annotations

import math
import numbers
import os

import numpy as np

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def check_int(value, name, *, min_value=INT32_MIN, max_value=INT32_MAX):
    """Return ``value`` as int after checking it is an integer (not a bool) in [min_value, max_value]."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if not min_value <= value <= max_value:
        raise ValueError(f"{name} must be in [{min_value}, {max_value}], got {value}")
    return int(value)


def check_float(value, name, *, min_value=-math.inf, max_value=math.inf, min_inclusive=True):
    """Return ``value`` as float after checking it is a finite real number in range."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a float, got {type(value).__name__}")
    value = float(value)
    low_ok = value >= min_value if min_inclusive else value > min_value
    if not (math.isfinite(value) and low_ok and value <= max_value):
        bracket = "[" if min_inclusive else "("
        raise ValueError(f"{name} must be a finite number in {bracket}{min_value}, {max_value}], got {value}")
    return value


def check_bool(value, name):
    """Return ``value`` as bool after checking it is a Python or NumPy bool."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, got {type(value).__name__}")
    return bool(value)


def check_choice(value, name, choices):
    """Return ``value`` after checking it is one of ``choices``."""
    if not isinstance(value, str) and not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be one of {sorted(choices)!r}, got {type(value).__name__}")
    if isinstance(value, (bool, np.bool_)) or value not in choices:
        raise ValueError(f"{name} must be one of {sorted(choices)!r}, got {value!r}")
    return value


def cpu_count():
    """CPUs this process may run on (its affinity mask), at least 1."""
    return os.process_cpu_count() or 1


def effective_n_jobs(n_jobs):
    """Worker thread count for ``n_jobs`` in scikit-learn's sense.

    ``None`` and -1 mean every CPU the process may use, ``k > 0`` exactly k threads and ``-k`` all
    but ``k - 1`` of the CPUs (``cpu_count() + 1 - k``, at least 1); 0 is refused.
    """
    if n_jobs is None:
        return cpu_count()
    n_jobs = check_int(n_jobs, "n_jobs")
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning: use a positive thread count, or None / -1 for all CPUs")
    if n_jobs < 0:
        return max(cpu_count() + 1 + n_jobs, 1)
    return n_jobs
