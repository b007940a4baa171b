"""Where tessal falls behind a tree ensemble or one linear model, and which levers close the gap.

Each lever is emulated with the estimators' public parameters (and the engine settings the
package fixes, set on the estimator as ``ablation.py`` does), so the study measures what an
engine-side version would have to match before it is built:

* constant leaves: ridge ``alpha`` = 1e30 makes every partition's model its weighted mean (the
  intercept is not penalised), so tessal becomes a plain boosted tree ensemble on its own
  partition trees, sized as a tree ensemble's leaves (31 of at least 20 rows; 63; or the
  package's "auto" sizes), with 32 or 255 bins; intermediate strengths on standardised columns
  (``_alpha_scale`` "standardised", alpha 10, 100, 1000) stand in for a per-partition choice of
  alpha; and ``local_features`` 1, 2, 4 against the default;
* a linear floor: for regression the global ridge (imputed, standardised columns, alpha by
  leave-one-out GCV: ``RidgeCV``) is fitted first and tessal boosts its residuals (prediction =
  ridge + tessal). The classifiers take no initial score, so for classes the floor is emulated by
  one more column: the logistic model's decision function (K columns for K > 2 classes), fitted on
  the training rows;
* small tables (below 200 training rows, where "auto" early stopping is off): early stopping on
  a fifth of the rows, or the rounds chosen by 5-fold cross-validation on the training rows
  (``staged_predict`` / ``staged_predict_proba``), then one refit on all of them;
* softmax of K > 2 classes: one tree per round shared by the classes, the (K-1)/K Newton step,
  the learning rate;
* the best round: early stopping keeps the ``n_iter_no_change`` rounds after the best validation
  score; "best round" predicts with the stages up to it (from the staged predictions).

Every (data set, seed, model) is one fit on the 75/25 split drawn with that seed (stratified for
classes), the seed also being every model's ``random_state``; two worker processes with two
threads each (``--workers``, ``--threads``). Metrics on the test rows: RMSE (regression), ROC AUC
(two classes), log loss (more). The gap to the best peer (LightGBM with and without linear trees,
HistGradientBoosting, XGBoost, the global linear model, the ridge floor alone) is relative for
RMSE and log loss and a difference for AUC. Fit seconds are wall time on a shared machine:
indicative only.

    python benchmarks/never_behind.py [--only NAMES] [--seeds 0,1,2] [--budget-min M]
    python benchmarks/never_behind.py --report-only      # the Markdown again from the JSON

Results: ``benchmarks/results/never_behind.json`` (every fit, written as they finish, so an
interrupted run keeps what it measured and a second run adds only what is missing) and
``never_behind.md`` (tables; the committed file adds the conclusion by hand at its top, between
the markers, which a rerun keeps).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor, as_completed

THREADS = os.environ.get("NEVER_BEHIND_THREADS", "2")
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = THREADS

import multiprocessing  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

RESULTS = os.path.join(HERE, "results")
CONST_ALPHA = 1e30
SMALL_ROWS = 200

# ---------------------------------------------------------------------------------------------
# Data: the harness's loaders (datasets.py) and the multiclass ones (multiclass.py).


def load(name):
    """(X, y, task) with y as 0..K-1 floats for classes; task 'regression', 'binary' or 'multiclass'.
    A name 'flights@N' keeps N rows of the table, drawn with seed 0."""
    base, _, rows = name.partition("@")
    if base in ("iris", "wine", "hpc_jobs", "diamonds_cut"):
        import multiclass

        X, labels = multiclass.DATASETS[base]()
        y = np.unique(np.asarray(labels), return_inverse=True)[1].astype(float)
        task = "classification"
    else:
        import datasets

        ds = datasets.get(base)
        X, y = ds.load()
        task = ds.task
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    if rows:
        keep = np.random.default_rng(0).choice(len(y), size=min(int(rows), len(y)), replace=False)
        X, y = X[keep], y[keep]
    if task == "classification":
        task = "binary" if len(np.unique(y)) == 2 else "multiclass"
    return X, y, task


def split_path(name, seed, folder):
    return os.path.join(folder, f"{name.replace('@', '_')}_s{seed}.npz")


def cache_split(name, seed, folder):
    """Write the seed's 75/25 split of the data set (stratified for classes); return its task."""
    from sklearn.model_selection import train_test_split

    X, y, task = load(name)
    strat = None if task == "regression" else y
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=seed, stratify=strat)
    np.savez(split_path(name, seed, folder), X_train=Xtr, X_test=Xte, y_train=ytr, y_test=yte, task=task)


