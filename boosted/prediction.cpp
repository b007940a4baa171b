// Prediction (replaying the stages on new rows) and stage inspection.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "boosted/estimator.hpp"
#include "boosted/stage_helpers.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"

namespace tessal {
namespace detail {

namespace {

/// The stage's combined ids from `ids_of(partitioner)`, one digit vector per partitioner.
template <class IdsOf>
Eigen::VectorXi combine_stage_ids(const Stage& stage, IdsOf ids_of) {
  if (stage.partitioners.size() == 1) return ids_of(*stage.partitioners.front());
  std::vector<Eigen::VectorXi> digits;
  digits.reserve(stage.partitioners.size());
  for (const auto& p : stage.partitioners) digits.push_back(ids_of(*p));
  return combine_mixed_radix(digits, stage.radix);
}

}  // namespace

Eigen::VectorXi assign_stage_partitions(const Stage& stage, const Eigen::MatrixXd& X) {
  return combine_stage_ids(stage, [&](const quarn::QUARN& p) { return p.apply(X); });
}

Eigen::VectorXi assign_stage_partitions_whitened(const Stage& stage, const Eigen::MatrixXd& Z) {
  return combine_stage_ids(stage, [&](const quarn::QUARN& p) { return p.tree().apply(Z); });
}

Eigen::VectorXi stage_training_ids(const Stage& stage, Eigen::Index begin, Eigen::Index rows) {
  return combine_stage_ids(stage, [&](const quarn::QUARN& p) {
    return p.compact_partition_ids().segment(begin, rows);
  });
}

}  // namespace detail

namespace {

/// Rows per prediction block: large enough that a block's work dwarfs handing it to a worker,
/// small enough that its whitened copy and design rows stay in cache-friendly sizes.
constexpr Eigen::Index kPredictBlockRows = 4096;

/// The whitener every partitioner of every stage shares (a fit whitens once for all of them, and a
/// loaded model shares equal whiteners again), or null when they differ.
const quarn::Whitener* common_whitener(const std::vector<Stage>& stages) {
  const quarn::Whitener* common = nullptr;
  for (const Stage& stage : stages) {
    for (const auto& q : stage.partitioners) {
      const quarn::Whitener* w = q->shared_whitener().get();
      if (w == nullptr || (common != nullptr && w != common)) return nullptr;
      common = w;
    }
  }
  return common;
}

/// Local models of one stage by combined id, for lookups in the prediction loop: a dense table when
/// the ids are compact (always, with a single partitioner), else the stage's own map.
class ModelIndex {
 public:
  explicit ModelIndex(const std::map<int, RidgeModel>& models) : models_(models) {
    if (models.empty()) return;
    const auto max_id = static_cast<std::size_t>(models.rbegin()->first);
    if (max_id > 4 * models.size() + 1024) return;  // sparse mixed-radix ids: keep the map
    dense_.assign(max_id + 1, nullptr);
    for (const auto& [id, model] : models) dense_[static_cast<std::size_t>(id)] = &model;
  }
  /// The model of partition `id`, or null when no training row had that id.
  const RidgeModel* find(int id) const {
    if (!dense_.empty()) {
      return id >= 0 && static_cast<std::size_t>(id) < dense_.size() ? dense_[static_cast<std::size_t>(id)] : nullptr;
    }
    const auto it = models_.find(id);
    return it == models_.end() ? nullptr : &it->second;
  }

