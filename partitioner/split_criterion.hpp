// Split criteria: what a node's statistics are and how a split's gain is computed from them. The
// split search (split_search.hpp) scans candidates; everything that depends on the impurity lives
// here, one class per criterion, so a new criterion is one new class and one case in
// visit_criterion.
//
// Every criterion class C, built from the target and the row weights of one search, provides:
//   C::Stats, C::BinStats  statistics of a set of rows, node-wide and per (position, code) slot;
//                          BinStats may be narrower (row counts in 32 bits) to save memory;
//   C::RowTerm             what one row adds to them, computed once per row and added to every
//                          position's slot;
//   start_node(rows)       node set-up (a criterion may need the node's target range); false
//                          when no split of the node can score;
//   term(r, w)             the RowTerm of row r with weight w;
//   add / plus / minus     sums of statistics, formed term by term in the order the scan meets them;
//   impurity(s, n, w)      impurity of a set of n rows of total weight w with statistics s; the gain
//                          of a split is impurity(node) - impurity(left) - impurity(right);
//   C::SidePair            the exact (unbinned) statistics of the two sides of a two-valued split.
// The scans are templates over the criterion, so no call per row or per bin goes through a
// virtual table; the criterion is chosen once per search by visit_criterion.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/config.hpp"

namespace quarn {

/// Target bins of the absolute-deviation criterion's histograms.
inline constexpr int kTargetBins = 32;

/// Row weights of a split search without sample weights: every row takes part with weight 1, and
/// the target histograms count rows in integers.
struct UnitWeights {
  static constexpr bool kWeighted = false;  ///< no weight sums are kept: a count is the weight
  using Joint = std::int32_t;               ///< per-(position, code, target bin) histogram entry
  using Hist = std::int64_t;                ///< per-target-bin histogram entry
  /// True when row r takes part in the statistics.
  bool takes(int /*r*/) const { return true; }
  /// Weight of row r.
  double operator()(int /*r*/) const { return 1.0; }
};

/// Row weights w (all finite and >= 0): a row of weight 0 takes no part, the others add w, w t and
/// w t^2 and fill the target histograms with w.
struct SampleWeights {
  static constexpr bool kWeighted = true;  ///< sums of weights are kept beside the row counts
  using Joint = double;                    ///< per-(position, code, target bin) weight
  using Hist = double;                     ///< per-target-bin weight
  const Eigen::VectorXd& w;                ///< one weight per row of the data
  /// True when row r takes part in the statistics.
  bool takes(int r) const { return w[r] > 0.0; }
  /// Weight of row r.
  double operator()(int r) const { return w[r]; }
};

/// Sum of squared deviations from the mean of values of total weight k, weighted sum s and
/// weighted sum of squares q: q - s^2 / k.
inline double sse(double s, double q, double k) { return q - s * s / k; }

/// Dispersion of a 32-bin histogram of counts or weights around its median bin, the first bin
/// where the running total reaches half the total (31 if none does): sum over bins b of
/// |b - median| * g[b]. For counts "half" is floor((N + 1) / 2), which a running count reaches in
/// the same bin as N / 2. Inline: the continuous scan calls it twice per candidate boundary.
template <class T>
double dispersion_about_median(const T* g, T total) {
  int med = kTargetBins - 1;
  T run = 0;
  for (int b = 0; b < kTargetBins; ++b) {
    run += g[b];
    bool reached;
    if constexpr (std::is_integral_v<T>) {
      reached = run >= (total + 1) / 2;
    } else {
      reached = run >= total / 2.0;
    }
    if (reached) {
      med = b;
      break;
    }
  }
  double disp = 0.0;
  for (int b = 0; b < kTargetBins; ++b) {
    // Counts multiply in integers (one conversion per bin), weights in double.
    if constexpr (std::is_integral_v<T>) {
      disp += static_cast<double>(std::abs(b - med) * g[b]);
    } else {
      disp += static_cast<double>(std::abs(b - med)) * g[b];
    }
  }
  return disp;
}

/// Dispersion of a histogram of row counts, `total` rows (a whole number held in a double).
inline double hist_dispersion(const std::int64_t* g, std::int64_t total) { return dispersion_about_median(g, total); }

/// Dispersion of a histogram of weights of total weight `total`.
inline double weighted_hist_dispersion(const double* g, double total) { return dispersion_about_median(g, total); }

/// Sum of absolute deviations from the value of rank floor(|v| / 2) (upper middle, no averaging),
/// found by selection; reorders v.
double sad(std::vector<double>& v);

/// Weighted sum of absolute deviations of (value, weight) pairs from their weighted median, the
/// first value in ascending order whose running weight exceeds half the total (for unit weights the
/// value of rank floor(m / 2), the unweighted sad's pivot); reorders v. The terms are added in the
/// order the unweighted selection leaves the values in, so unit weights give its bits.
double sad(std::vector<std::pair<double, double>>& v);

/// Variance reduction: a set of rows is summarised by the sums of w t and w t^2, its impurity is
/// the weighted sum of squared deviations from its mean. Binned and exact statistics coincide.
template <class Weights>
class VarianceCriterion {
 public:
  /// Sums of w t and w t^2 of a set of rows.
  struct Stats {
    double sum = 0.0;    ///< sum of w t
    double sumsq = 0.0;  ///< sum of w t^2
  };
  using BinStats = Stats;  ///< per-(position, code) slot: the same sums
  using RowTerm = Stats;   ///< one row's w t and w t^2

