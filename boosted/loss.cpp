// Squared-error, logistic and multinomial losses: initial scores, pseudo-residuals, row weights,
// links and values; the factory of losses by name.
#include "boosted/loss.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "parallel/shard_sums.hpp"

namespace tessal {

namespace {

/// sum(w * y) / sum(w), with the weights first scaled by the power of two that brings the largest
/// into [0.5, 1) when it lies below 0.5. Products and sums of weights far below 1 lose their
/// low bits as they approach the subnormal range (and all of them below it), which made the
/// weighted mean of weights near 1e-310 wrong in the second digit. Multiplying by 2^k is exact for
/// normal numbers, in the products and sums alike, and cancels in the ratio: every weighting whose
/// products stay normal gives the same bits as without the scaling. Larger weights are left alone
/// (scaling them down could push small weights into the subnormal range).
/// A template, so that each caller's product expression keeps the types (and the reduction) it had.
template <class Values>
double weighted_mean(const Eigen::MatrixBase<Values>& y, const Eigen::VectorXd& w) {
  int exponent = 0;
  std::frexp(w.maxCoeff(), &exponent);  // largest weight = m * 2^exponent, m in [0.5, 1)
  if (exponent >= 0) return (w.array() * y.array()).sum() / w.sum();
  const Eigen::ArrayXd scaled = w.array().unaryExpr([exponent](double v) { return std::ldexp(v, -exponent); });
  return (scaled * y.array()).sum() / scaled.sum();
}

}  // namespace

void Loss::row_gradients(const Eigen::Ref<const Eigen::VectorXd>& /*y*/, const Eigen::Ref<const Eigen::MatrixXd>& /*F*/,
                         Eigen::Ref<Eigen::MatrixXd> /*R*/, Eigen::Ref<Eigen::MatrixXd> /*W*/) const {
  throw std::logic_error("this loss computes its gradients for all rows at once");
}

double pairwise_sum(const double* a, Eigen::Index n) {
  if (n < 8) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    Eigen::Index i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  Eigen::Index half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

double pairwise_mean(const Eigen::VectorXd& v, const Eigen::VectorXd* w) {
  // A reduction starts from 0.0 and adds the pairwise sum to it (which turns -0.0 into 0.0).
  const auto sum = [](const Eigen::VectorXd& a) { return 0.0 + pairwise_sum(a.data(), a.size()); };
  if (w == nullptr) return sum(v) / static_cast<double>(v.size());
  const Eigen::VectorXd scaled = unit_scaled(*w);
  const Eigen::VectorXd products = v.cwiseProduct(scaled);
  return sum(products) / sum(scaled);
}

std::vector<double> Loss::init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                      quarn::ShardSums* shards) const {
  return shards == nullptr ? init_scores(y, w) : shard_init_scores(y, w, *shards);
}

std::vector<double> Loss::class_total_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                                  quarn::ShardSums& shards) const {
  const int n_classes = std::max(2, n_tracks());
  Eigen::VectorXd totals = Eigen::VectorXd::Zero(n_classes);
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const auto c = static_cast<Eigen::Index>(y[i]);
    if (c >= 0 && c < n_classes) totals[c] += w != nullptr ? (*w)[i] : 1.0;
  }
  shards.sum(totals.data(), static_cast<std::size_t>(n_classes));
  Eigen::VectorXd classes(n_classes);
  for (int c = 0; c < n_classes; ++c) classes[c] = c;
  return init_scores(classes, &totals);
}

std::unique_ptr<Loss> make_loss(const std::string& name, int n_classes, bool multinomial_step) {
  if (name == "squared_error") return std::make_unique<SquaredError>();
  if (name == "log_loss") return std::make_unique<LogLoss>();
  if (name == "multinomial") return std::make_unique<MultinomialLoss>(n_classes, multinomial_step);
  throw std::invalid_argument("loss must be 'squared_error', 'log_loss' or 'multinomial', got '" + name + "'");
}

Eigen::VectorXd unit_scaled(const Eigen::VectorXd& w) {
  if (w.size() == 0) return w;
  int exponent = 0;
  std::frexp(w.maxCoeff(), &exponent);  // largest weight = m * 2^exponent, m in [0.5, 1)
  if (exponent >= 0) return w;
  return w.unaryExpr([exponent](double v) { return std::ldexp(v, -exponent); });
}

// ---- L(y, F) = (y - F)^2 / 2 ------------------------------------------------------------------

double SquaredError::init_score(const Eigen::VectorXd& y) const {
  // The constant minimising squared error is the mean.
  return y.sum() / static_cast<double>(y.size());
}

double SquaredError::weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // The weighted mean: sum w y / sum w. The product expression is reduced as y.sum() is, so unit
  // weights give the mean's bits (and the sum of ones is the exact count).
  return weighted_mean(y, w);
}

std::vector<double> SquaredError::init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const {
  return {w != nullptr ? weighted_init_score(y, *w) : init_score(y)};
}

