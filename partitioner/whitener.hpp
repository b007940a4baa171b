// Per-column standardisation into z space (mean/std or median/MAD); no rotation despite the name.
#pragma once

#include <vector>

#include <Eigen/Dense>

#include "partitioner/checks.hpp"
#include "partitioner/config.hpp"

namespace quarn {

/// Median of `values` by linear-time selection (std::nth_element): rank floor(m/2) for odd m,
/// mean of ranks m/2 - 1 and m/2 for even m, 0.0 for an empty input. Takes its argument by value
/// because selection reorders it.
double median_by_selection(std::vector<double> values);

/// The standard scale of a column of population deviation `sd`: sd itself, on any scale, or 1 for
/// a `constant` column (all its observed values equal) and a deviation that is not positive.
double standard_scale(double sd, bool constant);

/// Learns one centre and one positive scale per column; z = (x - centre) / scale.
struct Whitener {
  std::vector<double> center;         ///< subtracted from each column (mean or median)
  std::vector<double> scale;          ///< divides each column (std or robust spread), always > 0
  std::vector<double> robust_center;  ///< column medians (robust fits only)
  std::vector<double> robust_scale;   ///< 1.4826 * MAD, or 1e-8 where the MAD is 0 (robust fits only)
  WhiteningMode mode = WhiteningMode::Standard;  ///< mode of the last fit
  std::vector<bool> cat_mask;         ///< categorical columns, passed through by robust fits
  bool fitted = false;                ///< false until the first successful fit

  /// Learns the statistics of the observed (non-NaN) entries of each column of X (n x d); a column
  /// with none gets centre 0 and scale 1. Throws "cat_mask size must match X columns".
  void fit(const MatrixView& X, const std::vector<bool>& cat_mask, WhiteningMode mode);
  /// Z(i, j) = (X(i, j) - centre_j) / scale_j (NaN stays NaN). Throws "Whitener not fitted", or invalid_argument
  /// when X does not have the fitted column count.
  Eigen::MatrixXd transform(const MatrixView& X) const;
  /// The columns `columns` (indices into X's columns) of transform(X), side by side in that order,
  /// each to the same bits. Same errors as transform.
  Eigen::MatrixXd transform_columns(const MatrixView& X, const std::vector<int>& columns) const;
  /// X(i, j) = Z(i, j) * scale_j + centre_j. Same errors as transform.
  Eigen::MatrixXd inverse_transform(const Eigen::MatrixXd& Z) const;
};

/// True when two fitted whiteners transform every row to the same bits: the same mode and the
/// same centres and scales, compared bit for bit.
bool same_whitening(const Whitener& a, const Whitener& b);

}  // namespace quarn
