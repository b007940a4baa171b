// The boosting driver: partition-id helpers, partitioner schedule (per-round, shared
// with refits, inner rounds), local models, coop weights and t feature, input validation,
// the strong exception guarantee, and the score of the fit replayed from its stages.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/local_design.hpp"
#include "boosted/local_fit.hpp"
#include "boosted/loss.hpp"
#include "boosted/partition_groups.hpp"
#include "boosted/stage_partitioner.hpp"
#include "boosted/trainer.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/quarn.hpp"
#include "boosted_test_data.hpp"
#include "vector_literals.hpp"

namespace {

using tessal::RidgeModel;
using tessal::Stage;
using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;
using tessal_test::make_features;
using tessal_test::make_labels;
using tessal_test::make_target;
using tessal_test::reference_ridge;

using quarn_test::ivec;

TessalConfig rounds(int n_rounds) {
  TessalConfig c;
  c.n_rounds = n_rounds;
  return c;
}

/// Naive reference for group means: one scan of all rows per distinct id.
Eigen::VectorXd naive_group_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v) {
  Eigen::VectorXd out(ids.size());
  for (Eigen::Index k = 0; k < ids.size(); ++k) {
    double sum = 0.0;
    int count = 0;
    for (Eigen::Index j = 0; j < ids.size(); ++j) {
      if (ids[j] == ids[k]) {
        sum += v[j];
        ++count;
      }
    }
    out[k] = sum / count;
  }
  return out;
}

/// Rows of a stage's combined ids, grouped by id (naive scan).
std::map<int, std::vector<Eigen::Index>> rows_by_id(const std::vector<int>& ids) {
  std::map<int, std::vector<Eigen::Index>> out;
  for (std::size_t j = 0; j < ids.size(); ++j) out[ids[j]].push_back(static_cast<Eigen::Index>(j));
  return out;
}

Eigen::MatrixXd take_rows(const Eigen::MatrixXd& X, const std::vector<Eigen::Index>& rows) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), X.cols());
  for (std::size_t k = 0; k < rows.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = X.row(rows[k]);
  return out;
}

Eigen::VectorXd take(const Eigen::VectorXd& v, const std::vector<Eigen::Index>& rows) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t k = 0; k < rows.size(); ++k) out[static_cast<Eigen::Index>(k)] = v[rows[k]];
  return out;
}

// ---- Partition groups, combined ids and the t feature ---------------------------------------------------------------

TEST(GroupRowsById, BucketsRowsInAscendingOrderPerSortedId) {
  const tessal::detail::RowGroups g = tessal::detail::group_rows_by_id(ivec({5, 2, 5, 9, 2, 2, 0, 9}));
  EXPECT_EQ(g.ids, (std::vector<int>{0, 2, 5, 9}));
  EXPECT_EQ(g.offsets, (std::vector<Eigen::Index>{0, 1, 4, 6, 8}));
  EXPECT_EQ(g.rows, (std::vector<Eigen::Index>{6, 1, 4, 5, 0, 2, 3, 7}));
  EXPECT_EQ(g.size(1), 3);
}

TEST(GroupRowsById, MatchesOneScanPerIdOnSparseIds) {
  Eigen::VectorXi ids(1000);
  for (int j = 0; j < 1000; ++j) ids[j] = ((j * 7919) % 37) * 1000003 % 2147483647;
  const tessal::detail::RowGroups g = tessal::detail::group_rows_by_id(ids);
  const std::map<int, std::vector<Eigen::Index>> expected =
      rows_by_id(std::vector<int>(ids.data(), ids.data() + ids.size()));
  ASSERT_EQ(g.ids.size(), expected.size());
  std::size_t gi = 0;
  for (const auto& [id, rows] : expected) {
    EXPECT_EQ(g.ids[gi], id);
    EXPECT_EQ(std::vector<Eigen::Index>(g.rows.begin() + g.offsets[gi], g.rows.begin() + g.offsets[gi + 1]), rows);
    ++gi;
  }
}

// Many rows of few dense ids (one tree's leaves, an id unused) go by blocks of rows, on a pool
// when there is one: the same groups as one scan per id, for every thread count.
TEST(GroupRowsById, MatchesOneScanPerIdOnManyRowsOfDenseIdsOnAnyPool) {
  Eigen::VectorXi ids(70001);
  for (int j = 0; j < ids.size(); ++j) ids[j] = (j * 7919) % 29 == 7 ? 28 : (j * 7919) % 29;  // no row of id 7
  const std::map<int, std::vector<Eigen::Index>> expected =
      rows_by_id(std::vector<int>(ids.data(), ids.data() + ids.size()));
  quarn::ThreadPool two(2), three(3);
  for (quarn::ThreadPool* pool : {static_cast<quarn::ThreadPool*>(nullptr), &two, &three}) {
    const tessal::detail::RowGroups g = tessal::detail::group_rows_by_id(ids, pool);
    ASSERT_EQ(g.ids.size(), expected.size());
    std::size_t gi = 0;
    for (const auto& [id, rows] : expected) {
      EXPECT_EQ(g.ids[gi], id);
      EXPECT_EQ(std::vector<Eigen::Index>(g.rows.begin() + g.offsets[gi], g.rows.begin() + g.offsets[gi + 1]), rows);
      ++gi;
    }
  }
}

// Each row's group index names the group whose id the row has, on any pool; a row no group lists
// (a sample's groups) gets -1.
TEST(GroupOfRows, NamesTheGroupOfEachRowsIdOnAnyPool) {
  Eigen::VectorXi ids(20000);
  for (int j = 0; j < ids.size(); ++j) ids[j] = ((j * 7919) % 37) * 1000003 % 2147483647;
  const tessal::detail::RowGroups g = tessal::detail::group_rows_by_id(ids);
  quarn::ThreadPool two(2);
  for (quarn::ThreadPool* pool : {static_cast<quarn::ThreadPool*>(nullptr), &two}) {
    const std::vector<std::int32_t> group_of = tessal::detail::group_of_rows(g, ids.size(), pool);
    ASSERT_EQ(group_of.size(), static_cast<std::size_t>(ids.size()));
    for (Eigen::Index j = 0; j < ids.size(); ++j) {
      ASSERT_GE(group_of[static_cast<std::size_t>(j)], 0);
      EXPECT_EQ(g.ids[static_cast<std::size_t>(group_of[static_cast<std::size_t>(j)])], ids[j]) << j;
    }
  }
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(ids.size()), 0);
  for (std::size_t j = 0; j < keep.size(); j += 3) keep[j] = 1;
  const std::vector<std::int32_t> sampled = tessal::detail::group_of_rows(tessal::detail::select_rows(g, keep), ids.size());
  for (std::size_t j = 0; j < keep.size(); ++j) {
    EXPECT_EQ(sampled[j] >= 0, keep[j] != 0) << j;
  }
}

TEST(GroupRowsById, EmptyInput) {
  const tessal::detail::RowGroups g = tessal::detail::group_rows_by_id(Eigen::VectorXi());
  EXPECT_TRUE(g.ids.empty());
  EXPECT_EQ(g.offsets, (std::vector<Eigen::Index>{0}));
  EXPECT_TRUE(g.rows.empty());
}

TEST(PartitionMeans, MatchesNaiveScan) {
  Eigen::VectorXd v5(5), means5(5);
  v5 << 1, 2, 3, 8, 4;
  means5 << 4, 3, 4, 4, 3;
  EXPECT_EQ(tessal::detail::partition_means(ivec({1, 0, 1, 1, 0}), v5), means5);
  // Large, sparse ids (as combined ids are) and an irregular vector.
  const int n = 500;
  Eigen::VectorXi ids(n);
  Eigen::VectorXd v(n);
  for (int j = 0; j < n; ++j) {
    ids[j] = (j * 7919) % 13 * 100003;
    v[j] = std::sin(0.3 * j) * 10.0;
  }
  EXPECT_EQ(tessal::detail::partition_means(ids, v), naive_group_means(ids, v));  // same summation order
}