  /// Criterion over `target` with row weights `weights` (both outlive the criterion).
  VarianceCriterion(const Eigen::VectorXd& target, const Weights& weights) : target_(target), weights_(weights) {}

  /// Every node with rows can be scored.
  bool start_node(const std::vector<int>& /*rows*/) { return true; }
  /// w t and (w t) t of row r: with w = 1 exactly t and t^2.
  RowTerm term(int r, double w) const {
    const double wt = w * target_[r];
    return {wt, wt * target_[r]};
  }
  /// Adds a row's term or a slot's sums to s.
  static void add(Stats& s, const Stats& x) {
    s.sum += x.sum;
    s.sumsq += x.sumsq;
  }
  /// a + b, term by term.
  static Stats plus(const Stats& a, const Stats& b) { return {a.sum + b.sum, a.sumsq + b.sumsq}; }
  /// a - b, term by term.
  static Stats minus(const Stats& a, const Stats& b) { return {a.sum - b.sum, a.sumsq - b.sumsq}; }
  /// Weighted sum of squared deviations of rows of total weight `weight`.
  double impurity(const Stats& s, std::int64_t /*n*/, double weight) const { return sse(s.sum, s.sumsq, weight); }

  /// The two sides of a two-valued split: the left's sums are accumulated, the right's are the
  /// node's minus them.
  class SidePair {
   public:
    /// Sides of a split of `rows` (the node's totals are summed here).
    SidePair(const VarianceCriterion& crit, const std::vector<int>& rows) : crit_(crit) {
      for (const int r : rows) {
        if (!crit_.weights_.takes(r)) continue;
        const double w = crit_.weights_(r);
        ++n_;
        if constexpr (Weights::kWeighted) total_ += w;
        add(node_, crit_.term(r, w));
      }
      if constexpr (!Weights::kWeighted) total_ = static_cast<double>(n_);
      parent_ = n_ > 0 ? sse(node_.sum, node_.sumsq, total_) : 0.0;
    }
    /// Empties both sides.
    void clear() {
      nl_ = 0;
      wl_ = 0.0;
      left_ = Stats{};
    }
    /// Puts row r (one that takes part) on the left or the right.
    void add_row(int r, bool left) {
      if (!left) return;
      const double w = crit_.weights_(r);
      ++nl_;
      if constexpr (Weights::kWeighted) wl_ += w;
      add(left_, crit_.term(r, w));
    }
    /// Sets `gain` to the impurity decrease and returns true; a split with an empty side scores 0.
    bool gain(double& gain) const {
      const double wl = Weights::kWeighted ? wl_ : static_cast<double>(nl_);
      gain = 0.0;
      if (nl_ != 0 && nl_ < n_) {
        gain = parent_ - sse(left_.sum, left_.sumsq, wl) -
               sse(node_.sum - left_.sum, node_.sumsq - left_.sumsq, total_ - wl);
      }
      return true;
    }

