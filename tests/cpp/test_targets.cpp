// Synthetic targets: zscore, pairwise, sum, sign-disagreement, outcome blending.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/thread_pool.hpp"
#include "partitioner/targets.hpp"
#include "partitioner_fixtures.hpp"
#include "vector_literals.hpp"

using namespace quarn;

namespace {

using quarn_test::vec;

// Loop-based reference zscore (population std, floor 1e-8 -> 1).
Eigen::VectorXd ref_zscore(const Eigen::VectorXd& v) {
  const double n = static_cast<double>(v.size());
  double s = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s += v[i];
  const double mean = s / n;
  double ss = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) ss += (v[i] - mean) * (v[i] - mean);
  double sd = std::sqrt(ss / n);
  if (sd < 1e-8) sd = 1.0;
  Eigen::VectorXd out(v.size());
  for (Eigen::Index i = 0; i < v.size(); ++i) out[i] = (v[i] - mean) / sd;
  return out;
}

// The 5 x 3 standardised matrix of the NumPy cross-check (values printed by NumPy for
// (X - X.mean(0)) / X.std(0) of the whitener test's matrix).
Eigen::MatrixXd numpy_z() {
  Eigen::MatrixXd Z(5, 3);
  Z << -0.44761105989080946, -0.7726674092862558, -0.4999999999999983,
       0.15494228996220336, 0.19316685232156394, -0.4999999999999983,
       -1.222322509701826, 1.5453348185725115, 2.0000000000000018,
       -0.2754529599328058, 0.3863337046431279, -0.4999999999999983,
       1.790444239563238, -1.3521679662509476, -0.4999999999999983;
  return Z;
}

// zscore over the observed (non-NaN) entries of v, 0 at the missing ones; all zeros when none is
// observed.
Eigen::VectorXd ref_zscore_observed(const Eigen::VectorXd& v) {
  std::vector<Eigen::Index> seen;
  for (Eigen::Index i = 0; i < v.size(); ++i)
    if (!std::isnan(v[i])) seen.push_back(i);
  Eigen::VectorXd out = Eigen::VectorXd::Zero(v.size());
  if (seen.empty()) return out;
  Eigen::VectorXd observed(static_cast<Eigen::Index>(seen.size()));
  for (std::size_t k = 0; k < seen.size(); ++k) observed[static_cast<Eigen::Index>(k)] = v[seen[k]];
  const Eigen::VectorXd z = ref_zscore(observed);
  for (std::size_t k = 0; k < seen.size(); ++k) out[seen[k]] = z[static_cast<Eigen::Index>(k)];
  return out;
}

// The pairwise target by its definition, one column pair at a time (O(n d^2) scalar work): the
// naive reference of the matrix-product computation.
Eigen::VectorXd reference_pairwise_target(const Eigen::MatrixXd& X) {
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(X.rows());
  for (Eigen::Index i = 0; i < X.cols(); ++i)
    for (Eigen::Index j = i + 1; j < X.cols(); ++j) acc += ref_zscore_observed(X.col(i).cwiseProduct(X.col(j)));
  return X.rows() == 0 ? acc : ref_zscore(acc);
}

// Columns mixed by a fixed lower-triangular matrix: neighbouring columns correlate, as real
// features do, so the pairs' product means are not all near 0.
Eigen::MatrixXd correlated_normal(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
  Eigen::MatrixXd X = quarn_test::random_normal(n, d, seed);
  for (Eigen::Index j = 1; j < d; ++j) X.col(j) += 0.8 * X.col(j - 1);
  return X;
}

// Each column centred on the mean and divided by the population deviation of its observed
// entries (the whitener's standard mode); constant columns become 0.
Eigen::MatrixXd standardised(Eigen::MatrixXd X) {
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const Eigen::VectorXd z = ref_zscore_observed(X.col(j));
    for (Eigen::Index i = 0; i < X.rows(); ++i)
      if (!std::isnan(X(i, j))) X(i, j) = z[i];
  }
  return X;
}

// X with each entry missing (NaN) with probability `share`, drawn from `seed`.
Eigen::MatrixXd with_missing(Eigen::MatrixXd X, double share, std::uint64_t seed) {
  quarn_test::TestRng rng(seed);
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    for (Eigen::Index i = 0; i < X.rows(); ++i)
      if (rng.uniform() < share) X(i, j) = std::numeric_limits<double>::quiet_NaN();
  return X;
}

