// Partition inspection: partition summaries, ids in use, novelty, sizing advice.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "parallel/interruption.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/quarn.hpp"

namespace quarn {

// Read-only summaries of a fitted partitioning, plus sizing advice from a data shape. Partition
// summaries and novelty both need training data and work in whitened space, on training rows whose
// missing entries have been completed. Summaries accumulate per-row sums under each partition id,
// then divide by the partition's size. Novelty is the Euclidean distance from a query row to its
// nearest training row, whatever that row's partition.
std::vector<PartitionInfo> QUARN::get_partitions() const {
  require_training_data();
  // Missing entries of the training rows sit at their partition's mean (complete_X_z).
  Eigen::MatrixXd storage;
  const Eigen::MatrixXd& Z_train = complete_X_z(storage);
  const Eigen::Index n = Z_train.rows();
  const Eigen::Index d = Z_train.cols();
  // Sized by the largest id, not by how many ids are in use: ids {0, 2} give three entries, and
  // entry 1 keeps size 0 and skips the averaging below.
  const int K = n > 0 ? partition_ids_.max() + 1 : 0;
  std::vector<PartitionInfo> out(static_cast<std::size_t>(std::max(K, 0)));
  std::vector<double> A(out.size(), 0.0);
  std::vector<double> Q(out.size(), 0.0);
  std::vector<double> N(out.size(), 0.0);
  for (std::size_t p = 0; p < out.size(); ++p) out[p].id = static_cast<std::int32_t>(p);
  const double dd = static_cast<double>(d);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto p = static_cast<std::size_t>(partition_ids_[i]);
    double abs_sum = 0.0;
    double sq_sum = 0.0;
    for (Eigen::Index j = 0; j < d; ++j) {
      const double z = Z_train(i, j);
      abs_sum += std::abs(z);
      sq_sum += z * z;
    }
    out[p].size += 1;
    A[p] += abs_sum / dd;
    Q[p] += sq_sum;
    N[p] += std::sqrt(sq_sum);
  }
  for (std::size_t p = 0; p < out.size(); ++p) {
    const int s = out[p].size;
    if (s >= 1) {
      const double ds = static_cast<double>(s);
      out[p].mean_abs_z = A[p] / ds;
      const double mean_norm = N[p] / ds;
      // Population variance of the row norms, as mean square minus squared mean: norms 3 and 5
      // give 34 / 2 - 4 * 4 = 1.
      out[p].norm_variance = Q[p] / ds - mean_norm * mean_norm;
    }
  }
  return out;
}

// Ids {4, 0, 4, 2} give {0, 2, 4}: duplicates collapse and unused ids are left out, unlike in
// get_partitions.
std::vector<int> QUARN::unique_partitions() const {
  // Ids lie in [0, max]: marking the ones in use lists them in ascending order in O(n + max).
  std::vector<bool> used(static_cast<std::size_t>(partition_ids_.max() + 1), false);
  for (Eigen::Index i = 0; i < partition_ids_.size(); ++i) used[static_cast<std::size_t>(partition_ids_[i])] = true;
  std::vector<int> ids;
  for (std::size_t p = 0; p < used.size(); ++p) {
    if (used[p]) ids.push_back(static_cast<int>(p));
  }
  return ids;
}

Eigen::VectorXd QUARN::compute_novelty(const Eigen::MatrixXd& X) const {
  require_training_data();
  check_n_columns(X, n_features_);
  // Samples as contiguous columns for the distance loops.
  const Eigen::MatrixXd Zt = whitener_->transform(X).transpose();
  Eigen::MatrixXd storage;
  const Eigen::MatrixXd Tt = complete_X_z(storage).transpose();
  const Eigen::Index m = Zt.cols();
  const Eigen::Index n = Tt.cols();
  constexpr Eigen::Index kBlock = 256;

  Eigen::VectorXd best = Eigen::VectorXd::Constant(m, std::numeric_limits<double>::max());
  // Training rows are taken 256 at a time, so an interruption is noticed between blocks and each
  // block's columns are reused across all queries.
  for (Eigen::Index b0 = 0; b0 < n; b0 += kBlock) {
    interruption_point();
    const Eigen::Index b1 = std::min(n, b0 + kBlock);
    for (Eigen::Index q = 0; q < m; ++q) {
      const auto zq = Zt.col(q);
      double block_min = std::numeric_limits<double>::max();
      for (Eigen::Index i = b0; i < b1; ++i) {
        // Squared distances order the same as distances, so the root is taken once per query at
        // the end. A NaN distance fails the comparison below and leaves the minimum untouched.
        const double dist = (zq - Tt.col(i)).squaredNorm();
        if (dist < block_min) block_min = dist;
      }
      if (block_min < best[q]) best[q] = block_min;
    }
  }
  Eigen::VectorXd out(m);
  for (Eigen::Index q = 0; q < m; ++q) {
    // A query row with NaN has no meaningful nearest neighbour: report NaN rather than a
    // sentinel distance.
    out[q] = Zt.col(q).hasNaN() ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(best[q]);
  }
  return out;
}

// Only the row and column counts of X matter; its values are not read and no training data is
// required.
std::pair<int, int> QUARN::recommend_params(const Eigen::MatrixXd& X) {
  return PartitionTree::auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
}

}  // namespace quarn
