// The boosting round loop: F = F0 + sum over rounds of learning_rate * (partition-local linear
// model), each round's stage of every score track fitted to that track's pseudo-residuals at the
// scores so far.
#include "boosted/trainer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosted/local_design.hpp"
#include "boosted/local_features.hpp"
#include "boosted/local_fit.hpp"
#include "boosted/local_moments.hpp"
#include "boosted/partition_groups.hpp"
#include "boosted/row_sample.hpp"
#include "boosted/stage_partitioner.hpp"
#include "parallel/interruption.hpp"
#include "parallel/thread_pool.hpp"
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
  int n_partitioners = 1;                                 ///< main plus inner trees per stage
  bool signed_target = false;                             ///< trees grown on the signed residual blend
  std::int32_t n_local_features = 0;                      ///< feature columns each local model reads; 0: all
};

/// Per-feature coop weights: q_c = squared correlation of whitened feature c with the sum of the
/// other whitened features, scaled to [0.1, 1.1] by the largest q (all 1.0 when every q is 0).
Eigen::VectorXd coop_weights(const Eigen::MatrixXd& Z) {
  const Eigen::Index d = Z.cols();
  const double n = static_cast<double>(Z.rows());
  const Eigen::VectorXd s = Z.rowwise().sum();
  Eigen::VectorXd q(d);
  for (Eigen::Index c = 0; c < d; ++c) {
    const Eigen::VectorXd o = s - Z.col(c);
    const Eigen::VectorXd a = Z.col(c).array() - Z.col(c).mean();
    const Eigen::VectorXd b = o.array() - o.mean();
    const double cov = a.dot(b) / n;
    // +1e-8 keeps a constant column (or a zero sum of others, d = 1) from dividing by zero.
    const double sd_a = std::sqrt(a.dot(a) / n) + 1e-8;
    const double sd_b = std::sqrt(b.dot(b) / n) + 1e-8;
    const double corr = cov / (sd_a * sd_b);
    q[c] = corr * corr;
  }
  const double q_max = q.maxCoeff();
  if (q_max > 0.0) return (q / q_max).array() + 0.1;
  return Eigen::VectorXd::Ones(d);
}

/// The design matrix for training, stored by rows: X with coop-scaled columns and / or the
/// standardised t feature appended; records the statistics prediction needs in `design`.
RowMajorMatrix training_design(const quarn::MatrixView& X, const Eigen::MatrixXd& Z, bool use_coop, bool use_t,
                                DesignStats& design) {
  Eigen::VectorXd t;
  if (use_coop) design.coop_weights = coop_weights(Z);
  if (use_t) {
    t = detail::raw_t_feature(Z);
    const double n = static_cast<double>(t.size());
    const double mu = t.mean();
    const double sigma = std::sqrt((t.array() - mu).square().sum() / n) + 1e-8;  // population std
    design.t_mean = mu;
    design.t_std = sigma;
  }
  return detail::stage_design<RowMajorMatrix>(design, X, t, use_coop, use_t);
}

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

/// The first principal component of the columns of R (n x K) as a score per row: R centred times
/// the leading eigenvector of its K x K covariance, its sign fixed by making the eigenvector's
/// largest entry positive. The summary a tree shared by all tracks is grown on: the direction in
/// which the K residuals vary most.
Eigen::VectorXd leading_component(const Eigen::MatrixXd& R) {
  const Eigen::RowVectorXd mean = R.colwise().mean();
  const Eigen::MatrixXd centred = R.rowwise() - mean;
  const Eigen::MatrixXd cov = (centred.transpose() * centred) / static_cast<double>(R.rows());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
  Eigen::VectorXd v = eig.eigenvectors().col(cov.cols() - 1);  // eigenvalues ascend
  Eigen::Index largest = 0;
  v.cwiseAbs().maxCoeff(&largest);
  if (v[largest] < 0.0) v = -v;
  return centred * v;
}

