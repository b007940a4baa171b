// Missing values (NaN) in X: statistics of the observed entries, the side a split learns for the
// missing rows, fills of the local models, and the format version that stores them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/binner.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner/whitener.hpp"
#include "legacy_model_writer.hpp"
#include "persistence/model_io.hpp"
#include "tests/cpp/partitioner_fixtures.hpp"

namespace {

using quarn::QUARN;
using quarn::QUARNConfig;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// X with every `stride`-th entry of column j (from row `offset`) set to NaN.
Eigen::MatrixXd with_holes(Eigen::MatrixXd X, Eigen::Index j, int stride, int offset = 0) {
  for (Eigen::Index i = offset; i < X.rows(); i += stride) X(i, j) = kNaN;
  return X;
}

/// The rows of column j of X that are observed.
Eigen::MatrixXd observed_column(const Eigen::MatrixXd& X, Eigen::Index j) {
  std::vector<double> kept;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (!std::isnan(X(i, j))) kept.push_back(X(i, j));
  }
  return Eigen::Map<const Eigen::MatrixXd>(kept.data(), static_cast<Eigen::Index>(kept.size()), 1);
}

QUARNConfig two_leaves(int criterion) {
  QUARNConfig c;
  c.auto_tune = false;
  c.n_partitions = 2;
  c.min_samples_leaf = 20;
  c.split_criterion = criterion;
  return c;
}

// ---- Statistics of the observed entries ---------------------------------------------------------

class ObservedStatistics : public ::testing::TestWithParam<quarn::WhiteningMode> {};

TEST_P(ObservedStatistics, WhitenerAndBinnerSeeOnlyTheObservedEntries) {
  // Oracle: each column fitted alone from its observed entries.
  const Eigen::MatrixXd X = with_holes(with_holes(quarn_test::random_normal(300, 3, 5), 0, 4), 2, 7, 3);
  quarn::Whitener w;
  w.fit(X, std::vector<bool>(3, false), GetParam());
  quarn::Binner b;
  b.fit(w.transform(X), 32);
  for (Eigen::Index j = 0; j < 3; ++j) {
    const Eigen::MatrixXd col = observed_column(X, j);
    quarn::Whitener one;
    one.fit(col, {false}, GetParam());
    EXPECT_EQ(w.center[static_cast<std::size_t>(j)], one.center[0]) << "column " << j;
    EXPECT_EQ(w.scale[static_cast<std::size_t>(j)], one.scale[0]) << "column " << j;
    quarn::Binner alone;
    alone.fit(observed_column(w.transform(X), j), 32);
    EXPECT_EQ(b.edges[static_cast<std::size_t>(j)], alone.edges[0]) << "column " << j;
  }
  const quarn::CodeMatrix codes = b.transform(w.transform(X));
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    EXPECT_EQ(codes(i, 0) == quarn::kMissingCode, std::isnan(X(i, 0))) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ObservedStatistics,
                         ::testing::Values(quarn::WhiteningMode::Standard, quarn::WhiteningMode::Robust));

TEST(MissingValues, ColumnWithMissingEntriesKeepsTheirCodeFreeAt256Bins) {
  const Eigen::MatrixXd X = with_holes(quarn_test::random_normal(2000, 2, 6), 0, 9);
  quarn::Binner b;
  b.fit(X, 256);
  EXPECT_LE(b.edges[0].size(), 256u);  // at most 255 bins: codes 0..254
  EXPECT_EQ(b.edges[1].size(), 257u);  // a complete column keeps all 256
}

TEST(MissingValues, InfinityIsRefusedAndNaNIsNot) {
  Eigen::MatrixXd X = quarn_test::random_normal(100, 3, 7);
  X(4, 1) = kNaN;
  QUARN q(two_leaves(0));
  EXPECT_NO_THROW(q.fit(X, std::nullopt));
  X(5, 2) = -std::numeric_limits<double>::infinity();
  quarn_test::expect_throw_msg<std::invalid_argument>([&] { q.fit(X, std::nullopt); }, "X contains infinity");
}

// ---- The side a split learns -------------------------------------------------------------------

/// (criterion, weighted, missing rows belong with the large values, two-valued feature, how node
/// statistics are found)
using SideCase = std::tuple<int, bool, bool, bool, quarn::SplitSearch>;

class LearnedSide : public ::testing::TestWithParam<SideCase> {};

