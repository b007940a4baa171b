// The correlation rule: the k feature columns most correlated with the partition's target (after
// its seeds), by |corr(x_j, t)| weighted by the fit weights.
#include <memory>

#include "boosted/column_rule.hpp"

namespace tessal {

namespace {

/// The leading k columns of each group's ranking.
class CorrelationRule final : public ColumnRule {
 public:
  ColumnChoice choose(const ColumnCandidates& candidates) const override {
    ColumnChoice choice;
    choice.columns.resize(candidates.groups->ids.size());
    candidates.for_each_group([&](std::size_t g) { choice.columns[g] = candidates.leading(g, candidates.count); });
    return choice;
  }
};

}  // namespace

/// The correlation rule (its entry in the table of rules).
std::unique_ptr<ColumnRule> make_correlation_rule() { return std::make_unique<CorrelationRule>(); }

}  // namespace tessal
