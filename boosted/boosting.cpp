// The boosting driver: F = F0 + sum over stages of learning_rate * (partition-local linear model),
// each stage fitted to the pseudo-residuals of the score so far. Also the partition-id helpers
// shared with prediction (stage_helpers.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "boosted/estimator.hpp"
#include "boosted/stage_helpers.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/missing.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/targets.hpp"
#include "partitioner/tree.hpp"

namespace tessal {
namespace detail {

RowGroups group_rows_by_id(const Eigen::VectorXi& ids) {
  const Eigen::Index n = ids.size();
  // Pass 1: slot of every row in order of first appearance (hash map, O(1) expected per row).
  std::unordered_map<int, std::size_t> slot_of;
  std::vector<int> distinct;
  std::vector<std::size_t> slot(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) {
    const auto [it, inserted] = slot_of.try_emplace(ids[j], distinct.size());
    if (inserted) distinct.push_back(ids[j]);
    slot[j] = it->second;
  }
  // Rank the |U| distinct ids (|U| log |U|), so groups come out in ascending id order.
  std::vector<std::size_t> order(distinct.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distinct[a] < distinct[b]; });
  std::vector<std::size_t> rank(distinct.size());
  RowGroups groups;
  groups.ids.resize(distinct.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    groups.ids[r] = distinct[order[r]];
  }
  // Pass 2: counting sort of the rows by rank (counts, prefix sums, stable placement), so each
  // group lists its rows in ascending order.
  groups.offsets.assign(distinct.size() + 1, 0);
  for (Eigen::Index j = 0; j < n; ++j) {
    slot[j] = rank[slot[j]];
    ++groups.offsets[slot[j] + 1];
  }
  for (std::size_t g = 0; g < distinct.size(); ++g) groups.offsets[g + 1] += groups.offsets[g];
  groups.rows.resize(static_cast<std::size_t>(n));
  std::vector<Eigen::Index> next(groups.offsets.begin(), groups.offsets.end() - 1);
  for (Eigen::Index j = 0; j < n; ++j) groups.rows[next[slot[j]]++] = j;
  return groups;
}

Eigen::VectorXd partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v) {
  const RowGroups groups = group_rows_by_id(ids);
  Eigen::VectorXd means(ids.size());
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    double sum = 0.0;  // accumulated in ascending row order
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) sum += v[groups.rows[k]];
    const double mean = sum / static_cast<double>(groups.size(g));
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) means[groups.rows[k]] = mean;
  }
  return means;
}

Eigen::VectorXd weighted_partition_means(const Eigen::VectorXi& ids, const Eigen::VectorXd& v,
                                         const Eigen::VectorXd& w) {
  const RowGroups groups = group_rows_by_id(ids);
  Eigen::VectorXd means(ids.size());
  for (std::size_t g = 0; g < groups.ids.size(); ++g) {
    double sum = 0.0;
    double weight = 0.0;
    double plain = 0.0;
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
      const Eigen::Index row = groups.rows[k];
      sum += w[row] * v[row];
      weight += w[row];
      plain += v[row];
    }
    const double mean = weight > 0.0 ? sum / weight : plain / static_cast<double>(groups.size(g));
    for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) means[groups.rows[k]] = mean;
  }
  return means;
}

Eigen::VectorXi combine_mixed_radix(const std::vector<Eigen::VectorXi>& digits, const std::vector<int>& radix) {
  const Eigen::Index n = digits.front().size();
  if (digits.size() == 1) return digits.front();
  // 64-bit accumulation: each digit is below 2^31 and the multiplier saturates at 2^31, so every
  // product and partial sum fits; a combined id above INT32_MAX is refused rather than wrapped.
  constexpr std::int64_t kMaxId = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int64_t> acc(static_cast<std::size_t>(n), 0);
  std::int64_t multiplier = 1;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    for (Eigen::Index j = 0; j < n; ++j) {
      acc[j] += multiplier * digits[k][j];
      if (acc[j] > kMaxId) throw std::invalid_argument("combined partition ids overflow 32 bits");
    }
    multiplier = std::min(multiplier * radix[k], kMaxId + 1);
  }
  Eigen::VectorXi out(n);
  for (Eigen::Index j = 0; j < n; ++j) out[j] = static_cast<int>(acc[j]);
  return out;
}

