// Concurrent reads of one fitted model: several threads calling the const operations at once must
// get exactly the single-threaded results (run under ThreadSanitizer by the test script).
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boosted/estimator.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner_fixtures.hpp"

namespace {

constexpr int kThreads = 4;
// With 4 threads of 5 calls each, read_concurrently returns 20 results, and the tests check every
// one of them.
constexpr int kRepeats = 5;

/// Runs `read` on kThreads threads at once, kRepeats times each, and returns every result.
template <class R>
std::vector<R> read_concurrently(const std::function<R()>& read) {
  // Sized before any thread starts, so the vector is not reallocated while it is written to.
  // Thread t owns slots t * 5 to t * 5 + 4 (thread 2 writes 10 to 14), which is why no lock is
  // needed. R must be default-constructible, and bool would not do, because std::vector<bool>
  // packs neighbouring slots into shared bytes.
  std::vector<R> results(kThreads * kRepeats);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest can be captured by
    // reference since the threads are joined before this function returns. read must not throw: an
    // exception leaving a thread function ends the process.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRepeats; ++k) results[static_cast<std::size_t>(t * kRepeats + k)] = read();
    });
  }
  for (auto& th : threads) th.join();
  return results;
}

TEST(Concurrent, EstimatorPredictAndApplyStage) {
  const Eigen::MatrixXd X = quarn_test::random_normal(400, 4, 11);
  const Eigen::VectorXd y = quarn_test::outcome_for(X, 12);
  tessal::TessalConfig cfg;
  cfg.n_rounds = 4;
  cfg.quarn_inner_rounds = 2;
  cfg.use_coop_weights = true;
  cfg.use_t_feature = true;
  tessal::TessalRegressor model(cfg);
  model.fit(X, y);
  const Eigen::MatrixXd Xq = quarn_test::random_normal(150, 4, 13);

  const Eigen::VectorXd expected = model.predict_raw(Xq);
  // The result type is spelled out because a lambda does not let the compiler deduce R through
  // std::function.
  for (const auto& got : read_concurrently<Eigen::VectorXd>([&] { return model.predict_raw(Xq); })) {
    EXPECT_TRUE(quarn_test::same_bits(got, expected));
  }
  const std::vector<int> ids = model.apply_stage(1, Xq);
  for (const auto& got : read_concurrently<std::vector<int>>([&] { return model.apply_stage(1, Xq); })) {
    EXPECT_EQ(got, ids);
  }
}

TEST(Concurrent, PartitionerApplyExpandReduceNovelty) {
  const Eigen::MatrixXd X = quarn_test::random_normal(500, 3, 21);
  quarn::QUARNConfig cfg;
  cfg.n_threads = 2;  // reduce_indices starts its own pool inside every reading thread
  quarn::QUARN q(cfg);
  q.fit(X, std::nullopt);
  const Eigen::MatrixXd Xq = quarn_test::random_normal(60, 3, 22);

  const Eigen::VectorXi ids = q.apply(Xq);
  for (const auto& got : read_concurrently<Eigen::VectorXi>([&] { return q.apply(Xq); })) {
    EXPECT_TRUE(quarn_test::same_ids(got, ids));
  }
  const Eigen::MatrixXd expanded = q.expand(200, false, std::nullopt, "auto", false, std::nullopt);
  for (const auto& got : read_concurrently<Eigen::MatrixXd>(
           [&] { return q.expand(200, false, std::nullopt, "auto", false, std::nullopt); })) {
    EXPECT_TRUE(quarn_test::same_bits(got, expanded));
  }
  // Vector equality also compares order, so the kept indices must come back in the same sequence.
  const std::vector<int> kept = q.reduce_indices(120, std::nullopt, "stratified", false, std::nullopt);
  for (const auto& got : read_concurrently<std::vector<int>>(
           [&] { return q.reduce_indices(120, std::nullopt, "stratified", false, std::nullopt); })) {
    EXPECT_EQ(got, kept);
  }
  const Eigen::VectorXd novelty = q.compute_novelty(Xq);
  for (const auto& got : read_concurrently<Eigen::VectorXd>([&] { return q.compute_novelty(Xq); })) {
    EXPECT_TRUE(quarn_test::same_bits(got, novelty));
  }
}

}  // namespace
