// Synthetic tree targets built from the whitened features, and blending with an outcome.
#pragma once

#include <Eigen/Dense>

namespace quarn {

class ThreadPool;

/// (v - mean) / population std; a std below 1e-8 counts as 1 (so a constant vector maps to zeros).
Eigen::VectorXd zscore(const Eigen::VectorXd& v);
/// zscore of the sum over column pairs i < j of zscore(X_i * X_j); zeros for one column. The
/// targets below read X in whitened units, where a missing (NaN) entry counts as 0, the column
/// centre: here a product with a missing factor is left out of its z-score and contributes 0.
/// Computed from matrix products (see targets.cpp), in blocks fixed by the shape of X, so the
/// optional pool changes the time and never the bits.
Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X, ThreadPool* pool = nullptr);
/// zscore of the row sums (of the observed entries).
Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X);
/// zscore of |sum_j X_ij| - sum_j |X_ij| (sign disagreement within each row).
Eigen::VectorXd compute_a_target(const Eigen::MatrixXd& X);
/// zscore(weight * zscore(|s - median(s)|) + (1 - weight) * zscore(target)), s = y min-max scaled.
Eigen::VectorXd blend_target(const Eigen::VectorXd& target, const Eigen::VectorXd& y, double weight);
/// zscore(weight * zscore(y) + (1 - weight) * zscore(target)); zscore(y) for weight >= 1.
Eigen::VectorXd blend_signed_target(const Eigen::VectorXd& target, const Eigen::VectorXd& y, double weight);

/// The first principal component of the columns of R (n x K) as a score per row: R centred times
/// the leading eigenvector of its K x K covariance, its sign fixed by making the eigenvector's
/// largest entry positive: the direction in which the K columns vary most (the target of one tree
/// shared by K score tracks).
Eigen::VectorXd leading_component(const Eigen::MatrixXd& R);

}  // namespace quarn
