// The baseline and AVX2 Gram kernels and the choice between them (see the header for the order of
// the sums, which both keep). This unit is compiled with -ffp-contract=off: a multiply and an add
// are never fused, whatever the target, so every kernel rounds as the numerical note says.
#include "boosted/gram_kernel.hpp"

#include <cstdlib>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TESSAL_GRAM_AVX2 1
#else
#define TESSAL_GRAM_AVX2 0
#endif

namespace tessal {
namespace {

// Baseline tiles of 2 x 6 entries: twelve two-lane accumulators, the two left-hand columns and one
// scratch register fill 15 of the 16 SSE2 registers. Each pair of rows then costs 2 loads and per
// entry one load (or copy), one multiply and one add: about 1.7 instructions per multiply-add, near
// the floor of two-operand SSE2 (1.5), against 3 to 6 for dot products or for rank-one updates of
// per-partition sums in one pass over the rows in row order (measured: twice the time per
// multiply-add at p = 10 and at p = 160).
constexpr Eigen::Index kTileRows = 2;
constexpr int kTileCols = 6;

/// S(j0 + a, k0 + b) += sum over the first n_pairs row pairs of A_{j0 + a} A_{k0 + b}, for a < 2 and
/// b < Width. Lane l sums the rows l, l + 2, l + 4, ...; the two lanes are added at the end, so the
/// order of every sum is fixed by the code alone.
template <int Width>
void gram_tile(const double* A, Eigen::Index q_pad, Eigen::Index n_pairs, Eigen::Index j0, Eigen::Index k0, double* s,
               Eigen::Index s_stride) {
  Lanes acc[kTileRows][Width] = {};
  const Eigen::Index step = 2 * q_pad;
  const Eigen::Index b_offset = 2 * (k0 - j0);
  const double* const end = A + 2 * j0 + n_pairs * step;
  for (const double* a_col = A + 2 * j0; a_col != end; a_col += step) {
    const Lanes a[kTileRows] = {load_lanes(a_col), load_lanes(a_col + 2)};
    for (int b = 0; b < Width; ++b) {
      const Lanes bv = load_lanes(a_col + b_offset + 2 * b);
      for (Eigen::Index x = 0; x < kTileRows; ++x) acc[x][b] += a[x] * bv;
    }
  }
  for (int b = 0; b < Width; ++b) {
    for (Eigen::Index x = 0; x < kTileRows; ++x) s[b * s_stride + x] += acc[x][b][0] + acc[x][b][1];
  }
}

/// The baseline kernel: tiles of 2 x 6 from the diagonal on, the last of each pair of rows 2 or 4
/// wide where fewer columns remain.
void add_block_gram_baseline(const double* A, Eigen::Index q_pad, Eigen::Index n_pairs, double* S, Eigen::Index ld) {
  for (Eigen::Index j0 = 0; j0 < q_pad; j0 += kTileRows) {
    Eigen::Index k0 = j0;
    double* s = S + j0 * ld + j0;
    for (; k0 + kTileCols <= q_pad; k0 += kTileCols, s += kTileCols * ld) {
      gram_tile<kTileCols>(A, q_pad, n_pairs, j0, k0, s, ld);
    }
    if (q_pad - k0 == 4) gram_tile<4>(A, q_pad, n_pairs, j0, k0, s, ld);
    if (q_pad - k0 == 2) gram_tile<2>(A, q_pad, n_pairs, j0, k0, s, ld);
  }
}

#if TESSAL_GRAM_AVX2
// Four doubles: one AVX register, holding the two lanes of entry (j, k) and then of (j, k + 1).
typedef double Quad __attribute__((vector_size(32)));

// AVX2 tiles of 2 x 12 entries: a register pairs two neighbouring columns' lanes, so six registers
// per row of the tile and twelve accumulators; with the two left-hand columns (each copied into
// both halves) and one scratch register, 15 of the 16 registers. Three-operand instructions need
// no copies: per pair of rows and register one multiply and one add (the load folded into the
// multiply) for four lane products, against three instructions for two with SSE2. The 14 columns
// a tile reads from a block of 256 rows (28 KB) still stay in L1.
constexpr int kAvxTileCols = 12;

/// gram_tile with AVX registers: the same entries, each lane the same products added in the same
/// order. Width even.
template <int Width>
__attribute__((target("avx2"))) void gram_tile_avx2(const double* A, Eigen::Index q_pad, Eigen::Index n_pairs,
                                                    Eigen::Index j0, Eigen::Index k0, double* s,
                                                    Eigen::Index s_stride) {
  constexpr int kRegs = Width / 2;
  Quad acc[kTileRows][kRegs] = {};
  const Eigen::Index step = 2 * q_pad;
  const Eigen::Index b_offset = 2 * (k0 - j0);
  const double* const end = A + 2 * j0 + n_pairs * step;
  for (const double* a_col = A + 2 * j0; a_col != end; a_col += step) {
    const Lanes a0 = load_lanes(a_col);
    const Lanes a1 = load_lanes(a_col + 2);
    const Quad a[kTileRows] = {__builtin_shufflevector(a0, a0, 0, 1, 0, 1), __builtin_shufflevector(a1, a1, 0, 1, 0, 1)};
    for (int r = 0; r < kRegs; ++r) {
      Quad bv;
      std::memcpy(&bv, a_col + b_offset + 4 * r, sizeof bv);
      for (Eigen::Index x = 0; x < kTileRows; ++x) acc[x][r] += a[x] * bv;
    }
  }
  for (int r = 0; r < kRegs; ++r) {
    for (Eigen::Index x = 0; x < kTileRows; ++x) {
      s[2 * r * s_stride + x] += acc[x][r][0] + acc[x][r][1];
      s[(2 * r + 1) * s_stride + x] += acc[x][r][2] + acc[x][r][3];
    }
  }
}

/// The AVX2 kernel: tiles of 2 x 12 from the diagonal on, the last of each pair of rows as wide as
/// the columns that remain (2 to 10).
__attribute__((target("avx2"))) void add_block_gram_avx2(const double* A, Eigen::Index q_pad, Eigen::Index n_pairs,
                                                         double* S, Eigen::Index ld) {
  for (Eigen::Index j0 = 0; j0 < q_pad; j0 += kTileRows) {
    Eigen::Index k0 = j0;
    double* s = S + j0 * ld + j0;
    for (; k0 + kAvxTileCols <= q_pad; k0 += kAvxTileCols, s += kAvxTileCols * ld) {
      gram_tile_avx2<kAvxTileCols>(A, q_pad, n_pairs, j0, k0, s, ld);
    }
    switch (q_pad - k0) {
      case 10: gram_tile_avx2<10>(A, q_pad, n_pairs, j0, k0, s, ld); break;
      case 8: gram_tile_avx2<8>(A, q_pad, n_pairs, j0, k0, s, ld); break;
      case 6: gram_tile_avx2<6>(A, q_pad, n_pairs, j0, k0, s, ld); break;
      case 4: gram_tile_avx2<4>(A, q_pad, n_pairs, j0, k0, s, ld); break;
      case 2: gram_tile_avx2<2>(A, q_pad, n_pairs, j0, k0, s, ld); break;
      default: break;
    }
  }
}
#endif

/// The best kernel the CPU runs, unless the environment asks for the baseline.
GramKernel choose_gram_kernel() {
  const char* forced = std::getenv("TESSAL_GRAM_KERNEL");
  if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return GramKernel::baseline;
  return gram_kernel_available(GramKernel::avx2) ? GramKernel::avx2 : GramKernel::baseline;
}

}  // namespace

bool gram_kernel_available(GramKernel kernel) {
  if (kernel == GramKernel::baseline) return true;
#if TESSAL_GRAM_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

GramKernel active_gram_kernel() {
  static const GramKernel kernel = choose_gram_kernel();
  return kernel;
}

void add_block_gram(GramKernel kernel, const double* A, Eigen::Index q_pad, Eigen::Index n_pairs, double* S,
                    Eigen::Index ld) {
#if TESSAL_GRAM_AVX2
  if (kernel == GramKernel::avx2) {
    add_block_gram_avx2(A, q_pad, n_pairs, S, ld);
    return;
  }
#endif
  static_cast<void>(kernel);
  add_block_gram_baseline(A, q_pad, n_pairs, S, ld);
}

}  // namespace tessal
