// Rank-quantile binning of whitened columns into 8-bit codes, and two-valued column detection.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace quarn {

class ThreadPool;

/// Row-major matrix of 8-bit bin codes: all codes of one sample are contiguous.
using CodeMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// Largest bin count an 8-bit code can address.
inline constexpr int kMaxBins = 256;

struct Binner {
  std::int32_t n_bins = 32;                 ///< requested bins per column
  std::vector<std::vector<double>> edges;   ///< ascending edges per column, 2 .. n_bins + 1 entries
  std::vector<bool> is_binary;              ///< column has at most two distinct values
  bool fitted = false;                      ///< false until the first successful fit

  /// Learns edges and two-valued flags from the observed (non-NaN) entries of each column, a
  /// column with missing entries into at most kMaxBinsWithMissing bins; returns a copy of is_binary.
  /// Throws "n_bins must be >= 2" (and "n_bins must be <= 256") before changing any state.
  /// Columns are fitted on `pool` when one is given (same result for every thread count).
  std::vector<bool> fit(const Eigen::MatrixXd& X, int n_bins, ThreadPool* pool = nullptr);
  /// n x d row-major codes of X, column by column on `pool` when one is given; a NaN entry of a
  /// continuous column gets kMissingCode (of a two-valued one, 0). Throws
  /// "Binner not fitted" / a column-count error.
  CodeMatrix transform(const Eigen::MatrixXd& X, ThreadPool* pool = nullptr) const;
  /// Codes of the columns `columns` of X, column c of the result binned with the edges of fitted
  /// column c (same codes as transform of the gathered columns, without the copy).
  CodeMatrix transform_columns(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& columns,
                               ThreadPool* pool = nullptr) const;
  /// Midpoint of bin `bin` of column `feature`. Throws "Binner not fitted" / "bin out of range".
  double get_threshold(int feature, int bin) const;
};

}  // namespace quarn
