// The softmax boosting loop over K score tracks, its initial scores and the multiclass prediction.
//
// Loss: L(y, F) = -log p_y with p = softmax(F). Per class k its gradient in F_k is p_k - y_k and
// its Hessian diagonal p_k (1 - p_k); as in the binary loop, each round fits every track's local
// models by weighted least squares to the negative gradient r_k = y_k - p_k with weights
// p_k (1 - p_k) (a damped Newton step per class). All K gradients are taken from the scores at the
// start of the round, so the classes of one round are fitted independently of each other.
#include "boosted/multiclass.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosted/stage_helpers.hpp"
#include "parallel/interruption.hpp"

namespace tessal {

namespace {

/// The first principal component of the columns of R (n x K) as a score per row: R centred times
/// the leading eigenvector of its K x K covariance, its sign fixed by making the eigenvector's
/// largest entry positive. The summary a shared tree is grown on: the direction in which the K
/// residuals vary most.
Eigen::VectorXd leading_component(const Eigen::MatrixXd& R) {
  const Eigen::RowVectorXd mean = R.colwise().mean();
  const Eigen::MatrixXd centred = R.rowwise() - mean;
  const Eigen::MatrixXd cov = (centred.transpose() * centred) / static_cast<double>(R.rows());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(cov);
  Eigen::VectorXd v = eig.eigenvectors().col(cov.cols() - 1);  // eigenvalues ascend
  Eigen::Index largest = 0;
  v.cwiseAbs().maxCoeff(&largest);
  if (v[largest] < 0.0) v = -v;
  return centred * v;
}

}  // namespace

MulticlassClassifier::MulticlassClassifier(TessalConfig config) : config_(std::move(config)) {}

MulticlassClassifier::MulticlassClassifier(std::vector<TessalClassifier> tracks) {
  if (tracks.size() < 2) throw std::invalid_argument("a multiclass model needs at least 2 score tracks");
  for (const TessalClassifier& track : tracks) {
    if (!track.is_fitted()) throw std::invalid_argument("every score track must be fitted");
    if (track.n_features() != tracks.front().n_features() || track.n_stages() != tracks.front().n_stages()) {
      throw std::invalid_argument("the score tracks differ in feature count or stage count");
    }
  }
  config_ = tracks.front().config();
  n_threads_ = tracks.front().n_threads();
  tracks_ = std::move(tracks);
}

void MulticlassClassifier::set_n_threads(int n_threads) {
  n_threads_ = n_threads < 1 ? 1 : n_threads;
  for (TessalClassifier& track : tracks_) track.set_n_threads(n_threads_);
}

std::vector<TessalClassifier> MulticlassClassifier::release_tracks() {
  std::vector<TessalClassifier> out;
  out.swap(tracks_);
  return out;
}

void MulticlassClassifier::fit(const quarn::MatrixView& X, const Eigen::VectorXd& y, int n_classes,
                               const RoundObserver& observe, const quarn::MatrixView* validation,
                               const Eigen::VectorXd* sample_weight) {
  if (n_classes < 2) throw std::invalid_argument("n_classes must be at least 2");
  std::vector<TessalClassifier> tracks(static_cast<std::size_t>(n_classes), TessalClassifier(config_));
  for (TessalClassifier& track : tracks) {
    track.set_fit_options(options_);
    track.set_n_threads(n_threads_);
  }
  TessalClassifier& lead = tracks.front();  // runs the checks and the preparation all tracks share
  lead.check_fit_inputs(X, y, validation, sample_weight);
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (!(y[i] >= 0.0 && y[i] < n_classes && y[i] == std::floor(y[i]))) {
      throw std::invalid_argument("y must hold class codes 0 .. n_classes - 1");
    }
  }

  const Eigen::Index n = X.rows();
  const auto K = static_cast<Eigen::Index>(n_classes);
  const Eigen::Index n_val = validation != nullptr ? validation->rows() : 0;

  // One-hot targets and the initial scores from the (weighted) class rates.
  Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(n, K);
  for (Eigen::Index i = 0; i < n; ++i) Y(i, static_cast<Eigen::Index>(y[i])) = 1.0;
  const MultinomialLoss loss;
  const std::vector<double> f0 = loss.init_scores(Y, sample_weight);

  // Scores, class k's at [k n, (k + 1) n): the layout of an n x K column-major matrix, so a class
  // is a contiguous segment the round functions update in place.
  Eigen::VectorXd F(n * K);
  Eigen::VectorXd F_val(n_val * K);
  for (Eigen::Index k = 0; k < K; ++k) {
    F.segment(k * n, n).setConstant(f0[static_cast<std::size_t>(k)]);
    F_val.segment(k * n_val, n_val).setConstant(f0[static_cast<std::size_t>(k)]);
  }
  const auto observe_scores = [&](int n_stages) {
    return detail::report_scores(observe, n_stages, F, validation != nullptr ? &F_val : nullptr);
  };

