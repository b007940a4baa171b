// Sample weights: the identities that pin them. Unit weights give the unweighted results bit for
// bit (split search, tree, local model, whole fit); integer weights give the statistics of
// duplicated rows; rows of weight 0 change no split and no local model; the weighted split
// statistics and initial scores against naive references; and the refused weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/local_design.hpp"
#include "boosted/local_fit.hpp"
#include "boosted/partition_groups.hpp"
#include "boosted_test_data.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/tree.hpp"
#include "persistence/model_io.hpp"

namespace {

using quarn::CodeMatrix;
using quarn::PartitionTree;
using quarn::QUARNConfig;
using quarn::SplitCandidate;
using tessal::FitOptions;
using tessal::PartitionTarget;
using tessal::RoundScores;
using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;
using tessal_test::make_features;
using tessal_test::make_labels;
using tessal_test::make_target;

// ---- Split search and tree on hand-made codes ---------------------------------------------------

/// A node's data for the split search: codes of `n_cont` continuous positions (values 0..n_codes-1),
/// flags of `n_bin` two-valued features, a continuous target and integer weights 0..3.
struct Node {
  int n_codes = 8;
  std::vector<int> cont;
  std::vector<int> bin;
  CodeMatrix codes;
  CodeMatrix flags;
  std::vector<Eigen::VectorXd> edges;
  Eigen::VectorXd target;
  Eigen::VectorXd weight;
  Eigen::MatrixXd X_z;  // the two-valued columns as whitened values (<= 0 where the flag is 1)
  std::vector<int> origin;  // with_zero_weight_rows: the original row of each row, -1 for an added one

  Node(int n, int n_cont, int n_bin, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> code(0, n_codes - 1);
    std::uniform_int_distribution<int> flag(0, 1);
    std::uniform_int_distribution<int> w(0, 3);
    std::normal_distribution<double> noise(0.0, 1.0);
    codes = CodeMatrix(n, n_cont);
    flags = CodeMatrix(n, n_bin);
    X_z = Eigen::MatrixXd::Zero(n, n_cont + n_bin);
    target.resize(n);
    weight.resize(n);
    for (int c = 0; c < n_cont; ++c) cont.push_back(c);
    for (int k = 0; k < n_bin; ++k) bin.push_back(n_cont + k);
    for (int r = 0; r < n; ++r) {
      double t = noise(rng);
      for (int c = 0; c < n_cont; ++c) {
        codes(r, c) = static_cast<std::uint8_t>(code(rng));
        t += (c == 0 && codes(r, c) > 4) ? 1.5 : 0.0;
      }
      for (int k = 0; k < n_bin; ++k) {
        flags(r, k) = static_cast<std::uint8_t>(flag(rng));
        X_z(r, n_cont + k) = flags(r, k) != 0 ? -1.0 : 1.0;
        t += (k == 0 && flags(r, k) != 0) ? 0.8 : 0.0;
      }
      target[r] = t;
      weight[r] = w(rng);
    }
    for (int c = 0; c < n_cont; ++c) {
      Eigen::VectorXd e(n_codes + 1);
      for (int b = 0; b <= n_codes; ++b) e[b] = b - 0.5;
      edges.push_back(e);
    }
  }

  /// The node with every row repeated weight[r] times (rows of weight 0 dropped), unweighted.
  Node repeated() const {
    Node out = *this;
    std::vector<int> rows;
    for (Eigen::Index r = 0; r < target.size(); ++r) {
      for (int k = 0; k < static_cast<int>(weight[r]); ++k) rows.push_back(static_cast<int>(r));
    }
    const auto m = static_cast<Eigen::Index>(rows.size());
    out.codes = CodeMatrix(m, codes.cols());
    out.flags = CodeMatrix(m, flags.cols());
    out.X_z.resize(m, X_z.cols());
    out.target.resize(m);
    out.weight = Eigen::VectorXd::Ones(m);
    for (Eigen::Index i = 0; i < m; ++i) {
      out.codes.row(i) = codes.row(rows[static_cast<std::size_t>(i)]);
      out.flags.row(i) = flags.row(rows[static_cast<std::size_t>(i)]);
      out.X_z.row(i) = X_z.row(rows[static_cast<std::size_t>(i)]);
      out.target[i] = target[rows[static_cast<std::size_t>(i)]];
    }
    return out;
  }

