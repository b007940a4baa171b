// Missing values: detection and completion by group means.
#include "partitioner/missing.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn {

bool has_missing(const MatrixView& A) {
  // x != x only for NaN; hasNaN() is the same test, vectorised.
  return A.size() > 0 && A.hasNaN();
}

Eigen::MatrixXd fill_missing_by_group(const Eigen::MatrixXd& Z, const Eigen::VectorXi& ids) {
  Eigen::MatrixXd out = Z;
  if (!has_missing(Z)) return out;
  // Per column, per group: sum and count of the observed entries (accumulated in row order).
  for (Eigen::Index j = 0; j < Z.cols(); ++j) {
    if (!Z.col(j).hasNaN()) continue;
    std::unordered_map<int, std::pair<double, Eigen::Index>> observed;
    for (Eigen::Index i = 0; i < Z.rows(); ++i) {
      auto& slot = observed[ids[i]];
      if (!std::isnan(Z(i, j))) {
        slot.first += Z(i, j);
        ++slot.second;
      }
    }
    for (Eigen::Index i = 0; i < Z.rows(); ++i) {
      if (!std::isnan(Z(i, j))) continue;
      const auto& slot = observed[ids[i]];
      out(i, j) = slot.second > 0 ? slot.first / static_cast<double>(slot.second) : 0.0;
    }
  }
  return out;
}

}  // namespace quarn
