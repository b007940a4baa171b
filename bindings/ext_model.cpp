// Python class Model of tessal._tessal_ext: a fitted model of one or K score tracks, immutable, held
// by shared pointer (so a refit of an estimator swaps in another object and no reader ever sees a
// model half-replaced). Prediction, staged prediction, stage inspection and local slopes read it
// without the GIL; the thread count is an argument of each call. Also the link functions the
// package turns raw scores into probabilities with.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_args.hpp"
#include "bindings/ext_bindings.hpp"
#include "bindings/guarded.hpp"
#include "bindings/interruptible.hpp"
#include "boosted/estimator.hpp"
#include "boosted/fitted_model.hpp"
#include "boosted/local_columns.hpp"
#include "boosted/loss.hpp"
#include "boosted/settings_table.hpp"
#include "persistence/model_io.hpp"

namespace py = pybind11;

namespace tessal::ext {

using bindings::Guarded;
using bindings::interruptible;
using bindings::MatrixArg;
using ModelPtr = std::shared_ptr<const FittedModel>;
/// The holder of Python Model objects. pybind11 holders cannot point to const; nothing bound
/// changes a model but set_category_labels, which the fit's caller calls before sharing it, so the
/// constness is only cast away for the holder.
using ModelHolder = std::shared_ptr<FittedModel>;

// Exposes a fitted model to Python as a class, plus two link functions. bind_model creates the
// class and passes it to three helpers that attach properties, scores and persistence. Scoring
// calls compute C++ results through released(), without the GIL, and build NumPy arrays or Python
// containers only once the GIL is held again. Models fetched from an engine, joined from tracks or
// unpickled arrive as pointers to const and pass through this cast, which shares the object
// instead of copying it.
ModelHolder model_holder(ModelPtr model) { return std::const_pointer_cast<FittedModel>(std::move(model)); }

// Walks the two field tables, where each entry carries a name and a pointer to member, so a
// setting added to a table shows up here without an edit. Configuration fields go in first; if
// both tables used one name, the option's value would replace the configuration's.
py::dict settings_dict(const TessalConfig& c, const FitOptions& o) {
  py::dict d;
  visit_config_fields([&](const auto& field) { d[field.name] = setting_value(c.*field.member); });
  visit_option_fields([&](const auto& field) { d[field.name] = setting_value(o.*field.member); });
  return d;
}

namespace {

/// A 1-D int64 array of the ids.
py::array_t<std::int64_t> id_array(const Eigen::VectorXi& ids) {
  // The ids are widened one by one from Eigen's int entries to int64. The unchecked view does no
  // bounds checks, so the loop must stay within the size the array was created with.
  py::array_t<std::int64_t> out(ids.size());
  auto view = out.mutable_unchecked<1>();
  for (Eigen::Index i = 0; i < ids.size(); ++i) view(i) = ids[i];
  return out;
}

/// The (partition_id, coef, intercept, fallback, n_samples) arrays of one stage's local models.
py::tuple coefficient_table(const FittedModel& model, int round, int track) {
  // Fetched before any array is allocated, since the row count of all five arrays comes from it
  // and a bad round or track fails here.
  const std::vector<PartitionCoeffs> coeffs = model.stage_coeffs(round, track);
  const auto m = static_cast<py::ssize_t>(coeffs.size());
  const auto p = static_cast<py::ssize_t>(model.n_design());
  py::array_t<std::int64_t> pid(m);
  // One row per local model and one column per design column: 3 partitions over 5 design columns
  // give shape (3, 5). The width is n_design(), which also counts the indicator columns, not
  // n_features().
  py::array_t<double> coef({m, p});
  py::array_t<double> intercept(m);
  py::array_t<bool> fallback(m);
  py::array_t<std::int64_t> n_samples(m);
  auto pid_v = pid.mutable_unchecked<1>();
  auto coef_v = coef.mutable_unchecked<2>();
  auto intercept_v = intercept.mutable_unchecked<1>();
  auto fallback_v = fallback.mutable_unchecked<1>();
  auto n_v = n_samples.mutable_unchecked<1>();
  for (py::ssize_t k = 0; k < m; ++k) {
    const PartitionCoeffs& c = coeffs[static_cast<std::size_t>(k)];
    pid_v(k) = c.partition_id;
    // Relies on every local model storing at least p coefficients in design order; neither the
    // vector index nor the unchecked view would catch a shorter one.
    for (py::ssize_t j = 0; j < p; ++j) coef_v(k, j) = c.coef[static_cast<std::size_t>(j)];
    intercept_v(k) = c.intercept;
    fallback_v(k) = c.fallback;
    n_v(k) = c.n_samples;
  }
  // Python receives these by position, so reordering them would silently change what callers
  // unpack.
  return py::make_tuple(pid, coef, intercept, fallback, n_samples);
}

/// Per local model of one stage (ascending partition id), true for each design column it reads.
py::array_t<bool> feature_table(const FittedModel& model, int round, int track) {
  const std::vector<PartitionCoeffs> coeffs = model.stage_coeffs(round, track);
  const auto m = static_cast<py::ssize_t>(coeffs.size());
  const auto p = static_cast<py::ssize_t>(model.n_design());
  // The array starts out uninitialised, so the loop below has to write every cell, including the
  // false ones.
  py::array_t<bool> reads({m, p});
  auto view = reads.mutable_unchecked<2>();
  // A model of every column reads those a local model may read (no categorical one).
  const LocalColumns readable(model.n_features(), model.categorical_features(),
                              static_cast<std::int64_t>(model.header().design.indicators.size()));
  for (py::ssize_t k = 0; k < m; ++k) {
    const std::vector<std::int32_t>& features = coeffs[static_cast<std::size_t>(k)].features;
    // An empty feature list stands for a model without column selection: it reads every indicator
    // column and each original column that LocalColumns allows. With 3 features, column 1
    // categorical and 2 indicators, the row is true, false, true, true, true. The test on
    // n_features() comes first so that reads() is asked only about original columns. For a
    // non-empty list this loop just clears the row.
    for (py::ssize_t j = 0; j < p; ++j) view(k, j) = features.empty() && (j >= model.n_features() || readable.reads(j));
    // Must follow the clearing loop, which would otherwise erase these marks. In the same
    // five-column design, the list {0, 3} gives true, false, false, true, false.
    for (const std::int32_t j : features) view(k, j) = true;
  }
  return reads;
}

/// The labels as (column, kind, labels) tuples.
py::list label_tuples(const std::vector<CategoryLabels>& labels) {
  py::list out;
  for (const CategoryLabels& entry : labels) out.append(py::make_tuple(entry.feature, entry.kind, entry.labels));
  return out;
}

/// The level codes of a level set, ascending.
py::list level_list(const std::vector<std::uint64_t>& levels) {
  // The set is a bit mask in 64-bit words, where bit b of word w stands for level code 64 * w + b.
  // The words {5, 2} give 0 and 2 from the first word and 65 from the second, so the list is [0,
  // 2, 65]. Scanning words and bits from the lowest up yields ascending order without a sort; no
  // words give an empty list.
  py::list out;
  for (std::size_t w = 0; w < levels.size(); ++w) {
    for (int b = 0; b < 64; ++b) {
      if (((levels[w] >> b) & 1u) != 0) out.append(static_cast<std::int64_t>(w) * 64 + b);
    }
  }
  return out;
}

/// Per tree of one stage ([0] the main tree, then the inner trees), its nodes in storage order
/// (root first) as dicts.
py::list tree_table(const FittedModel& model, int round, int track) {
  py::list trees;
  for (const auto& tree : model.stage(round, track).trees) {
    // The 'left' and 'right' values are positions in this list, so nodes must be appended in
    // storage order with none skipped.
    py::list nodes;
    for (const quarn::TreeNode& n : tree->nodes) {
      py::dict node;
      node["is_leaf"] = n.is_leaf;
      node["partition_id"] = n.partition_id;
      node["feature"] = n.feature;
      node["threshold"] = n.threshold;
      node["binary_split"] = n.binary_split;
      node["missing_left"] = n.missing_left;
      node["left"] = n.left;
      node["right"] = n.right;
      node["categorical_split"] = n.categorical_split;
      // The two level lists exist only on categorical nodes, so a reader has to test
      // 'categorical_split' before looking them up.
      if (n.categorical_split) {
        node["left_levels"] = level_list(n.left_levels);
        node["right_levels"] = level_list(n.right_levels);
      }
      nodes.append(node);
    }
    trees.append(nodes);
  }
  return trees;
}

/// Runs fn() with the GIL released and Ctrl-C polled; returns its result.
template <class Fn>
auto released(Fn&& fn) -> decltype(fn()) {
  // The guard takes the GIL back when this function returns or throws. Until then fn must not
  // touch Python objects, and its result must be a plain C++ value, because it is produced while
  // the GIL is still released.
  py::gil_scoped_release no_gil;
  return interruptible(std::forward<Fn>(fn));
}

/// Python's Model class.
using ModelClass = py::class_<FittedModel, ModelHolder>;

/// The model's shape, scores, design and settings, read-only.
void def_model_properties(ModelClass& cls) {
  // init_scores maps n_tracks() entries of the header's storage and copies them into an owned
  // vector, so the header must hold at least that many and the returned array does not alias the
  // model. The lambdas that return header lists return by value, so editing the Python list leaves
  // the model unchanged. The entries from settings onwards are methods, called with parentheses,
  // unlike the properties before them.
  cls
      .def_property_readonly("kind", [](const FittedModel& model) { return enum_name(model.kind()); },
                             "'regressor', 'classifier' (logistic, one track) or 'softmax_classifier'.")
      .def_property_readonly("n_tracks", &FittedModel::n_tracks, "Score tracks K per row.")
      .def_property_readonly("n_rounds", &FittedModel::n_rounds, "Fitted rounds (stages per track).")
      .def_property_readonly("n_features", &FittedModel::n_features, "Columns of the training matrix.")
      .def_property_readonly(
          "init_scores", [](const FittedModel& model) { return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                                                         model.header().init_scores.data(), model.n_tracks())); },
          "Initial score of every track, ndarray (K,).")
      .def_property_readonly("fitted_with_missing", [](const FittedModel& model) { return model.header().fitted_with_missing; },
                             "True when the training X had missing (NaN) entries.")
      .def_property_readonly("n_training_rows", &FittedModel::n_training_rows,
                             "Rows the model was fitted on (0 without stages).")
      .def_property_readonly("has_training_ids", &FittedModel::has_training_ids,
                             "True when the stages keep the training rows' partition ids.")
      .def_property_readonly("coop_weights", [](const FittedModel& model) { return model.header().design.coop_weights; },
                             "Per-feature coop weights of the local models' design (empty unless use_coop_weights).")
      .def_property_readonly("attribution", [](const FittedModel& model) { return model.attribution(); },
                             "Per feature, the training attribution the fit computed (empty when it was not asked to).")
      .def("settings", [](const FittedModel& model) { return settings_dict(model.config(), model.header().options); },
           "The engine parameters the model was fitted with, as a dict.")
      .def("categorical_features", &FittedModel::categorical_features,
           "The categorical columns the model was fitted with, ascending (list of int; empty: none).")
      .def(
          "indicator_columns",
          [](const FittedModel& model) {
            // Position i in this list is design column n_features + i. With 4 features, the second
            // pair describes design column 5.
            py::list out;
            for (const LevelIndicator& e : model.header().design.indicators) out.append(py::make_tuple(e.feature, e.level));
            return out;
          },
          "The indicator columns of the local models' design, in design order after the features: (column, level "
          "code) pairs, each column 1 where the categorical column holds the level (empty: none).")
      .def("category_labels", [](const FittedModel& model) { return label_tuples(model.category_labels()); },
           "Per categorical column given labels, ascending by column: (column, kind, labels) with kind 'str', 'int', "
           "'float', 'bool' or '' and labels[i] the label of level code i.")
      .def(
          "set_category_labels",
          [](FittedModel& model, const std::vector<std::tuple<std::int32_t, std::string, std::vector<std::string>>>& entries) {
            // The whole list is converted before the model is touched. This lambda takes the model
            // by non-const reference, unlike the others in this function, and runs with the GIL
            // held.
            std::vector<CategoryLabels> labels;
            for (const auto& [feature, kind, names] : entries) labels.push_back(CategoryLabels{feature, kind, names});
            model.set_category_labels(std::move(labels));
          },
          py::arg("labels"),
          "Sets the labels of the categorical columns' levels, a list of (column, kind, labels) ascending by column, "
          "each column categorical (ValueError otherwise); files and pickles keep them. Call it right after the fit, "
          "before the model is shared.");
}

