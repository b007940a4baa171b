// The candidates every column rule reads, and the table of rules.
#include "boosted/column_rule.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "boosted/local_features.hpp"

namespace tessal {

// The rules, each in its own file.
std::unique_ptr<ColumnRule> make_correlation_rule();
std::unique_ptr<ColumnRule> make_forward_rule();

namespace {

/// One entry of the table of rules: the enum value and the rule's maker.
struct RuleEntry {
  FeatureRule rule;                          ///< the value that names it
  std::unique_ptr<ColumnRule> (*make)();     ///< makes it
};

/// Every rule the engine knows.
const RuleEntry kRules[] = {
    {FeatureRule::Correlation, make_correlation_rule},
    {FeatureRule::Forward, make_forward_rule},
};

}  // namespace

std::unique_ptr<ColumnRule> make_column_rule(FeatureRule rule) {
  for (const RuleEntry& entry : kRules) {
    if (entry.rule == rule) return entry.make();
  }
  throw std::invalid_argument("unknown feature rule " + std::to_string(static_cast<int>(rule)));
}

std::vector<std::int32_t> ColumnCandidates::leading(std::size_t g, Eigen::Index n) const {
  std::vector<std::int32_t> columns = detail::leading_columns(rankings[g], marginal[g], seeds[g], n);
  for (Eigen::Index j = n_features; j < inputs.design.n_cols; ++j) columns.push_back(static_cast<std::int32_t>(j));
  return columns;
}

ColumnCandidates stage_column_candidates(const MomentInputs& inputs, const detail::RowGroups& groups,
                                         const std::vector<std::shared_ptr<const quarn::TreePredictor>>* trees,
                                         const std::vector<quarn::PartitionIds>& tree_ids, const LocalColumns& columns,
                                         Eigen::Index count, quarn::ThreadPool* pool) {
  // The feature and indicator columns are ranked; the t feature beyond them is always taken.
  const Eigen::Index n_features = columns.n_ranked();
  ColumnCandidates candidates;
  candidates.inputs = inputs;
  candidates.groups = &groups;
  candidates.n_features = n_features;
  candidates.count = count;
  candidates.pool = pool;
  // Each column's own moments: one pass of O(d) a row.
  candidates.marginal = stage_column_moments(inputs, groups.rows, groups.offsets, pool);
  std::vector<std::vector<std::vector<std::int32_t>>> paths;
  if (trees != nullptr) {
    for (const auto& tree : *trees) paths.push_back(detail::leaf_path_features(*tree));
  }
  const std::size_t n_groups = groups.ids.size();
  candidates.rankings.resize(n_groups);
  candidates.seeds.resize(n_groups);
  candidates.for_each_group([&](std::size_t g) {
    // (A group may hold no row of the round's sample: its model is a fallback, seeded by nothing.)
    std::vector<std::int32_t>& seeds = candidates.seeds[g];
    const bool has_rows = groups.size(g) > 0;
    const Eigen::Index first_row = has_rows ? groups.rows[static_cast<std::size_t>(groups.offsets[g])] : 0;
    for (std::size_t p = 0; p < paths.size() && has_rows; ++p) {
      const std::vector<std::int32_t>& path = paths[p][static_cast<std::size_t>(tree_ids[p][first_row])];
      seeds.insert(seeds.end(), path.begin(), path.end());
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    candidates.rankings[g] = detail::ranked_columns(candidates.marginal[g], n_features);
    // A categorical column is neither ranked nor seeded: no local model reads it.
    if (!columns.every()) {
      seeds = columns.readable(seeds);
      candidates.rankings[g] = columns.readable(candidates.rankings[g]);
    }
  });
  return candidates;
}

}  // namespace tessal