TEST_P(LearnedSide, MissingRowsGoWithTheValuesTheyResemble) {
  // Target 1 where x0 is large, 0 where small; a third of the rows miss x0, all of them from the
  // side named by the case. The root must split on x0 and send the missing rows to that side,
  // at training and when routing new rows, whichever search scored the candidates: each records
  // the side the missing rows were scored on.
  const auto [criterion, weighted, missing_large, two_valued, search] = GetParam();
  const Eigen::Index n = 600;
  Eigen::MatrixXd X = quarn_test::random_normal(n, 2, 11);
  Eigen::VectorXd target(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    if (two_valued) X(i, 0) = X(i, 0) > 0.0 ? 1.0 : 0.0;
    const bool large = X(i, 0) > (two_valued ? 0.5 : 0.0);
    target[i] = large ? 1.0 : 0.0;
    if (large == missing_large && i % 3 == 0) X(i, 0) = kNaN;
  }
  const QUARNConfig config = two_leaves(criterion);
  const Eigen::VectorXd w = Eigen::VectorXd::LinSpaced(n, 0.5, 1.5);
  auto data = quarn::prepare_training_data(X, config, quarn::KeptRows::RawAndWhitened, nullptr,
                                           weighted ? &w : nullptr, search);
  QUARN q(config);
  q.fit_prepared_to_target(data, target);
  const quarn::TreeNode& root = q.tree().nodes[0];
  ASSERT_FALSE(root.is_leaf);
  ASSERT_EQ(root.feature, 0);
  const Eigen::VectorXi ids = q.partition_ids();
  const Eigen::VectorXi applied = q.apply(X);
  int large_id = -1;
  for (Eigen::Index i = 0; i < n; ++i) {
    EXPECT_EQ(ids[i], applied[i]) << "row " << i;  // training rows are routed as they were grown
    if (!std::isnan(X(i, 0)) && target[i] == 1.0) large_id = ids[i];
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(X(i, 0))) {
      EXPECT_EQ(ids[i] == large_id, missing_large) << "row " << i;
    }
  }
}

// Continuous x0 under both criteria; two-valued x0 under the variance criterion only: under the
// absolute-deviation criterion the continuous search measures dispersion in target-bin units and
// the two-valued one in target units, so a two-valued split rarely wins the comparison there. The
// node histograms and the gain histograms (with subtraction) serve the variance criterion only.
INSTANTIATE_TEST_SUITE_P(Continuous, LearnedSide,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(false), ::testing::Values(quarn::SplitSearch::Rows)));
INSTANTIATE_TEST_SUITE_P(TwoValued, LearnedSide,
                         ::testing::Combine(::testing::Values(0), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(true), ::testing::Values(quarn::SplitSearch::Rows)));
INSTANTIATE_TEST_SUITE_P(Histograms, LearnedSide,
                         ::testing::Combine(::testing::Values(0), ::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(quarn::SplitSearch::Histograms,
                                                              quarn::SplitSearch::Subtraction)));

TEST(MissingValues, MissingnessAloneCanBeTheSplit) {
  // The target is 1 exactly where x0 is missing: the best split puts every observed row on one
  // side and the missing rows on the other, whichever search scored it (each records that
  // candidate with the missing rows on the right; recorded on the left, it would send every row
  // left and leave the root unsplit).
  const Eigen::Index n = 400;
  Eigen::MatrixXd X = quarn_test::random_normal(n, 2, 12);
  Eigen::VectorXd target = Eigen::VectorXd::Zero(n);
  for (Eigen::Index i = 0; i < n; i += 4) {
    X(i, 0) = kNaN;
    target[i] = 1.0;
  }
  for (const quarn::SplitSearch search :
       {quarn::SplitSearch::Rows, quarn::SplitSearch::Histograms, quarn::SplitSearch::Subtraction}) {
    QUARN q(two_leaves(0));
    q.fit_prepared_to_target(
        quarn::prepare_training_data(X, two_leaves(0), quarn::KeptRows::RawAndWhitened, nullptr, nullptr, search),
        target);
    const quarn::TreeNode& root = q.tree().nodes[0];
    ASSERT_FALSE(root.is_leaf) << static_cast<int>(search);
    EXPECT_EQ(root.feature, 0);
    EXPECT_FALSE(root.missing_left) << static_cast<int>(search);
    const Eigen::VectorXi ids = q.partition_ids();
    for (Eigen::Index i = 0; i < n; ++i) EXPECT_EQ(ids[i] == ids[0], std::isnan(X(i, 0))) << "row " << i;
  }
}

