// Categorical columns in the partitioner: the layout, routing by sets of levels, the preparation
// (level codes left unwhitened and out of the synthetic target), the checks of level codes, the
// coding into kept, pooled and missing codes, and the split search by sets of codes against an
// exhaustive search over the subsets of few levels, with the identities it must keep (weights,
// relabelled levels, row shards). The search modes and thread counts are compared in
// test_fast_split_search.cpp.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/thread_pool.hpp"
#include "partitioner/categorical.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/tree_predictor.hpp"
#include "partitioner_fixtures.hpp"
#include "split_mix_data.hpp"
#include "vector_literals.hpp"

using namespace quarn;
using quarn_test::expect_throw_msg;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A root split on column 1 by level sets {0, 2, 70} left and {1} right, then two leaves.
std::vector<TreeNode> level_tree(bool missing_left) {
  std::vector<TreeNode> nodes(3);
  nodes[0].feature = 1;
  nodes[0].categorical_split = true;
  nodes[0].missing_left = missing_left;
  nodes[0].left_levels = {(1u << 0) | (1u << 2), std::uint64_t{1} << (70 - 64)};
  nodes[0].right_levels = {1u << 1};
  nodes[0].left = 1;
  nodes[0].right = 2;
  nodes[1].is_leaf = true;
  nodes[1].partition_id = 0;
  nodes[2].is_leaf = true;
  nodes[2].partition_id = 1;
  return nodes;
}

/// Rows with a level in column 1 and the partition each routes to when missing values go right.
struct RoutingCase {
  double value;      ///< the row's entry in the categorical column
  int missing_right; ///< partition id with missing values sent right (1 = right leaf)
  bool is_missing;   ///< the value takes the missing side
};

std::ostream& operator<<(std::ostream& os, const RoutingCase& c) { return os << "value " << c.value; }

class CategoricalRouting : public ::testing::TestWithParam<RoutingCase> {};

}  // namespace