/// The rows a partition's size counts: all of them, or with sample weights those of positive weight.
std::int64_t counted_rows(const quarn::MatrixView& X, const Eigen::VectorXd* sample_weight) {
  if (sample_weight == nullptr) return X.rows();
  return static_cast<std::int64_t>((sample_weight->array() > 0.0).count());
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
  /// The partitioners of round `round` grown on the pseudo-residuals r: a new main partitioner
  /// (or a snapshot of `shared`, regrown every refit_interval rounds) and its inner partitioners.
  /// With a row sample every tree grown is grown on the sampled rows (the snapshots keep theirs).
  std::vector<std::shared_ptr<quarn::QUARN>> grow_partitioners(int round, const Eigen::VectorXd& r,
                                                               std::shared_ptr<quarn::QUARN>& shared,
                                                               const RowSample* sample,
                                                               const ZScale* shard_scale = nullptr) const;
  /// The stage of round `round` on the given partitioners: local models fitted to r with row
  /// weights w (on the rows of `sample` when given), their learning_rate-scaled contributions
  /// added to F of every row; the slopes of the training rows (when they are kept) get the
  /// stage's slopes. Throws the overflow error when F or a model is not finite.
  Stage fit_stage(int round, const std::vector<std::shared_ptr<quarn::QUARN>>& partitioners,
                  const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights, Eigen::Ref<Eigen::VectorXd> F,
                  RowMajorMatrix* slopes, const RowSample* sample) const;
  /// The pseudo-residuals R and the local fits' row weights W (n x K) of round `round` at the
  /// scores F (n K values, track k's at [k n, (k + 1) n)), the sample weights folded into W; per
  /// track, whether all its weights are 1. Throws the overflow error when a residual or a weight
  /// is not finite. Over row shards, `scales` gets per track the z-scale of its residuals over
  /// every shard (exchanged with the flags).
  std::vector<bool> round_targets(int round, const Eigen::VectorXd& F, Eigen::MatrixXd& R, Eigen::MatrixXd& W,
                                  std::vector<ZScale>* scales) const;
  /// What the moments of a stage's rows are summed from: the design, the target r and, unless
  /// unit_weights, the fit weights w.
  MomentInputs moment_inputs(const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights) const;
  /// The design columns every row group's local model reads when it reads chosen ones (the t
  /// column, when there is one, last), by the fit's rule from the groups' rows and target r;
  /// `tree_ids` and `trees` are the stage's, whose splits on each group's path seed its columns
  /// when the options ask for it. When the rule sums the chosen columns' moments on the way (the
  /// forward rule does), they go to `chosen_moments`, one per group.
  ColumnLists stage_columns(const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights,
                            const detail::RowGroups& groups, const std::vector<quarn::PartitionIds>& tree_ids,
                            const Stage& stage, std::vector<LocalMoments>& chosen_moments) const;
  /// The local models of a stage's row groups from the weighted moments of their rows in
  /// `fit_groups` (into `models`, one per group), and their learning_rate-scaled contributions
  /// added to F for the rows in `groups` (the same groups over every row; the same object when
  /// the round reads every row; `group_of` maps each row to its group there); unit_weights: every
  /// entry of w is 1. Group g reads the design columns columns[g] (every column when `columns` is
  /// empty); `moments`, when not empty, holds those columns' moments already. Partitions the solver
  /// solves from their rows (solves_from_rows) are fitted from D's gathered rows instead.
  void fit_moments_stage(const quarn::MatrixView& D, const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights,
                         const detail::RowGroups& fit_groups, const detail::RowGroups& groups,
                         const std::vector<std::int32_t>& group_of, const ColumnLists& columns,
                         std::vector<LocalMoments> moments,
                         std::vector<RidgeModel>& models, Eigen::Ref<Eigen::VectorXd> F) const;
  /// The local model of group g from its gathered rows in `fit_groups` (into models[g]) and its
  /// learning_rate-scaled contributions added to F for its rows in `groups` (as in
  /// fit_moments_stage); D is the local models' design, of which the model reads the columns
  /// columns[g] (every column when `columns` is empty).
  void fit_gathered_group(const quarn::MatrixView& D, const Eigen::VectorXd& r, const Eigen::VectorXd& w,
                          const detail::RowGroups& fit_groups, const detail::RowGroups& groups,
                          const ColumnLists& columns, std::size_t g,
                          std::vector<RidgeModel>& models, Eigen::Ref<Eigen::VectorXd> F) const;
  /// Per feature, the weighted mean over the training rows of |(x - centre) * slope|.
  Eigen::VectorXd attribution(const RowMajorMatrix& slopes) const;
  /// The initial scores of the whole table when the rows are one shard: the loss's, of a table of
  /// one row per distinct statistic that the shards' totals weigh (the weighted mean of y for
  /// regression, the classes' weight totals for a classifier).
  std::vector<double> shard_init_scores() const;
  /// Refuses the settings a fit over row shards does not take (std::invalid_argument naming them).
  void check_shard_settings() const;
  /// fit_moments_stage over row shards: each partition's moments are the merged moments of every
  /// shard's rows of it (see the definition), solved on every shard alike; `models` gets the models
  /// of this shard's groups, `stage` every partition's model and size over the whole table.
  void fit_shard_moments_stage(const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights,
                               const detail::RowGroups& groups, int n_ids, std::vector<RidgeModel>& models,
                               Stage& stage, Eigen::Ref<Eigen::VectorXd> F) const;

  const TrainerSettings& settings_;
  const TessalConfig config_;  ///< the settings' configuration with the sizes left to the data resolved
  const Loss& loss_;
  const quarn::MatrixView& X_;
  const Eigen::VectorXd& y_;
  const TrainingInputs& inputs_;
  quarn::ShardSums* shards_;  ///< the exchange with the other shards, or null for a whole table
  Eigen::Index n_total_;      ///< rows of the whole table (of every shard)
  FitSetup setup_;
};