  /// The node with `extra` rows of weight 0 (other codes, flags and targets) between its rows.
  Node with_zero_weight_rows(int extra, unsigned seed) const {
    const Node noise(extra, static_cast<int>(cont.size()), static_cast<int>(bin.size()), seed);
    const Eigen::Index n = target.size();
    const Eigen::Index m = n + extra;
    Node out = *this;
    out.codes = CodeMatrix(m, codes.cols());
    out.flags = CodeMatrix(m, flags.cols());
    out.X_z.resize(m, X_z.cols());
    out.target.resize(m);
    out.weight.resize(m);
    out.origin.assign(static_cast<std::size_t>(m), -1);
    Eigen::Index i = 0, j = 0;
    for (Eigen::Index r = 0; r < m; ++r) {
      const bool zero = j < extra && (r % 3 == 1 || i == n);  // every third row, then the rest
      const Node& src = zero ? noise : *this;
      const Eigen::Index s = zero ? j++ : i++;
      out.codes.row(r) = src.codes.row(s);
      out.flags.row(r) = src.flags.row(s);
      out.X_z.row(r) = src.X_z.row(s);
      out.target[r] = zero ? 10.0 * src.target[s] : src.target[s];
      out.weight[r] = zero ? 0.0 : weight[s];
      if (!zero) out.origin[static_cast<std::size_t>(r)] = static_cast<int>(s);
    }
    return out;
  }

  std::vector<int> rows() const {
    std::vector<int> r(static_cast<std::size_t>(target.size()));
    std::iota(r.begin(), r.end(), 0);
    return r;
  }

  SplitCandidate continuous(int criterion, int min_leaf, const Eigen::VectorXd* w) const {
    QUARNConfig cfg;
    cfg.split_criterion = criterion;
    const quarn::FeatureLayout layout(cont, bin);
    return quarn::find_continuous_split(rows(), {&layout, &codes, &edges, &flags}, target, n_codes, min_leaf, cfg,
                                        nullptr, w);
  }
  SplitCandidate binary(int criterion, const Eigen::VectorXd* w) const {
    QUARNConfig cfg;
    cfg.split_criterion = criterion;
    const quarn::FeatureLayout layout(cont, bin);
    return quarn::find_binary_split_by_flags(rows(), {&layout, &codes, &edges, &flags}, target, cfg, w);
  }
  SplitCandidate binary_from_values(int criterion, const Eigen::VectorXd* w) const {
    QUARNConfig cfg;
    cfg.split_criterion = criterion;
    return quarn::find_binary_split(rows(), X_z, quarn::FeatureLayout(cont, bin), target, cfg, w);
  }
};

void expect_same_candidate(const SplitCandidate& a, const SplitCandidate& b) {
  EXPECT_EQ(a.valid, b.valid);
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.bin, b.bin);
  EXPECT_EQ(a.binary_split, b.binary_split);
  EXPECT_EQ(a.threshold, b.threshold);
}

class WeightedSplitSearch : public ::testing::TestWithParam<int> {};  // the split criterion

TEST_P(WeightedSplitSearch, UnitWeightsGiveTheUnweightedSearchBitForBit) {
  const int crit = GetParam();
  const Node node(300, 3, 2, 11);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(300);
  for (const int min_leaf : {1, 40}) {
    const SplitCandidate plain = node.continuous(crit, min_leaf, nullptr);
    const SplitCandidate unit = node.continuous(crit, min_leaf, &ones);
    expect_same_candidate(plain, unit);
    EXPECT_EQ(plain.gain, unit.gain);
  }
  const SplitCandidate plain = node.binary(crit, nullptr);
  const SplitCandidate unit = node.binary(crit, &ones);
  expect_same_candidate(plain, unit);
  EXPECT_EQ(plain.gain, unit.gain);
  EXPECT_EQ(node.binary_from_values(crit, &ones).gain, plain.gain);
}

TEST_P(WeightedSplitSearch, IntegerWeightsScoreAsDuplicatedRows) {
  // Criterion 1 fills its histograms with the weights, which for integers are the duplicated
  // rows' counts exactly; criterion 0 sums w t where the duplicates add t w times, equal to
  // rounding. The minimum leaf counts rows, so it is 1 here (a row of weight 3 is one row).
  const int crit = GetParam();
  const Node node(200, 3, 2, 12);
  const Node dup = node.repeated();
  const SplitCandidate w = node.continuous(crit, 1, &node.weight);
  const SplitCandidate d = dup.continuous(crit, 1, nullptr);
  expect_same_candidate(w, d);
  if (crit == 1) {
    EXPECT_EQ(w.gain, d.gain);
  } else {
    EXPECT_NEAR(w.gain, d.gain, 1e-9 * std::abs(d.gain));
  }
  const SplitCandidate wb = node.binary(crit, &node.weight);
  const SplitCandidate db = dup.binary(crit, nullptr);
  expect_same_candidate(wb, db);
  EXPECT_NEAR(wb.gain, db.gain, 1e-9 * std::abs(db.gain));
}

