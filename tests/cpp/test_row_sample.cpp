// The row sampler of subsampled fits: its sample sizes, that every draw is a set of distinct rows in
// ascending order (with the byte map agreeing), that every set of a size is equally likely (a
// chi-square test over all the sets of a small case, on both sides of the switch to drawing the
// rows left out), and that the stream is fixed by its seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "boosted/row_sample.hpp"

namespace {

using tessal::RowSample;
using tessal::RowSampler;

TEST(RowSampler, SampleSizeRoundsHalvesAwayFromZeroAndKeepsOneRow) {
  struct Case {
    std::int64_t n;
    double fraction;
    std::int64_t size;
  };
  for (const Case c : {Case{10, 0.5, 5}, Case{10, 0.25, 3}, Case{10, 0.35, 4}, Case{7, 0.01, 1}, Case{1, 0.5, 1},
                       Case{100, 1.0, 100}, Case{300, 1.0 - 1e-6, 300}, Case{750000, 0.3, 225000}}) {
    EXPECT_EQ(tessal::sample_size(c.n, c.fraction), c.size) << c.n << " rows at " << c.fraction;
    EXPECT_EQ(RowSampler(0, c.n, c.fraction).size(), c.size);
  }
}

TEST(RowSampler, EveryDrawIsASetOfDistinctRowsInAscendingOrder) {
  // 0.3 draws the rows kept, 0.8 the rows left out.
  for (const double fraction : {0.3, 0.8}) {
    RowSampler sampler(7, 1000, fraction);
    for (int round = 0; round < 5; ++round) {
      const RowSample& s = sampler.next();
      ASSERT_EQ(static_cast<std::int64_t>(s.rows.size()), sampler.size());
      ASSERT_EQ(s.drawn.size(), 1000u);
      std::int64_t marked = 0;
      for (const std::uint8_t d : s.drawn) {
        ASSERT_LE(d, 1u);
        marked += d;
      }
      EXPECT_EQ(marked, sampler.size());
      for (std::size_t k = 0; k < s.rows.size(); ++k) {
        ASSERT_EQ(s.drawn[static_cast<std::size_t>(s.rows[k])], 1u);
        if (k > 0) {
          ASSERT_LT(s.rows[k - 1], s.rows[k]);
        }
      }
    }
  }
}

TEST(RowSampler, EverySetOfRowsIsEquallyLikely) {
  // 5 rows, samples of 2 (drawn directly) and of 3 (the 2 rows left out drawn): each of the 10
  // sets has probability 1/10. Pearson's statistic over 20000 draws has 9 degrees of freedom; 40
  // lies beyond its 0.99999 quantile (about 37), so a sampler with any real bias fails while this
  // fixed seed's draws would pass for all but one seed in 100,000.
  for (const double fraction : {0.4, 0.6}) {
    RowSampler sampler(123, 5, fraction);
    std::map<std::vector<std::int32_t>, int> counts;
    const int draws = 20000;
    for (int t = 0; t < draws; ++t) ++counts[sampler.next().rows];
    ASSERT_EQ(counts.size(), 10u) << "some set of rows is never drawn";
    double chi2 = 0.0;
    for (const auto& [rows, count] : counts) {
      const double expected = draws / 10.0;
      chi2 += (count - expected) * (count - expected) / expected;
    }
    EXPECT_LT(chi2, 40.0) << "fraction " << fraction;
  }
}

TEST(RowSampler, TheSeedFixesTheStreamOfSamples) {
  RowSampler a(42, 500, 0.5);
  RowSampler b(42, 500, 0.5);
  RowSampler other(43, 500, 0.5);
  std::vector<std::int32_t> first;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::int32_t> rows = a.next().rows;
    EXPECT_EQ(rows, b.next().rows) << "round " << round;
    EXPECT_NE(rows, other.next().rows) << "round " << round;
    if (round == 0) {
      first = rows;
    } else {
      EXPECT_NE(rows, first) << "round " << round << " repeats the first round's rows";
    }
  }
  // A negative seed is sign-extended, as every seed of the engine's streams.
  EXPECT_NE(RowSampler(-1, 500, 0.5).next().rows, RowSampler(0, 500, 0.5).next().rows);
}

}  // namespace
