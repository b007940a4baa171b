// Shared fixtures of the boosted-model tests: deterministic data sets and an independent
// weighted-ridge oracle.
#pragma once

#include <cmath>

#include <Eigen/Dense>

#include "boosted/estimator.hpp"

namespace tessal_test {

/// n rows, d features: smooth deterministic pseudo-random values in about [-2, 2] (no RNG, so
/// every platform sees the same matrix). `phase` gives a different matrix of the same shape.
inline Eigen::MatrixXd make_features(int n, int d, double phase = 0.0) {
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) {
      X(i, j) = 2.0 * std::sin(0.731 * (i + 1) * (j + 1) + 1.3 * j + phase) * std::cos(0.117 * i + 0.5 * j);
    }
  }
  return X;
}

/// An interaction-plus-linear target, so partitions matter: y = x0 * x1 + x_{d-1} (+ 0.5 x0 if d > 2).
inline Eigen::VectorXd make_target(const Eigen::MatrixXd& X) {
  Eigen::VectorXd y = X.col(0).cwiseProduct(X.col(1 % X.cols())) + X.col(X.cols() - 1);
  if (X.cols() > 2) y += 0.5 * X.col(0);
  return y;
}

/// 0/1 labels from the sign of make_target.
inline Eigen::VectorXd make_labels(const Eigen::MatrixXd& X) {
  return (make_target(X).array() > 0.0).cast<double>();
}

/// Independent oracle: min sum_i w_i (y_i - b - x_i . beta)^2 + lambda |beta|^2 as one augmented
/// least-squares problem in (b, beta), solved by column-pivoting Householder QR (no centring, no
/// normal equations).
inline tessal::RidgeModel reference_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                          const Eigen::VectorXd& w, double lambda) {
  const Eigen::Index n = X.rows(), p = X.cols();
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + p, p + 1);
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n + p);
  const Eigen::ArrayXd s = w.array().sqrt();
  A.block(0, 0, n, 1) = s.matrix();
  A.block(0, 1, n, p) = X.array().colwise() * s;
  A.block(n, 1, p, p) = std::sqrt(lambda) * Eigen::MatrixXd::Identity(p, p);
  rhs.head(n) = y.array() * s;
  const Eigen::VectorXd sol = A.colPivHouseholderQr().solve(rhs);
  tessal::RidgeModel m;
  m.intercept = sol[0];
  m.coef = sol.tail(p);
  return m;
}

}  // namespace tessal_test
