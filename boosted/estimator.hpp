// Boosted partition-local linear estimators of the written interface: the shared base class and
// the regression / classification specialisations. An estimator holds its configuration and fit
// settings and, once fitted, an immutable FittedModel: its fits run the Trainer (with a loss that
// calls the estimator's own init_F / pseudo_residuals / hessian_weights, so a subclass that
// overrides them changes the fit) and its prediction and inspection forward to the model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/local_solver.hpp"
#include "boosted/loss.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/config.hpp"

namespace tessal {

/// Called after each completed boosting round with the round index; may throw to abort the fit
/// (the estimator is then left exactly as before the call).
using RoundCallback = std::function<void(int round)>;

class TessalBase {
 public:
  /// Inspection record of one partition's local model.
  using PartitionCoeffs = tessal::PartitionCoeffs;

  /// An unfitted estimator with `config` fitting squared error.
  explicit TessalBase(TessalConfig config);
  /// An unfitted estimator with `config` fitting `loss` (a loss that outlives it: the engine's shared ones).
  TessalBase(TessalConfig config, const Loss& loss);

  // The loss (boosted/loss.hpp): each estimator forwards these to its Loss; a subclass may
  // override them, and its fits then use the overrides. Slot order: init_F, pseudo_residuals,
  // hessian_weights, weighted_init_F.
  /// The constant starting score for targets y.
  virtual double init_F(const Eigen::VectorXd& y) const = 0;
  /// The negative gradient of the loss at scores F (the local models' targets).
  virtual Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const = 0;
  /// The local fits' row weights at scores F; squared error's unit weights unless overridden.
  virtual Eigen::VectorXd hessian_weights(const Eigen::VectorXd& F) const;
  /// init_F with sample weights w (finite, >= 0, positive sum): the constant minimising the
  /// weighted loss. Unit weights give init_F's bits.
  virtual double weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const = 0;

  /// True after a completed fit (or a load of a fitted model).
  bool is_fitted() const { return model_ != nullptr; }
  /// Number of fitted stages.
  int n_stages() const { return model_ ? model_->n_rounds() : 0; }
  /// F0 of the last fit (0.0 before any).
  double init_score() const { return model_ ? model_->init_score() : 0.0; }
  /// Columns of the training matrix (0 before a fit).
  int n_features() const { return model_ ? model_->n_features() : 0; }
  /// The configuration, fixed for the estimator's lifetime.
  const TessalConfig& config() const { return config_; }
  /// True when the training X had missing (NaN) entries: the trees learned where they go and the
  /// local models keep fill values.
  bool fitted_with_missing() const { return model_ && model_->header().fitted_with_missing; }
  /// The fitted model (null before a fit).
  const std::shared_ptr<const FittedModel>& model() const { return model_; }
  /// The loss kind of this estimator's models.
  ModelKind kind() const { return loss_->kind(); }

  /// Makes a loaded state the estimator's: its configuration, fit settings and model (null for an
  /// unfitted estimator; else a model of this estimator's kind, std::invalid_argument otherwise).
  /// The thread count stays as it is.
  void restore(TessalConfig config, FitOptions options, std::shared_ptr<const FittedModel> model);

  /// Worker threads used by fit and prediction (values below 1 act as 1: the calling thread only).
  /// Not part of the configuration: every thread count gives bit-identical results.
  void set_n_threads(int n_threads) { n_threads_ = n_threads < 1 ? 1 : n_threads; }
  /// Rows below which the fit ignores n_threads (TrainerSettings::min_rows_for_pool; 0: never).
  void set_min_rows_for_pool(std::int64_t rows) { min_rows_for_pool_ = rows; }
  /// Worker threads used by fit and prediction.
  int n_threads() const { return n_threads_; }

  /// Partitioner configuration for a stage: seed random_state + seed_offset, variant presets.
  quarn::QUARNConfig make_quarn_config(int seed_offset) const;

