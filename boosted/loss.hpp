// The losses the boosting loop minimises, one small interface with one class per loss: the
// constant that starts the fit, the negative gradient the local models fit, and the row weights of
// those fits (the loss's second derivative). A new loss is a new class here; the estimators name
// theirs once.
#pragma once

#include <cmath>
#include <vector>

#include <Eigen/Dense>

namespace tessal {

/// The logistic function 1 / (1 + exp(-t)), computed in exactly this form.
inline double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

/// A differentiable loss L(y, F) summed over rows, with its Newton ingredients.
class Loss {
 public:
  virtual ~Loss() = default;
  /// The constant score minimising the loss over the targets y.
  virtual double init_score(const Eigen::VectorXd& y) const = 0;
  /// The constant minimising the loss weighted by w (finite, >= 0, positive sum); unit weights
  /// give init_score's bits, and weights far below 1 (subnormal ones too) their exact weighted
  /// mean: they are scaled by a power of two towards 1 first, which changes no bit otherwise.
  virtual double weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const = 0;
  /// The pseudo-residuals -dL/dF of the first F.size() rows.
  virtual Eigen::VectorXd negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const = 0;
  /// The local fits' row weights d2L/dF2 at F.
  virtual Eigen::VectorXd hessian(const Eigen::VectorXd& F) const = 0;
};

/// Squared error (y - F)^2 / 2: starts at the mean, fits y - F with unit weights.
class SquaredError final : public Loss {
 public:
  double init_score(const Eigen::VectorXd& y) const override;
  double weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const override;
  Eigen::VectorXd negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
  Eigen::VectorXd hessian(const Eigen::VectorXd& F) const override;
};

/// Logistic loss -y log sigma(F) - (1 - y) log(1 - sigma(F)) on 0/1 targets: starts at the
/// clamped log-odds of the class-1 rate, fits y - sigma(F) with weights sigma(F)(1 - sigma(F)).
class LogLoss final : public Loss {
 public:
  double init_score(const Eigen::VectorXd& y) const override;
  double weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const override;
  Eigen::VectorXd negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
  Eigen::VectorXd hessian(const Eigen::VectorXd& F) const override;
};

/// Row-wise softmax of the n x K scores F: exp(F - row max) / sum, so no exponential overflows
/// and every row sums to 1 up to rounding. Rows of equal scores give 1 / K each.
Eigen::MatrixXd softmax(const Eigen::MatrixXd& F);

/// Multinomial loss -log p_y over K classes with p = softmax(F), on one-hot targets Y (n x K).
/// Per class k the gradient in F_k is p_k - y_k and the Hessian's diagonal p_k (1 - p_k); the
/// boosting loop fits each class's local models to y_k - p_k with weights p_k (1 - p_k), a damped
/// Newton step per class as for the logistic loss.
class MultinomialLoss {
 public:
  /// Initial score of every class from its rate (weighted by w when given, as exactly as the
  /// binary losses' weighted_init_score for weights far below 1): log(rate), kept at
  /// or above -4 so that a rare (or, among rows of positive weight, absent) class does not start
  /// where its weights vanish. Softmax ignores a common constant, so log(rate) reproduces the
  /// class rates exactly when no clamp applies.
  std::vector<double> init_scores(const Eigen::MatrixXd& Y, const Eigen::VectorXd* w) const;
  /// Class k's pseudo-residuals y_k - p_k.
  Eigen::VectorXd negative_gradient(const Eigen::Ref<const Eigen::VectorXd>& y_k,
                                    const Eigen::Ref<const Eigen::VectorXd>& p_k) const;
  /// Class k's local-fit weights p_k (1 - p_k).
  Eigen::VectorXd hessian(const Eigen::Ref<const Eigen::VectorXd>& p_k) const;
};

}  // namespace tessal