TEST_P(WeightedSplitSearch, RowsOfWeightZeroChangeNoCandidate) {
  // Rows of weight 0 with other codes, flags and much larger targets, between the node's rows:
  // neither summed nor counted, so the candidates and gains keep every bit.
  const int crit = GetParam();
  const Node node(150, 3, 2, 13);
  const Node padded = node.with_zero_weight_rows(60, 99);
  for (const int min_leaf : {1, 30}) {
    const SplitCandidate a = node.continuous(crit, min_leaf, &node.weight);
    const SplitCandidate b = padded.continuous(crit, min_leaf, &padded.weight);
    expect_same_candidate(a, b);
    EXPECT_EQ(a.gain, b.gain);
  }
  const SplitCandidate a = node.binary(crit, &node.weight);
  const SplitCandidate b = padded.binary(crit, &padded.weight);
  expect_same_candidate(a, b);
  EXPECT_EQ(a.gain, b.gain);
}

INSTANTIATE_TEST_SUITE_P(Criteria, WeightedSplitSearch, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "variance" : "abs_deviation"; });

/// Naive weighted reference of the variance criterion: every (position, boundary) scored from the
/// rows of each side directly, with two-pass weighted sums of squares about the weighted mean.
struct NaiveBest {
  int feature = -1;
  int bin = -1;
  double gain = -1.0;
};

double weighted_sse(const std::vector<double>& t, const std::vector<double>& w) {
  double sw = 0.0, swt = 0.0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    sw += w[i];
    swt += w[i] * t[i];
  }
  if (sw <= 0.0) return 0.0;
  const double mean = swt / sw;
  double s = 0.0;
  for (std::size_t i = 0; i < t.size(); ++i) s += w[i] * (t[i] - mean) * (t[i] - mean);
  return s;
}

NaiveBest naive_weighted_variance_split(const Node& node, int min_leaf) {
  NaiveBest best;
  std::vector<double> all_t, all_w;
  for (Eigen::Index r = 0; r < node.target.size(); ++r) {
    if (node.weight[r] > 0.0) {
      all_t.push_back(node.target[r]);
      all_w.push_back(node.weight[r]);
    }
  }
  const double parent = weighted_sse(all_t, all_w);
  for (std::size_t c = 0; c < node.cont.size(); ++c) {
    for (int b = 0; b + 1 < node.n_codes; ++b) {
      std::vector<double> lt, lw, rt, rw;
      for (Eigen::Index r = 0; r < node.target.size(); ++r) {
        if (!(node.weight[r] > 0.0)) continue;
        const bool left = node.codes(r, static_cast<Eigen::Index>(c)) <= b;
        (left ? lt : rt).push_back(node.target[r]);
        (left ? lw : rw).push_back(node.weight[r]);
      }
      if (static_cast<int>(lt.size()) < min_leaf || static_cast<int>(rt.size()) < min_leaf) continue;
      const double gain = parent - weighted_sse(lt, lw) - weighted_sse(rt, rw);
      if (gain > best.gain + 1e-9) best = {static_cast<int>(c), b, gain};
    }
  }
  return best;
}

TEST(WeightedSplitStatistics, VarianceSearchMatchesANaiveWeightedReference) {
  for (const unsigned seed : {21u, 22u, 23u}) {
    Node node(250, 4, 0, seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 2.5);
    for (Eigen::Index r = 0; r < node.weight.size(); ++r) node.weight[r] = r % 7 == 0 ? 0.0 : u(rng);
    for (const int min_leaf : {1, 60}) {
      const NaiveBest ref = naive_weighted_variance_split(node, min_leaf);
      const SplitCandidate s = node.continuous(0, min_leaf, &node.weight);
      ASSERT_TRUE(s.valid);
      EXPECT_EQ(s.feature, ref.feature) << "seed " << seed << " min_leaf " << min_leaf;
      EXPECT_EQ(s.bin, ref.bin);
      EXPECT_NEAR(s.gain, ref.gain, 1e-9 * ref.gain);
    }
  }
}

