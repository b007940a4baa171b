// Fits over row shards: shards on threads, exchanging through an in-process ShardSums, give the
// model of one fit of the whole table with the same bin edges (the same partitions in every stage,
// the same predictions to rounding), every shard the same bits, for every loss, with sample
// weights (some 0), with missing values and with a categorical column (some of its levels on one
// shard only), on 2 and 3 shards of unequal size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fit_options.hpp"
#include "boosted/loss.hpp"
#include "boosted/stage_partitioner.hpp"
#include "boosted/trainer.hpp"
#include "parallel/shard_sums.hpp"
#include "partitioner/binner.hpp"
#include "partitioner/prepared_data.hpp"
#include "boosted_test_data.hpp"

namespace {

using tessal::FittedModel;
using tessal::Loss;
using tessal::Trainer;
using tessal::TrainerSettings;
using tessal::TrainingInputs;

/// The exchange of shards on threads: each exchange waits for every shard's part, then answers all
/// with the parts added (or maximised) in shard order.
class ThreadExchange {
 public:
  explicit ThreadExchange(int n_shards) : n_(n_shards), parts_(static_cast<std::size_t>(n_shards)) {}

  /// Shard `rank`'s part of the next exchange, replaced by the totals.
  void exchange(int rank, bool sum, double* values, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !answering_; });  // the previous exchange is read by every shard
    parts_[static_cast<std::size_t>(rank)].assign(values, values + n);
    if (++arrived_ == n_) {
      total_ = parts_.front();
      for (std::size_t r = 1; r < parts_.size(); ++r) {
        if (parts_[r].size() != total_.size()) throw std::logic_error("shards out of step");
        for (std::size_t k = 0; k < total_.size(); ++k) {
          total_[k] = sum ? total_[k] + parts_[r][k] : std::max(total_[k], parts_[r][k]);
        }
      }
      answering_ = true;
      cv_.notify_all();
    } else {
      cv_.wait(lock, [&] { return answering_; });
    }
    std::copy(total_.begin(), total_.end(), values);
    if (++answered_ == n_) {
      arrived_ = answered_ = 0;
      answering_ = false;
      cv_.notify_all();
    }
  }

 private:
  int n_;
  std::vector<std::vector<double>> parts_;
  std::vector<double> total_;
  int arrived_ = 0;
  int answered_ = 0;
  bool answering_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
};

/// One shard's end of a ThreadExchange.
class ThreadShard final : public quarn::ShardSums {
 public:
  ThreadShard(ThreadExchange& exchange, int rank) : exchange_(exchange), rank_(rank) {}
  void sum(double* values, std::size_t n) override { exchange_.exchange(rank_, true, values, n); }
  void max(double* values, std::size_t n) override { exchange_.exchange(rank_, false, values, n); }

 private:
  ThreadExchange& exchange_;
  int rank_;
};

/// The binner's edges of the rows that take part (positive weight), in X's units: the edges one
/// fit of the whole table bins by.
std::vector<std::vector<double>> rank_edges(const Eigen::MatrixXd& X, const Eigen::VectorXd* w, int n_bins) {
  Eigen::MatrixXd taking_part(X.rows(), X.cols());
  Eigen::Index n = 0;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    if (w == nullptr || (*w)[i] > 0.0) taking_part.row(n++) = X.row(i);
  }
  quarn::Binner binner;
  binner.fit(taking_part.topRows(n), n_bins);
  return binner.edges;
}

/// A case: the loss, sample weights (some 0), missing entries, the shards' first rows, and
/// whether column 3 holds the level codes of a categorical column.
struct ShardCase {
  std::string name;
  std::string loss;
  bool weighted;
  bool missing;
  std::vector<Eigen::Index> cuts;
  bool categorical = false;
};

std::ostream& operator<<(std::ostream& os, const ShardCase& c) { return os << c.name; }

class ShardFit : public ::testing::TestWithParam<ShardCase> {};

