// The boosting round loop: F = F0 + sum over rounds of learning_rate * (partition-local linear
// model), each round's stage of every score track fitted to that track's pseudo-residuals at the
// scores so far.
#include "boosted/trainer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosted/column_rule.hpp"
#include "boosted/local_columns.hpp"
#include "boosted/local_design.hpp"
#include "boosted/local_features.hpp"
#include "boosted/local_fit.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/partition_groups.hpp"
#include "boosted/row_sample.hpp"
#include "boosted/stage_fitter.hpp"
#include "boosted/stage_partitioner.hpp"
#include "parallel/interruption.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/categorical.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner/targets.hpp"
#include "partitioner/tree.hpp"

namespace tessal {

namespace {

/// Shows `observe` (when set) the scores after `n_stages` rounds: those of the training rows and,
/// when given, of the validation rows. True when the observer ends the fit.
bool report_scores(const RoundObserver& observe, int n_stages, const Eigen::VectorXd& train,
                          const Eigen::VectorXd* validation) {
  if (!observe) return false;
  RoundScores scores;
  scores.n_stages = n_stages;
  scores.train = &train;
  scores.validation = validation;
  return observe(scores);
}

/// Arrays of n rows every stage fills afresh, kept for the whole fit: each stage overwrites them in
/// place instead of allocating and freeing n-row blocks per track and round.
struct RoundBuffers {
  Eigen::VectorXd contributions;       ///< the stage's local-model score of every row, before the rate
  std::vector<std::int32_t> group_of;  ///< each row's group of the stage's grouping
};

/// What a fit prepares once and every round of every track reads.
struct FitSetup {
  std::unique_ptr<quarn::ThreadPool> pool_storage;        ///< the fit's workers, when more than one
  quarn::ThreadPool* pool = nullptr;                      ///< pool_storage, or null for the calling thread
  std::shared_ptr<const quarn::PreparedData> prepared;    ///< whitening, bins and synthetic target of X
  DesignStats design;                                     ///< coop weights and t statistics of the design
  RowMajorMatrix design_copy;                             ///< the design matrix by rows, when X is not read in place
  bool use_design_copy = false;                           ///< local models read design_copy, not X
  DesignRows design_rows;                                 ///< the design the moments are summed from
  const Eigen::VectorXd* sample_weight = nullptr;         ///< the fit's sample weights, or null
  const Eigen::VectorXd* zero_weight_filter = nullptr;    ///< sample_weight when some weight is 0, else null
  std::unique_ptr<LocalSolver> solver;                    ///< the local models' solver, chosen once per fit
  bool with_missing = false;                              ///< X has NaN entries (missing values)
  Eigen::VectorXd centre_fill;                            ///< with missing values: column centres in design units
  const Eigen::VectorXd* missing_fill = nullptr;          ///< &centre_fill when the local fits fill entries, else null
  Eigen::VectorXd column_spread;                          ///< per design column its spread over the training rows (0: not refused)
  int n_partitioners = 1;                                 ///< main plus inner trees per stage
  bool signed_target = false;                             ///< trees grown on the signed residual blend
  std::int32_t n_local_features = 0;                      ///< feature columns each local model reads; 0: all
  std::optional<quarn::MatrixView> design_view;           ///< the local models' design (X or design_copy)
  StageFitContext fit_context;                            ///< what every stage's local fits read
  std::unique_ptr<StageFitter> fitter;                    ///< the stages' local fits, chosen once per fit
  std::unique_ptr<ColumnRule> column_rule;                ///< with chosen columns, the rule choosing them
  LocalColumns local_columns;                             ///< the feature columns a local model may read
  std::vector<std::int32_t> model_columns;                ///< with categorical columns, the design columns of every model
};

/// The error of a fit whose finite input overflowed in round `round`.
[[noreturn]] void throw_overflow(int round) {
  throw std::invalid_argument("the fit overflowed: round " + std::to_string(round) +
                              " produced non-finite scores or coefficients; rescale X and y or lower learning_rate");
}

/// True when every local model has finite coefficients and intercept.
bool all_models_finite(const std::map<int, RidgeModel>& models) {
  for (const auto& [id, model] : models) {
    if (!std::isfinite(model.intercept) || !model.coef.allFinite()) return false;
  }
  return true;
}

/// The row-major matrix M as a view (which reads it in place).
quarn::MatrixView row_major_view(const RowMajorMatrix& M) {
  return Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>(
      M.data(), M.rows(), M.cols(), Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(1, M.cols()));
}
/// The rows a partition's size counts: all of them, or with sample weights those of positive weight.
std::int64_t counted_rows(const quarn::MatrixView& X, const Eigen::VectorXd* sample_weight) {
  if (sample_weight == nullptr) return X.rows();
  return static_cast<std::int64_t>((sample_weight->array() > 0.0).count());
}

/// `flag` on this process, or over row shards on any shard (one exchange, which every shard joins).
bool on_any_shard(quarn::ShardSums* shards, bool flag) {
  double v = flag ? 1.0 : 0.0;
  if (shards != nullptr) shards->max(&v, 1);
  return v > 0.0;
}

/// The exchange with the other shards when the inputs are one shard of a table, else null.
quarn::ShardSums* shards_of(const TrainingInputs& inputs) {
  return inputs.shard_data ? inputs.shard_data->shards.get() : nullptr;
}

/// The centre and scale of z-scores over every shard's rows, as quarn::zscore_in_place takes them
/// for one table: the mean and the population deviation, a deviation below 1e-8 read as 1.
struct ZScale {
  double mean = 0.0;  ///< subtracted
  double sd = 1.0;    ///< divides
};

/// A shard's four sums of v for its part of a ZScale: its count n_s, sum S_s, squared deviations
/// M_s about its own mean m_s, and n_s m_s^2.
std::array<double, 4> z_parts(const Eigen::VectorXd& v) {
  const auto n = static_cast<double>(v.size());
  const double mean = n > 0.0 ? v.sum() / n : 0.0;
  return {n, v.sum(), n > 0.0 ? (v.array() - mean).square().sum() : 0.0, n * mean * mean};
}

/// The ZScale of every shard's z_parts summed: the table's squared deviations are
/// sum M_s + sum n_s m_s^2 - S^2 / n (the parallel-axis form). The last two terms cancel to the
/// spread of the shards' means, small beside the deviations for residuals (their means are near
/// 0), so little is lost to the cancellation.
ZScale z_scale(const double* parts) {
  ZScale scale;
  if (!(parts[0] > 0.0)) return scale;
  scale.mean = parts[1] / parts[0];
  const double squares = std::max(0.0, parts[2] + parts[3] - parts[1] * parts[1] / parts[0]);
  scale.sd = std::sqrt(squares / parts[0]);
  if (scale.sd < 1e-8) scale.sd = 1.0;
  return scale;
}

/// One fit in progress: the trainer's settings and loss applied to one data set.
class Fit {
 public:
  Fit(const TrainerSettings& settings, const Loss& loss, const quarn::MatrixView& X, const Eigen::VectorXd& y,
      const TrainingInputs& inputs)
      : settings_(settings),
        config_(resolve_partition_sizes(
            settings.config, settings.options,
            quarn::total_over_shards(shards_of(inputs), counted_rows(X, inputs.sample_weight)), X.cols())),
        loss_(loss),
        X_(X),
        y_(y),
        inputs_(inputs),
        shards_(shards_of(inputs)),
        n_total_(quarn::total_over_shards(shards_, X.rows())) {}

