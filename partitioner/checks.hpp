// Input checks shared by the partitioner and the boosted models: shape agreement, finiteness and size.
// Each throws std::invalid_argument with a message naming the problem and the sizes involved.
#pragma once

#include <Eigen/Dense>

namespace quarn {

/// Throws unless `n_entries` equals `n_rows`: "<what> has <n_entries> entries but X has <n_rows> rows".
void check_length_matches_rows(Eigen::Index n_entries, Eigen::Index n_rows, const char* what);

/// Read-only view of a double matrix with any row and column strides: binds a MatrixXd, or a
/// caller's array in either memory order (a C-ordered NumPy array is a column-major view with
/// inner stride d), without copying it.
using MatrixView = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

/// Throws unless X has `n_fitted` columns: "X has <c> columns but the model was fitted with <n_fitted>".
void check_n_columns(const MatrixView& X, Eigen::Index n_fitted);

/// Throws if any entry is NaN or infinite: "<what> contains NaN or infinity".
void check_finite(const MatrixView& A, const char* what);

/// Throws if any entry is +-infinity: "<what> contains infinity". NaN passes: in X it marks a
/// missing value.
void check_no_infinity(const MatrixView& A, const char* what);

/// Largest magnitude the boosted models accept in X and y: the local normal equations sum products
/// of squared entries over rows, and squares of values near 1e154 already overflow a double.
inline constexpr double kMaxMagnitude = 1e100;

/// Throws if any |entry| >= kMaxMagnitude: "<what> contains values of magnitude 1e100 or more; rescale it".
/// NaN entries are not compared (they are missing values, not magnitudes).
void check_magnitude(const MatrixView& A, const char* what);

}  // namespace quarn
