// Expander::prepare, fit_partition and auto_select_strategy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "expansion/expander.hpp"
#include "split_mix_data.hpp"

namespace {

using quarn::Expander;
using quarn::GenerationStrategy;
using quarn::PartitionKDEParams;

using quarn_test::DataRng;
using quarn_test::normal_matrix;

// Compares records exactly, without tolerance, since the callers expect identical arithmetic.
// Shapes are checked before contents because Eigen's == requires equal sizes, and an EXPECT
// failure does not leave the function: without the size guards a mismatch would run on into that
// comparison.
void expect_same_record(const PartitionKDEParams& a, const PartitionKDEParams& b) {
  EXPECT_EQ(a.partition_id, b.partition_id);
  EXPECT_EQ(a.n_samples, b.n_samples);
  EXPECT_EQ(a.feature_std, b.feature_std);
  EXPECT_EQ(a.kde_factor.rows(), b.kde_factor.rows());
  EXPECT_EQ(a.kde_factor.cols(), b.kde_factor.cols());
  if (a.kde_factor.size() == b.kde_factor.size() && a.kde_factor.size() > 0) {
    EXPECT_TRUE(a.kde_factor == b.kde_factor);
  }
  EXPECT_EQ(a.points.rows(), b.points.rows());
  EXPECT_EQ(a.points.cols(), b.points.cols());
  if (a.points.size() == b.points.size() && a.points.size() > 0) {
    EXPECT_TRUE(a.points == b.points);
  }
  EXPECT_EQ(a.quantile_values, b.quantile_values);
  EXPECT_EQ(a.quantile_probs, b.quantile_probs);
  EXPECT_EQ(a.copula_factor.rows(), b.copula_factor.rows());
  if (a.copula_factor.size() == b.copula_factor.size() && a.copula_factor.size() > 0) {
    EXPECT_TRUE(a.copula_factor == b.copula_factor);
  }
  EXPECT_EQ(a.category_freqs, b.category_freqs);
  EXPECT_EQ(a.bandwidth, b.bandwidth);
  EXPECT_EQ(a.strategy, b.strategy);
}

// Independent reference for the flooring of a symmetric matrix: decompose it, raise eigenvalues
// below 1e-6 to 1e-6 and multiply it back together. diag(2, 0) becomes diag(2, 1e-6), which a
// Cholesky factorisation can handle.
Eigen::MatrixXd floored_rebuild(const Eigen::MatrixXd& A) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A);
  Eigen::VectorXd v = es.eigenvalues().cwiseMax(1e-6);
  return es.eigenvectors() * v.asDiagonal() * es.eigenvectors().transpose();
}

// Looks for exact zeros above the diagonal, not small values. An empty matrix passes, so callers
// check the dimensions first.
bool is_lower_triangular(const Eigen::MatrixXd& L) {
  for (Eigen::Index i = 0; i < L.rows(); ++i)
    for (Eigen::Index j = i + 1; j < L.cols(); ++j)
      if (L(i, j) != 0.0) return false;
  return true;
}

