// TessalConfig defaults, estimator construction and make_quarn_config.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"

namespace {

using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;

TEST(TessalConfig, DefaultsAreTheDocumentedOnes) {
  const TessalConfig c;
  EXPECT_EQ(c.n_rounds, 20);
  EXPECT_EQ(c.learning_rate, 0.1);
  EXPECT_EQ(c.y_weight, 0.5);
  // Here and in the next field -1 means no override: make_quarn_config then leaves the
  // partitioner's own default in place.
  EXPECT_EQ(c.quarn_min_samples_leaf, -1);
  EXPECT_EQ(c.quarn_n_partitions, -1);
  EXPECT_EQ(c.base_learner, "ridge");
  EXPECT_EQ(c.alpha, 1.0);
  EXPECT_EQ(c.min_samples_partition, 5);
  EXPECT_EQ(c.partition_inner_rounds, 1);
  EXPECT_EQ(c.quarn_inner_rounds, 1);
  EXPECT_EQ(c.refit_interval, 0);
  EXPECT_EQ(c.quarn_model, "quarn");
  EXPECT_FALSE(c.use_coop_weights);
  EXPECT_FALSE(c.use_t_feature);
  EXPECT_EQ(c.random_state, 42);
}

TEST(TessalEstimator, NewEstimatorsAreUnfittedAndKeepACopyOfTheConfig) {
  TessalConfig c;
  c.n_rounds = 7;
  c.base_learner = "lasso";
  const TessalRegressor reg(c);
  c.n_rounds = 3;  // later edits do not reach the estimator
  // Built after the edit, so this estimator holds 3 rounds while reg still holds 7.
  const TessalClassifier clf(c);
  EXPECT_FALSE(reg.is_fitted());
  EXPECT_EQ(reg.n_stages(), 0);
  EXPECT_EQ(reg.init_score(), 0.0);
  EXPECT_EQ(reg.n_features(), 0);
  EXPECT_EQ(reg.model(), nullptr);
  EXPECT_EQ(reg.config().n_rounds, 7);
  EXPECT_EQ(reg.config().base_learner, "lasso");
  EXPECT_FALSE(clf.is_fitted());
  EXPECT_EQ(clf.n_stages(), 0);
  EXPECT_EQ(clf.config().n_rounds, 3);
}

TEST(MakeQuarnConfig, DefaultConfiguration) {
  const TessalRegressor est{TessalConfig{}};
  const quarn::QUARNConfig q0 = est.make_quarn_config(0);
  // An untouched QUARNConfig serves as the reference for the fields the estimator passes through,
  // so these checks follow a change of the partitioner's defaults.
  const quarn::QUARNConfig defaults;
  EXPECT_EQ(q0.random_state, 42);
  EXPECT_EQ(q0.y_weight, 0.5f);
  EXPECT_TRUE(q0.auto_tune);
  EXPECT_EQ(q0.target_mode, 0);
  EXPECT_EQ(q0.whitening_mode, 0);
  EXPECT_EQ(q0.split_criterion, 0);
  EXPECT_EQ(q0.n_partitions, defaults.n_partitions);
  EXPECT_EQ(q0.min_samples_leaf, defaults.min_samples_leaf);
  EXPECT_EQ(q0.max_depth, defaults.max_depth);
  EXPECT_EQ(q0.n_bins, defaults.n_bins);
  EXPECT_EQ(q0.n_threads, defaults.n_threads);
  EXPECT_EQ(q0.generation_strategy, defaults.generation_strategy);

  // A different offset changes the seed and nothing else.
  quarn::QUARNConfig q3 = est.make_quarn_config(3);
  // The seed is random_state plus the offset: 42 + 3 = 45.
  EXPECT_EQ(q3.random_state, 45);
  q3.random_state = q0.random_state;
  EXPECT_EQ(q3.y_weight, q0.y_weight);
  EXPECT_EQ(q3.auto_tune, q0.auto_tune);
  EXPECT_EQ(q3.n_partitions, q0.n_partitions);
  EXPECT_EQ(q3.min_samples_leaf, q0.min_samples_leaf);
  EXPECT_EQ(q3.target_mode, q0.target_mode);
}

TEST(MakeQuarnConfig, YWeightIsNarrowedToFloat) {
  TessalConfig c;
  c.y_weight = 0.1;
  // The expected value needs the f suffix. 0.1 has no exact binary form, so the float nearest to
  // it differs from the double, and comparing with plain 0.1 would fail. The 0.5 used elsewhere is
  // exact in both types.
  EXPECT_EQ(TessalRegressor(c).make_quarn_config(0).y_weight, 0.1f);
}

TEST(MakeQuarnConfig, SeedAdditionWrapsIn32Bits) {
  TessalConfig c;
  c.random_state = std::numeric_limits<std::int32_t>::max();
  // 2147483647 + 1 must give -2147483648. Overflow of a signed addition is undefined in C++, so
  // the sum has to be formed in unsigned or wider arithmetic for this to hold.
  EXPECT_EQ(TessalRegressor(c).make_quarn_config(1).random_state, std::numeric_limits<std::int32_t>::min());
}

// One row of the sizing table: two overrides going in, then the three values expected out. Rows
// are filled by position, so reordering the fields changes the meaning of the table without a
// compile error where the types agree.
struct SizingCase {
  std::int32_t min_samples_leaf;
  std::int32_t n_partitions;
  std::int32_t expect_min_leaf;
  std::int32_t expect_n_partitions;
  // Depends on n_partitions alone; a leaf size override does not affect it.
  bool expect_auto_tune;
};

// Adds no state; it only binds the parameter type to the TEST_P below.
class MakeQuarnConfigSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(MakeQuarnConfigSizing, OnlyPositiveOverridesApply) {
  const SizingCase& s = GetParam();
  TessalConfig c;
  c.quarn_min_samples_leaf = s.min_samples_leaf;
  c.quarn_n_partitions = s.n_partitions;
  const quarn::QUARNConfig q = TessalRegressor(c).make_quarn_config(0);
  EXPECT_EQ(q.min_samples_leaf, s.expect_min_leaf);
  EXPECT_EQ(q.n_partitions, s.expect_n_partitions);
  EXPECT_EQ(q.auto_tune, s.expect_auto_tune);
}

// The 20 and 50 are the QUARNConfig defaults written out as numbers, so this table must be edited
// when those defaults change, unlike the DefaultConfiguration test.
INSTANTIATE_TEST_SUITE_P(Table, MakeQuarnConfigSizing,
                         ::testing::Values(SizingCase{-1, -1, 20, 50, true},   // defaults
                                           SizingCase{10, -1, 10, 50, true},   // leaf size alone keeps auto-tune
                                           SizingCase{0, 0, 20, 50, true},     // zero is not an override
                                           SizingCase{-1, 8, 20, 8, false},    // a budget switches auto-tune off
                                           SizingCase{10, 8, 10, 8, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// One row of the variant table: the model name and the three mode numbers it must turn into, again
// filled by position.
struct VariantCase {
  std::string quarn_model;
  std::int32_t target_mode;
  std::int32_t whitening_mode;
  std::int32_t split_criterion;
};

class MakeQuarnConfigVariant : public ::testing::TestWithParam<VariantCase> {};

// The accepted names combine two choices. Plain, pyramid_ and fast_ names give target mode 0, 1
// and 2, and the kelm names set whitening and split criterion to 1 together. So fast_kelm gives 2,
// 1, 1 and fast_quarn gives 2, 0, 0.
TEST_P(MakeQuarnConfigVariant, SetsTheThreeModes) {
  const VariantCase& v = GetParam();
  TessalConfig c;
  c.quarn_model = v.quarn_model;
  const quarn::QUARNConfig q = TessalRegressor(c).make_quarn_config(0);
  EXPECT_EQ(q.target_mode, v.target_mode);
  EXPECT_EQ(q.whitening_mode, v.whitening_mode);
  EXPECT_EQ(q.split_criterion, v.split_criterion);
  // Choosing a variant must leave the seed and auto-tuning as they were.
  EXPECT_EQ(q.random_state, 42);
  EXPECT_TRUE(q.auto_tune);
}

// Cases are named by index because the model names cannot serve: one is empty and one ends in a
// space, and GoogleTest accepts neither in a test name.
INSTANTIATE_TEST_SUITE_P(Table, MakeQuarnConfigVariant,
                         ::testing::Values(VariantCase{"quarn", 0, 0, 0}, VariantCase{"kelm", 0, 1, 1},
                                           VariantCase{"pyramid_kelm", 1, 1, 1}, VariantCase{"fast_quarn", 2, 0, 0},
                                           VariantCase{"fast_kelm", 2, 1, 1},
                                           // whole-string, case-sensitive: anything else is "quarn"
                                           VariantCase{"KELM", 0, 0, 0}, VariantCase{"", 0, 0, 0},
                                           VariantCase{"kelm ", 0, 0, 0}, VariantCase{"ridge", 0, 0, 0}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
