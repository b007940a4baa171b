// The fast split search (SplitSearch::Subtraction: gain histograms without sums of squares, the
// larger child derived from its parent) against the reference (SplitSearch::Rows), on a table of
// configurations: both criteria, weights with zeros, missing entries, two-valued features, bin
// counts, categorical columns (few levels, many, more than keep a code), shallow and deep trees,
// one and two threads.
//
// The fast gains equal the reference's up to rounding, so the two grow the same tree unless two
// candidates of some node lie within rounding of each other. Where the trees differ, the test finds
// the first differing node (in creation order, so every node before it, and therefore its rows, are
// the same), scores every candidate of its rows with the reference (score_every_split) and requires
// the fast search's choice to be within 1e-9 of the reference's best gain, relative to it (or, where
// the gains are no larger than the rounding of the node's sums, within that rounding). Such near
// ties are counted and printed with the reference's best and runner-up gains, never hidden. The
// fast search on two threads must give the one-thread tree bit for bit, and the histogram search
// without subtraction the reference's. Cases with a row sample grow every tree on the sampled rows
// alone: that tree must be the one the reference grows with the other rows at weight 0, and the
// rows left out must reach the leaves prediction routes them to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "parallel/thread_pool.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/split_search.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/tree_predictor.hpp"
#include "split_mix_data.hpp"

