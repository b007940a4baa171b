// prepare_training_data: whitening, column classification, binning, split values and synthetic
// target of a training matrix, computed once into an immutable record.
#include "partitioner/prepared_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "parallel/thread_pool.hpp"
#include "partitioner/categorical.hpp"
#include "partitioner/gain_histogram.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/targets.hpp"
#include "partitioner/tree.hpp"

namespace quarn {

namespace {

/// Whitening mode as a partitioner reads it: any value other than Robust acts as Standard.
std::int32_t effective_whitening(std::int32_t mode) {
  return mode == static_cast<std::int32_t>(WhiteningMode::Robust) ? mode : static_cast<std::int32_t>(WhiteningMode::Standard);
}

/// Target mode as a partitioner reads it: any value other than A or Sum acts as Auto.
std::int32_t effective_target(std::int32_t mode) {
  return mode == TargetA || mode == TargetSum ? mode : static_cast<std::int32_t>(TargetAuto);
}

/// True when the statistics of the data leave rows out: some weight is 0 and some is positive.
bool drops_rows_of_weight_zero(const Eigen::VectorXd* sample_weight) {
  return sample_weight != nullptr && !(sample_weight->array() > 0.0).all() && (sample_weight->array() > 0.0).any();
}

/// The rows of A whose weight is positive, in order.
Eigen::MatrixXd rows_of_positive_weight(const MatrixView& A, const Eigen::VectorXd& sample_weight) {
  const auto kept = static_cast<Eigen::Index>((sample_weight.array() > 0.0).count());
  Eigen::MatrixXd rows(kept, A.cols());
  for (Eigen::Index j = 0; j < A.cols(); ++j) {
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < A.rows(); ++i) {
      if (sample_weight[i] > 0.0) rows(k++, j) = A(i, j);
    }
  }
  return rows;
}

/// Fits `binner` (edges and two-valued flags) on the rows of X_z that have positive weight, or on
/// all rows without weights or when none is 0: a row of weight 0 then moves no bin edge. Its
/// codes still come from these edges.
std::vector<bool> fit_column_classes(Binner& binner, const Eigen::MatrixXd& X_z, int n_bins, ThreadPool* pool,
                                     const Eigen::VectorXd* sample_weight) {
  if (!drops_rows_of_weight_zero(sample_weight)) return binner.fit(X_z, n_bins, pool);
  return binner.fit(rows_of_positive_weight(X_z, *sample_weight), n_bins, pool);
}

/// The synthetic target of `target_mode` for the whitened rows Z (the pairwise one on `pool`).
Eigen::VectorXd synthetic_target(const Eigen::MatrixXd& Z, std::int32_t target_mode, ThreadPool* pool) {
  switch (target_mode) {
    case TargetA:
      return compute_a_target(Z);
    case TargetSum:
      return compute_sum_target(Z);
    default:
      return Z.cols() <= 50 ? compute_pairwise_target(Z, pool) : compute_sum_target(Z);
  }
}

/// Refuses a training matrix or weights the partitioner cannot read. Row numbers, partition ids
/// and tree counts are 32-bit from here on; checked before any element is read, so a larger
/// matrix is refused rather than silently cut. The weights are checked here once, so the trees
/// grown on this data need not check them again.
void check_training_inputs(const MatrixView& X, const Eigen::VectorXd* sample_weight,
                           const std::vector<std::int32_t>& categorical) {
  const Eigen::Index n = X.rows();
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("X has too many rows (at most 2147483647)");
  }
  if (n < 2) throw std::invalid_argument("Need at least 2 samples");
  if (X.cols() < 1) throw std::invalid_argument("Need at least 1 feature");
  check_no_infinity(X, "X");  // NaN marks a missing entry
  check_categorical_columns(X, categorical);
  if (sample_weight != nullptr) {
    check_length_matches_rows(sample_weight->size(), n, "sample_weight");
    if (!sample_weight->allFinite() || (sample_weight->array() < 0.0).any()) {
      throw std::invalid_argument("sample_weight must be finite and non-negative");
    }
  }
}

