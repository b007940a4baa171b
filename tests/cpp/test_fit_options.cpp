// Fit settings beyond the configuration (tree target, bins, leaf sizing) and the watched fit:
// the observer's scores, stopping early, and stage-range scores equal to prediction.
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
#include "boosted/fit_options.hpp"
#include "boosted/stage_partitioner.hpp"
#include "boosted_test_data.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner/targets.hpp"
#include "partitioner/tree.hpp"
#include "persistence/model_io.hpp"

namespace {

using tessal::FitOptions;
using tessal::PartitionTarget;
using tessal::RoundScores;
using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;
using tessal_test::make_features;
using tessal_test::make_labels;
using tessal_test::make_target;

// A leaf budget of -1 asks for automatic sizing, which also replaces min_leaf unless the fit
// options honour it. Tests that need a fixed tree size therefore pass both values.
TessalConfig config(int n_rounds, int n_partitions = -1, int min_leaf = -1, double y_weight = 0.5) {
  TessalConfig c;
  c.n_rounds = n_rounds;
  c.quarn_n_partitions = n_partitions;
  c.quarn_min_samples_leaf = min_leaf;
  c.y_weight = y_weight;
  return c;
}

FitOptions residual_target() {
  FitOptions o;
  o.partition_target = PartitionTarget::Residual;
  return o;
}

// The tests repeat the fixture's sizes as literals (400 training rows, 150 new rows, 3 features),
// so a change here must be carried into them. X has to stay declared before y and X_new's users,
// because members are initialised in declaration order and y is computed from X.
class FitOptionsData : public ::testing::Test {
 protected:
  const Eigen::MatrixXd X = make_features(400, 3);
  const Eigen::VectorXd y = make_target(X);
  const Eigen::MatrixXd X_new = make_features(150, 3, 0.4);
};

// Compares with exact equality, so plain fit and fit_boosting with an observer that never stops
// must do the same arithmetic in the same order, not merely agree up to rounding.
TEST_F(FitOptionsData, DefaultOptionsChangeNoBit) {
  TessalRegressor plain(config(6));
  plain.fit(X, y);
  TessalRegressor with_defaults(config(6));
  with_defaults.set_fit_options(FitOptions{});
  with_defaults.fit_boosting(X, y, [](const RoundScores&) { return false; }, nullptr);
  EXPECT_EQ(plain.predict(X_new), with_defaults.predict(X_new));
}

TEST_F(FitOptionsData, ResidualTargetGrowsTheFirstTreeOnTheResiduals) {
  // With weight 1 the first stage's tree is a tree grown on y - mean(y) (standardised), which a
  // stand-alone partitioner refitted on that exact target reproduces.
  TessalRegressor reg(config(1, 8, 20, 1.0));
  reg.set_fit_options(residual_target());
  reg.fit(X, y);
  const std::vector<int> stage = reg.get_stage_partition_ids(0);
  quarn::QUARN oracle(tessal::make_quarn_config(reg.config(), 1));
  oracle.fit(X, std::nullopt);
  // y minus its mean is the residual before any stage has been added, so this comparison holds for
  // stage 0 alone; that is why the fit has a single round.
  const Eigen::VectorXd r = y.array() - y.mean();
  oracle.refit_with_target(quarn::zscore(r));
  const Eigen::VectorXi expected = oracle.partition_ids();
  EXPECT_EQ(stage, std::vector<int>(expected.data(), expected.data() + expected.size()));
  // The deviation blend grows another tree on the same rows.
  TessalRegressor deviation(config(1, 8, 20, 1.0));
  deviation.fit(X, y);
  // Shows that the option matters: if both targets led to the same partition, the equality above
  // would not tell them apart.
  EXPECT_NE(deviation.get_stage_partition_ids(0), stage);
}

TEST_F(FitOptionsData, ResidualTargetWorksWithASharedRefittedPartitioner) {
  // Five rounds are not a multiple of the interval 2, so the fit does not end on a whole number of
  // intervals.
  TessalConfig c = config(5, 6, 20, 0.7);
  c.refit_interval = 2;
  TessalRegressor reg(c);
  reg.set_fit_options(residual_target());
  reg.fit(X, y);
  EXPECT_EQ(reg.n_stages(), 5);
  EXPECT_TRUE(reg.predict(X_new).allFinite());
}

TEST_F(FitOptionsData, BinCountReachesEveryStagePartitioner) {
  FitOptions o;
  o.n_bins = 7;
  TessalRegressor reg(config(3));
  reg.set_fit_options(o);
  reg.fit(X, y);
  EXPECT_EQ(reg.model()->header().options.n_bins, 7);
  // Seven bins: a tree splits each feature at no more than six places.
  for (const auto& stage : reg.model()->stages()) {
    // Several nodes may split a feature at the same threshold, so a set per feature counts
    // distinct places rather than nodes. Two-valued splits are skipped because the limit concerns
    // bin edges.
    std::map<int, std::set<double>> thresholds;
    for (const auto& node : stage.trees[0]->nodes) {
      if (!node.is_leaf && !node.binary_split) thresholds[node.feature].insert(node.threshold);
    }
    for (const auto& [feature, values] : thresholds) EXPECT_LE(values.size(), 6u) << feature;
  }
  // The values lie just outside 2 and 256, the extreme bin counts the split search tests grow
  // trees with. set_fit_options has to accept them without throwing, since only the call to fit is
  // expected to refuse.
  for (const int bad : {1, 257}) {
    o.n_bins = bad;
    reg.set_fit_options(o);
    EXPECT_THROW(reg.fit(X, y), std::invalid_argument);
    EXPECT_EQ(reg.n_stages(), 3);  // the previous fit stays
  }
}

TEST_F(FitOptionsData, HonouredMinimumLeafKeepsTheAutomaticBudget) {
  FitOptions o;
  o.honour_min_leaf = true;
  TessalRegressor reg(config(2, -1, 60));
  reg.set_fit_options(o);
  reg.fit(X, y);
  // The arguments 400 and 3 must match the fixture's rows and features, or the budget and minimum
  // compared below belong to another data set.
  const auto [budget, auto_leaf] = quarn::PartitionTree::auto_tune_params(400, 3, true);
  // Precondition of the test: with an automatic minimum of 60 or less, leaves of at least 60 rows
  // could not show which of the two minimums was applied.
  ASSERT_GT(auto_leaf, 60);
  // Honoured: every partition holds at least 60 rows, and some fewer than the automatic minimum.
  int smallest = 400;
  for (const auto& [id, size] : reg.model()->stage(0).partition_sizes) {
    EXPECT_GE(size, 60);
    smallest = std::min(smallest, size);
  }
  EXPECT_LT(smallest, auto_leaf);
  EXPECT_LE(reg.model()->stage(0).trees[0]->n_leaves, budget);
  // Without the option the written rule holds: automatic sizing replaces the minimum leaf.
  TessalRegressor written(config(2, -1, 60));
  written.fit(X, y);
  // As auto_leaf is above 60, a partition of 60 rows would pass the honoured check but fail here.
  for (const auto& [id, size] : written.model()->stage(0).partition_sizes) EXPECT_GE(size, auto_leaf);
}

TEST_F(FitOptionsData, ObserverSeesTheInitialScoresAndEveryRound) {
  TessalRegressor reg(config(4));
  std::vector<int> seen;
  std::vector<Eigen::VectorXd> validation;
  const quarn::MatrixView X_val(X_new);
  reg.fit_boosting(
      X, y,
      [&](const RoundScores& s) {
        seen.push_back(s.n_stages);
        EXPECT_EQ(s.train->size(), 400);
        // The scores arrive through a pointer, so each round's vector is copied to be compared
        // after the fit has ended.
        validation.push_back(*s.validation);
        return false;
      },
      &X_val);
  // Four rounds give five calls: one with the initial scores before any stage, then one after each
  // round.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  // The validation scores after k rounds are the prediction with the first k stages.
  Eigen::VectorXd F = Eigen::VectorXd::Constant(150, reg.init_score());
  EXPECT_EQ(validation[0], F);
  for (int k = 0; k < 4; ++k) {
    // Adds the half-open stage range from k to k + 1 to the running scores. For k = 2, F already
    // holds stages 0 and 1, gains stage 2 and is compared with validation[3].
    F = reg.add_stage_scores(X_new, k, k + 1, F);
    EXPECT_EQ(validation[static_cast<std::size_t>(k) + 1], F);
  }
  EXPECT_EQ(F, reg.predict(X_new));
}

TEST_F(FitOptionsData, TrainingScoresReportedAreThoseOfPrediction) {
  TessalClassifier clf(config(3));
  const Eigen::VectorXd labels = make_labels(X);
  Eigen::VectorXd last;
  // Each call overwrites the copy, so after the fit it holds the scores that follow the third
  // round.
  clf.fit_boosting(X, labels, [&](const RoundScores& s) { last = *s.train; return false; }, nullptr);
  EXPECT_EQ(last, clf.predict_raw(X));
}

TEST_F(FitOptionsData, StoppingEarlyGivesTheModelOfThatManyRounds) {
  for (const bool classify : {false, true}) {
    const Eigen::VectorXd target = classify ? make_labels(X) : y;
    // Returning true ends the fit, and the count includes the stage just finished, so
    // stop_after(3) keeps three stages.
    const auto stop_after = [](int k) { return [k](const RoundScores& s) { return s.n_stages == k; }; };
    TessalConfig c = config(10, 6, 15);
    c.use_t_feature = true;  // stage statistics and the design matrix take part too
    TessalRegressor reg(c);
    TessalClassifier clf(c);
    // The cast gives both branches of the conditional a common base type; the two estimators are
    // unrelated siblings otherwise. Both objects outlive the reference.
    tessal::TessalBase& stopped = classify ? static_cast<tessal::TessalBase&>(clf) : reg;
    stopped.fit_boosting(X, target, stop_after(3), nullptr);
    EXPECT_EQ(stopped.n_stages(), 3);
    TessalConfig c3 = c;
    c3.n_rounds = 3;
    TessalRegressor reg3(c3);
    TessalClassifier clf3(c3);
    tessal::TessalBase& short_fit = classify ? static_cast<tessal::TessalBase&>(clf3) : reg3;
    // An empty observer is accepted and lets every configured round run.
    short_fit.fit_boosting(X, target, {}, nullptr);
    // Equality requires that the first three rounds do not depend on whether 10 or 3 rounds were
    // configured.
    EXPECT_EQ(stopped.predict_raw(X_new), short_fit.predict_raw(X_new));
  }
}

TEST_F(FitOptionsData, StoppingBeforeTheFirstRoundFitsNoStage) {
  TessalRegressor reg(config(5));
  // The observer stops at its first call, made with zero stages. The estimator still counts as
  // fitted, so a stage count of 0 does not mean unfitted.
  reg.fit_boosting(X, y, [](const RoundScores&) { return true; }, nullptr);
  EXPECT_TRUE(reg.is_fitted());
  EXPECT_EQ(reg.n_stages(), 0);
}

TEST_F(FitOptionsData, ThrowingObserverLeavesThePreviousFit) {
  TessalRegressor reg(config(2));
  reg.fit(X, y);
  const Eigen::VectorXd before = reg.predict(X_new);
  // The exception comes once the second fit has already finished a stage, so the estimator must
  // keep its old model until the new fit completes.
  EXPECT_THROW(reg.fit_boosting(
                   X, y, [](const RoundScores& s) -> bool { if (s.n_stages == 1) throw std::runtime_error("stop"); return false; },
                   nullptr),
               std::runtime_error);
  EXPECT_EQ(reg.predict(X_new), before);
}

TEST_F(FitOptionsData, ValidationRowsAreChecked) {
  TessalRegressor reg(config(2));
  const Eigen::MatrixXd narrow = X_new.leftCols(2);
  const quarn::MatrixView narrow_view(narrow);
  EXPECT_THROW(reg.fit_boosting(X, y, {}, &narrow_view), std::invalid_argument);
  Eigen::MatrixXd with_nan = X_new;
  with_nan(3, 1) = std::numeric_limits<double>::infinity();  // NaN is a missing value; infinity is refused
  const quarn::MatrixView nan_view(with_nan);
  EXPECT_THROW(reg.fit_boosting(X, y, {}, &nan_view), std::invalid_argument);
  // Neither refused call may leave a partly fitted model behind.
  EXPECT_FALSE(reg.is_fitted());
}

TEST_F(FitOptionsData, StageRangesAreChecked) {
  TessalRegressor reg(config(3));
  const Eigen::VectorXd F = Eigen::VectorXd::Zero(150);
  EXPECT_THROW(reg.add_stage_scores(X_new, 0, 1, F), std::runtime_error);  // not fitted
  reg.fit(X, y);
  // With three stages the end of a range may be at most 3, so 4 is one past it. The next two calls
  // cover a reversed range and a negative start.
  EXPECT_THROW(reg.add_stage_scores(X_new, 0, 4, F), std::out_of_range);
  EXPECT_THROW(reg.add_stage_scores(X_new, 2, 1, F), std::out_of_range);
  EXPECT_THROW(reg.add_stage_scores(X_new, -1, 1, F), std::out_of_range);
  EXPECT_THROW(reg.add_stage_scores(X_new, 0, 1, Eigen::VectorXd::Zero(149)), std::invalid_argument);
  // An empty range is valid and returns the given scores unchanged.
  EXPECT_EQ(reg.add_stage_scores(X_new, 1, 1, F), F);
}

}  // namespace

namespace {

TEST_F(FitOptionsData, AModelStoppedEarlyIsSavedAndLoadedWithItsStages) {
  TessalRegressor reg(config(10));
  reg.fit_boosting(X, y, [](const RoundScores& s) { return s.n_stages == 4; }, nullptr);
  const std::string blob = tessal::ModelIO::dump(reg, {});
  const TessalRegressor loaded = tessal::ModelIO::load_regressor(blob);
  EXPECT_EQ(loaded.n_stages(), 4);
  // The requested round count survives beside the four stages actually kept, so a loader cannot
  // take the number of stages from n_rounds.
  EXPECT_EQ(loaded.config().n_rounds, 10);
  EXPECT_EQ(loaded.predict(X_new), reg.predict(X_new));
}

}  // namespace
