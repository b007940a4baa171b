// Split search: best continuous split by bin boundary from per-bin accumulators, and
// best two-valued split at whitened value 0, under variance or absolute-deviation impurity.
//
// One scan per search serves both the unweighted and the weighted statistics, chosen by a
// weights type (UnitWeights, SampleWeights). With row weights w the variance criterion sums w,
// w t and w t^2, the absolute-deviation criterion fills its target histograms with w and takes
// weighted medians; without them the histograms count rows in integers. The minimum leaf still
// counts rows, those of positive weight: a row of weight 0 adds nothing to any statistic and is
// not counted, so it changes no split. The weighted sums are formed so that unit weights give the
// unweighted search's bits (1 * t is t, sums of ones are exact counts).
//
// Missing values. A row missing a continuous feature has code kMissingCode there; its statistics
// are kept apart from the bins (per position), so the scan over the bin boundaries sees the
// observed rows only, and each boundary is scored twice: with the missing rows on the right (the
// parent's totals minus the left) and on the left (the left plus them). One more candidate puts
// every observed row left and the missing ones right (a split on missingness alone). A position
// whose node holds no missing row is scored exactly as before, so data without NaN gives the same
// candidates, bit for bit. Two-valued features mark a missing row with flag 2 and are searched
// once more with those rows on the left.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel/thread_pool.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/tree.hpp"

namespace quarn {

namespace {

constexpr int kTargetBins = 32;

/// Sum of squared deviations from the mean of k values with sum s and sum of squares q.
inline double sse(double s, double q, double k) { return q - s * s / k; }

/// Dispersion of a 32-bin histogram around its median bin (first bin where the running count
/// reaches floor((N + 1) / 2); 31 if none does).
double hist_dispersion(const std::int64_t* g, std::int64_t total) {
  const std::int64_t half = (total + 1) / 2;
  int med = kTargetBins - 1;
  std::int64_t run = 0;
  for (int b = 0; b < kTargetBins; ++b) {
    run += g[b];
    if (run >= half) {
      med = b;
      break;
    }
  }
  double disp = 0.0;
  for (int b = 0; b < kTargetBins; ++b) disp += static_cast<double>(std::abs(b - med) * g[b]);
  return disp;
}

/// hist_dispersion of a histogram of weights: the median bin is the first where the running weight
/// reaches half the total (for integer counts the same bin as floor((N + 1) / 2) gives).
double weighted_hist_dispersion(const double* g, double total) {
  const double half = total / 2.0;
  int med = kTargetBins - 1;
  double run = 0.0;
  for (int b = 0; b < kTargetBins; ++b) {
    run += g[b];
    if (run >= half) {
      med = b;
      break;
    }
  }
  double disp = 0.0;
  for (int b = 0; b < kTargetBins; ++b) disp += static_cast<double>(std::abs(b - med)) * g[b];
  return disp;
}

/// Sum of absolute deviations from the value of rank floor(|v| / 2) (upper middle, no averaging).
double sad(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end(), [](double a, double b) { return less_nan_last(a, b); });
  const double pivot = *mid;
  double s = 0.0;
  for (double x : v) s += std::abs(x - pivot);
  return s;
}

/// Weighted sum of absolute deviations of (value, weight) pairs from their weighted median, the
/// first value in ascending order whose running weight exceeds half the total (for unit weights the
/// value of rank floor(m / 2), sad's pivot). The terms are added in the order the selection of sad
/// leaves the values in, so unit weights give sad's bits.
double weighted_sad(std::vector<std::pair<double, double>>& v) {
  if (v.empty()) return 0.0;
  const auto by_value = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return less_nan_last(a.first, b.first);
  };
  std::vector<std::pair<double, double>> sorted = v;
  std::sort(sorted.begin(), sorted.end(), by_value);
  double total = 0.0;
  for (const auto& e : sorted) total += e.second;
  double pivot = sorted.back().first;
  double run = 0.0;
  for (const auto& e : sorted) {
    run += e.second;
    if (run > total / 2.0) {
      pivot = e.first;
      break;
    }
  }
  // The same comparisons on the same values as sad's selection, so the same permutation.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end(), by_value);
  double s = 0.0;
  for (const auto& e : v) s += e.second * std::abs(e.first - pivot);
  return s;
}