/// Leaves the categorical columns of a fitted whitener as they are (centre 0, scale 1, in both
/// modes), so a whitened categorical column holds the level codes themselves.
void pass_categorical_through(Whitener& whitener, const std::vector<std::int32_t>& categorical) {
  for (const std::int32_t j : categorical) {
    const auto c = static_cast<std::size_t>(j);
    whitener.center[c] = 0.0;
    whitener.scale[c] = 1.0;
    if (whitener.mode == WhiteningMode::Robust) {
      whitener.robust_center[c] = 0.0;
      whitener.robust_scale[c] = 1.0;
    }
    whitener.cat_mask[c] = true;
  }
}

/// The whitened columns of Z that are not categorical, side by side.
Eigen::MatrixXd numeric_part(const Eigen::MatrixXd& Z, const std::vector<std::int32_t>& categorical) {
  const std::vector<int> numeric = numeric_columns(Z.cols(), categorical);
  Eigen::MatrixXd out(Z.rows(), static_cast<Eigen::Index>(numeric.size()));
  for (std::size_t k = 0; k < numeric.size(); ++k) out.col(static_cast<Eigen::Index>(k)) = Z.col(numeric[k]);
  return out;
}

/// The whitening of X's rows (with `drops_rows`, of its rows of positive weight alone). Finite
/// columns whose spread overflows (|x| near 1e154 and above: the squares are infinite) would
/// whiten to all zeros and expand to infinite rows; they are refused instead.
std::shared_ptr<Whitener> fit_whitener(const MatrixView& X, const QUARNConfig& config,
                                       const Eigen::VectorXd* sample_weight, bool drops_rows,
                                       const std::vector<std::int32_t>& categorical) {
  const Eigen::Index d = X.cols();
  auto whitener = std::make_shared<Whitener>();
  whitener->fit(drops_rows ? MatrixView(rows_of_positive_weight(X, *sample_weight)) : X,
                std::vector<bool>(static_cast<std::size_t>(d), false), static_cast<WhiteningMode>(config.whitening_mode));
  pass_categorical_through(*whitener, categorical);
  for (Eigen::Index j = 0; j < d; ++j) {
    const auto c = static_cast<std::size_t>(j);
    if (!std::isfinite(whitener->center[c]) || !std::isfinite(whitener->scale[c])) {
      throw std::invalid_argument("X column " + std::to_string(j) +
                                  " overflows the standardisation (values too large); rescale it");
    }
  }
  return whitener;
}

/// The feature layout, binner, codes, split values and two-valued flags of data.X_z. A binner fits
/// every column independently, so the binner of the continuous columns alone has exactly the
/// edges the classifying binner found for them: they are taken over instead of sorting every
/// column twice.
void classify_and_bin(PreparedData& data, int n_bins, ThreadPool* pool, const Eigen::VectorXd* sample_weight,
                      const std::vector<std::int32_t>& categorical) {
  Binner classifier;
  const std::vector<bool> two_valued = fit_column_classes(classifier, data.X_z, n_bins, pool, sample_weight);
  data.features = FeatureLayout::from_two_valued(two_valued, categorical);
  const std::vector<std::int32_t>& continuous = data.features.continuous();
  if (!continuous.empty()) {
    const std::size_t n_cont = continuous.size();
    data.binner.n_bins = classifier.n_bins;
    data.binner.edges.resize(n_cont);
    data.binner.is_binary.assign(n_cont, false);
    for (std::size_t c = 0; c < n_cont; ++c) {
      const auto j = static_cast<std::size_t>(continuous[c]);
      data.binner.edges[c] = std::move(classifier.edges[j]);
    }
    data.binner.fitted = true;
    // Codes straight from the continuous columns of X_z, without gathering them into a copy.
    data.codes = data.binner.transform_columns(data.X_z, continuous, pool);
  } else {
    data.codes = CodeMatrix(data.X_z.rows(), 0);
  }
  data.split_edges = compute_split_edges(data.X_z, data.codes, continuous);
  data.binary_left = whitened_at_most_zero(data.X_z, data.features.two_valued());
}