TEST(CombineMixedRadix, MainPartitionerIsTheLeastSignificantDigit) {
  // Main id 3, inner id 1, main radix 5 -> 3 + 5 * 1 = 8.
  const Eigen::VectorXi ids =
      tessal::detail::combine_mixed_radix({ivec({3, 0, 4, 2}), ivec({1, 1, 0, 2})}, std::vector<int>{5, 3});
  EXPECT_EQ(ids, ivec({8, 5, 4, 12}));
  // Three digits: 1 + 5 * (2 + 3 * 1) = 26.
  EXPECT_EQ(tessal::detail::combine_mixed_radix({ivec({1}), ivec({2}), ivec({1})}, std::vector<int>{5, 3, 2}),
            ivec({26}));
  // A single partitioner's ids are used as they are.
  EXPECT_EQ(tessal::detail::combine_mixed_radix({ivec({7, 0, 3})}, std::vector<int>{8}), ivec({7, 0, 3}));
}

TEST(CombineMixedRadix, RefusesIdsBeyondInt32) {
  const std::vector<int> radix{1 << 16, 1 << 15};
  // (2^16 - 1) + 2^16 * (2^15 - 1) = 2^31 - 1 still fits...
  EXPECT_EQ(tessal::detail::combine_mixed_radix({ivec({(1 << 16) - 1}), ivec({(1 << 15) - 1})}, radix),
            ivec({INT_MAX}));
  // ...one more in the top digit does not.
  try {
    tessal::detail::combine_mixed_radix({ivec({0, (1 << 16) - 1}), ivec({0, 1 << 15})}, radix);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "combined partition ids overflow 32 bits");
  }
}

TEST(CombineMixedRadix, ManyDigitsSaturateTheMultiplierWithoutWrapping) {
  // 40 binary digits: the radix product 2^40 exceeds 64-bit-safe products of naive code only
  // through the saturating multiplier. Zero high digits are fine; a one in digit 35 is refused.
  std::vector<Eigen::VectorXi> digits(40, ivec({0, 1}));
  for (std::size_t k = 1; k < digits.size(); ++k) digits[k] = ivec({0, 0});
  const std::vector<int> radix(40, 2);
  EXPECT_EQ(tessal::detail::combine_mixed_radix(digits, radix), ivec({0, 1}));
  digits[35] = ivec({0, 1});
  EXPECT_THROW(tessal::detail::combine_mixed_radix(digits, radix), std::invalid_argument);
}

// ---- The driver ----------------------------------------------------------------------------------

class BoostingData : public ::testing::Test {
 protected:
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = make_target(X);
};

TEST_F(BoostingData, ZeroRoundsStoreTheStartAndFit) {
  TessalRegressor reg(rounds(0));
  reg.fit(X, y);
  EXPECT_TRUE(reg.is_fitted());
  EXPECT_EQ(reg.n_stages(), 0);
  EXPECT_EQ(reg.init_score(), y.sum() / 300.0);
  EXPECT_EQ(reg.n_features(), 3);
  EXPECT_EQ(reg.predict(X), Eigen::VectorXd::Constant(300, reg.init_score()));
}

TEST_F(BoostingData, OneTreePerRoundWithItsModelsAndSizes) {
  TessalRegressor reg(rounds(7));
  std::vector<int> seen;
  reg.fit(X, y, [&](int round) { seen.push_back(round); });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(reg.n_stages(), 7);
  const tessal::FittedModel& model = *reg.model();
  EXPECT_TRUE(model.header().design.coop_weights.size() == 0);
  EXPECT_EQ(model.header().design.t_mean, 0.0);
  EXPECT_EQ(model.header().design.t_std, 1.0);
  std::set<const quarn::TreePredictor*> trees;
  for (int i = 0; i < 7; ++i) {
    const Stage& s = model.stage(i);
    ASSERT_EQ(s.trees.size(), 1u);
    trees.insert(s.trees[0].get());
    EXPECT_EQ(s.radix, std::vector<int>{s.training_ids[0].max() + 1});
    EXPECT_EQ(s.radix[0], s.trees[0]->n_leaves);  // every leaf holds training rows
    // Every partition seen on the training rows has a size and a model; sizes add up to n.
    int total = 0;
    for (const auto& [id, size] : s.partition_sizes) {
      EXPECT_EQ(s.models.count(id), 1u);
      total += size;
    }
    EXPECT_EQ(total, 300);
    EXPECT_EQ(s.models.size(), s.partition_sizes.size());
  }
  EXPECT_EQ(trees.size(), 7u);
}

TEST_F(BoostingData, SharedPartitionerIsRefitEveryIntervalRounds) {
  TessalConfig c = rounds(7);
  c.refit_interval = 3;
  c.y_weight = 1.0;             // partitions follow the pseudo-residuals only,
  c.quarn_n_partitions = 8;     // and there are enough of them to move
  c.quarn_min_samples_leaf = 10;
  TessalRegressor reg(c);
  reg.fit(X, y);
  ASSERT_EQ(reg.n_stages(), 7);
  auto ids = [&](int i) { return reg.model()->stage(i).training_ids[0].to_vector(); };
  // Rounds 1, 2, 4 and 5 reuse the partitions unchanged.
  EXPECT_EQ(ids(1), ids(0));
  EXPECT_EQ(ids(2), ids(0));
  EXPECT_EQ(ids(4), ids(3));
  EXPECT_EQ(ids(5), ids(3));
  // Rounds 3 and 6 refit the shared partitioner on that round's pseudo-residuals. The score
  // before round k is what an estimator of k rounds predicts on the training rows.
  for (int k : {3, 6}) {
    TessalConfig ck = c;
    ck.n_rounds = k;
    TessalRegressor first_k(ck);
    first_k.fit(X, y);
    // A fitted model keeps no training data, so the refit is reproduced by a stand-alone fit with
    // the same configuration (fit = preparation + tree on the blended target, as refit regrows it).
    quarn::QUARN expected(tessal::make_quarn_config(c, 0));
    expected.fit(X, Eigen::VectorXd(y - first_k.predict(X)));
    EXPECT_EQ(ids(k), expected.partition_ids()) << "round " << k;
  }
  EXPECT_NE(ids(3), ids(0));  // the refit did change the partitions on this data
}

TEST_F(BoostingData, InnerPartitionersSplitWhatThePartitionsLeaveOfTheMainTarget) {
  for (int n_inner : {2, 3}) {
    TessalConfig c = rounds(2);
    c.quarn_inner_rounds = n_inner;
    TessalRegressor reg(c);
    reg.fit(X, y);
    for (int i = 0; i < 2; ++i) {
      const Stage& s = reg.model()->stage(i);
      ASSERT_EQ(s.trees.size(), static_cast<std::size_t>(n_inner));
      ASSERT_EQ(s.radix.size(), static_cast<std::size_t>(n_inner));
      const Eigen::VectorXi main_ids = s.training_ids[0].to_vector();
      // The fitted model keeps no training data: a stand-alone partitioner of the same
      // configuration on X holds the same synthetic target.
      quarn::QUARN probe(tessal::make_quarn_config(c, i + 1));
      probe.fit(X, std::nullopt);
      Eigen::VectorXd t = probe.target() - naive_group_means(main_ids, probe.target());
      Eigen::VectorXi expected_combined = main_ids;
      int multiplier = 1;
      for (int k = 0; k < n_inner; ++k) {
        const Eigen::VectorXi ids_k = s.training_ids[k].to_vector();
        EXPECT_EQ(s.radix[k], ids_k.maxCoeff() + 1);
        if (k > 0) {
          quarn::QUARN expected(probe);
          expected.refit_with_target(t);
          EXPECT_EQ(ids_k, expected.partition_ids()) << "stage " << i << " inner " << k;
          t = t - naive_group_means(ids_k, t);
          expected_combined += multiplier * ids_k;
        }
        multiplier *= s.radix[k];
      }
      const std::vector<int> combined = reg.get_stage_partition_ids(i);
      EXPECT_EQ(Eigen::Map<const Eigen::VectorXi>(combined.data(), 300), expected_combined);
      for (const auto& [id, size] : s.partition_sizes) EXPECT_EQ(s.models.count(id), 1u);
    }
  }
}

