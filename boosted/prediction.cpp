// Prediction (replaying the stages on new rows) and stage inspection.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "boosted/estimator.hpp"
#include "boosted/stage_helpers.hpp"
#include "partitioner/checks.hpp"

namespace tessal {
namespace detail {

Eigen::VectorXi assign_stage_partitions(const Stage& stage, const Eigen::MatrixXd& X) {
  if (stage.partitioners.size() == 1) return stage.partitioners.front()->apply(X);
  std::vector<Eigen::VectorXi> digits;
  digits.reserve(stage.partitioners.size());
  for (const auto& p : stage.partitioners) digits.push_back(p->apply(X));
  return combine_mixed_radix(digits, stage.radix);
}

}  // namespace detail

namespace {

/// The stage's design matrix for new rows, from the statistics stored at training time.
Eigen::MatrixXd prediction_design(const Stage& stage, const Eigen::MatrixXd& X, bool use_coop, bool use_t) {
  const Eigen::Index d = X.cols();
  Eigen::MatrixXd D(X.rows(), d + (use_t ? 1 : 0));
  D.leftCols(d) = X;
  if (use_coop) {
    const Eigen::Index n_weighted = std::min<Eigen::Index>(d, stage.coop_weights.size());
    for (Eigen::Index c = 0; c < n_weighted; ++c) D.col(c) *= stage.coop_weights[c];
  }
  if (use_t) {
    const Eigen::VectorXd t = detail::raw_t_feature(stage.partitioners.front()->to_z(X));
    D.col(d) = (t.array() - stage.t_mean) / stage.t_std;
  }
  return D;
}

}  // namespace

Eigen::VectorXd TessalBase::predict_raw(const Eigen::MatrixXd& X) const {
  if (!is_fitted_) throw std::runtime_error("model not fitted");
  quarn::check_n_columns(X, n_features_);
  const bool use_design_copy = config_.use_coop_weights || config_.use_t_feature;
  Eigen::VectorXd F = Eigen::VectorXd::Constant(X.rows(), init_score_);
  for (const Stage& stage : stages_) {
    const Eigen::VectorXi ids = detail::assign_stage_partitions(stage, X);
    Eigen::MatrixXd design_copy;
    if (use_design_copy) {
      design_copy = prediction_design(stage, X, config_.use_coop_weights, config_.use_t_feature);
    }
    const Eigen::MatrixXd& D = use_design_copy ? design_copy : X;
    for (Eigen::Index j = 0; j < X.rows(); ++j) {
      // A combination of partitions no training row had has no model: no contribution.
      const auto it = stage.models.find(ids[j]);
      if (it == stage.models.end() || it->second.fallback) continue;
      F[j] += config_.learning_rate * detail::local_contribution(D, j, it->second);
    }
  }
  return F;
}

namespace {

void check_stage_index(int stage_idx, int n_stages) {
  if (stage_idx < 0 || stage_idx >= n_stages) throw std::out_of_range("stage_idx out of range");
}

}  // namespace

std::vector<TessalBase::PartitionCoeffs> TessalBase::get_stage_coeffs(int stage_idx) const {
  check_stage_index(stage_idx, n_stages());
  const Stage& stage = stages_[stage_idx];
  const std::map<int, int>& sizes = stage_partition_sizes_[stage_idx];
  std::vector<PartitionCoeffs> out;
  out.reserve(stage.models.size());
  for (const auto& [u, model] : stage.models) {
    PartitionCoeffs pc;
    pc.partition_id = u;
    pc.coef.assign(model.coef.data(), model.coef.data() + model.coef.size());
    pc.intercept = model.intercept;
    pc.fallback = model.fallback;
    const auto it = sizes.find(u);
    pc.n_samples = it == sizes.end() ? 0 : it->second;
    out.push_back(std::move(pc));
  }
  return out;
}

std::vector<int> TessalBase::get_stage_partition_ids(int stage_idx) const {
  check_stage_index(stage_idx, n_stages());
  const Stage& stage = stages_[stage_idx];
  std::vector<Eigen::VectorXi> digits;
  digits.reserve(stage.partitioners.size());
  for (const auto& p : stage.partitioners) digits.push_back(p->partition_ids());
  const Eigen::VectorXi ids = detail::combine_mixed_radix(digits, stage.radix);
  return std::vector<int>(ids.data(), ids.data() + ids.size());
}

std::vector<int> TessalBase::apply_stage(int stage_idx, const Eigen::MatrixXd& X) const {
  check_stage_index(stage_idx, n_stages());
  quarn::check_n_columns(X, n_features_);
  const Eigen::VectorXi ids = detail::assign_stage_partitions(stages_[stage_idx], X);
  return std::vector<int>(ids.data(), ids.data() + ids.size());
}

}  // namespace tessal
