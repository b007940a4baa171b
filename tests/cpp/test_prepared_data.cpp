// Training data prepared once and shared: a fit on prepared data equals a stand-alone fit, copies
// share the record, released partitioners keep apply and ids, the expander is made on first use
// (also from several threads at once), and thread counts never change preparation or trees.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "expansion/expander.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner/targets.hpp"
#include "partitioner_fixtures.hpp"

namespace {

using quarn::PreparedData;
using quarn::QUARN;
using quarn::QUARNConfig;
using quarn_test::expect_throw_msg;
using quarn_test::mixed_data;
using quarn_test::outcome_for;
using quarn_test::same_bits;
using quarn_test::same_ids;

// Tests the split of a partitioner fit into two steps: prepare_training_data turns X into whitened
// values, bin codes and an unblended target, and fit_prepared grows a tree on that record with an
// optional outcome. A stand-alone fit, a run without a thread pool or a tree grown from whitened
// values serves as the reference, and results must agree bit for bit. Further tests cover who
// holds the record: copies and refits point to the same one, and releasing it keeps prediction but
// ends every operation that needs training rows.
QUARNConfig small_config() {
  QUARNConfig c;
  c.auto_tune = false;
  c.n_partitions = 12;
  c.min_samples_leaf = 10;
  c.y_weight = 0.5f;
  return c;
}

TEST(PreparedData, FitOnPreparedDataEqualsStandAloneFit) {
  const Eigen::MatrixXd X = mixed_data(400, 4, 2, 3);
  const Eigen::VectorXd y = outcome_for(X, 4);
  for (int variant = 0; variant < 3; ++variant) {
    QUARNConfig c = small_config();
    // Variant 1 is the one with whitening mode 1, so the three runs cover all three target modes
    // and both whitening modes without the full grid.
    c.whitening_mode = variant == 1 ? 1 : 0;
    c.target_mode = variant;
    QUARN alone(c);
    alone.fit(X, y);
    // KeptRows::None leaves the whitened matrix out of the record. The fit must not need it: ids,
    // target and apply have to match the stand-alone fit all the same, and only X_z() comes back
    // empty.
    for (const quarn::KeptRows kept : {quarn::KeptRows::Whitened, quarn::KeptRows::None}) {
      QUARN shared(c);
      shared.fit_prepared(quarn::prepare_training_data(X, c, kept), y);
      EXPECT_TRUE(same_ids(alone.partition_ids(), shared.partition_ids())) << "variant " << variant;
      if (kept == quarn::KeptRows::Whitened) {
        EXPECT_TRUE(same_bits(alone.X_z(), shared.X_z()));
      } else {
        EXPECT_EQ(shared.X_z().rows(), 0);
      }
      EXPECT_TRUE(same_bits(alone.target(), shared.target()));
      EXPECT_EQ(alone.tree().edges.size(), shared.tree().edges.size());
      EXPECT_TRUE(same_ids(alone.apply(X), shared.apply(X)));
    }
  }
}

/// Tree shapes compared node by node.
void expect_same_tree(const quarn::PartitionTree& a, const quarn::PartitionTree& b, const std::string& what) {
  // The fatal assertion leaves this helper before the loop, which would otherwise index past the
  // end of the shorter node list.
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  for (std::size_t k = 0; k < a.nodes.size(); ++k) {
    EXPECT_EQ(a.nodes[k].feature, b.nodes[k].feature) << what << " node " << k;
    // Thresholds are compared exactly: a value between two slightly different thresholds would be
    // routed differently.
    EXPECT_EQ(a.nodes[k].threshold, b.nodes[k].threshold) << what << " node " << k;
    EXPECT_EQ(a.nodes[k].binary_split, b.nodes[k].binary_split) << what << " node " << k;
    EXPECT_EQ(a.nodes[k].partition_id, b.nodes[k].partition_id) << what << " node " << k;
  }
  EXPECT_EQ(a.feature_importances, b.feature_importances) << what;
}

TEST(PreparedData, RoutingByCodesAndFlagsEqualsRoutingByWhitenedValues) {
  // Heavy ties, two-valued columns (one whose values both whiten to <= 0 under the robust
  // variant) and both criteria: the code-routed build must grow the value-routed build's tree.
  Eigen::MatrixXd X = mixed_data(900, 4, 3, 21);
  for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 1) = std::round(X(i, 1) / 3.0);
  for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 6) = i % 10 == 0 ? 5.0 : 1.0;
  const Eigen::VectorXd y = outcome_for(X, 22);
  for (int criterion : {0, 1}) {
    for (int whitening : {0, 1}) {
      QUARNConfig c = small_config();
      c.split_criterion = criterion;
      c.whitening_mode = whitening;
      c.n_partitions = 30;
      const auto data = quarn::prepare_training_data(X, c, quarn::KeptRows::Whitened);
      const Eigen::VectorXd target = quarn::blend_target(data->target, y, 0.5);
      quarn::PartitionTree by_value;
      const Eigen::VectorXi ids_value = by_value.build(data->X_z, data->codes, data->features, target, c);
      quarn::PartitionTree by_code;
      const Eigen::VectorXi ids_code = by_code.build(data->grow_inputs(target, c));
      const std::string what = "criterion " + std::to_string(criterion) + ", whitening " + std::to_string(whitening);
      EXPECT_TRUE(same_ids(ids_value, ids_code)) << what;
      expect_same_tree(by_value, by_code, what);
      EXPECT_GT(by_code.n_leaves, 5) << what;
    }
  }
}