TEST_F(BoostingData, ZeroInnerRoundsActAsOne) {
  TessalConfig c = rounds(3);
  c.quarn_inner_rounds = 0;
  TessalRegressor zero(c);
  zero.fit(X, y);
  c.quarn_inner_rounds = 1;
  TessalRegressor one(c);
  one.fit(X, y);
  EXPECT_EQ(zero.model()->stage(0).trees.size(), 1u);
  EXPECT_EQ(zero.predict(X), one.predict(X));
}

TEST_F(BoostingData, NegativeCountsThrowLengthErrorAndLeaveTheEstimatorUnfitted) {
  TessalRegressor neg_rounds(rounds(-1));
  EXPECT_THROW(neg_rounds.fit(X, y), std::length_error);
  EXPECT_FALSE(neg_rounds.is_fitted());
  EXPECT_EQ(neg_rounds.init_score(), 0.0);

  TessalConfig c = rounds(2);
  c.quarn_inner_rounds = -1;
  TessalRegressor neg_inner(c);
  EXPECT_THROW(neg_inner.fit(X, y), std::length_error);
  EXPECT_FALSE(neg_inner.is_fitted());
  EXPECT_EQ(neg_inner.n_stages(), 0);
  EXPECT_EQ(neg_inner.init_score(), 0.0);

  c.n_rounds = 0;  // the inner count is only read inside a round
  TessalRegressor no_round(c);
  no_round.fit(X, y);
  EXPECT_TRUE(no_round.is_fitted());
}

TEST_F(BoostingData, PartitionsBelowMinSamplesGetFallbackModelsAndNoContribution) {
  TessalConfig c = rounds(1);
  c.learning_rate = 1.0;
  c.min_samples_partition = 100;  // partitions here hold 84, 85 and 131 rows
  TessalRegressor reg(c);
  reg.fit(X, y);
  const Stage& s = reg.model()->stage(0);
  int n_fallback = 0;
  for (const auto& [id, size] : s.partition_sizes) {
    const RidgeModel& m = s.models.at(id);
    EXPECT_EQ(m.fallback, size < 100) << id;
    EXPECT_EQ(m.coef.size(), 3);
    if (m.fallback) {
      ++n_fallback;
      EXPECT_EQ(m.coef, Eigen::VectorXd::Zero(3));
      EXPECT_EQ(m.intercept, 0.0);
    }
  }
  ASSERT_GT(n_fallback, 0);
  ASSERT_LT(n_fallback, static_cast<int>(s.models.size()));
  const std::vector<int> ids = reg.get_stage_partition_ids(0);
  const Eigen::VectorXd pred = reg.predict(X);
  for (Eigen::Index j = 0; j < 300; ++j) {
    if (s.models.at(ids[j]).fallback) {
      EXPECT_EQ(pred[j], reg.init_score());
    }
  }
}

TEST_F(BoostingData, ZeroPartitionInnerRoundsStoreZeroModels) {
  TessalConfig c = rounds(2);
  c.partition_inner_rounds = 0;
  TessalRegressor reg(c);
  reg.fit(X, y);
  for (const Stage& s : reg.model()->stages()) {
    for (const auto& [id, m] : s.models) {
      EXPECT_FALSE(m.fallback);
      EXPECT_EQ(m.coef, Eigen::VectorXd::Zero(3));
      EXPECT_EQ(m.intercept, 0.0);
    }
  }
  EXPECT_EQ(reg.predict(X), Eigen::VectorXd::Constant(300, reg.init_score()));
}

// The end-to-end identity of one full step (learning rate 1, every partition fitted)
// gives F0 plus, per partition, the unit-weight ridge fit of y - F0 on that partition's rows.
TEST_F(BoostingData, OneFullStepIsTheStartPlusPerPartitionRidgeFits) {
  for (const char* learner : {"ridge", "ols"}) {
    TessalConfig c = rounds(1);
    c.learning_rate = 1.0;
    c.min_samples_partition = 1;
    c.alpha = 2.5;
    c.base_learner = learner;
    TessalRegressor reg(c);
    reg.fit(X, y);
    const double lambda = std::string(learner) == "ols" ? 1e-8 : 2.5;
    const Eigen::VectorXd r = y.array() - reg.init_score();
    const Eigen::VectorXd pred = reg.predict(X);
    const auto groups = rows_by_id(reg.get_stage_partition_ids(0));
    ASSERT_GT(groups.size(), 1u);
    for (const auto& [id, rows] : groups) {
      const Eigen::MatrixXd Xu = take_rows(X, rows);
      const RidgeModel ref = reference_ridge(Xu, take(r, rows), Eigen::VectorXd::Ones(Xu.rows()), lambda);
      const Eigen::VectorXd expected = (Xu * ref.coef).array() + ref.intercept + reg.init_score();
      for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(pred[rows[k]], expected[k], 1e-9);
    }
  }
}

TEST_F(BoostingData, TwoPartitionInnerRoundsStoreTheSumOfSuccessiveFits) {
  TessalConfig c = rounds(1);
  c.partition_inner_rounds = 2;
  c.alpha = 3.0;
  TessalRegressor reg(c);
  reg.fit(X, y);
  const Eigen::VectorXd r = y.array() - reg.init_score();
  for (const auto& [id, rows] : rows_by_id(reg.get_stage_partition_ids(0))) {
    const Eigen::MatrixXd Xu = take_rows(X, rows);
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(Xu.rows());
    const Eigen::VectorXd ru = take(r, rows);
    const RidgeModel first = reference_ridge(Xu, ru, ones, 3.0);
    const Eigen::VectorXd left = ru - ((Xu * first.coef).array() + first.intercept).matrix();
    const RidgeModel second = reference_ridge(Xu, left, ones, 3.0);
    const RidgeModel& got = reg.model()->stage(0).models.at(id);
    EXPECT_FALSE(got.fallback);
    EXPECT_TRUE(got.coef.isApprox(first.coef + second.coef, 1e-9));
    EXPECT_NEAR(got.intercept, first.intercept + second.intercept, 1e-9);
    EXPECT_GT((second.coef).norm(), 1e-6);  // the second round did contribute
  }
}

// The classifier's local models are weighted ridge fits of y - p with weights p (1 - p) of the
// score before the round (here: the score after one round, taken from a one-round estimator).
TEST_F(BoostingData, ClassifierStagesAreWeightedRidgeFitsOfTheGradient) {
  const Eigen::VectorXd labels = make_labels(X);
  TessalConfig c = rounds(2);
  c.learning_rate = 1.0;
  c.min_samples_partition = 1;
  TessalClassifier clf(c);
  clf.fit(X, labels);
  TessalConfig c1 = c;
  c1.n_rounds = 1;
  TessalClassifier first(c1);
  first.fit(X, labels);
  const Eigen::VectorXd F = first.predict_raw(X);
  Eigen::VectorXd r(300), w(300);
  for (Eigen::Index j = 0; j < 300; ++j) {
    const double p = 1.0 / (1.0 + std::exp(-F[j]));
    r[j] = labels[j] - p;
    w[j] = p * (1.0 - p);
  }
  EXPECT_GT(w.maxCoeff() - w.minCoeff(), 0.01);  // genuinely non-uniform weights
  for (const auto& [id, rows] : rows_by_id(clf.get_stage_partition_ids(1))) {
    const Eigen::MatrixXd Xu = take_rows(X, rows);
    const RidgeModel ref = reference_ridge(Xu, take(r, rows), take(w, rows), c.alpha);
    const RidgeModel& got = clf.model()->stage(1).models.at(id);
    EXPECT_TRUE(got.coef.isApprox(ref.coef, 1e-8)) << got.coef.transpose() << " vs " << ref.coef.transpose();
    EXPECT_NEAR(got.intercept, ref.intercept, 1e-8);
  }
}