  detail::FitSetup setup;
  lead.prepare_fit(setup, X, sample_weight);
  const bool shared_tree = multiclass_options_.sharing == PartitionSharing::Shared;
  const double step = multiclass_options_.multinomial_step ? static_cast<double>(K - 1) / static_cast<double>(K) : 1.0;
  std::vector<std::vector<Stage>> stages(static_cast<std::size_t>(K));
  std::vector<std::vector<std::map<int, int>>> partition_sizes(static_cast<std::size_t>(K));
  // Partitioners kept across rounds (refit_interval >= 1): one per class, or one for all.
  std::vector<std::shared_ptr<quarn::QUARN>> shared(static_cast<std::size_t>(K));

  const bool stop_at_once = observe_scores(0);
  for (int i = 0; i < config_.n_rounds && !stop_at_once; ++i) {
    quarn::interruption_point();
    const Eigen::MatrixXd P = softmax(Eigen::Map<const Eigen::MatrixXd>(F.data(), n, K));
    Eigen::MatrixXd R(n, K);
    Eigen::MatrixXd W(n, K);
    for (Eigen::Index k = 0; k < K; ++k) {
      R.col(k) = step * loss.negative_gradient(Y.col(k), P.col(k));
      W.col(k) = loss.hessian(P.col(k));
      if (sample_weight != nullptr) W.col(k).array() *= sample_weight->array();
      TessalBase::check_round_inputs(i, R.col(k), W.col(k));
    }

    std::vector<std::shared_ptr<quarn::QUARN>> round_partitioners;
    if (shared_tree) {
      round_partitioners = lead.grow_stage_partitioners(setup, X, i, leading_component(R), shared.front());
    }
    for (Eigen::Index k = 0; k < K; ++k) {
      const auto slot = static_cast<std::size_t>(k);
      const Eigen::VectorXd r = R.col(k);
      const Eigen::VectorXd w = W.col(k);
      auto partitioners =
          shared_tree ? round_partitioners : tracks[slot].grow_stage_partitioners(setup, X, i, r, shared[slot]);
      std::map<int, int> sizes;
      Stage stage =
          tracks[slot].fit_stage_models(setup, X, i, std::move(partitioners), r, w, F.segment(k * n, n), sizes);
      partition_sizes[slot].push_back(std::move(sizes));
      stages[slot].push_back(std::move(stage));
      if (validation != nullptr) {
        Eigen::VectorXd scores = F_val.segment(k * n_val, n_val);
        tracks[slot].add_stage_scores(stages[slot], stages[slot].size() - 1, stages[slot].size(), *validation, scores,
                                      setup.pool);
        F_val.segment(k * n_val, n_val) = scores;
      }
    }
    if (observe_scores(i + 1)) break;
  }

  for (Eigen::Index k = 0; k < K; ++k) {
    const auto slot = static_cast<std::size_t>(k);
    TessalBase::release_training_data(stages[slot], shared[slot]);
  }
  // Commit (no-throw from here on). A shared tree's refitted partitioner belongs to the first
  // track; the stages of all tracks hold their own snapshots of it.
  for (Eigen::Index k = 0; k < K; ++k) {
    const auto slot = static_cast<std::size_t>(k);
    tracks[slot].commit_fit(stages[slot], partition_sizes[slot], shared[slot], f0[slot], setup, X.cols());
  }
  tracks_.swap(tracks);
}

Eigen::MatrixXd MulticlassClassifier::predict_raw(const quarn::MatrixView& X) const {
  if (!is_fitted()) throw std::runtime_error("model not fitted");
  Eigen::MatrixXd F(X.rows(), n_classes());
  for (std::size_t k = 0; k < tracks_.size(); ++k) F.col(static_cast<Eigen::Index>(k)) = tracks_[k].predict_raw(X);
  return F;
}

Eigen::MatrixXd MulticlassClassifier::predict_proba(const quarn::MatrixView& X) const {
  return softmax(predict_raw(X));
}

Eigen::VectorXd MulticlassClassifier::predict(const quarn::MatrixView& X) const {
  const Eigen::MatrixXd F = predict_raw(X);
  Eigen::VectorXd codes(F.rows());
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    Eigen::Index best = 0;
    F.row(i).maxCoeff(&best);  // the first of equal maxima
    codes[i] = static_cast<double>(best);
  }
  return codes;
}

}  // namespace tessal
