// Expander::generate: draw order per strategy against a reference written from the
// text, budget handling, determinism and distributional sanity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "expansion/expander.hpp"
#include "parallel/random.hpp"
#include "split_mix_data.hpp"
#include "vector_literals.hpp"

namespace {

using quarn::Expander;
using quarn::GenerationStrategy;
using quarn::PartitionKDEParams;
using quarn::Pcg64;

using quarn_test::DataRng;
using quarn_test::normal_matrix;

using quarn_test::ivec;

// Fits an Expander on small data sets, calls generate, and compares the output with reference
// samplers that read the fitted records from params(). Each reference consumes a Pcg64 seeded per
// partition in the order that generate must follow, so one extra, missing or swapped draw changes
// the values, and most comparisons can use exact equality. The output stacks the partitions' rows
// in id order, with budgets[i] rows for partition i, which is how the tests slice it. prepare has
// to come before generate, and one prepared expander can serve several generate calls. The
// remaining tests cover rejected budgets, thread counts and the moments of large samples.
std::uint64_t partition_seed(int seed, int i) {
  // The seed is widened as a signed value first, so -7 with partition 0 becomes 2^64 - 7. The
  // unsigned product and sum then wrap with defined behaviour, and partition 0 uses the seed
  // unchanged.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)) +
         static_cast<std::uint64_t>(i) * 0x5851F42D4C957F2DULL;
}

// ---- Reference draws, one partition, written directly from the draw order -------------------------

Eigen::MatrixXd ref_epanechnikov(const PartitionKDEParams& P, Pcg64& g, int b) {
  const auto d = static_cast<Eigen::Index>(P.feature_std.size());
  Eigen::MatrixXd G(b, d);
  for (int r = 0; r < b; ++r) {
    // The row index is drawn before the row's noise. With d = 3, a row takes one index draw and
    // then nine symmetric uniforms, three per feature.
    const int k = quarn::uniform_int(g, 0, P.n_samples - 1);
    for (Eigen::Index j = 0; j < d; ++j) {
      const double a = P.feature_std[static_cast<std::size_t>(j)] * P.bandwidth;
      // Declarators in one declaration are evaluated left to right, which fixes the order of the
      // three draws. As arguments of a single call their order would be unspecified.
      const double e1 = quarn::uniform_symmetric(g), e2 = quarn::uniform_symmetric(g), e3 = quarn::uniform_symmetric(g);
      double E = a * e3;
      // Keeps e3 unless its magnitude is the largest of the three, in which case e2 is taken; this
      // yields the Epanechnikov kernel from uniforms. For (0.2, -0.5, 0.9) the noise is a * -0.5,
      // for (0.9, -0.5, 0.2) it is a * 0.2. A tie for the largest also picks e2.
      if (std::abs(a * e3) >= std::abs(a * e2) && std::abs(a * e3) >= std::abs(a * e1)) E = a * e2;
      G(r, j) = P.points(k, j) + E;
    }
  }
  return G;
}

// The sampler comes from the caller because it can hold an unused normal between draws. One
// sampler must serve all rows of a partition, or the sequence shifts.
Eigen::MatrixXd ref_bootstrap(const PartitionKDEParams& P, Pcg64& g, quarn::NormalSampler& ns, int b) {
  const auto d = static_cast<Eigen::Index>(P.feature_std.size());
  Eigen::MatrixXd G(b, d);
  for (int r = 0; r < b; ++r) {
    const int k = quarn::uniform_int(g, 0, P.n_samples - 1);
    for (Eigen::Index j = 0; j < d; ++j) {
      const double z = quarn::normal(ns, g);
      // The grouping matters because floating-point products are not associative and the result is
      // compared with ==. With z = 1.5, deviation 2 and point 4, the value is 0.15 * 2 + 4 = 4.3.
      G(r, j) = (z * 0.1) * P.feature_std[static_cast<std::size_t>(j)] + P.points(k, j);
    }
  }
  return G;
}

Eigen::MatrixXd ref_kde(const PartitionKDEParams& P, Pcg64& g, quarn::NormalSampler& ns, int b) {
  const auto d = static_cast<Eigen::Index>(P.feature_std.size());
  Eigen::MatrixXd G(b, d);
  for (int r = 0; r < b; ++r) {
    const int k = quarn::uniform_int(g, 0, P.n_samples - 1);
    Eigen::VectorXd z(d);
    // The whole vector is drawn before the product, since each y(j) can mix several normals. The
    // noise then has covariance kde_factor * kde_factor^T.
    for (Eigen::Index j = 0; j < d; ++j) z(j) = quarn::normal(ns, g);
    const Eigen::VectorXd y = P.kde_factor * z;
    for (Eigen::Index j = 0; j < d; ++j) G(r, j) = P.points(k, j) + y(j);
  }
  return G;
}

// No training row is picked here, so the first draws of a row are its normals. Each row goes from
// correlated normals to uniforms and then through the per-feature quantile table.
Eigen::MatrixXd ref_copula(const PartitionKDEParams& P, Pcg64& g, quarn::NormalSampler& ns, int b) {
  const auto d = static_cast<Eigen::Index>(P.feature_std.size());
  Eigen::MatrixXd G(b, d);
  for (int r = 0; r < b; ++r) {
    Eigen::VectorXd z(d);
    for (Eigen::Index j = 0; j < d; ++j) z(j) = quarn::normal(ns, g);
    const Eigen::VectorXd v = P.copula_factor * z;
    for (Eigen::Index j = 0; j < d; ++j) {
      const auto& q = P.quantile_probs[static_cast<std::size_t>(j)];
      const auto& w = P.quantile_values[static_cast<std::size_t>(j)];
      // The standard normal distribution function: v = 0 gives 0.5 and v = 1 gives about 0.841.
      double u = 0.5 * (std::erf(v(j) / 1.4142135623730951) + 1.0);
      // Keeps u away from exactly 0 and 1, which erf reaches by rounding for large |v|.
      u = std::min(std::max(u, 1e-6), 0.999999);
      std::size_t m = 0;
      while (m < q.size() && q[m] < u) ++m;  // linear scan: first q[m] >= u
      // At or below the first probability the smallest tabulated value is used, and past the last
      // one the largest, so nothing is extrapolated.
      if (m == 0) {
        G(r, j) = w[0];
      } else if (m >= w.size()) {
        G(r, j) = w.back();
      } else {
        // Here q[m - 1] < u <= q[m], so the denominator is positive. The 1e-15 still belongs to
        // the arithmetic that is compared exactly. With probabilities 0.25 and 0.5, values 10 and
        // 14 and u = 0.3, f is about 0.2 and the result about 10.8.
        const double f = (u - q[m - 1]) / (q[m] - q[m - 1] + 1e-15);
        G(r, j) = f * (w[m] - w[m - 1]) + w[m - 1];
      }
    }
  }
  return G;
}

// Declares every column continuous, prepares on one thread and generates once. The expander stays
// fitted, so callers can read params() afterwards or call generate again.
Eigen::MatrixXd prepared_then(Expander& e, const Eigen::MatrixXd& X, const Eigen::VectorXi& ids,
                              GenerationStrategy s, const Eigen::VectorXi& budgets, int seed) {
  std::vector<int> cont(static_cast<std::size_t>(X.cols()));
  for (int j = 0; j < X.cols(); ++j) cont[static_cast<std::size_t>(j)] = j;
  e.prepare(X, ids, cont, {}, s, "auto", 1);
  return e.generate(budgets, seed);
}

// ---- Errors and budget handling --------------------------------------------------------------

TEST(Generate, NotFitted) {
  Expander e;
  // A try block is used instead of EXPECT_THROW because the message is checked as well as the
  // type.
  try {
    e.generate(ivec({1}), 1);
    FAIL();
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Expander not fitted");
  }
}

TEST(Generate, RejectsNegativeAndTooLongBudgets) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(10, 2, 1);
  Eigen::VectorXi ids(10);
  // Ids cycle through 0, 1, 2, so the expander has three partitions.
  for (int i = 0; i < 10; ++i) ids(i) = i % 3;
  e.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Auto, "auto", 1);
  try {
    e.generate(ivec({1, -1, 0}), 1);
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_STREQ(err.what(), "budgets must be non-negative");
  }
  try {
    // The surplus entry is 0 and would add no rows, yet the length alone is enough to reject the
    // call.
    e.generate(ivec({1, 1, 1, 0}), 1);
    FAIL();
  } catch (const std::invalid_argument& err) {
    EXPECT_STREQ(err.what(), "budgets has 4 entries but the expander has 3 partitions");
  }
}

