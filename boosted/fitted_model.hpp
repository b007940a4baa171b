// The fitted boosted model: what prediction and inspection read, and nothing a fit only needs.
//
// A model has K score tracks: one for squared-error regression and the logistic classifier, one
// per class for the softmax classifier (as scikit-learn's n_trees_per_iteration_). Each boosting
// round adds one stage per track; a stage is the partition trees that route a row (a main tree and
// the inner trees that refine it) and the local linear model of every combined partition. Every
// tree of a model routes rows in the same whitened space, and every local model reads the same
// design (the features, optionally scaled by coop weights and extended by the t feature), so the
// whitener and the design statistics are the model's, not the stages'.
//
// The training rows are not part of a model: a stage keeps the number of training rows of each
// partition (inspection reports them), and keeps the training rows' partition ids only when the
// fit was asked to (the engine estimators of the written interface do; the package's models do
// not, so their size does not grow with the training set).
//
// A model is built by the trainer or by the model reader, then shared as a
// std::shared_ptr<const FittedModel>: nothing changes it afterwards, so any number of threads read
// it at once and a refit of an estimator swaps in a new one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/local_design.hpp"
#include "boosted/local_solver.hpp"
#include "partitioner/checks.hpp"
#include "partitioner/partition_ids.hpp"
#include "partitioner/tree_predictor.hpp"
#include "partitioner/whitener.hpp"

namespace quarn {
class ThreadPool;
}

namespace tessal {

/// Which loss a model was fitted with; also the estimator kind of its file.
enum class ModelKind : std::uint32_t {
  Regressor = 1,          ///< squared error, one score track
  Classifier = 2,         ///< logistic loss on 0/1 targets, one score track (the log-odds of class 1)
  SoftmaxClassifier = 3,  ///< multinomial loss, one score track per class
};

/// Inspection record of one partition's local model.
struct PartitionCoeffs {
  std::int32_t partition_id = 0;  ///< combined partition id
  std::vector<double> coef;       ///< local coefficients, one per design column (0 where the model reads none)
  double intercept = 0.0;         ///< local intercept
  bool fallback = false;          ///< partition had no usable fit
  std::int32_t n_samples = 0;     ///< training rows of the partition
  /// The design columns the model reads, ascending; empty: every column (of a model of categorical
  /// columns alone and no t feature: none, its coefficients all 0).
  std::vector<std::int32_t> features;
};

/// The labels of one categorical column's levels as the caller names them (the engine reads only
/// level codes): label i names level code i. The Python package keeps its value maps here, so
/// that a loaded model maps a table's values as the fitted one did.
struct CategoryLabels {
  std::int32_t feature = 0;         ///< the categorical column
  std::string kind;                 ///< the labels' type: "str", "int", "float", "bool", or "" when unset
  std::vector<std::string> labels;  ///< per level code, its label

  /// True when both name the same column, kind and labels.
  bool operator==(const CategoryLabels& other) const {
    return feature == other.feature && kind == other.kind && labels == other.labels;
  }
};

/// What is wrong with `labels` as the level labels of a model whose categorical columns are
/// `categorical` (ascending): a column listed twice or out of order, or one not categorical; an
/// empty text when nothing is.
std::string category_labels_defect(const std::vector<CategoryLabels>& labels,
                                   const std::vector<std::int32_t>& categorical);

/// One boosting round of one score track.
struct Stage {
  std::vector<std::shared_ptr<const quarn::TreePredictor>> trees;  ///< [0] main tree, [1..] inner trees
  std::vector<int> radix;                   ///< per tree: its number of distinct training ids (largest + 1)
  std::map<int, RidgeModel> models;         ///< local model per combined partition id
  std::map<int, int> partition_sizes;       ///< training rows per combined partition id (the models' keys)
  std::vector<quarn::PartitionIds> training_ids;  ///< per tree, the training rows' ids; empty when not kept

  /// Combined partition ids of training rows [begin, begin + rows), from training_ids (which the
  /// stage must keep: std::runtime_error otherwise).
  Eigen::VectorXi combined_training_ids(Eigen::Index begin, Eigen::Index rows) const;
};

class FittedModel {
 public:
  /// Everything of a model but its stages.
  struct Header {
    ModelKind kind = ModelKind::Regressor;        ///< the loss
    TessalConfig config;                          ///< the configuration the model was fitted with
    FitOptions options;                           ///< the fit settings beyond the configuration
    std::int32_t n_features = 0;                  ///< columns of the training matrix
    bool fitted_with_missing = false;             ///< the training X had missing (NaN) entries
    std::vector<double> init_scores;              ///< F0 of every score track (K entries)
    std::shared_ptr<const quarn::Whitener> whitener;  ///< the z space every tree routes in (null without stages)
    DesignStats design;                           ///< coop weights and t statistics of the local models
    /// The labels of the categorical columns' levels (options.categorical_features), ascending by
    /// column, each column at most once; empty until the caller sets them.
    std::vector<CategoryLabels> category_labels;
  };

  /// A model with no stage yet; `header.init_scores` gives the number of tracks (at least one).
  explicit FittedModel(Header header);