  std::shared_ptr<const FittedModel> run();

 private:
  /// Fills setup_: the pool, the prepared data, the design, the solver and the filters.
  void prepare();
  /// Fills setup_'s design: the design copy (coop weights, indicators, t feature) or X in place,
  /// and the rows the moments are summed from.
  void build_design();
  /// Fills setup_'s stage-fit context from the rest of it and makes the fit's stage fitter.
  void make_stage_fitter_of_fit();
  /// The partitioners of round `round` grown on the pseudo-residuals r: a new main partitioner
  /// (or a snapshot of `shared`, regrown every refit_interval rounds) and its inner partitioners.
  /// With a row sample every tree grown is grown on the sampled rows (the snapshots keep theirs).
  std::vector<std::shared_ptr<quarn::QUARN>> grow_partitioners(int round, const Eigen::VectorXd& r,
                                                               std::shared_ptr<quarn::QUARN>& shared,
                                                               const RowSample* sample,
                                                               const ZScale* shard_scale = nullptr) const;
  /// The signed blend of the synthetic target with the pseudo-residuals r at `weight` (y_weight);
  /// over row shards (`shard_scale` given, y_weight 1) zscore(r) with every shard's scale.
  Eigen::VectorXd signed_tree_target(double weight, const Eigen::VectorXd& r, const ZScale* shard_scale) const;
  /// The stage of round `round` on the given partitioners: local models fitted to r with row
  /// weights w (on the rows of `sample` when given) by the fit's stage fitter, their
  /// learning_rate-scaled contributions added to F of every row. Throws the overflow error when F
  /// or a model is not finite.
  Stage fit_stage(int round, const std::vector<std::shared_ptr<quarn::QUARN>>& partitioners,
                  const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights, Eigen::Ref<Eigen::VectorXd> F,
                  const RowSample* sample);
  /// The pseudo-residuals R and the local fits' row weights W (n x K) of round `round` at the
  /// scores F (n K values, track k's at [k n, (k + 1) n)), the sample weights folded into W; per
  /// track, whether all its weights are 1. Throws the overflow error when a residual or a weight
  /// is not finite. Over row shards, `scales` gets per track the z-scale of its residuals over
  /// every shard (exchanged with the flags).
  std::vector<bool> round_targets(int round, const Eigen::VectorXd& F, Eigen::MatrixXd& R, Eigen::MatrixXd& W,
                                  std::vector<ZScale>* scales) const;
  /// Per feature, the weighted mean over the training rows of |(x - centre) * slope| (slopes of
  /// the feature columns, then of any indicator columns, whose share their column takes).
  Eigen::VectorXd attribution(const Eigen::MatrixXd& slopes) const;
  /// Adds to `sums` (per feature) each categorical column's weighted sum over the training rows
  /// of what its indicator columns (`slopes` beyond the features) move the score by.
  void add_indicator_attribution(const Eigen::MatrixXd& slopes, const Eigen::VectorXd* weights, double total,
                                 Eigen::VectorXd& sums) const;
  /// The attribution of the fitted `model`: its K tracks' attributions summed in track order.
  Eigen::VectorXd training_attribution(const FittedModel& model) const;
  /// Refuses the settings a fit over row shards does not take (std::invalid_argument naming them).
  void check_shard_settings() const;

