// The grower of a partition tree: the breadth-first build with a leaf budget, one step at a time.
// PartitionTree holds the grown tree and its entry points; this class holds everything one build
// reads and the state it keeps between steps.
//
// Breadth-first: nodes are split in the order they were made, so the partition ids (the leaves'
// order of creation) number the leaves level by level. A node becomes a leaf when it is too small
// or too deep to split, when splitting it would exceed the leaf budget (counting the nodes still
// queued, each a future leaf), when the search finds no split, or when the split would leave a side
// below the minimum leaf.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/binner.hpp"
#include "partitioner/config.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree.hpp"

namespace quarn {

class ThreadPool;

/// What one build of a partition tree reads.
struct GrowInputs {
  Eigen::Index n_rows = 0;                                 ///< training rows
  int n_features = 0;                                      ///< columns of the build matrix
  const CodeMatrix* codes = nullptr;                       ///< bin codes of the continuous columns
  const std::vector<int>* continuous_features = nullptr;   ///< columns with more than two values
  const std::vector<int>* binary_features = nullptr;       ///< columns with at most two values
  const Eigen::VectorXd* target = nullptr;                 ///< what the splits separate
  const QUARNConfig* config = nullptr;                     ///< sizing, depth, bins and criterion
  const std::vector<Eigen::VectorXd>* split_edges = nullptr;  ///< per continuous position, the split values
  ThreadPool* pool = nullptr;                              ///< workers of the split search, or null
  RowSides sides;                                          ///< where a row's side of a split is read
  const Eigen::VectorXd* sample_weight = nullptr;          ///< per-row weights of the statistics, or null
};

/// Refuses inputs that would make a build read out of bounds (std::invalid_argument naming the
/// defect): weights that are negative or not finite, more rows than 32 bits count, a bin count
/// outside [2, 256], target or codes of another length, feature indices out of range.
void check_grow_inputs(const GrowInputs& in);

class TreeGrower {
 public:
  /// A grower of one tree from `inputs`, which must outlive it; checks them first
  /// (std::invalid_argument naming the defect).
  explicit TreeGrower(const GrowInputs& inputs);

  /// Grows the tree into `tree` (replacing it only when the build succeeds) and returns the
  /// partition id of every training row.
  Eigen::VectorXi grow(PartitionTree& tree);

 private:
  /// Leaf budget and minimum leaf: the automatic sizing's, or the configuration's.
  void size_tree();
  /// The empty tree with its root, reserved for the budget, and the root's task.
  void start();
  /// Rows a leaf-size rule counts: all of them, or with weights those of positive weight (a row of
  /// weight 0 is carried along to its partition but does not make a partition large enough).
  std::int64_t counted(const std::vector<std::int32_t>& rows) const;
  /// True when a node is large and shallow enough to split (counted once per node).
  bool searchable(NodeTask& task) const;
  /// True when splitting the node would leave no room in the leaf budget for the queued nodes.
  bool budget_exhausted(std::int64_t n_queued) const;
  /// Searches the node and, on a pool, the splittable nodes queued behind it, one task each.
  void search_ahead(NodeTask& task, std::int64_t n_queued);
  /// Searches one node: keeps the better of the continuous and the two-valued candidates (the
  /// two-valued one only on a strictly larger gain) and routes the node's rows by it.
  void search(NodeTask& task, ThreadPool* search_pool) const;
  /// The rows of a searched node to the sides of its split, and the side missing values take.
  void route(NodeTask& task) const;
  /// Makes the node a leaf: the next partition id, given to all its rows.
  void make_leaf(const NodeTask& task);
  /// Makes the node a split with two children queued behind the other nodes.
  void split(NodeTask& task, std::int64_t n_left, std::int64_t n_right);
  /// Normalises the split gains into feature importances and marks the tree fitted.
  void finish();

  const GrowInputs& in_;                  ///< what the build reads
  std::vector<Eigen::Index> position_;    ///< per feature, its position in its list (codes / flags column)
  bool counts_every_row_ = true;          ///< no weight is 0: every row counts for the leaf sizes
  std::int32_t leaf_budget_ = 0;          ///< most partitions
  std::int32_t min_leaf_ = 0;             ///< fewest counted rows per partition
  PartitionTree tree_;                    ///< the tree being grown
  Eigen::VectorXi ids_;                   ///< partition id of every row (-1 until its leaf is made)
  std::deque<NodeTask> queue_;            ///< nodes waiting, in creation order
  std::int32_t n_leaves_ = 0;             ///< leaves made so far
  double total_gain_ = 0.0;               ///< sum of the gains of the splits made
};

}  // namespace quarn
