// What a grown partition tree keeps for prediction: its nodes, and the routing of whitened rows to
// their leaves. The grower (tree.hpp) holds much more while it grows (the split values of every
// column, the columns it may split, the split gains); a fitted model keeps only this.
//
// A categorical split holds two sets of level codes (bit l of word l / 64 stands for level l): a
// row goes left when its level is in left_levels, right when in right_levels, and to the missing
// side (missing_left) otherwise: NaN, a value that is no level code (negative or not whole), or a
// level in neither set (one the training rows of the node never held).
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
  bool categorical_split = false; ///< split by sets of level codes (threshold unused, 0)
  std::vector<std::uint64_t> left_levels;   ///< categorical splits: levels going left, bit l of word l / 64
  std::vector<std::uint64_t> right_levels;  ///< categorical splits: levels going right, bit l of word l / 64
};

/// True when bit `level` is set in `levels` (false beyond its words).
inline bool has_level(const std::vector<std::uint64_t>& levels, std::uint64_t level) {
  const std::uint64_t word = level / 64;
  return word < levels.size() && ((levels[static_cast<std::size_t>(word)] >> (level % 64)) & 1u) != 0;
}

/// The side a categorical node sends whitened value v to: true for left. A categorical column is
/// not whitened, so v is the row's level code.
bool categorical_goes_left(const TreeNode& node, double v);

/// Partition id of every row of the whitened matrix Z under the tree `nodes` (root at 0): a row
/// goes left where its value is <= the threshold, or is missing (NaN) at a split that sends missing
/// values left; at a categorical split by its level (categorical_goes_left). Z must have every
/// column a split tests.
Eigen::VectorXi route_rows(const std::vector<TreeNode>& nodes, const Eigen::Ref<const Eigen::MatrixXd>& Z);

/// A grown partition tree as prediction reads it. Immutable once made, so fitted models share it
/// (the rounds between two regrowths of a reused partitioner hold the same tree).
struct TreePredictor {
  std::vector<TreeNode> nodes;    ///< root at 0; children appended as adjacent pairs
  std::int32_t n_features = 0;    ///< columns of the whitened rows it routes
  std::int32_t n_leaves = 0;      ///< number of partitions (ids 0 .. n_leaves - 1)

  /// Partition id of every row of the whitened matrix Z (route_rows); checks Z's width.
  Eigen::VectorXi apply(const Eigen::Ref<const Eigen::MatrixXd>& Z) const;
  /// True when both route every row alike: the same nodes, thresholds compared bit for bit, and
  /// the same level sets.
  bool same_as(const TreePredictor& other) const;
};

}  // namespace quarn
