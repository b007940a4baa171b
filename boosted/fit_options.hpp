// Fit settings of the boosted estimators beyond their configuration record: what the partition
// trees are grown on, the partitioners' bin count and leaf sizing, and how a fit is watched and
// stopped early. The configuration record keeps its written fields and defaults; these settings
// sit beside it, and their defaults reproduce a fit from the configuration alone bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Dense>

namespace tessal {

/// What every stage's partition tree is grown on.
enum class PartitionTarget : std::int32_t {
  /// The partitioner's synthetic target blended with how far each pseudo-residual lies from their
  /// median, |s - median(s)| (s the residuals scaled to [0, 1]), with weight y_weight.
  Deviation = 0,
  /// The synthetic target blended with the pseudo-residuals themselves, with weight y_weight:
  /// zscore(y_weight * zscore(r) + (1 - y_weight) * zscore(target)). With y_weight 1 the tree is
  /// a regression tree on the residuals, so its splits follow where the function bends, not how
  /// large the residual is.
  Residual = 1,
};

/// How the K score tracks of a softmax round get their partitions.
enum class PartitionSharing : std::int32_t {
  /// Every class grows its own partition tree on its own residuals y_k - p_k (K trees a round).
  PerClass = 0,
  /// One tree a round, grown on the first principal component of the K residual columns; every
  /// class fits its own local models inside those partitions.
  Shared = 1,
};

/// How a local model that uses fewer than all features chooses them, per partition and stage,
/// from the partition's rows and its current target t (the pseudo-residuals).
enum class FeatureRule : std::int32_t {
  /// The k feature columns most correlated with t over the partition's rows (|corr(x_j, t)|,
  /// weighted by the fit weights).
  Correlation = 0,
  /// Greedy forward selection: among the 4k columns most correlated with t, k taken one at a
  /// time, each the one that most lowers the partition's residual sum of squares given those
  /// taken before (the columns' partial correlation with t), so that near-copies of a chosen
  /// column are passed over.
  Forward = 1,
};

/// What the ridge penalty alpha is measured against (ridge learners; "ols" and lasso keep alpha
/// as it is).
enum class AlphaScale : std::int32_t {
  /// alpha |beta|^2 in the design's own units, against the partition's weighted sum (not mean) of
  /// squared errors: the same alpha shrinks a column of small spread, or a small partition, more.
  Raw = 0,
  /// alpha on the partition's standardised columns: the penalty alpha sum_j v_j beta_j^2 with v_j
  /// column j's weighted variance over the partition's rows. A column's scale no longer matters;
  /// the shrinkage still fades as the partition's weight grows.
  Standardised = 1,
  /// alpha on the standardised columns and against the partition's weighted mean of squared
  /// errors: the penalty alpha sum_j W v_j beta_j^2 (W the weight sum), which shrinks an
  /// uncorrelated column's coefficient by 1 / (1 + alpha) whatever the partition's size.
  Relative = 2,
};

/// Settings of a boosted fit kept outside the configuration record; a fitted model records them.
struct FitOptions {
  PartitionTarget partition_target = PartitionTarget::Deviation;  ///< tree target of every stage
  std::int32_t n_bins = 0;            ///< > 0: quantile bins per continuous feature (2..256); else the partitioner's 32
  /// When true and the configuration sets a minimum leaf (quarn_min_samples_leaf > 0) but no leaf
  /// budget, the minimum leaf is honoured with the leaf budget the automatic sizing derives from
  /// the data shape; otherwise the automatic sizing replaces both.
  bool honour_min_leaf = false;
  /// The leaf budget of every tree from the training shape (small_tree_sizes), replacing the
  /// configuration's quarn_n_partitions.
  bool auto_n_partitions = false;
  /// The minimum leaf of every tree from the training shape (small_tree_sizes), replacing the
  /// configuration's quarn_min_samples_leaf.
  bool auto_min_samples_leaf = false;
  /// Softmax fits: a partition tree per class and round, or one shared by the classes of a round.
  PartitionSharing partition_sharing = PartitionSharing::PerClass;
  /// Softmax fits: residuals scaled by (K - 1) / K (the multinomial Newton step) when true.
  bool multinomial_step = false;
  /// Feature columns each local model is fitted on: 0 every one (one coefficient per design
  /// column); k >= 1 at most k, chosen per partition by feature_rule; kAutoLocalFeatures a count
  /// from the training width (auto_local_features).
  std::int32_t local_features = 0;
  /// How the columns of local_features >= 1 are chosen.
  FeatureRule feature_rule = FeatureRule::Correlation;
  /// With chosen columns: the columns the stage's trees split on along the partition's path are
  /// taken first (those that vary within the partition), the rule fills the remaining places.
  bool path_features = false;
  /// What the ridge penalty is measured against.
  AlphaScale alpha_scale = AlphaScale::Raw;
  /// The categorical columns, ascending distinct indices: each holds level codes (non-negative
  /// integers as doubles, NaN missing), the trees split it by sets of levels and no local model
  /// reads it. A list, so it stays outside the settings table of scalar settings; files store it
  /// from the format version that has categorical columns. Empty: every column is numeric.
  std::vector<std::int32_t> categorical_features;
  /// Per categorical column, the most indicator columns 1[x == level] of its most frequent
  /// training levels the local models read beside the features (choose_indicators); 0: a
  /// categorical column only shapes the partitions. Files store it with the categorical columns.
  std::int32_t categorical_indicators = 0;
};

/// local_features value asking for a count chosen from the training width.
constexpr std::int32_t kAutoLocalFeatures = -1;

/// Scores a fit reports after its initial score and after every round.
struct RoundScores {
  int n_stages = 0;                                ///< stages fitted so far (0: the initial score)
  const Eigen::VectorXd* train = nullptr;          ///< raw scores of the training rows
  const Eigen::VectorXd* validation = nullptr;     ///< raw scores of the validation rows, or null
};

/// Watches a fit: called with the initial scores and after every round; returning true ends the
/// fit after that round (the stages fitted so far are kept). May throw to abort the fit.
using RoundObserver = std::function<bool(const RoundScores&)>;

}  // namespace tessal
