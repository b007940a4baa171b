// Regression and classification losses and the classifier's probability and label
// rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/loss.hpp"
#include "vector_literals.hpp"

namespace {

using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;

using quarn_test::vec;

TEST(Sigmoid, ValuesAndSaturation) {
  EXPECT_EQ(tessal::sigmoid(0.0), 0.5);
  EXPECT_EQ(tessal::sigmoid(800.0), 1.0);
  EXPECT_EQ(tessal::sigmoid(-800.0), 0.0);
  EXPECT_DOUBLE_EQ(tessal::sigmoid(2.0), std::exp(2.0) / (1.0 + std::exp(2.0)));
}

TEST(RegressionLoss, MeanStartResidualsAndUnitWeights) {
  const TessalRegressor reg;
  const Eigen::VectorXd y = vec({1, 2, 3, 6});
  const double f0 = reg.init_F(y);
  EXPECT_EQ(f0, 3.0);
  EXPECT_EQ(reg.pseudo_residuals(y, Eigen::VectorXd::Constant(4, f0)), vec({-2, -1, 0, 3}));
  EXPECT_EQ(reg.hessian_weights(vec({0.3, -7.0, 1e9})), Eigen::VectorXd::Ones(3));
}

struct InitCase {
  const char* name;
  std::vector<double> y;
  double expected;
};

class ClassifierInitF : public ::testing::TestWithParam<InitCase> {};

TEST_P(ClassifierInitF, LogOddsClampedToPlusMinusFour) {
  const InitCase& c = GetParam();
  const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(c.y.data(), static_cast<Eigen::Index>(c.y.size()));
  EXPECT_DOUBLE_EQ(TessalClassifier().init_F(y), c.expected);
}

std::vector<double> ones_among(int n_ones, int n) {
  std::vector<double> y(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n_ones; ++i) y[static_cast<std::size_t>(i)] = 1.0;
  return y;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifierInitF,
    ::testing::Values(InitCase{"all_zero", {0, 0, 0, 0}, -4.0}, InitCase{"all_one", {1, 1, 1, 1}, 4.0},
                      InitCase{"one_in_four", {0, 1, 0, 0}, std::log(1.0 / 3.0)},
                      InitCase{"balanced", {0, 1, 1, 0}, 0.0},
                      InitCase{"mean_0.2", ones_among(1, 5), std::log(0.25)},
                      InitCase{"mean_0.98", ones_among(49, 50), std::log(49.0)},
                      // log(0.01 / 0.99) = -4.595 lies below -4: clamped
                      InitCase{"mean_0.01", ones_among(1, 100), -4.0},
                      // log(0.99 / 0.01) = 4.595: clamped from above
                      InitCase{"mean_0.99", ones_among(99, 100), 4.0}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s) if (ch == '.') ch = '_';
      return s;
    });

// The weighted initial scores scale the weights by a power of two towards 1 before they sum
// w * y: exact for normal numbers, so ordinary weights keep the bits of the plain expression,
// while weights in the subnormal range, whose products lose their low bits (or vanish), get the
// weighted mean of the weights as given (a subnormal weight times 2^k is exact).
TEST(WeightedInitScore, KeepsTheBitsOfOrdinaryWeightsAndRescuesSubnormalOnes) {
  const Eigen::Index n = 257;
  Eigen::VectorXd y(n), labels(n), w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    y[i] = std::sin(0.37 * static_cast<double>(i)) + 0.25;
    labels[i] = (i % 3 == 0) ? 1.0 : 0.0;
    w[i] = 0.01 + 0.29 * std::fabs(std::cos(1.3 * static_cast<double>(i)));  // largest < 0.5: rescaled
  }
  const tessal::SquaredError squared;
  const tessal::LogLoss logistic;
  const auto plain = [](const Eigen::VectorXd& v, const Eigen::VectorXd& weights) {
    return (weights.array() * v.array()).sum() / weights.sum();
  };
  for (const double scale : {1.0, 4.0, 3.0, 1e-3}) {  // max weight below and above 0.5
    const Eigen::VectorXd ws = w * scale;
    EXPECT_EQ(squared.weighted_init_score(y, ws), plain(y, ws)) << scale;
    const double rate = plain(labels, ws);
    EXPECT_EQ(logistic.weighted_init_score(labels, ws), std::log(rate / (1.0 - rate))) << scale;
  }
  Eigen::VectorXd subnormal(n), exact(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    subnormal[i] = std::ldexp(w[i], -1060);
    exact[i] = std::ldexp(subnormal[i], 1060);  // the same weights, scaled back exactly
  }
  ASSERT_LT(subnormal.maxCoeff(), std::numeric_limits<double>::min());
  EXPECT_EQ(squared.weighted_init_score(y, subnormal), plain(y, exact));
  const double rate = plain(labels, exact);
  EXPECT_EQ(logistic.weighted_init_score(labels, subnormal), std::log(rate / (1.0 - rate)));
  // Two classes: class 0 where the label is 1, class 1 elsewhere.
  const Eigen::VectorXd classes = 1.0 - labels.array();
  const Eigen::VectorXd others = 1.0 - labels.array();
  const std::vector<double> f0 = tessal::MultinomialLoss(2).init_scores(classes, &subnormal);
  EXPECT_EQ(f0[0], std::log(plain(labels, exact)));
  EXPECT_EQ(f0[1], std::log(plain(others, exact)));
}