void check_continuous_inputs(const CodeMatrix& codes, const std::vector<int>& continuous_features,
                             const std::vector<Eigen::VectorXd>& edges) {
  if (static_cast<std::size_t>(codes.cols()) != continuous_features.size()) {
    throw std::invalid_argument("codes must have one column per continuous feature");
  }
  if (edges.size() < continuous_features.size()) {
    throw std::invalid_argument("edges must have one entry per continuous feature");
  }
}

[[noreturn]] void throw_code_range() {
  throw std::invalid_argument("bin code exceeds n_bins");
}

/// True when code kMissingCode of continuous position c marks missing rows: the position's
/// observed codes stop below it (with 256 bins a column without missing entries uses it).
inline bool codes_missing_rows(const std::vector<Eigen::VectorXd>& split_edges, std::size_t c) {
  return split_edges[c].size() <= static_cast<Eigen::Index>(kMissingCode) + 1;
}

/// Threshold of the split that sends every observed row left and the missing ones right.
constexpr double kObservedLeft = std::numeric_limits<double>::infinity();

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

/// Dispersion of a target histogram of row counts (n rows) or of weights (total weight).
inline double dispersion(const std::int64_t* g, std::int64_t n, double /*total*/) { return hist_dispersion(g, n); }
inline double dispersion(const double* g, std::int64_t /*n*/, double total) { return weighted_hist_dispersion(g, total); }

