// Split search from a node's rows: one scan of the continuous positions and one of the two-valued
// features, each a template over the split criterion and the row weights, instantiated once per
// pair and chosen once per search.
//
// The continuous scan keeps, per position and code, the rows taking part (count, and weight with
// sample weights) and the criterion's BinStats (node_histogram.hpp); a row missing the position
// adds to that position's missing slot instead. The scan over the bin boundaries then sums the
// slots from the left, so a boundary costs one addition of statistics and the impurities of the
// two sides. A position whose node holds no missing row is scored exactly as without missing
// values, so data without NaN gives the same candidates, bit for bit.
#include "partitioner/split_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel/thread_pool.hpp"
#include "partitioner/category_histogram.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/node_histogram.hpp"
#include "partitioner/split_criterion.hpp"

namespace quarn {

namespace {

/// The observer of searches that observe nothing.
const IgnoreCandidates kIgnoreCandidates{};

void check_continuous_inputs(const CodedFeatures& features) {
  const std::size_t n_cont = features.layout->continuous().size();
  if (features.codes == nullptr || static_cast<std::size_t>(features.codes->cols()) != n_cont) {
    throw std::invalid_argument("codes must have one column per continuous feature");
  }
  if (features.split_edges == nullptr || features.split_edges->size() < n_cont) {
    throw std::invalid_argument("edges must have one entry per continuous feature");
  }
}

/// What a node's continuous search reads: its rows, the coded features and the target, the bins
/// per position, the rows each side must hold, the criterion's configuration and the row weights
/// (null: unit weights).
struct PositionSearch {
  const std::vector<int>& rows;          ///< the node's rows
  const CodedFeatures& features;         ///< the features' layout, codes and split values
  const Eigen::VectorXd& target;         ///< one target value per row
  int n_bins;                            ///< bins per continuous position
  int min_samples_leaf;                  ///< rows each side must hold
  const QUARNConfig& config;             ///< the split criterion
  const Eigen::VectorXd* sample_weight;  ///< row weights, or null
};

/// Best continuous split of the node's rows among the continuous positions [c_begin, c_end) under
/// criterion `crit` with row weights `weights`: the node's statistics built from its rows, then
/// scanned (NodeHistogram). Each position's slots are filled in row order whatever the range, and
/// candidates are visited in (position, bin) order keeping the first of equal gains, so the
/// winners of consecutive ranges, compared in range order with the same rule, give the search over
/// all. `observe` sees every candidate scored.
template <class Criterion, class Weights, class Observe = const IgnoreCandidates>
SplitCandidate search_positions(const PositionSearch& s, std::size_t c_begin, std::size_t c_end, Criterion& crit,
                                const Weights& weights, Observe& observe = kIgnoreCandidates) {
  if (!crit.start_node(s.rows)) return SplitCandidate{};
  const std::vector<int>& continuous = s.features.layout->continuous();
  NodeHistogram<Criterion, Weights> histogram(continuous.size(), s.n_bins, 0);
  histogram.add_totals(crit, weights, s.rows);
  histogram.add_positions(crit, weights, s.rows, *s.features.codes, c_begin, c_end);
  return histogram.best_continuous(crit, continuous, *s.features.split_edges, s.min_samples_leaf, c_begin, c_end,
                                   observe);
}

/// search_positions over positions [positions.first, positions.second) under the criterion of
/// s.config with the row weights of s.sample_weight.
template <class Observe = const IgnoreCandidates>
SplitCandidate search_positions(const PositionSearch& s, std::pair<std::size_t, std::size_t> positions,
                                Observe& observe = kIgnoreCandidates) {
  return visit_weights(s.sample_weight, [&](const auto& weights) {
    return visit_criterion(s.config, s.target, weights, [&](auto& crit) {
      return search_positions(s, positions.first, positions.second, crit, weights, observe);
    });
  });
}

/// Rows times positions below which a node's continuous search runs on one thread: smaller
/// searches take a few microseconds, less than handing them to a worker costs.
constexpr std::size_t kMinParallelWork = 1u << 15;

/// The two-valued split search over `binary_feats` under criterion `crit` with row weights
/// `weights`; goes_left(r, k) tells whether row r, one that takes part, falls on the "whitened
/// value <= 0" side of feature binary_feats[k].
template <class Criterion, class Weights, class GoesLeft, class Observe>
SplitCandidate search_binary(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                             const Criterion& crit, const Weights& weights, GoesLeft goes_left, Observe& observe) {
  SplitCandidate cand;
  if (binary_feats.empty()) return cand;
  typename Criterion::SidePair sides(crit, rows);
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    sides.clear();
    std::int64_t n_left = 0;
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const bool left = goes_left(r, k);
      sides.add_row(r, left);
      if constexpr (!std::is_same_v<Observe, const IgnoreCandidates>) n_left += left ? 1 : 0;
    }
    double gain = 0.0;
    if (!sides.gain(gain)) continue;
    const SplitCandidate seen = two_valued_candidate(binary_feats[k], gain);
    if constexpr (!std::is_same_v<Observe, const IgnoreCandidates>) observe(seen, n_left);
    offer(cand, seen);
  }
  return cand;
}

