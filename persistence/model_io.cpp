// Writer and validating reader of the model format: little-endian fixed-width fields,
// length-prefixed arrays, a CRC-32 over everything before the trailer.
#include "persistence/model_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boosted/stage_helpers.hpp"
#include "partitioner/partition_ids.hpp"
#include "partitioner/quarn.hpp"
#include "partitioner/tree.hpp"
#include "partitioner/whitener.hpp"

namespace tessal {

namespace {

// PNG-style signature: the high first byte catches 7-bit transports, CR LF catches line-ending
// translation, 0x1A stops a DOS `type`, the final LF catches LF -> CR LF conversion.
constexpr std::array<unsigned char, 8> kSignature = {0x89, 'T', 'S', 'L', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kHeaderBytes = 24;   // signature, version u32, kind u32, payload length u64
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
  std::uint32_t kind = 0;         ///< raw EstimatorKind value
  std::string_view payload;       ///< bytes between header and trailer
};

// The envelope (signature, version, kind, payload length, trailing CRC-32) is frozen across
// format versions, so the checksum is verified before the version is interpreted: a corrupted
// version field then reports corruption rather than an imaginary future version.
Envelope open_envelope(std::string_view bytes) {
  if (bytes.size() < kSignature.size() ||
      std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0) {
    fail("not a tessal model (bad signature)");
  }
  if (bytes.size() < kHeaderBytes + kTrailerBytes) fail("truncated header");
  // The header fields after the signature, and the trailing checksum, are read with the payload's
  // reader; the size check above guarantees their bytes.
  ByteReader header(bytes.substr(kSignature.size(), kHeaderBytes - kSignature.size()));
  const std::uint32_t version = header.u32("format version");
  const std::uint32_t kind = header.u32("estimator kind");
  const std::uint64_t payload_len = header.u64("payload length");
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
  if (env.kind != static_cast<std::uint32_t>(EstimatorKind::Regressor) &&
      env.kind != static_cast<std::uint32_t>(EstimatorKind::Classifier)) {
    fail("unknown estimator kind " + std::to_string(env.kind));
  }
  env.payload = bytes.substr(kHeaderBytes, static_cast<std::size_t>(payload_len));
  return env;
}

const char* kind_name(std::uint32_t kind) {
  return kind == static_cast<std::uint32_t>(EstimatorKind::Regressor) ? "regressor" : "classifier";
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

void write_quarn_config(ByteWriter& w, const quarn::QUARNConfig& c) {
  w.i32(c.n_partitions);
  w.i32(c.min_samples_leaf);
  w.i32(c.max_depth);
  w.i32(c.n_bins);
  w.i32(c.n_threads);
  w.i32(c.random_state);
  w.f32(c.y_weight);
  w.boolean(c.auto_tune);
  w.text(c.generation_strategy);
  w.i32(c.target_mode);
  w.i32(c.whitening_mode);
  w.i32(c.split_criterion);
}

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

}  // namespace

std::uint32_t ModelIO::crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string ModelIO::dump(const TessalRegressor& model, const ModelMetadata& metadata) {
  return dump_base(model, EstimatorKind::Regressor, metadata);
}

std::string ModelIO::dump(const TessalClassifier& model, const ModelMetadata& metadata) {
  return dump_base(model, EstimatorKind::Classifier, metadata);
}

std::string ModelIO::dump_base(const TessalBase& model, EstimatorKind kind, const ModelMetadata& metadata) {
  ByteWriter w;
  for (const unsigned char b : kSignature) w.u8(b);
  const bool with_missing = model.fitted_with_missing();
  w.u32(with_missing ? kVersionWithMissing : kVersionWithoutMissing);
  w.u32(static_cast<std::uint32_t>(kind));
  w.u64(0);  // payload length, patched at kPayloadLengthAt below

  write_config(w, model.config());
  w.boolean(model.is_fitted());
  w.i32(model.n_features());
  w.f64(model.init_score());
  const std::vector<Stage>& stages = model.stages();
  const std::vector<std::map<int, int>>& stage_sizes = model.stage_partition_sizes();
  w.count(stages.size());
  for (std::size_t k = 0; k < stages.size(); ++k) {
    const Stage& s = stages[k];
    w.count(s.partitioners.size());
    for (const auto& p : s.partitioners) {
      const quarn::QUARN& q = *p;
      write_quarn_config(w, q.config());
      // Any mode value other than Robust acts as Standard, so two values cover every whitener.
      w.i32(q.whitener().mode == quarn::WhiteningMode::Robust ? 1 : 0);
      w.count(q.whitener().center.size());
      for (const double v : q.whitener().center) w.f64(v);
      w.count(q.whitener().scale.size());
      for (const double v : q.whitener().scale) w.f64(v);
      const quarn::PartitionTree& t = q.tree();
      w.i32(t.n_features);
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
        if (with_missing) w.boolean(n.missing_left);
      }
      // Stored as 32-bit ids whatever width the partitioner keeps them in.
      const quarn::PartitionIds& ids = q.compact_partition_ids();
      w.count(static_cast<std::size_t>(ids.size()));
      for (Eigen::Index i = 0; i < ids.size(); ++i) w.i32(ids[i]);
    }
    w.count(s.radix.size());
    for (const int v : s.radix) w.i32(v);
    w.count(s.models.size());
    for (const auto& [id, m] : s.models) {
      w.i32(id);
      w.count(static_cast<std::size_t>(m.coef.size()));
      for (Eigen::Index j = 0; j < m.coef.size(); ++j) w.f64(m.coef[j]);
      w.f64(m.intercept);
      w.boolean(m.fallback);
      if (with_missing) {
        w.count(static_cast<std::size_t>(m.fill.size()));
        for (Eigen::Index j = 0; j < m.fill.size(); ++j) w.f64(m.fill[j]);
      }
    }
    w.count(static_cast<std::size_t>(s.coop_weights.size()));
    for (Eigen::Index j = 0; j < s.coop_weights.size(); ++j) w.f64(s.coop_weights[j]);
    w.f64(s.t_mean);
    w.f64(s.t_std);
    const std::map<int, int> empty;
    const std::map<int, int>& sizes = k < stage_sizes.size() ? stage_sizes[k] : empty;
    w.count(sizes.size());
    for (const auto& [id, n] : sizes) {
      w.i32(id);
      w.i32(n);
    }
  }
  w.count(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.text(key);
    w.text(value);
  }

