// Split search: histogram-based continuous search and two-valued search under both
// criteria, hand-computed fixtures, and a deliberately naive sort-based reference on random data
// (rows missing a position included); exact ties across threads and between missing sides.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/thread_pool.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree.hpp"
#include "naive_impurity.hpp"
#include "partitioner_fixtures.hpp"
#include "vector_literals.hpp"

using namespace quarn;

namespace {

QUARNConfig criterion(int c) {
  QUARNConfig cfg;
  cfg.split_criterion = c;
  return cfg;
}

std::vector<int> iota_rows(int n) {
  std::vector<int> r(static_cast<std::size_t>(n));
  std::iota(r.begin(), r.end(), 0);
  return r;
}

CodeMatrix one_code_column(std::initializer_list<int> codes) {
  CodeMatrix C(static_cast<Eigen::Index>(codes.size()), 1);
  Eigen::Index i = 0;
  for (int c : codes) C(i++, 0) = static_cast<std::uint8_t>(c);
  return C;
}

using quarn_test::naive_bin_dispersion;
using quarn_test::naive_sse_two_pass;
using quarn_test::continuous_columns;
using quarn_test::two_valued_columns;
using quarn_test::vec;

Eigen::VectorXd edges_n(int entries) {
  Eigen::VectorXd e(entries);
  for (int i = 0; i < entries; ++i) e[i] = 10.0 * i;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Naive reference: for every continuous position, sort the node's rows by code, and for every
// boundary b (codes 0..b left) compute the impurity of each side directly from its rows.
// ---------------------------------------------------------------------------------------------

double naive_sse(const std::vector<double>& t) {
  // Same algebraic form as the production code (q - s^2 / k); sums taken row by row.
  double s = 0.0;
  double q = 0.0;
  for (double v : t) {
    s += v;
    q += v * v;
  }
  return t.empty() ? 0.0 : q - s * s / static_cast<double>(t.size());
}

struct NaiveResult {
  bool valid = false;
  int feature = -1;
  int bin = -1;
  double threshold = 0.0;
  double gain = -1.0;
  std::vector<std::vector<double>> all_gains;  // [position][b], NaN when not admissible
};

NaiveResult naive_continuous(const std::vector<int>& rows, const CodeMatrix& codes, const std::vector<int>& feats,
                             const Eigen::VectorXd& target, const std::vector<Eigen::VectorXd>& edges, int L,
                             int crit, bool two_pass) {
  NaiveResult res;
  const int n = static_cast<int>(rows.size());
  std::vector<int> tbin(target.size(), 0);
  if (crit == 1) {
    if (n < 2) return res;
    double lo = target[rows[0]];
    double hi = lo;
    for (int r : rows) {
      lo = std::min(lo, target[r]);
      hi = std::max(hi, target[r]);
    }
    if (hi - lo < 1e-10) return res;
    for (int r : rows) tbin[r] = std::min(31, static_cast<int>(std::trunc((target[r] - lo) / (hi - lo) * 32.0)));
  }
  for (std::size_t c = 0; c < feats.size(); ++c) {
    res.all_gains.emplace_back();
    std::vector<int> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](int a, int b) { return codes(a, static_cast<Eigen::Index>(c)) < codes(b, static_cast<Eigen::Index>(c)); });
    const int e = static_cast<int>(edges[c].size());
    for (int b = 0; b <= e - 3; ++b) {
      std::vector<double> lt;
      std::vector<double> rt;
      std::vector<int> lb;
      std::vector<int> rb;
      for (int r : sorted) {
        const bool left = codes(r, static_cast<Eigen::Index>(c)) <= b;
        (left ? lt : rt).push_back(target[r]);
        (left ? lb : rb).push_back(tbin[r]);
      }
      const int nl = static_cast<int>(lt.size());
      if (nl < L || n - nl < L) {
        res.all_gains.back().push_back(std::nan(""));
        continue;
      }
      double gain = 0.0;
      if (nl > 0 && nl < n) {
        std::vector<double> all = lt;
        all.insert(all.end(), rt.begin(), rt.end());
        std::vector<int> allb = lb;
        allb.insert(allb.end(), rb.begin(), rb.end());
        if (crit == 1) {
          gain = naive_bin_dispersion(allb) - naive_bin_dispersion(lb) - naive_bin_dispersion(rb);
        } else if (two_pass) {
          gain = naive_sse_two_pass(all) - naive_sse_two_pass(lt) - naive_sse_two_pass(rt);
        } else {
          gain = naive_sse(all) - naive_sse(lt) - naive_sse(rt);
        }
      }
      res.all_gains.back().push_back(gain);
      if (gain > res.gain) {
        res.valid = true;
        res.gain = gain;
        res.feature = feats[c];
        res.bin = b;
        res.threshold = edges[c][b + 1];
      }
    }
  }
  return res;
}

