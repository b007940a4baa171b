// Squared-error and logistic losses (initial score, pseudo-residuals, row weights) and the public
// fit / predict members of the two estimators.
#include <algorithm>
#include <cmath>

#include "boosted/estimator.hpp"

namespace tessal {

// ---- Regression: L(y, F) = (y - F)^2 / 2 -------------------------------------------------------

double TessalRegressor::init_F(const Eigen::VectorXd& y) const {
  // The constant minimising squared error is the mean.
  return y.sum() / static_cast<double>(y.size());
}

double TessalRegressor::weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // The weighted mean: sum w y / sum w. The product expression is reduced as y.sum() is, so unit
  // weights give the mean's bits (and the sum of ones is the exact count).
  return (w.array() * y.array()).sum() / w.sum();
}

Eigen::VectorXd TessalRegressor::pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  // Negative gradient of the squared error.
  return y.head(F.size()) - F;
}

TessalRegressor& TessalRegressor::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  fit_boosting(X, y, on_round);
  return *this;
}

Eigen::VectorXd TessalRegressor::predict(const quarn::MatrixView& X) const { return predict_raw(X); }

// ---- Classification: L(y, F) = -y log sigma(F) - (1 - y) log(1 - sigma(F)), y in {0, 1} ------

namespace {

/// The classifier's initial score from the class-1 rate p: its log-odds, kept within [-4, 4] so
/// that a (nearly) pure target does not start from a score whose weights sigma(F)(1 - sigma(F))
/// vanish.
double clamped_log_odds(double p) {
  constexpr double kRateMax = 0.999999;
  constexpr double kRateMin = 1e-6;
  constexpr double kScoreBound = 4.0;
  if (!(p < kRateMax)) {
    p = kRateMax;  // also catches NaN
  } else if (!(p > kRateMin)) {
    return -kScoreBound;
  }
  const double f0 = std::log(p / (1.0 - p));
  return std::clamp(f0, -kScoreBound, kScoreBound);
}

}  // namespace

double TessalClassifier::init_F(const Eigen::VectorXd& y) const {
  return clamped_log_odds(y.sum() / static_cast<double>(y.size()));
}

double TessalClassifier::weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // The weighted class-1 rate, reduced as init_F's rate is (unit weights give its bits).
  return clamped_log_odds((w.array() * y.array()).sum() / w.sum());
}

Eigen::VectorXd TessalClassifier::pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  // Negative gradient of the logistic loss in F: y - sigma(F). Not divided by the weight: the
  // local models are weighted least-squares fits of the gradient (a damped Newton step).
  Eigen::VectorXd r(F.size());
  for (Eigen::Index i = 0; i < F.size(); ++i) r[i] = y[i] - sigmoid(F[i]);
  return r;
}

Eigen::VectorXd TessalClassifier::hessian_weights(const Eigen::VectorXd& F) const {
  // Second derivative of the logistic loss: p (1 - p). No floor: above F ~ 36.8 sigma rounds to
  // 1 and the weight is exactly 0, which simply removes the row from the local fits.
  Eigen::VectorXd w(F.size());
  for (Eigen::Index i = 0; i < F.size(); ++i) {
    const double p = sigmoid(F[i]);
    w[i] = (1.0 - p) * p;
  }
  return w;
}

TessalClassifier& TessalClassifier::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  fit_boosting(X, y, on_round);
  return *this;
}

Eigen::VectorXd TessalClassifier::predict(const quarn::MatrixView& X) const {
  // Decided on the raw score, not on the rounded probability; a NaN score gives 0.
  const Eigen::VectorXd raw = predict_raw(X);
  Eigen::VectorXd labels(raw.size());
  for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = raw[i] >= 0.0 ? 1.0 : 0.0;
  return labels;
}

Eigen::VectorXd TessalClassifier::predict_proba(const quarn::MatrixView& X) const {
  Eigen::VectorXd proba = predict_raw(X);
  for (Eigen::Index i = 0; i < proba.size(); ++i) proba[i] = sigmoid(proba[i]);
  return proba;
}

}  // namespace tessal