  const TrainerSettings& settings_;
  const TessalConfig config_;  ///< the settings' configuration with the sizes left to the data resolved
  const Loss& loss_;
  const quarn::MatrixView& X_;
  const Eigen::VectorXd& y_;
  const TrainingInputs& inputs_;
  quarn::ShardSums* shards_;  ///< the exchange with the other shards, or null for a whole table
  Eigen::Index n_total_;      ///< rows of the whole table (of every shard)
  FitSetup setup_;
  RoundBuffers buffers_;  ///< the stages' row arrays, reused round after round
};

/// The rows from which a fit of several threads hands its passes to a pool: the setting, unless
/// TESSAL_MIN_ROWS_FOR_POOL holds a count (the tests set it to 0, so that their comparisons of one
/// thread with two run the pooled passes on small tables too).
std::int64_t min_rows_for_pool(const TrainerSettings& settings) {
  const char* forced = std::getenv("TESSAL_MIN_ROWS_FOR_POOL");
  if (forced == nullptr || *forced == '\0') return settings.min_rows_for_pool;
  char* end = nullptr;
  const long long rows = std::strtoll(forced, &end, 10);
  return (*end == '\0' && rows >= 0) ? static_cast<std::int64_t>(rows) : settings.min_rows_for_pool;
}

void Fit::prepare() {
  const Eigen::VectorXd* sample_weight = inputs_.sample_weight;
  setup_.sample_weight = sample_weight;
  setup_.n_partitioners = config_.quarn_inner_rounds == 0 ? 1 : config_.quarn_inner_rounds;
  const std::vector<std::int32_t>& categorical = settings_.options.categorical_features;
  // The levels whose indicators the local models read, chosen once from the training rows (of
  // every shard, over row shards).
  setup_.design.indicators =
      choose_indicators(X_, categorical, sample_weight, settings_.options.categorical_indicators, shards_);
  setup_.use_design_copy = config_.use_coop_weights || config_.use_t_feature || !setup_.design.indicators.empty();
  setup_.signed_target = settings_.options.partition_target == PartitionTarget::Residual;
  setup_.solver = make_local_solver(config_, settings_.options.alpha_scale);
  setup_.local_columns =
      LocalColumns(X_.cols(), categorical, static_cast<std::int64_t>(setup_.design.indicators.size()));
  // Chosen columns are counted among the columns a local model may read.
  setup_.n_local_features = resolved_local_features(settings_.options, setup_.local_columns.n_choosable());
  if (setup_.n_local_features > 0) setup_.column_rule = make_column_rule(settings_.options.feature_rule);

  // One pool for the whole fit: every parallel loop of every round hands it its tasks. On a small
  // table a pass is shorter than handing it to the workers and waiting for them, so the fit runs
  // on the calling thread; the passes cut their rows into the same chunks and combine them in the
  // same order either way, so the model has the same bits.
  if (settings_.n_threads > 1 && X_.rows() >= min_rows_for_pool(settings_)) {
    setup_.pool_storage = std::make_unique<quarn::ThreadPool>(settings_.n_threads);
  }
  setup_.pool = setup_.pool_storage.get();

  // Whitening, binning, split values and synthetic target depend only on X and the partitioner
  // settings that every round shares (the seed differs by round but only expansion reads it), so
  // they are prepared once and shared read-only by every partitioner of the fit. The raw rows are
  // not copied: the local models read X itself. Sample weights travel with the prepared data, so
  // every tree of the fit (each round's, the shared one's regrowths, the inner trees') weights
  // its split statistics by them.
  if (shards_ != nullptr) {
    check_shard_settings();
    setup_.prepared = inputs_.shard_data;
  } else if (config_.n_rounds > 0) {
    setup_.prepared = quarn::prepare_training_data(X_, stage_quarn_config(config_, settings_.options, 0, X_.rows(), X_.cols()),
                                                   quarn::KeptRows::None, setup_.pool, sample_weight,
                                                   settings_.split_search, settings_.options.categorical_features);
  }

  build_design();

  // With missing entries in X every local model fills them with its partition's means, and with
  // the column centre (in design units) where its partition observed none.
  // Missing entries on any shard: every shard fills them alike and the model records them.
  setup_.with_missing = on_any_shard(shards_, quarn::has_missing(X_));
  if (setup_.with_missing && setup_.prepared) {
    setup_.centre_fill = detail::design_centre_fill(*setup_.prepared->whitener, setup_.design.coop_weights);
    setup_.missing_fill = &setup_.centre_fill;
  }

  // Local fits leave out rows of sample weight 0; without such rows there is nothing to leave out.
  setup_.zero_weight_filter =
      sample_weight != nullptr && (sample_weight->array() == 0.0).any() ? sample_weight : nullptr;
  make_stage_fitter_of_fit();
}

void Fit::build_design() {
  // The design matrix (X with coop-scaled columns, the indicators and / or the t feature) is
  // built from X and the whitened X only, so it too is the same in every round.
  if (setup_.use_design_copy && setup_.prepared) {
    // The whitened matrix is made again for this (the same transform gives the same bits) and
    // dropped at once: the trees never need it. A missing entry is whitened to NaN and counts as
    // 0 (the column centre) in the coop weights and the t feature; the feature columns keep it,
    // for the local fits to fill. The indicators alone read X only.
    Eigen::MatrixXd Z;
    if (config_.use_coop_weights || config_.use_t_feature) {
      Z = detail::numeric_part(detail::centred_missing(setup_.prepared->whitener->transform(X_)),
                               settings_.options.categorical_features);
    }
    setup_.design_copy =
        detail::training_design(X_, Z, config_.use_coop_weights, config_.use_t_feature, setup_.design);
  }

  // The moments read the design by rows. X is read in place when its rows are contiguous (a
  // C-ordered array, NumPy's default); otherwise it is copied once, by rows, for the whole fit:
  // a partition's rows lie scattered over X, and read from columns every cache line of a column
  // would be fetched again by each of the (up to eight) partitions that own one of its rows.
  // Chosen columns are ranked from the same sums, so the gathered fits then read them too.
  if (setup_.prepared && (settings_.local_fit == LocalFit::Moments || setup_.n_local_features > 0)) {
    if (!setup_.use_design_copy) {
      if (const auto in_place = DesignRows::of(X_)) {
        setup_.design_rows = *in_place;
      } else {
        setup_.design_copy = X_;
        setup_.use_design_copy = true;
      }
    }
    if (setup_.use_design_copy) setup_.design_rows = DesignRows::of(setup_.design_copy);
  }
}

void Fit::make_stage_fitter_of_fit() {
  if (setup_.use_design_copy) {
    setup_.design_view.emplace(row_major_view(setup_.design_copy));
  } else {
    setup_.design_view.emplace(X_);
  }
  StageFitContext& context = setup_.fit_context;
  if (!setup_.local_columns.every()) {
    setup_.model_columns = setup_.local_columns.design_columns(setup_.design_view->cols());
    if (setup_.model_columns.empty()) {
      // No column a local model may read (every feature categorical, no t feature): the design
      // has no column, so each local model is its partition's weighted mean of the target.
      const quarn::MatrixView none = setup_.design_view->leftCols(0);
      setup_.design_view.emplace(none);
      setup_.design_rows.n_cols = 0;
      setup_.missing_fill = nullptr;
    } else {
      context.model_columns = &setup_.model_columns;
    }
  }
  context.solver = setup_.solver.get();
  context.config = &config_;
  context.design = &*setup_.design_view;
  context.design_rows = setup_.design_rows;
  context.zero_weight_filter = setup_.zero_weight_filter;
  context.missing_fill = setup_.missing_fill;
  if (setup_.prepared) {
    // A feature column's spread over the training rows is its whitening scale (the same on every
    // shard), in design units; the indicator and t columns keep 0 and are never refused a slope.
    const std::vector<double>& scale = setup_.prepared->whitener->scale;
    setup_.column_spread = Eigen::VectorXd::Zero(setup_.design_view->cols());
    const Eigen::Index n_features = std::min<Eigen::Index>(setup_.column_spread.size(), X_.cols());
    for (Eigen::Index c = 0; c < n_features; ++c) {
      const Eigen::Index n_weighted = setup_.design.coop_weights.size();
      setup_.column_spread[c] = scale[static_cast<std::size_t>(c)] * (c < n_weighted ? setup_.design.coop_weights[c] : 1.0);
    }
    context.column_spread = &setup_.column_spread;
  }
  context.pool = setup_.pool;
  context.shards = shards_;
  setup_.fitter = make_stage_fitter(settings_.local_fit, context);
}

Eigen::VectorXd Fit::signed_tree_target(double weight, const Eigen::VectorXd& r, const ZScale* shard_scale) const {
  // A sharded fit takes y_weight 1 only (check_shard_settings): the blend is zscore(r), with the
  // scale of every shard's residuals.
  if (shard_scale != nullptr) return ((r.array() - shard_scale->mean) / shard_scale->sd).matrix();
  const Eigen::VectorXd& target = setup_.prepared->target;
  return weight > 0.0 ? quarn::blend_signed_target(target, r, weight) : target;
}

std::vector<std::shared_ptr<quarn::QUARN>> Fit::grow_partitioners(int round, const Eigen::VectorXd& r,
                                                                  std::shared_ptr<quarn::QUARN>& shared,
                                                                  const RowSample* sample,
                                                                  const ZScale* shard_scale) const {
  quarn::ThreadPool* const pool = setup_.pool;
  const auto& prepared = setup_.prepared;
  // The targets below are made over every row, as without a sample (a row left out is read as a
  // row of weight 0 would be); the trees read them at the sampled rows only.
  const std::vector<std::int32_t>* rows = sample != nullptr ? &sample->rows : nullptr;
  // The tree target of a stage from the pseudo-residuals r: the written blend of the synthetic
  // target with |r - median|, or the signed blend.
  const auto grow_on = [&](quarn::QUARN& q, bool first_fit) {
    if (!setup_.signed_target) {
      if (first_fit) {
        q.fit_prepared(prepared, r, pool, rows);
      } else {
        q.refit(r, pool, rows);
      }
      return;
    }
    const Eigen::VectorXd t = signed_tree_target(static_cast<double>(q.config().y_weight), r, shard_scale);
    if (first_fit) {
      q.fit_prepared_to_target(prepared, t, pool, rows);
    } else {
      q.refit_with_target(t, pool, rows);
    }
  };

  // Main partitioner: a new one per round, or a snapshot of the shared one.
  std::shared_ptr<quarn::QUARN> main;
  if (config_.refit_interval <= 0) {
    main = std::make_shared<quarn::QUARN>(stage_quarn_config(config_, settings_.options, round + 1, n_total_, X_.cols()));
    grow_on(*main, true);
  } else {
    if (!shared) {
      shared = std::make_shared<quarn::QUARN>(stage_quarn_config(config_, settings_.options, 0, n_total_, X_.cols()));
      grow_on(*shared, true);
    } else if (round % config_.refit_interval == 0) {
      grow_on(*shared, false);
    }
    main = std::make_shared<quarn::QUARN>(*shared);
  }

  // Inner partitioners split what the partitions so far leave unexplained of the main
  // partitioner's synthetic target (not the pseudo-residuals).
  std::vector<std::shared_ptr<quarn::QUARN>> partitioners;
  partitioners.reserve(static_cast<std::size_t>(setup_.n_partitioners));
  partitioners.push_back(main);
  if (setup_.n_partitioners > 1) {
    // What a partition leaves unexplained is measured from its (weighted) mean: with a row sample,
    // over the sampled rows, the rows left out weighing 0.
    const Eigen::VectorXd* sample_weight = setup_.sample_weight;
    Eigen::VectorXd sampled_weight;
    if (sample != nullptr) {
      sampled_weight = Eigen::Map<const Eigen::Matrix<std::uint8_t, Eigen::Dynamic, 1>>(
                           sample->drawn.data(), static_cast<Eigen::Index>(sample->drawn.size()))
                           .cast<double>();
      if (sample_weight != nullptr) sampled_weight.array() *= sample_weight->array();
      sample_weight = &sampled_weight;
    }
    const auto means = [&](const Eigen::VectorXi& ids, const Eigen::VectorXd& v) {
      return sample_weight != nullptr ? detail::weighted_partition_means(ids, v, *sample_weight)
                                      : detail::partition_means(ids, v);
    };
    Eigen::VectorXd t = main->target() - means(main->partition_ids(), main->target());
    for (int k = 1; k < setup_.n_partitioners; ++k) {
      quarn::interruption_point();
      auto inner = std::make_shared<quarn::QUARN>(*main);
      inner->refit_with_target(t, pool, rows);
      t = t - means(inner->partition_ids(), t);
      partitioners.push_back(std::move(inner));
    }
  }
  return partitioners;
}

std::vector<bool> Fit::round_targets(int round, const Eigen::VectorXd& F, Eigen::MatrixXd& R,
                                     Eigen::MatrixXd& W, std::vector<ZScale>* scales) const {
  const Eigen::Index n = X_.rows();
  const int K = loss_.n_tracks();
  const Eigen::Map<const Eigen::MatrixXd> scores(F.data(), n, K);
  const bool by_rows = loss_.row_wise();
  if (by_rows) {
    R.resize(n, K);
    W.resize(n, K);
  } else {
    loss_.gradients(y_, scores, R, W);
  }
  // Rows in blocks, each block's residuals, weights and checks by one task. Every value depends
  // on its row alone, so the blocks' bounds change no bit.
  const Eigen::VectorXd* sample_weight = inputs_.sample_weight;
  const int n_workers = setup_.pool == nullptr ? 1 : setup_.pool->size();
  const auto blocks = quarn::split_range(n, 4 * n_workers, 4096);
  std::vector<char> finite(blocks.size(), 1);
  std::vector<char> unit(blocks.size() * static_cast<std::size_t>(K), 1);
  quarn::run_tasks(setup_.pool, static_cast<int>(blocks.size()), [&](int b) {
    const auto slot = static_cast<std::size_t>(b);
    const Eigen::Index begin = blocks[slot].first;
    const Eigen::Index rows = blocks[slot].second - begin;
    if (by_rows) {
      loss_.row_gradients(y_.segment(begin, rows), scores.middleRows(begin, rows), R.middleRows(begin, rows),
                          W.middleRows(begin, rows));
    }
    for (int k = 0; k < K; ++k) {
      auto w = W.col(k).segment(begin, rows);
      // The local fits' row weights: the loss's own (its second derivative), times the sample
      // weights when there are any (times 1.0 is exact, so unit weights change no bit).
      if (sample_weight != nullptr) w.array() *= sample_weight->segment(begin, rows).array();
      if (!R.col(k).segment(begin, rows).allFinite() || !w.allFinite()) finite[slot] = 0;
      unit[slot * static_cast<std::size_t>(K) + static_cast<std::size_t>(k)] = (w.array() == 1.0).all() ? 1 : 0;
    }
  });
  // Flags as counts of blocks against them, so that shards can add theirs: every shard then fails,
  // and fits with or without unit weights, alike.
  std::vector<double> against(static_cast<std::size_t>(K) + 1, 0.0);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (finite[b] == 0) against[0] += 1.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(K); ++k) {
      if (unit[b * static_cast<std::size_t>(K) + k] == 0) against[k + 1] += 1.0;
    }
  }
  if (shards_ != nullptr) {
    // The trees' z-scores of every track's residuals travel with the flags.
    const std::size_t flags = against.size();
    for (int k = 0; k < K; ++k) {
      const std::array<double, 4> parts = z_parts(R.col(k));
      against.insert(against.end(), parts.begin(), parts.end());
    }
    shards_->sum(against.data(), against.size());
    scales->clear();
    for (int k = 0; k < K; ++k) scales->push_back(z_scale(against.data() + flags + 4 * static_cast<std::size_t>(k)));
  }
  if (against[0] > 0.0) throw_overflow(round);
  std::vector<bool> unit_weights(static_cast<std::size_t>(K), true);
  for (std::size_t k = 0; k < unit_weights.size(); ++k) unit_weights[k] = against[k + 1] == 0.0;
  return unit_weights;
}