TEST(CategoricalLayout, ThirdKindHasItsOwnListAndPositions) {
  const FeatureLayout layout = FeatureLayout::from_two_valued({false, true, false, false}, {2, 5});
  EXPECT_EQ(layout.continuous(), (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(layout.two_valued(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(layout.categorical(), (std::vector<std::int32_t>{2, 5}));
  EXPECT_EQ(layout.kind(5), FeatureKind::Categorical);
  EXPECT_EQ(layout.position(5), 1);
  EXPECT_EQ(layout.width(), 6);
  EXPECT_NE(layout, FeatureLayout::from_two_valued({false, true, false, false}));
  expect_throw_msg<std::invalid_argument>([] { FeatureLayout({0, 1}, {}, {1}); }, "a column can have only one kind");
}

TEST_P(CategoricalRouting, LevelSetsAndTheMissingSide) {
  const RoutingCase& c = GetParam();
  Eigen::MatrixXd Z(1, 2);
  Z << 0.0, c.value;
  EXPECT_EQ(route_rows(level_tree(false), Z)[0], c.missing_right);
  // Sending missing values left moves exactly the rows that take the missing side.
  EXPECT_EQ(route_rows(level_tree(true), Z)[0], c.is_missing ? 0 : c.missing_right);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CategoricalRouting,
    ::testing::Values(RoutingCase{0.0, 0, false}, RoutingCase{2.0, 0, false}, RoutingCase{70.0, 0, false},
                      RoutingCase{1.0, 1, false},
                      RoutingCase{3.0, 1, true},       // a level in neither set: never seen at the node
                      RoutingCase{71.0, 1, true},      // beyond the sets' words
                      RoutingCase{1e6, 1, true}, RoutingCase{kNaN, 1, true},
                      RoutingCase{-1.0, 1, true},      // not a level code
                      RoutingCase{2.5, 1, true}, RoutingCase{-0.5, 1, true},
                      RoutingCase{std::numeric_limits<double>::infinity(), 1, true}));

TEST(CategoricalRouting, SameAsComparesTheLevelSets) {
  TreePredictor a;
  a.nodes = level_tree(false);
  a.n_features = 2;
  a.n_leaves = 2;
  TreePredictor b = a;
  EXPECT_TRUE(a.same_as(b));
  b.nodes[0].right_levels = {(1u << 1) | (1u << 3)};
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.nodes[0].left_levels[1] = 0;
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.nodes[0].categorical_split = false;
  EXPECT_FALSE(a.same_as(b));
}

TEST(CategoricalPreparation, LevelCodesStayAsTheyAreAndStayOutOfTheTarget) {
  const Eigen::MatrixXd X = quarn_test::random_normal(120, 4, 7);
  Eigen::MatrixXd with_levels(X.rows(), 5);
  with_levels << X.leftCols(2), Eigen::MatrixXd::Zero(X.rows(), 1), X.rightCols(2);
  for (Eigen::Index i = 0; i < X.rows(); ++i) with_levels(i, 2) = i % 9 == 4 ? kNaN : static_cast<double>((i * 7) % 5);
  for (const int target_mode : {TargetAuto, TargetA, TargetSum}) {
    for (const int whitening : {0, 1}) {
      QUARNConfig config;
      config.target_mode = target_mode;
      config.whitening_mode = whitening;
      const auto plain = prepare_training_data(X, config, KeptRows::Whitened);
      const auto cat = prepare_training_data(with_levels, config, KeptRows::Whitened, nullptr, nullptr,
                                             SplitSearch::Rows, {2});
      EXPECT_EQ(cat->features.categorical(), (std::vector<std::int32_t>{2}));
      EXPECT_FALSE(cat->features.has(2) && cat->features.kind(2) != FeatureKind::Categorical);
      const Eigen::ArrayXd z = cat->X_z.col(2).array();
      const Eigen::ArrayXd x = with_levels.col(2).array();
      EXPECT_TRUE(((z == x) || (z.isNaN() && x.isNaN())).all());
      // The numeric columns whiten and make the target as without the categorical one.
      EXPECT_EQ(cat->target, plain->target) << "target mode " << target_mode << ", whitening " << whitening;
      EXPECT_EQ(cat->X_z.rightCols(2), plain->X_z.rightCols(2));
      EXPECT_EQ(cat->codes, plain->codes);
    }
  }
}

TEST(CategoricalPreparation, RefusesWhatIsNoLevelCode) {
  Eigen::MatrixXd X = quarn_test::random_normal(20, 3, 3);
  X.col(1).setConstant(2.0);
  X(3, 1) = kNaN;
  EXPECT_NO_THROW(prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}));
  X(2, 1) = 2147483647.0;
  EXPECT_NO_THROW(prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}));
  const struct {
    double value;
    const char* text;
  } bad[] = {{1.5, "1.5"}, {-1.0, "-1"}, {2147483648.0, "2147483648"}, {-0.25, "-0.25"}};
  for (const auto& b : bad) {
    X(5, 1) = b.value;
    expect_throw_msg<std::invalid_argument>(
        [&] { prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}); },
        std::string("categorical column 1 holds ") + b.text + ", which is not a level code (a non-negative integer)");
  }
  X(5, 1) = 0.0;
  for (const std::vector<std::int32_t>& columns :
       {std::vector<std::int32_t>{3}, std::vector<std::int32_t>{-1}, std::vector<std::int32_t>{1, 1},
        std::vector<std::int32_t>{2, 1}}) {
    expect_throw_msg<std::invalid_argument>(
        [&] { prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, columns); },
        "categorical_features must be ascending distinct column indices of X");
  }
}

