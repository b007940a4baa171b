// Split criteria: sums of absolute deviations from a selected (weighted) median, the exact
// impurity of the absolute-deviation criterion's two-valued splits.
#include "partitioner/split_criterion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "partitioner/missing.hpp"

namespace quarn {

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
