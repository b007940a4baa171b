// Partition tree: sizing, breadth-first build under a leaf budget, edges, routing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/binner.hpp"
#include "partitioner/targets.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/whitener.hpp"
#include "partitioner_fixtures.hpp"
#include "vector_literals.hpp"

using namespace quarn;
using quarn_test::expect_throw_msg;

namespace {

QUARNConfig manual(int n_partitions, int min_leaf, int max_depth = 10, int n_bins = 32, int crit = 0) {
  QUARNConfig cfg;
  cfg.auto_tune = false;
  cfg.n_partitions = n_partitions;
  cfg.min_samples_leaf = min_leaf;
  cfg.max_depth = max_depth;
  cfg.n_bins = n_bins;
  cfg.split_criterion = crit;
  return cfg;
}

using quarn_test::vec;

/// Everything build needs from a whitened matrix, prepared as QUARN::fit does.
struct Prepared {
  Eigen::MatrixXd Z;
  CodeMatrix codes;
  std::vector<int> cont;
  std::vector<int> bin;
  Eigen::VectorXd target;
};

Prepared prepare(const Eigen::MatrixXd& X, int n_bins = 32) {
  Prepared p;
  Whitener w;
  w.fit(X, std::vector<bool>(static_cast<std::size_t>(X.cols()), false), WhiteningMode::Standard);
  p.Z = w.transform(X);
  Binner classify;
  const std::vector<bool> flags = classify.fit(p.Z, n_bins);
  for (int j = 0; j < X.cols(); ++j) (flags[static_cast<std::size_t>(j)] ? p.bin : p.cont).push_back(j);
  Eigen::MatrixXd Xc(X.rows(), static_cast<Eigen::Index>(p.cont.size()));
  for (std::size_t c = 0; c < p.cont.size(); ++c) Xc.col(static_cast<Eigen::Index>(c)) = p.Z.col(p.cont[c]);
  if (!p.cont.empty()) {
    Binner b;
    b.fit(Xc, n_bins);
    p.codes = b.transform(Xc);
  } else {
    p.codes = CodeMatrix(X.rows(), 0);
  }
  p.target = compute_pairwise_target(p.Z);
  return p;
}

/// Leaf partition ids in node-index order must be 0, 1, 2, ... (breadth-first finalisation).
void expect_breadth_first_ids(const PartitionTree& t) {
  int next = 0;
  for (const TreeNode& node : t.nodes) {
    if (node.is_leaf) {
      EXPECT_EQ(node.partition_id, next);
      ++next;
    } else {
      EXPECT_EQ(node.partition_id, -1);
      EXPECT_EQ(node.right, node.left + 1);
    }
  }
  EXPECT_EQ(next, t.n_leaves);
}

}  // namespace

TEST(TreeAutoTune, WorkedExamples) {
  EXPECT_EQ(PartitionTree::auto_tune_params(1000, 5, true), std::make_pair(30, 133));
  EXPECT_EQ(PartitionTree::auto_tune_params(10000, 3, false), std::make_pair(150, 100));
  EXPECT_EQ(PartitionTree::auto_tune_params(0, 0, true), std::make_pair(30, 5));
  // Upper clamp: min_leaf 5 (d = 0), budget 3 * 10^6 / 10 -> 1500.
  EXPECT_EQ(PartitionTree::auto_tune_params(1000000, 0, true), std::make_pair(1500, 5));
  // d + 2 beats sqrt(n) when not by features.
  EXPECT_EQ(PartitionTree::auto_tune_params(100, 20, false), std::make_pair(30, 22));
  EXPECT_EQ(PartitionTree::auto_tune_params(4000, 1, true), std::make_pair(230, 26));
}

TEST(Tree, UnfittedDefaults) {
  PartitionTree t;
  EXPECT_FALSE(t.fitted);
  EXPECT_EQ(t.n_bins, 32);
  EXPECT_TRUE(t.nodes.empty());
  expect_throw_msg<std::runtime_error>([&] { (void)t.apply(Eigen::MatrixXd::Zero(2, 2)); }, "PartitionTree not fitted");
}

