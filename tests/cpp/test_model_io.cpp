// Tests of the model format: exact round trips of every model shape (one or K score tracks, with
// or without training ids), files of the earlier versions (written by a test-only writer) loading
// as the models they were written from, the CRC-32 against its published check value, and the
// reader's refusal of truncated, corrupted, foreign and newer-version bytes.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boosted/loss.hpp"
#include "boosted/trainer.hpp"
#include "legacy_model_writer.hpp"
#include "persistence/model_io.hpp"

namespace {

using tessal::FittedModel;
using tessal::ModelIO;
using tessal::TessalClassifier;
using tessal::TessalConfig;
using tessal::TessalRegressor;

constexpr std::size_t kHeader = 24;
constexpr std::size_t kTrailer = 4;

/// Smooth target with an interaction, so that partitions and local models are non-trivial.
void make_data(int n, int d, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
  X.resize(n, d);
  y.resize(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) X(i, j) = std::sin(0.37 * (i + 1) * (j + 1)) + 0.01 * ((i * 7 + j * 3) % 11);
    y[i] = X(i, 0) * X(i, 1) + 0.5 * X(i, 2);
  }
}

/// Every optional part of a stage in use: inner partitioners, coop weights and the t feature.
TessalConfig rich_config() {
  TessalConfig c;
  c.n_rounds = 3;
  c.quarn_inner_rounds = 2;
  c.use_coop_weights = true;
  c.use_t_feature = true;
  c.quarn_n_partitions = 4;
  c.quarn_min_samples_leaf = 8;
  return c;
}

void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>((v >> (8 * k)) & 0xFFu);
}

/// A blob with `payload` between an intact header and a freshly computed length and CRC, so that
/// the payload parser, not the envelope, has to catch whatever is wrong with it.
std::string rewrap(const std::string& blob, const std::string& payload) {
  std::string out = blob.substr(0, kHeader) + payload;
  const std::uint64_t len = payload.size();
  for (int k = 0; k < 8; ++k) out[16 + k] = static_cast<char>((len >> (8 * k)) & 0xFFu);
  const std::uint32_t crc = ModelIO::crc32(out);
  out.append(4, '\0');
  put_le32(out, out.size() - 4, crc);
  return out;
}

std::string payload_of(const std::string& blob) { return blob.substr(kHeader, blob.size() - kHeader - kTrailer); }

void expect_same_model(const TessalRegressor& a, const TessalRegressor& b, const Eigen::MatrixXd& X) {
  ASSERT_EQ(a.n_stages(), b.n_stages());
  EXPECT_EQ(a.is_fitted(), b.is_fitted());
  EXPECT_EQ(a.init_score(), b.init_score());
  const Eigen::VectorXd pa = a.predict(X);
  const Eigen::VectorXd pb = b.predict(X);
  for (Eigen::Index i = 0; i < X.rows(); ++i) EXPECT_EQ(pa[i], pb[i]) << "row " << i;
  for (int k = 0; k < a.n_stages(); ++k) {
    EXPECT_EQ(a.get_stage_partition_ids(k), b.get_stage_partition_ids(k));
    EXPECT_EQ(a.apply_stage(k, X), b.apply_stage(k, X));
    const auto ca = a.get_stage_coeffs(k);
    const auto cb = b.get_stage_coeffs(k);
    ASSERT_EQ(ca.size(), cb.size());
    for (std::size_t p = 0; p < ca.size(); ++p) {
      EXPECT_EQ(ca[p].partition_id, cb[p].partition_id);
      EXPECT_EQ(ca[p].coef, cb[p].coef);
      EXPECT_EQ(ca[p].intercept, cb[p].intercept);
      EXPECT_EQ(ca[p].fallback, cb[p].fallback);
      EXPECT_EQ(ca[p].n_samples, cb[p].n_samples);
    }
  }
}

class ModelIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_data(120, 3, X_, y_);
    model_ = TessalRegressor(rich_config());
    model_.fit(X_, y_);
    blob_ = ModelIO::dump(model_);
  }
  Eigen::MatrixXd X_;
  Eigen::VectorXd y_;
  TessalRegressor model_;
  std::string blob_;
};

TEST(ModelIOCrc, MatchesPublishedCheckValue) {
  // The CRC-32/ISO-HDLC catalogue check value of "123456789".
  EXPECT_EQ(ModelIO::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(ModelIO::crc32(""), 0u);
}

TEST_F(ModelIOTest, RoundTripPredictsAndInspectsIdentically) {
  const TessalRegressor loaded = ModelIO::load_regressor(blob_);
  expect_same_model(model_, loaded, X_);
  Eigen::MatrixXd X_new;
  Eigen::VectorXd y_new;
  make_data(37, 3, X_new, y_new);
  X_new.array() += 0.3;
  expect_same_model(model_, loaded, X_new);
  // The encoding is canonical: writing the loaded model reproduces the bytes.
  EXPECT_EQ(ModelIO::dump(loaded), blob_);
}

TEST(ModelIOWideIds, MoreThan256PartitionsRoundTripAndInspectExactly) {
  // Trees with more than 256 leaves keep their training ids in 16 bits, in memory and in the file;
  // a reused main partitioner (refit_interval) shares its tree between rounds. More rows than one
  // prediction block, so block boundaries are crossed.
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(5000, 4, X, y);
  TessalConfig c;
  c.n_rounds = 4;
  c.quarn_n_partitions = 700;
  c.quarn_min_samples_leaf = 2;
  c.quarn_inner_rounds = 2;
  c.refit_interval = 2;
  c.min_samples_partition = 5;
  TessalRegressor model(c);
  model.fit(X, y);
  const std::string blob = ModelIO::dump(model);
  const TessalRegressor loaded = ModelIO::load_regressor(blob);
  expect_same_model(model, loaded, X);
  EXPECT_EQ(ModelIO::dump(loaded), blob);

  int n_wide = 0;
  for (int k = 0; k < model.n_stages(); ++k) {
    for (std::size_t p = 0; p < model.model()->stage(k).trees.size(); ++p) {
      const quarn::PartitionIds& fitted = model.model()->stage(k).training_ids[p];
      EXPECT_TRUE(fitted == loaded.model()->stage(k).training_ids[p]);
      n_wide += fitted.width_bytes() > 1 ? 1 : 0;
    }
    // The stored training ids are the routing of the training rows.
    EXPECT_EQ(model.get_stage_partition_ids(k), model.apply_stage(k, X)) << "stage " << k;
  }
  EXPECT_GT(n_wide, 0);

  // Local slopes of the loaded model, block by block; the oracle routes every row anew.
  Eigen::MatrixXd slopes = Eigen::MatrixXd::Zero(X.rows(), X.cols());
  for (int k = 0; k < model.n_stages(); ++k) {
    const std::vector<int> ids = model.apply_stage(k, X);
    std::map<int, const TessalRegressor::PartitionCoeffs*> by_id;
    const auto coeffs = model.get_stage_coeffs(k);
    for (const auto& pc : coeffs) by_id[pc.partition_id] = &pc;
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      const auto* pc = by_id.at(ids[static_cast<std::size_t>(i)]);
      if (pc->fallback) continue;
      for (Eigen::Index j = 0; j < X.cols(); ++j) slopes(i, j) += c.learning_rate * pc->coef[j];
    }
  }
  EXPECT_TRUE((loaded.model()->local_slopes(X, 0, 2).array() == slopes.array()).all());
}