TEST(Generate, RejectsTotalsBeyond32Bits) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(10, 1, 1);
  Eigen::VectorXi ids(10);
  for (int i = 0; i < 10; ++i) ids(i) = i % 3;
  e.prepare(X, ids, {0}, {}, GenerationStrategy::Auto, "auto", 1);
  const int big = std::numeric_limits<int>::max();
  EXPECT_THROW(e.generate(ivec({big, 1, 0}), 1), std::invalid_argument);
  // Each entry is 2^30 and fits an int, but together they make 2^31, one more than the largest
  // int. A total kept in 32 bits would overflow before it could be compared.
  EXPECT_THROW(e.generate(ivec({big / 2 + 1, big / 2 + 1, 0}), 1), std::invalid_argument);
}

TEST(Generate, EmptyOrZeroBudgets) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(12, 3, 2);
  Eigen::VectorXi ids(12);
  for (int i = 0; i < 12; ++i) ids(i) = i % 2;
  e.prepare(X, ids, {0, 1, 2}, {}, GenerationStrategy::Auto, "auto", 1);
  // A budget vector shorter than the number of partitions is accepted, unlike one that is too
  // long. The result still has the fitted width of 3, so callers can stack it.
  const Eigen::MatrixXd a = e.generate(Eigen::VectorXi(0), 5);
  EXPECT_EQ(a.rows(), 0);
  EXPECT_EQ(a.cols(), 3);
  const Eigen::MatrixXd b = e.generate(ivec({0, 0}), 5);
  EXPECT_EQ(b.rows(), 0);
  EXPECT_EQ(b.cols(), 3);
}