namespace {

/// The internal code of every level 0 .. n - 1 (and of NaN, last) under `coding`.
std::vector<int> codes_of_levels(const LevelCoding& coding, int n) {
  std::vector<int> out;
  for (int l = 0; l < n; ++l) out.push_back(coding.code(l));
  out.push_back(coding.code(kNaN));
  return out;
}

/// A column of level codes: `count[l]` rows of level l, in level order, then `n_missing` NaN.
Eigen::MatrixXd level_column(const std::vector<int>& count, int n_missing = 0) {
  std::vector<double> values;
  for (std::size_t l = 0; l < count.size(); ++l) values.insert(values.end(), static_cast<std::size_t>(count[l]), double(l));
  values.insert(values.end(), static_cast<std::size_t>(n_missing), kNaN);
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

}  // namespace

TEST(CategoricalCoding, KeepsFrequentLevelsPoolsRareOnesAndMissesUnseenOnes) {
  // Levels 0 and 1 are frequent enough, 2 and 5 are rare, 3 and 4 never seen.
  const Eigen::MatrixXd X = level_column({30, kMinLevelRows, kMinLevelRows - 1, 0, 0, 1}, 4);
  const std::vector<LevelCoding> coding = code_levels(X, {0}, nullptr);
  ASSERT_EQ(coding.size(), 1u);
  EXPECT_EQ(codes_of_levels(coding[0], 7),
            (std::vector<int>{0, 1, kOtherLevels, kMissingLevel, kMissingLevel, kOtherLevels, kMissingLevel,
                              kMissingLevel}));
  EXPECT_EQ(coding[0].code(1e9), kMissingLevel);
  // Rows of weight 0 are not counted: level 0 drops to 9 rows of positive weight and joins the pool.
  Eigen::VectorXd w = Eigen::VectorXd::Ones(X.rows());
  w.head(21).setZero();
  EXPECT_EQ(codes_of_levels(code_levels(X, {0}, &w)[0], 3), (std::vector<int>{kOtherLevels, 0, kOtherLevels, kMissingLevel}));
  // Every row of weight 0: nothing is seen, everything is missing.
  const Eigen::VectorXd none = Eigen::VectorXd::Zero(X.rows());
  EXPECT_EQ(codes_of_levels(code_levels(X, {0}, &none)[0], 2), (std::vector<int>{kMissingLevel, kMissingLevel, kMissingLevel}));
}

TEST(CategoricalCoding, KeepsTheMostFrequentLevelsTiesByTheLowerLevel) {
  // 400 levels of 10 to 29 rows (many ties): the 254 most frequent keep codes, in level order.
  std::vector<int> count(400);
  for (int l = 0; l < 400; ++l) count[static_cast<std::size_t>(l)] = 10 + (l * 7) % 20;
  const LevelCoding coding = code_levels(level_column(count), {0}, nullptr)[0];
  std::vector<int> by_frequency(400);
  std::iota(by_frequency.begin(), by_frequency.end(), 0);
  std::sort(by_frequency.begin(), by_frequency.end(), [&](int a, int b) {
    return count[static_cast<std::size_t>(a)] > count[static_cast<std::size_t>(b)] ||
           (count[static_cast<std::size_t>(a)] == count[static_cast<std::size_t>(b)] && a < b);
  });
  std::vector<int> kept(by_frequency.begin(), by_frequency.begin() + kMaxKeptLevels);
  std::sort(kept.begin(), kept.end());
  std::vector<int> expected(400, kOtherLevels);
  for (std::size_t k = 0; k < kept.size(); ++k) expected[static_cast<std::size_t>(kept[k])] = static_cast<int>(k);
  expected.push_back(kMissingLevel);
  EXPECT_EQ(codes_of_levels(coding, 400), expected);
}

TEST(CategoricalCoding, LevelSetsFollowTheirCodes) {
  const LevelCoding coding = code_levels(level_column({12, 3, 15, 0, 2, 11}), {0}, nullptr)[0];
  // Codes: level 0 -> 0, 2 -> 1, 5 -> 2, levels 1 and 4 pooled, 3 unseen.
  CodeSet left{}, right{};
  add_code(left, 1);
  add_code(left, kOtherLevels);
  add_code(right, 0);  // code 2 (level 5) in neither set: the node did not hold it
  std::vector<std::uint64_t> left_levels, right_levels;
  level_sets(coding, left, right, left_levels, right_levels);
  EXPECT_EQ(left_levels, (std::vector<std::uint64_t>{(1u << 1) | (1u << 2) | (1u << 4)}));
  EXPECT_EQ(right_levels, (std::vector<std::uint64_t>{1u}));
}

namespace {

/// Shards on threads meeting at every exchange: each shard's part is kept by rank, and when the
/// last arrives the parts are combined in rank order, so every shard reads the same bits.
class Rendezvous {
 public:
  explicit Rendezvous(int n_shards) : parts_(static_cast<std::size_t>(n_shards)) {}

  /// Replaces v[0, k) of shard `rank` by the sums (or maxima) of every shard's.
  void meet(int rank, double* v, std::size_t k, bool take_max) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t round = round_;
    parts_[static_cast<std::size_t>(rank)].assign(v, v + k);
    if (++arrived_ == parts_.size()) {
      result_ = parts_.front();
      for (std::size_t r = 1; r < parts_.size(); ++r) {
        for (std::size_t i = 0; i < k; ++i) result_[i] = take_max ? std::max(result_[i], parts_[r][i]) : result_[i] + parts_[r][i];
      }
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
    } else {
      changed_.wait(lock, [&] { return round_ != round; });
    }
    std::copy(result_.begin(), result_.end(), v);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<double>> parts_;
  std::vector<double> result_;
  std::size_t arrived_ = 0;
  std::uint64_t round_ = 0;
};

/// One shard's side of a Rendezvous.
class RendezvousShard final : public ShardSums {
 public:
  RendezvousShard(Rendezvous& at, int rank) : at_(at), rank_(rank) {}
  void sum(double* values, std::size_t n) override { at_.meet(rank_, values, n, false); }
  void max(double* values, std::size_t n) override { at_.meet(rank_, values, n, true); }

