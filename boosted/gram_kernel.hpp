// The Gram kernel of the moments pass: the sum of a block of augmented rows' outer products, with
// the vector instructions of the CPU it runs on.
//
// The moments pass copies a block of rows into a buffer of row pairs (see PairBlock in
// local_moments.cpp): per pair, column by column, the column's two values side by side. The kernel
// adds to S(j, k) the products A_j A_k over the block's rows, for every k >= j rounded down to an
// even j (the upper triangle, and the entry below the diagonal beside each pair of rows).
//
// Numerical note, the same for every instruction set: for every entry, lane l (l = 0, 1) sums
// A_j A_k over the rows l, l + 2, l + 4, ... of the block, in row order, one rounded multiply and
// one rounded add per row (never a fused multiply-add); then S(j, k) += lane 0 + lane 1. So the
// bits of S depend on the block alone: the SSE2 kernel (two lanes a register) and the AVX2 kernel
// (one register holds the two lanes of two neighbouring entries) give the same S to the bit.
//
// One build serves every x86-64 CPU: the AVX2 kernel is compiled for that target alone in the same
// unit and chosen once at run time when the CPU has it. TESSAL_GRAM_KERNEL=baseline in the
// environment (read at the first call) keeps the baseline kernel, for tests and measurements.
#pragma once

#include <cstring>

#include <Eigen/Dense>

namespace tessal {

// Two doubles summed side by side: one SSE2 register (or NEON's), written with the compilers'
// vector extension so that no intrinsic ties the code to one instruction set; elsewhere a plain
// pair with the same arithmetic lane by lane, so both give the same bits.
#if defined(__GNUC__)
typedef double Lanes __attribute__((vector_size(16)));
/// The two doubles at p (no alignment required).
inline Lanes load_lanes(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#else
/// Two doubles with the arithmetic of a two-lane register.
struct Lanes {
  double v[2] = {0.0, 0.0};  ///< the lanes
  /// Lane l.
  double operator[](int l) const { return v[l]; }
  /// Lane-wise product.
  Lanes operator*(const Lanes& o) const { return Lanes{{v[0] * o.v[0], v[1] * o.v[1]}}; }
  /// Lane-wise sum.
  Lanes operator+(const Lanes& o) const { return Lanes{{v[0] + o.v[0], v[1] + o.v[1]}}; }
  /// Lane-wise difference.
  Lanes operator-(const Lanes& o) const { return Lanes{{v[0] - o.v[0], v[1] - o.v[1]}}; }
  /// Lane-wise accumulation.
  Lanes& operator+=(const Lanes& o) {
    v[0] += o.v[0];
    v[1] += o.v[1];
    return *this;
  }
};
/// The two doubles at p.
inline Lanes load_lanes(const double* p) { return Lanes{{p[0], p[1]}}; }
#endif

/// The Gram kernels there are; every one gives the same bits.
enum class GramKernel {
  baseline,  ///< two lanes a register: SSE2 on x86-64 (the wheel's baseline), NEON, or scalar
  avx2,      ///< four lanes a register, without FMA; only where the CPU has AVX2
};

/// The kernel add_block_gram uses: AVX2 where the CPU has it, unless TESSAL_GRAM_KERNEL=baseline
/// is set; decided at the first call.
GramKernel active_gram_kernel();

/// True when this build holds `kernel` and the CPU runs it.
bool gram_kernel_available(GramKernel kernel);

/// S(j, k) += sum over the first n_pairs row pairs of A_j A_k for every k >= j rounded down to an
/// even number, j, k < q_pad. A: n_pairs x q_pad x 2 values (pair, column, row of the pair); q_pad
/// even; S column-major with leading dimension ld (at least q_pad x q_pad).
void add_block_gram(GramKernel kernel, const double* A, Eigen::Index q_pad, Eigen::Index n_pairs, double* S,
                    Eigen::Index ld);

/// add_block_gram with the active kernel.
inline void add_block_gram(const double* A, Eigen::Index q_pad, Eigen::Index n_pairs, double* S, Eigen::Index ld) {
  add_block_gram(active_gram_kernel(), A, q_pad, n_pairs, S, ld);
}

}  // namespace tessal
