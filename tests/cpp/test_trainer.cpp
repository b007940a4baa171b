// The trainer: one round loop for one score track (the estimators' losses, which it calls through
// the estimators' own loss members) and for K tracks (the softmax: probabilities, initial scores,
// falling loss, both partition sharings); the identities it keeps (any thread count, unit weights,
// the validation scores it reports, a throwing observer, the training attribution) and what the
// model it returns keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/loss.hpp"
#include "boosted/row_sample.hpp"
#include "boosted/stage_partitioner.hpp"
#include "boosted/trainer.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/targets.hpp"
#include "partitioner/tree.hpp"
#include "boosted_test_data.hpp"

namespace {

using tessal::FittedModel;
using tessal::PartitionSharing;
using tessal::RoundScores;
using tessal::TessalConfig;
using tessal::Trainer;
using tessal::TrainerSettings;
using tessal::TrainingInputs;
using tessal_test::make_features;

/// Three classes from two thresholds of an interaction-plus-linear score.
Eigen::VectorXd make_codes(const Eigen::MatrixXd& X) {
  const Eigen::VectorXd t = tessal_test::make_target(X);
  Eigen::VectorXd y(t.size());
  for (Eigen::Index i = 0; i < t.size(); ++i) y[i] = t[i] < -0.7 ? 0.0 : (t[i] < 0.9 ? 1.0 : 2.0);
  return y;
}

TrainerSettings small_settings(int n_rounds = 8, PartitionSharing sharing = PartitionSharing::PerClass) {
  TrainerSettings s;
  s.config.n_rounds = n_rounds;
  s.config.learning_rate = 0.3;
  s.config.quarn_n_partitions = 4;
  s.options.partition_sharing = sharing;
  return s;
}

/// Mean multinomial log loss of codes y under probabilities P.
double log_loss(const Eigen::MatrixXd& P, const Eigen::VectorXd& y) {
  double sum = 0.0;
  for (Eigen::Index i = 0; i < P.rows(); ++i) sum -= std::log(P(i, static_cast<Eigen::Index>(y[i])));
  return sum / static_cast<double>(P.rows());
}

std::shared_ptr<const FittedModel> fitted(PartitionSharing sharing, int n_threads = 1,
                                          const Eigen::VectorXd* weights = nullptr) {
  const Eigen::MatrixXd X = make_features(300, 3);
  TrainerSettings settings = small_settings(8, sharing);
  settings.n_threads = n_threads;
  const tessal::MultinomialLoss loss(3);
  TrainingInputs inputs;
  inputs.sample_weight = weights;
  return Trainer(settings, loss).fit(X, make_codes(X), inputs);
}

void expect_same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Eigen::Index i = 0; i < a.size(); ++i) ASSERT_EQ(a.data()[i], b.data()[i]) << "entry " << i;
}

class SoftmaxFit : public ::testing::TestWithParam<PartitionSharing> {};

TEST_P(SoftmaxFit, ProbabilitiesSumToOneAndLossFallsEveryRound) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = make_codes(X);
  const tessal::MultinomialLoss loss(3);
  std::vector<double> losses;
  TrainingInputs inputs;
  inputs.observe = [&](const RoundScores& scores) {
    EXPECT_EQ(scores.train->size(), 3 * X.rows());
    const Eigen::Map<const Eigen::MatrixXd> F(scores.train->data(), X.rows(), 3);
    losses.push_back(log_loss(tessal::softmax(F), y));
    return false;
  };
  const auto model = Trainer(small_settings(8, GetParam()), loss).fit(X, y, inputs);
  ASSERT_EQ(model->n_tracks(), 3);
  ASSERT_EQ(model->n_rounds(), 8);
  EXPECT_EQ(model->kind(), tessal::ModelKind::SoftmaxClassifier);
  ASSERT_EQ(losses.size(), 9u);
  for (std::size_t k = 1; k < losses.size(); ++k) EXPECT_LT(losses[k], losses[k - 1]) << "round " << k;

  const Eigen::MatrixXd P = tessal::softmax(model->predict_raw(X));
  EXPECT_TRUE(((P.rowwise().sum().array() - 1.0).abs() < 1e-12).all());
  EXPECT_NEAR(log_loss(P, y), losses.back(), 1e-12);
  // Every class's initial score is the log of its rate.
  for (int k = 0; k < 3; ++k) {
    const double rate = (y.array() == k).cast<double>().mean();
    EXPECT_DOUBLE_EQ(model->init_score(k), std::log(rate));
  }
  Eigen::Index right = 0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    Eigen::Index best = 0;
    P.row(i).maxCoeff(&best);
    right += best == static_cast<Eigen::Index>(y[i]) ? 1 : 0;
  }
  EXPECT_GT(static_cast<double>(right) / static_cast<double>(X.rows()), 0.7);
}

