// Reduction driver: quarn::reduce and the reduction members of QUARN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/quarn.hpp"
#include "partitioner_fixtures.hpp"
#include "reduction/budgets.hpp"
#include "reduction/quarn_reduce.hpp"
#include "reduction/reduce.hpp"
#include "reduction/selection.hpp"

namespace {

using quarn::QUARN;
using quarn::QUARNConfig;
using quarn::ReductionMethod;
using quarn_test::expect_throw_msg;

// Driver tests loop over these enumerators, while the QUARN member tests go through the string
// names and so also exercise the parser.
const ReductionMethod kMethods[] = {ReductionMethod::CentroidFPS, ReductionMethod::MedoidFPS,
                                   ReductionMethod::VarianceOrdered, ReductionMethod::Stratified};

/// Ids 0..K-1 assigned in a scrambled but fixed pattern.
Eigen::VectorXi scrambled_ids(int n, int K) {
  Eigen::VectorXi ids(n);
  // The integer division shifts the pattern every three rows, so ids don't simply cycle. With K =
  // 6, rows 0 to 5 get 0, 1, 2, 4, 5, 0, and id 3 first appears at row 7.
  for (int i = 0; i < n; ++i) ids(i) = ((i * 7 + i / 3) % K);
  return ids;
}

// Rows come back in ascending order, which the "grouped by partition" expectations rely on. An id
// that no row carries gives an empty vector.
std::vector<int> rows_of(const Eigen::VectorXi& ids, int k) {
  std::vector<int> r;
  for (Eigen::Index i = 0; i < ids.size(); ++i)
    if (ids(i) == k) r.push_back(static_cast<int>(i));
  return r;
}

// Row i of the result is X.row(rows[i]), so a position selected in the gathered matrix maps back
// to a row of X through rows.
Eigen::MatrixXd gather(const Eigen::MatrixXd& X, const std::vector<int>& rows) {
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), X.cols());
  for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = X.row(rows[i]);
  return out;
}

/// Reference assembly of the driver, calling the selection functions directly.
std::vector<int> reference_reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& ids, int n_target,
                                  ReductionMethod m, bool vw, int K, int random_state) {
  // Budgets are computed once from the full id vector, before any partition is visited, so each
  // partition's share depends on all the others.
  const Eigen::VectorXi budgets = quarn::compute_budgets(ids, n_target, 1, vw, X);
  std::vector<int> out;
  for (int k = 0; k < K; ++k) {
    const std::vector<int> rows = rows_of(ids, k);
    if (rows.empty()) continue;
    // The cap keeps the selection functions from being asked for more rows than the partition
    // holds.
    const int c = std::min<int>(budgets(k), static_cast<int>(rows.size()));
    if (c <= 0) continue;
    const Eigen::MatrixXd Xp = gather(X, rows);
    std::vector<int> local;
    switch (m) {
      case ReductionMethod::CentroidFPS: local = quarn::centroid_fps(Xp, c); break;
      case ReductionMethod::MedoidFPS: local = quarn::medoid_fps(Xp, c); break;
      // The reference fixes the last argument at 10, so the comparison for this method holds only
      // while the driver's own setting selects the same rows.
      case ReductionMethod::VarianceOrdered: local = quarn::variance_ordered(Xp, c, 10); break;
      case ReductionMethod::Stratified:
        // Widening k before the addition keeps the sum out of 32-bit int: k = 1 with random_state
        // 2147483647 gives 2147483648 instead of a signed overflow.
        local = quarn::stratified_select(Xp, c, static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + random_state));
        break;
    }
    // The selection functions return positions within Xp. Translating them here, in the order
    // returned, gives output ordered by partition first and by selection order within each
    // partition.
    for (int l : local) out.push_back(rows[static_cast<std::size_t>(l)]);
  }
  return out;
}

// ---- quarn::reduce ----------------------------------------------------------------------------

TEST(ReduceDriver, EmptyIdsGiveEmptyResult) {
  for (auto m : kMethods) EXPECT_TRUE(quarn::reduce(Eigen::MatrixXd(0, 2), Eigen::VectorXi(0), 5, m, false, {}, 1, 4).empty());
}

