// The columns a local model may read: every feature column but the categorical ones, then the
// indicator columns of the categorical columns' most frequent levels. A categorical column holds
// level codes, whose order and distances mean nothing, so it shapes the partitions (the trees
// split it by sets of levels) and never enters a local linear model itself; what a local model
// may read of it is 1[x == level] for a few frequent levels, design columns placed after the
// features (and before the t feature), which the trees never see. Every place that lists the
// columns a local model reads asks this one record, and the categorical list is checked here once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "parallel/shard_sums.hpp"
#include "partitioner/checks.hpp"

namespace tessal {

/// One indicator column of the local models' design: 1 where categorical column `feature` holds
/// level `level`, 0 elsewhere (another level, an unseen one, a missing entry).
struct LevelIndicator {
  std::int32_t feature = 0;  ///< the categorical column
  std::int32_t level = 0;    ///< the level code it marks

  /// True when both mark the same level of the same column.
  bool operator==(const LevelIndicator& other) const { return feature == other.feature && level == other.level; }
};

/// Fewest training rows (of positive weight) a level is given an indicator column with: a rarer
/// level's coefficient would rest on a handful of rows of each partition.
inline constexpr std::int64_t kMinIndicatorRows = 10;

/// The indicator columns of the `categorical` columns of X: per column (in that order) its at most
/// `per_column` most frequent levels over the rows of positive weight (every row without weights),
/// each seen in at least kMinIndicatorRows of them, most frequent first, ties by the lower level.
/// When the chosen levels are every level the column takes and no counted row misses it, the
/// last is dropped: the indicators would sum to 1 and repeat the intercept. None for
/// per_column <= 0. With `shards`, X is one shard of the table and the rows of every shard count.
std::vector<LevelIndicator> choose_indicators(const quarn::MatrixView& X, const std::vector<std::int32_t>& categorical,
                                              const Eigen::VectorXd* sample_weight, std::int32_t per_column,
                                              quarn::ShardSums* shards = nullptr);

/// What is wrong with `indicators` as those of a model whose categorical columns are
/// `categorical` with at most `per_column` indicators each (a column not categorical, columns out
/// of order, a negative or repeated level, too many); an empty text when nothing is.
std::string indicators_defect(const std::vector<LevelIndicator>& indicators,
                              const std::vector<std::int32_t>& categorical, std::int32_t per_column);

/// Throws std::invalid_argument naming the defect unless `categorical` lists ascending distinct
/// column indices in [0, n_features).
void check_categorical_features(const std::vector<std::int32_t>& categorical, std::int64_t n_features);

/// Which of a table's feature columns the local models may read.
class LocalColumns {
 public:
  /// Every column of a table of no columns.
  LocalColumns() = default;
  /// The columns of a table of n_features columns less the `categorical` ones (as
  /// check_categorical_features accepts them), then n_indicators indicator columns.
  LocalColumns(std::int64_t n_features, const std::vector<std::int32_t>& categorical, std::int64_t n_indicators = 0);

  /// True when the local models may read every feature column (no column is categorical).
  bool every() const { return static_cast<std::int64_t>(numeric_.size()) == n_features_; }
  /// True when design column j is one a local model may read and a column rule ranks: a readable
  /// feature column or an indicator column.
  bool reads(std::int64_t j) const {
    if (j >= n_features_) return j < n_ranked();
    return j >= 0 && reads_[static_cast<std::size_t>(j)] != 0;
  }
  /// The feature columns a local model may read, ascending.
  const std::vector<std::int32_t>& numeric() const { return numeric_; }
  /// Number of feature columns a local model may read.
  std::int64_t n_numeric() const { return static_cast<std::int64_t>(numeric_.size()); }
  /// Number of design columns a column rule chooses from: the readable features and the indicators.
  std::int64_t n_choosable() const { return n_numeric() + n_indicators_; }
  /// Design columns a column rule ranks (the feature and indicator columns; the t feature beyond).
  std::int64_t n_ranked() const { return n_features_ + n_indicators_; }
  /// Columns of the table.
  std::int64_t n_features() const { return n_features_; }
  /// The design columns the model of every column reads in a design of n_design columns (the
  /// feature columns, then any beyond them, the t feature): the readable features, then the rest.
  std::vector<std::int32_t> design_columns(std::int64_t n_design) const;
  /// `columns` without those a local model may not read, in their order.
  std::vector<std::int32_t> readable(const std::vector<std::int32_t>& columns) const;

 private:
  std::int64_t n_features_ = 0;        ///< columns of the table
  std::int64_t n_indicators_ = 0;      ///< indicator columns after them
  std::vector<char> reads_;            ///< per column, 1 where a local model may read it
  std::vector<std::int32_t> numeric_;  ///< the columns it may read, ascending
};

}  // namespace tessal