// A column of +1 / -1 in equal numbers (its square, a duplicate's product, is constant).
Eigen::VectorXd balanced_signs(Eigen::Index n, std::uint64_t seed) {
  quarn_test::TestRng rng(seed);
  Eigen::VectorXd v(n);
  for (Eigen::Index i = 0; i < n; ++i) v[i] = i % 2 == 0 ? 1.0 : -1.0;
  for (Eigen::Index i = n - 1; i > 0; --i) std::swap(v[i], v[rng.below(static_cast<int>(i + 1))]);
  return v;
}

struct PairwiseCase {
  std::string name;
  std::function<Eigen::MatrixXd()> make;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<PairwiseCase> pairwise_cases() {
  return {
      {"small", [] { return quarn_test::random_normal(33, 5, 12); }},
      {"one_column", [] { return quarn_test::random_normal(10, 1, 2); }},
      {"two_columns", [] { return quarn_test::random_normal(40, 2, 8); }},
      // More columns than rows, across the 64-column blocks of the Gram products.
      {"wide", [] { return standardised(correlated_normal(40, 150, 5)); }},
      // Several row and column blocks, the last of each partial.
      {"row_and_column_blocks", [] { return standardised(correlated_normal(700, 130, 6)); }},
      {"constant_columns",
       [] {
         Eigen::MatrixXd X = standardised(quarn_test::random_normal(50, 6, 13));
         X.col(1).setZero();          // a constant column, whitened
         X.col(3).setConstant(2.5);   // a constant away from 0: its products are the other columns, scaled
         return X;
       }},
      {"duplicate_columns",
       [] {
         Eigen::MatrixXd X = standardised(quarn_test::random_normal(60, 7, 14));
         X.col(2) = X.col(0);
         X.col(4) = -X.col(0);
         X.col(5) = balanced_signs(60, 3);
         X.col(6) = X.col(5);         // product constant 1: variance 0 in exact arithmetic
         X.col(3) = -X.col(5);        // product constant -1
         return X;
       }},
      {"two_valued_columns",
       [] {
         // 0/1 columns of several shares, and near-duplicates of a balanced one (a few flips):
         // products that are nearly constant.
         Eigen::MatrixXd X = quarn_test::mixed_data(400, 3, 5, 15);
         const Eigen::VectorXd s = balanced_signs(400, 4);
         X.conservativeResize(Eigen::NoChange, 11);
         X.col(8) = s;
         X.col(9) = s;
         X.col(10) = s;
         for (Eigen::Index i : {3, 50, 77}) X(i, 9) = -X(i, 9);
         X(100, 10) = -X(100, 10);
         return standardised(X);
       }},
      {"offset_columns",
       [] {
         // Not whitened: columns centred at 3 and at 10 times their spread, where E[P^2] - mu^2
         // cancels most of its digits.
         Eigen::MatrixXd X = quarn_test::random_normal(200, 6, 16);
         X.col(1).array() += 3.0;
         X.col(2).array() += 3.0;
         X.col(3).array() += 10.0;
         X.col(4).array() += 10.0;
         return X;
       }},
      {"tiny_columns",
       [] {
         // Products of spread below 1e-8 count a deviation of 1 (their z-scores stay tiny).
         Eigen::MatrixXd X = standardised(quarn_test::random_normal(80, 6, 17));
         X.col(1) *= 1e-6;
         X.col(2) *= 1e-6;
         X.col(4) *= 1e-5;
         return X;
       }},
      {"missing_scattered", [] { return with_missing(standardised(correlated_normal(300, 12, 18)), 0.2, 19); }},
      {"missing_column_all",
       [] {
         Eigen::MatrixXd X = with_missing(standardised(quarn_test::random_normal(90, 5, 20)), 0.1, 21);
         X.col(2).setConstant(kNaN);
         return X;
       }},
      {"missing_little_overlap",
       [] {
         // Column 0 seen on rows 0..19, column 1 on rows 20..39 (no row holds both); column 2 on
         // rows 5 and 25 (one row with each); column 3 on rows 0 and 1 (two rows with column 0).
         Eigen::MatrixXd X = standardised(quarn_test::random_normal(40, 5, 22));
         for (Eigen::Index i = 0; i < 40; ++i) {
           if (i >= 20) X(i, 0) = kNaN;
           if (i < 20) X(i, 1) = kNaN;
           if (i != 5 && i != 25) X(i, 2) = kNaN;
           if (i > 1) X(i, 3) = kNaN;
         }
         return X;
       }},
      {"missing_blocks", [] { return with_missing(standardised(correlated_normal(600, 90, 23)), 0.3, 24); }},
      // More rows than one chunk of the Gram products: partial sums over row chunks.
      {"row_chunks", [] { return with_missing(standardised(correlated_normal(140000, 4, 27)), 0.1, 28); }},
      {"missing_duplicates",
       [] {
         Eigen::MatrixXd X = standardised(quarn_test::random_normal(120, 6, 25));
         X.col(4) = balanced_signs(120, 5);
         X.col(5) = X.col(4);
         X.col(1) = X.col(0);
         return with_missing(X, 0.25, 26);
       }},
  };
}

// gtest prints a failing case by its name instead of its bytes.
void PrintTo(const PairwiseCase& c, std::ostream* os) { *os << c.name; }

class PairwiseTarget : public ::testing::TestWithParam<PairwiseCase> {};

}  // namespace

