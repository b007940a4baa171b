// Split statistics of one node per categorical position and internal code, and the scan of the
// splits by sets of codes over them.
//
// The codes a node holds are ordered by their smoothed target mean (sum + s m) / (weight + s),
// m the node's mean and s the weight of kCategorySmoothingRows of the node's average rows (so the
// order does not depend on the weights' scale), ties by the lower code; then every prefix of that
// order is a candidate left side, with the missing rows on either side, and one more candidate sends
// every code the node holds left and the missing rows right. Under the variance criterion with
// s = 0 the best prefix is the best of all 2^(k-1) partitions of the k codes (Fisher, 1958: for a
// squared-error impurity an optimal two-set partition is contiguous in the order of the means); the
// smoothing pulls a code of few rows towards the node's mean, so a rare code with an extreme mean
// is not split off on its own by chance. With 256 codes at most (categorical.hpp) a scan costs
// O(256 log 256) per position whatever the column's level count.
//
// The rules of CategoryRules (categorical.hpp) regularise the choice: only prefixes whose side of
// fewer codes holds at most max_smaller_side codes are candidates (a split off of a few codes, or
// of all but a few, as a continuous column splits off the values beyond a threshold), and each
// gain is scaled by the share an L2 weight on the sides' means leaves of it (l2_share), so a side
// of few rows gains less. Both act on the categorical candidates alone. A code the node does not
// hold joins the heavier side's set (send_unheld_codes), so only the missing code is in neither.
//
// Statistics are built from the node's rows in row order in every search mode, so every mode
// scores the same candidates to the same bits; over row shards the node's statistics (sums and
// counts) are totals over every shard.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>

#include "parallel/shard_sums.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/categorical.hpp"
#include "partitioner/node_histogram.hpp"
#include "partitioner/split_criterion.hpp"
#include "partitioner/split_search.hpp"

namespace quarn {

template <class Criterion, class Weights>
class CategoryHistogram final : public NodeStatistics {
 public:
  using Stats = typename Criterion::Stats;        ///< statistics of a set of rows
  using BinStats = typename Criterion::BinStats;  ///< statistics of one code's rows
  static constexpr bool kWeighted = Weights::kWeighted;

  /// Empty statistics of n_cat categorical positions.
  explicit CategoryHistogram(std::size_t n_cat)
      : n_cat_(n_cat),
        count_(n_cat * kCategoryCodes, 0),
        weight_(kWeighted ? n_cat * kCategoryCodes : 0, 0.0),
        sum_(n_cat * kCategoryCodes, 0.0),
        stats_(n_cat * kCategoryCodes, BinStats{}) {}

  /// The node's totals and every position's code slots from `rows` (those taking part), in row
  /// order; codes(r, k) is row r's internal code at position k, target[r] its target.
  template <class Rows>
  void add_rows(const Criterion& crit, const Weights& weights, const Rows& rows, const CodeMatrix& codes,
                const Eigen::VectorXd& target) {
    const auto stride = static_cast<std::size_t>(codes.cols());
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const double wr = weights(r);
      const auto term = crit.term(r, wr);
      const double wt = wr * target[r];
      ++n_;
      if constexpr (kWeighted) total_ += wr;
      node_sum_ += wt;
      Criterion::add(node_, term);
      const std::uint8_t* rc = codes.data() + static_cast<std::size_t>(r) * stride;
      for (std::size_t p = 0; p < n_cat_; ++p) {
        const std::size_t k = p * kCategoryCodes + rc[p];
        ++count_[k];
        if constexpr (kWeighted) weight_[k] += wr;
        sum_[k] += wt;
        Criterion::add(stats_[k], term);
      }
    }
    if constexpr (!kWeighted) total_ = static_cast<double>(n_);
  }

  // Over row shards (variance criterion only: its statistics are sums) every count and sum is
  // replaced by its total: packed into doubles (counts are exact below 2^53), summed, unpacked.

