// Categorical columns: the checks of their level codes and their coding into at most 256 internal
// codes, in one home.
//
// A categorical column of X holds level codes: whole numbers in [0, 2^31 - 1] stored as doubles,
// NaN where missing. The split search works on internal 8-bit codes, so the work per node and
// column is bounded by 256 slots whatever the number of levels: the 254 most frequent levels of
// the training rows of positive weight that were seen in at least kMinLevelRows of them keep a code
// of their own (ties by the lower level), every other seen level shares the "other" code, and a
// level never seen in training and a missing entry get the missing code.
#pragma once

#include <cstdint>
#include <vector>

#include "partitioner/checks.hpp"

namespace quarn {

/// Refuses a list of categorical columns that is not ascending, distinct and within X's columns
/// ("categorical_features must be ascending distinct column indices of X"), and a value in such a
/// column that is neither NaN nor a whole number in [0, 2^31 - 1] ("categorical column J holds V,
/// which is not a level code (a non-negative integer)"), as std::invalid_argument.
void check_categorical_columns(const MatrixView& X, const std::vector<std::int32_t>& categorical);

/// The columns of X not in `categorical` (ascending, as check_categorical_columns accepts), ascending.
std::vector<int> numeric_columns(Eigen::Index n_columns, const std::vector<std::int32_t>& categorical);

}  // namespace quarn
