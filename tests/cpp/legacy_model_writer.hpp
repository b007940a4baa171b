// Test-only writer of the model format's versions 1, 2 and 3, which the engine reads but no longer
// writes. Versions 1 and 2: one score track, every partitioner stored with its configuration,
// whitener, tree and the training rows' partition ids, every stage with its coop weights and t
// statistics. Version 3: every score track, one whitener and design per model, the fit settings,
// and local models that all read every column. The reader's tests write such files from fitted
// models and check that they load and predict exactly as the model they were written from.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "boosted/config.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/stage_partitioner.hpp"
#include "persistence/model_io.hpp"

namespace tessal_test {

/// Little-endian fields appended to a byte string.
class LegacyWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u32(std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) u8(static_cast<std::uint8_t>((v >> s) & 0xFFu));
  }
  void u64(std::uint64_t v) {
    for (int s = 0; s < 64; s += 8) u8(static_cast<std::uint8_t>((v >> s) & 0xFFu));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void f32(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  template <class Vector>
  void f64_array(const Vector& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(v.size()); ++i) f64(v[i]);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

/// The envelope's 8-byte signature, the same in every version.
inline void write_signature(LegacyWriter& w) {
  const std::uint8_t signature[] = {0x89, 'T', 'S', 'L', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const std::uint8_t b : signature) w.u8(b);
}

/// The configuration's fields, in the order every version from 1 to 3 writes them.
inline void write_config(LegacyWriter& w, const tessal::TessalConfig& config) {
  w.i32(config.n_rounds);
  w.f64(config.learning_rate);
  w.f64(config.y_weight);
  w.i32(config.quarn_min_samples_leaf);
  w.i32(config.quarn_n_partitions);
  w.text(config.base_learner);
  w.f64(config.alpha);
  w.i32(config.min_samples_partition);
  w.i32(config.partition_inner_rounds);
  w.i32(config.quarn_inner_rounds);
  w.i32(config.refit_interval);
  w.text(config.quarn_model);
  w.boolean(config.use_coop_weights);
  w.boolean(config.use_t_feature);
  w.i32(config.random_state);
}

/// The bytes of `model` (one score track, training ids kept) in format `version` 1 or 2, or of an
/// unfitted estimator with `config` when `model` is null, with the given metadata.
inline std::string legacy_blob(const tessal::FittedModel* model, const tessal::TessalConfig& config,
                               tessal::ModelKind kind, std::uint32_t version,
                               const tessal::ModelMetadata& metadata = {}) {
  LegacyWriter w;
  write_signature(w);
  w.u32(version);
  w.u32(static_cast<std::uint32_t>(kind));
  w.u64(0);
  write_config(w, config);
  w.boolean(model != nullptr);
  w.i32(model != nullptr ? model->n_features() : 0);
  w.f64(model != nullptr ? model->init_score() : 0.0);
  w.u32(model != nullptr ? static_cast<std::uint32_t>(model->n_rounds()) : 0u);
  const bool with_missing = version >= 2;
  for (int k = 0; model != nullptr && k < model->n_rounds(); ++k) {
    const tessal::Stage& s = model->stage(k);
    w.u32(static_cast<std::uint32_t>(s.trees.size()));
    for (std::size_t p = 0; p < s.trees.size(); ++p) {
      const quarn::QUARNConfig qc = tessal::make_quarn_config(config, k + 1);
      w.i32(qc.n_partitions);
      w.i32(qc.min_samples_leaf);
      w.i32(qc.max_depth);
      w.i32(model->header().options.n_bins > 0 ? model->header().options.n_bins : qc.n_bins);
      w.i32(qc.n_threads);
      w.i32(qc.random_state);
      w.f32(qc.y_weight);
      w.boolean(qc.auto_tune);
      w.text(qc.generation_strategy);
      w.i32(qc.target_mode);
      w.i32(qc.whitening_mode);
      w.i32(qc.split_criterion);
      const quarn::Whitener& wh = *model->header().whitener;
      w.i32(wh.mode == quarn::WhiteningMode::Robust ? 1 : 0);
      w.f64_array(wh.center);
      w.f64_array(wh.scale);
      const quarn::TreePredictor& t = *s.trees[p];
      w.i32(t.n_features);
      w.i32(t.n_leaves);
      w.u32(static_cast<std::uint32_t>(t.nodes.size()));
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
      const quarn::PartitionIds& ids = s.training_ids.at(p);
      w.u32(static_cast<std::uint32_t>(ids.size()));
      for (Eigen::Index i = 0; i < ids.size(); ++i) w.i32(ids[i]);
    }
    w.u32(static_cast<std::uint32_t>(s.radix.size()));
    for (const int r : s.radix) w.i32(r);
    w.u32(static_cast<std::uint32_t>(s.models.size()));
    for (const auto& [id, m] : s.models) {
      w.i32(id);
      w.f64_array(m.coef);
      w.f64(m.intercept);
      w.boolean(m.fallback);
      if (with_missing) w.f64_array(m.fill);
    }
    const tessal::DesignStats& design = model->header().design;
    w.f64_array(design.coop_weights);
    w.f64(design.t_mean);
    w.f64(design.t_std);
    w.u32(static_cast<std::uint32_t>(s.partition_sizes.size()));
    for (const auto& [id, n] : s.partition_sizes) {
      w.i32(id);
      w.i32(n);
    }
  }
  w.u32(static_cast<std::uint32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    w.text(key);
    w.text(value);
  }
  std::string& out = w.bytes();
  const std::uint64_t length = out.size() - 24;
  for (int k = 0; k < 8; ++k) out[16 + static_cast<std::size_t>(k)] = static_cast<char>((length >> (8 * k)) & 0xFFu);
  const std::uint32_t crc = tessal::ModelIO::crc32(out);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((crc >> (8 * k)) & 0xFFu));
  return out;
}

/// Finishes a blob written after its 24 header bytes: the payload length and the CRC-32.
inline std::string sealed(LegacyWriter& w) {
  std::string& out = w.bytes();
  const std::uint64_t length = out.size() - 24;
  for (int k = 0; k < 8; ++k) out[16 + static_cast<std::size_t>(k)] = static_cast<char>((length >> (8 * k)) & 0xFFu);
  const std::uint32_t crc = tessal::ModelIO::crc32(out);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((crc >> (8 * k)) & 0xFFu));
  return out;
}

