// Local linear solvers of one partition: weighted ridge (LDLT on the normal equations, or on the
// dual system when a partition has fewer rows than columns) and weighted lasso (cyclic coordinate
// descent), both with an unpenalised intercept.
#include "boosted/local_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace tessal {
namespace {

/// The model of a partition without a usable fit: p zeros, intercept 0, marked fallback.
RidgeModel fallback_model(Eigen::Index p) {
  RidgeModel m;
  m.coef = Eigen::VectorXd::Zero(static_cast<std::int32_t>(p));
  m.intercept = 0.0;
  m.fallback = true;
  return m;
}

/// Weighted, centred and sqrt(w)-scaled data shared by both solvers (weighted means, centring, sqrt(w) row scaling).
/// Centring on the weighted means removes the intercept from the penalised problem: for any beta
/// the optimal b is m_y - m . beta, and sum_i w_i (yc_i - xc_i . beta)^2 = |ys - Xs beta|^2.
struct ScaledProblem {
  Eigen::VectorXd x_mean;  ///< weighted column means m
  double y_mean = 0.0;     ///< weighted target mean m_y
  Eigen::MatrixXd Xs;      ///< sqrt(w_i) * (X_i - m)
  Eigen::VectorXd ys;      ///< sqrt(w_i) * (y_i - m_y)
};

ScaledProblem scale_problem(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w,
                            double w_sum) {
  ScaledProblem sp;
  sp.x_mean = (X.transpose() * w) / w_sum;
  sp.y_mean = w.dot(y) / w_sum;
  const Eigen::ArrayXd s = w.array().sqrt();
  sp.Xs = (X.rowwise() - sp.x_mean.transpose()).array().colwise() * s;
  sp.ys = (y.array() - sp.y_mean) * s;
  return sp;
}

/// Soft thresholding at alpha: the lasso's coordinate minimiser before division by z_j.
double soft_threshold(double rho, double alpha) {
  if (rho > alpha) return rho - alpha;
  if (rho < -alpha) return rho + alpha;
  return 0.0;
}

/// Too few rows, no weights or a (numerically) zero weight sum leave no fit.
/// A NaN sum does not take this exit; the NaN then propagates into the coefficients.
bool too_little_data(const Eigen::MatrixXd& X, const Eigen::VectorXd& w, int min_samples) {
  if (static_cast<std::int32_t>(X.rows()) < min_samples) return true;
  if (w.size() == 0) return true;
  return w.sum() < 1e-10;
}

}  // namespace

std::unique_ptr<LocalSolver> make_local_solver(const TessalConfig& config, AlphaScale scale) {
  if (config.base_learner == "lasso") return std::make_unique<LassoSolver>(config.alpha, config.min_samples_partition);
  if (config.base_learner == "ols") {
    return std::make_unique<RidgeSolver>(1e-8, config.min_samples_partition, AlphaScale::Raw, true);
  }
  return std::make_unique<RidgeSolver>(config.alpha, config.min_samples_partition, scale);
}

/// Columns above which a partition with fewer rows than columns is solved in the dual. Below it
/// both systems are small enough that the choice does not matter, and the primal keeps its bits.
constexpr Eigen::Index kDualMinColumns = 64;

bool RidgeSolver::solves_from_rows(Eigen::Index rows, Eigen::Index p) const {
  return lambda_ > 0.0 && p > kDualMinColumns && rows < p;
}

double RidgeSolver::raw_penalty(const Eigen::VectorXd& ss) const {
  if (!negligible_ || ss.size() == 0) return lambda_;
  // An absolute 1e-8 beside columns of spread 1e-6 (sums of squares near 1e-12 n) is no longer
  // negligible: it shrinks the model towards 0. For a mean sum of squares v below kSmallSpread^2
  // the penalty is lambda v, the share lambda of the system at any scale; from kSmallSpread up it
  // is the absolute lambda (at most the share lambda / kSmallSpread there, and the bits of every
  // earlier fit); between, lambda (v / kSmallSpread)^2 joins the two without a jump.
  constexpr double kSmallSpread = 1e-2;
  const double v = ss.mean();
  if (!(v > 0.0) || v >= kSmallSpread) return lambda_;
  const double bridge = (v / kSmallSpread) * (v / kSmallSpread);
  return lambda_ * std::max(v, bridge);
}

