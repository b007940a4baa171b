"""
Regression and a look inside one stage
======================================

:class:`~tessal.TessalRegressor` on the Friedman #1 problem against a cross-validated ridge and
scikit-learn's histogram gradient boosting; then the partitions and local models of the first
boosting stage, the partitions new rows fall into, per-row local slopes and the feature
importances.

Run: ``python examples/regression_inspection.py``
"""

import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import RidgeCV
from sklearn.model_selection import train_test_split

from tessal import TessalRegressor

X, y = make_friedman1(n_samples=3000, n_features=6, noise=0.5, random_state=0)
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)

model = TessalRegressor(n_rounds=40, learning_rate=0.2).fit(X_train, y_train)
peers = {
    "tessal": model,
    "ridge": RidgeCV().fit(X_train, y_train),
    "hist gradient boosting": HistGradientBoostingRegressor(random_state=0).fit(X_train, y_train),
}
for name, est in peers.items():
    print(f"{name:>24}: test R^2 = {est.score(X_test, y_test):.3f}")

# Stage 0: the partitions the first partitioner found and the local linear model in each.
stage = model.stages_[0]
print(f"\nstage 0 of {model.n_stages_}: {len(stage.partition_id)} partitions, initial score {model.init_score_:.3f}")
print("partition  rows  fallback  intercept  coefficients")
for pid, n, fb, b, coef in zip(stage.partition_id, stage.n_samples, stage.fallback, stage.intercept, stage.coef):
    print(f"{pid:>9}  {n:>4}  {fb!s:>8}  {b:>9.3f}  {np.array2string(coef, precision=2, suppress_small=True)}")

# Which partition do new rows fall into in that stage?
print("\npartitions of the first five test rows in stage 0:", model.apply_stage(0, X_test[:5]))

# Per-row slopes (sum over stages of the local coefficients) and the importance summary. The
# Friedman #1 target uses features 0-4; feature 5 is noise.
print("\nlocal slopes of two test rows:\n", np.round(model.local_slopes(X_test[:2]), 2))
for j, imp in enumerate(model.feature_importances_):
    print(f"feature {j}: importance {imp:.3f}")