double naive_sad(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double m = v[v.size() / 2];
  double s = 0.0;
  for (double x : v) s += std::abs(x - m);
  return s;
}

struct NaiveBinary {
  bool valid = false;
  int feature = -1;
  double gain = -1.0;
};

NaiveBinary naive_binary(const std::vector<int>& rows, const Eigen::MatrixXd& X, const std::vector<int>& feats,
                         const Eigen::VectorXd& target, int crit) {
  NaiveBinary res;
  std::vector<double> all;
  for (int r : rows) all.push_back(target[r]);
  for (int f : feats) {
    std::vector<double> lt;
    std::vector<double> rt;
    for (int r : rows) (X(r, f) <= 0.0 ? lt : rt).push_back(target[r]);
    double gain;
    if (crit == 1) {
      if (lt.empty() || rt.empty()) continue;
      gain = naive_sad(all) - naive_sad(lt) - naive_sad(rt);
    } else {
      gain = (lt.empty() || rt.empty()) ? 0.0 : naive_sse(all) - naive_sse(lt) - naive_sse(rt);
    }
    if (gain > res.gain) {
      res.valid = true;
      res.gain = gain;
      res.feature = f;
    }
  }
  return res;
}

struct RandomNode {
  CodeMatrix codes;
  std::vector<int> feats;
  std::vector<Eigen::VectorXd> edges;
  Eigen::VectorXd target;
  std::vector<int> rows;
  int n_bins;
};

// Random codes per position, edges with e entries where codes stay below e - 1 (as with the
// binner); targets either integers (exact arithmetic) or real.
RandomNode random_node(quarn_test::TestRng& rng, bool integer_target) {
  RandomNode nd;
  const int n_total = 20 + rng.below(400);
  const int n_cont = 1 + rng.below(5);
  nd.n_bins = 2 + rng.below(40);
  nd.codes = CodeMatrix(n_total, n_cont);
  for (int c = 0; c < n_cont; ++c) {
    nd.feats.push_back(3 * c + rng.below(3));
    // Bins actually used by this position: between 1 and n_bins.
    const int bins = 1 + rng.below(nd.n_bins);
    nd.edges.push_back(edges_n(bins + 1));
    for (int i = 0; i < n_total; ++i) nd.codes(i, c) = static_cast<std::uint8_t>(rng.below(bins));
  }
  nd.target.resize(n_total);
  for (int i = 0; i < n_total; ++i) {
    nd.target[i] = integer_target ? static_cast<double>(rng.below(7)) - 3.0 : rng.normal() * 5.0 + 2.0;
  }
  for (int i = 0; i < n_total; ++i)
    if (rng.uniform() < 0.7) nd.rows.push_back(i);
  return nd;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Hand-computed fixtures
// ------------------------------------------------------------------------------------------------

TEST(SplitSearch, WorkedExampleVariance) {
  const CodeMatrix codes = one_code_column({0, 1, 2, 3});
  const std::vector<Eigen::VectorXd> edges{vec({0, 1, 2, 3, 4})};
  const SplitCandidate s = find_continuous_split(iota_rows(4), continuous_columns(codes, {0}, edges), vec({0, 0, 1, 1}),
                                                 4, 1, criterion(0));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.feature, 0);
  EXPECT_EQ(s.bin, 1);
  EXPECT_DOUBLE_EQ(s.gain, 1.0);
  EXPECT_EQ(s.threshold, edges[0][2]);
  EXPECT_FALSE(s.binary_split);
  // The individual candidates: 1/3, 1, 1/3 (checked through the naive reference).
  const NaiveResult nr = naive_continuous(iota_rows(4), codes, {0}, vec({0, 0, 1, 1}), edges, 1, 0, true);
  EXPECT_NEAR(nr.all_gains[0][0], 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(nr.all_gains[0][1], 1.0, 1e-15);
  EXPECT_NEAR(nr.all_gains[0][2], 1.0 / 3.0, 1e-15);
}

TEST(SplitSearch, WorkedExampleAbsDeviation) {
  const CodeMatrix codes = one_code_column({0, 1, 2, 3});
  const std::vector<Eigen::VectorXd> edges{vec({0, 1, 2, 3, 4})};
  const SplitCandidate s = find_continuous_split(iota_rows(4), continuous_columns(codes, {0}, edges), vec({0, 1, 2, 3}),
                                                 4, 1, criterion(1));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.bin, 1);      // first two rows left
  EXPECT_EQ(s.gain, 22.0);  // D_P 42 - 10 - 10
  EXPECT_EQ(s.threshold, 2.0);
  // Bins 0, 10, 21, 31: the other candidates score 42 - 0 - 21 = 21 and 42 - 21 - 0 = 21.
  const NaiveResult nr = naive_continuous(iota_rows(4), codes, {0}, vec({0, 1, 2, 3}), edges, 1, 1, false);
  EXPECT_EQ(nr.all_gains[0], (std::vector<double>{21.0, 22.0, 21.0}));
}

