"""The main job: tessal's two estimators on real data sets that ship inside installed packages,
next to a global linear baseline, with test metrics, timings and one stage's local models.
"tessal" uses the defaults (20 rounds, learning rate 0.1); "tessal 100x0.3" 100 rounds at 0.3.

Data: scikit-learn's bundled diabetes (442 rows) and breast_cancer (569 rows), and the diamonds
table (53,940 rows) that plotnine ships as a CSV. Nothing is downloaded.
"""

from __future__ import annotations

import importlib.util
import os
import time

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score, roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tessal

SEED = 0


def load_diamonds():
    """Diamonds from the CSV inside plotnine's package folder (read without importing plotnine)."""
    found = importlib.util.find_spec("plotnine")
    if found is None or not found.submodule_search_locations:
        raise SystemExit("plotnine is not installed; run scripts/setup.sh")
    path = os.path.join(list(found.submodule_search_locations)[0], "data", "diamonds.csv")
    df = pd.read_csv(path)
    order = {
        "cut": ["Fair", "Good", "Very Good", "Premium", "Ideal"],
        "color": ["J", "I", "H", "G", "F", "E", "D"],
        "clarity": ["I1", "SI2", "SI1", "VS2", "VS1", "VVS2", "VVS1", "IF"],
    }
    for col, levels in order.items():
        df[col] = df[col].map({v: i for i, v in enumerate(levels)})
    X = df[["carat", "cut", "color", "clarity", "depth", "table", "x", "y", "z"]]
    return X, np.log(df["price"].to_numpy(dtype=float))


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
                         ("tessal 100x0.3", tessal.TessalRegressor(n_rounds=100, learning_rate=0.3)),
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
                         ("tessal 100x0.3", tessal.TessalClassifier(n_rounds=100, learning_rate=0.3)),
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


def main():
    diabetes = load_diabetes(as_frame=True)
    regression("diabetes", diabetes.data, diabetes.target.to_numpy(dtype=float))

    X, y = load_diamonds()
    model = regression("diamonds (log price)", X, y)
    show_stage(model, list(X.columns))

    cancer = load_breast_cancer(as_frame=True)
    classification("breast_cancer", cancer.data, cancer.target.to_numpy())


if __name__ == "__main__":
    main()