  /// Fit settings beyond the configuration (tree target, bins, leaf sizing); read by the next fit.
  void set_fit_options(const FitOptions& options) { options_ = options; }
  /// Fit settings beyond the configuration.
  const FitOptions& fit_options() const { return options_; }

  // Local solvers (boosted/local_solver.hpp; these name them by the configuration).
  /// The model of one partition by the solver base_learner names (make_local_solver).
  RidgeModel fit_partition_model(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const;
  /// Weighted ridge with penalty lambda (RidgeSolver).
  RidgeModel fit_weighted_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w,
                                double lambda) const;
  /// Weighted lasso with penalty alpha (LassoSolver).
  RidgeModel fit_lasso(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const;

  /// The boosting loop. Strong guarantee: on any exception (including one thrown by `on_round`)
  /// the estimator is exactly as before the call.
  void fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round = {});
  /// The boosting loop, watched: `observe` sees the training scores (and those of `validation`,
  /// when given, which equal predict_raw of those rows with the stages so far) before the first
  /// round and after every round, and ends the fit early by returning true. Strong guarantee.
  void fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                    const quarn::MatrixView* validation);
  /// The watched loop with sample weights (TrainingInputs::sample_weight; null: the unweighted fit
  /// above, exactly). Strong guarantee.
  void fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                    const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight);

  // Prediction and inspection.
  /// Raw score per row; std::runtime_error "model not fitted" before a fit.
  Eigen::VectorXd predict_raw(const quarn::MatrixView& X) const;
  /// F plus the contributions of stages [first, last) to the rows of X: starting from the initial
  /// score and adding stage ranges in order gives exactly predict_raw's scores (staged prediction).
  Eigen::VectorXd add_stage_scores(const quarn::MatrixView& X, int first, int last, Eigen::VectorXd F) const;
  /// The local models of stage `stage_idx`; std::out_of_range "stage_idx out of range".
  std::vector<PartitionCoeffs> get_stage_coeffs(int stage_idx) const;
  /// Combined partition id of every training row in stage `stage_idx`; std::runtime_error when the
  /// model keeps no training ids (a model of the package, or loaded without them).
  std::vector<int> get_stage_partition_ids(int stage_idx) const;
  /// Combined partition id of every row of X in stage `stage_idx`.
  std::vector<int> apply_stage(int stage_idx, const Eigen::MatrixXd& X) const;

 protected:
  ~TessalBase() = default;  // never destroyed through the base (no virtual destructor)
  TessalBase(const TessalBase&) = default;
  TessalBase& operator=(const TessalBase&) = default;

 private:
  /// The fitted model, or "model not fitted".
  const FittedModel& fitted() const;

  TessalConfig config_;                        ///< fixed for the estimator's lifetime
  FitOptions options_;                         ///< fit settings beyond the configuration
  const Loss* loss_;                           ///< the engine loss of this estimator's models (not owned)
  int n_threads_ = 1;                          ///< workers for fit and prediction (never stored)
  std::int64_t min_rows_for_pool_ = -1;        ///< the fit's TrainerSettings::min_rows_for_pool; -1: its default
  std::shared_ptr<const FittedModel> model_;   ///< the last fit's model, null before one
};

/// Squared-error regression.
class TessalRegressor : public TessalBase {
 public:
  explicit TessalRegressor(TessalConfig config = {});
  double init_F(const Eigen::VectorXd& y) const override;
  double weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
  TessalRegressor& fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round = {});
  Eigen::VectorXd predict(const quarn::MatrixView& X) const;
};

/// Logistic-loss binary classification on 0/1 targets.
class TessalClassifier : public TessalBase {
 public:
  explicit TessalClassifier(TessalConfig config = {});
  double init_F(const Eigen::VectorXd& y) const override;
  double weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const override;
  Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
  Eigen::VectorXd hessian_weights(const Eigen::VectorXd& F) const override;
  TessalClassifier& fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round = {});
  Eigen::VectorXd predict(const quarn::MatrixView& X) const;
  Eigen::VectorXd predict_proba(const quarn::MatrixView& X) const;
};

}  // namespace tessal
