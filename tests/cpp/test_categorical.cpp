// Categorical columns in the partitioner: the layout, routing by sets of levels, the preparation
// (level codes left unwhitened and out of the synthetic target), the checks of level codes, and
// the split search by sets of codes: unregularised against an exhaustive search over every
// partition of the codes, and each regularising rule against its own definition.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <random>

#include "partitioner/categorical.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree_predictor.hpp"
#include "partitioner_fixtures.hpp"
#include "vector_literals.hpp"

using namespace quarn;
using quarn_test::expect_throw_msg;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A root split on column 1 by level sets {0, 2, 70} left and {1} right, then two leaves.
std::vector<TreeNode> level_tree(bool missing_left) {
  std::vector<TreeNode> nodes(3);
  nodes[0].feature = 1;
  nodes[0].categorical_split = true;
  nodes[0].missing_left = missing_left;
  nodes[0].left_levels = {(1u << 0) | (1u << 2), std::uint64_t{1} << (70 - 64)};
  nodes[0].right_levels = {1u << 1};
  nodes[0].left = 1;
  nodes[0].right = 2;
  nodes[1].is_leaf = true;
  nodes[1].partition_id = 0;
  nodes[2].is_leaf = true;
  nodes[2].partition_id = 1;
  return nodes;
}

/// Rows with a level in column 1 and the partition each routes to when missing values go right.
struct RoutingCase {
  double value;      ///< the row's entry in the categorical column
  int missing_right; ///< partition id with missing values sent right (1 = right leaf)
  bool is_missing;   ///< the value takes the missing side
};

class CategoricalRouting : public ::testing::TestWithParam<RoutingCase> {};

}  // namespace

