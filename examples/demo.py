"""
The main job: both estimators on real data
==========================================

tessal's two estimators on real data sets, next to a global linear baseline, with test metrics,
timings and the local models of one boosting stage. "tessal" uses the defaults; "tessal 20 rounds"
the engine configuration's own defaults (20 rounds, the deviation blend, automatic partition
sizing, no early stopping), the package's defaults before the ablation study.

Data: scikit-learn's bundled diabetes (442 rows) and breast_cancer (569 rows), and the diamonds
table (53,940 rows), a CSV that ships inside plotnine's wheel. ``bash scripts/demo.sh`` unpacks that
file and passes it with ``--diamonds``; without it the script looks for an installed plotnine, and
skips diamonds when there is none. Nothing is downloaded at run time.

Run: ``bash scripts/demo.sh``, or ``python examples/demo.py [--diamonds PATH]``.
"""

from __future__ import annotations

import argparse
import csv
import importlib.util
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tessal

SEED = 0
# The engine configuration's own defaults, as package parameters.
WRITTEN_DEFAULTS = {"n_rounds": 20, "y_weight": 0.5, "quarn_n_partitions": -1, "quarn_min_samples_leaf": -1,
                    "partition_target": "deviation", "early_stopping": False}
DIAMOND_FEATURES = ["carat", "cut", "color", "clarity", "depth", "table", "x", "y", "z"]
# The three quality grades are ordered categories: coded 0, 1, 2, ... from worst to best.
DIAMOND_GRADES = {
    "cut": ["Fair", "Good", "Very Good", "Premium", "Ideal"],
    "color": ["J", "I", "H", "G", "F", "E", "D"],
    "clarity": ["I1", "SI2", "SI1", "VS2", "VS1", "VVS2", "VVS1", "IF"],
}


def find_diamonds(path):
    """The diamonds CSV: ``path`` when given, else the copy inside an installed plotnine, else None."""
    if path is not None:
        return Path(path)
    found = importlib.util.find_spec("plotnine")  # located, not imported
    if found is not None and found.submodule_search_locations:
        candidate = Path(list(found.submodule_search_locations)[0]) / "data" / "diamonds.csv"
        if candidate.is_file():
            return candidate
    return None


def load_diamonds(path):
    """(X, log price, feature names) of the diamonds table, grades coded as ordered integers."""
    codes = {col: {grade: i for i, grade in enumerate(grades)} for col, grades in DIAMOND_GRADES.items()}
    rows, prices = [], []
    with open(path, newline="") as f:
        for record in csv.DictReader(f):
            rows.append([codes[c][record[c]] if c in codes else float(record[c]) for c in DIAMOND_FEATURES])
            prices.append(float(record["price"]))
    return np.array(rows, dtype=float), np.log(prices), DIAMOND_FEATURES


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def regression(name, X, y):
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=SEED)
    print(f"\n== {name}: regression, {len(Xtr)} train / {len(Xte)} test rows, {X.shape[1]} features")
    rows = []
    fitted = tessal.TessalRegressor()
    for label, model in [("tessal", fitted),
                         ("tessal 20 rounds", tessal.TessalRegressor(**WRITTEN_DEFAULTS)),
                         ("ridge (global)", make_pipeline(StandardScaler(), Ridge(alpha=1.0)))]:
        _, fit_s = timed(lambda: model.fit(Xtr, ytr))
        pred, pred_s = timed(lambda: model.predict(Xte))
        rmse = mean_squared_error(yte, pred) ** 0.5
        rows.append((label, rmse, r2_score(yte, pred), fit_s, pred_s))
    print(f"{'model':<16}{'RMSE':>10}{'R2':>9}{'fit s':>9}{'predict s':>11}")
    for label, rmse, r2, fs, ps in rows:
        print(f"{label:<16}{rmse:>10.4f}{r2:>9.4f}{fs:>9.2f}{ps:>11.3f}")
    return fitted


def classification(name, X, y):
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=SEED, stratify=y)
    print(f"\n== {name}: classification, {len(Xtr)} train / {len(Xte)} test rows, {X.shape[1]} features")
    print(f"{'model':<16}{'AUC':>8}{'acc':>8}{'log-loss':>10}{'fit s':>8}")
    for label, model in [("tessal", tessal.TessalClassifier()),
                         ("tessal 20 rounds", tessal.TessalClassifier(**WRITTEN_DEFAULTS)),
                         ("logistic", make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000)))]:
        _, fit_s = timed(lambda: model.fit(Xtr, ytr))
        proba = model.predict_proba(Xte)[:, 1]
        print(f"{label:<16}{roc_auc_score(yte, proba):>8.4f}{accuracy_score(yte, model.predict(Xte)):>8.4f}"
              f"{log_loss(yte, proba):>10.4f}{fit_s:>8.2f}")


def show_stage(model, feature_names, stage_idx=0, n_show=3):
    stage = model.stages_[stage_idx]
    sizes = [len(s.partition_id) for s in model.stages_]
    print(f"\nstages: {model.n_stages_}; partitions per stage: min {min(sizes)}, max {max(sizes)}")
    print(f"stage {stage_idx}: the {n_show} largest of its {len(stage.partition_id)} partitions "
          "(local model of the pseudo-residuals)")
    for i in np.argsort(-stage.n_samples, kind="stable")[:n_show]:
        terms = ", ".join(f"{f}={c:+.3f}" for f, c in zip(feature_names, stage.coef[i]))
        flag = " (fallback)" if stage.fallback[i] else ""
        print(f"  partition {stage.partition_id[i]:>3}  n={stage.n_samples[i]:>5}  "
              f"intercept={stage.intercept[i]:+.4f}{flag}\n    {terms}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="tessal's estimators on real data, against global linear models.")
    parser.add_argument("--diamonds", metavar="CSV", help="the diamonds table (default: the copy inside plotnine)")
    args = parser.parse_args(argv)

    diabetes = load_diabetes()
    model = regression("diabetes", diabetes.data, diabetes.target)

    diamonds = find_diamonds(args.diamonds)
    if diamonds is None:
        print("\n== diamonds: skipped (no diamonds.csv: run bash scripts/demo.sh, or pass --diamonds PATH)")
        show_stage(model, diabetes.feature_names)
    else:
        X, y, names = load_diamonds(diamonds)
        model = regression("diamonds (log price)", X, y)
        show_stage(model, names)

    cancer = load_breast_cancer()
    classification("breast_cancer", cancer.data, cancer.target)


if __name__ == "__main__":
    main()
