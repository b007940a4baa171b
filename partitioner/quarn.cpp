// QUARN: construction, fit, refit, refit_with_target, apply and to_z.
//
// fit, refit and refit_with_target give the strong exception guarantee: all new state is computed
// into locals (a fresh QUARN for fit; a fresh tree, id vector and expander for the refits) and
// committed with non-throwing moves only after every step, including the expander's preparation,
// has succeeded.
#include "partitioner/quarn.hpp"

#include <numeric>
#include <stdexcept>
#include <utility>

#include "partitioner/checks.hpp"
#include "partitioner/targets.hpp"

namespace quarn {

namespace {

std::vector<int> all_columns(Eigen::Index d) {
  std::vector<int> cols(static_cast<std::size_t>(d));
  std::iota(cols.begin(), cols.end(), 0);
  return cols;
}

/// Tree and expander regrown on `target` over the stored whitened data; nothing is committed.
struct Regrown {
  PartitionTree tree;
  Eigen::VectorXi ids;
  Expander expander;
};

Regrown regrow(const QUARNConfig& config, const Eigen::MatrixXd& X_z, const CodeMatrix& codes,
               const std::vector<std::int32_t>& continuous, const std::vector<std::int32_t>& binary,
               const Eigen::VectorXd& target) {
  Regrown out;
  out.ids = out.tree.build(X_z, codes, continuous, binary, target, config);
  out.expander.prepare(X_z, out.ids, all_columns(X_z.cols()), {}, GenerationStrategy::Auto,
                       config.generation_strategy, config.n_threads);
  return out;
}

}  // namespace

QUARN::QUARN(QUARNConfig config) : config_(std::move(config)) {}

QUARN& QUARN::fit(const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y,
                  std::optional<std::vector<std::string>> /*feature_types: accepted, ignored*/) {
  const auto n = static_cast<std::int32_t>(X.rows());
  const auto d = static_cast<std::int32_t>(X.cols());
  if (n < 2) throw std::invalid_argument("Need at least 2 samples");
  if (d < 1) throw std::invalid_argument("Need at least 1 feature");
  check_finite(X, "X");
  if (y) {
    check_length_matches_rows(y->size(), X.rows(), "y");
    check_finite(*y, "y");
  }

  QUARN next(config_);
  const QUARNConfig& cfg = next.config_;

  // 2-4. Raw copy and whitening.
  next.X_ = X;
  next.whitener_.fit(X, std::vector<bool>(static_cast<std::size_t>(d), false),
                     static_cast<WhiteningMode>(cfg.whitening_mode));
  next.X_z_ = next.whitener_.transform(X);

  // 5-6. Column classification, then the binner of the continuous columns. A binner fits every
  // column independently, so the binner of the continuous columns alone has exactly the edges the
  // classifying binner found for them: take them over instead of sorting every column a second
  // time (binning dominates the cost of a fit).
  Binner classifier;
  const std::vector<bool> two_valued = classifier.fit(next.X_z_, cfg.n_bins);
  for (std::int32_t j = 0; j < d; ++j) {
    (two_valued[static_cast<std::size_t>(j)] ? next.binary_features_ : next.continuous_features_).push_back(j);
  }
  if (!next.continuous_features_.empty()) {
    const std::size_t n_cont = next.continuous_features_.size();
    Eigen::MatrixXd Xc(n, static_cast<Eigen::Index>(n_cont));
    next.binner_.n_bins = classifier.n_bins;
    next.binner_.edges.resize(n_cont);
    next.binner_.is_binary.assign(n_cont, false);
    for (std::size_t c = 0; c < n_cont; ++c) {
      const auto j = static_cast<std::size_t>(next.continuous_features_[c]);
      Xc.col(static_cast<Eigen::Index>(c)) = next.X_z_.col(static_cast<Eigen::Index>(j));
      next.binner_.edges[c] = std::move(classifier.edges[j]);
    }
    next.binner_.fitted = true;
    next.codes_ = next.binner_.transform(Xc);
  } else {
    next.codes_ = CodeMatrix(n, 0);
  }

  // 7. Synthetic target.
  switch (cfg.target_mode) {
    case TargetA:
      next.target_ = compute_a_target(next.X_z_);
      break;
    case TargetSum:
      next.target_ = compute_sum_target(next.X_z_);
      break;
    default:
      next.target_ = d <= 50 ? compute_pairwise_target(next.X_z_) : compute_sum_target(next.X_z_);
      break;
  }

  // 8-10. Optional blending, tree, expander.
  const bool blend = y.has_value() && cfg.y_weight > 0.0f;
  Regrown grown = blend ? regrow(cfg, next.X_z_, next.codes_, next.continuous_features_, next.binary_features_,
                                 blend_target(next.target_, *y, static_cast<double>(cfg.y_weight)))
                        : regrow(cfg, next.X_z_, next.codes_, next.continuous_features_, next.binary_features_,
                                 next.target_);
  next.tree_ = std::move(grown.tree);
  next.partition_ids_ = std::move(grown.ids);
  next.expander_ = std::move(grown.expander);
  next.fitted_ = true;

  // Commit.
  *this = std::move(next);
  return *this;
}

QUARN& QUARN::refit(std::optional<Eigen::VectorXd> y) {
  if (!fitted_) throw std::runtime_error("QUARN::refit() called before fit()");
  if (y) {
    check_length_matches_rows(y->size(), X_z_.rows(), "y");
    check_finite(*y, "y");
  }
  const bool blend = y.has_value() && config_.y_weight > 0.0f;
  Regrown grown = blend ? regrow(config_, X_z_, codes_, continuous_features_, binary_features_,
                                 blend_target(target_, *y, static_cast<double>(config_.y_weight)))
                        : regrow(config_, X_z_, codes_, continuous_features_, binary_features_, target_);
  tree_ = std::move(grown.tree);
  partition_ids_ = std::move(grown.ids);
  expander_ = std::move(grown.expander);
  return *this;
}

QUARN& QUARN::refit_with_target(const Eigen::VectorXd& target) {
  if (!fitted_) throw std::runtime_error("QUARN::refit_with_target() called before fit()");
  check_length_matches_rows(target.size(), X_z_.rows(), "target");
  check_finite(target, "target");
  Regrown grown = regrow(config_, X_z_, codes_, continuous_features_, binary_features_, target);
  tree_ = std::move(grown.tree);
  partition_ids_ = std::move(grown.ids);
  expander_ = std::move(grown.expander);
  return *this;
}

Eigen::VectorXi QUARN::apply(const Eigen::MatrixXd& X) const {
  if (!fitted_) throw std::runtime_error("QUARN not fitted");
  check_n_columns(X, X_z_.cols());
  return tree_.apply(whitener_.transform(X));
}

Eigen::MatrixXd QUARN::to_z(const Eigen::MatrixXd& X) const {
  if (!fitted_) throw std::runtime_error("QUARN not fitted");
  check_n_columns(X, X_z_.cols());
  return whitener_.transform(X);
}

void QUARN::require_training_data() const {
  if (!fitted_) throw std::runtime_error("QUARN not fitted");
  if (X_z_.rows() != partition_ids_.size() || X_.rows() != partition_ids_.size()) {
    throw std::runtime_error("QUARN training data not stored");
  }
}

}  // namespace quarn
