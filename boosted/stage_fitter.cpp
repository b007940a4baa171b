// The three stage fitters: gathered rows, moments, and moments merged over row shards.
#include "boosted/stage_fitter.hpp"

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boosted/local_design.hpp"
#include "boosted/local_fit.hpp"
#include "parallel/thread_pool.hpp"

namespace tessal {

MomentInputs stage_moment_inputs(const StageFitContext& context, const Eigen::VectorXd& r, const Eigen::VectorXd& w,
                                 bool unit_weights) {
  MomentInputs inputs;
  inputs.design = context.design_rows;
  inputs.target = &r;
  inputs.weight = unit_weights ? nullptr : &w;
  inputs.sample_weight = context.zero_weight_filter;
  inputs.centre_fill = context.missing_fill;
  return inputs;
}

void add_stage_contributions(Eigen::Ref<Eigen::VectorXd> F, const Eigen::VectorXd& contributions,
                             const std::vector<const RidgeModel*>& models, const std::vector<std::int32_t>& group_of,
                             double rate, quarn::ThreadPool* pool) {
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto blocks = quarn::split_range(F.size(), 4 * n_workers, 4096);
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    const auto& [begin, end] = blocks[static_cast<std::size_t>(b)];
    for (Eigen::Index row = begin; row < end; ++row) {
      if (models[static_cast<std::size_t>(group_of[static_cast<std::size_t>(row)])]->fallback) continue;
      F[row] += rate * contributions[row];
    }
  });
}

namespace {

/// Group g's design columns: the problem's (a column rule's), else the fit's list for every model,
/// or null for every column.
const std::vector<std::int32_t>* group_columns(const StageFitContext& context, const StageProblem& problem,
                                               std::size_t g) {
  return problem.columns == nullptr || problem.columns->empty() ? context.model_columns : &(*problem.columns)[g];
}

/// Every group's design columns as group_columns gives them (the fit's one list copied per group
/// into `storage`), or null for every column.
const ColumnLists* listed_columns(const StageFitContext& context, const StageProblem& problem, ColumnLists& storage) {
  if (problem.columns != nullptr && !problem.columns->empty()) return problem.columns;
  if (context.model_columns == nullptr) return nullptr;
  storage.assign(problem.groups->ids.size(), *context.model_columns);
  return &storage;
}

/// The stage's models and partition sizes from the models of its groups (group g: every row of
/// problem.groups' group g, id groups.ids[g]).
void record_groups(const StageProblem& problem, std::vector<RidgeModel> models, Stage& stage) {
  const detail::RowGroups& groups = *problem.groups;
  for (std::size_t g = 0; g < models.size(); ++g) {
    const int u = groups.ids[g];
    stage.partition_sizes.emplace_hint(stage.partition_sizes.end(), u, static_cast<int>(groups.size(g)));
    stage.models.emplace_hint(stage.models.end(), u, std::move(models[g]));
  }
}

/// The local model of group g from its gathered rows in problem.fit_groups (into `model`) and its
/// contributions to its rows in problem.groups (into `contributions`, unless a fallback).
void fit_gathered_group(const StageFitContext& context, const StageProblem& problem, std::size_t g,
                        RidgeModel& model, Eigen::VectorXd& contributions) {
  const detail::RowGroups& groups = *problem.groups;
  const detail::RowGroups& fit_groups = *problem.fit_groups;
  Eigen::VectorXd own;
  detail::GatheredInputs in;
  in.design = context.design;
  in.target = problem.r;
  in.weight = problem.w;
  in.sample_weight = context.zero_weight_filter;
  in.centre_fill = context.missing_fill;
  in.guard.spread = context.column_spread;
  model = detail::fit_local_model(*context.solver, *context.config, in, fit_groups, g, &own,
                                  &fit_groups == &groups ? nullptr : &groups, group_columns(context, problem, g));
  if (model.fallback) return;
  for (Eigen::Index k = groups.offsets[g]; k < groups.offsets[g + 1]; ++k) {
    contributions[groups.rows[static_cast<std::size_t>(k)]] = own[k - groups.offsets[g]];
  }
}

/// Every row's contribution under its group's model, in blocks of rows in row order (the design's
/// rows read as a stream), for the groups whose `skip` is 0.
void row_contributions(const DesignRows& design, const std::vector<RidgeModel>& models,
                       const std::vector<char>& skip, const std::vector<std::int32_t>& group_of,
                       quarn::ThreadPool* pool, Eigen::VectorXd& contributions) {
  const int n_workers = pool == nullptr ? 1 : pool->size();
  const auto blocks = quarn::split_range(design.n_rows, 4 * n_workers, 4096);
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    const auto& [begin, end] = blocks[static_cast<std::size_t>(b)];
    for (Eigen::Index row = begin; row < end; ++row) {
      const auto g = static_cast<std::size_t>(group_of[static_cast<std::size_t>(row)]);
      if (skip[g] != 0) continue;
      contributions[row] = detail::row_contribution(design.row(row), design.n_cols, models[g]);
    }
  });
}

