// dumps / loads of CppTessalRegressor and CppTessalClassifier through tessal::ModelIO, plus the
// engine read-outs that _tessal_cpp does not expose (raw score, initial score, coop weights).
// Like the estimators' own methods, every call reads the engine under its shared lock with the
// GIL released (guarded.hpp); serialising and parsing a large model then blocks no other thread.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_args.hpp"
#include "bindings/ext_bindings.hpp"
#include "bindings/interruptible.hpp"
#include "bindings/guarded.hpp"
#include "boosted/estimator.hpp"
#include "persistence/model_io.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using bindings::Guarded;
// Matrices are viewed with any strides: a C-ordered X (what the estimators pass on from the user)
// reaches the engine without a copy, which for the attribution at the end of a fit would be the
// largest single allocation of the fit.
using bindings::MatrixArg;
using bindings::interruptible;

/// The bytes of a Python bytes object, viewed without copying. The object outlives the call and
/// is immutable, so the view stays valid while the GIL is released.
std::string_view view_of(const py::bytes& data) { return static_cast<std::string_view>(data); }

/// A freshly loaded engine estimator in the holder its Python class owns (no further copy).
template <class Estimator>
std::unique_ptr<Guarded<Estimator>> guarded(Estimator&& model) {
  return std::make_unique<Guarded<Estimator>>(std::in_place, std::move(model));
}

/// Runs fn() with the GIL released; returns its result.
template <class Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
  py::gil_scoped_release no_gil;
  return fn();
}

template <class Estimator>
void def_engine_readouts(py::module_& m) {
  using Model = Guarded<Estimator>;
  m.def(
      "dumps",
      [](const Model& model, const std::optional<ModelMetadata>& metadata) {
        const std::string blob =
            model.read([&](const Estimator& e) { return ModelIO::dump(e, metadata.value_or(ModelMetadata{})); });
        return py::bytes(blob);
      },
      py::arg("model"), py::arg("metadata") = py::none(),
      "Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.");
  m.def(
      "predict_raw",
      [](const Model& model, MatrixArg X) {
        return model.read([&](const Estimator& e) { return interruptible([&] { return e.predict_raw(X.view()); }); });
      },
      py::arg("model"), py::arg("X"), "Raw boosted score F(X) per row. Returns ndarray (n,).");
  m.def(
      "init_score", [](const Model& model) { return model.read([](const Estimator& e) { return e.init_score(); }); },
      py::arg("model"), "Initial score F0 of the last fit (0.0 before any fit).");
  m.def(
      "n_features", [](const Model& model) { return model.read([](const Estimator& e) { return e.n_features(); }); },
      py::arg("model"), "Number of columns of the training matrix (0 before any fit).");
  m.def(
      "stage_coop_weights",
      [](const Model& model, int stage_idx) -> Eigen::VectorXd {
        return model.read([&](const Estimator& e) -> Eigen::VectorXd {
          if (stage_idx < 0 || stage_idx >= e.n_stages()) throw std::out_of_range("stage_idx out of range");
          return e.stages()[static_cast<std::size_t>(stage_idx)].coop_weights;
        });
      },
      py::arg("model"), py::arg("stage_idx"),
      "Per-feature coop weights of a stage (empty unless use_coop_weights). Returns ndarray (d,) or (0,).");
  m.def(
      "training_local_slopes",
      [](const Model& model) {
        return model.read([](const Estimator& e) { return e.training_local_slopes(); });
      },
      py::arg("model"),
      "Local slopes of every training row, read from the stored training partition ids. Returns ndarray (n, d).");
  m.def(
      "training_attribution",
      [](const Model& model, MatrixArg X, const Eigen::VectorXd& means,
         const std::optional<Eigen::VectorXd>& sample_weight) {
        return model.read([&](const Estimator& e) {
          return e.training_attribution(X.view(), means, sample_weight ? &*sample_weight : nullptr);
        });
      },
      py::arg("model"), py::arg("X"), py::arg("means"), py::arg("sample_weight") = py::none(),
      "Mean (weighted by sample_weight when given) over the training rows X of |(x - means) * local slope| "
      "per feature. Returns ndarray (d,).");
}

}  // namespace

void bind_persistence(py::module_& m) {
  m.attr("FORMAT_VERSION") = ModelIO::kFormatVersion;
  def_engine_readouts<TessalRegressor>(m);
  def_engine_readouts<TessalClassifier>(m);
  m.def(
      "loads_regressor",
      [](const py::bytes& data) {
        const std::string_view bytes = view_of(data);
        return guarded(without_gil([&] { return ModelIO::load_regressor(bytes); }));
      },
      py::arg("data"), "Rebuild a CppTessalRegressor from dumps() output; ValueError on any defect.");
  m.def(
      "loads_classifier",
      [](const py::bytes& data) {
        const std::string_view bytes = view_of(data);
        return guarded(without_gil([&] { return ModelIO::load_classifier(bytes); }));
      },
      py::arg("data"), "Rebuild a CppTessalClassifier from dumps() output; ValueError on any defect.");
  m.def(
      "loads",
      [](const py::bytes& data) -> py::tuple {
        const std::string_view bytes = view_of(data);
        ModelMetadata metadata;
        if (without_gil([&] { return ModelIO::peek_kind(bytes); }) == EstimatorKind::Regressor) {
          auto model = guarded(without_gil([&] { return ModelIO::load_regressor(bytes, &metadata); }));
          return py::make_tuple(py::cast(std::move(model)), py::cast(metadata));
        }
        auto model = guarded(without_gil([&] { return ModelIO::load_classifier(bytes, &metadata); }));
        return py::make_tuple(py::cast(std::move(model)), py::cast(metadata));
      },
      py::arg("data"),
      "Rebuild whichever engine estimator the bytes hold. Returns (estimator, metadata dict).");
  m.def(
      "peek_version",
      [](const py::bytes& data) {
        const std::string_view bytes = view_of(data);
        return without_gil([&] { return ModelIO::peek_version(bytes); });
      },
      py::arg("data"),
      "Format version of a model blob (after its signature and checksum are verified).");
}

}  // namespace tessal::ext
