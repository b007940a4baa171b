// Row selection within one partition.
#include "reduction/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "parallel/interruption.hpp"
#include "parallel/random.hpp"
#include "reduction/column_means.hpp"

namespace quarn {

namespace {

using Index = Eigen::Index;

/// A negative count is outside the contract; it raises the standard length error, as sizing a
/// result vector with it would.
void check_count(int n_select) {
  if (n_select < 0) throw std::length_error("vector::reserve");
}

/// 0, 1, ..., n-1.
std::vector<int> all_rows(Index n) {
  std::vector<int> out(static_cast<std::size_t>(n));
  std::iota(out.begin(), out.end(), 0);
  return out;
}

/// Squared distance of every row of X to the point p (length d), summed in column order.
std::vector<double> squared_distances_to(const Eigen::MatrixXd& X, const Eigen::RowVectorXd& p) {
  std::vector<double> out(static_cast<std::size_t>(X.rows()), 0.0);
  for (Index c = 0; c < X.cols(); ++c) {
    const double pc = p(c);
    for (Index i = 0; i < X.rows(); ++i) {
      const double diff = X(i, c) - pc;
      out[static_cast<std::size_t>(i)] += diff * diff;
    }
  }
  return out;
}

/// Index of the smallest value (first among ties).
std::size_t argmin_first(const std::vector<double>& v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] < v[best]) best = i;
  }
  return best;
}

/// Farthest-point sampling from start row s. Callers pass n_select < n, so an unchosen row is
/// always left and the result holds distinct rows.
std::vector<int> farthest_point(const Eigen::MatrixXd& X, int n_select, int s) {
  std::vector<int> result;
  result.reserve(static_cast<std::size_t>(n_select));
  result.push_back(s);
  std::vector<double> min_d = squared_distances_to(X, X.row(s));
  if (n_select <= 1) return result;
  const std::size_t n = min_d.size();
  std::vector<char> chosen(n, 0);
  chosen[static_cast<std::size_t>(s)] = 1;
  for (int step = 1; step < n_select; ++step) {
    interruption_point();
    // c = first index of the largest min_d. A chosen row has min_d 0, so whenever some row is
    // farther than 0 this scan lands on an unchosen row.
    std::size_t c = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (min_d[i] > min_d[c]) c = i;
    }
    if (chosen[c]) {
      // Every remaining row duplicates a chosen one (all min_d 0): the same scan over the
      // unchosen rows only, so the first unchosen row is taken rather than a repeat.
      c = 0;
      while (chosen[c]) ++c;
      for (std::size_t i = c + 1; i < n; ++i) {
        if (!chosen[i] && min_d[i] > min_d[c]) c = i;
      }
    }
    chosen[c] = 1;
    result.push_back(static_cast<int>(c));
    min_d[c] = 0.0;
    // Distances to the new row, summed in column order (the same value a row-wise sum gives).
    const std::vector<double> l = squared_distances_to(X, X.row(static_cast<Index>(c)));
    for (std::size_t i = 0; i < n; ++i) {
      if (min_d[i] == 0.0) continue;  // zero entries are skipped; NaN entries are visited
      if (l[i] < min_d[i]) min_d[i] = l[i];
    }
  }
  return result;
}

}  // namespace

std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int n_select) {
  const Index n = X.rows();
  if (n_select >= n) return all_rows(n);
  check_count(n_select);
  const Eigen::RowVectorXd centroid = column_means(X);
  const std::vector<double> d2 = squared_distances_to(X, centroid);
  const int s = static_cast<int>(argmin_first(d2));
  return farthest_point(X, n_select, s);
}

