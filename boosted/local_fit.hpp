// A partition's local model, fitted from its rows gathered into a matrix (the reference) or from
// their weighted moments: the rows of positive weight, missing entries read as the partition's
// fills, and the successive fits of the inner rounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/local_solver.hpp"
#include "boosted/partition_groups.hpp"
#include "partitioner/checks.hpp"

namespace tessal::detail {

/// A feature column whose weighted deviation within a partition is below this share of its spread
/// over the training rows gets no slope there. Its few distinct values in the partition say
/// nothing about the column's effect across its range, yet a slope fitted to them (which a raw
/// penalty barely shrinks on a column of large units) moves the intercept by slope times the
/// column's value, and a row far from the partition's values then gets slope times the distance:
/// without bound. The share is the largest that changes no fit whose columns vary in earnest.
inline constexpr double kMinSpreadShare = 1e-3;

/// What a partition's spread of each design column is measured against: per design column its
/// spread over the training rows (0: never refused, as the t feature and the indicator columns).
struct SlopeGuard {
  const Eigen::VectorXd* spread = nullptr;  ///< per design column; null: no column is refused
  double share = kMinSpreadShare;           ///< the share of it below which a column gets no slope
};

/// True when design column j, of weighted mean m and weighted sum of squared deviations ss within a
/// partition of weight W, gets no slope there: sqrt(ss / W) < share * spread_j. A column constant
/// in the partition (a deviation below 1e-12 |m|, a few thousand roundings of its values: ss at
/// most 1e-24 W m^2) is left to the solver, whose slope on it is rounding too.
bool slope_refused(const SlopeGuard& guard, Eigen::Index j, double m, double ss, double W);

/// What a partition's gathered local fit reads: the design D, the target r and the fit weights w
/// (one entry per design row), and the optional sample weights and column centres.
struct GatheredInputs {
  const quarn::MatrixView* design = nullptr;       ///< D, the local models' design
  const Eigen::VectorXd* target = nullptr;         ///< r, the local models' target
  const Eigen::VectorXd* weight = nullptr;         ///< w, the fit weights (sample weights included)
  /// Sample weights: only the rows of positive weight are read, and they alone count towards the
  /// partition's size; null: every row is read.
  const Eigen::VectorXd* sample_weight = nullptr;
  /// With missing entries in D: per feature column (the first centre_fill->size() columns) the
  /// value a missing entry takes where the partition observed none; null: no entry is missing.
  const Eigen::VectorXd* centre_fill = nullptr;
  SlopeGuard guard;  ///< the columns refused a slope where they barely vary in the partition
};

/// The local model of row group g of `groups` (a partition), fitted by `solver` on the rows of
/// in.design to in.target with weights in.weight: a fallback when the partition has fewer than
/// config.min_samples_partition rows, else the sum of config.partition_inner_rounds successive
/// fits, each to what the earlier ones left. When `contributions` is given and the model is not a
/// fallback, it receives the model's contribution to each of the group's rows, in group order.
/// With in.sample_weight the fit reads only the group's rows of positive sample weight, and the
/// partition is too small when fewer than min_samples_partition of them remain. With
/// in.centre_fill the model records in `fill` the mean of each feature column over the observed
/// entries of the rows it reads (centre_fill where it observed none), and the fit reads every
/// missing entry as that mean. With `contribution_groups` (the same groups over more rows, as a
/// round's groups are over the rows its sample left out) the contributions are those of group g's
/// rows there instead. With `columns` (ascending design columns) the model reads those columns of
/// D alone and lists them in `features` (its fills then one per listed feature column).
RidgeModel fit_local_model(const LocalSolver& solver, const TessalConfig& config, const GatheredInputs& in,
                           const RowGroups& groups, std::size_t g, Eigen::VectorXd* contributions = nullptr,
                           const RowGroups* contribution_groups = nullptr,
                           const std::vector<std::int32_t>* columns = nullptr);


/// The local model of a partition from the weighted moments of its rows (partition_moments), the
/// counterpart of fit_local_model: a fallback when fewer than config.min_samples_partition rows
/// were read, else the sum of config.partition_inner_rounds successive fits by `solver`, each to
/// what the earlier ones left (whose moments follow from the first's). The model keeps the
/// moments' fills. A column `guard` refuses gets coefficient 0 (the moments of `columns`, the
/// listed design columns, when given).
RidgeModel fit_moments_model(const LocalSolver& solver, const TessalConfig& config, LocalMoments moments,
                             const SlopeGuard& guard = {}, const std::vector<std::int32_t>* columns = nullptr);

}  // namespace tessal::detail
