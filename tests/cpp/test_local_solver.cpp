// Local linear solvers: weighted ridge and lasso against scikit-learn, against an
// independent QR solution of the penalised least-squares problem, fallbacks and dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>

#include <Eigen/Dense>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/local_solver.hpp"
#include "boosted_test_data.hpp"

namespace {

using tessal::RidgeModel;
using tessal::TessalConfig;
using tessal::TessalRegressor;

TessalRegressor make_estimator(double alpha, int min_samples = 5, const std::string& learner = "ridge") {
  TessalConfig c;
  c.alpha = alpha;
  c.min_samples_partition = min_samples;
  c.base_learner = learner;
  return TessalRegressor(c);
}

// A small weighted problem shared with the scikit-learn reference values below.
struct Problem {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  Eigen::VectorXd w;
};

Problem small_problem() {
  Problem p;
  p.X.resize(8, 3);
  p.X << 0.5, 1.0, -0.3, 1.5, -0.2, 0.8, -0.7, 0.4, 1.1, 2.0, 1.3, -1.2, 0.1, -1.1, 0.6, -1.4, 0.9, 0.2, 0.9, 0.3,
      -0.5, 1.1, -0.6, 1.7;
  p.y.resize(8);
  p.y << 1.2, -0.4, 0.7, 2.5, -1.0, 0.3, 0.9, 0.1;
  p.w.resize(8);
  p.w << 1.0, 0.5, 2.0, 1.5, 0.25, 1.0, 3.0, 0.75;
  return p;
}

Problem random_problem(int n, int p, unsigned seed) {
  std::srand(seed);
  Problem pr;
  pr.X = Eigen::MatrixXd::Random(n, p);
  const Eigen::VectorXd beta = Eigen::VectorXd::LinSpaced(p, -1.0, 2.0);
  pr.y = (pr.X * beta).array() + 0.5 + 0.1 * Eigen::ArrayXd::Random(n);
  pr.w = (Eigen::ArrayXd::Random(n) + 1.5).matrix();  // in [0.5, 2.5]
  return pr;
}

using tessal_test::reference_ridge;

void expect_model_near(const RidgeModel& got, const RidgeModel& want, double tol) {
  ASSERT_EQ(got.coef.size(), want.coef.size());
  EXPECT_FALSE(got.fallback);
  for (Eigen::Index j = 0; j < got.coef.size(); ++j) EXPECT_NEAR(got.coef[j], want.coef[j], tol) << "coef " << j;
  EXPECT_NEAR(got.intercept, want.intercept, tol);
}

RidgeModel model(std::initializer_list<double> coef, double intercept) {
  RidgeModel m;
  m.coef = Eigen::VectorXd(static_cast<Eigen::Index>(coef.size()));
  Eigen::Index j = 0;
  for (double c : coef) m.coef[j++] = c;
  m.intercept = intercept;
  return m;
}

// Expected values from scikit-learn 1.10 (objective sum_i w_i r_i^2 + alpha |beta|^2, the same
// as fit_weighted_ridge):
//   Ridge(alpha=a, fit_intercept=True, solver="cholesky").fit(X, y, sample_weight=w)
TEST(WeightedRidge, MatchesScikitLearnRidge) {
  const Problem p = small_problem();
  const TessalRegressor est = make_estimator(1.0);
  expect_model_near(est.fit_weighted_ridge(p.X, p.y, p.w, 0.0),
                    model({0.3913625047315449, 1.1680357885014778, 0.07292453407447926}, 0.14536405418762444), 1e-10);
  expect_model_near(est.fit_weighted_ridge(p.X, p.y, p.w, 1.0),
                    model({0.26512087432870546, 0.7121965150889333, -0.17730124826040547}, 0.4395080374724018),
                    1e-10);
}

// scikit-learn's Lasso rescales sample weights to sum to n and minimises
//   (1 / (2 n)) sum_i w'_i r_i^2 + a_sk |beta|_1  =  (1 / sum w) * [(1/2) sum_i w_i r_i^2 + a_sk sum(w) |beta|_1],
// so fit_lasso's objective (1/2) sum_i w_i r_i^2 + alpha |beta|_1 corresponds to a_sk = alpha / sum(w):
//   Lasso(alpha=alpha / w.sum(), fit_intercept=True, tol=1e-14, max_iter=10**6).fit(X, y, sample_weight=w)
// Coordinate descent stops once no coefficient moves by 1e-6 in a sweep, hence the tolerance.
TEST(WeightedLasso, MatchesScikitLearnLassoWithScaledAlpha) {
  const Problem p = small_problem();
  expect_model_near(make_estimator(0.05).fit_lasso(p.X, p.y, p.w),
                    model({0.3663778178926838, 1.1069512654274045, 0.024911267079499668}, 0.18971966394674078), 1e-5);
  expect_model_near(make_estimator(0.5).fit_lasso(p.X, p.y, p.w),
                    model({0.3161345273610631, 0.9430563569724014, -0.007427486205592363}, 0.29430282553785836),
                    1e-5);
}

TEST(WeightedRidge, MatchesAugmentedQrSolution) {
  for (double lambda : {0.0, 0.3, 5.0}) {
    const Problem p = random_problem(60, 4, 7);
    const RidgeModel got = make_estimator(1.0).fit_weighted_ridge(p.X, p.y, p.w, lambda);
    expect_model_near(got, reference_ridge(p.X, p.y, p.w, lambda), 1e-9);
  }
}

// Fewer rows than columns: the solver answers from the n x n dual system beyond 64 columns and from
// the normal equations below; the augmented QR of the primal problem is the oracle of both (full
// column rank for lambda > 0).
struct WideCase {
  Eigen::Index n, p;
  double lambda;
};

class WideRidge : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideRidge, DualSolveMatchesThePrimalOracle) {
  const WideCase c = GetParam();
  const Problem p = random_problem(c.n, c.p, 23);
  const RidgeModel got = make_estimator(1.0).fit_weighted_ridge(p.X, p.y, p.w, c.lambda);
  const RidgeModel want = reference_ridge(p.X, p.y, p.w, c.lambda);
  const double scale = std::max(1.0, want.coef.cwiseAbs().maxCoeff());
  expect_model_near(got, want, 1e-9 * scale);
}

