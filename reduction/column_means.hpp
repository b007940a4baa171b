// Column means as explicit sums in row order, shared by expansion (per-partition spreads and
// copula scores) and reduction (partition centroids). The order of the additions is fixed here,
// not left to Eigen's vectorised reductions, whose order depends on the alignment of the data, so
// the results are the same bits wherever a matrix lives.
#pragma once

#include <Eigen/Dense>

namespace quarn {

/// Mean of every column of X: sum over rows in ascending order, divided by the row count.
inline Eigen::RowVectorXd column_means(const Eigen::MatrixXd& X) {
  Eigen::RowVectorXd means = Eigen::RowVectorXd::Zero(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    double s = 0.0;
    for (Eigen::Index r = 0; r < X.rows(); ++r) s += X(r, j);
    means(j) = s / static_cast<double>(X.rows());
  }
  return means;
}

}  // namespace quarn