TEST(MissingValues, NaNAtRowsOfZeroWeightChangesNoPositiveWeightRow) {
  // Oracle: the same column fully observed. Rows of weight 0 move no edge and no statistic, so
  // hiding their values leaves every row of positive weight in the same partition.
  const Eigen::Index n = 500;
  const Eigen::MatrixXd X = quarn_test::random_normal(n, 3, 13);
  const Eigen::VectorXd target = quarn_test::random_vector(n, 14);
  Eigen::VectorXd w = Eigen::VectorXd::Ones(n);
  Eigen::MatrixXd holes = X;
  for (Eigen::Index i = 0; i < n; i += 6) {
    w[i] = 0.0;
    holes(i, 1) = kNaN;
  }
  QUARNConfig config = two_leaves(0);
  config.n_partitions = 8;
  QUARN full(config);
  QUARN hidden(config);
  full.fit_prepared_to_target(quarn::prepare_training_data(X, config, quarn::KeptRows::None, nullptr, &w), target);
  hidden.fit_prepared_to_target(quarn::prepare_training_data(holes, config, quarn::KeptRows::None, nullptr, &w),
                                target);
  const Eigen::VectorXi a = full.partition_ids();
  const Eigen::VectorXi b = hidden.partition_ids();
  for (Eigen::Index i = 0; i < n; ++i) {
    if (w[i] > 0.0) {
      EXPECT_EQ(a[i], b[i]) << "row " << i;
    }
  }
}

TEST(MissingValues, SplitsWithoutMissingRowsSendThemToTheLargerChild) {
  const Eigen::MatrixXd X = quarn_test::random_normal(400, 3, 15);
  QUARNConfig config = two_leaves(0);
  config.n_partitions = 6;
  QUARN q(config);
  q.fit(X, std::nullopt);
  const Eigen::VectorXi ids = q.partition_ids();
  const auto& nodes = q.tree().nodes;
  // Rows under each node, from the leaves up (children follow their parents).
  std::vector<int> rows_in(nodes.size(), 0);
  for (std::size_t k = nodes.size(); k-- > 0;) {
    if (nodes[k].is_leaf) {
      rows_in[k] = static_cast<int>((ids.array() == nodes[k].partition_id).count());
    } else {
      rows_in[k] = rows_in[static_cast<std::size_t>(nodes[k].left)] + rows_in[static_cast<std::size_t>(nodes[k].right)];
      EXPECT_EQ(nodes[k].missing_left,
                rows_in[static_cast<std::size_t>(nodes[k].left)] > rows_in[static_cast<std::size_t>(nodes[k].right)]);
    }
  }
}

// ---- Boosted models ----------------------------------------------------------------------------

void friedman_with_holes(Eigen::Index n, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
  quarn_test::TestRng rng(21);
  X.resize(n, 5);
  y.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < 5; ++j) X(i, j) = rng.uniform();
    y[i] = 10.0 * std::sin(3.141592653589793 * X(i, 0) * X(i, 1)) + 20.0 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) +
           10.0 * X(i, 3) + 5.0 * X(i, 4);
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < 5; ++j) {
      if (rng.uniform() < 0.2) X(i, j) = kNaN;
    }
  }
}

tessal::TessalConfig boosted_config(bool rich) {
  tessal::TessalConfig c;
  c.n_rounds = 6;
  c.quarn_n_partitions = 6;
  c.quarn_min_samples_leaf = 20;
  if (rich) {
    c.quarn_inner_rounds = 2;
    c.use_coop_weights = true;
    c.use_t_feature = true;
  }
  return c;
}

class BoostedMissing : public ::testing::TestWithParam<bool> {};

