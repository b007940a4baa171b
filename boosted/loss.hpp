// The losses the boosting loop minimises, one small interface with one class per loss: its name,
// the constant that starts every score track (of one table, or of a table split over row shards),
// the negative gradient the local models fit, the row weights of those fits (the loss's second
// derivative), the link from scores to predictions and the loss's value at given scores. A loss
// fits one score track per row, or K for a softmax over K classes; the trainer runs one round
// loop for every loss. A new loss is a new class here and a line of make_loss.
#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fitted_model.hpp"

namespace quarn {
class ShardSums;
}

namespace tessal {

/// The weights times the power of two that brings the largest into [0.5, 1) when it lies below
/// 0.5; larger weights as they are. For ratios of weighted sums (weighted means), whose value does
/// not depend on the scale of the weights: products of weights far below 1 lose their low bits near
/// the subnormal range, while multiplying by a power of two is exact for normal numbers and cancels
/// in the ratio, so every other weighting keeps its bits.
Eigen::VectorXd unit_scaled(const Eigen::VectorXd& w);

/// The logistic function 1 / (1 + exp(-t)), computed in exactly this form.
inline double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

/// The sum of a[0 .. n) in NumPy's pairwise order (what np.sum and np.mean of a contiguous float64
/// array add): below 8 values one at a time; up to 128 in eight interleaved partial sums combined
/// as ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)), the rest after them; beyond, the halves
/// (the first a multiple of 8 long) summed alike and added. Its rounding error grows as log n, not
/// n, and a mean computed this way has the bits of NumPy's.
double pairwise_sum(const double* a, Eigen::Index n);

/// The mean of v, weighted by w when given, as NumPy's np.mean(v) and np.average(v,
/// weights=unit_scaled(w)) compute it: pairwise sums of v (or of v * w) and of w, then one division.
double pairwise_mean(const Eigen::VectorXd& v, const Eigen::VectorXd* w);

/// A differentiable loss L(y, F) summed over rows, with its Newton ingredients for K score tracks
/// F (n x K, column k track k).
class Loss {
 public:
  virtual ~Loss() = default;
  /// The loss's name, as make_loss takes it ("squared_error", "log_loss", "multinomial").
  virtual std::string name() const = 0;
  /// The estimator kind a model fitted with this loss is.
  virtual ModelKind kind() const = 0;
  /// Score tracks per row: 1, or the number of classes of a softmax.
  virtual int n_tracks() const { return 1; }
  /// Refuses targets the loss is not defined for (std::invalid_argument); the default takes any.
  virtual void check_targets(const Eigen::VectorXd& /*y*/) const {}
  /// The constant score of every track minimising the loss over the targets y, weighted by w
  /// (finite, >= 0, positive sum) when it is given; unit weights give the unweighted bits.
  virtual std::vector<double> init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const = 0;
  /// init_scores of the whole table when y and w are one shard of a table split by rows over
  /// `shards` (the loss's, of a table of one row per distinct statistic that the shards' totals
  /// weigh); without shards, init_scores(y, w).
  std::vector<double> init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w, quarn::ShardSums* shards) const;
  /// The predictions of raw scores F (n x K): what the scores stand for (the regression's values,
  /// the class-1 probability, the class probabilities).
  virtual Eigen::MatrixXd link(const Eigen::Ref<const Eigen::MatrixXd>& F) const = 0;
  /// The loss's value at scores F (n x K) of targets y: the mean of the rows' losses, weighted by
  /// w when given (pairwise_mean of the weights scaled by unit_scaled, the same value).
  virtual double value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                       const Eigen::VectorXd* w) const = 0;
  /// The pseudo-residuals -dL/dF_k into column k of R and the local fits' row weights d2L/dF_k^2
  /// into column k of W, at the scores F; R and W are resized to F's shape.
  virtual void gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                         Eigen::MatrixXd& W) const = 0;
  /// True when every row's pseudo-residuals and weights follow from that row's targets and scores
  /// alone (row_gradients computes them for any block of rows); false, the default, when only
  /// gradients computes them, for all rows at once.
  virtual bool row_wise() const { return false; }
  /// For a row-wise loss: gradients of a block of rows, into R and W of the block's shape (the
  /// same values gradients gives those rows, bit for bit). The default throws std::logic_error.
  virtual void row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                             Eigen::Ref<Eigen::MatrixXd> R, Eigen::Ref<Eigen::MatrixXd> W) const;

 protected:
  /// The shard part of init_scores: the shards' y and w reduced to a small table whose
  /// init_scores are the whole table's.
  virtual std::vector<double> shard_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                                quarn::ShardSums& shards) const = 0;
  /// shard_init_scores of a classifier: classes 0 .. C - 1 (C = max(2, n_tracks)), one row each,
  /// weighted by the class's total weight over every shard, so that the weighted class rates are
  /// those of the whole table.
  std::vector<double> class_total_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                              quarn::ShardSums& shards) const;
};