// The cases fit the rule that the multivariate kernel needs at least max(15, 2d) rows. With 7
// features 2d is 14 and the limit stays 15; with 8 it rises to 16, so 15 rows fall back to
// Epanechnikov; with 10 it is 20.
TEST(AutoSelect, Thresholds) {
  Expander e;
  EXPECT_EQ(e.auto_select_strategy(14, 3), GenerationStrategy::Epanechnikov);
  EXPECT_EQ(e.auto_select_strategy(15, 3), GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(e.auto_select_strategy(15, 7), GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(e.auto_select_strategy(15, 8), GenerationStrategy::Epanechnikov);
  EXPECT_EQ(e.auto_select_strategy(16, 8), GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(e.auto_select_strategy(19, 10), GenerationStrategy::Epanechnikov);
  EXPECT_EQ(e.auto_select_strategy(20, 10), GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(e.auto_select_strategy(0, 0), GenerationStrategy::Epanechnikov);
}

TEST(FitPartition, SpreadsBandwidthPointsAndDefaults) {
  Expander e;
  Eigen::MatrixXd X(4, 2);
  // Values fill the matrix row by row, so column 0 is 1, 2, 3, 6 and column 1 is 10, 10, 14, 10.
  X << 1, 10, 2, 10, 3, 14, 6, 10;
  // The 4 x 0 matrix says that there are no categorical columns while still carrying the row
  // count.
  const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(4, 0), 9, GenerationStrategy::Epanechnikov);
  EXPECT_EQ(p.partition_id, 9);
  EXPECT_EQ(p.n_samples, 4);
  EXPECT_EQ(p.strategy, GenerationStrategy::Epanechnikov);
  // The bandwidth is n^(-1 / (d + 4)); for 4 rows and 2 features that is 4^(-1/6), about 0.794.
  EXPECT_DOUBLE_EQ(p.bandwidth, std::pow(4.0, -1.0 / 6.0));
  ASSERT_EQ(p.feature_std.size(), 2u);
  // column 0: mean 3, population variance (4 + 1 + 0 + 9) / 4 = 3.5
  EXPECT_DOUBLE_EQ(p.feature_std[0], std::sqrt(3.5 + 1e-8));
  // column 1: mean 11, variance (1 + 1 + 9 + 1) / 4 = 3
  EXPECT_DOUBLE_EQ(p.feature_std[1], std::sqrt(3.0 + 1e-8));
  EXPECT_TRUE(p.points == X);
  // For this strategy the points, spreads and bandwidth are all that is filled in; the kernel and
  // copula parts stay empty.
  EXPECT_EQ(p.kde_factor.rows(), 0);
  EXPECT_TRUE(p.quantile_values.empty());
  EXPECT_TRUE(p.quantile_probs.empty());
  EXPECT_EQ(p.copula_factor.rows(), 0);
  EXPECT_TRUE(p.category_freqs.empty());
}

TEST(FitPartition, OneRowPartition) {
  Expander e;
  Eigen::MatrixXd X(1, 3);
  X << 0.5, -2.0, 7.0;
  for (auto s : {GenerationStrategy::Auto, GenerationStrategy::MultivariateKDE}) {
    const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(1, 0), 0, s);
    // 1 raised to any power is 1, so a single row needs no special case for the bandwidth.
    EXPECT_EQ(p.bandwidth, 1.0);
    ASSERT_EQ(p.feature_std.size(), 3u);
    // The variance of one row is 0, and the 1e-8 added under the root turns it into 1e-4, so a
    // spread is never zero.
    for (double v : p.feature_std) EXPECT_DOUBLE_EQ(v, 1e-4);
    EXPECT_EQ(p.kde_factor.rows(), 0);  // n > 1 is required
  }
  // Auto is replaced by the strategy actually chosen, while an explicit request is recorded as
  // given even when its factor could not be built.
  EXPECT_EQ(e.fit_partition(X, Eigen::MatrixXd(1, 0), 0, GenerationStrategy::Auto).strategy,
            GenerationStrategy::Epanechnikov);
  EXPECT_EQ(e.fit_partition(X, Eigen::MatrixXd(1, 0), 0, GenerationStrategy::MultivariateKDE).strategy,
            GenerationStrategy::MultivariateKDE);
}

TEST(FitPartition, TwoRowCopulaHasNoModel) {
  Expander e;
  Eigen::MatrixXd X(2, 2);
  X << 0, 1, 2, 5;
  const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(2, 0), 3, GenerationStrategy::UnivariateCopula);
  // The strategy still says copula although nothing was fitted, so this field alone does not tell
  // whether the grids exist.
  EXPECT_EQ(p.strategy, GenerationStrategy::UnivariateCopula);
  EXPECT_TRUE(p.quantile_values.empty());
  EXPECT_TRUE(p.quantile_probs.empty());
  EXPECT_EQ(p.copula_factor.rows(), 0);
}

TEST(FitPartition, KernelFactorIsCholeskyOfBandwidthScaledCovariance) {
  Expander e;
  Eigen::MatrixXd X = normal_matrix(60, 3, 11);
  // Mixing and rescaling the columns gives a covariance with unequal variances and a clear
  // off-diagonal term, so a factor built from the diagonal alone would fail.
  X.col(1) += 0.8 * X.col(0);
  X.col(2) *= 3.0;
  const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(60, 0), 0, GenerationStrategy::Auto);
  EXPECT_EQ(p.strategy, GenerationStrategy::MultivariateKDE);
  ASSERT_EQ(p.kde_factor.rows(), 3);
  ASSERT_EQ(p.kde_factor.cols(), 3);
  EXPECT_TRUE(is_lower_triangular(p.kde_factor));
  const Eigen::MatrixXd centred = X.rowwise() - X.colwise().mean();
  // The covariance divides by n - 1 = 59, whereas feature_std divides by n. The two must not be
  // computed from one shared variance.
  const Eigen::MatrixXd S = centred.transpose() * centred / 59.0;
  const double bw = std::pow(60.0, -1.0 / 7.0);
  const Eigen::MatrixXd H = S * bw * bw;
  // The factor is checked through its product. The bandwidth 60^(-1/7) is about 0.557, so the
  // kernel covariance is the sample covariance times about 0.31.
  EXPECT_TRUE((p.kde_factor * p.kde_factor.transpose()).isApprox(H, 1e-10));
}