TEST(Tree, SplitSearchFixtureRoutesRowsAsScored) {
  // Targets 0, 0, 1, 1 on codes 0..3, L = 1, budget 2: the search picks b = 1 (codes 0, 1 left,
  // gain 1). The threshold lies halfway between the largest value with code <= 1 and the smallest
  // with code >= 2, so the rows go {0, 1} | {2, 3}: exactly the split that was scored.
  Eigen::MatrixXd Z(4, 1);
  Z << 0, 1, 2, 3;
  CodeMatrix codes(4, 1);
  codes << 0, 1, 2, 3;
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(Z, codes, FeatureLayout({0}, {}), vec({0, 0, 1, 1}), manual(2, 1, 10, 4));
  ASSERT_EQ(t.edges.size(), 1u);
  EXPECT_TRUE(t.edges[0].isApprox(vec({0, 0.5, 1.5, 2.5, 3}), 0.0));
  EXPECT_EQ(t.n_bins, 4);
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].feature, 0);
  EXPECT_EQ(t.nodes[0].threshold, 1.5);
  EXPECT_FALSE(t.nodes[0].binary_split);
  EXPECT_EQ(t.nodes[0].left, 1);
  EXPECT_EQ(t.nodes[0].right, 2);
  EXPECT_EQ(t.n_leaves, 2);
  EXPECT_EQ(std::vector<int>(ids.data(), ids.data() + 4), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(t.feature_importances, std::vector<double>{1.0});
  EXPECT_TRUE(quarn_test::same_ids(t.apply(Z), ids));
}

TEST(Tree, HeavilyTiedColumnStillSplits) {
  // A column whose values repeat many times (as most real columns do): the rank-quantile codes
  // put each tie group in one bin, and the thresholds sit between tie groups, so the tree splits
  // exactly where the search scored it and keeps growing. Target: a step at value 3.
  const int n = 600;
  Eigen::MatrixXd Z(n, 1);
  Eigen::VectorXd target(n);
  for (int i = 0; i < n; ++i) {
    Z(i, 0) = static_cast<double>(i % 6);  // six values, 100 rows each
    target[i] = (i % 6) >= 3 ? 1.0 : 0.0;
  }
  Binner b;
  b.fit(Z, 32);
  const CodeMatrix codes = b.transform(Z);
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(Z, codes, FeatureLayout({0}, {}), target, manual(2, 50));
  ASSERT_EQ(t.n_leaves, 2);
  EXPECT_GT(t.nodes[0].threshold, 2.0);
  EXPECT_LT(t.nodes[0].threshold, 3.0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], (i % 6) >= 3 ? 1 : 0);
}

TEST(Tree, SingleLeafBudget) {
  const Prepared p = prepare(quarn_test::mixed_data(200, 3, 1, 4));
  for (int budget : {1, 0}) {
    PartitionTree t;
    const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(budget, 5));
    EXPECT_EQ(t.n_leaves, 1);
    EXPECT_EQ(t.nodes.size(), 1u);
    EXPECT_TRUE(t.nodes[0].is_leaf);
    EXPECT_TRUE((ids.array() == 0).all());
    EXPECT_EQ(t.feature_importances, std::vector<double>(4, 0.0));
  }
}

TEST(Tree, MaxDepthOneAtMostTwoPartitions) {
  const Prepared p = prepare(quarn_test::mixed_data(300, 3, 2, 5));
  PartitionTree t;
  t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(50, 5, 1));
  EXPECT_LE(t.n_leaves, 2);
  EXPECT_EQ(t.n_leaves, 2);
  PartitionTree t0;
  t0.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(50, 5, 0));
  EXPECT_EQ(t0.n_leaves, 1);
}

TEST(Tree, SmallNodeBecomesLeafWithoutSearch) {
  // 39 rows with min_samples_leaf 20: the root is a leaf.
  const Prepared p = prepare(quarn_test::mixed_data(39, 2, 0, 6));
  PartitionTree t;
  t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(50, 20));
  EXPECT_EQ(t.n_leaves, 1);
  EXPECT_EQ(t.nodes.size(), 1u);
  // A larger node of the same data shape does split.
  const Prepared q = prepare(quarn_test::mixed_data(80, 2, 0, 6));
  PartitionTree t2;
  t2.build(q.Z, q.codes, FeatureLayout(q.cont, q.bin), q.target, manual(50, 20));
  EXPECT_GT(t2.n_leaves, 1);
}

