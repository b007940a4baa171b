// Expansion members of QUARN.
#include <stdexcept>
#include <string>

#include "partitioner/quarn.hpp"
#include "reduction/budgets.hpp"

namespace quarn {

GenerationStrategy QUARN::parse_generation_strategy(const std::string& text) {
  if (text == "epanechnikov" || text == "Epanechnikov") return GenerationStrategy::Epanechnikov;
  if (text == "multivariate_kde" || text == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
  if (text == "bootstrap" || text == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
  if (text == "copula" || text == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
  if (text == "auto" || text == "Auto") return GenerationStrategy::Auto;
  throw std::invalid_argument("Unknown generation strategy: " + text);
}

// bandwidth, strategy, flag and random_state are accepted for interface compatibility and not
// read: generation uses the per-partition strategies fixed at fit time and config_.random_state,
// so a fitted partitioner always expands the same way.
Eigen::MatrixXd QUARN::expand(int n, bool variance_weighted, std::optional<float> /*bandwidth*/,
                              const std::string& /*strategy*/, bool /*flag*/,
                              std::optional<int> /*random_state*/) const {
  require_training_data();
  // Spreads and generation parameters are those of the completed rows (complete_X_z), so the
  // generated rows are complete: expansion never produces a missing entry.
  Eigen::MatrixXd storage;
  const Eigen::VectorXi budgets = compute_budgets(partition_ids(), n, 0, variance_weighted, complete_X_z(storage));
  const Eigen::MatrixXd Z = expander().generate(budgets, config_.random_state);
  return whitener_->inverse_transform(Z);
}

Eigen::MatrixXd QUARN::augment(int n, bool variance_weighted, std::optional<int> random_state) const {
  const Eigen::MatrixXd E = expand(n, variance_weighted, std::nullopt, "auto", false, random_state);
  const Eigen::MatrixXd& X_train = X();
  Eigen::MatrixXd out(X_train.rows() + E.rows(), X_train.cols());
  out.topRows(X_train.rows()) = X_train;
  out.bottomRows(E.rows()) = E;
  return out;
}

}  // namespace quarn