TEST(SplitSearch, AbsDeviationTargetBinBoundaries) {
  // tmin 0, range 1: 0.5 falls in bin 16 and 1.0 in bin 31. Bins 0, 16, 31: parent median 16,
  // D_P = 31; b = 0 scores 31 - 0 - 15 = 16 and b = 1 scores 31 - 16 - 0 = 15. (With 0.5 in bin 15
  // the order would flip.)
  const SplitCandidate s = find_continuous_split(iota_rows(3),
                                                 continuous_columns(one_code_column({0, 1, 2}), {0}, {edges_n(4)}),
                                                 vec({0.0, 0.5, 1.0}), 3, 1, criterion(1));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.bin, 0);
  EXPECT_EQ(s.gain, 16.0);
}

TEST(SplitSearch, AbsDeviationConstantTargetInvalid) {
  const SplitCandidate s = find_continuous_split(iota_rows(4),
                                                 continuous_columns(one_code_column({0, 1, 2, 3}), {0}, {edges_n(5)}),
                                                 vec({2, 2, 2, 2}), 4, 1, criterion(1));
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.gain, -1.0);
  // Fewer than two rows: not valid either.
  EXPECT_FALSE(find_continuous_split({1}, continuous_columns(one_code_column({0, 1, 2, 3}), {0}, {edges_n(5)}),
                                     vec({0, 1, 2, 3}), 4, 0, criterion(1))
                   .valid);
}

TEST(SplitSearch, EmptyFeatureListsGiveInitialCandidate) {
  for (int crit : {0, 1}) {
    const SplitCandidate a =
        find_continuous_split(iota_rows(4), continuous_columns(CodeMatrix(4, 0), {}, {}), vec({0, 1, 2, 3}), 32, 1,
                              criterion(crit));
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(a.feature, -1);
    EXPECT_EQ(a.gain, -1.0);
    EXPECT_EQ(a.bin, -1);
    const SplitCandidate b =
        find_binary_split(iota_rows(4), Eigen::MatrixXd::Zero(4, 2), FeatureLayout({}, {}), vec({0, 1, 2, 3}),
                          criterion(crit));
    EXPECT_FALSE(b.valid);
    EXPECT_EQ(b.feature, -1);
  }
}

TEST(SplitSearch, SingleBinOffersNoCandidate) {
  for (int crit : {0, 1}) {
    const SplitCandidate s = find_continuous_split(iota_rows(4), continuous_columns(
        one_code_column({0, 0, 0, 0}), {0}, {vec({0.0, 1.0})}), vec({0, 1, 2, 3}), 32, 1, criterion(crit));
    EXPECT_FALSE(s.valid);
  }
}

TEST(SplitSearch, ThirtyTwoBinsOfferThirtyOneBoundaries) {
  // One row per code 0..31; a large target on code 31 makes "codes 0..30 left" the best split.
  const int n = 32;
  CodeMatrix codes(n, 1);
  Eigen::VectorXd t = Eigen::VectorXd::Zero(n);
  for (int i = 0; i < n; ++i) codes(i, 0) = static_cast<std::uint8_t>(i);
  t[31] = 100.0;
  const std::vector<Eigen::VectorXd> edges{edges_n(33)};
  const SplitCandidate s = find_continuous_split(iota_rows(n), continuous_columns(codes, {0}, edges), t, 32, 1,
                                                 criterion(0));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.bin, 30);
  EXPECT_EQ(s.threshold, edges[0][31]);
  // With L = 0 the all-left split would be admissible if it were offered; it is not.
  const NaiveResult nr = naive_continuous(iota_rows(n), codes, {0}, t, edges, 0, 0, false);
  EXPECT_EQ(nr.all_gains[0].size(), 31u);
  const SplitCandidate s0 = find_continuous_split(iota_rows(n), continuous_columns(codes, {0}, edges), t, 32, 0,
                                                  criterion(0));
  EXPECT_EQ(s0.bin, 30);
}

