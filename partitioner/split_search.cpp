// Split search: best continuous split by bin boundary from per-bin accumulators, and
// best two-valued split at whitened value 0, under variance or absolute-deviation impurity.
//
// With row weights w the statistics are weighted: the variance criterion sums w, w t and w t^2,
// the absolute-deviation criterion fills its target histograms with w and takes weighted medians.
// The minimum leaf still counts rows, those of positive weight: a row of weight 0 adds nothing to
// any statistic and is not counted, so it changes no split. The weighted sums are formed so that
// unit weights give the unweighted search's bits (1 * t is t, sums of ones are exact counts).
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

/// search_positions with row weights w (all finite and >= 0): the same visiting order and
/// tie rule, on weighted statistics; rows of weight 0 are skipped, so they are neither summed nor
/// counted towards the minimum leaf.
SplitCandidate search_positions_weighted(const std::vector<int>& rows, const CodeMatrix& codes,
                                         const std::vector<int>& continuous_features, const Eigen::VectorXd& target,
                                         const Eigen::VectorXd& w, const std::vector<Eigen::VectorXd>& split_edges,
                                         int n_bins_arg, int min_samples_leaf, const QUARNConfig& config,
                                         std::size_t c_begin, std::size_t c_end) {
  SplitCandidate cand;
  const std::size_t n_cont = c_end - c_begin;
  const std::size_t W = static_cast<std::size_t>(std::max(n_bins_arg, 1)) + 1;
  const std::int64_t L = min_samples_leaf;
  const auto stride = static_cast<std::size_t>(codes.cols());
  const std::uint8_t* code_base = codes.data();
  std::vector<std::int32_t> count(n_cont * W, 0);   // rows of positive weight per (position, code)
  std::vector<double> weight(n_cont * W, 0.0);      // their weight
  std::vector<std::int32_t> miss_count(n_cont, 0);  // the same of the rows missing the position
  std::vector<double> miss_weight(n_cont, 0.0);
  std::int64_t n = 0;
  double total = 0.0;

  if (config.split_criterion != SplitAbsDeviation) {
    // Criterion 0: weighted variance reduction, sse = sum w t^2 - (sum w t)^2 / sum w.
    std::vector<double> sum(n_cont * W, 0.0);
    std::vector<double> sumsq(n_cont * W, 0.0);
    std::vector<double> miss_sum(n_cont, 0.0);
    std::vector<double> miss_sumsq(n_cont, 0.0);
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
      const double wr = w[r];
      if (!(wr > 0.0)) continue;
      const double wt = wr * target[r];
      const double wt2 = wt * target[r];
      ++n;
      total += wr;
      S += wt;
      Q += wt2;
      const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
      for (std::size_t c = 0; c < n_cont; ++c) {
        const std::size_t b = rc[c];
        if (b >= W) {
          if (b != kMissingCode) throw_code_range();
          ++miss_count[c];
          miss_weight[c] += wr;
          miss_sum[c] += wt;
          miss_sumsq[c] += wt2;
          continue;
        }
        const std::size_t k = c * W + b;
        ++count[k];
        weight[k] += wr;
        sum[k] += wt;
        sumsq[k] += wt2;
      }
    }
    if (W > kMissingCode) {  // 256 bins: the missing rows' code has a slot of its own
      for (std::size_t c = 0; c < n_cont; ++c) {
        if (!codes_missing_rows(split_edges, c_begin + c)) continue;
        const std::size_t k = c * W + kMissingCode;
        miss_count[c] += count[k];
        miss_weight[c] += weight[k];
        miss_sum[c] += sum[k];
        miss_sumsq[c] += sumsq[k];
      }
    }
    const double parent = n > 0 ? sse(S, Q, total) : 0.0;
    double best = -1.0;
    bool found = false;
    // Scores a split with (nl, Wl, Sl, Ql) on the left; keeps it when it gains strictly more.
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
      std::int64_t nl = 0;
      double Wl = 0.0;
      double Sl = 0.0;
      double Ql = 0.0;
      for (std::int64_t b = 0; b <= last; ++b) {
        const std::size_t k = c * W + static_cast<std::size_t>(b);
        nl += count[k];
        Wl += weight[k];
        Sl += sum[k];
        Ql += sumsq[k];
        const double threshold = split_edges[c_begin + c][b + 1];
        consider(c, nl, Wl, Sl, Ql, threshold, b, false);
        if (nm > 0) {
          consider(c, nl + nm, Wl + miss_weight[c], Sl + miss_sum[c], Ql + miss_sumsq[c], threshold, b, true);
        }
      }
      if (nm > 0) {
        consider(c, n - nm, total - miss_weight[c], S - miss_sum[c], Q - miss_sumsq[c], kObservedLeft,
                 kMissingCode - 1, false);
      }
    }
    if (found) {
      cand.valid = true;
      cand.gain = best;
      cand.binary_split = false;
    }
    return cand;
  }

  // Criterion 1: weighted absolute deviation from the weighted median, on 32-bin histograms of
  // weight over the target range of the node's positive-weight rows.
  double tmin = 0.0;
  double tmax = 0.0;
  for (const int r : rows) {
    if (!(w[r] > 0.0)) continue;
    const double t = target[r];
    if (n == 0) tmin = tmax = t;
    tmin = std::min(tmin, t);
    tmax = std::max(tmax, t);
    ++n;
  }
  if (n < 2) return cand;
  const double range = tmax - tmin;
  if (!(range >= 1e-10)) return cand;

  std::vector<double> joint(n_cont * W * kTargetBins, 0.0);
  std::vector<double> miss_joint(n_cont * kTargetBins, 0.0);
  double H[kTargetBins] = {};
  for (const int r : rows) {
    const double wr = w[r];
    if (!(wr > 0.0)) continue;
    const double v = ((target[r] - tmin) / range) * static_cast<double>(kTargetBins);
    const int tb = v >= static_cast<double>(kTargetBins - 1) ? kTargetBins - 1 : (v > 0.0 ? static_cast<int>(v) : 0);
    H[tb] += wr;
    total += wr;
    const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
    for (std::size_t c = 0; c < n_cont; ++c) {
      const std::size_t b = rc[c];
      if (b >= W) {
        if (b != kMissingCode) throw_code_range();
        ++miss_count[c];
        miss_weight[c] += wr;
        miss_joint[c * kTargetBins + static_cast<std::size_t>(tb)] += wr;
        continue;
      }
      const std::size_t k = c * W + b;
      ++count[k];
      weight[k] += wr;
      joint[k * kTargetBins + static_cast<std::size_t>(tb)] += wr;
    }
  }
  if (W > kMissingCode) {  // 256 bins: the missing rows' code has a slot of its own
    for (std::size_t c = 0; c < n_cont; ++c) {
      if (!codes_missing_rows(split_edges, c_begin + c)) continue;
      const std::size_t k = c * W + kMissingCode;
      miss_count[c] += count[k];
      miss_weight[c] += weight[k];
      for (int t = 0; t < kTargetBins; ++t) miss_joint[c * kTargetBins + static_cast<std::size_t>(t)] += joint[k * kTargetBins + static_cast<std::size_t>(t)];
    }
  }
  const double d_parent = weighted_hist_dispersion(H, total);
  double HL[kTargetBins];
  double HR[kTargetBins];
  double HM[kTargetBins];
  // Scores the left histogram `left` of nl rows and weight Wl; keeps it when it gains strictly more.
  const auto consider = [&](std::size_t c, const double* left, std::int64_t nl, double Wl, double threshold,
                            std::int64_t b, bool missing_left) {
    if (nl < L || n - nl < L) return;
    double gain = 0.0;
    if (nl > 0 && nl < n) {
      for (int t = 0; t < kTargetBins; ++t) HR[t] = H[t] - left[t];
      gain = d_parent - weighted_hist_dispersion(left, Wl) - weighted_hist_dispersion(HR, total - Wl);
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
    const double* mj = &miss_joint[c * kTargetBins];
    std::fill(HL, HL + kTargetBins, 0.0);
    std::int64_t nl = 0;
    double Wl = 0.0;
    for (std::int64_t b = 0; b <= last; ++b) {
      const std::size_t k = c * W + static_cast<std::size_t>(b);
      const double* jb = &joint[k * kTargetBins];
      for (int t = 0; t < kTargetBins; ++t) HL[t] += jb[t];
      nl += count[k];
      Wl += weight[k];
      const double threshold = split_edges[c_begin + c][b + 1];
      consider(c, HL, nl, Wl, threshold, b, false);
      if (nm > 0) {
        for (int t = 0; t < kTargetBins; ++t) HM[t] = HL[t] + mj[t];
        consider(c, HM, nl + nm, Wl + miss_weight[c], threshold, b, true);
      }
    }
    if (nm > 0) {
      for (int t = 0; t < kTargetBins; ++t) HM[t] = H[t] - mj[t];
      consider(c, HM, n - nm, total - miss_weight[c], kObservedLeft, kMissingCode - 1, false);
    }
  }
  return cand;
}