TEST(Generate, BudgetForIdWithoutRowsGivesZeros) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(6, 2, 3);
  // Id 1 has no rows but lies below the largest id, so it still counts as a partition.
  Eigen::VectorXi ids = ivec({0, 0, 0, 2, 2, 2});
  e.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Epanechnikov, "auto", 1);
  // Rows 0 and 1 belong to partition 0, rows 2 to 4 to the empty partition 1, and row 5 to
  // partition 2. The empty partition keeps its place, so later rows do not move up.
  const Eigen::MatrixXd G = e.generate(ivec({2, 3, 1}), 9);
  ASSERT_EQ(G.rows(), 6);
  // A precision of 0.0 makes isZero demand exact zeros.
  EXPECT_TRUE(G.middleRows(2, 3).isZero(0.0));
  EXPECT_FALSE(G.topRows(2).isZero(0.0));
  EXPECT_FALSE(G.bottomRows(1).isZero(0.0));
}

// ---- Draw order per strategy -----------------------------------------------------------------

TEST(Generate, BootstrapPartitionOneOnly) {
  // Budgets [0, 3, 0], partition 1 BootstrapNoise, seed 42: rows 0..2 come from partition 1 drawn
  // with the generator seeded 42 + 0x5851F42D4C957F2D.
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(30, 2, 4);
  Eigen::VectorXi ids(30);
  for (int i = 0; i < 30; ++i) ids(i) = i % 3;
  // Partition 0 gets no rows, and its zero budget must leave partition 1's generator untouched.
  const Eigen::MatrixXd G = prepared_then(e, X, ids, GenerationStrategy::BootstrapNoise, ivec({0, 3, 0}), 42);
  ASSERT_EQ(G.rows(), 3);
  Pcg64 g(42ULL + 0x5851F42D4C957F2DULL);
  quarn::NormalSampler ns;
  const Eigen::MatrixXd expected = ref_bootstrap(e.params()[1], g, ns, 3);
  EXPECT_TRUE(G == expected) << G << "\n--\n" << expected;
}

TEST(Generate, PartitionSeedDependsOnlyOnSeedAndId) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(40, 3, 5);
  Eigen::VectorXi ids(40);
  for (int i = 0; i < 40; ++i) ids(i) = i % 2;
  for (auto s : {GenerationStrategy::Auto, GenerationStrategy::Epanechnikov, GenerationStrategy::BootstrapNoise,
                 GenerationStrategy::UnivariateCopula, GenerationStrategy::MultivariateKDE}) {
    const Eigen::MatrixXd a = prepared_then(e, X, ids, s, ivec({2, 2}), 17);
    // Raising partition 0's budget from 2 to 5 moves partition 1's rows from offset 2 to offset 5,
    // but their values must stay the same. A single generator shared across partitions would break
    // this.
    const Eigen::MatrixXd b = e.generate(ivec({5, 2}), 17);
    EXPECT_TRUE(a.bottomRows(2) == b.bottomRows(2));
    EXPECT_TRUE(a.topRows(2) == b.topRows(2));  // the first rows of a longer draw are the same draws
  }
}