TEST(SplitSearch, MinLeafSkipsBestCandidate) {
  // Targets 10, 0, 0, 0, 0: the best split isolates row 0 (1 row on the left).
  const CodeMatrix codes = one_code_column({0, 1, 2, 3, 4});
  const Eigen::VectorXd t = vec({10, 0, 0, 0, 0});
  const std::vector<Eigen::VectorXd> edges{edges_n(6)};
  const SplitCandidate l1 = find_continuous_split(iota_rows(5), continuous_columns(codes, {0}, edges), t, 8, 1,
                                                  criterion(0));
  EXPECT_EQ(l1.bin, 0);
  const SplitCandidate l2 = find_continuous_split(iota_rows(5), continuous_columns(codes, {0}, edges), t, 8, 2,
                                                  criterion(0));
  ASSERT_TRUE(l2.valid);
  EXPECT_EQ(l2.bin, 1);
  const SplitCandidate l3 = find_continuous_split(iota_rows(5), continuous_columns(codes, {0}, edges), t, 8, 3,
                                                  criterion(0));
  EXPECT_FALSE(l3.valid);
}

TEST(SplitSearch, TieBreaksEarliestCandidate) {
  // Same feature: targets 0, 5, 5, 0 give equal gains at b = 0 and b = 2; b = 0 wins.
  const std::vector<Eigen::VectorXd> edges{edges_n(5)};
  for (int crit : {0, 1}) {
    const SplitCandidate s = find_continuous_split(iota_rows(4),
                                                   continuous_columns(one_code_column({0, 1, 2, 3}), {0}, edges),
                                                   vec({0, 5, 5, 0}), 4, 1, criterion(crit));
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.bin, 0) << crit;
  }
  // Two identical code columns: the earlier position (reported by its feature index) wins.
  CodeMatrix two(4, 2);
  two << 0, 0, 1, 1, 2, 2, 3, 3;
  const std::vector<Eigen::VectorXd> edges2{edges_n(5), edges_n(5)};
  for (int crit : {0, 1}) {
    const SplitCandidate s =
        find_continuous_split(iota_rows(4), continuous_columns(two, {7, 2}, edges2), vec({0, 0, 1, 1}), 4, 1,
                              criterion(crit));
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.feature, 7) << crit;
  }
  // Two identical binary columns.
  Eigen::MatrixXd X(4, 3);
  X << -1, 5, -1, -1, 5, -1, 1, 5, 1, 1, 5, 1;
  for (int crit : {0, 1}) {
    const SplitCandidate b = find_binary_split(iota_rows(4), X, FeatureLayout({}, {2, 0}), vec({0, 0, 1, 3}),
                                               criterion(crit));
    ASSERT_TRUE(b.valid);
    EXPECT_EQ(b.feature, 2) << crit;
    EXPECT_TRUE(b.binary_split);
    EXPECT_EQ(b.threshold, 0.0);
  }
}

TEST(SplitSearch, BinaryVariance) {
  Eigen::MatrixXd X(4, 2);
  X << 0.0, 1, -1.0, 1, 2.0, 1, 3.0, 1;  // col 0: rows 0, 1 left (<= 0); col 1: all right
  const SplitCandidate s = find_binary_split(iota_rows(4), X, FeatureLayout({}, {1, 0}), vec({0, 0, 1, 1}),
                                             criterion(0));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.feature, 0);
  EXPECT_DOUBLE_EQ(s.gain, 1.0);
  // A feature with every row on one side scores 0 and is still a valid candidate.
  const SplitCandidate one = find_binary_split(iota_rows(4), X, FeatureLayout({}, {1}), vec({0, 0, 1, 1}),
                                               criterion(0));
  ASSERT_TRUE(one.valid);
  EXPECT_EQ(one.gain, 0.0);
  EXPECT_EQ(one.feature, 1);
}