/// Best continuous split of `rows` among the positions [c_begin, c_end) of `continuous_features`.
/// Each position's histogram is accumulated in row order whatever the range, and candidates are
/// visited in (position, bin) order keeping the first of equal gains, so the winners of
/// consecutive ranges, compared in range order with the same rule, give the search over all.
/// `weights` (UnitWeights or SampleWeights) says which rows take part and with what weight; the
/// minimum leaf counts the rows that take part. With unit weights the weighted sums are the counts
/// themselves (1 * t is t), so SampleWeights of ones give UnitWeights' bits.
template <class Weights>
SplitCandidate search_positions(const std::vector<int>& rows, const CodeMatrix& codes,
                                const std::vector<int>& continuous_features, const Eigen::VectorXd& target,
                                const std::vector<Eigen::VectorXd>& split_edges, int n_bins_arg,
                                int min_samples_leaf, const QUARNConfig& config, std::size_t c_begin,
                                std::size_t c_end, const Weights& weights) {
  constexpr bool kWeighted = Weights::kWeighted;
  SplitCandidate cand;
  const std::size_t n_cont = c_end - c_begin;
  // B + 1 slots per position so that every code 0..B fits.
  const std::size_t W = static_cast<std::size_t>(std::max(n_bins_arg, 1)) + 1;
  const std::int64_t L = min_samples_leaf;
  const auto stride = static_cast<std::size_t>(codes.cols());
  const std::uint8_t* code_base = codes.data();
  std::vector<std::int32_t> count(n_cont * W, 0);               // rows taking part per (position, code)
  std::vector<double> weight(kWeighted ? n_cont * W : 0, 0.0);  // their weight (a count without weights)
  std::vector<std::int32_t> miss_count(n_cont, 0);              // the same of the rows missing the position
  std::vector<double> miss_weight(kWeighted ? n_cont : 0, 0.0);
  std::int64_t n = 0;
  double total = 0.0;
  // Weight on the left of a boundary, from the running row count nl and weight sum Wl.
  const auto left_weight = [](std::int64_t nl, double Wl) { return kWeighted ? Wl : static_cast<double>(nl); };

  if (config.split_criterion != SplitAbsDeviation) {
    // Criterion 0: variance reduction, sse = sum w t^2 - (sum w t)^2 / sum w.
    std::vector<double> sum(n_cont * W, 0.0);
    std::vector<double> sumsq(n_cont * W, 0.0);
    std::vector<double> miss_sum(n_cont, 0.0);
    std::vector<double> miss_sumsq(n_cont, 0.0);
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const double wr = weights(r);
      const double wt = wr * target[r];
      const double wt2 = wt * target[r];
      ++n;
      if constexpr (kWeighted) total += wr;
      S += wt;
      Q += wt2;
      const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
      for (std::size_t c = 0; c < n_cont; ++c) {
        const std::size_t b = rc[c];
        if (b >= W) {
          if (b != kMissingCode) throw_code_range();
          ++miss_count[c];
          if constexpr (kWeighted) miss_weight[c] += wr;
          miss_sum[c] += wt;
          miss_sumsq[c] += wt2;
          continue;
        }
        const std::size_t k = c * W + b;
        ++count[k];
        if constexpr (kWeighted) weight[k] += wr;
        sum[k] += wt;
        sumsq[k] += wt2;
      }
    }
    if (W > kMissingCode) {  // 256 bins: the missing rows' code has a slot of its own
      for (std::size_t c = 0; c < n_cont; ++c) {
        if (!codes_missing_rows(split_edges, c_begin + c)) continue;
        const std::size_t k = c * W + kMissingCode;
        miss_count[c] += count[k];
        if constexpr (kWeighted) miss_weight[c] += weight[k];
        miss_sum[c] += sum[k];
        miss_sumsq[c] += sumsq[k];
      }
    }
    if constexpr (!kWeighted) total = static_cast<double>(n);
    const double parent = n > 0 ? sse(S, Q, total) : 0.0;
    double best = -1.0;
    bool found = false;
    // Scores a split with nl rows of weight Wl, sum Sl and sum of squares Ql on the left; keeps
    // it when it gains strictly more.
    const auto consider = [&](std::size_t c, std::int64_t nl, double Wl, double Sl, double Ql, double threshold,
                              std::int64_t b, bool missing_left) {
      if (nl < L || n - nl < L) return;
      double gain = 0.0;
      if (nl > 0 && nl < n) gain = parent - sse(Sl, Ql, Wl) - sse(S - Sl, Q - Ql, total - Wl);
      if (gain > best) {
        best = gain;
        found = true;
        cand.feature = continuous_features[c_begin + c];
        cand.threshold = threshold;
        cand.bin = static_cast<std::int32_t>(b);
        cand.missing_left = missing_left;
      }
    };
    for (std::size_t c = 0; c < n_cont; ++c) {
      const auto e = static_cast<std::int64_t>(split_edges[c_begin + c].size());
      if (e < 3) continue;
      const std::int64_t last = std::min<std::int64_t>(e - 3, static_cast<std::int64_t>(W) - 1);
      const std::int64_t nm = miss_count[c];
      const double Wm = left_weight(nm, kWeighted ? miss_weight[c] : 0.0);
      std::int64_t nl = 0;
      double Wl = 0.0;
      double Sl = 0.0;
      double Ql = 0.0;
      for (std::int64_t b = 0; b <= last; ++b) {
        const std::size_t k = c * W + static_cast<std::size_t>(b);
        nl += count[k];
        if constexpr (kWeighted) Wl += weight[k];
        Sl += sum[k];
        Ql += sumsq[k];
        const double threshold = split_edges[c_begin + c][b + 1];
        const double Wl_now = left_weight(nl, Wl);
        consider(c, nl, Wl_now, Sl, Ql, threshold, b, false);
        if (nm > 0) consider(c, nl + nm, Wl_now + Wm, Sl + miss_sum[c], Ql + miss_sumsq[c], threshold, b, true);
      }
      if (nm > 0) {
        consider(c, n - nm, total - Wm, S - miss_sum[c], Q - miss_sumsq[c], kObservedLeft, kMissingCode - 1, false);
      }
    }
    if (found) {
      cand.valid = true;
      cand.gain = best;
      cand.binary_split = false;
    }
    return cand;
  }

  // Criterion 1: absolute deviation from the (weighted) median, on 32-bin histograms over the
  // target range of the node's rows that take part.
  double tmin = 0.0;
  double tmax = 0.0;
  for (const int r : rows) {
    if (!weights.takes(r)) continue;
    const double t = target[r];
    if (n == 0) tmin = tmax = t;
    tmin = std::min(tmin, t);
    tmax = std::max(tmax, t);
    ++n;
  }
  if (n < 2) return cand;
  const double range = tmax - tmin;
  if (!(range >= 1e-10)) return cand;

  using Joint = typename Weights::Joint;
  using Hist = typename Weights::Hist;
  std::vector<Joint> joint(n_cont * W * kTargetBins, Joint{0});
  std::vector<Joint> miss_joint(n_cont * kTargetBins, Joint{0});
  Hist H[kTargetBins] = {};
  for (const int r : rows) {
    if (!weights.takes(r)) continue;
    const double wr = weights(r);
    const double v = ((target[r] - tmin) / range) * static_cast<double>(kTargetBins);
    // trunc(v) with 32 replaced by 31 (v >= 0 here; the guard also maps NaN to bin 0).
    const int tb = v >= static_cast<double>(kTargetBins - 1) ? kTargetBins - 1 : (v > 0.0 ? static_cast<int>(v) : 0);
    // A row adds its weight to the weighted histograms and 1 to the counting ones.
    const Joint unit = kWeighted ? static_cast<Joint>(wr) : Joint{1};
    H[tb] += unit;
    if constexpr (kWeighted) total += wr;
    const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
    for (std::size_t c = 0; c < n_cont; ++c) {
      const std::size_t b = rc[c];
      if (b >= W) {
        if (b != kMissingCode) throw_code_range();
        ++miss_count[c];
        if constexpr (kWeighted) miss_weight[c] += wr;
        miss_joint[c * kTargetBins + static_cast<std::size_t>(tb)] += unit;
        continue;
      }
      const std::size_t k = c * W + b;
      ++count[k];
      if constexpr (kWeighted) weight[k] += wr;
      joint[k * kTargetBins + static_cast<std::size_t>(tb)] += unit;
    }
  }
  if (W > kMissingCode) {  // 256 bins: the missing rows' code has a slot of its own
    for (std::size_t c = 0; c < n_cont; ++c) {
      if (!codes_missing_rows(split_edges, c_begin + c)) continue;
      const std::size_t k = c * W + kMissingCode;
      miss_count[c] += count[k];
      if constexpr (kWeighted) miss_weight[c] += weight[k];
      for (std::size_t t = 0; t < static_cast<std::size_t>(kTargetBins); ++t) {
        miss_joint[c * kTargetBins + t] += joint[k * kTargetBins + t];
      }
    }
  }
  if constexpr (!kWeighted) total = static_cast<double>(n);
  const double d_parent = dispersion(H, n, total);
  Hist HL[kTargetBins];
  Hist HR[kTargetBins];
  Hist HM[kTargetBins];
  // Scores the left histogram `left` of nl rows and weight Wl; keeps it when it gains strictly more.
  const auto consider = [&](std::size_t c, const Hist* left, std::int64_t nl, double Wl, double threshold,
                            std::int64_t b, bool missing_left) {
    if (nl < L || n - nl < L) return;
    double gain = 0.0;
    if (nl > 0 && nl < n) {
      for (int t = 0; t < kTargetBins; ++t) HR[t] = H[t] - left[t];
      gain = d_parent - dispersion(left, nl, Wl) - dispersion(HR, n - nl, total - Wl);
    }
    if (gain > cand.gain) {
      cand.valid = true;
      cand.gain = gain;
      cand.bin = static_cast<std::int32_t>(b);
      cand.binary_split = false;
      cand.feature = continuous_features[c_begin + c];
      cand.threshold = threshold;
      cand.missing_left = missing_left;
    }
  };
  for (std::size_t c = 0; c < n_cont; ++c) {
    const auto e = static_cast<std::int64_t>(split_edges[c_begin + c].size());
    if (e < 3) continue;
    const std::int64_t last = std::min<std::int64_t>(e - 3, static_cast<std::int64_t>(W) - 1);
    const std::int64_t nm = miss_count[c];
    const double Wm = left_weight(nm, kWeighted ? miss_weight[c] : 0.0);
    const Joint* mj = &miss_joint[c * kTargetBins];
    std::fill(HL, HL + kTargetBins, Hist{0});
    std::int64_t nl = 0;
    double Wl = 0.0;
    for (std::int64_t b = 0; b <= last; ++b) {
      const std::size_t k = c * W + static_cast<std::size_t>(b);
      const Joint* jb = &joint[k * kTargetBins];
      for (int t = 0; t < kTargetBins; ++t) HL[t] += jb[t];
      nl += count[k];
      if constexpr (kWeighted) Wl += weight[k];
      const double threshold = split_edges[c_begin + c][b + 1];
      const double Wl_now = left_weight(nl, Wl);
      consider(c, HL, nl, Wl_now, threshold, b, false);
      if (nm > 0) {
        for (int t = 0; t < kTargetBins; ++t) HM[t] = HL[t] + mj[t];
        consider(c, HM, nl + nm, Wl_now + Wm, threshold, b, true);
      }
    }
    if (nm > 0) {
      for (int t = 0; t < kTargetBins; ++t) HM[t] = H[t] - mj[t];
      consider(c, HM, n - nm, total - Wm, kObservedLeft, kMissingCode - 1, false);
    }
  }
  return cand;
}