TEST_P(SoftmaxFit, AnyThreadCountAndUnitWeightsGiveTheSameBits) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::MatrixXd reference = fitted(GetParam())->predict_raw(X);
  expect_same_bits(fitted(GetParam(), 3)->predict_raw(X), reference);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(X.rows());
  expect_same_bits(fitted(GetParam(), 1, &ones)->predict_raw(X, 2), reference);
}

TEST_P(SoftmaxFit, ValidationScoresArePredictionsWithTheStagesSoFar) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::MatrixXd X_val = make_features(50, 3, 0.7);
  const tessal::MultinomialLoss loss(3);
  Eigen::VectorXd last;
  const quarn::MatrixView validation(X_val);
  TrainingInputs inputs;
  inputs.validation = &validation;
  inputs.observe = [&](const RoundScores& scores) {
    last = *scores.validation;
    return scores.n_stages == 3;  // stops after three rounds
  };
  const auto model = Trainer(small_settings(5, GetParam()), loss).fit(X, make_codes(X), inputs);
  ASSERT_EQ(model->n_rounds(), 3);
  expect_same_bits(Eigen::Map<const Eigen::MatrixXd>(last.data(), 50, 3), model->predict_raw(X_val));
}

INSTANTIATE_TEST_SUITE_P(Sharing, SoftmaxFit, ::testing::Values(PartitionSharing::PerClass, PartitionSharing::Shared));

TEST(SoftmaxFit, SharedTreeGivesEveryClassTheSamePartitions) {
  const auto model = fitted(PartitionSharing::Shared);
  for (int s = 0; s < model->n_rounds(); ++s) {
    const Eigen::VectorXi ids = model->training_ids(s, 0);
    for (int k = 1; k < 3; ++k) EXPECT_EQ(model->training_ids(s, k), ids);
  }
}

TEST(SoftmaxFit, MultinomialStepScalesTheFirstStageByKMinusOneOverK) {
  // The trees see the residuals only through scale-free targets and the local fits are linear in
  // the residuals, so scaling them by (K - 1) / K gives the same partitions and scaled models.
  const Eigen::MatrixXd X = make_features(300, 3);
  const auto plain = Trainer(small_settings(1), tessal::MultinomialLoss(3)).fit(X, make_codes(X));
  const tessal::MultinomialLoss step_loss(3, true);
  const auto scaled = Trainer(small_settings(1), step_loss).fit(X, make_codes(X));
  for (int k = 0; k < 3; ++k) {
    const auto a = plain->stage_coeffs(0, k);
    const auto b = scaled->stage_coeffs(0, k);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t g = 0; g < a.size(); ++g) {
      ASSERT_EQ(a[g].partition_id, b[g].partition_id);
      EXPECT_NEAR(b[g].intercept, 2.0 / 3.0 * a[g].intercept, 1e-12);
      for (std::size_t j = 0; j < a[g].coef.size(); ++j) EXPECT_NEAR(b[g].coef[j], 2.0 / 3.0 * a[g].coef[j], 1e-12);
    }
  }
}

TEST(SoftmaxFit, AThrowingObserverEndsTheFitWithItsException) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const tessal::MultinomialLoss loss(3);
  TrainingInputs inputs;
  inputs.observe = [](const RoundScores& scores) -> bool {
    if (scores.n_stages == 2) throw std::runtime_error("stop");
    return false;
  };
  EXPECT_THROW(Trainer(small_settings(), loss).fit(X, make_codes(X), inputs), std::runtime_error);
}

TEST(SoftmaxFit, RefusesCodesOutsideTheClasses) {
  const Eigen::MatrixXd X = make_features(30, 2);
  const tessal::MultinomialLoss loss(3);
  for (const double bad : {-1.0, 3.0, 0.5}) {
    Eigen::VectorXd y = make_codes(X);
    y[4] = bad;
    try {
      Trainer(small_settings(), loss).fit(X, y);
      ADD_FAILURE() << bad << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "y must hold class codes 0 .. n_classes - 1");
    }
  }
  EXPECT_THROW(tessal::MultinomialLoss(1), std::invalid_argument);
}

// ---- One loop for every loss ---------------------------------------------------------------------

/// A regressor whose residuals are scaled by 0.5: its fit must follow the override.
class HalfStepRegressor : public tessal::TessalRegressor {
 public:
  using TessalRegressor::TessalRegressor;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override {
    return 0.5 * TessalRegressor::pseudo_residuals(y, F);
  }
};

TEST(OneLoop, EstimatorsFitWhatTheTrainerFitsWithTheirLoss) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = tessal_test::make_target(X);
  const Eigen::VectorXd labels = tessal_test::make_labels(X);
  TrainerSettings settings = small_settings(4);
  tessal::TessalRegressor reg(settings.config);
  reg.fit(X, y);
  const auto direct = Trainer(settings, tessal::SquaredError()).fit(X, y);
  expect_same_bits(direct->predict_raw(X), reg.predict_raw(X));
  tessal::TessalClassifier clf(settings.config);
  clf.fit(X, labels);
  const auto direct_clf = Trainer(settings, tessal::LogLoss()).fit(X, labels);
  EXPECT_EQ(direct_clf->kind(), tessal::ModelKind::Classifier);
  expect_same_bits(direct_clf->predict_raw(X), clf.predict_raw(X));
  // The estimator's own loss members drive its fit: half the residuals, half of every stage.
  TessalConfig one_round = settings.config;
  one_round.n_rounds = 1;
  HalfStepRegressor half(one_round);
  half.fit(X, y);
  tessal::TessalRegressor full(one_round);
  full.fit(X, y);
  const Eigen::VectorXd moved_half = half.predict_raw(X).array() - half.init_score();
  const Eigen::VectorXd moved_full = full.predict_raw(X).array() - full.init_score();
  EXPECT_TRUE(moved_half.isApprox(0.5 * moved_full, 1e-10));
}

