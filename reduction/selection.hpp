// Row selection within one partition: farthest-point sampling, neighbour-distance variance, random.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace quarn {

/// Farthest-point order of distinct rows starting at the row nearest the column means.
std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int n_select);
/// Farthest-point order of distinct rows starting at the medoid (exact up to 200 rows, candidates above).
std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int n_select);
/// The n_select rows with the most irregular k-nearest-neighbour distances, descending score.
std::vector<int> variance_ordered(const Eigen::MatrixXd& X, int n_select, int k_neighbors);
/// Uniform random subset without replacement: the n_select smallest of n uniform01 keys.
std::vector<int> stratified_select(const Eigen::MatrixXd& X, int n_select, std::uint64_t seed);

}  // namespace quarn