 private:
  Rendezvous& at_;
  int rank_;
};

/// Levels of a column drawn with probability about proportional to (n_levels - l), and a target
/// with an effect per level in quarters (so sums of a few thousand are exact in any order).
struct LevelTable {
  Eigen::MatrixXd X;       ///< n x d level codes
  Eigen::VectorXd target;  ///< quarter-integer target
  std::vector<std::int32_t> columns;  ///< every column, categorical
};

LevelTable level_table(int n, int d, int n_levels, double missing, std::uint64_t seed) {
  quarn_test::DataRng rng(seed);
  std::vector<std::vector<double>> effect(static_cast<std::size_t>(d));
  for (auto& e : effect) {
    for (int l = 0; l < n_levels; ++l) e.push_back(std::floor(8.0 * rng.uniform()) / 4.0);
  }
  LevelTable t;
  t.X.resize(n, d);
  t.target.resize(n);
  for (int i = 0; i < n; ++i) {
    double v = std::floor(2.0 * rng.uniform()) / 4.0;
    for (int j = 0; j < d; ++j) {
      const double u = rng.uniform();
      const int level = std::min(n_levels - 1, static_cast<int>(n_levels * u * u));
      t.X(i, j) = rng.uniform() < missing ? kNaN : level;
      v += effect[static_cast<std::size_t>(j)][static_cast<std::size_t>(level)];
    }
    t.target[i] = v;
  }
  for (int j = 0; j < d; ++j) t.columns.push_back(j);
  return t;
}

QUARNConfig leaves(int n_partitions, int min_leaf, int criterion = 0) {
  QUARNConfig config;
  config.auto_tune = false;
  config.n_partitions = n_partitions;
  config.min_samples_leaf = min_leaf;
  config.max_depth = 12;
  config.split_criterion = criterion;
  return config;
}

/// A tree grown on `data` to `target` by `search`, and its partition ids.
struct Grown {
  PartitionTree tree;
  Eigen::VectorXi ids;
};

Grown grow(const PreparedData& data, const Eigen::VectorXd& target, const QUARNConfig& config, SplitSearch search,
           const Eigen::VectorXd* weight = nullptr, ThreadPool* pool = nullptr) {
  GrowFacts facts;
  facts.codes_have_missing = data.codes_have_missing;
  facts.every_weight_positive = weight == nullptr || (weight->array() > 0.0).all();
  facts.shards = data.shards.get();
  facts.root_counted = data.n_counted_total;
  GrowInputs inputs = data.grow_inputs(target, config);
  inputs.search = search;
  inputs.sample_weight = weight;
  inputs.pool = pool;
  inputs.facts = &facts;
  Grown g;
  g.ids = g.tree.build(inputs);
  return g;
}

std::shared_ptr<const PreparedData> prepare(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& categorical,
                                            const Eigen::VectorXd* weight = nullptr) {
  return prepare_training_data(X, QUARNConfig{}, KeptRows::Whitened, nullptr, weight, SplitSearch::Rows, categorical);
}

/// Trees route alike: the same nodes, thresholds and level sets.
bool same_tree(const PartitionTree& a, const PartitionTree& b) {
  return a.predictor().same_as(b.predictor());
}

int categorical_nodes(const PartitionTree& tree) {
  return static_cast<int>(std::count_if(tree.nodes.begin(), tree.nodes.end(),
                                        [](const TreeNode& n) { return n.categorical_split; }));
}

/// Weighted sum of squared deviations from the weighted mean, in two passes.
double naive_weighted_sse(const std::vector<double>& t, const std::vector<double>& w) {
  double sw = 0.0, s = 0.0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    sw += w[i];
    s += w[i] * t[i];
  }
  if (sw == 0.0) return 0.0;
  double ss = 0.0;
  for (std::size_t i = 0; i < t.size(); ++i) ss += w[i] * (t[i] - s / sw) * (t[i] - s / sw);
  return ss;
}

/// The best variance gain over every split of the levels seen in `rows` into two non-empty sets
/// (each side at least min_leaf rows), by trying every subset.
double exhaustive_best_gain(const std::vector<int>& rows, const Eigen::VectorXd& levels, const Eigen::VectorXd& t,
                            const Eigen::VectorXd& w, int min_leaf) {
  std::vector<int> seen;
  for (const int r : rows) seen.push_back(static_cast<int>(levels[r]));
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  const auto side = [&](unsigned mask, bool in) {
    std::vector<double> tv, wv;
    for (const int r : rows) {
      const auto k = std::lower_bound(seen.begin(), seen.end(), static_cast<int>(levels[r])) - seen.begin();
      if (((mask >> k) & 1u) == (in ? 1u : 0u)) {
        tv.push_back(t[r]);
        wv.push_back(w[r]);
      }
    }
    return std::make_pair(tv, wv);
  };
  const auto [all_t, all_w] = side(0u, false);
  const double parent = naive_weighted_sse(all_t, all_w);
  double best = -1.0;
  for (unsigned mask = 1; mask + 1 < (1u << seen.size()); ++mask) {
    const auto [lt, lw] = side(mask, true);
    const auto [rt, rw] = side(mask, false);
    if (static_cast<int>(lt.size()) < min_leaf || static_cast<int>(rt.size()) < min_leaf) continue;
    best = std::max(best, parent - naive_weighted_sse(lt, lw) - naive_weighted_sse(rt, rw));
  }
  return best;
}

/// (levels, weighted, min_leaf) of an exhaustive comparison.
struct SubsetCase {
  int n_levels;
  bool weighted;
  int min_leaf;
};

std::ostream& operator<<(std::ostream& os, const SubsetCase& c) {
  return os << c.n_levels << " levels" << (c.weighted ? ", weighted" : "") << ", min leaf " << c.min_leaf;
}

class CategoricalSubsets : public ::testing::TestWithParam<SubsetCase> {};

}  // namespace