TEST(Tree, ColumnInOneBinOffersNoCandidate) {
  // 1, 1, 1, 1, 2, 3: the binner's rank quantiles put every row in code 0, so the tree's split
  // values are just [min, max] and no candidate exists.
  Eigen::MatrixXd Z(6, 1);
  Z << 1, 1, 1, 1, 2, 3;
  Binner b;
  b.fit(Z, 32);
  const CodeMatrix codes = b.transform(Z);
  EXPECT_EQ(codes.maxCoeff(), 0);
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(Z, codes, FeatureLayout({0}, {}), vec({0, 1, 2, 3, 4, 5}), manual(10, 1));
  EXPECT_TRUE(t.edges[0].isApprox(vec({1, 3}), 0.0));
  EXPECT_EQ(t.n_leaves, 1);
  EXPECT_TRUE((ids.array() == 0).all());
}

TEST(Tree, ConstantTargetStillSplitsOnFirstBoundary) {
  // Eight distinct values, codes 0..7, all-zero target: every candidate scores 0 > -1, so the
  // first admissible boundary (b = 0) of the first continuous feature is used.
  Eigen::MatrixXd Z(8, 2);
  for (int i = 0; i < 8; ++i) {
    Z(i, 0) = i;
    Z(i, 1) = 7 - i;
  }
  CodeMatrix codes(8, 2);
  for (int i = 0; i < 8; ++i) {
    codes(i, 0) = static_cast<std::uint8_t>(i);
    codes(i, 1) = static_cast<std::uint8_t>(7 - i);
  }
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(Z, codes, FeatureLayout({0, 1}, {}), Eigen::VectorXd::Zero(8),
                                      manual(2, 1, 10, 8));
  EXPECT_EQ(t.nodes[0].feature, 0);
  // The boundary between codes 0 and 1 lies halfway between the values 0 and 1.
  EXPECT_EQ(t.nodes[0].threshold, 0.5);
  EXPECT_EQ(t.n_leaves, 2);
  EXPECT_EQ(std::vector<int>(ids.data(), ids.data() + 8), (std::vector<int>{0, 1, 1, 1, 1, 1, 1, 1}));
  // Zero total gain: importances are left undivided (all zero).
  EXPECT_EQ(t.feature_importances, (std::vector<double>{0.0, 0.0}));
  // Growth continues until size, depth or budget stop it: each node peels off its lowest row
  // (its first admissible boundary), {0..7} -> {0} | {1..7} -> {1} | {2..7} -> ..., so every row
  // ends in a leaf of its own, numbered in breadth-first order.
  PartitionTree deep;
  const Eigen::VectorXi deep_ids = deep.build(Z, codes, FeatureLayout({0, 1}, {}), Eigen::VectorXd::Zero(8),
                                              manual(100, 1, 10, 8));
  EXPECT_EQ(deep.n_leaves, 8);
  EXPECT_EQ(std::vector<int>(deep_ids.data(), deep_ids.data() + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Tree, BudgetTwoBreadthFirst) {
  const Prepared p = prepare(quarn_test::mixed_data(400, 3, 0, 8));
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(2, 5));
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_FALSE(t.nodes[0].is_leaf);
  EXPECT_TRUE(t.nodes[1].is_leaf);
  EXPECT_TRUE(t.nodes[2].is_leaf);
  EXPECT_EQ(t.nodes[1].partition_id, 0);  // left child first
  EXPECT_EQ(t.nodes[2].partition_id, 1);
  for (Eigen::Index i = 0; i < p.Z.rows(); ++i) {
    EXPECT_EQ(ids[i], p.Z(i, t.nodes[0].feature) <= t.nodes[0].threshold ? 0 : 1);
  }
}

TEST(Tree, BudgetThreeBreadthFirst) {
  const Prepared p = prepare(quarn_test::mixed_data(400, 3, 0, 9));
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(3, 5));
  // Root splits; its left child may still split (0 + 1 + 1 < 3); then the root's right child
  // becomes leaf 0 and the left child's children become leaves 1 and 2.
  ASSERT_EQ(t.nodes.size(), 5u);
  EXPECT_FALSE(t.nodes[0].is_leaf);
  EXPECT_FALSE(t.nodes[1].is_leaf);
  EXPECT_TRUE(t.nodes[2].is_leaf);
  EXPECT_EQ(t.nodes[2].partition_id, 0);
  EXPECT_EQ(t.nodes[1].left, 3);
  EXPECT_EQ(t.nodes[3].partition_id, 1);
  EXPECT_EQ(t.nodes[4].partition_id, 2);
  EXPECT_EQ(t.n_leaves, 3);
  for (Eigen::Index i = 0; i < p.Z.rows(); ++i) {
    int expected;
    if (!(p.Z(i, t.nodes[0].feature) <= t.nodes[0].threshold)) {
      expected = 0;
    } else {
      expected = p.Z(i, t.nodes[1].feature) <= t.nodes[1].threshold ? 1 : 2;
    }
    EXPECT_EQ(ids[i], expected);
  }
}

