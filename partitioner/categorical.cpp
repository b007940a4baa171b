// Checks and coding of categorical columns (see categorical.hpp).
#include "partitioner/categorical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

namespace quarn {

namespace {

/// The shortest text that reads back as v.
std::string shortest(double v) {
  // 32 characters cover the longest shortest-form double, such as -2.2250738585072014e-308 with
  // 24, so the result's error code needs no check. to_chars writes no terminator, hence the string
  // built from the pointer range.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

/// True when v is a level code: a whole number in [0, 2^31 - 1].
bool is_level_code(double v) { return v >= 0.0 && v <= 2147483647.0 && v == std::floor(v); }

}  // namespace

void check_categorical_columns(const MatrixView& X, const std::vector<std::int32_t>& categorical) {
  // Starting at -1 makes the one comparison reject a negative first index as well as repeats and
  // descents.
  std::int64_t previous = -1;
  for (const std::int32_t j : categorical) {
    if (j <= previous || j >= X.cols()) {
      throw std::invalid_argument("categorical_features must be ascending distinct column indices of X");
    }
    previous = j;
  }
  // Values are read only once the whole list has passed, so X.col(j) stays in range.
  for (const std::int32_t j : categorical) {
    const auto col = X.col(j);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      const double v = col(i);
      // Infinity equals its own floor, and it is the upper bound in is_level_code that turns it
      // away. Negative zero passes and later casts to level 0.
      if (std::isnan(v) || is_level_code(v)) continue;
      throw std::invalid_argument("categorical column " + std::to_string(j) + " holds " + shortest(v) +
                                  ", which is not a level code (a non-negative integer)");
    }
  }
}

// Walks both ascending sequences together: 5 columns with categorical {1, 3} give {0, 2, 4}. An
// out-of-order list would leave `next` stuck, and the categorical columns after it would be
// returned as numeric.
std::vector<int> numeric_columns(Eigen::Index n_columns, const std::vector<std::int32_t>& categorical) {
  std::vector<int> out;
  auto next = categorical.begin();
  for (Eigen::Index j = 0; j < n_columns; ++j) {
    if (next != categorical.end() && *next == j) {
      ++next;
      continue;
    }
    out.push_back(static_cast<int>(j));
  }
  return out;
}

namespace {

/// The coding of the seen levels `levels` (ascending) counted `counts` (per level, the rows of
/// positive weight holding it, at least 1).
LevelCoding coding_from_counts(std::vector<std::int32_t> levels, const std::vector<double>& counts) {
  // Holds positions in `levels`, not level values.
  std::vector<std::size_t> frequent;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (counts[k] >= static_cast<double>(kMinLevelRows)) frequent.push_back(k);
  }
  // The most frequent first, ties by the lower level; those beyond the kept ones join the pool.
  std::stable_sort(frequent.begin(), frequent.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  // The cut has to fall between the two sorts: here the order is by count, so the rarest go.
  if (frequent.size() > static_cast<std::size_t>(kMaxKeptLevels)) frequent.resize(kMaxKeptLevels);
  // Back to position order, so that codes rise with the level.
  std::sort(frequent.begin(), frequent.end());
  LevelCoding coding;
  // Every level starts in the pool and the kept ones are overwritten. Levels {2, 5, 9} counted
  // {12, 3, 40} get codes {0, 254, 1}.
  coding.codes.assign(levels.size(), kOtherLevels);
  for (std::size_t k = 0; k < frequent.size(); ++k) coding.codes[frequent[k]] = static_cast<std::uint8_t>(k);
  coding.levels = std::move(levels);
  return coding;
}

/// The coding of column j of X from its counted rows' levels, sorted.
LevelCoding code_column(const MatrixView& X, std::int32_t j, const Eigen::VectorXd* sample_weight) {
  std::vector<std::int32_t> values;
  const auto col = X.col(j);
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    // NaN is excluded before the cast below, which would be undefined for it.
    if (!std::isnan(col(i)) && (sample_weight == nullptr || (*sample_weight)[i] > 0.0)) {
      values.push_back(static_cast<std::int32_t>(col(i)));
    }
  }
  std::sort(values.begin(), values.end());
  std::vector<std::int32_t> levels;
  std::vector<double> counts;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The first value opens a run unconditionally, so counts.back() below has an element to refer
    // to.
    if (i == 0 || values[i] != values[i - 1]) {
      levels.push_back(values[i]);
      counts.push_back(0.0);
    }
    counts.back() += 1.0;
  }
  return coding_from_counts(std::move(levels), counts);
}