void SquaredError::gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                             Eigen::MatrixXd& W) const {
  R.resize(F.rows(), 1);
  W.resize(F.rows(), 1);
  row_gradients(y.head(F.rows()), F, R, W);
}

void SquaredError::row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                                 Eigen::Ref<Eigen::MatrixXd> R, Eigen::Ref<Eigen::MatrixXd> W) const {
  // negative_gradient and hessian, row by row.
  R.col(0) = y - F.col(0);
  W.col(0).setOnes();
}

double SquaredError::value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                           const Eigen::VectorXd* w) const {
  Eigen::VectorXd squares(F.rows());
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    const double e = y[i] - F(i, 0);
    squares[i] = e * e;
  }
  return 0.5 * pairwise_mean(squares, w);
}

std::vector<double> SquaredError::shard_init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w,
                                                    quarn::ShardSums& shards) const {
  double totals[2] = {w != nullptr ? w->dot(y) : y.sum(), w != nullptr ? w->sum() : static_cast<double>(y.size())};
  shards.sum(totals, 2);
  const Eigen::VectorXd mean = Eigen::VectorXd::Constant(1, totals[0] / totals[1]);
  return init_scores(mean, nullptr);
}

Eigen::VectorXd SquaredError::negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  return y.head(F.size()) - F;
}

Eigen::VectorXd SquaredError::hessian(const Eigen::VectorXd& F) const {
  // Constant curvature, so the local fits are unweighted.
  return Eigen::VectorXd::Ones(F.size());
}

// ---- L(y, F) = -y log sigma(F) - (1 - y) log(1 - sigma(F)), y in {0, 1} ------------------------

namespace {

/// The initial score from the class-1 rate p: its log-odds, kept within [-4, 4] so that a
/// (nearly) pure target does not start from a score whose weights sigma(F)(1 - sigma(F)) vanish.
double clamped_log_odds(double p) {
  constexpr double kRateMax = 0.999999;
  constexpr double kRateMin = 1e-6;
  constexpr double kScoreBound = 4.0;
  if (!(p < kRateMax)) {
    p = kRateMax;  // also catches NaN
  } else if (!(p > kRateMin)) {
    return -kScoreBound;
  }
  const double f0 = std::log(p / (1.0 - p));
  return std::clamp(f0, -kScoreBound, kScoreBound);
}

}  // namespace

double LogLoss::init_score(const Eigen::VectorXd& y) const {
  return clamped_log_odds(y.sum() / static_cast<double>(y.size()));
}

double LogLoss::weighted_init_score(const Eigen::VectorXd& y, const Eigen::VectorXd& w) const {
  // The weighted class-1 rate, reduced as init_score's rate is (unit weights give its bits).
  return clamped_log_odds(weighted_mean(y, w));
}

std::vector<double> LogLoss::init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const {
  return {w != nullptr ? weighted_init_score(y, *w) : init_score(y)};
}

void LogLoss::gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::MatrixXd& R,
                        Eigen::MatrixXd& W) const {
  R.resize(F.rows(), 1);
  W.resize(F.rows(), 1);
  row_gradients(y.head(F.rows()), F, R, W);
}

void LogLoss::row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                            Eigen::Ref<Eigen::MatrixXd> R, Eigen::Ref<Eigen::MatrixXd> W) const {
  // negative_gradient and hessian, row by row, from one sigmoid per row.
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    const double p = sigmoid(F(i, 0));
    R(i, 0) = y[i] - p;
    W(i, 0) = (1.0 - p) * p;
  }
}

Eigen::MatrixXd LogLoss::link(const Eigen::Ref<const Eigen::MatrixXd>& F) const {
  return F.unaryExpr([](double t) { return sigmoid(t); });
}

double LogLoss::value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                      const Eigen::VectorXd* w) const {
  Eigen::VectorXd losses(F.rows());
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    const double t = F(i, 0);
    losses[i] = std::max(t, 0.0) + std::log1p(std::exp(-std::abs(t))) - y[i] * t;
  }
  return pairwise_mean(losses, w);
}

Eigen::VectorXd LogLoss::negative_gradient(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  // y - sigma(F), not divided by the weight: the local models are weighted least-squares fits of
  // the gradient (a damped Newton step).
  Eigen::VectorXd r(F.size());
  for (Eigen::Index i = 0; i < F.size(); ++i) r[i] = y[i] - sigmoid(F[i]);
  return r;
}

Eigen::VectorXd LogLoss::hessian(const Eigen::VectorXd& F) const {
  // p (1 - p). No floor: above F ~ 36.8 sigma rounds to 1 and the weight is exactly 0, which
  // simply removes the row from the local fits.
  Eigen::VectorXd w(F.size());
  for (Eigen::Index i = 0; i < F.size(); ++i) {
    const double p = sigmoid(F[i]);
    w[i] = (1.0 - p) * p;
  }
  return w;
}

// ---- L(y, F) = -log softmax(F)_y over K classes ---------------------------------------------------