TEST(WeightedSplitStatistics, MinimumLeafCountsRowsNotWeight) {
  // Two rows of weight 100 on the left of the only boundary, eight of weight 1 on the right: a
  // minimum leaf of 3 rows refuses the split however heavy the left rows are, 2 allows it.
  CodeMatrix codes(10, 1);
  Eigen::VectorXd t(10), w(10);
  for (int r = 0; r < 10; ++r) {
    codes(r, 0) = r < 2 ? 0 : 1;
    t[r] = r < 2 ? 5.0 : 0.1 * r;
    w[r] = r < 2 ? 100.0 : 1.0;
  }
  const std::vector<int> rows{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<Eigen::VectorXd> edges{(Eigen::VectorXd(3) << -0.5, 0.5, 1.5).finished()};
  const quarn::FeatureLayout layout({0}, {});
  const quarn::CodedFeatures features{&layout, &codes, &edges, nullptr};
  for (const int crit : {0, 1}) {
    QUARNConfig cfg;
    cfg.split_criterion = crit;
    EXPECT_FALSE(quarn::find_continuous_split(rows, features, t, 2, 3, cfg, nullptr, &w).valid);
    EXPECT_TRUE(quarn::find_continuous_split(rows, features, t, 2, 2, cfg, nullptr, &w).valid);
  }
}

/// A whole tree from the node's codes and flags, weighted or not.
Eigen::VectorXi grow_tree(const Node& node, int criterion, int budget, int min_leaf, const Eigen::VectorXd* w,
                          PartitionTree& tree) {
  QUARNConfig cfg;
  cfg.split_criterion = criterion;
  cfg.auto_tune = false;
  cfg.n_partitions = budget;
  cfg.min_samples_leaf = min_leaf;
  cfg.n_bins = node.n_codes;
  const int d = static_cast<int>(node.cont.size() + node.bin.size());
  const quarn::FeatureLayout layout(node.cont, node.bin);
  quarn::GrowInputs inputs;
  inputs.n_rows = node.target.size();
  inputs.n_features = d;
  inputs.features = quarn::CodedFeatures{&layout, &node.codes, &node.edges, &node.flags};
  inputs.target = &node.target;
  inputs.config = &cfg;
  inputs.sample_weight = w;
  return tree.build(inputs);
}

bool same_nodes(const PartitionTree& a, const PartitionTree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const auto& x = a.nodes[i];
    const auto& y = b.nodes[i];
    if (x.feature != y.feature || x.threshold != y.threshold || x.left != y.left || x.right != y.right ||
        x.is_leaf != y.is_leaf || x.partition_id != y.partition_id || x.binary_split != y.binary_split) {
      return false;
    }
  }
  return true;
}

TEST_P(WeightedSplitSearch, TreeOfUnitWeightsIsTheUnweightedTreeAndZeroWeightRowsJustFollow) {
  const int crit = GetParam();
  const Node node(400, 3, 2, 31);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(400);
  PartitionTree plain, unit;
  const Eigen::VectorXi ids_plain = grow_tree(node, crit, 12, 20, nullptr, plain);
  const Eigen::VectorXi ids_unit = grow_tree(node, crit, 12, 20, &ones, unit);
  EXPECT_TRUE(same_nodes(plain, unit));
  EXPECT_EQ(ids_plain, ids_unit);
  EXPECT_EQ(plain.feature_importances, unit.feature_importances);

  // Rows of weight 0 added: the same tree, the original rows in the same partitions, and the
  // added rows routed like any row with their codes.
  const Node padded = node.with_zero_weight_rows(100, 7);
  PartitionTree weighted, padded_tree;
  const Eigen::VectorXi ids_w = grow_tree(node, crit, 12, 20, &node.weight, weighted);
  const Eigen::VectorXi ids_p = grow_tree(padded, crit, 12, 20, &padded.weight, padded_tree);
  EXPECT_TRUE(same_nodes(weighted, padded_tree));
  EXPECT_EQ(weighted.feature_importances, padded_tree.feature_importances);
  for (Eigen::Index r = 0; r < padded.weight.size(); ++r) {
    const int o = padded.origin[static_cast<std::size_t>(r)];
    if (o >= 0) {
      EXPECT_EQ(ids_p[r], ids_w[o]);
    }
  }
  // The added rows are routed too: each lands in a partition (ids of a tree grown on them).
  EXPECT_GE(ids_p.minCoeff(), 0);
}

TEST(WeightedTree, RefusesWeightsOfTheWrongLengthNegativeOrNotFinite) {
  const Node node(50, 2, 1, 41);
  PartitionTree tree;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {-1.0, nan, inf}) {
    Eigen::VectorXd w = Eigen::VectorXd::Ones(50);
    w[7] = bad;
    EXPECT_THROW(grow_tree(node, 0, 4, 5, &w, tree), std::invalid_argument);
  }
  const Eigen::VectorXd short_w = Eigen::VectorXd::Ones(49);
  EXPECT_THROW(grow_tree(node, 0, 4, 5, &short_w, tree), std::invalid_argument);
  EXPECT_FALSE(tree.fitted);
}

