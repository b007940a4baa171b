// Estimator construction, the losses each estimator names, its fits (the trainer with a loss that
// calls the estimator's own loss members) and its prediction and inspection (the fitted model's).
#include "boosted/estimator.hpp"

#include <stdexcept>
#include <utility>

#include "boosted/loss.hpp"
#include "boosted/stage_partitioner.hpp"
#include "boosted/trainer.hpp"

namespace tessal {

namespace {

const SquaredError kSquaredError;  ///< the regressor's loss (stateless, shared)
const LogLoss kLogLoss;            ///< the classifier's loss (stateless, shared)

/// The loss of an estimator: its own init_F, weighted_init_F, pseudo_residuals and
/// hessian_weights, so that a subclass overriding them fits what it says; its name, link, value
/// and initial scores over shards are those of the engine loss its kind fits (`engine`).
class EstimatorLoss final : public Loss {
 public:
  EstimatorLoss(const TessalBase& estimator, const Loss& engine) : estimator_(estimator), engine_(engine) {}
  std::string name() const override { return engine_.name(); }
  ModelKind kind() const override { return estimator_.kind(); }
  Eigen::MatrixXd link(const Eigen::Ref<const Eigen::MatrixXd>& F) const override { return engine_.link(F); }
  double value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
               const Eigen::VectorXd* w) const override {
    return engine_.value(y, F, w);
  }
  using Loss::init_scores;
  std::vector<double> init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const override {
    return {w != nullptr ? estimator_.weighted_init_F(y, *w) : estimator_.init_F(y)};
  }
  void gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                 Eigen::MatrixXd& W) const override {
    const Eigen::VectorXd scores = F.col(0);
    R.resize(F.rows(), 1);
    W.resize(F.rows(), 1);
    R.col(0) = estimator_.pseudo_residuals(y, scores);
    W.col(0) = estimator_.hessian_weights(scores);
  }

 protected:
  std::vector<double> shard_init_scores(const Eigen::VectorXd& /*y*/, const Eigen::VectorXd* /*w*/,
                                        quarn::ShardSums& /*shards*/) const override {
    throw std::invalid_argument("the engine estimators do not fit over row shards");
  }

 private:
  const TessalBase& estimator_;  ///< whose loss members these are
  const Loss& engine_;           ///< the engine loss of the estimator's kind
};

}  // namespace

TessalBase::TessalBase(TessalConfig config) : TessalBase(std::move(config), kSquaredError) {}

TessalBase::TessalBase(TessalConfig config, const Loss& loss) : config_(std::move(config)), loss_(&loss) {}

TessalRegressor::TessalRegressor(TessalConfig config) : TessalBase(std::move(config), kSquaredError) {}

TessalClassifier::TessalClassifier(TessalConfig config) : TessalBase(std::move(config), kLogLoss) {}

// The fallback for estimators that do not override it, such as TessalRegressor; TessalClassifier
// replaces it with the log loss's hessian.
Eigen::VectorXd TessalBase::hessian_weights(const Eigen::VectorXd& F) const { return kSquaredError.hessian(F); }

quarn::QUARNConfig TessalBase::make_quarn_config(int seed_offset) const {
  // The namespace must be spelled out: inside the class the plain name finds this one-argument
  // member and hides the free function. With random_state 42 and seed_offset 3 the seed is 45.
  return tessal::make_quarn_config(config_, seed_offset);
}

void TessalBase::restore(TessalConfig config, FitOptions options, std::shared_ptr<const FittedModel> model) {
  if (model && (model->kind() != kind() || model->n_tracks() != 1)) {
    throw std::invalid_argument("the model is of another kind than the estimator");
  }
  config_ = std::move(config);
  options_ = options;
  model_ = std::move(model);
}

// ---- Fitting ----------------------------------------------------------------------------------

void TessalBase::fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  // Stays empty when there is no callback, so the trainer receives an empty function.
  RoundObserver observe;
  if (on_round) {
    // on_round is captured by reference, so this observer must not be kept beyond the call.
    observe = [&on_round](const RoundScores& scores) {
      // The observer also runs before the first round, with n_stages 0, which the callback must
      // not see. After the first round n_stages is 1 and the callback gets index 0.
      if (scores.n_stages > 0) on_round(scores.n_stages - 1);
      // False means carry on: a RoundCallback has no way to stop early and keep the model, it can
      // only abort by throwing.
      return false;
    };
  }
  fit_boosting(X, y, observe, nullptr);
}

void TessalBase::fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                              const quarn::MatrixView* validation) {
  // The null pointer selects the unweighted fit.
  fit_boosting(X, y, observe, validation, nullptr);
}

void TessalBase::fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                              const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight) {
  // The written estimators keep the training rows' partition ids (get_stage_partition_ids).
  TrainerSettings settings;
  settings.config = config_;
  settings.options = options_;
  settings.n_threads = n_threads_;
  if (min_rows_for_pool_ >= 0) settings.min_rows_for_pool = min_rows_for_pool_;
  settings.keep_training_ids = true;
  const EstimatorLoss loss(*this, *loss_);
  TrainingInputs inputs;
  inputs.sample_weight = sample_weight;
  inputs.validation = validation;
  inputs.observe = observe;
  // Strong guarantee: the new model replaces the old one only once it is complete.
  model_ = Trainer(std::move(settings), loss).fit(X, y, inputs);
}

