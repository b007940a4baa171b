"""
Partitions and local fits of one boosting stage
===============================================

A :class:`~tessal.TessalRegressor` on two features, taken apart. The first row shows stage 0:
the partitions its partitioner cut the plane into, and the local linear model fitted inside each
of them to the pseudo-residuals (the target minus the initial score) -- a surface made of flat,
tilted pieces that meet at the partition borders. The second row shows what boosting builds from
such stages: the prediction after all rounds next to the noise-free target, and the same along
one line of the plane, where stage 0's pieces are straight segments.

Run: ``python examples/plot_local_fits.py`` (writes ``examples/output/local_fits.png``).
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from tessal import TessalRegressor  # noqa: E402


def target(X):
    """A smooth function with an interaction: a slope in x0 that turns with x1."""
    return np.sin(1.5 * X[:, 0]) * X[:, 1] + 0.5 * X[:, 0]


rng = np.random.default_rng(0)
X = rng.uniform(-2, 2, size=(2000, 2))
y = target(X) + 0.1 * rng.normal(size=len(X))
model = TessalRegressor(n_rounds=60, learning_rate=0.2).fit(X, y)

# Stage 0 evaluated on a grid: its partition id and its local model's output at every point.
# ``apply_stage`` routes rows through the stage's partitioner; ``stages_[0]`` holds one
# coefficient vector and intercept per partition id (fallback partitions contribute nothing).
grid = np.linspace(-2, 2, 300)
g0, g1 = np.meshgrid(grid, grid)
G = np.column_stack([g0.ravel(), g1.ravel()])
stage = model.stages_[0]
ids = model.apply_stage(0, G)
row = np.searchsorted(stage.partition_id, ids)
local = np.where(stage.fallback[row], 0.0, stage.intercept[row] + np.sum(G * stage.coef[row], axis=1))
# Borders: grid points whose right or upper neighbour lies in another partition.
cell = ids.reshape(g0.shape)
border = np.zeros(cell.shape, dtype=bool)
border[:, :-1] |= cell[:, 1:] != cell[:, :-1]
border[:-1, :] |= cell[1:, :] != cell[:-1, :]
border_overlay = np.ma.masked_where(~border, border)

fig, axes = plt.subplots(2, 2, figsize=(12, 10))
ax = axes[0, 0]
colours = matplotlib.colors.ListedColormap(plt.cm.tab20.colors + plt.cm.tab20b.colors)
cells = ax.pcolormesh(g0, g1, cell % colours.N, cmap=colours, vmin=-0.5, vmax=colours.N - 0.5, shading="auto")
ax.scatter(X[:, 0], X[:, 1], s=1, c="k", alpha=0.25)
fig.colorbar(cells, ax=ax, label=f"partition id (modulo {colours.N})")
ax.set(title=f"stage 0: {len(stage.partition_id)} partitions", xlabel="feature x0", ylabel="feature x1")

ax = axes[0, 1]
surface = ax.pcolormesh(g0, g1, local.reshape(g0.shape), cmap="coolwarm", shading="auto")
ax.pcolormesh(g0, g1, border_overlay, cmap="gray", vmin=0, vmax=2, shading="auto")
fig.colorbar(surface, ax=ax, label="local model output (units of y)")
ax.set(title="stage 0: one linear model per partition", xlabel="feature x0", ylabel="feature x1")

ax = axes[1, 0]
prediction = model.predict(G).reshape(g0.shape)
truth = target(G).reshape(g0.shape)
levels = np.linspace(-2.5, 2.5, 11)
filled = ax.contourf(g0, g1, prediction, levels=levels, cmap="viridis")
ax.contour(g0, g1, truth, levels=levels, colors="w", linewidths=0.6)
fig.colorbar(filled, ax=ax, label="predicted y (white lines: noise-free target)")
ax.set(title=f"after {model.n_stages_} rounds: prediction", xlabel="feature x0", ylabel="feature x1")

# Along the line x1 = 1: the target, stage 0's local models added to the initial score (as
# fitted, before the learning rate scales them) and the prediction after all rounds.
ax = axes[1, 1]
line = np.column_stack([grid, np.ones_like(grid)])
line_ids = model.apply_stage(0, line)
line_row = np.searchsorted(stage.partition_id, line_ids)
line_local = stage.intercept[line_row] + np.sum(line * stage.coef[line_row], axis=1)
near = np.abs(X[:, 1] - 1.0) < 0.1
ax.scatter(X[near, 0], y[near], s=6, c="0.6", label="training rows with |x1 - 1| < 0.1")
ax.plot(grid, target(line), "k--", lw=1, label="noise-free target")
for pid in np.unique(line_ids):
    seg = line_ids == pid
    ax.plot(grid[seg], model.init_score_ + line_local[seg], lw=2.5)
ax.plot([], [], lw=2.5, c="C0", label="stage 0 local fits + initial score (one colour per partition)")
ax.plot(grid, model.predict(line), "r", lw=1.2, label=f"prediction after {model.n_stages_} rounds")
ax.set(title="along the line x1 = 1", xlabel="feature x0", ylabel="y")
ax.legend(fontsize=8, loc="upper left")

fig.tight_layout()
# Beside this script, wherever it is run from (sys.argv[0] is the script, also in the docs gallery).
out = Path(sys.argv[0]).resolve().parent / "output" / "local_fits.png"
out.parent.mkdir(exist_ok=True)
fig.savefig(out, dpi=90)
print(f"wrote {out.relative_to(out.parents[2])}")
