// The trainer: everything a boosted fit needs (the prepared training data, the loss, the local
// solver, the round loop with its observer and early stop) and nothing a fitted model keeps. One
// round loop serves every loss: each round takes the K score tracks' pseudo-residuals and row
// weights from the loss (K = 1 for regression and the logistic classifier, the class count for
// the softmax), grows each track's partition trees and fits its local models, and the result is an
// immutable FittedModel.
#pragma once

#include <cstdint>
#include <memory>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/loss.hpp"
#include "boosted/stage_fitter.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/split_search.hpp"

namespace tessal {

/// Everything that decides a fit beside its data: the one record that crosses into the engine per
/// fit.
struct TrainerSettings {
  TessalConfig config;            ///< the boosting configuration
  FitOptions options;             ///< the fit settings beyond the configuration
  int n_threads = 1;              ///< worker threads (below 1 acts as 1); every count gives the same bits
  /// Rows below which the fit runs every pass on the calling thread, whatever n_threads asks: a
  /// pass over so few rows is shorter than handing it to the workers and waking them (measured at
  /// 4,000 to 40,000 rows, two pooled threads took 1.1 to 2.9 times one thread's time;
  /// benchmarks/results/fit_buffers.md). 0: always the pool.
  std::int64_t min_rows_for_pool = 50'000;
  bool keep_training_ids = true;  ///< the stages keep the training rows' partition ids
  /// How the trees find their splits: histogram subtraction, or the reference search from every
  /// node's rows (which the equivalence tests compare it with).
  quarn::SplitSearch split_search = quarn::SplitSearch::Subtraction;
  /// How the local models are solved: from moments, or from gathered rows (the reference).
  LocalFit local_fit = LocalFit::Moments;
  /// Share of the training rows, in (0, 1], each round grows its trees and fits its local models
  /// on (RowSampler: sample_size(n, subsample) rows drawn afresh every round from the stream of
  /// config.random_state). Every training row then gets the round's contribution, so the scores,
  /// the next round's residuals and the observer see all of them. 1: every row, without a draw.
  double subsample = 1.0;
};

/// What a fit reads beside X and y; every member is optional.
struct TrainingInputs {
  /// One finite weight >= 0 per row of X with a positive sum; null: the unweighted fit. The
  /// weights multiply the loss's own row weights in the local fits and weight the initial scores,
  /// the split statistics of every tree and the partition means of the inner trees' targets;
  /// minimum sizes (partition leaves, min_samples_partition) count rows of positive weight. A row
  /// of weight 0 is routed but enters no fit. Unit weights give the unweighted fit bit for bit.
  const Eigen::VectorXd* sample_weight = nullptr;
  /// Rows whose scores the observer sees beside the training rows' (same columns as X).
  const quarn::MatrixView* validation = nullptr;
  /// Sees the scores before the first round and after every round; true ends the fit.
  RoundObserver observe;
  /// Per feature: the centre of the training attribution (FittedModel::attribution), which the
  /// fit then computes; null: none.
  const Eigen::VectorXd* attribution_centre = nullptr;
  /// The rows are one shard of a table split by rows over several processes, each of which runs
  /// this fit on its own rows: the shard's prepared data (quarn::prepare_shard_data, which holds
  /// the exchange with the other shards). Every count, sum and extreme the fit decides from is
  /// then a total over the shards, so every shard grows the same trees, solves the same local
  /// models and returns the same model, the one a fit of the whole table makes up to the order in
  /// which its sums are added. Null: X is the whole table.
  std::shared_ptr<const quarn::PreparedData> shard_data;
};

class Trainer {
 public:
  /// A trainer of models of `loss` under `settings`; the loss must outlive the trainer.
  Trainer(TrainerSettings settings, const Loss& loss);

  /// Fits a model to the rows of X (n x d) and the targets y (n entries, as the loss reads them).
  /// Checks its inputs first (std::invalid_argument naming the defect; std::length_error for
  /// negative round counts). The scores the observer sees are n x K values, class k's at
  /// [k n, (k + 1) n) (and likewise for the validation rows). Nothing outside the trainer changes
  /// until the model is returned, so any exception (including one thrown by the observer or an
  /// interruption) leaves the caller's state as it was.
  std::shared_ptr<const FittedModel> fit(const quarn::MatrixView& X, const Eigen::VectorXd& y,
                                         const TrainingInputs& inputs = {}) const;

  /// The settings of this trainer.
  const TrainerSettings& settings() const { return settings_; }

 private:
  TrainerSettings settings_;  ///< the fit's settings
  const Loss& loss_;          ///< the loss (not owned)
};

/// The checks every fit makes of its inputs before any work (std::invalid_argument naming the
/// defect, "subsample must be in (0, 1]" for a share outside it or not finite; std::length_error for
/// negative round counts).
void check_fit_inputs(const TrainerSettings& settings, const quarn::MatrixView& X, const Eigen::VectorXd& y,
                      const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight);

}  // namespace tessal