TEST_P(BoostedMissing, PredictsFiniteScoresWhateverTheThreadCount) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  friedman_with_holes(600, X, y);
  tessal::TessalRegressor one(boosted_config(GetParam()));
  one.fit(X, y);
  tessal::TessalRegressor two(boosted_config(GetParam()));
  two.set_n_threads(2);
  two.set_min_rows_for_pool(0);
  two.fit(X, y);
  EXPECT_TRUE(one.fitted_with_missing());
  const Eigen::VectorXd p1 = one.predict(X);
  const Eigen::VectorXd p2 = two.predict(X);
  ASSERT_TRUE(p1.allFinite());
  EXPECT_EQ(0, std::memcmp(p1.data(), p2.data(), sizeof(double) * static_cast<std::size_t>(p1.size())));
  // Every usable model of a fit with missing values carries one fill per feature.
  for (const auto& stage : one.model()->stages()) {
    for (const auto& [id, model] : stage.models) EXPECT_TRUE(model.fallback || model.fill.size() == 5) << id;
  }
  // Better than predicting the mean: the missing entries did not wreck the fit.
  const double mse = (p1 - y).squaredNorm() / static_cast<double>(y.size());
  const double var = (y.array() - y.mean()).square().mean();
  EXPECT_LT(mse, 0.8 * var);
}

TEST_P(BoostedMissing, ModelFilesKeepTheSidesAndFillsOfMissingValues) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  friedman_with_holes(400, X, y);
  tessal::TessalRegressor with_nan(boosted_config(GetParam()));
  with_nan.fit(X, y);
  const std::string blob = tessal::ModelIO::dump(with_nan);
  EXPECT_EQ(tessal::ModelIO::peek_version(blob), tessal::ModelIO::kVersionFeatures);
  const tessal::TessalRegressor loaded = tessal::ModelIO::load_regressor(blob);
  EXPECT_EQ(tessal::ModelIO::dump(loaded), blob);  // canonical
  const Eigen::VectorXd a = with_nan.predict(X);
  const Eigen::VectorXd b = loaded.predict(X);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())));

  // Complete data in a version 1 file (which stores no sides): the loaded trees send missing values
  // where the fitted ones do, the child with more training rows.
  const Eigen::MatrixXd complete = X.unaryExpr([](double v) { return std::isnan(v) ? 0.5 : v; });
  tessal::TessalRegressor without(boosted_config(GetParam()));
  without.fit(complete, y);
  const std::string v1 = tessal_test::legacy_blob(without.model().get(), without.config(),
                                                  tessal::ModelKind::Regressor, tessal::ModelIO::kVersionWithoutMissing);
  const tessal::TessalRegressor reloaded = tessal::ModelIO::load_regressor(v1);
  const Eigen::VectorXd c = without.predict(X);  // rows with NaN, on a model fitted without
  const Eigen::VectorXd d = reloaded.predict(X);
  ASSERT_TRUE(c.allFinite());
  EXPECT_EQ(0, std::memcmp(c.data(), d.data(), sizeof(double) * static_cast<std::size_t>(c.size())));
}

INSTANTIATE_TEST_SUITE_P(Designs, BoostedMissing, ::testing::Bool());

TEST(MissingValues, FillIsThePartitionMeanOfTheObservedEntries) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  friedman_with_holes(500, X, y);
  tessal::TessalRegressor reg(boosted_config(false));
  reg.fit(X, y);
  const auto& stage = reg.model()->stage(0);
  const std::vector<int> ids = reg.get_stage_partition_ids(0);
  for (const auto& [id, model] : stage.models) {
    if (model.fallback) continue;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      double sum = 0.0;
      int seen = 0;
      for (Eigen::Index i = 0; i < X.rows(); ++i) {
        if (ids[static_cast<std::size_t>(i)] == id && !std::isnan(X(i, j))) {
          sum += X(i, j);
          ++seen;
        }
      }
      ASSERT_GT(seen, 0);
      EXPECT_NEAR(model.fill[j], sum / seen, 1e-12) << "partition " << id << ", column " << j;
    }
  }
}

// ---- Reading version 2 ---------------------------------------------------------------------------

/// `payload` between the header of `blob` and a fresh length and CRC, so that the payload reader,
/// not the envelope, meets whatever is wrong with it.
std::string rewrap(const std::string& blob, const std::string& payload) {
  constexpr std::size_t kHeader = 24;
  std::string out = blob.substr(0, kHeader) + payload;
  const std::uint64_t len = payload.size();
  for (int k = 0; k < 8; ++k) out[16 + static_cast<std::size_t>(k)] = static_cast<char>((len >> (8 * k)) & 0xFFu);
  const std::uint32_t crc = tessal::ModelIO::crc32(out);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((crc >> (8 * k)) & 0xFFu));
  return out;
}

