// Prediction and stage inspection: errors, index ranges, the consistency of
// predictions with the inspected stages, and partition assignment of new rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted_test_data.hpp"

namespace {

using tessal::TessalBase;
using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;
using tessal_test::make_features;
using tessal_test::make_labels;
using tessal_test::make_target;

// Checks predictions against an independent account of the same model. Most tests fit a small
// estimator on generated rows, then rebuild the expected score outside it, starting from
// init_score and adding each stage's contribution, either through the inspection calls or from the
// stored stage models. Rebuilt scores are compared with a relative tolerance of 1e-12, since their
// sums may round differently, while copies, stageless models and repeated rows must match exactly.
// The remaining tests pin the errors for unfitted models, stage indices outside the range and
// wrong column counts.
TessalConfig rounds(int n_rounds) {
  TessalConfig c;
  c.n_rounds = n_rounds;
  return c;
}

// Compares the whole what() text, so a reworded message fails the test. The exception type is not
// checked beyond std::exception, which is why callers add EXPECT_THROW where the type matters.
template <class F>
void expect_error_message(F&& call, const std::string& message) {
  try {
    call();
    // By default FAIL() records the failure and returns from this helper rather than throwing, so
    // the catch below does not see it and the calling test goes on.
    FAIL() << "expected an exception: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(Prediction, UnfittedEstimatorRefusesPredictionAndHasNoStages) {
  const Eigen::MatrixXd X = make_features(10, 3);
  const TessalRegressor reg;
  const TessalClassifier clf;
  EXPECT_THROW(reg.predict_raw(X), std::runtime_error);
  expect_error_message([&] { reg.predict(X); }, "model not fitted");
  expect_error_message([&] { clf.predict(X); }, "model not fitted");
  expect_error_message([&] { clf.predict_proba(X); }, "model not fitted");
  EXPECT_THROW(reg.get_stage_coeffs(0), std::out_of_range);
  EXPECT_THROW(reg.get_stage_partition_ids(0), std::out_of_range);
  // With no stages even index 0 is out of range, so apply_stage reports the index here and not
  // "model not fitted".
  expect_error_message([&] { reg.apply_stage(0, X); }, "stage_idx out of range");
}

// GoogleTest builds a new fixture object for each test, so every test gets its own fit and may
// change reg freely. Members are initialised in declaration order: X has to stay above y, because
// y is computed from it.
class FittedThreeStages : public ::testing::Test {
 protected:
  void SetUp() override { reg.fit(X, y); }
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = make_target(X);
  TessalRegressor reg{rounds(3)};
};

TEST_F(FittedThreeStages, StageIndicesOutsideZeroToTwoAreOutOfRange) {
  for (int k : {0, 1, 2}) {
    EXPECT_NO_THROW(reg.get_stage_coeffs(k));
    EXPECT_NO_THROW(reg.get_stage_partition_ids(k));
    EXPECT_NO_THROW(reg.apply_stage(k, X));
  }
  // The values below, just past and far past the valid range 0 to 2. The -1 case matters because
  // it would turn into a huge index if it were converted to an unsigned type before the check.
  for (int k : {-1, 3, 1 << 30}) {
    expect_error_message([&] { reg.get_stage_coeffs(k); }, "stage_idx out of range");
    expect_error_message([&] { reg.get_stage_partition_ids(k); }, "stage_idx out of range");
    expect_error_message([&] { reg.apply_stage(k, X); }, "stage_idx out of range");
    // The message helper accepts any std::exception, so the type is pinned separately.
    EXPECT_THROW(reg.apply_stage(k, X), std::out_of_range);
  }
}

TEST_F(FittedThreeStages, ZeroRowsGiveEmptyResults) {
  // Zero rows but the fitted three columns, so the column check passes and only the empty row
  // range is tested.
  const Eigen::MatrixXd none(0, 3);
  EXPECT_EQ(reg.predict(none).size(), 0);
  EXPECT_TRUE(reg.apply_stage(0, none).empty());
}

TEST_F(FittedThreeStages, ColumnCountMustMatchTheTrainingMatrix) {
  const Eigen::MatrixXd narrow = make_features(5, 2);
  const Eigen::MatrixXd wide = make_features(5, 4);
  expect_error_message([&] { reg.predict(narrow); }, "X has 2 columns but the model was fitted with 3");
  expect_error_message([&] { reg.predict_raw(wide); }, "X has 4 columns but the model was fitted with 3");
  expect_error_message([&] { reg.apply_stage(1, narrow); }, "X has 2 columns but the model was fitted with 3");
  // The message checks above do not fix the type; a shape mismatch has to be
  // std::invalid_argument, not the std::out_of_range used for stage indices.
  EXPECT_THROW(reg.predict(wide), std::invalid_argument);

  // The classifier is fitted on the same three-column X, so the two-column matrix is too narrow
  // for it as well.
  TessalClassifier clf(rounds(2));
  clf.fit(X, make_labels(X));
  EXPECT_THROW(clf.predict(narrow), std::invalid_argument);
  EXPECT_THROW(clf.predict_proba(narrow), std::invalid_argument);
}

TEST_F(FittedThreeStages, CoefficientsAreSortedAndCoverTheTrainingRows) {
  for (int k = 0; k < 3; ++k) {
    const std::vector<TessalBase::PartitionCoeffs> coeffs = reg.get_stage_coeffs(k);
    const std::vector<int> ids = reg.get_stage_partition_ids(k);
    ASSERT_EQ(ids.size(), 300u);
    const std::set<int> distinct(ids.begin(), ids.end());
    std::vector<int> coeff_ids;
    int total = 0;
    for (const auto& pc : coeffs) {
      coeff_ids.push_back(pc.partition_id);
      total += pc.n_samples;
      // Recounts the partition's rows from the ids, so n_samples is checked against the assignment
      // itself and not only through the total.
      EXPECT_EQ(pc.n_samples, std::count(ids.begin(), ids.end(), pc.partition_id));
      const tessal::RidgeModel& m = reg.model()->stage(k).models.at(pc.partition_id);
      // Compared without tolerance: the inspection call has to hand out the stored coefficients,
      // not recomputed ones.
      EXPECT_EQ(pc.coef, std::vector<double>(m.coef.data(), m.coef.data() + m.coef.size()));
      EXPECT_EQ(pc.intercept, m.intercept);
      EXPECT_EQ(pc.fallback, m.fallback);
    }
    EXPECT_TRUE(std::is_sorted(coeff_ids.begin(), coeff_ids.end()));
    // std::set iterates in ascending order without repeats, so this equality also rules out
    // duplicate coefficient entries, partitions without training rows and ids without
    // coefficients.
    EXPECT_EQ(std::vector<int>(distinct.begin(), distinct.end()), coeff_ids);
    EXPECT_EQ(total, 300);
    // The training rows are routed to the partitions they were fitted in.
    EXPECT_EQ(reg.apply_stage(k, X), ids);
  }
}

/// The raw score rebuilt from the inspection calls: F0 + sum over stages of learning_rate *
/// (x . coef + intercept) of the row's partition, nothing for unknown or fallback partitions.
Eigen::VectorXd score_from_inspection(const TessalBase& est, const Eigen::MatrixXd& X) {
  // Every row starts at the initial score, so a row that finds no usable partition in any stage
  // keeps exactly that value.
  Eigen::VectorXd F = Eigen::VectorXd::Constant(X.rows(), est.init_score());
  for (int k = 0; k < est.n_stages(); ++k) {
    std::map<int, TessalBase::PartitionCoeffs> by_id;
    for (auto& pc : est.get_stage_coeffs(k)) by_id.emplace(pc.partition_id, pc);
    const std::vector<int> ids = est.apply_stage(k, X);
    for (Eigen::Index j = 0; j < X.rows(); ++j) {
      const auto it = by_id.find(ids[j]);
      if (it == by_id.end() || it->second.fallback) continue;
      // Views the coefficients without copying them. It takes X.cols() entries, so this helper
      // fits only models with one coefficient per column; a model with the t feature has one more
      // and is rebuilt by hand in its own test.
      const Eigen::Map<const Eigen::VectorXd> coef(it->second.coef.data(), X.cols());
      F[j] += est.config().learning_rate * (X.row(j).dot(coef) + it->second.intercept);
    }
  }
  return F;
}

TEST_F(FittedThreeStages, PredictionsReplayTheInspectedStages) {
  // Rows the model has not been fitted on, so the comparison does not rest on the training
  // assignment alone.
  const Eigen::MatrixXd X_new = make_features(150, 3, 0.45);
  EXPECT_TRUE(reg.predict(X_new).isApprox(score_from_inspection(reg, X_new), 1e-12));
  EXPECT_TRUE(reg.predict(X).isApprox(score_from_inspection(reg, X), 1e-12));
}

TEST(Prediction, InnerPartitionersCombineOnNewRowsWithTheStoredRadix) {
  const Eigen::MatrixXd X = make_features(400, 3);
  TessalConfig c = rounds(2);
  c.quarn_inner_rounds = 3;
  c.quarn_n_partitions = 6;
  c.quarn_min_samples_leaf = 10;
  c.min_samples_partition = 15;
  TessalRegressor reg(c);
  reg.fit(X, make_target(X));
  const Eigen::MatrixXd X_new = make_features(500, 3, 2.2) * 1.5;  // wider spread: new combinations
  bool unseen = false;
  for (int k = 0; k < 2; ++k) {
    const tessal::Stage& s = reg.model()->stage(k);
    // The partition trees split on whitened values, so new rows go through the whitener stored at
    // fit time before they reach a tree.
    const Eigen::MatrixXd Z = reg.model()->header().whitener->transform(X_new);
    const std::vector<int> got = reg.apply_stage(k, X_new);
    ASSERT_EQ(got.size(), 500u);
    for (Eigen::Index j = 0; j < 500; ++j) {
      // The three inner ids are the digits of a mixed-radix number, the first one least
      // significant. With radices 4, 5 and 6 and inner ids 2, 3 and 1 the combined id is 2 + 4*3 +
      // 4*5*1 = 34.
      long expected = 0, multiplier = 1;
      for (std::size_t p = 0; p < 3; ++p) {
        expected += multiplier * s.trees[p]->apply(Z.row(j))[0];
        multiplier *= s.radix[p];
      }
      EXPECT_EQ(got[j], expected);
      // Records whether some row landed in a combination that has no model. Without such a row the
      // final comparison would not exercise the case of a missing partition.
      unseen = unseen || s.models.count(got[j]) == 0;
    }
  }
  // Rows in partition combinations without training rows get no contribution from that stage.
  EXPECT_TRUE(unseen) << "the data should produce at least one unseen combination";
  EXPECT_TRUE(reg.predict(X_new).isApprox(score_from_inspection(reg, X_new), 1e-12));
}

TEST(Prediction, TFeatureAddsOneCoefficientAndCoopWeightsApplyToNewRows) {
  const Eigen::MatrixXd X = make_features(300, 3);
  TessalConfig c = rounds(2);
  c.use_t_feature = true;
  c.use_coop_weights = true;
  TessalRegressor reg(c);
  reg.fit(X, make_target(X));
  for (int k = 0; k < 2; ++k) {
    // Three input columns plus the t feature give four coefficients.
    for (const auto& pc : reg.get_stage_coeffs(k)) EXPECT_EQ(pc.coef.size(), 4u);
  }
  // Rebuild the score of new rows from the stored stage statistics.
  const Eigen::MatrixXd X_new = make_features(80, 3, 0.9);
  Eigen::VectorXd F = Eigen::VectorXd::Constant(80, reg.init_score());
  for (int k = 0; k < 2; ++k) {
    const tessal::Stage& s = reg.model()->stage(k);
    const tessal::DesignStats& design = reg.model()->header().design;
    const Eigen::MatrixXd Z = reg.model()->header().whitener->transform(X_new);
    const std::vector<int> ids = reg.apply_stage(k, X_new);
    for (Eigen::Index j = 0; j < 80; ++j) {
      const auto it = s.models.find(ids[j]);
      if (it == s.models.end() || it->second.fallback) continue;
      double t = 0;
      // t is twice the sum of the products over all pairs of whitened columns: for z = (1, 2, 3)
      // it is 2 * (2 + 3 + 6) = 22.
      for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) t += 2.0 * Z(j, a) * Z(j, b);
      Eigen::VectorXd d(4);
      // The weights scale the raw columns, not the whitened ones, and leave t alone. t is
      // standardised with the mean and deviation kept in the model header, not with those of the
      // new rows, so a row's score does not depend on its neighbours.
      d << X_new.row(j).transpose().cwiseProduct(design.coop_weights), (t - design.t_mean) / design.t_std;
      F[j] += c.learning_rate * (d.dot(it->second.coef) + it->second.intercept);
    }
  }
  EXPECT_TRUE(reg.predict(X_new).isApprox(F, 1e-12));
}

TEST(Prediction, ZeroRoundsPredictTheInitialScore) {
  const Eigen::MatrixXd X = make_features(50, 2);
  TessalRegressor reg(rounds(0));
  reg.fit(X, make_target(X));
  // With no stages nothing is added to the initial score, so the comparison can be exact for rows
  // of any content.
  EXPECT_EQ(reg.predict(make_features(7, 2, 1.0)), Eigen::VectorXd::Constant(7, reg.init_score()));
}

TEST(Prediction, CopiesPredictIdentically) {
  const Eigen::MatrixXd X = make_features(200, 3);
  TessalClassifier clf(rounds(4));
  clf.fit(X, make_labels(X));
  const TessalClassifier copy = clf;
  EXPECT_EQ(copy.predict_proba(X), clf.predict_proba(X));
  // Index 3 is the last of the four stages, so the copy must carry the complete list.
  EXPECT_EQ(copy.get_stage_partition_ids(3), clf.get_stage_partition_ids(3));
}

TEST(Prediction, RowsAreScoredAloneWhateverTheBlockTheyFallIn) {
  // Prediction goes through the rows in blocks of 4096, but a row's score depends on that row
  // alone: the scores of X from row k on are those of X[k:], past the first block too, with the
  // t feature (computed for all rows, each block reading its own rows' values) and coop weights,
  // for complete rows and rows with NaN, on one thread and on two.
  const Eigen::MatrixXd X = make_features(600, 4);
  TessalConfig c = rounds(3);
  c.use_t_feature = true;
  c.use_coop_weights = true;
  TessalRegressor reg(c);
  reg.fit(X, make_target(X));
  // 10000 rows make two full blocks of 4096 and a last one of 1808.
  const Eigen::Index n = 10000;
  Eigen::MatrixXd X_new = make_features(static_cast<int>(n), 4, 0.3);
  // Every seventh row gets one NaN. Rows 0, 7, 14 and 21 get it in columns 0, 3, 2 and 1, so each
  // column has missing values.
  for (Eigen::Index i = 0; i < n; i += 7) X_new(i, i % 4) = std::numeric_limits<double>::quiet_NaN();
  const Eigen::VectorXd all = reg.predict(X_new);
  for (int n_threads : {1, 2}) {
    reg.set_n_threads(n_threads);
    // NaN compares unequal to itself, so this also demands that rows with missing inputs still get
    // a numeric score.
    EXPECT_TRUE((reg.predict(X_new).array() == all.array()).all()) << n_threads << " threads";
    // Each k moves the rows to other places in their blocks: 1 shifts all by one, 4096 starts
    // exactly on a block boundary and 4097 just after it, while 7001 leaves 2999 rows, less than
    // one block.
    for (Eigen::Index k : {1, 2500, 4096, 4097, 7001}) {
      const Eigen::VectorXd tail = reg.predict(X_new.bottomRows(n - k));
      EXPECT_TRUE((tail.array() == all.tail(n - k).array()).all())
          << "from row " << k << ", " << n_threads << " threads";
    }
  }
}

}  // namespace