TEST(CategoricalLayout, ThirdKindHasItsOwnListAndPositions) {
  const FeatureLayout layout = FeatureLayout::from_two_valued({false, true, false, false}, {2, 5});
  EXPECT_EQ(layout.continuous(), (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(layout.two_valued(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(layout.categorical(), (std::vector<std::int32_t>{2, 5}));
  EXPECT_EQ(layout.kind(5), FeatureKind::Categorical);
  EXPECT_EQ(layout.position(5), 1);
  EXPECT_EQ(layout.width(), 6);
  EXPECT_NE(layout, FeatureLayout::from_two_valued({false, true, false, false}));
  expect_throw_msg<std::invalid_argument>([] { FeatureLayout({0, 1}, {}, {1}); }, "a column can have only one kind");
}

TEST_P(CategoricalRouting, LevelSetsAndTheMissingSide) {
  const RoutingCase& c = GetParam();
  Eigen::MatrixXd Z(1, 2);
  Z << 0.0, c.value;
  EXPECT_EQ(route_rows(level_tree(false), Z)[0], c.missing_right);
  // Sending missing values left moves exactly the rows that take the missing side.
  EXPECT_EQ(route_rows(level_tree(true), Z)[0], c.is_missing ? 0 : c.missing_right);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CategoricalRouting,
    ::testing::Values(RoutingCase{0.0, 0, false}, RoutingCase{2.0, 0, false}, RoutingCase{70.0, 0, false},
                      RoutingCase{1.0, 1, false},
                      RoutingCase{3.0, 1, true},       // a level in neither set: never seen at the node
                      RoutingCase{71.0, 1, true},      // beyond the sets' words
                      RoutingCase{1e6, 1, true}, RoutingCase{kNaN, 1, true},
                      RoutingCase{-1.0, 1, true},      // not a level code
                      RoutingCase{2.5, 1, true}, RoutingCase{-0.5, 1, true},
                      RoutingCase{std::numeric_limits<double>::infinity(), 1, true}));

TEST(CategoricalRouting, SameAsComparesTheLevelSets) {
  TreePredictor a;
  a.nodes = level_tree(false);
  a.n_features = 2;
  a.n_leaves = 2;
  TreePredictor b = a;
  EXPECT_TRUE(a.same_as(b));
  b.nodes[0].right_levels = {(1u << 1) | (1u << 3)};
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.nodes[0].left_levels[1] = 0;
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.nodes[0].categorical_split = false;
  EXPECT_FALSE(a.same_as(b));
}

TEST(CategoricalPreparation, LevelCodesStayAsTheyAreAndStayOutOfTheTarget) {
  const Eigen::MatrixXd X = quarn_test::random_normal(120, 4, 7);
  Eigen::MatrixXd with_levels(X.rows(), 5);
  with_levels << X.leftCols(2), Eigen::MatrixXd::Zero(X.rows(), 1), X.rightCols(2);
  for (Eigen::Index i = 0; i < X.rows(); ++i) with_levels(i, 2) = i % 9 == 4 ? kNaN : static_cast<double>((i * 7) % 5);
  for (const int target_mode : {TargetAuto, TargetA, TargetSum}) {
    for (const int whitening : {0, 1}) {
      QUARNConfig config;
      config.target_mode = target_mode;
      config.whitening_mode = whitening;
      const auto plain = prepare_training_data(X, config, KeptRows::Whitened);
      const auto cat = prepare_training_data(with_levels, config, KeptRows::Whitened, nullptr, nullptr,
                                             SplitSearch::Rows, {2});
      EXPECT_EQ(cat->features.categorical(), (std::vector<std::int32_t>{2}));
      EXPECT_FALSE(cat->features.has(2) && cat->features.kind(2) != FeatureKind::Categorical);
      const Eigen::ArrayXd z = cat->X_z.col(2).array();
      const Eigen::ArrayXd x = with_levels.col(2).array();
      EXPECT_TRUE(((z == x) || (z.isNaN() && x.isNaN())).all());
      // The numeric columns whiten and make the target as without the categorical one.
      EXPECT_EQ(cat->target, plain->target) << "target mode " << target_mode << ", whitening " << whitening;
      EXPECT_EQ(cat->X_z.rightCols(2), plain->X_z.rightCols(2));
      EXPECT_EQ(cat->codes, plain->codes);
    }
  }
}

TEST(CategoricalPreparation, RefusesWhatIsNoLevelCode) {
  Eigen::MatrixXd X = quarn_test::random_normal(20, 3, 3);
  X.col(1).setConstant(2.0);
  X(3, 1) = kNaN;
  EXPECT_NO_THROW(prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}));
  X(2, 1) = 2147483647.0;
  EXPECT_NO_THROW(prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}));
  const struct {
    double value;
    const char* text;
  } bad[] = {{1.5, "1.5"}, {-1.0, "-1"}, {2147483648.0, "2147483648"}, {-0.25, "-0.25"}};
  for (const auto& b : bad) {
    X(5, 1) = b.value;
    expect_throw_msg<std::invalid_argument>(
        [&] { prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}); },
        std::string("categorical column 1 holds ") + b.text + ", which is not a level code (a non-negative integer)");
  }
  X(5, 1) = 0.0;
  for (const std::vector<std::int32_t>& columns :
       {std::vector<std::int32_t>{3}, std::vector<std::int32_t>{-1}, std::vector<std::int32_t>{1, 1},
        std::vector<std::int32_t>{2, 1}}) {
    expect_throw_msg<std::invalid_argument>(
        [&] { prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, columns); },
        "categorical_features must be ascending distinct column indices of X");
  }
}

namespace {

/// One categorical column (column 0) of internal codes per row, its target and row weights: the
/// inputs of a node's categorical search over all its rows.
struct CodedColumn {
  FeatureLayout layout{{}, {}, {0}};
  CodeMatrix codes;
  Eigen::VectorXd target;
  Eigen::VectorXd weight;  ///< empty: unit weights
  std::vector<int> rows;

