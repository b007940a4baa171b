// Synthetic row generation from the prepared per-partition models.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "expansion/expander.hpp"
#include "parallel/interruption.hpp"
#include "parallel/random.hpp"

namespace quarn {

namespace {

/// Epanechnikov rule: a random partition row plus per-feature kernel noise of scale std * bandwidth.
/// The noise is drawn from the Epanechnikov density 3/4 (1 - x^2) on [-1, 1] by the three-uniform
/// rule (L. Devroye, "Non-Uniform Random Variate Generation", 1986; B. W. Silverman, "Density
/// Estimation for Statistics and Data Analysis", 1986, p. 143): of three independent U(-1, 1), take
/// the second when the third is the largest in absolute value, else the third.
void draw_epanechnikov(const PartitionKDEParams& P, Pcg64& g, Eigen::MatrixXd& G) {
  const Eigen::Index d = G.cols();
  for (Eigen::Index r = 0; r < G.rows(); ++r) {
    const std::int32_t k = uniform_int(g, 0, P.n_samples - 1);
    for (Eigen::Index j = 0; j < d; ++j) {
      const double a = P.feature_std[static_cast<std::size_t>(j)] * P.bandwidth;
      const double e1 = uniform_symmetric(g);
      const double e2 = uniform_symmetric(g);
      const double e3 = uniform_symmetric(g);
      const double A = std::abs(a * e3);
      const double E = (A >= std::abs(a * e2) && A >= std::abs(a * e1)) ? a * e2 : a * e3;
      G(r, j) = P.points(k, j) + E;
    }
  }
}

/// Gaussian kernel: a random partition row plus L z.
void draw_multivariate_kde(const PartitionKDEParams& P, Pcg64& g, NormalSampler& ns, Eigen::MatrixXd& G) {
  const Eigen::Index d = G.cols();
  Eigen::VectorXd z(d);
  Eigen::VectorXd y(d);
  for (Eigen::Index r = 0; r < G.rows(); ++r) {
    const std::int32_t k = uniform_int(g, 0, P.n_samples - 1);
    for (Eigen::Index j = 0; j < d; ++j) z(j) = normal(ns, g);
    y.setZero();
    y.noalias() += P.kde_factor * z;  // same as assignment (Eigen zeroes then accumulates), no resize path
    for (Eigen::Index j = 0; j < d; ++j) G(r, j) = P.points(k, j) + y(j);
  }
}

/// A random partition row plus 0.1-std Gaussian noise per feature.
void draw_bootstrap(const PartitionKDEParams& P, Pcg64& g, NormalSampler& ns, Eigen::MatrixXd& G) {
  const Eigen::Index d = G.cols();
  for (Eigen::Index r = 0; r < G.rows(); ++r) {
    const std::int32_t k = uniform_int(g, 0, P.n_samples - 1);
    for (Eigen::Index j = 0; j < d; ++j) {
      const double z = normal(ns, g);
      G(r, j) = (z * 0.1) * P.feature_std[static_cast<std::size_t>(j)] + P.points(k, j);
    }
  }
}

/// Gaussian copula over the empirical marginal quantile functions.
void draw_copula(const PartitionKDEParams& P, Pcg64& g, NormalSampler& ns, Eigen::MatrixXd& G) {
  const Eigen::Index d = G.cols();
  Eigen::VectorXd z(d);
  Eigen::VectorXd v(d);
  for (Eigen::Index r = 0; r < G.rows(); ++r) {
    for (Eigen::Index j = 0; j < d; ++j) z(j) = normal(ns, g);
    v.setZero();
    v.noalias() += P.copula_factor * z;
    for (Eigen::Index j = 0; j < d; ++j) {
      const std::vector<double>& q = P.quantile_probs[static_cast<std::size_t>(j)];
      const std::vector<double>& w = P.quantile_values[static_cast<std::size_t>(j)];
      double u = 0.5 * (std::erf(v(j) / 1.4142135623730951) + 1.0);
      u = std::max(u, 1e-6);
      u = std::min(u, 0.999999);
      const auto m = static_cast<std::size_t>(std::lower_bound(q.begin(), q.end(), u) - q.begin());
      double value;
      if (m == 0) {
        value = w.front();
      } else if (m >= w.size()) {
        value = w.back();
      } else {
        const double f = (u - q[m - 1]) / (q[m] - q[m - 1] + 1e-15);
        value = f * (w[m] - w[m - 1]) + w[m - 1];
      }
      G(r, j) = value;
    }
  }
}

}  // namespace

Eigen::MatrixXd Expander::generate(const Eigen::VectorXi& budgets, int seed) const {
  if (!fitted_) throw std::runtime_error("Expander not fitted");

  // Budget contract, checked before anything is allocated.
  if (static_cast<std::size_t>(budgets.size()) > params_.size()) {
    throw std::invalid_argument("budgets has " + std::to_string(budgets.size()) + " entries but the expander has " +
                                std::to_string(params_.size()) + " partitions");
  }
  std::int64_t total64 = 0;
  for (Eigen::Index i = 0; i < budgets.size(); ++i) {
    if (budgets(i) < 0) throw std::invalid_argument("budgets must be non-negative");
    total64 += budgets(i);
  }
  if (total64 > INT32_MAX) throw std::invalid_argument("budgets total exceeds the 32-bit range");
  const auto total = static_cast<Eigen::Index>(total64);

  Eigen::MatrixXd result = Eigen::MatrixXd::Zero(total, n_features_);
  const auto s = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
  Eigen::Index out = 0;

  for (Eigen::Index i = 0; i < budgets.size(); ++i) {
    interruption_point();
    const int b = budgets(i);
    if (b <= 0) continue;
    const PartitionKDEParams& P = params_[static_cast<std::size_t>(i)];
    if (P.n_samples <= 0) {  // no rows: the block stays 0.0
      out += b;
      continue;
    }
    Pcg64 g(s + static_cast<std::uint64_t>(i) * 0x5851F42D4C957F2DULL);
    NormalSampler ns;
    const auto d = static_cast<Eigen::Index>(P.feature_std.size());
    Eigen::MatrixXd G(b, d);

    switch (P.strategy) {
      case GenerationStrategy::MultivariateKDE:
        if (P.kde_factor.rows() >= 1) draw_multivariate_kde(P, g, ns, G);
        else draw_epanechnikov(P, g, G);
        break;
      case GenerationStrategy::BootstrapNoise:
        draw_bootstrap(P, g, ns, G);
        break;
      case GenerationStrategy::UnivariateCopula:
        if (!P.quantile_probs.empty()) draw_copula(P, g, ns, G);
        else draw_epanechnikov(P, g, G);
        break;
      default:
        draw_epanechnikov(P, g, G);
        break;
    }

    // Continuous scatter (a record kept from an earlier prepare may be narrower or wider).
    const Eigen::Index n_scatter = std::min<Eigen::Index>(d, n_continuous_);
    for (Eigen::Index c = 0; c < n_scatter; ++c) {
      const Eigen::Index col = continuous_idx_[static_cast<std::size_t>(c)];
      for (Eigen::Index r = 0; r < b; ++r) result(out + r, col) = G(r, c);
    }

    // Categorical draws on the same generator: features outer, rows inner.
    const std::size_t n_cat = std::min(categorical_idx_.size(), P.category_freqs.size());
    for (std::size_t c = 0; c < n_cat; ++c) {
      const auto& freqs = P.category_freqs[c];
      if (freqs.empty()) continue;
      const Eigen::Index col = categorical_idx_[c];
      for (Eigen::Index r = 0; r < b; ++r) {
        const double u = uniform01(g);
        double running = 0.0;
        std::int32_t value = freqs.back().first;
        for (const auto& [v, prob] : freqs) {
          running += prob;
          if (running >= u) {
            value = v;
            break;
          }
        }
        result(out + r, col) = static_cast<double>(value);
      }
    }
    out += b;
  }
  return result;
}

}  // namespace quarn