TEST(WeightedPreparedData, BinEdgesComeFromTheRowsOfPositiveWeight) {
  // Rows of weight 0 (far outside the others) appended: the edges and the two-valued flags are
  // those of the other rows alone, whose codes therefore stay; the added rows get codes too.
  Eigen::MatrixXd X = make_features(200, 3);
  for (int i = 0; i < 200; ++i) X(i, 2) = i % 2;  // two-valued among the weighted rows
  Eigen::MatrixXd padded(260, 3);
  padded.topRows(200) = X;
  padded.bottomRows(60) = 50.0 * make_features(60, 3, 2.3);
  Eigen::VectorXd w = Eigen::VectorXd::Ones(260);
  w.tail(60).setZero();
  const Eigen::VectorXd w_head = w.head(200);
  QUARNConfig cfg;
  const auto plain = quarn::prepare_training_data(X, cfg, quarn::KeptRows::Whitened, nullptr, &w_head);
  const auto weighted = quarn::prepare_training_data(padded, cfg, quarn::KeptRows::Whitened, nullptr, &w);
  EXPECT_EQ(plain->features.continuous(), weighted->features.continuous());
  EXPECT_EQ(plain->features.two_valued(), weighted->features.two_valued());
  // Edges are compared in raw units and the codes directly.
  ASSERT_EQ(plain->binner.edges.size(), weighted->binner.edges.size());
  for (std::size_t c = 0; c < plain->binner.edges.size(); ++c) {
    const int j = plain->features.continuous()[c];
    const auto& a = plain->binner.edges[c];
    const auto& b = weighted->binner.edges[c];
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      const double raw_a = a[k] * plain->whitener->scale[static_cast<std::size_t>(j)] +
                           plain->whitener->center[static_cast<std::size_t>(j)];
      const double raw_b = b[k] * weighted->whitener->scale[static_cast<std::size_t>(j)] +
                           weighted->whitener->center[static_cast<std::size_t>(j)];
      EXPECT_NEAR(raw_a, raw_b, 1e-12);
    }
  }
  EXPECT_EQ(plain->codes, weighted->codes.topRows(200));
  EXPECT_EQ(weighted->codes.rows(), 260);
  // Positive weights everywhere: the unweighted edges, whatever their values.
  const Eigen::VectorXd positive = Eigen::VectorXd::LinSpaced(200, 0.1, 3.0);
  const auto unweighted = quarn::prepare_training_data(X, cfg, quarn::KeptRows::None);
  EXPECT_EQ(quarn::prepare_training_data(X, cfg, quarn::KeptRows::None, nullptr, &positive)->codes, unweighted->codes);
}

// ---- Boosted fits ----------------------------------------------------------------------------

/// A boosting configuration and its fit options, named for the test output.
struct FitCase {
  std::string name;
  TessalConfig config;
  FitOptions options;
};

std::ostream& operator<<(std::ostream& os, const FitCase& c) { return os << c.name; }

FitCase fit_case(std::string name, void (*set)(TessalConfig&, FitOptions&)) {
  FitCase c{std::move(name), {}, {}};
  c.config.n_rounds = 6;
  set(c.config, c.options);
  return c;
}

const std::vector<FitCase> kFitCases = {
    fit_case("defaults", [](TessalConfig&, FitOptions&) {}),
    fit_case("residual_target_sized", [](TessalConfig& c, FitOptions& o) {
      o.partition_target = PartitionTarget::Residual;
      c.y_weight = 1.0;
      c.quarn_n_partitions = 8;
      c.quarn_min_samples_leaf = 30;
    }),
    fit_case("refit_interval_lasso", [](TessalConfig& c, FitOptions&) {
      c.refit_interval = 2;
      c.base_learner = "lasso";
      c.alpha = 0.05;
    }),
    fit_case("inner_partitioners_t_feature_coop", [](TessalConfig& c, FitOptions&) {
      c.quarn_inner_rounds = 2;
      c.partition_inner_rounds = 2;
      c.use_t_feature = true;
      c.use_coop_weights = true;
    }),
    fit_case("kelm_ols_residual", [](TessalConfig& c, FitOptions& o) {
      c.quarn_model = "kelm";
      c.base_learner = "ols";
      o.partition_target = PartitionTarget::Residual;
    }),
};

/// Training data with a two-valued column, so both split searches are used.
Eigen::MatrixXd features_with_binary(int n) {
  Eigen::MatrixXd X = make_features(n, 4);
  for (int i = 0; i < n; ++i) X(i, 3) = X(i, 3) > 0.3 ? 1.0 : 0.0;
  return X;
}

class WeightedFit : public ::testing::TestWithParam<FitCase> {
 protected:
  template <class Estimator>
  std::string fit_blob(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd* w) {
    Estimator e(GetParam().config);
    e.set_fit_options(GetParam().options);
    e.set_n_threads(2);
    e.fit_boosting(X, y, tessal::RoundObserver{}, nullptr, w);
    return tessal::ModelIO::dump(e);
  }
};

