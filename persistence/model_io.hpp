// Versioned binary persistence of fitted boosted estimators (layout in docs/model-format.md).
// The format sits above the estimators: it writes what their public accessors report and rebuilds
// an estimator through the FittedState record TessalBase::restore takes, and partitioners through
// QUARN::from_fitted_parts, so no engine type needs to know it exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "boosted/estimator.hpp"

namespace tessal {

/// Which concrete estimator a model blob holds.
enum class EstimatorKind : std::uint32_t {
  Regressor = 1,   ///< TessalRegressor (squared error)
  Classifier = 2,  ///< TessalClassifier (logistic loss)
};

/// Text annotations stored beside the engine state; the engine never reads them (the Python
/// package keeps its label set and feature names there).
using ModelMetadata = std::map<std::string, std::string>;

/// Reads and writes the model format. Everything a fitted estimator needs for prediction and stage
/// inspection is stored: configuration, initial score, and per stage the partitioners' whitening,
/// tree and training-row partition ids, the radix, local models, coop weights, t statistics and
/// partition sizes; for a model fitted with missing values (format version 2) also the side a
/// missing value takes at every split and the fill values of every local model. A loaded partitioner predicts (apply, to_z) and reports its training ids, but
/// its training matrices, bin codes, synthetic target and expander are not stored: reduction,
/// expansion, get_partitions and compute_novelty need a refit.
///
/// Every reader entry point validates the envelope (signature, CRC-32, declared length), refuses a
/// format version newer than kFormatVersion with its number, bounds every count by the bytes that
/// remain, and checks every index, tree link and id before building the estimator. Any defect
/// throws std::invalid_argument; no input makes the reader read out of bounds.
class ModelIO {
 public:
  /// Newest version this build writes and reads; readers accept 1 .. kFormatVersion.
  static constexpr std::uint32_t kFormatVersion = 2;
  /// Version written for a model fitted without missing values: its trees send a missing value to
  /// the child with more training rows, which a reader rebuilds from the stored training ids, and
  /// its local models have no fills, so it needs nothing version 1 lacks (same bytes as before).
  static constexpr std::uint32_t kVersionWithoutMissing = 1;
  /// Version written for a model fitted with missing values: every tree node stores the side a
  /// missing value takes and every local model its fill values.
  static constexpr std::uint32_t kVersionWithMissing = 2;
  /// Longest text (configuration strings, metadata keys and values) the reader accepts.
  static constexpr std::uint32_t kMaxTextBytes = 1u << 24;

  /// The blob of a regressor (fitted or not) with its metadata.
  static std::string dump(const TessalRegressor& model, const ModelMetadata& metadata = {});
  /// The blob of a binary classifier (fitted or not) with its metadata.
  static std::string dump(const TessalClassifier& model, const ModelMetadata& metadata = {});

  /// Kind of a blob after the envelope checks, without parsing the payload.
  static EstimatorKind peek_kind(std::string_view bytes);
  /// Format version of a blob after the envelope checks, without parsing the payload.
  static std::uint32_t peek_version(std::string_view bytes);

  /// Rebuilds an estimator; throws std::invalid_argument when the blob holds the other kind.
  /// The stored metadata goes to `metadata` when it is given.
  static TessalRegressor load_regressor(std::string_view bytes, ModelMetadata* metadata = nullptr);
  /// The same for a binary classifier.
  static TessalClassifier load_classifier(std::string_view bytes, ModelMetadata* metadata = nullptr);

  /// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, init and final xor 0xFFFFFFFF), the
  /// checksum of zlib, PNG and gzip; exposed so tests can compare with an independent one.
  static std::uint32_t crc32(std::string_view bytes);

 private:
  /// The writer behind both dump overloads.
  static std::string dump_base(const TessalBase& model, EstimatorKind kind, const ModelMetadata& metadata);
  /// The reader behind both loaders: validates the blob and restores `model` from it.
  static void load_base(std::string_view bytes, EstimatorKind kind, TessalBase& model, ModelMetadata* metadata);
};

}  // namespace tessal
