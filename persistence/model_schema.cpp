// The current schema's writer and reader, and the records every version shares.
#include "persistence/model_schema.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "boosted/local_design.hpp"
#include "boosted/settings_table.hpp"
#include "partitioner/partition_ids.hpp"

namespace tessal::format {
namespace {

// Serialised sizes of the fixed-width records, used to bound counts before allocating.
constexpr std::size_t kNodeBytes = 4 + 8 + 1 + 4 + 4 + 1 + 4;
constexpr std::size_t kModelMinBytes = 4 + 4 + 8 + 1;
constexpr std::size_t kSizeEntryBytes = 4 + 4;
constexpr std::size_t kTextMinBytes = 4;
constexpr std::size_t kLabelsMinBytes = 4 + kTextMinBytes + 4;
/// Words of a level set that reach the largest level code, 2^31 - 1 (bit l of word l / 64).
constexpr std::size_t kMaxLevelWords = (std::size_t{1} << 31) / 64;
/// The kinds of labels a caller may give a categorical column's levels.
constexpr std::string_view kLabelKinds[] = {"str", "int", "float", "bool", ""};

/// A level set: at most the words that reach the largest level code.
std::vector<std::uint64_t> read_levels(ByteReader& r) {
  const std::size_t n_words = r.count("node level set", 8);
  if (n_words > kMaxLevelWords) fail("a level set of " + std::to_string(n_words) + " words, beyond every level code");
  std::vector<std::uint64_t> levels(n_words);
  for (std::uint64_t& word : levels) word = r.u64("node level set");
  return levels;
}

/// A node's categorical flag and, for a categorical split, its two level sets (version 5).
void read_node_levels(ByteReader& r, quarn::TreeNode& n) {
  n.categorical_split = r.boolean("node categorical_split");
  if (!n.categorical_split) return;
  n.left_levels = read_levels(r);
  n.right_levels = read_levels(r);
}

/// Refuses a categorical split that is a leaf, splits a column not categorical or sends a level
/// both ways, and a split of a categorical column by a threshold.
void check_categorical_nodes(const quarn::TreePredictor& tree, const std::vector<std::int32_t>& categorical) {
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const quarn::TreeNode& n = tree.nodes[i];
    const std::string node = "node " + std::to_string(i);
    if (n.is_leaf) {
      if (n.categorical_split) fail(node + " is a leaf and a categorical split");
      continue;
    }
    const bool on_categorical = std::binary_search(categorical.begin(), categorical.end(), n.feature);
    if (n.categorical_split && !on_categorical) {
      fail(node + " splits column " + std::to_string(n.feature) + " by levels, but it is not categorical");
    }
    if (!n.categorical_split && on_categorical) {
      fail(node + " splits categorical column " + std::to_string(n.feature) + " by a threshold");
    }
    const std::size_t shared = std::min(n.left_levels.size(), n.right_levels.size());
    for (std::size_t k = 0; k < shared; ++k) {
      if ((n.left_levels[k] & n.right_levels[k]) != 0) fail(node + " sends a level both ways");
    }
  }
}

// The settings are written and read field by field from their tables (settings_table.hpp):
// integers and enumerated codes as i32, reals as f64, texts length-prefixed, flags as a byte.

/// One setting's value, as its type is stored.
template <class T>
void write_value(ByteWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.i32(static_cast<std::int32_t>(v));
  } else {
    static_assert(std::is_same_v<T, std::int32_t>, "a setting is an int32, a double, a text, a flag or a named enum");
    w.i32(v);
  }
}

/// One setting's value, refused (as "<name> <value>") when the field does not accept it.
template <class Record, class T>
T read_value(ByteReader& r, const Field<Record, T>& field) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.boolean(field.name);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.f64(field.name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.text(field.name);
  } else if constexpr (std::is_enum_v<T>) {
    const std::int32_t code = r.i32(field.name);
    const std::optional<T> value = enum_from_code<T>(code);
    if (!value) fail(std::string(field.name) + " " + std::to_string(code));
    return *value;
  } else {
    const std::int32_t v = r.i32(field.name);
    if (field.accepts != nullptr && !field.accepts(v)) fail(std::string(field.name) + " " + std::to_string(v));
    return v;
  }
}

