// The feature columns a local model may read: every column but the categorical ones. A
// categorical column holds level codes, whose order and distances mean nothing, so it shapes the
// partitions (the trees split it by sets of levels) and never enters a local linear model, a
// column rule's candidates or the model of every column. Every place that lists the columns a
// local model reads asks this one record, and the categorical list is checked here once.
#pragma once

#include <cstdint>
#include <vector>

namespace tessal {

/// Throws std::invalid_argument naming the defect unless `categorical` lists ascending distinct
/// column indices in [0, n_features).
void check_categorical_features(const std::vector<std::int32_t>& categorical, std::int64_t n_features);

/// Which of a table's feature columns the local models may read.
class LocalColumns {
 public:
  /// Every column of a table of no columns.
  LocalColumns() = default;
  /// The columns of a table of n_features columns less the `categorical` ones (as
  /// check_categorical_features accepts them).
  LocalColumns(std::int64_t n_features, const std::vector<std::int32_t>& categorical);

  /// True when the local models may read every feature column (no column is categorical).
  bool every() const { return static_cast<std::int64_t>(numeric_.size()) == n_features_; }
  /// True when feature column j is one a local model may read.
  bool reads(std::int64_t j) const { return j >= 0 && j < n_features_ && reads_[static_cast<std::size_t>(j)] != 0; }
  /// The columns a local model may read, ascending.
  const std::vector<std::int32_t>& numeric() const { return numeric_; }
  /// Number of columns a local model may read.
  std::int64_t n_numeric() const { return static_cast<std::int64_t>(numeric_.size()); }
  /// Columns of the table.
  std::int64_t n_features() const { return n_features_; }
  /// The design columns the model of every column reads in a design of n_design columns (the
  /// feature columns, then any beyond them, the t feature): the readable features, then the rest.
  std::vector<std::int32_t> design_columns(std::int64_t n_design) const;
  /// `columns` without those a local model may not read, in their order.
  std::vector<std::int32_t> readable(const std::vector<std::int32_t>& columns) const;

 private:
  std::int64_t n_features_ = 0;        ///< columns of the table
  std::vector<char> reads_;            ///< per column, 1 where a local model may read it
  std::vector<std::int32_t> numeric_;  ///< the columns it may read, ascending
};

}  // namespace tessal
