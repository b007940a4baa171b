// The check of a categorical column list and the columns the local models may read.
#include "boosted/local_columns.hpp"

#include <stdexcept>
#include <string>

#include "partitioner/categorical.hpp"

namespace tessal {

void check_categorical_features(const std::vector<std::int32_t>& categorical, std::int64_t n_features) {
  std::int64_t previous = -1;
  for (const std::int32_t j : categorical) {
    if (j < 0 || j >= n_features) {
      throw std::invalid_argument("categorical_features holds column " + std::to_string(j) + ", outside [0, " +
                                  std::to_string(n_features) + ") (the columns of X)");
    }
    if (j <= previous) {
      throw std::invalid_argument("categorical_features must list distinct columns in ascending order, got " +
                                  std::to_string(j) + " after " + std::to_string(previous));
    }
    previous = j;
  }
}

LocalColumns::LocalColumns(std::int64_t n_features, const std::vector<std::int32_t>& categorical)
    : n_features_(n_features), reads_(static_cast<std::size_t>(n_features), 1) {
  check_categorical_features(categorical, n_features);
  for (const std::int32_t j : categorical) reads_[static_cast<std::size_t>(j)] = 0;
  for (const int j : quarn::numeric_columns(n_features, categorical)) numeric_.push_back(j);
}

std::vector<std::int32_t> LocalColumns::design_columns(std::int64_t n_design) const {
  std::vector<std::int32_t> out = numeric_;
  for (std::int64_t j = n_features_; j < n_design; ++j) out.push_back(static_cast<std::int32_t>(j));
  return out;
}

std::vector<std::int32_t> LocalColumns::readable(const std::vector<std::int32_t>& columns) const {
  std::vector<std::int32_t> out;
  out.reserve(columns.size());
  for (const std::int32_t j : columns) {
    if (reads(j)) out.push_back(j);
  }
  return out;
}

}  // namespace tessal