  /// Appends one round: one stage per track, in track order. Throws std::invalid_argument when the
  /// stages do not fit the model (their count, tree and radix counts, training ids kept or not
  /// alike in every stage).
  void add_round(std::vector<Stage> stages);
  /// Sets the training rows' mean absolute attribution per feature (see attribution()).
  void set_attribution(Eigen::VectorXd attribution);
  /// Sets the labels of the categorical columns' levels: ascending distinct columns, each one of
  /// options.categorical_features (std::invalid_argument naming the defect otherwise). Called by
  /// the fit's caller right after the fit, before the model is shared.
  void set_category_labels(std::vector<CategoryLabels> labels);
  /// A copy without the training rows' partition ids (trees and local models shared).
  std::shared_ptr<const FittedModel> without_training_ids() const;
  /// The softmax model whose track k is the one-track classifier `tracks[k]`: how a softmax fit
  /// was stored before one model held every track. The tracks must come from one fit: K >= 2
  /// fitted logistic-kind models of one configuration, width, missing-value state and round count,
  /// with the same whitening and design statistics (std::invalid_argument otherwise).
  static std::shared_ptr<const FittedModel> from_tracks(const std::vector<std::shared_ptr<const FittedModel>>& tracks);

  /// The fixed part: kind, configuration, settings, widths, initial scores, whitener, design.
  const Header& header() const { return header_; }
  /// The loss the model was fitted with.
  ModelKind kind() const { return header_.kind; }
  /// The configuration the model was fitted with.
  const TessalConfig& config() const { return header_.config; }
  /// The categorical columns, ascending (empty: every column is numeric).
  const std::vector<std::int32_t>& categorical_features() const { return header_.options.categorical_features; }
  /// The labels of the categorical columns' levels (set_category_labels).
  const std::vector<CategoryLabels>& category_labels() const { return header_.category_labels; }
  /// Number of score tracks K.
  int n_tracks() const { return static_cast<int>(header_.init_scores.size()); }
  /// Number of rounds (stages per track).
  int n_rounds() const { return n_tracks() == 0 ? 0 : static_cast<int>(stages_.size()) / n_tracks(); }
  /// Columns of the training matrix.
  int n_features() const { return header_.n_features; }
  /// Initial score of track k.
  double init_score(int track = 0) const { return header_.init_scores.at(static_cast<std::size_t>(track)); }
  /// Stage of round `round` and track `track`; std::out_of_range "stage_idx out of range".
  const Stage& stage(int round, int track = 0) const;
  /// Every stage, round by round (round r of track k at r * K + k).
  const std::vector<Stage>& stages() const { return stages_; }
  /// True when the stages keep the training rows' partition ids.
  bool has_training_ids() const { return has_training_ids_; }
  /// Number of training rows, from the partition sizes (0 without stages).
  Eigen::Index n_training_rows() const;
  /// Per feature, sum over tracks of the weighted mean over the training rows of
  /// |(x_ij - centre_j) * slope_ij| (slopes as local_slopes gives them on the training rows), as
  /// the fit computed it; empty when the fit was not asked for it.
  const Eigen::VectorXd& attribution() const { return attribution_; }

  /// Raw scores of the rows of X: n x K, column k the score of track k. Throws the prediction
  /// overflow error for a finite row whose score is not finite.
  Eigen::MatrixXd predict_raw(const quarn::MatrixView& X, int n_threads = 1) const;
  /// Adds to F (n x K) the contributions of rounds [first, last) of every track to the rows of X;
  /// starting from the initial scores and adding round ranges in order gives predict_raw's bits.
  /// Rows are processed in blocks on `pool` (null: the calling thread).
  void add_round_scores(const quarn::MatrixView& X, int first, int last, Eigen::Ref<Eigen::MatrixXd> F,
                        quarn::ThreadPool* pool) const;
  /// add_round_scores with range checks ("stage range out of range") and the overflow check.
  Eigen::MatrixXd add_round_scores(const quarn::MatrixView& X, int first, int last, Eigen::MatrixXd F,
                                   int n_threads = 1) const;

  /// The local models of one stage in ascending partition id, with their training rows; a model of
  /// chosen columns has its coefficients spread over the design's width (0 where it reads nothing).
  std::vector<PartitionCoeffs> stage_coeffs(int round, int track = 0) const;
  /// Combined partition id of every row of X in one stage.
  Eigen::VectorXi apply_stage(int round, int track, const quarn::MatrixView& X) const;
  /// Combined partition id of every training row in one stage; std::runtime_error when the model
  /// keeps no training ids.
  Eigen::VectorXi training_ids(int round, int track = 0) const;
  /// Local slopes of track `track` at the rows of X (n x d): the sum over rounds of learning_rate
  /// times the feature coefficients (coop-scaled) of the partition each stage puts the row in;
  /// rows in fallback partitions or in combined partitions no training row had add nothing.
  Eigen::MatrixXd local_slopes(const quarn::MatrixView& X, int track = 0, int n_threads = 1) const;
  /// local_slopes followed by the slopes of the indicator columns (n x (d + indicators)): the
  /// same sums of learning_rate times each column's coefficients.
  Eigen::MatrixXd design_slopes(const quarn::MatrixView& X, int track = 0, int n_threads = 1) const;
  /// Columns of the local models' design: the features, the indicator columns, the t feature.
  Eigen::Index n_design() const {
    return design_width(header_.design, header_.n_features, header_.config.use_t_feature);
  }

 private:
  Header header_;                  ///< everything but the stages
  std::vector<Stage> stages_;      ///< round-major: round r of track k at r * K + k
  bool has_training_ids_ = false;  ///< the stages keep their training ids (decided by the first round)
  Eigen::VectorXd attribution_;    ///< per feature, or empty

  /// Slopes of the first `width` design columns (the features, then indicators) at the rows of X.
  Eigen::MatrixXd slopes_of(const quarn::MatrixView& X, int track, int n_threads, Eigen::Index width) const;
};

}  // namespace tessal