# ---------------------------------------------------------------------------------------------
# Models. A configuration is a dict: "model" (a peer's label or "tessal"), "params" (estimator
# parameters), "attrs" (engine settings set on the estimator), "floor" (True: the linear floor),
# "rounds" ("es" early stopping on a fifth, "cv" 5-fold choice), "tasks" (where it applies).

ALL = ("regression", "binary", "multiclass")
CLASSES = ("binary", "multiclass")
# Partitions sized as a tree ensemble's leaves (LightGBM: 31 leaves of at least 20 rows). The
# package's "auto" sizes (20 rows per feature, 50 to 200) are for linear models: on a few hundred
# rows they leave one or two partitions, which a constant cannot use.
TREE = {"quarn_min_samples_leaf": 20, "quarn_n_partitions": 31}
CONST = {"alpha": CONST_ALPHA, "local_features": 1, **TREE}
STD = {"_alpha_scale": "standardised"}

PEERS = {
    "lightgbm": {"model": "lightgbm", "tasks": ALL},
    "lightgbm linear_tree": {"model": "lightgbm", "params": {"linear_tree": True}, "tasks": ALL},
    "sklearn HistGB": {"model": "hist_gb", "tasks": ALL},
    "xgboost hist": {"model": "xgboost", "tasks": ALL},
    "global linear": {"model": "linear", "tasks": ALL},
    "ridge GCV": {"model": "ridge_gcv", "tasks": ("regression",)},
}


def _tessal(params=None, attrs=None, floor=False, rounds=None, tasks=ALL, group="lever", best=False):
    return {"model": "tessal", "params": params or {}, "attrs": attrs or {}, "floor": floor,
            "rounds": rounds, "tasks": tasks, "group": group, "best": best}