/// Coop weights recomputed naively from the stage's whitened matrix.
Eigen::VectorXd naive_coop_weights(const Eigen::MatrixXd& Z) {
  const Eigen::Index n = Z.rows(), d = Z.cols();
  Eigen::VectorXd q(d);
  for (Eigen::Index c = 0; c < d; ++c) {
    Eigen::VectorXd other = Eigen::VectorXd::Zero(n);
    for (Eigen::Index k = 0; k < d; ++k) {
      if (k != c) other += Z.col(k);
    }
    const double ma = Z.col(c).mean(), mb = other.mean();
    double cov = 0, va = 0, vb = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
      cov += (Z(j, c) - ma) * (other[j] - mb);
      va += (Z(j, c) - ma) * (Z(j, c) - ma);
      vb += (other[j] - mb) * (other[j] - mb);
    }
    const double corr = (cov / n) / ((std::sqrt(va / n) + 1e-8) * (std::sqrt(vb / n) + 1e-8));
    q[c] = corr * corr;
  }
  return (q / q.maxCoeff()).array() + 0.1;
}

TEST_F(BoostingData, CoopWeightsScaleTheFeaturesOfTheLocalFits) {
  TessalConfig c = rounds(1);
  c.learning_rate = 1.0;
  c.min_samples_partition = 1;
  c.use_coop_weights = true;
  TessalRegressor reg(c);
  reg.fit(X, y);
  const tessal::DesignStats& s = reg.model()->header().design;
  const Eigen::VectorXd expected_w = naive_coop_weights(reg.model()->header().whitener->transform(X));
  ASSERT_EQ(s.coop_weights.size(), 3);
  EXPECT_TRUE(s.coop_weights.isApprox(expected_w, 1e-12));
  EXPECT_NEAR(s.coop_weights.maxCoeff(), 1.1, 1e-15);
  EXPECT_GE(s.coop_weights.minCoeff(), 0.1);
  // The local models see X * diag(weights), in training and in prediction.
  const Eigen::MatrixXd D = X * s.coop_weights.asDiagonal();
  const Eigen::VectorXd r = y.array() - reg.init_score();
  const Eigen::VectorXd pred = reg.predict(X);
  for (const auto& [id, rows] : rows_by_id(reg.get_stage_partition_ids(0))) {
    const Eigen::MatrixXd Du = take_rows(D, rows);
    const RidgeModel ref = reference_ridge(Du, take(r, rows), Eigen::VectorXd::Ones(Du.rows()), c.alpha);
    const Eigen::VectorXd expected = (Du * ref.coef).array() + ref.intercept + reg.init_score();
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(pred[rows[k]], expected[k], 1e-9);
  }
}

TEST(CoopWeights, OneFeatureGetsWeightOne) {
  const Eigen::MatrixXd X = make_features(120, 1);
  TessalConfig c = rounds(2);
  c.use_coop_weights = true;
  TessalRegressor reg(c);
  reg.fit(X, X.col(0).array().square().matrix());
  EXPECT_EQ(reg.model()->header().design.coop_weights, Eigen::VectorXd::Ones(1));
}

// ---- Thread count and what a fitted model keeps ------------------------------------------------

/// Configurations whose fits are compared across thread counts.
struct ThreadCase {
  const char* name;        ///< label in failure messages
  bool classifier;         ///< fit the classifier on labels
  TessalConfig config;     ///< everything else
};

class BoostingThreadCount : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(BoostingThreadCount, EveryThreadCountGivesTheSameBits) {
  // Large enough that the split search, binning, local fits and prediction all go parallel.
  const Eigen::MatrixXd X = make_features(6000, 6);
  const Eigen::MatrixXd X_new = make_features(9000, 6, 0.5);
  const ThreadCase& tc = GetParam();
  const Eigen::VectorXd y = tc.classifier ? make_labels(X) : make_target(X);
  auto run = [&](int n_threads, std::vector<std::vector<int>>& ids, std::vector<std::vector<double>>& coefs) {
    auto record = [&](const tessal::TessalBase& m) {
      for (int s = 0; s < m.n_stages(); ++s) {
        ids.push_back(m.get_stage_partition_ids(s));
        std::vector<double> c;
        for (const auto& pc : m.get_stage_coeffs(s)) {
          c.insert(c.end(), pc.coef.begin(), pc.coef.end());
          c.push_back(pc.intercept);
        }
        coefs.push_back(c);
      }
    };
    if (tc.classifier) {
      TessalClassifier m(tc.config);
      m.set_n_threads(n_threads);
      m.set_min_rows_for_pool(0);
      m.fit(X, y);
      record(m);
      return m.predict_raw(X_new);
    }
    TessalRegressor m(tc.config);
    m.set_n_threads(n_threads);
    m.set_min_rows_for_pool(0);
    m.fit(X, y);
    record(m);
    return m.predict_raw(X_new);
  };
  std::vector<std::vector<int>> ids1;
  std::vector<std::vector<double>> coefs1;
  const Eigen::VectorXd p1 = run(1, ids1, coefs1);
  for (int n_threads : {2, 3}) {
    std::vector<std::vector<int>> ids;
    std::vector<std::vector<double>> coefs;
    const Eigen::VectorXd p = run(n_threads, ids, coefs);
    EXPECT_EQ(ids, ids1) << tc.name << ", " << n_threads << " threads";
    EXPECT_EQ(coefs, coefs1) << tc.name << ", " << n_threads << " threads";
    EXPECT_TRUE((p.array() == p1.array()).all()) << tc.name << ", " << n_threads << " threads";
  }
}

TessalConfig thread_case(int n_rounds, void (*tweak)(TessalConfig&)) {
  TessalConfig c = rounds(n_rounds);
  tweak(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, BoostingThreadCount,
    ::testing::Values(ThreadCase{"defaults", false, rounds(3)},
                      ThreadCase{"classifier", true, rounds(3)},
                      ThreadCase{"inner partitioners", false, thread_case(2, [](TessalConfig& c) { c.quarn_inner_rounds = 2; })},
                      ThreadCase{"shared refit", false, thread_case(4, [](TessalConfig& c) { c.refit_interval = 2; })},
                      ThreadCase{"coop and t", false, thread_case(2, [](TessalConfig& c) {
                                   c.use_coop_weights = true;
                                   c.use_t_feature = true;
                                 })},
                      ThreadCase{"lasso, two inner rounds", false, thread_case(2, [](TessalConfig& c) {
                                   c.base_learner = "lasso";
                                   c.partition_inner_rounds = 2;
                                 })},
                      ThreadCase{"kelm", false, thread_case(2, [](TessalConfig& c) { c.quarn_model = "kelm"; })}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::to_string(info.index); });

TEST_F(BoostingData, LocalSlopesSumTheCoopScaledCoefficientsOfEachRowsPartitions) {
  TessalConfig c = rounds(3);
  c.use_coop_weights = true;
  c.quarn_inner_rounds = 2;
  c.min_samples_partition = 40;  // some fallback partitions
  TessalRegressor reg(c);
  reg.fit(X, y);
  // Naive reference: route the training rows through every stage and add up the coefficients.
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(X.rows(), X.cols());
  const Eigen::VectorXd& coop = reg.model()->header().design.coop_weights;
  const Eigen::MatrixXd X_new = make_features(150, 3, 0.4);
  Eigen::MatrixXd expected_new = Eigen::MatrixXd::Zero(X_new.rows(), X.cols());
  for (int k = 0; k < reg.n_stages(); ++k) {
    const Stage& s = reg.model()->stage(k);
    const auto add = [&](const std::vector<int>& ids, Eigen::MatrixXd& out) {
      for (Eigen::Index i = 0; i < out.rows(); ++i) {
        const auto it = s.models.find(ids[static_cast<std::size_t>(i)]);
        if (it == s.models.end() || it->second.fallback) continue;
        for (Eigen::Index j = 0; j < X.cols(); ++j) out(i, j) += c.learning_rate * (it->second.coef[j] * coop[j]);
      }
    };
    add(reg.get_stage_partition_ids(k), expected);
    add(reg.apply_stage(k, X_new), expected_new);
  }
  // On the training rows, from the ids the fit stored; on new rows, from their routing.
  EXPECT_TRUE((reg.model()->local_slopes(X).array() == expected.array()).all());
  EXPECT_TRUE((reg.model()->local_slopes(X_new, 0, 2).array() == expected_new.array()).all());
}

TEST_F(BoostingData, FittedModelKeepsTreesModelsAndTheTrainingIdsOnlyWhenAsked) {
  TessalConfig c = rounds(3);
  c.quarn_inner_rounds = 2;
  TessalRegressor reg(c);
  reg.fit(X, y);
  const tessal::FittedModel& model = *reg.model();
  ASSERT_NE(model.header().whitener, nullptr);  // one whitening for every tree of the model
  EXPECT_EQ(model.n_training_rows(), 300);
  for (const Stage& s : model.stages()) {
    ASSERT_EQ(s.training_ids.size(), 2u);  // the written estimators keep them for inspection
    for (const auto& ids : s.training_ids) EXPECT_EQ(ids.size(), 300);
  }
  // Without the training ids the model predicts and inspects the same, and reports their absence.
  const auto lean = model.without_training_ids();
  EXPECT_FALSE(lean->has_training_ids());
  EXPECT_EQ(lean->predict_raw(X), model.predict_raw(X));
  EXPECT_EQ(lean->stage_coeffs(1).size(), model.stage_coeffs(1).size());
  EXPECT_EQ(lean->n_training_rows(), 300);
  TessalRegressor restored;
  restored.restore(c, {}, lean);
  try {
    restored.get_stage_partition_ids(0);
    ADD_FAILURE() << "training ids reported by a model without them";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the model keeps no training partition ids: it was fitted without them; route the "
                           "training rows with apply_stage instead");
  }
  EXPECT_EQ(restored.apply_stage(0, X), reg.get_stage_partition_ids(0));
}