// Compares whole vectors, so the order of the selected rows is checked as well as their
// membership. The reference is told K = 6 explicitly, and scrambled_ids fills all six ids over 230
// rows.
TEST(ReduceDriver, MatchesReferenceAssemblyForEveryMethod) {
  const Eigen::MatrixXd X = quarn_test::random_normal(230, 3, 5);
  const Eigen::VectorXi ids = scrambled_ids(230, 6);
  for (auto m : kMethods) {
    for (bool vw : {false, true}) {
      // Target 1 is below the number of partitions, 10 and 57 do not divide evenly by six, and 115
      // is half of the 230 rows.
      for (int target : {1, 10, 57, 115}) {
        EXPECT_EQ(quarn::reduce(X, ids, target, m, vw, {}, 42, 1), reference_reduce(X, ids, target, m, vw, 6, 42))
            << static_cast<int>(m) << " " << vw << " " << target;
      }
    }
  }
}

// The single-threaded result is the yardstick. Output order must follow partition number and not
// the order in which threads finish, because the vectors are compared element by element.
TEST(ReduceDriver, IdenticalForOneTwoAndEightThreadsAndRepeatedRuns) {
  const Eigen::MatrixXd X = quarn_test::random_normal(600, 4, 6);
  const Eigen::VectorXi ids = scrambled_ids(600, 13);
  for (auto m : kMethods) {
    const std::vector<int> ref = quarn::reduce(X, ids, 150, m, false, {}, 7, 1);
    // Without this check, a driver that returned nothing would pass all the comparisons below,
    // since two empty vectors are equal.
    ASSERT_FALSE(ref.empty());
    for (int nt : {2, 8}) {
      for (int rep = 0; rep < 3; ++rep) {
        EXPECT_EQ(quarn::reduce(X, ids, 150, m, false, {}, 7, nt), ref) << "method " << static_cast<int>(m) << " nt " << nt;
      }
    }
  }
}

