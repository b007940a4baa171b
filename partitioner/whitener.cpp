// Whitener: per-column mean/std or median/MAD standardisation into z space.
#include "partitioner/whitener.hpp"

#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"

namespace quarn {

namespace {

// Learns a centre and a scale per column, then applies or undoes that shift and division on whole
// matrices. Fitting takes one of two paths, mean and standard deviation or median and absolute
// deviation, and each stores its result only once everything is computed. The transforms need a
// completed fit and pick the pair of vectors that matches the stored mode.
constexpr double kRobustFactor = 1.4826;
/// The robust scale of a column whose median absolute deviation is 0 (more than half its entries
/// share one value): such a column keeps its values' differences magnified rather than divided by 0.
constexpr double kFloor = 1e-8;

}  // namespace

double standard_scale(double sd, bool constant) {
  // No absolute floor: a column on any scale, 1e-16 or 1e16, whitens to the same unit spread.
  // Only a column whose observed values are all equal, whose deviation is rounding or 0, is
  // centred and not scaled; a deviation that underflowed to 0 counts as 1 too.
  return constant || !(sd > 0.0) ? 1.0 : sd;
}

namespace {

/// Mean and standard scale of the observed entries of column j of X. A missing (NaN) entry is
/// skipped, so a column without any is summed exactly as before, and one with only missing
/// entries is left as is (centre 0, scale 1).
void standard_column(const MatrixView& X, Eigen::Index j, double& center, double& scale) {
  const auto col = X.col(j);
  const Eigen::Index n = X.rows();
  double s = 0.0;
  Eigen::Index m = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(col(i))) continue;
    s += col(i);
    lo = std::min(lo, col(i));
    hi = std::max(hi, col(i));
    ++m;
  }
  if (m == 0) {
    center = 0.0;
    scale = 1.0;
    return;
  }
  const double dm = static_cast<double>(m);
  const double mean = s / dm;
  double ss = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(col(i))) continue;
    const double dv = col(i) - mean;
    ss += dv * dv;
  }
  center = mean;
  scale = standard_scale(std::sqrt(ss / dm), lo == hi);
}

}  // namespace

// Works on its own copy, so the robust fit can go on using its buffer after the call.
double median_by_selection(std::vector<double> values) {
  const auto m = static_cast<std::int32_t>(values.size());
  // With no values, `mid` would be the end iterator and must not be read; a column with only
  // missing entries relies on this 0.
  if (m == 0) return 0.0;
  const std::int32_t h = m / 2;
  auto mid = values.begin() + h;
  const auto less = [](double a, double b) { return less_nan_last(a, b); };  // inlined, unlike a pointer
  std::nth_element(values.begin(), mid, values.end(), less);
  const double upper = *mid;
  if (m % 2 == 1) return upper;
  // After selection every element before `mid` orders at or before it: rank h - 1 is their maximum.
  const double lower = *std::max_element(values.begin(), mid, less);
  // For {4, 1, 3, 2}, h is 2: selection puts 3 at `mid`, the maximum before it is 2, and the
  // median is 2.5.
  return (lower + upper) / 2.0;
}