TEST_P(ShardFit, ShardsOnThreadsGiveTheModelOfOneFit) {
  const ShardCase& c = GetParam();
  const int n = 1500;
  Eigen::MatrixXd X = tessal_test::make_features(n, 4);
  Eigen::VectorXd t = tessal_test::make_target(X);
  if (c.categorical) {
    // 40 levels whose effects no order of the codes follows; levels 30 to 39 only in the last
    // third of the rows (one shard's), and some entries missing.
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Index level = i < 2 * n / 3 ? (i * 7) % 30 : 30 + i % 10;
      X(i, 3) = static_cast<double>(level);
      t[i] += std::sin(2.3 * static_cast<double>(level));
    }
    for (Eigen::Index i = 2; i < n; i += 17) X(i, 3) = std::nan("");
  }
  Eigen::VectorXd y = t;
  if (c.loss == "log_loss") y = (t.array() > 0.0).cast<double>();
  if (c.loss == "multinomial") {
    for (Eigen::Index i = 0; i < n; ++i) y[i] = t[i] < -0.5 ? 0.0 : (t[i] < 0.8 ? 1.0 : 2.0);
  }
  if (c.missing) {
    for (Eigen::Index i = 0; i < n; i += 7) X(i, 1) = std::nan("");
    for (Eigen::Index i = 3; i < n / 2; i += 5) X(i, 2) = std::nan("");  // on the first shard only
  }
  Eigen::VectorXd w = Eigen::VectorXd::Ones(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = 0.5 + std::fmod(0.37 * static_cast<double>(i), 1.5);
  for (Eigen::Index i = 5; i < n; i += 31) w[i] = 0.0;
  const Eigen::VectorXd* weights = c.weighted ? &w : nullptr;

  TrainerSettings settings;
  settings.config.n_rounds = 6;
  settings.config.learning_rate = 0.3;
  settings.config.y_weight = 1.0;
  settings.config.quarn_inner_rounds = 1;
  settings.options.partition_target = tessal::PartitionTarget::Residual;
  settings.options.auto_n_partitions = true;
  settings.options.auto_min_samples_leaf = true;
  settings.options.honour_min_leaf = true;
  settings.keep_training_ids = false;
  if (c.categorical) settings.options.categorical_features = {3};
  const std::unique_ptr<Loss> loss = tessal::make_loss(c.loss, 3);
  TrainingInputs whole_inputs;
  whole_inputs.sample_weight = weights;
  const std::shared_ptr<const FittedModel> whole = Trainer(settings, *loss).fit(X, y, whole_inputs);

  // The shards, each on a thread, with the whole table's edges.
  const auto edges = rank_edges(X, weights, 32);
  std::vector<Eigen::Index> bounds{0};
  bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
  bounds.push_back(n);
  const int n_shards = static_cast<int>(bounds.size()) - 1;
  ThreadExchange exchange(n_shards);
  std::vector<std::shared_ptr<const FittedModel>> models(static_cast<std::size_t>(n_shards));
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n_shards));
  std::vector<std::thread> threads;
  for (int s = 0; s < n_shards; ++s) {
    threads.emplace_back([&, s] {
      try {
        const Eigen::Index begin = bounds[static_cast<std::size_t>(s)];
        const Eigen::Index rows = bounds[static_cast<std::size_t>(s) + 1] - begin;
        const Eigen::MatrixXd X_s = X.middleRows(begin, rows);
        const Eigen::VectorXd y_s = y.segment(begin, rows);
        const Eigen::VectorXd w_s = w.segment(begin, rows);
        TrainingInputs inputs;
        inputs.sample_weight = c.weighted ? &w_s : nullptr;
        const quarn::QUARNConfig qc = tessal::stage_quarn_config(settings.config, settings.options, 0, rows, X.cols());
        inputs.shard_data = quarn::prepare_shard_data(X_s, qc, edges, std::make_shared<ThreadShard>(exchange, s),
                                                      inputs.sample_weight, settings.options.categorical_features);
        models[static_cast<std::size_t>(s)] = Trainer(settings, *loss).fit(X_s, y_s, inputs);
      } catch (...) {
        errors[static_cast<std::size_t>(s)] = std::current_exception();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  if (c.categorical) {
    int n_categorical = 0;
    for (const tessal::Stage& stage : whole->stages()) {
      for (const quarn::TreeNode& node : stage.trees.front()->nodes) n_categorical += node.categorical_split ? 1 : 0;
    }
    EXPECT_GT(n_categorical, 0) << "the trees split the categorical column";
  }
  const Eigen::MatrixXd expected = whole->predict_raw(X);
  for (const auto& model : models) {
    ASSERT_EQ(model->n_rounds(), whole->n_rounds());
    EXPECT_EQ(model->predict_raw(X), models.front()->predict_raw(X)) << "every shard holds the same model";
    for (int round = 0; round < whole->n_rounds(); ++round) {
      for (int track = 0; track < whole->n_tracks(); ++track) {
        EXPECT_EQ(model->apply_stage(round, track, X), whole->apply_stage(round, track, X))
            << "round " << round << ", track " << track;
        // A partition's size counts its rows of weight 0 too, on every shard as in one fit.
        EXPECT_EQ(model->stage(round, track).partition_sizes, whole->stage(round, track).partition_sizes)
            << "round " << round << ", track " << track;
      }
    }
    const Eigen::MatrixXd got = model->predict_raw(X);
    const double scale = expected.cwiseAbs().maxCoeff();
    EXPECT_LE((got - expected).cwiseAbs().maxCoeff(), 1e-9 * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShardFit,
    ::testing::Values(ShardCase{"squared_error_two_shards", "squared_error", false, false, {600}},
                      ShardCase{"squared_error_three_shards", "squared_error", false, false, {400, 1100}},
                      ShardCase{"weighted_with_zeros", "squared_error", true, false, {900}},
                      ShardCase{"missing_values", "squared_error", false, true, {750}},
                      ShardCase{"weighted_with_zeros_and_missing", "squared_error", true, true, {650}},
                      ShardCase{"log_loss_weighted", "log_loss", true, false, {500, 1000}},
                      ShardCase{"log_loss_missing", "log_loss", false, true, {750}},
                      ShardCase{"multinomial", "multinomial", false, false, {700}},
                      ShardCase{"categorical_three_shards", "squared_error", false, false, {400, 1100}, true},
                      ShardCase{"categorical_weighted_missing", "squared_error", true, true, {650}, true},
                      ShardCase{"categorical_log_loss", "log_loss", false, false, {1000}, true}),
    [](const ::testing::TestParamInfo<ShardCase>& info) { return info.param.name; });

/// A setting a fit over row shards refuses: its name, the table's width, the change to the
/// settings, and the end of the error.
struct RefusedCase {
  std::string name;
  int width;
  void (*change)(TrainerSettings&);
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class ShardRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ShardRefusal, IsNamedBeforeAnyRound) {
  const RefusedCase& c = GetParam();
  const int n = 400;
  const Eigen::MatrixXd X = tessal_test::make_features(n, c.width);
  const Eigen::VectorXd y = tessal_test::make_target(X);
  TrainerSettings settings;
  settings.config.n_rounds = 2;
  settings.config.y_weight = 1.0;
  settings.config.quarn_inner_rounds = 1;
  settings.options.partition_target = tessal::PartitionTarget::Residual;
  settings.keep_training_ids = false;
  c.change(settings);
  tessal::SquaredError loss;
  // One shard: its exchanges answer at once with its own parts.
  ThreadExchange exchange(1);
  TrainingInputs inputs;
  const quarn::QUARNConfig qc = tessal::stage_quarn_config(settings.config, settings.options, 0, n, X.cols());
  inputs.shard_data =
      quarn::prepare_shard_data(X, qc, rank_edges(X, nullptr, 32), std::make_shared<ThreadShard>(exchange, 0), nullptr);
  try {
    Trainer(settings, loss).fit(X, y, inputs);
    FAIL() << "the fit was not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "a fit over row shards does not take " + c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShardRefusal,
    ::testing::Values(
        RefusedCase{"subsample", 4, [](TrainerSettings& s) { s.subsample = 0.5; },
                    "row subsampling (subsample below 1)"},
        RefusedCase{"chosen_columns", 4, [](TrainerSettings& s) { s.options.local_features = 2; },
                    "local models on chosen columns (local_features below the width)"},
        RefusedCase{"auto_on_wide_data", 25,
                    [](TrainerSettings& s) { s.options.local_features = tessal::kAutoLocalFeatures; },
                    "local models on chosen columns (local_features below the width)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
