// Writer and validating reader of the model format: little-endian fixed-width fields,
// length-prefixed arrays, a CRC-32 over everything before the trailer. The writer writes version 4;
// the reader reads versions 1 to 4 into a FittedModel.
#include "persistence/model_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "partitioner/config.hpp"
#include "partitioner/partition_ids.hpp"
#include "partitioner/tree_predictor.hpp"
#include "partitioner/whitener.hpp"

namespace tessal {

namespace {

// PNG-style signature: the high first byte catches 7-bit transports, CR LF catches line-ending
// translation, 0x1A stops a DOS `type`, the final LF catches LF -> CR LF conversion.
constexpr std::array<unsigned char, 8> kSignature = {0x89, 'T', 'S', 'L', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kHeaderBytes = ModelIO::kHeadBytes;  // signature, version u32, kind u32, payload length u64
constexpr std::size_t kPayloadLengthAt = 16;  // offset of the payload length in the header
constexpr std::size_t kTrailerBytes = 4;   // CRC-32 of header + payload
// Serialised sizes of the fixed-width records, used to bound counts before allocating.
constexpr std::size_t kNodeBytes = 4 + 8 + 1 + 4 + 4 + 1 + 4;
constexpr std::size_t kModelMinBytes = 4 + 4 + 8 + 1;
constexpr std::size_t kSizeEntryBytes = 4 + 4;
constexpr std::size_t kTextMinBytes = 4;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("invalid tessal model: " + what); }

/// Appends little-endian fixed-width fields whatever the host byte order.
class ByteWriter {
 public:
  /// One byte.
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  /// A boolean as the byte 0 or 1.
  void boolean(bool v) { u8(v ? 1 : 0); }
  /// Four bytes, least significant first.
  void u32(std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) u8(static_cast<std::uint8_t>((v >> s) & 0xFFu));
  }
  /// Eight bytes, least significant first.
  void u64(std::uint64_t v) {
    for (int s = 0; s < 64; s += 8) u8(static_cast<std::uint8_t>((v >> s) & 0xFFu));
  }
  /// A signed 32-bit value in two's complement.
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  /// A double as its binary64 bit pattern.
  void f64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);  // IEEE 754 binary64 bit pattern, NaN payloads kept
    u64(bits);
  }
  /// A float as its binary32 bit pattern.
  void f32(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
  }
  /// An element count (u32); longer arrays cannot be stored.
  void count(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("model array too long to store");
    u32(static_cast<std::uint32_t>(n));
  }
  /// A length-prefixed byte string of at most kMaxTextBytes.
  void text(const std::string& s) {
    if (s.size() > ModelIO::kMaxTextBytes) throw std::length_error("model text field too long to store");
    count(s.size());
    out_.append(s);
  }
  /// Overwrites the 8 bytes at `at`, written earlier as a placeholder, with v.
  void patch_u64(std::size_t at, std::uint64_t v) {
    for (int s = 0; s < 64; s += 8) out_[at + static_cast<std::size_t>(s / 8)] = static_cast<char>((v >> s) & 0xFFu);
  }
  /// Everything written so far.
  std::string& bytes() { return out_; }

 private:
  std::string out_;  ///< the bytes written
};

/// Bounds-checked cursor over a byte range (the payload, or the header and trailer fields): every
/// read first checks the bytes that remain. `what` names the field in the error.
class ByteReader {
 public:
  /// A cursor at the start of `data`, which must outlive it.
  explicit ByteReader(std::string_view data) : data_(data) {}

  /// Bytes not yet read.
  std::size_t remaining() const { return data_.size() - pos_; }

