// Breadth-first partition tree with a leaf budget, grown on a synthetic target over bin codes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "parallel/shard_sums.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/config.hpp"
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

/// Where a tree build reads which side of a split a training row takes: the whitened matrix, or,
/// when it is null, the codes (continuous splits) and these flags (two-valued splits).
struct RowSides {
  const Eigen::MatrixXd* X_z = nullptr;         ///< whitened training matrix, or null
  const CodeMatrix* binary_left = nullptr;      ///< flags of whitened_at_most_zero when X_z is null
};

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

struct PartitionTree {
  std::vector<TreeNode> nodes;                ///< root at 0; children appended as adjacent pairs
  std::vector<double> feature_importances;    ///< per-column share of the total split gain
  std::int32_t n_features = 0;                ///< column count of the build matrix
  std::int32_t n_leaves = 0;                  ///< number of partitions
  bool fitted = false;                        ///< false until the first build
  std::vector<Eigen::VectorXd> edges;         ///< per continuous position: min, bin-boundary split values, max
  std::vector<std::int32_t> continuous_features;  ///< continuous column indices given to build
  std::vector<std::int32_t> binary_features;      ///< two-valued column indices given to build
  std::int32_t n_bins = 32;                   ///< bin count of the last build

  /// (leaf budget, minimum leaf size) for a data shape.
  static std::pair<int, int> auto_tune_params(int n_samples, int n_features, bool by_features);

  /// Grows the tree; returns the partition id of every row of X_z.
  Eigen::VectorXi build(const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
                        const std::vector<int>& continuous_features,
                        const std::vector<int>& binary_features, const Eigen::VectorXd& target,
                        const QUARNConfig& config);
  /// The same tree grown without the whitened matrix: continuous splits route the rows by their
  /// codes (code <= bin goes left, which is exactly value <= the split value for the rows the split
  /// values were made from) and two-valued splits by the flags of whitened_at_most_zero. For the
  /// training rows of X_z it returns what build(X_z, codes, ...) returns. With `sample_weight`
  /// (one finite weight >= 0 per row) the split statistics are weighted and the minimum leaf and
  /// the size a node needs to be searched count the rows of positive weight; every row, whatever
  /// its weight, is routed to a partition. `search` says how node statistics are found; `facts`,
  /// when given, vouch for weights, codes and flags checked once for many trees. With `rows`
  /// (ascending, distinct row indices) the tree is grown on those rows alone, as if every other
  /// row had weight 0, and the other rows are routed down the finished tree.
  Eigen::VectorXi build_from_codes(Eigen::Index n_rows, int n_features, const CodeMatrix& codes,
                                   const CodeMatrix& binary_left, const std::vector<int>& continuous_features,
                                   const std::vector<int>& binary_features, const Eigen::VectorXd& target,
                                   const QUARNConfig& config, const std::vector<Eigen::VectorXd>& split_edges,
                                   ThreadPool* pool, const Eigen::VectorXd* sample_weight = nullptr,
                                   SplitSearch search = SplitSearch::Rows, const GrowFacts* facts = nullptr,
                                   const std::vector<std::int32_t>* rows = nullptr);
  /// The same tree, from split values that compute_split_edges made for this X_z and these codes
  /// (a fit that grows many trees on one data set computes them once); the split search of large
  /// nodes runs on `pool` when one is given, with the same result for every thread count.
  Eigen::VectorXi build(const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
                        const std::vector<int>& continuous_features,
                        const std::vector<int>& binary_features, const Eigen::VectorXd& target,
                        const QUARNConfig& config, const std::vector<Eigen::VectorXd>& split_edges,
                        ThreadPool* pool, SplitSearch search = SplitSearch::Rows);

  /// Routes every row of a whitened matrix to its leaf. Throws "PartitionTree not fitted".
  Eigen::VectorXi apply(const Eigen::MatrixXd& X_z) const;
  /// What prediction keeps of the grown tree: its nodes, width and leaf count. Throws
  /// "PartitionTree not fitted".
  TreePredictor predictor() const;

  // The split searches read no tree state: these members forward to the free functions of
  // split_search.hpp (find_continuous_split, find_binary_split, find_binary_split_by_flags).

  /// Best continuous split of `rows` (by bin boundary) under config.split_criterion. A row whose
  /// code is kMissingCode at a position whose split values stop below it misses that feature: each
  /// boundary is scored with the missing rows on either side (missing_left), and the split of all
  /// observed rows against the missing ones (threshold +infinity) is scored too.
  SplitCandidate evaluate_continuous_splits(const std::vector<int>& rows, const CodeMatrix& codes,
                                            const std::vector<int>& continuous_features,
                                            const Eigen::VectorXd& target,
                                            const std::vector<Eigen::VectorXd>& edges, int n_bins,
                                            int min_samples_leaf, const QUARNConfig& config) const;
  /// The same search with the continuous positions cut into runs searched on `pool`; the runs'
  /// winners are compared in position order, so the result equals the sequential search's. With
  /// `sample_weight` (indexed by row) the statistics are sums of w, w t and w t^2 (variance) or
  /// histograms of weight (absolute deviation); min_samples_leaf counts rows of positive weight,
  /// and rows of weight 0 take no part at all. Unit weights give the unweighted result bit for bit.
  SplitCandidate evaluate_continuous_splits(const std::vector<int>& rows, const CodeMatrix& codes,
                                            const std::vector<int>& continuous_features,
                                            const Eigen::VectorXd& target,
                                            const std::vector<Eigen::VectorXd>& edges, int n_bins,
                                            int min_samples_leaf, const QUARNConfig& config,
                                            ThreadPool* pool, const Eigen::VectorXd* sample_weight = nullptr) const;

  /// Best two-valued split of `rows` (at whitened value 0) under config.split_criterion; weighted
  /// as evaluate_continuous_splits is when `sample_weight` is given (absolute deviation: weighted
  /// medians).
  SplitCandidate evaluate_binary_splits(const std::vector<int>& rows, const Eigen::MatrixXd& X_z,
                                        const std::vector<int>& binary_features,
                                        const Eigen::VectorXd& target,
                                        const QUARNConfig& config, const Eigen::VectorXd* sample_weight = nullptr) const;
  /// The same search from flags: binary_left(r, k) is 1 when row r's whitened value of
  /// binary_features[k] is <= 0, 2 when it is missing (see whitened_at_most_zero). Rows missing a
  /// feature are tried on both sides; the candidate says which side they take (missing_left).
  SplitCandidate evaluate_binary_splits_by_flags(const std::vector<int>& rows, const CodeMatrix& binary_left,
                                        const std::vector<int>& binary_features,
                                        const Eigen::VectorXd& target,
                                        const QUARNConfig& config, const Eigen::VectorXd* sample_weight = nullptr) const;

 private:
  /// The breadth-first build behind both entry points (TreeGrower).
  Eigen::VectorXi grow(Eigen::Index n_rows, int n_features, const CodeMatrix& codes,
                       const std::vector<int>& continuous_features, const std::vector<int>& binary_features,
                       const Eigen::VectorXd& target, const QUARNConfig& config,
                       const std::vector<Eigen::VectorXd>& split_edges, ThreadPool* pool, const RowSides& sides,
                       const Eigen::VectorXd* sample_weight, SplitSearch search, const GrowFacts* facts,
                       const std::vector<std::int32_t>* rows);
};

}  // namespace quarn