TEST(ClassifierLoss, ResidualsAndWeightsAtZeroScore) {
  const TessalClassifier clf;
  const Eigen::VectorXd y = vec({0, 1, 1, 0, 1});
  const Eigen::VectorXd F = Eigen::VectorXd::Zero(5);
  EXPECT_EQ(clf.pseudo_residuals(y, F), (y.array() - 0.5).matrix());
  EXPECT_EQ(clf.hessian_weights(F), Eigen::VectorXd::Constant(5, 0.25));
}

TEST(ClassifierLoss, WeightsAreTheLogisticCurvature) {
  // d^2/dF^2 of log(1 + e^F) - yF is e^-F / (1 + e^-F)^2 = p (1 - p).
  const TessalClassifier clf;
  const Eigen::VectorXd F = vec({-6.0, -1.5, -0.2, 0.0, 0.7, 3.0, 9.0});
  const Eigen::VectorXd w = clf.hessian_weights(F);
  for (Eigen::Index i = 0; i < F.size(); ++i) {
    const double e = std::exp(-F[i]);
    EXPECT_NEAR(w[i], e / ((1.0 + e) * (1.0 + e)), 1e-15) << F[i];
  }
  // Residuals are the negative gradient y - p, not divided by the weight.
  const Eigen::VectorXd y = vec({1, 0, 1, 1, 0, 0, 1});
  const Eigen::VectorXd r = clf.pseudo_residuals(y, F);
  for (Eigen::Index i = 0; i < F.size(); ++i) EXPECT_EQ(r[i], y[i] - tessal::sigmoid(F[i]));
}

TEST(ClassifierLoss, WeightsVanishForSaturatedScoresWithoutFloor) {
  const Eigen::VectorXd w = TessalClassifier().hessian_weights(vec({40.0, -40.0}));
  EXPECT_EQ(w[0], 0.0);      // sigma rounds to 1
  EXPECT_GT(w[1], 0.0);      // tiny but positive
  EXPECT_LT(w[1], 1e-17);
}

// ---- Prediction rules of the classifier ----------------------------------------------------------

Eigen::MatrixXd grid_features(int n) {
  Eigen::MatrixXd X(n, 2);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = std::sin(0.37 * i) * 2.0;
    X(i, 1) = std::cos(0.91 * i + 0.3) * 1.5;
  }
  return X;
}