/// search_positions with the row weights of `weight`, or unit weights when it is null.
SplitCandidate search_positions(const std::vector<int>& rows, const CodeMatrix& codes,
                                const std::vector<int>& continuous_features, const Eigen::VectorXd& target,
                                const std::vector<Eigen::VectorXd>& split_edges, int n_bins_arg,
                                int min_samples_leaf, const QUARNConfig& config, std::size_t c_begin,
                                std::size_t c_end, const Eigen::VectorXd* weight) {
  if (weight != nullptr) {
    return search_positions(rows, codes, continuous_features, target, split_edges, n_bins_arg, min_samples_leaf,
                            config, c_begin, c_end, SampleWeights{*weight});
  }
  return search_positions(rows, codes, continuous_features, target, split_edges, n_bins_arg, min_samples_leaf,
                          config, c_begin, c_end, UnitWeights{});
}

/// Rows times positions below which a node's continuous search runs on one thread: smaller
/// searches take a few microseconds, less than handing them to a worker costs.
constexpr std::size_t kMinParallelWork = 1u << 15;

}  // namespace

SplitCandidate PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const CodeMatrix& codes,
                                                         const std::vector<int>& continuous_features,
                                                         const Eigen::VectorXd& target,
                                                         const std::vector<Eigen::VectorXd>& split_edges,
                                                         int n_bins_arg, int min_samples_leaf,
                                                         const QUARNConfig& config) const {
  return evaluate_continuous_splits(rows, codes, continuous_features, target, split_edges, n_bins_arg,
                                    min_samples_leaf, config, nullptr);
}