TEST_F(BoostingData, TFeatureIsTheStandardisedPairwiseProductSum) {
  TessalConfig c = rounds(1);
  c.learning_rate = 1.0;
  c.min_samples_partition = 1;
  c.use_t_feature = true;
  TessalRegressor reg(c);
  reg.fit(X, y);
  const Stage& stage = reg.model()->stage(0);
  const tessal::DesignStats& s = reg.model()->header().design;
  const Eigen::MatrixXd Z = reg.model()->header().whitener->transform(X);
  // T_j = 2 * sum_{a < b} z_ja z_jb, standardised with its population deviation + 1e-8.
  Eigen::VectorXd T(300);
  for (Eigen::Index j = 0; j < 300; ++j) {
    double t = 0;
    for (Eigen::Index a = 0; a < 3; ++a)
      for (Eigen::Index b = a + 1; b < 3; ++b) t += 2.0 * Z(j, a) * Z(j, b);
    T[j] = t;
  }
  const double mu = T.mean();
  const double sigma = std::sqrt((T.array() - mu).square().mean()) + 1e-8;
  EXPECT_NEAR(s.t_mean, mu, 1e-12);
  EXPECT_NEAR(s.t_std, sigma, 1e-12);
  Eigen::MatrixXd D(300, 4);
  D << X, (T.array() - mu) / sigma;
  EXPECT_NEAR(D.col(3).mean(), 0.0, 1e-12);
  const Eigen::VectorXd r = y.array() - reg.init_score();
  const Eigen::VectorXd pred = reg.predict(X);
  for (const auto& [id, rows] : rows_by_id(reg.get_stage_partition_ids(0))) {
    EXPECT_EQ(stage.models.at(id).coef.size(), 4);
    const Eigen::MatrixXd Du = take_rows(D, rows);
    const RidgeModel ref = reference_ridge(Du, take(r, rows), Eigen::VectorXd::Ones(Du.rows()), c.alpha);
    const Eigen::VectorXd expected = (Du * ref.coef).array() + ref.intercept + reg.init_score();
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_NEAR(pred[rows[k]], expected[k], 1e-8);
  }
}

// ---- Validation ------------------------------------------------------------------------------------

struct BadInput {
  const char* name;
  int n_rows;
  int n_cols;
  int y_len;
  bool inf_in_x;  // NaN in X is a missing value, not an error (test_missing_values.cpp)
  bool inf_in_y;
  const char* message;
};

class FitValidation : public ::testing::TestWithParam<std::tuple<int, BadInput>> {};

TEST_P(FitValidation, RejectsWithInvalidArgumentAndStaysUnfitted) {
  const auto& [n_rounds, b] = GetParam();
  Eigen::MatrixXd X = make_features(b.n_rows, b.n_cols);
  Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(b.y_len, 0.0, 1.0);
  if (b.inf_in_x) X(b.n_rows / 2, b.n_cols - 1) = INFINITY;
  if (b.inf_in_y) y[0] = -INFINITY;
  TessalRegressor reg(rounds(n_rounds));
  try {
    reg.fit(X, y);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), b.message);
  }
  EXPECT_FALSE(reg.is_fitted());
  EXPECT_EQ(reg.init_score(), 0.0);
  EXPECT_EQ(reg.n_features(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitValidation,
    ::testing::Combine(
        ::testing::Values(0, 2),  // checked up front: also when no round runs
        ::testing::Values(BadInput{"one_row", 1, 3, 1, false, false, "Need at least 2 samples"},
                          BadInput{"no_rows", 0, 3, 0, false, false, "Need at least 2 samples"},
                          BadInput{"no_columns", 10, 0, 10, false, false, "Need at least 1 feature"},
                          BadInput{"short_y", 10, 3, 9, false, false, "y has 9 entries but X has 10 rows"},
                          BadInput{"long_y", 10, 3, 11, false, false, "y has 11 entries but X has 10 rows"},
                          BadInput{"inf_in_X", 10, 3, 10, true, false, "X contains infinity"},
                          BadInput{"inf_in_y", 10, 3, 10, false, true, "y contains NaN or infinity"})),
    [](const auto& info) {
      return std::string(std::get<1>(info.param).name) + "_rounds" + std::to_string(std::get<0>(info.param));
    });

// ---- Strong exception guarantee ------------------------------------------------------------------

/// Everything observable about a fitted estimator.
struct Snapshot {
  bool fitted;
  int n_stages;
  double init;
  int n_features;
  Eigen::VectorXd pred;
  std::vector<std::vector<int>> ids;
  const tessal::FittedModel* model;

  template <class Est>
  static Snapshot of(const Est& est, const Eigen::MatrixXd& X) {
    Snapshot s{est.is_fitted(), est.n_stages(), est.init_score(), est.n_features(), {}, {}, est.model().get()};
    if (s.fitted) s.pred = est.predict_raw(X);
    for (int k = 0; k < est.n_stages(); ++k) s.ids.push_back(est.get_stage_partition_ids(k));
    return s;
  }
  void expect_equal(const Snapshot& o) const {
    EXPECT_EQ(fitted, o.fitted);
    EXPECT_EQ(n_stages, o.n_stages);
    EXPECT_EQ(init, o.init);  // bit-identical
    EXPECT_EQ(n_features, o.n_features);
    EXPECT_EQ(pred, o.pred);
    EXPECT_EQ(ids, o.ids);
    EXPECT_EQ(model, o.model);  // the very same model object
  }
};

TEST_F(BoostingData, FailedRefitLeavesTheFittedModelBitIdentical) {
  TessalConfig c = rounds(4);
  c.refit_interval = 2;  // a partitioner reused across rounds
  TessalRegressor reg(c);
  reg.fit(X, y);
  const Snapshot before = Snapshot::of(reg, X);
  const Eigen::MatrixXd X2 = make_features(200, 3, 0.7);
  const Eigen::VectorXd y2 = make_target(X2) * 3.0;

  struct Interrupted : std::exception {};
  EXPECT_THROW(reg.fit(X2, y2, [](int round) { if (round == 2) throw Interrupted(); }), Interrupted);
  Snapshot::of(reg, X).expect_equal(before);

  Eigen::MatrixXd bad = X2;
  bad(3, 1) = INFINITY;
  EXPECT_THROW(reg.fit(bad, y2), std::invalid_argument);
  EXPECT_THROW(reg.fit(X2, Eigen::VectorXd(y2.head(50))), std::invalid_argument);
  Snapshot::of(reg, X).expect_equal(before);

  // The same object still refits normally afterwards, exactly like a fresh estimator.
  reg.fit(X2, y2);
  TessalRegressor fresh(c);
  fresh.fit(X2, y2);
  EXPECT_EQ(reg.predict(X2), fresh.predict(X2));
}

TEST_F(BoostingData, ThrowingCallbackLeavesAnUnfittedEstimatorUnfitted) {
  TessalClassifier clf(rounds(3));
  EXPECT_THROW(clf.fit(X, make_labels(X), [](int) { throw std::runtime_error("stop"); }), std::runtime_error);
  EXPECT_FALSE(clf.is_fitted());
  EXPECT_EQ(clf.n_stages(), 0);
  EXPECT_EQ(clf.init_score(), 0.0);
  EXPECT_THROW(clf.predict_raw(X), std::runtime_error);
}

// Many inner partitioners multiply their partition counts: on data where each finds several
// partitions the combined ids no longer fit 32 bits, which is refused (a configuration error),
// while the previous fit on small data (one partition each) survives unchanged.
TEST(CombinedIds, OverflowIsRefusedAndLeavesThePreviousFit) {
  TessalConfig c = rounds(2);
  c.quarn_inner_rounds = 40;
  c.quarn_n_partitions = 4;
  c.quarn_min_samples_leaf = 20;
  const Eigen::MatrixXd X_small = make_features(30, 3);  // fewer than 2 x 20 rows: no split
  TessalRegressor reg(c);
  reg.fit(X_small, make_target(X_small));
  ASSERT_EQ(reg.model()->stage(0).trees.size(), 40u);
  EXPECT_EQ(reg.model()->stage(0).radix, std::vector<int>(40, 1));
  const Snapshot before = Snapshot::of(reg, X_small);

  const Eigen::MatrixXd X_big = make_features(1000, 3, 0.3);
  try {
    reg.fit(X_big, make_target(X_big));
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "combined partition ids overflow 32 bits");
  }
  Snapshot::of(reg, X_small).expect_equal(before);
}

