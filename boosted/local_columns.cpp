// The check of a categorical column list, the choice of the levels' indicator columns and the
// columns the local models may read.
#include "boosted/local_columns.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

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

namespace {

/// The levels of column j of X over the counted rows, ascending, with their row counts.
std::vector<std::pair<std::int32_t, std::int64_t>> level_counts(const quarn::MatrixView& X, std::int32_t j,
                                                                const Eigen::VectorXd* sample_weight,
                                                                std::int64_t& n_counted) {
  std::vector<std::int32_t> values;
  n_counted = 0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (sample_weight != nullptr && !((*sample_weight)[i] > 0.0)) continue;
    ++n_counted;
    if (!std::isnan(X(i, j))) values.push_back(static_cast<std::int32_t>(X(i, j)));
  }
  std::sort(values.begin(), values.end());
  std::vector<std::pair<std::int32_t, std::int64_t>> counts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == 0 || values[i] != values[i - 1]) counts.emplace_back(values[i], 0);
    ++counts.back().second;
  }
  return counts;
}

}  // namespace

std::vector<LevelIndicator> choose_indicators(const quarn::MatrixView& X, const std::vector<std::int32_t>& categorical,
                                              const Eigen::VectorXd* sample_weight, std::int32_t per_column) {
  std::vector<LevelIndicator> out;
  if (per_column <= 0) return out;
  for (const std::int32_t j : categorical) {
    std::int64_t n_counted = 0;
    std::vector<std::pair<std::int32_t, std::int64_t>> counts = level_counts(X, j, sample_weight, n_counted);
    const std::size_t n_levels = counts.size();
    // The most frequent first, ties by the lower level (the sort above put levels in order).
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::size_t n = 0;
    std::int64_t covered = 0;
    while (n < counts.size() && n < static_cast<std::size_t>(per_column) && counts[n].second >= kMinIndicatorRows) {
      covered += counts[n].second;
      ++n;
    }
    if (n > 0 && n == n_levels && covered == n_counted) --n;
    for (std::size_t k = 0; k < n; ++k) out.push_back({j, counts[k].first});
  }
  return out;
}

std::string indicators_defect(const std::vector<LevelIndicator>& indicators,
                              const std::vector<std::int32_t>& categorical, std::int32_t per_column) {
  for (std::size_t k = 0; k < indicators.size(); ++k) {
    const LevelIndicator& e = indicators[k];
    const std::string which = "indicator of column " + std::to_string(e.feature) + " level " + std::to_string(e.level);
    if (!std::binary_search(categorical.begin(), categorical.end(), e.feature)) return which + ": not a categorical column";
    if (e.level < 0) return which + ": not a level code";
    if (k > 0 && e.feature < indicators[k - 1].feature) return which + ": columns not in ascending order";
    std::int32_t same_column = 0;
    for (std::size_t i = 0; i < k; ++i) {
      if (indicators[i].feature != e.feature) continue;
      if (indicators[i].level == e.level) return which + ": listed twice";
      ++same_column;
    }
    if (same_column >= per_column) return which + ": more than categorical_indicators " + std::to_string(per_column);
  }
  return {};
}

LocalColumns::LocalColumns(std::int64_t n_features, const std::vector<std::int32_t>& categorical,
                           std::int64_t n_indicators)
    : n_features_(n_features), n_indicators_(n_indicators), reads_(static_cast<std::size_t>(n_features), 1) {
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