// With the target equal to N, the expected order is ascending row number inside each partition.
// The farthest-point and variance methods must therefore not let their own pick order show when
// everything is kept.
TEST(ReduceDriver, TargetAtLeastNReturnsEveryRowGroupedByPartition) {
  const Eigen::MatrixXd X = quarn_test::random_normal(40, 2, 7);
  const Eigen::VectorXi ids = scrambled_ids(40, 4);
  std::vector<int> expected;
  for (int k = 0; k < 4; ++k) {
    const auto r = rows_of(ids, k);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  for (auto m : kMethods) {
    EXPECT_EQ(quarn::reduce(X, ids, 40, m, false, {}, 0, 1), expected);
    EXPECT_EQ(quarn::reduce(X, ids, 40, m, false, {}, 0, 4), expected);
  }
}

TEST(ReduceDriver, PartitionLimitCapsConsideredIds) {
  const Eigen::MatrixXd X = quarn_test::random_normal(50, 2, 8);
  Eigen::VectorXi ids(50);
  for (int i = 0; i < 50; ++i) ids(i) = i % 5;
  for (auto m : kMethods) {
    // The arguments after the variance-weighting flag are the partition limit, random_state and
    // the thread count, here 2, 3 and 2. A limit of 2 admits partitions 0 and 1.
    const std::vector<int> got = quarn::reduce(X, ids, 20, m, false, 2, 3, 2);
    ASSERT_FALSE(got.empty());
    for (int r : got) EXPECT_LT(ids(r), 2);
    // budgets were computed over all 5 partitions: 4 each, so 8 rows come back
    EXPECT_EQ(got.size(), 8u);
    // limit larger than K changes nothing; limit 0 selects nothing
    EXPECT_EQ(quarn::reduce(X, ids, 20, m, false, 99, 3, 2), quarn::reduce(X, ids, 20, m, false, {}, 3, 2));
    // Zero is a real limit and differs from the empty optional, which means no limit at all.
    EXPECT_TRUE(quarn::reduce(X, ids, 20, m, false, 0, 3, 2).empty());
  }
}

TEST(ReduceDriver, NegativePartitionLimitRaisesLengthError) {
  const Eigen::MatrixXd X = quarn_test::random_normal(10, 2, 9);
  const Eigen::VectorXi ids = scrambled_ids(10, 2);
  // A negative limit is expected to surface as the exception type and text that libstdc++ uses
  // when a vector is constructed with an impossible size, so both are part of the checked
  // behaviour.
  expect_throw_msg<std::length_error>(
      [&] { quarn::reduce(X, ids, 5, ReductionMethod::CentroidFPS, false, -1, 0, 1); },
      "cannot create std::vector larger than max_size()");
}

TEST(ReduceDriver, EveryNonEmptyPartitionKeepsOneRow) {
  const Eigen::MatrixXd X = quarn_test::random_normal(60, 2, 10);
  const Eigen::VectorXi ids = scrambled_ids(60, 6);
  for (auto m : kMethods) {
    // The target of 1 is smaller than the six partitions, and the one-row floor wins: six rows
    // come back. Six rows with six distinct ids means exactly one per partition.
    const std::vector<int> got = quarn::reduce(X, ids, 1, m, false, {}, 0, 3);
    EXPECT_EQ(got.size(), 6u);
    std::set<int> parts;
    for (int r : got) parts.insert(ids(r));
    EXPECT_EQ(parts.size(), 6u);
  }
}

TEST(ReduceDriver, StratifiedSeedIsPartitionPlusRandomState) {
  // Two partitions of equal size and equal budget: with random_state + 1, partition 0 selects the
  // same local rows that partition 1 selected with random_state (its neighbour's seed).
  Eigen::MatrixXd X = quarn_test::random_normal(40, 2, 11);
  // Contiguous halves make the local position of a row in partition 1 simply r - 20, which
  // local_of depends on.
  Eigen::VectorXi ids(40);
  for (int i = 0; i < 40; ++i) ids(i) = i < 20 ? 0 : 1;
  auto local_of = [&](const std::vector<int>& got, int k) {
    std::vector<int> loc;
    for (int r : got)
      if (ids(r) == k) loc.push_back(k == 0 ? r : r - 20);
    return loc;
  };
  // Run a seeds partitions 0 and 1 with 5 and 6, and run b with 6 and 7, so b's partition 0 shares
  // seed 6 with a's partition 1. The halves hold different points, so the equality also requires
  // that the choice depends on seed, size and count and not on coordinates.
  const std::vector<int> a = quarn::reduce(X, ids, 10, ReductionMethod::Stratified, false, {}, 5, 2);
  const std::vector<int> b = quarn::reduce(X, ids, 10, ReductionMethod::Stratified, false, {}, 6, 2);
  EXPECT_EQ(local_of(b, 0), local_of(a, 1));
  EXPECT_NE(local_of(a, 0), local_of(a, 1));  // two equal-sized partitions get different subsets
  // seed = k + random_state in 64-bit arithmetic: random_state -1 gives 2^64 - 1 for partition 0
  const std::vector<int> c = quarn::reduce(X, ids, 10, ReductionMethod::Stratified, false, {}, -1, 1);
  const std::vector<int> direct = quarn::stratified_select(X.topRows(20), 5, 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(local_of(c, 0), direct);
}

// An unmatched enum value yields an empty result and no exception. The switch in reference_reduce
// behaves alike: no case matches and local stays empty.
TEST(ReduceDriver, UnknownMethodValueSelectsNothing) {
  const Eigen::MatrixXd X = quarn_test::random_normal(20, 2, 12);
  const Eigen::VectorXi ids = scrambled_ids(20, 3);
  EXPECT_TRUE(quarn::reduce(X, ids, 10, static_cast<ReductionMethod>(9), false, {}, 0, 1).empty());
  EXPECT_TRUE(quarn::reduce(X, ids, 10, static_cast<ReductionMethod>(9), false, {}, 0, 4).empty());
}

// ---- QUARN members ----------------------------------------------------------------------------

QUARN fitted_quarn(const Eigen::MatrixXd& X, int n_threads = 4, int random_state = 42) {
  // Several tests below write 42 and 4 as literals when calling quarn::reduce directly. Those must
  // stay equal to this helper's defaults for random_state and n_threads.
  QUARNConfig cfg;
  cfg.n_threads = n_threads;
  cfg.random_state = random_state;
  QUARN q(cfg);
  q.fit(X, std::nullopt);
  return q;
}

// Each method has exactly two spellings checked here, and matching is exact in case and
// whitespace. The short name for VarianceOrdered is "variance", so "variance_ordered" is among the
// rejected strings.
TEST(QuarnReduce, ParseReductionMethodSpellings) {
  EXPECT_EQ(QUARN::parse_reduction_method("centroid_fps"), ReductionMethod::CentroidFPS);
  EXPECT_EQ(QUARN::parse_reduction_method("CentroidFPS"), ReductionMethod::CentroidFPS);
  EXPECT_EQ(QUARN::parse_reduction_method("medoid_fps"), ReductionMethod::MedoidFPS);
  EXPECT_EQ(QUARN::parse_reduction_method("MedoidFPS"), ReductionMethod::MedoidFPS);
  EXPECT_EQ(QUARN::parse_reduction_method("variance"), ReductionMethod::VarianceOrdered);
  EXPECT_EQ(QUARN::parse_reduction_method("VarianceOrdered"), ReductionMethod::VarianceOrdered);
  EXPECT_EQ(QUARN::parse_reduction_method("stratified"), ReductionMethod::Stratified);
  EXPECT_EQ(QUARN::parse_reduction_method("Stratified"), ReductionMethod::Stratified);
  for (const std::string bad : {"variance_ordered", "Centroid_FPS", "centroidfps", "CENTROID_FPS", " stratified",
                                "stratified ", "Variance", "medoid", ""}) {
    // The rejected name is appended unchanged, so leading or trailing spaces remain visible in the
    // message.
    expect_throw_msg<std::invalid_argument>([&] { QUARN::parse_reduction_method(bad); },
                                            "Unknown reduction method: " + bad);
  }
}

// The first call also has an unknown method and the last a NaN ratio, so the expected message
// shows that the fitted check precedes both. Together with RatioValidation this fixes the order:
// fitted, then ratio, then method name.
TEST(QuarnReduce, NotFittedIsReportedFirst) {
  QUARN q{QUARNConfig{}};
  expect_throw_msg<std::runtime_error>([&] { q.reduce_indices(5, {}, "no_such_method", false, {}); }, "QUARN not fitted");
  expect_throw_msg<std::runtime_error>([&] { q.reduce(5, {}, "centroid_fps", false, {}); }, "QUARN not fitted");
  expect_throw_msg<std::runtime_error>(
      [&] { q.reduce_indices({}, std::numeric_limits<double>::quiet_NaN(), "centroid_fps", false, {}); },
      "QUARN not fitted");
}

TEST(QuarnReduce, UnknownMethodOnFittedPartitioner) {
  const QUARN q = fitted_quarn(quarn_test::mixed_data(100, 3, 0, 1));
  expect_throw_msg<std::invalid_argument>([&] { q.reduce_indices(10, {}, "variance_ordered", false, {}); },
                                          "Unknown reduction method: variance_ordered");
  EXPECT_NO_THROW(q.reduce_indices(10, {}, "variance", false, {}));
}

// Each case resolves n and ratio to an integer target and compares against the free driver called
// with that integer. An explicit n is used first, then ratio times N rounded, then N / 2, which is
// 150 here.
TEST(QuarnReduce, TargetRules) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 1, 2);
  const QUARN q = fitted_quarn(X);
  const int N = 300;
  auto driver = [&](int n_target, const std::string& m = "centroid_fps") {
    // The driver is given X_z(), not the raw matrix, because the members select on that
    // representation. Random state and threads come from q's own config so that only the target
    // varies.
    return quarn::reduce(q.X_z(), q.partition_ids(), n_target, QUARN::parse_reduction_method(m), false, {},
                         q.config().random_state, q.config().n_threads);
  };
  EXPECT_EQ(q.reduce_indices(40, {}, "centroid_fps", false, {}), driver(40));
  EXPECT_EQ(q.reduce_indices({}, {}, "centroid_fps", false, {}), driver(N / 2));
  EXPECT_EQ(q.reduce_indices({}, 0.1, "centroid_fps", false, {}), driver(30));
  EXPECT_EQ(q.reduce_indices({}, 0.105, "medoid_fps", false, {}), driver(32, "medoid_fps"));  // round(31.5) = 32
  // Targets below 1 are raised to 1 and not rejected. The same holds for a negative ratio: -0.5 *
  // 300 = -150 also becomes 1.
  EXPECT_EQ(q.reduce_indices(0, {}, "stratified", false, {}), driver(1, "stratified"));
  EXPECT_EQ(q.reduce_indices(-5, {}, "stratified", false, {}), driver(1, "stratified"));
  EXPECT_EQ(q.reduce_indices({}, -0.5, "variance", false, {}), driver(1, "variance"));
  // n wins over ratio; the ratio is then not read (not even validated)
  EXPECT_EQ(q.reduce_indices(40, 0.9, "centroid_fps", false, {}), driver(40));
  EXPECT_EQ(q.reduce_indices(40, std::numeric_limits<double>::quiet_NaN(), "centroid_fps", false, {}), driver(40));
  // n above N: every row, grouped by partition in row order
  const std::vector<int> all = q.reduce_indices(10000, {}, "variance", false, {});
  ASSERT_EQ(all.size(), 300u);
  std::vector<int> expected;
  const int K = q.partition_ids().maxCoeff() + 1;
  // With a single partition the expected list would just be 0 to 299, and the grouping would go
  // untested.
  ASSERT_GT(K, 1);
  for (int k = 0; k < K; ++k) {
    const auto r = rows_of(q.partition_ids(), k);
    expected.insert(expected.end(), r.begin(), r.end());
  }
  EXPECT_EQ(all, expected);
}

