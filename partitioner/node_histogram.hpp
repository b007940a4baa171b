// Split statistics of one node, kept per continuous position and bin code (and, under the variance
// criterion, per two-valued feature and side), and the scans of candidate splits over them.
//
// The split search builds a node's statistics from its rows in ascending row order and scans the
// candidates from them. Under the variance criterion the statistics are counts and sums, so a
// child's are its parent's minus its sibling's: the tree grower builds the smaller child from its
// rows and derives the larger one (histogram subtraction), which halves the rows a level scans.
// Counts stay exact; the derived sums differ from row-by-row sums in the last bits only (each is a
// difference of two sums of the same terms, so its error is a few units in the last place of the
// parent's sum, well below any gain that separates two candidates but not below exact ties). The
// absolute-deviation criterion bins the target over each node's own range, so its statistics are
// rebuilt for every node.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/binner.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/split_criterion.hpp"
#include "partitioner/split_search.hpp"

namespace quarn {

/// A node's rows: consecutive entries of a row index, in ascending row order.
struct RowSpan {
  const std::int32_t* first = nullptr;  ///< first entry
  std::size_t count = 0;                ///< number of rows
  /// First entry.
  const std::int32_t* begin() const { return first; }
  /// One past the last entry.
  const std::int32_t* end() const { return first + count; }
  /// Number of rows.
  std::size_t size() const { return count; }
};

/// Threshold of the split that sends every observed row left and the missing ones right.
inline constexpr double kObservedLeft = std::numeric_limits<double>::infinity();

/// A scan's observer that sees nothing (see best_continuous).
struct IgnoreCandidates {
  /// Called with every candidate a scan scores and the rows it puts on the left.
  void operator()(const SplitCandidate& /*candidate*/, std::int64_t /*n_left*/) const {}
};

/// Statistics a tree grower keeps with a node between its split and its children's searches.
struct NodeStatistics {
  virtual ~NodeStatistics() = default;
};

template <class Criterion, class Weights>
class NodeHistogram final : public NodeStatistics {
 public:
  using Stats = typename Criterion::Stats;        ///< statistics of a set of rows
  using BinStats = typename Criterion::BinStats;  ///< statistics of one slot
  static constexpr bool kWeighted = Weights::kWeighted;
  /// Two-valued features are kept only under the variance criterion, whose side statistics are
  /// exactly the slots' sums; the absolute-deviation criterion scores them from the rows.
  static constexpr bool kBinarySlots = std::is_same_v<Criterion, VarianceCriterion<Weights>>;

  /// Sides of a two-valued feature: rows with flag 0 (right), 1 (left), 2 (missing), and the rows
  /// with flag 1 or 2 summed together in row order (the left side when missing rows go left).
  static constexpr std::size_t kSides = 4;

  /// Empty statistics of n_cont continuous positions of n_bins codes each and n_binary two-valued
  /// features.
  NodeHistogram(std::size_t n_cont, int n_bins, std::size_t n_binary)
      : n_cont_(n_cont),
        slots_(static_cast<std::size_t>(std::max(n_bins, 1)) + 1),
        count_(n_cont * slots_, 0),
        weight_(kWeighted ? n_cont * slots_ : 0, 0.0),
        stats_(n_cont * slots_, BinStats{}),
        miss_count_(n_cont, 0),
        miss_weight_(kWeighted ? n_cont : 0, 0.0),
        miss_stats_(n_cont, BinStats{}),
        bin_count_(kBinarySlots ? n_binary * kSides : 0, 0),
        bin_weight_(kBinarySlots && kWeighted ? n_binary * kSides : 0, 0.0),
        bin_stats_(kBinarySlots ? n_binary * kSides : 0, Stats{}) {}

  /// Rows taking part, their weight and their statistics, summed in row order.
  template <class Rows>
  void add_totals(const Criterion& crit, const Weights& weights, const Rows& rows) {
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const double wr = weights(r);
      ++n_;
      if constexpr (kWeighted) total_ += wr;
      Criterion::add(node_, crit.term(r, wr));
    }
    if constexpr (!kWeighted) total_ = static_cast<double>(n_);
  }

