// Pcg64 and the derived draws, fixed bit for bit against NumPy's PCG64 (the same
// XSL-RR 128/64 generator) as an independent reference.
//
// Golden values were produced offline with /work/main/.venv/bin/python (NumPy 2.5.5):
//
//   import numpy as np, math
//   M = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645
//   C = (0x5851F42D4C957F2D << 64) | 0x14057B7EF767814F
//   MASK = (1 << 128) - 1
//   def seeded(seed):                       # our seeding step: one step from seed + C
//       return ((seed + C) * M + C) & MASK
//   def raw(S, k):
//       bg = np.random.PCG64()
//       bg.state = {'bit_generator': 'PCG64', 'state': {'state': S, 'inc': C},
//                   'has_uint32': 0, 'uinteger': 0}
//       return [int(v) for v in bg.random_raw(k)]
//   for seed in [0, 42, 12345, (1 << 64) - 1]:
//       S = seeded(seed); print(hex(S >> 64), hex(S & (2**64 - 1)), [hex(v) for v in raw(S, 6)])
//
//   # A state whose next output is a chosen value o (for the clamp and the Lemire rejection):
//   Minv = pow(M, -1, 1 << 128)
//   def pre_state_for_output(o, hi=0x0123456789ABCDEF):
//       rot = hi >> 58
//       x = ((o << rot) | (o >> (64 - rot))) & (2**64 - 1) if rot else o   # rotl(o, rot)
//       return ((((hi << 64) | (hi ^ x)) - C) * Minv) & MASK
//
//   # Reference derived draws, written independently in Python from the raw outputs:
//   def u01(o):
//       u = float(o) * 2.0**-64                 # float(int) rounds to nearest, ties to even
//       return 1.0 - 2.0**-53 if u >= 1.0 else u
//   def lemire(next, a, b):
//       r = b - a + 1; m = next() * r; lo = m & (2**64 - 1)
//       if lo < r:
//           t = (2**64 - r) % r
//           while lo < t: m = next() * r; lo = m & (2**64 - 1)
//       return a + (m >> 64)
//   def polar(next):                         # returns (y*f, x*f) of the accepted pair
//       while True:
//           x = 2.0 * u01(next()) - 1.0; y = 2.0 * u01(next()) - 1.0; s = x*x + y*y
//           if not (s > 1.0 or s == 0.0): break
//       f = math.sqrt(-2.0 * math.log(s) / s); return y * f, x * f
//
//   # uniform01 / uniform_symmetric: u01 of raw(seeded(42), 4)
//   # uniform_int: one stream of raw(seeded(42), 40) with lemire(0,9) x4, lemire(-5,5) x2,
//   #              lemire(7,7), lemire(-2**31, 2**31-1) x2   -> 9 outputs consumed
//   # rejection:   a, b = -2**31, 10**9; r = b - a + 1; t = (2**64 - r) % r
//   #              o = ceil(2 * 2**64 / r) (first k with (o*r) % 2**64 < t); S2 = pre_state_for_output(o)
//   #              lemire on raw(S2, 5) -> -656416457 after 2 outputs
//   # normal:      three polar pairs on raw(seeded(7), 200); outputs consumed after each pair 4, 6, 14

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "parallel/random.hpp"

