// Boosted fits with a categorical column, and their model files: the fit depends on the levels as
// labels, not on their codes (relabelled levels give the same model, bit for bit); no local model
// reads the column's codes, only the indicator columns of its levels, which every path of the local
// fits reads alike; the fit refuses what is no categorical column; a model file of version 5 keeps
// the column, its labels, every level set and the indicators, and its reader refuses what no fit
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/loss.hpp"
#include "boosted/trainer.hpp"
#include "persistence/model_io.hpp"
#include "boosted_test_data.hpp"

namespace {

using tessal::FittedModel;
using tessal::ModelIO;
using tessal::Trainer;
using tessal::TrainerSettings;

constexpr int kLevels = 25;     ///< levels of the categorical column
constexpr int kCategorical = 1;  ///< the categorical column

/// The level of row i before any relabelling.
int level_of(Eigen::Index i) { return static_cast<int>((i * 7 + i / 5) % kLevels); }

/// 1,200 rows of three numeric columns and, at column 1, the level codes of 25 levels (every 19th
/// missing) through `code` (level -> code); the target adds to the numeric one an effect per
/// level that no order of the codes follows.
struct CategoricalData {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;

  CategoricalData(const std::vector<int>& code, const std::string& loss) {
    const int n = 1200;
    const Eigen::MatrixXd numeric = tessal_test::make_features(n, 3);
    X.resize(n, 4);
    X.col(0) = numeric.col(0);
    X.col(2) = numeric.col(1);
    X.col(3) = numeric.col(2);
    Eigen::VectorXd t = tessal_test::make_target(numeric);
    for (Eigen::Index i = 0; i < n; ++i) {
      const int level = level_of(i);
      X(i, kCategorical) = i % 19 == 0 ? std::nan("") : static_cast<double>(code[static_cast<std::size_t>(level)]);
      t[i] += 1.5 * std::sin(2.3 * level);
    }
    y = t;
    if (loss == "log_loss") y = (t.array() > 0.3).cast<double>();
    if (loss == "multinomial") {
      for (Eigen::Index i = 0; i < n; ++i) y[i] = t[i] < -0.5 ? 0.0 : (t[i] < 0.8 ? 1.0 : 2.0);
    }
  }
};

/// The codes 0 .. kLevels - 1 as they are, and relabelled by a fixed permutation.
std::vector<int> identity_codes() {
  std::vector<int> code(kLevels);
  for (int l = 0; l < kLevels; ++l) code[static_cast<std::size_t>(l)] = l;
  return code;
}
std::vector<int> relabelled_codes() {
  std::vector<int> code(kLevels);
  for (int l = 0; l < kLevels; ++l) code[static_cast<std::size_t>(l)] = (l * 11 + 3) % kLevels;
  return code;
}

/// Settings of a small fit with column 1 categorical.
TrainerSettings categorical_settings() {
  TrainerSettings s;
  s.config.n_rounds = 6;
  s.config.learning_rate = 0.3;
  s.options.categorical_features = {kCategorical};
  return s;
}

/// A fit setting and the loss it is fitted with.
struct FitCase {
  std::string name;
  std::string loss;
  void (*change)(TrainerSettings&);
};

std::ostream& operator<<(std::ostream& os, const FitCase& c) { return os << c.name; }

class CategoricalFit : public ::testing::TestWithParam<FitCase> {};

/// The fit of `c`, with `indicators` indicator columns of the categorical column's levels.
std::shared_ptr<const FittedModel> fit(const FitCase& c, const CategoricalData& data, std::int32_t indicators = 0) {
  TrainerSettings settings = categorical_settings();
  settings.options.categorical_indicators = indicators;
  c.change(settings);
  const std::unique_ptr<tessal::Loss> loss = tessal::make_loss(c.loss, 3);
  return Trainer(settings, *loss).fit(data.X, data.y);
}

// A level code names a level and nothing more: the fit on relabelled codes is the same model, so
// neither the trees, nor the local models, nor the t feature and coop weights read the codes as
// numbers.
TEST_P(CategoricalFit, RelabelledLevelsGiveTheSameModel) {
  const FitCase& c = GetParam();
  const CategoricalData data(identity_codes(), c.loss);
  const CategoricalData relabelled(relabelled_codes(), c.loss);
  const auto model = fit(c, data);
  const auto other = fit(c, relabelled);
  EXPECT_EQ(model->predict_raw(data.X), other->predict_raw(relabelled.X));
  int n_categorical = 0;
  for (const tessal::Stage& stage : model->stages()) {
    for (const auto& tree : stage.trees) {
      for (const quarn::TreeNode& node : tree->nodes) n_categorical += node.categorical_split ? 1 : 0;
    }
  }
  EXPECT_GT(n_categorical, 0) << "the trees split the categorical column";
}

// No local model reads the categorical column: every model lists the columns it reads, without it.
TEST_P(CategoricalFit, NoLocalModelReadsTheCategoricalColumn) {
  const FitCase& c = GetParam();
  const auto model = fit(c, CategoricalData(identity_codes(), c.loss));
  for (int round = 0; round < model->n_rounds(); ++round) {
    for (int track = 0; track < model->n_tracks(); ++track) {
      for (const tessal::PartitionCoeffs& p : model->stage_coeffs(round, track)) {
        ASSERT_FALSE(p.features.empty()) << "a model of every column";
        EXPECT_FALSE(std::binary_search(p.features.begin(), p.features.end(), kCategorical));
        EXPECT_EQ(p.coef[kCategorical], 0.0);
      }
    }
  }
  const Eigen::MatrixXd slopes = model->local_slopes(CategoricalData(identity_codes(), c.loss).X);
  EXPECT_TRUE((slopes.col(kCategorical).array() == 0.0).all());
}

/// The fit settings every categorical fit is tried with.
const std::vector<FitCase> kFitCases = {
    FitCase{"every_column", "squared_error", [](TrainerSettings&) {}},
    FitCase{"t_feature_and_coop_weights", "squared_error",
            [](TrainerSettings& s) {
              s.config.use_t_feature = true;
              s.config.use_coop_weights = true;
            }},
    FitCase{"forward_rule_with_path_seeds", "squared_error",
            [](TrainerSettings& s) {
              s.options.local_features = 2;
              s.options.feature_rule = tessal::FeatureRule::Forward;
              s.options.path_features = true;
            }},
    FitCase{"one_correlated_column", "squared_error", [](TrainerSettings& s) { s.options.local_features = 1; }},
    FitCase{"reference_search_and_solve", "squared_error",
            [](TrainerSettings& s) {
              s.split_search = quarn::SplitSearch::Rows;
              s.local_fit = tessal::LocalFit::Gathered;
            }},
    FitCase{"histogram_search", "squared_error",
            [](TrainerSettings& s) { s.split_search = quarn::SplitSearch::Histograms; }},
    FitCase{"residual_target_inner_trees", "squared_error",
            [](TrainerSettings& s) {
              s.options.partition_target = tessal::PartitionTarget::Residual;
              s.config.quarn_inner_rounds = 2;
            }},
    FitCase{"subsample", "squared_error", [](TrainerSettings& s) { s.subsample = 0.7; }},
    FitCase{"log_loss", "log_loss", [](TrainerSettings&) {}},
    FitCase{"multinomial_shared_tree", "multinomial",
            [](TrainerSettings& s) { s.options.partition_sharing = tessal::PartitionSharing::Shared; }}};

/// A case's name as its test's.
std::string case_name(const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Settings, CategoricalFit, ::testing::ValuesIn(kFitCases), case_name);

// A categorical column has no slope, so its attribution is 0 whatever centre it is given (a
// level code is no amount to centre); the other columns' attributions are those of their slopes.
TEST(CategoricalAttribution, IsZeroForTheCategoricalColumnWhateverItsCentre) {
  const CategoricalData data(identity_codes(), "squared_error");
  tessal::SquaredError loss;
  Eigen::VectorXd centre = data.X.colwise().mean();
  centre[kCategorical] = std::nan("");
  tessal::TrainingInputs inputs;
  inputs.attribution_centre = &centre;
  const auto model = Trainer(categorical_settings(), loss).fit(data.X, data.y, inputs);
  const Eigen::VectorXd& attribution = model->attribution();
  ASSERT_EQ(attribution.size(), 4);
  EXPECT_EQ(attribution[kCategorical], 0.0);
  EXPECT_TRUE(attribution.allFinite());
  EXPECT_GT(attribution[0], 0.0);
}

/// A categorical setting or column a fit refuses, and the error's text.
struct RefusedFit {
  std::string name;
  std::vector<std::int32_t> categorical;
  double value;  ///< written to X(4, 1) (NaN: X as it is)
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const RefusedFit& c) { return os << c.name; }

class CategoricalRefusal : public ::testing::TestWithParam<RefusedFit> {};

TEST_P(CategoricalRefusal, IsNamedBeforeAnyWork) {
  const RefusedFit& c = GetParam();
  CategoricalData data(identity_codes(), "squared_error");
  if (!std::isnan(c.value)) data.X(4, kCategorical) = c.value;
  TrainerSettings settings = categorical_settings();
  settings.options.categorical_features = c.categorical;
  tessal::SquaredError loss;
  try {
    Trainer(settings, loss).fit(data.X, data.y);
    FAIL() << "the fit was not refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CategoricalRefusal,
    ::testing::Values(
        RefusedFit{"column_beyond_the_width", {1, 4}, std::nan(""),
                   "categorical_features holds column 4, outside [0, 4) (the columns of X)"},
        RefusedFit{"negative_column", {-1}, std::nan(""),
                   "categorical_features holds column -1, outside [0, 4) (the columns of X)"},
        RefusedFit{"not_ascending", {2, 1}, std::nan(""),
                   "categorical_features must list distinct columns in ascending order, got 1 after 2"},
        RefusedFit{"twice", {1, 1}, std::nan(""),
                   "categorical_features must list distinct columns in ascending order, got 1 after 1"},
        RefusedFit{"fraction", {1}, 2.5, "categorical column 1 holds 2.5, which is not a level code (a non-negative integer)"},
        RefusedFit{"negative_level", {1}, -1.0,
                   "categorical column 1 holds -1, which is not a level code (a non-negative integer)"}),
    [](const ::testing::TestParamInfo<RefusedFit>& info) { return info.param.name; });

/// A table of two categorical columns alone, their levels relabelled by `code`, and its target.
struct CategoricalOnly {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;

  explicit CategoricalOnly(const std::vector<int>& code) : X(900, 2), y(900) {
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      const int a = level_of(i);
      const int b = static_cast<int>((i * 3) % 7);
      X(i, 0) = static_cast<double>(code[static_cast<std::size_t>(a)]);
      X(i, 1) = i % 23 == 0 ? std::nan("") : static_cast<double>(b);
      y[i] = std::sin(2.3 * a) + 0.4 * b + 0.1 * std::cos(0.37 * static_cast<double>(i));
    }
  }
};

// With every feature categorical (and no t feature) a local model reads no column: each is its
// partition's weighted mean of the residuals, which the first round's scores show.
class CategoricalOnlyFit : public ::testing::TestWithParam<tessal::LocalFit> {};

TEST_P(CategoricalOnlyFit, LocalModelsAreThePartitionMeans) {
  const CategoricalOnly data(identity_codes());
  TrainerSettings settings;
  settings.local_fit = GetParam();
  settings.config.n_rounds = 4;
  settings.config.learning_rate = 0.5;
  settings.config.min_samples_partition = 1;
  settings.options.categorical_features = {0, 1};
  tessal::SquaredError loss;
  const auto model = Trainer(settings, loss).fit(data.X, data.y);
  const CategoricalOnly relabelled(relabelled_codes());
  EXPECT_EQ(Trainer(settings, loss).fit(relabelled.X, relabelled.y)->predict_raw(relabelled.X),
            model->predict_raw(data.X));

  // Round 0: residuals y - F0, partition p's model their mean over its rows.
  const Eigen::VectorXi ids = model->apply_stage(0, 0, data.X);
  const Eigen::VectorXd r = data.y.array() - model->init_score();
  std::map<int, std::pair<double, int>> sums;
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    sums[ids[i]].first += r[i];
    ++sums[ids[i]].second;
  }
  const Eigen::MatrixXd first = model->add_round_scores(
      data.X, 0, 1, Eigen::MatrixXd::Constant(data.X.rows(), 1, model->init_score()));
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    const auto& [sum, count] = sums[ids[i]];
    EXPECT_NEAR(first(i, 0) - model->init_score(), 0.5 * sum / count, 1e-12) << "row " << i;
  }
  for (const tessal::PartitionCoeffs& p : model->stage_coeffs(0)) {
    EXPECT_EQ(p.coef, std::vector<double>(2, 0.0));
  }
  // The file keeps the models of no column.
  const ModelIO::Loaded loaded = ModelIO::load(ModelIO::dump(*model));
  EXPECT_EQ(loaded.model->predict_raw(data.X), model->predict_raw(data.X));
}