TEST(Targets, ZscoreBasics) {
  const Eigen::VectorXd z = zscore(vec({1, 2, 3}));
  EXPECT_DOUBLE_EQ(z[0], -std::sqrt(1.5));
  EXPECT_DOUBLE_EQ(z[1], 0.0);
  EXPECT_DOUBLE_EQ(z[2], std::sqrt(1.5));
  EXPECT_TRUE(zscore(vec({4, 4, 4, 4})).isZero(0.0));
  const Eigen::VectorXd r = quarn_test::random_vector(57, 4) * 3.0 + Eigen::VectorXd::Constant(57, 2.0);
  const Eigen::VectorXd zr = zscore(r);
  EXPECT_TRUE(zr.isApprox(ref_zscore(r), 1e-13));
  EXPECT_NEAR(zr.mean(), 0.0, 1e-14);
  EXPECT_NEAR(std::sqrt(zr.squaredNorm() / 57.0), 1.0, 1e-14);
  EXPECT_TRUE(zscore(zr).isApprox(zr, 1e-14));
}

TEST(Targets, PairwiseTwoColumnsIsZscoreOfProduct) {
  const Eigen::MatrixXd X = quarn_test::random_normal(40, 2, 8);
  const Eigen::VectorXd expected = zscore(X.col(0).cwiseProduct(X.col(1)));
  EXPECT_TRUE(compute_pairwise_target(X).isApprox(expected, 1e-13));
}

TEST(Targets, PairwiseOneColumnIsZero) {
  EXPECT_TRUE(compute_pairwise_target(quarn_test::random_normal(10, 1, 2)).isZero(0.0));
}

TEST(Targets, PairwiseMatchesNumpy) {
  // NumPy: acc = sum_{i<j} z(Z[:,i]*Z[:,j]); z(acc)
  const Eigen::VectorXd numpy = vec({1.3018509902826265, 0.4707227247760156, -0.7343357568594242,
                                     0.48222663624866957, -1.5204645944478876});
  EXPECT_TRUE(compute_pairwise_target(numpy_z()).isApprox(numpy, 1e-12));
  // NumPy, with Z[1,0], Z[3,2], Z[4,2] missing: P = np.ma.masked_invalid(the three products);
  // acc = ((P - P.mean(0)) / P.std(0)).filled(0).sum(1); z(acc)
  Eigen::MatrixXd Z = numpy_z();
  Z(1, 0) = Z(3, 2) = Z(4, 2) = kNaN;
  const Eigen::VectorXd numpy_missing = vec({1.546081470884465, -0.8204824562319212, -0.32779420919936814,
                                             0.7364764641497982, -1.1342812696029738});
  EXPECT_TRUE(compute_pairwise_target(Z).isApprox(numpy_missing, 1e-12));
}