/// The synthetic target of data.X_z's rows (with `drops_rows`, of its rows of positive weight
/// alone; the others get 0, the others' mean, which no split and no weighted mean reads), from
/// its numeric columns: a level code is no quantity to take distances on. Without a numeric column
/// the target is 0.
Eigen::VectorXd training_target(const PreparedData& data, ThreadPool* pool, const Eigen::VectorXd* sample_weight,
                                bool drops_rows, const std::vector<std::int32_t>& categorical) {
  Eigen::MatrixXd numeric;
  if (!categorical.empty()) numeric = numeric_part(data.X_z, categorical);
  const Eigen::MatrixXd& Z = categorical.empty() ? data.X_z : numeric;
  if (Z.cols() == 0) return Eigen::VectorXd::Zero(Z.rows());
  if (!drops_rows) return synthetic_target(Z, data.target_mode, pool);
  const Eigen::VectorXd kept_target =
      synthetic_target(rows_of_positive_weight(Z, *sample_weight), data.target_mode, pool);
  Eigen::VectorXd target = Eigen::VectorXd::Zero(data.X_z.rows());
  for (Eigen::Index i = 0, k = 0; i < target.size(); ++i) {
    if ((*sample_weight)[i] > 0.0) target[i] = kept_target[k++];
  }
  return target;
}

}  // namespace

bool PreparedData::matches(const QUARNConfig& config) const {
  return n_bins == config.n_bins && whitening_mode == effective_whitening(config.whitening_mode) &&
         target_mode == effective_target(config.target_mode);
}

GrowInputs PreparedData::grow_inputs(const Eigen::VectorXd& tree_target, const QUARNConfig& config) const {
  GrowInputs inputs;
  inputs.n_rows = n_rows();
  inputs.n_features = static_cast<int>(n_features());
  inputs.features = coded();
  inputs.target = &tree_target;
  inputs.config = &config;
  inputs.sample_weight = sample_weight.size() > 0 ? &sample_weight : nullptr;
  inputs.search = split_search;
  return inputs;
}

std::shared_ptr<const PreparedData> prepare_training_data(const MatrixView& X, const QUARNConfig& config,
                                                          KeptRows kept, ThreadPool* pool,
                                                          const Eigen::VectorXd* sample_weight,
                                                          SplitSearch split_search,
                                                          const std::vector<std::int32_t>& categorical) {
  check_training_inputs(X, sample_weight, categorical);
  const Eigen::Index d = X.cols();
  auto data = std::make_shared<PreparedData>();
  data->n_bins = config.n_bins;
  data->whitening_mode = effective_whitening(config.whitening_mode);
  data->target_mode = effective_target(config.target_mode);
  data->split_search = split_search;
  if (kept == KeptRows::RawAndWhitened) {
    data->X = X;
  } else {
    data->X.resize(0, d);
  }

  // A row of weight 0 takes no part in the statistics of a weighted fit: the whitening, the bins
  // and the synthetic target are those of the rows of positive weight, so adding rows of weight 0
  // changes no other row's whitened values, codes or target. They are whitened and binned alike.
  const bool drops_rows = drops_rows_of_weight_zero(sample_weight);
  std::shared_ptr<Whitener> whitener = fit_whitener(X, config, sample_weight, drops_rows, categorical);
  data->X_z = whitener->transform(X);
  data->whitener = std::move(whitener);
  classify_and_bin(*data, config.n_bins, pool, sample_weight, categorical);
  data->target = training_target(*data, pool, sample_weight, drops_rows, categorical);
  data->level_coding = code_levels(X, categorical, sample_weight);
  data->category_codes = category_codes(X, categorical, data->level_coding);
  if (sample_weight != nullptr) data->sample_weight = *sample_weight;
  // Facts every tree grown on this data would otherwise establish again (the binner's codes are
  // observed ones or kMissingCode, its flags 0, 1 or 2).
  data->codes_have_missing = check_gain_codes(data->codes, data->n_bins);
  data->every_weight_positive = sample_weight == nullptr || (sample_weight->array() > 0.0).all();
  if (kept == KeptRows::None) data->X_z.resize(0, d);  // trees need only codes, flags and target
  return data;
}