 private:
  const std::map<int, RidgeModel>& models_;  ///< the stage's models
  std::vector<const RidgeModel*> dense_;     ///< by id, empty when the map is used
};

/// One model index per stage of stages[first, last), or of all stages.
std::vector<ModelIndex> index_models(const std::vector<Stage>& stages, std::size_t first = 0,
                                     std::size_t last = static_cast<std::size_t>(-1)) {
  last = std::min(last, stages.size());
  std::vector<ModelIndex> index;
  index.reserve(last - std::min(first, last));
  for (std::size_t s = first; s < last; ++s) index.emplace_back(stages[s].models);
  return index;
}

}  // namespace

Eigen::VectorXd TessalBase::predict_raw(const quarn::MatrixView& X) const {
  if (!is_fitted_) throw std::runtime_error("model not fitted");
  quarn::check_n_columns(X, n_features_);
  Eigen::VectorXd F = Eigen::VectorXd::Constant(X.rows(), init_score_);
  add_stage_scores(stages_, 0, stages_.size(), X, F, nullptr);
  check_prediction_finite(X, F);
  return F;
}

Eigen::VectorXd TessalBase::add_stage_scores(const quarn::MatrixView& X, int first, int last,
                                             Eigen::VectorXd F) const {
  if (!is_fitted_) throw std::runtime_error("model not fitted");
  quarn::check_n_columns(X, n_features_);
  if (first < 0 || last > n_stages() || first > last) throw std::out_of_range("stage range out of range");
  quarn::check_length_matches_rows(F.size(), X.rows(), "F");
  add_stage_scores(stages_, static_cast<std::size_t>(first), static_cast<std::size_t>(last), X, F, nullptr);
  check_prediction_finite(X, F);
  return F;
}

void TessalBase::add_stage_scores(const std::vector<Stage>& stages, std::size_t first, std::size_t last,
                                  const quarn::MatrixView& X, Eigen::VectorXd& F, quarn::ThreadPool* pool) const {
  const bool use_design_copy = config_.use_coop_weights || config_.use_t_feature;
  const quarn::Whitener* whitener = common_whitener(stages);

  // Rows are independent: each block of rows is replayed through every stage by one task, in
  // stage order, so every row's score is summed exactly as a single pass would sum it, whatever
  // the thread count, and scores added stage range by stage range are those of one pass over all
  // the stages. When the stages share one whitener a block is whitened once.
  // The raw t feature is computed over all rows at once, per distinct whitening: Eigen's
  // vectorised row sums add a row's terms in an order that depends on where the row falls among
  // the rows summed together, so computing it block by block would change the last bits.
  std::map<const quarn::Whitener*, Eigen::VectorXd> raw_t;
  if (config_.use_t_feature) {
    for (std::size_t s = first; s < last; ++s) {
      const quarn::QUARN& main = *stages[s].partitioners.front();
      auto& t = raw_t[main.shared_whitener().get()];
      if (t.size() != X.rows()) t = detail::raw_t_feature(main.whitener().transform(X));
    }
  }
  const Eigen::VectorXd no_t;
  const std::vector<ModelIndex> index = index_models(stages, first, last);
  std::unique_ptr<quarn::ThreadPool> pool_storage;
  const auto blocks = quarn::split_range(X.rows(), static_cast<int>((X.rows() + kPredictBlockRows - 1) / kPredictBlockRows), 1);
  if (pool == nullptr && n_threads_ > 1 && blocks.size() > 1) {
    pool_storage = std::make_unique<quarn::ThreadPool>(n_threads_);
    pool = pool_storage.get();
  }
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    const Eigen::Index begin = blocks[static_cast<std::size_t>(b)].first;
    const Eigen::Index rows = blocks[static_cast<std::size_t>(b)].second - begin;
    const Eigen::MatrixXd Xb = X.middleRows(begin, rows);
    const bool block_has_missing = Xb.hasNaN();
    std::vector<char> row_has_missing;
    if (block_has_missing) {
      row_has_missing.resize(static_cast<std::size_t>(rows));
      for (Eigen::Index j = 0; j < rows; ++j) row_has_missing[static_cast<std::size_t>(j)] = Xb.row(j).hasNaN() ? 1 : 0;
    }
    Eigen::MatrixXd Zb;
    if (whitener != nullptr) Zb = whitener->transform(Xb);
    for (std::size_t s = first; s < last; ++s) {
      const Stage& stage = stages[s];
      const Eigen::VectorXi ids = whitener != nullptr ? detail::assign_stage_partitions_whitened(stage, Zb)
                                                      : detail::assign_stage_partitions(stage, Xb);
      Eigen::MatrixXd design_copy;
      if (use_design_copy) {
        const auto it = raw_t.find(stage.partitioners.front()->shared_whitener().get());
        const Eigen::VectorXd& all_t = it == raw_t.end() ? no_t : it->second;
        const Eigen::Index n_t = config_.use_t_feature ? Xb.rows() : 0;
        design_copy = detail::stage_design(stage, Xb, all_t.segment(config_.use_t_feature ? begin : 0, n_t),
                                           config_.use_coop_weights, config_.use_t_feature);
      }
      const Eigen::MatrixXd& D = use_design_copy ? design_copy : Xb;
      // Rows with missing entries read each as the model's fill (the partition's training mean),
      // or, for a model fitted without missing values, as the column's training centre.
      Eigen::VectorXd centre_fill;
      if (block_has_missing) {
        centre_fill = detail::design_centre_fill(stage.partitioners.front()->whitener(), stage.coop_weights);
      }
      for (Eigen::Index j = 0; j < rows; ++j) {
        // A combination of partitions no training row had has no model: no contribution.
        const RidgeModel* model = index[s - first].find(ids[j]);
        if (model == nullptr || model->fallback) continue;
        const double contribution = block_has_missing && row_has_missing[static_cast<std::size_t>(j)]
                                        ? detail::filled_contribution(D, j, *model, centre_fill)
                                        : detail::local_contribution(D, j, *model);
        F[begin + j] += config_.learning_rate * contribution;
      }
    }
  });
}