Eigen::MatrixXd softmax(const Eigen::MatrixXd& F) {
  Eigen::MatrixXd P(F.rows(), F.cols());
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    // exp(F - max) is at most 1 and at least one term is exactly 1, so the sum lies in [1, K].
    const double top = F.row(i).maxCoeff();
    double sum = 0.0;
    for (Eigen::Index k = 0; k < F.cols(); ++k) {
      P(i, k) = std::exp(F(i, k) - top);
      sum += P(i, k);
    }
    for (Eigen::Index k = 0; k < F.cols(); ++k) P(i, k) /= sum;
  }
  return P;
}

MultinomialLoss::MultinomialLoss(int n_classes, bool multinomial_step) : n_classes_(n_classes) {
  if (n_classes < 2) throw std::invalid_argument("n_classes must be at least 2");
  if (multinomial_step) step_ = static_cast<double>(n_classes - 1) / static_cast<double>(n_classes);
}

void MultinomialLoss::check_targets(const Eigen::VectorXd& y) const {
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (!(y[i] >= 0.0 && y[i] < n_classes_ && y[i] == std::floor(y[i]))) {
      throw std::invalid_argument("y must hold class codes 0 .. n_classes - 1");
    }
  }
}

namespace {

/// The one-hot n x K targets of class codes y.
Eigen::MatrixXd one_hot(const Eigen::VectorXd& y, int n_classes) {
  Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(y.size(), n_classes);
  for (Eigen::Index i = 0; i < y.size(); ++i) Y(i, static_cast<Eigen::Index>(y[i])) = 1.0;
  return Y;
}

}  // namespace

std::vector<double> MultinomialLoss::init_scores(const Eigen::VectorXd& y, const Eigen::VectorXd* w) const {
  return class_rate_scores(one_hot(y, n_classes_), w);
}

void MultinomialLoss::gradients(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                                Eigen::MatrixXd& R, Eigen::MatrixXd& W) const {
  R.resize(F.rows(), F.cols());
  W.resize(F.rows(), F.cols());
  row_gradients(y.head(F.rows()), F, R, W);
}

void MultinomialLoss::row_gradients(const Eigen::Ref<const Eigen::VectorXd>& y,
                                    const Eigen::Ref<const Eigen::MatrixXd>& F, Eigen::Ref<Eigen::MatrixXd> R,
                                    Eigen::Ref<Eigen::MatrixXd> W) const {
  // softmax, negative_gradient and hessian, row by row: the probabilities go to W first.
  const Eigen::Index K = F.cols();
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    const double top = F.row(i).maxCoeff();
    double sum = 0.0;
    for (Eigen::Index k = 0; k < K; ++k) {
      W(i, k) = std::exp(F(i, k) - top);
      sum += W(i, k);
    }
    const auto code = static_cast<Eigen::Index>(y[i]);
    for (Eigen::Index k = 0; k < K; ++k) {
      const double p = W(i, k) / sum;
      R(i, k) = step_ * ((code == k ? 1.0 : 0.0) - p);
      W(i, k) = p * (1.0 - p);
    }
  }
}

std::vector<double> MultinomialLoss::class_rate_scores(const Eigen::MatrixXd& Y, const Eigen::VectorXd* w) const {
  constexpr double kScoreFloor = -4.0;
  std::vector<double> f0(static_cast<std::size_t>(Y.cols()));
  for (Eigen::Index k = 0; k < Y.cols(); ++k) {
    const double rate = w != nullptr ? weighted_mean(Y.col(k), *w) : Y.col(k).sum() / static_cast<double>(Y.rows());
    f0[static_cast<std::size_t>(k)] =
        !(rate > 0.0) ? kScoreFloor : std::max(std::log(std::min(rate, 1.0)), kScoreFloor);  // NaN: the floor
  }
  return f0;
}

double MultinomialLoss::value(const Eigen::VectorXd& y, const Eigen::Ref<const Eigen::MatrixXd>& F,
                              const Eigen::VectorXd* w) const {
  check_targets(y);
  const Eigen::Index K = F.cols();
  Eigen::VectorXd losses(F.rows());
  std::vector<double> shifted(static_cast<std::size_t>(K));
  for (Eigen::Index i = 0; i < F.rows(); ++i) {
    const double top = F.row(i).maxCoeff();
    for (Eigen::Index k = 0; k < K; ++k) shifted[static_cast<std::size_t>(k)] = std::exp(F(i, k) - top);
    const double logsumexp = top + std::log(0.0 + pairwise_sum(shifted.data(), K));
    losses[i] = logsumexp - F(i, static_cast<Eigen::Index>(y[i]));
  }
  return pairwise_mean(losses, w);
}

Eigen::VectorXd MultinomialLoss::negative_gradient(const Eigen::Ref<const Eigen::VectorXd>& y_k,
                                                   const Eigen::Ref<const Eigen::VectorXd>& p_k) const {
  return y_k - p_k;
}

Eigen::VectorXd MultinomialLoss::hessian(const Eigen::Ref<const Eigen::VectorXd>& p_k) const {
  return p_k.array() * (1.0 - p_k.array());
}

}  // namespace tessal
