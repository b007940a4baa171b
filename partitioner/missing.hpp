// Missing values: NaN entries of X. Their place in orderings, their bin code, and the completion
// of a whitened matrix by partition means that reduction and expansion read.
//
// A NaN in X means "not observed". Whitening, binning and the synthetic target compute their
// statistics from the observed entries only; the tree learns at every split on which side the
// rows missing its feature go; the local linear models read a filled-in value. Infinity is not a
// missing value and stays refused (check_no_infinity).
#pragma once

#include <cmath>
#include <cstdint>

#include <Eigen/Dense>

#include "partitioner/checks.hpp"

namespace quarn {

/// Bin code of a missing entry of a continuous column. A column with missing entries is binned
/// into at most kMaxBinsWithMissing bins, so its observed codes stop at 254 and this code is
/// free; a column without any keeps every code up to 255 (with 256 bins).
inline constexpr std::uint8_t kMissingCode = 255;

/// Largest bin count of a column that has missing entries (kMissingCode is reserved for them).
inline constexpr int kMaxBinsWithMissing = 255;

/// True when code kMissingCode marks missing rows at a continuous position with split values
/// `edges`: the position's observed codes stop below it (with 256 bins a column without missing
/// entries uses the code for its last bin).
inline bool codes_mark_missing(const Eigen::VectorXd& edges) {
  return edges.size() <= static_cast<Eigen::Index>(kMissingCode) + 1;
}

/// operator< for numbers with NaN ordered after every number: a strict weak ordering on any
/// input (plain operator< with NaN is not one, and sorting or selecting with it is undefined
/// behaviour), equal to operator< on NaN-free input.
inline bool less_nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

/// True when some entry of A is NaN.
bool has_missing(const MatrixView& A);

/// Z with every NaN replaced by the mean of the observed entries of its column among the rows
/// that share its group id (0.0, the whitened centre, when that group observed none). Rows
/// without NaN are copied unchanged.
Eigen::MatrixXd fill_missing_by_group(const Eigen::MatrixXd& Z, const Eigen::VectorXi& ids);

}  // namespace quarn
