// Division of a row total among partitions, proportional to size or to mean |z|.
#pragma once

#include <Eigen/Dense>

namespace quarn {

/// Budget per partition id (K = max id + 1 entries): largest-remainder rounding of
/// weights / total * n_total with a per-partition floor, capped at each partition's row count
/// (except in the equal split used when every weight is zero).
/// Throws std::invalid_argument for a negative n_total.
Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, int n_total, int min_per_partition,
                                bool variance_weighted, const Eigen::MatrixXd& X);

}  // namespace quarn
