// The softmax classifier: the stable softmax against a naive reference and its invariances; a fit
// of K score tracks (probabilities, initial scores, falling loss, both partition sharings); the
// identities it keeps (any thread count, unit weights, the validation scores it reports, a
// throwing observer) and the tracks as complete models the model format round-trips.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/multiclass.hpp"
#include "boosted_test_data.hpp"
#include "persistence/model_io.hpp"

namespace {

using tessal::MulticlassClassifier;
using tessal::MulticlassOptions;
using tessal::PartitionSharing;
using tessal::RoundScores;
using tessal::TessalConfig;
using tessal_test::make_features;

/// Three classes from two thresholds of an interaction-plus-linear score.
Eigen::VectorXd make_codes(const Eigen::MatrixXd& X) {
  // The codes are doubles because fit takes its target as a vector of doubles. The lower bound of
  // each band belongs to the class above it: a score of -0.7 gives 1 and 0.9 gives 2.
  const Eigen::VectorXd t = tessal_test::make_target(X);
  Eigen::VectorXd y(t.size());
  for (Eigen::Index i = 0; i < t.size(); ++i) y[i] = t[i] < -0.7 ? 0.0 : (t[i] < 0.9 ? 1.0 : 2.0);
  return y;
}

// The round count is what the tests count stages against; the default of 8 gives 8 stages per
// class unless an observer stops the fit early.
TessalConfig small_config(int n_rounds = 8) {
  TessalConfig cfg;
  cfg.n_rounds = n_rounds;
  cfg.learning_rate = 0.3;
  cfg.quarn_n_partitions = 4;
  return cfg;
}

/// Mean multinomial log loss of codes y under probabilities P.
double log_loss(const Eigen::MatrixXd& P, const Eigen::VectorXd& y) {
  double sum = 0.0;
  // The class code doubles as the column index, so it must be a whole number in 0 .. P.cols() - 1.
  // Equal probabilities over three classes give log 3, about 1.0986, and a zero probability for
  // the true class makes the result infinite.
  for (Eigen::Index i = 0; i < P.rows(); ++i) sum -= std::log(P(i, static_cast<Eigen::Index>(y[i])));
  return sum / static_cast<double>(P.rows());
}

// Data and configuration are fixed here, so two calls differ only in sharing, thread count and
// weights, and any difference in their predictions comes from those. A null `weights` means an
// unweighted fit.
MulticlassClassifier fitted(PartitionSharing sharing, int n_threads = 1, const Eigen::VectorXd* weights = nullptr) {
  const Eigen::MatrixXd X = make_features(300, 3);
  MulticlassClassifier model(small_config());
  MulticlassOptions options;
  options.sharing = sharing;
  model.set_multiclass_options(options);
  model.set_n_threads(n_threads);
  model.fit(X, make_codes(X), 3, {}, nullptr, weights);
  return model;
}

// Exact comparison with no tolerance, so a NaN entry fails even against another NaN. The shapes
// are checked first because the loop walks both buffers by the size of `a`. A failed ASSERT leaves
// only this helper, not the calling test.
void expect_same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (Eigen::Index i = 0; i < a.size(); ++i) ASSERT_EQ(a.data()[i], b.data()[i]) << "entry " << i;
}

TEST(Softmax, MatchesNaiveFormulaAndIgnoresRowConstants) {
  Eigen::MatrixXd F(4, 3);
  F << 0.0, 0.0, 0.0,  //
      1.0, -2.0, 0.5,  //
      -3.0, 4.0, 2.0,  //
      0.25, 0.25, -1.0;
  const Eigen::MatrixXd P = tessal::softmax(F);
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    // The direct formula can serve as reference here because the largest score is 4, whose
    // exponential is about 54.6, far from overflow.
    const double sum = F.row(i).array().exp().sum();
    for (Eigen::Index k = 0; k < F.cols(); ++k) EXPECT_NEAR(P(i, k), std::exp(F(i, k)) / sum, 1e-15);
    EXPECT_NEAR(P.row(i).sum(), 1.0, 1e-15);
  }
  EXPECT_DOUBLE_EQ(P(0, 1), 1.0 / 3.0);
  // A constant added to a row multiplies the numerator and the sum by the same factor, exp(7.5),
  // which cancels.
  const Eigen::MatrixXd shifted = tessal::softmax(F.array() + 7.5);
  EXPECT_TRUE(shifted.isApprox(P, 1e-14));
}