std::pair<Eigen::VectorXi, std::vector<int>> combine_partition_ids(
    const std::vector<std::shared_ptr<quarn::QUARN>>& partitioners) {
  std::vector<int> radix;
  std::vector<Eigen::VectorXi> digits;
  radix.reserve(partitioners.size());
  digits.reserve(partitioners.size());
  for (const auto& p : partitioners) {
    radix.push_back(1 + p->compact_partition_ids().max());
    digits.push_back(p->partition_ids());
  }
  Eigen::VectorXi ids = combine_mixed_radix(digits, radix);
  return {std::move(ids), std::move(radix)};
}

Eigen::VectorXd raw_t_feature(const Eigen::MatrixXd& Z) {
  if (Z.hasNaN()) return raw_t_feature(centred_missing(Z));
  const Eigen::VectorXd s = Z.rowwise().sum();
  const Eigen::VectorXd q = Z.rowwise().squaredNorm();
  return s.array().square().matrix() - q;
}

Eigen::MatrixXd centred_missing(Eigen::MatrixXd Z) {
  // In place on the caller's matrix when it passes a temporary: no second n x d copy.
  for (double& z : Z.reshaped()) {
    if (std::isnan(z)) z = 0.0;
  }
  return Z;
}

Eigen::VectorXd design_centre_fill(const quarn::Whitener& whitener, const Eigen::VectorXd& coop_weights) {
  Eigen::VectorXd fill = Eigen::Map<const Eigen::VectorXd>(whitener.center.data(),
                                                          static_cast<Eigen::Index>(whitener.center.size()));
  const Eigen::Index n_weighted = std::min<Eigen::Index>(fill.size(), coop_weights.size());
  for (Eigen::Index c = 0; c < n_weighted; ++c) fill[c] *= coop_weights[c];
  return fill;
}

}  // namespace detail

namespace {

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

/// The stage's design matrix for training: X with coop-scaled columns and / or the standardised
/// t feature appended; records the statistics prediction needs in `stage`.
Eigen::MatrixXd training_design(const quarn::MatrixView& X, const Eigen::MatrixXd& Z, bool use_coop, bool use_t,
                                Stage& stage) {
  Eigen::VectorXd t;
  if (use_coop) stage.coop_weights = coop_weights(Z);
  if (use_t) {
    t = detail::raw_t_feature(Z);
    const double n = static_cast<double>(t.size());
    const double mu = t.mean();
    const double sigma = std::sqrt((t.array() - mu).square().sum() / n) + 1e-8;  // population std
    stage.t_mean = mu;
    stage.t_std = sigma;
  }
  return detail::stage_design(stage, X, t, use_coop, use_t);
}

/// The error of a fit whose finite input overflowed in round `round`.
[[noreturn]] void throw_overflow(int round) {
  throw std::invalid_argument("the fit overflowed: round " + std::to_string(round) +
                              " produced non-finite scores or coefficients; rescale X and y or lower learning_rate");
}

/// True when every local model of the stage has finite coefficients and intercept.
bool all_models_finite(const Stage& stage) {
  for (const auto& [id, model] : stage.models) {
    if (!std::isfinite(model.intercept) || !model.coef.allFinite()) return false;
  }
  return true;
}

/// Rows `rows[begin, end)` of D as a dense matrix.
Eigen::MatrixXd gather_rows(const quarn::MatrixView& D, const std::vector<Eigen::Index>& rows, Eigen::Index begin,
                            Eigen::Index end) {
  Eigen::MatrixXd out(end - begin, D.cols());
  for (Eigen::Index c = 0; c < D.cols(); ++c) {
    for (Eigen::Index k = begin; k < end; ++k) out(k - begin, c) = D(rows[k], c);
  }
  return out;
}

Eigen::VectorXd gather_entries(const Eigen::VectorXd& v, const std::vector<Eigen::Index>& rows, Eigen::Index begin,
                               Eigen::Index end) {
  Eigen::VectorXd out(end - begin);
  for (Eigen::Index k = begin; k < end; ++k) out[k - begin] = v[rows[k]];
  return out;
}

}  // namespace