INSTANTIATE_TEST_SUITE_P(RowsBelowColumns, WideRidge,
                         ::testing::Values(WideCase{5, 6, 1.0}, WideCase{8, 40, 0.3}, WideCase{20, 400, 1.0},
                                           WideCase{30, 200, 25.0}, WideCase{64, 65, 1e-8},
                                           WideCase{10, 65, 1.0}));

// A penalty on standardised columns is the raw ridge of the columns divided by their weighted
// standard deviations s_j (alpha against the sum of squared errors, or alpha W against their mean,
// W the weight sum), its coefficients divided by s_j again: the augmented QR of the rescaled
// problem is the oracle, from the rows (normal equations, and the dual beyond 64 columns) and from
// their moments. Columns of very different scales, one of them constant.
struct ScaledCase {
  tessal::AlphaScale scale;
  Eigen::Index n, p;
  double alpha;
};

class ScaledRidge : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledRidge, IsTheRawRidgeOfStandardisedColumns) {
  const ScaledCase c = GetParam();
  Problem pr = random_problem(static_cast<int>(c.n), static_cast<int>(c.p), 31);
  for (Eigen::Index j = 0; j < c.p; ++j) pr.X.col(j) *= std::pow(10.0, static_cast<double>(j % 5) - 2.0);
  pr.X.col(1).setConstant(0.3);
  const double W = pr.w.sum();
  Eigen::VectorXd s(c.p);
  for (Eigen::Index j = 0; j < c.p; ++j) {
    const double m = pr.X.col(j).dot(pr.w) / W;
    s[j] = std::sqrt((pr.X.col(j).array() - m).square().matrix().dot(pr.w) / W);
  }
  s[1] = 1.0;  // no spread but rounding: the column keeps its units (its coefficient is 0 either way)
  const double lambda = c.scale == tessal::AlphaScale::Relative ? c.alpha * W : c.alpha;
  RidgeModel want = reference_ridge(pr.X * s.cwiseInverse().asDiagonal(), pr.y, pr.w, lambda);
  want.coef = want.coef.cwiseQuotient(s);
  const tessal::RidgeSolver solver(c.alpha, 1, c.scale);
  const RidgeModel got = solver.fit(pr.X, pr.y, pr.w);
  for (Eigen::Index j = 0; j < c.p; ++j) {
    EXPECT_NEAR(got.coef[j] * s[j], want.coef[j] * s[j], 1e-8) << "coef " << j;
  }
  EXPECT_NEAR(got.intercept, want.intercept, 1e-8);
  if (c.p <= 64) {
    // The moments of the same rows give the same model.
    tessal::LocalMoments m;
    m.n_rows = c.n;
    m.weight = W;
    m.mean = (pr.X.transpose() * pr.w) / W;
    m.target_mean = pr.w.dot(pr.y) / W;
    const Eigen::MatrixXd Xc = pr.X.rowwise() - m.mean.transpose();
    m.gram = Xc.transpose() * pr.w.asDiagonal() * Xc;
    m.cross = Xc.transpose() * pr.w.asDiagonal() * (pr.y.array() - m.target_mean).matrix();
    const RidgeModel from_moments = solver.fit_moments(m);
    for (Eigen::Index j = 0; j < c.p; ++j) EXPECT_NEAR(from_moments.coef[j] * s[j], want.coef[j] * s[j], 1e-8);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledRidge,
                         ::testing::Values(ScaledCase{tessal::AlphaScale::Standardised, 60, 5, 2.0},
                                           ScaledCase{tessal::AlphaScale::Standardised, 40, 70, 0.5},
                                           ScaledCase{tessal::AlphaScale::Relative, 60, 5, 0.05},
                                           ScaledCase{tessal::AlphaScale::Relative, 40, 70, 0.01}));

TEST(WeightedRidge, WeightsEnterAsSquareRootsOnTheRows) {
  const Problem p = random_problem(40, 3, 11);
  const TessalRegressor est = make_estimator(1.0);
  const Eigen::VectorXd w2 = 2.0 * p.w;
  // alpha = 0: scaling every weight changes nothing.
  expect_model_near(est.fit_weighted_ridge(p.X, p.y, w2, 0.0), est.fit_weighted_ridge(p.X, p.y, p.w, 0.0), 1e-10);
  // Doubled weights halve the relative effect of alpha: same as the original weights with alpha / 2.
  expect_model_near(est.fit_weighted_ridge(p.X, p.y, w2, 0.8), est.fit_weighted_ridge(p.X, p.y, p.w, 0.4), 1e-10);
  EXPECT_GT((est.fit_weighted_ridge(p.X, p.y, w2, 0.8).coef - est.fit_weighted_ridge(p.X, p.y, p.w, 0.8).coef).norm(),
            1e-6);
}

enum class Solver { Ridge, Lasso };

struct FallbackCase {
  const char* name;
  int n_rows;
  double weight;  // every weight; < 0: empty weight vector
};

class SolverFallback : public ::testing::TestWithParam<std::tuple<Solver, FallbackCase>> {};

TEST_P(SolverFallback, GivesZeroCoefficientsMarkedFallback) {
  const auto& [solver, fc] = GetParam();
  const TessalRegressor est = make_estimator(1.0, /*min_samples=*/5);
  const Problem p = random_problem(fc.n_rows, 3, 3);
  const Eigen::VectorXd w = fc.weight < 0 ? Eigen::VectorXd() : Eigen::VectorXd::Constant(fc.n_rows, fc.weight);
  const RidgeModel m = solver == Solver::Ridge ? est.fit_weighted_ridge(p.X, p.y, w, 1.0) : est.fit_lasso(p.X, p.y, w);
  EXPECT_TRUE(m.fallback);
  EXPECT_EQ(m.intercept, 0.0);
  EXPECT_EQ(m.coef, Eigen::VectorXd::Zero(3));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SolverFallback,
    ::testing::Combine(::testing::Values(Solver::Ridge, Solver::Lasso),
                       ::testing::Values(FallbackCase{"one_row_too_few", 4, 1.0},
                                         FallbackCase{"zero_weights", 10, 0.0},
                                         FallbackCase{"weight_sum_5e_11", 10, 5e-12},
                                         FallbackCase{"no_weights", 10, -1.0})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == Solver::Ridge ? "ridge_" : "lasso_") + std::get<1>(info.param).name;
    });

