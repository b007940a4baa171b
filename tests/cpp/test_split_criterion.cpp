// Split criteria: each criterion's impurity against a naive oracle, additivity of its statistics
// (per-slot sums added up give the node's), unit weights against no weights bit for bit, the
// absolute-deviation criterion's node range and target bins, and the selection from the config.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/split_criterion.hpp"
#include "naive_impurity.hpp"
#include "vector_literals.hpp"

using namespace quarn;
using quarn_test::naive_bin_dispersion;
using quarn_test::naive_sse_two_pass;
using quarn_test::vec;

namespace {

std::vector<int> iota_rows(int n) {
  std::vector<int> r(static_cast<std::size_t>(n));
  std::iota(r.begin(), r.end(), 0);
  return r;
}

/// Sum of absolute deviations from the value of rank floor(m / 2) of a sorted copy.
double sorted_sad(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double pivot = v[v.size() / 2];
  double s = 0.0;
  for (double x : v) s += std::abs(x - pivot);
  return s;
}

/// Dispersion of a histogram from its expanded list of bins.
double expanded_dispersion(const std::array<std::int64_t, kTargetBins>& h) {
  std::vector<int> bins;
  for (int b = 0; b < kTargetBins; ++b) bins.insert(bins.end(), static_cast<std::size_t>(h[static_cast<std::size_t>(b)]), b);
  return naive_bin_dispersion(bins);
}

Eigen::VectorXd random_target(int n, unsigned seed, bool integers) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 3.0);
  Eigen::VectorXd t(n);
  for (int i = 0; i < n; ++i) t[i] = integers ? std::round(normal(gen)) : normal(gen);
  return t;
}

}  // namespace

// Variance: the impurity of summed row terms is the sum of squared deviations from the mean, with
// and without weights (integer weights act as repeated rows).
TEST(VarianceCriterion, ImpurityIsSumOfSquaredDeviations) {
  const Eigen::VectorXd t = random_target(40, 3, false);
  const UnitWeights unit;
  const VarianceCriterion<UnitWeights> crit(t, unit);
  VarianceCriterion<UnitWeights>::Stats s;
  std::vector<double> values;
  for (int r = 0; r < 40; ++r) {
    VarianceCriterion<UnitWeights>::add(s, crit.term(r, 1.0));
    values.push_back(t[r]);
  }
  EXPECT_NEAR(crit.impurity(s, 40, 40.0), naive_sse_two_pass(values), 1e-9 * naive_sse_two_pass(values));

  Eigen::VectorXd w(40);
  for (int r = 0; r < 40; ++r) w[r] = static_cast<double>(r % 3);
  const SampleWeights sw{w};
  const VarianceCriterion<SampleWeights> wcrit(t, sw);
  VarianceCriterion<SampleWeights>::Stats ws;
  std::vector<double> repeated;
  for (int r = 0; r < 40; ++r) {
    VarianceCriterion<SampleWeights>::add(ws, wcrit.term(r, w[r]));
    repeated.insert(repeated.end(), static_cast<std::size_t>(w[r]), t[r]);
  }
  EXPECT_NEAR(wcrit.impurity(ws, 40, w.sum()), naive_sse_two_pass(repeated), 1e-9 * naive_sse_two_pass(repeated));
}

// Absolute deviation: the dispersion of a histogram equals the one of its expanded bins, and a
// histogram of integer weights scores as the same counts do, bit for bit (the median rules
// floor((N + 1) / 2) and "half the weight" must meet in the same bin for odd and even totals).
class HistogramDispersion : public ::testing::TestWithParam<std::vector<std::pair<int, int>>> {};