TEST_P(WeightedFit, UnitWeightsGiveTheUnweightedModelBitForBit) {
  const Eigen::MatrixXd X = features_with_binary(500);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(500);
  const Eigen::VectorXd y = make_target(X);
  EXPECT_EQ(fit_blob<TessalRegressor>(X, y, nullptr), fit_blob<TessalRegressor>(X, y, &ones));
  const Eigen::VectorXd labels = make_labels(X);
  EXPECT_EQ(fit_blob<TessalClassifier>(X, labels, nullptr), fit_blob<TessalClassifier>(X, labels, &ones));
}

TEST_P(WeightedFit, WeightsChangeTheModel) {
  // Not a no-op: weights that favour one region move the fit.
  const Eigen::MatrixXd X = features_with_binary(500);
  const Eigen::VectorXd y = make_target(X);
  const Eigen::VectorXd w = (X.col(0).array() > 0.0).cast<double>() * 3.0 + 0.5;
  EXPECT_NE(fit_blob<TessalRegressor>(X, y, nullptr), fit_blob<TessalRegressor>(X, y, &w));
}

INSTANTIATE_TEST_SUITE_P(Configurations, WeightedFit, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return info.param.name; });

/// X and y with every row repeated w[i] times.
void repeat_rows(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::VectorXd& w, Eigen::MatrixXd& Xr,
                 Eigen::VectorXd& yr) {
  const auto m = static_cast<Eigen::Index>(w.sum());
  Xr.resize(m, X.cols());
  yr.resize(m);
  Eigen::Index k = 0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    for (int c = 0; c < static_cast<int>(w[i]); ++c, ++k) {
      Xr.row(k) = X.row(i);
      yr[k] = y[i];
    }
  }
}

TEST(WeightedBoosting, IntegerWeightsMatchDuplicatedRowsWhenTheTreeCannotDiffer) {
  // One partition per stage: the trees cannot differ (bins and the minimum leaf see duplicated rows
  // otherwise than weighted ones), so what remains is the weighted sums against sums over the
  // duplicates: the same up to the order of rounding, over every round.
  const Eigen::MatrixXd X = make_features(300, 3);
  Eigen::VectorXd w(300);
  for (int i = 0; i < 300; ++i) w[i] = static_cast<double>(i % 4);  // 0..3, zeros included
  Eigen::MatrixXd Xr;
  Eigen::VectorXd yr, labels_r;
  const Eigen::VectorXd y = make_target(X);
  const Eigen::VectorXd labels = make_labels(X);
  repeat_rows(X, y, w, Xr, yr);
  repeat_rows(X, labels, w, Xr, labels_r);
  TessalConfig c;
  c.n_rounds = 8;
  c.quarn_n_partitions = 1;
  c.learning_rate = 0.3;
  const Eigen::MatrixXd X_new = make_features(100, 3, 0.7);

  TessalRegressor weighted(c), repeated(c);
  weighted.fit_boosting(X, y, tessal::RoundObserver{}, nullptr, &w);
  repeated.fit(Xr, yr);
  EXPECT_NEAR(weighted.init_score(), repeated.init_score(), 1e-14);
  EXPECT_TRUE(weighted.predict(X_new).isApprox(repeated.predict(X_new), 1e-11));

  TessalClassifier weighted_clf(c), repeated_clf(c);
  weighted_clf.fit_boosting(X, labels, tessal::RoundObserver{}, nullptr, &w);
  repeated_clf.fit(Xr, labels_r);
  EXPECT_NEAR(weighted_clf.init_score(), repeated_clf.init_score(), 1e-14);
  EXPECT_TRUE(weighted_clf.predict_proba(X_new).isApprox(repeated_clf.predict_proba(X_new), 1e-11));
}

TEST(WeightedBoosting, InitialScoreIsTheWeightedMeanOrLogOdds) {
  const Eigen::VectorXd y = (Eigen::VectorXd(5) << 1.0, 0.0, 1.0, 1.0, 0.0).finished();
  const Eigen::VectorXd w = (Eigen::VectorXd(5) << 0.5, 2.0, 0.0, 1.5, 3.0).finished();
  const TessalRegressor reg;
  EXPECT_DOUBLE_EQ(reg.weighted_init_F(y, w), 2.0 / 7.0);
  const TessalClassifier clf;
  EXPECT_DOUBLE_EQ(clf.weighted_init_F(y, w), std::log((2.0 / 7.0) / (5.0 / 7.0)));
  // The clamp of the unweighted score holds: only class 1 has weight.
  const Eigen::VectorXd only_ones = (Eigen::VectorXd(5) << 1.0, 0.0, 1.0, 1.0, 0.0).finished();
  EXPECT_EQ(clf.weighted_init_F(y, only_ones), clf.init_F(Eigen::VectorXd::Ones(3)));
  // Unit weights: the unweighted value's bits, over a length that fills several packets.
  const Eigen::VectorXd long_y = make_target(make_features(1001, 3));
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(1001);
  EXPECT_EQ(reg.weighted_init_F(long_y, ones), reg.init_F(long_y));
  const Eigen::VectorXd long_labels = make_labels(make_features(1001, 3));
  EXPECT_EQ(clf.weighted_init_F(long_labels, ones), clf.init_F(long_labels));
}