// Version 4 added the local feature settings: this one and every setting after it in the table.
constexpr std::string_view kFirstSettingOfVersion4 = "local_features";

void write_config(ByteWriter& w, const TessalConfig& c) {
  visit_config_fields([&](const auto& field) { write_value(w, c.*field.member); });
}

void write_options(ByteWriter& w, const FitOptions& o) {
  visit_option_fields([&](const auto& field) { write_value(w, o.*field.member); });
}

/// The fit settings; those of the local features (version 4) only when `with_features`, else
/// their defaults, which every older file was fitted with.
FitOptions read_options(ByteReader& r, bool with_features) {
  FitOptions o;
  bool stored = true;
  visit_option_fields([&](const auto& field) {
    if (field.name == kFirstSettingOfVersion4) stored = with_features;
    if (stored) o.*field.member = read_value(r, field);
  });
  return o;
}

void write_f64_array(ByteWriter& w, const double* data, std::size_t n) {
  w.count(n);
  for (std::size_t i = 0; i < n; ++i) w.f64(data[i]);
}

void write_vector(ByteWriter& w, const Eigen::VectorXd& v) {
  write_f64_array(w, v.data(), static_cast<std::size_t>(v.size()));
}

void write_whitener(ByteWriter& w, const quarn::Whitener& wh) {
  // Any mode value other than Robust acts as Standard, so two values cover every whitener.
  w.i32(wh.mode == quarn::WhiteningMode::Robust ? 1 : 0);
  write_f64_array(w, wh.center.data(), wh.center.size());
  write_f64_array(w, wh.scale.data(), wh.scale.size());
}

void write_levels(ByteWriter& w, const std::vector<std::uint64_t>& levels) {
  w.count(levels.size());
  for (const std::uint64_t word : levels) w.u64(word);
}

/// A tree's nodes; with `with_categorical` (version 5) each node's categorical flag and, for a
/// categorical split, its two level sets.
void write_tree(ByteWriter& w, const quarn::TreePredictor& t, bool with_categorical) {
  w.i32(t.n_leaves);
  w.count(t.nodes.size());
  for (const quarn::TreeNode& n : t.nodes) {
    w.i32(n.feature);
    w.f64(n.threshold);
    w.boolean(n.binary_split);
    w.i32(n.left);
    w.i32(n.right);
    w.boolean(n.is_leaf);
    w.i32(n.partition_id);
    w.boolean(n.missing_left);
    if (!with_categorical) continue;
    w.boolean(n.categorical_split);
    if (n.categorical_split) {
      write_levels(w, n.left_levels);
      write_levels(w, n.right_levels);
    }
  }
}

/// The labels of the categorical columns' levels (version 5).
void write_labels(ByteWriter& w, const std::vector<CategoryLabels>& labels) {
  w.count(labels.size());
  for (const CategoryLabels& entry : labels) {
    w.i32(entry.feature);
    w.text(entry.kind);
    w.count(entry.labels.size());
    for (const std::string& label : entry.labels) w.text(label);
  }
}

void write_model_record(ByteWriter& w, int id, const RidgeModel& m) {
  w.i32(id);
  write_vector(w, m.coef);
  w.f64(m.intercept);
  w.boolean(m.fallback);
}

void write_sizes(ByteWriter& w, const std::map<int, int>& sizes) {
  w.count(sizes.size());
  for (const auto& [id, n] : sizes) {
    w.i32(id);
    w.i32(n);
  }
}

/// The indicator columns of the local models' design (version 5): column and level of each.
void write_indicators(ByteWriter& w, const std::vector<LevelIndicator>& indicators) {
  w.count(indicators.size());
  for (const LevelIndicator& e : indicators) {
    w.i32(e.feature);
    w.i32(e.level);
  }
}

void write_training_ids(ByteWriter& w, const quarn::PartitionIds& ids) {
  w.u8(static_cast<std::uint8_t>(ids.width_bytes()));
  w.count(static_cast<std::size_t>(ids.size()));
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(ids[i]);
    for (int k = 0; k < ids.width_bytes(); ++k) w.u8(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFFu));
  }
}

