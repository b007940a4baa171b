// Two passes over a partition's rows: weights, means and fills, then the centred products.
#include "boosted/local_moments.hpp"

#include <cmath>
#include <vector>

namespace tessal {

LocalMoments partition_moments(const quarn::MatrixView& D, const Eigen::VectorXd& t, const Eigen::VectorXd& w,
                               const Eigen::Index* rows, Eigen::Index n, const Eigen::VectorXd* sample_weight,
                               const Eigen::VectorXd* centre_fill) {
  const Eigen::Index p = D.cols();
  LocalMoments m;
  m.mean = Eigen::VectorXd::Zero(p);
  m.gram = Eigen::MatrixXd::Zero(p, p);
  m.cross = Eigen::VectorXd::Zero(p);
  const auto reads = [&](Eigen::Index row) { return sample_weight == nullptr || (*sample_weight)[row] > 0.0; };

  // Fills: the mean of each feature column's observed entries among the rows read.
  const Eigen::Index n_fill = centre_fill != nullptr ? centre_fill->size() : 0;
  if (n_fill > 0) {
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(n_fill);
    std::vector<Eigen::Index> seen(static_cast<std::size_t>(n_fill), 0);
    for (Eigen::Index k = 0; k < n; ++k) {
      const Eigen::Index row = rows[k];
      if (!reads(row)) continue;
      for (Eigen::Index c = 0; c < n_fill; ++c) {
        const double v = D(row, c);
        if (std::isnan(v)) continue;
        sum[c] += v;
        ++seen[static_cast<std::size_t>(c)];
      }
    }
    m.fill = *centre_fill;
    for (Eigen::Index c = 0; c < n_fill; ++c) {
      if (seen[static_cast<std::size_t>(c)] > 0) m.fill[c] = sum[c] / static_cast<double>(seen[static_cast<std::size_t>(c)]);
    }
  }
  const auto value = [&](Eigen::Index row, Eigen::Index c) {
    const double v = D(row, c);
    return c < n_fill && std::isnan(v) ? m.fill[c] : v;
  };

  // Pass 1: weight sum and weighted means.
  double ty = 0.0;
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Index row = rows[k];
    if (!reads(row)) continue;
    const double wr = w[row];
    ++m.n_rows;
    m.weight += wr;
    ty += wr * t[row];
    for (Eigen::Index c = 0; c < p; ++c) m.mean[c] += wr * value(row, c);
  }
  if (!(m.weight > 0.0)) return m;  // no usable fit: the solver falls back
  m.mean /= m.weight;
  m.target_mean = ty / m.weight;

  // Pass 2: centred products, scaled by sqrt(w) as the rows of the weighted least-squares problem,
  // one row at a time into the lower triangle (contiguous down each column).
  Eigen::VectorXd a(p);
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Index row = rows[k];
    if (!reads(row)) continue;
    const double s = std::sqrt(w[row]);
    for (Eigen::Index c = 0; c < p; ++c) a[c] = s * (value(row, c) - m.mean[c]);
    const double b = s * (t[row] - m.target_mean);
    for (Eigen::Index j = 0; j < p; ++j) {
      const double aj = a[j];
      m.cross[j] += aj * b;
      for (Eigen::Index c = j; c < p; ++c) m.gram(c, j) += a[c] * aj;
    }
  }
  m.gram.triangularView<Eigen::StrictlyUpper>() = m.gram.transpose();
  return m;
}

}  // namespace tessal