/// The loss named `name` ("squared_error", "log_loss" on 0/1 targets, "multinomial" over
/// n_classes classes, with the multinomial Newton step when multinomial_step); std::invalid_argument
/// for any other name.
std::unique_ptr<Loss> make_loss(const std::string& name, int n_classes = 2, bool multinomial_step = false);

/// Squared error (y - F)^2 / 2: starts at the mean, fits y - F with unit weights.
class SquaredError final : public Loss {
 public:
  std::string name() const override { return "squared_error"; }
  ModelKind kind() const override { return ModelKind::Regressor; }
  using Loss::init_scores;
  std::vector<double> init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const override;
  /// F itself.
  Eigen::MatrixXd link(const Eigen::Ref<const Eigen::MatrixXd>& F) const override { return F; }
  /// The mean of (y - F)^2 / 2.
  double value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
               const Eigen::VectorXd* w) const override;
  void gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                 Eigen::MatrixXd& W) const override;
  bool row_wise() const override { return true; }
  void row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                     Eigen::Ref<Eigen::MatrixXd> R, Eigen::Ref<Eigen::MatrixXd> W) const override;
  /// The mean of y.
  double init_score(const Eigen::VectorXd& y) const;
  /// The weighted mean sum w y / sum w; weights far below 1 (subnormal ones too) get their exact
  /// weighted mean: they are scaled by a power of two towards 1 first, which changes no bit
  /// otherwise.
  double weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const;
  /// y - F over the first F.size() rows.
  Eigen::VectorXd negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const;
  /// Unit weights.
  Eigen::VectorXd hessian(const Eigen::VectorXd& F) const;

 protected:
  /// The weighted mean of y over every shard, as the one value of a one-row table.
  std::vector<double> shard_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                        quarn::ShardSums& shards) const override;
};

/// Logistic loss -y log sigma(F) - (1 - y) log(1 - sigma(F)) on 0/1 targets: starts at the
/// clamped log-odds of the class-1 rate, fits y - sigma(F) with weights sigma(F)(1 - sigma(F)).
class LogLoss final : public Loss {
 public:
  std::string name() const override { return "log_loss"; }
  ModelKind kind() const override { return ModelKind::Classifier; }
  using Loss::init_scores;
  std::vector<double> init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const override;
  /// sigma(F), the class-1 probability.
  Eigen::MatrixXd link(const Eigen::Ref<const Eigen::MatrixXd>& F) const override;
  /// The mean of log(1 + exp(F)) - y F, computed as max(F, 0) + log1p(exp(-|F|)) - y F so that
  /// large scores of either sign neither overflow nor lose the loss to rounding.
  double value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
               const Eigen::VectorXd* w) const override;
  void gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                 Eigen::MatrixXd& W) const override;
  bool row_wise() const override { return true; }
  void row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                     Eigen::Ref<Eigen::MatrixXd> R, Eigen::Ref<Eigen::MatrixXd> W) const override;
  /// The clamped log-odds of the class-1 rate.
  double init_score(const Eigen::VectorXd& y) const;
  /// The clamped log-odds of the weighted class-1 rate.
  double weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const;
  /// y - sigma(F).
  Eigen::VectorXd negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const;
  /// sigma(F) (1 - sigma(F)).
  Eigen::VectorXd hessian(const Eigen::VectorXd& F) const;

 protected:
  /// class_total_init_scores.
  std::vector<double> shard_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                        quarn::ShardSums& shards) const override {
    return class_total_init_scores(y, w, shards);
  }
};