TEST(ClassifierPrediction, ZeroRoundsPredictTheClampedStart) {
  TessalConfig c;
  c.n_rounds = 0;
  const Eigen::MatrixXd X = grid_features(8);
  // Balanced labels: F0 = log(1) = 0 exactly, which is labelled 1 and has probability 0.5.
  TessalClassifier balanced(c);
  balanced.fit(X, vec({0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(balanced.init_score(), 0.0);
  EXPECT_EQ(balanced.predict(X), Eigen::VectorXd::Ones(8));
  EXPECT_EQ(balanced.predict_proba(X), Eigen::VectorXd::Constant(8, 0.5));
  // All-zero labels: F0 = -4, so every label is 0 and the probability is sigma(-4).
  TessalClassifier negative(c);
  negative.fit(X, Eigen::VectorXd::Zero(8));
  EXPECT_EQ(negative.predict(X), Eigen::VectorXd::Zero(8));
  EXPECT_EQ(negative.predict_proba(X), Eigen::VectorXd::Constant(8, tessal::sigmoid(-4.0)));
}

TEST(ClassifierPrediction, ProbabilityIsSigmoidOfRawScoreAndLabelsItsSign) {
  TessalConfig c;
  c.n_rounds = 5;
  c.learning_rate = 0.5;
  const Eigen::MatrixXd X = grid_features(200);
  Eigen::VectorXd y(200);
  for (int i = 0; i < 200; ++i) y[i] = X(i, 0) * X(i, 1) + 0.3 * X(i, 0) > 0.0 ? 1.0 : 0.0;
  TessalClassifier clf(c);
  EXPECT_EQ(&clf.fit(X, y), &clf);

  const Eigen::MatrixXd Xt = grid_features(300).bottomRows(100);
  const Eigen::VectorXd raw = clf.predict_raw(Xt);
  const Eigen::VectorXd proba = clf.predict_proba(Xt);
  const Eigen::VectorXd labels = clf.predict(Xt);
  bool has_both = false;
  for (Eigen::Index i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(proba[i], tessal::sigmoid(raw[i]));
    EXPECT_EQ(labels[i], raw[i] >= 0.0 ? 1.0 : 0.0);
    has_both = has_both || labels[i] != labels[0];
    for (Eigen::Index k = 0; k < raw.size(); ++k) {
      if (raw[i] < raw[k]) {
        EXPECT_LE(proba[i], proba[k]);  // monotone in the raw score
      }
    }
  }
  EXPECT_TRUE(has_both);
  // The fitted model separates the training labels better than the constant start.
  const Eigen::VectorXd train_labels = clf.predict(X);
  EXPECT_GT((train_labels.array() == y.array()).count(), 150);
}

TEST(RegressorPrediction, FitReturnsItselfAndPredictIsTheRawScore) {
  TessalConfig c;
  c.n_rounds = 3;
  const Eigen::MatrixXd X = grid_features(60);
  const Eigen::VectorXd y = X.col(0) + 0.5 * X.col(1);
  TessalRegressor reg(c);
  EXPECT_EQ(&reg.fit(X, y), &reg);
  EXPECT_EQ(reg.predict(X), reg.predict_raw(X));
  EXPECT_EQ(reg.init_score(), y.mean());
}

// ---- Softmax -----------------------------------------------------------------------------------

TEST(Softmax, MatchesNaiveFormulaAndIgnoresRowConstants) {
  Eigen::MatrixXd F(4, 3);
  F << 0.0, 0.0, 0.0,  //
      1.0, -2.0, 0.5,  //
      -3.0, 4.0, 2.0,  //
      0.25, 0.25, -1.0;
  const Eigen::MatrixXd P = tessal::softmax(F);
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    const double sum = F.row(i).array().exp().sum();
    for (Eigen::Index k = 0; k < F.cols(); ++k) EXPECT_NEAR(P(i, k), std::exp(F(i, k)) / sum, 1e-15);
    EXPECT_NEAR(P.row(i).sum(), 1.0, 1e-15);
  }
  EXPECT_DOUBLE_EQ(P(0, 1), 1.0 / 3.0);
  const Eigen::MatrixXd shifted = tessal::softmax(F.array() + 7.5);
  EXPECT_TRUE(shifted.isApprox(P, 1e-14));
}

TEST(Softmax, HugeScoresNeitherOverflowNorUnderflowToNaN) {
  Eigen::MatrixXd F(2, 3);
  F << 1000.0, 0.0, -1000.0,  //
      -800.0, -800.0, -801.0;
  const Eigen::MatrixXd P = tessal::softmax(F);
  ASSERT_TRUE(P.allFinite());
  EXPECT_EQ(P(0, 0), 1.0);
  EXPECT_EQ(P(0, 2), 0.0);
  EXPECT_NEAR(P(1, 0), P(1, 1), 0.0);
  EXPECT_NEAR(P.row(1).sum(), 1.0, 1e-15);
}

// The round's residuals and weights: column by column they are negative_gradient and hessian (of
// the softmax probabilities for the multinomial loss), bit for bit, and any block of rows gets
// from row_gradients the bits gradients gives its rows, so the trainer may cut the rows anywhere.
TEST(Gradients, AreTheColumnDefinitionsAndAnyBlockOfRowsGivesTheSameBits) {
  const Eigen::Index n = 37;
  Eigen::MatrixXd F(n, 3);
  Eigen::VectorXd labels(n), codes(n), y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index k = 0; k < 3; ++k) F(i, k) = 3.0 * std::sin(0.7 * static_cast<double>(i) + 1.9 * static_cast<double>(k));
    labels[i] = static_cast<double>(i % 2);
    codes[i] = static_cast<double>(i % 3);
    y[i] = std::cos(0.3 * static_cast<double>(i));
  }
  F(5, 0) = 40.0;  // a saturated sigmoid: weight exactly 0
  const tessal::SquaredError squared;
  const tessal::LogLoss logistic;
  const tessal::MultinomialLoss softmax(3, true);
  Eigen::MatrixXd R, W;
  squared.gradients(y, F.leftCols(1), R, W);
  EXPECT_EQ(R.col(0), squared.negative_gradient(y, F.col(0)));
  EXPECT_EQ(W.col(0), squared.hessian(F.col(0)));
  logistic.gradients(labels, F.leftCols(1), R, W);
  EXPECT_EQ(R.col(0), logistic.negative_gradient(labels, F.col(0)));
  EXPECT_EQ(W.col(0), logistic.hessian(F.col(0)));
  EXPECT_EQ(W(5, 0), 0.0);
  softmax.gradients(codes, F, R, W);
  const Eigen::MatrixXd P = tessal::softmax(F);
  for (Eigen::Index k = 0; k < 3; ++k) {
    const Eigen::VectorXd y_k = (codes.array() == static_cast<double>(k)).cast<double>();
    EXPECT_EQ(R.col(k), ((2.0 / 3.0) * softmax.negative_gradient(y_k, P.col(k))).eval());
    EXPECT_EQ(W.col(k), softmax.hessian(P.col(k)));
  }

  const struct {
    const tessal::Loss* loss;
    const Eigen::VectorXd* y;
    Eigen::Index K;
  } cases[] = {{&squared, &y, 1}, {&logistic, &labels, 1}, {&softmax, &codes, 3}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.loss->row_wise());
    Eigen::MatrixXd R_all, W_all;
    c.loss->gradients(*c.y, F.leftCols(c.K), R_all, W_all);
    Eigen::MatrixXd R_blocks(n, c.K), W_blocks(n, c.K);
    for (const auto& [begin, end] : {std::pair<Eigen::Index, Eigen::Index>{0, 11}, {11, 12}, {12, n}}) {
      c.loss->row_gradients(c.y->segment(begin, end - begin), F.leftCols(c.K).middleRows(begin, end - begin),
                            R_blocks.middleRows(begin, end - begin), W_blocks.middleRows(begin, end - begin));
    }
    EXPECT_EQ(R_blocks, R_all);
    EXPECT_EQ(W_blocks, W_all);
  }
}

}  // namespace