TEST(FitPartition, ConstantFeatureIsFlooredNotFallback) {
  Expander e;
  Eigen::MatrixXd X = normal_matrix(30, 3, 5);
  // A constant column gives the covariance a zero eigenvalue, and a plain Cholesky factorisation
  // needs all of them positive.
  X.col(1).setConstant(2.5);
  const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(30, 0), 0, GenerationStrategy::MultivariateKDE);
  ASSERT_EQ(p.kde_factor.rows(), 3);
  const double bw = std::pow(30.0, -1.0 / 7.0);
  const Eigen::MatrixXd centred = X.rowwise() - X.colwise().mean();
  const Eigen::MatrixXd H = centred.transpose() * centred / 29.0 * bw * bw;
  const Eigen::MatrixXd Hf = floored_rebuild(H);
  EXPECT_TRUE((p.kde_factor * p.kde_factor.transpose()).isApprox(Hf, 1e-9));
  // A scaled identity would also be a valid factor, but it would lose the spread and correlation
  // of the two features that do vary.
  EXPECT_FALSE(p.kde_factor.isApprox(bw * Eigen::MatrixXd::Identity(3, 3)));
  // the constant direction carries the floor: variance 1e-6 along feature 1
  EXPECT_NEAR((p.kde_factor * p.kde_factor.transpose())(1, 1), 1e-6, 1e-12);
  // The spread has its own floor, 1e-8 added to the variance, separate from the 1e-6 applied to
  // the eigenvalues.
  EXPECT_DOUBLE_EQ(p.feature_std[1], 1e-4);
}