void Fit::prepare() {
  const Eigen::VectorXd* sample_weight = inputs_.sample_weight;
  setup_.sample_weight = sample_weight;
  setup_.n_partitioners = config_.quarn_inner_rounds == 0 ? 1 : config_.quarn_inner_rounds;
  setup_.use_design_copy = config_.use_coop_weights || config_.use_t_feature;
  setup_.signed_target = settings_.options.partition_target == PartitionTarget::Residual;
  setup_.solver = make_local_solver(config_, settings_.options.alpha_scale);
  setup_.n_local_features = resolved_local_features(settings_.options, X_.cols());

  // One pool for the whole fit: every parallel loop of every round hands it its tasks.
  if (settings_.n_threads > 1) setup_.pool_storage = std::make_unique<quarn::ThreadPool>(settings_.n_threads);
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
                                                   settings_.split_search);
  }

  // The design matrix (X with coop-scaled columns and / or the t feature) is built from X and the
  // whitened X only, so it too is the same in every round.
  if (setup_.use_design_copy && setup_.prepared) {
    // The whitened matrix is made again for this (the same transform gives the same bits) and
    // dropped at once: the trees never need it. A missing entry is whitened to NaN and counts as
    // 0 (the column centre) in the coop weights and the t feature; the feature columns keep it,
    // for the local fits to fill.
    setup_.design_copy = training_design(X_, detail::centred_missing(setup_.prepared->whitener->transform(X_)),
                                         config_.use_coop_weights, config_.use_t_feature, setup_.design);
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

  // With missing entries in X every local model fills them with its partition's means, and with
  // the column centre (in design units) where its partition observed none.
  setup_.with_missing = quarn::has_missing(X_);
  if (shards_ != nullptr) {
    // Missing entries on any shard: every shard fills them alike and the model records them.
    double missing = setup_.with_missing ? 1.0 : 0.0;
    shards_->max(&missing, 1);
    setup_.with_missing = missing > 0.0;
  }
  if (setup_.with_missing && setup_.prepared) {
    setup_.centre_fill = detail::design_centre_fill(*setup_.prepared->whitener, setup_.design.coop_weights);
    setup_.missing_fill = &setup_.centre_fill;
  }

  // Local fits leave out rows of sample weight 0; without such rows there is nothing to leave out.
  setup_.zero_weight_filter =
      sample_weight != nullptr && (sample_weight->array() == 0.0).any() ? sample_weight : nullptr;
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
    const double weight = static_cast<double>(q.config().y_weight);
    Eigen::VectorXd t;
    if (shards_ != nullptr) {
      // A sharded fit takes y_weight 1 only (check_shard_settings): the blend is zscore(r), with
      // the scale of every shard's residuals.
      t = ((r.array() - shard_scale->mean) / shard_scale->sd).matrix();
    } else {
      t = weight > 0.0 ? quarn::blend_signed_target(prepared->target, r, weight) : prepared->target;
    }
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
                     Eigen::Ref<Eigen::VectorXd> F, RowMajorMatrix* slopes, const RowSample* sample) const {
  std::vector<quarn::PartitionIds> tree_ids;
  tree_ids.reserve(partitioners.size());
  for (const auto& p : partitioners) tree_ids.push_back(p->compact_partition_ids());
  auto [ids, radix] = detail::combine_partition_ids(tree_ids);
  if (shards_ != nullptr) {
    // 1 + the largest id of the whole table's rows: every leaf holds rows (at least the minimum
    // leaf), so the leaf count, which every shard's copy of the tree agrees on.
    for (std::size_t k = 0; k < radix.size(); ++k) radix[k] = partitioners[k]->tree().n_leaves;
  }
  const detail::RowGroups groups = detail::group_rows_by_id(ids, setup_.pool);
  // Each row's group: the passes that give every row its share (contributions, slopes) run in
  // row order over it.
  const std::vector<std::int32_t> group_of = detail::group_of_rows(groups, X_.rows(), setup_.pool);
  // The local models read the sampled rows of each partition; every row gets their contributions.
  // (A partition may hold no sampled row: its model is then a fallback, as of a partition whose
  // rows all weigh 0, and it contributes nothing.)
  std::optional<detail::RowGroups> sampled;
  if (sample != nullptr) sampled = detail::select_rows(groups, sample->drawn);
  const detail::RowGroups& fit_groups = sampled ? *sampled : groups;
  const quarn::MatrixView D = setup_.use_design_copy ? row_major_view(setup_.design_copy) : X_;

  Stage stage;
  stage.radix = std::move(radix);
  for (const auto& q : partitioners) stage.trees.push_back(std::make_shared<const quarn::TreePredictor>(q->tree().predictor()));

  // The columns every partition's model reads, when it reads chosen ones.
  ColumnLists columns;
  std::vector<LocalMoments> chosen_moments;
  if (setup_.n_local_features > 0) {
    columns = stage_columns(r, w, unit_weights, fit_groups, tree_ids, stage, chosen_moments);
  }
  if (settings_.keep_training_ids) stage.training_ids = std::move(tree_ids);

  quarn::ThreadPool* const pool = setup_.pool;
  const std::size_t n_groups = groups.ids.size();
  std::vector<RidgeModel> models(n_groups);
  if (shards_ != nullptr) {
    fit_shard_moments_stage(r, w, unit_weights, groups, stage.radix.front(), models, stage, F);
  } else if (settings_.local_fit == LocalFit::Moments) {
    fit_moments_stage(D, r, w, unit_weights, fit_groups, groups, group_of, columns, std::move(chosen_moments), models,
                      F);
  } else {
    // Local models and the stage's contribution to the score, one task per run of partitions.
    // A task writes only its own partitions' model slots and the scores of their rows, which no
    // other partition has; fallback partitions contribute nothing.
    const int n_workers = pool == nullptr ? 1 : pool->size();
    const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
    quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
      for (auto g = static_cast<std::size_t>(runs[static_cast<std::size_t>(t)].first);
           g < static_cast<std::size_t>(runs[static_cast<std::size_t>(t)].second); ++g) {
        fit_gathered_group(D, r, w, fit_groups, groups, columns, g, models, F);
      }
    });
  }

  // The slopes of the training rows, stage by stage in round order: each row's sum over stages of
  // learning_rate times its partition's (coop-scaled) feature coefficients. One task per chunk of
  // a partition's rows; a row's slopes are written by the task that holds it, and every entry is
  // its own sum, so neither the chunks nor the thread count change a bit.
  if (slopes != nullptr) {
    const Eigen::VectorXd& coop = setup_.design.coop_weights;
    const Eigen::Index d = X_.cols();
    // Per group, its slopes on the feature columns it reads (all of them, or its chosen ones,
    // listed in `slope_columns`); an unread column's slope stays 0.
    std::vector<Eigen::VectorXd> slope(n_groups);
    std::vector<std::vector<std::int32_t>> slope_columns(n_groups);
    for (std::size_t g = 0; g < n_groups; ++g) {
      const RidgeModel& model = models[g];
      if (model.fallback) continue;
      if (!model.chosen()) {
        slope[g] = model.coef.head(d);
        if (coop.size() > 0) slope[g].array() *= coop.head(d).array();
        continue;
      }
      for (std::size_t i = 0; i < model.features.size() && model.features[i] < d; ++i) {
        slope_columns[g].push_back(model.features[i]);
      }
      slope[g] = model.coef.head(static_cast<Eigen::Index>(slope_columns[g].size()));
      for (std::size_t i = 0; coop.size() > 0 && i < slope_columns[g].size(); ++i) {
        slope[g][static_cast<Eigen::Index>(i)] *= coop[slope_columns[g][i]];
      }
    }
    // In blocks of rows in row order, as the contributions: the slopes matrix is read and
    // written as a stream.
    const double rate = config_.learning_rate;
    const int n_workers = pool == nullptr ? 1 : pool->size();
    const auto blocks = quarn::split_range(X_.rows(), 4 * n_workers, 4096);
    quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
      const auto& [begin, end] = blocks[static_cast<std::size_t>(b)];
      for (Eigen::Index row = begin; row < end; ++row) {
        const auto g = static_cast<std::size_t>(group_of[static_cast<std::size_t>(row)]);
        if (models[g].fallback) continue;
        const double* __restrict v = slope[g].data();
        double* __restrict row_slopes = slopes->row(row).data();
        if (models[g].chosen()) {
          const std::vector<std::int32_t>& listed = slope_columns[g];
          for (std::size_t i = 0; i < listed.size(); ++i) row_slopes[listed[i]] += rate * v[i];
        } else {
          for (Eigen::Index j = 0; j < d; ++j) row_slopes[j] += rate * v[j];
        }
      }
    });
  }

  for (std::size_t g = 0; g < n_groups && shards_ == nullptr; ++g) {
    const int u = groups.ids[g];
    stage.partition_sizes.emplace_hint(stage.partition_sizes.end(), u, static_cast<int>(groups.size(g)));
    stage.models.emplace_hint(stage.models.end(), u, std::move(models[g]));
  }

  // Finite input may still overflow inside the fit (a huge learning rate, near-singular local
  // systems on huge values). A model whose scores or coefficients are not finite would predict
  // NaN or inf, so the fit fails here, naming the cause (on every shard when one overflows).
  double overflowed = !F.allFinite() || !all_models_finite(stage.models) ? 1.0 : 0.0;
  if (shards_ != nullptr) shards_->max(&overflowed, 1);
  if (overflowed > 0.0) throw_overflow(round);
  return stage;
}