namespace {

// A class rarer than e^-4 (about 1.8 %) starts at the floor -4, not at log(rate), so that its
// weights p (1 - p) do not vanish; the others start at log(rate) exactly. With weights the rates
// are weighted; a class that only rows of weight 0 hold is absent and floored too.
TEST(MulticlassInitScore, RareAndAbsentClassesStartAtTheFloor) {
  const Eigen::Index n = 1000;
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) y[i] = i < 5 ? 2.0 : (i < 400 ? 0.0 : 1.0);  // class 2: 0.5 %
  const tessal::MultinomialLoss loss(4);
  const std::vector<double> f0 = loss.init_scores(y, nullptr);
  ASSERT_EQ(f0.size(), 4u);
  EXPECT_EQ(f0[0], std::log(395.0 / 1000.0));
  EXPECT_EQ(f0[1], std::log(600.0 / 1000.0));
  EXPECT_EQ(f0[2], -4.0) << "log(0.005) = -5.3 lies below the floor";
  EXPECT_EQ(f0[3], -4.0) << "no row of class 3";
  // Just above e^-4 the rate's own log stands.
  Eigen::VectorXd z = Eigen::VectorXd::Zero(n);
  for (Eigen::Index i = 0; i < 20; ++i) z[i] = 1.0;  // 2 % > e^-4 = 1.83 %
  EXPECT_EQ(tessal::MultinomialLoss(2).init_scores(z, nullptr)[1], std::log(20.0 / 1000.0));

  Eigen::VectorXd w = Eigen::VectorXd::Ones(n);
  for (Eigen::Index i = 0; i < 5; ++i) w[i] = 0.0;  // class 2 held by rows of weight 0 only
  for (Eigen::Index i = 400; i < 420; ++i) w[i] = 0.01;
  const std::vector<double> weighted = loss.init_scores(y, &w);
  EXPECT_EQ(weighted[2], -4.0);
  EXPECT_EQ(weighted[3], -4.0);
  EXPECT_NEAR(weighted[0], std::log(395.0 / 975.2), 1e-12);
}

