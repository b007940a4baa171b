// Reduction driver: budgets per partition, one selection task per partition, concatenation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Dense>

namespace quarn {

enum class ReductionMethod : std::int32_t {
  CentroidFPS = 0,
  MedoidFPS = 1,
  VarianceOrdered = 2,
  Stratified = 3,
};

/// Global row numbers chosen partition by partition (ascending id, each in its method's order).
std::vector<int> reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> partition_limit, int random_state, int n_threads);

}  // namespace quarn
