// Selection methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "parallel/random.hpp"
#include "reduction/selection.hpp"
#include "split_mix_data.hpp"

namespace {

using quarn::centroid_fps;
using quarn::medoid_fps;
using quarn::stratified_select;
using quarn::variance_ordered;

using quarn_test::DataRng;
using quarn_test::normal_matrix;

std::vector<int> iota(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

double sqdist(const Eigen::MatrixXd& X, Eigen::Index a, Eigen::Index b) { return (X.row(a) - X.row(b)).squaredNorm(); }

/// Brute-force farthest-point reference (row-wise Eigen norms, a different code path).
std::vector<int> ref_fps(const Eigen::MatrixXd& X, int n_select, int s) {
  std::vector<int> out{s};
  std::vector<double> md(static_cast<std::size_t>(X.rows()));
  for (Eigen::Index i = 0; i < X.rows(); ++i) md[static_cast<std::size_t>(i)] = sqdist(X, i, s);
  while (static_cast<int>(out.size()) < n_select) {
    const auto c = static_cast<int>(std::max_element(md.begin(), md.end()) - md.begin());  // first max
    out.push_back(c);
    md[static_cast<std::size_t>(c)] = 0;
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      if (md[static_cast<std::size_t>(i)] != 0) md[static_cast<std::size_t>(i)] = std::min(md[static_cast<std::size_t>(i)], sqdist(X, i, c));
    }
  }
  return out;
}

TEST(Selection, NSelectEqualNReturnsAllRowsInOrder) {
  const Eigen::MatrixXd X = normal_matrix(9, 3, 1);
  EXPECT_EQ(centroid_fps(X, 9), iota(9));
  EXPECT_EQ(medoid_fps(X, 9), iota(9));
  EXPECT_EQ(variance_ordered(X, 9, 10), iota(9));
  EXPECT_EQ(stratified_select(X, 9, 5), iota(9));
  EXPECT_EQ(centroid_fps(X, 20), iota(9));
  EXPECT_EQ(stratified_select(X, 20, 5), iota(9));
  // n = 0, n_select = 0
  const Eigen::MatrixXd E(0, 3);
  EXPECT_TRUE(centroid_fps(E, 0).empty());
  EXPECT_TRUE(medoid_fps(E, 0).empty());
  EXPECT_TRUE(variance_ordered(E, 0, 10).empty());
  EXPECT_TRUE(stratified_select(E, 0, 1).empty());
}

TEST(Selection, CentroidFpsWorkedExample) {
  Eigen::MatrixXd X(4, 1);
  X << 0, 1, 2, 10;
  EXPECT_EQ(centroid_fps(X, 2), (std::vector<int>{2, 3}));
  EXPECT_EQ(centroid_fps(X, 3), (std::vector<int>{2, 3, 0}));
}

TEST(Selection, IdenticalRowsGiveDistinctIndices) {
  Eigen::MatrixXd X(4, 2);
  X.setConstant(1.5);
  // every distance is 0: the farthest unchosen row is the lowest unchosen index
  EXPECT_EQ(centroid_fps(X, 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(medoid_fps(X, 3), (std::vector<int>{0, 1, 2}));
}

TEST(Selection, DuplicatesAreNotPreferredOverDistinctRows) {
  Eigen::MatrixXd X(5, 1);
  X << 0, 0, 0, 5, 10;
  // centroid 3 -> start row 3 (value 5); then 0 (first of the rows at distance 25), then 4 (10)
  EXPECT_EQ(centroid_fps(X, 3), (std::vector<int>{3, 0, 4}));
  // all remaining rows duplicate chosen ones: the lowest unchosen index, never a repeat
  EXPECT_EQ(centroid_fps(X, 4), (std::vector<int>{3, 0, 4, 1}));
}

/// Direct reference that never repeats a row: each step takes, among the rows not yet chosen, the
/// first with the largest squared distance to its nearest chosen row.
std::vector<int> ref_fps_unchosen(const Eigen::MatrixXd& X, int n_select, int s) {
  std::vector<int> out{s};
  std::set<int> taken{s};
  while (static_cast<int>(out.size()) < n_select) {
    int best = -1;
    double best_d = -1.0;
    for (int i = 0; i < static_cast<int>(X.rows()); ++i) {
      if (taken.count(i) != 0) continue;
      double d = std::numeric_limits<double>::infinity();
      for (int c : out) d = std::min(d, sqdist(X, i, c));
      if (d > best_d) {
        best_d = d;
        best = i;
      }
    }
    out.push_back(best);
    taken.insert(best);
  }
  return out;
}

/// 12 distinct points, each repeated 10 times (row r is point r % 12).
Eigen::MatrixXd twelve_points_ten_times() {
  const Eigen::MatrixXd P = normal_matrix(12, 3, 17);
  Eigen::MatrixXd X(120, 3);
  for (int r = 0; r < 120; ++r) X.row(r) = P.row(r % 12);
  return X;
}

TEST(Selection, FpsPastTheDistinctPointsTakesUnchosenDuplicates) {
  const Eigen::MatrixXd X = twelve_points_ten_times();
  for (const bool medoid : {false, true}) {
    const std::vector<int> got = medoid ? medoid_fps(X, 60) : centroid_fps(X, 60);
    ASSERT_EQ(got.size(), 60u) << medoid;
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 60u) << medoid;
    // the 12 distinct points come first, then duplicates
    std::set<int> first_points;
    for (int i = 0; i < 12; ++i) first_points.insert(got[static_cast<std::size_t>(i)] % 12);
    EXPECT_EQ(first_points.size(), 12u) << medoid;
    EXPECT_EQ(got, ref_fps_unchosen(X, 60, got[0])) << medoid;
  }
  // one short of every row: still distinct
  const std::vector<int> all_but_one = centroid_fps(X, 119);
  EXPECT_EQ(std::set<int>(all_but_one.begin(), all_but_one.end()).size(), 119u);
}

TEST(Selection, ZeroColumns) {
  const Eigen::MatrixXd X(3, 0);
  EXPECT_EQ(centroid_fps(X, 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(medoid_fps(X, 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(variance_ordered(X, 2, 10), (std::vector<int>{0, 1}));
}

TEST(Selection, NSelectZeroAndNegative) {
  const Eigen::MatrixXd X = normal_matrix(5, 2, 2);
  EXPECT_EQ(centroid_fps(X, 0).size(), 1u);
  EXPECT_EQ(medoid_fps(X, 0).size(), 1u);
  EXPECT_TRUE(variance_ordered(X, 0, 10).empty());
  EXPECT_TRUE(stratified_select(X, 0, 3).empty());
  EXPECT_THROW(centroid_fps(X, -1), std::length_error);
  EXPECT_THROW(medoid_fps(X, -1), std::length_error);
  EXPECT_THROW(variance_ordered(X, -1, 10), std::length_error);
  EXPECT_THROW(stratified_select(X, -1, 3), std::length_error);
}

TEST(Selection, CentroidFpsMatchesBruteForce) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const Eigen::MatrixXd X = normal_matrix(60, 4, seed);
    const Eigen::RowVectorXd c = X.colwise().mean();
    Eigen::Index s;
    (X.rowwise() - c).rowwise().squaredNorm().minCoeff(&s);
    EXPECT_EQ(centroid_fps(X, 15), ref_fps(X, 15, static_cast<int>(s)));
  }
}

TEST(Selection, MedoidExactUpTo200Rows) {
  for (int n : {7, 50, 200}) {
    const Eigen::MatrixXd X = normal_matrix(n, 3, static_cast<std::uint64_t>(n));
    std::vector<double> S(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) S[static_cast<std::size_t>(i)] += std::sqrt(sqdist(X, i, j));
    const auto s = static_cast<int>(std::min_element(S.begin(), S.end()) - S.begin());
    const auto got = medoid_fps(X, 5);
    EXPECT_EQ(got, ref_fps(X, 5, s)) << n;
  }
}

/// Skewed 1-D data: a tight cluster near 0 (values i/1000) and a block at 100. The true medoid
/// lies inside the cluster's middle; the centroid lies between the two, so the candidate scheme
/// picks the median of the cluster's top rows instead.
Eigen::MatrixXd skewed(int n_low, int n_high) {
  Eigen::MatrixXd X(n_low + n_high, 1);
  for (int i = 0; i < n_low; ++i) X(i, 0) = i / 1000.0;
  for (int i = 0; i < n_high; ++i) X(n_low + i, 0) = 100.0 + i / 1000.0;
  return X;
}

TEST(Selection, MedoidSwitchesToCandidatesAbove200Rows) {
  // n = 200 (exact): the medoid is the overall median row (index 99 or 100 of the sorted data).
  const Eigen::MatrixXd X200 = skewed(150, 50);
  const int s200 = medoid_fps(X200, 1)[0];
  EXPECT_TRUE(s200 == 99 || s200 == 100) << s200;
  // n = 201: m = min(201, max(30, 14)) = 30 candidates = the 30 rows of the low cluster nearest
  // the centroid (~25): rows 121..150; their medians are 135 and 136.
  const Eigen::MatrixXd X201 = skewed(151, 50);
  const int s201 = medoid_fps(X201, 1)[0];
  EXPECT_TRUE(s201 == 135 || s201 == 136) << s201;
  // n = 1000: m = floor(sqrt(1000)) = 31 candidates: rows 719..749, unique median 734.
  const Eigen::MatrixXd X1000 = skewed(750, 250);
  EXPECT_EQ(medoid_fps(X1000, 1)[0], 734);
  // (31 consecutive candidates have a unique median; 30 or 32 would tie between two rows)
}

TEST(Selection, VarianceOrderedTwoRows) {
  Eigen::MatrixXd X(2, 2);
  X << 0, 0, 3, 4;
  EXPECT_EQ(variance_ordered(X, 1, 10), (std::vector<int>{0}));
}

/// Reference score with a full sort (equivalent to nth_element when rows are distinct).
std::vector<double> ref_scores(const Eigen::MatrixXd& X, int k) {
  const auto n = static_cast<int>(X.rows());
  const int kk = std::min(k, n - 1);
  std::vector<double> sc(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    std::vector<double> D;
    for (int i = 0; i < n; ++i) D.push_back(sqdist(X, j, i));
    std::sort(D.begin(), D.end());
    std::vector<double> t;
    for (double v : D) {
      if (static_cast<int>(t.size()) == kk) break;
      if (v > 1e-15) t.push_back(v);
    }
    const double l = static_cast<double>(t.size());
    const double mean = t.empty() ? 0.0 : std::accumulate(t.begin(), t.end(), 0.0) / l;
    double s = 0.0;
    for (double v : t) s += (std::sqrt(v) - mean) * (std::sqrt(v) - mean);
    sc[static_cast<std::size_t>(j)] = t.size() < 2 ? 0.0 : s / (l - 1);
  }
  return sc;
}

TEST(Selection, VarianceOrderedTakesHighestMixedScores) {
  for (std::uint64_t seed : {3, 4, 5}) {
    Eigen::MatrixXd X = normal_matrix(80, 3, seed);
    X.topRows(10) *= 4.0;  // an irregular region
    const std::vector<double> sc = ref_scores(X, 10);
    const std::vector<int> got = variance_ordered(X, 12, 10);
    ASSERT_EQ(got.size(), 12u);
    std::vector<int> order = iota(80);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sc[static_cast<std::size_t>(a)] > sc[static_cast<std::size_t>(b)]; });
    for (int i = 0; i < 12; ++i) {
      EXPECT_NEAR(sc[static_cast<std::size_t>(got[static_cast<std::size_t>(i)])], sc[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])], 1e-9 * (1 + sc[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])]));
    }
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 12u);
  }
}

