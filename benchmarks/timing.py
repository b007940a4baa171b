"""Timed fits in a process of their own: the worker of round_cost.py, thread_scaling.py,
stopping_overhead.py and time_to_accuracy.py.

    python benchmarks/timing.py '<case as JSON>'     # prints one JSON line

A case is a worker.py case (cache, task, library, params, threads, tessal_threads, seed,
fit_repeats) plus ``mode``:

- "fit": a small warm-up fit (imports, thread pools, allocator arenas), then ``fit_repeats`` fits
  of a fresh estimator on the training split: wall and CPU seconds of each (CPU of the whole
  process, every thread), the rounds fitted and the mean leaves per tree (tessal: partitions per
  stage and score track; left out with ``"count_leaves": false``);
- "stopping" (tessal only): the training split less a validation tenth (seed 0, stratified for
  classification); in turns, ``fit_repeats`` times each, a fit without early stopping and one
  watched by early stopping on the validation rows with ``scoring`` that never stops (patience
  above the rounds), both of ``params["n_rounds"]`` rounds on the same rows; the time spent
  inside the round monitor (the Python scoring) is summed separately;
- "staged": the fits of "fit", then the test error of the last model after each of the rounds
  listed in ``stages`` (tessal and HistGradientBoosting: their staged predictions; LightGBM: raw
  scores summed over ranges of trees).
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
import worker  # noqa: E402

# Largest (stages x training rows) for which tessal's partitions per stage are counted: its stage
# summaries hold every training row's partition id.
LEAF_COUNT_LIMIT = 20_000_000


def warm_up(case, n_features):
    """Fit the case's model with 2 rounds on 300 random rows, so that the first timed fit pays no
    import or thread-pool start."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, n_features))
    y = X[:, 0] + 0.1 * rng.normal(size=300)
    if case["task"] != "regression":
        y = (y > 0).astype(float)
    params = models.with_rounds(case["library"], case["params"], 2) or case["params"]
    if case["library"] == "tessal":
        params = {**params, "early_stopping": False}
    models.build(case["library"], case["task"], params, models.case_threads(case), case["seed"]).fit(X, y)


def leaf_counts(library, model, n_train, count=True):
    """(rounds fitted, leaves of every tree); tessal: partitions of every stage and score track.
    None where the library does not say, or when ``count`` is False."""
    if library == "tessal":
        rounds = int(model.n_iter_)
        if not count or rounds == 0 or rounds * n_train > LEAF_COUNT_LIMIT:
            return rounds, None
        stages = model.stages_
        return rounds, [len(s.partition_id) for stage in stages for s in (stage if isinstance(stage, tuple) else (stage,))]
    if not count:
        return rounds_of(library, model), None
    if library == "lightgbm":
        trees = model.booster_.dump_model()["tree_info"]
        return int(model.booster_.current_iteration()), [t["num_leaves"] for t in trees]
    if library == "hist_gb":
        return int(model.n_iter_), [p.get_n_leaf_nodes() for per_class in model._predictors for p in per_class]
    if library == "xgboost":
        booster = model.get_booster()
        return int(booster.num_boosted_rounds()), [t.count("leaf=") for t in booster.get_dump()]
    return None, None


def rounds_of(library, model):
    """Boosting rounds the fitted model holds."""
    if library == "lightgbm":
        return int(model.booster_.current_iteration())
    if library == "xgboost":
        return int(model.get_booster().num_boosted_rounds())
    rounds = getattr(model, "n_iter_", None)
    return None if rounds is None else int(rounds)


def timed_fits(build, X, y, repeats, **fit_kwargs):
    """(model of the last fit, wall seconds, CPU seconds) of ``repeats`` fits of fresh estimators."""
    wall, cpu = [], []
    model = None
    for _ in range(repeats):
        model = None  # the previous fit is dropped first
        model = build()
        c0, t0 = time.process_time(), time.perf_counter()
        model.fit(X, y, **fit_kwargs)
        wall.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    return model, wall, cpu


def summary(seconds):
    return {"min": min(seconds), "median": statistics.median(seconds)}


def fit_mode(case, data):
    X, y = data["X_train"], data["y_train"]
    threads = models.case_threads(case)
    build = lambda: models.build(case["library"], case["task"], case["params"], threads, case["seed"])  # noqa: E731
    model, wall, cpu = timed_fits(build, X, y, case["fit_repeats"])
    rounds, leaves = leaf_counts(case["library"], model, len(y), case.get("count_leaves", True))
    out = {"fit_s_all": wall, "cpu_s_all": cpu, "fit_s": summary(wall), "cpu_per_wall": sum(cpu) / sum(wall),
           "rounds": rounds, "mean_leaves": float(np.mean(leaves)) if leaves else None,
           "max_leaves": int(max(leaves)) if leaves else None, **worker.library_origin(case["library"], model)}
    return out, model