  CodedFeatures features() const {
    CodedFeatures f;
    f.layout = &layout;
    f.category_codes = &codes;
    return f;
  }
  const Eigen::VectorXd* weights() const { return weight.size() > 0 ? &weight : nullptr; }
  double w(int r) const { return weight.size() > 0 ? weight[r] : 1.0; }
};

/// `n` rows over `n_codes` codes (the last one the pool, kOtherLevels), one row in seven missing
/// when `missing`; each code's target has a mean of its own plus noise; weights in [0.5, 2) when
/// `weighted`.
CodedColumn random_column(int n, int n_codes, bool missing, bool weighted, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> means(static_cast<std::size_t>(n_codes));
  for (double& m : means) m = 2.0 * noise(gen);
  CodedColumn c;
  c.codes.resize(n, 1);
  c.target.resize(n);
  if (weighted) c.weight.resize(n);
  for (int r = 0; r < n; ++r) {
    const int k = static_cast<int>(gen() % static_cast<unsigned>(n_codes));
    const bool miss = missing && r % 7 == 3;
    c.codes(r, 0) = miss ? kMissingLevel : (k == n_codes - 1 ? kOtherLevels : static_cast<std::uint8_t>(k));
    c.target[r] = (miss ? 0.5 : means[static_cast<std::size_t>(k)]) + noise(gen);
    if (weighted) c.weight[r] = 0.5 + 1.5 * uniform(gen);
    c.rows.push_back(r);
  }
  return c;
}

/// Weighted sum of squared deviations from the weighted mean of the rows where `in(r)`.
template <class In>
double naive_sse(const CodedColumn& c, In in) {
  double W = 0.0, S = 0.0;
  for (const int r : c.rows) {
    if (in(r)) W += c.w(r), S += c.w(r) * c.target[r];
  }
  double sse = 0.0;
  for (const int r : c.rows) {
    if (in(r)) sse += c.w(r) * (c.target[r] - S / W) * (c.target[r] - S / W);
  }
  return sse;
}

/// True when row r goes left under `split`: its code in left_codes, a missing row by missing_left.
bool goes_left(const CodedColumn& c, const SplitCandidate& split, int r) {
  const unsigned code = c.codes(r, 0);
  return code == kMissingLevel ? split.missing_left : has_code(split.left_codes, code);
}

/// The variance gain of `split` over c's rows, from the sides' squared deviations.
double naive_gain(const CodedColumn& c, const SplitCandidate& split) {
  return naive_sse(c, [](int) { return true; }) - naive_sse(c, [&](int r) { return goes_left(c, split, r); }) -
         naive_sse(c, [&](int r) { return !goes_left(c, split, r); });
}

/// The codes of c's rows (the missing one included when present), ascending.
std::vector<unsigned> held_codes(const CodedColumn& c) {
  std::vector<unsigned> held;
  for (const int r : c.rows) held.push_back(c.codes(r, 0));
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

/// The best variance gain over every split of c's held codes (the missing one among them) into two
/// non-empty sets; with `singles`, only those that put one code against the others.
double exhaustive_best_gain(const CodedColumn& c, bool singles = false) {
  const std::vector<unsigned> held = held_codes(c);
  double best = -1.0;
  for (unsigned mask = 1; mask + 1 < (1u << held.size()); ++mask) {
    const unsigned rest = ((1u << held.size()) - 1) & ~mask;
    if (singles && __builtin_popcount(mask) != 1 && __builtin_popcount(rest) != 1) continue;
    SplitCandidate split;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const bool left = ((mask >> i) & 1u) != 0;
      if (held[i] == kMissingLevel) split.missing_left = left;
      else add_code(left ? split.left_codes : split.right_codes, held[i]);
    }
    best = std::max(best, naive_gain(c, split));
  }
  return best;
}

/// Codes of c's rows on each side of a categorical candidate (the missing one not counted).
std::pair<int, int> side_codes(const SplitCandidate& split, const CodedColumn& c) {
  int l = 0, r = 0;
  for (const unsigned code : held_codes(c)) {
    if (code == kMissingLevel) continue;
    l += has_code(split.left_codes, code) ? 1 : 0;
    r += has_code(split.right_codes, code) ? 1 : 0;
  }
  return {l, r};
}

/// The candidates the categorical search scores for c's rows under `rules` (a leaf of one row).
std::vector<ScoredSplit> categorical_candidates(const CodedColumn& c, const CategoryRules& rules) {
  return score_every_split(c.rows, c.features(), c.target, 2, 1, QUARNConfig{}, c.weights(), rules);
}

/// The unregularised search with an unsmoothed order.
CategoryRules plain_rules() {
  CategoryRules rules = CategoryRules::unregularised();
  rules.smoothing_rows = 0.0;
  return rules;
}

/// A random column's shape: its codes, whether it holds missing rows and weights.
struct ColumnCase {
  int n_codes;
  bool missing;
  bool weighted;
};

std::ostream& operator<<(std::ostream& os, const ColumnCase& c) {
  return os << c.n_codes << " codes" << (c.missing ? ", missing" : "") << (c.weighted ? ", weighted" : "");
}

class CategoricalSearch : public ::testing::TestWithParam<ColumnCase> {};

}  // namespace