TEST(Selection, VarianceOrderedKNeighboursCappedAtNMinusOne) {
  // n = 4, k = 10 -> kk = 3: every row uses all three other distances.
  Eigen::MatrixXd X(4, 1);
  X << 0, 1, 3, 10;
  const std::vector<double> sc = ref_scores(X, 10);
  std::vector<int> order = iota(4);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sc[static_cast<std::size_t>(a)] > sc[static_cast<std::size_t>(b)]; });
  EXPECT_EQ(variance_ordered(X, 2, 10), (std::vector<int>{order[0], order[1]}));
}

TEST(Selection, StratifiedIsSmallestKeysInAscendingOrder) {
  const Eigen::MatrixXd X = normal_matrix(30, 2, 6);
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    quarn::Pcg64 g(seed);
    std::vector<double> u(30);
    for (auto& v : u) v = quarn::uniform01(g);
    std::vector<int> order = iota(30);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return u[static_cast<std::size_t>(a)] < u[static_cast<std::size_t>(b)]; });
    order.resize(7);
    EXPECT_EQ(stratified_select(X, 7, seed), order);
    EXPECT_EQ(stratified_select(X, 7, seed), stratified_select(X, 7, seed));
    // matrix values are not used
    EXPECT_EQ(stratified_select(Eigen::MatrixXd::Zero(30, 5), 7, seed), order);
  }
}

