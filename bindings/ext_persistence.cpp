// dumps / loads of CppTessalRegressor and CppTessalClassifier through tessal::ModelIO, plus the
// engine read-outs that _tessal_cpp does not expose (raw score, initial score, coop weights).
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/ext_bindings.hpp"
#include "boosted/estimator.hpp"
#include "boosted/model_io.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;

/// The bytes of a Python bytes object, viewed without copying (the object outlives the call).
std::string_view view_of(const py::bytes& data) { return static_cast<std::string_view>(data); }

template <class Estimator>
py::bytes dumps(const Estimator& model, const std::optional<ModelMetadata>& metadata) {
  return py::bytes(ModelIO::dump(model, metadata.value_or(ModelMetadata{})));
}

template <class Estimator>
void def_engine_readouts(py::module_& m) {
  m.def(
      "dumps", [](const Estimator& model, const std::optional<ModelMetadata>& metadata) { return dumps(model, metadata); },
      py::arg("model"), py::arg("metadata") = py::none(),
      "Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.");
  m.def(
      "predict_raw", [](const Estimator& model, MatrixRef X) { return model.predict_raw(Eigen::MatrixXd(X)); },
      py::arg("model"), py::arg("X"), "Raw boosted score F(X) per row. Returns ndarray (n,).");
  m.def(
      "init_score", [](const Estimator& model) { return model.init_score(); }, py::arg("model"),
      "Initial score F0 of the last fit (0.0 before any fit).");
  m.def(
      "n_features", [](const Estimator& model) { return model.n_features(); }, py::arg("model"),
      "Number of columns of the training matrix (0 before any fit).");
  m.def(
      "stage_coop_weights",
      [](const Estimator& model, int stage_idx) -> Eigen::VectorXd {
        if (stage_idx < 0 || stage_idx >= model.n_stages()) throw std::out_of_range("stage_idx out of range");
        return model.stages()[static_cast<std::size_t>(stage_idx)].coop_weights;
      },
      py::arg("model"), py::arg("stage_idx"),
      "Per-feature coop weights of a stage (empty unless use_coop_weights). Returns ndarray (d,) or (0,).");
}

}  // namespace

void bind_persistence(py::module_& m) {
  m.attr("FORMAT_VERSION") = ModelIO::kFormatVersion;
  def_engine_readouts<TessalRegressor>(m);
  def_engine_readouts<TessalClassifier>(m);
  m.def(
      "loads_regressor", [](const py::bytes& data) { return ModelIO::load_regressor(view_of(data)); },
      py::arg("data"), "Rebuild a CppTessalRegressor from dumps() output; ValueError on any defect.");
  m.def(
      "loads_classifier", [](const py::bytes& data) { return ModelIO::load_classifier(view_of(data)); },
      py::arg("data"), "Rebuild a CppTessalClassifier from dumps() output; ValueError on any defect.");
  m.def(
      "loads",
      [](const py::bytes& data) -> py::tuple {
        const std::string_view bytes = view_of(data);
        ModelMetadata metadata;
        if (ModelIO::peek_kind(bytes) == EstimatorKind::Regressor) {
          TessalRegressor model = ModelIO::load_regressor(bytes, &metadata);
          return py::make_tuple(py::cast(std::move(model)), py::cast(metadata));
        }
        TessalClassifier model = ModelIO::load_classifier(bytes, &metadata);
        return py::make_tuple(py::cast(std::move(model)), py::cast(metadata));
      },
      py::arg("data"),
      "Rebuild whichever engine estimator the bytes hold. Returns (estimator, metadata dict).");
  m.def(
      "peek_version", [](const py::bytes& data) { return ModelIO::peek_version(view_of(data)); }, py::arg("data"),
      "Format version of a model blob (after its signature and checksum are verified).");
}

}  // namespace tessal::ext