TESSAL = {
    "tessal": _tessal(group="default"),
    # Lever 1: the model size of a partition.
    "const leaves": _tessal(CONST),
    "const leaves, auto sizes": _tessal({"alpha": CONST_ALPHA, "local_features": 1}),
    "small partitions": _tessal(TREE),
    # A level-wise partition tree of 31 leaves explains less than a best-first one (LightGBM's);
    # twice the leaves is the nearest the parameters come to best-first growth.
    "const leaves, 63 partitions": _tessal({**CONST, "quarn_n_partitions": 63}),
    "255 bins": _tessal({"n_bins": 255}),
    "const leaves, 255 bins": _tessal({**CONST, "n_bins": 255}),
    "alpha 10 std": _tessal({"alpha": 10.0}, STD),
    "alpha 100 std": _tessal({"alpha": 100.0}, STD),
    "alpha 1000 std": _tessal({"alpha": 1000.0}, STD),
    "local_features 1": _tessal({"local_features": 1}),
    "local_features 2": _tessal({"local_features": 2}),
    "local_features 4": _tessal({"local_features": 4}),
    # Lever 2: the linear floor.
    "floor": _tessal(floor=True),
    # Lever 3: rounds on small tables.
    "early stop 1/5": _tessal({"early_stopping": True, "validation_fraction": 0.2}, tasks=ALL, group="small"),
    "cv rounds": _tessal(rounds="cv", group="small"),
    "cv rounds lr 0.3": _tessal({"learning_rate": 0.3}, rounds="cv", group="small"),
    # Lever 4: softmax.
    "shared tree": _tessal(attrs={"_partition_sharing": "shared"}, tasks=("multiclass",)),
    "newton step": _tessal(attrs={"_multinomial_step": True}, tasks=("multiclass",)),
    "lr 0.2": _tessal({"learning_rate": 0.2}, tasks=("multiclass",)),
    # Combinations.
    "floor + const leaves": _tessal(CONST, floor=True, group="combination"),
    "floor + alpha 100 std": _tessal({"alpha": 100.0}, STD, floor=True, group="combination"),
    "floor + local_features 4": _tessal({"local_features": 4}, floor=True, group="combination"),
    "small partitions + alpha 10 std": _tessal({"alpha": 10.0, **TREE}, STD, group="combination"),
    "small partitions + alpha 100 std": _tessal({"alpha": 100.0, **TREE}, STD, group="combination"),
    "floor + small partitions + alpha 100 std": _tessal({"alpha": 100.0, **TREE}, STD, floor=True,
                                                         group="combination"),
    "alpha 100 std + local_features 4": _tessal({"alpha": 100.0, "local_features": 4}, STD, group="combination"),
    "shared + newton": _tessal(attrs={"_partition_sharing": "shared", "_multinomial_step": True},
                               tasks=("multiclass",), group="combination"),
    "shared + alpha 100 std": _tessal({"alpha": 100.0}, {"_partition_sharing": "shared", **STD},
                                      tasks=("multiclass",), group="combination"),
    "floor + alpha 10 std": _tessal({"alpha": 10.0}, STD, floor=True, group="combination"),
    "floor + alpha 10 std + local_features 4": _tessal({"alpha": 10.0, "local_features": 4}, STD, floor=True,
                                                        group="combination"),
    "alpha 10 std + 255 bins": _tessal({"alpha": 10.0, "n_bins": 255}, STD, group="combination"),
    "floor + const leaves, 255 bins": _tessal({**CONST, "n_bins": 255}, floor=True, group="combination"),
    "shared + floor": _tessal(attrs={"_partition_sharing": "shared"}, floor=True, tasks=("multiclass",),
                              group="combination"),
    "shared + newton + floor": _tessal(attrs={"_partition_sharing": "shared", "_multinomial_step": True},
                                       floor=True, tasks=("multiclass",), group="combination"),
    # Early stopping keeps the n_iter_no_change rounds after the best validation score; "best
    # round" predicts with the stages up to that score instead (staged predictions: the fit is
    # deterministic, so they are the fit of that many rounds).
    "best round": _tessal(best=True),
    "floor + best round": _tessal(floor=True, best=True, group="combination"),
    "floor + alpha 10 std + local_features 4 + best round": _tessal({"alpha": 10.0, "local_features": 4}, STD,
                                                                     floor=True, best=True, group="combination"),
    "alpha 10 std + 255 bins + best round": _tessal({"alpha": 10.0, "n_bins": 255}, STD, best=True,
                                                     group="combination"),
    "floor + alpha 100 std + best round": _tessal({"alpha": 100.0}, STD, floor=True, best=True, group="combination"),
    "cv rounds + floor": _tessal(floor=True, rounds="cv", group="combination"),
    "cv rounds + alpha 100 std": _tessal({"alpha": 100.0}, STD, rounds="cv", group="combination"),
}
CONFIGS = {**{k: {**v, "group": "peer"} for k, v in PEERS.items()}, **TESSAL}
SMALL_ONLY = {k for k, v in TESSAL.items() if v["rounds"] is not None or k == "early stop 1/5"}

# The plan: data sets with their seeds and the configurations left out ("heavy" ones get few).
MAIN = ["deliveries", "loans", "chicago", "ames", "concrete", "nhefs", "mlb_teams", "diabetes",
        "caravan", "grants", "breast_cancer", "wine", "iris", "digits", "hpc_jobs",
        "friedman1_100k", "hastie_12k"]
HEAVY = {"flights": ["tessal", "const leaves", "alpha 100 std", "floor", "floor + const leaves",
                     "floor + alpha 100 std", "local_features 4"],
         "mnist_5k": ["tessal", "const leaves", "shared tree"]}
HEAVY_SEEDS = [0]
HEAVY_NAMES = list(HEAVY)


def applies(config, task, n_train):
    cfg = CONFIGS[config]
    if task not in cfg["tasks"]:
        return False
    small_lever = config in SMALL_ONLY or cfg.get("rounds")
    return not small_lever or n_train < SMALL_ROWS


# What the floor was, recorded with each fit (regression, classes).
FLOOR_KIND = ("ridge_gcv", "logistic_cv_log_loss")


