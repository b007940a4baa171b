// Binner: rank-quantile edges, two-valued detection, 8-bit codes, thresholds.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/binner.hpp"
#include "partitioner_fixtures.hpp"

using quarn::Binner;
using quarn::CodeMatrix;
using quarn_test::expect_throw_msg;

namespace {

// Builds a one-column matrix with one row per listed value, in list order, so each test can write
// its feature inline.
Eigen::MatrixXd col(std::initializer_list<double> values) {
  Eigen::MatrixXd X(static_cast<Eigen::Index>(values.size()), 1);
  Eigen::Index i = 0;
  for (double v : values) X(i++, 0) = v;
  return X;
}

// Widens the stored 8-bit codes of column j to int, so that they compare directly with the literal
// int lists in the tests.
std::vector<int> codes_of(const CodeMatrix& C, Eigen::Index j) {
  std::vector<int> out;
  for (Eigen::Index i = 0; i < C.rows(); ++i) out.push_back(C(i, j));
  return out;
}

// Reference edges straight from the written rule: sort, rank r_i = round(i/k * (n-1)), dedup.
std::vector<double> ref_edges(std::vector<double> v, int n_bins) {
  // Sorting makes v.front() and v.back() the column's minimum and maximum, which the lines below
  // rely on; v must not be empty.
  std::sort(v.begin(), v.end());
  std::vector<double> distinct = v;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // One or two distinct values skip the quantiles: the edges are the minimum and maximum, and a
  // constant column gives the same value twice, as in {3, 3}.
  if (distinct.size() <= 2) return {v.front(), v.back()};
  const int n = static_cast<int>(v.size());
  // No more intervals than distinct values. The ranks below still index the full sorted column
  // with its repeats, so ties can make several ranks land on one value.
  const int k = std::min(static_cast<int>(distinct.size()), n_bins);
  std::vector<double> out;
  for (int i = 0; i <= k; ++i) {
    // The cast comes first so that i / k is not integer division. For {1, 2, 3}, n = 3 and k = 3:
    // i / 3 * 2 gives 0, 0.67, 1.33 and 2, hence ranks 0, 1, 1, 2 and, after dropping the repeat,
    // edges 1, 2, 3.
    const int r = static_cast<int>(std::round(static_cast<double>(i) / k * (n - 1)));
    const double e = v[static_cast<std::size_t>(r)];
    // Closer than 1e-15 times the column's magnitude (capped at 1) is one edge.
    const double magnitude = std::max(std::abs(v.front()), std::abs(v.back()));
    // The tolerance shrinks with columns smaller than 1, so a column spanning 1e-16 keeps its
    // edges; a fixed 1e-15 would merge them all.
    if (out.empty() || e > out.back() + 1e-15 * std::min(1.0, magnitude)) out.push_back(e);
  }
  // The first and last ranks pick the minimum and maximum, so a single edge is left only when the
  // whole column lies within the tolerance. Two edges are needed to form a bin.
  if (out.size() < 2) out = {distinct.front(), distinct.back()};
  return out;
}

}  // namespace

TEST(Binner, DefaultsUnfitted) {
  Binner b;
  EXPECT_EQ(b.n_bins, 32);
  EXPECT_FALSE(b.fitted);
  expect_throw_msg<std::runtime_error>([&] { (void)b.transform(col({1.0})); }, "Binner not fitted");
  expect_throw_msg<std::runtime_error>([&] { (void)b.get_threshold(0, 0); }, "Binner not fitted");
}

TEST(Binner, ZeroOneColumn) {
  Binner b;
  const std::vector<bool> flags = b.fit(col({0, 1, 1, 0, 1}), 32);
  EXPECT_EQ(flags, std::vector<bool>{true});
  EXPECT_EQ(b.is_binary, flags);
  EXPECT_EQ(b.edges[0], (std::vector<double>{0.0, 1.0}));
  // The cut is the midpoint (0 + 1) / 2 and only values strictly above it get code 1, so 0.5
  // itself is coded 0.
  EXPECT_EQ(codes_of(b.transform(col({0.0, 1.0, 0.4, 0.5, 0.6})), 0), (std::vector<int>{0, 1, 0, 0, 1}));
  EXPECT_EQ(b.get_threshold(0, 0), 0.5);
}

TEST(Binner, ConstantColumn) {
  Binner b;
  b.fit(col({3.0, 3.0, 3.0}), 32);
  EXPECT_TRUE(b.is_binary[0]);
  EXPECT_EQ(b.edges[0], (std::vector<double>{3.0, 3.0}));
  // Both edges are 3, so the midpoint is 3 too: the training value and anything below it get 0,
  // while a new larger value still gets 1.
  EXPECT_EQ(codes_of(b.transform(col({3.0, 2.0, -1e9, 3.5})), 0), (std::vector<int>{0, 0, 0, 1}));
}

