// Training from Python: FitSettings, the one record of engine parameters a fit takes, and fit(),
// which runs the trainer on X and y and returns the new immutable Model. X is viewed in place in
// either memory order; the fit runs without the GIL and stops at Ctrl-C (the interruption is polled
// at every round and inside the long loops); the observer, when given, runs with the GIL.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_args.hpp"
#include "bindings/ext_bindings.hpp"
#include "bindings/interruptible.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/local_features.hpp"
#include "boosted/loss.hpp"
#include "boosted/settings_table.hpp"
#include "boosted/stage_partitioner.hpp"
#include "boosted/trainer.hpp"
#include "parallel/shard_sums.hpp"
#include "partitioner/prepared_data.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using bindings::interruptible;
using bindings::MatrixArg;
using bindings::VectorArg;

/// A fit setting as a read/write property of FitSettings, from its entry in the settings table:
/// an enumerated one read and written by its name.
template <class T>
void def_option(py::class_<TrainerSettings>& cls, const Field<FitOptions, T>& field) {
  T FitOptions::*member = field.member;
  if constexpr (std::is_enum_v<T>) {
    cls.def_property(
        field.name, [member](const TrainerSettings& s) { return enum_name(s.options.*member); },
        [member](TrainerSettings& s, const std::string& name) { s.options.*member = parse_enum<T>(name); }, field.doc);
  } else {
    cls.def_property(
        field.name, [member](const TrainerSettings& s) { return s.options.*member; },
        [member](TrainerSettings& s, T value) { s.options.*member = value; }, field.doc);
  }
}

/// One engine parameter as engine_parameters describes it.
template <class Record, class T>
py::dict parameter_entry(const Field<Record, T>& field, const char* record, const Record& defaults) {
  py::dict entry;
  entry["name"] = field.name;
  entry["record"] = record;
  entry["default"] = setting_value(defaults.*field.member);
  py::object choices = py::none();
  if constexpr (std::is_enum_v<T>) {
    py::list names;
    for (const EnumName<T>& e : EnumTable<T>::names) names.append(e.name);
    choices = py::tuple(names);
  }
  entry["type"] = std::is_enum_v<T> || std::is_same_v<T, std::string> ? "str"
                  : std::is_same_v<T, bool>                          ? "bool"
                  : std::is_same_v<T, double>                        ? "float"
                                                                     : "int";
  entry["choices"] = choices;
  return entry;
}

/// Scores laid out track by track (n_rows * K entries) as a new NumPy array: (n,) for one track,
/// (n, K) for several (the observer may keep it; the engine's vector changes).
py::array_t<double> scores_to_array(const Eigen::VectorXd& flat, Eigen::Index n_rows, int n_tracks) {
  if (n_tracks == 1) {
    py::array_t<double> out(n_rows);
    std::copy(flat.data(), flat.data() + n_rows, out.mutable_data());
    return out;
  }
  py::array_t<double> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_tracks)});
  auto view = out.mutable_unchecked<2>();
  for (int k = 0; k < n_tracks; ++k) {
    for (Eigen::Index i = 0; i < n_rows; ++i) view(i, k) = flat[k * n_rows + i];
  }
  return out;
}

/// The exchange of a sharded fit through a Python callable exchange(op, values) -> totals, op
/// "sum" or "max", values a float64 array that the callable must answer with one of its length
/// (the same on every shard). Called with the GIL, on the fitting thread.
class PythonShardSums final : public quarn::ShardSums {
 public:
  explicit PythonShardSums(py::function exchange) : exchange_(std::move(exchange)) {}
  ~PythonShardSums() override {
    py::gil_scoped_acquire gil;  // the last reference may go without the GIL
    exchange_ = py::function();
  }
  PythonShardSums(const PythonShardSums&) = delete;
  PythonShardSums& operator=(const PythonShardSums&) = delete;

  void sum(double* values, std::size_t n) override { call("sum", values, n); }
  void max(double* values, std::size_t n) override { call("max", values, n); }

 private:
  void call(const char* op, double* values, std::size_t n) {
    py::gil_scoped_acquire gil;
    py::array_t<double> parts(static_cast<py::ssize_t>(n));
    std::copy(values, values + n, parts.mutable_data());
    const py::object answer = exchange_(op, parts);
    const auto totals = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(answer);
    if (!totals || static_cast<std::size_t>(totals.size()) != n) {
      throw std::runtime_error("the shard exchange must answer " + std::to_string(n) + " values");
    }
    std::copy(totals.data(), totals.data() + n, values);
  }

  py::function exchange_;  ///< exchange(op, values) -> totals
};

/// What a fit call reads besides X and y. The validation rows load like X (a view in place, or a
/// converted copy), through a caster that lives as long as the call; `inputs` points at them.
struct FitCall {
  py::detail::make_caster<MatrixArg> val_caster;  ///< holds a converted copy of X_val
  std::optional<quarn::MatrixView> validation;    ///< the validation rows, when given
  TrainingInputs inputs;                          ///< what the trainer reads besides X and y
};

