// PCG64 (XSL-RR 128/64) generator and the derived draws, fixed bit for bit across platforms.
// Reference: M. E. O'Neill, "PCG: A Family of Simple Fast Space-Efficient Statistically Good
// Algorithms for Random Number Generation", HMC-CS-2014-0905.
#pragma once

#include <cmath>
#include <cstdint>

namespace quarn {

__extension__ typedef unsigned __int128 uint128;  // GCC/Clang extension; __extension__ silences -Wpedantic

/// 128-bit LCG state with the XSL-RR output function (the family's default multiplier and increment).
struct Pcg64 {
  static constexpr uint128 kMultiplier =
      (static_cast<uint128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
  static constexpr uint128 kIncrement =
      (static_cast<uint128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;

  uint128 inc = kIncrement;  ///< stream increment (odd)
  uint128 state = 0;         ///< current LCG state

  /// One step from state seed + C: state = (seed + C) * M + C (mod 2^128).
  explicit Pcg64(std::uint64_t seed) : state((static_cast<uint128>(seed) + kIncrement) * kMultiplier + kIncrement) {}

  /// Advances the state, then returns XSL-RR of the new state.
  std::uint64_t next_u64() {
    state = state * kMultiplier + inc;
    const auto hi = static_cast<std::uint64_t>(state >> 64);
    const auto lo = static_cast<std::uint64_t>(state);
    const std::uint64_t x = hi ^ lo;
    const unsigned r = static_cast<unsigned>(hi >> 58);
    return (x >> r) | (x << ((64u - r) & 63u));
  }
};

/// Double in [0, 1) from one output: nearest double of o times 2^-64, clamped below 1.
inline double uniform01(Pcg64& g) {
  const double u = static_cast<double>(g.next_u64()) * 0x1.0p-64;
  return u >= 1.0 ? 0x1.fffffffffffffp-1 : u;  // o near 2^64 rounds up to 1.0
}

/// Double in [-1, 1): 2u - 1 of one uniform01 draw.
inline double uniform_symmetric(Pcg64& g) { return 2.0 * uniform01(g) - 1.0; }

/// Integer in [a, b] (a <= b) by Lemire's multiply-and-shift with rejection
/// (D. Lemire, "Fast Random Integer Generation in an Interval", ACM TOMACS 2019).
inline std::int32_t uniform_int(Pcg64& g, std::int32_t a, std::int32_t b) {
  const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(b) - a) + 1u;
  uint128 m = static_cast<uint128>(g.next_u64()) * range;
  auto lo = static_cast<std::uint64_t>(m);
  if (lo < range) {
    const std::uint64_t threshold = (0u - range) % range;  // (2^64 - r) mod r
    while (lo < threshold) {
      m = static_cast<uint128>(g.next_u64()) * range;
      lo = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::int32_t>(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(m >> 64));
}

/// State of a stream of normal draws: the polar method yields pairs, the partner is cached here.
struct NormalSampler {
  double mean = 0.0;       ///< location of the draws
  double stddev = 1.0;     ///< scale of the draws
  double saved = 0.0;      ///< cached second value of the last accepted pair
  bool has_saved = false;  ///< saved holds an unused value
};

/// Marsaglia's polar method: returns y * f of an accepted pair and caches x * f for the next call.
inline double normal(NormalSampler& s, Pcg64& g) {
  if (s.has_saved) {
    s.has_saved = false;
    return s.saved * s.stddev + s.mean;
  }
  double x, y, r2;
  do {
    x = uniform_symmetric(g);
    y = uniform_symmetric(g);
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  const double f = std::sqrt(-2.0 * std::log(r2) / r2);
  s.saved = x * f;
  s.has_saved = true;
  return y * f * s.stddev + s.mean;
}

}  // namespace quarn