/// search_binary under the criterion of `config` with the row weights of `sample_weight`.
template <class GoesLeft, class Observe = const IgnoreCandidates>
SplitCandidate search_binary(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                             const Eigen::VectorXd& target, const QUARNConfig& config, GoesLeft goes_left,
                             const Eigen::VectorXd* sample_weight, Observe& observe = kIgnoreCandidates) {
  return visit_weights(sample_weight, [&](const auto& weights) {
    return visit_criterion(config, target, weights, [&](const auto& crit) {
      return search_binary(rows, binary_feats, crit, weights, goes_left, observe);
    });
  });
}

/// The two-valued search with missing rows: side(r, k) is 1 when row r falls on the "whitened
/// value <= 0" side of binary_feats[k], 0 on the other and 2 when it misses the feature. The
/// features are searched with the missing rows right, then those with a missing row in the node
/// once more with them left; the second search wins only on a strictly larger gain. The first
/// search notes which features met a missing row, so data without any pays no second pass.
template <class Side, class Observe = const IgnoreCandidates>
SplitCandidate search_binary_with_missing(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                                          const Eigen::VectorXd& target, const QUARNConfig& config, Side side,
                                          const Eigen::VectorXd* sample_weight,
                                          Observe& observe = kIgnoreCandidates) {
  std::vector<char> met_missing(binary_feats.size(), 0);
  SplitCandidate best = search_binary(
      rows, binary_feats, target, config,
      [&](int r, std::size_t k) {
        const int s = side(r, k);
        if (s == 2) met_missing[k] = 1;
        return s == 1;
      },
      sample_weight, observe);
  std::vector<int> with_missing;
  std::vector<std::size_t> position;
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    if (met_missing[k] == 0) continue;
    with_missing.push_back(binary_feats[k]);
    position.push_back(k);
  }
  if (with_missing.empty()) return best;
  // Observed with the missing rows on the left.
  auto observe_left = [&](SplitCandidate seen, std::int64_t n_left) {
    seen.missing_left = true;
    observe(seen, n_left);
  };
  SplitCandidate alt;
  if constexpr (std::is_same_v<Observe, const IgnoreCandidates>) {
    alt = search_binary(rows, with_missing, target, config,
                        [&](int r, std::size_t i) { return side(r, position[i]) != 0; }, sample_weight);
  } else {
    alt = search_binary(rows, with_missing, target, config,
                        [&](int r, std::size_t i) { return side(r, position[i]) != 0; }, sample_weight, observe_left);
  }
  alt.missing_left = true;
  offer(best, alt);
  return best;
}

}  // namespace

SplitCandidate find_continuous_split(const std::vector<int>& rows, const CodedFeatures& features,
                                     const Eigen::VectorXd& target, int n_bins, int min_samples_leaf,
                                     const QUARNConfig& config, ThreadPool* pool,
                                     const Eigen::VectorXd* sample_weight) {
  const std::size_t n_cont = features.layout->continuous().size();
  if (n_cont == 0) return SplitCandidate{};
  check_continuous_inputs(features);
  const PositionSearch search{rows, features, target, n_bins, min_samples_leaf, config, sample_weight};
  if (pool == nullptr || pool->size() < 2 || n_cont < 2 || rows.size() * n_cont < kMinParallelWork) {
    return search_positions(search, {0, n_cont});
  }
  const auto ranges = split_range(static_cast<std::ptrdiff_t>(n_cont), pool->size(), 1);
  std::vector<SplitCandidate> winners(ranges.size());
  run_tasks(pool, static_cast<int>(ranges.size()), [&](int t) {
    const auto& range = ranges[static_cast<std::size_t>(t)];
    const std::pair<std::size_t, std::size_t> positions{range.first, range.second};
    winners[static_cast<std::size_t>(t)] = search_positions(search, positions);
  });
  SplitCandidate best;
  for (const SplitCandidate& w : winners) offer(best, w);
  return best;
}

