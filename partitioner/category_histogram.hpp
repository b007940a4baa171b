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
  /// of equal gains kept), each side counting min_samples_leaf rows, codes ordered with
  /// `smoothing_rows` rows' worth of smoothing. `observe(candidate, n_left)` sees every candidate
  /// scored.
  template <class Observe = IgnoreCandidates>
  SplitCandidate best(const Criterion& crit, const std::vector<int>& categorical, int min_samples_leaf,
                      double smoothing_rows = kCategorySmoothingRows, Observe&& observe = Observe{}) const {
    SplitCandidate cand;
    if (n_ == 0) return cand;
    const double parent = crit.impurity(node_, n_, total_);
    for (std::size_t p = 0; p < n_cat_; ++p) scan_position(crit, p, categorical[p], parent, min_samples_leaf,
                                                           smoothing_rows, cand, observe);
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

  /// Offers to `cand` the prefixes of position p's order (feature f), each with the missing rows
  /// right and then left, and every held code against the missing rows.
  template <class Observe>
  void scan_position(const Criterion& crit, std::size_t p, int f, double parent, int min_samples_leaf,
                     double smoothing_rows, SplitCandidate& cand, Observe& observe) const {
    const std::vector<unsigned> order = ordered_codes(p, smoothing_rows);
    if (order.empty()) return;
    const std::size_t base = p * kCategoryCodes;
    const std::size_t miss = base + kMissingLevel;
    const std::int64_t nm = count_[miss];
    const double Wm = weight_of(miss);
    const std::int64_t L = min_samples_leaf;
    // Scores a left side of nl rows of weight Wl and statistics `left`, its codes the first
    // `prefix` of the order; the candidate's code sets are made only when it is kept or observed.
    const auto consider = [&](const Stats& left, std::int64_t nl, double Wl, std::size_t prefix, bool missing_left) {
      if (nl < L || n_ - nl < L) return;
      double gain = 0.0;
      if (nl > 0 && nl < n_) {
        gain = parent - crit.impurity(left, nl, Wl) - crit.impurity(Criterion::minus(node_, left), n_ - nl, total_ - Wl);
      }
      constexpr bool kObserved = !std::is_same_v<std::decay_t<Observe>, IgnoreCandidates>;
      if (!kObserved && !(gain > cand.gain)) return;
      SplitCandidate seen = categorical_candidate(f, gain, missing_left);
      for (std::size_t i = 0; i < order.size(); ++i) add_code(i < prefix ? seen.left_codes : seen.right_codes, order[i]);
      if constexpr (kObserved) observe(seen, nl);
      offer(cand, seen);
    };
    Stats left{};
    std::int64_t nl = 0;
    double Wl = 0.0;
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      const std::size_t k = base + order[i];
      nl += count_[k];
      Wl += weight_of(k);
      Criterion::add(left, stats_[k]);
      consider(left, nl, Wl, i + 1, false);
      if (nm > 0) consider(Criterion::plus(left, stats_[miss]), nl + nm, Wl + Wm, i + 1, true);
    }
    if (nm > 0) consider(Criterion::minus(node_, stats_[miss]), n_ - nm, total_ - Wm, order.size(), false);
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
