"""Ablation study: what each of tessal's knobs does to test error and fit time.

From two reference settings, change one knob at a time and fit again on the same split:

* "written": the engine configuration's own defaults (20 rounds at 0.1, the deviation blend at
  y_weight 0.5, automatic partition sizing, no early stopping), as the package had them;
* "package": the package's current defaults (``TessalRegressor()`` / ``TessalClassifier()``).

Data sets: Friedman1 (10k rows), hastie, diamonds, flights and the real binary task (fertility),
split as in ``run.py`` (75/25, seed 0); ``--only wide`` runs the wide tables that may choose
defaults instead (datasets.WIDE_TUNING; the untuned ones are refused unless named one by one with
``--allow-untuned``). To keep the study to minutes, training sets above ``--max-train`` rows
(default 50,000) are subsampled (seed 0); the test sets are whole. Metric on the test rows: RMSE
(regression), ROC AUC (two classes) or log loss (more classes); "rounds" is the number of rounds
fitted (fewer than ``n_rounds`` when early stopping ended the fit).

    python benchmarks/ablation.py [--only NAMES] [--threads N] [--out FILE]
    python benchmarks/ablation.py --only wide --knobs wide --out benchmarks/results/ablation_wide.md

``--knobs wide`` runs the study of wide data instead of the package's knobs: which features each
partition's local model reads (``local_features`` and the rules that choose them) and what ridge
``alpha`` is measured against, each against the model of every feature ("all", the models before
the study). The rule, the path seeds and the alpha scale are settings of the engine that the
package fixes; the study sets them on the estimator (``_feature_rule``, ``_path_features``,
``_alpha_scale``) for each fit.

Writes a Markdown table per data set (default ``benchmarks/results/ablation.md``; the committed file
adds a hand-written summary of the findings at its top). Fit times are
wall-clock seconds of one fit with ``n_jobs`` = ``--threads``; compare them within one run.
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time
from datetime import datetime, timezone

import numpy as np
from sklearn.metrics import log_loss, roc_auc_score

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import datasets  # noqa: E402
from models import WRITTEN_DEFAULTS  # noqa: E402

DATA_SETS = ["friedman1_10k", "hastie_12k", "diamonds", "flights", "fertility"]

# The engine configuration's defaults, with the package parameters that reproduce them.
WRITTEN = WRITTEN_DEFAULTS

# One knob at a time: (label, parameters changed from the reference).
KNOBS = [
    ("partition target: residual, y_weight 1", {"partition_target": "residual", "y_weight": 1.0}),
    ("partition target: deviation, y_weight 0.5", {"partition_target": "deviation", "y_weight": 0.5}),
    ("y_weight 0.5", {"y_weight": 0.5}),
    ("y_weight 0.8", {"y_weight": 0.8}),
    ("y_weight 1.0", {"y_weight": 1.0}),
    ("learning_rate 0.05", {"learning_rate": 0.05}),
    ("learning_rate 0.2", {"learning_rate": 0.2}),
    ("learning_rate 0.3", {"learning_rate": 0.3}),
    ("n_rounds 20, no early stopping", {"n_rounds": 20, "early_stopping": False}),
    ("n_rounds 100, no early stopping", {"n_rounds": 100, "early_stopping": False}),
    ("n_rounds 300, no early stopping", {"n_rounds": 300, "early_stopping": False}),
    ("n_rounds 1000, early stopping", {"n_rounds": 1000, "early_stopping": True}),
    ("early stopping after 10 rounds without gain", {"n_iter_no_change": 10}),
    ("early stopping after 50 rounds without gain", {"n_iter_no_change": 50}),
    ("partitions: the package's sizing from the data", {"quarn_n_partitions": "auto", "quarn_min_samples_leaf": "auto"}),
    ("partitions: the written automatic sizing", {"quarn_n_partitions": -1, "quarn_min_samples_leaf": -1}),
    ("partitions: min 100 rows, automatic budget", {"quarn_n_partitions": -1, "quarn_min_samples_leaf": 100}),
    ("partitions: 4, min 100 rows", {"quarn_n_partitions": 4, "quarn_min_samples_leaf": 100}),
    ("partitions: 8, min 50 rows", {"quarn_n_partitions": 8, "quarn_min_samples_leaf": 50}),
    ("partitions: 8, min 100 rows", {"quarn_n_partitions": 8, "quarn_min_samples_leaf": 100}),
    ("partitions: 16, min 100 rows", {"quarn_n_partitions": 16, "quarn_min_samples_leaf": 100}),
    ("partitions: 32, min 20 rows", {"quarn_n_partitions": 32, "quarn_min_samples_leaf": 20}),
    ("n_bins 16", {"n_bins": 16}),
    ("n_bins 64", {"n_bins": 64}),
    ("n_bins 255", {"n_bins": 255}),
    ("base_learner ols", {"base_learner": "ols"}),
    ("base_learner lasso", {"base_learner": "lasso"}),
    ("alpha 0.1", {"alpha": 0.1}),
    ("alpha 10", {"alpha": 10.0}),
    ("quarn_model kelm", {"quarn_model": "kelm"}),
    ("quarn_model pyramid_kelm", {"quarn_model": "pyramid_kelm"}),
    ("quarn_model fast_quarn", {"quarn_model": "fast_quarn"}),
    ("quarn_model fast_kelm", {"quarn_model": "fast_kelm"}),
    ("quarn_inner_rounds 2", {"quarn_inner_rounds": 2}),
    ("refit_interval 5", {"refit_interval": 5}),
    ("use_t_feature", {"use_t_feature": True}),
    ("use_coop_weights", {"use_coop_weights": True}),
]


def root_count(factor):
    """A feature count of ``factor`` times the square root of the table's width, rounded up."""
    return lambda d: int(np.ceil(factor * np.sqrt(d)))