TEST_P(CategoricalSubsets, UnsmoothedOrderFindsTheBestSetOfLevels) {
  // Fisher (1958): ordered by their means, the best two-set partition of the levels under a
  // squared-error impurity is a prefix of that order; the scan must find the exhaustive optimum.
  // (Not so under a minimum leaf, which can make the best admissible partition non-contiguous.)
  const SubsetCase& c = GetParam();
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    quarn_test::DataRng rng(seed * 7919 + static_cast<std::uint64_t>(c.n_levels));
    const int n = 60 + static_cast<int>(40 * rng.uniform());
    Eigen::MatrixXd X(n, 1);
    Eigen::VectorXd t(n), w = Eigen::VectorXd::Ones(n);
    std::vector<double> mean(static_cast<std::size_t>(c.n_levels));
    for (double& m : mean) m = rng.normal();
    for (int i = 0; i < n; ++i) {
      X(i, 0) = std::floor(c.n_levels * rng.uniform());
      t[i] = mean[static_cast<std::size_t>(X(i, 0))] + rng.normal();
      if (c.weighted) w[i] = 0.1 + 3.0 * rng.uniform();
    }
    // Every level keeps a code of its own here only if it has kMinLevelRows rows; the exhaustive
    // search runs over the codes' groups, so pooled levels are merged in its input too.
    const auto data = prepare(X, {0}, c.weighted ? &w : nullptr);
    Eigen::VectorXd groups(n);
    for (int i = 0; i < n; ++i) groups[i] = data->category_codes(i, 0);
    std::vector<int> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    QUARNConfig config = leaves(2, c.min_leaf);
    const SplitCandidate found =
        find_categorical_split(rows, data->coded(), t, c.min_leaf, config, c.weighted ? &w : nullptr, 0.0);
    const double best = exhaustive_best_gain(rows, groups, t, w, c.min_leaf);
    if (best < 0.0) {
      EXPECT_FALSE(found.valid) << "seed " << seed;
      continue;
    }
    ASSERT_TRUE(found.valid) << "seed " << seed;
    EXPECT_NEAR(found.gain, best, 1e-9 * std::max(1.0, best)) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CategoricalSubsets,
                         ::testing::Values(SubsetCase{2, false, 1}, SubsetCase{3, false, 1}, SubsetCase{5, false, 1},
                                           SubsetCase{7, false, 1}, SubsetCase{5, true, 1}, SubsetCase{7, true, 1}));