TEST(Generate, EpanechnikovMatchesReference) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(25, 3, 6);
  Eigen::VectorXi ids(25);
  for (int i = 0; i < 25; ++i) ids(i) = i % 2;
  const Eigen::MatrixXd G = prepared_then(e, X, ids, GenerationStrategy::Epanechnikov, ivec({4, 6}), -7);
  // One generator per partition, started independently. The negative seed also exercises the sign
  // extension in partition_seed.
  Pcg64 g0(partition_seed(-7, 0)), g1(partition_seed(-7, 1));
  Eigen::MatrixXd expected(10, 3);
  expected.topRows(4) = ref_epanechnikov(e.params()[0], g0, 4);
  expected.bottomRows(6) = ref_epanechnikov(e.params()[1], g1, 6);
  EXPECT_TRUE(G == expected);
}

TEST(Generate, MultivariateKdeMatchesReferenceWithCarriedNormalCache) {
  // d = 3: row 1 uses normal draws 1, 2, 3 (2 is the cached partner of 1); row 2 starts with
  // draw 4, the cached partner of draw 3. The reference keeps one sampler for the partition.
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(40, 3, 7);
  const Eigen::VectorXi ids = Eigen::VectorXi::Zero(40);
  const Eigen::MatrixXd G = prepared_then(e, X, ids, GenerationStrategy::Auto, ivec({5}), 3);
  // Auto has to resolve to the multivariate kernel with a full 3 x 3 factor. Otherwise ref_kde
  // would describe a different draw order and the comparison would mean nothing.
  ASSERT_EQ(e.params()[0].strategy, GenerationStrategy::MultivariateKDE);
  ASSERT_EQ(e.params()[0].kde_factor.rows(), 3);
  Pcg64 g(partition_seed(3, 0));
  quarn::NormalSampler ns;
  const Eigen::MatrixXd expected = ref_kde(e.params()[0], g, ns, 5);
  EXPECT_TRUE(G.isApprox(expected, 1e-14));

  // A sampler restarted per row would give a different second row.
  Pcg64 g2(partition_seed(3, 0));
  quarn::NormalSampler first;
  const Eigen::MatrixXd row1 = ref_kde(e.params()[0], g2, first, 1);
  // g2 continues after row 1, so the only thing lost is the fourth normal still cached in the
  // first sampler. That alone must change row 2.
  quarn::NormalSampler fresh;
  const Eigen::MatrixXd row2_fresh = ref_kde(e.params()[0], g2, fresh, 1);
  EXPECT_TRUE(G.row(0).isApprox(row1.row(0), 1e-14));
  EXPECT_FALSE(G.row(1).isApprox(row2_fresh.row(0), 1e-6));
}

TEST(Generate, MultivariateKdeWithoutFactorFallsBackToEpanechnikov) {
  // A one-row partition: every row equals the point plus noise of scale 1e-4 * 1.0 per feature.
  Expander e;
  Eigen::MatrixXd X(3, 2);
  X << 1, 2, 3, 4, 5, 6;
  const Eigen::VectorXi ids = ivec({0, 1, 1});
  const Eigen::MatrixXd G = prepared_then(e, X, ids, GenerationStrategy::MultivariateKDE, ivec({50, 0}), 11);
  // The empty factor is the condition for the fallback, so it is asserted before comparing with
  // the Epanechnikov reference.
  ASSERT_EQ(e.params()[0].kde_factor.rows(), 0);
  Pcg64 g(partition_seed(11, 0));
  EXPECT_TRUE(G == ref_epanechnikov(e.params()[0], g, 50));
  for (int r = 0; r < 50; ++r) {
    // The kernel has bounded support, |t| <= 1, so no draw can move further than the scale itself.
    // Normal noise would exceed this bound in some of the 50 rows.
    EXPECT_LE(std::abs(G(r, 0) - 1.0), 1e-4);
    EXPECT_LE(std::abs(G(r, 1) - 2.0), 1e-4);
  }
}