// With two classes the softmax p_1 is the logistic function of the margin F_1 - F_0, and the two
// tracks fit the residuals y - p and -(y - p) with the same weights p (1 - p): each takes the
// logistic step, in opposite directions, so the margin moves by twice it. Two tracks at learning
// rate eta give the margin of the logistic model at 2 eta, up to rounding.
TEST(OneLoop, TwoSoftmaxTracksMoveTheMarginAsTheLogisticModelAtTwiceTheRate) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd labels = tessal_test::make_labels(X);
  TrainerSettings soft = small_settings(3);
  soft.config.y_weight = 0.0;  // trees on the synthetic target alone: the same partitions in both
  TrainerSettings logistic = soft;
  logistic.config.learning_rate = 2.0 * soft.config.learning_rate;
  const auto two = Trainer(soft, tessal::MultinomialLoss(2)).fit(X, labels);
  const auto one = Trainer(logistic, tessal::LogLoss()).fit(X, labels);
  const Eigen::MatrixXd F2 = two->predict_raw(X);
  const Eigen::VectorXd margin = F2.col(1) - F2.col(0);
  const Eigen::VectorXd F1 = one->predict_raw(X).col(0);
  // The starts differ (log rates against the log-odds), so compare what the rounds added.
  const Eigen::VectorXd moved2 = margin.array() - (two->init_score(1) - two->init_score(0));
  const Eigen::VectorXd moved1 = F1.array() - one->init_score();
  EXPECT_GT(moved1.norm(), 0.1);
  EXPECT_TRUE(moved2.isApprox(moved1, 1e-6)) << (moved2 - moved1).cwiseAbs().maxCoeff();
}

TEST(OneLoop, AttributionIsTheMeanAbsoluteLocalLinearContribution) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = tessal_test::make_target(X);
  Eigen::VectorXd w(300);
  for (Eigen::Index i = 0; i < 300; ++i) w[i] = 0.5 + static_cast<double>(i % 4);
  const Eigen::VectorXd centre = X.colwise().mean();
  TrainerSettings settings = small_settings(4);
  settings.config.use_coop_weights = true;
  const Eigen::VectorXd* const weightings[] = {nullptr, &w};
  for (const Eigen::VectorXd* weights : weightings) {
    TrainingInputs inputs;
    inputs.attribution_centre = &centre;
    inputs.sample_weight = weights;
    const auto model = Trainer(settings, tessal::SquaredError()).fit(X, y, inputs);
    // The oracle: the slopes the model reports on the training rows, averaged naively.
    const Eigen::MatrixXd slopes = model->local_slopes(X);
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(3);
    double total = 0.0;
    for (Eigen::Index i = 0; i < 300; ++i) {
      const double wi = weights != nullptr ? (*weights)[i] : 1.0;
      total += wi;
      for (Eigen::Index j = 0; j < 3; ++j) expected[j] += wi * std::abs((X(i, j) - centre[j]) * slopes(i, j));
    }
    expected /= total;
    ASSERT_EQ(model->attribution().size(), 3);
    EXPECT_TRUE(model->attribution().isApprox(expected, 1e-12));
    EXPECT_GT(model->attribution().minCoeff(), 0.0);
  }
}