  /// Doubles of pack().
  std::size_t packed_size() const { return 5 * count_.size() + 5; }
  /// Writes every count and sum to out[0, packed_size()).
  void pack(double* out) const {
    static_assert(std::is_same_v<Criterion, VarianceCriterion<Weights>>, "only sums can be added over shards");
    for (std::size_t k = 0; k < count_.size(); ++k, out += 5) {
      const double v[5] = {static_cast<double>(count_[k]), kWeighted ? weight_[k] : 0.0, sum_[k], stats_[k].sum,
                           stats_[k].sumsq};
      std::copy(v, v + 5, out);
    }
    const double t[5] = {static_cast<double>(n_), total_, node_sum_, node_.sum, node_.sumsq};
    std::copy(t, t + 5, out);
  }
  /// Reads back what pack() wrote (summed over the shards).
  void unpack(const double* in) {
    for (std::size_t k = 0; k < count_.size(); ++k, in += 5) {
      count_[k] = static_cast<std::int64_t>(in[0]);
      if constexpr (kWeighted) weight_[k] = in[1];
      sum_[k] = in[2];
      stats_[k] = {in[3], in[4]};
    }
    n_ = static_cast<std::int64_t>(in[0]);
    total_ = kWeighted ? in[1] : static_cast<double>(n_);
    node_sum_ = in[2];
    node_ = {in[3], in[4]};
  }

  /// Best split by a set of codes among the positions of `categorical` (in their order, the first
  /// of equal gains kept), each side counting min_samples_leaf rows, under `rules`.
  /// `observe(candidate, n_left)` sees every candidate scored.
  template <class Observe = IgnoreCandidates>
  SplitCandidate best(const Criterion& crit, const std::vector<int>& categorical, int min_samples_leaf,
                      const CategoryRules& rules = CategoryRules{}, Observe&& observe = Observe{}) const {
    SplitCandidate cand;
    if (n_ == 0) return cand;
    const double parent = crit.impurity(node_, n_, total_);
    for (std::size_t p = 0; p < n_cat_; ++p) scan_position(crit, p, categorical[p], parent, min_samples_leaf, rules,
                                                           cand, observe);
    return cand;
  }

 private:
  /// Weight of the rows of slot k: their weight sum, or their count without weights.
  double weight_of(std::size_t k) const { return kWeighted ? weight_[k] : static_cast<double>(count_[k]); }

  /// The codes of position p the node holds (not the missing one), in the order of their smoothed means.
  std::vector<unsigned> ordered_codes(std::size_t p, double smoothing_rows) const {
    const std::size_t base = p * kCategoryCodes;
    std::vector<unsigned> order;
    for (unsigned c = 0; c < kMissingLevel; ++c) {
      if (count_[base + c] > 0) order.push_back(c);
    }
    const double mean = node_sum_ / total_;
    const double s = smoothing_rows * total_ / static_cast<double>(n_);
    std::vector<double> key(kCategoryCodes, 0.0);
    for (const unsigned c : order) key[c] = (sum_[base + c] + s * mean) / (weight_of(base + c) + s);
    std::sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
    return order;
  }

  /// The share of a split's gain kept under an L2 weight `lambda` on its sides of weight Wl and
  /// Wr. Under the variance criterion the gain is d^2 (1/Wl + 1/Wr), d the left side's weighted
  /// sum of target minus node mean (the right side's is -d); shrinking each side's mean towards
  /// the node's by adding lambda to its weight makes it d^2 (1/(Wl + lambda) + 1/(Wr + lambda)).
  static double l2_share(double Wl, double Wr, double lambda) {
    return (1.0 / (Wl + lambda) + 1.0 / (Wr + lambda)) / (1.0 / Wl + 1.0 / Wr);
  }

  /// Puts every code but the missing one that `split` sends neither way (one the node does not
  /// hold) into the set of the side whose held codes weigh more (Wl left, Wr right; ties left): a
  /// level the node's training rows never held, met in new rows or rows outside a subsample, then
  /// joins the side whose local model saw more of the column's levels, as the pooled levels join
  /// whichever side their code goes to, rather than the missing rows' side, which may be a few codes.
  static void send_unheld_codes(SplitCandidate& split, double Wl, double Wr) {
    CodeSet& set = Wl >= Wr ? split.left_codes : split.right_codes;
    for (std::size_t w = 0; w < set.size(); ++w) set[w] |= ~(split.left_codes[w] | split.right_codes[w]);
    set[kMissingLevel / 64] &= ~(std::uint64_t{1} << (kMissingLevel % 64));
  }

