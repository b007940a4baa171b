// Fit settings of the boosted estimators beyond their configuration record: what the partition
// trees are grown on, the partitioners' bin count and leaf sizing, and how a fit is watched and
// stopped early. The configuration record keeps its written fields and defaults; these settings
// sit beside it, and their defaults reproduce a fit from the configuration alone bit for bit.
#pragma once

#include <cstdint>
#include <functional>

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
};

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