// Under the variance gain with an unsmoothed order, the best prefix of the codes sorted by their
// means (the missing rows on either side) is the best of all partitions of the codes.
TEST_P(CategoricalSearch, UnregularisedFindsTheBestOfEveryPartition) {
  const ColumnCase& k = GetParam();
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const CodedColumn c = random_column(300, k.n_codes, k.missing, k.weighted, seed);
    const SplitCandidate best =
        find_categorical_split(c.rows, c.features(), c.target, 1, QUARNConfig{}, c.weights(), plain_rules());
    ASSERT_TRUE(best.valid);
    const double oracle = exhaustive_best_gain(c);
    EXPECT_NEAR(best.gain, oracle, 1e-9 * oracle) << "seed " << seed;
    EXPECT_NEAR(naive_gain(c, best), oracle, 1e-9 * oracle) << "the split's sets give its gain";
  }
}

// With L2 weight lambda (l2_rows times the mean weight) on the sides' means, every candidate's
// gain is d^2 (1/(Wl + lambda) + 1/(Wr + lambda)), d the left side's sum of w (t - node mean).
TEST_P(CategoricalSearch, L2ShrinksEveryGainTowardsTheNodesMean) {
  const ColumnCase& k = GetParam();
  const CodedColumn c = random_column(300, k.n_codes, k.missing, k.weighted, 11);
  CategoryRules rules = plain_rules();
  rules.l2_rows = 10.0;
  double W = 0.0, S = 0.0;
  for (const int r : c.rows) W += c.w(r), S += c.w(r) * c.target[r];
  const double lambda = 10.0 * W / static_cast<double>(c.rows.size());
  const auto scored = categorical_candidates(c, rules);
  ASSERT_FALSE(scored.empty());
  for (const ScoredSplit& s : scored) {
    double d = 0.0, Wl = 0.0;
    for (const int r : c.rows) {
      if (goes_left(c, s.split, r)) d += c.w(r) * (c.target[r] - S / W), Wl += c.w(r);
    }
    const double expected = d * d * (1.0 / (Wl + lambda) + 1.0 / (W - Wl + lambda));
    EXPECT_NEAR(s.split.gain, expected, 1e-9 * expected);
    EXPECT_LT(s.split.gain, naive_gain(c, s.split));
  }
}

// The shape rules keep exactly the unregularised candidates they allow (the best of those wins),
// and one code against the rest finds the best of the splits of one code off.
TEST_P(CategoricalSearch, ShapeRulesKeepTheCandidatesTheyAllow) {
  const ColumnCase& k = GetParam();
  const CodedColumn c = random_column(300, k.n_codes, k.missing, k.weighted, 5);
  const auto all = categorical_candidates(c, plain_rules());
  const struct {
    const char* name;
    void (*set)(CategoryRules&);
    bool (*allows)(const ScoredSplit&, const CodedColumn& c);
  } cases[] = {
      {"cap of 1", [](CategoryRules& r) { r.max_smaller_side = 1; },
       [](const ScoredSplit& s, const CodedColumn& c) {
         const auto [l, r] = side_codes(s.split, c);
         return std::min(l, r) <= 1;
       }},
      {"cap of 2", [](CategoryRules& r) { r.max_smaller_side = 2; },
       [](const ScoredSplit& s, const CodedColumn& c) {
         const auto [l, r] = side_codes(s.split, c);
         return std::min(l, r) <= 2;
       }},
      {"90 rows a side", [](CategoryRules& r) { r.min_side_rows = 90; },
       [](const ScoredSplit& s, const CodedColumn& c) {
         return s.n_left >= 90 && static_cast<std::int64_t>(c.rows.size()) - s.n_left >= 90;
       }},
  };
  for (const auto& rule : cases) {
    CategoryRules rules = plain_rules();
    rule.set(rules);
    std::vector<ScoredSplit> allowed;
    for (const ScoredSplit& s : all) {
      if (rule.allows(s, c)) allowed.push_back(s);
    }
    const auto kept = categorical_candidates(c, rules);
    ASSERT_EQ(kept.size(), allowed.size()) << rule.name;
    SplitCandidate best;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].split.gain, allowed[i].split.gain) << rule.name;
      EXPECT_EQ(kept[i].split.left_codes, allowed[i].split.left_codes) << rule.name;
      offer(best, allowed[i].split);
    }
    const SplitCandidate found =
        find_categorical_split(c.rows, c.features(), c.target, 1, QUARNConfig{}, c.weights(), rules);
    EXPECT_EQ(found.valid, best.valid) << rule.name;
    if (best.valid) {
      EXPECT_EQ(found.gain, best.gain) << rule.name;
    }
  }
  CategoryRules one_vs_rest = plain_rules();
  one_vs_rest.one_vs_rest_codes = 8;
  for (const ScoredSplit& s : categorical_candidates(c, one_vs_rest)) {
    const auto [l, r] = side_codes(s.split, c);
    EXPECT_TRUE(l == 1 || r == 0) << "one code left, or every code against the missing rows";
  }
  const SplitCandidate single =
      find_categorical_split(c.rows, c.features(), c.target, 1, QUARNConfig{}, c.weights(), one_vs_rest);
  if (!k.missing) {
    EXPECT_NEAR(single.gain, exhaustive_best_gain(c, true), 1e-9 * single.gain);
  }
}