/// The codings of the columns `categorical` of X from the counts of every shard's counted rows,
/// per level below the largest of any shard.
std::vector<LevelCoding> code_columns_over_shards(const MatrixView& X, const std::vector<std::int32_t>& categorical,
                                                  const Eigen::VectorXd* sample_weight, ShardSums& shards) {
  const auto counts_row = [&](Eigen::Index i) { return sample_weight == nullptr || (*sample_weight)[i] > 0.0; };
  std::vector<double> sizes(categorical.size(), 0.0);  // one past the largest level of each column
  for (std::size_t k = 0; k < categorical.size(); ++k) {
    const auto col = X.col(categorical[k]);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      if (!std::isnan(col(i)) && counts_row(i)) sizes[k] = std::max(sizes[k], col(i) + 1.0);
    }
  }
  // Agreeing on the sizes first gives every shard the same array layout, which the slot-by-slot
  // sum below relies on. A column without counted rows in any shard keeps size 0.
  shards.max(sizes.data(), sizes.size());
  // Start of each column's slots in one flat array: sizes {3, 0, 5} give offsets {0, 3, 3, 8}, so
  // level 2 of the third column is counted in slot 5.
  std::vector<std::size_t> offset(categorical.size() + 1, 0);
  for (std::size_t k = 0; k < categorical.size(); ++k) offset[k + 1] = offset[k] + static_cast<std::size_t>(sizes[k]);
  std::vector<double> counts(offset.back(), 0.0);
  for (std::size_t k = 0; k < categorical.size(); ++k) {
    const auto col = X.col(categorical[k]);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      if (!std::isnan(col(i)) && counts_row(i)) counts[offset[k] + static_cast<std::size_t>(col(i))] += 1.0;
    }
  }
  if (!counts.empty()) shards.sum(counts.data(), counts.size());
  std::vector<LevelCoding> coding;
  for (std::size_t k = 0; k < categorical.size(); ++k) {
    std::vector<std::int32_t> levels;
    std::vector<double> seen;
    for (std::size_t l = 0; l < offset[k + 1] - offset[k]; ++l) {
      // A slot no shard counted is a gap in the numbering, not a seen level.
      if (counts[offset[k] + l] <= 0.0) continue;
      levels.push_back(static_cast<std::int32_t>(l));
      seen.push_back(counts[offset[k] + l]);
    }
    coding.push_back(coding_from_counts(std::move(levels), seen));
  }
  return coding;
}

}  // namespace

std::vector<LevelCoding> code_levels(const MatrixView& X, const std::vector<std::int32_t>& categorical,
                                     const Eigen::VectorXd* sample_weight, ShardSums* shards) {
  if (categorical.empty()) return {};
  // Both paths end in coding_from_counts, so the same total counts give the same coding with or
  // without shards.
  if (shards != nullptr) return code_columns_over_shards(X, categorical, sample_weight, *shards);
  std::vector<LevelCoding> coding;
  for (const std::int32_t j : categorical) coding.push_back(code_column(X, j, sample_weight));
  return coding;
}

CodeMatrix category_codes(const MatrixView& X, const std::vector<std::int32_t>& categorical,
                          const std::vector<LevelCoding>& coding) {
  CodeMatrix codes(X.rows(), static_cast<Eigen::Index>(categorical.size()));
  for (std::size_t k = 0; k < categorical.size(); ++k) {
    const auto col = X.col(categorical[k]);
    // Rows of zero weight are coded too, though they were not counted: a level only they hold
    // comes out as kMissingLevel.
    for (Eigen::Index i = 0; i < X.rows(); ++i) codes(i, static_cast<Eigen::Index>(k)) = coding[k].code(col(i));
  }
  return codes;
}

void level_sets(const LevelCoding& coding, const CodeSet& left, const CodeSet& right,
                std::vector<std::uint64_t>& left_levels, std::vector<std::uint64_t>& right_levels) {
  // Cleared first, as the resize below zeroes only the words it adds and old bits would survive.
  left_levels.clear();
  right_levels.clear();
  for (std::size_t k = 0; k < coding.levels.size(); ++k) {
    const unsigned c = coding.codes[k];
    std::vector<std::uint64_t>* set = has_code(left, c) ? &left_levels : (has_code(right, c) ? &right_levels : nullptr);
    if (set == nullptr) continue;  // a code the node never held: in neither set
    const auto level = static_cast<std::size_t>(coding.levels[k]);
    // Grows only when a bit is about to be set in the new last word, which keeps the set trimmed.
    // Level 130 needs three words and sets bit 2 of word 2.
    if (set->size() <= level / 64) set->resize(level / 64 + 1, 0);
    (*set)[level / 64] |= std::uint64_t{1} << (level % 64);
  }
}

}  // namespace quarn