   private:
    const VarianceCriterion& crit_;  ///< criterion the rows are read through
    std::int64_t n_ = 0;             ///< rows of the node that take part
    double total_ = 0.0;             ///< their weight
    Stats node_;                     ///< their sums
    double parent_ = 0.0;            ///< the node's impurity
    std::int64_t nl_ = 0;            ///< rows on the left
    double wl_ = 0.0;                ///< their weight
    Stats left_;                     ///< their sums
  };

 private:
  const Eigen::VectorXd& target_;  ///< one target value per row of the data
  const Weights& weights_;         ///< row weights
};

/// Absolute-deviation reduction. Continuous positions are scored on 32-bin histograms over the
/// node's target range (exact in bins, no sorting per node): the impurity of a histogram is its
/// dispersion around its median bin, in target-bin units of the node. Two-valued features are
/// scored exactly, by (weighted) sums of absolute deviations from the (weighted) median.
template <class Weights>
class AbsDeviationCriterion {
 public:
  using Joint = typename Weights::Joint;  ///< slot entry: a row count or a weight
  using Hist = typename Weights::Hist;    ///< node entry: a 64-bit count or a weight
  using Stats = std::array<Hist, kTargetBins>;      ///< target histogram of a set of rows
  using BinStats = std::array<Joint, kTargetBins>;  ///< target histogram of one (position, code) slot
  /// One row's target bin and the amount it adds there (1, or its weight).
  struct RowTerm {
    int bin;     ///< target bin of the row
    Joint unit;  ///< 1 for counting histograms, the weight for weighted ones
  };

  /// Criterion over `target` with row weights `weights` (both outlive the criterion).
  AbsDeviationCriterion(const Eigen::VectorXd& target, const Weights& weights) : target_(target), weights_(weights) {}

  /// Takes the target range of the node's rows that take part; false when fewer than two rows
  /// take part or the range is below 1e-10 (every histogram would be one bin).
  bool start_node(const std::vector<int>& rows) {
    std::int64_t n = 0;
    double tmin = 0.0;
    double tmax = 0.0;
    for (const int r : rows) {
      if (!weights_.takes(r)) continue;
      const double t = target_[r];
      if (n == 0) tmin = tmax = t;
      tmin = std::min(tmin, t);
      tmax = std::max(tmax, t);
      ++n;
    }
    tmin_ = tmin;
    range_ = tmax - tmin;
    return n >= 2 && range_ >= 1e-10;
  }
  /// Target bin trunc((t - tmin) / range * 32) of row r, with 32 replaced by 31 (v >= 0 here; the
  /// guard also maps NaN to bin 0), and what the row adds there.
  RowTerm term(int r, double w) const {
    const double v = ((target_[r] - tmin_) / range_) * static_cast<double>(kTargetBins);
    const int tb = v >= static_cast<double>(kTargetBins - 1) ? kTargetBins - 1 : (v > 0.0 ? static_cast<int>(v) : 0);
    return {tb, Weights::kWeighted ? static_cast<Joint>(w) : Joint{1}};
  }
  /// Adds a row's term to a histogram.
  template <class H>
  static void add(H& s, const RowTerm& x) {
    s[static_cast<std::size_t>(x.bin)] += x.unit;
  }
  /// Adds a histogram to another, bin by bin.
  template <class H, class G>
  static void add(H& s, const G& x) {
    for (std::size_t t = 0; t < s.size(); ++t) s[t] += x[t];
  }
  /// a + b, bin by bin.
  template <class G>
  static Stats plus(const Stats& a, const G& b) {
    Stats s;
    for (std::size_t t = 0; t < s.size(); ++t) s[t] = a[t] + b[t];
    return s;
  }
  /// a - b, bin by bin.
  template <class G>
  static Stats minus(const Stats& a, const G& b) {
    Stats s;
    for (std::size_t t = 0; t < s.size(); ++t) s[t] = a[t] - b[t];
    return s;
  }
  /// Dispersion of the histogram of n rows (counts) or of total weight `weight` (weights).
  double impurity(const Stats& s, std::int64_t n, double weight) const {
    if constexpr (Weights::kWeighted) {
      return weighted_hist_dispersion(s.data(), weight);
    } else {
      static_cast<void>(weight);
      return hist_dispersion(s.data(), n);
    }
  }