TEST_F(BoostingData, RefitReplacesThePreviousFit) {
  const Eigen::MatrixXd X2 = make_features(250, 3, 1.1);
  const Eigen::VectorXd y2 = make_target(X2);
  TessalRegressor reg(rounds(3));
  reg.fit(X, y).fit(X2, y2);
  TessalRegressor fresh(rounds(3));
  fresh.fit(X2, y2);
  EXPECT_EQ(reg.n_stages(), 3);
  EXPECT_EQ(reg.init_score(), fresh.init_score());
  EXPECT_EQ(reg.predict(X), fresh.predict(X));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(reg.get_stage_partition_ids(k).size(), 250u);
}

TEST_F(BoostingData, CopiesKeepPredictingAfterTheOriginalIsRefit) {
  TessalRegressor reg(rounds(3));
  reg.fit(X, y);
  const TessalRegressor copy = reg;
  const Eigen::VectorXd before = copy.predict(X);
  reg.fit(make_features(100, 3, 2.0), Eigen::VectorXd::LinSpaced(100, -1.0, 1.0));
  EXPECT_EQ(copy.predict(X), before);
  EXPECT_NE(reg.predict(X), before);
}

TEST_F(BoostingData, FittingIsDeterministic) {
  for (const char* model : {"quarn", "kelm", "pyramid_kelm", "fast_quarn", "fast_kelm"}) {
    TessalConfig c = rounds(3);
    c.quarn_model = model;
    c.base_learner = "lasso";
    c.alpha = 0.5;
    TessalRegressor a(c), b(c);
    a.fit(X, y);
    b.fit(X, y);
    EXPECT_EQ(a.predict(X), b.predict(X)) << model;
    EXPECT_EQ(static_cast<int>(a.model()->header().whitener->mode), a.make_quarn_config(1).whitening_mode);
  }
}

// ---- Local models at the edges of their rules ------------------------------------------------------

// A partition needs min_samples_partition rows for a local model: exactly that many is enough, one
// fewer is a fallback. Leaf budget 1 makes the 12 rows one partition, so only the threshold moves.
TEST(MinSamplesPartition, ExactlyTheMinimumIsFittedOneRowFewerFallsBack) {
  const Eigen::MatrixXd X = make_features(12, 2);
  const Eigen::VectorXd y = (2.0 * X.col(0) - X.col(1)).array() + 0.5;
  for (const int min_rows : {12, 13}) {
    TessalConfig c = rounds(1);
    c.learning_rate = 1.0;
    c.quarn_n_partitions = 1;
    c.min_samples_partition = min_rows;
    TessalRegressor reg(c);
    reg.fit(X, y);
    const auto coeffs = reg.get_stage_coeffs(0);
    ASSERT_EQ(coeffs.size(), 1u);
    EXPECT_EQ(coeffs[0].n_samples, 12);
    const bool fitted = min_rows == 12;
    EXPECT_EQ(coeffs[0].fallback, !fitted) << "min_samples_partition " << min_rows;
    const Eigen::VectorXd moved = reg.predict(X).array() - reg.init_score();
    if (fitted) {
      EXPECT_GT(Eigen::Map<const Eigen::VectorXd>(coeffs[0].coef.data(), 2).norm(), 0.5);
      EXPECT_GT(moved.norm(), 1.0);  // the local ridge fit explains most of y - F0
    } else {
      EXPECT_EQ(moved, Eigen::VectorXd::Zero(12));
    }
  }
}

/// `model` with the local model of partition `id` in stage `stage_idx` marked as a fallback: a
/// state a model file can hold but a fit does not reach.
std::shared_ptr<const tessal::FittedModel> with_fallback(const tessal::FittedModel& model, int stage_idx, int id) {
  tessal::FittedModel edited(model.header());
  for (int k = 0; k < model.n_rounds(); ++k) {
    Stage s = model.stage(k);
    if (k == stage_idx) s.models.at(id).fallback = true;
    edited.add_round({s});
  }
  return std::make_shared<const tessal::FittedModel>(std::move(edited));
}

// With partition_inner_rounds >= 2, an inner fit that falls back marks the whole partition as a
// fallback, however many rows it has, and the partition adds nothing to the score.
TEST(PartitionInnerRounds, AFitWithoutWeightMarksThePartitionAsFallback) {
  // Reachable through fit: every label 1, so F0 = 4 (the clamp) and one huge step drives every
  // score past 36.8, where sigma(F) rounds to 1 and the weights p (1 - p) are exactly 0. In round
  // 2 each partition has enough rows, but its first inner fit sees a zero weight sum and falls back.
  const Eigen::MatrixXd X = make_features(40, 2);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(40);
  TessalConfig c = rounds(2);
  c.learning_rate = 2500.0;
  c.partition_inner_rounds = 2;
  c.quarn_n_partitions = 2;
  c.quarn_min_samples_leaf = 10;
  TessalClassifier clf(c);
  clf.fit(X, ones);
  TessalConfig c1 = c;
  c1.n_rounds = 1;
  TessalClassifier first(c1);
  first.fit(X, ones);
  ASSERT_GT(first.predict_raw(X).minCoeff(), 37.0);
  for (const auto& pc : clf.get_stage_coeffs(0)) EXPECT_FALSE(pc.fallback);
  const auto saturated = clf.get_stage_coeffs(1);
  ASSERT_FALSE(saturated.empty());
  for (const auto& pc : saturated) {
    EXPECT_GE(pc.n_samples, c.min_samples_partition);
    EXPECT_TRUE(pc.fallback) << "partition " << pc.partition_id;
    EXPECT_EQ(pc.coef, std::vector<double>(2, 0.0));  // no fit came before the one that fell back
    EXPECT_EQ(pc.intercept, 0.0);
  }
  EXPECT_EQ(clf.predict_raw(X), first.predict_raw(X));
}

