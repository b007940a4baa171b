// Synthetic targets: pairwise products, row sums, sign disagreement; outcome blending.
#include "partitioner/targets.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel/interruption.hpp"
#include "partitioner/whitener.hpp"

namespace quarn {

namespace {

/// zscore computed into v itself (the same operations, so the same bits), for the blend's
/// intermediates: a fit blends every round, and each copy is a vector of the training length.
void zscore_in_place(Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  if (n == 0) return;
  const double dn = static_cast<double>(n);
  const double mean = v.sum() / dn;
  double sd = std::sqrt((v.array() - mean).square().sum() / dn);
  if (sd < 1e-8) sd = 1.0;
  v = ((v.array() - mean) / sd).matrix();
}

/// zscore of the observed (non-NaN) entries of v, with 0.0 (their mean) at the missing ones; exactly
/// zscore for a v without NaN.
Eigen::VectorXd zscore_observed(const Eigen::VectorXd& v) {
  if (!v.hasNaN()) return zscore(v);
  const Eigen::Array<bool, Eigen::Dynamic, 1> seen = v.array() == v.array();  // false only for NaN
  const Eigen::Index m = seen.count();
  Eigen::VectorXd out = Eigen::VectorXd::Zero(v.size());
  if (m == 0) return out;
  const double dm = static_cast<double>(m);
  const double mean = seen.select(v.array(), 0.0).sum() / dm;
  double sd = std::sqrt(seen.select(v.array() - mean, 0.0).square().sum() / dm);
  if (sd < 1e-8) sd = 1.0;
  return seen.select((v.array() - mean) / sd, 0.0).matrix();
}

/// X with every missing (NaN) entry set to 0.0, the whitened column centre: a row's sums then
/// run over its observed entries. X itself when nothing is missing.
Eigen::MatrixXd observed_or_zero(const Eigen::MatrixXd& X) {
  if (!X.hasNaN()) return X;
  return X.unaryExpr([](double x) { return std::isnan(x) ? 0.0 : x; });
}

}  // namespace

Eigen::VectorXd zscore(const Eigen::VectorXd& v) {
  Eigen::VectorXd out = v;
  zscore_in_place(out);
  return out;
}

Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
  // One product column at a time: memory stays O(n) beyond the input.
  Eigen::VectorXd prod(n);
  for (Eigen::Index i = 0; i < d; ++i) {
    for (Eigen::Index j = i + 1; j < d; ++j) {
      interruption_point();
      prod = X.col(i).cwiseProduct(X.col(j));
      acc += zscore_observed(prod);  // a product with a missing factor is missing
    }
  }
  return zscore(acc);
}

Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X) {
  if (X.hasNaN()) return compute_sum_target(observed_or_zero(X));
  const Eigen::VectorXd s = X.rowwise().sum();
  return zscore(s);
}

Eigen::VectorXd compute_a_target(const Eigen::MatrixXd& X) {
  if (X.hasNaN()) return compute_a_target(observed_or_zero(X));
  const Eigen::VectorXd a = (X.rowwise().sum().array().abs() - X.cwiseAbs().rowwise().sum().array()).matrix();
  return zscore(a);
}

Eigen::VectorXd blend_target(const Eigen::VectorXd& target, const Eigen::VectorXd& y, double weight) {
  if (target.size() != y.size()) {
    throw std::invalid_argument("blend_target: y has " + std::to_string(y.size()) + " entries but target has " +
                                std::to_string(target.size()));
  }
  const Eigen::Index n = y.size();
  if (n == 0) return Eigen::VectorXd();
  const double lo = y.minCoeff();
  const double hi = y.maxCoeff();
  const double range = hi - lo;
  Eigen::VectorXd s = Eigen::VectorXd::Zero(n);
  if (!(range < 1e-8)) s = ((y.array() - lo) / range).matrix();
  const double med = median_by_selection(std::vector<double>(s.data(), s.data() + n));
  // s becomes |s - median|, then its z-score, then the mix, then the mix's z-score: one vector
  // besides the target's z-score instead of a new one per step.
  s = (s.array() - med).abs().matrix();
  zscore_in_place(s);
  Eigen::VectorXd z_target = target;
  zscore_in_place(z_target);
  s = weight * s + (1.0 - weight) * z_target;
  zscore_in_place(s);
  return s;
}

Eigen::VectorXd blend_signed_target(const Eigen::VectorXd& target, const Eigen::VectorXd& y, double weight) {
  if (target.size() != y.size()) {
    throw std::invalid_argument("blend_signed_target: y has " + std::to_string(y.size()) +
                                " entries but target has " + std::to_string(target.size()));
  }
  // Unlike blend_target, the outcome keeps its sign: rows with high and with low outcomes pull the
  // tree target apart, so a tree grown on it separates them (with weight 1 it is a regression tree
  // on y, as in gradient boosting).
  Eigen::VectorXd s = y;
  zscore_in_place(s);
  if (weight >= 1.0) return s;
  Eigen::VectorXd z_target = target;
  zscore_in_place(z_target);
  s = weight * s + (1.0 - weight) * z_target;
  zscore_in_place(s);
  return s;
}

}  // namespace quarn