quarn::QUARNConfig TessalBase::stage_quarn_config(int seed_offset, Eigen::Index n, Eigen::Index d) const {
  quarn::QUARNConfig qc = make_quarn_config(seed_offset);
  if (options_.n_bins > 0) qc.n_bins = options_.n_bins;
  if (options_.honour_min_leaf && qc.auto_tune && config_.quarn_min_samples_leaf > 0) {
    // The automatic sizing's leaf budget with the caller's minimum leaf (already in qc): written
    // out as an explicit budget, so the stage's stored configuration says what the tree used.
    qc.n_partitions = quarn::PartitionTree::auto_tune_params(static_cast<int>(n), static_cast<int>(d), true).first;
    qc.auto_tune = false;
  }
  return qc;
}

void TessalBase::fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundCallback& on_round) {
  RoundObserver observe;
  if (on_round) {
    observe = [&on_round](const RoundScores& scores) {
      if (scores.n_stages > 0) on_round(scores.n_stages - 1);
      return false;
    };
  }
  fit_boosting(X, y, observe, nullptr);
}

void TessalBase::fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                              const quarn::MatrixView* validation) {
  fit_boosting(X, y, observe, validation, nullptr);
}

void TessalBase::check_fit_inputs(const quarn::MatrixView& X, const Eigen::VectorXd& y,
                                  const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight) const {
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
  if (!(config_.alpha >= 0.0)) throw std::invalid_argument("alpha must be non-negative");
  if (options_.n_bins > 0 && (options_.n_bins < 2 || options_.n_bins > 256)) {
    throw std::invalid_argument("n_bins must be in [2, 256]");
  }
  if (validation != nullptr) {
    quarn::check_n_columns(*validation, X.cols());
    quarn::check_no_infinity(*validation, "validation X");
  }
  // Negative counts fail as reserving them would; nothing is reserved up front, so memory grows
  // only with the rounds actually fitted.
  if (config_.n_rounds < 0) throw std::length_error("vector::reserve");
  if (config_.n_rounds > 0 && config_.quarn_inner_rounds < 0) throw std::length_error("vector::reserve");
}

