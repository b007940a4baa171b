// Synthetic targets: pairwise products, row sums, sign disagreement; outcome blending.
#include "partitioner/targets.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parallel/interruption.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/whitener.hpp"

namespace quarn {

namespace {

/// The blocks of compute_pairwise_target: the Gram products by column blocks of kGramColumns and
/// row chunks of at most kGramRows (near-equal), the quadratic forms by row blocks of kFormRows.
/// Eigen is built without OpenMP here, so each product runs on one thread; the blocks are what
/// spread the work over a pool. They follow from the shape alone, never from the thread count, so
/// a pool of any size (or none) performs the same floating-point operations. Each chunk adds one
/// d x d partial Gram matrix: beyond the first, about n d / kGramRows numbers, a share d / kGramRows
/// of the input's size.
constexpr Eigen::Index kGramColumns = 64;
constexpr Eigen::Index kGramRows = 65536;
constexpr Eigen::Index kFormRows = 256;

/// A pair's variance taken from its moments, E[P^2] - E[P]^2, is used only when it is at least this
/// share of E[P^2]; a pair below it is standardised from its products instead. Both moments are
/// sums of n terms, rounded by a small multiple of the unit roundoff times E[P^2]; a variance of at
/// least E[P^2] / 16 is then off by at most 16 times that multiple (four bits lost, not fifty).
constexpr double kMomentVarianceShare = 1.0 / 16.0;

/// zscore computed into v itself (the same operations, so the same bits), for the blend's
/// intermediates: a fit blends every round, and each copy is a vector of the training length.
void zscore_in_place(Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  if (n == 0) return;
  const double dn = static_cast<double>(n);
  const double mean = v.sum() / dn;
  double sd = std::sqrt((v.array() - mean).square().sum() / dn);
  if (sd < 1e-8) sd = 1.0;
  v = ((v.array() - mean) / sd).matrix();
}

/// zscore of the observed (non-NaN) entries of v, with 0.0 (their mean) at the missing ones; exactly
/// zscore for a v without NaN.
Eigen::VectorXd zscore_observed(const Eigen::VectorXd& v) {
  if (!v.hasNaN()) return zscore(v);
  const Eigen::Array<bool, Eigen::Dynamic, 1> seen = v.array() == v.array();  // false only for NaN
  const Eigen::Index m = seen.count();
  Eigen::VectorXd out = Eigen::VectorXd::Zero(v.size());
  if (m == 0) return out;
  const double dm = static_cast<double>(m);
  const double mean = seen.select(v.array(), 0.0).sum() / dm;
  double sd = std::sqrt(seen.select(v.array() - mean, 0.0).square().sum() / dm);
  if (sd < 1e-8) sd = 1.0;
  return seen.select((v.array() - mean) / sd, 0.0).matrix();
}

/// X with every missing (NaN) entry set to 0.0, the whitened column centre: a row's sums then
/// run over its observed entries. X itself when nothing is missing.
Eigen::MatrixXd observed_or_zero(const Eigen::MatrixXd& X) {
  if (!X.hasNaN()) return X;
  return X.unaryExpr([](double x) { return std::isnan(x) ? 0.0 : x; });
}

/// A^T A above the diagonal (and in the diagonal blocks; 0 below them) from Eigen's blocked
/// products, one task per row chunk C and column block J: A[C, 0:end(J)]^T A[C, J]. The chunks'
/// partial matrices are added in chunk order.
Eigen::MatrixXd upper_gram(const Eigen::MatrixXd& A, ThreadPool* pool) {
  const Eigen::Index n = A.rows();
  const Eigen::Index d = A.cols();
  const Eigen::Index n_chunks = std::max<Eigen::Index>(1, (n + kGramRows - 1) / kGramRows);
  const Eigen::Index n_blocks = (d + kGramColumns - 1) / kGramColumns;
  std::vector<Eigen::MatrixXd> partial(static_cast<std::size_t>(n_chunks), Eigen::MatrixXd::Zero(d, d));
  run_tasks(pool, static_cast<int>(n_chunks * n_blocks), [&](int t) {
    // The blocks of most rows (the last columns) are queued first, so the pool ends on short ones.
    const Eigen::Index chunk = t % n_chunks;
    const Eigen::Index j0 = (n_blocks - 1 - t / n_chunks) * kGramColumns;
    const Eigen::Index width = std::min(kGramColumns, d - j0);
    const Eigen::Index r0 = n * chunk / n_chunks;
    const Eigen::Index rows = n * (chunk + 1) / n_chunks - r0;
    partial[static_cast<std::size_t>(chunk)].block(0, j0, j0 + width, width).noalias() =
        A.block(r0, 0, rows, j0 + width).transpose() * A.block(r0, j0, rows, width);
  });
  for (std::size_t c = 1; c < partial.size(); ++c) partial[0] += partial[c];
  return std::move(partial[0]);
}

}  // namespace

Eigen::VectorXd zscore(const Eigen::VectorXd& v) {
  Eigen::VectorXd out = v;
  zscore_in_place(out);
  return out;
}

// With P = X_i o X_j the pair's products over the rows where both are observed (n_ij of them),
// its mean mu and population variance s^2 are moments of the Gram matrices
//   G = X0^T X0,  H = (X0 o X0)^T (X0 o X0),  N = M^T M,
// X0 being X with missing entries 0 and M its observed mask: mu = G_ij / n_ij and
// s^2 = H_ij / n_ij - mu^2. The row sums of the standardised products are then two quadratic forms,
//   acc_r = sum_{i<j} m_ri m_rj (x_ri x_rj - mu_ij) / s_ij = x0_r^T W x0_r - m_r^T V m_r,
// with W_ij = 1 / s_ij and V_ij = mu_ij / s_ij above the diagonal (0 elsewhere): the row sums of
// (X0 W) o X0 and (M V) o M. That is three Gram products and two triangular ones (two and one
// without missing entries, where m_r is all ones and the second form is the constant sum(V)):
// O(n d^2) work in Eigen's blocked products instead of d (d - 1) / 2 scalar passes over the rows.
//
// E[P^2] - mu^2 cancels where |mu| is close to sqrt(E[P^2]), i.e. where the product is nearly
// constant. On columns whitened to mean 0 and variance 1, mu is their correlation; for Gaussian
// columns E[P^2] = 1 + 2 mu^2 and s^2 = 1 + mu^2, at least two thirds of it. So cancellation is
// rare (near-duplicate two-valued columns, a pair seen together on one or two rows, columns far
// from centred); such a pair (variance below kMomentVarianceShare of E[P^2], or not finite) is
// standardised from its products, exactly as in the definition, and added to acc directly. A pair
// no row observes contributes 0; a standard deviation below 1e-8 counts as 1, as in zscore.
Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X, ThreadPool* pool) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  if (d < 2 || n == 0) return Eigen::VectorXd::Zero(n);  // no pairs: acc is 0, and so its zscore
  const bool has_missing = X.hasNaN();
  Eigen::MatrixXd filled;
  Eigen::MatrixXd M;  // 1.0 where observed (only with missing entries)
  if (has_missing) {
    filled = observed_or_zero(X);
    M = (X.array() == X.array()).cast<double>().matrix();
  }
  const Eigen::MatrixXd& X0 = has_missing ? filled : X;

  const Eigen::MatrixXd G = upper_gram(X0, pool);
  const Eigen::MatrixXd H = upper_gram(X0.array().square().matrix(), pool);
  const Eigen::MatrixXd N = has_missing ? upper_gram(M, pool) : Eigen::MatrixXd();

  Eigen::MatrixXd W = Eigen::MatrixXd::Zero(d, d);  // 1 / s_ij above the diagonal
  Eigen::MatrixXd V = Eigen::MatrixXd::Zero(d, d);  // mu_ij / s_ij above the diagonal
  std::vector<std::pair<Eigen::Index, Eigen::Index>> from_products;  // pairs standardised directly
  const double dn = static_cast<double>(n);
  for (Eigen::Index j = 1; j < d; ++j) {
    for (Eigen::Index i = 0; i < j; ++i) {
      const double count = has_missing ? N(i, j) : dn;
      if (count == 0.0) continue;
      const double mean = G(i, j) / count;
      const double mean_square = H(i, j) / count;
      const double variance = mean_square - mean * mean;
      if (!(variance >= kMomentVarianceShare * mean_square)) {
        from_products.emplace_back(i, j);
        continue;
      }
      double sd = std::sqrt(variance);
      if (sd < 1e-8) sd = 1.0;
      W(i, j) = 1.0 / sd;
      V(i, j) = mean / sd;
    }
  }

  Eigen::VectorXd acc(n);
  const Eigen::Index n_blocks = (n + kFormRows - 1) / kFormRows;
  run_tasks(pool, static_cast<int>(n_blocks), [&](int t) {
    const Eigen::Index r0 = t * kFormRows;
    const Eigen::Index rows = std::min(kFormRows, n - r0);
    Eigen::MatrixXd XW(rows, d);
    XW.noalias() = X0.middleRows(r0, rows) * W.triangularView<Eigen::StrictlyUpper>();
    acc.segment(r0, rows) = (XW.array() * X0.middleRows(r0, rows).array()).rowwise().sum().matrix();
    if (has_missing) {
      XW.noalias() = M.middleRows(r0, rows) * V.triangularView<Eigen::StrictlyUpper>();
      acc.segment(r0, rows) -= (XW.array() * M.middleRows(r0, rows).array()).rowwise().sum().matrix();
    }
  });
  if (!has_missing) acc.array() -= V.sum();

  Eigen::VectorXd prod(n);
  for (const auto& [i, j] : from_products) {
    interruption_point();
    prod = X.col(i).cwiseProduct(X.col(j));
    acc += zscore_observed(prod);  // a product with a missing factor is missing
  }
  return zscore(acc);
}

Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X) {
  if (X.hasNaN()) return compute_sum_target(observed_or_zero(X));
  const Eigen::VectorXd s = X.rowwise().sum();
  return zscore(s);
}