Stage Fit::fit_stage(int round, const std::vector<std::shared_ptr<quarn::QUARN>>& partitioners,
                     const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights,
                     Eigen::Ref<Eigen::VectorXd> F, const RowSample* sample) {
  std::vector<quarn::PartitionIds> tree_ids;
  std::vector<int> leaves;
  for (const auto& p : partitioners) {
    tree_ids.push_back(p->compact_partition_ids());
    leaves.push_back(p->tree().n_leaves);
  }
  auto [ids, radix] = detail::combine_partition_ids(tree_ids);
  setup_.fitter->settle_radix(radix, leaves);
  const detail::RowGroups groups = detail::group_rows_by_id(ids, setup_.pool);
  // Each row's group: the passes that give every row its share run in row order over it.
  detail::fill_group_of_rows(groups, X_.rows(), setup_.pool, buffers_.group_of);
  const std::vector<std::int32_t>& group_of = buffers_.group_of;
  // The local models read the sampled rows of each partition; every row gets their contributions.
  // (A partition may hold no sampled row: its model is then a fallback, as of a partition whose
  // rows all weigh 0, and it contributes nothing.)
  std::optional<detail::RowGroups> sampled;
  if (sample != nullptr) sampled = detail::select_rows(groups, sample->drawn);
  const detail::RowGroups& fit_groups = sampled ? *sampled : groups;

  Stage stage;
  stage.radix = std::move(radix);
  for (const auto& q : partitioners) stage.trees.push_back(std::make_shared<const quarn::TreePredictor>(q->tree().predictor()));

  // The columns every partition's model reads, when it reads chosen ones, by the fit's rule from
  // the partitions' rows and target r (the stage's trees seeding them when the options ask).
  ColumnChoice chosen;
  if (setup_.column_rule) {
    chosen = setup_.column_rule->choose(stage_column_candidates(
        stage_moment_inputs(setup_.fit_context, r, w, unit_weights), fit_groups,
        settings_.options.path_features ? &stage.trees : nullptr, tree_ids, setup_.local_columns,
        setup_.n_local_features, setup_.pool));
  }
  if (settings_.keep_training_ids) stage.training_ids = std::move(tree_ids);

  StageProblem problem;
  problem.r = &r;
  problem.w = &w;
  problem.unit_weights = unit_weights;
  problem.fit_groups = &fit_groups;
  problem.groups = &groups;
  problem.group_of = &group_of;
  problem.columns = &chosen.columns;
  problem.chosen_moments = &chosen.moments;
  problem.n_ids = stage.radix.front();
  // Every row a stage reads back is written by its fitter first (rows of a fallback are skipped
  // both times), so the buffer needs no clearing between rounds.
  Eigen::VectorXd& contributions = buffers_.contributions;
  contributions.resize(X_.rows());
  setup_.fitter->fit(problem, stage, contributions);
  std::vector<const RidgeModel*> models;
  for (const int u : groups.ids) models.push_back(&stage.models.at(u));
  add_stage_contributions(F, contributions, models, group_of, config_.learning_rate, setup_.pool);

  // Finite input may still overflow inside the fit (a huge learning rate, near-singular local
  // systems on huge values). A model whose scores or coefficients are not finite would predict
  // NaN or inf, so the fit fails here, naming the cause (on every shard when one overflows).
  if (on_any_shard(shards_, !F.allFinite() || !all_models_finite(stage.models))) throw_overflow(round);
  return stage;
}

