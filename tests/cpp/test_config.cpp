// TessalConfig defaults, estimator construction, make_quarn_config, and the settings table every
// surface of the parameters reads (its fields and its enum names).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/settings_table.hpp"

namespace {

using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;

// The doubles are compared exactly, which works because each default and its expected literal
// round to the same double. The two quarn sizes of -1 mean "no override": make_quarn_config then
// keeps the sizes of a default QUARNConfig.
TEST(TessalConfig, DefaultsAreTheDocumentedOnes) {
  const TessalConfig c;
  EXPECT_EQ(c.n_rounds, 20);
  EXPECT_EQ(c.learning_rate, 0.1);
  EXPECT_EQ(c.y_weight, 0.5);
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

// Both estimators are built from the one `c`, with n_rounds edited in between: `reg` has to keep 7
// while `clf` sees 3. An estimator holding a reference would report 3 for both.
TEST(TessalEstimator, NewEstimatorsAreUnfittedAndKeepACopyOfTheConfig) {
  TessalConfig c;
  c.n_rounds = 7;
  c.base_learner = "lasso";
  const TessalRegressor reg(c);
  c.n_rounds = 3;  // later edits do not reach the estimator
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

// The argument of make_quarn_config is an offset added to random_state, so offset 0 gives 42 and
// offset 3 gives 45.
TEST(MakeQuarnConfig, DefaultConfiguration) {
  const TessalRegressor est{TessalConfig{}};
  const quarn::QUARNConfig q0 = est.make_quarn_config(0);
  // A default-constructed QUARNConfig is the yardstick for the fields the conversion leaves alone,
  // so these checks follow a change of its defaults.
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
  EXPECT_EQ(q3.random_state, 45);
  q3.random_state = q0.random_state;
  EXPECT_EQ(q3.y_weight, q0.y_weight);
  EXPECT_EQ(q3.auto_tune, q0.auto_tune);
  EXPECT_EQ(q3.n_partitions, q0.n_partitions);
  EXPECT_EQ(q3.min_samples_leaf, q0.min_samples_leaf);
  EXPECT_EQ(q3.target_mode, q0.target_mode);
}

// 0.5 is exact in both types and would not show the narrowing, but 0.1 does: the float nearest to
// it is about 0.10000000149, so a y_weight kept as a double would differ from 0.1f.
TEST(MakeQuarnConfig, YWeightIsNarrowedToFloat) {
  TessalConfig c;
  c.y_weight = 0.1;
  EXPECT_EQ(TessalRegressor(c).make_quarn_config(0).y_weight, 0.1f);
}

// 2147483647 + 1 must come out as -2147483648. Signed overflow is undefined in C++, so this result
// can be relied on only when the sum is formed in unsigned or wider arithmetic.
TEST(MakeQuarnConfig, SeedAdditionWrapsIn32Bits) {
  TessalConfig c;
  c.random_state = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(TessalRegressor(c).make_quarn_config(1).random_state, std::numeric_limits<std::int32_t>::min());
}

// One row of the sizing table: two overrides, then the three values expected from them. The rows
// are filled by position, so moving a member changes what the numbers mean.
struct SizingCase {
  std::int32_t min_samples_leaf;
  std::int32_t n_partitions;
  std::int32_t expect_min_leaf;
  std::int32_t expect_n_partitions;
  bool expect_auto_tune;
};

class MakeQuarnConfigSizing : public ::testing::TestWithParam<SizingCase> {};

// The two overrides act independently on the sizes, but auto_tune depends on the partition budget
// alone: {10, -1} gives leaf 10, 50 partitions and auto-tune on, while {-1, 8} gives leaf 20, 8
// partitions and auto-tune off.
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

// 20 and 50 are the QUARNConfig defaults written out, so a change of those defaults has to be
// repeated here. Cases are named by zero-based index, and a row inserted in the middle renames
// those after it.
INSTANTIATE_TEST_SUITE_P(Table, MakeQuarnConfigSizing,
                         ::testing::Values(SizingCase{-1, -1, 20, 50, true},   // defaults
                                           SizingCase{10, -1, 10, 50, true},   // leaf size alone keeps auto-tune
                                           SizingCase{0, 0, 20, 50, true},     // zero is not an override
                                           SizingCase{-1, 8, 20, 8, false},    // a budget switches auto-tune off
                                           SizingCase{10, 8, 10, 8, false}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct VariantCase {
  std::string quarn_model;
  std::int32_t target_mode;
  std::int32_t whitening_mode;
  std::int32_t split_criterion;
};

class MakeQuarnConfigVariant : public ::testing::TestWithParam<VariantCase> {};

// An unrecognised model name does not throw but yields the modes of "quarn". The seed and
// auto_tune are checked too, because choosing a variant must leave them as they were.
TEST_P(MakeQuarnConfigVariant, SetsTheThreeModes) {
  const VariantCase& v = GetParam();
  TessalConfig c;
  c.quarn_model = v.quarn_model;
  const quarn::QUARNConfig q = TessalRegressor(c).make_quarn_config(0);
  EXPECT_EQ(q.target_mode, v.target_mode);
  EXPECT_EQ(q.whitening_mode, v.whitening_mode);
  EXPECT_EQ(q.split_criterion, v.split_criterion);
  EXPECT_EQ(q.random_state, 42);
  EXPECT_TRUE(q.auto_tune);
}

// The names come from the index because GoogleTest does not accept an empty string or a space in a
// test name, and the model strings contain both.
INSTANTIATE_TEST_SUITE_P(Table, MakeQuarnConfigVariant,
                         ::testing::Values(VariantCase{"quarn", 0, 0, 0}, VariantCase{"kelm", 0, 1, 1},
                                           VariantCase{"pyramid_kelm", 1, 1, 1}, VariantCase{"fast_quarn", 2, 0, 0},
                                           VariantCase{"fast_kelm", 2, 1, 1},
                                           // whole-string, case-sensitive: anything else is "quarn"
                                           VariantCase{"KELM", 0, 0, 0}, VariantCase{"", 0, 0, 0},
                                           VariantCase{"kelm ", 0, 0, 0}, VariantCase{"ridge", 0, 0, 0}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// ---- The settings table ----------------------------------------------------------------------

/// Names and member addresses of a record's table entries, in table order.
template <class Record, class VisitFields>
void table_entries(VisitFields visit_fields, Record& record, std::vector<std::string>& names,
                   std::vector<const void*>& addresses) {
  // The visitor is generic because the type of `field.member` varies with the field. Addresses are
  // stored as `const void*` so that fields of different types fit in one vector; they point into
  // `record` and are valid only while it lives.
  visit_fields([&](const auto& field) {
    names.emplace_back(field.name);
    addresses.push_back(&(record.*field.member));
  });
}

// Every field once, under its own name: an entry naming another entry's member (a copy-paste
// slip) would drop a field from every file and dict without a compile error.
TEST(SettingsTable, ListsEveryFieldOnceInDeclarationOrder) {
  TessalConfig config;
  std::vector<std::string> names;
  std::vector<const void*> addresses;
  table_entries([](auto&& v) { tessal::visit_config_fields(v); }, config, names, addresses);
  const std::vector<std::string> config_names = {
      "n_rounds", "learning_rate", "y_weight", "quarn_min_samples_leaf", "quarn_n_partitions",
      "base_learner", "alpha", "min_samples_partition", "partition_inner_rounds", "quarn_inner_rounds",
      "refit_interval", "quarn_model", "use_coop_weights", "use_t_feature", "random_state"};
  // This pins the names and their order, and the address check below pins the member behind each
  // name. The comparison is strict, so two entries sharing a member fail on equal addresses.
  EXPECT_EQ(names, config_names);
  // Declaration order is memory order: the addresses ascend.
  for (std::size_t k = 1; k < addresses.size(); ++k) EXPECT_LT(addresses[k - 1], addresses[k]) << names[k];

  tessal::FitOptions options;
  // table_entries appends, so both vectors are emptied first; otherwise the config's entries would
  // stay in front and its addresses would be compared with those of another object.
  names.clear();
  addresses.clear();
  table_entries([](auto&& v) { tessal::visit_option_fields(v); }, options, names, addresses);
  const std::vector<std::string> option_names = {
      "partition_target", "n_bins", "honour_min_leaf", "auto_n_partitions", "auto_min_samples_leaf",
      "partition_sharing", "multinomial_step", "local_features", "feature_rule", "path_features", "alpha_scale"};
  EXPECT_EQ(names, option_names);
  for (std::size_t k = 1; k < addresses.size(); ++k) EXPECT_LT(addresses[k - 1], addresses[k]) << names[k];
}

TEST(SettingsTable, BoundedFieldsAcceptWhatAFitAccepts) {
  std::vector<std::pair<std::string, bool (*)(std::int32_t)>> bounded;
  tessal::visit_option_fields([&](const auto& field) {
    // The test is made at compile time, so for fields of other types the body is discarded and
    // their `accepts` need not exist or have this signature.
    if constexpr (std::is_same_v<std::decay_t<decltype(field.member)>, std::int32_t tessal::FitOptions::*>) {
      // A null `accepts` marks an integer field with no check of its own.
      if (field.accepts != nullptr) bounded.emplace_back(field.name, field.accepts);
    }
  });
  // Fatal on a mismatch, because both entries are indexed below. They arrive in table order,
  // n_bins before local_features.
  ASSERT_EQ(bounded.size(), 2u);
  const auto n_bins = bounded[0].second;
  EXPECT_EQ(bounded[0].first, "n_bins");
  // Zero is accepted although 1 is not, so the accepted values are not one continuous range; 256
  // is the last one accepted.
  for (const int n : {0, 2, 32, 256}) EXPECT_TRUE(n_bins(n)) << n;
  for (const int n : {-1, 1, 257}) EXPECT_FALSE(n_bins(n)) << n;
  const auto local_features = bounded[1].second;
  EXPECT_EQ(bounded[1].first, "local_features");
  // The automatic marker is itself the lowest accepted value, and the value just below it is
  // refused.
  for (const int k : {tessal::kAutoLocalFeatures, 0, 1, 1000}) EXPECT_TRUE(local_features(k)) << k;
  EXPECT_FALSE(local_features(tessal::kAutoLocalFeatures - 1));
}

/// Every value of an enum's table: its code, name and parse round trip, codes consecutive from
/// `first` (as files store them and readers check them), names unique.
template <class Enum>
void expect_complete_table(std::int64_t first, const std::vector<std::string>& expected) {
  const auto& names = tessal::EnumTable<Enum>::names;
  // Fatal, since the loop indexes `expected` by the table's size.
  ASSERT_EQ(names.size(), expected.size());
  std::set<std::string> seen;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const Enum value = names[k].value;
    // With first = 1, as for ModelKind, the entry at k = 2 must have code 3 and the name
    // "softmax_classifier".
    EXPECT_EQ(static_cast<std::int64_t>(value), first + static_cast<std::int64_t>(k));
    EXPECT_EQ(std::string(tessal::enum_name(value)), expected[k]);
    EXPECT_EQ(tessal::parse_enum<Enum>(expected[k]), value);
    EXPECT_EQ(tessal::enum_from_code<Enum>(first + static_cast<std::int64_t>(k)), value);
    seen.insert(expected[k]);
  }
  // The set drops repeats, so a duplicated name leaves it smaller than the table.
  EXPECT_EQ(seen.size(), names.size());
  // The codes just outside the table, 0 and 4 for ModelKind, must give an empty result and not an
  // exception.
  EXPECT_FALSE(tessal::enum_from_code<Enum>(first - 1));
  EXPECT_FALSE(tessal::enum_from_code<Enum>(first + static_cast<std::int64_t>(names.size())));
}

// Codes follow the position in each list, so inserting or reordering values would change the
// meaning of codes already stored in files. ModelKind starts at 1, which makes 0 an invalid kind.
TEST(SettingsTable, EveryEnumValueHasOneNameAndCode) {
  expect_complete_table<tessal::PartitionTarget>(0, {"deviation", "residual"});
  expect_complete_table<tessal::PartitionSharing>(0, {"per_class", "shared"});
  expect_complete_table<tessal::FeatureRule>(0, {"correlation", "forward"});
  expect_complete_table<tessal::AlphaScale>(0, {"raw", "standardised", "relative"});
  expect_complete_table<tessal::ModelKind>(1, {"regressor", "classifier", "softmax_classifier"});
}

// Matching is case-sensitive. The message names the setting, quotes the choices with "or" before
// the last, and ends with the refused text, even when that is empty.
TEST(SettingsTable, AnUnknownNameIsRefusedWithEveryChoice) {
  try {
    tessal::parse_enum<tessal::AlphaScale>("Raw");
    // Reached only if parse_enum returns; FAIL then leaves the test at once.
    FAIL() << "a name of another case was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "alpha_scale must be 'raw', 'standardised' or 'relative', got 'Raw'");
  }
  try {
    tessal::parse_enum<tessal::PartitionSharing>("");
    FAIL() << "an empty name was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "partition_sharing must be 'per_class' or 'shared', got ''");
  }
  // FeatureRule has codes 0 and 1, so 7 has no table entry. enum_name throws for it, whereas
  // enum_from_code reports an unknown code through its result.
  EXPECT_THROW(tessal::enum_name(static_cast<tessal::FeatureRule>(7)), std::invalid_argument);
}

}  // namespace
