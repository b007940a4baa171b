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

/// Per level, the counted rows holding it.
using LevelCounts = std::vector<std::pair<std::int32_t, double>>;

/// True when row i counts: every row without weights, else those of positive weight.
bool counted(const Eigen::VectorXd* sample_weight, Eigen::Index i) {
  return sample_weight == nullptr || (*sample_weight)[i] > 0.0;
}

/// The levels of column j of X over its counted rows, ascending, with their row counts; the
/// counted rows in `n_counted`. A whole table's levels are sorted, so any level codes cost their
/// rows alone.
LevelCounts table_counts(const quarn::MatrixView& X, std::int32_t j, const Eigen::VectorXd* sample_weight,
                         double& n_counted) {
  std::vector<std::int32_t> values;
  n_counted = 0.0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (!counted(sample_weight, i)) continue;
    n_counted += 1.0;
    if (!std::isnan(X(i, j))) values.push_back(static_cast<std::int32_t>(X(i, j)));
  }
  std::sort(values.begin(), values.end());
  LevelCounts counts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i == 0 || values[i] != values[i - 1]) counts.emplace_back(values[i], 0.0);
    counts.back().second += 1.0;
  }
  return counts;
}

/// table_counts over every shard's rows: counted in an array as long as the largest level of
/// any shard (plus one) and summed over the shards, so every shard chooses the same levels, even
/// one it lacks. Small for the dense level codes the package makes.
LevelCounts shard_counts(const quarn::MatrixView& X, std::int32_t j, const Eigen::VectorXd* sample_weight,
                         quarn::ShardSums& shards, double& n_counted) {
  double size = 0.0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (counted(sample_weight, i) && !std::isnan(X(i, j))) size = std::max(size, X(i, j) + 1.0);
  }
  shards.max(&size, 1);
  std::vector<double> dense(static_cast<std::size_t>(size) + 1, 0.0);  // the last slot: counted rows
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (!counted(sample_weight, i)) continue;
    dense.back() += 1.0;
    if (!std::isnan(X(i, j))) dense[static_cast<std::size_t>(X(i, j))] += 1.0;
  }
  shards.sum(dense.data(), dense.size());
  n_counted = dense.back();
  LevelCounts counts;
  for (std::size_t l = 0; l + 1 < dense.size(); ++l) {
    if (dense[l] > 0.0) counts.emplace_back(static_cast<std::int32_t>(l), dense[l]);
  }
  return counts;
}

}  // namespace

std::vector<LevelIndicator> choose_indicators(const quarn::MatrixView& X, const std::vector<std::int32_t>& categorical,
                                              const Eigen::VectorXd* sample_weight, std::int32_t per_column,
                                              quarn::ShardSums* shards) {
  std::vector<LevelIndicator> out;
  if (per_column <= 0) return out;
  for (const std::int32_t j : categorical) {
    double n_counted = 0.0;
    LevelCounts counts = shards != nullptr ? shard_counts(X, j, sample_weight, *shards, n_counted)
                                           : table_counts(X, j, sample_weight, n_counted);
    const std::size_t n_levels = counts.size();
    // The most frequent first, ties by the lower level (the counts come in level order).
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::size_t n = 0;
    double covered = 0.0;
    while (n < counts.size() && n < static_cast<std::size_t>(per_column) &&
           counts[n].second >= static_cast<double>(kMinIndicatorRows)) {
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