// When a later inner fit falls back, the partition keeps the sums of the fits before it and is
// marked as a fallback: inspection reports those sums, and prediction skips the partition. The fit
// cannot reach that state today (every inner fit of a partition sees the same rows and weights, so
// only the first can fall back), but a model file can hold it; here one stage is edited into it.
TEST(PartitionInnerRounds, AFallbackAfterEarlierFitsKeepsTheirSumsAndAddsNothing) {
  const Eigen::MatrixXd X = make_features(300, 3);
  TessalConfig c = rounds(2);
  c.partition_inner_rounds = 2;
  c.quarn_n_partitions = 4;
  c.quarn_min_samples_leaf = 30;
  TessalRegressor reg(c);
  reg.fit(X, make_target(X));
  const Eigen::VectorXd before = reg.predict(X);
  const int edited_id = reg.get_stage_coeffs(1).front().partition_id;
  const RidgeModel sums = reg.model()->stage(1).models.at(edited_id);
  ASSERT_FALSE(sums.fallback);
  ASSERT_GT(sums.coef.norm(), 1e-3);
  reg.restore(c, {}, with_fallback(*reg.model(), 1, edited_id));
  const auto reported = reg.get_stage_coeffs(1).front();
  EXPECT_TRUE(reported.fallback);
  EXPECT_EQ(Eigen::Map<const Eigen::VectorXd>(reported.coef.data(), 3), sums.coef);
  EXPECT_EQ(reported.intercept, sums.intercept);
  const std::vector<int> ids = reg.get_stage_partition_ids(1);
  const Eigen::VectorXd after = reg.predict(X);
  int n_edited_rows = 0;
  for (Eigen::Index j = 0; j < 300; ++j) {
    if (ids[j] != edited_id) {
      EXPECT_EQ(after[j], before[j]) << "row " << j;
      continue;
    }
    ++n_edited_rows;
    const double contribution = c.learning_rate * (X.row(j).dot(sums.coef) + sums.intercept);
    EXPECT_NEAR(after[j], before[j] - contribution, 1e-12 * (1.0 + std::abs(before[j]))) << "row " << j;
  }
  EXPECT_GT(n_edited_rows, 0);
}

// ---- Prediction on the training rows replays the score the fit built -----------------------------

/// One set of boosting options of the replay identity.
struct ReplayOptions {
  const char* name;
  void (*edit)(TessalConfig&);
};

void PrintTo(const ReplayOptions& options, std::ostream* os) { *os << options.name; }

/// The local models' design on the training rows, rebuilt from the model: x_j (times the coop
/// weights) and, with the t feature, the standardised (sum z)^2 - sum z^2 of row j of the whitened
/// training matrix. Sums run left to right.
Eigen::MatrixXd training_design(const tessal::TessalBase& est, const Eigen::MatrixXd& X) {
  const TessalConfig& c = est.config();
  const tessal::DesignStats& s = est.model()->header().design;
  const Eigen::Index n = X.rows(), d = X.cols();
  Eigen::MatrixXd D(n, d + (c.use_t_feature ? 1 : 0));
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index a = 0; a < d; ++a) D(j, a) = c.use_coop_weights ? X(j, a) * s.coop_weights[a] : X(j, a);
  }
  if (c.use_t_feature) {
    // A fitted model keeps no training data; whitening the rows again gives the same bits.
    const Eigen::MatrixXd Z = est.model()->header().whitener->transform(X);
    for (Eigen::Index j = 0; j < n; ++j) {
      double sum = 0.0, sum_sq = 0.0;
      for (Eigen::Index a = 0; a < d; ++a) {
        sum += Z(j, a);
        sum_sq += Z(j, a) * Z(j, a);
      }
      D(j, d) = (sum * sum - sum_sq - s.t_mean) / s.t_std;
    }
  }
  return D;
}

/// F plus stage k's contribution on the training rows: learning_rate * (d_j . coef + intercept) of
/// the local model of row j's training partition; fallback partitions add nothing. The dot product
/// runs left to right, as the engine's does.
Eigen::VectorXd add_stage(const tessal::TessalBase& est, int k, const Eigen::MatrixXd& D, Eigen::VectorXd F) {
  std::map<int, tessal::TessalBase::PartitionCoeffs> by_id;
  for (auto& pc : est.get_stage_coeffs(k)) by_id.emplace(pc.partition_id, pc);
  const std::vector<int> ids = est.get_stage_partition_ids(k);
  for (Eigen::Index j = 0; j < D.rows(); ++j) {
    const auto& pc = by_id.at(ids[static_cast<std::size_t>(j)]);
    if (pc.fallback) continue;
    double dot = D(j, 0) * pc.coef[0];
    for (std::size_t a = 1; a < pc.coef.size(); ++a) dot += D(j, static_cast<Eigen::Index>(a)) * pc.coef[a];
    F[j] += est.config().learning_rate * (dot + pc.intercept);
  }
  return F;
}

/// The local model a partition gets from the score F before the stage: the estimator's solver on
/// the partition's design rows (ascending), pseudo-residuals and weights, repeated
/// partition_inner_rounds times on what the earlier fits left, summed; a fallback ends it.
RidgeModel local_model_from_score(const tessal::TessalBase& est, const Eigen::MatrixXd& Du, Eigen::VectorXd target,
                                  const Eigen::VectorXd& wu) {
  RidgeModel m;
  m.coef = Eigen::VectorXd::Zero(Du.cols());
  if (Du.rows() < est.config().min_samples_partition) {
    m.fallback = true;
    return m;
  }
  for (int k = 0; k < est.config().partition_inner_rounds; ++k) {
    const RidgeModel step = est.fit_partition_model(Du, target, wu);
    if (step.fallback) {
      m.fallback = true;
      break;
    }
    target = target - ((Du * step.coef).array() + step.intercept).matrix();
    m.coef += step.coef;
    m.intercept += step.intercept;
  }
  return m;
}

class TrainingScoreReplay
    : public ::testing::TestWithParam<std::tuple<bool, ReplayOptions, tessal::LocalFit>> {};

// The fit's score is not exposed, so it is rebuilt from the stages: F0 plus, stage by stage, the
// contribution of each training row's local model. Two identities tie the rebuilt score to the fit:
// every stage's local models are what the solver gives on the pseudo-residuals and weights of the
// rebuilt score before that stage (so it is the score each stage was fitted to), and prediction on
// the training rows reproduces the final one.
// - With the reference local fits (LocalFit::Gathered) both hold bit for bit: the same operations
//   run in the same order as in the fit. (With four columns the engine's row sums of z for the t
//   feature, Eigen's vectorised partial reduction, also run left to right; from the fifth column on
//   Eigen adds the terms in groups of four, and the rebuilt t column would need a tolerance of
//   about 1e-12.)
// - With the local fits from moments (the default) a model is the solver's up to the order in which
//   its sums were added, so the models agree to 1e-9 relative, the tolerance of the moments
//   against the gathered fits (MomentsFit). The scores still hold bit for bit: the fit adds every
//   row's contribution left to right, as this replay and prediction do, so the residuals replayed
//   here are the fit's own.
TEST_P(TrainingScoreReplay, PredictionOnTheTrainingRowsEqualsTheFitScore) {
  const auto& [classifier, options, local_fit] = GetParam();
  // Three smooth columns and a two-valued one, so both kinds of split occur.
  Eigen::MatrixXd X(240, 4);
  X.leftCols(3) = make_features(240, 3);
  for (Eigen::Index j = 0; j < 240; ++j) X(j, 3) = X(j, 0) + 0.3 * X(j, 2) > 0.2 ? 1.0 : 0.0;
  Eigen::VectorXd y = make_target(X.leftCols(3)) + X.col(3);
  if (classifier) y = (y.array() > y.mean()).cast<double>().matrix();
  TessalConfig c = rounds(4);
  c.learning_rate = 0.3;
  c.quarn_n_partitions = 8;
  c.quarn_min_samples_leaf = 12;
  options.edit(c);
  // The estimators' fit with the local fits of the case: the trainer with the estimators' loss
  // and settings, its model handed to an estimator.
  tessal::TrainerSettings settings;
  settings.config = c;
  settings.local_fit = local_fit;
  const tessal::SquaredError squared;
  const tessal::LogLoss logistic;
  const tessal::Loss& loss = classifier ? static_cast<const tessal::Loss&>(logistic) : squared;
  TessalRegressor reg(c);
  TessalClassifier clf(c);
  tessal::TessalBase& est = classifier ? static_cast<tessal::TessalBase&>(clf) : reg;
  est.restore(c, tessal::FitOptions{}, tessal::Trainer(settings, loss).fit(X, y));
  ASSERT_EQ(est.n_stages(), c.n_rounds);

  const bool exact = local_fit == tessal::LocalFit::Gathered;
  Eigen::VectorXd F = Eigen::VectorXd::Constant(X.rows(), est.init_score());
  int n_fitted = 0;
  for (int k = 0; k < est.n_stages(); ++k) {
    EXPECT_EQ(est.apply_stage(k, X), est.get_stage_partition_ids(k)) << "stage " << k;
    const Eigen::MatrixXd D = training_design(est, X);
    const Eigen::VectorXd r = est.pseudo_residuals(y, F);
    const Eigen::VectorXd w = est.hessian_weights(F);
    const auto coeffs = est.get_stage_coeffs(k);
    const auto groups = rows_by_id(est.get_stage_partition_ids(k));
    ASSERT_EQ(coeffs.size(), groups.size());
    for (const auto& pc : coeffs) {
      const std::vector<Eigen::Index>& rows = groups.at(pc.partition_id);
      const RidgeModel expected = local_model_from_score(est, take_rows(D, rows), take(r, rows), take(w, rows));
      const std::string where = "stage " + std::to_string(k) + " partition " + std::to_string(pc.partition_id);
      EXPECT_EQ(pc.fallback, expected.fallback) << where;
      const Eigen::Map<const Eigen::VectorXd> coef(pc.coef.data(), D.cols());
      if (exact) {
        EXPECT_EQ(coef, expected.coef) << where;
        EXPECT_EQ(pc.intercept, expected.intercept) << where;
      } else {
        // Coefficients are measured against the larger of their own size and the size a
        // coefficient takes to move the partition's target (where the target is constant, both
        // paths give zero up to rounding), the intercept m_t - m . coef against the terms it is
        // the sum of.
        const Eigen::MatrixXd Du = take_rows(D, rows);
        const double x_size = Du.cwiseAbs().maxCoeff();
        const double coef_scale = std::max(expected.coef.cwiseAbs().maxCoeff(), take(r, rows).cwiseAbs().maxCoeff() / x_size);
        const double intercept_scale = std::abs(expected.intercept) + expected.coef.cwiseAbs().sum() * x_size;
        EXPECT_LE((coef - expected.coef).cwiseAbs().maxCoeff(), 1e-9 * coef_scale) << where;
        EXPECT_LE(std::abs(pc.intercept - expected.intercept), 1e-9 * intercept_scale) << where;
      }
      EXPECT_EQ(pc.n_samples, static_cast<int>(rows.size()));
      n_fitted += pc.fallback ? 0 : 1;
    }
    F = add_stage(est, k, D, F);
  }
  EXPECT_GT(n_fitted, 0);
  EXPECT_EQ(est.predict_raw(X), F);
}