TEST(Binner, OneTwoThree) {
  Binner b;
  b.fit(col({1, 2, 3}), 32);
  EXPECT_FALSE(b.is_binary[0]);
  EXPECT_EQ(b.edges[0], (std::vector<double>{1, 2, 3}));
  // Three edges make two bins. The maximum, 3, sits on the last edge and is held in the last bin,
  // code 1, instead of opening a third.
  EXPECT_EQ(codes_of(b.transform(col({1, 2, 3})), 0), (std::vector<int>{0, 1, 1}));
}

TEST(Binner, TiesCollapseToOneBin) {
  Binner b;
  b.fit(col({1, 1, 1, 1, 2, 3}), 32);
  EXPECT_FALSE(b.is_binary[0]);
  // Three distinct values give k = 3 over n = 6 rows: ranks 0, 2, 3 and 5 read 1, 1, 1 and 3, so 2
  // is never an edge.
  EXPECT_EQ(b.edges[0], (std::vector<double>{1, 3}));
  // With three distinct values the column is not two-valued, so the midpoint rule does not apply;
  // under it, 3 would be coded 1.
  EXPECT_EQ(codes_of(b.transform(col({1, 1, 1, 1, 2, 3})), 0), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

TEST(Binner, OutOfRangeValuesAndInteriorEdges) {
  Binner b;
  b.fit(col({1, 2, 3, 4, 5}), 4);
  // n = 5, k = 4: ranks round(i/4 * 4) = 0..4 -> edges 1..5, four bins.
  ASSERT_EQ(b.edges[0], (std::vector<double>{1, 2, 3, 4, 5}));
  // Below the first edge -> 0; an interior edge goes to the bin above it; at/above the last -> 3.
  EXPECT_EQ(codes_of(b.transform(col({-100, 1, 1.5, 2, 3.999, 4, 5, 1e300})), 0),
            (std::vector<int>{0, 0, 0, 1, 2, 3, 3, 3}));
}

TEST(Binner, ThousandDistinctValues) {
  Eigen::MatrixXd X = quarn_test::random_normal(1000, 1, 21);
  Binner b;
  b.fit(X, 32);
  ASSERT_EQ(b.edges[0].size(), 33u);
  EXPECT_EQ(b.edges[0].front(), X.minCoeff());
  EXPECT_EQ(b.edges[0].back(), X.maxCoeff());
  const CodeMatrix C = b.transform(X);
  std::vector<int> counts(32, 0);
  for (Eigen::Index i = 0; i < 1000; ++i) {
    // Stops the test before an out-of-range code could index past the end of counts.
    ASSERT_LT(C(i, 0), 32);
    ++counts[C(i, 0)];
  }
  // Neighbouring ranks are 999 / 32 = 31.2 apart before rounding, so a bin holds 31 or 32 rows,
  // the last one also taking the maximum. The bounds leave one row of slack on each side.
  for (int c : counts) {
    EXPECT_GE(c, 30);
    EXPECT_LE(c, 33);
  }
}

TEST(Binner, EdgesMatchWrittenRuleOnRandomColumns) {
  quarn_test::TestRng rng(77);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 2 + rng.below(300);
    const int n_bins = 2 + rng.below(60);
    // One level makes the second column constant and two make it at most two-valued, so the random
    // trials reach the midpoint rule as well as the quantiles.
    const int levels = 1 + rng.below(80);
    Eigen::MatrixXd X(n, 3);
    for (int i = 0; i < n; ++i) {
      X(i, 0) = rng.normal();
      X(i, 1) = static_cast<double>(rng.below(levels));  // ties, possibly two-valued or constant
      X(i, 2) = rng.uniform() < 0.8 ? 0.0 : rng.normal();  // heavy point mass
    }
    Binner b;
    const std::vector<bool> flags = b.fit(X, n_bins);
    EXPECT_EQ(flags, b.is_binary);
    const CodeMatrix C = b.transform(X);
    for (Eigen::Index j = 0; j < 3; ++j) {
      // The pointer range is valid because MatrixXd is column-major, so the n values of a column
      // are contiguous.
      std::vector<double> v(X.col(j).data(), X.col(j).data() + n);
      EXPECT_EQ(b.edges[static_cast<std::size_t>(j)], ref_edges(v, n_bins)) << trial << " " << j;
      const auto& e = b.edges[static_cast<std::size_t>(j)];
      EXPECT_GE(e.size(), 2u);
      EXPECT_LE(e.size(), static_cast<std::size_t>(n_bins) + 1);
      for (int i = 0; i < n; ++i) {
        const double x = X(i, j);
        int expected;
        if (b.is_binary[static_cast<std::size_t>(j)]) {
          expected = x > (e[0] + e[1]) / 2 ? 1 : 0;
        } else {
          // Starting at -1 turns the count of edges at or below x into the index of the last such
          // edge. With edges 1 to 5, x = 2 gives 1, x = 5 gives 4 and is clamped to bin 3, and x =
          // -100 gives -1 and is clamped to 0.
          expected = -1;
          for (double edge : e) expected += edge <= x ? 1 : 0;
          expected = std::clamp(expected, 0, static_cast<int>(e.size()) - 2);
        }
        ASSERT_EQ(C(i, j), expected) << trial << " " << j << " " << i;
      }
    }
  }
}

TEST(Binner, ScaleOfAColumnChangesNoCode) {
  // Multiplying a column by a positive factor keeps the order of its values, so rank quantiles
  // must code every row alike at any scale: a column spanning 1e-16 is not constant.
  quarn_test::TestRng rng(5);
  Eigen::MatrixXd X(300, 2);
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    X(i, 0) = rng.normal();
    X(i, 1) = 3.0 + rng.uniform();  // away from 0: the magnitude is not the spread
  }
  Binner unit;
  unit.fit(X, 32);
  const CodeMatrix expected = unit.transform(X);
  for (const double scale : {1e-300, 1e-16, 1e-8, 1e8, 1e16, 1e300}) {
    const Eigen::MatrixXd Xs = X * scale;
    Binner b;
    b.fit(Xs, 32);
    // Only the number of edges is compared, since the edge values themselves scale with the
    // column.
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(b.edges[j].size(), unit.edges[j].size()) << scale << " " << j;
    EXPECT_TRUE((b.transform(Xs).array() == expected.array()).all()) << scale;
  }
}

