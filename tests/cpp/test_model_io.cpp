// Tests of the model format: exact round trips, the CRC-32 against its published check value, and
// the reader's refusal of truncated, corrupted, foreign and newer-version bytes.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/model_io.hpp"

namespace {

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
  // Partitioners with more than 256 leaves keep their training ids in 16 bits, the file holds them
  // as 32-bit ints either way; a reused main partitioner (refit_interval) shares its ids between
  // rounds. More rows than one inspection block, so block boundaries are crossed.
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
    for (std::size_t p = 0; p < model.stages()[k].partitioners.size(); ++p) {
      const quarn::PartitionIds& fitted = model.stages()[k].partitioners[p]->compact_partition_ids();
      EXPECT_TRUE(fitted == loaded.stages()[k].partitioners[p]->compact_partition_ids());
      n_wide += fitted.width_bytes() > 1 ? 1 : 0;
    }
    // The stored training ids are the routing of the training rows.
    EXPECT_EQ(model.get_stage_partition_ids(k), model.apply_stage(k, X)) << "stage " << k;
  }
  EXPECT_GT(n_wide, 0);

  // Slopes and attribution read the stored ids block by block; the oracle routes every row anew.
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
  const TessalRegressor* const fitted_and_loaded[] = {&model, &loaded};
  for (const TessalRegressor* m : fitted_and_loaded) {
    const Eigen::MatrixXd got = m->training_local_slopes();
    ASSERT_EQ(got.rows(), X.rows());
    EXPECT_TRUE((got.array() == slopes.array()).all());
    const Eigen::VectorXd means = X.colwise().mean();
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(X.cols());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      for (Eigen::Index j = 0; j < X.cols(); ++j) sums[j] += std::abs((X(i, j) - means[j]) * slopes(i, j));
    }
    const Eigen::VectorXd attribution = m->training_attribution(X, means);
    for (Eigen::Index j = 0; j < X.cols(); ++j) EXPECT_EQ(attribution[j], sums[j] / static_cast<double>(X.rows()));
  }
}

TEST_F(ModelIOTest, LoadedPartitionerRefusesWhatNeedsTrainingRows) {
  // A restored partitioner keeps only what apply/to_z need; the operations that read the
  // training rows must say so instead of indexing an empty matrix.
  const TessalRegressor loaded = ModelIO::load_regressor(blob_);
  const quarn::QUARN& q = *loaded.stages().front().partitioners.front();
  EXPECT_EQ(q.apply(X_), model_.stages().front().partitioners.front()->apply(X_));
  const std::string msg = "QUARN training data not stored";
  auto expect_refused = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  };
  expect_refused([&] { (void)q.reduce_indices(10, std::nullopt, "stratified", false, std::nullopt); });
  expect_refused([&] { (void)q.expand(10, false, std::nullopt, "auto", false, std::nullopt); });
  expect_refused([&] { (void)q.get_partitions(); });
  expect_refused([&] { (void)q.compute_novelty(X_); });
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
  EXPECT_EQ(ModelIO::peek_kind(blob), tessal::EstimatorKind::Classifier);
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

/// The blob of a small two-stage regressor with every optional stage part in use.
std::string small_rich_blob() {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(40, 3, X, y);
  TessalConfig c = rich_config();
  c.n_rounds = 2;
  TessalRegressor model(c);
  model.fit(X, y);
  return ModelIO::dump(model);
}

// Exhaustive over a small model: every prefix of the payload, re-wrapped in a valid envelope,
// must be refused by the payload reader's bounds checks (never read past the end).
TEST(ModelIOExhaustive, EveryPayloadPrefixIsRefused) {
  const std::string blob = small_rich_blob();
  const std::string payload = payload_of(blob);
  for (std::size_t len = 0; len < payload.size(); ++len) {
    EXPECT_THROW(ModelIO::load_regressor(rewrap(blob, payload.substr(0, len))), std::invalid_argument)
        << "prefix of " << len << " bytes";
  }
}

// Every single-byte change of the payload, with the checksum recomputed so that the semantic
// checks are what stands between the bytes and the engine: the reader either refuses it with
// std::invalid_argument or yields a model whose prediction and inspection run (under the
// sanitizer build this proves the accepted ones touch no memory out of bounds).
TEST(ModelIOExhaustive, EverySingleByteChangeIsRefusedOrHarmless) {
  Eigen::MatrixXd X;  // the rows small_rich_blob's model was fitted on
  Eigen::VectorXd y;
  make_data(40, 3, X, y);
  const std::string blob = small_rich_blob();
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

}  // namespace
