// Partition inspection: get_partitions, unique_partitions, compute_novelty,
// recommend_params.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/quarn.hpp"
#include "partitioner_fixtures.hpp"

using namespace quarn;
using quarn_test::expect_throw_msg;

namespace {

// Fits QUARN on fixture data and checks what its inspection calls report against values recomputed
// with plain loops over X_z() and partition_ids(). Novelty is the Euclidean distance, in whitened
// space, from a query row to its nearest training row, so the references whiten queries with the
// fitted transform before measuring. fit has to run before get_partitions and compute_novelty,
// which throw otherwise. The last tests check that a copy gives the same answers and that a long
// scan can be interrupted.
QUARNConfig small_config() {
  QUARNConfig cfg;
  cfg.auto_tune = false;
  cfg.n_partitions = 9;
  cfg.min_samples_leaf = 15;
  cfg.n_threads = 1;
  return cfg;
}

double brute_novelty(const Eigen::MatrixXd& Zq, Eigen::Index q, const Eigen::MatrixXd& Zt) {
  // Starting at infinity lets the first training row replace it. A NaN distance never wins in
  // std::min, so a row with missing values would return infinity here, and the helper suits
  // complete rows only.
  double best = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < Zt.rows(); ++i) {
    double d2 = 0.0;
    for (Eigen::Index j = 0; j < Zt.cols(); ++j) d2 += (Zq(q, j) - Zt(i, j)) * (Zq(q, j) - Zt(i, j));
    // Compares squared distances and takes one root at the end, which leaves the nearest row
    // unchanged.
    best = std::min(best, d2);
  }
  return std::sqrt(best);
}

}  // namespace

TEST(Inspection, UnfittedBehaviour) {
  QUARN q(small_config());
  // Before fitting, this call returns an empty list where the two below throw.
  EXPECT_TRUE(q.unique_partitions().empty());
  expect_throw_msg<std::runtime_error>([&] { (void)q.get_partitions(); }, "QUARN not fitted");
  expect_throw_msg<std::runtime_error>([&] { (void)q.compute_novelty(Eigen::MatrixXd::Zero(2, 2)); },
                                       "QUARN not fitted");
}

TEST(Inspection, SingleLeaf) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(25, 2, 1, 1);
  QUARNConfig cfg = small_config();
  // With a single partition, all 25 rows must end up under id 0.
  cfg.n_partitions = 1;
  QUARN q(cfg);
  q.fit(X, std::nullopt);
  const std::vector<PartitionInfo> parts = q.get_partitions();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].id, 0);
  EXPECT_EQ(parts[0].size, 25);
  EXPECT_EQ(q.unique_partitions(), std::vector<int>{0});
}

TEST(Inspection, PartitionSummariesFromFirstPrinciples) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(400, 3, 1, 2);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  const std::vector<PartitionInfo> parts = q.get_partitions();
  // Ids start at 0, so the largest plus one is the number of summaries expected, with entry p
  // describing id p.
  const int K = q.partition_ids().maxCoeff() + 1;
  ASSERT_EQ(parts.size(), static_cast<std::size_t>(K));
  std::vector<int> expected_unique;
  for (int p = 0; p < K; ++p) {
    std::vector<double> norms;
    double mean_abs = 0.0;
    for (Eigen::Index i = 0; i < 400; ++i) {
      if (q.partition_ids()[i] != p) continue;
      norms.push_back(q.X_z().row(i).norm());
      // Averages absolute values across a row's columns first, then across rows below. A row (1,
      // -3, 2) contributes 2.
      mean_abs += q.X_z().row(i).cwiseAbs().mean();
    }
    EXPECT_EQ(parts[static_cast<std::size_t>(p)].id, p);
    ASSERT_EQ(parts[static_cast<std::size_t>(p)].size, static_cast<int>(norms.size()));
    if (!norms.empty()) expected_unique.push_back(p);
    const double m = static_cast<double>(norms.size());
    double mean_norm = 0.0;
    for (double v : norms) mean_norm += v;
    mean_norm /= m;
    double var = 0.0;
    // The spread of the row lengths, not of the coordinates: lengths 1 and 3 have mean 2 and
    // variance 1.
    for (double v : norms) var += (v - mean_norm) * (v - mean_norm);
    var /= m;  // population variance (two-pass reference)
    EXPECT_NEAR(parts[static_cast<std::size_t>(p)].mean_abs_z, mean_abs / m, 1e-12);
    EXPECT_NEAR(parts[static_cast<std::size_t>(p)].norm_variance, var, 1e-10);
  }
  EXPECT_EQ(q.unique_partitions(), expected_unique);
}