SplitCandidate PartitionTree::evaluate_continuous_splits(const std::vector<int>& rows, const CodeMatrix& codes,
                                                         const std::vector<int>& continuous_features,
                                                         const Eigen::VectorXd& target,
                                                         const std::vector<Eigen::VectorXd>& split_edges,
                                                         int n_bins_arg, int min_samples_leaf,
                                                         const QUARNConfig& config, ThreadPool* pool,
                                                         const Eigen::VectorXd* sample_weight) const {
  if (continuous_features.empty()) return SplitCandidate{};
  check_continuous_inputs(codes, continuous_features, split_edges);
  const std::size_t n_cont = continuous_features.size();
  if (pool == nullptr || pool->size() < 2 || n_cont < 2 || rows.size() * n_cont < kMinParallelWork) {
    return search_positions(rows, codes, continuous_features, target, split_edges, n_bins_arg, min_samples_leaf,
                            config, 0, n_cont, sample_weight);
  }
  const auto ranges = split_range(static_cast<std::ptrdiff_t>(n_cont), pool->size(), 1);
  std::vector<SplitCandidate> winners(ranges.size());
  run_tasks(pool, static_cast<int>(ranges.size()), [&](int t) {
    const auto& range = ranges[static_cast<std::size_t>(t)];
    winners[static_cast<std::size_t>(t)] =
        search_positions(rows, codes, continuous_features, target, split_edges, n_bins_arg, min_samples_leaf, config,
                         static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.second), sample_weight);
  });
  SplitCandidate best;
  for (const SplitCandidate& w : winners) {
    if (w.valid && (!best.valid || w.gain > best.gain)) best = w;
  }
  return best;
}

