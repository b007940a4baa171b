// The Gram kernels against a naive loop that adds every entry's products in the order the kernels
// promise (so to the bit), against Eigen's A^T A (to rounding), and the AVX2 kernel against the
// baseline, on a table of shapes: widths 1 to 70, odd row counts completed by a zero row, rows of
// weight 0. The moments tests and the Python identity tests then run the whole fit on the kernel
// the CPU chooses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "boosted/gram_kernel.hpp"

namespace {

using tessal::GramKernel;

/// A block of rows as the moments pass writes it: row pairs, per pair column by column the two
/// rows' values side by side, the padding column 0, an odd row count completed by a row of 0.
struct Block {
  Eigen::Index q_pad = 0;    ///< columns, even
  Eigen::Index n_pairs = 0;  ///< row pairs
  std::vector<double> data;  ///< n_pairs x q_pad x 2
  Eigen::MatrixXd rows;      ///< the same values as (2 n_pairs) x q_pad, for the oracle

  /// Value of row r, column c.
  double& at(Eigen::Index r, Eigen::Index c) {
    return data[static_cast<std::size_t>(((r / 2) * q_pad + c) * 2 + r % 2)];
  }
};

/// n rows of p + 2 augmented values sqrt(w) [1, x, t] (every fourth row of weight 0) with
/// magnitudes spread over six decades, so that a change in the order of any sum shows in its bits.
Block make_block(Eigen::Index n, Eigen::Index p, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> decade(-3.0, 3.0);
  Block b;
  b.q_pad = (p + 3) / 2 * 2;
  b.n_pairs = (n + 1) / 2;
  b.data.assign(static_cast<std::size_t>(b.n_pairs * b.q_pad * 2), 0.0);
  for (Eigen::Index r = 0; r < n; ++r) {
    const double s = r % 4 == 1 ? 0.0 : std::sqrt(std::pow(10.0, decade(rng)));
    b.at(r, 0) = s;
    for (Eigen::Index c = 1; c < p + 2; ++c) b.at(r, c) = s * normal(rng) * std::pow(10.0, decade(rng));
  }
  b.rows = Eigen::MatrixXd::Zero(2 * b.n_pairs, b.q_pad);
  for (Eigen::Index r = 0; r < 2 * b.n_pairs; ++r) {
    for (Eigen::Index c = 0; c < b.q_pad; ++c) b.rows(r, c) = b.at(r, c);
  }
  return b;
}

/// True for the entries a kernel adds to: k >= j rounded down to an even number.
bool summed(Eigen::Index j, Eigen::Index k) { return k >= j / 2 * 2; }

/// The naive reference: per entry, lane l the products of rows l, l + 2, ... in row order, then
/// S(j, k) += lane 0 + lane 1.
void naive_block_gram(Block& b, Eigen::MatrixXd& S) {
  for (Eigen::Index k = 0; k < b.q_pad; ++k) {
    for (Eigen::Index j = 0; j < b.q_pad; ++j) {
      if (!summed(j, k)) continue;
      double lane[2] = {0.0, 0.0};
      for (Eigen::Index r = 0; r < 2 * b.n_pairs; ++r) lane[r % 2] += b.at(r, j) * b.at(r, k);
      S(j, k) += lane[0] + lane[1];
    }
  }
}

/// S as a kernel leaves it from a start that is not zero (the kernels add to S), with a leading
/// dimension larger than the block's width.
Eigen::MatrixXd kernel_gram(GramKernel kernel, const Block& b, const Eigen::MatrixXd& start) {
  Eigen::MatrixXd S = start;
  tessal::add_block_gram(kernel, b.data.data(), b.q_pad, b.n_pairs, S.data(), S.outerStride());
  return S;
}

/// True when a and b hold the same bits in every entry.
bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

class GramKernelShapes : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(GramKernelShapes, EveryKernelSumsInThePromisedOrder) {
  const auto [p, n] = GetParam();
  Block b = make_block(n, p, static_cast<unsigned>(1000 * p + n));
  // A start of ones in a taller matrix: the kernels add to S, leave the entries they do not sum,
  // and step by the leading dimension.
  const Eigen::MatrixXd tall = Eigen::MatrixXd::Ones(b.q_pad + 3, b.q_pad);
  Eigen::MatrixXd expected = tall;
  naive_block_gram(b, expected);

  // Eigen's A^T A as an oracle of the naive reference itself, to rounding, on the summed entries.
  const Eigen::MatrixXd gram = b.rows.transpose() * b.rows;
  const Eigen::MatrixXd scale = b.rows.cwiseAbs().transpose() * b.rows.cwiseAbs();
  for (Eigen::Index k = 0; k < b.q_pad; ++k) {
    for (Eigen::Index j = 0; j < b.q_pad; ++j) {
      if (!summed(j, k)) continue;
      EXPECT_NEAR(expected(j, k) - 1.0, gram(j, k), 1e-13 * scale(j, k) + 1e-14) << j << "," << k;
    }
  }

  const Eigen::MatrixXd baseline = kernel_gram(GramKernel::baseline, b, tall);
  EXPECT_TRUE(same_bits(baseline, expected)) << "baseline, p = " << p << ", n = " << n;
  if (!tessal::gram_kernel_available(GramKernel::avx2)) GTEST_SKIP() << "no AVX2 on this CPU";
  const Eigen::MatrixXd avx2 = kernel_gram(GramKernel::avx2, b, tall);
  EXPECT_TRUE(same_bits(avx2, expected)) << "AVX2, p = " << p << ", n = " << n;
  EXPECT_TRUE(same_bits(avx2, baseline)) << "AVX2 against baseline, p = " << p << ", n = " << n;
}

// Widths 1 to 70 (every remainder of both kernels' tiles, several full tiles) by one row (a pair
// with its zero row), an odd count, and a full block of the moments pass (256 rows).
INSTANTIATE_TEST_SUITE_P(WidthsAndRows, GramKernelShapes,
                         ::testing::Combine(::testing::Range(1, 71), ::testing::Values(1, 7, 255, 256)));

TEST(GramKernel, TheFitRunsTheBestKernelTheCpuHas) {
  // Unless the baseline is asked for, the pass runs AVX2 wherever the CPU has it, so that the
  // moments and identity tests exercise that kernel on such machines.
  const char* forced = std::getenv("TESSAL_GRAM_KERNEL");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) {
    EXPECT_EQ(tessal::active_gram_kernel(), GramKernel::baseline);
    return;
  }
  const GramKernel best =
      tessal::gram_kernel_available(GramKernel::avx2) ? GramKernel::avx2 : GramKernel::baseline;
  EXPECT_EQ(tessal::active_gram_kernel(), best);
}

}  // namespace