TEST(SplitSearch, BinaryAbsDeviation) {
  Eigen::MatrixXd X(4, 2);
  X << -1, 1, -1, 1, 1, 1, 1, 1;
  // SAD([1, 2, 3, 10]) = 10 around the rank-2 value 3; left [1, 2] -> 1; right [3, 10] -> 7.
  const SplitCandidate s = find_binary_split(iota_rows(4), X, FeatureLayout({}, {0}), vec({1, 2, 3, 10}), criterion(1));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.gain, 2.0);
  EXPECT_EQ(naive_sad({1, 2, 3, 10}), 10.0);
  // A feature with an empty side is skipped: nothing valid.
  const SplitCandidate none = find_binary_split(iota_rows(4), X, FeatureLayout({}, {1}), vec({1, 2, 3, 10}),
                                                criterion(1));
  EXPECT_FALSE(none.valid);
  // Criterion 1 applies no minimum leaf size: a one-row side is accepted.
  Eigen::MatrixXd Y(4, 1);
  Y << -1, 1, 1, 1;
  EXPECT_TRUE(find_binary_split(iota_rows(4), Y, FeatureLayout({}, {0}), vec({100, 2, 3, 4}), criterion(1)).valid);
}

TEST(SplitSearch, UnknownCriterionActsAsVariance) {
  const CodeMatrix codes = one_code_column({0, 1, 2, 3});
  const SplitCandidate a = find_continuous_split(iota_rows(4), continuous_columns(codes, {0}, {edges_n(5)}),
                                                 vec({0, 0, 1, 3}), 4, 1, criterion(0));
  const SplitCandidate b = find_continuous_split(iota_rows(4), continuous_columns(codes, {0}, {edges_n(5)}),
                                                 vec({0, 0, 1, 3}), 4, 1, criterion(5));
  EXPECT_EQ(a.bin, b.bin);
  EXPECT_EQ(a.gain, b.gain);
}

// ------------------------------------------------------------------------------------------------
// Histogram search against the naive reference on random data
// ------------------------------------------------------------------------------------------------

TEST(SplitSearchReference, IntegerTargetsMatchExactly) {
  // Integer targets make every sum exact, so gains and tie-breaks must agree bit for bit.
  quarn_test::TestRng rng(2024);
  for (int trial = 0; trial < 300; ++trial) {
    const RandomNode nd = random_node(rng, true);
    const int L = rng.below(12);
    for (int crit : {0, 1}) {
      const SplitCandidate s = find_continuous_split(nd.rows, continuous_columns(nd.codes, nd.feats, nd.edges),
                                                     nd.target, nd.n_bins, L, criterion(crit));
      const NaiveResult nr = naive_continuous(nd.rows, nd.codes, nd.feats, nd.target, nd.edges, L, crit, false);
      ASSERT_EQ(s.valid, nr.valid) << trial << " crit " << crit;
      if (!s.valid) continue;
      EXPECT_EQ(s.feature, nr.feature) << trial;
      EXPECT_EQ(s.bin, nr.bin) << trial;
      EXPECT_EQ(s.threshold, nr.threshold) << trial;
      EXPECT_EQ(s.gain, nr.gain) << trial;
    }
  }
}

TEST(SplitSearchReference, RealTargetsMatchWithinRounding) {
  quarn_test::TestRng rng(99);
  for (int trial = 0; trial < 300; ++trial) {
    const RandomNode nd = random_node(rng, false);
    const int L = rng.below(12);
    for (int crit : {0, 1}) {
      const SplitCandidate s = find_continuous_split(nd.rows, continuous_columns(nd.codes, nd.feats, nd.edges),
                                                     nd.target, nd.n_bins, L, criterion(crit));
      // Two-pass deviations: an independent way of computing the same impurity.
      const NaiveResult nr = naive_continuous(nd.rows, nd.codes, nd.feats, nd.target, nd.edges, L, crit, true);
      ASSERT_EQ(s.valid, nr.valid) << trial;
      if (!s.valid) continue;
      const double tol = 1e-9 * (1.0 + std::abs(nr.gain));
      EXPECT_NEAR(s.gain, nr.gain, tol) << trial;
      // The chosen candidate is (up to rounding) optimal according to the reference.
      std::size_t pos = 0;
      while (nd.feats[pos] != s.feature) ++pos;
      EXPECT_NEAR(nr.all_gains[pos][static_cast<std::size_t>(s.bin)], nr.gain, tol) << trial;
      EXPECT_EQ(s.threshold, nd.edges[pos][s.bin + 1]);
      if (crit == 1) {  // integer-valued dispersions: exact
        EXPECT_EQ(s.feature, nr.feature);
        EXPECT_EQ(s.bin, nr.bin);
      }
    }
  }
}

