// Routing of whitened rows through a grown partition tree.
#include "partitioner/tree_predictor.hpp"

#include <cmath>
#include <cstring>

#include "partitioner/checks.hpp"

namespace quarn {

// Sends each row from the root at index 0 down to a leaf and reports that leaf's partition id.
// TreePredictor::apply checks the width and hands over to route_rows, which tests one column per
// node and asks categorical_goes_left at level-set splits. The nodes are only read, and child
// links are indices into the same vector.
bool categorical_goes_left(const TreeNode& node, double v) {
  // NaN fails both comparisons; the bound keeps the cast defined (no level code reaches 2^31).
  if (!(v >= 0.0 && v < 2147483648.0) || v != std::floor(v)) return node.missing_left;
  // Exact, since v is whole here; level 70, say, is bit 6 of word 1.
  const auto level = static_cast<std::uint64_t>(v);
  if (has_level(node.left_levels, level)) return true;
  if (has_level(node.right_levels, level)) return false;
  return node.missing_left;
}

Eigen::VectorXi route_rows(const std::vector<TreeNode>& nodes, const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  const Eigen::Index n = Z.rows();
  Eigen::VectorXi ids(n);
  const TreeNode* base = nodes.data();
  for (Eigen::Index i = 0; i < n; ++i) {
    const TreeNode* node = base;
    // Ends only at a leaf, so every inner node needs valid child indices.
    while (!node->is_leaf) {
      const double v = Z(i, node->feature);
      // NaN <= threshold is false, so a missing value goes left only through missing_left.
      const bool left = node->categorical_split ? categorical_goes_left(*node, v)
                                                : v <= node->threshold || (node->missing_left && std::isnan(v));
      node = base + (left ? node->left : node->right);
    }
    ids[i] = node->partition_id;
  }
  return ids;
}

Eigen::VectorXi TreePredictor::apply(const Eigen::Ref<const Eigen::MatrixXd>& Z) const {
  // A wider matrix passes unchecked.
  if (Z.cols() < n_features) check_n_columns(Z, n_features);
  return route_rows(nodes, Z);
}

bool TreePredictor::same_as(const TreePredictor& other) const {
  if (n_features != other.n_features || n_leaves != other.n_leaves || nodes.size() != other.nodes.size()) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TreeNode& a = nodes[i];
    const TreeNode& b = other.nodes[i];
    // Bitwise, so 0.0 and -0.0 count as different thresholds although they route alike.
    if (a.feature != b.feature || std::memcmp(&a.threshold, &b.threshold, sizeof(double)) != 0 ||
        a.binary_split != b.binary_split || a.missing_left != b.missing_left || a.left != b.left ||
        a.right != b.right || a.is_leaf != b.is_leaf || a.partition_id != b.partition_id ||
        a.categorical_split != b.categorical_split || a.left_levels != b.left_levels ||
        a.right_levels != b.right_levels) {
      return false;
    }
  }
  return true;
}

}  // namespace quarn
