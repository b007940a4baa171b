// The design of the local models: coop weights, the t feature, comparison, missing entries and
// their fills.
#include "boosted/local_design.hpp"

#include <cmath>
#include <cstring>

namespace tessal {

bool same_design(const DesignStats& a, const DesignStats& b) {
  // Bits are compared, not values: 0.0 and -0.0 count as different, while two NaNs of the same
  // bits count as equal.
  const auto same = [](const void* u, const void* v, std::size_t bytes) { return std::memcmp(u, v, bytes) == 0; };
  // The sizes are compared first, so memcmp reads the same number of bytes from both; empty
  // weights skip it, as their data pointer may be null.
  return a.coop_weights.size() == b.coop_weights.size() &&
         (a.coop_weights.size() == 0 ||
          same(a.coop_weights.data(), b.coop_weights.data(), static_cast<std::size_t>(a.coop_weights.size()) * sizeof(double))) &&
         same(&a.t_mean, &b.t_mean, sizeof(double)) && same(&a.t_std, &b.t_std, sizeof(double)) &&
         a.indicators == b.indicators;
}

namespace detail {

// Z must hold no NaN here: one entry makes its row's sum NaN, and through that sum the q of every
// column.
Eigen::VectorXd coop_weights(const Eigen::MatrixXd& Z) {
  const Eigen::Index d = Z.cols();
  const double n = static_cast<double>(Z.rows());
  const Eigen::VectorXd s = Z.rowwise().sum();
  Eigen::VectorXd q(d);
  for (Eigen::Index c = 0; c < d; ++c) {
    // Taking the column out of the shared row sum gives the sum of the others without adding up d
    // - 1 columns again for each c.
    const Eigen::VectorXd o = s - Z.col(c);
    const Eigen::VectorXd a = Z.col(c).array() - Z.col(c).mean();
    const Eigen::VectorXd b = o.array() - o.mean();
    const double cov = a.dot(b) / n;
    // +1e-8 keeps a constant column (or a zero sum of others, d = 1) from dividing by zero.
    const double sd_a = std::sqrt(a.dot(a) / n) + 1e-8;
    const double sd_b = std::sqrt(b.dot(b) / n) + 1e-8;
    const double corr = cov / (sd_a * sd_b);
    q[c] = corr * corr;
  }
  const double q_max = q.maxCoeff();
  // For example, q = (0.5, 0.25) gives weights (1.1, 0.6). When every q is 0, as with a single
  // column, the division would be 0 / 0, so all weights are 1.
  if (q_max > 0.0) return (q / q_max).array() + 0.1;
  return Eigen::VectorXd::Ones(d);
}

Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> training_design(const quarn::MatrixView& X,
                                                                                     const Eigen::MatrixXd& Z,
                                                                                     bool use_coop, bool use_t,
                                                                                     DesignStats& design) {
  Eigen::VectorXd t;
  if (use_coop) design.coop_weights = coop_weights(Z);
  if (use_t) {
    t = raw_t_feature(Z);
    const double n = static_cast<double>(t.size());
    const double mu = t.mean();
    const double sigma = std::sqrt((t.array() - mu).square().sum() / n) + 1e-8;  // population std
    design.t_mean = mu;
    design.t_std = sigma;
  }
  // stage_design reads the weights, t_mean and t_std back from `design`, so they must be stored
  // before this call. The indicators are not set here: the caller must have put them in `design`
  // already. Without use_t, `t` is still empty and goes unread.
  return stage_design<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(design, X, t, use_coop,
                                                                                              use_t);
}

Eigen::VectorXd raw_t_feature(const Eigen::MatrixXd& Z) {
  // Recurses once at most, since the filled copy has no NaN left.
  if (Z.hasNaN()) return raw_t_feature(centred_missing(Z));
  const Eigen::VectorXd s = Z.rowwise().sum();
  const Eigen::VectorXd q = Z.rowwise().squaredNorm();
  // A row (1, 2, 3) gives 6^2 - 14 = 22, which is 2 * (2 + 3 + 6).
  return s.array().square().matrix() - q;
}

Eigen::MatrixXd centred_missing(Eigen::MatrixXd Z) {
  // In place on the caller's matrix when it passes a temporary: no second n x d copy.
  for (double& z : Z.reshaped()) {
    if (std::isnan(z)) z = 0.0;
  }
  return Z;
}

Eigen::MatrixXd numeric_part(Eigen::MatrixXd Z, const std::vector<std::int32_t>& categorical) {
  // Overwrites missing entries too, so a listed column leaves no NaN behind. Each index must be a
  // column of Z.
  for (const std::int32_t j : categorical) Z.col(j).setZero();
  return Z;
}

Eigen::VectorXd design_centre_fill(const quarn::Whitener& whitener, const Eigen::VectorXd& coop_weights) {
  Eigen::VectorXd fill = Eigen::Map<const Eigen::VectorXd>(whitener.center.data(),
                                                          static_cast<Eigen::Index>(whitener.center.size()));
  const Eigen::Index n_weighted = std::min<Eigen::Index>(fill.size(), coop_weights.size());
  // The design's feature columns are already scaled when a fill replaces a missing entry, so the
  // centre needs the same factor: centre 4.0 under weight 0.6 fills 2.4. With no weights the loop
  // does nothing and the plain centres are returned.
  for (Eigen::Index c = 0; c < n_weighted; ++c) fill[c] *= coop_weights[c];
  return fill;
}

}  // namespace detail
}  // namespace tessal