// 0.25 * 10 = 2.5 must become 3. This case separates the rounding rules, since half-to-even would
// give 2, whereas 31.5 in TargetRules becomes 32 under either rule.
TEST(QuarnReduce, RatioQuarterOfTenRowsRoundsHalfAwayFromZero) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(10, 2, 0, 3);
  const QUARN q = fitted_quarn(X);
  const std::vector<int> got = q.reduce_indices({}, 0.25, "centroid_fps", false, {});
  EXPECT_EQ(got, quarn::reduce(q.X_z(), q.partition_ids(), 3, ReductionMethod::CentroidFPS, false, {}, 42, 4));
  // N = 1 is impossible for a fitted QUARN; with N = 10 and no n or ratio the target is 5.
  EXPECT_EQ(q.reduce_indices({}, {}, "centroid_fps", false, {}),
            quarn::reduce(q.X_z(), q.partition_ids(), 5, ReductionMethod::CentroidFPS, false, {}, 42, 4));
}

TEST(QuarnReduce, RatioValidation) {
  const QUARN q = fitted_quarn(quarn_test::mixed_data(50, 2, 0, 4));
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    expect_throw_msg<std::invalid_argument>([&] { q.reduce_indices({}, bad, "centroid_fps", false, {}); },
                                            "ratio must be finite");
  }
  // With 50 rows, ±1e9 gives ±5e10, beyond a 32-bit int, so it is an error even on the negative
  // side, where small values are raised to 1. 1e300 is finite, hence the range message and not the
  // finiteness one. The 1e7 below gives 5e8, which fits and is cut to 50 rows.
  for (double bad : {1e9, -1e9, 1e300}) {
    expect_throw_msg<std::invalid_argument>([&] { q.reduce_indices({}, bad, "centroid_fps", false, {}); },
                                            "ratio gives a target outside the 32-bit range");
  }
  // a large ratio that still fits gives N
  EXPECT_EQ(q.reduce_indices({}, 1e7, "centroid_fps", false, {}).size(), 50u);
  // the ratio check comes before the method name check
  expect_throw_msg<std::invalid_argument>([&] { q.reduce_indices({}, 1e300, "bogus", false, {}); },
                                          "ratio gives a target outside the 32-bit range");
}