TEST(Generate, CopulaMatchesReference) {
  Expander e;
  Eigen::MatrixXd X = normal_matrix(60, 2, 8);
  // Gives column 1 a skewed shape and a dependence on column 0. Updating in place is fine because
  // each coefficient reads only its own old value.
  X.col(1) = X.col(1).array().exp() + X.col(0).array();
  const Eigen::VectorXi ids = Eigen::VectorXi::Zero(60);
  const Eigen::MatrixXd G = prepared_then(e, X, ids, GenerationStrategy::UnivariateCopula, ivec({200}), 99);
  Pcg64 g(partition_seed(99, 0));
  quarn::NormalSampler ns;
  EXPECT_TRUE(G == ref_copula(e.params()[0], g, ns, 200));
}

TEST(Generate, CopulaWithoutModelFallsBackToEpanechnikov) {
  Expander e;
  Eigen::MatrixXd X(2, 2);
  X << 0, 1, 2, 5;
  const Eigen::MatrixXd G = prepared_then(e, X, Eigen::VectorXi::Zero(2), GenerationStrategy::UnivariateCopula,
                                          ivec({7}), 1);
  Pcg64 g(partition_seed(1, 0));
  // Copula draws would start with normals, not a row index. Equality shows that the fallback takes
  // nothing from the generator before its first index draw.
  EXPECT_TRUE(G == ref_epanechnikov(e.params()[0], g, 7));
}

TEST(Generate, CategoricalDrawsFollowContinuousDrawsOnTheSameGenerator) {
  Expander e;
  Eigen::MatrixXd X(8, 4);
  // columns: 0 continuous, 1 categorical, 2 ignored (stays 0), 3 categorical
  X << 0.1, 1, 9, 5, 0.4, 1, 9, 5, 0.3, 2, 9, 6, 0.9, 3, 9, 5, 1.2, 1, 9, 6, 0.2, 2, 9, 5, 0.5, 1, 9, 5, 0.8, 1, 9, 5;
  e.prepare(X, Eigen::VectorXi::Zero(8), {0}, {1, 3}, GenerationStrategy::Epanechnikov, "auto", 1);
  const Eigen::MatrixXd G = e.generate(ivec({6}), 123);
  ASSERT_EQ(G.rows(), 6);
  ASSERT_EQ(G.cols(), 4);
  const PartitionKDEParams& P = e.params()[0];
  Pcg64 g(partition_seed(123, 0));
  // Besides giving the expected column 0, this advances g past all continuous draws. The loops
  // below must go on with the same g.
  const Eigen::MatrixXd cont = ref_epanechnikov(P, g, 6);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(G(r, 0), cont(r, 0));
  for (std::size_t c = 0; c < 2; ++c) {  // features outer, rows inner
    // category_freqs is indexed by position in the categorical list {1, 3}, not by output column.
    const int col = c == 0 ? 1 : 3;
    for (int r = 0; r < 6; ++r) {
      const double u = quarn::uniform01(g);
      double run = 0.0;
      // Starts at the last category, so a value exists even if rounding leaves the running sum
      // just below u. With frequencies listed as 0.625, 0.25, 0.125, u = 0.7 passes the first and
      // stops at the second, where the sum is 0.875.
      int value = P.category_freqs[c].back().first;
      for (const auto& [v, p] : P.category_freqs[c]) {
        run += p;
        if (run >= u) {
          value = v;
          break;
        }
      }
      EXPECT_EQ(G(r, col), value) << "c " << c << " r " << r;
    }
  }
  EXPECT_TRUE(G.col(2).isZero(0.0));
}

TEST(Generate, CategoricalFrequenciesAreReproduced) {
  Expander e;
  Eigen::MatrixXd X(10, 1);
  X << 4, 4, 4, 4, 4, 4, 7, 7, 7, -2;  // 0.6 / 0.3 / 0.1
  e.prepare(X, Eigen::VectorXi::Zero(10), {}, {0}, GenerationStrategy::Auto, "auto", 1);
  // The partition has 10 rows; draw a big budget (generate itself does not cap).
  const Eigen::MatrixXd G = e.generate(ivec({30000}), 5);
  int c4 = 0, c7 = 0, cm2 = 0;
  for (int r = 0; r < G.rows(); ++r) {
    if (G(r, 0) == 4) ++c4;
    else if (G(r, 0) == 7) ++c7;
    else if (G(r, 0) == -2) ++cm2;
  }
  // The counts add up to every draw, so no value outside the three observed ones appeared.
  EXPECT_EQ(c4 + c7 + cm2, 30000);
  EXPECT_NEAR(c4 / 30000.0, 0.6, 0.015);  // sd 0.0028
  EXPECT_NEAR(c7 / 30000.0, 0.3, 0.015);
  // The standard deviation is about 0.0017 here, so the narrower tolerance is still more than five
  // of them.
  EXPECT_NEAR(cm2 / 30000.0, 0.1, 0.01);
}