/// Each partition's rows gathered into a matrix and solved by the local solver.
class GatheredFitter final : public StageFitter {
 public:
  using StageFitter::StageFitter;

  void fit(const StageProblem& problem, Stage& stage, Eigen::VectorXd& contributions) const override {
    // One task per run of partitions; a task writes only its own partitions' model slots and the
    // contributions of their rows, which no other partition has.
    const std::size_t n_groups = problem.groups->ids.size();
    std::vector<RidgeModel> models(n_groups);
    detail::for_each_group(n_groups, context_.pool,
                           [&](std::size_t g) { fit_gathered_group(context_, problem, g, models[g], contributions); });
    record_groups(problem, std::move(models), stage);
  }
};

/// Each partition's weighted moments summed in place and its model solved from them.
class MomentsFitter final : public StageFitter {
 public:
  using StageFitter::StageFitter;

  void fit(const StageProblem& problem, Stage& stage, Eigen::VectorXd& contributions) const override {
    const std::size_t n_groups = problem.groups->ids.size();
    ColumnLists every_model;
    const ColumnLists* listed = listed_columns(context_, problem, every_model);
    std::vector<char> from_rows(n_groups, 0);
    std::vector<LocalMoments> moments = stage_moments_of(problem, listed, from_rows);

    // The solves, one task per run of partitions; each task writes only its own model slots (and
    // the contributions of its gathered partitions' rows, which no other partition has).
    std::vector<RidgeModel> models(n_groups);
    detail::for_each_group(n_groups, context_.pool, [&](std::size_t g) {
      if (from_rows[g] != 0) {
        fit_gathered_group(context_, problem, g, models[g], contributions);
      } else {
        const detail::SlopeGuard guard{context_.column_spread};
        models[g] = detail::fit_moments_model(*context_.solver, *context_.config, std::move(moments[g]), guard,
                                              listed != nullptr ? &(*listed)[g] : nullptr);
        if (listed != nullptr) models[g].features = (*listed)[g];
      }
    });

    // Every row of a partition, those of sample weight 0 or left out of the round's sample too,
    // gets the model's contribution; the partitions fitted from their rows have theirs already.
    std::vector<char> skip(n_groups, 0);
    for (std::size_t g = 0; g < n_groups; ++g) skip[g] = models[g].fallback || from_rows[g] != 0 ? 1 : 0;
    row_contributions(context_.design_rows, models, skip, *problem.group_of, context_.pool, contributions);
    record_groups(problem, std::move(models), stage);
  }

 private:
  /// The moments of the groups solved from moments (the others get from_rows[g] = 1 and no
  /// moments). A partition with fewer rows than a wide design has columns is solved from its rows
  /// (the ridge's dual system): its moments would cost rows p^2 to sum and p^3 to solve. Those
  /// partitions are left out of the moments' row list; the others keep their order.
  std::vector<LocalMoments> stage_moments_of(const StageProblem& problem, const ColumnLists* listed,
                                             std::vector<char>& from_rows) const {
    const detail::RowGroups& fit_groups = *problem.fit_groups;
    const std::size_t n_groups = from_rows.size();
    std::vector<std::size_t> moment_groups;
    for (std::size_t g = 0; g < n_groups; ++g) {
      const Eigen::Index width =
          listed == nullptr ? context_.design_rows.n_cols : static_cast<Eigen::Index>((*listed)[g].size());
      from_rows[g] = context_.solver->solves_from_rows(static_cast<Eigen::Index>(fit_groups.size(g)), width) ? 1 : 0;
      if (from_rows[g] == 0) moment_groups.push_back(g);
    }
    if (problem.chosen_moments != nullptr && !problem.chosen_moments->empty()) {
      return std::move(*problem.chosen_moments);  // summed already (the forward rule's)
    }
    const MomentInputs inputs = stage_moment_inputs(context_, *problem.r, *problem.w, problem.unit_weights);
    if (moment_groups.size() == n_groups) {
      return stage_moments(inputs, fit_groups.rows, fit_groups.offsets, context_.pool, listed);
    }
    std::vector<Eigen::Index> rows;
    std::vector<Eigen::Index> offsets{0};
    ColumnLists some_columns;
    for (const std::size_t g : moment_groups) {
      rows.insert(rows.end(), fit_groups.rows.begin() + fit_groups.offsets[g],
                  fit_groups.rows.begin() + fit_groups.offsets[g + 1]);
      offsets.push_back(static_cast<Eigen::Index>(rows.size()));
      if (listed != nullptr) some_columns.push_back((*listed)[g]);
    }
    std::vector<LocalMoments> some =
        stage_moments(inputs, rows, offsets, context_.pool, listed != nullptr ? &some_columns : nullptr);
    std::vector<LocalMoments> moments(n_groups);
    for (std::size_t k = 0; k < moment_groups.size(); ++k) moments[moment_groups[k]] = std::move(some[k]);
    return moments;
  }
};