TEST(Softmax, HugeScoresNeitherOverflowNorUnderflowToNaN) {
  Eigen::MatrixXd F(2, 3);
  // exp(1000) overflows a double and exp(-800) underflows to zero, so the direct formula would
  // give inf / inf in the first row and 0 / 0 in the second. The second row should come to about
  // 0.422, 0.422 and 0.155.
  F << 1000.0, 0.0, -1000.0,  //
      -800.0, -800.0, -801.0;
  const Eigen::MatrixXd P = tessal::softmax(F);
  ASSERT_TRUE(P.allFinite());
  EXPECT_EQ(P(0, 0), 1.0);
  EXPECT_EQ(P(0, 2), 0.0);
  // A tolerance of zero demands exactly equal probabilities for equal scores.
  EXPECT_NEAR(P(1, 0), P(1, 1), 0.0);
  EXPECT_NEAR(P.row(1).sum(), 1.0, 1e-15);
}

// Instantiation puts a prefix on the suite name, so the plain TESTs below can share the name
// MulticlassFit without using this fixture.
class MulticlassFit : public ::testing::TestWithParam<PartitionSharing> {};

TEST_P(MulticlassFit, ProbabilitiesSumToOneAndLossFallsEveryRound) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = make_codes(X);
  MulticlassClassifier model(small_config());
  MulticlassOptions options;
  options.sharing = GetParam();
  model.set_multiclass_options(options);
  std::vector<double> losses;
  // The observer also sees the scores before the first round, hence 9 losses for 8 stages.
  // Returning false lets the fit go on.
  model.fit(X, y, 3, [&](const RoundScores& scores) {
    EXPECT_EQ(scores.train->size(), 3 * X.rows());
    // The scores lie class after class: with 300 rows, row i of class k is entry 300 * k + i. The
    // map reads them in place without copying.
    const Eigen::Map<const Eigen::MatrixXd> F(scores.train->data(), X.rows(), 3);
    losses.push_back(log_loss(tessal::softmax(F), y));
    return false;
  });
  ASSERT_EQ(model.n_classes(), 3);
  ASSERT_EQ(model.n_stages(), 8);
  ASSERT_EQ(losses.size(), 9u);
  for (std::size_t k = 1; k < losses.size(); ++k) EXPECT_LT(losses[k], losses[k - 1]) << "round " << k;

  const Eigen::MatrixXd P = model.predict_proba(X);
  EXPECT_TRUE(((P.rowwise().sum().array() - 1.0).abs() < 1e-12).all());
  // The scores last shown to the observer must agree with those the finished model recomputes from
  // its tracks.
  EXPECT_NEAR(log_loss(P, y), losses.back(), 1e-12);
  // Every class's initial score is the log of its rate.
  for (int k = 0; k < 3; ++k) {
    const double rate = (y.array() == k).cast<double>().mean();
    EXPECT_DOUBLE_EQ(model.tracks()[static_cast<std::size_t>(k)].init_score(), std::log(rate));
  }
  const Eigen::VectorXd codes = model.predict(X);
  EXPECT_GT((codes.array() == y.array()).cast<double>().mean(), 0.7);
}

TEST_P(MulticlassFit, AnyThreadCountAndUnitWeightsGiveTheSameBits) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::MatrixXd reference = fitted(GetParam()).predict_raw(X);
  expect_same_bits(fitted(GetParam(), 3).predict_raw(X), reference);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(X.rows());
  // Passing ones goes in as a real weight vector rather than null, and must still not change a
  // single value.
  expect_same_bits(fitted(GetParam(), 1, &ones).predict_raw(X), reference);
}

TEST_P(MulticlassFit, ValidationScoresArePredictionsWithTheStagesSoFar) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::MatrixXd X_val = make_features(50, 3, 0.7);
  MulticlassClassifier model(small_config(5));
  MulticlassOptions options;
  options.sharing = GetParam();
  model.set_multiclass_options(options);
  Eigen::VectorXd last;
  const quarn::MatrixView validation(X_val);
  model.fit(X, make_codes(X), 3, [&](const RoundScores& scores) {
    // Assigning to `last` copies the scores, so they can still be read after fit returns.
    last = *scores.validation;
    return scores.n_stages == 3;  // stops after three rounds
  }, &validation);
  // The round at which the observer asks to stop is kept, so 3 of the 5 configured stages remain.
  ASSERT_EQ(model.n_stages(), 3);
  expect_same_bits(Eigen::Map<const Eigen::MatrixXd>(last.data(), 50, 3), model.predict_raw(X_val));
}