/// The bytes of the fitted `model` in format version 3, whose fit settings end at
/// multinomial_step and whose local models carry no column list: `model` must be one of every
/// column (local_features 0). Its training ids are written when it keeps them.
inline std::string version3_blob(const tessal::FittedModel& model, const tessal::ModelMetadata& metadata = {}) {
  LegacyWriter w;
  write_signature(w);
  w.u32(3);
  w.u32(static_cast<std::uint32_t>(model.kind()));
  w.u64(0);
  const tessal::TessalConfig& config = model.config();
  write_config(w, config);
  const tessal::FitOptions& o = model.header().options;
  w.i32(static_cast<std::int32_t>(o.partition_target));
  w.i32(o.n_bins);
  w.boolean(o.honour_min_leaf);
  w.boolean(o.auto_n_partitions);
  w.boolean(o.auto_min_samples_leaf);
  w.i32(static_cast<std::int32_t>(o.partition_sharing));
  w.boolean(o.multinomial_step);
  w.boolean(true);
  const tessal::FittedModel::Header& h = model.header();
  w.i32(h.n_features);
  w.boolean(h.fitted_with_missing);
  w.boolean(model.has_training_ids());
  w.f64_array(h.init_scores);
  w.u32(static_cast<std::uint32_t>(model.n_rounds()));
  if (model.n_rounds() > 0) {
    w.i32(h.whitener->mode == quarn::WhiteningMode::Robust ? 1 : 0);
    w.f64_array(h.whitener->center);
    w.f64_array(h.whitener->scale);
  }
  w.f64_array(h.design.coop_weights);
  w.f64(h.design.t_mean);
  w.f64(h.design.t_std);
  w.f64_array(model.attribution());
  for (const tessal::Stage& s : model.stages()) {
    w.u32(static_cast<std::uint32_t>(s.trees.size()));
    for (std::size_t p = 0; p < s.trees.size(); ++p) {
      const quarn::TreePredictor& t = *s.trees[p];
      w.i32(t.n_leaves);
      w.u32(static_cast<std::uint32_t>(t.nodes.size()));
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
      if (model.has_training_ids()) {
        const quarn::PartitionIds& ids = s.training_ids[p];
        w.u8(static_cast<std::uint8_t>(ids.width_bytes()));
        w.u32(static_cast<std::uint32_t>(ids.size()));
        for (Eigen::Index i = 0; i < ids.size(); ++i) {
          for (int k = 0; k < ids.width_bytes(); ++k) w.u8(static_cast<std::uint8_t>((static_cast<std::uint32_t>(ids[i]) >> (8 * k)) & 0xFFu));
        }
      }
    }
    w.u32(static_cast<std::uint32_t>(s.radix.size()));
    for (const int r : s.radix) w.i32(r);
    w.u32(static_cast<std::uint32_t>(s.models.size()));
    for (const auto& [id, m] : s.models) {
      w.i32(id);
      w.f64_array(m.coef);
      w.f64(m.intercept);
      w.boolean(m.fallback);
      w.f64_array(m.fill);
    }
    w.u32(static_cast<std::uint32_t>(s.partition_sizes.size()));
    for (const auto& [id, n] : s.partition_sizes) {
      w.i32(id);
      w.i32(n);
    }
  }
  w.u32(static_cast<std::uint32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    w.text(key);
    w.text(value);
  }
  return sealed(w);
}

}  // namespace tessal_test