# The wide-data study: references and knobs. A parameter value may be a function of the table's
# width d; parameters whose name starts with "_" are engine settings set on the estimator.
WIDE_REFERENCES = [("all", {"local_features": "all"})]
WIDE_KNOBS = [
    ("4 features by correlation", {"local_features": 4, "_feature_rule": "correlation"}),
    ("8 features by correlation", {"local_features": 8, "_feature_rule": "correlation"}),
    ("16 features by correlation", {"local_features": 16, "_feature_rule": "correlation"}),
    ("32 features by correlation", {"local_features": 32, "_feature_rule": "correlation"}),
    ("sqrt(d) features by correlation", {"local_features": root_count(1.0), "_feature_rule": "correlation"}),
    ("2 sqrt(d) features by correlation", {"local_features": root_count(2.0), "_feature_rule": "correlation"}),
    ("8 features: path splits, then correlation",
     {"local_features": 8, "_feature_rule": "correlation", "_path_features": True}),
    ("16 features: path splits, then correlation",
     {"local_features": 16, "_feature_rule": "correlation", "_path_features": True}),
    ("8 features by forward selection", {"local_features": 8, "_feature_rule": "forward"}),
    ("16 features by forward selection", {"local_features": 16, "_feature_rule": "forward"}),
    ("8 features: path splits, then forward selection",
     {"local_features": 8, "_feature_rule": "forward", "_path_features": True}),
    ("16 features: path splits, then forward selection",
     {"local_features": 16, "_feature_rule": "forward", "_path_features": True}),
    ("alpha 0.1", {"alpha": 0.1}),
    ("alpha 10", {"alpha": 10.0}),
    ("alpha 1 on standardised columns", {"_alpha_scale": "standardised"}),
    ("alpha 10 on standardised columns", {"_alpha_scale": "standardised", "alpha": 10.0}),
    ("alpha 0.01 relative to the partition's rows", {"_alpha_scale": "relative", "alpha": 0.01}),
    ("alpha 0.1 relative to the partition's rows", {"_alpha_scale": "relative", "alpha": 0.1}),
]
# The second round of the study: the best rules and counts of the first with each alpha scale.
FORWARD_8 = {"local_features": 8, "_feature_rule": "forward"}
COMBO_REFERENCES = [("8 features by forward selection", FORWARD_8)]
COMBO_KNOBS = [
    ("6 features", {"local_features": 6}),
    ("12 features", {"local_features": 12}),
    ("sqrt(d) features", {"local_features": root_count(1.0)}),
    ("path splits first", {"_path_features": True}),
    ("alpha 10", {"alpha": 10.0}),
    ("alpha 1 on standardised columns", {"_alpha_scale": "standardised"}),
    ("alpha 10 on standardised columns", {"_alpha_scale": "standardised", "alpha": 10.0}),
    ("alpha 0.01 relative to the partition's rows", {"_alpha_scale": "relative", "alpha": 0.01}),
    ("alpha 0.1 relative to the partition's rows", {"_alpha_scale": "relative", "alpha": 0.1}),
    ("16 features, alpha 10", {"local_features": 16, "alpha": 10.0}),
    ("16 features, alpha 10 on standardised columns",
     {"local_features": 16, "_alpha_scale": "standardised", "alpha": 10.0}),
    ("16 by correlation", {"local_features": 16, "_feature_rule": "correlation"}),
    ("16 by correlation, alpha 10", {"local_features": 16, "_feature_rule": "correlation", "alpha": 10.0}),
    ("16 by correlation, alpha 1 on standardised columns",
     {"local_features": 16, "_feature_rule": "correlation", "_alpha_scale": "standardised"}),
    ("16 by correlation, alpha 10 on standardised columns",
     {"local_features": 16, "_feature_rule": "correlation", "_alpha_scale": "standardised", "alpha": 10.0}),
    ("16 by correlation, alpha 0.1 relative", {"local_features": 16, "_feature_rule": "correlation",
                                               "_alpha_scale": "relative", "alpha": 0.1}),
]