TEST(Tree, BudgetNeverExceededAndIdsContiguous) {
  const Prepared p = prepare(quarn_test::mixed_data(600, 4, 2, 10));
  for (int crit : {0, 1}) {
    for (int budget : {2, 3, 4, 5, 7, 10, 17, 40}) {
      for (int min_leaf : {1, 5, 30}) {
        PartitionTree t;
        const Eigen::VectorXi ids =
            t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(budget, min_leaf, 10, 32, crit));
        EXPECT_LE(t.n_leaves, budget);
        EXPECT_GE(t.n_leaves, 1);
        EXPECT_EQ(ids.minCoeff(), 0);
        EXPECT_EQ(ids.maxCoeff(), t.n_leaves - 1);
        std::vector<int> sizes(static_cast<std::size_t>(t.n_leaves), 0);
        for (Eigen::Index i = 0; i < ids.size(); ++i) ++sizes[static_cast<std::size_t>(ids[i])];
        for (int s : sizes) EXPECT_GE(s, min_leaf);
        expect_breadth_first_ids(t);
        EXPECT_LE(t.nodes.size(), static_cast<std::size_t>(2 * budget));
        EXPECT_TRUE(quarn_test::same_ids(t.apply(p.Z), ids)) << crit << " " << budget << " " << min_leaf;
      }
    }
  }
}

TEST(Tree, AutoTuneSizing) {
  // 1000 x 5, auto-tuned: min leaf 133, budget 30.
  const Prepared p = prepare(quarn_test::mixed_data(1000, 5, 0, 11));
  QUARNConfig cfg;  // auto_tune true
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, cfg);
  std::vector<int> sizes(static_cast<std::size_t>(t.n_leaves), 0);
  for (Eigen::Index i = 0; i < ids.size(); ++i) ++sizes[static_cast<std::size_t>(ids[i])];
  for (int s : sizes) EXPECT_GE(s, 133);
  EXPECT_GT(t.n_leaves, 1);
  // n_partitions and min_samples_leaf are ignored while auto_tune is on.
  QUARNConfig other = cfg;
  other.n_partitions = 2;
  other.min_samples_leaf = 1;
  PartitionTree t2;
  EXPECT_TRUE(quarn_test::same_ids(t2.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, other), ids));
}

TEST(Tree, ApplyReproducesBuildIdsWithBinaryFeatures) {
  const Prepared p = prepare(quarn_test::mixed_data(500, 2, 4, 12));
  ASSERT_EQ(p.bin.size(), 4u);
  for (int crit : {0, 1}) {
    PartitionTree t;
    const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target,
                                        manual(20, 10, 10, 32, crit));
    EXPECT_TRUE(quarn_test::same_ids(t.apply(p.Z), ids));
    double sum = 0.0;
    for (double v : t.feature_importances) {
      EXPECT_GE(v, 0.0);
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    for (const TreeNode& node : t.nodes) {
      if (!node.is_leaf && node.binary_split) {
        EXPECT_EQ(node.threshold, 0.0);
        EXPECT_NE(std::find(p.bin.begin(), p.bin.end(), node.feature), p.bin.end());
      }
    }
  }
}

TEST(Tree, OnlyBinaryFeatures) {
  const Prepared p = prepare(quarn_test::mixed_data(300, 0, 3, 13));
  ASSERT_TRUE(p.cont.empty());
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(10, 5));
  EXPECT_TRUE(t.edges.empty());
  EXPECT_GT(t.n_leaves, 1);
  for (const TreeNode& node : t.nodes)
    if (!node.is_leaf) {
      EXPECT_TRUE(node.binary_split);
    }
  EXPECT_TRUE(quarn_test::same_ids(t.apply(p.Z), ids));
}

TEST(Tree, Deterministic) {
  const Prepared p = prepare(quarn_test::mixed_data(700, 4, 1, 14));
  PartitionTree a;
  PartitionTree b;
  const Eigen::VectorXi ia = a.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(25, 8));
  const Eigen::VectorXi ib = b.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(25, 8));
  EXPECT_TRUE(quarn_test::same_ids(ia, ib));
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    EXPECT_EQ(a.nodes[i].feature, b.nodes[i].feature);
    EXPECT_EQ(a.nodes[i].threshold, b.nodes[i].threshold);
  }
  // Rebuilding an existing tree replaces it completely.
  a.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(1, 8));
  EXPECT_EQ(a.n_leaves, 1);
  EXPECT_EQ(a.nodes.size(), 1u);
}