def _floor_model(task, seed):
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LogisticRegressionCV, RidgeCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    est = RidgeCV(alphas=np.logspace(-3, 5, 33))
    if task != "regression":
        # The strength by 3-fold cross-validated log loss, as GCV chooses the ridge's: with many columns an
        # unregularised logistic fit is nearly separable on the training rows, and its margin
        # there would be far more confident than on new rows.
        est = LogisticRegressionCV(alphas=np.logspace(-2, 4, 7), cv=3, scoring="neg_log_loss", max_iter=1000,
                                   random_state=seed)
    return make_pipeline(SimpleImputer(strategy="mean"), StandardScaler(), est)


def _build(config, task, seed, threads, overrides=None):
    import models

    cfg = CONFIGS[config]
    lib_task = "regression" if task == "regression" else "classification"
    if cfg["model"] == "ridge_gcv":
        return _floor_model(task, seed)
    params = {**cfg.get("params", {}), **(overrides or {})}
    model = models.build(cfg["model"], lib_task, params, threads, seed)
    for key, value in cfg.get("attrs", {}).items():
        setattr(model, key, value)
    return model


def _scores(task, model, X):
    if task == "regression":
        return model.predict(X)
    return model.predict_proba(X)


def _best_round_scores(task, model, X):
    """Test predictions of the stages up to the best validation score (none: the initial score)."""
    from scipy.special import expit, softmax

    best = int(np.argmax(model.validation_score_)) if len(model.validation_score_) else model.n_iter_
    if best == 0:
        raw = np.tile(np.atleast_1d(model.init_score_), (X.shape[0], 1))
        if task == "regression":
            return raw[:, 0]
        if raw.shape[1] == 1:
            p = expit(raw[:, 0])
            return np.column_stack([1.0 - p, p])
        return softmax(raw, axis=1)
    staged = model.staged_predict(X) if task == "regression" else model.staged_predict_proba(X)
    for k, out in enumerate(staged, start=1):
        if k == best:
            return out
    raise RuntimeError("fewer stages than the best validation round")


def _loss(task, y, out):
    from sklearn.metrics import log_loss, mean_squared_error

    if task == "regression":
        return mean_squared_error(y, out)
    out = np.clip(out, 1e-15, 1 - 1e-15)
    return log_loss(y, out, labels=np.arange(out.shape[1]))


def cv_rounds(config, task, seed, threads, X, y, offset):
    """Rounds with the least 5-fold validation loss of fits of up to n_rounds without early
    stopping (the folds' staged predictions, averaged round by round)."""
    from sklearn.model_selection import KFold, StratifiedKFold

    folds = (KFold(5, shuffle=True, random_state=seed) if task == "regression"
             else StratifiedKFold(5, shuffle=True, random_state=seed))
    curves = []
    for tr, va in folds.split(X, y):
        model = _build(config, task, seed, threads, {"early_stopping": False})
        model.fit(X[tr], y[tr] - offset[tr] if task == "regression" else y[tr])
        staged = model.staged_predict(X[va]) if task == "regression" else model.staged_predict_proba(X[va])
        base = offset[va] if task == "regression" else 0.0
        curves.append([_loss(task, y[va], s + base) for s in staged])
    length = min(len(c) for c in curves)
    mean = np.mean([c[:length] for c in curves], axis=0)
    return int(np.argmin(mean)) + 1


def fit_predict(config, task, seed, threads, Xtr, ytr, Xte):
    """Fit the configuration on the training rows; (test predictions, fitted model, rounds)."""
    cfg = CONFIGS[config]
    offset_tr = np.zeros(len(ytr))
    offset_te = np.zeros(len(Xte))
    if cfg.get("floor"):
        floor = _floor_model(task, seed).fit(Xtr, ytr)
        if task == "regression":
            offset_tr, offset_te = floor.predict(Xtr), floor.predict(Xte)
        else:
            # No initial score in the classifiers: the logistic decision function as columns.
            Xtr = np.column_stack([Xtr, floor.decision_function(Xtr)])
            Xte = np.column_stack([Xte, floor.decision_function(Xte)])
    overrides = None
    if cfg.get("rounds") == "cv":
        overrides = {"n_rounds": cv_rounds(config, task, seed, threads, Xtr, ytr, offset_tr), "early_stopping": False}
    model = _build(config, task, seed, threads, overrides)
    model.fit(Xtr, ytr - offset_tr if task == "regression" else ytr)
    out = _best_round_scores(task, model, Xte) if cfg.get("best") else _scores(task, model, Xte)
    if task == "regression":
        out = out + offset_te
    rounds = getattr(model, "n_iter_", None)
    if cfg.get("best") and len(model.validation_score_):
        rounds = int(np.argmax(model.validation_score_))
    if rounds is None and hasattr(model, "n_estimators"):
        rounds = model.n_estimators
    return out, rounds