void TessalBase::prepare_fit(detail::FitSetup& setup, const quarn::MatrixView& X,
                             const Eigen::VectorXd* sample_weight) const {
  setup.sample_weight = sample_weight;
  setup.n_partitioners = config_.quarn_inner_rounds == 0 ? 1 : config_.quarn_inner_rounds;
  setup.use_design_copy = config_.use_coop_weights || config_.use_t_feature;
  setup.signed_target = options_.partition_target == PartitionTarget::Residual;
  setup.solver = make_local_solver(config_);

  // One pool for the whole fit: every parallel loop of every round hands it its tasks.
  if (n_threads_ > 1) setup.pool_storage = std::make_unique<quarn::ThreadPool>(n_threads_);
  setup.pool = setup.pool_storage.get();

  // Whitening, binning, split values and synthetic target depend only on X and the partitioner
  // settings that every round shares (the seed differs by round but only expansion reads it), so
  // they are prepared once and shared read-only by every partitioner of the fit. The raw rows are
  // not copied: the local models read X itself. Sample weights travel with the prepared data, so
  // every tree of the fit (each round's, the shared one's refits, the inner partitioners')
  // weights its split statistics by them.
  if (config_.n_rounds > 0) {
    setup.prepared = quarn::prepare_training_data(X, stage_quarn_config(0, X.rows(), X.cols()), quarn::KeptRows::None,
                                                  setup.pool, sample_weight);
  }

  // The design matrix (X with coop-scaled columns and / or the t feature) is built from X and the
  // whitened X only, so it too is the same in every round.
  if (setup.use_design_copy && setup.prepared) {
    // The whitened matrix is made again for this (the same transform gives the same bits) and
    // dropped at once: the trees never need it.
    // A missing entry is whitened to NaN and counts as 0 (the column centre) in the coop weights
    // and the t feature; the feature columns keep it, for the local fits to fill.
    setup.design_copy = training_design(X, detail::centred_missing(setup.prepared->whitener->transform(X)),
                                        config_.use_coop_weights, config_.use_t_feature, setup.design_stats);
  }

  // With missing entries in X every local model fills them with its partition's means, and with
  // the column centre (in design units) where its partition observed none.
  setup.with_missing = quarn::has_missing(X);
  if (setup.with_missing && setup.prepared) {
    setup.centre_fill = detail::design_centre_fill(*setup.prepared->whitener, setup.design_stats.coop_weights);
    setup.missing_fill = &setup.centre_fill;
  }

  // Local fits leave out rows of sample weight 0; without such rows there is nothing to leave out.
  setup.zero_weight_filter =
      sample_weight != nullptr && (sample_weight->array() == 0.0).any() ? sample_weight : nullptr;
}

std::vector<std::shared_ptr<quarn::QUARN>> TessalBase::grow_stage_partitioners(
    const detail::FitSetup& setup, const quarn::MatrixView& X, int round, const Eigen::VectorXd& r,
    std::shared_ptr<quarn::QUARN>& shared) const {
  quarn::ThreadPool* const pool = setup.pool;
  const auto& prepared = setup.prepared;
  // The tree target of a stage from the pseudo-residuals r: the written blend of the synthetic
  // target with |r - median|, or the signed blend.
  const auto grow_on = [&](quarn::QUARN& q, bool first_fit) {
    if (!setup.signed_target) {
      if (first_fit) {
        q.fit_prepared(prepared, r, pool);
      } else {
        q.refit(r, pool);
      }
      return;
    }
    const double weight = static_cast<double>(q.config().y_weight);
    const Eigen::VectorXd t = weight > 0.0 ? quarn::blend_signed_target(prepared->target, r, weight) : prepared->target;
    if (first_fit) {
      q.fit_prepared_to_target(prepared, t, pool);
    } else {
      q.refit_with_target(t, pool);
    }
  };

  // Main partitioner: a new one per round, or a snapshot of the shared one.
  std::shared_ptr<quarn::QUARN> main;
  if (config_.refit_interval <= 0) {
    main = std::make_shared<quarn::QUARN>(stage_quarn_config(round + 1, X.rows(), X.cols()));
    grow_on(*main, true);
  } else {
    if (!shared) {
      shared = std::make_shared<quarn::QUARN>(stage_quarn_config(0, X.rows(), X.cols()));
      grow_on(*shared, true);
    } else if (round % config_.refit_interval == 0) {
      grow_on(*shared, false);
    }
    main = std::make_shared<quarn::QUARN>(*shared);
  }

  // Inner partitioners split what the partitions so far leave unexplained of the main
  // partitioner's synthetic target (not the pseudo-residuals).
  std::vector<std::shared_ptr<quarn::QUARN>> partitioners;
  partitioners.reserve(static_cast<std::size_t>(setup.n_partitioners));
  partitioners.push_back(main);
  if (setup.n_partitioners > 1) {
    // What a partition leaves unexplained is measured from its (weighted) mean.
    const Eigen::VectorXd* sample_weight = setup.sample_weight;
    const auto means = [&](const Eigen::VectorXi& ids, const Eigen::VectorXd& v) {
      return sample_weight != nullptr ? detail::weighted_partition_means(ids, v, *sample_weight)
                                      : detail::partition_means(ids, v);
    };
    Eigen::VectorXd t = main->target() - means(main->partition_ids(), main->target());
    for (int k = 1; k < setup.n_partitioners; ++k) {
      quarn::interruption_point();
      auto inner = std::make_shared<quarn::QUARN>(*main);
      inner->refit_with_target(t, pool);
      t = t - means(inner->partition_ids(), t);
      partitioners.push_back(std::move(inner));
    }
  }
  return partitioners;
}