namespace {

/// sad of (value, weight) pairs: the weighted sum of absolute deviations from the weighted median.
inline double sad(std::vector<std::pair<double, double>>& v) { return weighted_sad(v); }

/// The two-valued split search over `binary_feats`; goes_left(r, k) tells whether row r falls on
/// the "whitened value <= 0" side of feature binary_feats[k]. `weights` (UnitWeights or
/// SampleWeights) says which rows take part and with what weight: the variance criterion sums w,
/// w t and w t^2, the absolute-deviation one takes (weighted) medians and absolute deviations.
template <class Weights, class GoesLeft>
SplitCandidate search_binary(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                             const Eigen::VectorXd& target, const QUARNConfig& config, GoesLeft goes_left,
                             const Weights& weights) {
  constexpr bool kWeighted = Weights::kWeighted;
  SplitCandidate cand;
  if (binary_feats.empty()) return cand;

  if (config.split_criterion != SplitAbsDeviation) {
    std::int64_t n = 0;
    double total = 0.0;
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
      if (!weights.takes(r)) continue;
      const double wr = weights(r);
      const double wt = wr * target[r];
      ++n;
      if constexpr (kWeighted) total += wr;
      S += wt;
      Q += wt * target[r];
    }
    if constexpr (!kWeighted) total = static_cast<double>(n);
    const double parent = n > 0 ? sse(S, Q, total) : 0.0;
    double best = -1.0;
    int best_f = -1;
    for (std::size_t k = 0; k < binary_feats.size(); ++k) {
      const int f = binary_feats[k];
      std::int64_t nl = 0;
      double Wl = 0.0;
      double Sl = 0.0;
      double Ql = 0.0;
      for (const int r : rows) {
        if (!weights.takes(r) || !goes_left(r, k)) continue;
        const double wr = weights(r);
        const double wt = wr * target[r];
        ++nl;
        if constexpr (kWeighted) Wl += wr;
        Sl += wt;
        Ql += wt * target[r];
      }
      if constexpr (!kWeighted) Wl = static_cast<double>(nl);
      double gain = 0.0;
      if (nl != 0 && nl < n) gain = parent - sse(Sl, Ql, Wl) - sse(S - Sl, Q - Ql, total - Wl);
      if (gain > best) {
        best = gain;
        best_f = f;
      }
    }
    if (best_f >= 0) {
      cand.valid = true;
      cand.binary_split = true;
      cand.feature = best_f;
      cand.gain = best;
    }
    return cand;
  }