Eigen::VectorXd RidgeSolver::penalties(const Eigen::VectorXd& mean, const Eigen::VectorXd& ss, double W) const {
  // Ridge on the standardised column z_j = (x_j - m_j) / s_j with s_j^2 = ss_j / W is, in x's
  // units, the penalty lambda s_j^2 beta_j^2; against the mean instead of the sum of squared
  // errors it is W times that, lambda ss_j. A constant column's ss is rounding, about W m^2 eps^2:
  // a spread below 1e-6 of the column's size counts as none.
  Eigen::VectorXd lambda(ss.size());
  for (Eigen::Index j = 0; j < ss.size(); ++j) {
    const bool varies = ss[j] > 0.0 && ss[j] > 1e-12 * W * mean[j] * mean[j];
    const double v = scale_ == AlphaScale::Relative ? ss[j] : ss[j] / W;
    lambda[j] = varies ? lambda_ * v : lambda_;
  }
  return lambda;
}

RidgeModel RidgeSolver::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  const Eigen::Index p = X.cols();
  if (too_little_data(X, w, min_samples_)) return fallback_model(p);
  const ScaledProblem sp = scale_problem(X, y, w, w.sum());
  const double lambda = negligible_ ? raw_penalty(sp.Xs.colwise().squaredNorm().transpose()) : lambda_;

  // Normal equations (Xs^T Xs + lambda I) beta = Xs^T ys. lambda is deliberately not scaled by
  // n or by the weight sum: its relative effect shrinks as weights grow.
  RidgeModel m;
  if (p == 0) {
    m.coef = Eigen::VectorXd(0);
  } else if (scale_ != AlphaScale::Raw) {
    // A penalty per column: with Lambda = diag(lambda_j) the normal equations read
    // (Xs^T Xs + Lambda) beta = Xs^T ys; in the dual, with Xt = Xs Lambda^-1/2 (ridge of penalty 1
    // on the columns x_j / sqrt(lambda_j)), beta = Lambda^-1/2 Xt^T (Xt Xt^T + I)^-1 ys.
    const Eigen::VectorXd lambdas = penalties(sp.x_mean, sp.Xs.colwise().squaredNorm().transpose(), w.sum());
    if (solves_from_rows(sp.Xs.rows(), p)) {
      const Eigen::VectorXd root = lambdas.array().rsqrt();
      const Eigen::MatrixXd Xt = sp.Xs * root.asDiagonal();
      Eigen::MatrixXd K = Eigen::MatrixXd::Zero(Xt.rows(), Xt.rows());
      K.selfadjointView<Eigen::Lower>().rankUpdate(Xt);
      K.diagonal().array() += 1.0;
      m.coef = root.asDiagonal() * (Xt.transpose() * K.ldlt().solve(sp.ys));
    } else {
      Eigen::MatrixXd A = sp.Xs.transpose() * sp.Xs;
      A.diagonal() += lambdas;
      m.coef = A.ldlt().solve(sp.Xs.transpose() * sp.ys);
    }
  } else if (solves_from_rows(sp.Xs.rows(), p)) {
    // Fewer rows than columns: the same minimiser from the n x n dual system. With K = Xs Xs^T,
    // (Xs^T Xs + lambda I) Xs^T = Xs^T (K + lambda I), so beta = Xs^T (K + lambda I)^-1 ys solves
    // the normal equations; time O(n^2 p) and memory O(n p) instead of O(n p^2) and O(p^2). K +
    // lambda I is positive definite for lambda > 0.
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(sp.Xs.rows(), sp.Xs.rows());
    K.selfadjointView<Eigen::Lower>().rankUpdate(sp.Xs);
    K.diagonal().array() += lambda;
    m.coef = sp.Xs.transpose() * K.ldlt().solve(sp.ys);
  } else {
    Eigen::MatrixXd A = sp.Xs.transpose() * sp.Xs;
    A.diagonal().array() += lambda;
    const Eigen::VectorXd r = sp.Xs.transpose() * sp.ys;
    // LDLT's success flag is not consulted: an indefinite system ("ols" on collinear columns,
    // alpha <= 0) returns whatever the pivoted solve produces.
    m.coef = A.ldlt().solve(r);  // Eigen's LDLT reads the lower triangle
  }
  m.intercept = sp.y_mean - sp.x_mean.dot(m.coef);
  m.fallback = false;
  return m;
}