void Fit::fit_gathered_group(const quarn::MatrixView& D, const Eigen::VectorXd& r, const Eigen::VectorXd& w,
                             const detail::RowGroups& fit_groups, const detail::RowGroups& groups,
                             const ColumnLists& columns, std::size_t g, std::vector<RidgeModel>& models,
                             Eigen::Ref<Eigen::VectorXd> F) const {
  Eigen::VectorXd contributions;
  models[g] = detail::fit_local_model(*setup_.solver, config_, D, r, w, fit_groups, g, D.cols(), &contributions,
                                      setup_.zero_weight_filter, setup_.missing_fill,
                                      &fit_groups == &groups ? nullptr : &groups,
                                      columns.empty() ? nullptr : &columns[g]);
  if (models[g].fallback) return;
  for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
    F[groups.rows[k]] += config_.learning_rate * contributions[k - groups.offsets[g]];
  }
}

MomentInputs Fit::moment_inputs(const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights) const {
  // Unit weights (squared error without sample weights) leave the rows unscaled: sqrt(1) = 1
  // would change no bit, but costs a root and a product per value.
  MomentInputs inputs;
  inputs.design = setup_.design_rows;
  inputs.target = &r;
  inputs.weight = unit_weights ? nullptr : &w;
  inputs.sample_weight = setup_.zero_weight_filter;
  inputs.centre_fill = setup_.missing_fill;
  return inputs;
}

