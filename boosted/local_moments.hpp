// The weighted moments of one partition's rows: everything its local linear model is solved from.
//
// A partition's ridge or lasso model depends on its rows only through the weighted means of the
// design columns and the target, the centred weighted Gram matrix and the centred cross products
// with the target. They are summed here in two passes over the partition's rows, read in place
// from the design (no gathered copy): the first for the weight and the means (and, with missing
// values, the fills), the second for the centred products. Centring on the partition's own means
// before the products are summed keeps the Gram as accurate as the sums of squared deviations of
// a two-pass variance (no cancellation of large uncentred sums). Each partition is summed by one
// task in its row order, so the result is the same for every thread count.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

#include "partitioner/checks.hpp"

namespace tessal {

/// The weighted moments of a partition's rows.
struct LocalMoments {
  std::int64_t n_rows = 0;    ///< rows read (rows of positive sample weight)
  double weight = 0.0;        ///< sum of their fit weights w
  Eigen::VectorXd mean;       ///< per design column, the w-weighted mean
  double target_mean = 0.0;   ///< the w-weighted mean of the target
  Eigen::MatrixXd gram;       ///< sum of w (x - mean)(x - mean)^T, both triangles filled
  Eigen::VectorXd cross;      ///< sum of w (x - mean)(t - target_mean)
  Eigen::VectorXd fill;       ///< with missing values: per feature column the value a missing entry reads as
};

/// The moments of the rows `rows[0 .. n)` of the design D with target t and fit weights w; a row
/// whose `sample_weight` is 0 is not read (it would add exact zeros). With `centre_fill` (one value
/// per feature column, given when the training rows have missing entries) a missing entry reads as
/// the unweighted mean of its column's observed entries among the rows read, or as centre_fill
/// where none is observed, as the gathered local fits read it.
LocalMoments partition_moments(const quarn::MatrixView& D, const Eigen::VectorXd& t, const Eigen::VectorXd& w,
                               const Eigen::Index* rows, Eigen::Index n, const Eigen::VectorXd* sample_weight,
                               const Eigen::VectorXd* centre_fill);

}  // namespace tessal
