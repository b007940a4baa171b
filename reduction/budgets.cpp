// Per-partition row budgets.
#include "reduction/budgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace quarn {

namespace {

/// floor(q) as int; q lies in [0, n_total] for finite weights. A non-finite q (only possible with
/// non-finite X under variance weighting) is mapped to 0 instead of an undefined conversion.
int floor_to_int(double q) {
  const double f = std::floor(q);
  if (!(f >= 0.0)) return 0;
  if (f >= 2147483647.0) return 2147483647;
  return static_cast<int>(f);
}

}  // namespace

Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, int n_total, int min_per_partition,
                                bool variance_weighted, const Eigen::MatrixXd& X) {
  if (n_total < 0) throw std::invalid_argument("n_total must be non-negative");
  if (partition_ids.size() == 0) return Eigen::VectorXi(0);

  // Ids run from 0 to the largest; count the rows of each.
  const int max_id = partition_ids.maxCoeff();
  const std::size_t K = static_cast<std::size_t>(static_cast<std::int64_t>(max_id) + 1);
  std::vector<std::int64_t> counts(K, 0);
  for (Eigen::Index i = 0; i < partition_ids.size(); ++i) ++counts[static_cast<std::size_t>(partition_ids(i))];

  // Each partition's weight: its row count, or with variance weighting the mean over its rows of
  // the row's mean absolute value.
  std::vector<double> weights(K, 0.0);
  if (!variance_weighted) {
    for (std::size_t k = 0; k < K; ++k) weights[k] = static_cast<double>(counts[k]);
  } else {
    const Eigen::Index d = X.cols();
    std::vector<double> sums(K, 0.0);
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
      double s = 0.0;
      for (Eigen::Index j = 0; j < d; ++j) s += std::abs(X(i, j));
      sums[static_cast<std::size_t>(partition_ids(i))] += s / static_cast<double>(d);
    }
    for (std::size_t k = 0; k < K; ++k) {
      weights[k] = counts[k] > 0 ? sums[k] / static_cast<double>(counts[k]) : 0.0;
    }
  }

  // The weights' total decides between a proportional share and an equal split.
  double total = 0.0;
  for (std::size_t k = 0; k < K; ++k) total += weights[k];

  Eigen::VectorXi budget(static_cast<Eigen::Index>(K));

  // No weight at all: n_total is split equally (the first n_total mod K partitions get one more),
  // each share raised to the minimum and not capped at the partition's size.
  if (total < 1e-12) {
    const std::int64_t base = static_cast<std::int64_t>(n_total) / static_cast<std::int64_t>(K);
    const std::int64_t rem = static_cast<std::int64_t>(n_total) % static_cast<std::int64_t>(K);
    for (std::size_t k = 0; k < K; ++k) {
      const std::int64_t share = base + (static_cast<std::int64_t>(k) < rem ? 1 : 0);
      budget(static_cast<Eigen::Index>(k)) =
          static_cast<int>(std::max<std::int64_t>(min_per_partition, share));
    }
    return budget;
  }

  // Proportional shares: each partition gets the floor of its share of n_total, at least the
  // minimum; the fractional parts decide who gets the rows left over.
  std::vector<double> frac(K, 0.0);
  std::int64_t assigned = 0;
  for (std::size_t k = 0; k < K; ++k) {
    const double q = (weights[k] / total) * static_cast<double>(n_total);
    const double f = std::floor(q);
    const int fi = floor_to_int(q);
    const int b = std::max(min_per_partition, fi);
    budget(static_cast<Eigen::Index>(k)) = b;
    frac[k] = q - f;
    assigned += b;
  }

  // Largest remainder: rows still unassigned go one each to the partitions with the largest
  // fractional parts (while they have rows to give); rows over-assigned by the minimums are taken
  // back one each from the smallest fractional parts (never below the minimum).
  const std::int64_t remainder = static_cast<std::int64_t>(n_total) - assigned;
  std::vector<int> order(K);
  std::iota(order.begin(), order.end(), 0);
  if (remainder > 0) {
    std::sort(order.begin(), order.end(),
              [&frac](int a, int b) { return frac[static_cast<std::size_t>(a)] > frac[static_cast<std::size_t>(b)]; });
    const std::size_t steps = static_cast<std::size_t>(std::min<std::int64_t>(remainder, static_cast<std::int64_t>(K)));
    for (std::size_t t = 0; t < steps; ++t) {
      const int k = order[t];
      if (budget(k) < counts[static_cast<std::size_t>(k)]) budget(k) += 1;
    }
  } else if (remainder < 0) {
    std::sort(order.begin(), order.end(),
              [&frac](int a, int b) { return frac[static_cast<std::size_t>(a)] < frac[static_cast<std::size_t>(b)]; });
    const std::size_t steps = static_cast<std::size_t>(std::min<std::int64_t>(-remainder, static_cast<std::int64_t>(K)));
    for (std::size_t t = 0; t < steps; ++t) {
      const int k = order[t];
      if (budget(k) > min_per_partition) budget(k) -= 1;
    }
  }

  // No partition can give more rows than it has.
  for (std::size_t k = 0; k < K; ++k) {
    const auto kk = static_cast<Eigen::Index>(k);
    if (budget(kk) > counts[k]) budget(kk) = static_cast<int>(counts[k]);
  }
  return budget;
}

}  // namespace quarn
