// Split criteria: the impurity measures behind the criterion classes (histogram dispersion around
// the median bin, sums of absolute deviations from a selected median).
#include "partitioner/split_criterion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "partitioner/missing.hpp"

namespace quarn {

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