/// Loads X_val into `call` and points its inputs at the sample weights, the validation rows, the
/// attribution centre and a Python observer (which runs with the GIL and sees scores of n_rows
/// training rows and n_tracks tracks). The optional arguments must outlive the fit.
void load_fit_call(FitCall& call, Eigen::Index n_rows, int n_tracks, const std::optional<Eigen::VectorXd>& weights,
                   const py::object& X_val, const std::optional<py::function>& observer,
                   const std::optional<Eigen::VectorXd>& centre) {
  if (!X_val.is_none()) {
    if (!call.val_caster.load(X_val, true)) throw py::type_error("X_val must be a 2-D array of floats");
    call.validation.emplace(py::detail::cast_op<MatrixArg&>(call.val_caster).view());
  }
  const Eigen::Index n_val = call.validation ? call.validation->rows() : 0;
  call.inputs.sample_weight = weights ? &*weights : nullptr;
  call.inputs.validation = call.validation ? &*call.validation : nullptr;
  call.inputs.attribution_centre = centre ? &*centre : nullptr;
  if (observer) {
    const py::function* watch = &*observer;
    call.inputs.observe = [watch, n_rows, n_val, n_tracks](const RoundScores& scores) {
      py::gil_scoped_acquire gil;
      py::object val = py::none();
      if (scores.validation != nullptr) val = scores_to_array(*scores.validation, n_val, n_tracks);
      return (*watch)(scores.n_stages, scores_to_array(*scores.train, n_rows, n_tracks), val).cast<bool>();
    };
  }
}

/// FitSettings, with the fit settings' properties from the settings table, and the parameter list
/// the package mirrors.
void def_fit_settings(py::module_& m) {
  // The fit settings' properties, between the configuration and the run's own settings, come from
  // the settings table in its order.
  py::class_<TrainerSettings> fit_settings(m, "FitSettings",
                                           "The engine parameters of one fit: the configuration and the settings beyond it.");
  fit_settings.def(py::init<>())
      .def_readwrite("config", &TrainerSettings::config, "The boosting configuration (_tessal_cpp.TessalConfig).");
  visit_option_fields([&](const auto& field) { def_option(fit_settings, field); });
  fit_settings.def_property(
      "categorical_features", [](const TrainerSettings& s) { return s.options.categorical_features; },
      [](TrainerSettings& s, std::vector<std::int32_t> columns) { s.options.categorical_features = std::move(columns); },
      "The categorical columns of X, ascending distinct indices (list of int): each holds level codes (non-negative "
      "integers, NaN missing), split by sets of levels; no local model reads the codes, only the indicator columns "
      "of categorical_indicators. The fit refuses any other list or value. Empty: every column is numeric.");
  fit_settings.def_property(
      "categorical_indicators", [](const TrainerSettings& s) { return s.options.categorical_indicators; },
      [](TrainerSettings& s, std::int32_t k) {
        if (k < 0) throw py::value_error("categorical_indicators must be >= 0, got " + std::to_string(k));
        s.options.categorical_indicators = k;
      },
      "Per categorical column, the most indicator columns 1[x == level] of its most frequent training levels "
      "(each in at least 10 rows) the local models read beside the features (int >= 0); 0: categorical columns "
      "only shape the partitions.");
  fit_settings
      .def_readwrite("n_threads", &TrainerSettings::n_threads, "Worker threads (below 1 acts as 1); every count gives the same bits.")
      .def_readwrite("keep_training_ids", &TrainerSettings::keep_training_ids,
                     "Keep the training rows' partition ids in the model.")
      .def_readwrite("subsample", &TrainerSettings::subsample,
                     "Share of the training rows, in (0, 1], each round grows its trees and fits its local models "
                     "on, drawn every round from the stream of config.random_state; 1: every row.");

  m.def(
      "engine_parameters",
      [] {
        py::list out;
        visit_config_fields([&](const auto& field) { out.append(parameter_entry(field, "config", TessalConfig{})); });
        visit_option_fields([&](const auto& field) { out.append(parameter_entry(field, "options", FitOptions{})); });
        return out;
      },
      "The engine's parameters in the order of Model.settings(): per parameter a dict of 'name', 'record' "
      "('config': a field of _tessal_cpp.TessalConfig, 'options': a property of FitSettings), 'default' (the "
      "engine's), 'type' ('int', 'float', 'str' or 'bool') and 'choices' (the names an enumerated one takes, else "
      "None).");
}