/// The same model as legacy version 1 or 2 (its training ids) or 3 (the fit settings and models of
/// every column), and as today's version with and without training ids: every form loads into a
/// model that predicts and inspects alike, with every local model reading every column.
class ModelIOVersions : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ModelIOVersions, EarlierVersionsLoadAsTheModelTheyHold) {
  const std::uint32_t version = GetParam();
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(150, 3, X, y);
  if (version == 2) {
    for (Eigen::Index i = 0; i < X.rows(); i += 7) X(i, i % 3) = std::nan("");  // missing values
  }
  TessalRegressor model(rich_config());
  model.fit(X, y);
  ASSERT_EQ(model.fitted_with_missing(), version == 2);
  const tessal::ModelMetadata meta = {{"k", "v"}};
  const std::string old = version == 3 ? tessal_test::version3_blob(*model.model(), meta)
                                       : tessal_test::legacy_blob(model.model().get(), model.config(),
                                                                  tessal::ModelKind::Regressor, version, meta);
  EXPECT_EQ(ModelIO::peek_version(old), version);
  tessal::ModelMetadata back;
  const TessalRegressor loaded = ModelIO::load_regressor(old, &back);
  EXPECT_EQ(back, meta);
  expect_same_model(model, loaded, X);
  EXPECT_EQ(loaded.fit_options().local_features, 0);
  // Rows with missing entries take the sides the fit learned (versions 2 and 3) or the larger child
  // (version 1, rebuilt from the training ids) exactly as in memory.
  Eigen::MatrixXd holes = X;
  for (Eigen::Index i = 0; i < holes.rows(); i += 3) holes(i, (i / 3) % 3) = std::nan("");
  EXPECT_EQ(loaded.predict(holes), model.predict(holes));
  // Written again, an old file becomes today's version, whose bytes are the fitted model's own.
  EXPECT_EQ(ModelIO::dump(loaded), ModelIO::dump(model));
  // Without training ids the same model remains, and says it keeps none.
  const ModelIO::Loaded lean = ModelIO::load(old, false);
  ASSERT_NE(lean.model, nullptr);
  EXPECT_FALSE(lean.model->has_training_ids());
  EXPECT_EQ(lean.model->predict_raw(holes), model.model()->predict_raw(holes));
  const std::string lean_blob = ModelIO::dump(*lean.model);
  EXPECT_LT(lean_blob.size(), ModelIO::dump(model).size());
  EXPECT_EQ(ModelIO::dump(*ModelIO::load(lean_blob).model), lean_blob);
}

INSTANTIATE_TEST_SUITE_P(Legacy, ModelIOVersions, ::testing::Values(1u, 2u, 3u));

/// A model whose local models read chosen columns (3 of 6, by forward selection with the trees'
/// path features), fitted with missing values, the t feature and a softmax's three tracks.
std::shared_ptr<const FittedModel> chosen_model(bool keep_ids) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(300, 6, X, y);
  for (Eigen::Index i = 0; i < X.rows(); i += 9) X(i, 4) = std::nan("");
  Eigen::VectorXd codes(300);
  for (Eigen::Index i = 0; i < 300; ++i) codes[i] = y[i] < -0.3 ? 0.0 : (y[i] < 0.3 ? 1.0 : 2.0);
  tessal::TrainerSettings settings;
  settings.config = rich_config();
  settings.config.quarn_min_samples_leaf = 20;
  settings.options.local_features = 3;
  settings.options.feature_rule = tessal::FeatureRule::Forward;
  settings.options.path_features = true;
  settings.options.alpha_scale = tessal::AlphaScale::Relative;
  settings.config.alpha = 0.05;
  settings.keep_training_ids = keep_ids;
  const Eigen::VectorXd centre = Eigen::VectorXd::Zero(6);
  tessal::TrainingInputs inputs;
  inputs.attribution_centre = &centre;
  return tessal::Trainer(settings, tessal::MultinomialLoss(3)).fit(X, codes, inputs);
}