RidgeModel LassoSolver::fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  const Eigen::Index p = X.cols();
  if (too_little_data(X, w, min_samples_)) return fallback_model(p);
  const ScaledProblem sp = scale_problem(X, y, w, w.sum());
  const double alpha = alpha_;

  // Cyclic coordinate descent on (1/2)|ys - Xs beta|^2 + alpha |beta|_1 (Friedman, Hastie &
  // Tibshirani 2010, "Regularization paths for GLMs via coordinate descent"): the exact
  // coordinate minimiser is soft_threshold(z_j beta_j + x_j . e, alpha) / z_j with e the
  // current residual, which is updated in place so each step costs one column pass.
  const Eigen::VectorXd z = sp.Xs.colwise().squaredNorm().transpose();
  Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
  Eigen::VectorXd e = sp.ys;
  constexpr int kMaxSweeps = 1000;
  constexpr double kTol = 1e-6;          // stop when no coefficient moved more than this in a sweep
  constexpr double kMinColumnSq = 1e-10; // columns constant within the partition are skipped
  constexpr double kMinStep = 1e-12;     // smaller updates are not applied
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double d_max = 0.0;
    for (Eigen::Index j = 0; j < p; ++j) {
      if (z[j] < kMinColumnSq) continue;
      const double rho = soft_threshold(z[j] * beta[j] + sp.Xs.col(j).dot(e), alpha);
      const double beta_new = rho / z[j];
      const double delta = beta_new - beta[j];
      if (std::abs(delta) > kMinStep) {
        e -= delta * sp.Xs.col(j);
        beta[j] = beta_new;
        d_max = std::max(d_max, std::abs(delta));
      }
    }
    if (d_max < kTol) break;  // reaching the sweep limit instead is not reported
  }

  RidgeModel m;
  m.coef = std::move(beta);
  m.intercept = sp.y_mean - sp.x_mean.dot(m.coef);
  m.fallback = false;
  return m;
}

namespace {

/// Too few rows, or a (numerically) zero weight sum, leave no fit (as too_little_data).
bool too_little_data(const LocalMoments& m, int min_samples) {
  return static_cast<std::int32_t>(m.n_rows) < min_samples || m.n_rows == 0 || m.weight < 1e-10;
}

}  // namespace

RidgeModel RidgeSolver::fit_moments(const LocalMoments& moments) const {
  const Eigen::Index p = moments.mean.size();
  if (too_little_data(moments, min_samples_)) return fallback_model(p);
  // The normal equations (G + lambda I) beta = c of the centred problem; G is symmetric positive
  // semi-definite, so with lambda > 0 LDLT (a pivoted Cholesky) solves it stably.
  RidgeModel m;
  if (p == 0) {
    m.coef = Eigen::VectorXd(0);
  } else {
    Eigen::MatrixXd A = moments.gram;
    if (scale_ == AlphaScale::Raw) {
      A.diagonal().array() += negligible_ ? raw_penalty(moments.gram.diagonal()) : lambda_;
    } else {
      A.diagonal() += penalties(moments.mean, moments.gram.diagonal(), moments.weight);
    }
    m.coef = A.ldlt().solve(moments.cross);
  }
  m.intercept = moments.target_mean - moments.mean.dot(m.coef);
  m.fallback = false;
  return m;
}

RidgeModel LassoSolver::fit_moments(const LocalMoments& moments) const {
  const Eigen::Index p = moments.mean.size();
  if (too_little_data(moments, min_samples_)) return fallback_model(p);
  // The coordinate descent of fit with covariance updates: x_j . e = c_j - (G beta)_j, and
  // G beta is kept up to date as coefficients move (one Gram column per move).
  const Eigen::VectorXd z = moments.gram.diagonal();
  Eigen::VectorXd beta = Eigen::VectorXd::Zero(p);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(p);
  constexpr int kMaxSweeps = 1000;
  constexpr double kTol = 1e-6;
  constexpr double kMinColumnSq = 1e-10;
  constexpr double kMinStep = 1e-12;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double d_max = 0.0;
    for (Eigen::Index j = 0; j < p; ++j) {
      if (z[j] < kMinColumnSq) continue;
      const double rho = soft_threshold(z[j] * beta[j] + (moments.cross[j] - g[j]), alpha_);
      const double beta_new = rho / z[j];
      const double delta = beta_new - beta[j];
      if (std::abs(delta) > kMinStep) {
        g += delta * moments.gram.col(j);
        beta[j] = beta_new;
        d_max = std::max(d_max, std::abs(delta));
      }
    }
    if (d_max < kTol) break;
  }
  RidgeModel m;
  m.coef = std::move(beta);
  m.intercept = moments.target_mean - moments.mean.dot(m.coef);
  m.fallback = false;
  return m;
}

}  // namespace tessal