TEST(Inspection, NoveltyOfTrainingRowsIsZero) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(600, 3, 1, 3);  // > 2 blocks of 256
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  const Eigen::VectorXd nov = q.compute_novelty(X);
  ASSERT_EQ(nov.size(), 600);
  // Exact zeros require a training row to whiten to the same bits in compute_novelty as it did in
  // fit.
  EXPECT_TRUE(nov.isZero(0.0));
}

TEST(Inspection, NoveltyAgainstBruteForce) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(700, 4, 0, 4);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  // A different seed and the factor 1.5 give queries that are not training rows, many of them
  // further out.
  const Eigen::MatrixXd Xq = quarn_test::mixed_data(40, 4, 0, 5) * 1.5;
  const Eigen::VectorXd nov = q.compute_novelty(Xq);
  // Distances are only comparable after the fitted whitening, because X_z() is in that space.
  const Eigen::MatrixXd Zq = q.to_z(Xq);
  for (Eigen::Index i = 0; i < 40; ++i) EXPECT_NEAR(nov[i], brute_novelty(Zq, i, q.X_z()), 1e-12) << i;
}

TEST(Inspection, NoveltyShiftOfThreeInOneColumn) {
  // Take the training row with the smallest whitened value in column 1 and move it 3 whitened
  // units further down in that column: every other training row is at least as far, so the
  // query's nearest training row is that row and its novelty is 3.
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 0, 8);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  Eigen::Index arg = 0;
  q.X_z().col(1).minCoeff(&arg);
  Eigen::MatrixXd z = q.X_z().row(arg);
  z(0, 1) -= 3.0;
  // compute_novelty whitens its input, so the shifted point goes back to raw units first.
  const Eigen::MatrixXd query = q.whitener().inverse_transform(z);
  EXPECT_NEAR(q.compute_novelty(query)[0], 3.0, 1e-12);
}

TEST(Inspection, NoveltyColumnCheckAndNaN) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(100, 3, 0, 6);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  expect_throw_msg<std::invalid_argument>([&] { (void)q.compute_novelty(Eigen::MatrixXd::Zero(2, 2)); },
                                          "X has 2 columns but the model was fitted with 3");
  Eigen::MatrixXd Xq = X.topRows(2);
  Xq(1, 2) = std::numeric_limits<double>::quiet_NaN();
  const Eigen::VectorXd nov = q.compute_novelty(Xq);
  // The NaN sits in the second query row only and must not spread to the first, which is an
  // unchanged training row.
  EXPECT_EQ(nov[0], 0.0);
  EXPECT_TRUE(std::isnan(nov[1]));
}

TEST(Inspection, RecommendParams) {
  EXPECT_EQ(QUARN::recommend_params(Eigen::MatrixXd::Zero(1000, 5)), std::make_pair(30, 133));
  EXPECT_EQ(QUARN::recommend_params(Eigen::MatrixXd::Random(1000, 5)), PartitionTree::auto_tune_params(1000, 5, true));
  // An empty matrix must still give a usable pair, with no failure on zero rows or columns.
  EXPECT_EQ(QUARN::recommend_params(Eigen::MatrixXd(0, 0)), std::make_pair(30, 5));
}

TEST(Inspection, CopiedPartitionerAnswersTheSame) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 0, 7);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  // The const copy restricts the calls below to const methods. Results are compared exactly, since
  // copying involves no recomputation of the fit.
  const QUARN c = q;
  const auto a = q.get_partitions();
  const auto b = c.get_partitions();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].size, b[i].size);
    EXPECT_EQ(a[i].mean_abs_z, b[i].mean_abs_z);
    EXPECT_EQ(a[i].norm_variance, b[i].norm_variance);
  }
  EXPECT_EQ(q.unique_partitions(), c.unique_partitions());
}

// Ctrl-C reaches the novelty scan: it stops between blocks of training rows with the check's
// exception, not after the last block.
TEST(Inspection, NoveltyStopsBetweenBlocksWhenInterrupted) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(1500, 3, 1, 9);  // six blocks of 256 rows
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  const Eigen::MatrixXd Xq = quarn_test::mixed_data(200, 3, 1, 10);
  EXPECT_EQ(quarn_test::checks_until_interrupted([&] { (void)q.compute_novelty(Xq); }), 2);
  // Not interrupted, the call gives what it gives without an interruption installed.
  const Eigen::VectorXd plain = q.compute_novelty(Xq);
  // This check never throws, so the scan runs through every block with an interruption installed.
  // idle is declared before scope and is therefore destroyed after it, which keeps the pointer
  // valid for the scope's whole life.
  quarn::Interruption idle([] {});
  const quarn::InterruptionScope scope(&idle);
  EXPECT_TRUE(quarn_test::same_bits(plain, q.compute_novelty(Xq)));
}
