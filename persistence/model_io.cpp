// The model format's entry points: a blob is the envelope around the current schema's payload;
// reading dispatches on the envelope's version to the current schema (versions 3 and 4) or the
// reader of versions 1 and 2.
#include "persistence/model_io.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "persistence/legacy_reader.hpp"

namespace tessal {

namespace {

// Both dump overloads end here. A null `model` still gives a complete blob: the settings, an
// is_fitted byte of 0 and the metadata.
std::string dump_blob(ModelKind kind, const TessalConfig& config, const FitOptions& options, const FittedModel* model,
                      const ModelMetadata& metadata) {
  // The version comes from `options` alone: 4 with no categorical features, 5 with at least one.
  // write_model derives its layout from the model's own header options, so the two must agree or
  // the head would declare a layout the stages do not follow.
  format::ByteWriter w = format::begin_blob(static_cast<std::uint32_t>(kind), format::payload_version(options));
  format::write_payload(w, config, options, model, metadata);
  return format::seal_blob(w);
}

template <class Estimator>
Estimator load_estimator(std::string_view bytes, ModelKind kind, ModelMetadata* metadata) {
  ModelIO::Loaded loaded = ModelIO::load(bytes);
  if (loaded.kind != kind) {
    throw std::invalid_argument(std::string("tessal model holds a ") +
                                format::kind_text(loaded.kind) + ", not a " +
                                format::kind_text(kind));
  }
  Estimator estimator;
  estimator.restore(std::move(loaded.config), loaded.options, std::move(loaded.model));
  // Assigned last, so a blob that is refused leaves the caller's metadata as it was.
  if (metadata != nullptr) *metadata = std::move(loaded.metadata);
  return estimator;
}

}  // namespace

std::uint32_t ModelIO::crc32(std::string_view bytes) { return format::crc32(bytes); }

std::string ModelIO::dump(const FittedModel& model, const ModelMetadata& metadata) {
  return dump_blob(model.kind(), model.config(), model.header().options, &model, metadata);
}

std::string ModelIO::dump(const TessalBase& estimator, const ModelMetadata& metadata) {
  return dump_blob(estimator.kind(), estimator.config(), estimator.fit_options(), estimator.model().get(), metadata);
}

EstimatorKind ModelIO::peek_kind(std::string_view bytes) {
  // The checksum covers the payload, so this needs the whole blob, unlike read_head.
  return static_cast<EstimatorKind>(format::open_envelope(bytes).kind);
}

std::uint32_t ModelIO::peek_version(std::string_view bytes) { return format::open_envelope(bytes).version; }

ModelIO::Head ModelIO::read_head(std::string_view bytes) { return format::read_head(bytes); }

ModelIO::Loaded ModelIO::load(std::string_view bytes, bool keep_training_ids) {
  const format::Envelope env = format::open_envelope(bytes);
  format::ByteReader r(env.payload);
  // Versions 3, 4 and 5 share one reader, which switches fields on by version; 1 and 2 take the
  // other.
  Loaded out = env.version >= kVersionTracks ? format::read_current(r, env) : format::read_legacy(r, env);
  // Ids are dropped only after parsing, because check_stage compares them with the radix and
  // partition sizes, and version 1 trees get their missing sides from them. An unfitted blob has a
  // null model here.
  if (!keep_training_ids && out.model && out.model->has_training_ids()) out.model = out.model->without_training_ids();
  return out;
}

TessalRegressor ModelIO::load_regressor(std::string_view bytes, ModelMetadata* metadata) {
  return load_estimator<TessalRegressor>(bytes, ModelKind::Regressor, metadata);
}

TessalClassifier ModelIO::load_classifier(std::string_view bytes, ModelMetadata* metadata) {
  return load_estimator<TessalClassifier>(bytes, ModelKind::Classifier, metadata);
}

}  // namespace tessal
