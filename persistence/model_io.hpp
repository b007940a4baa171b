// Versioned binary persistence of fitted boosted models (layout in docs/model-format.md).
//
// The format is the one owner of a model's bytes: it stores everything the engine knows of a model
// (its configuration, its fit settings, every score track's stages) and text metadata that the
// engine never reads. It sits above the boosted models: the writer reads a FittedModel's public
// accessors and the reader assembles a new one, so no engine type needs to know it exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "boosted/estimator.hpp"
#include "boosted/fitted_model.hpp"
#include "persistence/envelope.hpp"
#include "persistence/model_schema.hpp"

namespace tessal {

/// Which concrete estimator a model blob holds: the loss of its model.
using EstimatorKind = ModelKind;

/// Reads and writes the model format. The writer writes version 4, or 5 for a model with
/// categorical columns (which adds those columns, their levels' labels and every categorical
/// split's level sets): the configuration, the fit settings, whether the model is fitted and, when
/// it is, its kind, widths, initial scores, whitener, design statistics, attribution and every
/// stage of every score track (trees, radix, local models with their fills, partition sizes, and
/// the training rows' partition ids when the model keeps them). The reader also reads the earlier
/// versions: 3, whose local models all read
/// every column, and 1 and 2, which held one score track whose every partitioner carried its own
/// whitener and training ids.
///
/// Every reader entry point validates the envelope (signature, CRC-32, declared length), refuses a
/// format version newer than kFormatVersion with its number, bounds every count by the bytes that
/// remain, and checks every index, tree link and id before building the model. Any defect throws
/// std::invalid_argument; no input makes the reader read out of bounds. The three parts live in
/// their own units: the envelope and byte codec (envelope.hpp), the current schema
/// (model_schema.hpp) and the reader of versions 1 and 2 (legacy_reader.hpp).
class ModelIO {
 public:
  /// Newest version this build writes and reads; readers accept 1 .. kFormatVersion.
  static constexpr std::uint32_t kFormatVersion = format::kFormatVersion;
  /// The first version: one score track, every partitioner with its whitener and training ids.
  static constexpr std::uint32_t kVersionWithoutMissing = format::kVersionWithoutMissing;
  /// Version 1 with the side a missing value takes at every split and the fills of the local models.
  static constexpr std::uint32_t kVersionWithMissing = format::kVersionWithMissing;
  /// Version 3: K score tracks, one whitener and design per model, the fit settings, training ids
  /// only when the model keeps them.
  static constexpr std::uint32_t kVersionTracks = format::kVersionTracks;
  /// Version 4: version 3 with the local feature settings and the design columns each local model
  /// reads (a model of every column lists none).
  static constexpr std::uint32_t kVersionFeatures = format::kVersionFeatures;
  /// Version 5: version 4 with the categorical columns, their labels and the level sets of the
  /// categorical splits; written only for a model with categorical columns (numeric ones: 4).
  static constexpr std::uint32_t kVersionCategorical = format::kVersionCategorical;
  /// Longest text (configuration strings, metadata keys and values) the reader accepts.
  static constexpr std::uint32_t kMaxTextBytes = format::kMaxTextBytes;
  /// Bytes of a file's head: signature, format version, kind and payload length.
  static constexpr std::size_t kHeadBytes = format::kHeadBytes;

  /// What a file's head says of the file, read before the rest of it is: a reader of a file learns
  /// from it how many bytes to read (and no more), and what it holds.
  using Head = format::FileHead;
  /// A blob as the reader returns it.
  using Loaded = format::LoadedModel;

  /// The blob of a fitted model with its metadata.
  static std::string dump(const FittedModel& model, const ModelMetadata& metadata = {});
  /// The blob of an engine estimator (fitted or not) with its metadata.
  static std::string dump(const TessalBase& estimator, const ModelMetadata& metadata = {});

  /// Kind of a blob after the envelope checks, without parsing the payload.
  static EstimatorKind peek_kind(std::string_view bytes);
  /// Format version of a blob after the envelope checks, without parsing the payload.
  static std::uint32_t peek_version(std::string_view bytes);
  /// The head of a file from its first kHeadBytes bytes (more are ignored): only the signature is
  /// checked, since the checksum and the payload may not have been read yet. Throws
  /// std::invalid_argument, with the texts load gives, for a bad signature or a short head.
  static Head read_head(std::string_view bytes);

  /// Reads a blob of any kind. `keep_training_ids` false drops the training rows' partition ids
  /// from the loaded model (files of versions 1 and 2 always hold them).
  static Loaded load(std::string_view bytes, bool keep_training_ids = true);
  /// Rebuilds an engine regressor; throws std::invalid_argument when the blob holds another kind.
  /// The stored metadata goes to `metadata` when it is given.
  static TessalRegressor load_regressor(std::string_view bytes, ModelMetadata* metadata = nullptr);
  /// The same for a binary classifier.
  static TessalClassifier load_classifier(std::string_view bytes, ModelMetadata* metadata = nullptr);

  /// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, init and final xor 0xFFFFFFFF), the
  /// checksum of zlib, PNG and gzip; exposed so tests can compare with an independent one.
  static std::uint32_t crc32(std::string_view bytes);
};

}  // namespace tessal