SplitCandidate find_binary_split(const std::vector<int>& rows, const Eigen::MatrixXd& X_z,
                                 const FeatureLayout& features, const Eigen::VectorXd& target,
                                 const QUARNConfig& config, const Eigen::VectorXd* sample_weight) {
  const std::vector<int>& binary_features = features.two_valued();
  return search_binary_with_missing(
      rows, binary_features, target, config,
      [&](int r, std::size_t k) {
        const double z = X_z(r, binary_features[k]);
        return std::isnan(z) ? 2 : (z <= 0.0 ? 1 : 0);
      },
      sample_weight);
}

namespace {

/// The two-valued search from flags, observed by `observe`.
template <class Observe = const IgnoreCandidates>
SplitCandidate search_flags(const std::vector<int>& rows, const CodedFeatures& features, const Eigen::VectorXd& target,
                            const QUARNConfig& config, const Eigen::VectorXd* sample_weight,
                            Observe& observe = kIgnoreCandidates) {
  const std::vector<int>& binary_features = features.layout->two_valued();
  if (binary_features.empty()) return SplitCandidate{};
  if (features.flags == nullptr || static_cast<std::size_t>(features.flags->cols()) != binary_features.size()) {
    throw std::invalid_argument("binary_left must have one column per two-valued feature");
  }
  const CodeMatrix& flags = *features.flags;
  return search_binary_with_missing(
      rows, binary_features, target, config,
      [&](int r, std::size_t k) { return static_cast<int>(flags(r, static_cast<Eigen::Index>(k))); }, sample_weight,
      observe);
}

/// The categorical search under the criterion of `config`, observed by `observe`.
template <class Observe = const IgnoreCandidates>
SplitCandidate search_categories(const std::vector<int>& rows, const CodedFeatures& features,
                                 const Eigen::VectorXd& target, int min_samples_leaf, const QUARNConfig& config,
                                 const Eigen::VectorXd* sample_weight, const CategoryRules& rules,
                                 Observe& observe = kIgnoreCandidates) {
  const std::vector<int>& categorical = features.layout->categorical();
  if (categorical.empty()) return SplitCandidate{};
  if (features.category_codes == nullptr ||
      static_cast<std::size_t>(features.category_codes->cols()) != categorical.size()) {
    throw std::invalid_argument("category codes must have one column per categorical feature");
  }
  return visit_weights(sample_weight, [&](const auto& weights) {
    return visit_criterion(config, target, weights, [&](auto& crit) {
      using Histogram = CategoryHistogram<std::decay_t<decltype(crit)>, std::decay_t<decltype(weights)>>;
      if (!crit.start_node(rows)) return SplitCandidate{};
      Histogram h(categorical.size());
      h.add_rows(crit, weights, rows, *features.category_codes, target);
      return h.best(crit, categorical, min_samples_leaf, rules, observe);
    });
  });
}

}  // namespace

SplitCandidate find_categorical_split(const std::vector<int>& rows, const CodedFeatures& features,
                                      const Eigen::VectorXd& target, int min_samples_leaf, const QUARNConfig& config,
                                      const Eigen::VectorXd* sample_weight, const CategoryRules& rules) {
  return search_categories(rows, features, target, min_samples_leaf, config, sample_weight, rules);
}

SplitCandidate find_binary_split_by_flags(const std::vector<int>& rows, const CodedFeatures& features,
                                          const Eigen::VectorXd& target, const QUARNConfig& config,
                                          const Eigen::VectorXd* sample_weight) {
  return search_flags(rows, features, target, config, sample_weight);
}

std::vector<ScoredSplit> score_every_split(const std::vector<int>& rows, const CodedFeatures& features,
                                           const Eigen::VectorXd& target, int n_bins, int min_samples_leaf,
                                           const QUARNConfig& config, const Eigen::VectorXd* sample_weight,
                                           const CategoryRules& rules) {
  std::vector<ScoredSplit> scored;
  auto observe = [&](const SplitCandidate& candidate, std::int64_t n_left) { scored.push_back({candidate, n_left}); };
  const std::size_t n_cont = features.layout->continuous().size();
  if (n_cont > 0) {
    check_continuous_inputs(features);
    const PositionSearch search{rows, features, target, n_bins, min_samples_leaf, config, sample_weight};
    search_positions(search, {0, n_cont}, observe);
  }
  search_flags(rows, features, target, config, sample_weight, observe);
  search_categories(rows, features, target, min_samples_leaf, config, sample_weight, rules, observe);
  return scored;
}

}  // namespace quarn