void TessalBase::check_prediction_finite(const quarn::MatrixView& X, const Eigen::VectorXd& F) {
  // A row without infinity whose score is not finite overflowed in a local model (values far
  // outside what the model was fitted on): an error, never a silent inf or NaN. A missing (NaN)
  // entry reads as a fill value, so it gives a finite score; a row holding infinity keeps its
  // written routing and non-finite score.
  for (Eigen::Index j = 0; j < X.rows(); ++j) {
    if (!std::isfinite(F[j]) && !(X.row(j).array().abs() == std::numeric_limits<double>::infinity()).any()) {
      throw std::invalid_argument("the prediction overflowed: row " + std::to_string(j) +
                                  " is finite but its score is not; its values are far outside the training "
                                  "data, rescale them");
    }
  }
}

namespace {

void check_stage_index(int stage_idx, int n_stages) {
  if (stage_idx < 0 || stage_idx >= n_stages) throw std::out_of_range("stage_idx out of range");
}

/// Training rows of the fit (every partitioner keeps one id per row); 0 without stages.
Eigen::Index n_training_rows(const std::vector<Stage>& stages) {
  return stages.empty() ? 0 : stages.front().partitioners.front()->compact_partition_ids().size();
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
  const Eigen::VectorXi ids = detail::stage_training_ids(stage, 0, n_training_rows(stages_));
  return std::vector<int>(ids.data(), ids.data() + ids.size());
}

std::vector<int> TessalBase::apply_stage(int stage_idx, const Eigen::MatrixXd& X) const {
  check_stage_index(stage_idx, n_stages());
  quarn::check_n_columns(X, n_features_);
  const Eigen::VectorXi ids = detail::assign_stage_partitions(stages_[stage_idx], X);
  return std::vector<int>(ids.data(), ids.data() + ids.size());
}

namespace {

/// Rows [begin, begin + rows) of the training rows' local slopes: the sum over stages of
/// learning_rate * (coef_j * w_j) of each row's training partition, read from the stored ids
/// (`index[s]` indexes stage s's models). Rows of fallback partitions add nothing: their slope is
/// 0, and adding +0.0 leaves a sum that started at +0.0 unchanged.
Eigen::MatrixXd training_slopes_block(const std::vector<Stage>& stages, const std::vector<ModelIndex>& index,
                                      double learning_rate, Eigen::Index d, Eigen::Index begin, Eigen::Index rows) {
  Eigen::MatrixXd slopes = Eigen::MatrixXd::Zero(rows, d);
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const Stage& stage = stages[s];
    const Eigen::VectorXi ids = detail::stage_training_ids(stage, begin, rows);
    const bool scaled = stage.coop_weights.size() > 0;
    for (Eigen::Index i = 0; i < rows; ++i) {
      const RidgeModel* model = index[s].find(ids[i]);
      if (model == nullptr || model->fallback) continue;
      for (Eigen::Index j = 0; j < d; ++j) {
        double v = model->coef[j];
        if (scaled) v *= stage.coop_weights[j];
        slopes(i, j) += learning_rate * v;
      }
    }
  }
  return slopes;
}

}  // namespace

Eigen::MatrixXd TessalBase::training_local_slopes() const {
  if (stages_.empty()) return Eigen::MatrixXd::Zero(0, n_features_);
  return training_slopes_block(stages_, index_models(stages_), config_.learning_rate, n_features_, 0,
                               n_training_rows(stages_));
}

Eigen::VectorXd TessalBase::training_attribution(const quarn::MatrixView& X, const Eigen::VectorXd& means,
                                                 const Eigen::VectorXd* weights) const {
  const Eigen::Index d = n_features_;
  quarn::check_n_columns(X, d);
  if (means.size() != d) throw std::invalid_argument("means must have one entry per feature");
  const Eigen::Index n = X.rows();
  if (!stages_.empty() && n_training_rows(stages_) != n) {
    throw std::invalid_argument("X must be the training matrix");
  }
  if (weights != nullptr && weights->size() != n) throw std::invalid_argument("weights must have one entry per row");
  // Sums of |(x_ij - mean_j) * slope_ij| down each column, in row order, block by block: the
  // slopes of a block are all this ever holds, never an n x d matrix.
  const std::vector<ModelIndex> index = index_models(stages_);
  Eigen::VectorXd sums = Eigen::VectorXd::Zero(d);
  for (Eigen::Index begin = 0; begin < n; begin += kPredictBlockRows) {
    const Eigen::Index rows = std::min(kPredictBlockRows, n - begin);
    const Eigen::MatrixXd slopes = training_slopes_block(stages_, index, config_.learning_rate, d, begin, rows);
    for (Eigen::Index i = 0; i < rows; ++i) {
      for (Eigen::Index j = 0; j < d; ++j) {
        // A missing entry is read at the column's mean: it moves the score by nothing.
        if (std::isnan(X(begin + i, j))) continue;
        const double a = std::abs((X(begin + i, j) - means[j]) * slopes(i, j));
        sums[j] += weights != nullptr ? (*weights)[begin + i] * a : a;  // a unit weight keeps a's bits
      }
    }
  }
  // The sum of n unit weights is n exactly, so unit weights give the unweighted mean's bits.
  return sums / (weights != nullptr ? weights->sum() : static_cast<double>(n));
}

}  // namespace tessal
