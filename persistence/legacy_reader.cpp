// The reader of versions 1 and 2.
#include "persistence/legacy_reader.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boosted/local_design.hpp"
#include "partitioner/config.hpp"
#include "partitioner/partition_ids.hpp"

namespace tessal::format {
namespace {

/// The partitioner configuration of versions 1 and 2; only its bin count is kept (as a fit setting).
quarn::QUARNConfig read_quarn_config(ByteReader& r) {
  quarn::QUARNConfig c;
  c.n_partitions = r.i32("partitioner n_partitions");
  c.min_samples_leaf = r.i32("partitioner min_samples_leaf");
  c.max_depth = r.i32("partitioner max_depth");
  c.n_bins = r.i32("partitioner n_bins");
  c.n_threads = r.i32("partitioner n_threads");
  c.random_state = r.i32("partitioner random_state");
  c.y_weight = r.f32("partitioner y_weight");
  c.auto_tune = r.boolean("partitioner auto_tune");
  c.generation_strategy = r.text("partitioner generation_strategy");
  c.target_mode = r.i32("partitioner target_mode");
  c.whitening_mode = r.i32("partitioner whitening_mode");
  c.split_criterion = r.i32("partitioner split_criterion");
  return c;
}

/// The side a missing value takes at every split of a tree stored without it (version 1): the
/// child with more training rows (ties: right), counted from the training partition ids, as the
/// fit chose it for a split whose node held no missing value. `tree` is validated (children after
/// their parents, leaf ids in range), `ids` hold leaf ids.
void rebuild_missing_sides(quarn::TreePredictor& tree, const Eigen::VectorXi& ids) {
  std::vector<std::size_t> leaf_node(static_cast<std::size_t>(tree.n_leaves), 0);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    if (tree.nodes[i].is_leaf) leaf_node[static_cast<std::size_t>(tree.nodes[i].partition_id)] = i;
  }
  std::vector<std::int64_t> rows_in(tree.nodes.size(), 0);
  for (Eigen::Index k = 0; k < ids.size(); ++k) ++rows_in[leaf_node[static_cast<std::size_t>(ids[k])]];
  for (std::size_t i = tree.nodes.size(); i-- > 0;) {
    quarn::TreeNode& n = tree.nodes[i];
    if (n.is_leaf) continue;
    const std::int64_t left = rows_in[static_cast<std::size_t>(n.left)];
    const std::int64_t right = rows_in[static_cast<std::size_t>(n.right)];
    rows_in[i] = left + right;
    n.missing_left = left > right;
  }
}

/// What every stage of a version 1 or 2 model is read with, as its head fixes it.
struct LegacyShape {
  std::int32_t n_features = 0;    ///< columns of the training matrix
  std::size_t n_trees = 1;        ///< partitioners per stage
  std::size_t n_design = 0;       ///< columns of the local models' design
  bool with_missing = false;      ///< version 2: missing sides at the splits, fills in the models
  bool use_coop_weights = false;  ///< every stage stores one coop weight per feature
};

/// One partitioner as a stage stores it: its tree and the training rows' partition ids.
struct LegacyPartitioner {
  quarn::TreePredictor tree;  ///< the partition tree
  Eigen::VectorXi ids;        ///< every training row's partition id
};

/// One partitioner: its configuration (of which the model keeps the bin count, as a fit setting),
/// its whitener (every partitioner of a model whitens alike: the first one becomes the header's),
/// its tree and its training ids.
LegacyPartitioner read_partitioner(ByteReader& r, const LegacyShape& shape, FittedModel::Header& header) {
  const quarn::QUARNConfig q_config = read_quarn_config(r);
  quarn::Whitener wh = read_whitener(r, shape.n_features);
  if (!header.whitener) {
    header.whitener = std::make_shared<const quarn::Whitener>(std::move(wh));
    header.options.n_bins = q_config.n_bins == 32 ? 0 : q_config.n_bins;
  } else if (!quarn::same_whitening(*header.whitener, wh)) {
    fail("partitioners of one model whiten differently");
  }
  const std::int32_t tree_features = r.i32("tree n_features");
  const std::int32_t n_leaves = r.i32("tree n_leaves");
  if (tree_features != shape.n_features) fail("tree width does not match the model's features");
  LegacyPartitioner out;
  out.tree = read_tree(r, shape.n_features, n_leaves, shape.with_missing);
  // Read as the 32-bit ints the file holds; the stage keeps them in the compact form a fit keeps.
  const std::size_t n_rows = r.count("partition ids", 4);
  out.ids.resize(static_cast<Eigen::Index>(n_rows));
  for (Eigen::Index i = 0; i < out.ids.size(); ++i) {
    out.ids[i] = r.i32("partition id");
    if (out.ids[i] < 0 || out.ids[i] >= n_leaves) fail("training partition id out of range");
  }
  return out;
}

/// One stage: its partitioners, radix, local models, design statistics (the same in every stage:
/// the first one's become the header's) and partition sizes. `earlier` is the stage before (null
/// for the first); `n_train`, the training rows of the stages before (-1 before the first), is set
/// by the first partitioner read.
Stage read_legacy_stage(ByteReader& r, const LegacyShape& shape, FittedModel::Header& header, const Stage* earlier,
                        std::int64_t& n_train) {
  Stage s;
  const std::size_t n_parts = r.count("partitioners", 64);
  if (n_parts != shape.n_trees) {
    fail("stage with " + std::to_string(n_parts) + " partitioners, expected " + std::to_string(shape.n_trees));
  }
  for (std::size_t p = 0; p < n_parts; ++p) {
    LegacyPartitioner part = read_partitioner(r, shape, header);
    const auto n_rows = static_cast<std::int64_t>(part.ids.size());
    if (n_train < 0) n_train = n_rows;
    if (n_rows != n_train || n_rows < 2) fail("partitioners disagree on the number of training rows");
    if (!shape.with_missing) rebuild_missing_sides(part.tree, part.ids);
    quarn::PartitionIds compact(part.ids);
    // Rounds between two regrowths of a reused partitioner share their training ids and tree
    // in a fit; equal ones of the same partitioner one stage earlier are shared again.
    std::shared_ptr<const quarn::TreePredictor> shared_tree;
    if (earlier != nullptr) {
      if (earlier->training_ids[p] == compact) compact = earlier->training_ids[p];
      if (earlier->trees[p]->same_as(part.tree)) shared_tree = earlier->trees[p];
    }
    s.trees.push_back(shared_tree ? shared_tree : std::make_shared<const quarn::TreePredictor>(std::move(part.tree)));
    s.training_ids.push_back(std::move(compact));
  }
  const std::size_t n_radix = r.count("radix", 4);
  if (n_radix != n_parts) fail("radix length does not match the partitioners");
  for (std::size_t p = 0; p < n_parts; ++p) s.radix.push_back(r.i32("radix"));
  for (std::size_t p = 0; p < n_parts; ++p) {
    if (s.radix[p] != s.training_ids[p].max() + 1) fail("radix does not match the training ids");
  }
  s.models = read_models(r, radix_reach(s.radix), shape.n_design, shape.with_missing, shape.n_features, false);
  DesignStats design;
  design.coop_weights = read_vector(r, "coop weights");
  if (design.coop_weights.size() != (shape.use_coop_weights ? shape.n_features : 0)) {
    fail("coop weight count " + std::to_string(design.coop_weights.size()));
  }
  design.t_mean = r.f64("t_mean");
  design.t_std = r.f64("t_std");
  // A fit computes the design statistics once: every stage stores the same.
  if (earlier == nullptr) {
    header.design = design;
  } else if (!same_design(design, header.design)) {
    fail("stages of one model differ in their coop weights or t statistics");
  }
  s.partition_sizes = read_sizes(r);
  if (check_stage(s) != n_train) fail("partition sizes do not match the training partition ids");
  return s;
}

}  // namespace