INSTANTIATE_TEST_SUITE_P(Solves, CategoricalOnlyFit, ::testing::Values(tessal::LocalFit::Moments, tessal::LocalFit::Gathered),
                         [](const ::testing::TestParamInfo<tessal::LocalFit>& info) {
                           return info.param == tessal::LocalFit::Moments ? "moments" : "gathered";
                         });

/// A fitted regressor with a categorical column and labels for its levels.
std::shared_ptr<FittedModel> labelled_model(const CategoricalData& data) {
  tessal::SquaredError loss;
  auto model = std::const_pointer_cast<FittedModel>(Trainer(categorical_settings(), loss).fit(data.X, data.y));
  std::vector<std::string> labels;
  for (int l = 0; l < kLevels; ++l) labels.push_back("level " + std::to_string(l));
  model->set_category_labels({tessal::CategoryLabels{kCategorical, "str", labels}});
  return model;
}

TEST(CategoricalModelFile, RoundTripKeepsTheColumnsLabelsAndLevelSets) {
  const CategoricalData data(identity_codes(), "squared_error");
  const auto model = labelled_model(data);
  const std::string blob = ModelIO::dump(*model);
  EXPECT_EQ(ModelIO::peek_version(blob), ModelIO::kVersionCategorical);
  const ModelIO::Loaded loaded = ModelIO::load(blob);
  ASSERT_NE(loaded.model, nullptr);
  EXPECT_EQ(loaded.model->categorical_features(), std::vector<std::int32_t>{kCategorical});
  EXPECT_EQ(loaded.model->category_labels(), model->category_labels());
  EXPECT_EQ(loaded.model->predict_raw(data.X), model->predict_raw(data.X));
  for (std::size_t s = 0; s < model->stages().size(); ++s) {
    EXPECT_TRUE(loaded.model->stages()[s].trees.front()->same_as(*model->stages()[s].trees.front())) << "stage " << s;
  }
  EXPECT_EQ(ModelIO::dump(*loaded.model), blob) << "canonical";
  // Levels never seen in training, and values that are no level code, take the missing side as
  // a missing entry does.
  Eigen::MatrixXd unseen = data.X.topRows(40);
  Eigen::MatrixXd missing = unseen;
  for (Eigen::Index i = 0; i < unseen.rows(); ++i) {
    unseen(i, kCategorical) = i % 2 == 0 ? 1000.0 + static_cast<double>(i) : -2.5;
    missing(i, kCategorical) = std::nan("");
  }
  EXPECT_EQ(loaded.model->predict_raw(unseen), model->predict_raw(missing));
}

