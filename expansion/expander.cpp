// Expander preparation: per-partition generation parameters in z space.
#include "expansion/expander.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <utility>
#include <vector>

#include "parallel/thread_pool.hpp"
#include "reduction/column_means.hpp"

namespace quarn {

namespace {

/// Symmetric eigen-decomposition, eigenvalues floored at 1e-6, rebuilt and Cholesky-factorised.
/// Returns true and the lower factor (zeros above the diagonal) on success.
bool floored_cholesky(const Eigen::MatrixXd& A, Eigen::MatrixXd& L) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(A);
  Eigen::VectorXd vals = eig.eigenvalues();
  for (Eigen::Index i = 0; i < vals.size(); ++i) {
    if (!(vals(i) >= 1e-6)) vals(i) = 1e-6;  // values below 1e-6 become 1e-6
  }
  const Eigen::MatrixXd& V = eig.eigenvectors();
  const Eigen::MatrixXd rebuilt = V * vals.asDiagonal() * V.transpose();
  Eigen::LLT<Eigen::MatrixXd> llt(rebuilt);
  if (llt.info() != Eigen::Success) return false;
  L = llt.matrixL();  // triangular view: zeros above the diagonal
  return true;
}

/// Standard normal quantile sqrt(2) erf^-1(2u - 1) by Winitzki's closed-form approximation of the
/// inverse error function (S. Winitzki, "A handy approximation for the error function and its
/// inverse", 2008) with a = 0.147, whose relative error stays below about 2e-3: ample for drawing
/// copula samples. 4.3307... is 2 / (pi a).
double normal_quantile(double u) {
  u = std::min(std::max(u, 1e-12), 0.999999999999);
  const double x = 2.0 * u - 1.0;
  const double l = std::log(1.0 - x * x);
  const double t = 0.5 * l + 4.330746750799873;
  const double r = std::sqrt(std::sqrt(t * t - l / 0.147) - t);
  const double sign = x >= 0.0 ? 1.0 : -1.0;
  return r * sign * 1.4142135623730951;
}

}  // namespace

GenerationStrategy Expander::auto_select_strategy(int n, int d) const {
  const int threshold = std::max(2 * d, 15);
  return n >= threshold ? GenerationStrategy::MultivariateKDE : GenerationStrategy::Epanechnikov;
}

PartitionKDEParams Expander::fit_partition(const Eigen::MatrixXd& X_cont, const Eigen::MatrixXd& X_cat,
                                           int partition_id, GenerationStrategy strategy) const {
  const auto n = static_cast<std::int32_t>(X_cont.rows());
  const auto d = static_cast<std::int32_t>(X_cont.cols());
  const Eigen::Index k = X_cat.cols();

  // The record starts with the partition's id and size.
  PartitionKDEParams p;
  p.partition_id = partition_id;
  p.n_samples = n;

  // Scott's factor n^(-1 / (d + 4)) scales the kernels to the partition's size.
  p.bandwidth = n >= 1 ? std::pow(static_cast<double>(n), -1.0 / (static_cast<double>(d) + 4.0)) : 1.0;

  // The strategy asked for, or the automatic choice by size.
  p.strategy = strategy == GenerationStrategy::Auto ? auto_select_strategy(n, d) : strategy;

  // Per-feature spreads: the population standard deviation, floored by a variance of 1e-8.
  Eigen::RowVectorXd means;
  if (d > 0) {  // (n = 0 never reaches here from prepare; it would give NaN spreads)
    means = column_means(X_cont);
    p.feature_std.resize(static_cast<std::size_t>(d));
    for (Eigen::Index j = 0; j < d; ++j) {
      double ss = 0.0;
      for (Eigen::Index r = 0; r < n; ++r) {
        const double dev = X_cont(r, j) - means(j);
        ss += dev * dev;
      }
      const double var = ss / static_cast<double>(n) + 1e-8;
      p.feature_std[static_cast<std::size_t>(j)] = std::sqrt(var);
    }
  }

  // The partition's rows are the kernels' centres.
  p.points = X_cont;

  // Gaussian kernels share the covariance S h^2 (h Scott's factor); its Cholesky factor L draws
  // them, or h I when S is not positive definite even after flooring.
  if (p.strategy == GenerationStrategy::MultivariateKDE && n > 1 && d > 0) {
    const Eigen::MatrixXd centred = X_cont.rowwise() - means;
    const Eigen::MatrixXd S = (centred.transpose() * centred) / static_cast<double>(n - 1);
    const Eigen::MatrixXd H = S * (p.bandwidth * p.bandwidth);
    Eigen::MatrixXd L;
    if (floored_cholesky(H, L)) {
      p.kde_factor = std::move(L);
    } else {
      p.kde_factor = p.bandwidth * Eigen::MatrixXd::Identity(d, d);
    }
  }

  // Copula model: per-feature quantile grids (the marginals) and the correlation of the rows'
  // normal scores (the dependence).
  if (p.strategy == GenerationStrategy::UnivariateCopula && n > 2 && d > 0) {
    constexpr int kGrid = 2000;
    p.quantile_values.assign(static_cast<std::size_t>(d), std::vector<double>(kGrid));
    p.quantile_probs.assign(static_cast<std::size_t>(d), std::vector<double>(kGrid));
    Eigen::MatrixXd Z(n, d);
    std::vector<double> sorted(static_cast<std::size_t>(n));
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < d; ++j) {
      // The marginal: 2000 evenly spaced quantiles of the column.
      for (Eigen::Index r = 0; r < n; ++r) sorted[static_cast<std::size_t>(r)] = X_cont(r, j);
      std::sort(sorted.begin(), sorted.end());
      auto& qv = p.quantile_values[static_cast<std::size_t>(j)];
      auto& qp = p.quantile_probs[static_cast<std::size_t>(j)];
      for (int g = 0; g < kGrid; ++g) {
        const double q = static_cast<double>(g) / 1999.0;
        const double pos = q * static_cast<double>(n - 1);
        auto i = static_cast<std::int64_t>(std::floor(pos));
        i = std::min<std::int64_t>(std::max<std::int64_t>(i, 0), n - 2);
        const double lo = sorted[static_cast<std::size_t>(i)];
        const double hi = sorted[static_cast<std::size_t>(i + 1)];
        qv[static_cast<std::size_t>(g)] = lo + (hi - lo) * (pos - static_cast<double>(i));
        qp[static_cast<std::size_t>(g)] = q;
      }
      // Normal scores: the rows' ranks (ties in ascending row order) as pseudo-observations
      // (rank + 1) / (n + 1), mapped through the standard normal quantile.
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::int32_t a, std::int32_t b) { return X_cont(a, j) < X_cont(b, j); });
      for (std::int32_t t = 0; t < n; ++t) {
        const double u = static_cast<double>(t + 1) / static_cast<double>(n + 1);
        Z(order[static_cast<std::size_t>(t)], j) = normal_quantile(u);
      }
    }
    // The dependence: the correlation matrix of the normal scores.
    const Eigen::RowVectorXd zmeans = column_means(Z);
    const Eigen::MatrixXd centred = Z.rowwise() - zmeans;
    const Eigen::MatrixXd C = (centred.transpose() * centred) / static_cast<double>(n - 1);
    Eigen::MatrixXd R(d, d);
    for (Eigen::Index a = 0; a < d; ++a) {
      for (Eigen::Index b = 0; b < d; ++b) {
        R(a, b) = C(a, b) / (std::sqrt(C(a, a)) * std::sqrt(C(b, b)) + 1e-8);
      }
    }
    for (Eigen::Index a = 0; a < d; ++a) R(a, a) = 1.0;
    // Its Cholesky factor (eigenvalues floored if needed) draws correlated normals; the identity
    // when even that fails.
    Eigen::MatrixXd L;
    if (floored_cholesky(R, L)) {
      p.copula_factor = std::move(L);
    } else {
      p.copula_factor = Eigen::MatrixXd::Identity(d, d);
    }
  }

  // Two-valued and categorical columns: each value's share of the partition's rows.
  p.category_freqs.resize(static_cast<std::size_t>(k));
  for (Eigen::Index c = 0; c < k; ++c) {
    std::map<std::int32_t, std::int64_t> counts;
    for (Eigen::Index r = 0; r < X_cat.rows(); ++r) {
      ++counts[static_cast<std::int32_t>(std::round(X_cat(r, c)))];
    }
    auto& freqs = p.category_freqs[static_cast<std::size_t>(c)];
    freqs.reserve(counts.size());
    for (const auto& [value, count] : counts) {
      freqs.emplace_back(value, static_cast<double>(count) / static_cast<double>(n));
    }
  }

  return p;
}