ColumnLists Fit::stage_columns(const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights,
                               const detail::RowGroups& groups, const std::vector<quarn::PartitionIds>& tree_ids,
                               const Stage& stage, std::vector<LocalMoments>& chosen_moments) const {
  quarn::ThreadPool* const pool = setup_.pool;
  const MomentInputs inputs = moment_inputs(r, w, unit_weights);
  const FitOptions& options = settings_.options;
  const Eigen::Index d = X_.cols();
  const Eigen::Index k = setup_.n_local_features;
  const std::size_t n_groups = groups.ids.size();
  const bool forward = options.feature_rule == FeatureRule::Forward;
  // The forward rule chooses among the columns best correlated with the target: four times as
  // many as it takes (its pool's Gram costs rows (4k)^2, a small share of the full one's d^2).
  const Eigen::Index pool_size = forward ? std::min<Eigen::Index>(d, 4 * k) : k;

  // Each column's own moments: one pass of O(d) a row.
  const std::vector<ColumnMoments> marginal = stage_column_moments(inputs, groups.rows, groups.offsets, pool);
  // The features the trees split on along each group's path: its first row's leaf in every tree
  // (every row of a group has the same leaves).
  std::vector<std::vector<std::vector<std::int32_t>>> paths;
  if (options.path_features) {
    for (const auto& tree : stage.trees) paths.push_back(detail::leaf_path_features(*tree));
  }
  ColumnLists columns(n_groups);
  std::vector<std::vector<std::int32_t>> rankings(n_groups);
  std::vector<std::vector<std::int32_t>> seeds(n_groups);
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    for (auto g = static_cast<std::size_t>(run.first); g < static_cast<std::size_t>(run.second); ++g) {
      // (A group may hold no row of the round's sample: its model is a fallback, seeded by nothing.)
      const bool has_rows = groups.size(g) > 0;
      const Eigen::Index first_row = has_rows ? groups.rows[static_cast<std::size_t>(groups.offsets[g])] : 0;
      for (std::size_t p = 0; p < paths.size() && has_rows; ++p) {
        const std::vector<std::int32_t>& path = paths[p][static_cast<std::size_t>(tree_ids[p][first_row])];
        seeds[g].insert(seeds[g].end(), path.begin(), path.end());
      }
      std::sort(seeds[g].begin(), seeds[g].end());
      seeds[g].erase(std::unique(seeds[g].begin(), seeds[g].end()), seeds[g].end());
      rankings[g] = detail::ranked_columns(marginal[g], d);
      columns[g] = detail::leading_columns(rankings[g], marginal[g], seeds[g], pool_size);
      for (Eigen::Index j = d; j < inputs.design.n_cols; ++j) columns[g].push_back(static_cast<std::int32_t>(j));
    }
  });
  if (!forward) return columns;

  // The forward rule: the pool's moments, the selection from them, and the chosen columns' moments
  // as a part of the pool's (the same sums).
  std::vector<LocalMoments> pool_moments = stage_moments(inputs, groups.rows, groups.offsets, pool, &columns);
  chosen_moments.resize(n_groups);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    for (auto g = static_cast<std::size_t>(run.first); g < static_cast<std::size_t>(run.second); ++g) {
      const std::vector<Eigen::Index> positions =
          detail::forward_positions(pool_moments[g], columns[g], d, rankings[g], seeds[g], k, marginal[g].target_ss);
      chosen_moments[g] = detail::sub_moments(pool_moments[g], positions);
      std::vector<std::int32_t> chosen;
      for (const Eigen::Index i : positions) chosen.push_back(columns[g][static_cast<std::size_t>(i)]);
      columns[g] = std::move(chosen);
    }
  });
  return columns;
}

