// Boosted partition-local linear estimators: fitted-model records, the shared base class and the
// regression / classification specialisations.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/local_solver.hpp"
#include "boosted/loss.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/config.hpp"
#include "partitioner/quarn.hpp"

namespace tessal {

namespace detail {
struct RowGroups;
struct FitSetup;
}  // namespace detail

class MulticlassClassifier;

/// One boosting round.
struct Stage {
  std::vector<std::shared_ptr<quarn::QUARN>> partitioners;  ///< [0] main, [1..] inner-round partitioners
  std::vector<int> radix;                    ///< per partitioner: largest training id + 1
  std::map<int, RidgeModel> models;          ///< local model per combined partition id
  Eigen::VectorXd coop_weights;              ///< per feature, empty unless coop weights are on
  double t_mean = 0.0;                       ///< mean of the raw t feature (training rows)
  double t_std = 1.0;                        ///< its population std + 1e-8
};

/// The stored part of an estimator: what its public accessors report (config, is_fitted,
/// n_features, fitted_with_missing, init_score, stages, stage_partition_sizes) as one record that
/// TessalBase::restore takes back. The model format writes it from those accessors and rebuilds
/// an estimator from it.
struct FittedState {
  TessalConfig config;                                    ///< the estimator's configuration
  bool is_fitted = false;                                 ///< a fit was completed
  std::int32_t n_features = 0;                            ///< columns of the training matrix
  bool fitted_with_missing = false;                       ///< the training X had NaN entries
  double init_score = 0.0;                                ///< F0
  std::vector<Stage> stages;                              ///< fitted stages in round order
  std::vector<std::map<int, int>> stage_partition_sizes;  ///< per stage: combined id -> training rows
};

/// Called after each completed boosting round with the round index; may throw to abort the fit
/// (the estimator is then left exactly as before the call).
using RoundCallback = std::function<void(int round)>;

class TessalBase {
 public:
  /// Inspection record of one partition's local model.
  struct PartitionCoeffs {
    std::int32_t partition_id = 0;  ///< combined partition id
    std::vector<double> coef;       ///< local coefficients
    double intercept = 0.0;         ///< local intercept
    bool fallback = false;          ///< partition had no usable fit
    std::int32_t n_samples = 0;     ///< training rows of the partition
  };

  explicit TessalBase(TessalConfig config);

  // The loss (boosted/loss.hpp): each estimator forwards these to its Loss; a subclass may
  // override them. Slot order matters to nobody but readers: init_F, pseudo_residuals,
  // hessian_weights.
  /// The constant starting score for targets y.
  virtual double init_F(const Eigen::VectorXd& y) const = 0;
  /// The negative gradient of the loss at scores F (the local models' targets).
  virtual Eigen::VectorXd pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const = 0;
  /// The local fits' row weights at scores F; squared error's unit weights unless overridden.
  virtual Eigen::VectorXd hessian_weights(const Eigen::VectorXd& F) const;
  /// init_F with sample weights w (finite, >= 0, positive sum): the constant minimising the
  /// weighted loss. Unit weights give init_F's bits.
  virtual double weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const = 0;

  bool is_fitted() const { return is_fitted_; }
  int n_stages() const { return static_cast<int>(stages_.size()); }
  double init_score() const { return init_score_; }
  int n_features() const { return n_features_; }
  const TessalConfig& config() const { return config_; }
  const std::vector<Stage>& stages() const { return stages_; }
  const std::vector<std::map<int, int>>& stage_partition_sizes() const { return stage_partition_sizes_; }
  /// True when the training X had missing (NaN) entries: the trees learned where they go and the
  /// local models keep fill values (stored in format version 2).
  bool fitted_with_missing() const { return fitted_with_missing_; }

  /// Makes `state` the estimator's stored part (a loaded model). The partitioner a fit reuses across
  /// rounds is dropped, so the next fit grows its own; the thread count and fit options, which are
  /// never stored, stay as they are.
  void restore(FittedState state) noexcept {
    config_ = std::move(state.config);
    is_fitted_ = state.is_fitted;
    n_features_ = state.n_features;
    fitted_with_missing_ = state.fitted_with_missing;
    init_score_ = state.init_score;
    stages_ = std::move(state.stages);
    stage_partition_sizes_ = std::move(state.stage_partition_sizes);
    shared_partitioner_.reset();
  }