def run_case(case):
    """One fit of one configuration on one seed's split: metrics, fit seconds, rounds."""
    import worker

    data = np.load(case["split"])
    Xtr, ytr, Xte, yte = data["X_train"], data["y_train"], data["X_test"], data["y_test"]
    task = case["task"]
    t0 = time.perf_counter()
    out, rounds = fit_predict(case["config"], task, case["seed"], case["threads"], Xtr, ytr, Xte)
    seconds = time.perf_counter() - t0
    metrics = worker.metrics("regression" if task == "regression" else "classification", yte, out)
    floor = CONFIGS[case["config"]].get("floor") and FLOOR_KIND[task != "regression"]
    return {**{k: case[k] for k in ("data", "seed", "config", "task")}, **metrics, "fit_s": seconds,
            "floor": floor or None,
            "rounds": None if rounds is None else int(rounds), "n_train": int(len(ytr)),
            "n_features": int(Xtr.shape[1])}


# ---------------------------------------------------------------------------------------------
# The run: cached splits, the cases not measured yet, two workers, the JSON after every fit.


def plan(names, seeds, folder, configs=None, heavy_seeds=HEAVY_SEEDS):
    """The cases in the order they run: the first seed of the light tables, the heavy tables (few
    configurations, ``heavy_seeds``), then the other seeds of the light tables."""
    light = [n for n in names if n.partition("@")[0] not in HEAVY]
    heavy = [n for n in names if n not in light]
    order = [(seeds[0], n) for n in light] + [(s, n) for n in heavy for s in seeds if s in heavy_seeds]
    order += [(s, n) for s in seeds[1:] for n in light]
    cases = []
    for seed, name in order:
        base = name.partition("@")[0]
        path = split_path(name, seed, folder)
        if not os.path.exists(path):
            cache_split(name, seed, folder)
        with np.load(path) as data:
            task, n_train = str(data["task"]), len(data["y_train"])
        wanted = configs or HEAVY.get(base, list(CONFIGS))
        peers = [c for c in PEERS if c not in wanted] if base in HEAVY else []
        for config in list(wanted) + peers:
            if applies(config, task, n_train):
                cases.append({"data": name, "seed": seed, "config": config, "task": task, "split": path})
    return cases


def read_records(path):
    if not os.path.exists(path):
        return []
    with open(path) as fh:
        return json.load(fh)["records"]


def write_records(path, records, meta):
    with open(path + ".tmp", "w") as fh:
        json.dump({"meta": meta, "records": records}, fh, indent=1)
    os.replace(path + ".tmp", path)