TEST(SplitSearchReference, BinarySearchMatches) {
  quarn_test::TestRng rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 5 + rng.below(200);
    const int d = 1 + rng.below(6);
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j) {
      const double p = rng.uniform();
      for (int i = 0; i < n; ++i) X(i, j) = rng.uniform() < p ? -0.7 : 1.3;
    }
    const bool integer = trial % 2 == 0;
    Eigen::VectorXd t(n);
    for (int i = 0; i < n; ++i) t[i] = integer ? static_cast<double>(rng.below(5)) : rng.normal();
    std::vector<int> rows;
    for (int i = 0; i < n; ++i)
      if (rng.uniform() < 0.8) rows.push_back(i);
    std::vector<int> feats;
    for (int j = 0; j < d; ++j) feats.push_back(j);
    for (int crit : {0, 1}) {
      const SplitCandidate s = find_binary_split(rows, X, FeatureLayout({}, feats), t, criterion(crit));
      const NaiveBinary nb = naive_binary(rows, X, feats, t, crit);
      ASSERT_EQ(s.valid, nb.valid) << trial;
      if (!s.valid) continue;
      const double tol = 1e-9 * (1 + std::abs(nb.gain));
      EXPECT_NEAR(s.gain, nb.gain, tol) << trial;
      // The chosen feature is optimal according to the reference (up to rounding: with real
      // targets two features with the same split may differ in the last bits).
      EXPECT_NEAR(naive_binary(rows, X, {s.feature}, t, crit).gain, nb.gain, tol) << trial;
      if (integer) {
        EXPECT_EQ(s.feature, nb.feature) << trial;
      }
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Missing rows in the continuous search, against a brute force over every candidate
// ------------------------------------------------------------------------------------------------

namespace {

/// The continuous candidate a brute force finds (NaN-free fields compared exactly).
struct NaiveMissingResult {
  bool valid = false;
  int feature = -1;
  int bin = -1;
  double threshold = 0.0;
  bool missing_left = false;
  double gain = -1.0;
};

/// Every candidate of every position scored from the rows of its two sides, the missing ones
/// included where they go: per boundary b (observed codes 0..b left) the missing rows right, then
/// left; after the last boundary every observed row left and the missing ones right (threshold
/// +infinity, bin 254). Each side must hold at least L rows, an empty side scores 0, the first of
/// equal gains is kept. A row misses position c when its code there is 255 and the position's
/// split values stop below that code (with 256 bins a complete column uses code 255 for its last
/// bin). Under absolute deviation the target bins span the range of all the node's rows.
NaiveMissingResult naive_continuous_with_missing(const std::vector<int>& rows, const CodeMatrix& codes,
                                                 const std::vector<int>& feats, const Eigen::VectorXd& target,
                                                 const std::vector<Eigen::VectorXd>& edges, int n_bins, int L,
                                                 int crit) {
  NaiveMissingResult res;
  const std::size_t n = rows.size();
  std::vector<int> tbin(static_cast<std::size_t>(target.size()), 0);
  if (crit == 1) {
    if (n < 2) return res;
    double lo = target[rows[0]];
    double hi = lo;
    for (int r : rows) {
      lo = std::min(lo, target[r]);
      hi = std::max(hi, target[r]);
    }
    if (hi - lo < 1e-10) return res;
    for (int r : rows) tbin[r] = std::min(31, static_cast<int>(std::trunc((target[r] - lo) / (hi - lo) * 32.0)));
  }
  const auto impurity = [&](const std::vector<int>& side) {
    if (crit == 1) {
      std::vector<int> bins;
      for (int r : side) bins.push_back(tbin[r]);
      return naive_bin_dispersion(bins);
    }
    std::vector<double> values;
    for (int r : side) values.push_back(target[r]);
    return naive_sse(values);
  };
  const double parent = impurity(rows);
  const auto consider = [&](const std::vector<int>& left, const std::vector<int>& right, int feature, int bin,
                            double threshold, bool missing_left) {
    if (static_cast<int>(left.size()) < L || static_cast<int>(right.size()) < L) return;
    const double gain = left.empty() || right.empty() ? 0.0 : parent - impurity(left) - impurity(right);
    if (gain > res.gain) res = {true, feature, bin, threshold, missing_left, gain};
  };
  const auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const int last_slot = std::max(n_bins, 1);  // codes above it never fit a slot
  for (std::size_t c = 0; c < feats.size(); ++c) {
    const auto e = static_cast<int>(edges[c].size());
    const bool marks_missing = e <= 256;
    std::vector<int> observed;
    std::vector<int> missing;
    for (int r : rows) {
      const int code = codes(r, static_cast<Eigen::Index>(c));
      (code == kMissingCode && marks_missing ? missing : observed).push_back(r);
    }
    if (e < 3) continue;
    for (int b = 0; b <= std::min(e - 3, last_slot); ++b) {
      std::vector<int> left;
      std::vector<int> right;
      for (int r : observed) (codes(r, static_cast<Eigen::Index>(c)) <= b ? left : right).push_back(r);
      const double threshold = edges[c][b + 1];
      consider(left, join(right, missing), feats[c], b, threshold, false);
      if (!missing.empty()) consider(join(left, missing), right, feats[c], b, threshold, true);
    }
    if (!missing.empty()) {
      consider(observed, missing, feats[c], kMissingCode - 1, std::numeric_limits<double>::infinity(), false);
    }
  }
  return res;
}

/// A node whose positions miss some rows (code 255): integer targets, so every sum is exact.
/// n_bins is small, 255 or 256; at 256 bins a position without missing rows may use all 256
/// codes, 255 among them.
RandomNode random_node_with_missing(quarn_test::TestRng& rng) {
  RandomNode nd;
  const int n_total = 20 + rng.below(300);
  const int n_cont = 1 + rng.below(4);
  const int kind = rng.below(4);
  nd.n_bins = kind == 0 ? 255 : kind == 1 ? 256 : 2 + rng.below(30);
  nd.codes = CodeMatrix(n_total, n_cont);
  for (int c = 0; c < n_cont; ++c) {
    nd.feats.push_back(2 * c + rng.below(2));
    const double p_missing = rng.below(4) == 0 ? 0.0 : 0.05 + 0.5 * rng.uniform();
    const int max_bins = p_missing == 0.0 && nd.n_bins == 256 ? 256 : std::min(nd.n_bins, kMaxBinsWithMissing);
    const int bins = rng.below(3) == 0 ? max_bins : 1 + rng.below(std::min(max_bins, 12));
    nd.edges.push_back(edges_n(bins + 1));
    for (int i = 0; i < n_total; ++i) {
      nd.codes(i, c) = static_cast<std::uint8_t>(rng.uniform() < p_missing ? kMissingCode : rng.below(bins));
    }
  }
  nd.target.resize(n_total);
  for (int i = 0; i < n_total; ++i) nd.target[i] = static_cast<double>(rng.below(9)) - 4.0;
  for (int i = 0; i < n_total; ++i) {
    if (rng.uniform() < 0.8) nd.rows.push_back(i);
  }
  return nd;
}

}  // namespace

TEST(SplitSearchReference, MissingRowsOnEitherSideMatchABruteForceExactly) {
  // The minimum leaf is drawn around the count of rows missing one of the positions, where
  // counting a side with or without its missing rows decides whether a candidate may win.
  quarn_test::TestRng rng(77);
  int with_missing_left = 0;
  int observed_against_missing = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const RandomNode nd = random_node_with_missing(rng);
    const auto c = static_cast<Eigen::Index>(rng.below(static_cast<int>(nd.feats.size())));
    int n_missing = 0;
    for (int r : nd.rows) n_missing += nd.codes(r, c) == kMissingCode ? 1 : 0;
    const int L = std::max(0, n_missing - 1 + rng.below(3) + (rng.below(4) == 0 ? rng.below(20) : 0));
    for (int crit : {0, 1}) {
      const SplitCandidate s =
          find_continuous_split(nd.rows, continuous_columns(nd.codes, nd.feats, nd.edges), nd.target, nd.n_bins, L,
                                criterion(crit));
      const NaiveMissingResult nr =
          naive_continuous_with_missing(nd.rows, nd.codes, nd.feats, nd.target, nd.edges, nd.n_bins, L, crit);
      ASSERT_EQ(s.valid, nr.valid) << "trial " << trial << ", criterion " << crit << ", L " << L;
      if (!s.valid) continue;
      EXPECT_EQ(s.feature, nr.feature) << "trial " << trial << ", criterion " << crit;
      EXPECT_EQ(s.bin, nr.bin) << "trial " << trial << ", criterion " << crit;
      EXPECT_EQ(s.threshold, nr.threshold) << "trial " << trial << ", criterion " << crit;
      EXPECT_EQ(s.missing_left, nr.missing_left) << "trial " << trial << ", criterion " << crit;
      EXPECT_EQ(s.gain, nr.gain) << "trial " << trial << ", criterion " << crit;
      with_missing_left += s.missing_left ? 1 : 0;
      observed_against_missing += std::isinf(s.threshold) ? 1 : 0;
    }
  }
  // Both ways of placing the missing rows won somewhere.
  EXPECT_GT(with_missing_left, 20);
  EXPECT_GT(observed_against_missing, 5);
}