/// Prediction, staged scores and the stages' inspection, each without the GIL.
void def_model_scores(ModelClass& cls) {
  cls
      .def(
          "predict_raw",
          [](const FittedModel& model, MatrixArg X, int n_threads) {
            // X.view() refers to data kept by the argument caster, which lives until the bound
            // call ends, so no Python object is needed while the GIL is released.
            return released([&] { return model.predict_raw(X.view(), n_threads); });
          },
          py::arg("X"), py::arg("n_threads") = 1, "Raw scores of the rows of X. Returns ndarray (n, K).")
      .def(
          "add_round_scores",
          [](const FittedModel& model, MatrixArg X, int first, int last, Eigen::MatrixXd F, int n_threads) {
            // F is taken by value, so pybind11 fills an owned matrix and the caller's array stays
            // as it was. That matrix is moved into the model call, which means the lambda can run
            // only once. Ranges are half-open: [0, 10) followed by [10, 25) covers rounds 0 to 24
            // with no round counted twice.
            return released([&] { return model.add_round_scores(X.view(), first, last, std::move(F), n_threads); });
          },
          py::arg("X"), py::arg("first"), py::arg("last"), py::arg("F"), py::arg("n_threads") = 1,
          "F (n, K) plus the contributions of rounds [first, last); from the initial scores, round ranges added in "
          "order give predict_raw's bits. Returns ndarray (n, K).")
      .def(
          "stage_coefficients",
          [](const FittedModel& model, int round, int track) { return coefficient_table(model, round, track); },
          py::arg("round"), py::arg("track") = 0,
          "(partition_id, coef, intercept, fallback, n_samples) arrays of one stage's local models, in ascending "
          "partition id; IndexError for a round or track out of range.")
      .def(
          "stage_features",
          [](const FittedModel& model, int round, int track) { return feature_table(model, round, track); },
          py::arg("round"), py::arg("track") = 0,
          "Per local model of one stage (ascending partition id, as stage_coefficients), a bool per design column: "
          "true where the model reads it. Returns ndarray (n_partitions, n_design).")
      .def(
          "stage_trees", [](const FittedModel& model, int round, int track) { return tree_table(model, round, track); },
          py::arg("round"), py::arg("track") = 0,
          "The partition trees of one stage ([0] the main tree, then the inner trees), each a list of its nodes, root "
          "first, as dicts: 'is_leaf', 'partition_id' (a leaf's), 'feature', 'threshold' (in whitened units), "
          "'binary_split', 'missing_left', 'left' and 'right' (child indices, -1 at a leaf) and 'categorical_split'; "
          "a categorical split (threshold unused) adds 'left_levels' and 'right_levels', the sorted level codes each "
          "side takes (any other level, and a missing value, goes the missing side). IndexError for a round or track "
          "out of range.")
      .def(
          "apply_stage",
          [](const FittedModel& model, int round, int track, MatrixArg X) {
            // Only the id computation runs without the GIL. The NumPy array is created on the next
            // line, after released() has taken the GIL back, because allocating it needs the
            // interpreter.
            const Eigen::VectorXi ids = released([&] { return model.apply_stage(round, track, X.view()); });
            return id_array(ids);
          },
          py::arg("round"), py::arg("track"), py::arg("X"), "Combined partition id of every row of X in one stage (int64).")
      .def(
          "training_ids",
          [](const FittedModel& model, int round, int track) { return id_array(model.training_ids(round, track)); },
          py::arg("round"), py::arg("track") = 0,
          "Combined partition id of every training row in one stage (int64); RuntimeError when the model keeps none.")
      .def(
          "local_slopes",
          [](const FittedModel& model, MatrixArg X, int n_threads) {
            // The last axis is the original feature count, not the design width. For 100 rows, 3
            // tracks and 4 features, three matrices of 100 by 4 are gathered into one array of
            // shape (100, 3, 4).
            const int K = model.n_tracks();
            const Eigen::Index n = X.view().rows();
            const Eigen::Index d = model.n_features();
            py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(K), static_cast<py::ssize_t>(d)});
            auto view = out.mutable_unchecked<3>();
            for (int k = 0; k < K; ++k) {
              // The GIL is released for each track separately and held again while that track is
              // copied, so only one track's slope matrix exists at a time beside the output.
              const Eigen::MatrixXd slopes = released([&] { return model.local_slopes(X.view(), k, n_threads); });
              for (Eigen::Index i = 0; i < n; ++i) {
                for (Eigen::Index j = 0; j < d; ++j) view(i, k, j) = slopes(i, j);
              }
            }
            return out;
          },
          py::arg("X"), py::arg("n_threads") = 1,
          "Local slopes of every track at the rows of X. Returns ndarray (n, K, d).");
}