  // Target values, or (value, weight) pairs with weights.
  using Entry = std::conditional_t<kWeighted, std::pair<double, double>, double>;
  const auto entry = [&](int r) -> Entry {
    if constexpr (kWeighted) {
      return {target[r], weights(r)};
    } else {
      return target[r];
    }
  };
  std::vector<Entry> vals;
  vals.reserve(rows.size());
  for (const int r : rows) {
    if (weights.takes(r)) vals.push_back(entry(r));
  }
  const double d_parent = sad(vals);
  std::vector<Entry> left;
  std::vector<Entry> right;
  left.reserve(rows.size());
  right.reserve(rows.size());
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    const int f = binary_feats[k];
    left.clear();
    right.clear();
    for (const int r : rows) {
      if (weights.takes(r)) (goes_left(r, k) ? left : right).push_back(entry(r));
    }
    if (left.empty() || right.empty()) continue;
    const double gain = d_parent - sad(left) - sad(right);
    if (gain > cand.gain) {
      cand.valid = true;
      cand.binary_split = true;
      cand.feature = f;
      cand.gain = gain;
    }
  }
  return cand;
}

/// search_binary with the row weights of `weight`, or unit weights when it is null.
template <class GoesLeft>
SplitCandidate search_binary(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                             const Eigen::VectorXd& target, const QUARNConfig& config, GoesLeft goes_left,
                             const Eigen::VectorXd* weight) {
  if (weight != nullptr) return search_binary(rows, binary_feats, target, config, goes_left, SampleWeights{*weight});
  return search_binary(rows, binary_feats, target, config, goes_left, UnitWeights{});
}

/// The two-valued search with missing rows: side(r, k) is 1 when row r falls on the "whitened
/// value <= 0" side of binary_feats[k], 0 on the other and 2 when it misses the feature. The
/// features are searched with the missing rows right, then those with a missing row in the node
/// once more with them left; the second search wins only on a strictly larger gain. The first
/// search notes which features met a missing row, so data without any pays no second pass.
template <class Side>
SplitCandidate search_binary_with_missing(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                                          const Eigen::VectorXd& target, const QUARNConfig& config, Side side,
                                          const Eigen::VectorXd* weight) {
  std::vector<char> met_missing(binary_feats.size(), 0);
  SplitCandidate best = search_binary(
      rows, binary_feats, target, config,
      [&](int r, std::size_t k) {
        const int s = side(r, k);
        if (s == 2) met_missing[k] = 1;
        return s == 1;
      },
      weight);
  std::vector<int> with_missing;
  std::vector<std::size_t> position;
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    if (met_missing[k] == 0) continue;
    with_missing.push_back(binary_feats[k]);
    position.push_back(k);
  }
  if (with_missing.empty()) return best;
  SplitCandidate alt = search_binary(
      rows, with_missing, target, config, [&](int r, std::size_t i) { return side(r, position[i]) != 0; }, weight);
  if (alt.valid && (!best.valid || alt.gain > best.gain)) {
    best = alt;
    best.missing_left = true;
  }
  return best;
}

}  // namespace

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<int>& rows, const Eigen::MatrixXd& X_z,
                                                     const std::vector<int>& binary_feats,
                                                     const Eigen::VectorXd& target,
                                                     const QUARNConfig& config,
                                                     const Eigen::VectorXd* sample_weight) const {
  return search_binary_with_missing(
      rows, binary_feats, target, config,
      [&](int r, std::size_t k) {
        const double z = X_z(r, binary_feats[k]);
        return std::isnan(z) ? 2 : (z <= 0.0 ? 1 : 0);
      },
      sample_weight);
}

SplitCandidate PartitionTree::evaluate_binary_splits_by_flags(const std::vector<int>& rows,
                                                              const CodeMatrix& binary_left,
                                                     const std::vector<int>& binary_feats,
                                                     const Eigen::VectorXd& target,
                                                     const QUARNConfig& config,
                                                     const Eigen::VectorXd* sample_weight) const {
  if (static_cast<std::size_t>(binary_left.cols()) != binary_feats.size()) {
    throw std::invalid_argument("binary_left must have one column per two-valued feature");
  }
  return search_binary_with_missing(
      rows, binary_feats, target, config,
      [&](int r, std::size_t k) { return static_cast<int>(binary_left(r, static_cast<Eigen::Index>(k))); },
      sample_weight);
}

}  // namespace quarn