void Fit::fit_moments_stage(const quarn::MatrixView& D, const Eigen::VectorXd& r, const Eigen::VectorXd& w,
                            bool unit_weights, const detail::RowGroups& fit_groups, const detail::RowGroups& groups,
                            const std::vector<std::int32_t>& group_of, const ColumnLists& columns,
                            std::vector<LocalMoments> moments,
                            std::vector<RidgeModel>& models, Eigen::Ref<Eigen::VectorXd> F) const {
  quarn::ThreadPool* const pool = setup_.pool;
  const DesignRows& design = setup_.design_rows;
  const MomentInputs inputs = moment_inputs(r, w, unit_weights);

  // A partition with fewer rows than a wide design has columns is solved from its rows (the
  // ridge's dual system): its moments would cost rows p^2 to sum and p^3 to solve. Those
  // partitions are left out of the moments' row list; the others keep their order.
  const std::size_t n_groups = models.size();
  const auto width = [&](std::size_t g) {
    return columns.empty() ? design.n_cols : static_cast<Eigen::Index>(columns[g].size());
  };
  std::vector<char> from_rows(n_groups, 0);
  std::vector<std::size_t> moment_groups;
  for (std::size_t g = 0; g < n_groups; ++g) {
    from_rows[g] = setup_.solver->solves_from_rows(static_cast<Eigen::Index>(fit_groups.size(g)), width(g)) ? 1 : 0;
    if (from_rows[g] == 0) moment_groups.push_back(g);
  }
  const ColumnLists* listed = columns.empty() ? nullptr : &columns;
  if (!moments.empty()) {
    // Summed already (the forward rule's).
  } else if (moment_groups.size() == n_groups) {
    moments = stage_moments(inputs, fit_groups.rows, fit_groups.offsets, pool, listed);
  } else {
    std::vector<Eigen::Index> rows;
    std::vector<Eigen::Index> offsets{0};
    ColumnLists some_columns;
    for (const std::size_t g : moment_groups) {
      rows.insert(rows.end(), fit_groups.rows.begin() + fit_groups.offsets[g],
                  fit_groups.rows.begin() + fit_groups.offsets[g + 1]);
      offsets.push_back(static_cast<Eigen::Index>(rows.size()));
      if (listed != nullptr) some_columns.push_back(columns[g]);
    }
    std::vector<LocalMoments> some =
        stage_moments(inputs, rows, offsets, pool, listed != nullptr ? &some_columns : nullptr);
    moments.resize(n_groups);
    for (std::size_t k = 0; k < moment_groups.size(); ++k) moments[moment_groups[k]] = std::move(some[k]);
  }

  // The solves, one task per run of partitions; each task writes only its own model slots (and
  // the scores of its gathered partitions' rows, which no other partition has).
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    const auto& run = runs[static_cast<std::size_t>(t)];
    for (auto g = static_cast<std::size_t>(run.first); g < static_cast<std::size_t>(run.second); ++g) {
      if (from_rows[g] != 0) {
        fit_gathered_group(D, r, w, fit_groups, groups, columns, g, models, F);
      } else {
        models[g] = detail::fit_moments_model(*setup_.solver, config_, std::move(moments[g]));
        if (listed != nullptr) models[g].features = columns[g];
      }
    }
  });

  // The contributions and the score update, in blocks of rows in row order (the design's rows
  // and the scores read as streams; each row's model found through group_of). A row's score gets
  // one addition, whichever task makes it, so the blocks change no bit. Every row of a partition,
  // those of sample weight 0 or left out of the round's sample too, gets the model's
  // contribution; the partitions fitted from their rows have added theirs already.
  std::vector<char> skip(n_groups, 0);
  for (std::size_t g = 0; g < n_groups; ++g) skip[g] = models[g].fallback || from_rows[g] != 0 ? 1 : 0;
  const double rate = config_.learning_rate;
  const auto blocks = quarn::split_range(design.n_rows, 4 * n_workers, 4096);
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    const auto& [begin, end] = blocks[static_cast<std::size_t>(b)];
    for (Eigen::Index row = begin; row < end; ++row) {
      const auto g = static_cast<std::size_t>(group_of[static_cast<std::size_t>(row)]);
      if (skip[g] != 0) continue;
      F[row] += rate * detail::row_contribution(design.row(row), design.n_cols, models[g]);
    }
  });
}

Eigen::VectorXd Fit::attribution(const RowMajorMatrix& slopes) const {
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
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < d; ++j) {
      // A missing entry is read at the column's centre: it moves the score by nothing.
      if (std::isnan(X_(i, j))) continue;
      const double a = std::abs((X_(i, j) - centre[j]) * slopes(i, j));
      sums[j] += weights != nullptr ? (*weights)[i] * a : a;  // a unit weight keeps a's bits
    }
  }
  // The sum of n unit weights is n exactly, so unit weights give the unweighted mean's bits.
  double total = weights != nullptr ? weights->sum() : static_cast<double>(n);
  if (shards_ != nullptr) {
    // Sums and weights of every shard's rows (in the sample weights' own units, see above).
    shards_->sum(sums.data(), static_cast<std::size_t>(sums.size()));
    shards_->sum(&total, 1);
  }
  return sums / total;
}