def run(args):
    folder = args.cache
    os.makedirs(folder, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    json_path = os.path.join(args.out, "never_behind.json")
    records = read_records(json_path)
    done = {(r["data"], r["seed"], r["config"]) for r in records}
    names = args.only.split(",") if args.only else MAIN + list(HEAVY_NAMES)
    configs = [c for c in args.configs.split(";" if ";" in args.configs else ",") if c] if args.configs else None
    cases = [c for c in plan(names, args.seeds, folder, configs, args.heavy_seeds) if (c["data"], c["seed"], c["config"]) not in done]
    meta = {"threads": int(THREADS), "workers": args.workers, "seeds": args.seeds, "versions": _versions(),
            "started": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
    print(f"[never_behind] {len(cases)} fits to run ({len(done)} already measured)", flush=True)
    deadline = time.time() + 60 * args.budget_min if args.budget_min else None
    ctx = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(args.workers, mp_context=ctx, max_tasks_per_child=25) as pool:
        pending = {}
        queue = list(cases)
        while queue or pending:
            while queue and len(pending) < 2 * args.workers and (deadline is None or time.time() < deadline):
                case = {**queue.pop(0), "threads": int(THREADS)}
                pending[pool.submit(run_case, case)] = case
            if not pending:
                print(f"[never_behind] budget spent; {len(queue)} fits left", flush=True)
                break
            future = next(as_completed(pending))
            case = pending.pop(future)
            try:
                rec = future.result()
            except Exception as exc:  # one failed fit is a result too
                rec = {**{k: case[k] for k in ("data", "seed", "config", "task")}, "error": repr(exc)}
            records.append(rec)
            write_records(json_path, records, meta)
            print(f"[never_behind] {rec['data']:>16} s{rec['seed']} {rec['config']:<34} "
                  f"{_err_text(rec)}", flush=True)
    return records



def _err_text(rec):
    if "error" in rec:
        return "ERROR " + rec["error"][:80]
    key = metric_key(rec["task"])
    return f"{key} {rec[key]:.5g}  fit {rec['fit_s']:.2f} s  rounds {rec['rounds']}"


def _versions():
    import models

    return models.versions()


# ---------------------------------------------------------------------------------------------
# The report.


def metric_key(task):
    return {"regression": "rmse", "binary": "auc", "multiclass": "log_loss"}[task]


def gap(task, value, ref):
    """How far behind ``ref`` the value is: relative for RMSE and log loss (percent), a
    difference for AUC; positive means behind."""
    if task == "binary":
        return ref - value
    return 100.0 * (value / ref - 1.0)


def gap_text(task, g):
    if g is None or not np.isfinite(g):
        return ""
    return f"{g:+.4f}" if task == "binary" else f"{g:+.1f} %"


TARGET = {"regression": 1.0, "binary": 0.005, "multiclass": 2.0}


def summarise(records):
    """{data: {config: {mean, spread, fit_s, rounds, n_seeds, per_seed}}} and each data set's task."""
    out, tasks = {}, {}
    for rec in records:
        if "error" in rec:
            continue
        tasks[rec["data"]] = rec["task"]
        out.setdefault(rec["data"], {}).setdefault(rec["config"], []).append(rec)
    table = {}
    for data, configs in out.items():
        key = metric_key(tasks[data])
        table[data] = {}
        for config, recs in configs.items():
            vals = np.array([r[key] for r in recs])
            table[data][config] = {
                "mean": float(vals.mean()), "spread": float(vals.max() - vals.min()), "n_seeds": len(vals),
                "per_seed": {r["seed"]: r[key] for r in recs},
                "fit_s": float(np.mean([r["fit_s"] for r in recs])),
                "rounds": float(np.mean([r["rounds"] for r in recs])) if recs[0]["rounds"] is not None else None,
                "n_train": recs[0]["n_train"], "n_features": recs[0]["n_features"]}
    return table, tasks


def better(task, a, b):
    return a > b if task == "binary" else a < b


def best_of(task, rows, labels):
    labels = [lab for lab in labels if lab in rows]
    if not labels:
        return None
    best = labels[0]
    for lab in labels[1:]:
        if better(task, rows[lab]["mean"], rows[best]["mean"]):
            best = lab
    return best


def paired_gap(task, rows, a, b):
    """Mean over the seeds both have of the per-seed gap of a behind b."""
    seeds = set(rows[a]["per_seed"]) & set(rows[b]["per_seed"])
    if not seeds:
        return None
    return float(np.mean([gap(task, rows[a]["per_seed"][s], rows[b]["per_seed"][s]) for s in seeds]))


def fmt(v):
    return f"{v:.4g}" if abs(v) >= 1e-3 else f"{v:.2e}"


def report(records):
    table, tasks = summarise(records)
    order = [d for d in MAIN + HEAVY_NAMES if d in table] + [d for d in table if d not in MAIN + HEAVY_NAMES]
    peers = list(PEERS)
    levers = [c for c, v in TESSAL.items() if v["group"] in ("lever", "small")]
    combos = [c for c, v in TESSAL.items() if v["group"] == "combination"]
    lines = ["# Never behind: the levers, emulated with today's estimators", "",
             "<!-- conclusion -->", "<!-- /conclusion -->", "",
             "Generated by `benchmarks/never_behind.py` (its head says how each lever is emulated). "
             "Test error: RMSE (regression), ROC AUC (two classes, higher is better), log loss (more "
             "classes); mean over the seeds of the split, spread = max - min over them. Gaps: positive = "
             "behind; relative (%) for RMSE and log loss, a difference for AUC; paired by seed. Targets: "
             "within 1 % RMSE, 0.005 AUC, 2 % log loss of the best peer, and never behind the global linear "
             "model. Fit seconds: wall time of one fit on a shared machine (2 threads, 2 fits at a time), "
             "indicative only.", ""]
    lines += headline(table, tasks, order, peers, levers, combos)
    lines += uniform(table, tasks, order, peers)
    lines += candidate(table, tasks, order, peers)
    for data in order:
        rows, task = table[data], tasks[data]
        bp = best_of(task, rows, peers)
        any_row = next(iter(rows.values()))
        lines += ["", f"### {data}", "",
                  f"{task}; {any_row['n_train']} training rows, {any_row['n_features']} columns; metric "
                  f"{metric_key(task).upper()}; best peer: {bp}", "",
                  "| model | group | mean | spread | seeds | gap to best peer | gap to global linear | fit s | rounds |",
                  "|---|---|---|---|---|---|---|---|---|"]
        labels = [c for c in CONFIGS if c in rows]
        for lab in labels:
            r = rows[lab]
            gp = paired_gap(task, rows, lab, bp) if bp else None
            gl = paired_gap(task, rows, lab, "global linear") if "global linear" in rows else None
            rounds = "" if r["rounds"] is None else f"{r['rounds']:.0f}"
            lines.append(f"| {lab} | {CONFIGS[lab]['group']} | {fmt(r['mean'])} | {fmt(r['spread'])} | {r['n_seeds']} | "
                         f"{gap_text(task, gp)} | {gap_text(task, gl)} | {r['fit_s']:.2f} | {rounds} |")
    return "\n".join(lines) + "\n"


def headline(table, tasks, order, peers, levers, combos):
    lines = ["## Headline: per table, today's default, the best lever alone, the best combination", "",
             "| table | metric | seeds | tessal | best lever alone | best combination | best peer | global linear | "
             "tessal gap | lever gap | combination gap |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for data in order:
        rows, task = table[data], tasks[data]
        if "tessal" not in rows:
            continue
        bp = best_of(task, rows, peers)
        bl = best_of(task, rows, levers)
        bc = best_of(task, rows, combos)
        lin = rows.get("global linear")

        def cell(lab):
            return "" if lab is None else f"{fmt(rows[lab]['mean'])} ({lab})"

        def g(lab):
            return "" if lab is None or bp is None else gap_text(task, paired_gap(task, rows, lab, bp))

        lines.append(f"| {data} | {metric_key(task)} | {rows['tessal']['n_seeds']} | {fmt(rows['tessal']['mean'])} | "
                     f"{cell(bl)} | {cell(bc)} | {cell(bp)} | {fmt(lin['mean']) if lin else ''} | {g('tessal')} | "
                     f"{g(bl)} | {g(bc)} |")
    return lines + [""]


def uniform(table, tasks, order, peers):
    """Each tessal configuration as one default for every table it applies to: tables within
    target of the best peer, tables behind the global linear model, and the median gap by task
    (a median: one table's relative log loss gap can be a hundredfold where the best peer's log
    loss is near 0)."""
    lines = ["## Each configuration as one default for all tables", "",
             "Over the tables fitted with every seed (flights and mnist_5k left out). Tables within target of the best peer, tables where it is behind the global linear model "
             "(by more than the target), and the median gap to the best peer by task (RMSE %, AUC, log loss %), "
             "over the tables where the configuration ran.", "",
             "| configuration | tables | within target | behind linear | median gap regression | median gap AUC | "
             "median gap log loss | summed fit s |",
             "|---|---|---|---|---|---|---|---|"]
    for lab in TESSAL:
        n = ok = behind = 0
        gaps = {"regression": [], "binary": [], "multiclass": []}
        secs = 0.0
        for data in order:
            rows, task = table[data], tasks[data]
            if lab not in rows or data not in MAIN:
                continue
            bp = best_of(task, rows, peers)
            if bp is None:
                continue
            n += 1
            g = paired_gap(task, rows, lab, bp)
            gaps[task].append(g)
            ok += g <= TARGET[task]
            if "global linear" in rows:
                behind += paired_gap(task, rows, lab, "global linear") > TARGET[task]
            secs += rows[lab]["fit_s"]
        if not n:
            continue
        means = [gap_text(t, float(np.median(v))) if v else "" for t, v in gaps.items()]
        lines.append(f"| {lab} | {n} | {ok} | {behind} | {' | '.join(means)} | {secs:.1f} |")
    return lines + [""]


# The candidate defaults by task: for regression the configuration with the most tables within
# target; for classes the same without the floor, whose emulation as a column hurts wide and
# multiclass tables (see the conclusion).
CANDIDATE = {"regression": "floor + alpha 10 std + local_features 4 + best round",
             "binary": "alpha 10 std + 255 bins + best round",
             "multiclass": "alpha 10 std + 255 bins + best round"}


def candidate(table, tasks, order, peers):
    """Today's default against the candidate default, table by table, with the per-seed gaps."""
    names = "; ".join(f"{task}: {label}" for task, label in CANDIDATE.items())
    lines = [f"## Today's default against the candidate defaults ({names})", "",
             "Gaps per seed in brackets (seed 0, 1, 2).", "",
             "| table | metric | tessal | candidate | best peer | global linear | tessal gap | candidate gap | "
             "candidate gap to linear | tessal fit s | candidate fit s |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for data in order:
        rows, task = table[data], tasks[data]
        cand = CANDIDATE[task]
        if "tessal" not in rows or cand not in rows:
            continue
        bp = best_of(task, rows, peers)

        def seeds_text(lab, ref):
            common = sorted(set(rows[lab]["per_seed"]) & set(rows[ref]["per_seed"]))
            per = [gap(task, rows[lab]["per_seed"][s], rows[ref]["per_seed"][s]) for s in common]
            return f"{gap_text(task, float(np.mean(per)))} ({', '.join(gap_text(task, g) for g in per)})"

        lines.append(f"| {data} | {metric_key(task)} | {fmt(rows['tessal']['mean'])} | {fmt(rows[cand]['mean'])} | "
                     f"{fmt(rows[bp]['mean'])} ({bp}) | {fmt(rows['global linear']['mean'])} | "
                     f"{seeds_text('tessal', bp)} | {seeds_text(cand, bp)} | "
                     f"{seeds_text(cand, 'global linear')} | {rows['tessal']['fit_s']:.2f} | "
                     f"{rows[cand]['fit_s']:.2f} |")
    return lines + [""]


def write_report(out):
    md = os.path.join(out, "never_behind.md")
    text = report(read_records(os.path.join(out, "never_behind.json")))
    if os.path.exists(md):  # keep the hand-written conclusion
        with open(md) as fh:
            old = fh.read()
        start, end = old.find("<!-- conclusion -->"), old.find("<!-- /conclusion -->")
        if start >= 0 and end > start:
            text = text.replace("<!-- conclusion -->\n<!-- /conclusion -->", old[start:end + len("<!-- /conclusion -->")])
    with open(md, "w") as fh:
        fh.write(text)
    print(f"[never_behind] wrote {md}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=None, help="comma-separated data sets (default: all of the plan)")
    parser.add_argument("--configs", default=None, help="configurations separated by commas, or by semicolons when a name has a comma (default: all that apply)")
    parser.add_argument("--seeds", default="0,1,2", type=lambda s: [int(v) for v in s.split(",")])
    parser.add_argument("--heavy-seeds", default=HEAVY_SEEDS, type=lambda s: [int(v) for v in s.split(",")],
                        help="seeds of the heavy tables (flights, mnist_5k)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--budget-min", type=float, default=None, help="submit no new fit after this many minutes")
    parser.add_argument("--cache", default="/tmp/never_behind_cache", help="folder of the cached splits")
    parser.add_argument("--out", default=RESULTS)
    parser.add_argument("--report-only", action="store_true")
    args = parser.parse_args()
    if not args.report_only:
        run(args)
    write_report(args.out)


if __name__ == "__main__":
    main()