  /// Offers to `cand` the candidates of position p (feature f): with more codes than
  /// rules.one_vs_rest_codes the prefixes of the order (the side of fewer codes at most
  /// rules.max_smaller_side), else each code alone; each with the missing rows right and then left;
  /// and every held code against the missing rows.
  template <class Observe>
  void scan_position(const Criterion& crit, std::size_t p, int f, double parent, int min_samples_leaf,
                     const CategoryRules& rules, SplitCandidate& cand, Observe& observe) const {
    const std::vector<unsigned> order = ordered_codes(p, rules.smoothing_rows);
    if (order.empty()) return;
    const std::size_t base = p * kCategoryCodes;
    const std::size_t miss = base + kMissingLevel;
    const std::int64_t nm = count_[miss];
    const double Wm = weight_of(miss);
    const std::int64_t L = std::max<std::int64_t>(min_samples_leaf, rules.min_side_rows);
    const double lambda = rules.l2_rows * total_ / static_cast<double>(n_);
    // Scores a left side of nl rows of weight Wl and statistics `left`, its codes order[first, last);
    // the candidate's code sets are made only when it is kept or observed.
    const auto consider = [&](const Stats& left, std::int64_t nl, double Wl, std::size_t first, std::size_t last,
                              bool missing_left) {
      if (nl < L || n_ - nl < L) return;
      double gain = 0.0;
      if (nl > 0 && nl < n_) {
        gain = parent - crit.impurity(left, nl, Wl) - crit.impurity(Criterion::minus(node_, left), n_ - nl, total_ - Wl);
        if (lambda > 0.0) gain *= l2_share(Wl, total_ - Wl, lambda);
      }
      constexpr bool kObserved = !std::is_same_v<std::decay_t<Observe>, IgnoreCandidates>;
      if (!kObserved && !(gain > cand.gain)) return;
      SplitCandidate seen = categorical_candidate(f, gain, missing_left);
      for (std::size_t i = 0; i < order.size(); ++i) {
        add_code(i >= first && i < last ? seen.left_codes : seen.right_codes, order[i]);
      }
      send_unheld_codes(seen, Wl - (missing_left ? Wm : 0.0), total_ - Wl - (missing_left ? 0.0 : Wm));
      if constexpr (kObserved) observe(seen, nl);
      offer(cand, seen);
    };
    const auto consider_both = [&](const Stats& left, std::int64_t nl, double Wl, std::size_t first,
                                   std::size_t last) {
      consider(left, nl, Wl, first, last, false);
      if (nm > 0) consider(Criterion::plus(left, stats_[miss]), nl + nm, Wl + Wm, first, last, true);
    };
    const std::size_t k = order.size();
    if (k <= static_cast<std::size_t>(std::max(rules.one_vs_rest_codes, 0))) {
      for (std::size_t i = 0; k > 1 && i < k; ++i) {
        const std::size_t c = base + order[i];
        Stats alone{};
        Criterion::add(alone, stats_[c]);
        consider_both(alone, count_[c], weight_of(c), i, i + 1);
      }
    } else {
      const auto cap = static_cast<std::size_t>(std::max(rules.max_smaller_side, 1));
      Stats left{};
      std::int64_t nl = 0;
      double Wl = 0.0;
      for (std::size_t i = 0; i + 1 < k; ++i) {
        const std::size_t c = base + order[i];
        nl += count_[c];
        Wl += weight_of(c);
        Criterion::add(left, stats_[c]);
        if (std::min(i + 1, k - i - 1) <= cap) consider_both(left, nl, Wl, 0, i + 1);
      }
    }
    if (nm > 0) consider(Criterion::minus(node_, stats_[miss]), n_ - nm, total_ - Wm, 0, k, false);
  }

  std::size_t n_cat_;                 ///< categorical positions
  std::vector<std::int64_t> count_;   ///< rows taking part per (position, code)
  std::vector<double> weight_;        ///< their weight (weighted builds only)
  std::vector<double> sum_;           ///< their sum of w t, which orders the codes
  std::vector<BinStats> stats_;       ///< their criterion statistics
  std::int64_t n_ = 0;                ///< rows of the node taking part
  double total_ = 0.0;                ///< their weight (their count without weights)
  double node_sum_ = 0.0;             ///< their sum of w t
  Stats node_{};                      ///< their statistics
};

}  // namespace quarn
