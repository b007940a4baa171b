// The fitted model: its assembly checks, prediction (replaying the stages on new rows) and stage
// inspection.
#include "boosted/fitted_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosted/partition_groups.hpp"
#include "parallel/thread_pool.hpp"
#include "partitioner/checks.hpp"

namespace tessal {

namespace {

/// The stage's combined ids from `ids_of(k)`, the ids of its tree k.
template <class IdsOf>
Eigen::VectorXi combine_stage_ids(const Stage& stage, IdsOf ids_of) {
  if (stage.trees.size() == 1) return ids_of(0);
  std::vector<Eigen::VectorXi> digits;
  digits.reserve(stage.trees.size());
  for (std::size_t k = 0; k < stage.trees.size(); ++k) digits.push_back(ids_of(k));
  return detail::combine_mixed_radix(digits, stage.radix);
}

/// Combined partition id of every whitened row of Z for stage S (its trees' ids, combined with the
/// stored radix).
Eigen::VectorXi assign_stage_partitions_whitened(const Stage& stage, const Eigen::Ref<const Eigen::MatrixXd>& Z) {
  return combine_stage_ids(stage, [&](std::size_t k) { return stage.trees[k]->apply(Z); });
}

}  // namespace

Eigen::VectorXi Stage::combined_training_ids(Eigen::Index begin, Eigen::Index rows) const {
  if (training_ids.size() != trees.size()) {
    throw std::runtime_error("the model keeps no training partition ids: it was fitted without them; route the "
                             "training rows with apply_stage instead");
  }
  return combine_stage_ids(*this, [&](std::size_t k) { return training_ids[k].segment(begin, rows); });
}

namespace {

/// Rows per prediction block: large enough that a block's work dwarfs handing it to a worker,
/// small enough that its whitened copy and design rows stay in cache-friendly sizes.
constexpr Eigen::Index kPredictBlockRows = 4096;

/// Local models of one stage by combined id, for lookups in the prediction loop: a dense table when
/// the ids are compact (always, with a single tree), else the stage's own map.
class ModelIndex {
 public:
  explicit ModelIndex(const std::map<int, RidgeModel>& models) : models_(models) {
    if (models.empty()) return;
    const auto max_id = static_cast<std::size_t>(models.rbegin()->first);
    if (max_id > 4 * models.size() + 1024) return;  // sparse mixed-radix ids: keep the map
    dense_.assign(max_id + 1, nullptr);
    for (const auto& [id, model] : models) dense_[static_cast<std::size_t>(id)] = &model;
  }
  /// The model of partition `id`, or null when no training row had that id.
  const RidgeModel* find(int id) const {
    if (!dense_.empty()) {
      return id >= 0 && static_cast<std::size_t>(id) < dense_.size() ? dense_[static_cast<std::size_t>(id)] : nullptr;
    }
    const auto it = models_.find(id);
    return it == models_.end() ? nullptr : &it->second;
  }

