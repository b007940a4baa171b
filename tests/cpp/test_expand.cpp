// Expand and augment.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "expansion/quarn_expand.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner_fixtures.hpp"
#include "reduction/budgets.hpp"

namespace {

using quarn::GenerationStrategy;
using quarn::QUARN;
using quarn::QUARNConfig;
using quarn_test::expect_throw_msg;
using quarn_test::same_bits;

// Fits without an outcome. The default seed matters to callers: tests that rebuild the expected
// rows by hand pass the literal 42 to generate, which has to equal the random_state configured
// here.
QUARN fitted_quarn(const Eigen::MatrixXd& X, int n_threads = 4, int random_state = 42) {
  QUARNConfig cfg;
  cfg.n_threads = n_threads;
  cfg.random_state = random_state;
  QUARN q(cfg);
  q.fit(X, std::nullopt);
  return q;
}

/// Continuous data in large units (means around 1000, spreads 5..50) so that z space and feature
/// units are far apart.
Eigen::MatrixXd unit_data(Eigen::Index n, std::uint64_t seed) {
  Eigen::MatrixXd X = quarn_test::random_normal(n, 3, seed);
  // Column 0 has to be scaled first, because the next line reads it. Column 1 takes a tenth of the
  // scaled values, which centres it near 100 and correlates it with column 0.
  X.col(0) = X.col(0) * 50.0 + Eigen::VectorXd::Constant(n, 1000.0);
  X.col(1) = X.col(1) * 5.0 + X.col(0) * 0.1;
  // The exponential makes this column skewed and bounded below by -300, so the data is not simply
  // Gaussian.
  X.col(2) = X.col(2).array().exp() * 20.0 - 300.0;
  return X;
}

TEST(ParseGenerationStrategy, AcceptsExactlyTheListedSpellings) {
  EXPECT_EQ(QUARN::parse_generation_strategy("epanechnikov"), GenerationStrategy::Epanechnikov);
  EXPECT_EQ(QUARN::parse_generation_strategy("Epanechnikov"), GenerationStrategy::Epanechnikov);
  EXPECT_EQ(QUARN::parse_generation_strategy("multivariate_kde"), GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(QUARN::parse_generation_strategy("MultivariateKDE"), GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(QUARN::parse_generation_strategy("bootstrap"), GenerationStrategy::BootstrapNoise);
  EXPECT_EQ(QUARN::parse_generation_strategy("BootstrapNoise"), GenerationStrategy::BootstrapNoise);
  EXPECT_EQ(QUARN::parse_generation_strategy("copula"), GenerationStrategy::UnivariateCopula);
  EXPECT_EQ(QUARN::parse_generation_strategy("UnivariateCopula"), GenerationStrategy::UnivariateCopula);
  EXPECT_EQ(QUARN::parse_generation_strategy("auto"), GenerationStrategy::Auto);
  EXPECT_EQ(QUARN::parse_generation_strategy("Auto"), GenerationStrategy::Auto);
  // The loop variable is a std::string rather than a char pointer so that the expected message can
  // be built with +. The list covers wrong case, stray spaces, the empty string and near misses:
  // bootstrap is accepted but Bootstrap is not.
  for (const std::string bad : {"Copula", "EPANECHNIKOV", "kde", "", " auto", "auto ", "AUTO", "bootstrap_noise",
                                "multivariateKDE", "univariate_copula", "Bootstrap"}) {
    expect_throw_msg<std::invalid_argument>([&] { QUARN::parse_generation_strategy(bad); },
                                            "Unknown generation strategy: " + bad);
  }
}

TEST(Expand, NotFitted) {
  const QUARN q{QUARNConfig{}};
  expect_throw_msg<std::runtime_error>([&] { q.expand(10, false, std::nullopt, "auto", false, std::nullopt); },
                                       "QUARN not fitted");
  expect_throw_msg<std::runtime_error>([&] { q.augment(10, false, std::nullopt); }, "QUARN not fitted");
}

TEST(Expand, EqualsInverseTransformOfGeneratedBudgets) {
  const Eigen::MatrixXd X = unit_data(300, 1);
  const QUARN q = fitted_quarn(X);
  for (bool vw : {false, true}) {
    for (int n : {1, 17, 120, 300}) {
      // Rebuilds expand from its steps: a row budget for each partition, rows generated in z space
      // from those budgets, then the inverse whitening back to feature units. The seed 42 is the
      // configured random_state, and any other would break the bitwise comparison.
      const Eigen::VectorXi budgets = quarn::compute_budgets(q.partition_ids(), n, 0, vw, q.X_z());
      const Eigen::MatrixXd expected = q.whitener().inverse_transform(q.expander().generate(budgets, 42));
      const Eigen::MatrixXd got = q.expand(n, vw, std::nullopt, "auto", false, std::nullopt);
      EXPECT_TRUE(same_bits(got, expected)) << n << " " << vw;
      // The row count is the sum of the budgets and not n itself, since a partition's budget can
      // be capped.
      EXPECT_EQ(got.rows(), budgets.sum());
      EXPECT_EQ(got.cols(), 3);
    }
  }
}

TEST(Expand, RowsAreInFeatureUnitsAndGroupedByPartition) {
  const Eigen::MatrixXd X = unit_data(600, 2);
  const QUARN q = fitted_quarn(X);
  // Ids count from 0, so the largest id plus one is the number of partitions to walk through.
  const int K = q.partition_ids().maxCoeff() + 1;
  ASSERT_GT(K, 1);
  const Eigen::MatrixXd E = q.expand(600, false, std::nullopt, "auto", false, std::nullopt);
  ASSERT_EQ(E.rows(), 600);  // n >= N with count weighting: every partition capped at its size
  // feature units: column 0 lives around 1000 (z space would be around 0)
  EXPECT_NEAR(E.col(0).mean(), X.col(0).mean(), 10.0);
  // 700 lies six spreads of 50 below the centre of 1000, far enough for ordinary tails and still
  // far from z space.
  EXPECT_GT(E.col(0).minCoeff(), 700.0);
  // grouped by partition: block k has exactly the size of partition k, and its rows lie near
  // partition k's own rows -- most of them are assigned back to partition k by the tree.
  Eigen::Index start = 0;
  // Counts generated rows that the tree sends back to the partition they were drawn from.
  int home = 0;
  for (int k = 0; k < K; ++k) {
    const int size = static_cast<int>((q.partition_ids().array() == k).count());
    // Stepping through E by partition size works only because each budget equals its partition's
    // size here. With a smaller n the blocks would be shorter and start would drift into the next
    // partition.
    const Eigen::MatrixXd block = E.middleRows(start, size);
    const Eigen::VectorXi back = q.apply(block);
    home += static_cast<int>((back.array() == k).count());
    // block mean close to the partition's training mean (relative to the column spread)
    Eigen::RowVectorXd pm = Eigen::RowVectorXd::Zero(3);
    for (Eigen::Index i = 0; i < X.rows(); ++i)
      if (q.partition_ids()(i) == k) pm += X.row(i);
    pm /= size;
    for (int j = 0; j < 3; ++j) {
      const double sd = std::sqrt((X.col(j).array() - X.col(j).mean()).square().mean());
      // The tolerance has a fixed half spread for the smoothing of the generator plus four
      // standard errors for sampling noise. A partition of 100 rows is allowed 0.5 + 0.4 = 0.9
      // spreads, one of 25 rows 0.5 + 0.8 = 1.3.
      EXPECT_NEAR(block.col(j).mean(), pm(j), 0.5 * sd + 4.0 * sd / std::sqrt(size)) << "k " << k << " j " << j;
    }
    start += size;
  }
  // More than 360 of the 600 rows must return home. All of them cannot be expected, since a row
  // drawn near a split can fall on its other side.
  EXPECT_GT(home, static_cast<int>(0.6 * 600)) << home;
}

TEST(Expand, DeterministicAndSeededFromConfiguration) {
  const Eigen::MatrixXd X = unit_data(250, 3);
  const QUARN q = fitted_quarn(X);
  const Eigen::MatrixXd a = q.expand(100, false, std::nullopt, "auto", false, std::nullopt);
  const Eigen::MatrixXd b = q.expand(100, false, std::nullopt, "auto", false, std::nullopt);
  EXPECT_TRUE(same_bits(a, b));
  // bandwidth, strategy, flag and random_state are accepted and not read
  EXPECT_TRUE(same_bits(a, q.expand(100, false, 0.5f, "copula", true, 7)));
  // parse_generation_strategy would throw on this text, so getting rows back shows that expand
  // does not parse the argument.
  EXPECT_TRUE(same_bits(a, q.expand(100, false, std::nullopt, "not a strategy", false, std::nullopt)));
  // a partitioner fitted alike with another random_state draws different rows
  const QUARN other = fitted_quarn(X, 4, 43);
  const Eigen::MatrixXd c = other.expand(100, false, std::nullopt, "auto", false, std::nullopt);
  // Checked first so that the inequality below comes from different values and not from different
  // shapes.
  ASSERT_EQ(c.rows(), a.rows());
  EXPECT_FALSE(same_bits(a, c));
  // a copy expands identically
  const QUARN copy = q;
  EXPECT_TRUE(same_bits(a, copy.expand(100, false, std::nullopt, "auto", false, std::nullopt)));
}

TEST(Expand, IdenticalForOneTwoAndEightThreads) {
  const Eigen::MatrixXd X = unit_data(500, 4);
  // The thread count is set before fitting, so both the fit and the generation run with it. Equal
  // bits mean that the random draws for a partition cannot depend on which thread handles it or
  // when.
  const QUARN q1 = fitted_quarn(X, 1), q2 = fitted_quarn(X, 2), q8 = fitted_quarn(X, 8);
  for (bool vw : {false, true}) {
    const Eigen::MatrixXd a = q1.expand(333, vw, std::nullopt, "auto", false, std::nullopt);
    EXPECT_TRUE(same_bits(a, q2.expand(333, vw, std::nullopt, "auto", false, std::nullopt)));
    EXPECT_TRUE(same_bits(a, q8.expand(333, vw, std::nullopt, "auto", false, std::nullopt)));
    EXPECT_TRUE(same_bits(q1.augment(50, vw, std::nullopt), q8.augment(50, vw, std::nullopt)));
  }
}

TEST(Expand, ZeroAndLargeN) {
  const Eigen::MatrixXd X = unit_data(120, 5);
  const QUARN q = fitted_quarn(X);
  const Eigen::MatrixXd e0 = q.expand(0, false, std::nullopt, "auto", false, std::nullopt);
  EXPECT_EQ(e0.rows(), 0);
  // An empty result keeps its three columns, so it can still be stacked under the training rows;
  // the next check relies on that shape.
  EXPECT_EQ(e0.cols(), 3);
  EXPECT_TRUE(same_bits(q.augment(0, false, std::nullopt), X));
  // With count weighting, no partition yields more rows than it holds, so 120, 121 and 5000 all
  // give 120 rows, and augment gives 120 + 120 = 240.
  for (int n : {120, 121, 5000}) {
    EXPECT_EQ(q.expand(n, false, std::nullopt, "auto", false, std::nullopt).rows(), 120) << n;
    EXPECT_EQ(q.augment(n, false, std::nullopt).rows(), 240) << n;
  }
  expect_throw_msg<std::invalid_argument>([&] { q.expand(-1, false, std::nullopt, "auto", false, std::nullopt); },
                                          "n_total must be non-negative");
}

TEST(Augment, TrainingRowsThenExpand) {
  const Eigen::MatrixXd X = unit_data(200, 6);
  const QUARN q = fitted_quarn(X);
  for (bool vw : {false, true}) {
    for (int n : {1, 64, 199}) {
      const Eigen::MatrixXd A = q.augment(n, vw, std::nullopt);
      const Eigen::MatrixXd E = q.expand(n, vw, std::nullopt, "auto", false, std::nullopt);
      ASSERT_EQ(A.rows(), X.rows() + E.rows());
      ASSERT_EQ(A.cols(), X.cols());
      // Compared bit for bit, so the training rows must be returned as given. Whitening them and
      // transforming them back could not be relied on to restore each bit.
      EXPECT_TRUE(same_bits(A.topRows(X.rows()), X));
      EXPECT_TRUE(same_bits(A.bottomRows(E.rows()), E));
      EXPECT_TRUE(same_bits(q.augment(n, vw, 12345), A));  // random_state argument not read
    }
  }
}

TEST(Expand, RefitReflectsNewPartitions) {
  const Eigen::MatrixXd X = unit_data(300, 7);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 3);
  QUARNConfig cfg;
  // Gives the outcome full weight so that the refit with y moves the partitions; the first fit
  // sees no outcome at all.
  cfg.y_weight = 1.0f;
  QUARN q2(cfg);
  q2.fit(X, std::nullopt);
  const Eigen::VectorXi ids_before = q2.partition_ids();
  q2.refit(y);
  // If the ids had stayed the same, an expander left over from the first fit would pass the checks
  // below, so the test stops here in that case.
  ASSERT_FALSE(quarn_test::same_ids(ids_before, q2.partition_ids()));
  const Eigen::VectorXi budgets = quarn::compute_budgets(q2.partition_ids(), 90, 0, false, q2.X_z());
  EXPECT_TRUE(same_bits(q2.expand(90, false, std::nullopt, "auto", false, std::nullopt),
                        q2.whitener().inverse_transform(q2.expander().generate(budgets, 42))));
  // The expander must have been rebuilt with the partitions: it holds one record for each id up to
  // the new largest one.
  EXPECT_EQ(static_cast<int>(q2.expander().params().size()), q2.partition_ids().maxCoeff() + 1);
}

}  // namespace

// Ctrl-C reaches row generation: it stops between partitions with the check's exception, not
// after the last one. The expander is prepared first, so the only interruption points left in
// the call are those of the generation loop.
TEST(Expand, GenerationStopsBetweenPartitionsWhenInterrupted) {
  const Eigen::MatrixXd X = unit_data(2000, 4);
  const QUARN q = fitted_quarn(X, 1);
  // A largest id above 1 means ids run at least to 2, which leaves a partition to go after the
  // first two.
  ASSERT_GT(q.partition_ids().maxCoeff(), 1);
  ASSERT_TRUE(q.expander().is_fitted());
  // The generated rows are discarded, as only the number of checks is of interest. One thread
  // keeps that number from depending on scheduling.
  EXPECT_EQ(quarn_test::checks_until_interrupted([&] { (void)quarn::generate_rows(q, 3000, false); }), 2);
  EXPECT_EQ(quarn_test::checks_until_interrupted([&] { (void)q.augment(3000, true, std::nullopt); }), 2);
  // Not interrupted, the call gives what it gives without an interruption installed.
  const Eigen::MatrixXd plain = q.expand(500, false, std::nullopt, "auto", false, std::nullopt);
  // The callback does nothing, so it never interrupts. It is declared before the scope because the
  // scope holds its address and has to be destroyed first.
  quarn::Interruption idle([] {});
  const quarn::InterruptionScope scope(&idle);
  EXPECT_TRUE(same_bits(plain, q.expand(500, false, std::nullopt, "auto", false, std::nullopt)));
}