  /// Worker threads used by fit and prediction (values below 1 act as 1: the calling thread only).
  /// Not part of the configuration: every thread count gives bit-identical results.
  void set_n_threads(int n_threads) { n_threads_ = n_threads < 1 ? 1 : n_threads; }
  /// Worker threads used by fit and prediction.
  int n_threads() const { return n_threads_; }

  /// Partitioner configuration for a stage: seed random_state + seed_offset, variant presets.
  quarn::QUARNConfig make_quarn_config(int seed_offset) const;
  /// make_quarn_config with the fit options applied (bin count, a minimum leaf honoured beside the
  /// automatic leaf budget, which needs the training shape n x d).
  quarn::QUARNConfig stage_quarn_config(int seed_offset, Eigen::Index n, Eigen::Index d) const;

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
  /// The watched loop with sample weights (one finite weight >= 0 per row, positive sum; null: the
  /// unweighted fit above, exactly). The weights multiply the loss's own row weights in the local
  /// fits and weight the initial score, the split statistics of every tree and the partition means
  /// of the inner partitioners' targets; minimum sizes (partition leaves, min_samples_partition)
  /// count rows of positive weight. A row of weight 0 is routed but enters no fit. Unit weights
  /// give the unweighted fit bit for bit. Strong guarantee.
  void fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                    const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight);

  /// The local model of row group g of `groups` (a partition), fitted by `solver` on the rows of D
  /// to r with weights w: a fallback when the partition is too small, else the sum of the
  /// inner-round fits.
  /// When `contributions` is given and the model is not a fallback, it receives the model's
  /// contribution to each of the group's rows, in group order. With `sample_weight` the fit reads
  /// only the group's rows of positive sample weight (w already includes the weights), and the
  /// partition is too small when fewer than min_samples_partition of them remain.
  /// With `centre_fill` (one value per feature column of D, given when the training rows have
  /// missing entries) the model records in `fill` the mean of each feature column over the observed
  /// entries of the rows it reads (centre_fill where it observed none), and the fit reads every
  /// missing entry as that mean.
  RidgeModel fit_local_model(const LocalSolver& solver, const quarn::MatrixView& D, const Eigen::VectorXd& r,
                             const Eigen::VectorXd& w, const detail::RowGroups& groups, std::size_t g, Eigen::Index p,
                             Eigen::VectorXd* contributions = nullptr,
                             const Eigen::VectorXd* sample_weight = nullptr,
                             const Eigen::VectorXd* centre_fill = nullptr) const;

  // Prediction and inspection.
  Eigen::VectorXd predict_raw(const quarn::MatrixView& X) const;
  /// F plus the contributions of stages [first, last) to the rows of X: starting from the initial
  /// score and adding stage ranges in order gives exactly predict_raw's scores (staged prediction).
  Eigen::VectorXd add_stage_scores(const quarn::MatrixView& X, int first, int last, Eigen::VectorXd F) const;
  std::vector<PartitionCoeffs> get_stage_coeffs(int stage_idx) const;
  std::vector<int> get_stage_partition_ids(int stage_idx) const;
  std::vector<int> apply_stage(int stage_idx, const Eigen::MatrixXd& X) const;
  /// Local slopes of every training row (n x d): the sum over stages of learning_rate times the
  /// feature coefficients of the row's partition (coop-scaled; fallback partitions give 0), read
  /// from the stored training ids, so no row is routed again.
  Eigen::MatrixXd training_local_slopes() const;
  /// Per feature j, the mean over the training rows X (in training order) of
  /// |(x_ij - means_j) * slope_ij|, summed down each column in row order; the slopes are made
  /// block by block, so no n x d matrix is held.
  /// With `weights` (one per row, positive sum) the mean is the weighted mean.
  Eigen::VectorXd training_attribution(const quarn::MatrixView& X, const Eigen::VectorXd& means,
                                       const Eigen::VectorXd* weights = nullptr) const;

