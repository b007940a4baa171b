// Reduction of a fitted partitioner's training rows: a subset chosen partition by partition by one
// of the selection methods. Built on QUARN's public interface; QUARN's reduce, reduce_indices and
// parse_reduction_method forward here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/quarn.hpp"
#include "reduction/reduce.hpp"

namespace quarn {

/// The method a name gives ("centroid_fps" or "CentroidFPS", "medoid_fps", "variance",
/// "stratified" and their enumerator names); invalid_argument otherwise.
ReductionMethod parse_reduction_method(const std::string& name);

/// Training row numbers of q kept by a reduction to n rows (else round(N * ratio), else N / 2;
/// clamped to [1, N]) with the named method, over the partitions below `partition_limit`. Refuses
/// a partitioner without its training rows.
std::vector<int> select_rows(const QUARN& q, std::optional<int> n, std::optional<double> ratio,
                             const std::string& method, bool variance_weighted,
                             std::optional<int> partition_limit);

/// The raw training rows select_rows keeps, in its order.
Eigen::MatrixXd reduce_rows(const QUARN& q, std::optional<int> n, std::optional<double> ratio,
                            const std::string& method, bool variance_weighted, std::optional<int> partition_limit);

}  // namespace quarn
