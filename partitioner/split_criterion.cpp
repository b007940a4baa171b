// Split criteria: the impurity measures behind the criterion classes (histogram dispersion around
// the median bin, sums of absolute deviations from a selected median).
#include "partitioner/split_criterion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "partitioner/missing.hpp"

namespace quarn {

namespace {

/// Dispersion of a 32-bin histogram of counts or weights around its median bin, the first bin
/// where the running total reaches half the total (31 if none does). For counts "half" is
/// floor((N + 1) / 2), the bin a running count reaches exactly where it reaches N / 2; the terms
/// |b - median| * g[b] are exact in double for any count below 2^48.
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
  for (int b = 0; b < kTargetBins; ++b) disp += static_cast<double>(std::abs(b - med)) * static_cast<double>(g[b]);
  return disp;
}

}  // namespace

double hist_dispersion(const std::int64_t* g, std::int64_t total) { return dispersion_about_median(g, total); }

double weighted_hist_dispersion(const double* g, double total) { return dispersion_about_median(g, total); }

double sad(std::vector<double>& v) {
  if (v.empty()) return 0.0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end(), [](double a, double b) { return less_nan_last(a, b); });
  const double pivot = *mid;
  double s = 0.0;
  for (double x : v) s += std::abs(x - pivot);
  return s;
}

double sad(std::vector<std::pair<double, double>>& v) {
  if (v.empty()) return 0.0;
  const auto by_value = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    return less_nan_last(a.first, b.first);
  };
  // The weighted median from a sorted copy: sorting v itself would change the order the terms
  // below are added in.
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
  // The same comparisons on the same values as the unweighted selection, so the same permutation.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end(), by_value);
  double s = 0.0;
  for (const auto& e : v) s += e.second * std::abs(e.first - pivot);
  return s;
}

}  // namespace quarn
