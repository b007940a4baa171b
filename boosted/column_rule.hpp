// Choosing the columns each partition's local model reads: one interface, a rule per file, and
// one table of rules (make_column_rule).
//
// A rule starts from what every rule reads (ColumnCandidates): per partition, each design
// column's own weighted moments with the target, the feature columns ranked by them, and the seeds
// (the columns the stage's trees split on along the partition's path, when the fit asks for them).
// It returns per partition the design columns its model reads (the columns beyond the features,
// the t feature, always among them) and, when it sums their moments on the way, those moments.
// A new rule is a new file with a ColumnRule and a line in the table of column_rule.cpp (beside
// its FeatureRule value and name).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fit_options.hpp"
#include "boosted/local_columns.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/partition_groups.hpp"
#include "partitioner/partition_ids.hpp"
#include "partitioner/tree_predictor.hpp"

namespace tessal {

/// What every column rule reads of a stage's partitions (group g of `groups`).
struct ColumnCandidates {
  MomentInputs inputs;                               ///< how the rows' moments are summed
  const detail::RowGroups* groups = nullptr;         ///< the rows the local models read, by partition
  std::vector<ColumnMoments> marginal;               ///< per group, each column's own moments
  std::vector<std::vector<std::int32_t>> rankings;   ///< per group, the readable feature and indicator columns ranked (ranked_columns)
  std::vector<std::vector<std::int32_t>> seeds;      ///< per group, the readable seed columns, ascending
  Eigen::Index n_features = 0;                       ///< ranked columns d: the features and indicators (the design may have more)
  Eigen::Index count = 0;                            ///< feature columns each model reads, k in [1, d)
  quarn::ThreadPool* pool = nullptr;                 ///< the fit's workers, or null

  /// The first `n` columns of group g's ranking after its seeds (leading_columns), followed by the
  /// design's columns beyond the features.
  std::vector<std::int32_t> leading(std::size_t g, Eigen::Index n) const;
  /// Runs fn(g) for every group, one task per run of groups on `pool` (fn writes group g's slots only).
  template <typename Fn>
  void for_each_group(Fn&& fn) const {
    detail::for_each_group(groups->ids.size(), pool, std::forward<Fn>(fn));
  }
};

/// What a rule chose.
struct ColumnChoice {
  ColumnLists columns;                ///< per group, its model's design columns, ascending
  std::vector<LocalMoments> moments;  ///< per group, their moments when the rule summed them; else empty
};

/// A rule for choosing a partition's columns.
class ColumnRule {
 public:
  virtual ~ColumnRule() = default;
  /// The columns of every group of `candidates`.
  virtual ColumnChoice choose(const ColumnCandidates& candidates) const = 0;
};

/// The rule `rule` names.
std::unique_ptr<ColumnRule> make_column_rule(FeatureRule rule);

/// The candidates of a stage: the groups' column moments from `inputs` and their rankings of the
/// feature columns a local model may read (`columns`); with `trees` (the stage's trees, whose
/// training ids `tree_ids` are) each group's seeds are those of the features its path splits on
/// (every row of a group has the same leaves, so its first row's).
ColumnCandidates stage_column_candidates(const MomentInputs& inputs, const detail::RowGroups& groups,
                                         const std::vector<std::shared_ptr<const quarn::TreePredictor>>* trees,
                                         const std::vector<quarn::PartitionIds>& tree_ids, const LocalColumns& columns,
                                         Eigen::Index count, quarn::ThreadPool* pool);

}  // namespace tessal