Eigen::VectorXd compute_a_target(const Eigen::MatrixXd& X) {
  if (X.hasNaN()) return compute_a_target(observed_or_zero(X));
  const Eigen::VectorXd a = (X.rowwise().sum().array().abs() - X.cwiseAbs().rowwise().sum().array()).matrix();
  return zscore(a);
}

Eigen::VectorXd blend_target(const Eigen::VectorXd& target, const Eigen::VectorXd& y, double weight) {
  if (target.size() != y.size()) {
    throw std::invalid_argument("blend_target: y has " + std::to_string(y.size()) + " entries but target has " +
                                std::to_string(target.size()));
  }
  const Eigen::Index n = y.size();
  if (n == 0) return Eigen::VectorXd();
  const double lo = y.minCoeff();
  const double hi = y.maxCoeff();
  const double range = hi - lo;
  Eigen::VectorXd s = Eigen::VectorXd::Zero(n);
  if (!(range < 1e-8)) s = ((y.array() - lo) / range).matrix();
  const double med = median_by_selection(std::vector<double>(s.data(), s.data() + n));
  // s becomes |s - median|, then its z-score, then the mix, then the mix's z-score: one vector
  // besides the target's z-score instead of a new one per step.
  s = (s.array() - med).abs().matrix();
  zscore_in_place(s);
  Eigen::VectorXd z_target = target;
  zscore_in_place(z_target);
  s = weight * s + (1.0 - weight) * z_target;
  zscore_in_place(s);
  return s;
}

