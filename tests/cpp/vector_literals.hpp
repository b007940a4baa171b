// Eigen vectors from brace lists, for hand-written test fixtures.
#pragma once

#include <initializer_list>

#include <Eigen/Dense>

namespace quarn_test {

inline Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) out[i++] = x;
  return out;
}

inline Eigen::VectorXi ivec(std::initializer_list<int> values) {
  Eigen::VectorXi out(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (int x : values) out[i++] = x;
  return out;
}

}  // namespace quarn_test