namespace {

/// Whether row i counts in the shard statistics: every row, or with weights those of positive weight.
inline bool counts(const Eigen::VectorXd* sample_weight, Eigen::Index i) {
  return sample_weight == nullptr || (*sample_weight)[i] > 0.0;
}

/// The standard whitening of every shard's counted rows: per column the mean and population
/// deviation of the observed entries (Whitener::fit's formulas, from totals of two exchanges).
std::shared_ptr<Whitener> whitener_over_shards(const MatrixView& X, ShardSums& shards,
                                               const Eigen::VectorXd* sample_weight) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  std::vector<double> sums(static_cast<std::size_t>(2 * d), 0.0);  // per column: sum, count
  for (Eigen::Index j = 0; j < d; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      if (std::isnan(X(i, j)) || !counts(sample_weight, i)) continue;
      sums[static_cast<std::size_t>(2 * j)] += X(i, j);
      sums[static_cast<std::size_t>(2 * j + 1)] += 1.0;
    }
  }
  shards.sum(sums.data(), sums.size());
  std::vector<double> squares(static_cast<std::size_t>(d), 0.0);
  std::vector<double> mean(static_cast<std::size_t>(d), 0.0);
  for (Eigen::Index j = 0; j < d; ++j) {
    const auto c = static_cast<std::size_t>(j);
    if (sums[2 * c + 1] > 0.0) mean[c] = sums[2 * c] / sums[2 * c + 1];
    for (Eigen::Index i = 0; i < n; ++i) {
      if (std::isnan(X(i, j)) || !counts(sample_weight, i)) continue;
      const double dv = X(i, j) - mean[c];
      squares[c] += dv * dv;
    }
  }
  shards.sum(squares.data(), squares.size());
  // Whether a column is constant over every shard: its largest and its negated smallest value.
  std::vector<double> extremes(static_cast<std::size_t>(2 * d), -std::numeric_limits<double>::infinity());
  for (Eigen::Index j = 0; j < d; ++j) {
    const auto c = static_cast<std::size_t>(j);
    for (Eigen::Index i = 0; i < n; ++i) {
      if (std::isnan(X(i, j)) || !counts(sample_weight, i)) continue;
      extremes[2 * c] = std::max(extremes[2 * c], -X(i, j));
      extremes[2 * c + 1] = std::max(extremes[2 * c + 1], X(i, j));
    }
  }
  shards.max(extremes.data(), extremes.size());
  auto whitener = std::make_shared<Whitener>();
  whitener->center.resize(static_cast<std::size_t>(d));
  whitener->scale.resize(static_cast<std::size_t>(d));
  for (std::size_t c = 0; c < static_cast<std::size_t>(d); ++c) {
    if (!(sums[2 * c + 1] > 0.0)) {
      whitener->center[c] = 0.0;
      whitener->scale[c] = 1.0;
      continue;
    }
    whitener->center[c] = mean[c];
    whitener->scale[c] = standard_scale(std::sqrt(squares[c] / sums[2 * c + 1]),
                                        -extremes[2 * c] == extremes[2 * c + 1]);
  }
  whitener->mode = WhiteningMode::Standard;
  whitener->cat_mask.assign(static_cast<std::size_t>(d), false);
  whitener->fitted = true;
  return whitener;
}

/// Per column of Z, whether every shard's counted observed entries take at most two distinct
/// values: none lies strictly between the column's extremes.
std::vector<bool> two_valued_over_shards(const Eigen::MatrixXd& Z, ShardSums& shards,
                                         const Eigen::VectorXd* sample_weight) {
  const Eigen::Index n = Z.rows();
  const Eigen::Index d = Z.cols();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> extremes(static_cast<std::size_t>(2 * d), -kInf);  // per column: -min, max
  for (Eigen::Index j = 0; j < d; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      if (std::isnan(Z(i, j)) || !counts(sample_weight, i)) continue;
      extremes[static_cast<std::size_t>(2 * j)] = std::max(extremes[static_cast<std::size_t>(2 * j)], -Z(i, j));
      extremes[static_cast<std::size_t>(2 * j + 1)] = std::max(extremes[static_cast<std::size_t>(2 * j + 1)], Z(i, j));
    }
  }
  shards.max(extremes.data(), extremes.size());
  std::vector<double> inside(static_cast<std::size_t>(d), 0.0);
  for (Eigen::Index j = 0; j < d; ++j) {
    const double lo = -extremes[static_cast<std::size_t>(2 * j)];
    const double hi = extremes[static_cast<std::size_t>(2 * j + 1)];
    for (Eigen::Index i = 0; i < n; ++i) {
      if (counts(sample_weight, i) && Z(i, j) > lo && Z(i, j) < hi) inside[static_cast<std::size_t>(j)] += 1.0;
    }
  }
  shards.sum(inside.data(), inside.size());
  std::vector<bool> two_valued(static_cast<std::size_t>(d));
  for (std::size_t c = 0; c < two_valued.size(); ++c) two_valued[c] = inside[c] == 0.0;
  return two_valued;
}

}  // namespace