void write_model(ByteWriter& w, const FittedModel& model) {
  const FittedModel::Header& h = model.header();
  w.i32(h.n_features);
  w.boolean(h.fitted_with_missing);
  w.boolean(model.has_training_ids());
  write_f64_array(w, h.init_scores.data(), h.init_scores.size());
  w.count(static_cast<std::size_t>(model.n_rounds()));
  if (model.n_rounds() > 0) write_whitener(w, *h.whitener);
  write_vector(w, h.design.coop_weights);
  w.f64(h.design.t_mean);
  w.f64(h.design.t_std);
  write_vector(w, model.attribution());
  const bool with_categorical = payload_version(h.options) >= kVersionCategorical;
  if (with_categorical) {
    write_labels(w, h.category_labels);
    write_indicators(w, h.design.indicators);
  }
  for (const Stage& s : model.stages()) {
    w.count(s.trees.size());
    for (std::size_t p = 0; p < s.trees.size(); ++p) {
      write_tree(w, *s.trees[p], with_categorical);
      if (model.has_training_ids()) write_training_ids(w, s.training_ids[p]);
    }
    w.count(s.radix.size());
    for (const int v : s.radix) w.i32(v);
    w.count(s.models.size());
    for (const auto& [id, m] : s.models) {
      write_model_record(w, id, m);
      write_vector(w, m.fill);
      w.count(m.features.size());
      for (const std::int32_t j : m.features) w.i32(j);
    }
    write_sizes(w, s.partition_sizes);
  }
}

/// The design columns a local model of chosen columns reads (version 4): ascending, each once,
/// inside the design's n_design columns; an empty list stands for every column.
std::vector<std::int32_t> read_features(ByteReader& r, std::size_t n_design) {
  const std::size_t n = r.count("model features", 4);
  std::vector<std::int32_t> features(n);
  std::int64_t previous = -1;
  for (std::int32_t& j : features) {
    j = r.i32("model feature");
    if (j == previous) fail("model features name column " + std::to_string(j) + " twice");
    if (j < previous || static_cast<std::size_t>(j) >= n_design) fail("model features not ascending or out of range");
    previous = j;
  }
  return features;
}

quarn::PartitionIds read_training_ids(ByteReader& r, std::int32_t n_leaves) {
  const std::uint8_t width = r.u8("training id width");
  if (width != 1 && width != 2 && width != 4) fail("training id width " + std::to_string(width));
  const std::size_t n_rows = r.count("training ids", width);
  Eigen::VectorXi ids(static_cast<Eigen::Index>(n_rows));
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    std::uint32_t v = 0;
    for (int k = 0; k < width; ++k) v |= static_cast<std::uint32_t>(r.u8("training id")) << (8 * k);
    if (v >= static_cast<std::uint32_t>(n_leaves)) fail("training partition id out of range");
    ids[i] = static_cast<int>(v);
  }
  quarn::PartitionIds compact(ids);
  // Canonical: the ids are stored in the width the model keeps them in.
  if (compact.width_bytes() != width) fail("training ids stored wider than their largest id needs");
  return compact;
}

/// A fitted model's header section: the header itself and what the stages after it are read with.
struct HeaderSection {
  FittedModel::Header header;   ///< kind, configuration, settings, widths, scores, whitener, design
  std::size_t n_rounds = 0;     ///< rounds stored after the header
  bool with_ids = false;        ///< the stages keep the training rows' partition ids
  Eigen::VectorXd attribution;  ///< the training attribution: empty or one entry per feature
};

/// The categorical columns (version 5): ascending distinct non-negative indices (the model's
/// width bounds them once it is read).
std::vector<std::int32_t> read_categorical(ByteReader& r) {
  const std::size_t n = r.count("categorical features", 4);
  std::vector<std::int32_t> columns(n);
  std::int64_t previous = -1;
  for (std::int32_t& j : columns) {
    j = r.i32("categorical feature");
    if (j <= previous) fail("categorical features not ascending and distinct");
    previous = j;
  }
  return columns;
}