/// Row-wise softmax of the n x K scores F: exp(F - row max) / sum, so no exponential overflows
/// and every row sums to 1 up to rounding. Rows of equal scores give 1 / K each.
Eigen::MatrixXd softmax(const Eigen::MatrixXd& F);

/// Multinomial loss -log p_y over K classes with p = softmax(F), on class codes y in 0 .. K-1.
/// Per class k the gradient in F_k is p_k - y_k and the Hessian's diagonal p_k (1 - p_k); the
/// boosting loop fits each class's local models to y_k - p_k with weights p_k (1 - p_k), a damped
/// Newton step per class as for the logistic loss. All K gradients are taken from the scores at
/// the start of the round, so the classes of one round are fitted independently of each other.
class MultinomialLoss final : public Loss {
 public:
  /// The loss over n_classes >= 2 classes (std::invalid_argument otherwise). With
  /// `multinomial_step` the residuals are multiplied by (K - 1) / K: the multinomial Newton step,
  /// whose diagonal Hessian overstates the curvature of a loss with a zero-sum gradient.
  explicit MultinomialLoss(int n_classes = 2, bool multinomial_step = false);
  std::string name() const override { return "multinomial"; }
  ModelKind kind() const override { return ModelKind::SoftmaxClassifier; }
  int n_tracks() const override { return n_classes_; }
  /// Refuses y unless every entry is an integer class code in [0, n_classes).
  void check_targets(const Eigen::VectorXd& y) const override;
  using Loss::init_scores;
  std::vector<double> init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const override;
  /// softmax(F), the class probabilities.
  Eigen::MatrixXd link(const Eigen::Ref<const Eigen::MatrixXd>& F) const override { return softmax(F); }
  /// The mean of -log p_y = logsumexp(F) - F_y, with the row maximum taken out of the
  /// exponentials so that large scores neither overflow nor lose the loss to rounding.
  double value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
               const Eigen::VectorXd* w) const override;
  void gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                 Eigen::MatrixXd& W) const override;
  bool row_wise() const override { return true; }
  void row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                     Eigen::Ref<Eigen::MatrixXd> R, Eigen::Ref<Eigen::MatrixXd> W) const override;
  /// Initial score of every class from its rate in the one-hot targets Y (n x K), weighted by w
  /// when given (as exactly as the binary losses' weighted_init_score for weights far below 1):
  /// log(rate), kept at or above -4 so that a rare (or, among rows of positive weight, absent)
  /// class does not start where its weights vanish. Softmax ignores a common constant, so
  /// log(rate) reproduces the class rates exactly when no clamp applies.
  std::vector<double> class_rate_scores(const Eigen::MatrixXd& Y, const Eigen::VectorXd* w) const;
  /// Class k's pseudo-residuals y_k - p_k.
  Eigen::VectorXd negative_gradient(const Eigen::Ref<const Eigen::VectorXd>& y_k,
                                    const Eigen::Ref<const Eigen::VectorXd>& p_k) const;
  /// Class k's local-fit weights p_k (1 - p_k).
  Eigen::VectorXd hessian(const Eigen::Ref<const Eigen::VectorXd>& p_k) const;

 protected:
  /// class_total_init_scores.
  std::vector<double> shard_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                        quarn::ShardSums& shards) const override {
    return class_total_init_scores(y, w, shards);
  }

 private:
  int n_classes_;          ///< K
  double step_ = 1.0;      ///< residual scale: 1, or (K - 1) / K for the multinomial step
};

}  // namespace tessal
