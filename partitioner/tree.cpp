// Partition tree: sizing rule, split values, the entry points of the breadth-first build with a
// leaf budget (tree_grower.hpp), and routing.
#include "partitioner/tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/tree_grower.hpp"

namespace quarn {

namespace {

/// Split values of one continuous column, one per boundary between adjacent bin codes.
///
/// The split search scores a candidate "codes 0..b left" from the 8-bit codes, so the threshold
/// that routes rows (value <= threshold goes left) must put exactly those rows on the left.
/// Codes are rank quantiles over all rows, ties included; a threshold taken from any other grid
/// (for instance quantiles of the distinct values) sends a different set of rows left than the one
/// that was scored, and on tied real-world columns the applied split then usually fails the
/// minimum-leaf check, so the tree stops growing. Here entry b + 1 lies halfway between the largest
/// value with code <= b and the smallest value with code > b: training rows are routed exactly as
/// scored, and new rows fall on the side of the nearer training value. Entry 0 is the minimum and
/// the last entry the maximum of the column; there are (largest code + 2) entries. Rows missing
/// the column (NaN, code kMissingCode) take no part. With shards, the extremes are those of every
/// shard's rows.
Eigen::VectorXd split_edges_of(const Eigen::MatrixXd& X_z, int f, const CodeMatrix& codes, Eigen::Index c,
                               ShardSums* shards) {
  const Eigen::Index n = X_z.rows();
  if (n == 0 && shards == nullptr) return Eigen::VectorXd();
  int n_codes = 0;
  for (Eigen::Index r = 0; r < n; ++r) {
    if (!std::isnan(X_z(r, f))) n_codes = std::max(n_codes, static_cast<int>(codes(r, c)) + 1);
  }
  if (shards != nullptr) {
    double largest = n_codes;
    shards->max(&largest, 1);
    n_codes = static_cast<int>(largest);
  }
  if (n_codes == 0) return Eigen::VectorXd();  // every row misses the column: nothing to split
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> lo(static_cast<std::size_t>(n_codes), kInf);   // smallest value per code
  std::vector<double> hi(static_cast<std::size_t>(n_codes), -kInf);  // largest value per code
  for (Eigen::Index r = 0; r < n; ++r) {
    if (std::isnan(X_z(r, f))) continue;
    const auto b = static_cast<std::size_t>(codes(r, c));
    lo[b] = std::min(lo[b], X_z(r, f));
    hi[b] = std::max(hi[b], X_z(r, f));
  }
  if (shards != nullptr) {
    // The smallest value is the negated largest of the negated values.
    std::vector<double> extremes(2 * lo.size());
    for (std::size_t b = 0; b < lo.size(); ++b) {
      extremes[b] = -lo[b];
      extremes[lo.size() + b] = hi[b];
    }
    shards->max(extremes.data(), extremes.size());
    for (std::size_t b = 0; b < lo.size(); ++b) {
      lo[b] = -extremes[b];
      hi[b] = extremes[lo.size() + b];
    }
  }
  // below[b]: largest value with code <= b; above[b]: smallest value with code >= b.
  std::vector<double> below(lo.size()), above(lo.size());
  double run = -kInf;
  for (std::size_t b = 0; b < hi.size(); ++b) below[b] = run = std::max(run, hi[b]);
  run = kInf;
  for (std::size_t b = lo.size(); b-- > 0;) above[b] = run = std::min(run, lo[b]);

  Eigen::VectorXd e(n_codes + 1);
  e[0] = above[0];
  e[n_codes] = below[static_cast<std::size_t>(n_codes - 1)];
  for (int b = 0; b + 1 < n_codes; ++b) {
    const double left = below[static_cast<std::size_t>(b)];
    const double right = above[static_cast<std::size_t>(b + 1)];
    double t;
    if (left == -kInf) {
      t = std::nextafter(right, -kInf);  // no row left of the boundary: everything goes right
    } else if (right == kInf) {
      t = left;                          // no row right of it: everything goes left
    } else {
      t = left + (right - left) / 2.0;
      if (!(t < right)) t = left;        // adjacent doubles: the midpoint rounds onto `right`
    }
    e[b + 1] = t;
  }
  return e;
}

}  // namespace

CodeMatrix whitened_at_most_zero(const Eigen::MatrixXd& X_z, const std::vector<int>& binary_features) {
  CodeMatrix flags(X_z.rows(), static_cast<Eigen::Index>(binary_features.size()));
  for (std::size_t k = 0; k < binary_features.size(); ++k) {
    const auto col = X_z.col(binary_features[k]);
    for (Eigen::Index r = 0; r < X_z.rows(); ++r) {
      flags(r, static_cast<Eigen::Index>(k)) = std::isnan(col(r)) ? 2 : (col(r) <= 0.0 ? 1 : 0);
    }
  }
  return flags;
}

std::vector<Eigen::VectorXd> compute_split_edges(const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
                                                 const std::vector<int>& continuous_features, ShardSums* shards) {
  std::vector<Eigen::VectorXd> edges;
  edges.reserve(continuous_features.size());
  for (std::size_t c = 0; c < continuous_features.size(); ++c) {
    edges.push_back(split_edges_of(X_z, continuous_features[c], codes, static_cast<Eigen::Index>(c), shards));
  }
  return edges;
}

std::pair<int, int> PartitionTree::auto_tune_params(int n_samples, int n_features, bool by_features) {
  std::int64_t min_leaf;
  if (by_features) {
    min_leaf = std::max<std::int64_t>(5, (80 * static_cast<std::int64_t>(n_features)) / 3);
  } else {
    const double a = std::sqrt(static_cast<double>(n_samples));
    const double b = static_cast<double>(n_features) + 2.0;
    min_leaf = static_cast<std::int64_t>(std::max(a, b));
  }
  // Intermediates in 64 bits: identical to the 32-bit rule wherever that does not overflow.
  const std::int64_t denom = std::max<std::int64_t>(1, 2 * min_leaf);
  std::int64_t budget = (3 * static_cast<std::int64_t>(n_samples)) / denom;
  budget = std::clamp<std::int64_t>(budget, 30, 1500);
  return {static_cast<int>(budget), static_cast<int>(min_leaf)};
}

Eigen::VectorXi PartitionTree::build(const GrowInputs& inputs) { return TreeGrower(inputs).grow(*this); }

Eigen::VectorXi PartitionTree::build(const Eigen::MatrixXd& X_z, const CodeMatrix& codes, const FeatureLayout& features,
                                     const Eigen::VectorXd& target, const QUARNConfig& config) {
  GrowInputs inputs;
  inputs.n_rows = X_z.rows();
  inputs.n_features = static_cast<int>(X_z.cols());
  inputs.features.layout = &features;
  inputs.features.codes = &codes;
  inputs.X_z = &X_z;
  inputs.target = &target;
  inputs.config = &config;
  // The split values read the codes and columns, so the inputs are checked before they are made.
  check_grow_inputs(inputs);
  const std::vector<Eigen::VectorXd> split_edges = compute_split_edges(X_z, codes, features.continuous());
  inputs.features.split_edges = &split_edges;
  return build(inputs);
}

Eigen::VectorXi PartitionTree::apply(const Eigen::MatrixXd& X_z) const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  if (X_z.cols() < n_features) check_n_columns(X_z, n_features);
  return route_rows(nodes, X_z);
}

TreePredictor PartitionTree::predictor() const {
  if (!fitted) throw std::runtime_error("PartitionTree not fitted");
  TreePredictor out;
  out.nodes = nodes;
  out.n_features = n_features;
  out.n_leaves = n_leaves;
  return out;
}

}  // namespace quarn