TEST(MissingValues, Version2PrefixesAreRefusedAndByteChangesRefusedOrHarmless) {
  // A small model fitted with missing values, every optional stage part in use: each payload
  // prefix must be refused, each single-byte change refused or loaded into a model that predicts
  // (rows with NaN included) without touching memory out of bounds (see the sanitizer build).
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  friedman_with_holes(60, X, y);
  tessal::TessalConfig c = boosted_config(true);
  c.n_rounds = 2;
  c.quarn_n_partitions = 3;
  c.quarn_min_samples_leaf = 8;
  tessal::TessalRegressor model(c);
  model.fit(X, y);
  const std::string blob = tessal_test::legacy_blob(model.model().get(), c, tessal::ModelKind::Regressor,
                                                    tessal::ModelIO::kVersionWithMissing);
  const std::string payload = blob.substr(24, blob.size() - 28);
  for (std::size_t len = 0; len < payload.size(); ++len) {
    EXPECT_THROW(tessal::ModelIO::load_regressor(rewrap(blob, payload.substr(0, len))), std::invalid_argument)
        << "prefix of " << len << " bytes";
  }
  int accepted = 0;
  for (std::size_t at = 0; at < payload.size(); ++at) {
    std::string changed = payload;
    changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ 0x01u);
    try {
      const tessal::TessalRegressor loaded = tessal::ModelIO::load_regressor(rewrap(blob, changed));
      ++accepted;
      try {
        (void)loaded.predict(X);
      } catch (const std::exception&) {
        // An accepted model may refuse these rows (a changed configuration); nothing else matters.
      }
    } catch (const std::invalid_argument&) {
    }
  }
  EXPECT_GT(accepted, 0);
}

// ---- Children of equal size ------------------------------------------------------------------------

TEST(MissingValues, EqualChildrenSendMissingRightInMemoryAndInAVersion1File) {
  // 200 complete rows and a minimum leaf of 100: every split has two children of 100 rows, where
  // "the child with more training rows" ties and the rule sends missing values right. A version-1
  // file stores no sides; its reader rebuilds them from the training ids and must break the tie
  // the same way, so the loaded model predicts rows with NaN as the fitted one does, bit for bit.
  const Eigen::Index n = 200;
  Eigen::MatrixXd X(n, 2);
  Eigen::VectorXd y(n);
  quarn_test::TestRng rng(44);
  for (Eigen::Index i = 0; i < n; ++i) {
    X(i, 0) = static_cast<double>(i % 2);  // two-valued
    X(i, 1) = rng.normal();
    y[i] = 5.0 * X(i, 0) + X(i, 1) + 0.1 * rng.normal();
  }
  tessal::TessalConfig c;
  c.n_rounds = 4;
  c.quarn_n_partitions = 2;
  c.quarn_min_samples_leaf = 100;
  c.learning_rate = 0.5;
  tessal::TessalRegressor fitted(c);
  fitted.fit(X, y);
  const std::string blob = tessal_test::legacy_blob(fitted.model().get(), c, tessal::ModelKind::Regressor,
                                                    tessal::ModelIO::kVersionWithoutMissing);
  const tessal::TessalRegressor loaded = tessal::ModelIO::load_regressor(blob);

  // NaN in every column, in the first and in the second, with observed values of both kinds.
  Eigen::MatrixXd rows(5, 2);
  rows << kNaN, kNaN, kNaN, -0.7, kNaN, 1.2, 0.0, kNaN, 1.0, kNaN;
  for (int k = 0; k < fitted.n_stages(); ++k) {
    const std::vector<int> ids = fitted.get_stage_partition_ids(k);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), 0), 100) << "stage " << k;
    ASSERT_EQ(std::count(ids.begin(), ids.end(), 1), 100) << "stage " << k;
    // Breadth-first ids: the right child of the root is partition 1.
    EXPECT_EQ(fitted.apply_stage(k, rows.topRows(1)), std::vector<int>{1}) << "stage " << k;
    EXPECT_EQ(loaded.apply_stage(k, rows), fitted.apply_stage(k, rows)) << "stage " << k;
  }
  const Eigen::VectorXd a = fitted.predict(rows);
  const Eigen::VectorXd b = loaded.predict(rows);
  ASSERT_TRUE(a.allFinite());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())));
}

}  // namespace
