// Squared-error and logistic losses: initial score, pseudo-residuals and row weights.
#include "boosted/loss.hpp"

#include <algorithm>
#include <cmath>

namespace tessal {

// ---- L(y, F) = (y - F)^2 / 2 ------------------------------------------------------------------

double SquaredError::init_score(const Eigen::VectorXd& y) const {
  // The constant minimising squared error is the mean.
  return y.sum() / static_cast<double>(y.size());
}

double SquaredError::weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // The weighted mean: sum w y / sum w. The product expression is reduced as y.sum() is, so unit
  // weights give the mean's bits (and the sum of ones is the exact count).
  return (w.array() * y.array()).sum() / w.sum();
}

Eigen::VectorXd SquaredError::negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  return y.head(F.size()) - F;
}

Eigen::VectorXd SquaredError::hessian(const Eigen::VectorXd& F) const {
  // Constant curvature, so the local fits are unweighted.
  return Eigen::VectorXd::Ones(F.size());
}

// ---- L(y, F) = -y log sigma(F) - (1 - y) log(1 - sigma(F)), y in {0, 1} ------------------------

namespace {

/// The initial score from the class-1 rate p: its log-odds, kept within [-4, 4] so that a
/// (nearly) pure target does not start from a score whose weights sigma(F)(1 - sigma(F)) vanish.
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

double LogLoss::init_score(const Eigen::VectorXd& y) const {
  return clamped_log_odds(y.sum() / static_cast<double>(y.size()));
}

double LogLoss::weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // The weighted class-1 rate, reduced as init_score's rate is (unit weights give its bits).
  return clamped_log_odds((w.array() * y.array()).sum() / w.sum());
}

Eigen::VectorXd LogLoss::negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  // y - sigma(F), not divided by the weight: the local models are weighted least-squares fits of
  // the gradient (a damped Newton step).
  Eigen::VectorXd r(F.size());
  for (Eigen::Index i = 0; i < F.size(); ++i) r[i] = y[i] - sigmoid(F[i]);
  return r;
}

Eigen::VectorXd LogLoss::hessian(const Eigen::VectorXd& F) const {
  // p (1 - p). No floor: above F ~ 36.8 sigma rounds to 1 and the weight is exactly 0, which
  // simply removes the row from the local fits.
  Eigen::VectorXd w(F.size());
  for (Eigen::Index i = 0; i < F.size(); ++i) {
    const double p = sigmoid(F[i]);
    w[i] = (1.0 - p) * p;
  }
  return w;
}

}  // namespace tessal