TEST(Tree, ApplyRoutingAndColumns) {
  const Prepared p = prepare(quarn_test::mixed_data(300, 3, 0, 15));
  PartitionTree t;
  t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(2, 5));
  // Extra columns are ignored; fewer are rejected.
  Eigen::MatrixXd wide(p.Z.rows(), 5);
  wide << p.Z, Eigen::MatrixXd::Constant(p.Z.rows(), 2, 99.0);
  EXPECT_TRUE(quarn_test::same_ids(t.apply(wide), t.apply(p.Z)));
  expect_throw_msg<std::invalid_argument>([&] { (void)t.apply(Eigen::MatrixXd::Zero(3, 2)); },
                                          "X has 2 columns but the model was fitted with 3");
  // NaN goes to the side the split keeps for missing values (here, none were seen in training:
  // the child with more training rows).
  Eigen::MatrixXd q = Eigen::MatrixXd::Zero(1, 3);
  q(0, t.nodes[0].feature) = std::numeric_limits<double>::quiet_NaN();
  const TreeNode& root = t.nodes[0];
  EXPECT_EQ(t.apply(q)[0], t.nodes[root.missing_left ? root.left : root.right].partition_id);
  // Exactly at the threshold goes left.
  q(0, t.nodes[0].feature) = t.nodes[0].threshold;
  EXPECT_EQ(t.apply(q)[0], t.nodes[t.nodes[0].left].partition_id);
}

TEST(Tree, NegativeBudgetFailsAndKeepsPreviousTree) {
  const Prepared p = prepare(quarn_test::mixed_data(200, 2, 0, 16));
  PartitionTree t;
  expect_throw_msg<std::length_error>(
      [&] { t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(-1, 5)); }, "vector::reserve");
  EXPECT_FALSE(t.fitted);
  const Eigen::VectorXi ids = t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(6, 5));
  const std::size_t n_nodes = t.nodes.size();
  EXPECT_THROW(t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target, manual(-3, 5)), std::length_error);
  EXPECT_TRUE(t.fitted);
  EXPECT_EQ(t.nodes.size(), n_nodes);
  EXPECT_TRUE(quarn_test::same_ids(t.apply(p.Z), ids));
}

TEST(Tree, ZeroMinLeafAllowsEmptyChildren) {
  // min_samples_leaf 0: no size limit at all; a split may leave a child without rows.
  Eigen::MatrixXd Z(6, 1);
  Z << 1, 1, 1, 1, 2, 3;
  Binner b;
  b.fit(Z, 32);
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(Z, b.transform(Z), FeatureLayout({0}, {}), vec({0, 1, 2, 3, 4, 5}),
                                      manual(4, 0, 3));
  EXPECT_LE(t.n_leaves, 4);
  EXPECT_GE(ids.minCoeff(), 0);
  EXPECT_TRUE(quarn_test::same_ids(t.apply(Z), ids));
}

TEST(Tree, CallerErrorsRejected) {
  const Prepared p = prepare(quarn_test::mixed_data(50, 2, 0, 17));
  PartitionTree t;
  EXPECT_THROW(t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), Eigen::VectorXd::Zero(49), manual(5, 2)),
               std::invalid_argument);
  EXPECT_THROW(t.build(p.Z, p.codes, FeatureLayout({0}, p.bin), p.target, manual(5, 2)), std::invalid_argument);
  EXPECT_THROW(t.build(p.Z, p.codes, FeatureLayout({0, 5}, p.bin), p.target, manual(5, 2)), std::invalid_argument);
  expect_throw_msg<std::invalid_argument>([&] { t.build(p.Z, p.codes, FeatureLayout(p.cont, p.bin), p.target,
                                                        manual(5, 2, 10, 1)); },
                                          "n_bins must be >= 2");
  EXPECT_FALSE(t.fitted);
}

