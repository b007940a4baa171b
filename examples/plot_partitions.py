"""
Partitions in the plane and predictions against a peer
======================================================

A :class:`~tessal.Partitioner` fitted on two features with the target blended into its tree target
(``y_weight=0.5``), so that its partitions follow the target as well as the features; the prediction
surface of a :class:`~tessal.TessalRegressor`; and its test predictions against those of
scikit-learn's histogram gradient boosting.

Run: ``python examples/plot_partitions.py`` (writes ``examples/output/partitions.png``).
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.ensemble import HistGradientBoostingRegressor  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

from tessal import Partitioner, TessalRegressor  # noqa: E402

rng = np.random.default_rng(0)
X = rng.uniform(-3, 3, size=(2000, 2))
y = np.sin(X[:, 0]) * X[:, 1] + 0.1 * rng.normal(size=len(X))
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)

# y_weight blends the target into the tree's synthetic target, so partitions follow y as well.
part = Partitioner(auto_tune=False, n_partitions=12, min_samples_leaf=40, y_weight=0.5).fit(X_train, y_train)
model = TessalRegressor(n_rounds=40, learning_rate=0.2).fit(X_train, y_train)
peer = HistGradientBoostingRegressor(random_state=0).fit(X_train, y_train)

fig, axes = plt.subplots(1, 3, figsize=(16, 5))
grid = np.linspace(-3, 3, 300)
gx, gy = np.meshgrid(grid, grid)
cells = part.apply(np.column_stack([gx.ravel(), gy.ravel()])).reshape(gx.shape)
shown = axes[0].pcolormesh(gx, gy, cells % 20, cmap="tab20", vmin=-0.5, vmax=19.5, shading="auto")
fig.colorbar(shown, ax=axes[0], label="partition id (modulo 20)")
axes[0].scatter(X_train[:, 0], X_train[:, 1], s=2, c="k", alpha=0.3)
axes[0].set(title=f"{part.n_partitions_} partitions (y_weight=0.5)", xlabel="x0", ylabel="x1")

surface = model.predict(np.column_stack([gx.ravel(), gy.ravel()])).reshape(gx.shape)
im = axes[1].pcolormesh(gx, gy, surface, cmap="coolwarm", shading="auto")
fig.colorbar(im, ax=axes[1], label="predicted y")
axes[1].set(title="TessalRegressor prediction", xlabel="x0", ylabel="x1")

for est, name, marker in [(model, "tessal", "o"), (peer, "hist gradient boosting", "x")]:
    axes[2].scatter(y_test, est.predict(X_test), s=8, marker=marker,
                    label=f"{name} (R^2 {est.score(X_test, y_test):.3f})", alpha=0.6)
lims = [y_test.min(), y_test.max()]
axes[2].plot(lims, lims, "k--", lw=1)
axes[2].set(title="test predictions", xlabel="true y", ylabel="predicted y")
axes[2].legend()

fig.tight_layout()
# Beside this script, wherever it is run from (sys.argv[0] is the script, also in the docs gallery).
out = Path(sys.argv[0]).resolve().parent / "output" / "partitions.png"
out.parent.mkdir(exist_ok=True)
fig.savefig(out, dpi=100)
print(f"wrote {out.relative_to(out.parents[2])}")