def staged_mode(case, data):
    """Fits as in "fit", then the test error after each round of ``case["stages"]``."""
    out, model = fit_mode(case, data)
    X_test, y_test = data["X_test"], data["y_test"]
    wanted = sorted(set(int(k) for k in case["stages"]))
    out["stages"], scores = [], []
    for k, pred in staged_outputs(case["library"], case["task"], model, X_test, wanted):
        out["stages"].append(k)
        scores.append(worker.metrics(case["task"], y_test, pred))
    for key in scores[0] if scores else []:
        out[f"staged_{key}"] = [s[key] for s in scores]
    return out


def staged_outputs(library, task, model, X, wanted):
    """(k, prediction after k rounds) for every k of ``wanted`` up to the rounds fitted:
    predictions for regression, class probabilities for classification."""
    wanted = set(wanted)
    if library == "tessal" or library == "hist_gb":
        staged = model.staged_predict if task == "regression" else model.staged_predict_proba
        for k, pred in enumerate(staged(X), 1):
            if k in wanted:
                yield k, pred
        return
    if library == "lightgbm":
        booster = model.booster_
        total = booster.current_iteration()
        raw, done = None, 0
        for k in sorted(w for w in wanted if w <= total):
            part = booster.predict(X, start_iteration=done, num_iteration=k - done, raw_score=True)
            raw = part if raw is None else raw + part
            done = k
            yield k, raw if task == "regression" else probabilities(raw)
        return
    raise ValueError(f"no staged predictions for {library}")


def probabilities(raw):
    """Class probabilities from LightGBM's raw scores: the logistic function of one column, the
    softmax of K."""
    if raw.ndim == 1:
        p = 1.0 / (1.0 + np.exp(-raw))
        return np.column_stack([1.0 - p, p])
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def stopping_mode(case, data):
    """A fit without early stopping against the same fit watched by early stopping on a held-out
    tenth, in turns; the share of the watched fit spent inside the round monitor."""
    from sklearn.model_selection import train_test_split

    import tessal._monitor as monitor_module

    if case["library"] != "tessal":
        raise ValueError("the stopping mode measures tessal only")
    X, y = data["X_train"], data["y_train"]
    strat = y if case["task"] != "regression" else None
    X_fit, X_val, y_fit, y_val = train_test_split(X, y, test_size=0.1, random_state=0, stratify=strat)
    rounds = case["params"]["n_rounds"]
    threads = models.case_threads(case)
    plain = {**case["params"], "early_stopping": False}
    watched = {**case["params"], "early_stopping": True, "n_iter_no_change": rounds + 1,
               "scoring": case["scoring"]}

    # Time spent inside the monitor's calls: scoring the training and validation rows (in
    # Python) and the stopping rule. The engine's own work for the watched fit (the validation
    # rows' raw scores, handing the scores over) is the rest of the difference.
    inside = [0.0]
    original_call = monitor_module.RoundMonitor.__call__

    def timed_call(self, *args):
        t0 = time.perf_counter()
        try:
            return original_call(self, *args)
        finally:
            inside[0] += time.perf_counter() - t0

    monitor_module.RoundMonitor.__call__ = timed_call
    plain_s, watched_s, monitor_s, calls = [], [], [], []
    n_rounds = {}
    try:
        for _ in range(case["fit_repeats"]):
            for label, params in (("plain", plain), ("watched", watched)):
                model = models.build("tessal", case["task"], params, threads, case["seed"])
                inside[0] = 0.0
                kwargs = {"X_val": X_val, "y_val": y_val} if label == "watched" else {}
                t0 = time.perf_counter()
                model.fit(X_fit, y_fit, **kwargs)
                seconds = time.perf_counter() - t0
                n_rounds[label] = int(model.n_iter_)
                if label == "plain":
                    plain_s.append(seconds)
                else:
                    watched_s.append(seconds)
                    monitor_s.append(inside[0])
                    calls.append(len(model.validation_score_))
    finally:
        monitor_module.RoundMonitor.__call__ = original_call
    return {"plain_s_all": plain_s, "watched_s_all": watched_s, "monitor_s_all": monitor_s,
            "plain_s": summary(plain_s), "watched_s": summary(watched_s), "monitor_s": summary(monitor_s),
            "rounds": n_rounds, "monitor_calls": calls[-1] if calls else None, "n_fit": len(y_fit),
            "n_validation": len(y_val), **worker.library_origin("tessal", model)}


def run(case):
    data = np.load(case["cache"])
    warm_up(case, data["X_train"].shape[1])
    mode = case.get("mode", "fit")
    if mode == "fit":
        out = fit_mode(case, data)[0]
    elif mode == "staged":
        out = staged_mode(case, data)
    elif mode == "stopping":
        out = stopping_mode(case, data)
    else:
        raise ValueError(f"unknown mode {mode!r}")
    out["load_average"] = os.getloadavg()[0]
    return out


if __name__ == "__main__":
    print(json.dumps(run(json.loads(sys.argv[1]))))
