// Split search: the best split of one tree node, among the continuous features by bin boundary
// (from per-bin accumulators) and among the two-valued features at whitened value 0. The searches
// read no tree state; the impurity they minimise comes from split_criterion.hpp, chosen once per
// search from config.split_criterion.
//
// Row weights. With sample weights w the statistics are weighted (split_criterion.hpp); the
// minimum leaf counts the rows of positive weight, and a row of weight 0 takes no part at all, so
// it changes no split. Unit weights give the unweighted search's bits.
//
// Missing values. A row missing a continuous feature has code kMissingCode there, at a position
// whose split values stop below that code. Each boundary is scored with the missing rows on the
// right and on the left (missing_left), and one more candidate sends every observed row left and
// the missing ones right (threshold +infinity). A two-valued feature's flag 2 marks a missing row;
// such features are searched once more with those rows on the left.
//
// Categorical columns are split by sets of their internal codes (category_histogram.hpp); their
// candidates are offered after the continuous and two-valued ones, so of equal gains those stay.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "partitioner/binner.hpp"
#include "partitioner/categorical.hpp"
#include "partitioner/config.hpp"
#include "partitioner/feature_layout.hpp"

namespace quarn {

class ThreadPool;

/// Best split found by one of the two searches.
struct SplitCandidate {
  bool valid = false;             ///< a candidate was found
  std::int32_t feature = -1;      ///< whitened column to split on
  double threshold = 0.0;         ///< rows with value <= threshold go left
  bool binary_split = false;      ///< from the two-valued search
  double gain = -1.0;             ///< impurity decrease
  std::int32_t bin = -1;          ///< continuous candidates: last code going left
  bool missing_left = false;      ///< rows missing the feature go left (else right)
  bool categorical_split = false; ///< from the categorical search: split by sets of internal codes
  CodeSet left_codes{};           ///< categorical candidates: the internal codes going left
  /// Categorical candidates: the internal codes going right (a code in neither set, one the node
  /// does not hold, goes where missing rows go).
  CodeSet right_codes{};
};

/// The continuous candidate "codes 0..bin of `feature` left" (`threshold` its split value), with the
/// rows missing the feature on the left when `missing_left`, scored `gain`.
inline SplitCandidate continuous_candidate(std::int32_t feature, std::int32_t bin, double threshold, bool missing_left,
                                           double gain) {
  SplitCandidate c;
  c.valid = true;
  c.gain = gain;
  c.bin = bin;
  c.feature = feature;
  c.threshold = threshold;
  c.missing_left = missing_left;
  return c;
}

/// The two-valued candidate "whitened value of `feature` <= 0 left", scored `gain` (its missing
/// rows on the right).
inline SplitCandidate two_valued_candidate(std::int32_t feature, double gain) {
  SplitCandidate c;
  c.valid = true;
  c.binary_split = true;
  c.feature = feature;
  c.gain = gain;
  return c;
}

/// The categorical candidate on `feature` scored `gain`, its code sets still empty (no bin, no
/// threshold).
inline SplitCandidate categorical_candidate(std::int32_t feature, double gain, bool missing_left) {
  SplitCandidate c = continuous_candidate(feature, -1, 0.0, missing_left, gain);
  c.categorical_split = true;
  return c;
}

/// Offers `candidate` to a search whose best so far is `best`: it takes best's place when it gains
/// strictly more, so of equal gains the first offered stays. An invalid candidate has gain -1 and a
/// valid one is only ever kept above that, so the same rule picks the better of two searches'
/// winners: an invalid winner never replaces a valid one, and a valid one always replaces it.
inline void offer(SplitCandidate& best, const SplitCandidate& candidate) {
  if (candidate.gain > best.gain) best = candidate;
}

/// How a tree grower finds the statistics each node's split is scored from.
enum class SplitSearch : std::int32_t {
  /// Every node's statistics summed from its rows (the reference the others are tested against).
  Rows = 0,
  /// The same statistics and candidates through node histograms (two-valued features included);
  /// gives Rows' bits.
  Histograms = 1,
  /// Under the variance criterion, the larger child's statistics are its parent's minus the
  /// smaller child's (histogram subtraction): equal to Rows' up to the last bits of sums. Other
  /// criteria search as Rows.
  Subtraction = 2,
};

/// A candidate the reference search scored, and the rows (of positive weight) it puts on the left.
struct ScoredSplit {
  SplitCandidate split;      ///< the candidate, with the reference's gain
  std::int64_t n_left = 0;   ///< rows taking part on its left
};

/// Every candidate the reference search (find_continuous_split, then find_binary_split_by_flags,
/// then find_categorical_split) scores for `rows`, in the order it visits them, each with its gain: what a test needs to tell a
/// faster search's other choice from a near tie of the reference's.
std::vector<ScoredSplit> score_every_split(const std::vector<int>& rows, const CodedFeatures& features,
                                           const Eigen::VectorXd& target, int n_bins, int min_samples_leaf,
                                           const QUARNConfig& config, const Eigen::VectorXd* sample_weight = nullptr);

/// Best continuous split of `rows` by bin boundary (codes 0..bin left) under
/// config.split_criterion, among the continuous columns of `features` (their codes and split
/// values); `n_bins` bounds the codes and each side must hold min_samples_leaf rows (of positive
/// weight). On `pool` the positions are cut into runs whose winners are compared in position
/// order, so every thread count gives the sequential result. Candidates are visited in (position,
/// bin) order and the first of equal gains is kept. Not valid when there is no continuous column.
SplitCandidate find_continuous_split(const std::vector<int>& rows, const CodedFeatures& features,
                                     const Eigen::VectorXd& target, int n_bins, int min_samples_leaf,
                                     const QUARNConfig& config, ThreadPool* pool = nullptr,
                                     const Eigen::VectorXd* sample_weight = nullptr);

/// Best two-valued split of `rows` (whitened value <= 0 goes left) under config.split_criterion,
/// among the two-valued columns of `features` in their order, keeping the first of equal gains.
/// Not valid when there is no two-valued column.
SplitCandidate find_binary_split(const std::vector<int>& rows, const Eigen::MatrixXd& X_z,
                                 const FeatureLayout& features, const Eigen::VectorXd& target,
                                 const QUARNConfig& config, const Eigen::VectorXd* sample_weight = nullptr);

/// Best split of `rows` by a set of internal codes (category_histogram.hpp) under
/// config.split_criterion among the categorical columns of `features` in their order, keeping the
/// first of equal gains; each side must hold min_samples_leaf rows (of positive weight); codes
/// ordered with `smoothing_rows` rows' worth of smoothing. Not valid when there is no categorical column.
SplitCandidate find_categorical_split(const std::vector<int>& rows, const CodedFeatures& features,
                                      const Eigen::VectorXd& target, int min_samples_leaf, const QUARNConfig& config,
                                      const Eigen::VectorXd* sample_weight = nullptr,
                                      double smoothing_rows = kCategorySmoothingRows);

/// find_binary_split from the flags of `features` (see CodedFeatures::flags).
SplitCandidate find_binary_split_by_flags(const std::vector<int>& rows, const CodedFeatures& features,
                                          const Eigen::VectorXd& target, const QUARNConfig& config,
                                          const Eigen::VectorXd* sample_weight = nullptr);

}  // namespace quarn