// When the best two-valued candidate and the best continuous candidate have exactly equal gain,
// the continuous one is taken (the binary one must be strictly better). The fixture makes both
// searches find the same row split {0, 1} | {2, 3}: column 0 is continuous (codes 0..3), column 1
// is two-valued (-1, -1, 1, 1, split at 0). Under variance the target 0, 0, 1, 1 gives both a gain
// of 1; under absolute deviation the target 0, 0, 31, 31 puts the rows in target bins 0 and 31 of
// the 32-bin histogram, so the continuous gain (in bins) and the binary gain (in target units)
// are both 62. Both splits route the rows alike, so only the node's record shows the choice.
namespace {

struct TieCase {
  const char* name;
  int criterion;
  double high;  ///< target of rows 2 and 3 (rows 0 and 1 have 0)
  double gain;  ///< gain of both candidates
};

void PrintTo(const TieCase& tc, std::ostream* os) { *os << tc.name; }

class TreeTie : public ::testing::TestWithParam<TieCase> {};

}  // namespace

TEST_P(TreeTie, EqualGainGoesToTheContinuousCandidate) {
  const TieCase& tc = GetParam();
  Eigen::MatrixXd Z(4, 2);
  Z << 0, -1,  //
      1, -1,   //
      2, 1,    //
      3, 1;
  CodeMatrix codes(4, 1);
  codes << 0, 1, 2, 3;
  const Eigen::VectorXd target = vec({0, 0, tc.high, tc.high});
  const QUARNConfig cfg = manual(2, 1, 10, 4, tc.criterion);
  PartitionTree t;
  const Eigen::VectorXi ids = t.build(Z, codes, FeatureLayout({0}, {1}), target, cfg);

  // The fixture really is a tie: both searches score the root's rows with the same gain.
  const std::vector<int> rows{0, 1, 2, 3};
  const SplitCandidate cont = find_continuous_split(rows, quarn_test::continuous_columns(codes, {0}, t.edges), target,
                                                    4, 1, cfg);
  const SplitCandidate bin = find_binary_split(rows, Z, FeatureLayout({}, {1}), target, cfg);
  ASSERT_TRUE(cont.valid && bin.valid);
  EXPECT_EQ(cont.gain, tc.gain);
  EXPECT_EQ(bin.gain, tc.gain);

  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].feature, 0);
  EXPECT_FALSE(t.nodes[0].binary_split);
  EXPECT_EQ(t.nodes[0].threshold, 1.5);  // halfway between the values of codes 1 and 2
  EXPECT_EQ(std::vector<int>(ids.data(), ids.data() + 4), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(t.feature_importances, (std::vector<double>{1.0, 0.0}));
}

INSTANTIATE_TEST_SUITE_P(Criteria, TreeTie,
                         ::testing::Values(TieCase{"variance", 0, 1.0, 1.0},
                                           TieCase{"abs_deviation", 1, 31.0, 62.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FeatureLayout, EveryColumnHasOneKindAndItsPlaceAmongThem) {
  // Positions follow the lists' order (the order of the codes' columns), not the column indices.
  const FeatureLayout layout({3, 0}, {2});
  EXPECT_EQ(layout.width(), 4);
  EXPECT_EQ(layout.kind(3), FeatureKind::Continuous);
  EXPECT_EQ(layout.position(3), 0);
  EXPECT_EQ(layout.position(0), 1);
  EXPECT_EQ(layout.kind(2), FeatureKind::TwoValued);
  EXPECT_EQ(layout.position(2), 0);
  EXPECT_FALSE(layout.has(1));
  EXPECT_FALSE(layout.has(4));
  EXPECT_EQ(FeatureLayout::from_two_valued({false, true, false}), FeatureLayout({0, 2}, {1}));
  expect_throw_msg<std::invalid_argument>([] { FeatureLayout({0, -1}, {}); }, "feature index out of range");
  expect_throw_msg<std::invalid_argument>([] { FeatureLayout({0, 1}, {1}); }, "a column can have only one kind");
}

TEST(PartitionTreeRows, RowCountsBeyondInt32AreRefused) {
  // Zero-column code and flag matrices declare the rows without storing any element.
  for (const Eigen::Index rows : {Eigen::Index{1} << 31, (Eigen::Index{1} << 32) + 2}) {
    const CodeMatrix none(rows, 0);
    const FeatureLayout layout;
    const std::vector<Eigen::VectorXd> edges;
    const Eigen::VectorXd target;
    const QUARNConfig config;
    GrowInputs inputs;
    inputs.n_rows = rows;
    inputs.n_features = 1;
    inputs.features = CodedFeatures{&layout, &none, &edges, &none};
    inputs.target = &target;
    inputs.config = &config;
    PartitionTree tree;
    expect_throw_msg<std::invalid_argument>([&] { tree.build(inputs); }, "X has too many rows (at most 2147483647)");
    EXPECT_FALSE(tree.fitted);
  }
}