INSTANTIATE_TEST_SUITE_P(Sharing, MulticlassFit, ::testing::Values(PartitionSharing::PerClass, PartitionSharing::Shared));

TEST(MulticlassFit, SharedTreeGivesEveryClassTheSamePartitions) {
  const MulticlassClassifier model = fitted(PartitionSharing::Shared);
  for (int s = 0; s < model.n_stages(); ++s) {
    const auto ids = model.tracks()[0].get_stage_partition_ids(s);
    // Track 0 matches itself trivially; the check bears on the other two.
    for (const auto& track : model.tracks()) EXPECT_EQ(track.get_stage_partition_ids(s), ids);
  }
}

TEST(MulticlassFit, MultinomialStepScalesTheFirstStageByKMinusOneOverK) {
  // The trees see the residuals only through scale-free targets and the local fits are linear in
  // the residuals, so scaling them by (K - 1) / K gives the same partitions and scaled models.
  const Eigen::MatrixXd X = make_features(300, 3);
  // One round only: from the second on, the two models hold different scores, so their residuals
  // would no longer differ by a plain factor.
  MulticlassClassifier plain(small_config(1));
  MulticlassClassifier scaled(small_config(1));
  MulticlassOptions options;
  options.multinomial_step = true;
  scaled.set_multiclass_options(options);
  plain.fit(X, make_codes(X), 3);
  scaled.fit(X, make_codes(X), 3);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto a = plain.tracks()[k].get_stage_coeffs(0);
    const auto b = scaled.tracks()[k].get_stage_coeffs(0);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t g = 0; g < a.size(); ++g) {
      ASSERT_EQ(a[g].partition_id, b[g].partition_id);
      // With K = 3 the factor is 2/3, so an intercept of 0.3 becomes 0.2.
      EXPECT_NEAR(b[g].intercept, 2.0 / 3.0 * a[g].intercept, 1e-12);
      for (std::size_t j = 0; j < a[g].coef.size(); ++j) EXPECT_NEAR(b[g].coef[j], 2.0 / 3.0 * a[g].coef[j], 1e-12);
    }
  }
}

TEST(MulticlassFit, EveryTrackRoundTripsThroughTheModelFormat) {
  const Eigen::MatrixXd X = make_features(300, 3);
  const MulticlassClassifier model = fitted(PartitionSharing::PerClass);
  std::vector<tessal::TessalClassifier> loaded;
  // Tracks are reloaded in class order, which keeps the score columns lined up in the comparison
  // below.
  for (const auto& track : model.tracks()) {
    loaded.push_back(tessal::ModelIO::load_classifier(tessal::ModelIO::dump(track)));
  }
  expect_same_bits(MulticlassClassifier(std::move(loaded)).predict_raw(X), model.predict_raw(X));
}

TEST(MulticlassFit, AThrowingObserverLeavesThePreviousModel) {
  const Eigen::MatrixXd X = make_features(300, 3);
  MulticlassClassifier model(small_config());
  model.fit(X, make_codes(X), 3);
  const Eigen::MatrixXd before = model.predict_raw(X);
  EXPECT_THROW(model.fit(X, make_codes(X), 3,
                         [](const RoundScores& scores) -> bool {
                           // The throw comes with two new stages built. Had they replaced the
                           // earlier eight, the predictions would differ from `before`.
                           if (scores.n_stages == 2) throw std::runtime_error("stop");
                           return false;
                         }),
               std::runtime_error);
  expect_same_bits(model.predict_raw(X), before);
}

TEST(MulticlassFit, RefusesCodesOutsideTheClasses) {
  const Eigen::MatrixXd X = make_features(30, 2);
  MulticlassClassifier model(small_config());
  // One below the range, one equal to the class count (valid codes are 0 to 2), and one between
  // two codes.
  for (const double bad : {-1.0, 3.0, 0.5}) {
    Eigen::VectorXd y = make_codes(X);
    // A single bad row among 30 must be enough for refusal.
    y[4] = bad;
    EXPECT_THROW(model.fit(X, y, 3), std::invalid_argument) << bad;
  }
  EXPECT_THROW(model.fit(X, make_codes(X), 1), std::invalid_argument);
  // Refused fits must leave the model unfitted.
  EXPECT_FALSE(model.is_fitted());
}

}  // namespace