/// The exchange of a table held by one shard: every total is the shard's own.
class LoneShard final : public quarn::ShardSums {
 public:
  void sum(double* /*values*/, std::size_t /*n*/) override {}
  void max(double* /*values*/, std::size_t /*n*/) override {}
};

TEST(PreparedData, ShardWhiteningKeepsTheScaleOfEveryColumn) {
  // The whitening of a shard's rows is Whitener::fit's from totals, with the same rule for a
  // column's scale: its own deviation at any scale, 1 only for a column of one value.
  Eigen::MatrixXd X = mixed_data(200, 3, 1, 8);
  X.col(1).setConstant(0.25);
  for (const double scale : {1.0, 1e-16, 1e16}) {
    const Eigen::MatrixXd Xs = X * scale;
    quarn::Binner raw;
    raw.fit(Xs, 16);
    const auto shard = quarn::prepare_shard_data(Xs, small_config(), raw.edges, std::make_shared<LoneShard>());
    const auto whole = quarn::prepare_training_data(Xs, small_config(), quarn::KeptRows::Whitened);
    EXPECT_EQ(shard->features, whole->features) << scale;
    for (std::size_t j = 0; j < 4; ++j) {
      const double expected = whole->whitener->scale[j];
      EXPECT_NEAR(shard->whitener->scale[j], expected, 1e-12 * expected) << scale << " " << j;
    }
    EXPECT_EQ(shard->whitener->scale[1], 1.0) << scale;
    EXPECT_EQ(shard->features.continuous(), (std::vector<std::int32_t>{0, 2})) << scale;
  }
}

TEST(PreparedData, CopiesAndRefitsShareOneRecord) {
  const Eigen::MatrixXd X = mixed_data(300, 3, 1, 5);
  QUARN q(small_config());
  q.fit(X, outcome_for(X, 6));
  QUARN copy(q);
  // Compares addresses, not contents: a copy has to point to the same record, so copying a
  // partitioner does not duplicate the prepared data.
  EXPECT_EQ(copy.prepared_data().get(), q.prepared_data().get());
  EXPECT_EQ(copy.shared_whitener().get(), q.shared_whitener().get());
  copy.refit_with_target(outcome_for(X, 7));
  EXPECT_EQ(copy.prepared_data().get(), q.prepared_data().get());  // a refit regrows only the tree
}

TEST(PreparedData, RefusesDataPreparedForAnotherConfiguration) {
  const Eigen::MatrixXd X = mixed_data(200, 3, 0, 8);
  const QUARNConfig c = small_config();
  QUARNConfig other = c;
  // The bin count shapes the codes, so a record made under the default count cannot serve a
  // partitioner that wants 16 bins.
  other.n_bins = 16;
  QUARN q(other);
  EXPECT_THROW(q.fit_prepared(quarn::prepare_training_data(X, c, quarn::KeptRows::Whitened), std::nullopt), std::invalid_argument);
  // The refusal must come before any state is stored.
  EXPECT_FALSE(q.is_fitted());
  EXPECT_THROW(q.fit_prepared(nullptr, std::nullopt), std::invalid_argument);
  // The seed is read only by expansion: data prepared under one seed serves every seed.
  QUARNConfig seeded = c;
  seeded.random_state = 7;
  // The assignment replaces the 16-bin configuration from above, so the seed is now the only
  // difference between the record and the partitioner.
  EXPECT_NO_THROW(q = QUARN(seeded); q.fit_prepared(quarn::prepare_training_data(X, c, quarn::KeptRows::Whitened), std::nullopt));
}

TEST(PreparedData, ReleasedPartitionerAppliesButRefusesTrainingRowOperations) {
  const Eigen::MatrixXd X = mixed_data(300, 3, 1, 9);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  // Taken by value before the release, so the later comparisons have something to compare with
  // that the release cannot touch.
  const Eigen::VectorXi ids = q.partition_ids();
  const Eigen::VectorXi applied = q.apply(X);
  q.release_training_data();
  EXPECT_EQ(q.prepared_data(), nullptr);
  EXPECT_TRUE(same_ids(q.partition_ids(), ids));
  EXPECT_TRUE(same_ids(q.apply(X), applied));
  // Ids run from 0 to the maximum without gaps, so there are maximum + 1 distinct ones: a largest
  // id of 7 means 8 partitions.
  EXPECT_EQ(q.unique_partitions().size(), static_cast<std::size_t>(ids.maxCoeff() + 1));
  expect_throw_msg<std::runtime_error>([&] { q.reduce_indices(10, std::nullopt, "stratified", false, {}); },
                                       "QUARN training data not stored");
  expect_throw_msg<std::runtime_error>([&] { q.expand(10, false, std::nullopt, "auto", false, {}); },
                                       "QUARN training data not stored");
  expect_throw_msg<std::runtime_error>([&] { q.refit(std::nullopt); }, "QUARN training data not stored");
  // After the release expander() still returns an object, but an unfitted one, since there are no
  // training rows left to prepare it from.
  EXPECT_FALSE(q.expander().is_fitted());
}