// The columns every local model reads travel with it, and so do the settings that chose them:
// the loaded model predicts, inspects and writes itself as the fitted one.
TEST(ModelIOChosenColumns, RoundTripWithTheirColumnsAndSettings) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(80, 6, X, y);
  X(3, 4) = std::nan("");
  X(7, 1) = std::nan("");
  for (const bool keep_ids : {true, false}) {
    const auto model = chosen_model(keep_ids);
    int n_chosen = 0;
    for (const auto& [id, m] : model->stage(0, 1).models) n_chosen += m.chosen() ? 1 : 0;
    ASSERT_GT(n_chosen, 0);
    const std::string blob = ModelIO::dump(*model);
    EXPECT_EQ(ModelIO::peek_version(blob), ModelIO::kVersionFeatures);
    const ModelIO::Loaded loaded = ModelIO::load(blob);
    ASSERT_NE(loaded.model, nullptr);
    EXPECT_EQ(loaded.options.local_features, 3);
    EXPECT_EQ(loaded.options.feature_rule, tessal::FeatureRule::Forward);
    EXPECT_TRUE(loaded.options.path_features);
    EXPECT_EQ(loaded.options.alpha_scale, tessal::AlphaScale::Relative);
    EXPECT_EQ(loaded.model->predict_raw(X), model->predict_raw(X));
    EXPECT_EQ(loaded.model->attribution(), model->attribution());
    for (int round = 0; round < model->n_rounds(); ++round) {
      for (int k = 0; k < 3; ++k) {
        const auto a = model->stage_coeffs(round, k);
        const auto b = loaded.model->stage_coeffs(round, k);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t p = 0; p < a.size(); ++p) {
          EXPECT_EQ(b[p].coef, a[p].coef);
          EXPECT_EQ(b[p].features, a[p].features);
          EXPECT_EQ(b[p].coef.size(), 7u);  // spread over the design's 6 features and t
        }
      }
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(loaded.model->local_slopes(X, k), model->local_slopes(X, k));
    EXPECT_EQ(ModelIO::dump(*loaded.model), blob);  // canonical
  }
}

/// A local model's record as the format stores it: id, coefficients, intercept, fallback, fills,
/// columns (little-endian, written here independently of the writer).
std::string model_record(int id, const tessal::RidgeModel& m) {
  std::string out;
  const auto put = [&out](std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFFu));
  };
  const auto put_f64 = [&put](double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put(bits, 8);
  };
  put(static_cast<std::uint32_t>(id), 4);
  put(static_cast<std::uint64_t>(m.coef.size()), 4);
  for (const double c : m.coef) put_f64(c);
  put_f64(m.intercept);
  put(m.fallback ? 1 : 0, 1);
  put(static_cast<std::uint64_t>(m.fill.size()), 4);
  for (const double f : m.fill) put_f64(f);
  put(m.features.size(), 4);
  for (const std::int32_t j : m.features) put(static_cast<std::uint32_t>(j), 4);
  return out;
}

// A column list naming a column twice keeps the coefficient and fill counts consistent (one
// coefficient per entry), so only the list's own check can refuse it: the model would add that
// column's term twice, which no fit writes.
TEST(ModelIOChosenColumns, AColumnNamedTwiceIsRefused) {
  const auto model = chosen_model(false);
  const std::string blob = ModelIO::dump(*model);
  const tessal::Stage& stage = model->stage(0, 0);
  const auto chosen = std::find_if(stage.models.begin(), stage.models.end(),
                                   [](const auto& entry) { return entry.second.features.size() >= 2; });
  ASSERT_NE(chosen, stage.models.end());
  tessal::RidgeModel twice = chosen->second;
  twice.features[1] = twice.features[0];
  const std::string record = model_record(chosen->first, chosen->second);
  const std::size_t at = blob.find(record);
  ASSERT_NE(at, std::string::npos) << "the model's record is not in the file";
  ASSERT_EQ(blob.find(record, at + 1), std::string::npos) << "the model's record is not unique";
  std::string payload = payload_of(blob);
  payload.replace(at - kHeader, record.size(), model_record(chosen->first, twice));
  try {
    ModelIO::load(rewrap(blob, payload));
    FAIL() << "a model naming column " << twice.features[0] << " twice was loaded";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalid tessal model: model features name column " + std::to_string(twice.features[0]) + " twice");
  }
}