// ---- Determinism and thread independence -----------------------------------------------------

TEST(Generate, RepeatableAndSeedSensitive) {
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(100, 3, 9);
  Eigen::VectorXi ids(100);
  // Ids come in runs of seven rows and return to 0 at row 35, so partitions are not contiguous in
  // the input.
  for (int i = 0; i < 100; ++i) ids(i) = (i / 7) % 5;
  const Eigen::MatrixXd a = prepared_then(e, X, ids, GenerationStrategy::Auto, ivec({3, 4, 5, 6, 7}), 1);
  // No prepare in between: equality with a shows that generate leaves no state behind that affects
  // the next call.
  const Eigen::MatrixXd b = e.generate(ivec({3, 4, 5, 6, 7}), 1);
  const Eigen::MatrixXd c = e.generate(ivec({3, 4, 5, 6, 7}), 2);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
}

TEST(Generate, IdenticalForOneTwoAndEightPrepareThreads) {
  const Eigen::MatrixXd X = normal_matrix(300, 4, 10);
  Eigen::VectorXi ids(300);
  // 13 leaves remainder 1 modulo 6, so the ids equal i % 6 and each partition has 50 rows.
  for (int i = 0; i < 300; ++i) ids(i) = (i * 13) % 6;
  for (auto s : {GenerationStrategy::Auto, GenerationStrategy::UnivariateCopula, GenerationStrategy::BootstrapNoise}) {
    Eigen::MatrixXd ref;
    // The thread count only goes to prepare. Listing 8 twice also compares two runs at the same
    // parallel setting.
    for (int nt : {1, 2, 8, 8}) {
      Expander e;
      e.prepare(X, ids, {0, 1, 2, 3}, {}, s, "auto", nt);
      const Eigen::MatrixXd G = e.generate(ivec({10, 20, 30, 40, 50, 0}), 77);
      // The first run becomes the reference. It has 150 rows, so its size is no longer 0 in later
      // iterations.
      if (ref.size() == 0) ref = G;
      else EXPECT_TRUE(G == ref) << "threads " << nt;
    }
  }
}

TEST(Generate, StaleNarrowerWidthDoesNotOverrun) {
  // A record kept from an earlier, wider prepare is scattered only into the current columns.
  Expander e;
  const Eigen::MatrixXd X3 = normal_matrix(9, 3, 12);
  e.prepare(X3, ivec({0, 1, 2, 0, 1, 2, 0, 1, 2}), {0, 1, 2}, {}, GenerationStrategy::Epanechnikov, "auto", 1);
  const Eigen::MatrixXd X1 = normal_matrix(6, 1, 13);
  // Id 1 has no rows in this call, so its three-feature record from the first prepare remains
  // while the output width drops to 1.
  e.prepare(X1, ivec({0, 0, 0, 2, 2, 2}), {0}, {}, GenerationStrategy::Epanechnikov, "auto", 1);
  ASSERT_EQ(e.params()[1].feature_std.size(), 3u);  // kept from the first call
  // Asks for rows from exactly that old record. Only the shape is checked, not the values.
  const Eigen::MatrixXd G = e.generate(ivec({0, 4, 0}), 1);
  EXPECT_EQ(G.rows(), 4);
  EXPECT_EQ(G.cols(), 1);
}

// ---- Distributional sanity -------------------------------------------------------------------