TEST(FitPartition, CopulaQuantileGridsAndFactor) {
  Expander e;
  const int n = 41;
  Eigen::MatrixXd X(n, 2);
  DataRng r(3);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = -std::log(1.0 - r.uniform());  // exponential
    // The second column grows with the first but carries noise, so the ranks agree strongly
    // without matching. The bounds on R(0, 1) at the end of the test need both.
    X(i, 1) = X(i, 0) * X(i, 0) + 0.5 * r.normal();
  }
  const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(n, 0), 1, GenerationStrategy::UnivariateCopula);
  ASSERT_EQ(p.quantile_values.size(), 2u);
  ASSERT_EQ(p.quantile_probs.size(), 2u);
  for (int j = 0; j < 2; ++j) {
    const auto& q = p.quantile_probs[static_cast<std::size_t>(j)];
    const auto& w = p.quantile_values[static_cast<std::size_t>(j)];
    // The grid has 2000 points at g / 1999 however many rows the partition has; here 41 rows are
    // interpolated onto it.
    ASSERT_EQ(q.size(), 2000u);
    ASSERT_EQ(w.size(), 2000u);
    // Eigen stores matrices by column by default, so a column is contiguous and can be copied
    // through its pointer.
    std::vector<double> s(X.col(j).data(), X.col(j).data() + n);
    std::sort(s.begin(), s.end());
    EXPECT_EQ(q[0], 0.0);
    EXPECT_EQ(q[1999], 1.0);
    EXPECT_EQ(q[1000], 1000.0 / 1999.0);
    EXPECT_EQ(w[0], s[0]);
    // Unlike the first value, the last one is interpolated: the position is 40, the index is held
    // at 39 and the fraction is 1. Adding the difference back to s[39] may round, hence the looser
    // comparison.
    EXPECT_DOUBLE_EQ(w[1999], s[static_cast<std::size_t>(n - 1)]);
    for (int g : {1, 123, 999, 1500, 1998}) {
      const double qq = g / 1999.0;
      const double pos = qq * (n - 1);
      // Linear interpolation between sorted values. For g = 999 the position is 999 / 1999 * 40,
      // about 19.99, so i is 19 and the fraction about 0.99. Limiting i to n - 2 keeps i + 1
      // inside the data.
      const int i = std::min(static_cast<int>(std::floor(pos)), n - 2);
      const double expected = s[static_cast<std::size_t>(i)] + (s[static_cast<std::size_t>(i + 1)] - s[static_cast<std::size_t>(i)]) * (pos - i);
      EXPECT_DOUBLE_EQ(w[static_cast<std::size_t>(g)], expected) << g;
    }
    // The values must not decrease along the grid, or it would not be a quantile function. ASSERT
    // stops at the first break instead of reporting up to 1999 of them.
    for (int g = 1; g < 2000; ++g) ASSERT_LE(w[static_cast<std::size_t>(g - 1)], w[static_cast<std::size_t>(g)]);
  }
  ASSERT_EQ(p.copula_factor.rows(), 2);
  EXPECT_TRUE(is_lower_triangular(p.copula_factor));
  const Eigen::MatrixXd R = p.copula_factor * p.copula_factor.transpose();
  EXPECT_NEAR(R(0, 0), 1.0, 1e-9);
  EXPECT_NEAR(R(1, 1), 1.0, 1e-9);
  EXPECT_GT(R(0, 1), 0.5);  // strongly rank-correlated columns
  EXPECT_LT(R(0, 1), 1.0);
  EXPECT_EQ(p.kde_factor.rows(), 0);
}

TEST(FitPartition, CopulaOfComonotoneColumnsIsNearlyPerfectlyCorrelated) {
  // Equal ranks give equal normal scores; R(0,1) = C/(C + 1e-8), floored, factorised.
  Expander e;
  Eigen::MatrixXd X(9, 2);
  for (int i = 0; i < 9; ++i) {
    // Multiplying by 5 modulo 9 visits 0 to 8 once each in the order 0, 5, 1, 6, 2, 7, 3, 8, 4, so
    // there are no ties and the rows are not already sorted. The exponential then changes the
    // values but not the ranks.
    X(i, 0) = (i * 5) % 9;
    X(i, 1) = std::exp(X(i, 0));
  }
  const PartitionKDEParams p = e.fit_partition(X, Eigen::MatrixXd(9, 0), 0, GenerationStrategy::UnivariateCopula);
  const Eigen::MatrixXd R = p.copula_factor * p.copula_factor.transpose();
  // Two perfectly correlated columns have eigenvalues 2 and nearly 0. Raising the second to 1e-6
  // gives an off-diagonal of about (2 - 1e-6) / 2 = 0.9999995, within the tolerance.
  EXPECT_NEAR(R(0, 1), 1.0, 1e-5);
  // the floored matrix keeps the smallest eigenvalue at 1e-6 (approximately)
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(R);
  EXPECT_NEAR(es.eigenvalues()(0), 1e-6, 1e-7);
}