namespace {

using quarn::PartitionTree;
using quarn::SplitSearch;
using quarn::TreeNode;

/// One configuration of the table.
struct Case {
  const char* name;     ///< test name suffix
  int criterion;        ///< SplitCriterion value
  bool weighted;        ///< sample weights in [0.25, 3], about one row in eight of weight 0
  bool missing;         ///< about 6 % of the entries of three columns missing
  int n_cont;           ///< continuous columns
  int n_binary;         ///< two-valued columns
  int n_rows;           ///< training rows
  int n_partitions;     ///< leaf budget
  int min_leaf;         ///< minimum leaf
  int max_depth;        ///< depth limit
  int n_bins;           ///< bins per continuous column
  int threads;          ///< pool size of the fast search (1: no pool)
  bool integer_target;  ///< target in {0, 1, 2, 3}: many exactly equal sums
  bool vouched;         ///< the prepared data's checks are handed to the grower
  double sample = 0.0;  ///< > 0: the trees are grown on about this share of the rows, drawn at random
  int n_cat = 0;        ///< categorical columns (after the others), each with an effect per level
  int n_levels = 0;     ///< levels of each, level l drawn about as often as (n_levels - l) (rare levels pooled)
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

/// The data of a case, prepared as a fit prepares it, and the tree target.
struct Data {
  std::shared_ptr<const quarn::PreparedData> prepared;
  Eigen::VectorXd target;
  Eigen::VectorXd weight;
  quarn::QUARNConfig config;
  std::vector<std::int32_t> rows;  ///< the sampled rows (ascending) when the case has a sample
};

Data make_data(const Case& c) {
  quarn_test::DataRng rng(0x5eedULL + static_cast<std::uint64_t>(c.n_rows) * 31 + c.n_cont * 7 + c.n_binary);
  const int d = c.n_cont + c.n_binary;
  Eigen::MatrixXd X(c.n_rows, d + c.n_cat);
  std::vector<std::vector<double>> effect(static_cast<std::size_t>(c.n_cat));
  for (auto& e : effect) {
    for (int l = 0; l < c.n_levels; ++l) e.push_back(c.integer_target ? std::floor(3.0 * rng.uniform()) : rng.normal());
  }
  Eigen::VectorXd y(c.n_rows);
  for (int i = 0; i < c.n_rows; ++i) {
    for (int j = 0; j < c.n_cont; ++j) X(i, j) = rng.normal() * (1.0 + j) + (j == 1 ? 0.3 * X(i, 0) : 0.0);
    for (int j = c.n_cont; j < d; ++j) X(i, j) = rng.uniform() < 0.35 ? 1.0 : 0.0;
    double v = 0.5 * rng.normal();
    if (c.n_cont > 0) v += std::sin(X(i, 0));
    if (c.n_cont > 2) v += 0.4 * X(i, 1) * X(i, 2);
    if (c.n_binary > 0) v += 0.7 * X(i, c.n_cont);
    for (int k = 0; k < c.n_cat; ++k) {
      // Low levels frequent, high ones rare: the square of a uniform draw.
      const double u = rng.uniform();
      const int level = std::min(c.n_levels - 1, static_cast<int>(c.n_levels * u * u));
      X(i, d + k) = level;
      v += 0.8 * effect[static_cast<std::size_t>(k)][static_cast<std::size_t>(level)];
    }
    y[i] = c.integer_target ? std::floor(std::min(3.0, std::max(0.0, 1.5 + v))) : v;
  }
  if (c.missing) {
    for (int i = 0; i < c.n_rows; ++i) {
      for (const int j : {0, std::min(2, d - 1), d - 1}) {
        if (j >= 0 && j < d && rng.uniform() < 0.06) X(i, j) = std::numeric_limits<double>::quiet_NaN();
      }
      if (c.n_cat > 0 && rng.uniform() < 0.06) X(i, d) = std::numeric_limits<double>::quiet_NaN();
    }
  }
  std::vector<std::int32_t> categorical;
  for (int k = 0; k < c.n_cat; ++k) categorical.push_back(d + k);
  Data data;
  data.config.auto_tune = false;
  data.config.n_partitions = c.n_partitions;
  data.config.min_samples_leaf = c.min_leaf;
  data.config.max_depth = c.max_depth;
  data.config.n_bins = c.n_bins;
  data.config.split_criterion = c.criterion;
  if (c.weighted) {
    data.weight.resize(c.n_rows);
    for (int i = 0; i < c.n_rows; ++i) data.weight[i] = rng.uniform() < 0.125 ? 0.0 : 0.25 + 2.75 * rng.uniform();
  }
  data.prepared = quarn::prepare_training_data(X, data.config, quarn::KeptRows::Whitened, nullptr,
                                               c.weighted ? &data.weight : nullptr, SplitSearch::Rows, categorical);
  data.target = y;
  for (int i = 0; c.sample > 0.0 && i < c.n_rows; ++i) {
    if (rng.uniform() < c.sample) data.rows.push_back(i);
  }
  return data;
}

/// A tree grown on the case's data with `search`, on `pool` (or none), and its partition ids.
struct Grown {
  PartitionTree tree;
  Eigen::VectorXi ids;
};

Grown grow(const Case& c, const Data& data, SplitSearch search, quarn::ThreadPool* pool) {
  const quarn::PreparedData& p = *data.prepared;
  quarn::GrowFacts facts;
  facts.codes_have_missing = p.codes_have_missing;
  facts.every_weight_positive = p.every_weight_positive;
  Grown g;
  quarn::GrowInputs inputs = p.grow_inputs(data.target, data.config);
  inputs.pool = pool;
  inputs.sample_weight = c.weighted ? &data.weight : nullptr;
  inputs.search = search;
  inputs.facts = c.vouched ? &facts : nullptr;
  inputs.rows = c.sample > 0.0 ? &data.rows : nullptr;
  g.ids = g.tree.build(inputs);
  return g;
}

bool same_node(const TreeNode& a, const TreeNode& b) {
  return a.feature == b.feature && std::memcmp(&a.threshold, &b.threshold, sizeof(double)) == 0 &&
         a.binary_split == b.binary_split && a.missing_left == b.missing_left && a.left == b.left &&
         a.right == b.right && a.is_leaf == b.is_leaf && a.partition_id == b.partition_id &&
         a.categorical_split == b.categorical_split && a.left_levels == b.left_levels &&
         a.right_levels == b.right_levels;
}

/// Index of the first node (creation order) where the trees differ, or -1.
int first_difference(const PartitionTree& a, const PartitionTree& b) {
  const std::size_t n = std::min(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_node(a.nodes[i], b.nodes[i])) return static_cast<int>(i);
  }
  return a.nodes.size() == b.nodes.size() ? -1 : static_cast<int>(n);
}

/// The training rows that reach node `target` of `nodes`, routed by their whitened values as the
/// tree routes them (for training rows the same sides as their codes).
std::vector<int> rows_at(const std::vector<TreeNode>& nodes, const Eigen::MatrixXd& Z, int target) {
  std::vector<int> rows;
  for (Eigen::Index r = 0; r < Z.rows(); ++r) {
    int at = 0;
    while (at != target && !nodes[static_cast<std::size_t>(at)].is_leaf) {
      const TreeNode& node = nodes[static_cast<std::size_t>(at)];
      const double v = Z(r, node.feature);
      const bool left = node.categorical_split ? quarn::categorical_goes_left(node, v)
                                               : v <= node.threshold || (node.missing_left && std::isnan(v));
      at = left ? node.left : node.right;
    }
    if (at == target) rows.push_back(static_cast<int>(r));
  }
  return rows;
}

/// True when the categorical candidate `split` sends the levels of `p`'s coding where `node` does.
bool same_level_sets(const quarn::PreparedData& p, const quarn::SplitCandidate& split, const TreeNode& node) {
  std::vector<std::uint64_t> left, right;
  const auto pos = static_cast<std::size_t>(p.features.position(split.feature));
  quarn::level_sets(p.level_coding[pos], split.left_codes, split.right_codes, left, right);
  return left == node.left_levels && right == node.right_levels;
}

/// Reference gain of the candidate `node` was split by (-infinity for a leaf): the candidate of its
/// feature and threshold (or level sets) whose missing rows go where the node sends them, or, when
/// the node held no missing row (the node then stores the larger child's side), the one candidate
/// of that threshold.
double reference_gain_of(const std::vector<quarn::ScoredSplit>& scored, const TreeNode& node,
                         const quarn::PreparedData& p) {
  double with_side = -std::numeric_limits<double>::infinity();
  double any_side = -std::numeric_limits<double>::infinity();
  bool side_scored = false;
  for (const auto& s : scored) {
    if (node.is_leaf || s.split.feature != node.feature || s.split.binary_split != node.binary_split) continue;
    if (s.split.categorical_split != node.categorical_split) continue;
    if (node.categorical_split && !same_level_sets(p, s.split, node)) continue;
    if (!node.binary_split && !node.categorical_split && s.split.threshold != node.threshold) continue;
    any_side = std::max(any_side, s.split.gain);
    if (s.split.missing_left == node.missing_left) {
      with_side = std::max(with_side, s.split.gain);
      side_scored = true;
    }
  }
  return side_scored ? with_side : any_side;
}

/// Cases, identical trees and near ties of the whole table, printed once at the end.
struct Tally {
  int cases = 0;
  int identical = 0;
  int near_ties = 0;
  ~Tally() {
    std::printf("[ fast split search ] %d cases: %d grew the reference's tree, %d differed at a near tie\n", cases,
                identical, near_ties);
  }
};
Tally tally;

class FastSplitSearch : public ::testing::TestWithParam<Case> {};

TEST_P(FastSplitSearch, GrowsTheReferenceTreeUpToNearTies) {
  const Case& c = GetParam();
  const Data data = make_data(c);
  std::unique_ptr<quarn::ThreadPool> pool;
  if (c.threads > 1) pool = std::make_unique<quarn::ThreadPool>(c.threads);
  const Grown ref = grow(c, data, SplitSearch::Rows, nullptr);
  const Grown fast = grow(c, data, SplitSearch::Subtraction, pool.get());
  ASSERT_GE(ref.tree.n_leaves, 2) << "the case grows no tree worth comparing";
  if (c.n_cat > 0) {
    EXPECT_TRUE(std::any_of(ref.tree.nodes.begin(), ref.tree.nodes.end(),
                            [](const TreeNode& n) { return n.categorical_split; }))
        << "the case splits no categorical column";
  }
  ++tally.cases;
  const int at = first_difference(ref.tree, fast.tree);
  if (at < 0) {
    ++tally.identical;
    EXPECT_EQ(ref.ids, fast.ids);
    return;
  }
  // Every node before `at` is the same, so node `at` holds the same rows in both trees.
  ASSERT_LT(static_cast<std::size_t>(at), ref.tree.nodes.size());
  ASSERT_LT(static_cast<std::size_t>(at), fast.tree.nodes.size());
  const quarn::PreparedData& p = *data.prepared;
  std::vector<int> rows = rows_at(ref.tree.nodes, p.X_z, at);
  if (c.sample > 0.0) {
    // The node's training rows are its sampled rows.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](int r) { return !std::binary_search(data.rows.begin(), data.rows.end(), r); }),
               rows.end());
  }
  const std::vector<quarn::ScoredSplit> scored =
      quarn::score_every_split(rows, p.coded(), data.target, data.config.n_bins, data.config.min_samples_leaf,
                               data.config, c.weighted ? &data.weight : nullptr);
  ASSERT_FALSE(scored.empty()) << "node " << at << " differs but the reference scores no candidate";
  // The reference's best (the first of the largest gains) and its best other partition of the rows.
  const quarn::ScoredSplit* best = &scored.front();
  for (const auto& s : scored) {
    if (s.split.gain > best->split.gain) best = &s;
  }
  const auto same_partition = [&](const quarn::ScoredSplit& s) {
    return s.split.feature == best->split.feature && s.split.binary_split == best->split.binary_split &&
           s.split.missing_left == best->split.missing_left && s.n_left == best->n_left;
  };
  double runner_up = -std::numeric_limits<double>::infinity();
  for (const auto& s : scored) {
    if (!same_partition(s)) runner_up = std::max(runner_up, s.split.gain);
  }
  // The reference gain of the fast search's choice (none: it made a leaf where the reference split).
  const TreeNode& chosen = fast.tree.nodes[static_cast<std::size_t>(at)];
  const double chosen_gain = reference_gain_of(scored, chosen, p);
  // Within 1e-9 of the best gain, relative to it; gains are sums of terms of the node's sum of
  // squares, so they are known only to a few units in the last place of that sum (a node whose
  // target is constant has exact gains 0 that round to 1e-14): below that floor every gain is 0.
  double sumsq = 0.0;
  for (const int r : rows) sumsq += (c.weighted ? data.weight[r] : 1.0) * data.target[r] * data.target[r];
  const double floor = 64.0 * std::numeric_limits<double>::epsilon() * sumsq;
  const double tolerance = 1e-9 * std::abs(best->split.gain) + floor;
  std::printf("[ near tie ] %s: node %d (%zu rows): reference best %.17g, runner-up %.17g, fast choice %.17g "
              "(gap %.3g; 1e-9 relative %.3g, rounding floor %.3g)\n",
              c.name, at, rows.size(), best->split.gain, runner_up, chosen_gain, best->split.gain - chosen_gain,
              1e-9 * std::abs(best->split.gain), floor);
  EXPECT_LE(best->split.gain - runner_up, tolerance) << "the reference's best is no near tie";
  EXPECT_LE(best->split.gain - chosen_gain, tolerance) << "the fast search chose a clearly worse split";
  if (!HasFailure()) ++tally.near_ties;
}

