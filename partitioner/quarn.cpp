// QUARN: construction, fit, refit, refit_with_target, apply and to_z.
//
// The training data a tree is grown on (whitened matrix, codes, split values, synthetic target) is
// an immutable PreparedData held by shared pointer: a stand-alone fit prepares its own, a boosted
// fit prepares one for all its partitioners, and copies share it. What a partitioner owns is its
// tree, the training ids and the expander made from them. The ids are narrowed to their compact
// form as a fit commits them (grow): a boosted model keeps one such vector per partitioner and
// round for its whole life, so the int vector the tree returns lives only until then.
//
// fit, fit_prepared, refit and refit_with_target give the strong exception guarantee: the new tree
// and ids are computed into locals and committed with non-throwing moves only after every step has
// succeeded. The expander is no longer prepared by a fit: it is made on first use, by expansion/,
// into the slot this file keeps per grown tree.
#include "partitioner/quarn.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/targets.hpp"

namespace quarn {

/// The expander of one grown tree, made on first use: a boosted fit never expands, so it never
/// pays for it. Shared by the copies of a partitioner (they have the same tree and data).
struct QUARN::ExpanderSlot {
  std::mutex mutex;                           ///< serialises the first preparation
  std::shared_ptr<const Expander> expander;   ///< null until made; never changed afterwards
};

namespace {

/// Stand-ins returned by the accessors of a partitioner without training data.
const Eigen::MatrixXd kNoMatrix;
const Eigen::VectorXd kNoVector;
const CodeMatrix kNoCodes;
const FeatureLayout kNoFeatures;
const Binner kNoBinner;
const Whitener kNoWhitener;

}  // namespace

QUARN::QUARN(QUARNConfig config) : config_(std::move(config)) {}

QUARN QUARN::from_fitted_parts(QUARNConfig config, std::shared_ptr<const Whitener> whitener, PartitionTree tree,
                               PartitionIds partition_ids) {
  if (!whitener) throw std::invalid_argument("a fitted partitioner needs a whitener");
  QUARN q(std::move(config));
  q.n_features_ = static_cast<std::int32_t>(whitener->center.size());
  q.whitener_ = std::move(whitener);
  q.tree_ = std::move(tree);
  q.partition_ids_ = std::move(partition_ids);
  q.fitted_ = true;
  return q;
}

QUARN& QUARN::fit(const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y,
                  std::optional<std::vector<std::string>> /*feature_types: accepted, ignored*/) {
  if (X.rows() < 2) throw std::invalid_argument("Need at least 2 samples");
  if (X.cols() < 1) throw std::invalid_argument("Need at least 1 feature");
  check_no_infinity(X, "X");  // NaN marks a missing entry
  if (y) {
    check_length_matches_rows(y->size(), X.rows(), "y");
    check_finite(*y, "y");
  }
  // A stand-alone partitioner keeps the raw rows: reduction returns them, augmentation appends to them.
  return fit_prepared(prepare_training_data(X, config_, KeptRows::RawAndWhitened), y);
}

namespace {

void check_prepared(const std::shared_ptr<const PreparedData>& data, const QUARNConfig& config) {
  if (!data) throw std::invalid_argument("no prepared data");
  if (!data->matches(config)) {
    throw std::invalid_argument("prepared data was made for another whitening, bin count or target");
  }
}

}  // namespace

QUARN& QUARN::fit_prepared(std::shared_ptr<const PreparedData> data, const std::optional<Eigen::VectorXd>& y,
                           ThreadPool* pool, const std::vector<std::int32_t>* rows) {
  check_prepared(data, config_);
  if (y) {
    check_length_matches_rows(y->size(), data->n_rows(), "y");
    check_finite(*y, "y");
  }
  const bool blend = y.has_value() && config_.y_weight > 0.0f;
  if (!blend) return fit_prepared_to_target(data, data->target, pool, rows);
  return fit_prepared_to_target(data, blend_target(data->target, *y, static_cast<double>(config_.y_weight)), pool,
                                rows);
}

QUARN& QUARN::fit_prepared_to_target(std::shared_ptr<const PreparedData> data, const Eigen::VectorXd& target,
                                     ThreadPool* pool, const std::vector<std::int32_t>* rows) {
  check_prepared(data, config_);
  check_length_matches_rows(target.size(), data->n_rows(), "target");
  check_finite(target, "target");
  QUARN next(config_);
  next.data_ = std::move(data);
  next.whitener_ = next.data_->whitener;
  next.n_features_ = static_cast<std::int32_t>(next.data_->n_features());
  next.grow(target, pool, rows);
  next.fitted_ = true;
  *this = std::move(next);  // commit
  return *this;
}

void QUARN::grow(const Eigen::VectorXd& target, ThreadPool* pool, const std::vector<std::int32_t>* rows) {
  PartitionTree tree;
  // Rows are routed by their codes and flags, exactly as the whitened values would route them,
  // so the tree needs no whitened matrix. The prepared data's checks hold for every tree.
  GrowFacts facts;
  facts.codes_have_missing = data_->codes_have_missing;
  facts.every_weight_positive = data_->every_weight_positive;
  facts.shards = data_->shards.get();
  facts.root_counted = data_->n_counted_total;
  GrowInputs inputs = data_->grow_inputs(target, config_);
  inputs.pool = pool;
  inputs.facts = &facts;
  inputs.rows = rows;
  Eigen::VectorXi ids = tree.build(inputs);
  PartitionIds compact(ids);
  auto slot = std::make_shared<ExpanderSlot>();
  // Commit (non-throwing moves and copies).
  tree_ = std::move(tree);
  partition_ids_ = std::move(compact);
  expander_ = std::move(slot);
}

QUARN& QUARN::refit(std::optional<Eigen::VectorXd> y) { return refit(y, nullptr); }

QUARN& QUARN::refit(const std::optional<Eigen::VectorXd>& y, ThreadPool* pool,
                    const std::vector<std::int32_t>* rows) {
  if (!fitted_) throw std::runtime_error("QUARN::refit() called before fit()");
  if (!data_) throw std::runtime_error("QUARN training data not stored");
  if (y) {
    check_length_matches_rows(y->size(), data_->n_rows(), "y");
    check_finite(*y, "y");
  }
  const bool blend = y.has_value() && config_.y_weight > 0.0f;
  grow(blend ? blend_target(data_->target, *y, static_cast<double>(config_.y_weight)) : data_->target, pool, rows);
  return *this;
}

QUARN& QUARN::refit_with_target(const Eigen::VectorXd& target) { return refit_with_target(target, nullptr); }

QUARN& QUARN::refit_with_target(const Eigen::VectorXd& target, ThreadPool* pool,
                                const std::vector<std::int32_t>* rows) {
  if (!fitted_) throw std::runtime_error("QUARN::refit_with_target() called before fit()");
  if (!data_) throw std::runtime_error("QUARN training data not stored");
  check_length_matches_rows(target.size(), data_->n_rows(), "target");
  check_finite(target, "target");
  grow(target, pool, rows);
  return *this;
}

void QUARN::release_training_data() noexcept {
  data_.reset();
  expander_.reset();
}

Eigen::VectorXi QUARN::apply(const Eigen::MatrixXd& X) const {
  if (!fitted_) throw std::runtime_error("QUARN not fitted");
  check_n_columns(X, n_features_);
  return tree_.apply(whitener_->transform(X));
}

Eigen::MatrixXd QUARN::to_z(const Eigen::MatrixXd& X) const {
  if (!fitted_) throw std::runtime_error("QUARN not fitted");
  check_n_columns(X, n_features_);
  return whitener_->transform(X);
}

const Eigen::MatrixXd& QUARN::X_z() const { return data_ ? data_->X_z : kNoMatrix; }
const Eigen::MatrixXd& QUARN::X() const { return data_ ? data_->X : kNoMatrix; }
const Eigen::VectorXd& QUARN::target() const { return data_ ? data_->target : kNoVector; }
const Whitener& QUARN::whitener() const { return whitener_ ? *whitener_ : kNoWhitener; }
const Binner& QUARN::binner() const { return data_ ? data_->binner : kNoBinner; }
const CodeMatrix& QUARN::codes() const { return data_ ? data_->codes : kNoCodes; }
const FeatureLayout& QUARN::features() const { return data_ ? data_->features : kNoFeatures; }

const Expander* QUARN::cached_expander(const std::function<std::shared_ptr<const Expander>()>& make) const {
  if (!fitted_ || !data_ || !expander_ || !data_->keeps_whitened_rows()) return nullptr;
  ExpanderSlot& slot = *expander_;
  // The first caller makes the expander while the others wait; a failed make leaves the slot empty
  // and the next call tries again. Once made the expander is only read, so the pointer stays valid
  // for as long as this partitioner keeps the slot.
  const std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.expander) slot.expander = make();
  return slot.expander.get();
}

const Eigen::MatrixXd& QUARN::complete_X_z(Eigen::MatrixXd& storage) const {
  if (!data_ || !has_missing(data_->X_z)) return X_z();
  storage = fill_missing_by_group(data_->X_z, partition_ids_.to_vector());
  return storage;
}

void QUARN::require_training_data() const {
  if (!fitted_) throw std::runtime_error("QUARN not fitted");
  if (!data_ || !data_->keeps_raw_rows()) throw std::runtime_error("QUARN training data not stored");
}

}  // namespace quarn
