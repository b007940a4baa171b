// What a grown partition tree keeps for prediction: its nodes, and the routing of whitened rows to
// their leaves. The grower (tree.hpp) holds much more while it grows (the split values of every
// column, the columns it may split, the split gains); a fitted model keeps only this.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace quarn {

struct TreeNode {
  std::int32_t feature = -1;      ///< whitened column tested here
  double threshold = 0.0;         ///< value <= threshold goes left
  bool binary_split = false;      ///< split came from a two-valued feature
  bool missing_left = false;      ///< a NaN value goes left (else right)
  std::int32_t left = -1;         ///< index of the left child in nodes
  std::int32_t right = -1;        ///< index of the right child in nodes
  bool is_leaf = false;           ///< finalised leaf
  std::int32_t partition_id = -1; ///< leaf's partition id (breadth-first order)
};

/// Partition id of every row of the whitened matrix Z under the tree `nodes` (root at 0): a row
/// goes left where its value is <= the threshold, or is missing (NaN) at a split that sends missing
/// values left. Z must have every column a split tests.
Eigen::VectorXi route_rows(const std::vector<TreeNode>& nodes, const Eigen::Ref<const Eigen::MatrixXd>& Z);

/// A grown partition tree as prediction reads it. Immutable once made, so fitted models share it
/// (the rounds between two regrowths of a reused partitioner hold the same tree).
struct TreePredictor {
  std::vector<TreeNode> nodes;    ///< root at 0; children appended as adjacent pairs
  std::int32_t n_features = 0;    ///< columns of the whitened rows it routes
  std::int32_t n_leaves = 0;      ///< number of partitions (ids 0 .. n_leaves - 1)

  /// Partition id of every row of the whitened matrix Z (route_rows); checks Z's width.
  Eigen::VectorXi apply(const Eigen::Ref<const Eigen::MatrixXd>& Z) const;
  /// True when both route every row alike: the same nodes, thresholds compared bit for bit.
  bool same_as(const TreePredictor& other) const;
};

}  // namespace quarn