TEST(Selection, StratifiedUniformOverSubsetsChiSquare) {
  // n = 6, n_select = 3: C(6,3) = 20 subsets, each with probability 1/20 under uniform sampling
  // without replacement. 20000 seeds -> expected 1000 per subset; chi-square with 19 degrees of
  // freedom. Critical value at the 0.999 level from SciPy:
  //   scipy.stats.chi2.ppf(0.999, 19) = 43.82019596451753
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(6, 1);
  std::map<int, int> counts;
  const int trials = 20000;
  for (int seed = 0; seed < trials; ++seed) {
    const std::vector<int> s = stratified_select(X, 3, static_cast<std::uint64_t>(seed) * 7919ULL + 13ULL);
    ASSERT_EQ(std::set<int>(s.begin(), s.end()).size(), 3u);  // without replacement
    int mask = 0;
    for (int i : s) mask |= 1 << i;
    ++counts[mask];
  }
  ASSERT_EQ(counts.size(), 20u);
  double stat = 0.0;
  for (const auto& [mask, c] : counts) stat += (c - 1000.0) * (c - 1000.0) / 1000.0;
  EXPECT_LT(stat, 43.82019596451753);
}

TEST(Selection, StratifiedRowInclusionAndFirstPickUniform) {
  // n = 30, n_select = 5 over 30000 consecutive seeds. The first returned row is uniform over 30
  // rows: chi-square with 29 degrees of freedom, scipy.stats.chi2.ppf(0.999, 29) = 58.301173489794905.
  // Inclusion counts (expected 5000 each) use the same bound; without replacement their
  // chi-square statistic is smaller than a multinomial one, so the bound is conservative.
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(30, 1);
  std::vector<int> first(30, 0), incl(30, 0);
  const int trials = 30000;
  for (int seed = 0; seed < trials; ++seed) {
    const std::vector<int> s = stratified_select(X, 5, static_cast<std::uint64_t>(seed));
    ++first[static_cast<std::size_t>(s[0])];
    for (int i : s) ++incl[static_cast<std::size_t>(i)];
  }
  double st_first = 0.0, st_incl = 0.0;
  for (int i = 0; i < 30; ++i) {
    st_first += (first[static_cast<std::size_t>(i)] - 1000.0) * (first[static_cast<std::size_t>(i)] - 1000.0) / 1000.0;
    st_incl += (incl[static_cast<std::size_t>(i)] - 5000.0) * (incl[static_cast<std::size_t>(i)] - 5000.0) / 5000.0;
  }
  EXPECT_LT(st_first, 58.301173489794905);
  EXPECT_LT(st_incl, 58.301173489794905);
}

}  // namespace