TEST(Solvers, ExactlyMinSamplesRowsIsEnough) {
  const Problem p = random_problem(5, 2, 5);
  const TessalRegressor est = make_estimator(1.0, 5);
  EXPECT_FALSE(est.fit_weighted_ridge(p.X, p.y, p.w, 1.0).fallback);
  EXPECT_FALSE(est.fit_lasso(p.X, p.y, p.w).fallback);
}

TEST(Solvers, NoColumnsGiveTheWeightedMean) {
  const Problem p = small_problem();
  const Eigen::MatrixXd X0(8, 0);
  const double mean = p.w.dot(p.y) / p.w.sum();
  const TessalRegressor est = make_estimator(1.0);
  for (const RidgeModel& m : {est.fit_weighted_ridge(X0, p.y, p.w, 1.0), est.fit_lasso(X0, p.y, p.w)}) {
    EXPECT_FALSE(m.fallback);
    EXPECT_EQ(m.coef.size(), 0);
    EXPECT_NEAR(m.intercept, mean, 1e-14);
  }
}

TEST(WeightedLasso, LargeAlphaGivesZeroCoefficientsAndTheWeightedMean) {
  const Problem p = small_problem();
  const RidgeModel m = make_estimator(1e6).fit_lasso(p.X, p.y, p.w);
  EXPECT_FALSE(m.fallback);
  EXPECT_EQ(m.coef, Eigen::VectorXd::Zero(3));
  EXPECT_NEAR(m.intercept, p.w.dot(p.y) / p.w.sum(), 1e-14);
}