// ------------------------------------------------------------------------------------------------
// Exact ties: across the runs of a parallel search, and between the sides of the missing rows
// ------------------------------------------------------------------------------------------------

TEST(SplitSearchThreads, EqualPositionsInDifferentRunsKeepTheFirst) {
  // Two positions with the same codes score every boundary alike. The sequential scan keeps the
  // first; on a pool each run holds one position, and comparing the runs' winners must keep the
  // earlier run's on an equal gain, or the split (and every later one) depends on the threads.
  quarn_test::TestRng rng(31);
  const int n = 20000;  // rows times positions above the size that goes parallel
  CodeMatrix codes(n, 2);
  Eigen::VectorXd target(n);
  for (int i = 0; i < n; ++i) {
    codes(i, 0) = codes(i, 1) = static_cast<std::uint8_t>(rng.below(16));
    target[i] = static_cast<double>(codes(i, 0) / 4) + rng.normal();
  }
  const std::vector<Eigen::VectorXd> edges{edges_n(17), edges_n(17)};
  ThreadPool pool(2);
  for (int crit : {0, 1}) {
    const SplitCandidate one =
        find_continuous_split(iota_rows(n), continuous_columns(codes, {3, 5}, edges), target, 16, 10, criterion(crit),
                              nullptr);
    const SplitCandidate two =
        find_continuous_split(iota_rows(n), continuous_columns(codes, {3, 5}, edges), target, 16, 10, criterion(crit),
                              &pool);
    ASSERT_TRUE(one.valid);
    EXPECT_EQ(one.feature, 3) << "criterion " << crit;
    EXPECT_EQ(two.feature, one.feature) << "criterion " << crit;
    EXPECT_EQ(two.bin, one.bin) << "criterion " << crit;
    EXPECT_EQ(two.gain, one.gain) << "criterion " << crit;
    EXPECT_EQ(two.threshold, one.threshold) << "criterion " << crit;
  }
}