// A softmax fit's attribution is the sum over its classes of each class's mean absolute local
// contribution: the slopes the model reports on the training rows, class by class (the fit makes
// them one class at a time from its stages), with row sampling, chosen columns, missing entries
// (read at the centre: they add nothing) and weights.
TEST(OneLoop, SoftmaxAttributionSumsEveryClassesMeanAbsoluteContribution) {
  const Eigen::Index n = 400;
  Eigen::MatrixXd X = make_features(n, 4);
  const Eigen::VectorXd t = tessal_test::make_target(X);
  Eigen::VectorXd y(n);
  Eigen::VectorXd w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    y[i] = t[i] < -0.4 ? 0.0 : (t[i] < 0.6 ? 1.0 : 2.0);
    w[i] = 0.5 + static_cast<double>(i % 3);
  }
  for (Eigen::Index i = 0; i < n; i += 9) X(i, 2) = std::nan("");
  const Eigen::VectorXd centre = Eigen::VectorXd::Constant(4, 0.1);
  TrainerSettings settings = small_settings(5);
  settings.subsample = 0.7;
  settings.options.local_features = 2;
  settings.options.feature_rule = tessal::FeatureRule::Forward;
  TrainingInputs inputs;
  inputs.attribution_centre = &centre;
  inputs.sample_weight = &w;
  const tessal::MultinomialLoss loss(3);
  const auto model = Trainer(settings, loss).fit(X, y, inputs);
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(4);
  for (int k = 0; k < 3; ++k) {
    const Eigen::MatrixXd slopes = model->local_slopes(X, k);
    for (Eigen::Index i = 0; i < n; ++i) {
      for (Eigen::Index j = 0; j < 4; ++j) {
        if (!std::isnan(X(i, j))) expected[j] += w[i] * std::abs((X(i, j) - centre[j]) * slopes(i, j)) / w.sum();
      }
    }
  }
  ASSERT_EQ(model->attribution().size(), 4);
  EXPECT_TRUE(model->attribution().isApprox(expected, 1e-12)) << model->attribution().transpose() << " vs "
                                                               << expected.transpose();
  EXPECT_GT(model->attribution().minCoeff(), 0.0);
}

TEST(OneLoop, ModelsWithoutTrainingIdsPredictTheSameAndCountTheirRows) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = tessal_test::make_target(X);
  TrainerSettings with = small_settings(3);
  TrainerSettings without = with;
  without.keep_training_ids = false;
  const auto a = Trainer(with, tessal::SquaredError()).fit(X, y);
  const auto b = Trainer(without, tessal::SquaredError()).fit(X, y);
  EXPECT_TRUE(a->has_training_ids());
  EXPECT_FALSE(b->has_training_ids());
  expect_same_bits(a->predict_raw(X), b->predict_raw(X));
  EXPECT_EQ(b->n_training_rows(), 300);
  EXPECT_THROW(b->training_ids(0), std::runtime_error);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a->training_ids(k), b->apply_stage(k, 0, X));
}

// ---- Local fits from moments against the gathered local fits -----------------------------------

/// A whole-fit configuration: the data's loss and shape, and what the settings turn on.
struct LocalFitCase {
  const char* name;
  enum class Loss { Squared, Logistic, Softmax } loss = Loss::Squared;
  void (*edit)(TrainerSettings&) = [](TrainerSettings&) {};
  bool weights = false;   ///< sample weights, some of them 0
  bool missing = false;   ///< missing entries in two columns
  int n_rows = 600;       ///< training rows
  int n_cols = 4;         ///< features
};

void PrintTo(const LocalFitCase& c, std::ostream* os) { *os << c.name; }

/// How a case is fitted beside its own settings.
struct FitVariant {
  tessal::LocalFit local_fit = tessal::LocalFit::Moments;  ///< how the local models are solved
  int n_threads = 1;                                       ///< worker threads
  quarn::SplitSearch search = quarn::SplitSearch::Rows;    ///< how the trees find their splits
  double subsample = 1.0;                                  ///< share of the rows each round reads
  std::int32_t random_state = 42;                          ///< seed of the rows drawn
  Eigen::VectorXd* last_scores = nullptr;                  ///< receives the training scores the observer saw last
};

/// The training rows of a case (missing entries too when the case has them).
Eigen::MatrixXd training_rows(const LocalFitCase& c) {
  Eigen::MatrixXd X = make_features(c.n_rows, c.n_cols);
  if (c.missing) {
    for (Eigen::Index i = 0; i < X.rows(); i += 7) X(i, 1) = std::nan("");
    for (Eigen::Index i = 3; i < X.rows(); i += 11) X(i, 3) = std::nan("");
  }
  return X;
}

/// The model of a case fitted as `v` says.
std::shared_ptr<const FittedModel> fit_case(const LocalFitCase& c, const FitVariant& v) {
  const Eigen::MatrixXd complete = make_features(c.n_rows, c.n_cols);
  const Eigen::VectorXd y = c.loss == LocalFitCase::Loss::Squared    ? tessal_test::make_target(complete)
                            : c.loss == LocalFitCase::Loss::Logistic ? tessal_test::make_labels(complete)
                                                                     : make_codes(complete);
  const Eigen::MatrixXd X = training_rows(c);
  Eigen::VectorXd w(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) w[i] = i % 9 == 0 ? 0.0 : 0.5 + std::abs(std::sin(0.3 * static_cast<double>(i)));
  TrainerSettings settings = small_settings(6);
  settings.config.quarn_n_partitions = 6;
  settings.split_search = v.search;
  settings.local_fit = v.local_fit;
  settings.n_threads = v.n_threads;
  c.edit(settings);
  settings.subsample = v.subsample;
  settings.config.random_state = v.random_state;
  TrainingInputs inputs;
  inputs.sample_weight = c.weights ? &w : nullptr;
  const Eigen::VectorXd centre = Eigen::VectorXd::LinSpaced(c.n_cols, -0.2, 0.3);
  inputs.attribution_centre = &centre;
  if (v.last_scores != nullptr) {
    inputs.observe = [&](const RoundScores& scores) {
      *v.last_scores = *scores.train;
      return false;
    };
  }
  const tessal::SquaredError squared;
  const tessal::LogLoss logistic;
  const tessal::MultinomialLoss softmax(3);
  const tessal::Loss& loss = c.loss == LocalFitCase::Loss::Squared    ? static_cast<const tessal::Loss&>(squared)
                             : c.loss == LocalFitCase::Loss::Logistic ? static_cast<const tessal::Loss&>(logistic)
                                                                      : softmax;
  return Trainer(settings, loss).fit(X, y, inputs);
}