Stage TessalBase::fit_stage_models(const detail::FitSetup& setup, const quarn::MatrixView& X, int round,
                                   std::vector<std::shared_ptr<quarn::QUARN>> partitioners, const Eigen::VectorXd& r,
                                   const Eigen::VectorXd& w, Eigen::Ref<Eigen::VectorXd> F,
                                   std::map<int, int>& sizes) const {
  auto [ids, radix] = detail::combine_partition_ids(partitioners);
  const detail::RowGroups groups = detail::group_rows_by_id(ids);
  const quarn::MatrixView D = setup.use_design_copy ? quarn::MatrixView(setup.design_copy) : X;
  const Eigen::Index p = D.cols();

  Stage stage;
  stage.partitioners = std::move(partitioners);
  stage.radix = std::move(radix);
  stage.coop_weights = setup.design_stats.coop_weights;
  stage.t_mean = setup.design_stats.t_mean;
  stage.t_std = setup.design_stats.t_std;

  // Local models and the stage's contribution to the score, one task per run of partitions.
  // A task writes only its own partitions' model slots and the scores of their rows, which no
  // other partition has; fallback partitions contribute nothing.
  quarn::ThreadPool* const pool = setup.pool;
  const std::size_t n_groups = groups.ids.size();
  std::vector<RidgeModel> models(n_groups);
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto runs = quarn::split_range(static_cast<std::ptrdiff_t>(n_groups), 4 * n_workers, 1);
  quarn::run_tasks(pool, static_cast<int>(runs.size()), [&](int t) {
    for (auto g = static_cast<std::size_t>(runs[static_cast<std::size_t>(t)].first);
         g < static_cast<std::size_t>(runs[static_cast<std::size_t>(t)].second); ++g) {
      Eigen::VectorXd contributions;
      models[g] = fit_local_model(*setup.solver, D, r, w, groups, g, p, &contributions, setup.zero_weight_filter,
                                  setup.missing_fill);
      if (models[g].fallback) continue;
      for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
        F[groups.rows[k]] += config_.learning_rate * contributions[k - groups.offsets[g]];
      }
    }
  });

  sizes.clear();
  for (std::size_t g = 0; g < n_groups; ++g) {
    const int u = groups.ids[g];
    sizes.emplace_hint(sizes.end(), u, static_cast<int>(groups.size(g)));
    stage.models.emplace_hint(stage.models.end(), u, std::move(models[g]));
  }

  // Finite input may still overflow inside the fit (a huge learning rate, near-singular local
  // systems on huge values). A model whose scores or coefficients are not finite would predict
  // NaN or inf, so the fit fails here, naming the cause, and the estimator stays as it was.
  if (!F.allFinite() || !all_models_finite(stage)) throw_overflow(round);
  return stage;
}

void TessalBase::check_round_inputs(int round, const Eigen::VectorXd& r, const Eigen::VectorXd& w) {
  if (!r.allFinite() || !w.allFinite()) throw_overflow(round);
}

void TessalBase::release_training_data(std::vector<Stage>& stages, const std::shared_ptr<quarn::QUARN>& shared) {
  // A fitted model keeps per stage only what prediction and inspection read: the trees, the
  // shared whitener and the training ids. The prepared training data goes with the last holder.
  for (Stage& stage : stages) {
    for (const auto& q : stage.partitioners) q->release_training_data();
  }
  if (shared) shared->release_training_data();
}