TEST(GenerateDistribution, EpanechnikovKernelVarianceAndShape) {
  // One-row partition: draws are point + a*t with a = 1e-4 (bandwidth 1) and t Epanechnikov on
  // [-1, 1]: E[t] = 0, E[t^2] = 1/5, E[t^4] = 3/35 (kurtosis 75/35 = 2.143; uniform has 1.8).
  Expander e;
  Eigen::MatrixXd X(2, 2);
  X << 3, -1, 100, 100;
  const Eigen::MatrixXd G = prepared_then(e, X, ivec({0, 1}), GenerationStrategy::Epanechnikov, ivec({200000, 0}), 31);
  const double a = e.params()[0].feature_std[0] * e.params()[0].bandwidth;
  // The loop below divides by a, so every standardised moment depends on this scale.
  ASSERT_DOUBLE_EQ(a, 1e-4);
  for (int j = 0; j < 2; ++j) {
    double m1 = 0, m2 = 0, m4 = 0, tmax = 0;
    for (int r = 0; r < G.rows(); ++r) {
      // Undoes the shift and scale to recover the kernel variable t.
      const double t = (G(r, j) - X(0, j)) / a;
      tmax = std::max(tmax, std::abs(t));
      m1 += t;
      m2 += t * t;
      m4 += t * t * t * t;
    }
    m1 /= G.rows();
    m2 /= G.rows();
    m4 /= G.rows();
    // The slack covers rounding: an error of order 1e-16 in a value near 3 grows to order 1e-12
    // when divided by 1e-4.
    EXPECT_LE(tmax, 1.0 + 1e-9);
    EXPECT_NEAR(m1, 0.0, 0.005);        // sd 0.001
    EXPECT_NEAR(m2, 0.2, 0.003);        // sd 0.0005
    // The mean is close to zero, so raw moments can stand in for central ones in the kurtosis.
    EXPECT_NEAR(m4 / (m2 * m2), 75.0 / 35.0, 0.05);
  }
}

TEST(GenerateDistribution, EpanechnikovAroundManyPointsAddsKernelVariance) {
  // Var(draw_j) = population variance of the partition + (std_j * bandwidth)^2 / 5.
  Expander e;
  const Eigen::MatrixXd X = normal_matrix(20, 2, 14) * 2.0;
  const Eigen::MatrixXd G =
      prepared_then(e, X, Eigen::VectorXi::Zero(20), GenerationStrategy::Epanechnikov, ivec({200000}), 5);
  const PartitionKDEParams& P = e.params()[0];
  for (int j = 0; j < 2; ++j) {
    // feature_std squared carries an added 1e-8, which is removed to get the plain population
    // variance. The same term gives a one-row partition its deviation of 1e-4.
    const double popvar = P.feature_std[static_cast<std::size_t>(j)] * P.feature_std[static_cast<std::size_t>(j)] - 1e-8;
    const double a = P.feature_std[static_cast<std::size_t>(j)] * P.bandwidth;
    // The chosen row and the noise are independent, so their variances add. With popvar = 4 and a
    // = 1, the expected variance is 4.2.
    const double expected = popvar + a * a / 5.0;
    const double mean = G.col(j).mean();
    const double var = (G.col(j).array() - mean).square().mean();
    EXPECT_NEAR(var / expected, 1.0, 0.02) << j;
    // The standard error of the mean over 200000 draws is about 0.0022 deviations, well inside the
    // 0.02 allowed.
    EXPECT_NEAR(mean, X.col(j).mean(), 0.02 * std::sqrt(expected));
  }
}

