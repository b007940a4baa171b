// Categorical columns: the checks of their level codes and their coding into at most 256 internal
// codes, in one home.
//
// A categorical column of X holds level codes: whole numbers in [0, 2^31 - 1] stored as doubles,
// NaN where missing. The split search works on internal 8-bit codes, so the work per node and
// column is bounded by 256 slots whatever the number of levels: the kMaxKeptLevels most frequent
// levels of the training rows of positive weight that were seen in at least kMinLevelRows of them
// keep a code of their own (ties by the lower level; codes in ascending level order), every other
// seen level shares kOtherLevels, and a level never seen in training and a missing entry get
// kMissingLevel. Rare levels are pooled rather than sent to the missing side: a level seen a few
// times still says something about the rows that share it, and the pool is split like any level.
//
// A whole table's levels are counted by sorting them, so any level codes cost their rows alone. A
// sharded fit counts them in an array as long as the largest level code of any shard (plus one),
// summed over every shard, so every shard codes a level alike even where it lacks it; and a tree
// node's level sets are as many words as its largest level / 64. Both are small for dense level
// codes (0, 1, 2, ... for the values a column takes), as the Python package makes them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "parallel/shard_sums.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/checks.hpp"

namespace quarn {

/// Most levels of a column that keep an internal code of their own.
inline constexpr int kMaxKeptLevels = 254;
/// Fewest training rows (of positive weight) a level keeps its own code with.
inline constexpr std::int64_t kMinLevelRows = 10;
/// Internal code shared by the seen levels that keep no code of their own.
inline constexpr std::uint8_t kOtherLevels = 254;
/// Internal code of a missing entry and of a level never seen in training.
inline constexpr std::uint8_t kMissingLevel = 255;
/// The rows' worth of weight that pulls each code's mean towards its node's mean when the split
/// search orders the codes (category_histogram.hpp).
inline constexpr double kCategorySmoothingRows = 10.0;
/// Internal codes of a categorical column: the kept ones, the pool and the missing one.
inline constexpr std::size_t kCategoryCodes = 256;

// The regularisation of the categorical search. The best of a column's many candidate sets gains
// more than its true worth by chance alone (selection over up to 2^(k-1) partitions of k codes), so
// a categorical split beats a numeric one too easily and splits off noise. Chosen on category tables
// of 2 to 9,000 levels (benchmarks/results/categorical_splits.md).

/// Rows' worth of the node's mean weight in the L2 weight on each side's mean: halves the gain of a
/// side of 10 rows; 3 to 30 rows all measured alike, together with the cap below.
inline constexpr double kCategoryL2Rows = 10.0;
/// Most codes the side of fewer codes holds: the rule that helped most where a column has many
/// levels (2 to 8 codes alike; 16 and more let the noise back in). Peeling a few levels off at a
/// time makes partitions of a few levels, which is safe because a local model fits no slope on a
/// column that barely varies in its partition (boosted/local_fit.hpp).
inline constexpr int kMaxSmallerSideCodes = 4;
/// Fewest rows each side of a categorical split holds beyond the tree's minimum leaf: none, as more
/// (up to 200) changed no tree and 400 cost accuracy.
inline constexpr std::int64_t kMinCategorySideRows = 0;
/// Codes of a node up to which each code alone is scanned against the rest: none, as for a
/// variance gain the best prefix is at least as good as any code alone, and it measured no better.
inline constexpr int kOneVsRestCodes = 0;

/// The rules of the split search over a categorical column's codes (category_histogram.hpp).
struct CategoryRules {
  /// Rows' worth of the node's mean weight that pull each code's mean towards the node's mean in
  /// the order the codes are scanned in.
  double smoothing_rows = kCategorySmoothingRows;
  /// Rows' worth of the node's mean weight added to each side's weight in the gain: each side's
  /// mean shrinks towards the node's, so a side of few rows gains less (0: the plain gain).
  double l2_rows = kCategoryL2Rows;
  /// Fewest rows (of positive weight) each side of a categorical split holds, beyond min_samples_leaf.
  std::int64_t min_side_rows = kMinCategorySideRows;
  /// Most codes the side with fewer codes may hold (a prefix or a suffix of the order).
  int max_smaller_side = kMaxSmallerSideCodes;
  /// Up to this many codes held by a node, each code alone is scanned against the rest instead
  /// of the prefixes of the order (0: never).
  int one_vs_rest_codes = kOneVsRestCodes;