TEST_P(FastSplitSearch, HistogramsGiveTheReferenceBits) {
  // The node histograms without subtraction sum every slot from the node's rows in row order, as
  // the reference does: the same tree, ids and gains, on one thread and on two.
  const Case& c = GetParam();
  const Data data = make_data(c);
  quarn::ThreadPool pool(2);
  const Grown ref = grow(c, data, SplitSearch::Rows, nullptr);
  for (quarn::ThreadPool* p : {static_cast<quarn::ThreadPool*>(nullptr), &pool}) {
    const Grown hist = grow(c, data, SplitSearch::Histograms, p);
    EXPECT_EQ(first_difference(ref.tree, hist.tree), -1);
    EXPECT_EQ(ref.ids, hist.ids);
    EXPECT_EQ(ref.tree.feature_importances, hist.tree.feature_importances);
  }
}

TEST_P(FastSplitSearch, GivesTheSameBitsOnOneAndTwoThreads) {
  const Case& c = GetParam();
  const Data data = make_data(c);
  quarn::ThreadPool pool(2);
  const Grown one = grow(c, data, SplitSearch::Subtraction, nullptr);
  const Grown two = grow(c, data, SplitSearch::Subtraction, &pool);
  EXPECT_EQ(first_difference(one.tree, two.tree), -1);
  EXPECT_EQ(one.ids, two.ids);
  EXPECT_EQ(one.tree.feature_importances, two.tree.feature_importances);
}

