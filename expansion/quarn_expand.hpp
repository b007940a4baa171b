// Expansion of a fitted partitioner: synthetic rows drawn partition by partition from the
// generation parameters of its training rows, in raw feature units. Built on QUARN's public
// interface; QUARN's expand, augment, expander and parse_generation_strategy forward here.
#pragma once

#include <string>

#include <Eigen/Dense>

#include "expansion/expander.hpp"
#include "partitioner/quarn.hpp"

namespace quarn {

/// The strategy a name gives ("epanechnikov" or "Epanechnikov", "multivariate_kde",
/// "bootstrap", "copula", "auto" and their enumerator names); invalid_argument otherwise.
GenerationStrategy parse_generation_strategy(const std::string& text);

/// The generation parameters of q's partitions, prepared from its completed whitened training
/// rows on first use and cached with the tree (an unfitted expander when q keeps no whitened
/// rows). Safe to call from several threads at once.
const Expander& partition_expander(const QUARN& q);

/// n synthetic rows (raw units), shared out over the partitions by size or, when
/// `variance_weighted`, by mean |z|, drawn with q's configured seed. Refuses a partitioner
/// without its training rows. The rows are complete: a missing training entry counts as its
/// partition's mean of the column.
Eigen::MatrixXd generate_rows(const QUARN& q, int n, bool variance_weighted);

/// q's raw training rows followed by generate_rows(q, n, variance_weighted).
Eigen::MatrixXd augment_rows(const QUARN& q, int n, bool variance_weighted);

}  // namespace quarn
