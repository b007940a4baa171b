// The breadth-first build of a partition tree, step by step (see tree_grower.hpp).
#include "partitioner/tree_grower.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/interruption.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"

namespace quarn {

void check_grow_inputs(const GrowInputs& in) {
  const Eigen::VectorXd* sample_weight = in.sample_weight;
  if (sample_weight != nullptr) {
    check_length_matches_rows(sample_weight->size(), in.n_rows, "sample_weight");
    for (Eigen::Index r = 0; r < sample_weight->size(); ++r) {
      // Also refuses NaN: the split statistics would silently drop such a row.
      if (!((*sample_weight)[r] >= 0.0) || !std::isfinite((*sample_weight)[r])) {
        throw std::invalid_argument("sample_weight must be finite and non-negative");
      }
    }
  }
  // Rows are counted and numbered in 32 bits: refuse a count that would be cut.
  if (in.n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("X has too many rows (at most 2147483647)");
  }
  if (in.config->n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (in.config->n_bins > kMaxBins) throw std::invalid_argument("n_bins must be <= 256");
  check_length_matches_rows(in.target->size(), in.n_rows, "target");
  check_length_matches_rows(in.codes->rows(), in.n_rows, "codes");
  if (static_cast<std::size_t>(in.codes->cols()) != in.continuous_features->size()) {
    throw std::invalid_argument("codes must have one column per continuous feature");
  }
  for (const auto* list : {in.continuous_features, in.binary_features}) {
    for (const int f : *list) {
      if (f < 0 || f >= in.n_features) throw std::invalid_argument("feature index out of range");
    }
  }
}

TreeGrower::TreeGrower(const GrowInputs& inputs) : in_(inputs) {
  check_grow_inputs(in_);
  if (in_.split_edges->size() != in_.continuous_features->size()) {
    throw std::invalid_argument("split values must have one entry per continuous feature");
  }
  // Position of every feature in its list (continuous or two-valued): the column of its codes or
  // flags when rows are routed without the whitened matrix.
  position_.assign(static_cast<std::size_t>(in_.n_features), -1);
  for (const auto* list : {in_.continuous_features, in_.binary_features}) {
    for (std::size_t k = 0; k < list->size(); ++k) position_[static_cast<std::size_t>((*list)[k])] = static_cast<Eigen::Index>(k);
  }
  counts_every_row_ = in_.sample_weight == nullptr || (in_.sample_weight->array() > 0.0).all();
}

void TreeGrower::size_tree() {
  if (in_.config->auto_tune) {
    const auto p = PartitionTree::auto_tune_params(static_cast<int>(in_.n_rows), in_.n_features, true);
    leaf_budget_ = p.first;
    min_leaf_ = p.second;
  } else {
    leaf_budget_ = in_.config->n_partitions;
    min_leaf_ = in_.config->min_samples_leaf;
  }
}

void TreeGrower::start() {
  const auto n = static_cast<std::int32_t>(in_.n_rows);
  tree_.n_features = in_.n_features;
  tree_.continuous_features.assign(in_.continuous_features->begin(), in_.continuous_features->end());
  tree_.binary_features.assign(in_.binary_features->begin(), in_.binary_features->end());
  tree_.feature_importances.assign(static_cast<std::size_t>(in_.n_features), 0.0);

  // Node storage is reserved once for 2 * leaf_budget nodes (a negative budget fails like the
  // container does). With min_leaf >= 1 every leaf holds a row, so a tree never needs more than
  // 2 * n nodes; the reservation is capped there to avoid huge allocations for huge budgets.
  // Children are addressed by index, so growth beyond the reservation would still be safe.
  const std::int64_t want = 2 * static_cast<std::int64_t>(leaf_budget_);
  if (want < 0) throw std::length_error("vector::reserve");
  std::int64_t reserve = std::max<std::int64_t>(want, 1);
  if (min_leaf_ >= 1) reserve = std::min<std::int64_t>(reserve, 2 * std::max<std::int64_t>(n, 1));
  tree_.nodes.reserve(static_cast<std::size_t>(reserve));
  tree_.nodes.emplace_back();

  // Split values at the boundaries between the codes the split search scores.
  tree_.edges = *in_.split_edges;
  tree_.n_bins = in_.config->n_bins;

  ids_ = Eigen::VectorXi::Constant(n, -1);
  NodeTask root{0, std::vector<std::int32_t>(static_cast<std::size_t>(n)), 0, false, {}, {}, {}};
  for (std::int32_t i = 0; i < n; ++i) root.rows[static_cast<std::size_t>(i)] = i;
  queue_.push_back(std::move(root));
}

std::int64_t TreeGrower::counted(const std::vector<std::int32_t>& rows) const {
  if (counts_every_row_) return static_cast<std::int64_t>(rows.size());
  std::int64_t k = 0;
  for (const std::int32_t r : rows) k += (*in_.sample_weight)[r] > 0.0 ? 1 : 0;
  return k;
}

bool TreeGrower::searchable(NodeTask& task) const {
  // Asked of every queued node on every step, so a weighted count is made once per node.
  if (task.n_weighted < 0) task.n_weighted = counted(task.rows);
  return task.n_weighted >= 2 * static_cast<std::int64_t>(min_leaf_) && task.depth < in_.config->max_depth;
}

bool TreeGrower::budget_exhausted(std::int64_t n_queued) const {
  // Every queued node will be a leaf at least: a split adds one leaf to those.
  return static_cast<std::int64_t>(n_leaves_) + 1 + n_queued >= leaf_budget_;
}

void TreeGrower::search_ahead(NodeTask& task, std::int64_t n_queued) {
  // A node's candidates depend only on its own rows, so searching the nodes queued behind it now
  // changes nothing but the time. leaves + 1 + queued grows by one per split and never shrinks, so
  // at most `room` more splits can happen; searching more nodes than that ahead would be wasted.
  std::vector<NodeTask*> batch{&task};
  if (in_.pool != nullptr) {
    const std::int64_t room =
        static_cast<std::int64_t>(leaf_budget_) - (static_cast<std::int64_t>(n_leaves_) + 1 + n_queued);
    for (auto it = queue_.begin(); it != queue_.end() && static_cast<std::int64_t>(batch.size()) < room; ++it) {
      if (!it->searched && searchable(*it)) batch.push_back(&*it);
    }
  }
  // A lone node splits its positions across the pool instead.
  ThreadPool* inner = batch.size() == 1 ? in_.pool : nullptr;
  run_tasks(batch.size() == 1 ? nullptr : in_.pool, static_cast<int>(batch.size()),
            [&](int k) { search(*batch[static_cast<std::size_t>(k)], inner); });
}

void TreeGrower::search(NodeTask& task, ThreadPool* search_pool) const {
  const QUARNConfig& config = *in_.config;
  const SplitCandidate cont =
      find_continuous_split(task.rows, *in_.codes, *in_.continuous_features, *in_.target, tree_.edges, config.n_bins,
                            min_leaf_, config, search_pool, in_.sample_weight);
  const SplitCandidate bin =
      in_.sides.X_z != nullptr
          ? find_binary_split(task.rows, *in_.sides.X_z, *in_.binary_features, *in_.target, config, in_.sample_weight)
          : find_binary_split_by_flags(task.rows, *in_.sides.binary_left, *in_.binary_features, *in_.target, config,
                                       in_.sample_weight);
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
  route(task);
}

void TreeGrower::route(NodeTask& task) const {
  SplitCandidate& best = task.split;
  std::vector<std::int32_t>& left = task.left_rows;
  std::vector<std::int32_t>& right = task.right_rows;
  left.reserve(task.rows.size());
  right.reserve(task.rows.size());
  // Rows missing the split feature go to the side the search chose for them.
  std::vector<std::int32_t>& missing_side = best.missing_left ? left : right;
  std::int64_t n_missing = 0;
  const auto pos = static_cast<std::size_t>(position_[static_cast<std::size_t>(best.feature)]);
  if (in_.sides.X_z != nullptr) {
    const auto col = in_.sides.X_z->col(best.feature);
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
    const auto flags = in_.sides.binary_left->col(static_cast<Eigen::Index>(pos));
    for (const std::int32_t r : task.rows) {
      if (flags(r) == 2) {
        missing_side.push_back(r);
        ++n_missing;
      } else {
        (flags(r) != 0 ? left : right).push_back(r);
      }
    }
  } else {
    const auto col = in_.codes->col(static_cast<Eigen::Index>(pos));
    const auto last_left = static_cast<std::uint8_t>(best.bin);
    const bool codes_missing = codes_mark_missing(tree_.edges[pos]);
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
}

void TreeGrower::make_leaf(const NodeTask& task) {
  TreeNode& node = tree_.nodes[static_cast<std::size_t>(task.node)];
  node.is_leaf = true;
  node.partition_id = n_leaves_;
  for (const std::int32_t r : task.rows) ids_[r] = n_leaves_;
  ++n_leaves_;
}

void TreeGrower::split(NodeTask& task, std::int64_t n_left, std::int64_t n_right) {
  const SplitCandidate& best = task.split;
  const auto left_idx = static_cast<std::int32_t>(tree_.nodes.size());
  {
    TreeNode& node = tree_.nodes[static_cast<std::size_t>(task.node)];
    node.feature = best.feature;
    node.threshold = best.threshold;
    node.binary_split = best.binary_split;
    node.missing_left = best.missing_left;
    node.left = left_idx;
    node.right = left_idx + 1;
  }
  total_gain_ += best.gain;
  tree_.feature_importances[static_cast<std::size_t>(best.feature)] += best.gain;
  tree_.nodes.emplace_back();
  tree_.nodes.emplace_back();
  queue_.push_back(NodeTask{left_idx, std::move(task.left_rows), task.depth + 1, false, {}, {}, {}, n_left});
  queue_.push_back(NodeTask{left_idx + 1, std::move(task.right_rows), task.depth + 1, false, {}, {}, {}, n_right});
}

void TreeGrower::finish() {
  tree_.n_leaves = n_leaves_;
  if (total_gain_ > 0.0) {
    for (double& v : tree_.feature_importances) v /= total_gain_;
  }
  tree_.fitted = true;
}

Eigen::VectorXi TreeGrower::grow(PartitionTree& tree) {
  size_tree();
  start();
  while (!queue_.empty()) {
    interruption_point();
    NodeTask task = std::move(queue_.front());
    queue_.pop_front();
    const auto n_queued = static_cast<std::int64_t>(queue_.size());
    if (!searchable(task) || budget_exhausted(n_queued)) {
      make_leaf(task);
      continue;
    }
    if (!task.searched) search_ahead(task, n_queued);
    if (!task.split.valid) {
      make_leaf(task);
      continue;
    }
    const std::int64_t n_left = counted(task.left_rows);
    const std::int64_t n_right = counted(task.right_rows);
    if (n_left < min_leaf_ || n_right < min_leaf_) {
      make_leaf(task);
      continue;
    }
    split(task, n_left, n_right);
    // `task.rows` is released here, as soon as its node is processed.
  }
  finish();
  tree = std::move(tree_);  // commit: a failed build leaves the caller's tree untouched
  return std::move(ids_);
}

}  // namespace quarn