TEST(Binner, GetThreshold) {
  Binner b;
  b.fit(col({1, 2, 3, 4, 5}), 4);
  // A threshold is the midpoint of its bin's two edges: bin 0 spans 1 to 2, bin 3 spans 4 to 5.
  // Five edges make four bins, so index 4 is already out of range.
  EXPECT_EQ(b.get_threshold(0, 0), 1.5);
  EXPECT_EQ(b.get_threshold(0, 3), 4.5);
  expect_throw_msg<std::out_of_range>([&] { (void)b.get_threshold(0, 4); }, "bin out of range");
  expect_throw_msg<std::out_of_range>([&] { (void)b.get_threshold(0, -1); }, "bin out of range");
  expect_throw_msg<std::out_of_range>([&] { (void)b.get_threshold(1, 0); }, "feature out of range");
  expect_throw_msg<std::out_of_range>([&] { (void)b.get_threshold(-1, 0); }, "feature out of range");
}

TEST(Binner, BinCountLimitsKeepState) {
  Binner b;
  expect_throw_msg<std::invalid_argument>([&] { b.fit(col({1, 2, 3}), 1); }, "n_bins must be >= 2");
  EXPECT_FALSE(b.fitted);
  EXPECT_EQ(b.n_bins, 32);
  EXPECT_TRUE(b.edges.empty());
  expect_throw_msg<std::invalid_argument>([&] { b.fit(col({1, 2, 3}), 257); }, "n_bins must be <= 256");
  EXPECT_FALSE(b.fitted);

  b.fit(col({1, 2, 3, 4}), 3);
  const Binner before = b;
  // The refused fit gets different data from the successful one, so a partial overwrite of the
  // edges would show in the comparisons below.
  expect_throw_msg<std::invalid_argument>([&] { b.fit(col({7, 8, 9}), 0); }, "n_bins must be >= 2");
  EXPECT_EQ(b.n_bins, 3);
  EXPECT_EQ(b.edges, before.edges);
  EXPECT_EQ(b.is_binary, before.is_binary);
}

TEST(Binner, TwoHundredFiftySixBinsFitEightBits) {
  Eigen::MatrixXd X(2000, 1);
  for (Eigen::Index i = 0; i < 2000; ++i) X(i, 0) = static_cast<double>(i);
  Binner b;
  b.fit(X, 256);
  ASSERT_EQ(b.edges[0].size(), 257u);
  const CodeMatrix C = b.transform(X);
  EXPECT_EQ(C(0, 0), 0);
  // 1999 equals the last of the 257 edges. Without the clamp to the last bin its code would be
  // 256, which does not fit in eight bits.
  EXPECT_EQ(C(1999, 0), 255);
  EXPECT_EQ(C.maxCoeff(), 255);
}

TEST(Binner, ColumnCountChecked) {
  Binner b;
  b.fit(Eigen::MatrixXd::Random(10, 2), 8);
  expect_throw_msg<std::invalid_argument>([&] { (void)b.transform(Eigen::MatrixXd::Zero(3, 3)); },
                                          "X has 3 columns but the model was fitted with 2");
}

TEST(Binner, CodesAreRowMajor) {
  Eigen::MatrixXd X(4, 3);
  // The comma initialiser fills row by row, so the first sample is 0, 10, 100.
  X << 0, 10, 100, 1, 11, 101, 2, 12, 102, 3, 13, 103;
  Binner b;
  b.fit(X, 4);
  const CodeMatrix C = b.transform(X);
  static_assert(CodeMatrix::IsRowMajor, "codes are row-major");
  // All codes of one sample are contiguous.
  for (Eigen::Index i = 0; i < 4; ++i)
    for (Eigen::Index j = 0; j < 3; ++j) EXPECT_EQ(C.data()[i * 3 + j], C(i, j));
}
