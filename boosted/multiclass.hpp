// Multinomial (softmax) classification of K classes: K score tracks F_1..F_K, one per class,
// with p_k = exp(F_k) / sum_j exp(F_j). Each track is a TessalClassifier-compatible model (its own
// initial score and list of stages), so every track is a complete engine model that prediction,
// inspection and the model format handle as they handle a binary classifier; the multiclass model
// is the K tracks in class order. The fit shares one preparation of the training data between all
// tracks and rounds, and builds each round's stages with the binary loop's own round functions.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/fit_options.hpp"
#include "partitioner/checks.hpp"

namespace tessal {

/// How the K score tracks of a round get their partitions.
enum class PartitionSharing : std::int32_t {
  /// Every class grows its own partition tree on its own residuals y_k - p_k (K trees a round).
  PerClass = 0,
  /// One tree a round, grown on the first principal component of the K residual columns; every
  /// class fits its own local models inside those partitions.
  Shared = 1,
};

/// Settings of a multiclass fit beyond those of the binary loop.
struct MulticlassOptions {
  PartitionSharing sharing = PartitionSharing::PerClass;  ///< partition trees per class or per round
  /// When true, residuals are multiplied by (K - 1) / K: the multinomial Newton step, whose
  /// diagonal Hessian p_k (1 - p_k) overstates the curvature of a loss with a zero-sum gradient.
  bool multinomial_step = false;
};

/// Softmax-loss classifier over K >= 2 classes coded 0..K-1. The package uses it for K > 2; with
/// K = 2 the margin F_1 - F_0 moves by twice the binary model's step (the two residuals are r and
/// -r), so two classes keep the binary logistic model.
class MulticlassClassifier {
 public:
  /// An unfitted model with the configuration every track uses.
  explicit MulticlassClassifier(TessalConfig config = {});
  /// A fitted model from its K tracks in class order (all fitted, same feature count, K >= 2).
  explicit MulticlassClassifier(std::vector<TessalClassifier> tracks);

  /// Worker threads of fit and prediction (below 1 acts as 1); any count gives the same bits.
  void set_n_threads(int n_threads);
  /// Fit settings beyond the configuration (tree target, bins, leaf sizing); read by the next fit.
  void set_fit_options(const FitOptions& options) { options_ = options; }
  /// Multiclass settings (partition sharing, step scale); read by the next fit.
  void set_multiclass_options(const MulticlassOptions& options) { multiclass_options_ = options; }

  /// Fits the K tracks to class codes y (each an integer in [0, n_classes)). The loss is the mean
  /// multinomial log loss -log p_{y}; with sample weights, the weighted mean. `observe` sees the
  /// training scores (and those of `validation`) as one vector of n * K entries, class k's
  /// scores at [k n, (k + 1) n), before the first round and after every round; returning true
  /// ends the fit. Strong guarantee: on any exception the model is as before the call.
  void fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, int n_classes, const RoundObserver& observe = {},
           const quarn::MatrixView* validation = nullptr, const Eigen::VectorXd* sample_weight = nullptr);

  /// True after a completed fit (or construction from tracks).
  bool is_fitted() const { return !tracks_.empty(); }
  /// Number of classes K (0 before a fit).
  int n_classes() const { return static_cast<int>(tracks_.size()); }
  /// Rounds fitted (every track has this many stages).
  int n_stages() const { return tracks_.empty() ? 0 : tracks_.front().n_stages(); }
  /// The K score tracks in class order.
  const std::vector<TessalClassifier>& tracks() const { return tracks_; }
  /// Moves the K tracks out, leaving the model unfitted.
  std::vector<TessalClassifier> release_tracks();

  /// Raw scores, n x K: column k is track k's score.
  Eigen::MatrixXd predict_raw(const quarn::MatrixView& X) const;
  /// Class probabilities, n x K: the softmax of predict_raw.
  Eigen::MatrixXd predict_proba(const quarn::MatrixView& X) const;
  /// Class codes: the index of the largest raw score (the first of equal ones).
  Eigen::VectorXd predict(const quarn::MatrixView& X) const;

 private:
  TessalConfig config_;                       ///< configuration of every track
  FitOptions options_;                        ///< fit settings of every track (never stored)
  MulticlassOptions multiclass_options_;      ///< multiclass fit settings (never stored)
  int n_threads_ = 1;                         ///< workers for fit and prediction (never stored)
  std::vector<TessalClassifier> tracks_;      ///< one fitted score track per class, or none
};

}  // namespace tessal