TEST(ModelIOLegacy, UnfittedAndClassifierFilesOfVersion1Load) {
  const TessalRegressor loaded =
      ModelIO::load_regressor(tessal_test::legacy_blob(nullptr, rich_config(), tessal::ModelKind::Regressor, 1));
  EXPECT_FALSE(loaded.is_fitted());
  EXPECT_EQ(loaded.config().quarn_inner_rounds, 2);
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(120, 3, X, y);
  const Eigen::VectorXd labels = (y.array() > y.mean()).cast<double>();
  TessalClassifier clf(rich_config());
  clf.fit(X, labels);
  const std::string old = tessal_test::legacy_blob(clf.model().get(), clf.config(), tessal::ModelKind::Classifier, 1);
  EXPECT_EQ(ModelIO::load_classifier(old).predict_proba(X), clf.predict_proba(X));
  EXPECT_THROW(ModelIO::load_regressor(old), std::invalid_argument);
}

// A file whose partitioners disagree where a fit never does is refused: one model whitens once.
TEST(ModelIOLegacy, PartitionersThatWhitenDifferentlyAreRefused) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(120, 3, X, y);
  TessalConfig c = rich_config();
  TessalRegressor model(c);
  model.fit(X, y);
  std::string old = tessal_test::legacy_blob(model.model().get(), c, tessal::ModelKind::Regressor, 1);
  // The second stored whitener holds the same centres as the first; change one bit of its first.
  const double centre = model.model()->header().whitener->center[0];
  std::string pattern(8, '\0');
  std::memcpy(pattern.data(), &centre, 8);
  const std::size_t first = old.find(pattern);
  const std::size_t second = old.find(pattern, first + 8);
  ASSERT_NE(second, std::string::npos);
  old[second] = static_cast<char>(old[second] ^ 0x01);
  try {
    ModelIO::load_regressor(rewrap(old, payload_of(old)));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid tessal model: partitioners of one model whiten differently");
  }
}

/// A softmax model of 3 classes fitted by the trainer (with or without training ids).
std::shared_ptr<const FittedModel> softmax_model(bool keep_ids) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(150, 3, X, y);
  Eigen::VectorXd codes(150);
  for (Eigen::Index i = 0; i < 150; ++i) codes[i] = y[i] < -0.3 ? 0.0 : (y[i] < 0.3 ? 1.0 : 2.0);
  tessal::TrainerSettings settings;
  settings.config = rich_config();
  settings.keep_training_ids = keep_ids;
  const tessal::MultinomialLoss loss(3);
  const Eigen::VectorXd centre = X.colwise().mean();
  tessal::TrainingInputs inputs;
  inputs.attribution_centre = &centre;
  return tessal::Trainer(settings, loss).fit(X, codes, inputs);
}

TEST(ModelIOTracks, ASoftmaxModelIsNamedInProseWhenRefused) {
  const std::string blob = ModelIO::dump(*softmax_model(false));
  try {
    ModelIO::load_regressor(blob);
    FAIL() << "a softmax classifier loaded as a regressor";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tessal model holds a softmax classifier, not a regressor");
  }
}

