// Breadth-first partition tree with a leaf budget, grown on a synthetic target over bin codes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "parallel/shard_sums.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/config.hpp"
#include "partitioner/feature_layout.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree_predictor.hpp"

namespace quarn {

class ThreadPool;

/// The tree's split values for every continuous column: entry c holds, for position c of
/// `continuous_features`, the column minimum, one value between each pair of adjacent bin codes
/// (so training rows are routed exactly as the split search scored them) and the maximum. With
/// `shards`, X_z holds one shard's rows and the values are those of every shard's rows.
std::vector<Eigen::VectorXd> compute_split_edges(const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
                                                 const std::vector<int>& continuous_features,
                                                 ShardSums* shards = nullptr);

/// n x b flags, 1 where the whitened value of column binary_features[k] is <= 0 (the side a
/// two-valued split sends the row to), 2 where it is missing (NaN), else 0.
CodeMatrix whitened_at_most_zero(const Eigen::MatrixXd& X_z, const std::vector<int>& binary_features);

/// What a caller that prepared a tree's inputs once for many trees (prepare_training_data) knows
/// of them: the grower then skips its own passes over the weights and codes.
struct GrowFacts {
  bool codes_have_missing = true;     ///< some code is kMissingCode
  bool every_weight_positive = true;  ///< no row has weight 0 (true without weights)
  /// The rows are one shard of a larger table: node statistics and counts are totals over every
  /// shard (null: the rows are the whole table).
  ShardSums* shards = nullptr;
  /// With shards: the rows the root's leaf size counts over every shard, or -1 to count them.
  std::int64_t root_counted = -1;
};

/// What one build of a partition tree reads.
struct GrowInputs {
  Eigen::Index n_rows = 0;                  ///< training rows
  int n_features = 0;                       ///< columns of the build matrix
  CodedFeatures features;                   ///< kinds, codes, split values and flags of the columns
  /// The whitened training rows, or null: continuous splits route the rows by their codes (code <=
  /// bin goes left, which is exactly value <= the split value for the rows the split values were
  /// made from) and two-valued splits by the flags, which are then required.
  const Eigen::MatrixXd* X_z = nullptr;
  const Eigen::VectorXd* target = nullptr;  ///< what the splits separate
  const QUARNConfig* config = nullptr;      ///< sizing, depth, bins and criterion
  ThreadPool* pool = nullptr;               ///< workers of the split search, or null
  /// Per-row weights of the statistics (finite, >= 0), or null: the split statistics are weighted,
  /// and the minimum leaf and the size a node needs to be searched count the rows of positive
  /// weight; every row, whatever its weight, is routed to a partition.
  const Eigen::VectorXd* sample_weight = nullptr;
  SplitSearch search = SplitSearch::Rows;   ///< how node statistics are found
  /// Facts of inputs checked once for many trees (finite non-negative weights, codes in range,
  /// flags 0, 1 or 2), or null: the grower checks them itself.
  const GrowFacts* facts = nullptr;
  /// The rows the tree is grown on (ascending, distinct, each below n_rows), or null: every row.
  /// The others take part in no split or size rule; the finished tree routes them to their leaves.
  const std::vector<std::int32_t>* rows = nullptr;
};

struct PartitionTree {
  std::vector<TreeNode> nodes;                ///< root at 0; children appended as adjacent pairs
  std::vector<double> feature_importances;    ///< per-column share of the total split gain
  std::int32_t n_features = 0;                ///< column count of the build matrix
  std::int32_t n_leaves = 0;                  ///< number of partitions
  bool fitted = false;                        ///< false until the first build
  std::vector<Eigen::VectorXd> edges;         ///< per continuous position: min, bin-boundary split values, max
  FeatureLayout features;                     ///< the kinds of the columns given to build
  std::int32_t n_bins = 32;                   ///< bin count of the last build

  /// (leaf budget, minimum leaf size) for a data shape.
  static std::pair<int, int> auto_tune_params(int n_samples, int n_features, bool by_features);

  /// Grows the tree from `inputs` (replacing it only when the build succeeds; std::invalid_argument
  /// naming a defect of the inputs) and returns the partition id of every training row. For the
  /// training rows, routing by codes and flags gives what routing by the whitened rows gives. The
  /// split search of large nodes runs on inputs.pool when one is given, with the same result for
  /// every thread count.
  Eigen::VectorXi build(const GrowInputs& inputs);
  /// The tree of the whitened rows X_z with bin codes `codes` (of the continuous columns of
  /// `features`), split values made here (compute_split_edges), on one thread, by the reference
  /// search.
  Eigen::VectorXi build(const Eigen::MatrixXd& X_z, const CodeMatrix& codes, const FeatureLayout& features,
                        const Eigen::VectorXd& target, const QUARNConfig& config);

  /// Routes every row of a whitened matrix to its leaf. Throws "PartitionTree not fitted".
  Eigen::VectorXi apply(const Eigen::MatrixXd& X_z) const;
  /// What prediction keeps of the grown tree: its nodes, width and leaf count. Throws
  /// "PartitionTree not fitted".
  TreePredictor predictor() const;
};

}  // namespace quarn