// A code the node does not hold (a level its training rows never had) is in the set of the side
// whose held codes weigh more; the missing code is in neither, and no code in both.
TEST_P(CategoricalSearch, CodesTheNodeDoesNotHoldJoinTheHeavierSide) {
  const ColumnCase& k = GetParam();
  const CodedColumn c = random_column(300, k.n_codes, k.missing, k.weighted, 3);
  const std::vector<unsigned> held = held_codes(c);
  for (const ScoredSplit& s : categorical_candidates(c, CategoryRules{})) {
    double Wl = 0.0, Wr = 0.0;
    for (const int r : c.rows) {
      if (c.codes(r, 0) == kMissingLevel) continue;
      (has_code(s.split.left_codes, c.codes(r, 0)) ? Wl : Wr) += c.w(r);
    }
    for (unsigned code = 0; code < kCategoryCodes; ++code) {
      const bool l = has_code(s.split.left_codes, code), r = has_code(s.split.right_codes, code);
      EXPECT_FALSE(l && r) << code;
      if (code == kMissingLevel) {
        EXPECT_FALSE(l || r);
      } else if (!std::binary_search(held.begin(), held.end(), code)) {
        EXPECT_EQ(l, Wl >= Wr) << "code " << code << ", held weights " << Wl << " and " << Wr;
        EXPECT_EQ(r, Wl < Wr) << code;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, CategoricalSearch,
                         ::testing::Values(ColumnCase{2, false, false}, ColumnCase{3, true, false},
                                           ColumnCase{5, false, true}, ColumnCase{6, true, true},
                                           ColumnCase{8, true, false}));

// What the L2 weight does: 300 rows at -1 (codes 0-2), 300 at +1 (codes 3-5) and 12 rows at 9.5
// (code 6). Unpenalised, splitting off the 12 rows gains 1.28 times the halves' split; with the
// default weight of 10 rows on each side's mean they keep 0.73 of it, and the halves split.
TEST(CategoricalSearchPenalty, AFewExtremeRowsNoLongerSplitOffAlone) {
  CodedColumn c;
  c.codes.resize(612, 1);
  c.target.resize(612);
  for (int r = 0; r < 612; ++r) {
    const int code = r < 600 ? r / 100 : 6;
    c.codes(r, 0) = static_cast<std::uint8_t>(code);
    c.target[r] = code < 3 ? -1.0 : (code < 6 ? 1.0 : 9.5);
    c.rows.push_back(r);
  }
  const auto split_with = [&](const CategoryRules& rules) {
    return find_categorical_split(c.rows, c.features(), c.target, 1, QUARNConfig{}, nullptr, rules);
  };
  const SplitCandidate plain = split_with(CategoryRules::unregularised());
  EXPECT_EQ(side_codes(plain, c), std::make_pair(6, 1));
  EXPECT_TRUE(has_code(plain.right_codes, 6));
  const SplitCandidate penalised = split_with(CategoryRules{});
  EXPECT_EQ(side_codes(penalised, c), std::make_pair(3, 4));
  for (unsigned code = 0; code < 3; ++code) EXPECT_TRUE(has_code(penalised.left_codes, code));
  EXPECT_NEAR(penalised.gain / naive_gain(c, penalised), (1.0 / 310 + 1.0 / 322) / (1.0 / 300 + 1.0 / 312), 1e-12);
}