/// fit and fit_shard.
void def_fits(py::module_& m) {
  m.def(
      "fit",
      [](const TrainerSettings& settings, const std::string& loss_name, MatrixArg X, VectorArg y, int n_classes,
         const std::optional<Eigen::VectorXd>& weights, const py::object& X_val,
         const std::optional<py::function>& observer, const std::optional<Eigen::VectorXd>& centre) {
        if (loss_name == "multinomial" && (n_classes < 2 || n_classes > X.view().rows())) {
          // K score tracks and n x K scores: a class count no data set of these rows can hold is
          // refused before anything is allocated for it.
          throw std::invalid_argument("n_classes must be in [2, " + std::to_string(X.view().rows()) +
                                      "] (2 to the number of rows), got " + std::to_string(n_classes));
        }
        const std::unique_ptr<Loss> loss = make_loss(loss_name, n_classes, settings.options.multinomial_step);
        const int n_tracks = loss->n_tracks();
        const Eigen::VectorXd targets = y.view();
        FitCall call;
        load_fit_call(call, X.view().rows(), n_tracks, weights, X_val, observer, centre);
        std::shared_ptr<const FittedModel> model;
        {
          py::gil_scoped_release no_gil;
          model = interruptible([&] { return Trainer(settings, *loss).fit(X.view(), targets, call.inputs); });
        }
        return std::const_pointer_cast<FittedModel>(std::move(model));
      },
      py::arg("settings"), py::arg("loss"), py::arg("X"), py::arg("y"), py::arg("n_classes") = 0,
      py::arg("sample_weight") = py::none(), py::arg("X_val") = py::none(), py::arg("observer") = py::none(),
      py::arg("attribution_centre") = py::none(),
      "Fit a model with `settings` and the loss 'squared_error', 'log_loss' (0/1 targets) or 'multinomial' "
      "(class codes 0 .. n_classes - 1) to X and y. sample_weight: one finite weight >= 0 per row with a "
      "positive sum. observer(n_stages, train_scores, validation_scores or None) -> bool sees the raw scores "
      "((n,) for one track, (n, K) for several) before the first round and after every round; True ends the fit. "
      "attribution_centre: per feature, the centre of the training attribution the fit then computes. "
      "Returns the new Model.");

  m.def(
      "fit_shard",
      [](const TrainerSettings& settings, const std::string& loss_name, MatrixArg X, VectorArg y, int n_classes,
         const std::optional<Eigen::VectorXd>& weights, const py::object& X_val,
         const std::optional<py::function>& observer, const std::optional<Eigen::VectorXd>& centre,
         const std::vector<std::vector<double>>& edges, const py::function& exchange) {
        const std::unique_ptr<Loss> loss = make_loss(loss_name, n_classes, settings.options.multinomial_step);
        const int n_tracks = loss->n_tracks();
        const Eigen::VectorXd targets = y.view();
        const Eigen::Index n_rows = X.view().rows();
        auto shards = std::make_shared<PythonShardSums>(exchange);
        FitCall call;
        load_fit_call(call, n_rows, n_tracks, weights, X_val, observer, centre);
        TrainingInputs& inputs = call.inputs;
        std::shared_ptr<const FittedModel> model;
        {
          py::gil_scoped_release no_gil;
          model = interruptible([&] {
            quarn::QUARNConfig qc = stage_quarn_config(settings.config, settings.options, 0, n_rows, X.view().cols());
            inputs.shard_data = quarn::prepare_shard_data(X.view(), qc, edges, shards, inputs.sample_weight,
                                                          settings.options.categorical_features);
            auto fitted = Trainer(settings, *loss).fit(X.view(), targets, inputs);
            inputs.shard_data.reset();
            return fitted;
          });
        }
        return std::const_pointer_cast<FittedModel>(std::move(model));
      },
      py::arg("settings"), py::arg("loss"), py::arg("X"), py::arg("y"), py::arg("n_classes"), py::arg("sample_weight"),
      py::arg("X_val"), py::arg("observer"), py::arg("attribution_centre"), py::arg("edges"), py::arg("exchange"),
      "Fit one shard of a table split by rows over processes that each make this call on their own rows, in "
      "step: every count, sum and extreme the fit decides from goes through exchange(op, values) -> totals "
      "(op 'sum' or 'max'; the totals over every shard, the same bits on each). edges: per column, the bin "
      "edges in X's units, the same on every shard. The other arguments as in fit; X_val and the scores the "
      "observer sees are this shard's. Every shard returns the same Model.");
}

}  // namespace

void bind_training(py::module_& m) {
  m.def(
      "small_tree_sizes", [](std::int64_t n_rows, std::int64_t n_features) { return small_tree_sizes(n_rows, n_features); },
      py::arg("n_rows"), py::arg("n_features"),
      "(partitions per stage, minimum rows per partition) of the automatic sizes for a training shape.");
  m.def(
      "auto_local_features", [](std::int64_t n_features) { return auto_local_features(n_features); },
      py::arg("n_features"),
      "Feature columns each local model reads under local_features 'auto' at a training width: 0 for every "
      "column, else the count chosen per partition.");
  def_fit_settings(m);
  def_fits(m);
}

}  // namespace tessal::ext