std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int n_select) {
  const Index n = X.rows();
  if (n_select >= n) return all_rows(n);
  check_count(n_select);
  int s = 0;
  if (n <= 200) {
    // Exact medoid: smallest sum of distances to every row.
    std::vector<double> S(static_cast<std::size_t>(n), 0.0);
    for (Index i = 0; i < n; ++i) {
      if (i % 256 == 0) interruption_point();
      const std::vector<double> d2 = squared_distances_to(X, X.row(i));
      double sum = 0.0;
      for (Index j = 0; j < n; ++j) sum += std::sqrt(d2[static_cast<std::size_t>(j)]);
      S[static_cast<std::size_t>(i)] = sum;
    }
    s = static_cast<int>(argmin_first(S));
  } else {
    // Approximate medoid among the m rows nearest the centroid.
    const auto root = static_cast<Index>(std::floor(std::sqrt(static_cast<double>(n))));
    const Index m = std::min<Index>(n, std::max<Index>(30, root));
    const Eigen::RowVectorXd centroid = column_means(X);
    std::vector<double> dc = squared_distances_to(X, centroid);
    for (double& v : dc) v = std::sqrt(v);
    std::vector<int> idx = all_rows(n);
    std::partial_sort(idx.begin(), idx.begin() + m, idx.end(), [&dc](int a, int b) {
      return dc[static_cast<std::size_t>(a)] < dc[static_cast<std::size_t>(b)];
    });
    double best_t = 0.0;
    for (Index a = 0; a < m; ++a) {
      const Index ra = idx[static_cast<std::size_t>(a)];
      double t = 0.0;
      for (Index b = 0; b < m; ++b) {
        if (b == a) continue;
        const Index rb = idx[static_cast<std::size_t>(b)];
        double d2 = 0.0;
        for (Index c = 0; c < X.cols(); ++c) {
          const double diff = X(ra, c) - X(rb, c);
          d2 += diff * diff;
        }
        t += std::sqrt(d2);
      }
      if (a == 0 || t < best_t) {
        best_t = t;
        s = static_cast<int>(ra);
      }
    }
  }
  return farthest_point(X, n_select, s);
}

std::vector<int> variance_ordered(const Eigen::MatrixXd& X, int n_select, int k_neighbors) {
  const Index n = X.rows();
  if (n_select >= n) return all_rows(n);
  check_count(n_select);
  const Index kk = std::min<Index>(k_neighbors, n - 1);
  std::vector<double> score(static_cast<std::size_t>(n), 0.0);
  for (Index j = 0; j < n; ++j) {
    if (j % 256 == 0) interruption_point();
    std::vector<double> D = squared_distances_to(X, X.row(j));
    if (kk + 1 <= n) std::nth_element(D.begin(), D.begin() + (kk + 1), D.end());
    std::vector<double> taken;
    taken.reserve(static_cast<std::size_t>(std::max<Index>(kk, 0)));
    for (std::size_t p = 0; p < D.size() && static_cast<Index>(taken.size()) < kk; ++p) {
      if (D[p] > 1e-15) taken.push_back(D[p]);
    }
    const std::size_t l = taken.size();
    double mean = 0.0;
    if (l > 0) {
      double sum = 0.0;
      for (double v : taken) sum += v;
      mean = sum / static_cast<double>(l);
    }
    double sc = 0.0;
    if (l >= 2) {
      double ss = 0.0;
      for (double v : taken) {
        const double dev = std::sqrt(v) - mean;
        ss += dev * dev;
      }
      sc = ss / static_cast<double>(l - 1);
    }
    score[static_cast<std::size_t>(j)] = sc;
  }
  std::vector<int> idx = all_rows(n);
  std::partial_sort(idx.begin(), idx.begin() + n_select, idx.end(), [&score](int a, int b) {
    return score[static_cast<std::size_t>(a)] > score[static_cast<std::size_t>(b)];
  });
  idx.resize(static_cast<std::size_t>(n_select));
  return idx;
}

std::vector<int> stratified_select(const Eigen::MatrixXd& X, int n_select, std::uint64_t seed) {
  const Index n = X.rows();
  if (n_select >= n) return all_rows(n);
  check_count(n_select);
  Pcg64 g(seed);
  std::vector<double> u(static_cast<std::size_t>(n));
  for (auto& v : u) v = uniform01(g);
  std::vector<int> idx = all_rows(n);
  std::partial_sort(idx.begin(), idx.begin() + n_select, idx.end(), [&u](int a, int b) {
    return u[static_cast<std::size_t>(a)] < u[static_cast<std::size_t>(b)];
  });
  idx.resize(static_cast<std::size_t>(n_select));
  return idx;
}

}  // namespace quarn