std::vector<double> Fit::shard_init_scores() const {
  const Eigen::VectorXd* w = inputs_.sample_weight;
  if (loss_.kind() == ModelKind::Regressor) {
    // The weighted mean of y over every shard, as the one value of a one-row table.
    double totals[2] = {w != nullptr ? w->dot(y_) : y_.sum(), w != nullptr ? w->sum() : static_cast<double>(y_.size())};
    shards_->sum(totals, 2);
    const Eigen::VectorXd mean = Eigen::VectorXd::Constant(1, totals[0] / totals[1]);
    return loss_.init_scores(mean, nullptr);
  }
  // Classes 0 .. C - 1, one row each, weighted by the class's total weight over every shard: the
  // weighted class rates are those of the whole table.
  const int n_classes = std::max(2, loss_.n_tracks());
  Eigen::VectorXd totals = Eigen::VectorXd::Zero(n_classes);
  for (Eigen::Index i = 0; i < y_.size(); ++i) {
    const auto c = static_cast<Eigen::Index>(y_[i]);
    if (c >= 0 && c < n_classes) totals[c] += w != nullptr ? (*w)[i] : 1.0;
  }
  shards_->sum(totals.data(), static_cast<std::size_t>(n_classes));
  Eigen::VectorXd classes(n_classes);
  for (int c = 0; c < n_classes; ++c) classes[c] = c;
  return loss_.init_scores(classes, &totals);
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
  if (setup_.use_design_copy) refuse("coop weights or the t feature");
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

// Moments of a partition over shards. Shard s holds weight W_s, weighted means m_s (design) and
// t_s (target), centred Gram G_s and cross products c_s of its rows of the partition. With
// W = sum W_s, m = sum W_s m_s / W and t = sum W_s t_s / W, the centred sums of all its rows are
//   G = sum_s (G_s + W_s (m_s - m)(m_s - m)^T),  c = sum_s (c_s + W_s (m_s - m)(t_s - t)),
// the parallel-axis form (Chan, Golub and LeVeque's pairwise update, summed over shards): each
// shard's part stays centred on means close to its own, so no digits are lost to an uncentred
// sum. Two exchanges a stage: the weights and first moments, then the shifted second moments.
void Fit::fit_shard_moments_stage(const Eigen::VectorXd& r, const Eigen::VectorXd& w, bool unit_weights,
                                  const detail::RowGroups& groups, int n_ids, std::vector<RidgeModel>& models,
                                  Stage& stage, Eigen::Ref<Eigen::VectorXd> F) const {
  const DesignRows& design = setup_.design_rows;
  MomentInputs inputs;
  inputs.design = design;
  inputs.target = &r;
  inputs.weight = unit_weights ? nullptr : &w;
  inputs.sample_weight = setup_.zero_weight_filter;
  inputs.centre_fill = setup_.missing_fill;
  const auto p = static_cast<std::size_t>(design.n_cols);
  const auto n_slots = static_cast<std::size_t>(n_ids);

  // With missing values, a partition's missing entries read as the mean of its observed entries
  // over every shard (the column centre where none is observed): one exchange of the sums and
  // counts before the moments, which every shard then sums with the same fills.
  std::vector<Eigen::VectorXd> fills;
  std::vector<Eigen::VectorXd> group_fills;
  if (setup_.missing_fill != nullptr) {
    const Eigen::VectorXd& centre = *setup_.missing_fill;
    const auto n_fill = static_cast<std::size_t>(centre.size());
    std::vector<double> observed(n_slots * 2 * n_fill, 0.0);  // per id: sums, then counts
    for (std::size_t g = 0; g < groups.ids.size(); ++g) {
      double* slot = observed.data() + static_cast<std::size_t>(groups.ids[g]) * 2 * n_fill;
      for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
        const Eigen::Index row = groups.rows[k];
        if (inputs.sample_weight != nullptr && !((*inputs.sample_weight)[row] > 0.0)) continue;
        const double* x = design.row(row);
        for (std::size_t c = 0; c < n_fill; ++c) {
          if (std::isnan(x[c])) continue;
          slot[c] += x[c];
          slot[n_fill + c] += 1.0;
        }
      }
    }
    shards_->sum(observed.data(), observed.size());
    fills.assign(n_slots, centre);
    for (std::size_t u = 0; u < n_slots; ++u) {
      const double* slot = observed.data() + u * 2 * n_fill;
      for (std::size_t c = 0; c < n_fill; ++c) {
        if (slot[n_fill + c] > 0.0) fills[u][static_cast<Eigen::Index>(c)] = slot[c] / slot[n_fill + c];
      }
    }
    for (const int id : groups.ids) group_fills.push_back(fills[static_cast<std::size_t>(id)]);
    inputs.group_fills = &group_fills;
  }
  std::vector<LocalMoments> local = stage_moments(inputs, groups.rows, groups.offsets, setup_.pool);

  // First exchange, per id: rows, rows read, weight, weight * means (p), weight * target mean.
  const std::size_t first = 4 + p;
  std::vector<double> sums(n_slots * first, 0.0);
  for (std::size_t g = 0; g < local.size(); ++g) {
    double* slot = sums.data() + static_cast<std::size_t>(groups.ids[g]) * first;
    const LocalMoments& m = local[g];
    slot[0] = static_cast<double>(groups.size(g));
    slot[1] = static_cast<double>(m.n_rows);
    if (!(m.weight > 0.0)) continue;
    slot[2] = m.weight;
    for (std::size_t j = 0; j < p; ++j) slot[3 + j] = m.weight * m.mean[static_cast<Eigen::Index>(j)];
    slot[3 + p] = m.weight * m.target_mean;
  }
  shards_->sum(sums.data(), sums.size());

  std::vector<LocalMoments> total(n_slots);
  for (std::size_t u = 0; u < n_slots; ++u) {
    const double* slot = sums.data() + u * first;
    LocalMoments& m = total[u];
    m.n_rows = static_cast<std::int64_t>(slot[1]);
    m.weight = slot[2];
    if (!fills.empty()) m.fill = fills[u];
    m.mean = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(p));
    if (m.weight > 0.0) {
      for (std::size_t j = 0; j < p; ++j) m.mean[static_cast<Eigen::Index>(j)] = slot[3 + j] / m.weight;
      m.target_mean = slot[3 + p] / m.weight;
    }
    if (slot[0] > 0.0 && setup_.solver->solves_from_rows(static_cast<Eigen::Index>(slot[0]), design.n_cols)) {
      throw std::invalid_argument("a fit over row shards does not take partitions with fewer rows than columns");
    }
  }

  // Second exchange, per id: the shifted Gram (p x p) and cross products (p).
  const std::size_t second = p * p + p;
  std::vector<double> spread(n_slots * second, 0.0);
  for (std::size_t g = 0; g < local.size(); ++g) {
    const LocalMoments& m = local[g];
    if (!(m.weight > 0.0)) continue;
    const auto u = static_cast<std::size_t>(groups.ids[g]);
    const Eigen::VectorXd d = m.mean - total[u].mean;
    const double dt = m.target_mean - total[u].target_mean;
    Eigen::Map<Eigen::MatrixXd> gram(spread.data() + u * second, static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
    Eigen::Map<Eigen::VectorXd> cross(spread.data() + u * second + p * p, static_cast<Eigen::Index>(p));
    gram = m.gram + m.weight * d * d.transpose();
    cross = m.cross + m.weight * dt * d;
  }
  shards_->sum(spread.data(), spread.size());

  // Every shard solves every partition alike; the stage keeps those with rows on some shard.
  std::map<int, RidgeModel> solved;
  for (std::size_t u = 0; u < n_slots; ++u) {
    const double rows = sums[u * first];
    if (!(rows > 0.0)) continue;
    LocalMoments& m = total[u];
    m.gram = Eigen::Map<const Eigen::MatrixXd>(spread.data() + u * second, static_cast<Eigen::Index>(p),
                                               static_cast<Eigen::Index>(p));
    m.cross = Eigen::Map<const Eigen::VectorXd>(spread.data() + u * second + p * p, static_cast<Eigen::Index>(p));
    solved.emplace(static_cast<int>(u), detail::fit_moments_model(*setup_.solver, config_, std::move(m)));
    stage.partition_sizes.emplace(static_cast<int>(u), static_cast<int>(rows));
  }
  for (std::size_t g = 0; g < models.size(); ++g) models[g] = solved.at(groups.ids[g]);
  stage.models = std::move(solved);

  // This shard's rows move by their partitions' models, as in fit_moments_stage.
  const std::vector<RowChunk> chunks = chunk_groups(groups.offsets, moment_chunk_rows(design.n_rows));
  const double rate = config_.learning_rate;
  quarn::run_tasks(setup_.pool, static_cast<int>(chunks.size()), [&](int c) {
    const RowChunk& chunk = chunks[static_cast<std::size_t>(c)];
    const RidgeModel& model = models[chunk.group];
    if (model.fallback) return;
    for (Eigen::Index k = chunk.begin; k < chunk.end; ++k) {
      const Eigen::Index row = groups.rows[k];
      F[row] += rate * detail::row_contribution(design.row(row), design.n_cols, model);
    }
  });
}