// ---- Prediction and inspection ------------------------------------------------------------------

const FittedModel& TessalBase::fitted() const {
  if (!model_) throw std::runtime_error("model not fitted");
  return *model_;
}

Eigen::VectorXd TessalBase::predict_raw(const quarn::MatrixView& X) const {
  // The model returns a matrix of scores; column 0 is the only one, as these models have one
  // track.
  return fitted().predict_raw(X, n_threads_).col(0);
}

Eigen::VectorXd TessalBase::add_stage_scores(const quarn::MatrixView& X, int first, int last, Eigen::VectorXd F) const {
  const FittedModel& model = fitted();
  // Turns the vector into an n x 1 matrix, the form add_round_scores takes; the result's column 0
  // is turned back into a vector.
  Eigen::MatrixXd scores = std::move(F);
  return model.add_round_scores(X, first, last, std::move(scores), n_threads_).col(0);
}

std::vector<PartitionCoeffs> TessalBase::get_stage_coeffs(int stage_idx) const {
  // An unfitted estimator has no stages, so every index is out of range. Hence out_of_range here,
  // not the runtime_error that fitted() throws.
  if (!model_) throw std::out_of_range("stage_idx out of range");
  return model_->stage_coeffs(stage_idx);
}

std::vector<int> TessalBase::get_stage_partition_ids(int stage_idx) const {
  if (!model_) throw std::out_of_range("stage_idx out of range");
  const Eigen::VectorXi ids = model_->training_ids(stage_idx);
  // A VectorXi is contiguous, so its data pointer and size give the range to copy; no ids give an
  // empty vector.
  return std::vector<int>(ids.data(), ids.data() + ids.size());
}

std::vector<int> TessalBase::apply_stage(int stage_idx, const Eigen::MatrixXd& X) const {
  if (!model_) throw std::out_of_range("stage_idx out of range");
  const Eigen::VectorXi ids = model_->apply_stage(stage_idx, 0, X);
  return std::vector<int>(ids.data(), ids.data() + ids.size());
}

// ---- Regression: squared error ------------------------------------------------------------------

double TessalRegressor::init_F(const Eigen::VectorXd& y) const { return kSquaredError.init_score(y); }

double TessalRegressor::weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  return kSquaredError.weighted_init_score(y, w);
}

Eigen::VectorXd TessalRegressor::pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  return kSquaredError.negative_gradient(y, F);
}

TessalRegressor& TessalRegressor::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  // If this throws, the model of an earlier fit stays in place; a successful refit replaces it.
  fit_boosting(X, y, on_round);
  return *this;
}

// Squared error is fitted on the target's own scale, so the raw score is the prediction, with no
// transformation.
Eigen::VectorXd TessalRegressor::predict(const quarn::MatrixView& X) const { return predict_raw(X); }

// ---- Classification: logistic loss on 0/1 targets -----------------------------------------------

double TessalClassifier::init_F(const Eigen::VectorXd& y) const { return kLogLoss.init_score(y); }

double TessalClassifier::weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  return kLogLoss.weighted_init_score(y, w);
}

Eigen::VectorXd TessalClassifier::pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  return kLogLoss.negative_gradient(y, F);
}

// These weights depend on the current scores, unlike the regressor's unit weights, so the local
// fits' row weights change as the scores move.
Eigen::VectorXd TessalClassifier::hessian_weights(const Eigen::VectorXd& F) const { return kLogLoss.hessian(F); }

TessalClassifier& TessalClassifier::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  fit_boosting(X, y, on_round);
  return *this;
}

Eigen::VectorXd TessalClassifier::predict(const quarn::MatrixView& X) const {
  // Decided on the raw score, not on the rounded probability; a NaN score gives 0.
  const Eigen::VectorXd raw = predict_raw(X);
  Eigen::VectorXd labels(raw.size());
  // Zero is the score where the logistic function gives 0.5, and a tie goes to class 1. A raw
  // score of -1e-20 gives label 0, though its probability rounds to 0.5.
  for (Eigen::Index i = 0; i < raw.size(); ++i) labels[i] = raw[i] >= 0.0 ? 1.0 : 0.0;
  return labels;
}

Eigen::VectorXd TessalClassifier::predict_proba(const quarn::MatrixView& X) const {
  Eigen::VectorXd proba = predict_raw(X);
  // Overwrites each raw score in place with its probability of class 1.
  for (Eigen::Index i = 0; i < proba.size(); ++i) proba[i] = sigmoid(proba[i]);
  return proba;
}

// The estimator's members read base_learner, alpha and min_samples_partition at each call; the
// boosting loop makes its solver once per fit instead.

RidgeModel TessalBase::fit_partition_model(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                           const Eigen::VectorXd& w) const {
  return make_local_solver(config_)->fit(X, y, w);
}

RidgeModel TessalBase::fit_weighted_ridge(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                          const Eigen::VectorXd& w, double lambda) const {
  // The penalty is the lambda argument, not the configured alpha; only the minimum row count comes
  // from the configuration.
  return RidgeSolver(lambda, config_.min_samples_partition).fit(X, y, w);
}

RidgeModel TessalBase::fit_lasso(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // Runs the lasso whatever base_learner says; fit_partition_model is the one that follows that
  // setting.
  return LassoSolver(config_.alpha, config_.min_samples_partition).fit(X, y, w);
}

}  // namespace tessal