TEST(CategoricalModelFile, LabelsOnlyForCategoricalColumns) {
  const CategoricalData data(identity_codes(), "squared_error");
  auto model = labelled_model(data);
  const auto labels = model->category_labels();
  EXPECT_THROW(model->set_category_labels({tessal::CategoryLabels{0, "str", {"a"}}}), std::invalid_argument);
  EXPECT_EQ(model->category_labels(), labels) << "a refused call changes nothing";
}

/// A change to a fitted model's header or stages that no fit makes, and the reader's error for it.
struct CorruptCase {
  std::string name;
  void (*change)(FittedModel::Header&, std::vector<tessal::Stage>&);
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const CorruptCase& c) { return os << c.name; }

class CategoricalFileRefusal : public ::testing::TestWithParam<CorruptCase> {};

/// The first categorical split of the stages' main trees, in a copy of its tree that the stage
/// then holds, so that a case may change it.
quarn::TreeNode& categorical_node(std::vector<tessal::Stage>& stages) {
  for (tessal::Stage& stage : stages) {
    auto tree = std::make_shared<quarn::TreePredictor>(*stage.trees.front());
    for (quarn::TreeNode& node : tree->nodes) {
      if (!node.categorical_split) continue;
      stage.trees.front() = tree;
      return node;
    }
  }
  throw std::logic_error("no categorical split");
}

