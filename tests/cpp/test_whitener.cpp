// Whitener: standard and robust per-column standardisation and its inverse.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/whitener.hpp"
#include "partitioner_fixtures.hpp"

using quarn::Whitener;
using quarn::WhiteningMode;
using quarn_test::expect_throw_msg;

namespace {

// Sort-based reference median (first principles; independent of the selection implementation).
double ref_median(std::vector<double> v) {
  // The empty case returns 0.0 because the even branch would otherwise read v[m / 2 - 1] with m
  // equal to 0. The selection routine is held to the same convention in the tests below.
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size();
  // An odd size takes the middle element and an even size averages the two around the middle:
  // sorted {1, 2, 3, 4} has m = 4, so v[1] and v[2] give (2 + 3) / 2 = 2.5.
  return m % 2 == 1 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2.0;
}

std::vector<double> column(const Eigen::MatrixXd& X, Eigen::Index j) {
  // Copying a pointer range works because Eigen matrices are column-major by default, so one
  // column is contiguous in memory. A row-major matrix would need a stride here.
  return std::vector<double>(X.col(j).data(), X.col(j).data() + X.rows());
}

// Hand-fixed 5 x 3 matrix; the expected values below were computed with NumPy
// (/work/main/.venv/bin/python: X.mean(0), X.std(0) [population], np.median, MAD) and pasted.
Eigen::MatrixXd numpy_matrix() {
  Eigen::MatrixXd X(5, 3);
  // The comma initialiser fills row by row, so each source line is one sample. The last column
  // holds four 10s and one 11, which gives it a non-zero standard deviation but a zero median
  // absolute deviation.
  X << 1.5, -2.0, 10.0,
       3.25, 0.5, 10.0,
       -0.75, 4.0, 11.0,
       2.0, 1.0, 10.0,
       8.0, -3.5, 10.0;
  return X;
}

Eigen::MatrixXd single_column(std::initializer_list<double> values) {
  Eigen::MatrixXd X(static_cast<Eigen::Index>(values.size()), 1);
  Eigen::Index i = 0;
  for (double v : values) X(i++, 0) = v;
  return X;
}

}  // namespace

