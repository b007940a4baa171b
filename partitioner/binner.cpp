// Binner: rank-quantile edges, two-valued column detection and 8-bit bin codes.
#include "partitioner/binner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"

namespace quarn {

namespace {

/// Rank-quantile edges of one column, and whether it is two-valued. `sorted` is scratch space of
/// the column's length.
void fit_column(const Eigen::MatrixXd& X, Eigen::Index j, int n_bins, std::vector<double>& sorted,
                std::vector<double>& edges_out, bool& binary_out) {
  for (Eigen::Index i = 0; i < X.rows(); ++i) sorted[static_cast<std::size_t>(i)] = X(i, j);
  // A lambda, not the function's name: the comparison is then inlined into the sort (a function
  // pointer is called for every comparison); the order is the same.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return less_nan_last(a, b); });
  // Missing entries sort last and take no part: edges and the two-valued test are those of the
  // observed values, and a column with any missing entry keeps kMissingCode free for them.
  Eigen::Index n = X.rows();
  while (n > 0 && std::isnan(sorted[static_cast<std::size_t>(n - 1)])) --n;
  if (n < X.rows()) n_bins = std::min(n_bins, kMaxBinsWithMissing);
  // Distinct values by exact equality.
  std::int64_t m = n > 0 ? 1 : 0;
  for (std::size_t i = 1; i < static_cast<std::size_t>(n); ++i) {
    if (!(sorted[i] == sorted[i - 1])) ++m;
  }
  if (n == 0) {
    // Callers guarantee at least one row; an empty column gets a degenerate two-valued entry.
    binary_out = true;
    edges_out = {0.0, 0.0};
    return;
  }
  if (m <= 2) {
    binary_out = true;
    edges_out = {sorted.front(), sorted[static_cast<std::size_t>(n - 1)]};
    return;
  }
  const std::int64_t k = std::min<std::int64_t>(m, n_bins);
  // Quantiles closer than a rounding error are one edge. The tolerance shrinks with a column of
  // magnitude below 1, so a column on a small scale keeps its quantiles (an absolute one merges
  // every edge of a column spanning less than itself, leaving it nothing to split), and is 1e-15
  // from magnitude 1 on, where it is a few units in the last place or less: whitened columns,
  // which the trees bin, have magnitude about 1 or more, and keep the edges they always had.
  const double magnitude = std::max(std::abs(sorted.front()), std::abs(sorted[static_cast<std::size_t>(n - 1)]));
  const double tolerance = 1e-15 * std::min(1.0, magnitude);
  // The value of rank r of the column is sorted[r]: identical to selecting it from an unsorted
  // copy, and free once the distinct-value count has sorted the column.
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>(k + 1));
  for (std::int64_t i = 0; i <= k; ++i) {
    double rr = std::round((static_cast<double>(i) / static_cast<double>(k)) * static_cast<double>(n - 1));
    rr = std::clamp(rr, 0.0, static_cast<double>(n - 1));
    const double v = sorted[static_cast<std::size_t>(rr)];
    if (kept.empty() || v > kept.back() + tolerance) kept.push_back(v);
  }
  if (kept.size() < 2) kept = {sorted.front(), sorted[static_cast<std::size_t>(n - 1)]};
  binary_out = false;
  edges_out = std::move(kept);
}

}  // namespace

std::vector<bool> Binner::fit(const Eigen::MatrixXd& X, int new_n_bins, ThreadPool* pool) {
  if (new_n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (new_n_bins > kMaxBins) throw std::invalid_argument("n_bins must be <= 256");

  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  // Computed into locals and committed at the end (strong guarantee). Columns are independent:
  // with a pool, each worker sorts a contiguous run of columns into its own scratch buffer.
  std::vector<std::vector<double>> new_edges(static_cast<std::size_t>(d));
  std::vector<char> binary(static_cast<std::size_t>(d), 0);
  const int n_workers = pool == nullptr ? 1 : std::max(1, pool->size());
  const auto ranges = split_range(d, n_workers, 1);
  run_tasks(pool, static_cast<int>(ranges.size()), [&](int t) {
    std::vector<double> sorted(static_cast<std::size_t>(n));
    for (Eigen::Index j = ranges[static_cast<std::size_t>(t)].first; j < ranges[static_cast<std::size_t>(t)].second;
         ++j) {
      bool is_two_valued = false;
      fit_column(X, j, new_n_bins, sorted, new_edges[static_cast<std::size_t>(j)], is_two_valued);
      binary[static_cast<std::size_t>(j)] = is_two_valued ? 1 : 0;
    }
  });
  std::vector<bool> new_binary(binary.begin(), binary.end());

  std::vector<bool> result = new_binary;
  // Commit (non-throwing moves).
  n_bins = new_n_bins;
  edges = std::move(new_edges);
  is_binary = std::move(new_binary);
  fitted = true;
  return result;
}

CodeMatrix Binner::transform(const Eigen::MatrixXd& X, ThreadPool* pool) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  const auto d = static_cast<Eigen::Index>(edges.size());
  check_n_columns(X, d);
  std::vector<std::int32_t> columns(static_cast<std::size_t>(d));
  for (Eigen::Index j = 0; j < d; ++j) columns[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
  return transform_columns(X, columns, pool);
}

CodeMatrix Binner::transform_columns(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& columns,
                                     ThreadPool* pool) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  const auto d = static_cast<Eigen::Index>(edges.size());
  if (static_cast<Eigen::Index>(columns.size()) != d) {
    throw std::invalid_argument("columns must name one column per fitted column");
  }
  for (const std::int32_t f : columns) {
    if (f < 0 || f >= X.cols()) throw std::invalid_argument("feature index out of range");
  }
  const Eigen::Index n = X.rows();
  CodeMatrix codes(n, d);
  // One task per column: each writes only its own column of codes.
  run_tasks(pool, static_cast<int>(d), [&](int task) {
    const Eigen::Index j = task;
    const auto x_col = X.col(columns[static_cast<std::size_t>(j)]);
    const std::vector<double>& e = edges[static_cast<std::size_t>(j)];
    if (is_binary[static_cast<std::size_t>(j)]) {
      const double mid = (e[0] + e[1]) / 2.0;
      for (Eigen::Index i = 0; i < n; ++i) codes(i, j) = x_col(i) > mid ? 1 : 0;
      return;
    }
    const auto last_bin = static_cast<std::ptrdiff_t>(e.size()) - 2;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double x = x_col(i);
      if (std::isnan(x)) {
        codes(i, j) = kMissingCode;
        continue;
      }
      std::ptrdiff_t b = (std::upper_bound(e.begin(), e.end(), x) - e.begin()) - 1;
      if (b < 0) b = 0;
      if (b > last_bin) b = last_bin;
      codes(i, j) = static_cast<std::uint8_t>(b);
    }
  });
  return codes;
}

double Binner::get_threshold(int feature, int bin) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
    throw std::out_of_range("feature out of range");
  }
  const std::vector<double>& e = edges[static_cast<std::size_t>(feature)];
  if (bin < 0 || static_cast<std::size_t>(bin) + 1 >= e.size()) throw std::out_of_range("bin out of range");
  return (e[static_cast<std::size_t>(bin)] + e[static_cast<std::size_t>(bin) + 1]) / 2.0;
}

}  // namespace quarn