void Whitener::fit(const MatrixView& X, const std::vector<bool>& mask, WhiteningMode new_mode) {
  if (static_cast<std::int32_t>(X.cols()) != static_cast<std::int32_t>(mask.size())) {
    throw std::invalid_argument("cat_mask size must match X columns");
  }
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();

  // Everything is computed into locals first and committed with non-throwing moves at the end,
  // so a failure (e.g. allocation) leaves the previous fit intact.
  std::vector<double> new_center(static_cast<std::size_t>(d));
  std::vector<double> new_scale(static_cast<std::size_t>(d));

  if (new_mode != WhiteningMode::Robust) {
    for (Eigen::Index j = 0; j < d; ++j) {
      const auto c = static_cast<std::size_t>(j);
      standard_column(X, j, new_center[c], new_scale[c]);
    }
    std::vector<bool> new_mask = mask;
    // Commit (no throwing operations below).
    center = std::move(new_center);
    scale = std::move(new_scale);
    cat_mask = std::move(new_mask);
    mode = new_mode;
    fitted = true;
    return;
  }

  std::vector<double> buf;
  buf.reserve(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < d; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    if (mask[jj]) {
      new_center[jj] = 0.0;
      new_scale[jj] = 1.0;
      continue;
    }
    // Median and MAD of the observed entries (missing ones skipped; none observed: 0 and the floor).
    buf.clear();
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!std::isnan(X(i, j))) buf.push_back(X(i, j));
    }
    const double med = median_by_selection(buf);
    for (double& v : buf) v = std::abs(v - med);
    const double mad = median_by_selection(buf);
    new_center[jj] = med;
    new_scale[jj] = mad > 0.0 ? kRobustFactor * mad : kFloor;
  }
  std::vector<double> center_copy = new_center;
  std::vector<double> scale_copy = new_scale;
  std::vector<bool> new_mask = mask;
  // Commit.
  robust_center = std::move(new_center);
  robust_scale = std::move(new_scale);
  center = std::move(center_copy);
  scale = std::move(scale_copy);
  cat_mask = std::move(new_mask);
  mode = new_mode;
  fitted = true;
}

Eigen::MatrixXd Whitener::transform(const MatrixView& X) const {
  if (!fitted) throw std::runtime_error("Whitener not fitted");
  const bool robust = mode == WhiteningMode::Robust;
  const std::vector<double>& c = robust ? robust_center : center;
  const std::vector<double>& s = robust ? robust_scale : scale;
  const auto d = static_cast<Eigen::Index>(c.size());
  check_n_columns(X, d);
  Eigen::MatrixXd Z(X.rows(), d);
  for (Eigen::Index j = 0; j < d; ++j) {
    const double cj = c[static_cast<std::size_t>(j)];
    const double sj = s[static_cast<std::size_t>(j)];
    Z.col(j) = (X.col(j).array() - cj) / sj;
  }
  return Z;
}

Eigen::MatrixXd Whitener::transform_columns(const MatrixView& X, const std::vector<int>& columns) const {
  if (!fitted) throw std::runtime_error("Whitener not fitted");
  const bool robust = mode == WhiteningMode::Robust;
  const std::vector<double>& c = robust ? robust_center : center;
  const std::vector<double>& s = robust ? robust_scale : scale;
  check_n_columns(X, static_cast<Eigen::Index>(c.size()));
  Eigen::MatrixXd Z(X.rows(), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const auto j = static_cast<std::size_t>(columns[k]);
    // Output column k comes from input column columns[k], with that column's own statistics: {4,
    // 1} puts column 4 first. X must still have the full fitted width.
    Z.col(static_cast<Eigen::Index>(k)) = (X.col(columns[k]).array() - c.at(j)) / s[j];
  }
  return Z;
}

Eigen::MatrixXd Whitener::inverse_transform(const Eigen::MatrixXd& Z) const {
  if (!fitted) throw std::runtime_error("Whitener not fitted");
  const bool robust = mode == WhiteningMode::Robust;
  const std::vector<double>& c = robust ? robust_center : center;
  const std::vector<double>& s = robust ? robust_scale : scale;
  const auto d = static_cast<Eigen::Index>(c.size());
  check_n_columns(Z, d);
  Eigen::MatrixXd X(Z.rows(), d);
  for (Eigen::Index j = 0; j < d; ++j) {
    const double cj = c[static_cast<std::size_t>(j)];
    const double sj = s[static_cast<std::size_t>(j)];
    // Undoes the steps of transform in reverse order, scale before centre; rounding can leave the
    // last bits different from the original.
    X.col(j) = Z.col(j).array() * sj + cj;
  }
  return X;
}

bool same_whitening(const Whitener& a, const Whitener& b) {
  const auto same_bits = [](const std::vector<double>& u, const std::vector<double>& v) {
    // The empty case is split off because data() may then be null, which memcmp must not be given.
    return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
  };
  return a.mode == b.mode && same_bits(a.center, b.center) && same_bits(a.scale, b.scale);
}

}  // namespace quarn