/// The labels of the categorical columns' levels (version 5), each of a known kind and for a
/// column of `categorical`.
std::vector<CategoryLabels> read_labels(ByteReader& r, const std::vector<std::int32_t>& categorical) {
  std::vector<CategoryLabels> labels(r.count("category labels", kLabelsMinBytes));
  for (CategoryLabels& entry : labels) {
    entry.feature = r.i32("category labels column");
    entry.kind = r.text("category labels kind");
    if (std::find(std::begin(kLabelKinds), std::end(kLabelKinds), entry.kind) == std::end(kLabelKinds)) {
      fail("category labels of kind '" + entry.kind + "'");
    }
    entry.labels.resize(r.count("category labels", kTextMinBytes));
    for (std::string& label : entry.labels) label = r.text("category label");
  }
  const std::string defect = category_labels_defect(labels, categorical);
  if (!defect.empty()) fail(defect);
  return labels;
}

/// The indicator columns of the local models' design (version 5), each a level of a column of
/// `categorical`, at most `per_column` a column.
std::vector<LevelIndicator> read_indicators(ByteReader& r, const std::vector<std::int32_t>& categorical,
                                            std::int32_t per_column) {
  std::vector<LevelIndicator> indicators(r.count("indicator columns", 8));
  for (LevelIndicator& e : indicators) {
    e.feature = r.i32("indicator column");
    e.level = r.i32("indicator level");
  }
  const std::string defect = indicators_defect(indicators, categorical, per_column);
  if (!defect.empty()) fail(defect);
  return indicators;
}

/// The header of a fitted model (after its is_fitted flag): width, missing values, initial scores
/// (one per track of the kind), round count, whitener, design statistics, attribution and, in
/// version 5 (`with_categorical`), the levels' labels.
HeaderSection read_model_header(ByteReader& r, ModelKind kind, const TessalConfig& config, const FitOptions& options,
                                bool with_categorical) {
  HeaderSection out;
  FittedModel::Header& header = out.header;
  header.kind = kind;
  header.config = config;
  header.options = options;
  header.n_features = r.i32("n_features");
  const std::int32_t n_features = header.n_features;
  if (n_features < 1) fail("feature count " + std::to_string(n_features));
  header.fitted_with_missing = r.boolean("fitted_with_missing");
  out.with_ids = r.boolean("has_training_ids");
  const std::vector<double> init_scores = r.f64_array("init scores");
  const std::size_t K = init_scores.size();
  if (kind == ModelKind::SoftmaxClassifier ? K < 2 : K != 1) {
    fail(std::to_string(K) + " score tracks for a " + kind_text(kind));
  }
  header.init_scores = init_scores;
  out.n_rounds = r.count("rounds", 0);
  // Every stage takes far more than 64 bytes.
  if (K > 0 && out.n_rounds > r.remaining() / 64 / K) fail("truncated payload: rounds count exceeds the bytes that remain");
  if (config.n_rounds < 0 || out.n_rounds > static_cast<std::size_t>(config.n_rounds)) {
    fail(std::to_string(out.n_rounds) + " rounds for n_rounds " + std::to_string(config.n_rounds));
  }
  const bool has_stages = out.n_rounds > 0;
  // Canonical: a model without stages keeps no training ids.
  if (out.with_ids && !has_stages) fail("training ids flagged on a model without stages");
  const std::vector<std::int32_t>& categorical = options.categorical_features;
  if (!categorical.empty() && categorical.back() >= n_features) {
    fail("categorical feature " + std::to_string(categorical.back()) + " of a model of " +
         std::to_string(n_features) + " features");
  }
  if (has_stages) {
    quarn::Whitener whitener = read_whitener(r, n_features);
    // The fit's whitener marks the categorical columns it passed through.
    for (const std::int32_t j : categorical) whitener.cat_mask[static_cast<std::size_t>(j)] = true;
    header.whitener = std::make_shared<const quarn::Whitener>(std::move(whitener));
  }
  header.design.coop_weights = read_vector(r, "coop weights");
  if (header.design.coop_weights.size() != (has_stages && config.use_coop_weights ? n_features : 0)) {
    fail("coop weight count " + std::to_string(header.design.coop_weights.size()));
  }
  header.design.t_mean = r.f64("t_mean");
  header.design.t_std = r.f64("t_std");
  out.attribution = read_vector(r, "attribution");
  if (out.attribution.size() != 0 && out.attribution.size() != n_features) {
    fail("attribution of " + std::to_string(out.attribution.size()) + " features");
  }
  if (with_categorical) {
    header.category_labels = read_labels(r, categorical);
    header.design.indicators = read_indicators(r, categorical, options.categorical_indicators);
    if (!has_stages && !header.design.indicators.empty()) fail("indicator columns of a model without stages");
  }
  return out;
}