TEST(FitPartition, CategoryFrequenciesRoundHalvesAwayFromZero) {
  Expander e;
  Eigen::MatrixXd Xc(6, 2);
  // Read by column, the codes are 1.5, 2.5, -0.5, 2.0, 3.0, 1.9 and 0, 0, 1, 1, 1, 7. Rounding
  // halves to even would send 2.5 to 2 and -0.5 to 0, so these inputs tell the two rules apart.
  Xc << 1.5, 0, 2.5, 0, -0.5, 1, 2.0, 1, 3.0, 1, 1.9, 7;
  const PartitionKDEParams p = e.fit_partition(Eigen::MatrixXd(6, 0), Xc, 0, GenerationStrategy::Epanechnikov);
  ASSERT_EQ(p.category_freqs.size(), 2u);
  using F = std::vector<std::pair<std::int32_t, double>>;
  // 1.5 -> 2, 2.5 -> 3, -0.5 -> -1, 2.0 -> 2, 3.0 -> 3, 1.9 -> 2
  EXPECT_EQ(p.category_freqs[0], (F{{-1, 1.0 / 6}, {2, 3.0 / 6}, {3, 2.0 / 6}}));
  // Pairs are listed by ascending code, and each frequency is a count over all 6 rows. The
  // comparison is exact, so the order and the division both matter.
  EXPECT_EQ(p.category_freqs[1], (F{{0, 2.0 / 6}, {1, 3.0 / 6}, {7, 1.0 / 6}}));
  EXPECT_TRUE(p.feature_std.empty());
  // Without continuous columns the points still keep their 6 rows.
  EXPECT_EQ(p.points.rows(), 6);
  EXPECT_EQ(p.points.cols(), 0);
}

TEST(Prepare, GapsInIdsGiveDefaultRecords) {
  Expander e;
  EXPECT_FALSE(e.is_fitted());
  Eigen::MatrixXd X(4, 2);
  X << 1, 2, 3, 4, 5, 6, 7, 8;
  Eigen::VectorXi ids(4);
  ids << 0, 2, 2, 5;
  e.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Auto, "auto", 1);
  EXPECT_TRUE(e.is_fitted());
  EXPECT_EQ(e.n_features(), 2);
  // The record count is the largest id plus one, 5 + 1 = 6, so a record can be looked up by id
  // even where ids are skipped.
  ASSERT_EQ(e.params().size(), 6u);
  for (int i : {1, 3, 4}) {
    const auto& p = e.params()[static_cast<std::size_t>(i)];
    EXPECT_EQ(p.partition_id, i);
    EXPECT_EQ(p.n_samples, 0);
    // No fit ran for these ids, so Auto is left unresolved here, unlike in a record that has rows.
    EXPECT_EQ(p.strategy, GenerationStrategy::Auto);
    EXPECT_EQ(p.bandwidth, 1.0);
    EXPECT_TRUE(p.feature_std.empty());
    EXPECT_EQ(p.points.size(), 0);
  }
  EXPECT_EQ(e.params()[0].n_samples, 1);
  EXPECT_EQ(e.params()[2].n_samples, 2);
  EXPECT_EQ(e.params()[5].n_samples, 1);
  // rows of partition 2 in ascending row order
  EXPECT_EQ(e.params()[2].points(0, 0), 3.0);
  EXPECT_EQ(e.params()[2].points(1, 1), 6.0);
}