TEST(WhitenerMedian, SelectionRule) {
  EXPECT_EQ(quarn::median_by_selection({}), 0.0);
  EXPECT_EQ(quarn::median_by_selection({7.0}), 7.0);
  EXPECT_EQ(quarn::median_by_selection({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(quarn::median_by_selection({4.0, 1.0, 3.0, 2.0}), 2.5);
  // Sorted, this is 1, 5, 5, 9, 9, 9. The two middle values differ although both sit in runs of
  // duplicates, so the result is (5 + 9) / 2 = 7.
  EXPECT_EQ(quarn::median_by_selection({5.0, 5.0, 1.0, 9.0, 9.0, 9.0}), 7.0);
  quarn_test::TestRng rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<double> v(static_cast<std::size_t>(1 + rng.below(40)));
    // Even trials draw whole numbers from a small range and so produce many ties, while odd trials
    // add a fraction to break them. Exact comparison is fair because both sides should pick the
    // same middle elements and average them.
    for (double& x : v) x = static_cast<double>(rng.below(10)) + (trial % 2 ? rng.uniform() : 0.0);
    EXPECT_EQ(quarn::median_by_selection(v), ref_median(v));
  }
}

TEST(Whitener, UnfittedAfterConstruction) {
  Whitener w;
  EXPECT_FALSE(w.fitted);
  EXPECT_EQ(w.mode, WhiteningMode::Standard);
  // The message is compared too, so an unfitted object has to report that it is unfitted rather
  // than complain about the column count.
  expect_throw_msg<std::runtime_error>([&] { (void)w.transform(Eigen::MatrixXd::Zero(2, 2)); }, "Whitener not fitted");
  expect_throw_msg<std::runtime_error>([&] { (void)w.inverse_transform(Eigen::MatrixXd::Zero(2, 2)); },
                                       "Whitener not fitted");
}

TEST(Whitener, StandardOneToFourPopulationStd) {
  Whitener w;
  w.fit(single_column({1, 2, 3, 4}), {false}, WhiteningMode::Standard);
  ASSERT_TRUE(w.fitted);
  EXPECT_DOUBLE_EQ(w.center[0], 2.5);
  // The squared deviations 2.25, 0.25, 0.25 and 2.25 sum to 5, and 5 / 4 = 1.25. A sample divisor
  // of n - 1 would give 5 / 3 and fail.
  EXPECT_DOUBLE_EQ(w.scale[0], std::sqrt(1.25));
  const Eigen::MatrixXd Z = w.transform(single_column({1, 2, 3, 4}));
  const double s = std::sqrt(1.25);
  EXPECT_DOUBLE_EQ(Z(0, 0), -1.5 / s);
  EXPECT_DOUBLE_EQ(Z(1, 0), -0.5 / s);
  EXPECT_DOUBLE_EQ(Z(2, 0), 0.5 / s);
  EXPECT_DOUBLE_EQ(Z(3, 0), 1.5 / s);
}

TEST(Whitener, StandardConstantColumnScaleOne) {
  Whitener w;
  w.fit(single_column({4.5, 4.5, 4.5}), {false}, WhiteningMode::Standard);
  EXPECT_EQ(w.center[0], 4.5);
  // A zero spread is replaced by 1, so transforming the constant gives 0 / 1 = 0 instead of the
  // NaN from 0 / 0. The zero tolerance on the next check demands exact zeros.
  EXPECT_EQ(w.scale[0], 1.0);
  EXPECT_TRUE(w.transform(single_column({4.5, 4.5, 4.5})).isZero(0.0));
}

TEST(Whitener, RobustOneToFour) {
  Whitener w;
  w.fit(single_column({1, 2, 3, 4}), {false}, WhiteningMode::Robust);
  EXPECT_DOUBLE_EQ(w.robust_center[0], 2.5);
  // Distances from the median 2.5 are 1.5, 0.5, 0.5 and 1.5. Their median is 1, which leaves just
  // the factor 1.4826.
  EXPECT_DOUBLE_EQ(w.robust_scale[0], 1.4826);
  // A robust fit publishes its statistics twice: in the robust vectors and in center and scale.
  EXPECT_EQ(w.center, w.robust_center);
  EXPECT_EQ(w.scale, w.robust_scale);
  EXPECT_EQ(w.mode, WhiteningMode::Robust);
}

TEST(Whitener, RobustConstantColumnFloor) {
  Whitener w;
  w.fit(single_column({2.0, 2.0, 2.0, 2.0}), {false}, WhiteningMode::Robust);
  // With zero spread, robust mode falls back to 1e-8, where standard mode uses 1.
  EXPECT_EQ(w.scale[0], 1e-8);
  EXPECT_TRUE(w.transform(single_column({2.0, 2.0})).isZero(0.0));
}

TEST(Whitener, RobustMajorityValueGivesTinySpread) {
  Whitener w;
  w.fit(single_column({0.0, 0.0, 0.0, 1.0, 5.0}), {false}, WhiteningMode::Robust);
  EXPECT_EQ(w.center[0], 0.0);
  // More than half the values equal the median 0, so the distances 0, 0, 0, 1, 5 have median 0 and
  // the fallback applies even though the column is not constant. A value of 1 then whitens to 1 /
  // 1e-8 = 1e8.
  EXPECT_EQ(w.scale[0], 1e-8);
  EXPECT_DOUBLE_EQ(w.transform(single_column({1.0}))(0, 0), 1e8);
}

TEST(Whitener, ScaleOfAColumnIsItsOwn) {
  // A column on any scale whitens to the same values (up to rounding): its scale is its own
  // spread, not a floor that treats a small column as constant. (Down to where the squares of
  // the deviations underflow: about 1e-150.)
  const Eigen::MatrixXd X = quarn_test::mixed_data(101, 4, 0, 4);
  for (const WhiteningMode mode : {WhiteningMode::Standard, WhiteningMode::Robust}) {
    Whitener unit;
    unit.fit(X, std::vector<bool>(4, false), mode);
    const Eigen::MatrixXd Z = unit.transform(X);
    for (const double scale : {1e-150, 1e-16, 1e-6, 1e6, 1e16, 1e100}) {
      Whitener w;
      w.fit(X * scale, std::vector<bool>(4, false), mode);
      for (std::size_t j = 0; j < 4; ++j) {
        // Dividing the multiplier back out should recover the unit fit's spread. Robust mode is
        // included, so 1e-8 cannot act as a plain lower limit: at a multiplier of 1e-16 the
        // expected scale is 1e-16 times the unit one.
        EXPECT_NEAR(w.scale[j] / scale, unit.scale[j], 1e-12 * unit.scale[j]) << scale << " " << j;
      }
      EXPECT_LT((w.transform(X * scale) - Z).cwiseAbs().maxCoeff(), 1e-12) << scale;
    }
  }
}

TEST(Whitener, CategoricalMaskOnlyRobust) {
  Eigen::MatrixXd X(4, 2);
  // Filled by rows, the first column is 0, 1, 1, 0 and the second is 1, 2, 3, 10.
  X << 0, 1, 1, 2, 1, 3, 0, 10;
  Whitener robust;
  robust.fit(X, {true, false}, WhiteningMode::Robust);
  // The mask gives the column centre 0 and scale 1, so its codes pass through unchanged. Unmasked,
  // its median would be 0.5 and its scale 1.4826 * 0.5.
  EXPECT_EQ(robust.robust_center[0], 0.0);
  EXPECT_EQ(robust.robust_scale[0], 1.0);
  const Eigen::MatrixXd Zr = robust.transform(X);
  EXPECT_TRUE((Zr.col(0).array() == X.col(0).array()).all());

  Whitener standard;
  standard.fit(X, {true, false}, WhiteningMode::Standard);
  // Standard mode whitens the masked column like any other: mean 0.5 and deviation 0.5 map 0 to -1
  // and 1 to 1. The mask is still stored, as the last check shows.
  EXPECT_DOUBLE_EQ(standard.center[0], 0.5);
  EXPECT_DOUBLE_EQ(standard.scale[0], 0.5);
  const Eigen::MatrixXd Zs = standard.transform(X);
  EXPECT_DOUBLE_EQ(Zs(0, 0), -1.0);
  EXPECT_DOUBLE_EQ(Zs(1, 0), 1.0);
  EXPECT_EQ(standard.cat_mask, (std::vector<bool>{true, false}));
}

TEST(Whitener, MatchesNumpyStandard) {
  const Eigen::MatrixXd X = numpy_matrix();
  Whitener w;
  w.fit(X, {false, false, false}, WhiteningMode::Standard);
  // NumPy: X.mean(0) = [2.8, 0, 10.2], X.std(0) = [2.904307146291521, 2.588435821108957, 0.39999999999999997]
  EXPECT_NEAR(w.center[0], 2.8, 1e-14);
  EXPECT_NEAR(w.center[1], 0.0, 1e-14);
  EXPECT_NEAR(w.center[2], 10.2, 1e-13);
  EXPECT_NEAR(w.scale[0], 2.904307146291521, 1e-14);
  EXPECT_NEAR(w.scale[1], 2.588435821108957, 1e-14);
  EXPECT_NEAR(w.scale[2], 0.39999999999999997, 1e-13);
  Eigen::MatrixXd expected(5, 3);
  expected << -0.44761105989080946, -0.7726674092862558, -0.4999999999999983,
              0.15494228996220336, 0.19316685232156394, -0.4999999999999983,
              -1.222322509701826, 1.5453348185725115, 2.0000000000000018,
              -0.2754529599328058, 0.3863337046431279, -0.4999999999999983,
              1.790444239563238, -1.3521679662509476, -0.4999999999999983;
  // isApprox compares the norm of the whole difference with the matrix norms, not entry by entry.
  EXPECT_TRUE(w.transform(X).isApprox(expected, 1e-12));
}

TEST(Whitener, MatchesNumpyRobust) {
  const Eigen::MatrixXd X = numpy_matrix();
  Whitener w;
  w.fit(X, {false, false, false}, WhiteningMode::Robust);
  // NumPy: np.median(X, 0) = [2, 0.5, 10]; max(1.4826 * MAD, 1e-8) = [1.85325, 3.7065, 1e-8]
  EXPECT_DOUBLE_EQ(w.center[0], 2.0);
  EXPECT_DOUBLE_EQ(w.center[1], 0.5);
  EXPECT_DOUBLE_EQ(w.center[2], 10.0);
  // Distances from the median 2 sort to 0, 0.5, 1.25, 2.75, 6, so the scale is 1.4826 * 1.25 =
  // 1.85325. The second column has a middle distance of 2.5, giving 3.7065.
  EXPECT_DOUBLE_EQ(w.scale[0], 1.8532499999999998);
  EXPECT_DOUBLE_EQ(w.scale[1], 3.7064999999999997);
  EXPECT_DOUBLE_EQ(w.scale[2], 1e-8);
  const Eigen::MatrixXd Z = w.transform(X);
  EXPECT_NEAR(Z(0, 0), -2.6979630379063807e-01, 1e-14);
  EXPECT_NEAR(Z(4, 0), 3.2375556454876571, 1e-14);
  EXPECT_NEAR(Z(2, 1), 9.4428706326723333e-01, 1e-14);
  // The lone 11 lies 1 above the median of a column with the fallback scale. An absolute tolerance
  // of 1e-6 is relative 1e-14 at this size.
  EXPECT_NEAR(Z(2, 2), 1e8, 1e-6);
}

TEST(Whitener, RandomMatrixAgainstFirstPrinciples) {
  Eigen::MatrixXd X = quarn_test::random_normal(101, 4, 5);
  // Shifting and stretching one column gives it a centre and scale unlike its neighbours, so
  // statistics mixed up between columns would show.
  X.col(1) = X.col(1) * 7.0 + Eigen::VectorXd::Constant(101, 3.0);
  for (Eigen::Index i = 0; i < 101; ++i) X(i, 3) = std::round(X(i, 3) * 2.0);  // ties
  for (const auto mode : {WhiteningMode::Standard, WhiteningMode::Robust}) {
    Whitener w;
    w.fit(X, std::vector<bool>(4, false), mode);
    for (Eigen::Index j = 0; j < 4; ++j) {
      const std::vector<double> col = column(X, j);
      double c;
      double s;
      if (mode == WhiteningMode::Standard) {
        double sum = 0.0;
        for (double v : col) sum += v;
        c = sum / 101.0;
        double ss = 0.0;
        for (double v : col) ss += (v - c) * (v - c);
        s = std::sqrt(ss / 101.0);  // population std, divisor n
      } else {
        c = ref_median(col);
        std::vector<double> dev;
        for (double v : col) dev.push_back(std::abs(v - c));
        // The second median is taken over distances from the first, so the centre must be final
        // before this step.
        s = std::max(1.4826 * ref_median(dev), 1e-8);
      }
      // The 1 + |c| term keeps the tolerance usable when a centre is close to zero. The scale
      // check below is purely relative.
      EXPECT_NEAR(w.center[static_cast<std::size_t>(j)], c, 1e-12 * (1 + std::abs(c))) << j;
      EXPECT_NEAR(w.scale[static_cast<std::size_t>(j)], s, 1e-12 * s) << j;
    }
  }
}

TEST(Whitener, InverseTransformIdentity) {
  Eigen::MatrixXd X = quarn_test::mixed_data(64, 3, 2, 9);
  X.col(0).array() *= 1000.0;
  for (const auto mode : {WhiteningMode::Standard, WhiteningMode::Robust}) {
    Whitener w;
    w.fit(X, std::vector<bool>(5, false), mode);
    const Eigen::MatrixXd back = w.inverse_transform(w.transform(X));
    EXPECT_TRUE(back.isApprox(X, 1e-12));
    // And the other way round on arbitrary z values.
    const Eigen::MatrixXd Z = quarn_test::random_normal(10, 5, 3);
    // The tolerance is looser in this direction because the inverse adds the centre and the
    // transform subtracts it again, so rounding at the size of the centre gets divided by the
    // scale.
    EXPECT_TRUE(w.transform(w.inverse_transform(Z)).isApprox(Z, 1e-9));
  }
}

TEST(Whitener, MaskSizeMismatchKeepsState) {
  const Eigen::MatrixXd X = numpy_matrix();
  Whitener w;
  expect_throw_msg<std::invalid_argument>([&] { w.fit(X, {false, false}, WhiteningMode::Standard); },
                                          "cat_mask size must match X columns");
  EXPECT_FALSE(w.fitted);
  // The mask has to be checked before anything is written, so a failed first fit leaves the object
  // empty and unfitted.
  EXPECT_TRUE(w.center.empty());

  w.fit(X, {false, false, false}, WhiteningMode::Robust);
  // The snapshot is a full copy. The failing call that follows uses another mode, shape and mask,
  // so any partial update would differ from it.
  const Whitener before = w;
  expect_throw_msg<std::invalid_argument>(
      [&] { w.fit(Eigen::MatrixXd::Ones(4, 2), {false}, WhiteningMode::Standard); },
      "cat_mask size must match X columns");
  EXPECT_EQ(w.center, before.center);
  EXPECT_EQ(w.scale, before.scale);
  EXPECT_EQ(w.robust_center, before.robust_center);
  EXPECT_EQ(w.mode, WhiteningMode::Robust);
  EXPECT_EQ(w.cat_mask, before.cat_mask);
}

TEST(Whitener, ColumnCountChecked) {
  Whitener w;
  w.fit(numpy_matrix(), {false, false, false}, WhiteningMode::Standard);
  expect_throw_msg<std::invalid_argument>([&] { (void)w.transform(Eigen::MatrixXd::Zero(2, 2)); },
                                          "X has 2 columns but the model was fitted with 3");
  // The inverse takes whitened values but reports a mismatch with the same wording, including the
  // name X.
  expect_throw_msg<std::invalid_argument>([&] { (void)w.inverse_transform(Eigen::MatrixXd::Zero(2, 4)); },
                                          "X has 4 columns but the model was fitted with 3");
  // Zero rows are valid input as long as the column count matches, and the result is empty too.
  EXPECT_EQ(w.transform(Eigen::MatrixXd::Zero(0, 3)).rows(), 0);
}

TEST(Whitener, RefitReplacesStatistics) {
  const Eigen::MatrixXd X = numpy_matrix();
  Whitener w;
  w.fit(X, {false, false, false}, WhiteningMode::Robust);
  // Copied by value, since the refit works on the same object.
  const std::vector<double> rc = w.robust_center;
  w.fit(X, {false, false, false}, WhiteningMode::Standard);
  EXPECT_EQ(w.mode, WhiteningMode::Standard);
  EXPECT_NEAR(w.center[0], 2.8, 1e-14);
  // A standard fit leaves the robust vectors as they were.
  EXPECT_EQ(w.robust_center, rc);
  // Any mode value other than 1 behaves as standard.
  Whitener odd;
  odd.fit(X, {false, false, false}, static_cast<WhiteningMode>(7));
  EXPECT_EQ(odd.center, w.center);
  EXPECT_EQ(odd.scale, w.scale);
  // Bitwise equality is stricter than a tolerance: the unlisted mode value has to go through the
  // same arithmetic as standard mode.
  EXPECT_TRUE(quarn_test::same_bits(odd.transform(X), w.transform(X)));
}
