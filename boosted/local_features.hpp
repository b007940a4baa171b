// The feature columns each partition's local model reads when it reads fewer than all of them.
//
// A local model of every feature costs a partition's rows p^2 to sum and p^3 to solve, and in a
// partition of a few hundred rows its p coefficients overfit once p is in the tens. A model of k
// chosen columns costs rows k^2: the columns are ranked first by a pass of O(p) a row (each column's
// own weighted moments with the target, ColumnMoments), and only the chosen columns' Gram is summed.
//
// The rules (FeatureRule): the k columns most correlated with the partition's target; or greedy
// forward selection among the 4k most correlated, which skips a column that repeats what the
// chosen ones already explain. Either may first take the columns the stage's trees split on along
// the partition's path (the trees split the standardised columns themselves, not rotations of
// them, so a split names one design column). The t feature, when the design has it, is always read.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fit_options.hpp"
#include "boosted/local_moments.hpp"
#include "partitioner/tree_predictor.hpp"

namespace tessal {

/// The feature count local_features = kAutoLocalFeatures stands for at a training width of
/// n_features columns: 0 (every column) up to 20 columns, 8 beyond.
std::int32_t auto_local_features(std::int64_t n_features);

/// The number of feature columns every local model of a fit with `options` reads at a training
/// width of n_features: 0 for every column (local_features 0, or a count of n_features or more,
/// which chooses them all), else a count in [1, n_features).
std::int32_t resolved_local_features(const FitOptions& options, std::int64_t n_features);

}  // namespace tessal

namespace tessal::detail {

/// Per leaf of `tree` (by partition id), the features its path from the root splits on: ascending,
/// each once.
std::vector<std::vector<std::int32_t>> leaf_path_features(const quarn::TreePredictor& tree);

/// The feature columns [0, n_features) of a partition ranked by how much of its target t each
/// explains alone: by descending cross_j^2 / ss_j (the share of t's sum of squares that a simple
/// regression on column j removes; the order of |corr(x_j, t)|), ties by column index. Columns
/// without spread in the partition come last, by index.
std::vector<std::int32_t> ranked_columns(const ColumnMoments& moments, Eigen::Index n_features);

/// True when feature column j varies within the partition (its spread is not lost in the rounding
/// of its values).
bool column_varies(const ColumnMoments& moments, Eigen::Index j);

/// The first `count` columns of a ranking (ranked_columns), after the seeds that vary in the
/// partition (in ranking order); ascending. At most `count` columns, fewer only when the ranking
/// holds fewer.
std::vector<std::int32_t> leading_columns(const std::vector<std::int32_t>& ranking, const ColumnMoments& moments,
                                          const std::vector<std::int32_t>& seeds, Eigen::Index count);

/// Greedy forward selection of k columns from a pool (the design columns `pool`, ascending, whose
/// moments `moments` holds; feature columns are those below n_features, others are always kept):
/// the seeds first, then one column at a time the one whose partial correlation with the target
/// given those chosen is largest (a sweep of the pool's Gram matrix: after choosing column s,
/// G <- G - g g^T / g_s and c <- c - g c_s / g_s with g = G e_s, and column j's score is
/// c_j^2 / G_jj; scores within 1e-7 of the best tie, and the first column in pool order takes
/// the place). A column whose remaining spread G_jj is below 1e-9 of its own is collinear with the
/// chosen ones and skipped, and the selection stops once the best column would explain less than
/// 1e-10 of the target's sum of squares `target_ss` (what is left of the target is then rounding,
/// and its order is no one's); the pool's other columns follow in ranking order (`ranking`) up to
/// k. Returns positions in the pool, ascending.
std::vector<Eigen::Index> forward_positions(const LocalMoments& moments, const std::vector<std::int32_t>& pool,
                                            Eigen::Index n_features, const std::vector<std::int32_t>& ranking,
                                            const std::vector<std::int32_t>& seeds, Eigen::Index k,
                                            double target_ss);

/// The moments of the columns at `positions` (ascending) of m: the same sums, restricted.
LocalMoments sub_moments(const LocalMoments& m, const std::vector<Eigen::Index>& positions);

}  // namespace tessal::detail
