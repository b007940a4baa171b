// Reduction of a fitted partitioner's training rows, and the QUARN members that forward to it.
#include "reduction/quarn_reduce.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace quarn {

ReductionMethod parse_reduction_method(const std::string& name) {
  if (name == "centroid_fps" || name == "CentroidFPS") return ReductionMethod::CentroidFPS;
  if (name == "medoid_fps" || name == "MedoidFPS") return ReductionMethod::MedoidFPS;
  if (name == "variance" || name == "VarianceOrdered") return ReductionMethod::VarianceOrdered;
  if (name == "stratified" || name == "Stratified") return ReductionMethod::Stratified;
  throw std::invalid_argument("Unknown reduction method: " + name);
}

std::vector<int> select_rows(const QUARN& q, std::optional<int> n, std::optional<double> ratio,
                             const std::string& method, bool variance_weighted,
                             std::optional<int> partition_limit) {
  q.require_training_data();
  const auto N = static_cast<int>(q.X_z().rows());
  int target;
  if (n) {
    target = *n;
  } else if (ratio) {
    // The ratio is read only when n is absent; it must give a finite 32-bit target.
    if (!std::isfinite(*ratio)) throw std::invalid_argument("ratio must be finite");
    const double t = std::round(static_cast<double>(N) * *ratio);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
      throw std::invalid_argument("ratio gives a target outside the 32-bit range");
    }
    target = static_cast<int>(t);
  } else {
    target = N / 2;
  }
  const int n_target = std::min(N, std::max(1, target));
  const ReductionMethod m = parse_reduction_method(method);
  // Distances and spreads are those of the completed rows: a missing entry sits at its
  // partition's mean of the column, so it moves no row towards or away from another.
  Eigen::MatrixXd storage;
  return reduce(q.complete_X_z(storage), q.partition_ids(), n_target, m, variance_weighted, partition_limit,
                q.config().random_state, q.config().n_threads);
}

Eigen::MatrixXd reduce_rows(const QUARN& q, std::optional<int> n, std::optional<double> ratio,
                            const std::string& method, bool variance_weighted, std::optional<int> partition_limit) {
  const std::vector<int> idx = select_rows(q, n, ratio, method, variance_weighted, partition_limit);
  const Eigen::MatrixXd& X = q.X();
  Eigen::MatrixXd out(static_cast<Eigen::Index>(idx.size()), X.cols());
  for (std::size_t i = 0; i < idx.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = X.row(idx[i]);
  return out;
}

ReductionMethod QUARN::parse_reduction_method(const std::string& name) {
  return quarn::parse_reduction_method(name);
}

std::vector<int> QUARN::reduce_indices(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                       bool variance_weighted, std::optional<int> partition_limit) const {
  return select_rows(*this, n, ratio, method, variance_weighted, partition_limit);
}

Eigen::MatrixXd QUARN::reduce(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                              bool variance_weighted, std::optional<int> partition_limit) const {
  return reduce_rows(*this, n, ratio, method, variance_weighted, partition_limit);
}

}  // namespace quarn