/// What every stage of a model is read with, as its header fixes it.
struct StageShape {
  std::int32_t n_features = 0;  ///< columns of the training matrix
  std::size_t n_trees = 1;      ///< trees per stage and track
  std::size_t n_design = 0;     ///< columns of the local models' design
  bool with_ids = false;        ///< every tree is followed by the training rows' partition ids
  bool with_features = false;   ///< every local model lists its columns (version 4)
  bool with_missing = false;    ///< the model was fitted with missing values, so its models may hold fills
  /// Version 5: the categorical columns, which every tree node's record is read with; else null.
  const std::vector<std::int32_t>* categorical = nullptr;
};

/// One track's stage of a round: trees (with their training ids), radix, local models, sizes.
Stage read_track_stage(ByteReader& r, const StageShape& shape) {
  Stage s;
  const std::size_t n_stored = r.count("trees", 64);
  if (n_stored != shape.n_trees) {
    fail("stage with " + std::to_string(n_stored) + " trees, expected " + std::to_string(shape.n_trees));
  }
  for (std::size_t p = 0; p < shape.n_trees; ++p) {
    const std::int32_t n_leaves = r.i32("tree n_leaves");
    quarn::TreePredictor tree = read_tree(r, shape.n_features, n_leaves, true, shape.categorical);
    if (shape.with_ids) s.training_ids.push_back(read_training_ids(r, n_leaves));
    s.trees.push_back(std::make_shared<const quarn::TreePredictor>(std::move(tree)));
  }
  const std::size_t n_radix = r.count("radix", 4);
  if (n_radix != shape.n_trees) fail("radix length does not match the trees");
  for (std::size_t p = 0; p < shape.n_trees; ++p) {
    const std::int32_t radix = r.i32("radix");
    if (radix < 1 || radix > s.trees[p]->n_leaves) fail("radix outside the tree's partitions");
    s.radix.push_back(radix);
  }
  s.models = read_models(r, radix_reach(s.radix), shape.n_design, true, shape.n_features, shape.with_features);
  if (!shape.with_missing) {
    for (const auto& [id, m] : s.models) {
      if (m.fill.size() != 0) fail("fill values in a model fitted without missing values");
    }
  }
  s.partition_sizes = read_sizes(r);
  return s;
}

/// A fitted model (after its is_fitted flag): the header, then every round's stage of every track,
/// all of them on the same training rows.
std::shared_ptr<const FittedModel> read_fitted(ByteReader& r, ModelKind kind, const TessalConfig& config,
                                               const FitOptions& options, bool with_features, bool with_categorical) {
  HeaderSection section = read_model_header(r, kind, config, options, with_categorical);
  StageShape shape;
  shape.n_features = section.header.n_features;
  shape.n_trees = section.n_rounds > 0 ? trees_per_stage(config) : 1;
  shape.n_design = static_cast<std::size_t>(design_width(section.header.design, shape.n_features, config.use_t_feature));
  // With every feature categorical, no indicator and no t feature the local models read no column.
  if (options.categorical_features.size() == static_cast<std::size_t>(shape.n_features) &&
      shape.n_design == options.categorical_features.size()) {
    shape.n_design = 0;
  }
  shape.with_ids = section.with_ids;
  shape.with_features = with_features;
  shape.with_missing = section.header.fitted_with_missing;
  if (with_categorical) shape.categorical = &options.categorical_features;
  const std::size_t K = section.header.init_scores.size();
  FittedModel model(std::move(section.header));
  std::int64_t n_train = -1;
  for (std::size_t round = 0; round < section.n_rounds; ++round) {
    std::vector<Stage> stages;
    stages.reserve(K);
    for (std::size_t k = 0; k < K; ++k) {
      stages.push_back(read_track_stage(r, shape));
      const std::int64_t rows = check_stage(stages.back());
      if (n_train < 0) n_train = rows;
      if (rows != n_train || rows < 2) fail("stages disagree on the number of training rows");
    }
    model.add_round(std::move(stages));
  }
  model.set_attribution(std::move(section.attribution));
  return std::make_shared<const FittedModel>(std::move(model));
}
}  // namespace

