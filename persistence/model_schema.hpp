// The model format's current schema: what the payload of a version 3 or 4 file holds (the
// configuration, the fit settings, the fitted model's header, every round's stages, the metadata)
// and the records every version shares (configuration, whitener, tree, local models, partition
// sizes, metadata), which the reader of the earlier versions (legacy_reader.hpp) reads too. The
// writer writes the newest version; every reader checks every count against the bytes that remain
// and every index, link and id before a model is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"
#include "partitioner/tree_predictor.hpp"
#include "partitioner/whitener.hpp"
#include "persistence/envelope.hpp"

namespace tessal {

/// Text annotations stored beside the engine state; the engine never reads them (the Python
/// package keeps its own attributes and parameters there).
using ModelMetadata = std::map<std::string, std::string>;

namespace format {

/// A blob as the reader returns it.
struct LoadedModel {
  ModelKind kind = ModelKind::Regressor;     ///< the estimator kind the blob holds
  TessalConfig config;                       ///< the configuration
  FitOptions options;                        ///< the fit settings (defaults for versions 1 and 2)
  std::shared_ptr<const FittedModel> model;  ///< the model, null when the blob holds an unfitted estimator
  ModelMetadata metadata;                    ///< the text annotations
};

/// The kind as the reader's messages name it, in prose ("regressor", "classifier", "softmax classifier").
std::string kind_text(ModelKind kind);

/// The version a payload of `options` is written in: version 5 with categorical columns, else 4
/// (so a numeric model's file keeps its bytes).
std::uint32_t payload_version(const FitOptions& options);

/// Writes the payload of payload_version(options): configuration, fit settings, the model when there is
/// one (null: an unfitted estimator), metadata.
void write_payload(ByteWriter& w, const TessalConfig& config, const FitOptions& options, const FittedModel* model,
                   const ModelMetadata& metadata);

/// Reads the payload of a version 3, 4 or 5 blob (version 3: the local feature settings at their
/// defaults, every local model of every column; before 5: no categorical column).
LoadedModel read_current(ByteReader& r, const Envelope& env);

/// The configuration, in the order every version stores it.
TessalConfig read_config(ByteReader& r);
/// A counted array of doubles as a vector.
Eigen::VectorXd read_vector(ByteReader& r, const char* what);
/// A whitener of `n_features` columns (mode, centre, positive scales).
quarn::Whitener read_whitener(ByteReader& r, std::int32_t n_features);
/// A tree's nodes (after its leaf count), with every link a walk from the root follows checked.
/// Nodes of format versions >= 2 store the side a missing value takes (`with_missing_side`); of
/// version 5 (`categorical` given: the model's categorical columns, ascending) whether they split
/// by level sets and those sets, a categorical split only on a categorical column and a split of
/// a categorical column only by sets.
quarn::TreePredictor read_tree(ByteReader& r, std::int32_t n_features, std::int32_t n_leaves, bool with_missing_side,
                               const std::vector<std::int32_t>* categorical = nullptr);
/// The local models of a stage (after their count): ascending ids below `reach`, and in files
/// with fills (`with_fill`) and with chosen columns (`with_features`, version 4) those fields.
/// A model of every column has `n_design` coefficients and 0 or `n_features` fills; a model of
/// chosen columns one coefficient per listed column and 0 fills or one per listed feature column.
std::map<int, RidgeModel> read_models(ByteReader& r, std::int64_t reach, std::size_t n_design, bool with_fill,
                                      std::int32_t n_features, bool with_features);
/// A stage's partition sizes: ascending ids, positive counts.
std::map<int, int> read_sizes(ByteReader& r);
/// Checks what ties a stage's models, sizes and radix together: the models are exactly the
/// partitions of the sizes, and with training ids the sizes are exactly their counts and every
/// radix is its tree's largest training id + 1. Returns the stage's number of training rows.
std::int64_t check_stage(const Stage& s);
/// The product of a stage's radices, refused when a combined id could exceed 32 bits.
std::int64_t radix_reach(const std::vector<int>& radix);
/// Trees per stage and track: max(1, quarn_inner_rounds); a negative count is refused.
std::size_t trees_per_stage(const TessalConfig& config);
/// The metadata (keys ascending), which ends every payload: no byte may follow it.
ModelMetadata read_metadata(ByteReader& r);

}  // namespace format
}  // namespace tessal
