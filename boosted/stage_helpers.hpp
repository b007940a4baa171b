// Internal helpers shared by the trainer (trainer.cpp), the fitted model's prediction
// (fitted_model.cpp) and the model reader (persistence/model_io.cpp): grouping rows by partition id,
// per-partition means, the mixed-radix combination of several trees' ids, the stage design matrix,
// the raw t feature and one row's local-model contribution. Not part of the public interface; the
// C++ tests include it to check the helpers directly.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/local_solver.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/partition_ids.hpp"
#include "partitioner/whitener.hpp"

namespace quarn {
class ThreadPool;
}

namespace tessal::detail {

/// Rows grouped by partition id: a counting sort over the distinct ids, one pass over the rows.
struct RowGroups {
  std::vector<int> ids;               ///< distinct ids, ascending (U)
  std::vector<Eigen::Index> offsets;  ///< |U| + 1 entries; group g is rows[offsets[g], offsets[g + 1])
  std::vector<Eigen::Index> rows;     ///< every row index once, ascending within a group

  Eigen::Index size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
};

/// The design matrix the local models read for the rows of X: X with its first columns scaled by
/// the coop weights (use_coop) and the raw t feature `t` of the same rows, standardised by t_mean
/// and t_std, appended (use_t; `t` is read only then). Training and prediction both build it here,
/// so a row gets the same design values in both, in either storage order (Out: column-major for
/// prediction, row-major for the training's moments, which read it by rows).
template <typename Out = Eigen::MatrixXd, typename Matrix>
Out stage_design(const DesignStats& stage, const Matrix& X, const Eigen::Ref<const Eigen::VectorXd>& t, bool use_coop,
                 bool use_t) {
  const Eigen::Index d = X.cols();
  Out D(X.rows(), d + (use_t ? 1 : 0));
  D.leftCols(d) = X;
  if (use_coop) {
    const Eigen::Index n_weighted = std::min<Eigen::Index>(d, stage.coop_weights.size());
    for (Eigen::Index c = 0; c < n_weighted; ++c) D.col(c) *= stage.coop_weights[c];
  }
  if (use_t) D.col(d) = (t.array() - stage.t_mean) / stage.t_std;
  return D;
}

/// Shows `observe` (when set) the scores after `n_stages` rounds: those of the training rows and,
/// when given, of the validation rows. True when the observer ends the fit.
inline bool report_scores(const RoundObserver& observe, int n_stages, const Eigen::VectorXd& train,
                          const Eigen::VectorXd* validation) {
  if (!observe) return false;
  RoundScores scores;
  scores.n_stages = n_stages;
  scores.train = &train;
  scores.validation = validation;
  return observe(scores);
}

/// Groups the row indices 0..n-1 by `ids` in O(n + |U| log |U|): one hashing pass finds the
/// distinct ids, which are ranked, then rows are placed by prefix sums of the per-id counts.
/// Dense ids (one tree's leaves) are counted and placed by blocks of rows on `pool` when one is
/// given; the groups are the same for every thread count.
RowGroups group_rows_by_id(const Eigen::VectorXi& ids, quarn::ThreadPool* pool = nullptr);

/// Entry k = mean of v over the rows whose id equals ids[k]. Sums are accumulated per id in
/// ascending row order.
Eigen::VectorXd partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v);

/// Entry k = the w-weighted mean of v over the rows whose id equals ids[k] (sum w v / sum w, both
/// accumulated in ascending row order, so unit weights give partition_means' bits); a partition
/// whose weights are all 0 gets its unweighted mean.
Eigen::VectorXd weighted_partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v,
                                         const Eigen::VectorXd& w);

/// Mixed-radix combination of per-partitioner ids, least significant digit first:
/// out_j = sum_k digits[k]_j * prod_{l<k} radix[l]. Computed in 64 bits (the multiplier saturates
/// at 2^31) and refused with std::invalid_argument "combined partition ids overflow 32 bits" when
/// a combined id exceeds INT32_MAX. All digit vectors have the length of digits[0] (at least one);
/// a single digit vector is returned as is.
Eigen::VectorXi combine_mixed_radix(const std::vector<Eigen::VectorXi>& digits, const std::vector<int>& radix);

/// (ids, radix) of a stage's training ids, one vector per tree: radix_k = 1 + largest id of tree k;
/// ids = their combination (a copy when there is one tree).
std::pair<Eigen::VectorXi, std::vector<int>> combine_partition_ids(const std::vector<quarn::PartitionIds>& tree_ids);

/// Combined partition id of every whitened row of Z for stage S (its trees' ids, combined with the
/// stored radix).
Eigen::VectorXi assign_stage_partitions_whitened(const Stage& stage, const Eigen::Ref<const Eigen::MatrixXd>& Z);

/// Combined training partition ids of training rows [begin, begin + rows), from the stage's stored
/// training ids (which it must keep).
Eigen::VectorXi stage_training_ids(const Stage& stage, Eigen::Index begin, Eigen::Index rows);

