"""One benchmark case in its own process, so that peak memory belongs to one library.

    python benchmarks/worker.py '<case as JSON>'

Loads the cached split, builds the model, fits it ``fit_repeats`` times (a fresh estimator each
time) and predicts ``predict_repeats`` times, then prints one JSON line: median seconds (wall, and
the CPU seconds of the fits), test metrics, the resident memory before the first fit and the peak
resident memory of the process after the fits (VmHWM, taken before any prediction).
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models  # noqa: E402


def _status_mb(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def rss_mb():
    return _status_mb("VmRSS:")


def peak_rss_mb():
    # VmHWM, the peak of this program's own memory. ru_maxrss would carry over the parent's peak
    # through fork and exec.
    return _status_mb("VmHWM:")


def reset_peak():
    """Restart VmHWM at the current resident size (Linux >= 4.0: "5" to /proc/self/clear_refs)."""
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def settle():
    """Collect garbage and hand the allocator's free memory back to the system, so that resident
    size follows what is live: glibc keeps freed heap (and, once big blocks have been freed, blocks
    up to 32 MB that it no longer maps separately) until malloc_trim."""
    import ctypes
    import gc

    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):  # not glibc
        pass


def metrics(task, y_test, out):
    """Test scores of predictions ``out``: RMSE and R2 (regression); AUC, log loss and accuracy
    (classification, ``out`` the class probabilities). With more than two classes the AUC is the
    mean of the one-against-rest AUCs."""
    from sklearn.metrics import log_loss, mean_squared_error, r2_score, roc_auc_score

    if task == "regression":
        return {"rmse": float(np.sqrt(mean_squared_error(y_test, out))), "r2": float(r2_score(y_test, out))}
    proba = np.clip(np.asarray(out, dtype=np.float64), 1e-15, 1 - 1e-15)
    if proba.shape[1] == 2:
        p = proba[:, 1]
        return {"auc": float(roc_auc_score(y_test, p)), "log_loss": float(log_loss(y_test, p, labels=[0, 1])),
                "accuracy": float(np.mean((p >= 0.5) == (y_test > 0.5)))}
    proba /= proba.sum(axis=1, keepdims=True)
    labels = np.arange(proba.shape[1])
    return {"auc": float(roc_auc_score(y_test, proba, multi_class="ovr", labels=labels)),
            "log_loss": float(log_loss(y_test, proba, labels=labels)),
            "accuracy": float(np.mean(np.argmax(proba, axis=1) == y_test))}


def predictor(task, model):
    """Regression: ``predict``; classification: ``predict_proba``, one column per class."""
    if task == "regression":
        return model.predict
    return model.predict_proba


def run(case):
    data = np.load(case["cache"])
    X_train, y_train, X_test, y_test = data["X_train"], data["y_train"], data["X_test"], data["y_test"]
    task = case["task"]
    threads = models.case_threads(case)
    build = lambda: models.build(case["library"], task, case["params"], threads, case["seed"])  # noqa: E731
    built = build()  # imports the library before the baseline memory is read
    rss_before = rss_mb()

    fit_s = []
    fit_cpu_s = []
    for _ in range(case["fit_repeats"]):
        model = None  # drop the previous fit first, so repeats do not stack up in memory
        model = build()
        t0, c0 = time.perf_counter(), time.process_time()
        model.fit(X_train, y_train)
        fit_s.append(time.perf_counter() - t0)
        fit_cpu_s.append(time.process_time() - c0)
    peak = peak_rss_mb()

    predict = predictor(task, model)
    predict_s = []
    for _ in range(case["predict_repeats"]):
        t0 = time.perf_counter()
        out = predict(X_test)
        predict_s.append(time.perf_counter() - t0)

    return {
        "fit_s": statistics.median(fit_s),
        "fit_s_all": fit_s,
        # CPU seconds of the whole process (every thread): on a busy machine a steadier measure of
        # the work than the wall time.
        "fit_cpu_s": statistics.median(fit_cpu_s),
        "predict_s": statistics.median(predict_s),
        "rss_before_fit_mb": rss_before,
        "peak_rss_mb": peak,
        "fit_peak_extra_mb": peak - rss_before,
        "n_iter": rounds_fitted(model),
        **metrics(task, y_test, out),
        **library_origin(case["library"], built),
    }


def rounds_fitted(model):
    """Rounds the fit ran, for models whose early stopping decides them (tessal,
    HistGradientBoosting); None for the others."""
    rounds = getattr(model, "n_iter_", None)
    return None if rounds is None else int(rounds)


def library_origin(library, model):
    """For tessal: the files it was imported from and the thread count it was given (None when its
    estimators have no thread parameter)."""
    if library != "tessal":
        return {}
    import _tessal_cpp
    import tessal

    return {"tessal_file": tessal.__file__, "engine_file": _tessal_cpp.__file__,
            "tessal_threads": models.threads_given(library, model)}


if __name__ == "__main__":
    print(json.dumps(run(json.loads(sys.argv[1]))))
