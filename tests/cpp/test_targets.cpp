// Synthetic targets: zscore, pairwise, sum, sign-disagreement, outcome blending.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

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

TEST(Targets, PairwiseMatchesReferenceAndNumpy) {
  const Eigen::MatrixXd X = quarn_test::random_normal(33, 5, 12);
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(33);
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) acc += ref_zscore(X.col(i).cwiseProduct(X.col(j)));
  EXPECT_TRUE(compute_pairwise_target(X).isApprox(ref_zscore(acc), 1e-12));

  // NumPy: acc = sum_{i<j} z(Z[:,i]*Z[:,j]); z(acc)
  const Eigen::VectorXd numpy = vec({1.3018509902826265, 0.4707227247760156, -0.7343357568594242,
                                     0.48222663624866957, -1.5204645944478876});
  EXPECT_TRUE(compute_pairwise_target(numpy_z()).isApprox(numpy, 1e-12));
}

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
