// Partition tree: sizing rule, breadth-first build with a leaf budget, routing, and the
// split-search members, which forward to split_search.hpp.
#include "partitioner/tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"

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
/// the column (NaN, code kMissingCode) take no part.
Eigen::VectorXd split_edges_of(const Eigen::MatrixXd& X_z, int f, const CodeMatrix& codes, Eigen::Index c) {
  const Eigen::Index n = X_z.rows();
  if (n == 0) return Eigen::VectorXd();
  int n_codes = 0;
  for (Eigen::Index r = 0; r < n; ++r) {
    if (!std::isnan(X_z(r, f))) n_codes = std::max(n_codes, static_cast<int>(codes(r, c)) + 1);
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

/// Caller errors that would otherwise read out of bounds, checked before a build touches anything.
void check_build_inputs(Eigen::Index n_rows, int n_features, const CodeMatrix& codes,
                        const std::vector<int>& cont_features, const std::vector<int>& bin_features,
                        const Eigen::VectorXd& target, const QUARNConfig& config,
                        const Eigen::VectorXd* sample_weight = nullptr) {
  if (sample_weight != nullptr) {
    check_length_matches_rows(sample_weight->size(), n_rows, "sample_weight");
    for (Eigen::Index r = 0; r < sample_weight->size(); ++r) {
      // Also refuses NaN: the split statistics would silently drop such a row.
      if (!((*sample_weight)[r] >= 0.0) || !std::isfinite((*sample_weight)[r])) {
        throw std::invalid_argument("sample_weight must be finite and non-negative");
      }
    }
  }
  // Rows are counted and numbered in 32 bits: refuse a count that would be cut.
  if (n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("X has too many rows (at most 2147483647)");
  }
  if (config.n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (config.n_bins > kMaxBins) throw std::invalid_argument("n_bins must be <= 256");
  check_length_matches_rows(target.size(), n_rows, "target");
  check_length_matches_rows(codes.rows(), n_rows, "codes");
  if (static_cast<std::size_t>(codes.cols()) != cont_features.size()) {
    throw std::invalid_argument("codes must have one column per continuous feature");
  }
  for (const auto* list : {&cont_features, &bin_features}) {
    for (const int f : *list) {
      if (f < 0 || f >= n_features) throw std::invalid_argument("feature index out of range");
    }
  }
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
                                                 const std::vector<int>& continuous_features) {
  std::vector<Eigen::VectorXd> edges;
  edges.reserve(continuous_features.size());
  for (std::size_t c = 0; c < continuous_features.size(); ++c) {
    edges.push_back(split_edges_of(X_z, continuous_features[c], codes, static_cast<Eigen::Index>(c)));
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

Eigen::VectorXi PartitionTree::build(const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
                                     const std::vector<int>& cont_features, const std::vector<int>& bin_features,
                                     const Eigen::VectorXd& target, const QUARNConfig& config) {
  // The split values read the codes and columns, so the inputs are checked before they are made.
  check_build_inputs(X_z.rows(), static_cast<int>(X_z.cols()), codes, cont_features, bin_features, target, config);
  return build(X_z, codes, cont_features, bin_features, target, config,
               compute_split_edges(X_z, codes, cont_features), nullptr);
}

Eigen::VectorXi PartitionTree::build(const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
                                     const std::vector<int>& cont_features, const std::vector<int>& bin_features,
                                     const Eigen::VectorXd& target, const QUARNConfig& config,
                                     const std::vector<Eigen::VectorXd>& split_edges, ThreadPool* pool) {
  RowSides sides;
  sides.X_z = &X_z;
  return grow(X_z.rows(), static_cast<int>(X_z.cols()), codes, cont_features, bin_features, target, config,
              split_edges, pool, sides, nullptr);
}

Eigen::VectorXi PartitionTree::build_from_codes(Eigen::Index n_rows, int n_features, const CodeMatrix& codes,
                                                const CodeMatrix& binary_left, const std::vector<int>& cont_features,
                                                const std::vector<int>& bin_features, const Eigen::VectorXd& target,
                                                const QUARNConfig& config,
                                                const std::vector<Eigen::VectorXd>& split_edges, ThreadPool* pool,
                                                const Eigen::VectorXd* sample_weight) {
  check_length_matches_rows(binary_left.rows(), n_rows, "binary flags");
  if (static_cast<std::size_t>(binary_left.cols()) != bin_features.size()) {
    throw std::invalid_argument("binary flags must have one column per two-valued feature");
  }
  RowSides sides;
  sides.binary_left = &binary_left;
  return grow(n_rows, n_features, codes, cont_features, bin_features, target, config, split_edges, pool, sides,
              sample_weight);
}

Eigen::VectorXi PartitionTree::grow(Eigen::Index n_rows, int n_features, const CodeMatrix& codes,
                                    const std::vector<int>& cont_features, const std::vector<int>& bin_features,
                                    const Eigen::VectorXd& target, const QUARNConfig& config,
                                    const std::vector<Eigen::VectorXd>& split_edges, ThreadPool* pool,
                                    const RowSides& sides, const Eigen::VectorXd* sample_weight) {
  check_build_inputs(n_rows, n_features, codes, cont_features, bin_features, target, config, sample_weight);
  const auto n = static_cast<std::int32_t>(n_rows);
  const auto d = static_cast<std::int32_t>(n_features);
  // Position of every feature in its list (continuous or two-valued): the column of its codes or
  // flags when rows are routed without the whitened matrix.
  std::vector<Eigen::Index> position(static_cast<std::size_t>(d), -1);
  for (const auto* list : {&cont_features, &bin_features}) {
    for (std::size_t k = 0; k < list->size(); ++k) position[static_cast<std::size_t>((*list)[k])] = static_cast<Eigen::Index>(k);
  }

  // Sizing.
  std::int32_t leaf_budget;
  std::int32_t min_leaf;
  if (config.auto_tune) {
    const auto p = auto_tune_params(n, d, true);
    leaf_budget = p.first;
    min_leaf = p.second;
  } else {
    leaf_budget = config.n_partitions;
    min_leaf = config.min_samples_leaf;
  }

  // The new tree is assembled in a local and committed at the end: a failed build leaves the
  // previous tree untouched.
  PartitionTree t;
  t.n_features = d;
  t.continuous_features.assign(cont_features.begin(), cont_features.end());
  t.binary_features.assign(bin_features.begin(), bin_features.end());
  t.feature_importances.assign(static_cast<std::size_t>(d), 0.0);

  // Node storage is reserved once for 2 * leaf_budget nodes (a negative budget fails like the
  // container does). With min_leaf >= 1 every leaf holds a row, so a tree never needs more than
  // 2 * n nodes; the reservation is capped there to avoid huge allocations for huge budgets.
  // Children are addressed by index, so growth beyond the reservation would still be safe.
  const std::int64_t want = 2 * static_cast<std::int64_t>(leaf_budget);
  if (want < 0) throw std::length_error("vector::reserve");
  std::int64_t reserve = std::max<std::int64_t>(want, 1);
  if (min_leaf >= 1) reserve = std::min<std::int64_t>(reserve, 2 * std::max<std::int64_t>(n, 1));
  t.nodes.reserve(static_cast<std::size_t>(reserve));
  t.nodes.emplace_back();

  // Split values at the boundaries between the codes the split search scores.
  if (split_edges.size() != cont_features.size()) {
    throw std::invalid_argument("split values must have one entry per continuous feature");
  }
  t.edges = split_edges;
  t.n_bins = config.n_bins;

  Eigen::VectorXi ids = Eigen::VectorXi::Constant(n, -1);
  std::deque<NodeTask> queue;
  {
    NodeTask root{0, std::vector<std::int32_t>(static_cast<std::size_t>(n)), 0, false, {}, {}, {}};
    for (std::int32_t i = 0; i < n; ++i) root.rows[static_cast<std::size_t>(i)] = i;
    queue.push_back(std::move(root));
  }
  std::int32_t leaves = 0;
  double total_gain = 0.0;

  auto make_leaf = [&](const NodeTask& task) {
    TreeNode& node = t.nodes[static_cast<std::size_t>(task.node)];
    node.is_leaf = true;
    node.partition_id = leaves;
    for (const std::int32_t r : task.rows) ids[r] = leaves;
    ++leaves;
  };

  // Rows a leaf-size rule counts: all of them, or with weights those of positive weight (a row of
  // weight 0 is carried along to its partition but does not make a partition large enough).
  const bool counts_every_row = sample_weight == nullptr || (sample_weight->array() > 0.0).all();
  auto counted = [&](const std::vector<std::int32_t>& rows) -> std::int64_t {
    if (counts_every_row) return static_cast<std::int64_t>(rows.size());
    std::int64_t k = 0;
    for (const std::int32_t r : rows) k += (*sample_weight)[r] > 0.0 ? 1 : 0;
    return k;
  };
  // A node is searched only when it is large and shallow enough to split (asked of every queued
  // node on every step, so a weighted count is made once per node).
  auto searchable = [&](NodeTask& task) {
    if (task.n_weighted < 0) task.n_weighted = counted(task.rows);
    return task.n_weighted >= 2 * static_cast<std::int64_t>(min_leaf) && task.depth < config.max_depth;
  };
  // Searches a node, keeps the better candidate (the two-valued one only on a strictly larger
  // gain) and routes the node's rows by it; touches nothing but `task`.
  auto search = [&](NodeTask& task, ThreadPool* search_pool) {
    const SplitCandidate cont = find_continuous_split(task.rows, codes, cont_features, target, t.edges, config.n_bins,
                                                      min_leaf, config, search_pool, sample_weight);
    const SplitCandidate bin =
        sides.X_z != nullptr
            ? find_binary_split(task.rows, *sides.X_z, bin_features, target, config, sample_weight)
            : find_binary_split_by_flags(task.rows, *sides.binary_left, bin_features, target, config, sample_weight);
    task.searched = true;
    if (cont.valid && bin.valid) {
      task.split = bin.gain > cont.gain ? bin : cont;
    } else if (cont.valid) {
      task.split = cont;
    } else if (bin.valid) {
      task.split = bin;
    } else {
      return;
    }
    SplitCandidate& best = task.split;
    std::vector<std::int32_t>& left = task.left_rows;
    std::vector<std::int32_t>& right = task.right_rows;
    left.reserve(task.rows.size());
    right.reserve(task.rows.size());
    // Rows missing the split feature go to the side the search chose for them.
    std::vector<std::int32_t>& missing_side = best.missing_left ? left : right;
    std::int64_t n_missing = 0;
    if (sides.X_z != nullptr) {
      const auto col = sides.X_z->col(best.feature);
      for (const std::int32_t r : task.rows) {
        const double v = col(r);
        if (std::isnan(v)) {
          missing_side.push_back(r);
          ++n_missing;
        } else {
          (v <= best.threshold ? left : right).push_back(r);
        }
      }
    } else if (best.binary_split) {
      const auto flags = sides.binary_left->col(position[static_cast<std::size_t>(best.feature)]);
      for (const std::int32_t r : task.rows) {
        if (flags(r) == 2) {
          missing_side.push_back(r);
          ++n_missing;
        } else {
          (flags(r) != 0 ? left : right).push_back(r);
        }
      }
    } else {
      const auto col = codes.col(position[static_cast<std::size_t>(best.feature)]);
      const auto last_left = static_cast<std::uint8_t>(best.bin);
      const bool codes_missing =
          codes_mark_missing(t.edges[static_cast<std::size_t>(position[static_cast<std::size_t>(best.feature)])]);
      for (const std::int32_t r : task.rows) {
        if (codes_missing && col(r) == kMissingCode) {
          missing_side.push_back(r);
          ++n_missing;
        } else {
          (col(r) <= last_left ? left : right).push_back(r);
        }
      }
    }
    // A split whose node held no row missing its feature learned nothing about them: a missing
    // value met later goes to the child with more training rows (ties: right), the rule a reader
    // of a file without stored directions can rebuild from the training partition ids.
    if (n_missing == 0) best.missing_left = left.size() > right.size();
  };

  while (!queue.empty()) {
    interruption_point();
    NodeTask task = std::move(queue.front());
    queue.pop_front();
    const auto q = static_cast<std::int64_t>(queue.size());

    if (!searchable(task) || static_cast<std::int64_t>(leaves) + 1 + q >= leaf_budget) {
      make_leaf(task);
      continue;
    }

    if (!task.searched) {
      // Search this node and, on a pool, the nodes queued behind it that may still split, one
      // task each: a node's candidates depend only on its own rows, so searching ahead changes
      // nothing but the time. leaves + 1 + q grows by one per split and never shrinks, so at most
      // `room` more splits can happen; searching more nodes than that ahead would be wasted.
      std::vector<NodeTask*> batch{&task};
      if (pool != nullptr) {
        const std::int64_t room = static_cast<std::int64_t>(leaf_budget) - (static_cast<std::int64_t>(leaves) + 1 + q);
        for (auto it = queue.begin(); it != queue.end() && static_cast<std::int64_t>(batch.size()) < room; ++it) {
          if (!it->searched && searchable(*it)) batch.push_back(&*it);
        }
      }
      // A lone node splits its positions across the pool instead.
      ThreadPool* inner = batch.size() == 1 ? pool : nullptr;
      run_tasks(batch.size() == 1 ? nullptr : pool, static_cast<int>(batch.size()),
                [&](int k) { search(*batch[static_cast<std::size_t>(k)], inner); });
    }
    if (!task.split.valid) {
      make_leaf(task);
      continue;
    }
    const SplitCandidate* best = &task.split;
    const std::int64_t n_left = counted(task.left_rows);
    const std::int64_t n_right = counted(task.right_rows);
    if (n_left < min_leaf || n_right < min_leaf) {
      make_leaf(task);
      continue;
    }

    const auto left_idx = static_cast<std::int32_t>(t.nodes.size());
    {
      TreeNode& node = t.nodes[static_cast<std::size_t>(task.node)];
      node.feature = best->feature;
      node.threshold = best->threshold;
      node.binary_split = best->binary_split;
      node.missing_left = best->missing_left;
      node.left = left_idx;
      node.right = left_idx + 1;
    }
    total_gain += best->gain;
    t.feature_importances[static_cast<std::size_t>(best->feature)] += best->gain;
    t.nodes.emplace_back();
    t.nodes.emplace_back();
    queue.push_back(NodeTask{left_idx, std::move(task.left_rows), task.depth + 1, false, {}, {}, {}, n_left});
    queue.push_back(NodeTask{left_idx + 1, std::move(task.right_rows), task.depth + 1, false, {}, {}, {}, n_right});
    // `task.rows` is released here, as soon as its node is processed.
  }

  t.n_leaves = leaves;
  if (total_gain > 0.0) {
    for (double& v : t.feature_importances) v /= total_gain;
  }
  t.fitted = true;
  *this = std::move(t);
  return ids;
}

SplitCandidate PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const CodeMatrix& codes,
                                                         const std::vector<int>& continuous_features,
                                                         const Eigen::VectorXd& target,
                                                         const std::vector<Eigen::VectorXd>& split_edges,
                                                         int n_bins_arg, int min_samples_leaf,
                                                         const QUARNConfig& config) const {
  return find_continuous_split(rows, codes, continuous_features, target, split_edges, n_bins_arg, min_samples_leaf,
                               config);
}

SplitCandidate PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const CodeMatrix& codes,
                                                         const std::vector<int>& continuous_features,
                                                         const Eigen::VectorXd& target,
                                                         const std::vector<Eigen::VectorXd>& split_edges,
                                                         int n_bins_arg, int min_samples_leaf,
                                                         const QUARNConfig& config, ThreadPool* pool,
                                                         const Eigen::VectorXd* sample_weight) const {
  return find_continuous_split(rows, codes, continuous_features, target, split_edges, n_bins_arg, min_samples_leaf,
                               config, pool, sample_weight);
}

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<int>& rows, const Eigen::MatrixXd& X_z,
                                                     const std::vector<int>& binary_feats,
                                                     const Eigen::VectorXd& target, const QUARNConfig& config,
                                                     const Eigen::VectorXd* sample_weight) const {
  return find_binary_split(rows, X_z, binary_feats, target, config, sample_weight);
}

SplitCandidate PartitionTree::evaluate_binary_splits_by_flags(const std::vector<int>& rows,
                                                              const CodeMatrix& binary_left,
                                                              const std::vector<int>& binary_feats,
                                                              const Eigen::VectorXd& target,
                                                              const QUARNConfig& config,
                                                              const Eigen::VectorXd* sample_weight) const {
  return find_binary_split_by_flags(rows, binary_left, binary_feats, target, config, sample_weight);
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