std::shared_ptr<const FittedModel> Fit::run() {
  const Eigen::VectorXd* sample_weight = inputs_.sample_weight;
  const quarn::MatrixView* validation = inputs_.validation;
  const Eigen::Index n = X_.rows();
  const int K = loss_.n_tracks();
  const Eigen::Index n_val = validation != nullptr ? validation->rows() : 0;

  const std::vector<double> f0 = shards_ != nullptr ? shard_init_scores() : loss_.init_scores(y_, sample_weight);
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

  std::vector<RowMajorMatrix> slopes;
  if (inputs_.attribution_centre != nullptr) {
    slopes.assign(static_cast<std::size_t>(K), RowMajorMatrix::Zero(n, X_.cols()));
  }
  const bool shared_tree = K > 1 && settings_.options.partition_sharing == PartitionSharing::Shared;
  // Below 1 every round draws its rows (one sample for the K tracks of a round); at 1 nothing is
  // drawn and every row is read, so the fit is the one without the setting.
  std::optional<RowSampler> sampler;
  if (settings_.subsample < 1.0) sampler.emplace(config_.random_state, n, settings_.subsample);
  // Partitioners kept across rounds (refit_interval >= 1): one per track, or one for all.
  std::vector<std::shared_ptr<quarn::QUARN>> shared(static_cast<std::size_t>(K));
  Eigen::MatrixXd R;
  Eigen::MatrixXd W;

  const bool stop_at_once = observe_scores(0);
  for (int i = 0; i < config_.n_rounds && !stop_at_once; ++i) {
    quarn::interruption_point();
    std::vector<ZScale> scales;
    const std::vector<bool> unit_weights = round_targets(i, F, R, W, &scales);
    const RowSample* sample = sampler ? &sampler->next() : nullptr;

    std::vector<std::shared_ptr<quarn::QUARN>> round_partitioners;
    if (shared_tree) round_partitioners = grow_partitioners(i, leading_component(R), shared.front(), sample);
    std::vector<Stage> round;
    round.reserve(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
      const auto slot = static_cast<std::size_t>(k);
      const Eigen::VectorXd r = R.col(k);
      const Eigen::VectorXd w = W.col(k);
      const auto partitioners = shared_tree ? round_partitioners
                                            : grow_partitioners(i, r, shared[slot], sample,
                                                                scales.empty() ? nullptr : &scales[slot]);
      round.push_back(fit_stage(i, partitioners, r, w, unit_weights[slot], F.segment(k * n, n),
                                slopes.empty() ? nullptr : &slopes[slot], sample));
    }
    model.add_round(std::move(round));
    if (validation != nullptr) {
      Eigen::Map<Eigen::MatrixXd> scores(F_val.data(), n_val, K);
      model.add_round_scores(*validation, i, i + 1, scores, setup_.pool);
    }
    if (observe_scores(i + 1)) break;
  }

  if (!slopes.empty()) {
    // The attributions of the K tracks, summed in track order.
    Eigen::VectorXd total = attribution(slopes.front());
    for (std::size_t k = 1; k < slopes.size(); ++k) total += attribution(slopes[k]);
    model.set_attribution(std::move(total));
  }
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
