// The forward rule: greedy forward selection of k columns among the 4k most correlated with the
// partition's target (forward_positions), so that near-copies of a chosen column are passed over.
#include <algorithm>
#include <memory>
#include <utility>

#include "boosted/column_rule.hpp"
#include "boosted/local_features.hpp"

namespace tessal {

namespace {

/// Forward selection from each group's pool of leading columns.
class ForwardRule final : public ColumnRule {
 public:
  ColumnChoice choose(const ColumnCandidates& candidates) const override {
    const Eigen::Index d = candidates.n_features;
    const Eigen::Index k = candidates.count;
    const detail::RowGroups& groups = *candidates.groups;
    // The pool: four times as many columns as the rule takes (its Gram costs rows (4k)^2, a small
    // share of the full one's d^2).
    const Eigen::Index pool_size = std::min<Eigen::Index>(d, 4 * k);
    ColumnChoice choice;
    ColumnLists& pools = choice.columns;
    pools.resize(groups.ids.size());
    candidates.for_each_group([&](std::size_t g) { pools[g] = candidates.leading(g, pool_size); });
    // The pool's moments, the selection from them, and the chosen columns' moments as a part of
    // the pool's (the same sums).
    std::vector<LocalMoments> pool_moments =
        stage_moments(candidates.inputs, groups.rows, groups.offsets, candidates.pool, &pools);
    choice.moments.resize(groups.ids.size());
    candidates.for_each_group([&](std::size_t g) {
      const std::vector<Eigen::Index> positions =
          detail::forward_positions(pool_moments[g], pools[g], d, candidates.rankings[g], candidates.seeds[g], k,
                                    candidates.marginal[g].target_ss);
      choice.moments[g] = detail::sub_moments(pool_moments[g], positions);
      std::vector<std::int32_t> chosen;
      for (const Eigen::Index i : positions) chosen.push_back(pools[g][static_cast<std::size_t>(i)]);
      pools[g] = std::move(chosen);
    });
    return choice;
  }
};

}  // namespace

/// The forward rule (its entry in the table of rules).
std::unique_ptr<ColumnRule> make_forward_rule() { return std::make_unique<ForwardRule>(); }

}  // namespace tessal