/// The cases with a row sample, which the tests below take on top of the table's.
class RowSampleSearch : public ::testing::TestWithParam<Case> {};

TEST_P(RowSampleSearch, GrowsTheTreeOfWeightsThatLeaveTheOtherRowsOut) {
  // The reference from the sampled rows against the reference from every row with the others at
  // weight 0 (which take no part in a statistic or a size): the same splits and the same ids of
  // the sampled rows, bit for bit. Only the side missing values take may differ where a split met
  // none among the sampled rows: it is then the larger child's, counted over the rows each tree
  // holds (the sampled rows; every row, weight 0 or not).
  const Case& c = GetParam();
  const Data data = make_data(c);
  const Grown sampled = grow(c, data, SplitSearch::Rows, nullptr);
  Case weighted_case = c;
  weighted_case.sample = 0.0;
  weighted_case.weighted = true;
  weighted_case.vouched = false;  // the prepared data's facts do not know of the new zeros
  Data weighted = data;
  weighted.weight = Eigen::VectorXd::Zero(c.n_rows);
  for (const std::int32_t r : data.rows) weighted.weight[r] = c.weighted ? data.weight[r] : 1.0;
  const Grown zeroed = grow(weighted_case, weighted, SplitSearch::Rows, nullptr);
  ASSERT_GE(sampled.tree.n_leaves, 2);
  ASSERT_EQ(sampled.tree.nodes.size(), zeroed.tree.nodes.size());
  for (std::size_t k = 0; k < sampled.tree.nodes.size(); ++k) {
    TreeNode a = sampled.tree.nodes[k];
    const TreeNode& b = zeroed.tree.nodes[k];
    a.missing_left = b.missing_left;
    EXPECT_TRUE(same_node(a, b)) << "node " << k;
  }
  for (const std::int32_t r : data.rows) ASSERT_EQ(sampled.ids[r], zeroed.ids[r]) << "row " << r;
  EXPECT_EQ(sampled.tree.feature_importances, zeroed.tree.feature_importances);
}