/// The model format's bytes, the models of the engine estimators and of earlier softmax files,
/// pickling and the repr.
void def_model_persistence(ModelClass& cls) {
  cls
      .def(
          "dumps",
          [](const FittedModel& model, const std::optional<ModelMetadata>& metadata) {
            // The inner scope ends the GIL release before the bytes object is built. None for the
            // metadata becomes an empty ModelMetadata.
            const std::string blob = [&] {
              py::gil_scoped_release no_gil;
              return ModelIO::dump(model, metadata.value_or(ModelMetadata{}));
            }();
            // Returned as bytes because pybind11 would decode a plain std::string as UTF-8 text,
            // which binary model data need not be.
            return py::bytes(blob);
          },
          py::arg("metadata") = py::none(), "The model in the model format, with optional text metadata.")
      .def_static(
          "from_engine",
          [](const py::object& engine) -> ModelHolder {
            // The parameter is an untyped object because two estimator classes are accepted.
            // Whatever is not a regressor is cast to the classifier, and pybind11 throws a cast
            // error for any other type.
            ModelPtr out;
            if (py::isinstance<Guarded<TessalRegressor>>(engine)) {
              out = engine.cast<const Guarded<TessalRegressor>&>().read([](const TessalRegressor& e) { return e.model(); });
            } else {
              out = engine.cast<const Guarded<TessalClassifier>&>().read([](const TessalClassifier& e) { return e.model(); });
            }
            // An estimator that has not been fitted yields a null pointer, which pybind11 would
            // otherwise hand to Python as None.
            if (!out) throw std::runtime_error("model not fitted");
            return model_holder(std::move(out));
          },
          py::arg("engine"), "The fitted model of a CppTessalRegressor or CppTessalClassifier (shared, not copied).")
      .def_static(
          "from_tracks",
          [](const std::vector<ModelHolder>& tracks) {
            // A vector of pointers to non-const does not convert to a vector of pointers to const,
            // so the pointers are copied one by one. The order is kept, since tracks[k] becomes
            // track k, and the models themselves are not copied.
            std::vector<ModelPtr> parts(tracks.begin(), tracks.end());
            return model_holder(FittedModel::from_tracks(parts));
          },
          py::arg("tracks"),
          "The softmax model whose track k is the one-track classifier tracks[k] (how a softmax fit was stored "
          "before one model held every track); ValueError unless the tracks come from one fit.")
      .def(py::pickle([](const FittedModel& model) { return py::bytes(ModelIO::dump(model)); },
                      [](const py::bytes& blob) -> ModelHolder {
                        // The string view points straight into the bytes object, so blob has to
                        // stay alive until load returns. Pickles are written without metadata, and
                        // the model is the only part of the load result used here.
                        ModelPtr model = ModelIO::load(static_cast<std::string_view>(blob)).model;
                        // A blob can load and still carry no model; std::invalid_argument reports
                        // that to Python as ValueError.
                        if (!model) throw std::invalid_argument("invalid tessal model: the blob holds no fitted model");
                        return model_holder(std::move(model));
                      }))
      .def("__repr__", [](const FittedModel& model) {
        // A three-track softmax model of 50 rounds prints as <Model softmax_classifier tracks=3
        // rounds=50>.
        return std::string("<Model ") + enum_name(model.kind()) + " tracks=" + std::to_string(model.n_tracks()) +
               " rounds=" + std::to_string(model.n_rounds()) + ">";
      });
}

}  // namespace