TEST(CategoricalSplit, EverySideKeepsTheMinimumLeaf) {
  // Level 0 (3 rows, target 100, pooled for its few rows) is the split to make, unless a side must
  // hold more rows. Codes 0 and 1 (levels 1 and 2, 20 rows each) order before the pool.
  Eigen::MatrixXd X = level_column({3, 20, 20});
  Eigen::VectorXd t(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) t[i] = X(i, 0) == 0.0 ? 100.0 : X(i, 0) + 0.01 * static_cast<double>(i % 7);
  const auto data = prepare(X, {0});
  std::vector<int> rows(static_cast<std::size_t>(X.rows()));
  std::iota(rows.begin(), rows.end(), 0);
  CodeSet pool{}, first{}, second{};
  add_code(pool, kOtherLevels);
  add_code(first, 0);
  add_code(second, 1);
  add_code(second, kOtherLevels);
  const SplitCandidate free = find_categorical_split(rows, data->coded(), t, 1, leaves(2, 1));
  ASSERT_TRUE(free.valid);
  EXPECT_EQ(free.right_codes, pool);
  const SplitCandidate held = find_categorical_split(rows, data->coded(), t, 5, leaves(2, 5));
  ASSERT_TRUE(held.valid);
  EXPECT_EQ(held.left_codes, first);
  EXPECT_EQ(held.right_codes, second);
  // Prefixes {0 | 1, pool} (20 | 23 rows) and {0, 1 | pool} (40 | 3 rows).
  for (const auto& [min_leaf, expected] : {std::pair{1, 2}, std::pair{3, 2}, std::pair{4, 1}, std::pair{20, 1},
                                          std::pair{21, 0}}) {
    const auto scored = score_every_split(rows, data->coded(), t, 32, min_leaf, leaves(2, min_leaf));
    int n_categorical = 0;
    for (const ScoredSplit& s : scored) {
      if (!s.split.categorical_split) continue;
      ++n_categorical;
      EXPECT_GE(s.n_left, min_leaf);
      EXPECT_GE(static_cast<std::int64_t>(rows.size()) - s.n_left, min_leaf);
    }
    EXPECT_EQ(n_categorical, expected) << "min leaf " << min_leaf;
  }
}