  /// One byte.
  std::uint8_t u8(const char* what) {
    need(1, what);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  /// A boolean byte; any value but 0 and 1 is refused.
  bool boolean(const char* what) {
    const std::uint8_t v = u8(what);
    if (v > 1) fail(std::string("boolean byte ") + std::to_string(v) + " in " + what);
    return v == 1;
  }
  /// Four bytes, least significant first.
  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[pos_++])) << (8 * k);
    return v;
  }
  /// Eight bytes, least significant first.
  std::uint64_t u64(const char* what) {
    need(8, what);
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_++])) << (8 * k);
    return v;
  }
  /// A signed 32-bit value in two's complement.
  std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
  /// A double from its binary64 bit pattern.
  double f64(const char* what) {
    const std::uint64_t bits = u64(what);
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  /// A float from its binary32 bit pattern.
  float f32(const char* what) {
    const std::uint32_t bits = u32(what);
    float v = 0.0f;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  /// An element count, rejected unless n elements of at least `min_elem_bytes` each still fit.
  std::size_t count(const char* what, std::size_t min_elem_bytes) {
    const std::uint32_t n = u32(what);
    if (min_elem_bytes > 0 && n > remaining() / min_elem_bytes) {
      fail("truncated payload: " + std::string(what) + " count " + std::to_string(n) + " exceeds the " +
           std::to_string(remaining()) + " bytes that remain");
    }
    return n;
  }
  /// A length-prefixed byte string of at most kMaxTextBytes.
  std::string text(const char* what) {
    const std::size_t n = count(what, 1);
    if (n > ModelIO::kMaxTextBytes) fail(std::string(what) + " longer than the text limit");
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  /// A counted array of doubles.
  std::vector<double> f64_array(const char* what) {
    const std::size_t n = count(what, 8);
    std::vector<double> v(n);
    for (auto& x : v) x = f64(what);
    return v;
  }

 private:
  /// Refuses a read of n bytes past the end.
  void need(std::size_t n, const char* what) const {
    if (n > remaining()) fail(std::string("truncated payload while reading ") + what);
  }
  std::string_view data_;  ///< the bytes read
  std::size_t pos_ = 0;    ///< offset of the next read
};

/// CRC-32 remainders of every byte value under the reflected polynomial, for a byte per step.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

/// The validated envelope: version, kind and a view of the payload.
struct Envelope {
  std::uint32_t version = 0;      ///< format version of the blob
  std::uint32_t kind = 0;         ///< raw ModelKind value
  std::string_view payload;       ///< bytes between header and trailer
};

// The envelope (signature, version, kind, payload length, trailing CRC-32) is frozen across
// format versions, so the checksum is verified before the version is interpreted: a corrupted
// version field then reports corruption rather than an imaginary future version.
/// The header fields after the signature, read with the payload's reader; the caller has checked
/// that `bytes` hold the signature and kHeaderBytes at least.
struct HeaderFields {
  std::uint32_t version = 0;      ///< format version as stored
  std::uint32_t kind = 0;         ///< raw ModelKind value as stored
  std::uint64_t payload_len = 0;  ///< declared payload length
};

/// Refuses bytes that do not start with the signature or hold fewer than `at_least` bytes, then
/// reads the header fields.
HeaderFields read_header(std::string_view bytes, std::size_t at_least) {
  if (bytes.size() < kSignature.size() ||
      std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0) {
    fail("not a tessal model (bad signature)");
  }
  if (bytes.size() < at_least) fail("truncated header");
  ByteReader header(bytes.substr(kSignature.size(), kHeaderBytes - kSignature.size()));
  HeaderFields h;
  h.version = header.u32("format version");
  h.kind = header.u32("estimator kind");
  h.payload_len = header.u64("payload length");
  return h;
}

Envelope open_envelope(std::string_view bytes) {
  // The trailing checksum is read with the payload's reader as well; the size check guarantees its bytes.
  const auto [version, kind, payload_len] = read_header(bytes, kHeaderBytes + kTrailerBytes);
  const std::uint64_t available = bytes.size() - kHeaderBytes - kTrailerBytes;
  if (payload_len > available) {
    fail("truncated: header declares " + std::to_string(payload_len) + " payload bytes but only " +
         std::to_string(available) + " are present");
  }
  if (payload_len < available) fail("unexpected trailing bytes after the model");
  const std::size_t body = kHeaderBytes + static_cast<std::size_t>(payload_len);
  const std::uint32_t stored_crc = ByteReader(bytes.substr(body, kTrailerBytes)).u32("checksum");
  if (ModelIO::crc32(bytes.substr(0, body)) != stored_crc) fail("checksum mismatch (corrupted data)");
  Envelope env;
  env.version = version;
  env.kind = kind;
  if (env.version == 0) fail("format version 0");
  if (env.version > ModelIO::kFormatVersion) {
    throw std::invalid_argument("tessal model format version " + std::to_string(env.version) +
                                " is newer than this reader supports (up to " +
                                std::to_string(ModelIO::kFormatVersion) + "); upgrade tessal to load it");
  }
  // Versions before 3 hold one score track: a regressor or a binary classifier.
  const std::uint32_t last_kind = env.version >= ModelIO::kVersionTracks ? 3u : 2u;
  if (env.kind < 1 || env.kind > last_kind) fail("unknown estimator kind " + std::to_string(env.kind));
  env.payload = bytes.substr(kHeaderBytes, static_cast<std::size_t>(payload_len));
  return env;
}

const char* kind_name(std::uint32_t kind) {
  switch (kind) {
    case 1: return "regressor";
    case 2: return "classifier";
    default: return "softmax classifier";
  }
}

void write_config(ByteWriter& w, const TessalConfig& c) {
  w.i32(c.n_rounds);
  w.f64(c.learning_rate);
  w.f64(c.y_weight);
  w.i32(c.quarn_min_samples_leaf);
  w.i32(c.quarn_n_partitions);
  w.text(c.base_learner);
  w.f64(c.alpha);
  w.i32(c.min_samples_partition);
  w.i32(c.partition_inner_rounds);
  w.i32(c.quarn_inner_rounds);
  w.i32(c.refit_interval);
  w.text(c.quarn_model);
  w.boolean(c.use_coop_weights);
  w.boolean(c.use_t_feature);
  w.i32(c.random_state);
}

TessalConfig read_config(ByteReader& r) {
  TessalConfig c;
  c.n_rounds = r.i32("n_rounds");
  c.learning_rate = r.f64("learning_rate");
  c.y_weight = r.f64("y_weight");
  c.quarn_min_samples_leaf = r.i32("quarn_min_samples_leaf");
  c.quarn_n_partitions = r.i32("quarn_n_partitions");
  c.base_learner = r.text("base_learner");
  c.alpha = r.f64("alpha");
  c.min_samples_partition = r.i32("min_samples_partition");
  c.partition_inner_rounds = r.i32("partition_inner_rounds");
  c.quarn_inner_rounds = r.i32("quarn_inner_rounds");
  c.refit_interval = r.i32("refit_interval");
  c.quarn_model = r.text("quarn_model");
  c.use_coop_weights = r.boolean("use_coop_weights");
  c.use_t_feature = r.boolean("use_t_feature");
  c.random_state = r.i32("random_state");
  return c;
}

void write_options(ByteWriter& w, const FitOptions& o) {
  w.i32(static_cast<std::int32_t>(o.partition_target));
  w.i32(o.n_bins);
  w.boolean(o.honour_min_leaf);
  w.boolean(o.auto_n_partitions);
  w.boolean(o.auto_min_samples_leaf);
  w.i32(static_cast<std::int32_t>(o.partition_sharing));
  w.boolean(o.multinomial_step);
  w.i32(o.local_features);
  w.i32(static_cast<std::int32_t>(o.feature_rule));
  w.boolean(o.path_features);
  w.i32(static_cast<std::int32_t>(o.alpha_scale));
}

/// The fit settings; those of the local features (version 4) only when `with_features`, else
/// their defaults, which every older file was fitted with.
FitOptions read_options(ByteReader& r, bool with_features) {
  FitOptions o;
  const std::int32_t target = r.i32("partition_target");
  if (target != 0 && target != 1) fail("partition_target " + std::to_string(target));
  o.partition_target = static_cast<PartitionTarget>(target);
  o.n_bins = r.i32("n_bins");
  if (o.n_bins != 0 && (o.n_bins < 2 || o.n_bins > 256)) fail("n_bins " + std::to_string(o.n_bins));
  o.honour_min_leaf = r.boolean("honour_min_leaf");
  o.auto_n_partitions = r.boolean("auto_n_partitions");
  o.auto_min_samples_leaf = r.boolean("auto_min_samples_leaf");
  const std::int32_t sharing = r.i32("partition_sharing");
  if (sharing != 0 && sharing != 1) fail("partition_sharing " + std::to_string(sharing));
  o.partition_sharing = static_cast<PartitionSharing>(sharing);
  o.multinomial_step = r.boolean("multinomial_step");
  if (!with_features) return o;
  o.local_features = r.i32("local_features");
  if (o.local_features < kAutoLocalFeatures) fail("local_features " + std::to_string(o.local_features));
  const std::int32_t rule = r.i32("feature_rule");
  if (rule != 0 && rule != 1) fail("feature_rule " + std::to_string(rule));
  o.feature_rule = static_cast<FeatureRule>(rule);
  o.path_features = r.boolean("path_features");
  const std::int32_t scale = r.i32("alpha_scale");
  if (scale < 0 || scale > 2) fail("alpha_scale " + std::to_string(scale));
  o.alpha_scale = static_cast<AlphaScale>(scale);
  return o;
}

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

void write_f64_array(ByteWriter& w, const double* data, std::size_t n) {
  w.count(n);
  for (std::size_t i = 0; i < n; ++i) w.f64(data[i]);
}

void write_vector(ByteWriter& w, const Eigen::VectorXd& v) {
  write_f64_array(w, v.data(), static_cast<std::size_t>(v.size()));
}

Eigen::VectorXd read_vector(ByteReader& r, const char* what) {
  const std::vector<double> v = r.f64_array(what);
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

void write_whitener(ByteWriter& w, const quarn::Whitener& wh) {
  // Any mode value other than Robust acts as Standard, so two values cover every whitener.
  w.i32(wh.mode == quarn::WhiteningMode::Robust ? 1 : 0);
  write_f64_array(w, wh.center.data(), wh.center.size());
  write_f64_array(w, wh.scale.data(), wh.scale.size());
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

void write_tree(ByteWriter& w, const quarn::TreePredictor& t) {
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
  }
}

/// Reads a tree's nodes (after its leaf count) and checks every link a walk from the root follows.
/// Nodes of format versions >= 2 store the side a missing value takes.
quarn::TreePredictor read_tree(ByteReader& r, std::int32_t n_features, std::int32_t n_leaves, bool with_missing_side) {
  quarn::TreePredictor tree;
  tree.n_features = n_features;
  tree.n_leaves = n_leaves;
  const std::size_t node_bytes = kNodeBytes + (with_missing_side ? 1 : 0);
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
  }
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

void write_model_record(ByteWriter& w, int id, const RidgeModel& m) {
  w.i32(id);
  write_vector(w, m.coef);
  w.f64(m.intercept);
  w.boolean(m.fallback);
}

/// The local models of a stage (after their count): ascending ids below `reach`, `n_design`
/// coefficients, and in files with fills (`with_fill`) 0 or `n_features` fills.
/// The design columns a local model of chosen columns reads (version 4): ascending, each once,
/// inside the design's n_design columns; an empty list stands for every column.
std::vector<std::int32_t> read_features(ByteReader& r, std::size_t n_design) {
  const std::size_t n = r.count("model features", 4);
  std::vector<std::int32_t> features(n);
  std::int64_t previous = -1;
  for (std::int32_t& j : features) {
    j = r.i32("model feature");
    if (j <= previous || static_cast<std::size_t>(j) >= n_design) fail("model features not ascending or out of range");
    previous = j;
  }
  return features;
}

/// The local models of a stage (after their count): ascending ids below `reach`, and in files
/// with fills (`with_fill`) and with chosen columns (`with_features`, version 4) those fields.
/// A model of every column has `n_design` coefficients and 0 or `n_features` fills; a model of
/// chosen columns one coefficient per listed column and 0 fills or one per listed feature column.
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

void write_sizes(ByteWriter& w, const std::map<int, int>& sizes) {
  w.count(sizes.size());
  for (const auto& [id, n] : sizes) {
    w.i32(id);
    w.i32(n);
  }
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

/// Checks what ties a stage's models, sizes and radix together: the models are exactly the
/// partitions of the sizes, and with training ids the sizes are exactly their counts and every
/// radix is its tree's largest training id + 1. Returns the stage's number of training rows.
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

/// The product of a stage's radices, refused when a combined id could exceed 32 bits.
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

/// Stages per track: max(1, quarn_inner_rounds) trees.
std::size_t trees_per_stage(const TessalConfig& config) {
  if (config.quarn_inner_rounds < 0) fail("negative quarn_inner_rounds");
  return config.quarn_inner_rounds > 1 ? static_cast<std::size_t>(config.quarn_inner_rounds) : 1;
}

void write_training_ids(ByteWriter& w, const quarn::PartitionIds& ids) {
  w.u8(static_cast<std::uint8_t>(ids.width_bytes()));
  w.count(static_cast<std::size_t>(ids.size()));
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(ids[i]);
    for (int k = 0; k < ids.width_bytes(); ++k) w.u8(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFFu));
  }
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

/// A model of version 1 or 2: one score track; every partitioner stores its configuration,
/// whitener, tree and training ids; every stage its coop weights and t statistics.
ModelIO::Loaded read_legacy(ByteReader& r, const Envelope& env) {
  ModelIO::Loaded out;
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
  const std::size_t n_trees = n_stages > 0 ? trees_per_stage(config) : 1;
  const std::size_t n_design = static_cast<std::size_t>(n_features) + (config.use_t_feature ? 1 : 0);
  const bool with_missing = env.version >= ModelIO::kVersionWithMissing;

  FittedModel::Header header;
  header.kind = out.kind;
  header.config = config;
  header.n_features = n_features;
  header.fitted_with_missing = with_missing;
  header.init_scores = {init_score};
  std::vector<Stage> stages;
  stages.reserve(n_stages);
  std::int64_t n_train = -1;
  for (std::size_t k = 0; k < n_stages; ++k) {
    Stage s;
    const std::size_t n_parts = r.count("partitioners", 64);
    if (n_parts != n_trees) {
      fail("stage with " + std::to_string(n_parts) + " partitioners, expected " + std::to_string(n_trees));
    }
    for (std::size_t p = 0; p < n_parts; ++p) {
      const quarn::QUARNConfig q_config = read_quarn_config(r);
      quarn::Whitener wh = read_whitener(r, n_features);
      // A fit whitens once for all its partitioners: every stored whitener is the same.
      if (!header.whitener) {
        header.whitener = std::make_shared<const quarn::Whitener>(std::move(wh));
        header.options.n_bins = q_config.n_bins == 32 ? 0 : q_config.n_bins;
      } else if (!quarn::same_whitening(*header.whitener, wh)) {
        fail("partitioners of one model whiten differently");
      }
      const std::int32_t tree_features = r.i32("tree n_features");
      const std::int32_t n_leaves = r.i32("tree n_leaves");
      if (tree_features != n_features) fail("tree width does not match the model's features");
      quarn::TreePredictor tree = read_tree(r, n_features, n_leaves, with_missing);
      // Read as the 32-bit ints the file holds, then kept in the compact form a fit keeps them in.
      const std::size_t n_rows = r.count("partition ids", 4);
      Eigen::VectorXi ids(static_cast<Eigen::Index>(n_rows));
      for (Eigen::Index i = 0; i < ids.size(); ++i) {
        ids[i] = r.i32("partition id");
        if (ids[i] < 0 || ids[i] >= n_leaves) fail("training partition id out of range");
      }
      if (n_train < 0) n_train = static_cast<std::int64_t>(n_rows);
      if (static_cast<std::int64_t>(n_rows) != n_train || n_rows < 2) {
        fail("partitioners disagree on the number of training rows");
      }
      if (!with_missing) rebuild_missing_sides(tree, ids);
      quarn::PartitionIds compact(ids);
      // Rounds between two regrowths of a reused partitioner share their training ids and tree
      // in a fit; equal ones of the same partitioner one stage earlier are shared again.
      std::shared_ptr<const quarn::TreePredictor> shared_tree;
      if (!stages.empty()) {
        const Stage& earlier = stages.back();
        if (earlier.training_ids[p] == compact) compact = earlier.training_ids[p];
        if (earlier.trees[p]->same_as(tree)) shared_tree = earlier.trees[p];
      }
      s.trees.push_back(shared_tree ? shared_tree : std::make_shared<const quarn::TreePredictor>(std::move(tree)));
      s.training_ids.push_back(std::move(compact));
    }
    const std::size_t n_radix = r.count("radix", 4);
    if (n_radix != n_parts) fail("radix length does not match the partitioners");
    for (std::size_t p = 0; p < n_parts; ++p) s.radix.push_back(r.i32("radix"));
    for (std::size_t p = 0; p < n_parts; ++p) {
      if (s.radix[p] != s.training_ids[p].max() + 1) fail("radix does not match the training ids");
    }
    const std::int64_t reach = radix_reach(s.radix);
    s.models = read_models(r, reach, n_design, with_missing, n_features, false);
    DesignStats design;
    design.coop_weights = read_vector(r, "coop weights");
    if (design.coop_weights.size() != (config.use_coop_weights ? n_features : 0)) {
      fail("coop weight count " + std::to_string(design.coop_weights.size()));
    }
    design.t_mean = r.f64("t_mean");
    design.t_std = r.f64("t_std");
    // A fit computes the design statistics once: every stage stores the same.
    if (k == 0) {
      header.design = design;
    } else if (!same_design(design, header.design)) {
      fail("stages of one model differ in their coop weights or t statistics");
    }
    s.partition_sizes = read_sizes(r);
    if (check_stage(s) != n_train) fail("partition sizes do not match the training partition ids");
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

/// A model of version 3 or 4 (which adds the local feature settings and the columns each local
/// model reads).
ModelIO::Loaded read_tracks(ByteReader& r, const Envelope& env) {
  const bool with_features = env.version >= ModelIO::kVersionFeatures;
  ModelIO::Loaded out;
  out.kind = static_cast<ModelKind>(env.kind);
  out.config = read_config(r);
  out.options = read_options(r, with_features);
  const TessalConfig& config = out.config;
  const bool is_fitted = r.boolean("is_fitted");
  if (is_fitted) {
    FittedModel::Header header;
    header.kind = out.kind;
    header.config = config;
    header.options = out.options;
    header.n_features = r.i32("n_features");
    const std::int32_t n_features = header.n_features;
    if (n_features < 1) fail("feature count " + std::to_string(n_features));
    header.fitted_with_missing = r.boolean("fitted_with_missing");
    const bool with_ids = r.boolean("has_training_ids");
    const std::vector<double> init_scores = r.f64_array("init scores");
    const std::size_t K = init_scores.size();
    if (out.kind == ModelKind::SoftmaxClassifier ? K < 2 : K != 1) {
      fail(std::to_string(K) + " score tracks for a " + kind_name(env.kind));
    }
    header.init_scores = init_scores;
    const std::size_t n_rounds = r.count("rounds", 0);
    // Every stage takes far more than 64 bytes.
    if (K > 0 && n_rounds > r.remaining() / 64 / K) fail("truncated payload: rounds count exceeds the bytes that remain");
    if (config.n_rounds < 0 || n_rounds > static_cast<std::size_t>(config.n_rounds)) {
      fail(std::to_string(n_rounds) + " rounds for n_rounds " + std::to_string(config.n_rounds));
    }
    const bool has_stages = n_rounds > 0;
    // Canonical: a model without stages keeps no training ids.
    if (with_ids && !has_stages) fail("training ids flagged on a model without stages");
    if (has_stages) header.whitener = std::make_shared<const quarn::Whitener>(read_whitener(r, n_features));
    header.design.coop_weights = read_vector(r, "coop weights");
    if (header.design.coop_weights.size() != (has_stages && config.use_coop_weights ? n_features : 0)) {
      fail("coop weight count " + std::to_string(header.design.coop_weights.size()));
    }
    header.design.t_mean = r.f64("t_mean");
    header.design.t_std = r.f64("t_std");
    Eigen::VectorXd attribution = read_vector(r, "attribution");
    if (attribution.size() != 0 && attribution.size() != n_features) {
      fail("attribution of " + std::to_string(attribution.size()) + " features");
    }
    const std::size_t n_trees = has_stages ? trees_per_stage(config) : 1;
    const std::size_t n_design = static_cast<std::size_t>(n_features) + (config.use_t_feature ? 1 : 0);

    FittedModel model(std::move(header));
    std::int64_t n_train = -1;
    for (std::size_t round = 0; round < n_rounds; ++round) {
      std::vector<Stage> stages(K);
      for (Stage& s : stages) {
        const std::size_t n_stored = r.count("trees", 64);
        if (n_stored != n_trees) fail("stage with " + std::to_string(n_stored) + " trees, expected " + std::to_string(n_trees));
        for (std::size_t p = 0; p < n_trees; ++p) {
          const std::int32_t n_leaves = r.i32("tree n_leaves");
          quarn::TreePredictor tree = read_tree(r, n_features, n_leaves, true);
          if (with_ids) s.training_ids.push_back(read_training_ids(r, n_leaves));
          s.trees.push_back(std::make_shared<const quarn::TreePredictor>(std::move(tree)));
        }
        const std::size_t n_radix = r.count("radix", 4);
        if (n_radix != n_trees) fail("radix length does not match the trees");
        for (std::size_t p = 0; p < n_trees; ++p) {
          const std::int32_t radix = r.i32("radix");
          if (radix < 1 || radix > s.trees[p]->n_leaves) fail("radix outside the tree's partitions");
          s.radix.push_back(radix);
        }
        s.models = read_models(r, radix_reach(s.radix), n_design, true, n_features, with_features);
        if (!model.header().fitted_with_missing) {
          for (const auto& [id, m] : s.models) {
            if (m.fill.size() != 0) fail("fill values in a model fitted without missing values");
          }
        }
        s.partition_sizes = read_sizes(r);
        const std::int64_t rows = check_stage(s);
        if (n_train < 0) n_train = rows;
        if (rows != n_train || rows < 2) fail("stages disagree on the number of training rows");
      }
      model.add_round(std::move(stages));
    }
    model.set_attribution(std::move(attribution));
    out.model = std::make_shared<const FittedModel>(std::move(model));
  }
  out.metadata = read_metadata(r);
  return out;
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
  for (const Stage& s : model.stages()) {
    w.count(s.trees.size());
    for (std::size_t p = 0; p < s.trees.size(); ++p) {
      write_tree(w, *s.trees[p]);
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

std::string dump_blob(ModelKind kind, const TessalConfig& config, const FitOptions& options, const FittedModel* model,
                      const ModelMetadata& metadata) {
  ByteWriter w;
  for (const unsigned char b : kSignature) w.u8(b);
  w.u32(ModelIO::kFormatVersion);
  w.u32(static_cast<std::uint32_t>(kind));
  w.u64(0);  // payload length, patched at kPayloadLengthAt below

  write_config(w, config);
  write_options(w, options);
  w.boolean(model != nullptr);
  if (model != nullptr) write_model(w, *model);
  w.count(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.text(key);
    w.text(value);
  }

  w.patch_u64(kPayloadLengthAt, w.bytes().size() - kHeaderBytes);
  const std::uint32_t crc = ModelIO::crc32(w.bytes());
  w.u32(crc);
  return std::move(w.bytes());
}

}  // namespace

std::uint32_t ModelIO::crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string ModelIO::dump(const FittedModel& model, const ModelMetadata& metadata) {
  return dump_blob(model.kind(), model.config(), model.header().options, &model, metadata);
}

std::string ModelIO::dump(const TessalBase& estimator, const ModelMetadata& metadata) {
  return dump_blob(estimator.kind(), estimator.config(), estimator.fit_options(), estimator.model().get(), metadata);
}

EstimatorKind ModelIO::peek_kind(std::string_view bytes) {
  return static_cast<EstimatorKind>(open_envelope(bytes).kind);
}

std::uint32_t ModelIO::peek_version(std::string_view bytes) { return open_envelope(bytes).version; }

ModelIO::Head ModelIO::read_head(std::string_view bytes) {
  const HeaderFields fields = read_header(bytes, kHeaderBytes);
  constexpr std::uint64_t kFrame = kHeaderBytes + kTrailerBytes;
  Head head;
  head.version = fields.version;
  head.kind = fields.kind;
  head.declared_size = fields.payload_len > std::numeric_limits<std::uint64_t>::max() - kFrame
                           ? std::numeric_limits<std::uint64_t>::max()
                           : fields.payload_len + kFrame;
  return head;
}

ModelIO::Loaded ModelIO::load(std::string_view bytes, bool keep_training_ids) {
  const Envelope env = open_envelope(bytes);
  ByteReader r(env.payload);
  Loaded out = env.version >= kVersionTracks ? read_tracks(r, env) : read_legacy(r, env);
  if (!keep_training_ids && out.model && out.model->has_training_ids()) out.model = out.model->without_training_ids();
  return out;
}

namespace {

template <class Estimator>
Estimator load_estimator(std::string_view bytes, ModelKind kind, ModelMetadata* metadata) {
  ModelIO::Loaded loaded = ModelIO::load(bytes);
  if (loaded.kind != kind) {
    throw std::invalid_argument(std::string("tessal model holds a ") +
                                kind_name(static_cast<std::uint32_t>(loaded.kind)) + ", not a " +
                                kind_name(static_cast<std::uint32_t>(kind)));
  }
  Estimator estimator;
  estimator.restore(std::move(loaded.config), loaded.options, std::move(loaded.model));
  if (metadata != nullptr) *metadata = std::move(loaded.metadata);
  return estimator;
}

}  // namespace

TessalRegressor ModelIO::load_regressor(std::string_view bytes, ModelMetadata* metadata) {
  return load_estimator<TessalRegressor>(bytes, ModelKind::Regressor, metadata);
}

TessalClassifier ModelIO::load_classifier(std::string_view bytes, ModelMetadata* metadata) {
  return load_estimator<TessalClassifier>(bytes, ModelKind::Classifier, metadata);
}

}  // namespace tessal
