// The grower of a partition tree: the breadth-first build with a leaf budget, one step at a time.
// PartitionTree holds the grown tree and its entry points; this class holds everything one build
// reads and the state it keeps between steps.
//
// Breadth-first: nodes are split in the order they were made, so the partition ids (the leaves'
// order of creation) number the leaves level by level. A node becomes a leaf when it is too small
// or too deep to split, when splitting it would exceed the leaf budget (counting the nodes still
// queued, each a future leaf), when the search finds no split, or when the split would leave a side
// below the minimum leaf.
//
// The rows of every node are one range of a single row index, in ascending row order: a split
// partitions its node's range in place (stably, left side first), so no node copies its rows and
// the leaves' ranges are the partitions' rows. How a node's split statistics are found (from its
// rows, or by histogram subtraction from its parent's) is the grower's NodeSearch.
//
// A tree may be grown on a sample of the rows: the row index then starts as the sample, so every
// split statistic, size rule and routing pass reads the sampled rows only, and the rows left out
// are routed down the finished tree by the same sides (codes, flags or whitened values).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/binner.hpp"
#include "partitioner/config.hpp"
#include "partitioner/node_histogram.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree.hpp"

namespace quarn {

class ThreadPool;

/// Refuses inputs that would make a build read out of bounds (std::invalid_argument naming the
/// defect): weights that are negative or not finite (unless `facts` vouch for them), more rows than
/// 32 bits count, a bin count outside [2, 256], target, codes or flags of another length or width,
/// no flags where there are no whitened rows, feature indices out of range, sampled rows that are
/// not ascending row indices.
void check_grow_inputs(const GrowInputs& in);

/// A node of the build queue.
struct GrowNode {
  std::int32_t node = 0;                    ///< index into the tree's nodes
  std::int32_t begin = 0;                   ///< first entry of its rows in the row index
  std::int32_t end = 0;                     ///< one past its last
  std::int32_t depth = 0;                   ///< root = 0
  std::int64_t n_counted = -1;              ///< rows a leaf size counts, -1 until counted
  bool searched = false;                    ///< `split` is filled in
  SplitCandidate split;                     ///< the chosen candidate (invalid: none)
  std::unique_ptr<NodeStatistics> stats;    ///< statistics kept for the search, or null
  bool routed = false;                      ///< its rows are partitioned by `split` (the fields below are set)
  std::int32_t mid = 0;                     ///< first entry of the right side's rows
  std::int64_t n_left = 0;                  ///< counted rows of the left side
  std::int64_t n_right = 0;                 ///< counted rows of the right side
  std::int64_t size_left = 0;               ///< rows of the left side (over every shard)
  std::int64_t size_right = 0;              ///< rows of the right side (over every shard)
  std::int64_t n_missing = 0;               ///< rows missing the split's feature (over every shard)
  // Over row shards a node's statistics are completed for many nodes at once (NodeSearch::complete):
  bool partial = false;                     ///< `stats` hold this shard's rows only, to be summed with the others'
  std::unique_ptr<NodeStatistics> parent_stats;  ///< pending: `stats` will be these minus the sibling's
  const GrowNode* sibling = nullptr;        ///< the sibling subtracted from parent_stats (queued beside it)
  bool drop_stats = false;                  ///< `stats` serve the sibling only: dropped once it has them
  /// Statistics of the categorical columns kept for the search (over row shards only), or null.
  std::unique_ptr<NodeStatistics> category_stats;
  bool category_partial = false;            ///< `category_stats` hold this shard's rows only
};

/// How a grower finds a node's best split (and, between a split and its children's searches,
/// what it keeps of the node's statistics).
class NodeSearch {
 public:
  virtual ~NodeSearch() = default;
  /// The best split of `node`'s rows `rows` (the best of the continuous, the two-valued and the
  /// categorical candidates, a later kind only on a strictly larger gain); may use `pool`.
  virtual SplitCandidate search(GrowNode& node, RowSpan rows, ThreadPool* pool) = 0;
  /// After `parent` was split: the statistics its children's searches will need (`left_searched`
  /// and `right_searched` say which of them can still be searched).
  virtual void split(GrowNode& parent, GrowNode& left, RowSpan left_rows, bool left_searched, GrowNode& right,
                     RowSpan right_rows, bool right_searched, ThreadPool* pool) = 0;
  /// True when searching nodes queued behind the current one ahead of time can pay on a pool.
  virtual bool searches_ahead() const = 0;
  /// Over row shards: completes the statistics that split() left pending in `queue` (sums the
  /// shards' partial histograms in one exchange, then derives the larger children from them).
  virtual void complete(std::deque<GrowNode>& /*queue*/) {}
};

class TreeGrower {
 public:
  /// A grower of one tree from `inputs`, which must outlive it; checks them first
  /// (std::invalid_argument naming the defect).
  explicit TreeGrower(const GrowInputs& inputs);
  ~TreeGrower();