TEST(Solvers, ConstantColumnGetsZeroCoefficient) {
  Problem p = random_problem(30, 3, 13);
  p.X.col(1).setConstant(0.1);
  const TessalRegressor est = make_estimator(0.5);
  EXPECT_EQ(est.fit_lasso(p.X, p.y, p.w).coef[1], 0.0);
  EXPECT_NEAR(est.fit_weighted_ridge(p.X, p.y, p.w, 0.5).coef[1], 0.0, 1e-12);
}

TEST(FitPartitionModel, DispatchesOnTheWholeCaseSensitiveName) {
  const Problem p = random_problem(30, 3, 17);
  const double alpha = 0.7;
  const TessalRegressor ref = make_estimator(alpha);
  const RidgeModel ridge = ref.fit_weighted_ridge(p.X, p.y, p.w, alpha);
  const RidgeModel ols = ref.fit_weighted_ridge(p.X, p.y, p.w, 1e-8);
  const RidgeModel lasso = ref.fit_lasso(p.X, p.y, p.w);
  struct Case {
    const char* learner;
    const RidgeModel* expected;
  };
  for (const Case& c : {Case{"lasso", &lasso}, Case{"ols", &ols}, Case{"ridge", &ridge}, Case{"Lasso", &ridge},
                        Case{"OLS", &ridge}, Case{"", &ridge}}) {
    const RidgeModel got = make_estimator(alpha, 5, c.learner).fit_partition_model(p.X, p.y, p.w);
    EXPECT_EQ(got.coef, c.expected->coef) << c.learner;
    EXPECT_EQ(got.intercept, c.expected->intercept) << c.learner;
  }
}

TEST(FitPartitionModel, OlsIsNearlyUnregularisedWeightedLeastSquares) {
  const Problem p = random_problem(50, 4, 19);
  const RidgeModel got = make_estimator(100.0, 5, "ols").fit_partition_model(p.X, p.y, p.w);
  expect_model_near(got, reference_ridge(p.X, p.y, p.w, 0.0), 1e-7);
}