/// The model of a case fitted with `local_fit` (trees from every node's rows, the reference search,
/// so that only the local fits differ) on `n_threads` threads.
std::shared_ptr<const FittedModel> fit_case(const LocalFitCase& c, tessal::LocalFit local_fit, int n_threads) {
  FitVariant v;
  v.local_fit = local_fit;
  v.n_threads = n_threads;
  return fit_case(c, v);
}

/// Rows the models have not seen (missing entries too when the case has them).
Eigen::MatrixXd fresh_rows(const LocalFitCase& c) {
  Eigen::MatrixXd X = make_features(400, c.n_cols, 0.7);
  if (c.missing) {
    for (Eigen::Index i = 0; i < X.rows(); i += 5) X(i, 3) = std::nan("");
  }
  return X;
}

class LocalFitEquivalence : public ::testing::TestWithParam<LocalFitCase> {};

// With the trees found alike, the fits from moments differ from the gathered fits only in the
// order in which each partition's sums are added: each stage's models agree to about 1e-13 (see
// MomentsFit), so do the pseudo-residuals of the next round, and a tree differs only where two
// split candidates tie within that. These fixtures have no such tie (every stage's partitions are
// asserted equal, so a tie would show as a failure here, not hide), and the predictions agree to
// 1e-9 relative to their size (4e-15 observed).
TEST_P(LocalFitEquivalence, PredictsAsTheGatheredFitsWithTheSameTrees) {
  const LocalFitCase& c = GetParam();
  const auto gathered = fit_case(c, tessal::LocalFit::Gathered, 1);
  const auto moments = fit_case(c, tessal::LocalFit::Moments, 1);
  ASSERT_EQ(moments->n_rounds(), gathered->n_rounds());
  for (int round = 0; round < gathered->n_rounds(); ++round) {
    for (int track = 0; track < gathered->n_tracks(); ++track) {
      EXPECT_EQ(moments->training_ids(round, track), gathered->training_ids(round, track))
          << "round " << round << ", track " << track;
    }
  }
  for (const Eigen::MatrixXd& X : {make_features(c.n_rows, c.n_cols), fresh_rows(c)}) {
    const Eigen::MatrixXd expected = gathered->predict_raw(X);
    const Eigen::MatrixXd got = moments->predict_raw(X);
    const double gap = (got - expected).cwiseAbs().maxCoeff();
    EXPECT_LE(gap, 1e-9 * expected.cwiseAbs().maxCoeff()) << "largest gap " << gap;
  }
  const Eigen::VectorXd& expected = gathered->attribution();
  EXPECT_LE((moments->attribution() - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff());
}

// The moments are summed per partition and chunk, each by one task, and added in a fixed order;
// the training slopes behind the attribution are each row's own sums.
TEST_P(LocalFitEquivalence, AnyThreadCountGivesTheSameBits) {
  const LocalFitCase& c = GetParam();
  const auto one = fit_case(c, tessal::LocalFit::Moments, 1);
  const auto two = fit_case(c, tessal::LocalFit::Moments, 2);
  const Eigen::MatrixXd X = fresh_rows(c);
  expect_same_bits(two->predict_raw(X), one->predict_raw(X));
  expect_same_bits(two->attribution(), one->attribution());
  for (int round = 0; round < one->n_rounds(); ++round) {
    for (int track = 0; track < one->n_tracks(); ++track) {
      const auto a = one->stage_coeffs(round, track);
      const auto b = two->stage_coeffs(round, track);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(b[k].coef, a[k].coef) << "round " << round << ", partition " << a[k].partition_id;
        EXPECT_EQ(b[k].intercept, a[k].intercept) << "round " << round << ", partition " << a[k].partition_id;
      }
    }
  }
}