// Selection happens on X_z, but the returned matrix must hold the rows of the X passed to fit.
// Indices and matrix come from two separate calls, so the test also relies on repeated calls
// selecting the same rows in the same order.
TEST(QuarnReduce, ReduceReturnsRawTrainingRows) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(200, 3, 1, 5);
  const QUARN q = fitted_quarn(X);
  for (const std::string m : {"centroid_fps", "medoid_fps", "variance", "stratified"}) {
    const std::vector<int> idx = q.reduce_indices(37, {}, m, true, {});
    const Eigen::MatrixXd R = q.reduce(37, {}, m, true, {});
    ASSERT_EQ(R.rows(), static_cast<Eigen::Index>(idx.size()));
    ASSERT_EQ(R.cols(), X.cols());
    // Eigen's == compares coefficients exactly, with no tolerance, so a row rebuilt by undoing a
    // scaling could fail here.
    for (std::size_t i = 0; i < idx.size(); ++i) EXPECT_TRUE(R.row(static_cast<Eigen::Index>(i)) == X.row(idx[i]));
  }
}

TEST(QuarnReduce, PartitionLimitPassedThrough) {
  const QUARN q = fitted_quarn(quarn_test::mixed_data(300, 3, 0, 6));
  // At least three partitions must exist, otherwise a limit of 2 would exclude nothing and the
  // check below would hold trivially.
  ASSERT_GE(q.partition_ids().maxCoeff(), 2);
  const std::vector<int> got = q.reduce_indices(100, {}, "stratified", false, 2);
  ASSERT_FALSE(got.empty());
  for (int r : got) EXPECT_LT(q.partition_ids()(r), 2);
  bool beyond = false;
  for (int r : q.reduce_indices(100, {}, "stratified", false, {})) beyond = beyond || q.partition_ids()(r) >= 2;
  EXPECT_TRUE(beyond);  // without the limit, later partitions do contribute
}