TEST(ModelIOTracks, SoftmaxModelsRoundTripWithEveryTrack) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(60, 3, X, y);
  X.array() += 0.2;
  for (const bool keep_ids : {true, false}) {
    const auto model = softmax_model(keep_ids);
    ASSERT_EQ(model->n_tracks(), 3);
    const std::string blob = ModelIO::dump(*model, {{"tessal.classes", "[0, 1, 2]"}});
    EXPECT_EQ(ModelIO::peek_kind(blob), tessal::ModelKind::SoftmaxClassifier);
    const ModelIO::Loaded loaded = ModelIO::load(blob);
    ASSERT_NE(loaded.model, nullptr);
    EXPECT_EQ(loaded.model->n_tracks(), 3);
    EXPECT_EQ(loaded.model->has_training_ids(), keep_ids);
    EXPECT_EQ(loaded.model->predict_raw(X), model->predict_raw(X));
    EXPECT_EQ(loaded.model->attribution(), model->attribution());
    EXPECT_EQ(loaded.model->header().init_scores, model->header().init_scores);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(loaded.model->local_slopes(X, k), model->local_slopes(X, k));
      EXPECT_EQ(loaded.model->apply_stage(1, k, X), model->apply_stage(1, k, X));
    }
    EXPECT_EQ(loaded.metadata.at("tessal.classes"), "[0, 1, 2]");
    EXPECT_EQ(ModelIO::dump(*loaded.model, loaded.metadata), blob);  // canonical
    // An engine estimator of one track refuses it.
    EXPECT_THROW(ModelIO::load_classifier(blob), std::invalid_argument);
  }
}

TEST_F(ModelIOTest, LoadedModelRefitsLikeAFreshOne) {
  TessalRegressor loaded = ModelIO::load_regressor(blob_);
  loaded.fit(X_, y_);
  EXPECT_EQ(ModelIO::dump(loaded), blob_);
}

TEST_F(ModelIOTest, ClassifierAndUnfittedModelsRoundTrip) {
  Eigen::VectorXd labels = (y_.array() > y_.mean()).cast<double>();
  TessalClassifier clf(rich_config());
  clf.fit(X_, labels);
  const std::string blob = ModelIO::dump(clf);
  EXPECT_EQ(ModelIO::peek_kind(blob), tessal::ModelKind::Classifier);
  const TessalClassifier loaded = ModelIO::load_classifier(blob);
  const Eigen::VectorXd pa = clf.predict_proba(X_);
  const Eigen::VectorXd pb = loaded.predict_proba(X_);
  for (Eigen::Index i = 0; i < X_.rows(); ++i) EXPECT_EQ(pa[i], pb[i]);

  const TessalRegressor fresh(rich_config());
  const TessalRegressor fresh_loaded = ModelIO::load_regressor(ModelIO::dump(fresh));
  EXPECT_FALSE(fresh_loaded.is_fitted());
  EXPECT_EQ(fresh_loaded.n_stages(), 0);
  EXPECT_EQ(fresh_loaded.config().quarn_inner_rounds, 2);
}

TEST_F(ModelIOTest, MetadataRoundTrips) {
  const tessal::ModelMetadata meta = {{"a", ""}, {"tessal.params", "{\"alpha\": 1.0}"}, {"z", std::string(3, '\0')}};
  tessal::ModelMetadata back;
  ModelIO::load_regressor(ModelIO::dump(model_, meta), &back);
  EXPECT_EQ(back, meta);
}

TEST_F(ModelIOTest, WrongKindIsRefused) {
  try {
    ModelIO::load_classifier(blob_);
    FAIL() << "a regressor loaded as a classifier";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tessal model holds a regressor, not a classifier");
  }
}

