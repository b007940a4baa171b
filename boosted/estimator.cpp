// Estimator construction, the losses each estimator names, its public fit and predict members, and
// the partitioner configuration of a stage.
#include "boosted/estimator.hpp"

#include <utility>

#include "boosted/loss.hpp"

namespace tessal {

TessalBase::TessalBase(TessalConfig config) : config_(std::move(config)) {}

TessalRegressor::TessalRegressor(TessalConfig config) : TessalBase(std::move(config)) {}

TessalClassifier::TessalClassifier(TessalConfig config) : TessalBase(std::move(config)) {}

namespace {
const SquaredError kSquaredError;  ///< the regressor's loss (stateless, shared)
const LogLoss kLogLoss;            ///< the classifier's loss (stateless, shared)
}  // namespace

Eigen::VectorXd TessalBase::hessian_weights(const Eigen::VectorXd& F) const { return kSquaredError.hessian(F); }

// ---- Regression: squared error ------------------------------------------------------------------

double TessalRegressor::init_F(const Eigen::VectorXd& y) const { return kSquaredError.init_score(y); }

double TessalRegressor::weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  return kSquaredError.weighted_init_score(y, w);
}

Eigen::VectorXd TessalRegressor::pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  return kSquaredError.negative_gradient(y, F);
}

TessalRegressor& TessalRegressor::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  fit_boosting(X, y, on_round);
  return *this;
}

Eigen::VectorXd TessalRegressor::predict(const quarn::MatrixView& X) const { return predict_raw(X); }

// ---- Classification: logistic loss on 0/1 targets -----------------------------------------------

double TessalClassifier::init_F(const Eigen::VectorXd& y) const { return kLogLoss.init_score(y); }

double TessalClassifier::weighted_init_F(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  return kLogLoss.weighted_init_score(y, w);
}

Eigen::VectorXd TessalClassifier::pseudo_residuals(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  return kLogLoss.negative_gradient(y, F);
}

Eigen::VectorXd TessalClassifier::hessian_weights(const Eigen::VectorXd& F) const { return kLogLoss.hessian(F); }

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

// ---- The partitioner configuration of a stage ---------------------------------------------------

quarn::QUARNConfig TessalBase::make_quarn_config(int seed_offset) const {
  quarn::QUARNConfig qc;  // partitioner defaults
  // Wrapping 32-bit addition: seeds are only ever compared for equality, never ordered.
  qc.random_state = static_cast<std::int32_t>(static_cast<std::uint32_t>(config_.random_state) +
                                              static_cast<std::uint32_t>(seed_offset));
  qc.y_weight = static_cast<float>(config_.y_weight);
  if (config_.quarn_min_samples_leaf > 0) qc.min_samples_leaf = config_.quarn_min_samples_leaf;
  if (config_.quarn_n_partitions > 0) {
    qc.n_partitions = config_.quarn_n_partitions;
    qc.auto_tune = false;  // an explicit leaf budget replaces the data-shape heuristic
  }

  // Variant presets: (target_mode, whitening_mode, split_criterion). Unknown names act as "quarn".
  const std::string& model = config_.quarn_model;
  if (model == "kelm") {
    qc.target_mode = quarn::TargetAuto;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
    qc.split_criterion = quarn::SplitAbsDeviation;
  } else if (model == "pyramid_kelm") {
    qc.target_mode = quarn::TargetA;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
    qc.split_criterion = quarn::SplitAbsDeviation;
  } else if (model == "fast_quarn") {
    qc.target_mode = quarn::TargetSum;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Standard);
    qc.split_criterion = quarn::SplitVariance;
  } else if (model == "fast_kelm") {
    qc.target_mode = quarn::TargetSum;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Robust);
    qc.split_criterion = quarn::SplitAbsDeviation;
  } else {
    qc.target_mode = quarn::TargetAuto;
    qc.whitening_mode = static_cast<std::int32_t>(quarn::WhiteningMode::Standard);
    qc.split_criterion = quarn::SplitVariance;
  }
  return qc;
}

}  // namespace tessal