TEST(Prepare, SelectsColumnsInGivenOrder) {
  Expander e;
  Eigen::MatrixXd X(3, 4);
  X << 1, 2, 3.4, 4, 5, 6, 7, 8, 9, 10, 11.6, 12;
  Eigen::VectorXi ids = Eigen::VectorXi::Zero(3);
  // Column 3 becomes the first continuous feature and column 0 the second, so row 1 is stored as
  // (8, 5). Column 2 is treated as categorical and its values 3.4, 7 and 11.6 become the codes 3,
  // 7 and 12.
  e.prepare(X, ids, {3, 0}, {2}, GenerationStrategy::Epanechnikov, "auto", 1);
  const auto& p = e.params()[0];
  ASSERT_EQ(p.points.cols(), 2);
  EXPECT_EQ(p.points(1, 0), 8.0);
  EXPECT_EQ(p.points(1, 1), 5.0);
  ASSERT_EQ(p.category_freqs.size(), 1u);
  using F = std::vector<std::pair<std::int32_t, double>>;
  EXPECT_EQ(p.category_freqs[0], (F{{3, 1.0 / 3}, {7, 1.0 / 3}, {12, 1.0 / 3}}));
  // Counts the columns of the whole input, not the three that were selected.
  EXPECT_EQ(e.n_features(), 4);
}

TEST(Prepare, ResizeKeepsRecordsOfIdsWithoutRows) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(40, 2, 21);
  Eigen::VectorXi ids(40);
  for (int i = 0; i < 40; ++i) ids(i) = i % 4;
  e.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Auto, "auto", 2);
  // A copy is needed, because the second prepare changes the records that params() returns.
  const std::vector<PartitionKDEParams> before = e.params();
  ASSERT_EQ(before.size(), 4u);

  // Second call: ids 0 and 2 only (max id 2): params_ shrinks to 3; id 1 keeps its old record.
  Eigen::VectorXi ids2(40);
  for (int i = 0; i < 40; ++i) ids2(i) = (i % 2) * 2;
  e.prepare(X, ids2, {0, 1}, {}, GenerationStrategy::BootstrapNoise, "auto", 2);
  ASSERT_EQ(e.params().size(), 3u);
  // The first call gave id 1 ten rows, and that record must survive whole, points included.
  // Records 0 and 2 are replaced with 20 rows each, and record 3 is dropped.
  expect_same_record(e.params()[1], before[1]);
  EXPECT_EQ(e.params()[0].n_samples, 20);
  EXPECT_EQ(e.params()[0].strategy, GenerationStrategy::BootstrapNoise);
  EXPECT_EQ(e.params()[2].n_samples, 20);
}

TEST(Prepare, IdenticalRecordsForOneTwoAndEightThreads) {
  const Eigen::MatrixXd X = normal_matrix(400, 3, 77);
  Eigen::VectorXi ids(400);
  // The ids cycle through 0, 3, 2, 1, giving each partition 100 rows spread over the whole matrix
  // rather than one block.
  for (int i = 0; i < 400; ++i) ids(i) = (i * 7) % 4;
  for (auto strategy : {GenerationStrategy::Auto, GenerationStrategy::UnivariateCopula,
                        GenerationStrategy::MultivariateKDE}) {
    // The second expander with 8 threads repeats the same call, to catch results that vary between
    // runs and not just between thread counts.
    Expander e1, e2, e8, e8b;
    e1.prepare(X, ids, {0, 1, 2}, {}, strategy, "auto", 1);
    e2.prepare(X, ids, {0, 1, 2}, {}, strategy, "auto", 2);
    e8.prepare(X, ids, {0, 1, 2}, {}, strategy, "auto", 8);
    e8b.prepare(X, ids, {0, 1, 2}, {}, strategy, "auto", 8);
    ASSERT_EQ(e1.params().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      expect_same_record(e1.params()[i], e2.params()[i]);
      expect_same_record(e1.params()[i], e8.params()[i]);
      expect_same_record(e1.params()[i], e8b.params()[i]);
    }
  }
}