namespace {

using quarn::Pcg64;
using quarn::uint128;

uint128 make128(std::uint64_t hi, std::uint64_t lo) { return (static_cast<uint128>(hi) << 64) | lo; }
std::uint64_t hi64(uint128 v) { return static_cast<std::uint64_t>(v >> 64); }
std::uint64_t lo64(uint128 v) { return static_cast<std::uint64_t>(v); }

Pcg64 with_state(uint128 state) {
  Pcg64 g(0);
  g.state = state;
  return g;
}

struct Golden {
  std::uint64_t seed;
  std::uint64_t state_hi, state_lo;  // state after the seeding step
  std::uint64_t raw[6];              // numpy bit_generator.random_raw(6)
};

const Golden kGolden[] = {
    {0ULL, 0x4871bec9994273f8ULL, 0xac1f8a1c3883459aULL,
     {0x01070196E695F8F1ULL, 0x703EC840C59F4493ULL, 0xE54954914B3A44FAULL, 0x96130FF204B9285EULL,
      0x7D9FDEF535CEB21AULL, 0x666FEED42E1219A0ULL}},
    {42ULL, 0x1658a1a0cfcdd0ebULL, 0xc016309e7023acecULL,
     {0x287472E87FF5705AULL, 0xBBD190B04ED0B545ULL, 0xB6CEE3580DB14880ULL, 0xBF5F7D7E4C3D1864ULL,
      0x734EEDBE7E50BBC5ULL, 0xA5B6B5F867691C77ULL}},
    {12345ULL, 0x55777ae2ddfc1a34ULL, 0xced1257a3b530af7ULL,
     {0xD11B1D37BFF50104ULL, 0x92E63E7AE540560CULL, 0xC8C14150EF8DEFAFULL, 0xAE4F5C25C864B6B7ULL,
      0xE357B1C96F85143EULL, 0xFF6ED2A6BB06B6ACULL}},
    {0xFFFFFFFFFFFFFFFFULL, 0x6896b12919490c99ULL, 0x6899aab798b64f55ULL,
     {0x3B17D015242767F3ULL, 0x4180161FDB39123EULL, 0xD58A3E399C161FA3ULL, 0x4D591CEB3FB24DCEULL,
      0xC95C92C4DCFAE7C7ULL, 0xEB906EBE0DC66ABDULL}},
};

TEST(Pcg64, ConstantsAreTheFamilyDefaults) {
  EXPECT_EQ(hi64(Pcg64::kMultiplier), 0x2360ED051FC65DA4ULL);
  EXPECT_EQ(lo64(Pcg64::kMultiplier), 0x4385DF649FCCF645ULL);
  EXPECT_EQ(hi64(Pcg64::kIncrement), 0x5851F42D4C957F2DULL);
  EXPECT_EQ(lo64(Pcg64::kIncrement), 0x14057B7EF767814FULL);
}

TEST(Pcg64, SeedingRuleMatchesReference) {
  for (const auto& g : kGolden) {
    Pcg64 rng(g.seed);
    EXPECT_EQ(hi64(rng.state), g.state_hi) << "seed " << g.seed;
    EXPECT_EQ(lo64(rng.state), g.state_lo) << "seed " << g.seed;
    EXPECT_EQ(rng.inc, Pcg64::kIncrement);
  }
}

TEST(Pcg64, RawOutputsMatchNumpyPcg64) {
  for (const auto& g : kGolden) {
    Pcg64 rng(g.seed);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rng.next_u64(), g.raw[i]) << "seed " << g.seed << " output " << i;
  }
}

TEST(Pcg64, SignExtendedSeedMinusOne) {
  // A signed 32-bit seed -1 enters as 2^64 - 1 (expansion sign-extends its seed).
  const int seed = -1;
  Pcg64 a(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
  EXPECT_EQ(a.next_u64(), 0x3B17D015242767F3ULL);
}

TEST(Pcg64, CopyReplaysTheStream) {
  Pcg64 a(99);
  for (int i = 0; i < 5; ++i) a.next_u64();
  Pcg64 b = a;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
  Pcg64 c(99), d(99);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.next_u64(), d.next_u64());
}

TEST(Uniform01, MatchesReferenceConversion) {
  Pcg64 g(42);
  const double expected[] = {0.15802686859384152, 0.7336664610327855, 0.7140943613027889, 0.7475508149475342};
  for (double e : expected) EXPECT_EQ(quarn::uniform01(g), e);
  Pcg64 h(42);
  const double sym[] = {-0.683946262812317, 0.4673329220655711, 0.42818872260557783, 0.49510162989506834};
  for (double e : sym) EXPECT_EQ(quarn::uniform_symmetric(h), e);
  // exactly one output each
  Pcg64 x(42), y(42);
  quarn::uniform01(x);
  y.next_u64();
  EXPECT_EQ(x.state, y.state);
}

