"""
Reducing and expanding a data set
=================================

:class:`~tessal.Partitioner` on its own: it divides a data set into partitions, then reduces the
data set to representative rows chosen partition by partition (four selection methods), and
expands it with synthetic rows drawn from per-partition models. Each result is summarised in the
partitioner's standardised (z) space, where the full data has mean 0 and standard deviation 1 in
every column.

Run: ``python examples/reduce_expand.py``
"""

import numpy as np
from sklearn.datasets import make_blobs

from tessal import Partitioner

# Three elongated clusters of different sizes in 4 dimensions.
X, _ = make_blobs(n_samples=[1500, 700, 300], n_features=4, cluster_std=[1.0, 2.5, 0.5], random_state=0)
X[:, 1] *= 10.0
print("automatic sizing (n_partitions, min_samples_leaf):", Partitioner.recommend_params(X))
part = Partitioner(n_jobs=2).fit(X)
print(f"{len(X)} rows, {X.shape[1]} features -> {part.n_partitions_} partitions")
for info in part.get_partitions():
    print(f"  partition {info.id}: {info.size} rows, mean |z| {info.mean_abs_z:.2f}")


def describe(name, rows):
    z = part.to_z(rows)
    print(f"{name:>22}: {len(rows):>4} rows, z mean {np.abs(z.mean(axis=0)).max():.3f} (max |.|), "
          f"z std {z.std(axis=0).mean():.3f} (avg)")


describe("full data", X)
# Reduction: a quarter of the rows, shared among partitions by size, chosen by each method.
for method in ["centroid_fps", "medoid_fps", "variance", "stratified"]:
    describe(f"reduce {method}", part.reduce(ratio=0.25, method=method))

# Expansion: synthetic rows drawn from per-partition kernel / bootstrap models in z space.
synthetic = part.expand(200)
describe("expand(200)", synthetic)
augmented = part.augment(200)
print(f"augment(200): {augmented.shape[0]} rows = {len(X)} original + {augmented.shape[0] - len(X)} synthetic")
print(f"nearest-neighbour distance of synthetic rows (z units): median "
      f"{np.median(part.compute_novelty(synthetic)):.3f}")