TEST(GenerateDistribution, CopulaMarginalsMatchEmpiricalQuantiles) {
  const int n = 400;
  Eigen::MatrixXd X(n, 2);
  DataRng r(15);
  for (int i = 0; i < n; ++i) {
    // Inverse transform sampling for an exponential with mean 2. Using 1 - u keeps the logarithm
    // finite when u is 0.
    X(i, 0) = -std::log(1.0 - r.uniform()) * 2.0;       // exponential, skewed
    X(i, 1) = X(i, 0) + 0.3 * r.normal() * r.normal();  // dependent, heavy-ish tails
  }
  Expander e;
  const Eigen::MatrixXd G =
      prepared_then(e, X, Eigen::VectorXi::Zero(n), GenerationStrategy::UnivariateCopula, ivec({40000}), 8);
  for (int j = 0; j < 2; ++j) {
    // Eigen matrices are column-major by default, so a column is contiguous and can be copied
    // through pointers.
    std::vector<double> s(X.col(j).data(), X.col(j).data() + n);
    std::vector<double> gsorted(G.col(j).data(), G.col(j).data() + G.rows());
    std::sort(s.begin(), s.end());
    std::sort(gsorted.begin(), gsorted.end());
    // every value lies inside the observed range
    EXPECT_GE(gsorted.front(), s.front());
    EXPECT_LE(gsorted.back(), s.back());
    // Roughly the interquartile range of the 400 values. It ties the tolerance to each feature's
    // own spread.
    const double iqr = s[300] - s[100];
    for (double p : {0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95}) {
      // For p = 0.05 the position is 19.95, so the quantile lies 95% of the way from s[19] to
      // s[20]. The largest p gives 379.05, which keeps i + 1 in range.
      const double pos = p * (n - 1);
      const auto i = static_cast<std::size_t>(pos);
      const double emp = s[i] + (s[i + 1] - s[i]) * (pos - static_cast<double>(i));
      const double gen = gsorted[static_cast<std::size_t>(p * (gsorted.size() - 1))];
      EXPECT_NEAR(gen, emp, 0.05 * iqr) << "feature " << j << " p " << p;
    }
    // Kolmogorov distance between the generated sample and the partition's interpolated CDF.
    double ks = 0.0;
    for (std::size_t t = 0; t < gsorted.size(); t += 10) {
      const double x = gsorted[t];
      const double F_gen = static_cast<double>(t + 1) / static_cast<double>(gsorted.size());
      // upper_bound points past the last observed value <= x, so its offset is the count for the
      // empirical distribution.
      const auto it = std::upper_bound(s.begin(), s.end(), x);
      const double F_emp = static_cast<double>(it - s.begin()) / n;
      ks = std::max(ks, std::abs(F_gen - F_emp));
    }
    EXPECT_LT(ks, 0.03) << "feature " << j;  // step-vs-interpolation gap is at most 1/n = 0.0025
  }
  // dependence survives: rank correlation of generated columns is strongly positive
  const Eigen::MatrixXd R = e.params()[0].copula_factor * e.params()[0].copula_factor.transpose();
  const double gm0 = G.col(0).mean(), gm1 = G.col(1).mean();
  const double cov = ((G.col(0).array() - gm0) * (G.col(1).array() - gm1)).mean();
  // Covariance and variances are all divided by the number of rows, so that factor cancels.
  const double corr = cov / std::sqrt((G.col(0).array() - gm0).square().mean() * (G.col(1).array() - gm1).square().mean());
  EXPECT_GT(R(0, 1), 0.8);
  EXPECT_GT(corr, 0.8);
}

TEST(GenerateDistribution, MultivariateKdeCovariance) {
  // Var(draws) = sample covariance * (n-1)/n + H; H = S * bw^2, so Cov = S ((n-1)/n + bw^2).
  const int n = 200;
  Eigen::MatrixXd X = normal_matrix(n, 2, 16);
  // For independent unit-variance columns this keeps the variance at 0.36 + 0.64 = 1 and gives a
  // covariance of 0.6.
  X.col(1) = 0.6 * X.col(0) + 0.8 * X.col(1);
  Expander e;
  const Eigen::MatrixXd G = prepared_then(e, X, Eigen::VectorXi::Zero(n), GenerationStrategy::Auto, ivec({200}), 4);
  ASSERT_EQ(e.params()[0].strategy, GenerationStrategy::MultivariateKDE);
  // Reuses the fitted record for far more rows than the 200 it was fitted on, which brings the
  // sampling error down to what the ratios below need.
  const Eigen::MatrixXd big = e.generate(ivec({100000}), 4);
  const Eigen::MatrixXd cX = X.rowwise() - X.colwise().mean();
  const Eigen::MatrixXd S = cX.transpose() * cX / (n - 1.0);
  const double bw = e.params()[0].bandwidth;
  // Rows are picked uniformly from the n points, so their spread uses divisor n while S uses n -
  // 1. With bw = 0.4 the factor would be 0.995 + 0.16 = 1.155.
  const Eigen::MatrixXd expected = S * ((n - 1.0) / n + bw * bw);
  const Eigen::MatrixXd cG = big.rowwise() - big.colwise().mean();
  const Eigen::MatrixXd got = cG.transpose() * cG / (big.rows() - 1.0);
  EXPECT_NEAR(got(0, 0) / expected(0, 0), 1.0, 0.03);
  EXPECT_NEAR(got(1, 1) / expected(1, 1), 1.0, 0.03);
  // The covariance is smaller than the variances, so its relative sampling error is larger and
  // gets a wider tolerance.
  EXPECT_NEAR(got(0, 1) / expected(0, 1), 1.0, 0.05);
}

}  // namespace