 private:
  const std::map<int, RidgeModel>& models_;  ///< the stage's models
  std::vector<const RidgeModel*> dense_;     ///< by id, empty when the map is used
};

/// Rows a block holds at least when blocks are cut smaller to give every worker some.
constexpr Eigen::Index kMinPredictBlockRows = 256;

/// Row blocks of X for a pool of n_threads, and the pool when several blocks and threads make one
/// worth starting. Blocks hold at most kPredictBlockRows rows; with several threads there are
/// two per thread when blocks of kMinPredictBlockRows rows allow it (a model of many stages
/// spends long on a few thousand rows). Rows are summed alone, so the cut changes no bit.
std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> row_blocks(Eigen::Index n_rows, int n_threads) {
  Eigen::Index n_blocks = (n_rows + kPredictBlockRows - 1) / kPredictBlockRows;
  if (n_threads > 1) {
    const Eigen::Index most = std::max<Eigen::Index>(1, n_rows / kMinPredictBlockRows);
    n_blocks = std::max(n_blocks, std::min<Eigen::Index>(most, 2 * static_cast<Eigen::Index>(n_threads)));
  }
  return quarn::split_range(n_rows, static_cast<int>(n_blocks), 1);
}

std::unique_ptr<quarn::ThreadPool> pool_for(int n_threads, std::size_t n_blocks) {
  if (n_threads > 1 && n_blocks > 1) return std::make_unique<quarn::ThreadPool>(n_threads);
  return nullptr;
}

/// Refuses scores that overflowed on rows without infinity (a NaN entry reads as a fill value).
void check_prediction_finite(const quarn::MatrixView& X, const Eigen::MatrixXd& F) {
  // A row without infinity whose score is not finite overflowed in a local model (values far
  // outside what the model was fitted on): an error, never a silent inf or NaN. A missing (NaN)
  // entry reads as a fill value, so it gives a finite score; a row holding infinity keeps its
  // written routing and non-finite score.
  for (Eigen::Index j = 0; j < F.rows(); ++j) {
    if (!F.row(j).allFinite() && !(X.row(j).array().abs() == std::numeric_limits<double>::infinity()).any()) {
      throw std::invalid_argument("the prediction overflowed: row " + std::to_string(j) +
                                  " is finite but its score is not; its values are far outside the training "
                                  "data, rescale them");
    }
  }
}

/// Routing of rows through stages [first, last) (every step-th). A wide model's trees split on a
/// few of its columns, and whitening every column of every row would then cost more than the
/// routing itself: the router whitens only the columns the trees split on, and routes with copies
/// of the trees' nodes whose split columns are renumbered to that smaller matrix (the same
/// routing). Where copying the nodes would cost more than whitening the other columns (narrow
/// data, or few rows), it whitens every column and routes with the trees themselves.
class StageRouter {
 public:
  StageRouter(const std::vector<Stage>& stages, std::size_t first, std::size_t last, std::size_t step,
              Eigen::Index n_features, Eigen::Index n_rows)
      : stages_(stages), first_(first), step_(step) {
    std::vector<int> position(static_cast<std::size_t>(n_features), -1);
    Eigen::Index n_nodes = 0;
    for (std::size_t s = first; s < last; s += step) {
      for (const auto& tree : stages[s].trees) {
        n_nodes += static_cast<Eigen::Index>(tree->nodes.size());
        for (const quarn::TreeNode& node : tree->nodes) {
          if (!node.is_leaf) position.at(static_cast<std::size_t>(node.feature)) = 0;
        }
      }
    }
    const auto n_split = static_cast<Eigen::Index>(std::count(position.begin(), position.end(), 0));
    compact_ = n_rows * (n_features - n_split) > n_nodes;
    for (std::size_t j = 0; j < position.size(); ++j) {
      if (compact_ && position[j] < 0) continue;
      position[j] = static_cast<int>(columns_.size());
      columns_.push_back(static_cast<int>(j));
    }
    if (!compact_) return;
    for (std::size_t s = first; s < last; s += step) {
      std::vector<std::vector<quarn::TreeNode>> trees;
      for (const auto& tree : stages[s].trees) {
        std::vector<quarn::TreeNode> nodes = tree->nodes;
        for (quarn::TreeNode& node : nodes) {
          if (!node.is_leaf) node.feature = position[static_cast<std::size_t>(node.feature)];
        }
        trees.push_back(std::move(nodes));
      }
      nodes_.push_back(std::move(trees));
    }
  }

  /// The whitened columns of the rows of X that routing reads.
  Eigen::MatrixXd whiten(const quarn::Whitener& whitener, const quarn::MatrixView& X) const {
    return compact_ ? whitener.transform_columns(X, columns_) : whitener.transform(X);
  }
  /// The combined partition ids of the rows of Z (rows of whiten's matrix) in the i-th stage routed.
  Eigen::VectorXi ids(std::size_t i, const Eigen::Ref<const Eigen::MatrixXd>& Z) const {
    const Stage& stage = stages_[first_ + i * step_];
    if (!compact_) return combine_stage_ids(stage, [&](std::size_t k) { return stage.trees[k]->apply(Z); });
    return combine_stage_ids(stage, [&](std::size_t k) { return quarn::route_rows(nodes_[i][k], Z); });
  }