TEST(WeightedBoosting, RowsOfWeightZeroLeaveTheLocalModelUnchanged) {
  // One partition holding the rows of D, and the same partition with rows of weight 0 (other
  // values, other residuals) between them: the local model keeps every bit, and the added rows
  // get its contribution too.
  const Eigen::MatrixXd D = make_features(60, 3);
  const Eigen::VectorXd r = make_target(D);
  const Eigen::MatrixXd noise = 5.0 * make_features(30, 3, 1.9);
  Eigen::MatrixXd D2(90, 3);
  Eigen::VectorXd r2(90), sw2(90);
  Eigen::Index a = 0, b = 0;
  for (Eigen::Index i = 0; i < 90; ++i) {
    if (i % 3 == 2) {
      D2.row(i) = noise.row(b);
      r2[i] = 100.0 * noise(b, 0);
      sw2[i] = 0.0;
      ++b;
    } else {
      D2.row(i) = D.row(a);
      r2[i] = r[a];
      sw2[i] = 1.0 + 0.5 * static_cast<double>(a % 3);
      ++a;
    }
  }
  Eigen::VectorXd sw(60);
  for (Eigen::Index i = 0; i < 60; ++i) sw[i] = 1.0 + 0.5 * static_cast<double>(i % 3);
  for (const char* learner : {"ridge", "lasso", "ols"}) {
    TessalConfig c;
    c.base_learner = learner;
    c.partition_inner_rounds = 2;
    c.alpha = 0.3;
    c.min_samples_partition = 60;  // exactly the rows of positive weight: zero-weight rows do not count
    const auto groups = tessal::detail::group_rows_by_id(Eigen::VectorXi::Zero(60));
    const auto groups2 = tessal::detail::group_rows_by_id(Eigen::VectorXi::Zero(90));
    Eigen::VectorXd contrib, contrib2;
    const auto solver = tessal::make_local_solver(c);
    const quarn::MatrixView D_view(D), D2_view(D2);
    const tessal::detail::GatheredInputs in{&D_view, &r, &sw, &sw};
    const tessal::detail::GatheredInputs in2{&D2_view, &r2, &sw2, &sw2};
    const tessal::RidgeModel m = tessal::detail::fit_local_model(*solver, c, in, groups, 0, &contrib);
    const tessal::RidgeModel m2 = tessal::detail::fit_local_model(*solver, c, in2, groups2, 0, &contrib2);
    ASSERT_FALSE(m.fallback) << learner;
    ASSERT_FALSE(m2.fallback) << learner;
    EXPECT_EQ(m.coef, m2.coef) << learner;
    EXPECT_EQ(m.intercept, m2.intercept) << learner;
    ASSERT_EQ(contrib2.size(), 90);
    for (Eigen::Index i = 0; i < 90; ++i) {
      EXPECT_EQ(contrib2[i], tessal::detail::local_contribution(D2, i, m2));
    }
    // One positive row fewer than min_samples_partition: a fallback, however many zero rows.
    TessalConfig strict = c;
    strict.min_samples_partition = 61;
    EXPECT_TRUE(tessal::detail::fit_local_model(*solver, strict, in2, groups2, 0).fallback);
  }
}

TEST(WeightedBoosting, WeightedPartitionMeans) {
  const Eigen::VectorXi ids = (Eigen::VectorXi(7) << 2, 0, 2, 5, 0, 2, 5).finished();
  const Eigen::VectorXd v = (Eigen::VectorXd(7) << 1.0, 4.0, 3.0, 10.0, 8.0, 5.0, 20.0).finished();
  const Eigen::VectorXd w = (Eigen::VectorXd(7) << 1.0, 0.0, 3.0, 0.0, 0.0, 0.0, 2.0).finished();
  // id 2: (1 + 9) / 4; id 0: weights all zero, the plain mean 6; id 5: only the row of weight 2.
  const Eigen::VectorXd expected = (Eigen::VectorXd(7) << 2.5, 6.0, 2.5, 20.0, 6.0, 2.5, 20.0).finished();
  EXPECT_EQ(tessal::detail::weighted_partition_means(ids, v, w), expected);
  const Eigen::VectorXd t = make_target(make_features(500, 3));
  Eigen::VectorXi many(500);
  for (int i = 0; i < 500; ++i) many[i] = (i * 7) % 13;
  EXPECT_EQ(tessal::detail::weighted_partition_means(many, t, Eigen::VectorXd::Ones(500)),
            tessal::detail::partition_means(many, t));
}