void TessalBase::fit_boosting(const quarn::MatrixView& X, const Eigen::VectorXd& y, const RoundObserver& observe,
                              const quarn::MatrixView* validation, const Eigen::VectorXd* sample_weight) {
  check_fit_inputs(X, y, validation, sample_weight);

  // Strong guarantee: everything is built in local state and committed after the last round, so
  // any exception (bad configuration, partitioner error, allocation failure, a throwing
  // on_round) leaves the previous fit untouched. The price is holding old and new model at once.
  const Eigen::Index n = X.rows();
  const int n_rounds = config_.n_rounds;
  std::vector<Stage> stages;
  std::vector<std::map<int, int>> partition_sizes;

  const double f0 = sample_weight != nullptr ? weighted_init_F(y, *sample_weight) : init_F(y);
  Eigen::VectorXd F = Eigen::VectorXd::Constant(n, f0);
  // Scores of the validation rows, kept as prediction would compute them with the stages so far.
  Eigen::VectorXd F_val;
  if (validation != nullptr) F_val = Eigen::VectorXd::Constant(validation->rows(), f0);
  const auto observe_scores = [&](int n_stages) {
    return detail::report_scores(observe, n_stages, F, validation != nullptr ? &F_val : nullptr);
  };
  std::shared_ptr<quarn::QUARN> shared;
  detail::FitSetup setup;
  prepare_fit(setup, X, sample_weight);

  const bool stop_at_once = observe_scores(0);
  for (int i = 0; i < n_rounds && !stop_at_once; ++i) {
    quarn::interruption_point();
    const Eigen::VectorXd r = pseudo_residuals(y, F);
    // The local fits' row weights: the loss's own (its second derivative), times the sample
    // weights when there are any (times 1.0 is exact, so unit weights change no bit).
    Eigen::VectorXd w = hessian_weights(F);
    if (sample_weight != nullptr) w.array() *= sample_weight->array();
    check_round_inputs(i, r, w);

    std::map<int, int> sizes;
    Stage stage = fit_stage_models(setup, X, i, grow_stage_partitioners(setup, X, i, r, shared), r, w, F, sizes);
    partition_sizes.push_back(std::move(sizes));
    stages.push_back(std::move(stage));
    if (validation != nullptr) {
      add_stage_scores(stages, stages.size() - 1, stages.size(), *validation, F_val, setup.pool);
    }
    if (observe_scores(i + 1)) break;
  }
  release_training_data(stages, shared);
  commit_fit(stages, partition_sizes, shared, f0, setup, X.cols());
}

void TessalBase::commit_fit(std::vector<Stage>& stages, std::vector<std::map<int, int>>& partition_sizes,
                            std::shared_ptr<quarn::QUARN>& shared, double init_score, const detail::FitSetup& setup,
                            Eigen::Index n_features) noexcept {
  stages_.swap(stages);
  stage_partition_sizes_.swap(partition_sizes);
  shared_partitioner_.swap(shared);
  init_score_ = init_score;
  n_features_ = static_cast<std::int32_t>(n_features);
  fitted_with_missing_ = setup.with_missing;
  is_fitted_ = true;
}