TEST_P(RowSampleSearch, RowsLeftOutReachTheLeavesPredictionRoutesThemTo) {
  const Case& c = GetParam();
  const Data data = make_data(c);
  quarn::ThreadPool pool(2);
  for (const SplitSearch search : {SplitSearch::Rows, SplitSearch::Subtraction}) {
    for (quarn::ThreadPool* p : {static_cast<quarn::ThreadPool*>(nullptr), &pool}) {
      const Grown g = grow(c, data, search, p);
      EXPECT_EQ(g.ids, quarn::route_rows(g.tree.nodes, data.prepared->X_z));
    }
  }
}

// name, criterion, weighted, missing, n_cont, n_binary, n_rows, n_partitions, min_leaf, max_depth,
// n_bins, threads, integer_target, vouched, sample
INSTANTIATE_TEST_SUITE_P(
    Table, FastSplitSearch,
    ::testing::Values(Case{"variance_shallow", 0, false, false, 6, 0, 3000, 8, 40, 3, 32, 1, false, true},
                      Case{"variance_deep", 0, false, false, 6, 2, 3000, 400, 2, 14, 32, 2, false, true},
                      Case{"variance_weights_with_zeros", 0, true, false, 5, 2, 2500, 60, 8, 10, 32, 1, false, true},
                      Case{"variance_missing", 0, false, true, 5, 2, 2500, 60, 8, 10, 32, 2, false, false},
                      Case{"variance_missing_weights_deep", 0, true, true, 4, 3, 2500, 300, 2, 14, 16, 1, false,
                           false},
                      Case{"variance_two_valued_only", 0, false, true, 0, 5, 1500, 20, 5, 6, 32, 2, false, true},
                      Case{"variance_two_bins", 0, true, false, 4, 1, 1500, 30, 5, 8, 2, 1, false, false},
                      Case{"variance_255_bins_missing", 0, false, true, 3, 1, 4000, 40, 10, 8, 255, 2, false, true},
                      Case{"variance_256_bins_missing", 0, true, true, 3, 1, 4000, 40, 10, 8, 256, 1, false, true},
                      Case{"variance_integer_target", 0, false, false, 4, 2, 2000, 80, 3, 12, 8, 1, true, true},
                      Case{"variance_integer_target_weights", 0, true, true, 4, 2, 2000, 80, 3, 12, 8, 2, true,
                           false},
                      Case{"variance_large_nodes_on_the_pool", 0, true, true, 8, 2, 40000, 40, 50, 10, 32, 2,
                           false, true},
                      Case{"absdev_shallow", 1, false, false, 5, 1, 1500, 10, 20, 4, 32, 2, false, true},
                      Case{"absdev_missing_weights", 1, true, true, 4, 2, 1500, 40, 5, 8, 32, 1, false, false},
                      Case{"categorical", 0, false, false, 3, 1, 3000, 40, 10, 8, 32, 1, false, true, 0.0, 2, 12},
                      Case{"categorical_missing_weights", 0, true, true, 3, 1, 3000, 60, 5, 10, 32, 2, false, false,
                           0.0, 2, 40},
                      Case{"categorical_pooled_levels", 0, false, true, 2, 0, 6000, 60, 5, 10, 32, 2, false, true,
                           0.0, 1, 400},
                      Case{"categorical_only_integer_target", 0, true, false, 0, 0, 2000, 30, 3, 8, 32, 1, true,
                           true, 0.0, 3, 8},
                      Case{"categorical_large_nodes_on_the_pool", 0, true, true, 4, 1, 40000, 40, 50, 10, 32, 2,
                           false, true, 0.0, 2, 30},
                      Case{"absdev_categorical", 1, true, true, 2, 1, 1500, 30, 5, 8, 32, 2, false, false, 0.0, 2,
                           15}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

const Case kSampleCases[] = {
    Case{"variance_sample", 0, false, false, 6, 2, 3000, 60, 5, 10, 32, 1, false, true, 0.4},
    Case{"variance_sample_missing_weights", 0, true, true, 5, 2, 2500, 60, 8, 10, 32, 2, false, false, 0.6},
    Case{"variance_sample_255_bins_missing", 0, false, true, 3, 1, 4000, 40, 10, 8, 255, 2, false, true, 0.5},
    Case{"variance_sample_large_nodes_on_the_pool", 0, true, true, 8, 2, 60000, 40, 50, 10, 32, 2, false, true, 0.5},
    Case{"absdev_sample_missing", 1, false, true, 4, 2, 1500, 30, 5, 8, 32, 1, false, false, 0.5},
    Case{"categorical_sample_missing_weights", 0, true, true, 3, 1, 3000, 60, 5, 10, 32, 2, false, false, 0.5, 2,
         25}};

INSTANTIATE_TEST_SUITE_P(Sampled, FastSplitSearch, ::testing::ValuesIn(kSampleCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Sampled, RowSampleSearch, ::testing::ValuesIn(kSampleCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FastSplitSearch, RefusesCodesTheReferenceRefuses) {
  // A code above n_bins that is not the missing code: both searches refuse it with one message.
  quarn::CodeMatrix codes(4, 1);
  codes << 0, 1, 7, 1;
  quarn::CodeMatrix flags(4, 0);
  const std::vector<int> cont{0};
  const std::vector<int> none;
  Eigen::VectorXd target(4);
  target << 0.0, 1.0, 2.0, 3.0;
  quarn::QUARNConfig config;
  config.auto_tune = false;
  config.n_partitions = 4;
  config.min_samples_leaf = 1;
  config.n_bins = 4;
  std::vector<Eigen::VectorXd> edges{Eigen::VectorXd::LinSpaced(6, 0.0, 5.0)};
  for (const SplitSearch search : {SplitSearch::Rows, SplitSearch::Subtraction}) {
    PartitionTree tree;
    try {
      const quarn::FeatureLayout layout(cont, none);
      quarn::GrowInputs inputs;
      inputs.n_rows = 4;
      inputs.n_features = 1;
      inputs.features = quarn::CodedFeatures{&layout, &codes, &edges, &flags};
      inputs.target = &target;
      inputs.config = &config;
      inputs.search = search;
      tree.build(inputs);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bin code exceeds n_bins");
    }
  }
}

}  // namespace