TEST(PreparedData, ThreadCountDoesNotChangePreparationOrTree) {
  const Eigen::MatrixXd X = mixed_data(6000, 8, 2, 11);  // large enough for the parallel split search
  const Eigen::VectorXd y = outcome_for(X, 12);
  QUARNConfig c = small_config();
  c.n_partitions = 40;
  // A null pool means the work is done on the calling thread; this record and its tree are the
  // reference for the runs below.
  const auto serial = quarn::prepare_training_data(X, c, quarn::KeptRows::Whitened, nullptr);
  QUARN reference(c);
  reference.fit_prepared(serial, y);
  for (int n_threads : {2, 3}) {
    quarn::ThreadPool pool(n_threads);
    const auto parallel = quarn::prepare_training_data(X, c, quarn::KeptRows::Whitened, &pool);
    EXPECT_TRUE(same_bits(parallel->X_z, serial->X_z));
    EXPECT_TRUE((parallel->codes.array() == serial->codes.array()).all());
    // Exact equality of the edges matters because the codes, and through them the splits, are
    // derived from them.
    EXPECT_EQ(parallel->binner.edges, serial->binner.edges);
    EXPECT_TRUE(same_bits(parallel->target, serial->target));
    QUARN q(c);
    // The pool is used twice, for the preparation and again for growing the tree, so a
    // thread-dependent result in either step shows up here.
    q.fit_prepared(parallel, y, &pool);
    EXPECT_TRUE(same_ids(q.partition_ids(), reference.partition_ids())) << n_threads << " threads";
    ASSERT_EQ(q.tree().nodes.size(), reference.tree().nodes.size());
    for (std::size_t k = 0; k < q.tree().nodes.size(); ++k) {
      EXPECT_EQ(q.tree().nodes[k].feature, reference.tree().nodes[k].feature);
      EXPECT_EQ(q.tree().nodes[k].threshold, reference.tree().nodes[k].threshold);
    }
    // Importances are floating-point values, so adding them up in an order that varies with the
    // threads could change the last bits; exact equality excludes that.
    EXPECT_EQ(q.tree().feature_importances, reference.tree().feature_importances);
  }
}

TEST(PreparedData, ConcurrentFirstUseOfTheExpanderPreparesItOnce) {
  const Eigen::MatrixXd X = mixed_data(400, 3, 0, 13);
  QUARN q(small_config());
  q.fit(X, std::nullopt);
  // A second partitioner with the same data and configuration supplies the expected draw from a
  // single thread, which leaves the expander of q untouched until the threads start.
  QUARN eager(small_config());
  eager.fit(X, std::nullopt);
  const Eigen::MatrixXd expected = eager.expand(50, false, std::nullopt, "auto", false, {});
  // Both vectors have their full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  std::vector<const quarn::Expander*> seen(4, nullptr);
  std::vector<Eigen::MatrixXd> drawn(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go away.
    threads.emplace_back([&, t] {
      seen[t] = &q.expander();
      drawn[t] = q.expand(50, false, std::nullopt, "auto", false, {});
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    // Each call must return the same rows as the single-threaded one, so a draw may not depend on
    // how many draws came before it or run beside it.
    EXPECT_TRUE(same_bits(drawn[t], expected));
  }
  EXPECT_TRUE(q.expander().is_fitted());
}

TEST(PreparedData, RowCountsBeyondInt32AreRefusedBeforeAnyElementIsRead) {
  // A map over a two-element buffer that declares far more rows: the check must come before any
  // read, or this would read out of bounds (and the count would be cut to 32 bits).
  const double buffer[2] = {0.0, 1.0};
  // 2^31 is one more than the largest allowed count, 2147483647. 2^32 + 2 would become 2 if cut to
  // 32 bits, exactly the number of elements in the buffer, so a check made after the conversion
  // would let it pass.
  for (const Eigen::Index rows : {Eigen::Index{1} << 31, (Eigen::Index{1} << 32) + 2}) {
    // A Map stores only the pointer and the sizes, so creating it reads nothing from the buffer.
    const Eigen::Map<const Eigen::MatrixXd> huge(buffer, rows, 1);
    expect_throw_msg<std::invalid_argument>(
        [&] { quarn::prepare_training_data(huge, QUARNConfig{}, quarn::KeptRows::None, nullptr); },
        "X has too many rows (at most 2147483647)");
  }
}

}  // namespace