void bind_model(py::module_& m) {
  // No constructor is bound, so calling Model() from Python raises TypeError; instances come from
  // functions that return a holder, or from unpickling. The class object has to exist before the
  // three helpers can attach members to it.
  ModelClass cls(m, "Model",
                 "A fitted boosted model of one or K score tracks (immutable). Made by fit() and loads(); shared, never "
                 "copied, by whoever holds it.");
  def_model_properties(cls);
  def_model_scores(cls);
  def_model_persistence(cls);

  // The declared return type evaluates the lazy Eigen expression into an owned vector before
  // pybind11 converts it. An empty input gives an empty array.
  m.def(
      "sigmoid", [](const Eigen::VectorXd& t) -> Eigen::VectorXd { return t.unaryExpr(&tessal::sigmoid); },
      py::arg("t"),
      "The logistic function of every entry, computed as the classifier's predict_proba computes it. "
      "Returns ndarray (n,).");
  m.def(
      "softmax",
      [](const Eigen::MatrixXd& F) {
        // A row without entries has no maximum to subtract, so K = 0 is refused before the
        // engine's softmax runs, while zero rows with at least one column pass this check.
        // Subtracting the maximum turns the row (1000, 1000) into (0, 0) and then (0.5, 0.5),
        // where exp(1000) would overflow.
        if (F.cols() < 1) {
          throw std::invalid_argument("softmax needs at least one score per row, got F with 0 columns");
        }
        return softmax(F);
      },
      py::arg("F"),
      "Row-wise softmax of the raw scores F (n, K), computed stably (the row maximum subtracted first). Returns "
      "ndarray (n, K) whose rows sum to 1; ValueError for K = 0.");
}

}  // namespace tessal::ext