Eigen::VectorXd Fit::attribution(const Eigen::MatrixXd& slopes) const {
  const Eigen::VectorXd& centre = *inputs_.attribution_centre;
  // A weighted mean: the weights scaled towards 1 first (unit_scaled), as the initial scores are.
  Eigen::VectorXd scaled;
  // Shards keep the weights' own units: each shard's scale would differ.
  if (inputs_.sample_weight != nullptr) {
    scaled = shards_ != nullptr ? *inputs_.sample_weight : unit_scaled(*inputs_.sample_weight);
  }
  const Eigen::VectorXd* weights = inputs_.sample_weight != nullptr ? &scaled : nullptr;
  const Eigen::Index n = X_.rows();
  const Eigen::Index d = X_.cols();
  // Sums of |(x_ij - centre_j) * slope_ij| down each column, in row order.
  Eigen::VectorXd sums = Eigen::VectorXd::Zero(d);
  // A categorical column has no slope: its attribution is 0, whatever its centre (a level code
  // is no amount to centre).
  const LocalColumns& readable = setup_.local_columns;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < d; ++j) {
      // A missing entry is read at the column's centre: it moves the score by nothing.
      if (std::isnan(X_(i, j)) || !readable.reads(j)) continue;
      const double a = std::abs((X_(i, j) - centre[j]) * slopes(i, j));
      sums[j] += weights != nullptr ? (*weights)[i] * a : a;  // a unit weight keeps a's bits
    }
  }
  // The sum of n unit weights is n exactly, so unit weights give the unweighted mean's bits.
  double total = weights != nullptr ? weights->sum() : static_cast<double>(n);
  if (slopes.cols() > d) add_indicator_attribution(slopes, weights, total, sums);
  if (shards_ != nullptr) {
    // Sums and weights of every shard's rows (in the sample weights' own units, see above).
    shards_->sum(sums.data(), static_cast<std::size_t>(sums.size()));
    shards_->sum(&total, 1);
  }
  return sums / total;
}