/// The local model of row group g of `groups` (a partition), fitted by `solver` on the rows of D
/// to r with weights w: a fallback when the partition has fewer than config.min_samples_partition
/// rows, else the sum of config.partition_inner_rounds successive fits, each to what the earlier
/// ones left. When `contributions` is given and the model is not a fallback, it receives the
/// model's contribution to each of the group's rows, in group order. With `sample_weight` the fit
/// reads only the group's rows of positive sample weight (w already includes the weights), and the
/// partition is too small when fewer than min_samples_partition of them remain. With
/// `centre_fill` (one value per feature column of D, given when the training rows have missing
/// entries) the model records in `fill` the mean of each feature column over the observed entries
/// of the rows it reads (centre_fill where it observed none), and the fit reads every missing
/// entry as that mean.
RidgeModel fit_local_model(const LocalSolver& solver, const TessalConfig& config, const quarn::MatrixView& D,
                           const Eigen::VectorXd& r, const Eigen::VectorXd& w, const RowGroups& groups, std::size_t g,
                           Eigen::Index p, Eigen::VectorXd* contributions = nullptr,
                           const Eigen::VectorXd* sample_weight = nullptr, const Eigen::VectorXd* centre_fill = nullptr);

/// The local model of a partition from the weighted moments of its rows (partition_moments), the
/// counterpart of fit_local_model: a fallback when fewer than config.min_samples_partition rows
/// were read, else the sum of config.partition_inner_rounds successive fits by `solver`, each to
/// what the earlier ones left (whose moments follow from the first's). The model keeps the
/// moments' fills.
RidgeModel fit_moments_model(const LocalSolver& solver, const TessalConfig& config, LocalMoments moments);

/// The contribution of the design row x (p values) under `model`, a non-fallback model: x . coef +
/// intercept with a missing entry of a feature column read as model.fill. The products are added
/// one at a time from the left, as local_contribution adds them, so it gives the same bits for the
/// same row.
inline double row_contribution(const double* x, Eigen::Index p, const RidgeModel& model) {
  const double* coef = model.coef.data();
  const Eigen::Index n_fill = model.fill.size();
  double dot = 0.0;
  if (n_fill == 0) {
    // Four terms a step, still added one at a time from the left.
    dot = x[0] * coef[0];
    Eigen::Index j = 1;
    for (; j + 4 <= p; j += 4) {
      dot += x[j] * coef[j];
      dot += x[j + 1] * coef[j + 1];
      dot += x[j + 2] * coef[j + 2];
      dot += x[j + 3] * coef[j + 3];
    }
    for (; j < p; ++j) dot += x[j] * coef[j];
  } else {
    const auto value = [&](Eigen::Index j) { return j < n_fill && std::isnan(x[j]) ? model.fill[j] : x[j]; };
    dot = value(0) * coef[0];
    for (Eigen::Index j = 1; j < p; ++j) dot += value(j) * coef[j];
  }
  return dot + model.intercept;
}

/// Raw t feature per row of the whitened matrix Z: (sum of the row)^2 - (sum of its squares),
/// i.e. twice the sum of all pairwise products of the row's entries; a missing (NaN) entry counts
/// as 0, the column centre.
Eigen::VectorXd raw_t_feature(const Eigen::MatrixXd& Z);

/// Z with every NaN entry replaced by 0.0: in whitened units, the column centre. Takes Z by value,
/// so a temporary is mended in place rather than copied.
Eigen::MatrixXd centred_missing(Eigen::MatrixXd Z);

/// The column centres of the whitener in design units (times the coop weights when there are
/// any): the value a missing feature entry takes in a local model that has no fill of its own.
Eigen::VectorXd design_centre_fill(const quarn::Whitener& whitener, const Eigen::VectorXd& coop_weights);

/// Contribution of design row `row` of D under `model` when the row has missing entries: each NaN
/// in a feature column reads as model.fill (or, for a model without fills, `centre_fill`). On a
/// row without NaN it equals local_contribution, bit for bit.
inline double filled_contribution(const quarn::MatrixView& D, Eigen::Index row, const RidgeModel& model,
                                  const Eigen::VectorXd& centre_fill) {
  if (model.fallback) return 0.0;
  const Eigen::VectorXd& fill = model.fill.size() > 0 ? model.fill : centre_fill;
  const auto value = [&](Eigen::Index j) {
    const double v = D(row, j);
    return std::isnan(v) && j < fill.size() ? fill[j] : v;
  };
  double dot = 0.0;
  if (model.coef.size() > 0) dot = value(0) * model.coef[0];
  for (Eigen::Index j = 1; j < model.coef.size(); ++j) dot += value(j) * model.coef[j];
  return dot + model.intercept;
}

/// Contribution of design row `row` of D under `model` (0 for a fallback model).
inline double local_contribution(const quarn::MatrixView& D, Eigen::Index row, const RidgeModel& model) {
  if (model.fallback) return 0.0;
  // Left to right, one product at a time, whatever D's memory order: a contiguous row would let a
  // vectorised dot product add the terms in another order and change the last bits.
  double dot = 0.0;
  if (model.coef.size() > 0) dot = D(row, 0) * model.coef[0];
  for (Eigen::Index j = 1; j < model.coef.size(); ++j) dot += D(row, j) * model.coef[j];
  return dot + model.intercept;
}

}  // namespace tessal::detail