Eigen::VectorXd blend_signed_target(const Eigen::VectorXd& target, const Eigen::VectorXd& y, double weight) {
  if (target.size() != y.size()) {
    throw std::invalid_argument("blend_signed_target: y has " + std::to_string(y.size()) +
                                " entries but target has " + std::to_string(target.size()));
  }
  // Unlike blend_target, the outcome keeps its sign: rows with high and with low outcomes pull the
  // tree target apart, so a tree grown on it separates them (with weight 1 it is a regression tree
  // on y, as in gradient boosting).
  Eigen::VectorXd s = y;
  zscore_in_place(s);
  if (weight >= 1.0) return s;
  Eigen::VectorXd z_target = target;
  zscore_in_place(z_target);
  s = weight * s + (1.0 - weight) * z_target;
  zscore_in_place(s);
  return s;
}

Eigen::VectorXd leading_component(const Eigen::MatrixXd& R) {
  const Eigen::RowVectorXd mean = R.colwise().mean();
  const Eigen::MatrixXd centred = R.rowwise() - mean;
  const Eigen::MatrixXd cov = (centred.transpose() * centred) / static_cast<double>(R.rows());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
  Eigen::VectorXd v = eig.eigenvectors().col(cov.cols() - 1);  // eigenvalues ascend
  Eigen::Index largest = 0;
  v.cwiseAbs().maxCoeff(&largest);
  if (v[largest] < 0.0) v = -v;
  return centred * v;
}

}  // namespace quarn
