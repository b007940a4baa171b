// Expansion of a fitted partitioner, and the QUARN members that forward to it.
#include "expansion/quarn_expand.hpp"

#include <cstddef>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "reduction/budgets.hpp"

namespace quarn {

namespace {

std::vector<int> all_columns(Eigen::Index d) {
  std::vector<int> cols(static_cast<std::size_t>(d));
  std::iota(cols.begin(), cols.end(), 0);
  return cols;
}

/// Stand-in returned for a partitioner without whitened training rows.
const Expander kNoExpander;

}  // namespace

GenerationStrategy parse_generation_strategy(const std::string& text) {
  if (text == "epanechnikov" || text == "Epanechnikov") return GenerationStrategy::Epanechnikov;
  if (text == "multivariate_kde" || text == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
  if (text == "bootstrap" || text == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
  if (text == "copula" || text == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
  if (text == "auto" || text == "Auto") return GenerationStrategy::Auto;
  throw std::invalid_argument("Unknown generation strategy: " + text);
}

const Expander& partition_expander(const QUARN& q) {
  // Every column is drawn as continuous; each partition resolves Auto by its own size and width.
  // prepare has the strong guarantee, so a failure leaves nothing behind in the cache.
  const Expander* cached = q.cached_expander([&q] {
    auto made = std::make_shared<Expander>();
    Eigen::MatrixXd storage;
    made->prepare(q.complete_X_z(storage), q.partition_ids(), all_columns(q.X_z().cols()), {},
                  GenerationStrategy::Auto, q.config().generation_strategy, q.config().n_threads);
    return std::shared_ptr<const Expander>(std::move(made));
  });
  return cached != nullptr ? *cached : kNoExpander;
}

Eigen::MatrixXd generate_rows(const QUARN& q, int n, bool variance_weighted) {
  q.require_training_data();
  // Spreads and generation parameters are those of the completed rows (complete_X_z), so the
  // generated rows are complete: expansion never produces a missing entry.
  Eigen::MatrixXd storage;
  const Eigen::VectorXi budgets = compute_budgets(q.partition_ids(), n, 0, variance_weighted, q.complete_X_z(storage));
  const Eigen::MatrixXd Z = partition_expander(q).generate(budgets, q.config().random_state);
  return q.whitener().inverse_transform(Z);
}

Eigen::MatrixXd augment_rows(const QUARN& q, int n, bool variance_weighted) {
  const Eigen::MatrixXd E = generate_rows(q, n, variance_weighted);
  const Eigen::MatrixXd& X_train = q.X();
  Eigen::MatrixXd out(X_train.rows() + E.rows(), X_train.cols());
  out.topRows(X_train.rows()) = X_train;
  out.bottomRows(E.rows()) = E;
  return out;
}

GenerationStrategy QUARN::parse_generation_strategy(const std::string& text) {
  return quarn::parse_generation_strategy(text);
}

const Expander& QUARN::expander() const { return partition_expander(*this); }

// bandwidth, strategy, flag and random_state are accepted for interface compatibility and not
// read: generation uses the per-partition strategies fixed at fit time and config().random_state,
// so a fitted partitioner always expands the same way.
Eigen::MatrixXd QUARN::expand(int n, bool variance_weighted, std::optional<float> /*bandwidth*/,
                              const std::string& /*strategy*/, bool /*flag*/,
                              std::optional<int> /*random_state*/) const {
  return generate_rows(*this, n, variance_weighted);
}

Eigen::MatrixXd QUARN::augment(int n, bool variance_weighted, std::optional<int> /*random_state*/) const {
  return augment_rows(*this, n, variance_weighted);
}

}  // namespace quarn