std::shared_ptr<const PreparedData> prepare_shard_data(const MatrixView& X, const QUARNConfig& config,
                                                       const std::vector<std::vector<double>>& edges,
                                                       std::shared_ptr<ShardSums> shards,
                                                       const Eigen::VectorXd* sample_weight,
                                                       const std::vector<std::int32_t>& categorical) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("X has too many rows (at most 2147483647)");
  }
  if (d < 1) throw std::invalid_argument("Need at least 1 feature");
  if (shards == nullptr) throw std::invalid_argument("a shard's data needs the exchange with the other shards");
  if (static_cast<Eigen::Index>(edges.size()) != d) {
    throw std::invalid_argument("the bin edges must have one entry per column of X");
  }
  check_no_infinity(X, "X");
  check_categorical_columns(X, categorical);
  if (sample_weight != nullptr) {
    check_length_matches_rows(sample_weight->size(), n, "sample_weight");
    if (!sample_weight->allFinite() || (sample_weight->array() < 0.0).any()) {
      throw std::invalid_argument("sample_weight must be finite and non-negative");
    }
  }
  if (config.n_bins < 2 || config.n_bins > kMaxBins) throw std::invalid_argument("n_bins must be in [2, 256]");

  auto data = std::make_shared<PreparedData>();
  data->n_bins = config.n_bins;
  data->whitening_mode = effective_whitening(config.whitening_mode);
  data->target_mode = effective_target(config.target_mode);
  data->split_search = SplitSearch::Subtraction;
  data->X.resize(0, d);
  std::shared_ptr<Whitener> whitener = whitener_over_shards(X, *shards, sample_weight);
  pass_categorical_through(*whitener, categorical);
  const Eigen::MatrixXd X_z = whitener->transform(X);
  const std::vector<bool> two_valued = two_valued_over_shards(X_z, *shards, sample_weight);
  data->features = FeatureLayout::from_two_valued(two_valued, categorical);
  const std::vector<std::int32_t>& continuous = data->features.continuous();
  const std::size_t n_cont = continuous.size();
  data->binner.n_bins = config.n_bins;
  data->binner.is_binary.assign(n_cont, false);
  for (std::size_t c = 0; c < n_cont; ++c) {
    const auto j = static_cast<std::size_t>(continuous[c]);
    const std::vector<double>& e = edges[j];
    if (e.size() < 2 || static_cast<int>(e.size()) > config.n_bins + 1 || !std::is_sorted(e.begin(), e.end()) ||
        std::any_of(e.begin(), e.end(), [](double v) { return !std::isfinite(v); })) {
      throw std::invalid_argument("the bin edges of column " + std::to_string(j) + " must be 2 to n_bins + 1 "
                                  "ascending finite values");
    }
    // Whitened exactly as the column's entries are, so a value equal to an edge codes alike.
    std::vector<double> z(e.size());
    for (std::size_t k = 0; k < e.size(); ++k) z[k] = (e[k] - whitener->center[j]) / whitener->scale[j];
    data->binner.edges.push_back(std::move(z));
  }
  data->binner.fitted = true;
  data->whitener = std::move(whitener);
  data->codes = n_cont > 0 ? data->binner.transform_columns(X_z, continuous) : CodeMatrix(n, 0);
  data->split_edges = compute_split_edges(X_z, data->codes, continuous, shards.get());
  data->binary_left = whitened_at_most_zero(X_z, data->features.two_valued());
  data->level_coding = code_levels(X, categorical, sample_weight, shards.get());
  data->category_codes = category_codes(X, categorical, data->level_coding);
  data->target = Eigen::VectorXd::Zero(n);
  if (sample_weight != nullptr) data->sample_weight = *sample_weight;
  // The histograms' layout depends on whether any code marks a missing entry: on any shard.
  double missing = check_gain_codes(data->codes, data->n_bins) ? 1.0 : 0.0;
  shards->max(&missing, 1);
  data->codes_have_missing = missing > 0.0;
  data->every_weight_positive = sample_weight == nullptr || (sample_weight->array() > 0.0).all();
  data->n_counted_total = total_over_shards(
      shards.get(), sample_weight == nullptr ? n : static_cast<std::int64_t>((sample_weight->array() > 0.0).count()));
  data->X_z.resize(0, d);
  data->shards = std::move(shards);
  return data;
}

}  // namespace quarn