TEST_F(ModelIOTest, NewerVersionIsRefusedWithItsNumber) {
  std::string newer = blob_;
  put_le32(newer, 8, ModelIO::kFormatVersion + 1);
  newer = rewrap(newer, payload_of(newer));
  try {
    ModelIO::load_regressor(newer);
    FAIL() << "a newer version was accepted";
  } catch (const std::invalid_argument& e) {
    const std::string expected = "version " + std::to_string(ModelIO::kFormatVersion + 1) + " is newer";
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
  EXPECT_THROW(ModelIO::peek_version(newer), std::invalid_argument);
}

struct BadBlobCase {
  const char* name;                              ///< label of the case
  std::string (*mutate)(const std::string&);     ///< turns a valid blob into a bad one
  const char* message_part;                      ///< expected substring of the error
};

const BadBlobCase kBadBlobs[] = {
    {"empty", [](const std::string&) { return std::string(); }, "bad signature"},
    {"foreign", [](const std::string&) { return std::string("PK\x03\x04 not a model at all", 24); }, "bad signature"},
    {"signature only", [](const std::string& b) { return b.substr(0, 8); }, "truncated header"},
    {"header only", [](const std::string& b) { return b.substr(0, kHeader); }, "truncated"},
    {"last byte missing", [](const std::string& b) { return b.substr(0, b.size() - 1); }, "truncated"},
    {"trailing byte", [](const std::string& b) { return b + 'x'; }, "trailing bytes"},
    {"flipped payload bit",
     [](const std::string& b) {
       std::string c = b;
       c[kHeader + 40] = static_cast<char>(c[kHeader + 40] ^ 0x10);
       return c;
     },
     "checksum mismatch"},
    {"flipped version bit",
     [](const std::string& b) {
       std::string c = b;
       c[9] = static_cast<char>(c[9] ^ 0x01);
       return c;
     },
     "checksum mismatch"},
    {"version 0", [](const std::string& b) { std::string c = b; put_le32(c, 8, 0); return rewrap(c, payload_of(c)); },
     "format version 0"},
    {"unknown kind", [](const std::string& b) { std::string c = b; put_le32(c, 12, 7); return rewrap(c, payload_of(c)); },
     "unknown estimator kind 7"},
    {"payload cut in half", [](const std::string& b) { const auto p = payload_of(b); return rewrap(b, p.substr(0, p.size() / 2)); },
     "truncated payload"},
    {"payload extended", [](const std::string& b) { return rewrap(b, payload_of(b) + std::string(5, '\0')); },
     "unexpected bytes"},
};

class ModelIOBadBlob : public ModelIOTest, public ::testing::WithParamInterface<BadBlobCase> {};

TEST_P(ModelIOBadBlob, IsRefusedWithAClearMessage) {
  const std::string bad = GetParam().mutate(blob_);
  try {
    ModelIO::load_regressor(bad);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(ModelIO, ModelIOBadBlob, ::testing::ValuesIn(kBadBlobs),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

/// The blob of a small two-stage regressor with every optional stage part in use, in today's
/// numeric format version 4 (local models of 2 chosen columns of 3, missing values in X) or, written by
/// the test-only writer, in version 1, 2 (missing values in X) or 3.
std::string small_rich_blob(std::uint32_t version, Eigen::MatrixXd& X) {
  Eigen::VectorXd y;
  make_data(40, 3, X, y);
  if (version == 2 || version == ModelIO::kVersionFeatures) X(5, 1) = std::nan("");
  TessalConfig c = rich_config();
  c.n_rounds = 2;
  TessalRegressor model(c);
  model.fit(X, y);
  if (version == ModelIO::kVersionFeatures) {
    tessal::FitOptions options;
    options.local_features = 2;
    options.path_features = true;
    model.set_fit_options(options);
    model.fit(X, y);
    return ModelIO::dump(model);
  }
  if (version == 3) return tessal_test::version3_blob(*model.model());
  return tessal_test::legacy_blob(model.model().get(), c, tessal::ModelKind::Regressor, version);
}

// The head alone tells a reader how many bytes the file has: the whole blob's length for every
// kind and version, from the head's bytes only (the rest not yet read), with nothing but the
// signature checked.
TEST_F(ModelIOTest, HeadDeclaresTheFileSizeVersionAndKind) {
  Eigen::MatrixXd X;
  const std::string blobs[] = {blob_, small_rich_blob(1, X), small_rich_blob(3, X)};
  const std::uint32_t versions[] = {ModelIO::kVersionFeatures, 1u, 3u};
  for (std::size_t b = 0; b < 3; ++b) {
    const ModelIO::Head head = ModelIO::read_head(blobs[b].substr(0, ModelIO::kHeadBytes));
    EXPECT_EQ(head.declared_size, blobs[b].size());
    EXPECT_EQ(head.version, versions[b]);
    EXPECT_EQ(head.kind, static_cast<std::uint32_t>(tessal::ModelKind::Regressor));
    EXPECT_EQ(ModelIO::read_head(blobs[b]).declared_size, blobs[b].size()) << "bytes past the head are ignored";
  }
  // The head is read as stored: a newer version, an unknown kind, a corrupted checksum are the
  // loader's to refuse, and a length no file can have saturates instead of wrapping.
  std::string odd = blob_;
  put_le32(odd, 8, ModelIO::kFormatVersion + 1);
  put_le32(odd, 12, 9);
  for (int k = 0; k < 8; ++k) odd[16 + k] = static_cast<char>(0xFF);
  const ModelIO::Head head = ModelIO::read_head(odd);
  EXPECT_EQ(head.version, ModelIO::kFormatVersion + 1);
  EXPECT_EQ(head.kind, 9u);
  EXPECT_EQ(head.declared_size, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ModelIOTest, HeadRefusesWhatLoadRefusesBeforeTheHead) {
  for (const std::string& bad : {std::string(), std::string("PK\x03\x04 not a model at all", 24), blob_.substr(0, 8),
                                 blob_.substr(0, ModelIO::kHeadBytes - 1)}) {
    std::string head_error;
    std::string load_error;
    try {
      ModelIO::read_head(bad);
    } catch (const std::invalid_argument& e) {
      head_error = e.what();
    }
    try {
      ModelIO::load(bad);
    } catch (const std::invalid_argument& e) {
      load_error = e.what();
    }
    EXPECT_FALSE(head_error.empty()) << "a head of " << bad.size() << " bytes was read";
    EXPECT_EQ(head_error, load_error);
  }
}

class ModelIOExhaustive : public ::testing::TestWithParam<std::uint32_t> {};

// Exhaustive over a small model: every prefix of the payload, re-wrapped in a valid envelope,
// must be refused by the payload reader's bounds checks (never read past the end).
TEST_P(ModelIOExhaustive, EveryPayloadPrefixIsRefused) {
  Eigen::MatrixXd X;
  const std::string blob = small_rich_blob(GetParam(), X);
  const std::string payload = payload_of(blob);
  for (std::size_t len = 0; len < payload.size(); ++len) {
    EXPECT_THROW(ModelIO::load_regressor(rewrap(blob, payload.substr(0, len))), std::invalid_argument)
        << "prefix of " << len << " bytes";
  }
}

// Every single-byte change of the payload, with the checksum recomputed so that the semantic
// checks are what stands between the bytes and the engine: the reader either refuses it with
// std::invalid_argument or yields a model whose prediction, inspection and writing run (under the
// sanitizer build this proves the accepted ones touch no memory out of bounds).
TEST_P(ModelIOExhaustive, EverySingleByteChangeIsRefusedOrHarmless) {
  Eigen::MatrixXd X;  // the rows the model was fitted on
  const std::string blob = small_rich_blob(GetParam(), X);
  const std::string payload = payload_of(blob);
  int refused = 0;
  int accepted = 0;
  for (std::size_t at = 0; at < payload.size(); ++at) {
    for (const unsigned char flip : {0x01u, 0x80u, 0xFFu}) {
      std::string changed = payload;
      changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ flip);
      try {
        const TessalRegressor loaded = ModelIO::load_regressor(rewrap(blob, changed));
        ++accepted;
        try {
          (void)loaded.predict(X);
          for (int k = 0; k < loaded.n_stages(); ++k) {
            (void)loaded.get_stage_coeffs(k);
            (void)loaded.get_stage_partition_ids(k);
            (void)loaded.apply_stage(k, X);
          }
          (void)ModelIO::dump(loaded);
        } catch (const std::exception&) {
          // An accepted model may still reject this X (e.g. a changed configuration); what
          // matters is that nothing reads out of bounds.
        }
      } catch (const std::invalid_argument&) {
        ++refused;
      }
    }
  }
  // Most of the payload is structure (counts, ids, links); changed doubles load and predict.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, ModelIOExhaustive, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