  w.patch_u64(kPayloadLengthAt, w.bytes().size() - kHeaderBytes);
  const std::uint32_t crc = crc32(w.bytes());
  w.u32(crc);
  return std::move(w.bytes());
}

EstimatorKind ModelIO::peek_kind(std::string_view bytes) {
  return static_cast<EstimatorKind>(open_envelope(bytes).kind);
}

std::uint32_t ModelIO::peek_version(std::string_view bytes) { return open_envelope(bytes).version; }

TessalRegressor ModelIO::load_regressor(std::string_view bytes, ModelMetadata* metadata) {
  TessalRegressor model;
  load_base(bytes, EstimatorKind::Regressor, model, metadata);
  return model;
}

TessalClassifier ModelIO::load_classifier(std::string_view bytes, ModelMetadata* metadata) {
  TessalClassifier model;
  load_base(bytes, EstimatorKind::Classifier, model, metadata);
  return model;
}

namespace {

/// The stored state of one partitioner, validated but not yet assembled.
struct PartitionerParts {
  quarn::QUARNConfig config;      ///< the partitioner's configuration
  quarn::Whitener whitener;       ///< fitted column standardisation
  quarn::PartitionTree tree;      ///< fitted partition tree
  quarn::PartitionIds partition_ids;  ///< partition id of every training row, compact
};

/// The side a missing value takes at every split of a tree stored without it (version 1): the
/// child with more training rows (ties: right), counted from the training partition ids, as the
/// fit chose it for a split whose node held no missing value. `tree` is validated (children after
/// their parents, leaf ids in range), `ids` hold leaf ids.
void rebuild_missing_sides(quarn::PartitionTree& tree, const Eigen::VectorXi& ids) {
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

/// Reads one partitioner and checks everything apply/to_z and the inspection calls touch:
/// whitener width and scales, tree links and leaf ids, training-row ids. Trees of `version` 2
/// store the side a missing value takes at each split; those of version 1 get it rebuilt.
PartitionerParts read_partitioner(ByteReader& r, std::int32_t n_features, std::uint32_t version) {
  auto q_config = read_quarn_config(r);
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

  quarn::PartitionTree tree;
  tree.n_features = r.i32("tree n_features");
  tree.n_leaves = r.i32("tree n_leaves");
  if (tree.n_features != n_features) fail("tree width does not match the model's features");
  const std::size_t n_nodes = r.count("tree nodes", kNodeBytes);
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
    if (version >= ModelIO::kVersionWithMissing) n.missing_left = r.boolean("node missing_left");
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
  tree.n_bins = q_config.n_bins;
  tree.feature_importances.assign(static_cast<std::size_t>(n_features), 0.0);
  tree.fitted = true;

  // Read as the 32-bit ints the file holds, then kept in the compact form a fit keeps them in.
  const std::size_t n_rows = r.count("partition ids", 4);
  Eigen::VectorXi ids(static_cast<Eigen::Index>(n_rows));
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    ids[i] = r.i32("partition id");
    if (ids[i] < 0 || ids[i] >= tree.n_leaves) fail("training partition id out of range");
  }
  if (version < ModelIO::kVersionWithMissing) rebuild_missing_sides(tree, ids);
  quarn::PartitionIds compact(ids);

  return PartitionerParts{std::move(q_config), std::move(wh), std::move(tree), std::move(compact)};
}

}  // namespace

namespace {

/// True when two whiteners transform every row to the same bits (same mode, centres and scales).
bool same_whitening(const quarn::Whitener& a, const quarn::Whitener& b) {
  const auto same_bits = [](const std::vector<double>& u, const std::vector<double>& v) {
    return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
  };
  return a.mode == b.mode && same_bits(a.center, b.center) && same_bits(a.scale, b.scale);
}

}  // namespace

void ModelIO::load_base(std::string_view bytes, EstimatorKind kind, TessalBase& model, ModelMetadata* metadata) {
  const Envelope env = open_envelope(bytes);
  if (env.kind != static_cast<std::uint32_t>(kind)) {
    throw std::invalid_argument(std::string("tessal model holds a ") + kind_name(env.kind) + ", not a " +
                                kind_name(static_cast<std::uint32_t>(kind)));
  }
  ByteReader r(env.payload);

  TessalConfig config = read_config(r);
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
  const std::size_t n_partitioners_expected =
      config.quarn_inner_rounds > 1 ? static_cast<std::size_t>(config.quarn_inner_rounds) : 1;
  if (n_stages > 0 && config.quarn_inner_rounds < 0) fail("negative quarn_inner_rounds");
  const std::size_t n_design = static_cast<std::size_t>(n_features) + (config.use_t_feature ? 1 : 0);

  std::vector<Stage> stages;
  std::vector<std::map<int, int>> sizes_per_stage;
  stages.reserve(n_stages);
  sizes_per_stage.reserve(n_stages);
  Eigen::Index n_train = -1;
  std::shared_ptr<const quarn::Whitener> whitener;  // the last one restored
  for (std::size_t k = 0; k < n_stages; ++k) {
    Stage s;
    const std::size_t n_parts = r.count("partitioners", 64);
    if (n_parts != n_partitioners_expected) {
      fail("stage with " + std::to_string(n_parts) + " partitioners, expected " +
           std::to_string(n_partitioners_expected));
    }
    for (std::size_t p = 0; p < n_parts; ++p) {
      PartitionerParts parts = read_partitioner(r, n_features, env.version);
      // A fit whitens once for all its partitioners; equal stored whiteners are shared again, so
      // prediction of a loaded model also whitens each row once.
      if (!whitener || !same_whitening(*whitener, parts.whitener)) {
        whitener = std::make_shared<const quarn::Whitener>(std::move(parts.whitener));
      }
      // Rounds between two refits of a reused partitioner share its training ids in a fit; ids
      // equal to those of the same partitioner one stage earlier are shared again.
      if (!stages.empty() && p < stages.back().partitioners.size()) {
        const quarn::PartitionIds& earlier = stages.back().partitioners[p]->compact_partition_ids();
        if (earlier == parts.partition_ids) parts.partition_ids = earlier;
      }
      s.partitioners.push_back(std::make_shared<quarn::QUARN>(quarn::QUARN::from_fitted_parts(
          std::move(parts.config), whitener, std::move(parts.tree), std::move(parts.partition_ids))));
      const Eigen::Index rows = s.partitioners.back()->compact_partition_ids().size();
      if (n_train < 0) n_train = rows;
      if (rows != n_train || rows < 2) fail("partitioners disagree on the number of training rows");
    }
    const std::size_t n_radix = r.count("radix", 4);
    if (n_radix != n_parts) fail("radix length does not match the partitioners");
    // Combined ids are mixed-radix numbers (least significant digit = main partitioner); the
    // largest one a training row can have is prod(radix) - 1, which fitting keeps within int32.
    std::int64_t reach = 1;
    for (std::size_t p = 0; p < n_parts; ++p) {
      const int radix = r.i32("radix");
      if (radix != s.partitioners[p]->compact_partition_ids().max() + 1) fail("radix does not match the training ids");
      reach *= radix;
      if (reach - 1 > std::numeric_limits<std::int32_t>::max()) fail("combined partition ids overflow 32 bits");
      s.radix.push_back(radix);
    }
    const std::size_t n_models = r.count("models", kModelMinBytes);
    std::int64_t previous = -1;
    for (std::size_t m = 0; m < n_models; ++m) {
      const std::int32_t id = r.i32("model partition id");
      if (id <= previous || id >= reach) fail("model partition ids not ascending or out of range");
      previous = id;
      const std::vector<double> coef = r.f64_array("model coef");
      if (coef.size() != n_design) fail("model with " + std::to_string(coef.size()) + " coefficients, expected " +
                                        std::to_string(n_design));
      RidgeModel model_rec;
      model_rec.coef = Eigen::Map<const Eigen::VectorXd>(coef.data(), static_cast<Eigen::Index>(coef.size()));
      model_rec.intercept = r.f64("model intercept");
      model_rec.fallback = r.boolean("model fallback");
      if (env.version >= kVersionWithMissing) {
        const std::vector<double> fill = r.f64_array("model fill");
        if (!fill.empty() && fill.size() != static_cast<std::size_t>(n_features)) {
          fail("model with " + std::to_string(fill.size()) + " fill values, expected 0 or " +
               std::to_string(n_features));
        }
        model_rec.fill = Eigen::Map<const Eigen::VectorXd>(fill.data(), static_cast<Eigen::Index>(fill.size()));
      }
      s.models.emplace_hint(s.models.end(), id, std::move(model_rec));
    }
    const std::vector<double> coop = r.f64_array("coop weights");
    if (coop.size() != (config.use_coop_weights ? static_cast<std::size_t>(n_features) : 0u)) {
      fail("coop weight count " + std::to_string(coop.size()));
    }
    s.coop_weights = Eigen::Map<const Eigen::VectorXd>(coop.data(), static_cast<Eigen::Index>(coop.size()));
    s.t_mean = r.f64("t_mean");
    s.t_std = r.f64("t_std");
    const std::size_t n_sizes = r.count("partition sizes", kSizeEntryBytes);
    std::map<int, int> sizes;
    previous = -1;
    for (std::size_t e = 0; e < n_sizes; ++e) {
      const std::int32_t id = r.i32("size partition id");
      const std::int32_t count = r.i32("size count");
      if (id <= previous || count < 1) fail("partition sizes not ascending or not positive");
      previous = id;
      sizes.emplace_hint(sizes.end(), id, count);
    }
    // The sizes and the model keys must be exactly the combined ids of the training rows, as the
    // loaded model reports them (the radix check above keeps every combined id below `reach`).
    std::map<int, int> counted;
    const Eigen::VectorXi combined = detail::stage_training_ids(s, 0, n_train);
    for (Eigen::Index i = 0; i < combined.size(); ++i) ++counted[combined[i]];
    if (counted != sizes) fail("partition sizes do not match the training partition ids");
    const bool same_keys = std::equal(s.models.begin(), s.models.end(), sizes.begin(), sizes.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_keys) fail("models do not cover the training partitions");
    stages.push_back(std::move(s));
    sizes_per_stage.push_back(std::move(sizes));
  }

  ModelMetadata meta;
  const std::size_t n_meta = r.count("metadata", 2 * kTextMinBytes);
  for (std::size_t e = 0; e < n_meta; ++e) {
    std::string key = r.text("metadata key");
    std::string value = r.text("metadata value");
    if (!meta.empty() && key <= meta.rbegin()->first) fail("metadata keys not ascending");
    meta.emplace_hint(meta.end(), std::move(key), std::move(value));
  }
  if (r.remaining() != 0) fail("unexpected bytes after the last field");

  FittedState state;
  state.config = std::move(config);
  state.is_fitted = is_fitted;
  state.n_features = n_features;
  state.fitted_with_missing = env.version >= kVersionWithMissing;
  state.init_score = init_score;
  state.stages = std::move(stages);
  state.stage_partition_sizes = std::move(sizes_per_stage);
  model.restore(std::move(state));
  if (metadata != nullptr) *metadata = std::move(meta);
}

}  // namespace tessal