namespace {

/// Where the rows missing the column belong: with level 0's rows or with level 1's.
class CategoricalMissingSide : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(CategoricalMissingSide, MissingAndUnseenLevelsGoWhereTheMissingRowsBelong) {
  const int like = GetParam();
  Eigen::MatrixXd X = level_column({20, 20}, 15);
  Eigen::VectorXd t(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    const double level = std::isnan(X(i, 0)) ? like : X(i, 0);
    t[i] = 5.0 * level + 0.01 * static_cast<double>(i % 5);
  }
  const auto data = prepare(X, {0});
  for (const SplitSearch search : {SplitSearch::Rows, SplitSearch::Histograms, SplitSearch::Subtraction}) {
    const Grown g = grow(*data, t, leaves(2, 1), search);
    ASSERT_EQ(g.tree.n_leaves, 2);
    const TreeNode& root = g.tree.nodes[0];
    ASSERT_TRUE(root.categorical_split);
    EXPECT_EQ(root.threshold, 0.0);
    EXPECT_EQ(g.ids, route_rows(g.tree.nodes, data->X_z));
    const int leaf_of_like = g.ids[like == 0 ? 0 : 20];
    EXPECT_EQ(g.ids[45], leaf_of_like) << "a missing row";
    Eigen::MatrixXd unseen(3, 1);
    unseen << 2.0, 1e6, -3.0;
    EXPECT_EQ(route_rows(g.tree.nodes, unseen), Eigen::VectorXi::Constant(3, leaf_of_like));
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, CategoricalMissingSide, ::testing::Values(0, 1));

TEST(CategoricalSplit, PooledLevelsStayTogether) {
  // 400 levels over 3000 rows: most are rare and share the pool's code, so every split sends all
  // of them one way (or, where the node held none, neither).
  const LevelTable table = level_table(3000, 2, 400, 0.05, 11);
  const auto data = prepare(table.X, table.columns);
  const Grown g = grow(*data, table.target, leaves(40, 5), SplitSearch::Subtraction);
  int with_pool = 0;
  for (const TreeNode& node : g.tree.nodes) {
    if (!node.categorical_split) continue;
    const LevelCoding& coding = data->level_coding[static_cast<std::size_t>(data->features.position(node.feature))];
    int left = 0, right = 0, pooled = 0;
    for (std::size_t k = 0; k < coding.levels.size(); ++k) {
      if (coding.codes[k] != kOtherLevels) continue;
      ++pooled;
      left += has_level(node.left_levels, static_cast<std::uint64_t>(coding.levels[k])) ? 1 : 0;
      right += has_level(node.right_levels, static_cast<std::uint64_t>(coding.levels[k])) ? 1 : 0;
    }
    ASSERT_GT(pooled, 100);
    EXPECT_TRUE((left == pooled && right == 0) || (right == pooled && left == 0) || left + right == 0);
    with_pool += left + right > 0 ? 1 : 0;
  }
  EXPECT_GT(with_pool, 0);
  EXPECT_EQ(g.ids, route_rows(g.tree.nodes, data->X_z));
  // A categorical split's gain counts toward its column's importance as any split's does.
  for (const std::int32_t f : table.columns) {
    const bool split = std::any_of(g.tree.nodes.begin(), g.tree.nodes.end(),
                                   [&](const TreeNode& node) { return !node.is_leaf && node.feature == f; });
    EXPECT_EQ(g.tree.feature_importances[static_cast<std::size_t>(f)] > 0.0, split) << "column " << f;
  }
  EXPECT_NEAR(std::accumulate(g.tree.feature_importances.begin(), g.tree.feature_importances.end(), 0.0), 1.0, 1e-12);
}

TEST(CategoricalSplit, UnitWeightsAreNoWeightsAndZeroWeightRowsChangeNothing) {
  const LevelTable table = level_table(1500, 3, 30, 0.05, 5);
  const auto plain = prepare(table.X, table.columns);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(table.X.rows());
  const auto unit = prepare(table.X, table.columns, &ones);
  // Rows of weight 0 with a level of their own and extreme targets, appended.
  const Eigen::Index n = table.X.rows();
  Eigen::MatrixXd padded(n + 40, table.X.cols());
  Eigen::VectorXd padded_target(n + 40), padded_weight = Eigen::VectorXd::Zero(n + 40);
  padded.topRows(n) = table.X;
  padded_target.head(n) = table.target;
  padded_weight.head(n).setOnes();
  for (Eigen::Index i = n; i < n + 40; ++i) {
    padded.row(i) = table.X.row(i - n);
    padded(i, 1) = i % 2 == 0 ? 99.0 : 0.0;
    padded_target[i] = i % 3 == 0 ? 1e6 : -1e6;
  }
  const auto zeroed = prepare(padded, table.columns, &padded_weight);
  for (const SplitSearch search : {SplitSearch::Rows, SplitSearch::Subtraction}) {
    const Grown a = grow(*plain, table.target, leaves(30, 5), search);
    const Grown b = grow(*unit, table.target, leaves(30, 5), search, &ones);
    ASSERT_GT(categorical_nodes(a.tree), 0);
    EXPECT_TRUE(same_tree(a.tree, b.tree));
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.tree.feature_importances, b.tree.feature_importances);
    Grown c = grow(*zeroed, padded_target, leaves(30, 5), search, &padded_weight);
    // Only the side missing values take may differ where a node held none of them: it is the
    // larger child's, and the rows of weight 0 count in that size.
    ASSERT_EQ(c.tree.nodes.size(), a.tree.nodes.size());
    for (std::size_t k = 0; k < a.tree.nodes.size(); ++k) c.tree.nodes[k].missing_left = a.tree.nodes[k].missing_left;
    EXPECT_TRUE(same_tree(a.tree, c.tree));
    EXPECT_EQ(a.ids, c.ids.head(n));
  }
}

TEST(CategoricalSplit, RelabelledLevelsGiveTheSamePartitions) {
  // A permutation of the level codes is a relabelling: the same rows share a level, so the tree
  // must cut the rows alike, its level sets relabelled.
  LevelTable table = level_table(2000, 2, 30, 0.05, 3);
  quarn_test::DataRng rng(17);
  for (Eigen::Index i = 0; i < table.target.size(); ++i) table.target[i] += 0.1 * rng.normal();  // no exact ties
  std::vector<int> relabel(30);
  std::iota(relabel.begin(), relabel.end(), 0);
  for (std::size_t k = relabel.size() - 1; k > 0; --k) {
    std::swap(relabel[k], relabel[static_cast<std::size_t>(rng.uniform() * static_cast<double>(k + 1))]);
  }
  Eigen::MatrixXd Y = table.X;
  for (Eigen::Index i = 0; i < Y.rows(); ++i) {
    for (Eigen::Index j = 0; j < Y.cols(); ++j) {
      if (!std::isnan(Y(i, j))) Y(i, j) = relabel[static_cast<std::size_t>(Y(i, j))];
    }
  }
  const auto a_data = prepare(table.X, table.columns);
  const auto b_data = prepare(Y, table.columns);
  for (const SplitSearch search : {SplitSearch::Rows, SplitSearch::Subtraction}) {
    const Grown a = grow(*a_data, table.target, leaves(25, 5), search);
    const Grown b = grow(*b_data, table.target, leaves(25, 5), search);
    ASSERT_GT(categorical_nodes(a.tree), 2);
    EXPECT_EQ(a.ids, b.ids);
    ASSERT_EQ(a.tree.nodes.size(), b.tree.nodes.size());
    for (std::size_t k = 0; k < a.tree.nodes.size(); ++k) {
      const TreeNode& x = a.tree.nodes[k];
      const TreeNode& y = b.tree.nodes[k];
      if (!x.categorical_split) continue;
      for (int l = 0; l < 30; ++l) {
        const auto r = static_cast<std::uint64_t>(relabel[static_cast<std::size_t>(l)]);
        EXPECT_EQ(has_level(x.left_levels, static_cast<std::uint64_t>(l)), has_level(y.left_levels, r));
        EXPECT_EQ(has_level(x.right_levels, static_cast<std::uint64_t>(l)), has_level(y.right_levels, r));
      }
    }
  }
}

TEST(CategoricalSplit, ShardsGrowTheWholeTablesTree) {
  // Three shards of unequal size; the first lacks level 3 of column 0, which the others hold. The
  // target is in quarters and the weights in halves, so every sum is exact in any order and the
  // shards' tree must be the whole table's, bit for bit.
  LevelTable table = level_table(2400, 3, 40, 0.05, 29);
  const Eigen::Index n = table.X.rows();
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_partition(order.begin(), order.end(), [&](Eigen::Index i) { return table.X(i, 0) != 3.0; });
  Eigen::MatrixXd X(n, 3);
  Eigen::VectorXd t(n), w(n);
  quarn_test::DataRng rng(31);
  for (Eigen::Index k = 0; k < n; ++k) {
    X.row(k) = table.X.row(order[static_cast<std::size_t>(k)]);
    t[k] = table.target[order[static_cast<std::size_t>(k)]];
    w[k] = std::floor(5.0 * rng.uniform()) / 2.0;  // 0, 0.5, 1, 1.5 or 2
  }
  const Eigen::Index cuts[] = {0, 700, 1500, n};
  ASSERT_NE(X(1499, 0), 3.0);  // level 3 of column 0 lies in the last shard only
  const QUARNConfig config = leaves(40, 5);
  const auto whole = prepare_training_data(X, config, KeptRows::None, nullptr, &w, SplitSearch::Subtraction,
                                           table.columns);
  const Grown reference = grow(*whole, t, config, SplitSearch::Subtraction, &w);
  ASSERT_GT(categorical_nodes(reference.tree), 5);
  Rendezvous rendezvous(3);
  std::vector<Grown> grown(3);
  std::vector<std::string> errors(3);
  std::vector<std::thread> shards;
  for (int s = 0; s < 3; ++s) {
    shards.emplace_back([&, s] {
      try {
        const Eigen::Index b = cuts[s], e = cuts[s + 1];
        const Eigen::MatrixXd X_s = X.middleRows(b, e - b);
        const Eigen::VectorXd w_s = w.segment(b, e - b);
        const Eigen::VectorXd t_s = t.segment(b, e - b);
        const auto data = prepare_shard_data(X_s, config, std::vector<std::vector<double>>(3),
                                             std::make_shared<RendezvousShard>(rendezvous, s), &w_s, table.columns);
        grown[static_cast<std::size_t>(s)] = grow(*data, t_s, config, SplitSearch::Subtraction, &w_s);
      } catch (const std::exception& ex) {
        errors[static_cast<std::size_t>(s)] = ex.what();
      }
    });
  }
  for (std::thread& thread : shards) thread.join();
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(errors[static_cast<std::size_t>(s)], "") << "shard " << s;
    const Grown& g = grown[static_cast<std::size_t>(s)];
    EXPECT_TRUE(same_tree(g.tree, reference.tree)) << "shard " << s;
    EXPECT_EQ(g.ids, reference.ids.segment(cuts[s], cuts[s + 1] - cuts[s])) << "shard " << s;
  }
}