// NumPy's pairwise order, written out naively: below 8 terms one at a time, up to 128 eight
// interleaved sums, beyond the halves (the first a multiple of 8).
double naive_pairwise(const std::vector<double>& a, std::size_t begin, std::size_t n) {
  if (n < 8) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[begin + i];
    return s;
  }
  if (n <= 128) {
    std::vector<double> r(a.begin() + static_cast<std::ptrdiff_t>(begin), a.begin() + static_cast<std::ptrdiff_t>(begin + 8));
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[begin + i + j];
    }
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += a[begin + i];
    return s;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return naive_pairwise(a, begin, half) + naive_pairwise(a, begin + half, n - half);
}

TEST(PairwiseSum, AddsInNumPysOrderAndStaysCloseToTheExactSum) {
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 127u, 128u, 129u, 1000u, 4099u}) {
    std::vector<double> a(n);
    long double exact = 0.0L;
    double magnitude = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = std::sin(1.3 * static_cast<double>(i)) * std::pow(10.0, static_cast<double>(i % 7) - 3.0);
      exact += a[i];
      magnitude += std::abs(a[i]);
    }
    const double got = tessal::pairwise_sum(a.data(), static_cast<Eigen::Index>(n));
    EXPECT_EQ(got, naive_pairwise(a, 0, n)) << n << " terms";
    // The pairwise bound: about log2(n) roundings of the sum of magnitudes.
    const double bound = 2.0 * std::numeric_limits<double>::epsilon() * std::log2(static_cast<double>(n) + 2.0) * magnitude;
    EXPECT_NEAR(got, static_cast<double>(exact), bound) << n << " terms";
  }
}

// Every loss by name: its name back, its link, and its value against the naive formulas
// (weighted means with the weights' own sums; a weight of 0 drops its row).
TEST(LossByName, OwnsItsNameLinkAndValue) {
  const Eigen::Index n = 23;
  Eigen::MatrixXd F(n, 3);
  Eigen::VectorXd y(n), labels(n), codes(n), w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto x = static_cast<double>(i);
    for (Eigen::Index k = 0; k < 3; ++k) F(i, k) = 4.0 * std::sin(0.9 * x + 2.1 * static_cast<double>(k));
    y[i] = std::cos(0.4 * x);
    labels[i] = static_cast<double>(i % 2);
    codes[i] = static_cast<double>(i % 3);
    w[i] = i % 5 == 0 ? 0.0 : 0.25 + 0.1 * x;
  }
  F(3, 0) = 800.0;  // saturated: the logistic loss stays finite and exact
  double squared = 0.0, logistic = 0.0, multinomial = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    squared += w[i] * 0.5 * (y[i] - F(i, 0)) * (y[i] - F(i, 0));
    const double t = F(i, 0);
    logistic += w[i] * (t > 30.0 ? t - labels[i] * t : std::log(1.0 + std::exp(t)) - labels[i] * t);
    const double norm = std::log(std::exp(F(i, 0)) + std::exp(F(i, 1)) + std::exp(F(i, 2)));
    multinomial += w[i] * (norm - F(i, static_cast<Eigen::Index>(codes[i])));
  }
  const double total = w.sum();
  const struct {
    const char* name;
    const Eigen::VectorXd* y;
    Eigen::Index K;
    double value;
  } cases[] = {{"squared_error", &y, 1, squared / total},
               {"log_loss", &labels, 1, logistic / total},
               {"multinomial", &codes, 3, multinomial / total}};
  for (const auto& c : cases) {
    const auto loss = tessal::make_loss(c.name, 3);
    EXPECT_EQ(loss->name(), c.name);
    EXPECT_EQ(loss->n_tracks(), c.K);
    EXPECT_NEAR(loss->value(*c.y, F.leftCols(c.K), &w), c.value, 1e-13 * std::abs(c.value)) << c.name;
    const Eigen::MatrixXd P = loss->link(F.leftCols(c.K));
    if (c.K == 3) {
      EXPECT_EQ(P, tessal::softmax(F));
    } else if (std::string(c.name) == "log_loss") {
      EXPECT_EQ(P(1, 0), tessal::sigmoid(F(1, 0)));
    } else {
      EXPECT_EQ(P, F.leftCols(1));
    }
  }
  EXPECT_THROW(tessal::make_loss("hinge"), std::invalid_argument);
}

}  // namespace