/// The moments of every shard's rows of each partition (merge_shard_moments), solved on every
/// shard alike; the stage keeps every partition that holds rows on some shard, with its size over
/// the whole table.
class ShardMomentsFitter final : public StageFitter {
 public:
  using StageFitter::StageFitter;

  void fit(const StageProblem& problem, Stage& stage, Eigen::VectorXd& contributions) const override {
    const detail::RowGroups& groups = *problem.groups;
    quarn::ShardSums& shards = *context_.shards;
    MomentInputs inputs = stage_moment_inputs(context_, *problem.r, *problem.w, problem.unit_weights);
    Eigen::Index p = context_.design_rows.n_cols;

    // With missing values, a partition's missing entries read as the mean of its observed entries
    // over every shard, which every shard then sums its moments with.
    std::vector<Eigen::VectorXd> fills;
    std::vector<Eigen::VectorXd> group_fills;
    if (context_.missing_fill != nullptr) {
      fills = shard_partition_fills(inputs, groups.rows, groups.offsets, groups.ids, problem.n_ids, shards);
      for (const int id : groups.ids) group_fills.push_back(fills[static_cast<std::size_t>(id)]);
      inputs.group_fills = &group_fills;
    }
    // A sharded fit chooses no columns: every model reads every column, or the fit's one list.
    ColumnLists every_model;
    const ColumnLists* listed = listed_columns(context_, problem, every_model);
    const std::vector<std::int32_t>* columns = context_.model_columns;
    if (columns != nullptr) p = static_cast<Eigen::Index>(columns->size());
    const std::vector<LocalMoments> local = stage_moments(inputs, groups.rows, groups.offsets, context_.pool, listed);
    std::vector<Eigen::Index> sizes(groups.ids.size());
    for (std::size_t g = 0; g < sizes.size(); ++g) sizes[g] = groups.size(g);
    ShardMoments merged = merge_shard_moments(local, groups.ids, sizes, problem.n_ids, p, fills, shards);

    std::map<int, RidgeModel> solved;
    for (std::size_t u = 0; u < merged.moments.size(); ++u) {
      const double rows = merged.rows[u];
      if (!(rows > 0.0)) continue;
      if (context_.solver->solves_from_rows(static_cast<Eigen::Index>(rows), p)) {
        throw std::invalid_argument("a fit over row shards does not take partitions with fewer rows than columns");
      }
      LocalMoments& moments = merged.moments[u];
      if (columns != nullptr) moments.fill = listed_fill(moments.fill, *columns);
      const detail::SlopeGuard guard{context_.column_spread};
      RidgeModel model = detail::fit_moments_model(*context_.solver, *context_.config, std::move(moments), guard, columns);
      if (columns != nullptr) model.features = *columns;
      solved.emplace(static_cast<int>(u), std::move(model));
      stage.partition_sizes.emplace(static_cast<int>(u), static_cast<int>(rows));
    }
    std::vector<RidgeModel> models(groups.ids.size());
    std::vector<char> skip(models.size(), 0);
    for (std::size_t g = 0; g < models.size(); ++g) {
      models[g] = solved.at(groups.ids[g]);
      skip[g] = models[g].fallback ? 1 : 0;
    }
    stage.models = std::move(solved);
    // This shard's rows move by their partitions' models.
    row_contributions(context_.design_rows, models, skip, *problem.group_of, context_.pool, contributions);
  }

  void settle_radix(std::vector<int>& radix, const std::vector<int>& leaves) const override {
    // Every leaf of the whole table's tree holds rows (at least the minimum leaf), so its leaf
    // count is 1 + the largest id, which every shard's copy of the tree agrees on.
    radix = leaves;
  }
};

}  // namespace

std::unique_ptr<StageFitter> make_stage_fitter(LocalFit local_fit, const StageFitContext& context) {
  if (context.shards != nullptr) return std::make_unique<ShardMomentsFitter>(context);
  if (local_fit == LocalFit::Moments) return std::make_unique<MomentsFitter>(context);
  return std::make_unique<GatheredFitter>(context);
}

}  // namespace tessal
