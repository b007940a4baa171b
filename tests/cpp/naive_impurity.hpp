// Deliberately naive impurities, written from their definitions with sorting and two passes, as
// oracles for the split criteria and the split search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace quarn_test {

/// Sum of squared deviations from the mean, in two passes (mean first, then the squares).
inline double naive_sse_two_pass(const std::vector<double>& t) {
  if (t.empty()) return 0.0;
  double s = 0.0;
  for (double v : t) s += v;
  const double mean = s / static_cast<double>(t.size());
  double ss = 0.0;
  for (double v : t) ss += (v - mean) * (v - mean);
  return ss;
}

/// Dispersion of target bins around the median bin, the value of rank floor((N + 1) / 2) - 1 in
/// sorted order.
inline double naive_bin_dispersion(std::vector<int> bins) {
  if (bins.empty()) return 0.0;
  std::sort(bins.begin(), bins.end());
  const int med = bins[(bins.size() + 1) / 2 - 1];
  double d = 0.0;
  for (int b : bins) d += std::abs(b - med);
  return d;
}

}  // namespace quarn_test