TEST_P(HistogramDispersion, CountsWeightsAndExpandedBinsAgree) {
  std::array<std::int64_t, kTargetBins> counts{};
  std::array<double, kTargetBins> weights{};
  std::int64_t n = 0;
  for (const auto& [bin, k] : GetParam()) {
    counts[static_cast<std::size_t>(bin)] += k;
    weights[static_cast<std::size_t>(bin)] += k;
    n += k;
  }
  const double d = hist_dispersion(counts.data(), n);
  EXPECT_EQ(d, expanded_dispersion(counts));
  EXPECT_EQ(weighted_hist_dispersion(weights.data(), static_cast<double>(n)), d);
}

INSTANTIATE_TEST_SUITE_P(
    Histograms, HistogramDispersion,
    ::testing::Values(std::vector<std::pair<int, int>>{{0, 1}},                     // one row
                      std::vector<std::pair<int, int>>{{0, 1}, {31, 1}},            // even total: lower bin
                      std::vector<std::pair<int, int>>{{0, 2}, {5, 1}, {31, 2}},    // odd total: middle
                      std::vector<std::pair<int, int>>{{3, 4}, {4, 4}},             // median at a bin edge
                      std::vector<std::pair<int, int>>{{1, 7}, {20, 2}, {30, 9}}),  // skewed
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The exact absolute deviation of the two-valued search: from the upper middle value, weighted
// with unit weights exactly as unweighted, with integer weights as repeated values.
TEST(AbsoluteDeviation, SadAgainstSortedMedianAndWeights) {
  for (const int m : {1, 2, 7, 30}) {
    const Eigen::VectorXd t = random_target(m, 11u + static_cast<unsigned>(m), false);
    std::vector<double> v(t.data(), t.data() + m);
    std::vector<std::pair<double, double>> unit;
    std::vector<std::pair<double, double>> integer;
    std::vector<double> repeated;
    for (int i = 0; i < m; ++i) {
      unit.emplace_back(t[i], 1.0);
      const double w = 1.0 + i % 3;
      integer.emplace_back(t[i], w);
      repeated.insert(repeated.end(), static_cast<std::size_t>(w), t[i]);
    }
    std::vector<double> copy = v;
    const double expected = sad(copy);
    EXPECT_NEAR(expected, sorted_sad(v), 1e-12 * (1.0 + expected)) << m;
    EXPECT_EQ(sad(unit), expected) << m;
    const double rep = sorted_sad(repeated);
    EXPECT_NEAR(sad(integer), rep, 1e-12 * (1.0 + rep)) << m;
  }
}

// Statistics are additive: per-slot sums added up give the node's, and the node minus the left
// gives the right side's own sums (exact on integer targets, where no rounding occurs).
template <class Criterion>
void expect_additive(const Eigen::VectorXd& t) {
  const UnitWeights w;
  Criterion crit(t, w);
  const std::vector<int> rows = iota_rows(static_cast<int>(t.size()));
  ASSERT_TRUE(crit.start_node(rows));
  constexpr int kSlots = 5;
  std::vector<typename Criterion::BinStats> slot(kSlots, typename Criterion::BinStats{});
  typename Criterion::Stats node{};
  for (const int r : rows) {
    const auto term = crit.term(r, 1.0);
    Criterion::add(node, term);
    Criterion::add(slot[static_cast<std::size_t>(r % kSlots)], term);
  }
  typename Criterion::Stats left{};
  for (int k = 0; k < 2; ++k) Criterion::add(left, slot[static_cast<std::size_t>(k)]);
  typename Criterion::Stats right{};
  for (int k = 2; k < kSlots; ++k) Criterion::add(right, slot[static_cast<std::size_t>(k)]);
  const std::int64_t n = t.size();
  const std::int64_t nl = (n + 4) / 5 + (n + 3) / 5;
  const auto l = static_cast<double>(nl);
  const auto r = static_cast<double>(n - nl);
  EXPECT_EQ(crit.impurity(Criterion::minus(node, left), n - nl, r), crit.impurity(right, n - nl, r));
  EXPECT_EQ(crit.impurity(Criterion::plus(left, right), n, l + r), crit.impurity(node, n, l + r));
}

TEST(SplitCriterion, StatisticsAreAdditive) {
  const Eigen::VectorXd t = random_target(53, 5, true);
  expect_additive<VarianceCriterion<UnitWeights>>(t);
  expect_additive<AbsDeviationCriterion<UnitWeights>>(t);
}

// The absolute-deviation criterion bins the target over the range of the rows that take part: a
// row of weight 0 neither stretches the range nor makes a node of one row splittable.
TEST(AbsDeviationCriterion, NodeRangeFromRowsThatTakePart) {
  const Eigen::VectorXd t = vec({0.0, 1.0, 2.0, 100.0});
  const Eigen::VectorXd w = vec({1.0, 1.0, 1.0, 0.0});
  const SampleWeights sw{w};
  AbsDeviationCriterion<SampleWeights> crit(t, sw);
  ASSERT_TRUE(crit.start_node(iota_rows(4)));
  EXPECT_EQ(crit.term(0, 1.0).bin, 0);
  EXPECT_EQ(crit.term(1, 1.0).bin, 16);
  EXPECT_EQ(crit.term(2, 1.0).bin, kTargetBins - 1);  // the maximum maps to the last bin, not 32
  EXPECT_EQ(crit.term(1, 0.5).unit, 0.5);

  EXPECT_FALSE(crit.start_node({2, 3}));  // one row of positive weight
  const Eigen::VectorXd flat = vec({4.0, 4.0, 4.0});
  const UnitWeights unit;
  AbsDeviationCriterion<UnitWeights> constant(flat, unit);
  EXPECT_FALSE(constant.start_node(iota_rows(3)));
  EXPECT_EQ(constant.term(0, 1.0).unit, 1);
}

// A two-valued split with an empty side scores 0 under variance (a candidate the tree's minimum
// leaf discards later) and offers no candidate under absolute deviation.
TEST(SplitCriterion, OneSidedTwoValuedSplit) {
  const Eigen::VectorXd t = vec({1.0, 2.0, 4.0});
  const UnitWeights w;
  const std::vector<int> rows = iota_rows(3);
  const VarianceCriterion<UnitWeights> var(t, w);
  VarianceCriterion<UnitWeights>::SidePair v(var, rows);
  const AbsDeviationCriterion<UnitWeights> abs(t, w);
  AbsDeviationCriterion<UnitWeights>::SidePair a(abs, rows);
  for (const int r : rows) {
    v.add_row(r, true);
    a.add_row(r, true);
  }
  double gain = -1.0;
  ASSERT_TRUE(v.gain(gain));
  EXPECT_EQ(gain, 0.0);
  EXPECT_FALSE(a.gain(gain));

  // Rows 0 and 1 left: variance 14/3 - 0.5 - 0, absolute deviation 3 - 1 - 0.
  v.clear();
  a.clear();
  for (const int r : rows) {
    v.add_row(r, r < 2);
    a.add_row(r, r < 2);
  }
  ASSERT_TRUE(v.gain(gain));
  EXPECT_NEAR(gain, 14.0 / 3.0 - 0.5, 1e-12);
  ASSERT_TRUE(a.gain(gain));
  EXPECT_EQ(gain, 2.0);
}

// split_criterion 1 selects absolute deviation; every other stored value acts as variance.
class CriterionSelection : public ::testing::TestWithParam<std::pair<std::int32_t, bool>> {};

TEST_P(CriterionSelection, FromConfig) {
  QUARNConfig cfg;
  cfg.split_criterion = GetParam().first;
  const Eigen::VectorXd t = vec({0.0, 1.0});
  const bool abs = visit_criterion(cfg, t, UnitWeights{}, [](const auto& crit) {
    return std::is_same_v<std::decay_t<decltype(crit)>, AbsDeviationCriterion<UnitWeights>>;
  });
  EXPECT_EQ(abs, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Values, CriterionSelection,
                         ::testing::Values(std::make_pair(0, false), std::make_pair(1, true), std::make_pair(2, false),
                                           std::make_pair(-1, false)));