std::string kind_text(ModelKind kind) {
  std::string text = enum_name(kind);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

TessalConfig read_config(ByteReader& r) {
  TessalConfig c;
  visit_config_fields([&](const auto& field) { c.*field.member = read_value(r, field); });
  return c;
}

Eigen::VectorXd read_vector(ByteReader& r, const char* what) {
  const std::vector<double> v = r.f64_array(what);
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

quarn::Whitener read_whitener(ByteReader& r, std::int32_t n_features) {
  const std::int32_t mode = r.i32("whitening mode");
  if (mode != static_cast<std::int32_t>(quarn::WhiteningMode::Standard) &&
      mode != static_cast<std::int32_t>(quarn::WhiteningMode::Robust)) {
    fail("whitening mode " + std::to_string(mode));
  }
  quarn::Whitener wh;
  wh.mode = static_cast<quarn::WhiteningMode>(mode);
  wh.center = r.f64_array("whitener center");
  wh.scale = r.f64_array("whitener scale");
  if (wh.center.size() != static_cast<std::size_t>(n_features) || wh.scale.size() != wh.center.size()) {
    fail("whitener width does not match the model's " + std::to_string(n_features) + " features");
  }
  for (const double s : wh.scale) {
    if (!(s > 0.0)) fail("whitener scale not positive");
  }
  if (wh.mode == quarn::WhiteningMode::Robust) {
    wh.robust_center = wh.center;  // a robust fit copies its statistics into center / scale
    wh.robust_scale = wh.scale;
  }
  wh.cat_mask.assign(static_cast<std::size_t>(n_features), false);
  wh.fitted = true;
  return wh;
}

quarn::TreePredictor read_tree(ByteReader& r, std::int32_t n_features, std::int32_t n_leaves, bool with_missing_side,
                               const std::vector<std::int32_t>* categorical) {
  quarn::TreePredictor tree;
  tree.n_features = n_features;
  tree.n_leaves = n_leaves;
  const std::size_t node_bytes = kNodeBytes + (with_missing_side ? 1 : 0) + (categorical != nullptr ? 1 : 0);
  const std::size_t n_nodes = r.count("tree nodes", node_bytes);
  if (tree.n_leaves < 1 || n_nodes < 1 || static_cast<std::size_t>(tree.n_leaves) > n_nodes) {
    fail("tree with " + std::to_string(n_nodes) + " nodes and " + std::to_string(tree.n_leaves) + " leaves");
  }
  tree.nodes.resize(n_nodes);
  for (quarn::TreeNode& n : tree.nodes) {
    n.feature = r.i32("node feature");
    n.threshold = r.f64("node threshold");
    n.binary_split = r.boolean("node binary_split");
    n.left = r.i32("node left");
    n.right = r.i32("node right");
    n.is_leaf = r.boolean("node is_leaf");
    n.partition_id = r.i32("node partition_id");
    if (with_missing_side) n.missing_left = r.boolean("node missing_left");
    if (categorical != nullptr) read_node_levels(r, n);
  }
  if (categorical != nullptr) check_categorical_nodes(tree, *categorical);
  // Structure: children come as an adjacent pair after their parent and every node but the root
  // has exactly one parent, so every walk from the root ends at a leaf (no cycles, no orphans).
  std::vector<int> n_parents(n_nodes, 0);
  std::vector<bool> leaf_seen(static_cast<std::size_t>(tree.n_leaves), false);
  std::size_t n_leaf_nodes = 0;
  const auto last = static_cast<std::int64_t>(n_nodes) - 1;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const quarn::TreeNode& n = tree.nodes[i];
    if (n.is_leaf) {
      if (n.left != -1 || n.right != -1) fail("leaf node " + std::to_string(i) + " has children");
      if (n.partition_id < 0 || n.partition_id >= tree.n_leaves) {
        fail("leaf partition id " + std::to_string(n.partition_id) + " outside [0, " +
             std::to_string(tree.n_leaves) + ")");
      }
      if (leaf_seen[static_cast<std::size_t>(n.partition_id)]) fail("duplicate leaf partition id");
      leaf_seen[static_cast<std::size_t>(n.partition_id)] = true;
      ++n_leaf_nodes;
    } else {
      if (n.feature < 0 || n.feature >= n_features) fail("split feature " + std::to_string(n.feature) + " out of range");
      if (n.left <= static_cast<std::int64_t>(i) || n.left >= last || n.right != n.left + 1) {
        fail("node " + std::to_string(i) + " has invalid children");
      }
      ++n_parents[static_cast<std::size_t>(n.left)];
      ++n_parents[static_cast<std::size_t>(n.right)];
    }
  }
  if (n_parents[0] != 0) fail("tree root has a parent");
  for (std::size_t i = 1; i < n_nodes; ++i) {
    if (n_parents[i] != 1) fail("tree node " + std::to_string(i) + " is not linked exactly once");
  }
  if (n_leaf_nodes != static_cast<std::size_t>(tree.n_leaves)) fail("leaf count does not match n_leaves");
  return tree;
}

std::map<int, RidgeModel> read_models(ByteReader& r, std::int64_t reach, std::size_t n_design, bool with_fill,
                                      std::int32_t n_features, bool with_features) {
  std::map<int, RidgeModel> models;
  const std::size_t n_models = r.count("models", kModelMinBytes);
  std::int64_t previous = -1;
  for (std::size_t m = 0; m < n_models; ++m) {
    const std::int32_t id = r.i32("model partition id");
    if (id <= previous || id >= reach) fail("model partition ids not ascending or out of range");
    previous = id;
    RidgeModel model;
    model.coef = read_vector(r, "model coef");
    model.intercept = r.f64("model intercept");
    model.fallback = r.boolean("model fallback");
    if (with_fill) model.fill = read_vector(r, "model fill");
    if (with_features) model.features = read_features(r, n_design);
    const std::size_t n_coef = model.chosen() ? model.features.size() : n_design;
    if (static_cast<std::size_t>(model.coef.size()) != n_coef) {
      fail("model with " + std::to_string(model.coef.size()) + " coefficients, expected " + std::to_string(n_coef));
    }
    const auto n_fill = model.chosen() ? static_cast<Eigen::Index>(std::count_if(
                                             model.features.begin(), model.features.end(),
                                             [&](std::int32_t j) { return j < n_features; }))
                                       : Eigen::Index{n_features};
    if (model.fill.size() != 0 && model.fill.size() != n_fill) {
      fail("model with " + std::to_string(model.fill.size()) + " fill values, expected 0 or " + std::to_string(n_fill));
    }
    models.emplace_hint(models.end(), id, std::move(model));
  }
  return models;
}

std::map<int, int> read_sizes(ByteReader& r) {
  const std::size_t n_sizes = r.count("partition sizes", kSizeEntryBytes);
  std::map<int, int> sizes;
  std::int64_t previous = -1;
  for (std::size_t e = 0; e < n_sizes; ++e) {
    const std::int32_t id = r.i32("size partition id");
    const std::int32_t count = r.i32("size count");
    if (id <= previous || count < 1) fail("partition sizes not ascending or not positive");
    previous = id;
    sizes.emplace_hint(sizes.end(), id, count);
  }
  return sizes;
}

std::int64_t check_stage(const Stage& s) {
  const bool same_keys = std::equal(s.models.begin(), s.models.end(), s.partition_sizes.begin(),
                                    s.partition_sizes.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_keys) fail("models do not cover the training partitions");
  std::int64_t rows = 0;
  for (const auto& [id, n] : s.partition_sizes) rows += n;
  if (!s.training_ids.empty()) {
    for (std::size_t p = 0; p < s.trees.size(); ++p) {
      if (s.training_ids[p].size() != rows) fail("training ids do not match the partition sizes");
      if (s.radix[p] != s.training_ids[p].max() + 1) fail("radix does not match the training ids");
    }
    // The sizes must be exactly the combined ids of the training rows, as the model reports them
    // (the radix checks keep every combined id below the stage's reach).
    std::map<int, int> counted;
    const Eigen::VectorXi combined = s.combined_training_ids(0, static_cast<Eigen::Index>(rows));
    for (Eigen::Index i = 0; i < combined.size(); ++i) ++counted[combined[i]];
    if (counted != s.partition_sizes) fail("partition sizes do not match the training partition ids");
  }
  return rows;
}

std::int64_t radix_reach(const std::vector<int>& radix) {
  // Combined ids are mixed-radix numbers (least significant digit = main tree); the largest one
  // a training row can have is prod(radix) - 1, which fitting keeps within int32.
  std::int64_t reach = 1;
  for (const int v : radix) {
    reach *= v;
    if (reach - 1 > std::numeric_limits<std::int32_t>::max()) fail("combined partition ids overflow 32 bits");
  }
  return reach;
}

std::size_t trees_per_stage(const TessalConfig& config) {
  if (config.quarn_inner_rounds < 0) fail("negative quarn_inner_rounds");
  return config.quarn_inner_rounds > 1 ? static_cast<std::size_t>(config.quarn_inner_rounds) : 1;
}

ModelMetadata read_metadata(ByteReader& r) {
  ModelMetadata meta;
  const std::size_t n_meta = r.count("metadata", 2 * kTextMinBytes);
  for (std::size_t e = 0; e < n_meta; ++e) {
    std::string key = r.text("metadata key");
    std::string value = r.text("metadata value");
    if (!meta.empty() && key <= meta.rbegin()->first) fail("metadata keys not ascending");
    meta.emplace_hint(meta.end(), std::move(key), std::move(value));
  }
  if (r.remaining() != 0) fail("unexpected bytes after the last field");
  return meta;
}

std::uint32_t payload_version(const FitOptions& options) {
  return options.categorical_features.empty() ? kVersionFeatures : kVersionCategorical;
}

LoadedModel read_current(ByteReader& r, const Envelope& env) {
  const bool with_features = env.version >= kVersionFeatures;
  const bool with_categorical = env.version >= kVersionCategorical;
  LoadedModel out;
  out.kind = static_cast<ModelKind>(env.kind);
  out.config = read_config(r);
  out.options = read_options(r, with_features);
  if (with_categorical) {
    out.options.categorical_features = read_categorical(r);
    out.options.categorical_indicators = r.i32("categorical_indicators");
    if (out.options.categorical_indicators < 0) {
      fail("categorical_indicators " + std::to_string(out.options.categorical_indicators));
    }
  }
  if (r.boolean("is_fitted")) {
    out.model = read_fitted(r, out.kind, out.config, out.options, with_features, with_categorical);
  }
  out.metadata = read_metadata(r);
  return out;
}
void write_payload(ByteWriter& w, const TessalConfig& config, const FitOptions& options, const FittedModel* model,
                   const ModelMetadata& metadata) {
  write_config(w, config);
  write_options(w, options);
  if (payload_version(options) >= kVersionCategorical) {
    w.count(options.categorical_features.size());
    for (const std::int32_t j : options.categorical_features) w.i32(j);
    w.i32(options.categorical_indicators);
  }
  w.boolean(model != nullptr);
  if (model != nullptr) write_model(w, *model);
  w.count(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.text(key);
    w.text(value);
  }
}

}  // namespace tessal::format
