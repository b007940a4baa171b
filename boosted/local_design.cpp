// The design of the local models: comparison, the t feature, missing entries and their fills.
#include "boosted/local_design.hpp"

#include <cstring>

namespace tessal {

bool same_design(const DesignStats& a, const DesignStats& b) {
  const auto same = [](const void* u, const void* v, std::size_t bytes) { return std::memcmp(u, v, bytes) == 0; };
  return a.coop_weights.size() == b.coop_weights.size() &&
         (a.coop_weights.size() == 0 ||
          same(a.coop_weights.data(), b.coop_weights.data(), static_cast<std::size_t>(a.coop_weights.size()) * sizeof(double))) &&
         same(&a.t_mean, &b.t_mean, sizeof(double)) && same(&a.t_std, &b.t_std, sizeof(double));
}

namespace detail {

Eigen::VectorXd raw_t_feature(const Eigen::MatrixXd& Z) {
  if (Z.hasNaN()) return raw_t_feature(centred_missing(Z));
  const Eigen::VectorXd s = Z.rowwise().sum();
  const Eigen::VectorXd q = Z.rowwise().squaredNorm();
  return s.array().square().matrix() - q;
}

Eigen::MatrixXd centred_missing(Eigen::MatrixXd Z) {
  // In place on the caller's matrix when it passes a temporary: no second n x d copy.
  for (double& z : Z.reshaped()) {
    if (std::isnan(z)) z = 0.0;
  }
  return Z;
}

Eigen::VectorXd design_centre_fill(const quarn::Whitener& whitener, const Eigen::VectorXd& coop_weights) {
  Eigen::VectorXd fill = Eigen::Map<const Eigen::VectorXd>(whitener.center.data(),
                                                          static_cast<Eigen::Index>(whitener.center.size()));
  const Eigen::Index n_weighted = std::min<Eigen::Index>(fill.size(), coop_weights.size());
  for (Eigen::Index c = 0; c < n_weighted; ++c) fill[c] *= coop_weights[c];
  return fill;
}

}  // namespace detail
}  // namespace tessal