// "ols" answers the least-squares problem whatever the columns' scale: its conditioning ridge
// scales with columns of small spread, so X c gives coefficients / c and the same intercept (the
// absolute 1e-8 shrank the model of X x 1e-6 towards 0). From rows and from moments alike.
class OlsScale : public ::testing::TestWithParam<double> {};

TEST_P(OlsScale, CoefficientsScaleInverselyWithTheColumns) {
  const double c = GetParam();
  const Problem p = random_problem(60, 5, 29);
  TessalConfig config;
  config.base_learner = "ols";
  config.min_samples_partition = 5;
  const auto solver = tessal::make_local_solver(config);
  const RidgeModel unit = reference_ridge(p.X, p.y, p.w, 0.0);
  const Eigen::MatrixXd Xc = p.X * c;
  // The partition's moments, as partition_moments sums them (weighted means, centred Gram and
  // cross products).
  tessal::LocalMoments m;
  m.n_rows = Xc.rows();
  m.weight = p.w.sum();
  m.mean = Xc.transpose() * p.w / m.weight;
  m.target_mean = p.w.dot(p.y) / m.weight;
  const Eigen::MatrixXd centred = Xc.rowwise() - m.mean.transpose();
  m.gram = centred.transpose() * p.w.asDiagonal() * centred;
  m.cross = centred.transpose() * p.w.asDiagonal() * (p.y.array() - m.target_mean).matrix();
  for (const RidgeModel& got : {solver->fit(Xc, p.y, p.w), solver->fit_moments(m)}) {
    ASSERT_FALSE(got.fallback);
    for (Eigen::Index j = 0; j < unit.coef.size(); ++j) {
      EXPECT_NEAR(got.coef[j] * c, unit.coef[j], 1e-7 * std::abs(unit.coef[j]) + 1e-9) << "scale " << c << ", column " << j;
    }
    EXPECT_NEAR(got.intercept, unit.intercept, 1e-7 * std::abs(unit.intercept) + 1e-9) << "scale " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, OlsScale, ::testing::Values(1.0, 1e-3, 1e-6, 1e-9, 1e3));

// A partition of fewer rows than its (more than 64) columns is solved from the n x n dual system:
// "ols" there answers the minimum-norm least-squares solution, the limit of the ridge as its
// penalty vanishes, which fits every row. That is the contract; the primal normal equations would
// give the same minimiser only in exact arithmetic (their p x p matrix has rank n, held off
// singular by 1e-8 alone, and loses about half the digits).
TEST(Ols, FewerRowsThanColumnsGiveTheMinimumNormSolution) {
  const Problem p = random_problem(30, 100, 31);
  TessalConfig config;
  config.base_learner = "ols";
  config.min_samples_partition = 5;
  const auto solver = tessal::make_local_solver(config);
  ASSERT_TRUE(solver->solves_from_rows(30, 100));
  const RidgeModel got = solver->fit(p.X, p.y, p.w);
  // The oracle: the pseudo-inverse of the weighted, centred rows (a complete orthogonal
  // decomposition gives the minimum-norm solution of a rank-deficient system).
  const double W = p.w.sum();
  const Eigen::VectorXd mean = p.X.transpose() * p.w / W;
  const double y_mean = p.w.dot(p.y) / W;
  const Eigen::ArrayXd root = p.w.array().sqrt();
  const Eigen::MatrixXd Xs = (p.X.rowwise() - mean.transpose()).array().colwise() * root;
  const Eigen::VectorXd ys = ((p.y.array() - y_mean) * root).matrix();
  const Eigen::VectorXd want = Xs.completeOrthogonalDecomposition().solve(ys);
  const double scale = want.cwiseAbs().maxCoeff();
  EXPECT_LE((got.coef - want).cwiseAbs().maxCoeff(), 1e-6 * scale);
  EXPECT_NEAR(got.intercept, y_mean - mean.dot(want), 1e-6 * scale);
  const Eigen::VectorXd fitted = (p.X * got.coef).array() + got.intercept;
  EXPECT_LE((fitted - p.y).cwiseAbs().maxCoeff(), 1e-6) << "every row is fitted";
}

}  // namespace