LoadedModel read_legacy(ByteReader& r, const Envelope& env) {
  LoadedModel out;
  out.kind = static_cast<ModelKind>(env.kind);
  out.config = read_config(r);
  const TessalConfig& config = out.config;
  const bool is_fitted = r.boolean("is_fitted");
  const std::int32_t n_features = r.i32("n_features");
  const double init_score = r.f64("init_score");
  // Even the smallest stage (one partitioner with one node) takes far more than 64 bytes.
  const std::size_t n_stages = r.count("stages", 64);
  if (!is_fitted && n_stages != 0) fail("unfitted model with stages");
  // A fit builds n_rounds stages, or fewer when it was stopped early (between rounds).
  if (is_fitted && (config.n_rounds < 0 || n_stages > static_cast<std::size_t>(config.n_rounds))) {
    fail(std::to_string(n_stages) + " stages for n_rounds " + std::to_string(config.n_rounds));
  }
  if (n_features < 0 || (n_stages > 0 && n_features < 1)) fail("feature count " + std::to_string(n_features));
  LegacyShape shape;
  shape.n_features = n_features;
  shape.n_trees = n_stages > 0 ? trees_per_stage(config) : 1;
  shape.n_design = static_cast<std::size_t>(n_features) + (config.use_t_feature ? 1 : 0);
  shape.with_missing = env.version >= kVersionWithMissing;
  shape.use_coop_weights = config.use_coop_weights;

  FittedModel::Header header;
  header.kind = out.kind;
  header.config = config;
  header.n_features = n_features;
  header.fitted_with_missing = shape.with_missing;
  header.init_scores = {init_score};
  std::vector<Stage> stages;
  stages.reserve(n_stages);
  std::int64_t n_train = -1;
  for (std::size_t k = 0; k < n_stages; ++k) {
    Stage s = read_legacy_stage(r, shape, header, stages.empty() ? nullptr : &stages.back(), n_train);
    stages.push_back(std::move(s));
  }
  out.metadata = read_metadata(r);
  out.options = header.options;
  if (is_fitted) {
    FittedModel model(std::move(header));
    for (Stage& s : stages) {
      std::vector<Stage> round;
      round.push_back(std::move(s));
      model.add_round(std::move(round));
    }
    out.model = std::make_shared<const FittedModel>(std::move(model));
  }
  return out;
}

}  // namespace tessal::format