RidgeModel TessalBase::fit_local_model(const LocalSolver& solver, const quarn::MatrixView& D, const Eigen::VectorXd& r,
                                       const Eigen::VectorXd& w, const detail::RowGroups& groups, std::size_t g, Eigen::Index p,
                                       Eigen::VectorXd* contributions, const Eigen::VectorXd* sample_weight,
                                       const Eigen::VectorXd* centre_fill) const {
  RidgeModel model;
  // The rows the fit reads: the group's, or with sample weights those of positive weight. A row
  // of weight 0 would add exact zeros to the weighted sums but count towards the partition's size
  // and change the order in which the solver adds the other rows; left out, it changes nothing.
  const std::vector<Eigen::Index>* rows = &groups.rows;
  Eigen::Index begin = groups.offsets[g];
  Eigen::Index end = groups.offsets[g + 1];
  std::vector<Eigen::Index> weighted_rows;
  if (sample_weight != nullptr) {
    weighted_rows.reserve(static_cast<std::size_t>(end - begin));
    for (Eigen::Index k = begin; k < end; ++k) {
      if ((*sample_weight)[groups.rows[k]] > 0.0) weighted_rows.push_back(groups.rows[k]);
    }
    rows = &weighted_rows;
    begin = 0;
    end = static_cast<Eigen::Index>(weighted_rows.size());
  }
  const Eigen::Index n_u = end - begin;
  if (n_u < config_.min_samples_partition) {
    model.coef = Eigen::VectorXd::Zero(p);
    model.fallback = true;
    return model;
  }
  Eigen::MatrixXd Xu = gather_rows(D, *rows, begin, end);
  if (centre_fill != nullptr) {
    // A missing entry reads as the partition's mean of its column over the rows the fit reads
    // (the column centre where none of them observed it): the local model's best guess at the
    // value, inside the partition's own range.
    model.fill = *centre_fill;
    for (Eigen::Index c = 0; c < centre_fill->size(); ++c) {
      double sum = 0.0;
      Eigen::Index seen = 0;
      for (Eigen::Index k = 0; k < Xu.rows(); ++k) {
        if (std::isnan(Xu(k, c))) continue;
        sum += Xu(k, c);
        ++seen;
      }
      if (seen > 0) model.fill[c] = sum / static_cast<double>(seen);
      if (seen < Xu.rows()) {
        for (Eigen::Index k = 0; k < Xu.rows(); ++k) {
          if (std::isnan(Xu(k, c))) Xu(k, c) = model.fill[c];
        }
      }
    }
  }
  const Eigen::VectorXd wu = gather_entries(w, *rows, begin, end);
  Eigen::VectorXd target = gather_entries(r, *rows, begin, end);
  model.coef = Eigen::VectorXd::Zero(p);
  // Successive fits to what the earlier ones left; the stored model is their sum. A later
  // fallback keeps the earlier sums but marks the whole partition as contributing nothing.
  for (int k = 0; k < config_.partition_inner_rounds; ++k) {
    quarn::interruption_point();
    const RidgeModel step = solver.fit(Xu, target, wu);
    if (step.fallback) {
      model.fallback = true;
      break;
    }
    if (k + 1 < config_.partition_inner_rounds) {  // the last fit leaves no target for a next one
      const Eigen::VectorXd pred = (Xu * step.coef).array() + step.intercept;
      target = target - pred;
    }
    model.coef += step.coef;
    model.intercept += step.intercept;
  }
  if (contributions != nullptr && !model.fallback) {
    // The gathered rows hold the very values of D's rows, so this is local_contribution on D, read
    // from contiguous columns instead of scattered rows. Every row of the group gets it, those of
    // sample weight 0 too, which the fit did not gather.
    Eigen::MatrixXd all_rows = n_u == groups.size(g)
                                   ? Eigen::MatrixXd()
                                   : gather_rows(D, groups.rows, groups.offsets[g], groups.offsets[g + 1]);
    for (Eigen::Index c = 0; c < model.fill.size(); ++c) {
      for (Eigen::Index k = 0; k < all_rows.rows(); ++k) {
        if (std::isnan(all_rows(k, c))) all_rows(k, c) = model.fill[c];
      }
    }
    const quarn::MatrixView gathered(n_u == groups.size(g) ? Xu : all_rows);
    contributions->resize(gathered.rows());
    for (Eigen::Index k = 0; k < gathered.rows(); ++k) {
      (*contributions)[k] = detail::local_contribution(gathered, k, model);
    }
  }
  return model;
}

}  // namespace tessal