# The widest tuning table (mnist_5k), where a model of every feature is too slow to fit: counts
# and rules around 8 features by forward selection.
WIDEST_KNOBS = [
    ("4 features", {"local_features": 4}),
    ("16 features", {"local_features": 16}),
    ("sqrt(d) features", {"local_features": root_count(1.0)}),
    ("path splits first", {"_path_features": True}),
    ("alpha 10", {"alpha": 10.0}),
    ("16 by correlation", {"local_features": 16, "_feature_rule": "correlation"}),
    ("sqrt(d) by correlation", {"local_features": root_count(1.0), "_feature_rule": "correlation"}),
]

# The final comparison, over several early-stopping hold-outs (--seeds): the candidates of the
# rounds above against every feature.
FINAL_KNOBS = [
    ("8 by correlation", {"local_features": 8, "_feature_rule": "correlation"}),
    ("16 by correlation", {"local_features": 16, "_feature_rule": "correlation"}),
    ("4 by forward selection", {"local_features": 4, "_feature_rule": "forward"}),
    ("6 by forward selection", {"local_features": 6, "_feature_rule": "forward"}),
    ("8 by forward selection", FORWARD_8),
    ("12 by forward selection", {"local_features": 12, "_feature_rule": "forward"}),
    ("16 by forward selection", {"local_features": 16, "_feature_rule": "forward"}),
    ("8 by forward selection, path splits first", {**FORWARD_8, "_path_features": True}),
    ("8 by forward selection, alpha 10", {**FORWARD_8, "alpha": 10.0}),
    ("8 by forward selection, alpha 1 on standardised columns", {**FORWARD_8, "_alpha_scale": "standardised"}),
    ("8 by forward selection, alpha 10 on standardised columns",
     {**FORWARD_8, "_alpha_scale": "standardised", "alpha": 10.0}),
]

# Where a model of every feature is too slow to fit (mnist_5k: 784 columns, ten classes), the same
# knobs against 16 features chosen by correlation.
CHOSEN_REFERENCES = [("16 features", {"local_features": 16, "_feature_rule": "correlation"})]
KNOB_SETS = {"package": ([("written", WRITTEN), ("package", {})], KNOBS), "wide": (WIDE_REFERENCES, WIDE_KNOBS),
             "wide-chosen": (CHOSEN_REFERENCES, WIDE_KNOBS), "wide-combos": (COMBO_REFERENCES, COMBO_KNOBS),
             "wide-widest": (COMBO_REFERENCES, WIDEST_KNOBS), "wide-final": (WIDE_REFERENCES, FINAL_KNOBS)}


def resolved(params, d):
    """``params`` with every value that is a function of the width evaluated at d."""
    return {name: value(d) if callable(value) else value for name, value in params.items()}


def load(name, max_train, cache_dir):
    path, _ = datasets.cache(name, cache_dir) if not os.path.exists(os.path.join(cache_dir, f"{name}.npz")) else (
        os.path.join(cache_dir, f"{name}.npz"), None)
    data = np.load(path)
    X, y = data["X_train"], data["y_train"]
    if len(y) > max_train:
        rows = np.random.default_rng(0).choice(len(y), max_train, replace=False)
        rows.sort()
        X, y = X[rows], y[rows]
    return X, y, data["X_test"], data["y_test"]


def fit_and_score(task, params, threads, X, y, X_test, y_test):
    from tessal import TessalClassifier, TessalRegressor

    cls = TessalRegressor if task == "regression" else TessalClassifier
    model = cls(n_jobs=threads, **{k: v for k, v in params.items() if not k.startswith("_")})
    for name, value in params.items():
        if name.startswith("_"):
            setattr(model, name, value)
    start = time.perf_counter()
    model.fit(X, y)
    seconds = time.perf_counter() - start
    if task == "regression":
        score = float(np.sqrt(np.mean((model.predict(X_test) - y_test) ** 2)))
    elif len(model.classes_) == 2:
        score = float(roc_auc_score(y_test, model.predict_proba(X_test)[:, 1]))
    else:
        score = float(log_loss(y_test, model.predict_proba(X_test), labels=model.classes_))
    return score, seconds, model.n_iter_


def metric_of(task, y):
    """(label, sign that makes a better score a positive change)."""
    if task == "regression":
        return "RMSE", -1.0
    if len(np.unique(y)) == 2:
        return "AUC", 1.0
    return "log loss", -1.0