void Fit::add_indicator_attribution(const Eigen::MatrixXd& slopes, const Eigen::VectorXd* weights, double total,
                                    Eigen::VectorXd& sums) const {
  // A categorical column's share is what its indicators move a row's score by, around their
  // (weighted) means as a numeric column's is around its centre: |sum_l (1[x = l] - mean_l) s_l|
  // over the column's indicators l, added to the column's sum.
  const std::vector<LevelIndicator>& indicators = setup_.design.indicators;
  const Eigen::Index d = X_.cols();
  const Eigen::Index n = X_.rows();
  const auto marks = [&](Eigen::Index i, std::size_t c) { return X_(i, indicators[c].feature) == indicators[c].level; };
  // Means over every shard's rows: the marked weight and the total weight summed first.
  std::vector<double> mean(indicators.size() + 1, 0.0);
  for (std::size_t c = 0; c < indicators.size(); ++c) {
    for (Eigen::Index i = 0; i < n; ++i) {
      if (marks(i, c)) mean[c] += weights != nullptr ? (*weights)[i] : 1.0;
    }
  }
  mean.back() = total;
  if (shards_ != nullptr) shards_->sum(mean.data(), mean.size());
  for (std::size_t c = 0; c < indicators.size(); ++c) mean[c] /= mean.back();
  for (Eigen::Index i = 0; i < n; ++i) {
    for (std::size_t first = 0; first < indicators.size();) {
      std::size_t last = first;
      double moved = 0.0;
      for (; last < indicators.size() && indicators[last].feature == indicators[first].feature; ++last) {
        moved += ((marks(i, last) ? 1.0 : 0.0) - mean[last]) * slopes(i, d + static_cast<Eigen::Index>(last));
      }
      const double a = std::abs(moved);
      sums[indicators[first].feature] += weights != nullptr ? (*weights)[i] * a : a;
      first = last;
    }
  }
}