void Expander::prepare(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
                       const std::vector<int>& continuous_idx, const std::vector<int>& categorical_idx,
                       GenerationStrategy strategy, const std::string& /*bandwidth*/, int n_threads) {
  // Ids run from 0 to the largest.
  const int max_id = partition_ids.size() > 0 ? partition_ids.maxCoeff() : -1;
  const int n_parts = max_id + 1;

  // The column lists (committed only on success).
  std::vector<std::int32_t> cont(continuous_idx.begin(), continuous_idx.end());
  std::vector<std::int32_t> cat(categorical_idx.begin(), categorical_idx.end());
  const auto n_cont = static_cast<std::int32_t>(cont.size());

  // The rows of every id, in ascending order.
  std::vector<std::vector<Eigen::Index>> rows(static_cast<std::size_t>(n_parts));
  for (Eigen::Index r = 0; r < partition_ids.size(); ++r) {
    rows[static_cast<std::size_t>(partition_ids(r))].push_back(r);
  }

  // One record per partition, built in a local vector by jobs that write disjoint slots.
  std::vector<PartitionKDEParams> next(static_cast<std::size_t>(n_parts));
  for_each_partition(n_parts, n_threads, [&](int i) {
    const auto& rr = rows[static_cast<std::size_t>(i)];
    if (rr.empty()) return;  // filled from the previous content at commit time
    const auto n = static_cast<Eigen::Index>(rr.size());
    Eigen::MatrixXd X_cont(n, static_cast<Eigen::Index>(cont.size()));
    Eigen::MatrixXd X_cat(n, static_cast<Eigen::Index>(cat.size()));
    for (Eigen::Index j = 0; j < n; ++j) {
      const Eigen::Index r = rr[static_cast<std::size_t>(j)];
      for (std::size_t c = 0; c < cont.size(); ++c) X_cont(j, static_cast<Eigen::Index>(c)) = X(r, cont[c]);
      for (std::size_t c = 0; c < cat.size(); ++c) X_cat(j, static_cast<Eigen::Index>(c)) = X(r, cat[c]);
    }
    next[static_cast<std::size_t>(i)] = fit_partition(X_cont, X_cat, i, strategy);
  });

  // Commit (moves only, no throw): ids without rows keep their previous element (resize semantics),
  // apart from partition_id; freshly added elements keep the defaults.
  for (int i = 0; i < n_parts; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    if (!rows[ui].empty()) continue;
    if (ui < params_.size()) next[ui] = std::move(params_[ui]);
    next[ui].partition_id = i;
  }
  params_ = std::move(next);
  continuous_idx_ = std::move(cont);
  categorical_idx_ = std::move(cat);
  n_features_ = static_cast<std::int32_t>(X.cols());
  n_continuous_ = n_cont;
  fitted_ = true;
}

}  // namespace quarn