TEST(SplitSearchMissing, TwoValuedTieKeepsTheMissingRowsRight) {
  // Left {0, 0}, right {2, 2}, missing {1, 1}: the missing rows gain exactly as much on either
  // side, under both criteria. The search with them on the right comes first, and the other side
  // wins only on a strictly larger gain, so they stay right.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Eigen::VectorXd target = vec({0, 0, 2, 2, 1, 1});
  Eigen::MatrixXd X_z(6, 1);
  X_z << -1.0, -1.0, 1.0, 1.0, nan, nan;
  CodeMatrix flags(6, 1);
  for (int i = 0; i < 6; ++i) flags(i, 0) = static_cast<std::uint8_t>(i < 2 ? 1 : i < 4 ? 0 : 2);
  Eigen::MatrixXd as_right = X_z;
  as_right.bottomRows(2).setConstant(1.0);
  Eigen::MatrixXd as_left = X_z;
  as_left.bottomRows(2).setConstant(-1.0);
  for (int crit : {0, 1}) {
    // The fixture is a tie: the complete data with the missing rows put on either side gain alike.
    const SplitCandidate right = find_binary_split(iota_rows(6), as_right, FeatureLayout({}, {0}), target,
                                                   criterion(crit));
    const SplitCandidate left = find_binary_split(iota_rows(6), as_left, FeatureLayout({}, {0}), target,
                                                  criterion(crit));
    ASSERT_TRUE(right.valid && left.valid);
    ASSERT_GT(right.gain, 0.0);
    ASSERT_EQ(right.gain, left.gain) << "criterion " << crit;
    for (const SplitCandidate& s : {find_binary_split(iota_rows(6), X_z, FeatureLayout({}, {0}), target,
                                                      criterion(crit)),
                                    find_binary_split_by_flags(iota_rows(6), two_valued_columns(flags, {0}), target,
                                                               criterion(crit))}) {
      ASSERT_TRUE(s.valid);
      EXPECT_EQ(s.gain, right.gain) << "criterion " << crit;
      EXPECT_FALSE(s.missing_left) << "criterion " << crit;
    }
  }
}