  /// The two sides of a two-valued split: the target values (with their weights) of each side,
  /// scored by exact sums of absolute deviations.
  class SidePair {
   public:
    /// Target value, or (value, weight) pair with weights.
    using Entry = std::conditional_t<Weights::kWeighted, std::pair<double, double>, double>;
    /// Sides of a split of `rows` (the node's impurity is computed here).
    SidePair(const AbsDeviationCriterion& crit, const std::vector<int>& rows)
        : target_(crit.target_), weights_(crit.weights_) {
      std::vector<Entry> vals;
      vals.reserve(rows.size());
      for (const int r : rows) {
        if (weights_.takes(r)) vals.push_back(entry(r));
      }
      parent_ = sad(vals);
      left_.reserve(rows.size());
      right_.reserve(rows.size());
    }
    /// Empties both sides.
    void clear() {
      left_.clear();
      right_.clear();
    }
    /// Puts row r (one that takes part) on the left or the right.
    void add_row(int r, bool left) { (left ? left_ : right_).push_back(entry(r)); }
    /// Sets `gain` to the decrease of the sum of absolute deviations and returns true; false (no
    /// candidate) when a side is empty.
    bool gain(double& gain) {
      if (left_.empty() || right_.empty()) return false;
      gain = parent_ - sad(left_) - sad(right_);
      return true;
    }

   private:
    /// The entry of row r.
    Entry entry(int r) const {
      if constexpr (Weights::kWeighted) {
        return {target_[r], weights_(r)};
      } else {
        return target_[r];
      }
    }
    const Eigen::VectorXd& target_;      ///< one target value per row of the data
    const Weights& weights_;             ///< row weights
    double parent_ = 0.0;                ///< the node's sum of absolute deviations
    std::vector<Entry> left_;            ///< entries of the left side
    std::vector<Entry> right_;           ///< entries of the right side
  };

 private:
  const Eigen::VectorXd& target_;  ///< one target value per row of the data
  const Weights& weights_;         ///< row weights
  double tmin_ = 0.0;              ///< smallest target value of the node
  double range_ = 0.0;             ///< largest minus smallest
};

/// Calls visit(criterion) with the criterion config.split_criterion selects (any value other than
/// SplitAbsDeviation selects variance), built over `target` and `weights`, and returns its result.
template <class Weights, class Visit>
auto visit_criterion(const QUARNConfig& config, const Eigen::VectorXd& target, const Weights& weights,
                     Visit&& visit) {
  if (config.split_criterion == SplitAbsDeviation) {
    AbsDeviationCriterion<Weights> crit(target, weights);
    return visit(crit);
  }
  VarianceCriterion<Weights> crit(target, weights);
  return visit(crit);
}

/// Calls visit(weights) with SampleWeights over `sample_weight`, or UnitWeights when it is null.
template <class Visit>
auto visit_weights(const Eigen::VectorXd* sample_weight, Visit&& visit) {
  if (sample_weight != nullptr) return visit(SampleWeights{*sample_weight});
  return visit(UnitWeights{});
}

}  // namespace quarn
