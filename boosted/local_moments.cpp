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

  // Pass 2: centred products, each row scaled by sqrt(w) as a row of the weighted least-squares
  // problem. Rows are gathered a block at a time into the columns of A (B x p, one contiguous column
  // per design column), whose A^T A joins the lower triangle. Few columns: one vectorised dot
  // product per entry, which for small p beats a blocked matrix product (whose packing and 4 x 4
  // register tiles do not pay at this size); many columns: one symmetric rank-B update.
  constexpr Eigen::Index block = 256;
  constexpr Eigen::Index few_columns = 24;
  Eigen::MatrixXd A(block, p);
  Eigen::VectorXd b(block);
  Eigen::VectorXd s(block);
  std::vector<Eigen::Index> kept(static_cast<std::size_t>(block));
  Eigen::Index k = 0;
  while (k < n) {
    Eigen::Index filled = 0;
    for (; k < n && filled < block; ++k) {
      const Eigen::Index row = rows[k];
      if (!reads(row)) continue;
      kept[static_cast<std::size_t>(filled)] = row;
      s[filled] = std::sqrt(w[row]);
      b[filled] = s[filled] * (t[row] - m.target_mean);
      ++filled;
    }
    if (filled == 0) break;
    for (Eigen::Index c = 0; c < p; ++c) {
      double* col = A.col(c).data();
      const double mc = m.mean[c];
      for (Eigen::Index i = 0; i < filled; ++i) col[i] = s[i] * (value(kept[static_cast<std::size_t>(i)], c) - mc);
    }
    const auto Ab = A.topRows(filled);
    const auto bb = b.head(filled);
    if (p <= few_columns) {
      for (Eigen::Index j = 0; j < p; ++j) {
        m.cross[j] += Ab.col(j).dot(bb);
        for (Eigen::Index c = j; c < p; ++c) m.gram(c, j) += Ab.col(c).dot(Ab.col(j));
      }
    } else {
      m.gram.selfadjointView<Eigen::Lower>().rankUpdate(Ab.transpose());
      m.cross.noalias() += Ab.transpose() * bb;
    }
  }
  m.gram.triangularView<Eigen::StrictlyUpper>() = m.gram.transpose();
  return m;
}

}  // namespace tessal
