// Fitting a stage's local models: one interface, chosen once per fit, for the three ways the
// models of a stage's partitions are solved.
//
// - Gathered: each partition's rows copied into a matrix and handed to the local solver (the
//   reference the others are tested against).
// - Moments: each partition's weighted moments summed in place from the design's rows and the
//   model solved from them (a partition the solver solves from its rows, the dual system of a
//   wide design, is gathered instead).
// - Moments over shards: every shard sums its part of each partition's moments, the parts are
//   merged by the parallel-axis form (merge_shard_moments), and every shard solves every
//   partition alike.
//
// A fitter writes the stage's models and partition sizes and each row's contribution under its
// partition's model; the round adds learning_rate times the contributions to the scores
// (add_stage_contributions), the one update of every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/local_solver.hpp"
#include "boosted/partition_groups.hpp"
#include "parallel/shard_sums.hpp"
#include "partitioner/checks.hpp"

namespace quarn {
class ThreadPool;
}

namespace tessal {

/// What a fit fixes for every stage's local models.
struct StageFitContext {
  const LocalSolver* solver = nullptr;                ///< the local models' solver
  const TessalConfig* config = nullptr;               ///< the fit's configuration (sizes resolved)
  const quarn::MatrixView* design = nullptr;          ///< the local models' design, for gathered rows
  DesignRows design_rows;                             ///< the same design read by rows (the moments)
  const Eigen::VectorXd* zero_weight_filter = nullptr;  ///< sample weights when some is 0: rows left out
  const Eigen::VectorXd* missing_fill = nullptr;      ///< column centres in design units with missing values
  quarn::ThreadPool* pool = nullptr;                  ///< the fit's workers, or null
  quarn::ShardSums* shards = nullptr;                 ///< the exchange with the other shards, or null
  /// The design columns every local model reads where a problem lists none (a fit with
  /// categorical columns, which no model reads), ascending; null: every column.
  const std::vector<std::int32_t>* model_columns = nullptr;
  /// Per design column its spread over the training rows (0 for the indicator and t columns): a
  /// partition where a column barely varies against it fits no slope on it; null: none refused.
  const Eigen::VectorXd* column_spread = nullptr;
};

/// One stage's local-model problem: the target and weights, the partitions' rows, their columns.
struct StageProblem {
  const Eigen::VectorXd* r = nullptr;              ///< the target (pseudo-residuals), one per row
  const Eigen::VectorXd* w = nullptr;              ///< the local fits' row weights, one per row
  bool unit_weights = false;                       ///< every entry of w is 1
  const detail::RowGroups* fit_groups = nullptr;   ///< the rows the models read, by partition
  const detail::RowGroups* groups = nullptr;       ///< every row, in the same partitions (may be fit_groups)
  const std::vector<std::int32_t>* group_of = nullptr;  ///< per row, its group in `groups`
  const ColumnLists* columns = nullptr;            ///< per group its design columns; empty or null: all
  std::vector<LocalMoments>* chosen_moments = nullptr;  ///< those columns' moments when summed already
  int n_ids = 0;                                   ///< partition ids of the stage's (one) tree
};

/// The inputs of the moments of a stage's rows: the fit's design, the target r and, unless
/// unit_weights, the fit weights w. (Unit weights leave the rows unscaled: sqrt(1) = 1 changes no
/// bit but costs a root and a product per value.)
MomentInputs stage_moment_inputs(const StageFitContext& context, const Eigen::VectorXd& r, const Eigen::VectorXd& w,
                                 bool unit_weights);

/// The way a fit solves its stages' local models.
class StageFitter {
 public:
  /// A fitter over `context`, whose pointers must outlive it.
  explicit StageFitter(StageFitContext context) : context_(std::move(context)) {}
  virtual ~StageFitter() = default;
  /// Fits the local models of `problem`'s partitions into stage.models and stage.partition_sizes
  /// (by partition id), and writes each row's contribution under its partition's model into
  /// `contributions` (n entries; rows of fallback partitions are left as they are).
  virtual void fit(const StageProblem& problem, Stage& stage, Eigen::VectorXd& contributions) const = 0;
  /// Sets the stage's radix (per tree, 1 + the largest id of its training rows) from what this
  /// process's rows show (`radix`), as every process must agree on; `leaves` per tree its leaf count.
  virtual void settle_radix(std::vector<int>& /*radix*/, const std::vector<int>& /*leaves*/) const {}

 protected:
  StageFitContext context_;  ///< what the fit fixes
};

/// How a fit solves its stages: from gathered rows or from moments.
enum class LocalFit : std::int32_t {
  /// Each partition's rows gathered into a matrix and solved by the local solver (the reference
  /// the other is tested against).
  Gathered = 0,
  /// Each partition's weighted moments summed in place (partition_moments) and solved from them:
  /// the same models up to the order in which sums are added.
  Moments = 1,
};

/// The fitter of a fit: gathered or moments as `local_fit` says, the moments over shards when the
/// context has shards.
std::unique_ptr<StageFitter> make_stage_fitter(LocalFit local_fit, const StageFitContext& context);

/// The one update of a stage: F[row] += rate * contributions[row] for every row whose partition's
/// model (models[group_of[row]]) is not a fallback, in blocks of rows on `pool`. Each row gets one
/// addition, so the blocks change no bit.
void add_stage_contributions(Eigen::Ref<Eigen::VectorXd> F, const Eigen::VectorXd& contributions,
                             const std::vector<const RidgeModel*>& models, const std::vector<std::int32_t>& group_of,
                             double rate, quarn::ThreadPool* pool);

}  // namespace tessal
