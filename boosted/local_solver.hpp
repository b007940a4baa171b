// The local solver: fits one partition's weighted linear model with an unpenalised intercept. One
// implementation per base learner (weighted ridge, which with a tiny penalty is the "ols" learner,
// and weighted lasso), chosen once per fit from the configuration, so a new learner is a new class
// here and one line in make_local_solver.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/local_moments.hpp"

namespace tessal {

/// One local linear model: predicts intercept + x . coef unless it is a fallback. A model of every
/// design column has one coefficient per column; a model of chosen columns lists them in
/// `features` and has one coefficient (and, with fills, one fill per feature column among them)
/// per listed column: it reads no other column of a row.
struct RidgeModel {
  Eigen::VectorXd coef;      ///< one coefficient per design column, or per entry of features
  double intercept = 0.0;    ///< unpenalised intercept
  bool fallback = false;     ///< no usable fit: contributes 0
  Eigen::VectorXd fill;      ///< per feature column read: the value a missing entry takes (empty: the column centre)
  std::vector<std::int32_t> features;  ///< the design columns read, ascending; empty: every column

  /// True when the model reads chosen columns only.
  bool chosen() const { return !features.empty(); }
  /// The design column coefficient i applies to.
  Eigen::Index column(Eigen::Index i) const { return features.empty() ? i : features[static_cast<std::size_t>(i)]; }
};

/// Fits min over (b, beta) of sum_i w_i (y_i - b - x_i . beta)^2 / 2 plus the learner's penalty
/// on beta; too little data (fewer than min_samples rows, no weight) gives a fallback model.
class LocalSolver {
 public:
  virtual ~LocalSolver() = default;
  /// The model of the rows X (n x p) with targets y and weights w (both of length n).
  virtual RidgeModel fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const = 0;
  /// The same model from the rows' weighted moments (partition_moments): the same problem, whose
  /// solution differs from fit's only by the order in which the sums were added.
  virtual RidgeModel fit_moments(const LocalMoments& moments) const = 0;
  /// True where a partition of `rows` rows and p columns is cheaper solved by fit from its rows
  /// than from its moments (whose p x p Gram matrix costs rows p^2 to sum).
  virtual bool solves_from_rows(Eigen::Index rows, Eigen::Index p) const {
    static_cast<void>(rows);
    static_cast<void>(p);
    return false;
  }
};

/// Weighted ridge: penalty sum_j lambda_j beta_j^2, solved by LDLT on the centred normal
/// equations; lambda_j is lambda itself, or lambda times column j's weighted variance (and the
/// weight sum) when the penalty is measured on standardised columns (AlphaScale).
class RidgeSolver final : public LocalSolver {
 public:
  /// lambda: the penalty, measured as `scale` says; min_samples: the fallback size. With
  /// `negligible`, lambda is a penalty meant to change nothing but the conditioning (the "ols"
  /// learner): on a partition whose columns' mean sum of squared deviations v lies below 1e-2 it
  /// is lambda v, the same negligible share of the Gram matrix at any smaller scale of the columns
  /// (at and above, lambda itself, at most 100 times that share).
  RidgeSolver(double lambda, int min_samples, AlphaScale scale = AlphaScale::Raw, bool negligible = false)
      : lambda_(lambda), min_samples_(min_samples), scale_(scale), negligible_(negligible) {}
  RidgeModel fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const override;
  RidgeModel fit_moments(const LocalMoments& moments) const override;
  bool solves_from_rows(Eigen::Index rows, Eigen::Index p) const override;

 private:
  /// The penalty of every column, from the columns' weighted means, their weighted sums of squared
  /// deviations `ss` and the weight sum W. A column without spread keeps lambda itself: its
  /// standardised form would blow its rounding up to a column of unit variance.
  Eigen::VectorXd penalties(const Eigen::VectorXd& mean, const Eigen::VectorXd& ss, double W) const;
  /// The penalty of the raw scale on a partition whose columns' sums of squared deviations are `ss`.
  double raw_penalty(const Eigen::VectorXd& ss) const;

  double lambda_;     ///< ridge penalty
  int min_samples_;   ///< fewer rows give a fallback
  AlphaScale scale_;  ///< what lambda is measured against
  bool negligible_;   ///< lambda only conditions the system: scaled down with columns of small spread
};

/// Weighted lasso: penalty alpha |beta|_1, solved by cyclic coordinate descent.
class LassoSolver final : public LocalSolver {
 public:
  /// alpha: the L1 penalty; min_samples: the fallback size.
  LassoSolver(double alpha, int min_samples) : alpha_(alpha), min_samples_(min_samples) {}
  RidgeModel fit(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const override;
  RidgeModel fit_moments(const LocalMoments& moments) const override;

 private:
  double alpha_;      ///< L1 penalty
  int min_samples_;   ///< fewer rows give a fallback
};

/// The solver `config.base_learner` names, compared as a whole case-sensitive string: "lasso" the
/// lasso with alpha, "ols" ridge with the negligible lambda 1e-8 (a tiny ridge keeps the normal
/// matrix positive definite for collinear columns), anything else ridge with alpha measured as `scale` says.
std::unique_ptr<LocalSolver> make_local_solver(const TessalConfig& config, AlphaScale scale = AlphaScale::Raw);

}  // namespace tessal