TEST(WeightedBoosting, RefusedWeightsLeaveThePreviousFit) {
  const Eigen::MatrixXd X = make_features(120, 3);
  const Eigen::VectorXd y = make_target(X);
  TessalConfig c;
  c.n_rounds = 3;
  TessalRegressor reg(c);
  reg.fit(X, y);
  const std::string before = tessal::ModelIO::dump(reg);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    Eigen::VectorXd w;
    const char* message;
  };
  std::vector<Bad> cases;
  for (const auto& [value, message] : std::vector<std::pair<double, const char*>>{
           {-0.5, "sample_weight must be non-negative"},
           {nan, "sample_weight contains NaN or infinity"},
           {inf, "sample_weight contains NaN or infinity"},
           {1e200, "sample_weight contains values of magnitude"}}) {
    Eigen::VectorXd w = Eigen::VectorXd::Ones(120);
    w[5] = value;
    cases.push_back({w, message});
  }
  cases.push_back({Eigen::VectorXd::Ones(119), "sample_weight has 119 entries but X has 120 rows"});
  cases.push_back({Eigen::VectorXd::Zero(120), "sample_weight must have a positive sum"});
  for (const Bad& bad : cases) {
    try {
      reg.fit_boosting(X, y, tessal::RoundObserver{}, nullptr, &bad.w);
      ADD_FAILURE() << "accepted: " << bad.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(tessal::ModelIO::dump(reg), before);
  }
}

TEST(WeightedBoosting, ObserverScoresAreThoseOfPrediction) {
  // The weighted fit keeps the watched fit's promise: the reported training scores are what
  // prediction gives for the training rows, rows of weight 0 included.
  const Eigen::MatrixXd X = make_features(300, 3);
  const Eigen::VectorXd y = make_target(X);
  Eigen::VectorXd w(300);
  for (int i = 0; i < 300; ++i) w[i] = static_cast<double>(i % 3);
  TessalConfig c;
  c.n_rounds = 4;
  TessalRegressor reg(c);
  Eigen::VectorXd last;
  reg.fit_boosting(X, y, [&](const RoundScores& s) { last = *s.train; return false; }, nullptr, &w);
  EXPECT_TRUE(last.isApprox(reg.predict(X), 1e-13));
}

TEST(WeightedPreparedData, WhiteningAndTargetComeFromTheRowsOfPositiveWeight) {
  // Rows of weight 0 (far outside the others) appended: the whitening, the whitened rows and the
  // synthetic target of the other rows are theirs alone, bit for bit, under every target and
  // whitening mode, so nothing grown on the target (inner partitioners among them) sees the added
  // rows. Those get target 0, the others' mean.
  const Eigen::MatrixXd X = make_features(200, 4);
  Eigen::MatrixXd padded(260, 4);
  padded.topRows(200) = X;
  padded.bottomRows(60) = 50.0 * make_features(60, 4, 2.3);
  Eigen::VectorXd w = Eigen::VectorXd::Ones(260);
  w.tail(60).setZero();
  const Eigen::VectorXd w_head = w.head(200);
  for (int target_mode : {quarn::TargetAuto, quarn::TargetA, quarn::TargetSum}) {
    for (int whitening : {0, 1}) {
      QUARNConfig cfg;
      cfg.target_mode = target_mode;
      cfg.whitening_mode = whitening;
      const auto plain = quarn::prepare_training_data(X, cfg, quarn::KeptRows::Whitened, nullptr, &w_head);
      const auto weighted = quarn::prepare_training_data(padded, cfg, quarn::KeptRows::Whitened, nullptr, &w);
      EXPECT_EQ(plain->whitener->center, weighted->whitener->center) << target_mode << " " << whitening;
      EXPECT_EQ(plain->whitener->scale, weighted->whitener->scale) << target_mode << " " << whitening;
      EXPECT_EQ(plain->X_z, weighted->X_z.topRows(200)) << target_mode << " " << whitening;
      EXPECT_EQ(plain->target, weighted->target.head(200)) << target_mode << " " << whitening;
      EXPECT_TRUE(weighted->target.tail(60).isZero(0.0)) << target_mode << " " << whitening;
    }
  }
}

}  // namespace