Eigen::VectorXd Fit::training_attribution(const FittedModel& model) const {
  // Each track's slopes of the training rows are made from the fitted stages, one track at a time
  // (n x d values, not K n d): the model routes the training rows to the partitions the fit put
  // them in, and a row's slopes add its stages' coefficients in round order, as a sum kept through
  // the fit would.
  Eigen::VectorXd total = attribution(model.design_slopes(X_, 0, settings_.n_threads));
  for (int k = 1; k < model.n_tracks(); ++k) total += attribution(model.design_slopes(X_, k, settings_.n_threads));
  return total;
}

void Fit::check_shard_settings() const {
  const auto refuse = [](const std::string& what) {
    throw std::invalid_argument("a fit over row shards does not take " + what);
  };
  if (settings_.options.partition_target != PartitionTarget::Residual || config_.y_weight < 1.0) {
    refuse("trees on the synthetic target: set partition_target='residual' and y_weight=1");
  }
  if (setup_.n_partitioners > 1) refuse("inner partitioners (quarn_inner_rounds above 1)");
  if (loss_.n_tracks() > 1 && settings_.options.partition_sharing == PartitionSharing::Shared) {
    refuse("one tree shared by the classes (its direction is a principal component of every row's residuals)");
  }
  // (Indicator columns alone need no statistic of the whole table: each shard builds its own.)
  if (config_.use_coop_weights || config_.use_t_feature) refuse("coop weights or the t feature");
  if (settings_.local_fit != LocalFit::Moments || settings_.split_search != quarn::SplitSearch::Subtraction) {
    refuse("the reference searches and solves");
  }
  if (settings_.keep_training_ids) refuse("kept training partition ids");
  // A shard's row sample is not the sample of one fit over the whole table, and the columns a
  // local model reads would be ranked and chosen from one shard's rows: refused until those are
  // drawn and summed over every shard.
  if (settings_.subsample < 1.0) refuse("row subsampling (subsample below 1)");
  if (setup_.n_local_features > 0) refuse("local models on chosen columns (local_features below the width)");
}