  /// The plain search: the order smoothed as by default, no other rule (the search as first built).
  static CategoryRules unregularised() {
    CategoryRules rules;
    rules.l2_rows = 0.0;
    rules.min_side_rows = 0;
    rules.max_smaller_side = static_cast<int>(kCategoryCodes);
    rules.one_vs_rest_codes = 0;
    return rules;
  }
};

/// A set of internal codes: bit c of word c / 64.
using CodeSet = std::array<std::uint64_t, kCategoryCodes / 64>;

/// True when code c is in `set`.
inline bool has_code(const CodeSet& set, unsigned c) { return ((set[c / 64] >> (c % 64)) & 1u) != 0; }
/// Puts code c into `set`.
inline void add_code(CodeSet& set, unsigned c) { set[c / 64] |= std::uint64_t{1} << (c % 64); }

/// The internal codes of one categorical column's levels.
struct LevelCoding {
  std::vector<std::int32_t> levels;  ///< the levels seen in training, ascending
  std::vector<std::uint8_t> codes;   ///< their internal codes (a kept one or kOtherLevels)

  /// The internal code of entry v (a level code or NaN, as check_categorical_columns accepts): an
  /// unseen level and NaN have kMissingLevel.
  std::uint8_t code(double v) const {
    if (!(v >= 0.0 && v < 2147483648.0)) return kMissingLevel;
    const auto level = static_cast<std::int32_t>(v);
    const auto it = std::lower_bound(levels.begin(), levels.end(), level);
    return it != levels.end() && *it == level ? codes[static_cast<std::size_t>(it - levels.begin())] : kMissingLevel;
  }
};

/// Refuses a list of categorical columns that is not ascending, distinct and within X's columns
/// ("categorical_features must be ascending distinct column indices of X"), and a value in such a
/// column that is neither NaN nor a whole number in [0, 2^31 - 1] ("categorical column J holds V,
/// which is not a level code (a non-negative integer)"), as std::invalid_argument.
void check_categorical_columns(const MatrixView& X, const std::vector<std::int32_t>& categorical);

/// The columns of X not in `categorical` (ascending, as check_categorical_columns accepts), ascending.
std::vector<int> numeric_columns(Eigen::Index n_columns, const std::vector<std::int32_t>& categorical);

/// The coding of each column of `categorical` (checked), in that order, from the levels' counts
/// over the rows of positive weight (every row without weights) of X and, with `shards`, of
/// every other shard.
std::vector<LevelCoding> code_levels(const MatrixView& X, const std::vector<std::int32_t>& categorical,
                                     const Eigen::VectorXd* sample_weight, ShardSums* shards = nullptr);

/// n x k internal codes: column k holds the codes of column categorical[k] of X under coding[k].
CodeMatrix category_codes(const MatrixView& X, const std::vector<std::int32_t>& categorical,
                          const std::vector<LevelCoding>& coding);

/// The level sets of a split that sends the codes of `left` left and those of `right` right: a
/// level goes where its code goes (the pooled levels where kOtherLevels goes), a level whose code
/// is in neither set is in neither. Each set is trimmed after its last non-zero word.
void level_sets(const LevelCoding& coding, const CodeSet& left, const CodeSet& right,
                std::vector<std::uint64_t>& left_levels, std::vector<std::uint64_t>& right_levels);

}  // namespace quarn