TEST_P(CategoricalFileRefusal, IsRefusedWithTheHousesError) {
  const CorruptCase& c = GetParam();
  const CategoricalData data(identity_codes(), "squared_error");
  const auto model = labelled_model(data);
  FittedModel::Header header = model->header();
  std::vector<tessal::Stage> stages = model->stages();
  c.change(header, stages);
  FittedModel changed(header);
  for (tessal::Stage& stage : stages) changed.add_round({stage});
  const std::string blob = ModelIO::dump(changed);
  try {
    ModelIO::load(blob);
    FAIL() << "the file was read";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("invalid tessal model: ", 0), 0u) << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CategoricalFileRefusal,
    ::testing::Values(
        CorruptCase{"level_split_on_a_numeric_column",
                    [](FittedModel::Header&, std::vector<tessal::Stage>& stages) {
                      quarn::TreeNode& node = categorical_node(stages);
                      node.feature = 0;
                    },
                    "splits column 0 by levels, but it is not categorical"},
        CorruptCase{"threshold_split_on_the_categorical_column",
                    [](FittedModel::Header&, std::vector<tessal::Stage>& stages) {
                      categorical_node(stages).categorical_split = false;
                    },
                    "splits categorical column 1 by a threshold"},
        CorruptCase{"level_sent_both_ways",
                    [](FittedModel::Header&, std::vector<tessal::Stage>& stages) {
                      quarn::TreeNode& node = categorical_node(stages);
                      node.right_levels.resize(std::max(node.right_levels.size(), node.left_levels.size()));
                      node.right_levels[0] |= node.left_levels[0];
                    },
                    "sends a level both ways"},
        CorruptCase{"labels_for_a_numeric_column",
                    [](FittedModel::Header& h, std::vector<tessal::Stage>&) { h.category_labels[0].feature = 2; },
                    "category labels for column 2, which is not categorical"},
        CorruptCase{"labels_twice",
                    [](FittedModel::Header& h, std::vector<tessal::Stage>&) {
                      h.category_labels.push_back(h.category_labels[0]);
                    },
                    "category labels for column 1 out of order or given twice"},
        CorruptCase{"labels_of_no_known_kind",
                    [](FittedModel::Header& h, std::vector<tessal::Stage>&) { h.category_labels[0].kind = "complex"; },
                    "category labels of kind 'complex'"},
        CorruptCase{"categorical_column_beyond_the_width",
                    [](FittedModel::Header& h, std::vector<tessal::Stage>&) {
                      h.options.categorical_features.push_back(9);
                    },
                    "categorical feature 9 of a model of 4 features"}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

}  // namespace

namespace {

class IndicatorFit : public ::testing::TestWithParam<FitCase> {};

/// The fit of `c` with three indicator columns of the categorical column's levels.
std::shared_ptr<const FittedModel> indicator_fit(const FitCase& c, const CategoricalData& data) { return fit(c, data, 3); }

// The indicators are design columns after the features (before the t feature) that every path of
// the local fits reads as the features: models of every column read them, chosen columns may, no
// model reads the categorical codes and no tree splits an indicator; the file keeps them.
TEST_P(IndicatorFit, LocalModelsReadTheIndicatorsAndTheFileKeepsThem) {
  const FitCase& c = GetParam();
  const CategoricalData data(identity_codes(), c.loss);
  const auto model = indicator_fit(c, data);
  const std::vector<tessal::LevelIndicator>& indicators = model->header().design.indicators;
  ASSERT_EQ(indicators.size(), 3u);
  for (const tessal::LevelIndicator& e : indicators) EXPECT_EQ(e.feature, kCategorical);
  EXPECT_EQ(model->n_design(), 4 + 3 + (model->config().use_t_feature ? 1 : 0));
  const bool every = model->header().options.local_features == 0;
  int read_indicator = 0;
  for (int round = 0; round < model->n_rounds(); ++round) {
    for (int track = 0; track < model->n_tracks(); ++track) {
      for (const tessal::PartitionCoeffs& p : model->stage_coeffs(round, track)) {
        EXPECT_FALSE(std::binary_search(p.features.begin(), p.features.end(), kCategorical));
        EXPECT_EQ(static_cast<Eigen::Index>(p.coef.size()), model->n_design());
        const auto first = std::lower_bound(p.features.begin(), p.features.end(), 4);
        const auto n_read = std::count_if(first, p.features.end(), [](std::int32_t j) { return j < 7; });
        if (every) {
          EXPECT_EQ(n_read, 3);
        }
        read_indicator += n_read > 0 ? 1 : 0;
      }
      for (const auto& tree : model->stage(round, track).trees) {
        for (const quarn::TreeNode& node : tree->nodes) EXPECT_TRUE(node.is_leaf || node.feature < 4);
      }
    }
  }
  // The correlation rule ranks the indicators with the features and takes one where it leads
  // (greedy forward selection on this table happens to take none).
  if (every || model->header().options.feature_rule == tessal::FeatureRule::Correlation) {
    EXPECT_GT(read_indicator, 0);
  }
  const std::string blob = ModelIO::dump(*model);
  const ModelIO::Loaded loaded = ModelIO::load(blob);
  EXPECT_TRUE(tessal::same_design(loaded.model->header().design, model->header().design));
  EXPECT_EQ(loaded.model->predict_raw(data.X), model->predict_raw(data.X));
  EXPECT_EQ(ModelIO::dump(*loaded.model), blob) << "canonical";
}

// The reference solve of the gathered rows and the moments' solve fit the same models.
TEST(IndicatorFit, GatheredRowsAndMomentsAgree) {
  const CategoricalData data(identity_codes(), "squared_error");
  const FitCase moments{"moments", "squared_error", [](TrainerSettings&) {}};
  const FitCase gathered{"gathered", "squared_error",
                         [](TrainerSettings& s) { s.local_fit = tessal::LocalFit::Gathered; }};
  const Eigen::MatrixXd a = indicator_fit(moments, data)->predict_raw(data.X);
  const Eigen::MatrixXd b = indicator_fit(gathered, data)->predict_raw(data.X);
  EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Settings, IndicatorFit, ::testing::ValuesIn(kFitCases), case_name);

}  // namespace