  /// The slots of positions [c_begin, c_end) from the rows' codes, in row order; a code above the
  /// last slot marks a missing entry (std::invalid_argument "bin code exceeds n_bins" otherwise).
  template <class Rows>
  void add_positions(const Criterion& crit, const Weights& weights, const Rows& rows, const CodeMatrix& codes,
                     std::size_t c_begin, std::size_t c_end) {
    const std::size_t n_cont = c_end - c_begin;
    const auto stride = static_cast<std::size_t>(codes.cols());
    const std::uint8_t* code_base = codes.data();
    const std::size_t W = slots_;
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const double wr = weights(r);
      const auto term = crit.term(r, wr);
      const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
      for (std::size_t i = 0; i < n_cont; ++i) {
        const std::size_t c = c_begin + i;
        const std::size_t b = rc[i];
        if (b >= W) {
          if (b != kMissingCode) throw std::invalid_argument("bin code exceeds n_bins");
          ++miss_count_[c];
          if constexpr (kWeighted) miss_weight_[c] += wr;
          Criterion::add(miss_stats_[c], term);
          continue;
        }
        const std::size_t k = c * W + b;
        ++count_[k];
        if constexpr (kWeighted) weight_[k] += wr;
        Criterion::add(stats_[k], term);
      }
    }
  }

  /// The sides of every two-valued feature k from side(r, k): 1 for "whitened value <= 0" (left),
  /// 0 for the other side, 2 for a missing entry. Variance criterion only.
  template <class Rows, class Side>
  void add_binary(const Criterion& crit, const Weights& weights, const Rows& rows, std::size_t n_binary, Side side) {
    static_assert(kBinarySlots, "two-valued slots are kept under the variance criterion only");
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const double wr = weights(r);
      const auto term = crit.term(r, wr);
      for (std::size_t k = 0; k < n_binary; ++k) {
        const int s = side(r, k);
        add_binary_slot(k * kSides + static_cast<std::size_t>(s), wr, term);
        if (s != 0) add_binary_slot(k * kSides + 3, wr, term);
      }
    }
  }

  /// These statistics become parent's minus sibling's: the totals, the slots of positions
  /// [c_begin, c_end) and the two-valued features (variance criterion only).
  void subtract(const NodeHistogram& parent, const NodeHistogram& sibling, std::size_t c_begin, std::size_t c_end,
                bool totals_and_binary) {
    const std::size_t W = slots_;
    for (std::size_t k = c_begin * W; k < c_end * W; ++k) {
      count_[k] = parent.count_[k] - sibling.count_[k];
      if constexpr (kWeighted) weight_[k] = parent.weight_[k] - sibling.weight_[k];
      stats_[k] = Criterion::minus(parent.stats_[k], sibling.stats_[k]);
    }
    for (std::size_t c = c_begin; c < c_end; ++c) {
      miss_count_[c] = parent.miss_count_[c] - sibling.miss_count_[c];
      if constexpr (kWeighted) miss_weight_[c] = parent.miss_weight_[c] - sibling.miss_weight_[c];
      miss_stats_[c] = Criterion::minus(parent.miss_stats_[c], sibling.miss_stats_[c]);
    }
    if (!totals_and_binary) return;
    n_ = parent.n_ - sibling.n_;
    total_ = kWeighted ? parent.total_ - sibling.total_ : static_cast<double>(n_);
    node_ = Criterion::minus(parent.node_, sibling.node_);
    for (std::size_t k = 0; k < bin_count_.size(); ++k) {
      bin_count_[k] = parent.bin_count_[k] - sibling.bin_count_[k];
      if constexpr (kWeighted) bin_weight_[k] = parent.bin_weight_[k] - sibling.bin_weight_[k];
      bin_stats_[k] = Criterion::minus(parent.bin_stats_[k], sibling.bin_stats_[k]);
    }
  }

  /// Best continuous split among positions [c_begin, c_end) (see find_continuous_split): every
  /// boundary with the missing rows on either side, and all observed rows against the missing
  /// ones; each side must count min_samples_leaf rows; the first of equal gains is kept.
  /// `observe(candidate, n_left)` sees every candidate scored (tests compare searches with it).
  template <class Observe = IgnoreCandidates>
  SplitCandidate best_continuous(const Criterion& crit, const std::vector<int>& continuous_features,
                                 const std::vector<Eigen::VectorXd>& split_edges, int min_samples_leaf,
                                 std::size_t c_begin, std::size_t c_end, Observe&& observe = Observe{}) const {
    SplitCandidate cand;
    const std::size_t W = slots_;
    const std::int64_t L = min_samples_leaf;
    const std::int64_t n = n_;
    const double total = total_;
    const Stats& node = node_;
    const double parent = n > 0 ? crit.impurity(node, n, total) : 0.0;
    // Weight of nl rows of weight sum Wl: the sum with weights, the count without.
    const auto weight_of = [](std::int64_t nl, double Wl) { return kWeighted ? Wl : static_cast<double>(nl); };
    // Scores a split with nl rows of weight Wl and statistics `left` on the left; keeps it when it
    // gains strictly more. A split with an empty side scores 0.
    const auto consider = [&](std::size_t c, const Stats& left, std::int64_t nl, double Wl, double threshold,
                              std::int64_t b, bool missing_left) {
      if (nl < L || n - nl < L) return;
      double gain = 0.0;
      if (nl > 0 && nl < n) {
        gain = parent - crit.impurity(left, nl, Wl) - crit.impurity(Criterion::minus(node, left), n - nl, total - Wl);
      }
      const SplitCandidate seen =
          continuous_candidate(continuous_features[c], static_cast<std::int32_t>(b), threshold, missing_left, gain);
      if constexpr (!std::is_same_v<std::decay_t<Observe>, IgnoreCandidates>) observe(seen, nl);
      offer(cand, seen);
    };
    for (std::size_t c = c_begin; c < c_end; ++c) {
      const auto e = static_cast<std::int64_t>(split_edges[c].size());
      if (e < 3) continue;
      const std::int64_t last = std::min<std::int64_t>(e - 3, static_cast<std::int64_t>(W) - 1);
      std::int64_t nm = miss_count_[c];
      double wm = kWeighted ? miss_weight_[c] : 0.0;
      BinStats missing = miss_stats_[c];
      if (W > kMissingCode && codes_mark_missing(split_edges[c])) {
        // 256 bins: the missing rows' code has a slot of its own.
        const std::size_t k = c * W + kMissingCode;
        nm += count_[k];
        if constexpr (kWeighted) wm += weight_[k];
        Criterion::add(missing, stats_[k]);
      }
      const double Wm = weight_of(nm, wm);
      Stats left{};
      std::int64_t nl = 0;
      double Wl = 0.0;
      for (std::int64_t b = 0; b <= last; ++b) {
        const std::size_t k = c * W + static_cast<std::size_t>(b);
        nl += count_[k];
        if constexpr (kWeighted) Wl += weight_[k];
        Criterion::add(left, stats_[k]);
        const double threshold = split_edges[c][b + 1];
        const double Wl_now = weight_of(nl, Wl);
        consider(c, left, nl, Wl_now, threshold, b, false);
        if (nm > 0) consider(c, Criterion::plus(left, missing), nl + nm, Wl_now + Wm, threshold, b, true);
      }
      if (nm > 0) {
        consider(c, Criterion::minus(node, missing), n - nm, total - Wm, kObservedLeft, kMissingCode - 1, false);
      }
    }
    return cand;
  }

  /// Best two-valued split (variance criterion only), as the row-by-row search finds it: features
  /// in list order with the missing rows right, the first of equal gains kept; then the features
  /// that met a missing row with those rows left, which win only on a strictly larger gain.
  SplitCandidate best_binary(const std::vector<int>& binary_features) const {
    static_assert(kBinarySlots, "two-valued slots are kept under the variance criterion only");
    SplitCandidate best = scan_binary(binary_features, 1, false);
    if (best.valid || !binary_features.empty()) {
      SplitCandidate alt = scan_binary(binary_features, 3, true);
      alt.missing_left = true;
      offer(best, alt);
    }
    return best;
  }

  /// Rows taking part.
  std::int64_t n() const { return n_; }

 private:
  void add_binary_slot(std::size_t k, double wr, const typename Criterion::RowTerm& term) {
    ++bin_count_[k];
    if constexpr (kWeighted) bin_weight_[k] += wr;
    Criterion::add(bin_stats_[k], term);
  }

  /// The two-valued candidates with side `left_side` on the left (1: flag 1; 3: flags 1 and 2);
  /// `only_missing` restricts them to the features that met a missing row.
  SplitCandidate scan_binary(const std::vector<int>& binary_features, std::size_t left_side, bool only_missing) const {
    SplitCandidate cand;
    const double parent = n_ > 0 ? sse(node_.sum, node_.sumsq, total_) : 0.0;
    for (std::size_t k = 0; k < binary_features.size(); ++k) {
      if (only_missing && bin_count_[k * kSides + 2] == 0) continue;
      const std::size_t s = k * kSides + left_side;
      const std::int64_t nl = bin_count_[s];
      const double wl = kWeighted ? bin_weight_[s] : static_cast<double>(nl);
      const Stats& left = bin_stats_[s];
      double gain = 0.0;
      if (nl != 0 && nl < n_) {
        gain = parent - sse(left.sum, left.sumsq, wl) - sse(node_.sum - left.sum, node_.sumsq - left.sumsq, total_ - wl);
      }
      offer(cand, two_valued_candidate(binary_features[k], gain));
    }
    return cand;
  }

  std::size_t n_cont_;                  ///< continuous positions
  std::size_t slots_;                   ///< slots per position: n_bins + 1, so that every code fits
  std::vector<std::int32_t> count_;     ///< rows taking part per (position, code)
  std::vector<double> weight_;          ///< their weight (weighted builds only)
  std::vector<BinStats> stats_;         ///< their criterion statistics
  std::vector<std::int32_t> miss_count_;  ///< the same of the rows missing a position
  std::vector<double> miss_weight_;     ///< their weight
  std::vector<BinStats> miss_stats_;    ///< their statistics
  std::vector<std::int32_t> bin_count_;   ///< per (two-valued feature, side): rows taking part
  std::vector<double> bin_weight_;      ///< their weight
  std::vector<Stats> bin_stats_;        ///< their sums
  std::int64_t n_ = 0;                  ///< rows of the node taking part
  double total_ = 0.0;                  ///< their weight (their count without weights)
  Stats node_{};                        ///< their statistics
};

}  // namespace quarn
