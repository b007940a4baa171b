// Categorical columns in the partitioner: the layout, routing by sets of levels, the preparation
// (level codes left unwhitened and out of the synthetic target) and the checks of level codes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "partitioner/categorical.hpp"
#include "partitioner/prepared_data.hpp"
#include "partitioner/tree_predictor.hpp"
#include "partitioner_fixtures.hpp"
#include "vector_literals.hpp"

using namespace quarn;
using quarn_test::expect_throw_msg;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A root split on column 1 by level sets {0, 2, 70} left and {1} right, then two leaves.
std::vector<TreeNode> level_tree(bool missing_left) {
  std::vector<TreeNode> nodes(3);
  nodes[0].feature = 1;
  nodes[0].categorical_split = true;
  nodes[0].missing_left = missing_left;
  nodes[0].left_levels = {(1u << 0) | (1u << 2), std::uint64_t{1} << (70 - 64)};
  nodes[0].right_levels = {1u << 1};
  nodes[0].left = 1;
  nodes[0].right = 2;
  nodes[1].is_leaf = true;
  nodes[1].partition_id = 0;
  nodes[2].is_leaf = true;
  nodes[2].partition_id = 1;
  return nodes;
}

/// Rows with a level in column 1 and the partition each routes to when missing values go right.
struct RoutingCase {
  double value;      ///< the row's entry in the categorical column
  int missing_right; ///< partition id with missing values sent right (1 = right leaf)
  bool is_missing;   ///< the value takes the missing side
};

class CategoricalRouting : public ::testing::TestWithParam<RoutingCase> {};

}  // namespace

TEST(CategoricalLayout, ThirdKindHasItsOwnListAndPositions) {
  const FeatureLayout layout = FeatureLayout::from_two_valued({false, true, false, false}, {2, 5});
  EXPECT_EQ(layout.continuous(), (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(layout.two_valued(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(layout.categorical(), (std::vector<std::int32_t>{2, 5}));
  EXPECT_EQ(layout.kind(5), FeatureKind::Categorical);
  EXPECT_EQ(layout.position(5), 1);
  EXPECT_EQ(layout.width(), 6);
  EXPECT_NE(layout, FeatureLayout::from_two_valued({false, true, false, false}));
  expect_throw_msg<std::invalid_argument>([] { FeatureLayout({0, 1}, {}, {1}); }, "a column can have only one kind");
}

TEST_P(CategoricalRouting, LevelSetsAndTheMissingSide) {
  const RoutingCase& c = GetParam();
  Eigen::MatrixXd Z(1, 2);
  Z << 0.0, c.value;
  EXPECT_EQ(route_rows(level_tree(false), Z)[0], c.missing_right);
  // Sending missing values left moves exactly the rows that take the missing side.
  EXPECT_EQ(route_rows(level_tree(true), Z)[0], c.is_missing ? 0 : c.missing_right);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CategoricalRouting,
    ::testing::Values(RoutingCase{0.0, 0, false}, RoutingCase{2.0, 0, false}, RoutingCase{70.0, 0, false},
                      RoutingCase{1.0, 1, false},
                      RoutingCase{3.0, 1, true},       // a level in neither set: never seen at the node
                      RoutingCase{71.0, 1, true},      // beyond the sets' words
                      RoutingCase{1e6, 1, true}, RoutingCase{kNaN, 1, true},
                      RoutingCase{-1.0, 1, true},      // not a level code
                      RoutingCase{2.5, 1, true}, RoutingCase{-0.5, 1, true},
                      RoutingCase{std::numeric_limits<double>::infinity(), 1, true}));

TEST(CategoricalRouting, SameAsComparesTheLevelSets) {
  TreePredictor a;
  a.nodes = level_tree(false);
  a.n_features = 2;
  a.n_leaves = 2;
  TreePredictor b = a;
  EXPECT_TRUE(a.same_as(b));
  b.nodes[0].right_levels = {(1u << 1) | (1u << 3)};
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.nodes[0].left_levels[1] = 0;
  EXPECT_FALSE(a.same_as(b));
  b = a;
  b.nodes[0].categorical_split = false;
  EXPECT_FALSE(a.same_as(b));
}

TEST(CategoricalPreparation, LevelCodesStayAsTheyAreAndStayOutOfTheTarget) {
  const Eigen::MatrixXd X = quarn_test::random_normal(120, 4, 7);
  Eigen::MatrixXd with_levels(X.rows(), 5);
  with_levels << X.leftCols(2), Eigen::MatrixXd::Zero(X.rows(), 1), X.rightCols(2);
  for (Eigen::Index i = 0; i < X.rows(); ++i) with_levels(i, 2) = i % 9 == 4 ? kNaN : static_cast<double>((i * 7) % 5);
  for (const int target_mode : {TargetAuto, TargetA, TargetSum}) {
    for (const int whitening : {0, 1}) {
      QUARNConfig config;
      config.target_mode = target_mode;
      config.whitening_mode = whitening;
      const auto plain = prepare_training_data(X, config, KeptRows::Whitened);
      const auto cat = prepare_training_data(with_levels, config, KeptRows::Whitened, nullptr, nullptr,
                                             SplitSearch::Rows, {2});
      EXPECT_EQ(cat->features.categorical(), (std::vector<std::int32_t>{2}));
      EXPECT_FALSE(cat->features.has(2) && cat->features.kind(2) != FeatureKind::Categorical);
      const Eigen::ArrayXd z = cat->X_z.col(2).array();
      const Eigen::ArrayXd x = with_levels.col(2).array();
      EXPECT_TRUE(((z == x) || (z.isNaN() && x.isNaN())).all());
      // The numeric columns whiten and make the target as without the categorical one.
      EXPECT_EQ(cat->target, plain->target) << "target mode " << target_mode << ", whitening " << whitening;
      EXPECT_EQ(cat->X_z.rightCols(2), plain->X_z.rightCols(2));
      EXPECT_EQ(cat->codes, plain->codes);
    }
  }
}

TEST(CategoricalPreparation, RefusesWhatIsNoLevelCode) {
  Eigen::MatrixXd X = quarn_test::random_normal(20, 3, 3);
  X.col(1).setConstant(2.0);
  X(3, 1) = kNaN;
  EXPECT_NO_THROW(prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}));
  X(2, 1) = 2147483647.0;
  EXPECT_NO_THROW(prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}));
  const struct {
    double value;
    const char* text;
  } bad[] = {{1.5, "1.5"}, {-1.0, "-1"}, {2147483648.0, "2147483648"}, {-0.25, "-0.25"}};
  for (const auto& b : bad) {
    X(5, 1) = b.value;
    expect_throw_msg<std::invalid_argument>(
        [&] { prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, {1}); },
        std::string("categorical column 1 holds ") + b.text + ", which is not a level code (a non-negative integer)");
  }
  X(5, 1) = 0.0;
  for (const std::vector<std::int32_t>& columns :
       {std::vector<std::int32_t>{3}, std::vector<std::int32_t>{-1}, std::vector<std::int32_t>{1, 1},
        std::vector<std::int32_t>{2, 1}}) {
    expect_throw_msg<std::invalid_argument>(
        [&] { prepare_training_data(X, QUARNConfig{}, KeptRows::None, nullptr, nullptr, SplitSearch::Rows, columns); },
        "categorical_features must be ascending distinct column indices of X");
  }
}