INSTANTIATE_TEST_SUITE_P(
    Options, TrainingScoreReplay,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            ReplayOptions{"defaults", [](TessalConfig&) {}},
            ReplayOptions{"auto_sized_partitions", [](TessalConfig& c) { c.quarn_n_partitions = -1; }},
            ReplayOptions{"refit_interval_3",
                          [](TessalConfig& c) {
                            c.refit_interval = 3;
                            c.n_rounds = 7;
                          }},
            ReplayOptions{"inner_partitioners_2", [](TessalConfig& c) { c.quarn_inner_rounds = 2; }},
            ReplayOptions{"inner_partitioners_3", [](TessalConfig& c) { c.quarn_inner_rounds = 3; }},
            ReplayOptions{"partition_inner_rounds_0", [](TessalConfig& c) { c.partition_inner_rounds = 0; }},
            ReplayOptions{"partition_inner_rounds_2", [](TessalConfig& c) { c.partition_inner_rounds = 2; }},
            ReplayOptions{"t_feature", [](TessalConfig& c) { c.use_t_feature = true; }},
            ReplayOptions{"coop_weights", [](TessalConfig& c) { c.use_coop_weights = true; }},
            ReplayOptions{"lasso",
                          [](TessalConfig& c) {
                            c.base_learner = "lasso";
                            c.alpha = 0.01;
                          }},
            ReplayOptions{"ols", [](TessalConfig& c) { c.base_learner = "ols"; }},
            ReplayOptions{"fallbacks", [](TessalConfig& c) { c.min_samples_partition = 30; }},
            ReplayOptions{"kelm_partitioner", [](TessalConfig& c) { c.quarn_model = "kelm"; }},
            ReplayOptions{"everything",
                          [](TessalConfig& c) {
                            c.quarn_model = "fast_kelm";
                            c.base_learner = "lasso";
                            c.alpha = 0.01;
                            c.quarn_inner_rounds = 3;
                            c.refit_interval = 3;
                            c.n_rounds = 7;
                            c.partition_inner_rounds = 2;
                            c.use_coop_weights = true;
                            c.use_t_feature = true;
                            c.min_samples_partition = 15;
                          }}),
        ::testing::Values(tessal::LocalFit::Gathered, tessal::LocalFit::Moments)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "classifier_" : "regressor_") + std::get<1>(info.param).name +
             (std::get<2>(info.param) == tessal::LocalFit::Gathered ? "_gathered" : "_moments");
    });

// ---- Configuration refused at fit -----------------------------------------------------------------

TEST_F(BoostingData, NegativeOrNanAlphaIsRefusedBeforeAnythingIsFitted) {
  for (const double alpha : {-1e-12, -1.0, -std::numeric_limits<double>::infinity(), std::nan("")}) {
    for (const int n : {3, 0}) {  // refused even when no round would read it
      TessalConfig c = rounds(n);
      c.alpha = alpha;
      TessalRegressor reg(c);
      try {
        reg.fit(X, y);
        ADD_FAILURE() << "alpha " << alpha << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "alpha must be non-negative") << alpha;
      }
      EXPECT_FALSE(reg.is_fitted()) << alpha;
      EXPECT_EQ(reg.n_stages(), 0) << alpha;
      EXPECT_EQ(reg.init_score(), 0.0) << alpha;
      TessalClassifier clf(c);
      EXPECT_THROW(clf.fit(X, make_labels(X)), std::invalid_argument) << alpha;
      EXPECT_FALSE(clf.is_fitted()) << alpha;
    }
  }
  // Input errors are still reported first.
  TessalConfig c = rounds(2);
  c.alpha = -1.0;
  TessalRegressor reg(c);
  try {
    reg.fit(X, Eigen::VectorXd(y.head(10)));
    ADD_FAILURE() << "short y accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STRNE(e.what(), "alpha must be non-negative");
  }
  // Zero is the unregularised boundary and fits.
  c.alpha = 0.0;
  TessalRegressor zero(c);
  zero.fit(X, y);
  EXPECT_TRUE(zero.is_fitted());
}

// ---- Exact ties across threads -----------------------------------------------------------------

TEST(ThreadCountTies, IdenticalColumnsSplitOnTheFirstCopyWhateverTheThreadCount) {
  // Two copies of one column tie at every split. With enough rows the root's positions are
  // searched in one run per thread, and the runs' winners must be compared keeping the earlier
  // one on an equal gain: otherwise two threads split on the second copy where one thread splits
  // on the first, and new rows whose copies differ are routed, and scored, differently.
  const Eigen::Index n = 17000;  // rows times positions above the size that goes parallel
  Eigen::MatrixXd X(n, 2);
  X.col(0) = make_features(static_cast<int>(n), 1).col(0);
  X.col(1) = X.col(0);
  const Eigen::VectorXd y = make_target(X);
  const Eigen::MatrixXd X_new = make_features(2000, 2, 0.5);  // the copies differ
  TessalConfig c = rounds(3);
  c.quarn_n_partitions = 8;
  TessalRegressor one(c);
  one.fit(X, y);
  TessalRegressor two(c);
  two.set_n_threads(2);
  two.set_min_rows_for_pool(0);
  two.fit(X, y);
  for (int k = 0; k < one.n_stages(); ++k) {
    EXPECT_EQ(two.apply_stage(k, X_new), one.apply_stage(k, X_new)) << "stage " << k;
  }
  const Eigen::VectorXd p1 = one.predict(X_new);
  const Eigen::VectorXd p2 = two.predict(X_new);
  EXPECT_TRUE((p1.array() == p2.array()).all());
}

}  // namespace