/// Best continuous split of `rows` among the positions [c_begin, c_end) of `continuous_features`.
/// Each position's histogram is accumulated in row order whatever the range, and candidates are
/// visited in (position, bin) order keeping the first of equal gains, so the winners of
/// consecutive ranges, compared in range order with the same rule, give the search over all.
/// With row weights (`weight` not null) the weighted search.
SplitCandidate search_positions(const std::vector<int>& rows, const CodeMatrix& codes,
                                const std::vector<int>& continuous_features, const Eigen::VectorXd& target,
                                const std::vector<Eigen::VectorXd>& split_edges, int n_bins_arg,
                                int min_samples_leaf, const QUARNConfig& config, std::size_t c_begin,
                                std::size_t c_end, const Eigen::VectorXd* weight) {
  if (weight != nullptr) {
    return search_positions_weighted(rows, codes, continuous_features, target, *weight, split_edges, n_bins_arg,
                                     min_samples_leaf, config, c_begin, c_end);
  }
  SplitCandidate cand;
  const std::size_t n_cont = c_end - c_begin;
  // B + 1 slots per position so that every code 0..B fits.
  const std::size_t W = static_cast<std::size_t>(std::max(n_bins_arg, 1)) + 1;
  const auto n = static_cast<std::int64_t>(rows.size());
  const std::int64_t L = min_samples_leaf;
  const auto stride = static_cast<std::size_t>(codes.cols());
  const std::uint8_t* code_base = codes.data();

  std::vector<std::int32_t> count(n_cont * W, 0);
  std::vector<std::int32_t> miss_count(n_cont, 0);  // rows missing the position

  if (config.split_criterion != SplitAbsDeviation) {
    // Criterion 0: variance reduction from per-(position, code) count, sum, sum of squares.
    std::vector<double> sum(n_cont * W, 0.0);
    std::vector<double> sumsq(n_cont * W, 0.0);
    std::vector<double> miss_sum(n_cont, 0.0);
    std::vector<double> miss_sumsq(n_cont, 0.0);
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
      const double t = target[r];
      const double t2 = t * t;
      S += t;
      Q += t2;
      const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
      for (std::size_t c = 0; c < n_cont; ++c) {
        const std::size_t b = rc[c];
        if (b >= W) {
          if (b != kMissingCode) throw_code_range();
          ++miss_count[c];
          miss_sum[c] += t;
          miss_sumsq[c] += t2;
          continue;
        }
        const std::size_t k = c * W + b;
        ++count[k];
        sum[k] += t;
        sumsq[k] += t2;
      }
    }
    if (W > kMissingCode) {  // 256 bins: the missing rows' code has a slot of its own
      for (std::size_t c = 0; c < n_cont; ++c) {
        if (!codes_missing_rows(split_edges, c_begin + c)) continue;
        const std::size_t k = c * W + kMissingCode;
        miss_count[c] += count[k];
        miss_sum[c] += sum[k];
        miss_sumsq[c] += sumsq[k];
      }
    }
    const double dn = static_cast<double>(n);
    const double parent = n > 0 ? sse(S, Q, dn) : 0.0;
    double best = -1.0;
    bool found = false;
    // Scores a split with (nl, Sl, Ql) on the left; keeps it when it gains strictly more.
    const auto consider = [&](std::size_t c, std::int64_t nl, double Sl, double Ql, double threshold, std::int64_t b,
                              bool missing_left) {
      if (nl < L || n - nl < L) return;
      double gain = 0.0;
      if (nl > 0 && nl < n) {
        gain = parent - sse(Sl, Ql, static_cast<double>(nl)) - sse(S - Sl, Q - Ql, static_cast<double>(n - nl));
      }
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
      std::int64_t nl = 0;
      double Sl = 0.0;
      double Ql = 0.0;
      for (std::int64_t b = 0; b <= last; ++b) {
        const std::size_t k = c * W + static_cast<std::size_t>(b);
        nl += count[k];
        Sl += sum[k];
        Ql += sumsq[k];
        const double threshold = split_edges[c_begin + c][b + 1];
        consider(c, nl, Sl, Ql, threshold, b, false);
        if (nm > 0) consider(c, nl + nm, Sl + miss_sum[c], Ql + miss_sumsq[c], threshold, b, true);
      }
      if (nm > 0) consider(c, n - nm, S - miss_sum[c], Q - miss_sumsq[c], kObservedLeft, kMissingCode - 1, false);
    }
    if (found) {
      cand.valid = true;
      cand.gain = best;
      cand.binary_split = false;
    }
    return cand;
  }

  // Criterion 1: absolute deviation from the median, on a 32-bin histogram of the node's target.
  if (n < 2) return cand;
  double tmin = target[rows[0]];
  double tmax = tmin;
  for (const int r : rows) {
    const double t = target[r];
    tmin = std::min(tmin, t);
    tmax = std::max(tmax, t);
  }
  const double range = tmax - tmin;
  if (!(range >= 1e-10)) return cand;

  std::vector<std::int32_t> joint(n_cont * W * kTargetBins, 0);
  std::vector<std::int32_t> miss_joint(n_cont * kTargetBins, 0);
  std::int64_t H[kTargetBins] = {};
  for (const int r : rows) {
    const double v = ((target[r] - tmin) / range) * static_cast<double>(kTargetBins);
    // trunc(v) with 32 replaced by 31 (v >= 0 here; the guard also maps NaN to bin 0).
    const int tb = v >= static_cast<double>(kTargetBins - 1) ? kTargetBins - 1 : (v > 0.0 ? static_cast<int>(v) : 0);
    ++H[tb];
    const std::uint8_t* rc = code_base + static_cast<std::size_t>(r) * stride + c_begin;
    for (std::size_t c = 0; c < n_cont; ++c) {
      const std::size_t b = rc[c];
      if (b >= W) {
        if (b != kMissingCode) throw_code_range();
        ++miss_count[c];
        ++miss_joint[c * kTargetBins + static_cast<std::size_t>(tb)];
        continue;
      }
      const std::size_t k = c * W + b;
      ++count[k];
      ++joint[k * kTargetBins + static_cast<std::size_t>(tb)];
    }
  }
  if (W > kMissingCode) {  // 256 bins: the missing rows' code has a slot of its own
    for (std::size_t c = 0; c < n_cont; ++c) {
      if (!codes_missing_rows(split_edges, c_begin + c)) continue;
      const std::size_t k = c * W + kMissingCode;
      miss_count[c] += count[k];
      for (int t = 0; t < kTargetBins; ++t) miss_joint[c * kTargetBins + static_cast<std::size_t>(t)] += joint[k * kTargetBins + static_cast<std::size_t>(t)];
    }
  }
  const double d_parent = hist_dispersion(H, n);
  std::int64_t HL[kTargetBins];
  std::int64_t HR[kTargetBins];
  std::int64_t HM[kTargetBins];
  // Scores the left histogram `left` of nl rows; keeps it when it gains strictly more.
  const auto consider = [&](std::size_t c, const std::int64_t* left, std::int64_t nl, double threshold,
                            std::int64_t b, bool missing_left) {
    if (nl < L || n - nl < L) return;
    double gain = 0.0;
    if (nl > 0 && nl < n) {
      for (int t = 0; t < kTargetBins; ++t) HR[t] = H[t] - left[t];
      gain = d_parent - hist_dispersion(left, nl) - hist_dispersion(HR, n - nl);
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
    const std::int32_t* mj = &miss_joint[c * kTargetBins];
    std::fill(HL, HL + kTargetBins, 0);
    std::int64_t nl = 0;
    for (std::int64_t b = 0; b <= last; ++b) {
      const std::size_t k = c * W + static_cast<std::size_t>(b);
      const std::int32_t* jb = &joint[k * kTargetBins];
      for (int t = 0; t < kTargetBins; ++t) HL[t] += jb[t];
      nl += count[k];
      const double threshold = split_edges[c_begin + c][b + 1];
      consider(c, HL, nl, threshold, b, false);
      if (nm > 0) {
        for (int t = 0; t < kTargetBins; ++t) HM[t] = HL[t] + mj[t];
        consider(c, HM, nl + nm, threshold, b, true);
      }
    }
    if (nm > 0) {
      for (int t = 0; t < kTargetBins; ++t) HM[t] = H[t] - mj[t];
      consider(c, HM, n - nm, kObservedLeft, kMissingCode - 1, false);
    }
  }
  return cand;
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

template <class GoesLeft>
SplitCandidate search_binary_weighted(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                                      const Eigen::VectorXd& target, const Eigen::VectorXd& w,
                                      const QUARNConfig& config, GoesLeft goes_left);

/// The two-valued split search over `binary_feats`; goes_left(r, k) tells whether row r falls on
/// the "whitened value <= 0" side of feature binary_feats[k]. With row weights (`weight` not
/// null) the weighted search.
template <class GoesLeft>
SplitCandidate search_binary(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                             const Eigen::VectorXd& target, const QUARNConfig& config, GoesLeft goes_left,
                             const Eigen::VectorXd* weight) {
  if (weight != nullptr) return search_binary_weighted(rows, binary_feats, target, *weight, config, goes_left);
  SplitCandidate cand;
  if (binary_feats.empty()) return cand;
  const auto n = static_cast<std::int64_t>(rows.size());

  if (config.split_criterion != SplitAbsDeviation) {
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
      const double t = target[r];
      S += t;
      Q += t * t;
    }
    const double parent = n > 0 ? sse(S, Q, static_cast<double>(n)) : 0.0;
    double best = -1.0;
    int best_f = -1;
    for (std::size_t k = 0; k < binary_feats.size(); ++k) {
      const int f = binary_feats[k];
      std::int64_t nl = 0;
      double Sl = 0.0;
      double Ql = 0.0;
      for (const int r : rows) {
        if (goes_left(r, k)) {
          const double t = target[r];
          ++nl;
          Sl += t;
          Ql += t * t;
        }
      }
      double gain = 0.0;
      if (nl != 0 && nl < n) {
        gain = parent - sse(Sl, Ql, static_cast<double>(nl)) - sse(S - Sl, Q - Ql, static_cast<double>(n - nl));
      }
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

  std::vector<double> vals;
  vals.reserve(rows.size());
  for (const int r : rows) vals.push_back(target[r]);
  const double d_parent = sad(vals);
  std::vector<double> left;
  std::vector<double> right;
  left.reserve(rows.size());
  right.reserve(rows.size());
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    const int f = binary_feats[k];
    left.clear();
    right.clear();
    for (const int r : rows) (goes_left(r, k) ? left : right).push_back(target[r]);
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

/// search_binary on weighted statistics: weighted sums for the variance criterion, weighted
/// medians and weighted absolute deviations for the other; rows of weight 0 take no part.
template <class GoesLeft>
SplitCandidate search_binary_weighted(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                                      const Eigen::VectorXd& target, const Eigen::VectorXd& w,
                                      const QUARNConfig& config, GoesLeft goes_left) {
  SplitCandidate cand;
  if (binary_feats.empty()) return cand;

  if (config.split_criterion != SplitAbsDeviation) {
    std::int64_t n = 0;
    double total = 0.0;
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
      const double wr = w[r];
      if (!(wr > 0.0)) continue;
      const double wt = wr * target[r];
      ++n;
      total += wr;
      S += wt;
      Q += wt * target[r];
    }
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
        const double wr = w[r];
        if (!(wr > 0.0) || !goes_left(r, k)) continue;
        const double wt = wr * target[r];
        ++nl;
        Wl += wr;
        Sl += wt;
        Ql += wt * target[r];
      }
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

  std::vector<std::pair<double, double>> vals;
  vals.reserve(rows.size());
  for (const int r : rows) {
    if (w[r] > 0.0) vals.emplace_back(target[r], w[r]);
  }
  const double d_parent = weighted_sad(vals);
  std::vector<std::pair<double, double>> left;
  std::vector<std::pair<double, double>> right;
  left.reserve(rows.size());
  right.reserve(rows.size());
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    const int f = binary_feats[k];
    left.clear();
    right.clear();
    for (const int r : rows) {
      if (w[r] > 0.0) (goes_left(r, k) ? left : right).emplace_back(target[r], w[r]);
    }
    if (left.empty() || right.empty()) continue;
    const double gain = d_parent - weighted_sad(left) - weighted_sad(right);
    if (gain > cand.gain) {
      cand.valid = true;
      cand.binary_split = true;
      cand.feature = f;
      cand.gain = gain;
    }
  }
  return cand;
}

/// The two-valued search with missing rows: side(r, k) is 1 when row r falls on the "whitened
/// value <= 0" side of binary_feats[k], 0 on the other and 2 when it misses the feature. The
/// features are searched with the missing rows right, then those with a missing row in the node
/// once more with them left; the second search wins only on a strictly larger gain.
template <class Side>
SplitCandidate search_binary_with_missing(const std::vector<int>& rows, const std::vector<int>& binary_feats,
                                          const Eigen::VectorXd& target, const QUARNConfig& config, Side side,
                                          const Eigen::VectorXd* weight) {
  SplitCandidate best = search_binary(
      rows, binary_feats, target, config, [&](int r, std::size_t k) { return side(r, k) == 1; }, weight);
  std::vector<int> with_missing;
  std::vector<std::size_t> position;
  for (std::size_t k = 0; k < binary_feats.size(); ++k) {
    for (const int r : rows) {
      if (side(r, k) == 2) {
        with_missing.push_back(binary_feats[k]);
        position.push_back(k);
        break;
      }
    }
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