// The target from matrix products agrees with the pair-by-pair definition to 1e-12 of its scale
// (a z-score: standard deviation 1), and any pool gives the same bits as none.
TEST_P(PairwiseTarget, MatchesThePairByPairDefinition) {
  const Eigen::MatrixXd X = GetParam().make();
  const Eigen::MatrixXd copy = X;
  const Eigen::VectorXd expected = reference_pairwise_target(X);
  const Eigen::VectorXd got = compute_pairwise_target(X);
  ASSERT_EQ(got.size(), X.rows());
  ASSERT_TRUE(got.allFinite());
  const double gap = (got - expected).cwiseAbs().maxCoeff();
  const auto differing = (got.array() != expected.array()).count();
  std::printf("[ pairwise ] %-24s n=%-4td d=%-4td largest gap %.3g, %td of %td rows not bit-equal\n",
              GetParam().name.c_str(), X.rows(), X.cols(), gap, differing, X.rows());
  EXPECT_LE(gap, 1e-12);
  EXPECT_EQ(std::memcmp(X.data(), copy.data(), sizeof(double) * static_cast<std::size_t>(X.size())), 0);
  for (const int threads : {1, 2, 3}) {
    ThreadPool pool(threads);
    EXPECT_TRUE(quarn_test::same_bits(compute_pairwise_target(X, &pool), got)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PairwiseTarget, ::testing::ValuesIn(pairwise_cases()),
                         [](const ::testing::TestParamInfo<PairwiseCase>& info) { return info.param.name; });

TEST(Targets, SumTarget) {
  const Eigen::MatrixXd X = quarn_test::random_normal(20, 4, 3);
  EXPECT_TRUE(compute_sum_target(X).isApprox(ref_zscore(X.rowwise().sum()), 1e-13));
  // NumPy: z(Z.sum(1))
  const Eigen::VectorXd numpy = vec({-1.3167594789320556, -0.11626241346649306, 1.7781123999328936,
                                     -0.2978450739331598, -0.04724543360118498});
  EXPECT_TRUE(compute_sum_target(numpy_z()).isApprox(numpy, 1e-12));
}

TEST(Targets, ATarget) {
  Eigen::MatrixXd same_sign(4, 3);
  same_sign << 1, 2, 3, -1, -2, -0.5, 0, 0, 0, 0, 5, 1;
  EXPECT_TRUE(compute_a_target(same_sign).isZero(0.0));
  EXPECT_TRUE(compute_a_target(quarn_test::random_normal(9, 1, 4)).isZero(0.0));

  const Eigen::MatrixXd X = quarn_test::random_normal(25, 3, 6);
  Eigen::VectorXd a(25);
  for (int i = 0; i < 25; ++i) {
    double s = 0.0;
    double sa = 0.0;
    for (int j = 0; j < 3; ++j) {
      s += X(i, j);
      sa += std::abs(X(i, j));
    }
    a[i] = std::abs(s) - sa;
    EXPECT_LE(a[i], 1e-15);
  }
  EXPECT_TRUE(compute_a_target(X).isApprox(ref_zscore(a), 1e-12));
  // NumPy: z(|Z.sum(1)| - |Z|.sum(1))
  const Eigen::VectorXd numpy = vec({1.1397435062819132, 0.6103427292363934, -0.7191519027587455,
                                     0.5522112108209002, -1.5831455435804607});
  EXPECT_TRUE(compute_a_target(numpy_z()).isApprox(numpy, 1e-12));
}

TEST(Targets, BlendConstantOutcome) {
  const Eigen::VectorXd t = quarn_test::random_vector(30, 1) * 2.0;
  const Eigen::VectorXd y = Eigen::VectorXd::Constant(30, 3.5);
  EXPECT_TRUE(blend_target(t, y, 0.3).isApprox(zscore(t), 1e-13));
  EXPECT_TRUE(blend_target(t, y, 0.999).isApprox(zscore(t), 1e-12));
  EXPECT_TRUE(blend_target(t, y, 1.0).isZero(0.0));
}

TEST(Targets, BlendWeightZeroAndMirror) {
  const Eigen::VectorXd t = quarn_test::random_vector(31, 2);
  const Eigen::VectorXd y = quarn_test::random_vector(31, 3);
  EXPECT_TRUE(blend_target(t, y, 0.0).isApprox(zscore(t), 1e-13));
  EXPECT_TRUE(blend_target(t, y, 0.4).isApprox(blend_target(t, -y, 0.4), 1e-12));
  const Eigen::VectorXd y_even = quarn_test::random_vector(30, 4);
  const Eigen::VectorXd t_even = quarn_test::random_vector(30, 5);
  EXPECT_TRUE(blend_target(t_even, y_even, 0.7).isApprox(blend_target(t_even, -y_even, 0.7), 1e-12));
}

TEST(Targets, SignedBlendKeepsTheOutcomesSign) {
  const Eigen::VectorXd t = quarn_test::random_vector(31, 6);
  const Eigen::VectorXd y = quarn_test::random_vector(31, 7) * 5.0;
  // Weight 1: the tree target is the outcome itself, standardised; weight 0: the synthetic target.
  EXPECT_TRUE(blend_signed_target(t, y, 1.0).isApprox(ref_zscore(y), 1e-13));
  EXPECT_TRUE(blend_signed_target(t, y, 0.0).isApprox(ref_zscore(t), 1e-13));
  // Unlike the deviation blend, -y pulls the other way: at weight 1 the target flips sign.
  EXPECT_TRUE(blend_signed_target(t, -y, 1.0).isApprox(-blend_signed_target(t, y, 1.0), 1e-13));
  const Eigen::VectorXd mix = ref_zscore(0.6 * ref_zscore(y) + 0.4 * ref_zscore(t));
  EXPECT_TRUE(blend_signed_target(t, y, 0.6).isApprox(mix, 1e-12));
  EXPECT_THROW(blend_signed_target(t, y.head(30), 0.5), std::invalid_argument);
}

TEST(Targets, BlendMatchesReference) {
  for (const int n : {30, 31}) {  // even and odd median rule
    const Eigen::VectorXd t = quarn_test::random_vector(n, 10 + n);
    const Eigen::VectorXd y = quarn_test::random_vector(n, 20 + n).array().exp().matrix();
    const double lo = y.minCoeff();
    const double hi = y.maxCoeff();
    Eigen::VectorXd s = (y.array() - lo) / (hi - lo);
    std::vector<double> sorted(s.data(), s.data() + n);
    std::sort(sorted.begin(), sorted.end());
    const double med = n % 2 ? sorted[static_cast<std::size_t>(n / 2)]
                             : (sorted[static_cast<std::size_t>(n / 2 - 1)] + sorted[static_cast<std::size_t>(n / 2)]) / 2;
    const Eigen::VectorXd dev = (s.array() - med).abs();
    const Eigen::VectorXd expected = ref_zscore(0.25 * ref_zscore(dev) + 0.75 * ref_zscore(t));
    EXPECT_TRUE(blend_target(t, y, 0.25).isApprox(expected, 1e-12)) << n;
  }
  // NumPy: y = [3, -1, 2, 7, 0.5]; s min-max scaled; dev = |s - median(s)|;
  // z(0.3 z(dev) + 0.7 z(pairwise target of numpy_z()))
  const Eigen::VectorXd y = vec({3.0, -1.0, 2.0, 7.0, 0.5});
  const Eigen::VectorXd numpy = vec({0.8526734132496179, 0.5720032483242002, -1.0337557516816045,
                                     0.9879033524296155, -1.3788242623218294});
  EXPECT_TRUE(blend_target(compute_pairwise_target(numpy_z()), y, 0.3).isApprox(numpy, 1e-12));
}

TEST(Targets, BlendLengthMismatchRejected) {
  EXPECT_THROW((void)blend_target(Eigen::VectorXd::Zero(4), Eigen::VectorXd::Zero(5), 0.5), std::invalid_argument);
}

TEST(Targets, InputsNotModifiedAndPure) {
  const Eigen::MatrixXd X = quarn_test::random_normal(15, 4, 31);
  const Eigen::MatrixXd copy = X;
  const Eigen::VectorXd p1 = compute_pairwise_target(X);
  const Eigen::VectorXd p2 = compute_pairwise_target(X);
  EXPECT_TRUE(quarn_test::same_bits(p1, p2));
  EXPECT_TRUE(quarn_test::same_bits(X, copy));
}