TEST(Uniform01, AllOnesOutputIsClampedBelowOne) {
  // numpy: raw(pre_state_for_output(2**64 - 1), 2) == [0xffffffffffffffff, 0x13c49fecdee35f71]
  const uint128 pre = make128(0xafae75a2a0d5c098ULL, 0x2aa932bb130d064dULL);
  Pcg64 probe = with_state(pre);
  EXPECT_EQ(probe.next_u64(), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(probe.next_u64(), 0x13c49fecdee35f71ULL);
  // float(2^64 - 1) * 2^-64 rounds to exactly 1.0 in the reference; the draw clamps it.
  Pcg64 g = with_state(pre);
  const double u = quarn::uniform01(g);
  EXPECT_EQ(u, 0.9999999999999999);
  EXPECT_EQ(u, 1.0 - std::ldexp(1.0, -53));
  EXPECT_LT(u, 1.0);
  Pcg64 h = with_state(pre);
  const double s = quarn::uniform_symmetric(h);
  EXPECT_EQ(s, 0.9999999999999998);
  EXPECT_EQ(s, 1.0 - std::ldexp(1.0, -52));
}

TEST(UniformInt, MatchesLemireReference) {
  Pcg64 g(42);
  EXPECT_EQ(quarn::uniform_int(g, 0, 9), 1);
  EXPECT_EQ(quarn::uniform_int(g, 0, 9), 7);
  EXPECT_EQ(quarn::uniform_int(g, 0, 9), 7);
  EXPECT_EQ(quarn::uniform_int(g, 0, 9), 7);
  EXPECT_EQ(quarn::uniform_int(g, -5, 5), -1);
  EXPECT_EQ(quarn::uniform_int(g, -5, 5), 2);
  EXPECT_EQ(quarn::uniform_int(g, 7, 7), 7);
  EXPECT_EQ(quarn::uniform_int(g, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()),
            169224198);
  EXPECT_EQ(quarn::uniform_int(g, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()),
            1887562276);
  // 9 outputs consumed in total
  Pcg64 ref(42);
  for (int i = 0; i < 9; ++i) ref.next_u64();
  EXPECT_EQ(g.state, ref.state);
}

TEST(UniformInt, DegenerateRangeConsumesOneOutput) {
  Pcg64 g(5), ref(5);
  EXPECT_EQ(quarn::uniform_int(g, -3, -3), -3);
  ref.next_u64();
  EXPECT_EQ(g.state, ref.state);
}

TEST(UniformInt, RejectionDrawsAgain) {
  // a = INT32_MIN, b = 1e9: r = 3147483649, t = (2^64 - r) mod r = 1236886239. The first output
  // 0x2baa92643 gives lo(o*r) = 673711171 < t, so it is rejected and the second output decides.
  const uint128 pre = make128(0x06d137e9b2e094bcULL, 0xa85ce28601061139ULL);
  Pcg64 probe = with_state(pre);
  EXPECT_EQ(probe.next_u64(), 0x2baa92643ULL);
  EXPECT_EQ(probe.next_u64(), 0x79469292c25bf253ULL);
  Pcg64 g = with_state(pre);
  EXPECT_EQ(quarn::uniform_int(g, std::numeric_limits<std::int32_t>::min(), 1000000000), -656416457);
  Pcg64 ref = with_state(pre);
  ref.next_u64();
  ref.next_u64();
  EXPECT_EQ(g.state, ref.state);  // exactly two outputs consumed
}

TEST(UniformInt, StaysInRangeAndCoversIt) {
  Pcg64 g(3);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int v = quarn::uniform_int(g, -2, 4);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 4);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(Normal, PolarMethodAndCacheOrder) {
  // Reference: three polar pairs on raw(seeded(7), 200): (y, x) values, outputs consumed 4, 6, 14.
  const double expected[] = {0.5624616686969149,  0.015359579301217716, -0.038542575449499225,
                             0.6809618001364544, -1.1207448767342478,   0.5244855659689422};
  const int consumed_after_pair[] = {4, 6, 14};
  Pcg64 g(7);
  quarn::NormalSampler s;
  for (int pair = 0; pair < 3; ++pair) {
    const double first = quarn::normal(s, g);  // y * f of the accepted pair
    EXPECT_DOUBLE_EQ(first, expected[2 * pair]);
    EXPECT_TRUE(s.has_saved);
    const uint128 before = g.state;
    const double second = quarn::normal(s, g);  // cached x * f, no generator output
    EXPECT_DOUBLE_EQ(second, expected[2 * pair + 1]);
    EXPECT_EQ(g.state, before);
    EXPECT_FALSE(s.has_saved);
    Pcg64 ref(7);
    for (int i = 0; i < consumed_after_pair[pair]; ++i) ref.next_u64();
    EXPECT_EQ(g.state, ref.state) << "pair " << pair;
  }
}

TEST(Normal, MeanAndStddevScaleTheCachedValueToo) {
  Pcg64 g1(7), g2(7);
  quarn::NormalSampler unit;
  quarn::NormalSampler scaled;
  scaled.mean = 3.0;
  scaled.stddev = 2.0;
  for (int i = 0; i < 6; ++i) {
    const double z = quarn::normal(unit, g1);
    EXPECT_DOUBLE_EQ(quarn::normal(scaled, g2), z * 2.0 + 3.0);
  }
}

TEST(Normal, FreshSamplerDiscardsCache) {
  Pcg64 g(7);
  quarn::NormalSampler a;
  quarn::normal(a, g);  // caches the partner
  quarn::NormalSampler b;
  const uint128 before = g.state;
  quarn::normal(b, g);  // a fresh sampler draws from the generator
  EXPECT_NE(g.state, before);
}

TEST(Normal, RoughMoments) {
  Pcg64 g(2024);
  quarn::NormalSampler s;
  const int n = 200000;
  double sum = 0.0, sum2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double z = quarn::normal(s, g);
    sum += z;
    sum2 += z * z;
  }
  const double mean = sum / n;
  const double var = sum2 / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.01);   // sd of the mean is 0.0022
  EXPECT_NEAR(var, 1.0, 0.015);   // sd of the variance is about 0.0032
}

}  // namespace