def chosen(only, allow_untuned):
    """The data sets of ``--only`` (set names expanded; "wide" means the wide tables that may
    choose defaults); untuned ones only when asked for by name with ``allow_untuned``."""
    if not only:
        return DATA_SETS
    names = only.split(",")
    names = [datasets.SETS["wide_tuning"] if n == "wide" else [n] for n in names]
    names = datasets.expand([n for group in names for n in group])
    kept_back = [n for n in names if datasets.get(n).untuned]
    if kept_back and not allow_untuned:
        raise SystemExit(f"{', '.join(kept_back)}: kept back from choosing defaults (untuned); "
                         "pass --allow-untuned to run them anyway")
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", help="comma-separated data set names, or wide (the wide tables that may choose defaults)")
    ap.add_argument("--allow-untuned", action="store_true", help="allow untuned (kept back) data sets in --only")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--max-train", type=int, default=50_000)
    ap.add_argument("--knobs", choices=sorted(KNOB_SETS), default="package",
                    help="package: the package's knobs; wide: the wide-data study (features and alpha) against "
                         "every feature; wide-chosen: the same against 16 chosen features; wide-combos: counts, rules "
                         "and alpha scales around 8 features by forward selection; wide-widest: counts and rules around "
                         "it where every feature is too slow; wide-final: the candidates against every feature (with --seeds)")
    ap.add_argument("--seeds", default="42", help="comma-separated random_state values: every fit is repeated with "
                    "each (it draws the early-stopping hold-out) and the table shows the mean (default: 42, the "
                    "package's default)")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "ablation.md"))
    ap.add_argument("--cache", default=os.path.join(HERE, "results", ".cache"))
    args = ap.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    names = chosen(args.only, args.allow_untuned)
    references, knobs = KNOB_SETS[args.knobs]
    seeds = [int(seed) for seed in args.seeds.split(",")]

    def fits(task, params, X, y, X_test, y_test):
        """(mean metric, its spread over the seeds, mean rounds, mean fit seconds)."""
        runs = [fit_and_score(task, {**params, "random_state": seed}, args.threads, X, y, X_test, y_test)
                for seed in seeds]
        scores = [run[0] for run in runs]
        return (float(np.mean(scores)), float(np.max(scores) - np.min(scores)),
                float(np.mean([run[2] for run in runs])), float(np.mean([run[1] for run in runs])))

    import tessal

    lines = [
        "# Ablation: one knob at a time",
        "",
        f"Run of {datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC on {platform.node() or 'this machine'} "
        f"({os.cpu_count()} CPUs), tessal {tessal.__version__}, {args.threads} threads per fit, training sets "
        f"subsampled to at most {args.max_train} rows. Metric on the whole test set: RMSE (lower is better), "
        "ROC AUC (two classes, higher is better) or log loss (more classes, lower is better). \"change\" is the metric minus the reference's, signed so that a positive "
        "change is an improvement. "
        + ("Reference \"written\": the engine configuration's defaults; \"package\": the package's defaults."
           if args.knobs == "package" else
           "Reference \"all\": the package's defaults with every feature in every local model; \"16 features\": "
           "with 16 chosen by correlation; \"8 features by forward selection\": with 8 chosen so.")
        + (f" Every fit repeated with random_state {', '.join(map(str, seeds))} (the early-stopping hold-out it "
           "draws): the metric, rounds and seconds are their means, \"spread\" the metric's range over them."
           if len(seeds) > 1 else ""),
        "",
    ]
    for name in names:
        ds = datasets.get(name)
        X, y, X_test, y_test = load(name, args.max_train, args.cache)
        metric, better = metric_of(ds.task, y)
        lines += [f"## {name}", "", f"{ds.task}; {ds.source}; {len(y)} training rows, {len(y_test)} test rows, "
                  f"{X.shape[1]} features", ""]
        lines += [f"| reference | knob | {metric} | change | spread | rounds | fit s |", "|---|---|---|---|---|---|---|"]
        for ref_name, ref in references:
            base_score, base_spread, base_rounds, base_s = fits(ds.task, resolved(ref, X.shape[1]), X, y, X_test,
                                                                y_test)
            lines.append(f"| {ref_name} | (reference) | {base_score:.4f} | | {base_spread:.4f} | {base_rounds:.0f} | "
                         f"{base_s:.2f} |")
            print(f"{name} {ref_name} reference {base_score:.4f} {base_s:.2f}s", flush=True)
            for label, change in knobs:
                params = resolved({**ref, **change}, X.shape[1])
                if params == ref:
                    continue
                score, spread, rounds, seconds = fits(ds.task, params, X, y, X_test, y_test)
                delta = better * (score - base_score)
                lines.append(f"| {ref_name} | {label} | {score:.4f} | {delta:+.4f} | {spread:.4f} | {rounds:.0f} | "
                             f"{seconds:.2f} |")
                print(f"{name} {ref_name} {label}: {score:.4f} ({delta:+.4f}) {rounds} rounds {seconds:.2f}s",
                      flush=True)
        lines.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
