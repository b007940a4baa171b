// The training data a partitioner grows its trees on, prepared once and shared read-only.
//
// Whitening, the two-valued / continuous classification of the columns, the bin codes, the tree's
// split values and the synthetic target depend only on X and on three settings of the partitioner
// configuration (whitening mode, bin count, target mode). The seed is read only by expansion. A
// boosted fit therefore prepares the data once and hands the same immutable record, by shared
// pointer, to the partitioner of every round, to every inner partitioner and to every refit;
// copying a partitioner shares it too. Nothing here is ever modified after prepare_training_data
// returns, so any number of threads may read one record at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "parallel/shard_sums.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/categorical.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/config.hpp"
#include "partitioner/feature_layout.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/whitener.hpp"

namespace quarn {

class ThreadPool;

/// Which training matrices a PreparedData keeps beside the codes, flags and target that trees are
/// grown from.
enum class KeptRows {
  RawAndWhitened,  ///< both (a stand-alone partitioner: reduction, expansion, novelty read them)
  Whitened,        ///< the whitened matrix only
  None,            ///< neither (a boosted fit: its trees need only codes, flags and target)
};

/// Immutable, shared training data of one or more partitioners.
struct PreparedData {
  Eigen::MatrixXd X;                              ///< raw training rows (0 x d unless kept)
  std::shared_ptr<const Whitener> whitener;       ///< standardisation fitted on X
  Eigen::MatrixXd X_z;                            ///< whitened training matrix, n x d (0 x d unless kept)
  Binner binner;                                  ///< binner of the continuous whitened columns
  CodeMatrix codes;                               ///< bin codes of the continuous columns, n x c
  CodeMatrix binary_left;                         ///< n x b: 1 where a two-valued column's z is <= 0
  CodeMatrix category_codes;                      ///< n x k internal codes of the categorical columns
  std::vector<LevelCoding> level_coding;          ///< per categorical position, its levels' internal codes
  /// The kind of every column: categorical (as asked), continuous (more than two distinct z values)
  /// or two-valued, each kind's columns ascending.
  FeatureLayout features;
  std::vector<Eigen::VectorXd> split_edges;       ///< per continuous position: the tree's split values
  Eigen::VectorXd target;                         ///< unblended synthetic target
  Eigen::VectorXd sample_weight;                  ///< per-row weights of the trees' split search; empty: unweighted
  std::int32_t n_bins = 32;                       ///< bin count the codes were made with
  std::int32_t whitening_mode = 0;                ///< WhiteningMode value the whitener was fitted with
  std::int32_t target_mode = 0;                   ///< TargetMode value the target was computed with
  SplitSearch split_search = SplitSearch::Rows;   ///< how the trees grown on this data find their splits
  bool codes_have_missing = false;                ///< some code is kMissingCode (a continuous entry is missing)
  bool every_weight_positive = true;              ///< no sample weight is 0 (true without weights)
  /// The rows are one shard of a larger table (prepare_shard_data): the trees' statistics are
  /// totals over every shard, exchanged here; null for a whole table.
  std::shared_ptr<ShardSums> shards;
  /// With shards: the rows a leaf size counts over every shard (a tree's root), else -1.
  std::int64_t n_counted_total = -1;

  /// Number of training rows.
  Eigen::Index n_rows() const { return target.size(); }
  /// Number of training columns.
  Eigen::Index n_features() const { return X_z.cols(); }
  /// True when the whitened training rows are kept (expansion and novelty read them).
  bool keeps_whitened_rows() const { return X_z.rows() == n_rows(); }
  /// True when both training matrices are kept (reduction returns raw rows, augmentation appends to them).
  bool keeps_raw_rows() const { return keeps_whitened_rows() && X.rows() == n_rows(); }
  /// The columns as a tree build reads them: the layout, codes, split values, flags and
  /// categorical codes above.
  CodedFeatures coded() const {
    return CodedFeatures{&features, &codes, &split_edges, &binary_left, &category_codes, &level_coding};
  }
  /// The inputs of a tree grown on these rows (routed by codes and flags) to `target` under
  /// `config`, with these sample weights and this split search, on one thread; the caller may set
  /// the pool, the facts and the sampled rows. Keeps pointers to this record and the arguments.
  GrowInputs grow_inputs(const Eigen::VectorXd& target, const QUARNConfig& config) const;
  /// True when a partitioner with `config` would have prepared exactly this data.
  bool matches(const QUARNConfig& config) const;
};

/// Validates X (at least 2 rows and 1 column, no infinity; NaN marks a missing entry, which the
/// statistics below skip and the tree learns a side for) and prepares it for `config`: whitening,
/// column classification, binning, split values and the synthetic target. `kept` says which
/// matrices stay in the record. Column-wise work runs on `pool` when one is given; the result is
/// the same for every thread count. `sample_weight` (one finite weight >= 0 per row, else
/// std::invalid_argument "sample_weight must be finite and non-negative"), when given,
/// is kept for the trees' split search, and the whitening, the bin edges (quantiles, each row
/// counted once) and the synthetic target are those of the rows of positive weight: rows of weight 0
/// are whitened and binned alike and get target 0. The columns of `categorical` (ascending
/// distinct indices; their values level codes or NaN, check_categorical_columns) are categorical:
/// not whitened (centre 0, scale 1), not binned, and left out of the synthetic target.
std::shared_ptr<const PreparedData> prepare_training_data(const MatrixView& X, const QUARNConfig& config,
                                                          KeptRows kept, ThreadPool* pool = nullptr,
                                                          const Eigen::VectorXd* sample_weight = nullptr,
                                                          SplitSearch split_search = SplitSearch::Rows,
                                                          const std::vector<std::int32_t>& categorical = {});

/// The training data of one shard of a table split by rows, for trees grown over every shard
/// (through `shards`): the whitening is that of every shard's rows of positive weight (mean and
/// population deviation from totals), as are the two-valued columns (no value strictly between a
/// column's extremes) and the split values. The continuous columns are binned by `edges`, per
/// column of X ascending values in X's own units (entries of two-valued columns are not read),
/// which the caller chose for the whole table and which every shard whitens as it whitens its
/// rows, so that every shard codes a value alike. No synthetic target is made (it is zero): the
/// trees of a sharded fit are grown on the pseudo-residuals alone. `sample_weight` and
/// `categorical` as in prepare_training_data (the edges of categorical columns are not read); the
/// record keeps no training matrix.
std::shared_ptr<const PreparedData> prepare_shard_data(const MatrixView& X, const QUARNConfig& config,
                                                       const std::vector<std::vector<double>>& edges,
                                                       std::shared_ptr<ShardSums> shards,
                                                       const Eigen::VectorXd* sample_weight = nullptr,
                                                       const std::vector<std::int32_t>& categorical = {});

}  // namespace quarn