TEST(Prepare, PartitionJobMatchesFitPartition) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(50, 2, 4);
  Eigen::VectorXi ids(50);
  // Partition 1 is exactly the first 20 rows, which lets the direct call below pass topRows(20) as
  // the same data in the same order.
  for (int i = 0; i < 50; ++i) ids(i) = i < 20 ? 1 : 0;
  // fit_partition takes no such text argument, yet the records must match, so the value passed
  // here has no influence on them.
  e.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Auto, "ignored", 4);
  const PartitionKDEParams direct = e.fit_partition(X.topRows(20), Eigen::MatrixXd(20, 0), 1, GenerationStrategy::Auto);
  expect_same_record(e.params()[1], direct);
  EXPECT_EQ(e.params()[0].strategy, GenerationStrategy::MultivariateKDE);  // 30 rows, d = 2
  EXPECT_EQ(e.params()[1].strategy, GenerationStrategy::MultivariateKDE);  // 20 rows
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers through these macros, while Clang has traditionally used __has_feature.
// That test is nested in its own #if because a preprocessor without __has_feature could not parse
// the call in the same condition.
#define TESSAL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSAL_UNDER_SANITIZER 1
#endif
#endif

TEST(Prepare, FailedJobLeavesExpanderUnchanged) {
#ifdef TESSAL_UNDER_SANITIZER
  GTEST_SKIP() << "sanitizer allocators abort instead of throwing std::bad_alloc";
#else
  // Partition 1 has 2^20 rows and there are 2^20 continuous column references, so its X_cont
  // would need 8 TiB: Eigen throws std::bad_alloc inside that partition's job only.
  const Eigen::Index n = Eigen::Index(1) << 20;
  Eigen::MatrixXd X = Eigen::MatrixXd::Zero(n + 2, 1);
  Eigen::VectorXi ids = Eigen::VectorXi::Ones(n + 2);
  // Partitions 0 and 2 get one row each, which needs only 8 MiB of doubles, so their jobs can
  // succeed around the one that fails.
  ids(0) = 0;
  ids(n + 1) = 2;
  // Every reference points to column 0, so the huge width costs only this index list and not a
  // wide input matrix.
  const std::vector<int> huge_cont(static_cast<std::size_t>(n), 0);

  Expander e;
  const Eigen::MatrixXd X0 = normal_matrix(20, 2, 8);
  Eigen::VectorXi ids0(20);
  for (int i = 0; i < 20; ++i) ids0(i) = i % 5;
  e.prepare(X0, ids0, {0, 1}, {}, GenerationStrategy::Auto, "auto", 1);
  const std::vector<PartitionKDEParams> before = e.params();

  // With several threads the exception has to travel from a worker to the caller. The second round
  // also starts from an expander that has already been through a failure.
  for (int nt : {1, 4}) {
    EXPECT_THROW(e.prepare(X, ids, huge_cont, {}, GenerationStrategy::Auto, "auto", nt), std::bad_alloc);
    EXPECT_TRUE(e.is_fitted());
    // The failing input has one column, so a value of 1 here would mean that state was written
    // before all jobs had finished.
    EXPECT_EQ(e.n_features(), 2);
    ASSERT_EQ(e.params().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) expect_same_record(e.params()[i], before[i]);
  }
  // The same guarantee from an empty start: a failed first prepare must not leave the expander
  // looking fitted.
  Expander fresh;
  EXPECT_THROW(fresh.prepare(X, ids, huge_cont, {}, GenerationStrategy::Auto, "auto", 2), std::bad_alloc);
  EXPECT_FALSE(fresh.is_fitted());
  EXPECT_TRUE(fresh.params().empty());
  // The fitted check applies even to an empty budget vector, for which there would be no rows to
  // draw.
  EXPECT_THROW(fresh.generate(Eigen::VectorXi::Zero(0), 1), std::runtime_error);
#endif
}

}  // namespace
