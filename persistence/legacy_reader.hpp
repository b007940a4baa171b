// Reader of the model format's versions 1 and 2, which this build reads but no longer writes: one
// score track, every partitioner stored with its configuration, whitener, tree and the training
// rows' partition ids, every stage with its coop weights and t statistics. The reader folds them
// into today's model (one whitener and design per model, training ids shared between rounds that
// reused a partitioner), refusing files whose partitioners or stages disagree where a fit cannot.
#pragma once

#include "persistence/envelope.hpp"
#include "persistence/model_schema.hpp"

namespace tessal::format {

/// Reads the payload of a version 1 or 2 blob; the fit settings are the defaults (with the bin
/// count the partitioners stored). Throws std::invalid_argument on any defect.
LoadedModel read_legacy(ByteReader& r, const Envelope& env);

}  // namespace tessal::format