const LocalFitCase kLocalFitCases[] = {
        LocalFitCase{"deviation_target"},
        LocalFitCase{"residual_target", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.partition_target = tessal::PartitionTarget::Residual;
                       s.config.y_weight = 1.0;
                     }},
        LocalFitCase{"sample_weights", LocalFitCase::Loss::Squared, [](TrainerSettings&) {}, true},
        LocalFitCase{"missing_entries", LocalFitCase::Loss::Squared, [](TrainerSettings&) {}, false, true},
        LocalFitCase{"t_feature", LocalFitCase::Loss::Squared, [](TrainerSettings& s) { s.config.use_t_feature = true; }},
        LocalFitCase{"coop_weights", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) { s.config.use_coop_weights = true; }},
        LocalFitCase{"inner_partitioners", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) { s.config.quarn_inner_rounds = 2; }},
        LocalFitCase{"partition_inner_rounds", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.config.partition_inner_rounds = 2;
                       s.config.alpha = 5.0;
                     }},
        LocalFitCase{"lasso", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.config.base_learner = "lasso";
                       s.config.alpha = 0.5;
                     }},
        LocalFitCase{"ols", LocalFitCase::Loss::Squared, [](TrainerSettings& s) { s.config.base_learner = "ols"; }},
        LocalFitCase{"logistic", LocalFitCase::Loss::Logistic},
        LocalFitCase{"softmax_per_class", LocalFitCase::Loss::Softmax},
        LocalFitCase{"softmax_shared", LocalFitCase::Loss::Softmax,
                     [](TrainerSettings& s) { s.options.partition_sharing = PartitionSharing::Shared; }},
        LocalFitCase{"everything", LocalFitCase::Loss::Logistic,
                     [](TrainerSettings& s) {
                       s.options.partition_target = tessal::PartitionTarget::Residual;
                       s.config.use_t_feature = true;
                       s.config.use_coop_weights = true;
                       s.config.quarn_inner_rounds = 2;
                       s.config.partition_inner_rounds = 2;
                       s.config.min_samples_partition = 40;
                     },
                     true, true},
        LocalFitCase{"partitions_of_several_chunks", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.config.quarn_n_partitions = 2;
                       s.config.n_rounds = 3;
                     },
                     true, false, 12000},
        // 80 columns and partitions of about 80 rows: those below 80 rows are solved from their
        // rows (the dual ridge system), the others from moments, in one stage.
        LocalFitCase{"wide_partitions_some_from_rows", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.config.alpha = 2.0;
                       s.config.n_rounds = 3;
                     },
                     true, true, 480, 80},
        // Models of chosen columns: both paths make one choice from the same sums and fit those
        // columns, so they agree as the models of every column do.
        LocalFitCase{"chosen_by_correlation", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) { s.options.local_features = 3; }, false, false, 600, 8},
        LocalFitCase{"chosen_forward_on_paths", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.local_features = 3;
                       s.options.feature_rule = tessal::FeatureRule::Forward;
                       s.options.path_features = true;
                       s.config.quarn_inner_rounds = 2;
                     },
                     false, false, 600, 8},
        LocalFitCase{"chosen_with_weights_and_missing", LocalFitCase::Loss::Logistic,
                     [](TrainerSettings& s) {
                       s.options.local_features = 4;
                       s.options.path_features = true;
                     },
                     true, true, 600, 8},
        LocalFitCase{"chosen_forward_t_coop_inner_rounds", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.local_features = 2;
                       s.options.feature_rule = tessal::FeatureRule::Forward;
                       s.config.use_t_feature = true;
                       s.config.use_coop_weights = true;
                       s.config.partition_inner_rounds = 2;
                       s.config.alpha = 5.0;
                     },
                     true, true, 600, 8},
        LocalFitCase{"chosen_softmax_shared", LocalFitCase::Loss::Softmax,
                     [](TrainerSettings& s) {
                       s.options.local_features = 3;
                       s.options.partition_sharing = PartitionSharing::Shared;
                     },
                     false, false, 600, 8},
        LocalFitCase{"chosen_lasso", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.local_features = 3;
                       s.config.base_learner = "lasso";
                       s.config.alpha = 0.5;
                     },
                     false, false, 600, 8},
        LocalFitCase{"standardised_alpha", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.alpha_scale = tessal::AlphaScale::Standardised;
                       s.config.alpha = 3.0;
                     },
                     true, true},
        LocalFitCase{"relative_alpha_chosen", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.alpha_scale = tessal::AlphaScale::Relative;
                       s.config.alpha = 0.05;
                       s.options.local_features = 3;
                     },
                     false, false, 600, 8},
        LocalFitCase{"relative_alpha_some_from_rows", LocalFitCase::Loss::Squared,
                     [](TrainerSettings& s) {
                       s.options.alpha_scale = tessal::AlphaScale::Relative;
                       s.config.alpha = 0.01;
                       s.config.n_rounds = 3;
                     },
                     true, true, 480, 80}};