  /// Grows the tree into `tree` (replacing it only when the build succeeds) and returns the
  /// partition id of every training row.
  Eigen::VectorXi grow(PartitionTree& tree);

 private:
  /// Leaf budget and minimum leaf: the automatic sizing's, or the configuration's.
  void size_tree();
  /// The empty tree with its root, reserved for the budget, the row index and the root's task.
  void start();
  /// The rows of a node.
  RowSpan rows_of(const GrowNode& node) const;
  /// Rows a leaf-size rule counts: all of them, or with weights those of positive weight (a row of
  /// weight 0 is carried along to its partition but does not make a partition large enough).
  std::int64_t counted(RowSpan rows) const;
  /// True when a node is large and shallow enough to split (counted once per node).
  bool searchable(GrowNode& node) const;
  /// True when splitting the node would leave no room in the leaf budget for the queued nodes.
  bool budget_exhausted(std::int64_t n_queued) const;
  /// Searches the node and, when the search pays on a pool, the splittable nodes queued behind it.
  void search_ahead(GrowNode& node, std::int64_t n_queued);
  /// Partitions the node's rows by its split, left side first and both in ascending order, on
  /// `pool` when the node is large; sets the node's sides (this shard's counts).
  void route(GrowNode& node, ThreadPool* pool);
  /// Marks a node routed once its sides are counted over every shard: the side missing values take
  /// when the node held none.
  void settle(GrowNode& node);
  /// Partitions src[0, len) by `split` into `left` (which may be src) and `right`, both in their
  /// order, adding to `missing` the rows that miss its feature; returns the number sent left.
  std::size_t partition_by(const SplitCandidate& split, const std::int32_t* src, std::size_t len, std::int32_t* left,
                           std::int32_t* right, std::int64_t& missing) const;
  /// Routes the node and, when that pays on a pool, the searched nodes queued behind it (each
  /// node's rows are its own range of the row index, so they can be partitioned side by side).
  void route_ahead(GrowNode& node, std::int64_t n_queued);
  /// Room for more splits: nodes searched or routed ahead beyond it would never be split.
  std::int64_t room(std::int64_t n_queued) const;
  /// Makes the node a leaf: the next partition id, given to all its rows (by finish()).
  void make_leaf(const GrowNode& node);
  /// Makes the routed node a split, with two children queued behind the other nodes.
  void split(GrowNode& node);
  /// Writes every row's partition id, normalises the split gains into feature importances and
  /// marks the tree fitted.
  void finish();
  /// Routes the rows outside the sample (in_.rows) down the finished tree, by the sides the
  /// grower routes by, and writes their ids.
  void route_rest();
  /// Calls body(begin, end) for runs of [0, n) covering it, side by side on the pool when n is large.
  template <class Body>
  void for_rows_on_pool(std::size_t n, Body&& body) const;

  /// A leaf's entries in the row index and its partition id.
  struct LeafRows {
    std::int32_t begin;  ///< first entry
    std::int32_t end;    ///< one past the last
    std::int32_t id;     ///< partition id
  };

  const GrowInputs& in_;                  ///< what the build reads
  std::unique_ptr<NodeSearch> search_;    ///< how node statistics are found
  bool counts_every_row_ = true;          ///< no weight is 0: every row counts for the leaf sizes
  bool codes_have_missing_ = true;        ///< some code is kMissingCode (read by the fast search)
  CodeMatrix own_flags_;                  ///< two-valued sides made from the whitened matrix for the fast search
  std::int32_t leaf_budget_ = 0;          ///< most partitions
  std::int32_t min_leaf_ = 0;             ///< fewest counted rows per partition
  PartitionTree tree_;                    ///< the tree being grown
  Eigen::VectorXi ids_;                   ///< partition id of every row (unset until its leaf is made)
  std::unique_ptr<std::int32_t[]> order_;  ///< the row index: every node's rows are one range of it
  std::unique_ptr<std::int32_t[]> scratch_;        ///< right-side rows while a range is partitioned (left ones on a pool)
  std::unique_ptr<std::int32_t[]> scratch_right_;  ///< right-side rows while a large range is partitioned on a pool
  std::deque<GrowNode> queue_;            ///< nodes waiting, in creation order
  std::int32_t n_leaves_ = 0;             ///< leaves made so far
  std::vector<LeafRows> leaves_;          ///< the leaves made so far, their ids written by finish()
  std::vector<SplitCandidate> splits_;    ///< per tree node split, its candidate (routes the rows outside a sample)
  std::size_t n_index_ = 0;               ///< entries of the row index: the sampled rows, or every row
  double total_gain_ = 0.0;               ///< sum of the gains of the splits made
  ShardSums* shards_ = nullptr;           ///< the other shards' rows, whose counts are added to these; null: none
};

}  // namespace quarn