 private:
  const std::vector<Stage>& stages_;                              ///< the model's stages
  std::size_t first_ = 0;                                         ///< the first stage routed
  std::size_t step_ = 1;                                          ///< the distance between stages routed
  bool compact_ = false;                                          ///< only the split columns are whitened
  std::vector<int> columns_;                                      ///< the columns whitened, ascending
  std::vector<std::vector<std::vector<quarn::TreeNode>>> nodes_;  ///< compact: per stage routed, per tree its nodes renumbered
};

void check_round(int round, int n_rounds) {
  if (round < 0 || round >= n_rounds) throw std::out_of_range("stage_idx out of range");
}

}  // namespace

std::string category_labels_defect(const std::vector<CategoryLabels>& labels,
                                   const std::vector<std::int32_t>& categorical) {
  std::int64_t previous = -1;
  for (const CategoryLabels& entry : labels) {
    const std::string column = "category labels for column " + std::to_string(entry.feature);
    if (entry.feature <= previous) return column + " out of order or given twice";
    if (!std::binary_search(categorical.begin(), categorical.end(), entry.feature)) {
      return column + ", which is not categorical";
    }
    previous = entry.feature;
  }
  return {};
}

FittedModel::FittedModel(Header header) : header_(std::move(header)) {
  if (header_.init_scores.empty()) throw std::invalid_argument("a fitted model needs at least one score track");
  if (header_.n_features < 0) throw std::invalid_argument("a fitted model needs a non-negative feature count");
}

void FittedModel::add_round(std::vector<Stage> stages) {
  if (static_cast<int>(stages.size()) != n_tracks()) {
    throw std::invalid_argument("a round needs one stage per score track");
  }
  if (!header_.whitener) throw std::invalid_argument("a model with stages needs its whitener");
  const bool with_ids = !stages.front().training_ids.empty();
  if (stages_.empty()) has_training_ids_ = with_ids;
  for (const Stage& s : stages) {
    if (s.trees.empty() || s.radix.size() != s.trees.size()) {
      throw std::invalid_argument("a stage needs one radix per tree and at least one tree");
    }
    for (const auto& tree : s.trees) {
      if (!tree || tree->n_features != header_.n_features) throw std::invalid_argument("a stage tree of another width");
    }
    if (!s.training_ids.empty() != has_training_ids_ ||
        (has_training_ids_ && s.training_ids.size() != s.trees.size())) {
      throw std::invalid_argument("every stage keeps its training ids, or none does");
    }
  }
  for (Stage& s : stages) stages_.push_back(std::move(s));
}

void FittedModel::set_attribution(Eigen::VectorXd attribution) {
  if (attribution.size() != 0 && attribution.size() != header_.n_features) {
    throw std::invalid_argument("the attribution needs one entry per feature");
  }
  attribution_ = std::move(attribution);
}

void FittedModel::set_category_labels(std::vector<CategoryLabels> labels) {
  const std::string defect = category_labels_defect(labels, header_.options.categorical_features);
  if (!defect.empty()) throw std::invalid_argument(defect);
  header_.category_labels = std::move(labels);
}

std::shared_ptr<const FittedModel> FittedModel::without_training_ids() const {
  auto copy = std::make_shared<FittedModel>(*this);
  for (Stage& s : copy->stages_) s.training_ids.clear();
  copy->has_training_ids_ = false;
  return copy;
}

namespace {

/// True when two models of one fit share their whitening and design, to the bit.
bool same_transform(const FittedModel::Header& a, const FittedModel::Header& b) {
  if ((a.whitener == nullptr) != (b.whitener == nullptr)) return false;
  if (a.whitener && !quarn::same_whitening(*a.whitener, *b.whitener)) return false;
  return same_design(a.design, b.design);
}

}  // namespace

std::shared_ptr<const FittedModel> FittedModel::from_tracks(
    const std::vector<std::shared_ptr<const FittedModel>>& tracks) {
  if (tracks.size() < 2) throw std::invalid_argument("a softmax model needs at least 2 score tracks");
  const FittedModel& first = *tracks.front();
  for (const auto& track : tracks) {
    if (!track || track->kind() != ModelKind::Classifier || track->n_tracks() != 1) {
      throw std::invalid_argument("every score track must be a fitted one-track classifier");
    }
    if (track->n_features() != first.n_features() || track->n_rounds() != first.n_rounds() ||
        track->header().fitted_with_missing != first.header().fitted_with_missing ||
        track->has_training_ids() != first.has_training_ids() || !same_transform(track->header(), first.header())) {
      throw std::invalid_argument("the score tracks do not come from one fit");
    }
  }
  Header header = first.header_;
  header.kind = ModelKind::SoftmaxClassifier;
  header.init_scores.clear();
  for (const auto& track : tracks) header.init_scores.push_back(track->init_score());
  FittedModel model(std::move(header));
  for (int r = 0; r < first.n_rounds(); ++r) {
    std::vector<Stage> round;
    for (const auto& track : tracks) round.push_back(track->stage(r));
    model.add_round(std::move(round));
  }
  return std::make_shared<const FittedModel>(std::move(model));
}

const Stage& FittedModel::stage(int round, int track) const {
  check_round(round, n_rounds());
  if (track < 0 || track >= n_tracks()) throw std::out_of_range("track out of range");
  return stages_[static_cast<std::size_t>(round) * static_cast<std::size_t>(n_tracks()) +
                 static_cast<std::size_t>(track)];
}

Eigen::Index FittedModel::n_training_rows() const {
  if (stages_.empty()) return 0;
  Eigen::Index n = 0;
  for (const auto& [id, rows] : stages_.front().partition_sizes) n += rows;
  return n;
}

Eigen::MatrixXd FittedModel::predict_raw(const quarn::MatrixView& X, int n_threads) const {
  quarn::check_n_columns(X, header_.n_features);
  Eigen::MatrixXd F(X.rows(), n_tracks());
  for (int k = 0; k < n_tracks(); ++k) F.col(k).setConstant(init_score(k));
  const auto blocks = row_blocks(X.rows(), n_threads);
  const auto pool = pool_for(n_threads, blocks.size());
  add_round_scores(X, 0, n_rounds(), F, pool.get());
  check_prediction_finite(X, F);
  return F;
}

Eigen::MatrixXd FittedModel::add_round_scores(const quarn::MatrixView& X, int first, int last, Eigen::MatrixXd F,
                                              int n_threads) const {
  quarn::check_n_columns(X, header_.n_features);
  if (first < 0 || last > n_rounds() || first > last) throw std::out_of_range("stage range out of range");
  quarn::check_length_matches_rows(F.rows(), X.rows(), "F");
  if (F.cols() != n_tracks()) throw std::invalid_argument("F needs one column per score track");
  const auto pool = pool_for(n_threads, row_blocks(X.rows(), n_threads).size());
  add_round_scores(X, first, last, F, pool.get());
  check_prediction_finite(X, F);
  return F;
}

void FittedModel::add_round_scores(const quarn::MatrixView& X, int first, int last, Eigen::Ref<Eigen::MatrixXd> F,
                                   quarn::ThreadPool* pool) const {
  if (first >= last) return;
  const TessalConfig& config = header_.config;
  const bool use_design_copy = config.use_coop_weights || config.use_t_feature || !header_.design.indicators.empty();
  const quarn::Whitener& whitener = *header_.whitener;
  const auto K = static_cast<std::size_t>(n_tracks());
  const std::size_t first_stage = static_cast<std::size_t>(first) * K;
  const std::size_t last_stage = static_cast<std::size_t>(last) * K;

  // Rows are independent: each block of rows is replayed through every stage by one task, in
  // stage order, so every row's score is summed exactly as a single pass would sum it, whatever
  // the thread count, and scores added round range by round range are those of one pass over all
  // the rounds. A block is whitened once for every tree.
  // The raw t feature is computed over all rows at once: Eigen's vectorised row sums add a row's
  // terms in an order that depends on where the row falls among the rows summed together, so
  // computing it block by block would change the last bits.
  Eigen::VectorXd raw_t;
  if (config.use_t_feature) {
    raw_t = detail::raw_t_feature(detail::numeric_part(whitener.transform(X), header_.options.categorical_features));
  }
  std::vector<ModelIndex> index;
  index.reserve(last_stage - first_stage);
  for (std::size_t s = first_stage; s < last_stage; ++s) index.emplace_back(stages_[s].models);
  // Missing entries read each as the model's fill (the partition's training mean), or, for a
  // model fitted without missing values, as the column's training centre.
  const Eigen::VectorXd centre_fill = detail::design_centre_fill(whitener, header_.design.coop_weights);
  const StageRouter router(stages_, first_stage, last_stage, 1, header_.n_features, X.rows());
  // Rows whose design rows take about 256 KB, at least 64: the run of rows every stage is
  // replayed over before the next run.
  const Eigen::Index run_rows = std::max<Eigen::Index>(8, (Eigen::Index{1} << 15) / std::max(header_.n_features, 1));

  const auto blocks = row_blocks(X.rows(), pool == nullptr ? 1 : pool->size());
  quarn::run_tasks(pool, static_cast<int>(blocks.size()), [&](int b) {
    const Eigen::Index begin = blocks[static_cast<std::size_t>(b)].first;
    const Eigen::Index rows = blocks[static_cast<std::size_t>(b)].second - begin;
    // The block's rows read in place: a local model reads the few columns it uses of each row.
    const quarn::MatrixView Xb = X.middleRows(begin, rows);
    const Eigen::MatrixXd Zb = router.whiten(whitener, Xb);
    Eigen::MatrixXd design_copy;
    if (use_design_copy) {
      const Eigen::Index n_t = config.use_t_feature ? rows : 0;
      design_copy = detail::stage_design(header_.design, Xb, raw_t.segment(config.use_t_feature ? begin : 0, n_t),
                                         config.use_coop_weights, config.use_t_feature);
    }
    const quarn::MatrixView D = use_design_copy ? quarn::MatrixView(design_copy) : Xb;
    // Every stage in turn over a run of rows small enough that their design rows stay in cache
    // from one stage to the next (each stage reads a few scattered columns of a wide row); a
    // row's contributions are still added in stage order.
    for (Eigen::Index run = 0; run < rows; run += run_rows) {
      const Eigen::Index n_run = std::min(run_rows, rows - run);
      for (std::size_t s = first_stage; s < last_stage; ++s) {
        const auto track = static_cast<Eigen::Index>(s % K);
        const Eigen::VectorXi ids = router.ids(s - first_stage, Zb.middleRows(run, n_run));
        for (Eigen::Index j = 0; j < n_run; ++j) {
          // A combination of partitions no training row had has no model: no contribution. The
          // filled contribution tests each value it reads for a missing one; on values without it
          // is the plain contribution, bit for bit.
          const RidgeModel* model = index[s - first_stage].find(ids[j]);
          if (model == nullptr || model->fallback) continue;
          const double* x = D.data() + (run + j) * D.innerStride();
          F(begin + run + j, track) +=
              config.learning_rate * detail::strided_contribution(x, D.outerStride(), *model, centre_fill);
        }
      }
    }
  });
}

std::vector<PartitionCoeffs> FittedModel::stage_coeffs(int round, int track) const {
  const Stage& s = stage(round, track);
  const Eigen::Index n_design = this->n_design();
  std::vector<PartitionCoeffs> out;
  out.reserve(s.models.size());
  for (const auto& [u, model] : s.models) {
    PartitionCoeffs pc;
    pc.partition_id = u;
    if (model.chosen()) {
      pc.coef.assign(static_cast<std::size_t>(n_design), 0.0);
      for (Eigen::Index i = 0; i < model.coef.size(); ++i) {
        pc.coef[static_cast<std::size_t>(model.column(i))] = model.coef[i];
      }
      pc.features = model.features;
    } else {
      // A model of every column (none when no column is one a local model may read).
      pc.coef.assign(static_cast<std::size_t>(n_design), 0.0);
      std::copy(model.coef.data(), model.coef.data() + model.coef.size(), pc.coef.begin());
    }
    pc.intercept = model.intercept;
    pc.fallback = model.fallback;
    const auto it = s.partition_sizes.find(u);
    pc.n_samples = it == s.partition_sizes.end() ? 0 : it->second;
    out.push_back(std::move(pc));
  }
  return out;
}

Eigen::VectorXi FittedModel::apply_stage(int round, int track, const quarn::MatrixView& X) const {
  const Stage& s = stage(round, track);
  quarn::check_n_columns(X, header_.n_features);
  return assign_stage_partitions_whitened(s, header_.whitener->transform(X));
}

Eigen::VectorXi FittedModel::training_ids(int round, int track) const {
  const Stage& s = stage(round, track);
  return s.combined_training_ids(0, n_training_rows());
}

Eigen::MatrixXd FittedModel::local_slopes(const quarn::MatrixView& X, int track, int n_threads) const {
  return slopes_of(X, track, n_threads, header_.n_features);
}

Eigen::MatrixXd FittedModel::design_slopes(const quarn::MatrixView& X, int track, int n_threads) const {
  return slopes_of(X, track, n_threads,
                   header_.n_features + static_cast<Eigen::Index>(header_.design.indicators.size()));
}

Eigen::MatrixXd FittedModel::slopes_of(const quarn::MatrixView& X, int track, int n_threads, Eigen::Index width) const {
  quarn::check_n_columns(X, header_.n_features);
  if (track < 0 || track >= n_tracks()) throw std::out_of_range("track out of range");
  const Eigen::Index d = header_.n_features;
  const double learning_rate = header_.config.learning_rate;
  const Eigen::VectorXd& coop = header_.design.coop_weights;
  const bool scaled = coop.size() > 0;
  const auto K = static_cast<std::size_t>(n_tracks());
  std::vector<ModelIndex> index;
  for (std::size_t s = static_cast<std::size_t>(track); s < stages_.size(); s += K) index.emplace_back(stages_[s].models);

  // Row blocks are independent; within a row the stages add in round order. Rows of fallback
  // partitions, or of combinations no training row had, add nothing: their slope is 0, and adding
  // +0.0 leaves a sum that started at +0.0 unchanged.
  Eigen::MatrixXd slopes = Eigen::MatrixXd::Zero(X.rows(), width);
  if (index.empty()) return slopes;
  const StageRouter router(stages_, static_cast<std::size_t>(track), stages_.size(), K, d, X.rows());
  const auto blocks = row_blocks(X.rows(), n_threads);
  const auto pool = pool_for(n_threads, blocks.size());
  quarn::run_tasks(pool.get(), static_cast<int>(blocks.size()), [&](int b) {
    const Eigen::Index begin = blocks[static_cast<std::size_t>(b)].first;
    const Eigen::Index rows = blocks[static_cast<std::size_t>(b)].second - begin;
    const Eigen::MatrixXd Zb = router.whiten(*header_.whitener, X.middleRows(begin, rows));
    for (std::size_t r = 0; r < index.size(); ++r) {
      const Eigen::VectorXi ids = router.ids(r, Zb);
      for (Eigen::Index i = 0; i < rows; ++i) {
        const RidgeModel* model = index[r].find(ids[i]);
        if (model == nullptr || model->fallback) continue;
        // The columns of the first `width` the model reads (every one, or its chosen ones, which
        // come before the t column); the others' slopes get nothing. Coop weights scale the
        // feature columns only.
        const Eigen::Index n_read = model->chosen() ? model->coef.size() : std::min(width, model->coef.size());
        for (Eigen::Index c = 0; c < n_read; ++c) {
          const Eigen::Index j = model->column(c);
          if (j >= width) break;
          double v = model->coef[c];
          if (scaled && j < d) v *= coop[j];
          slopes(begin + i, j) += learning_rate * v;
        }
      }
    }
  });
  return slopes;
}

}  // namespace tessal