TEST(QuarnReduce, IdenticalForOneTwoAndEightThreads) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(400, 4, 1, 7);
  const QUARN q1 = fitted_quarn(X, 1), q2 = fitted_quarn(X, 2), q8 = fitted_quarn(X, 8);
  // Establishes that the fits at one and eight threads agree, so a later mismatch between q1 and
  // q8 points at the reduction and not at the partitioning.
  ASSERT_TRUE(quarn_test::same_ids(q1.partition_ids(), q8.partition_ids()));
  for (const std::string m : {"centroid_fps", "medoid_fps", "variance", "stratified"}) {
    for (bool vw : {false, true}) {
      const std::vector<int> a = q1.reduce_indices(120, {}, m, vw, {});
      EXPECT_EQ(q2.reduce_indices(120, {}, m, vw, {}), a) << m;
      EXPECT_EQ(q8.reduce_indices(120, {}, m, vw, {}), a) << m;
      // Repeats the eight-thread call to catch results that vary from run to run on the same
      // object.
      EXPECT_EQ(q8.reduce_indices(120, {}, m, vw, {}), a) << m;
      EXPECT_TRUE(quarn_test::same_bits(q8.reduce(120, {}, m, vw, {}), q1.reduce(120, {}, m, vw, {})));
    }
  }
}

// Stratified selection uses the seed and must differ between the two, while centroid_fps must not.
// These are two separate fits, so partitions that changed with random_state could break the second
// comparison too.
TEST(QuarnReduce, RandomStateChangesStratifiedOnly) {
  const Eigen::MatrixXd X = quarn_test::mixed_data(300, 3, 0, 8);
  const QUARN a = fitted_quarn(X, 4, 1), b = fitted_quarn(X, 4, 2);
  EXPECT_NE(a.reduce_indices(60, {}, "stratified", false, {}), b.reduce_indices(60, {}, "stratified", false, {}));
  EXPECT_EQ(a.reduce_indices(60, {}, "centroid_fps", false, {}), b.reduce_indices(60, {}, "centroid_fps", false, {}));
}

TEST(QuarnReduce, FpsOnRepeatedPointsReturnsDistinctRows) {
  // 12 distinct points repeated 10 times, all in one partition, reduced to 60: past the 12
  // distinct points every remaining row duplicates a chosen one, and the selection must go on
  // with unchosen rows rather than repeat one.
  const Eigen::MatrixXd P = quarn_test::mixed_data(12, 3, 0, 9);
  Eigen::MatrixXd X(120, 3);
  // Row r copies point r % 12, so rows 5, 17 and 29 are identical, and i % 12 later recovers which
  // point a selected row represents.
  for (int r = 0; r < 120; ++r) X.row(r) = P.row(r % 12);
  QUARNConfig cfg;
  // Tuning is switched off so that the requested single partition is used, and the assertion after
  // fit confirms it. Split partitions would change how many duplicates each selection has to work
  // through.
  cfg.auto_tune = false;
  cfg.n_partitions = 1;
  QUARN q(cfg);
  q.fit(X, std::nullopt);
  ASSERT_EQ(q.partition_ids().maxCoeff(), 0);
  for (const std::string m : {"centroid_fps", "medoid_fps"}) {
    const std::vector<int> idx = q.reduce_indices(60, {}, m, false, {});
    ASSERT_EQ(idx.size(), 60u) << m;
    // A set drops repeats, so a size of 60 means no row index was returned twice.
    EXPECT_EQ(std::set<int>(idx.begin(), idx.end()).size(), 60u) << m;
    std::set<int> points;
    for (int i : idx) points.insert(i % 12);
    EXPECT_EQ(points.size(), 12u) << m;  // every distinct point is represented
  }
}

}  // namespace