std::shared_ptr<const FittedModel> Fit::run() {
  const Eigen::VectorXd* sample_weight = inputs_.sample_weight;
  const quarn::MatrixView* validation = inputs_.validation;
  const Eigen::Index n = X_.rows();
  const int K = loss_.n_tracks();
  const Eigen::Index n_val = validation != nullptr ? validation->rows() : 0;

  const std::vector<double> f0 = loss_.init_scores(y_, sample_weight, shards_);
  // Scores, track k's at [k n, (k + 1) n): the layout of an n x K column-major matrix, so a track
  // is a contiguous segment the round updates in place.
  Eigen::VectorXd F(n * K);
  Eigen::VectorXd F_val(n_val * K);
  for (int k = 0; k < K; ++k) {
    F.segment(k * n, n).setConstant(f0[static_cast<std::size_t>(k)]);
    F_val.segment(k * n_val, n_val).setConstant(f0[static_cast<std::size_t>(k)]);
  }
  const auto observe_scores = [&](int n_stages) {
    return report_scores(inputs_.observe, n_stages, F, validation != nullptr ? &F_val : nullptr);
  };

  prepare();
  FittedModel::Header header;
  header.kind = loss_.kind();
  header.config = config_;
  header.options = settings_.options;
  header.n_features = static_cast<std::int32_t>(X_.cols());
  header.fitted_with_missing = setup_.with_missing;
  header.init_scores = f0;
  if (setup_.prepared) header.whitener = setup_.prepared->whitener;
  header.design = setup_.design;
  FittedModel model(std::move(header));

  const bool shared_tree = K > 1 && settings_.options.partition_sharing == PartitionSharing::Shared;
  // Below 1 every round draws its rows (one sample for the K tracks of a round); at 1 nothing is
  // drawn and every row is read, so the fit is the one without the setting.
  std::optional<RowSampler> sampler;
  if (settings_.subsample < 1.0) sampler.emplace(config_.random_state, n, settings_.subsample);
  // Partitioners kept across rounds (refit_interval >= 1): one per track, or one for all.
  std::vector<std::shared_ptr<quarn::QUARN>> shared(static_cast<std::size_t>(K));
  Eigen::MatrixXd R;
  Eigen::MatrixXd W;
  // One track's columns of R and W, copied into the same storage every round.
  Eigen::VectorXd r;
  Eigen::VectorXd w;

  const bool stop_at_once = observe_scores(0);
  for (int i = 0; i < config_.n_rounds && !stop_at_once; ++i) {
    quarn::interruption_point();
    std::vector<ZScale> scales;
    const std::vector<bool> unit_weights = round_targets(i, F, R, W, &scales);
    const RowSample* sample = sampler ? &sampler->next() : nullptr;

    std::vector<std::shared_ptr<quarn::QUARN>> round_partitioners;
    if (shared_tree) round_partitioners = grow_partitioners(i, quarn::leading_component(R), shared.front(), sample);
    std::vector<Stage> round;
    round.reserve(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
      const auto slot = static_cast<std::size_t>(k);
      r = R.col(k);
      w = W.col(k);
      const auto partitioners = shared_tree ? round_partitioners
                                            : grow_partitioners(i, r, shared[slot], sample,
                                                                scales.empty() ? nullptr : &scales[slot]);
      round.push_back(fit_stage(i, partitioners, r, w, unit_weights[slot], F.segment(k * n, n),
                                sample));
    }
    model.add_round(std::move(round));
    if (validation != nullptr) {
      Eigen::Map<Eigen::MatrixXd> scores(F_val.data(), n_val, K);
      model.add_round_scores(*validation, i, i + 1, scores, setup_.pool);
    }
    if (observe_scores(i + 1)) break;
  }

  if (inputs_.attribution_centre != nullptr) model.set_attribution(training_attribution(model));
  return std::make_shared<const FittedModel>(std::move(model));
}

}  // namespace

void check_fit_inputs(const TrainerSettings& settings, const quarn::MatrixView& X, const Eigen::VectorXd& y,
                      const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight) {
  const TessalConfig& config = settings.config;
  if (X.rows() < 2) throw std::invalid_argument("Need at least 2 samples");
  if (X.cols() < 1) throw std::invalid_argument("Need at least 1 feature");
  quarn::check_length_matches_rows(y.size(), X.rows(), "y");
  quarn::check_no_infinity(X, "X");  // NaN marks a missing entry
  quarn::check_finite(y, "y");
  quarn::check_magnitude(X, "X");
  quarn::check_magnitude(y, "y");
  if (sample_weight != nullptr) {
    quarn::check_length_matches_rows(sample_weight->size(), X.rows(), "sample_weight");
    quarn::check_finite(*sample_weight, "sample_weight");
    quarn::check_magnitude(*sample_weight, "sample_weight");
    if ((sample_weight->array() < 0.0).any()) throw std::invalid_argument("sample_weight must be non-negative");
    if (!(sample_weight->sum() > 0.0)) {
      throw std::invalid_argument("sample_weight must have a positive sum: its weights are all zero");
    }
  }
  check_categorical_features(settings.options.categorical_features, X.cols());
  quarn::check_categorical_columns(X, settings.options.categorical_features);
  // A negative alpha subtracts from the diagonal of the ridge system X'WX + alpha I, which then
  // may be indefinite; the solve goes through and silently gives a bad model. NaN fails the test too.
  if (!(config.alpha >= 0.0)) throw std::invalid_argument("alpha must be non-negative");
  if (settings.options.local_features < kAutoLocalFeatures) {
    throw std::invalid_argument(
        "local_features must be a count >= 1, 0 (every feature) or -1 (a count from the width)");
  }
  if (settings.options.n_bins > 0 && (settings.options.n_bins < 2 || settings.options.n_bins > 256)) {
    throw std::invalid_argument("n_bins must be in [2, 256]");
  }
  // NaN fails the test too.
  if (!(settings.subsample > 0.0 && settings.subsample <= 1.0)) throw std::invalid_argument("subsample must be in (0, 1]");
  if (validation != nullptr) {
    quarn::check_n_columns(*validation, X.cols());
    quarn::check_no_infinity(*validation, "validation X");
  }
  // Negative counts fail as reserving them would; nothing is reserved up front, so memory grows
  // only with the rounds actually fitted.
  if (config.n_rounds < 0) throw std::length_error("vector::reserve");
  if (config.n_rounds > 0 && config.quarn_inner_rounds < 0) throw std::length_error("vector::reserve");
}

Trainer::Trainer(TrainerSettings settings, const Loss& loss) : settings_(std::move(settings)), loss_(loss) {}

std::shared_ptr<const FittedModel> Trainer::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y,
                                                const TrainingInputs& inputs) const {
  check_fit_inputs(settings_, X, y, inputs.validation, inputs.sample_weight);
  loss_.check_targets(y);
  if (inputs.attribution_centre != nullptr && inputs.attribution_centre->size() != X.cols()) {
    throw std::invalid_argument("the attribution centre needs one entry per feature");
  }
  return Fit(settings_, loss_, X, y, inputs).run();
}

}  // namespace tessal