INSTANTIATE_TEST_SUITE_P(Configurations, LocalFitEquivalence, ::testing::ValuesIn(kLocalFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Row subsampling ----------------------------------------------------------------------------

/// The fast path (histogram subtraction, moments) or the reference path (every node's rows,
/// gathered fits) at a share of the rows.
FitVariant subsampled(double subsample, bool reference, int n_threads = 1) {
  FitVariant v;
  v.subsample = subsample;
  v.search = reference ? quarn::SplitSearch::Rows : quarn::SplitSearch::Subtraction;
  v.local_fit = reference ? tessal::LocalFit::Gathered : tessal::LocalFit::Moments;
  v.n_threads = n_threads;
  return v;
}

void expect_same_models(const FittedModel& a, const FittedModel& b, const Eigen::MatrixXd& X) {
  expect_same_bits(a.predict_raw(X), b.predict_raw(X));
  expect_same_bits(a.attribution(), b.attribution());
  ASSERT_EQ(a.n_rounds(), b.n_rounds());
  for (int round = 0; round < a.n_rounds(); ++round) {
    for (int track = 0; track < a.n_tracks(); ++track) {
      ASSERT_EQ(a.training_ids(round, track), b.training_ids(round, track)) << "round " << round;
      const auto ca = a.stage_coeffs(round, track);
      const auto cb = b.stage_coeffs(round, track);
      ASSERT_EQ(ca.size(), cb.size());
      for (std::size_t k = 0; k < ca.size(); ++k) {
        EXPECT_EQ(cb[k].coef, ca[k].coef) << "round " << round << ", partition " << ca[k].partition_id;
        EXPECT_EQ(cb[k].intercept, ca[k].intercept) << "round " << round << ", partition " << ca[k].partition_id;
        EXPECT_EQ(cb[k].n_samples, ca[k].n_samples) << "round " << round << ", partition " << ca[k].partition_id;
      }
    }
  }
}

class SubsampledFit : public ::testing::TestWithParam<LocalFitCase> {};

// A share just below 1 still draws every row (round(s n) = n), through the sampled path: the
// trees' row index, the sampled groups and the contributions of a second row list must then give
// the bits of the fit that draws nothing.
TEST_P(SubsampledFit, ASampleOfEveryRowGivesTheFitWithoutOne) {
  const LocalFitCase& c = GetParam();
  ASSERT_EQ(tessal::sample_size(c.n_rows, 1.0 - 1e-7), c.n_rows);
  for (const bool reference : {false, true}) {
    const auto all = fit_case(c, subsampled(1.0, reference));
    const auto drawn = fit_case(c, subsampled(1.0 - 1e-7, reference));
    expect_same_models(*all, *drawn, fresh_rows(c));
  }
}

// The rows are drawn on the calling thread from the fit's own stream; everything after reads them
// as it reads every row without a sample.
TEST_P(SubsampledFit, AnyThreadCountGivesTheSameBitsAndTheSeedChoosesTheRows) {
  const LocalFitCase& c = GetParam();
  const auto one = fit_case(c, subsampled(0.6, false, 1));
  const auto two = fit_case(c, subsampled(0.6, false, 2));
  expect_same_models(*one, *two, fresh_rows(c));
  FitVariant other = subsampled(0.6, false, 2);
  other.random_state = 43;
  const Eigen::MatrixXd X = fresh_rows(c);
  EXPECT_FALSE((fit_case(c, other)->predict_raw(X).array() == one->predict_raw(X).array()).all());
  EXPECT_FALSE((fit_case(c, subsampled(1.0, false))->predict_raw(X).array() == one->predict_raw(X).array()).all());
}

// The rows left out of a round are routed down its trees (by their codes, as the sampled rows
// are) and get its contribution: their ids are those prediction gives them, and the scores the
// fit reached (which the next round's residuals and early stopping read) are the predictions.
TEST_P(SubsampledFit, EveryRowGetsTheRoundsPartitionAndContribution) {
  const LocalFitCase& c = GetParam();
  for (const bool reference : {false, true}) {
    Eigen::VectorXd scores;
    FitVariant v = subsampled(0.45, reference);
    v.last_scores = &scores;
    const auto model = fit_case(c, v);
    const Eigen::MatrixXd X = training_rows(c);
    for (int round = 0; round < model->n_rounds(); ++round) {
      for (int track = 0; track < model->n_tracks(); ++track) {
        EXPECT_EQ(model->training_ids(round, track), model->apply_stage(round, track, X)) << "round " << round;
      }
    }
    expect_same_bits(Eigen::Map<const Eigen::MatrixXd>(scores.data(), X.rows(), model->n_tracks()),
                     model->predict_raw(X));
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, SubsampledFit, ::testing::ValuesIn(kLocalFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The oracle of a subsampled round: its tree is the reference tree grown on the same prepared data
// with every row left out weighing 0, and each partition's local model is the ridge fit (an
// independent least-squares solve) of the partition's drawn rows alone; every row, drawn or not,
// then moves by its partition's model. On both paths, with sample weights (some 0) beside the draw.
TEST(SubsampledFit, ARoundsTreeAndLocalModelsReadOnlyTheDrawnRows) {
  const Eigen::MatrixXd X = make_features(500, 3);
  const Eigen::VectorXd y = tessal_test::make_target(X);
  Eigen::VectorXd w(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) w[i] = i % 13 == 0 ? 0.0 : 0.5 + 0.25 * static_cast<double>(i % 5);
  TrainerSettings settings;
  settings.config.n_rounds = 1;
  settings.config.learning_rate = 0.5;
  settings.config.y_weight = 1.0;
  settings.config.quarn_n_partitions = 6;
  settings.config.quarn_min_samples_leaf = 15;
  settings.config.alpha = 2.0;
  settings.config.random_state = 7;
  settings.options.partition_target = tessal::PartitionTarget::Residual;
  settings.subsample = 0.4;
  const tessal::RowSample sample = tessal::RowSampler(7, X.rows(), 0.4).next();

  const tessal::SquaredError loss;
  for (const bool reference : {false, true}) {
    settings.split_search = reference ? quarn::SplitSearch::Rows : quarn::SplitSearch::Subtraction;
    settings.local_fit = reference ? tessal::LocalFit::Gathered : tessal::LocalFit::Moments;
    TrainingInputs inputs;
    inputs.sample_weight = &w;
    const auto model = Trainer(settings, loss).fit(X, y, inputs);
    const double f0 = model->init_score();
    const Eigen::VectorXd r = y.array() - f0;

    // The tree: the reference search on the prepared rows, with the rows left out at weight 0.
    const quarn::QUARNConfig qc = tessal::stage_quarn_config(settings.config, settings.options, 1, X.rows(), X.cols());
    const auto prepared = quarn::prepare_training_data(X, qc, quarn::KeptRows::None, nullptr, &w);
    Eigen::VectorXd w_drawn = w;
    for (Eigen::Index i = 0; i < X.rows(); ++i) w_drawn[i] *= sample.drawn[static_cast<std::size_t>(i)];
    quarn::PartitionTree tree;
    const Eigen::VectorXd target = quarn::blend_signed_target(prepared->target, r, 1.0);
    quarn::GrowInputs grow = prepared->grow_inputs(target, qc);
    grow.sample_weight = &w_drawn;
    grow.search = quarn::SplitSearch::Rows;
    const Eigen::VectorXi ids = tree.build(grow);
    ASSERT_GE(tree.n_leaves, 4);
    ASSERT_EQ(model->training_ids(0), ids);

    // The local models: each partition's drawn rows of positive weight, weighted, alone.
    const Eigen::MatrixXd F = model->predict_raw(X);
    int fitted = 0;
    for (const auto& pc : model->stage_coeffs(0)) {
      std::vector<Eigen::Index> rows;
      for (Eigen::Index i = 0; i < X.rows(); ++i) {
        if (ids[i] == pc.partition_id && w_drawn[i] > 0.0) rows.push_back(i);
      }
      ASSERT_GE(static_cast<int>(rows.size()), settings.config.min_samples_partition);
      ASSERT_FALSE(pc.fallback);
      Eigen::MatrixXd Xu(static_cast<Eigen::Index>(rows.size()), X.cols());
      Eigen::VectorXd ru(Xu.rows());
      Eigen::VectorXd wu(Xu.rows());
      for (std::size_t k = 0; k < rows.size(); ++k) {
        Xu.row(static_cast<Eigen::Index>(k)) = X.row(rows[k]);
        ru[static_cast<Eigen::Index>(k)] = r[rows[k]];
        wu[static_cast<Eigen::Index>(k)] = w[rows[k]];
      }
      const tessal::RidgeModel expected = tessal_test::reference_ridge(Xu, ru, wu, settings.config.alpha);
      const Eigen::Map<const Eigen::VectorXd> coef(pc.coef.data(), static_cast<Eigen::Index>(pc.coef.size()));
      EXPECT_LE((coef - expected.coef).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + expected.coef.cwiseAbs().maxCoeff()))
          << "partition " << pc.partition_id;
      EXPECT_NEAR(pc.intercept, expected.intercept, 1e-9 * (1.0 + std::abs(expected.intercept)));
      // Every row of the partition, the drawn ones and those left out, moves by its model.
      for (Eigen::Index i = 0; i < X.rows(); ++i) {
        if (ids[i] != pc.partition_id) continue;
        const double moved = settings.config.learning_rate * (X.row(i).dot(expected.coef) + expected.intercept);
        EXPECT_NEAR(F(i, 0), f0 + moved, 1e-9 * (1.0 + std::abs(F(i, 0)))) << "row " << i;
      }
      ++fitted;
    }
    EXPECT_EQ(fitted, tree.n_leaves);
  }
}

TEST(SubsampledFit, RefusesAShareOutsideZeroToOne) {
  const Eigen::MatrixXd X = make_features(60, 2);
  const Eigen::VectorXd y = tessal_test::make_target(X);
  for (const double bad : {0.0, -0.25, 1.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    TrainerSettings settings = small_settings(2);
    settings.subsample = bad;
    try {
      Trainer(settings, tessal::SquaredError()).fit(X, y);
      ADD_FAILURE() << bad << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "subsample must be in (0, 1]");
    }
  }
  // The smallest share draws one row a round: its partition is too small for a local model, and
  // the fit goes through with stages that move no score.
  TrainerSettings tiny = small_settings(2);
  tiny.subsample = 1e-9;
  const auto model = Trainer(tiny, tessal::SquaredError()).fit(X, y);
  EXPECT_TRUE((model->predict_raw(X).array() == model->init_score()).all());
}

}  // namespace