 protected:
  ~TessalBase() = default;  // never destroyed through the base (no virtual destructor)
  TessalBase(const TessalBase&) = default;
  TessalBase& operator=(const TessalBase&) = default;

  friend class MulticlassClassifier;  // builds K classifier score tracks with the round functions below

  /// The checks every fit makes of its inputs before any work (std::invalid_argument naming the
  /// defect; std::length_error for negative round counts).
  void check_fit_inputs(const quarn::MatrixView& X, const Eigen::VectorXd& y, const quarn::MatrixView* validation,
                        const Eigen::VectorXd* sample_weight) const;
  /// What every round of a fit on X reads: the thread pool, the prepared training data (one
  /// preparation per fit), the design matrix and the sample-weight filter.
  void prepare_fit(detail::FitSetup& setup, const quarn::MatrixView& X, const Eigen::VectorXd* sample_weight) const;
  /// The partitioners of round `round` grown on the pseudo-residuals r: a new main partitioner
  /// (or a snapshot of `shared`, refitted every refit_interval rounds) and its inner partitioners.
  std::vector<std::shared_ptr<quarn::QUARN>> grow_stage_partitioners(const detail::FitSetup& setup,
                                                                     const quarn::MatrixView& X, int round,
                                                                     const Eigen::VectorXd& r,
                                                                     std::shared_ptr<quarn::QUARN>& shared) const;
  /// The stage of round `round` on the given partitioners: local models fitted to r with row
  /// weights w, their learning_rate-scaled contributions added to F, the training rows per
  /// combined id written to `sizes`. Throws the overflow error when F or a model is not finite.
  Stage fit_stage_models(const detail::FitSetup& setup, const quarn::MatrixView& X, int round,
                         std::vector<std::shared_ptr<quarn::QUARN>> partitioners, const Eigen::VectorXd& r,
                         const Eigen::VectorXd& w, Eigen::Ref<Eigen::VectorXd> F, std::map<int, int>& sizes) const;
  /// Throws the overflow error of round `round` when a residual or row weight is not finite.
  static void check_round_inputs(int round, const Eigen::VectorXd& r, const Eigen::VectorXd& w);
  /// Drops the prepared training data the stages' partitioners (and `shared`) still hold.
  static void release_training_data(std::vector<Stage>& stages, const std::shared_ptr<quarn::QUARN>& shared);
  /// Makes a fit's results the estimator's (swapping them in; the arguments get the old state):
  /// the stages, their partition sizes, the shared partitioner, the initial score and what the
  /// fit saw of X. The last step of every fit, so it cannot throw.
  void commit_fit(std::vector<Stage>& stages, std::vector<std::map<int, int>>& partition_sizes,
                  std::shared_ptr<quarn::QUARN>& shared, double init_score, const detail::FitSetup& setup,
                  Eigen::Index n_features) noexcept;

  /// Adds learning_rate times the local models of stages[first, last) to F for the rows of X.
  void add_stage_scores(const std::vector<Stage>& stages, std::size_t first, std::size_t last,
                        const quarn::MatrixView& X, Eigen::VectorXd& F, quarn::ThreadPool* pool) const;
  /// Refuses scores that overflowed on rows without infinity (a NaN entry reads as a fill value).
  static void check_prediction_finite(const quarn::MatrixView& X, const Eigen::VectorXd& F);

  TessalConfig config_;                                   ///< fixed for the estimator's lifetime
  bool is_fitted_ = false;                                ///< set by a completed fit
  double init_score_ = 0.0;                               ///< F0 of the last fit
  std::vector<Stage> stages_;                             ///< fitted stages in round order
  std::vector<std::map<int, int>> stage_partition_sizes_; ///< per stage: combined id -> training rows
  std::shared_ptr<quarn::QUARN> shared_partitioner_;      ///< reused across rounds when refit_interval >= 1
  std::int32_t n_features_ = 0;                           ///< columns of the training matrix (checked at predict)
  bool fitted_with_missing_ = false;                      ///< the training X had NaN entries
  int n_threads_ = 1;                                     ///< workers for fit and prediction (never stored)
  FitOptions options_;                                    ///< fit settings beyond the configuration (never stored)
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
