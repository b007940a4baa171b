// The model format from Python: dumps / loads of fitted models and of the engine estimators of
// _tessal_cpp, the format version, and what a file's head declares (so that Python reads a file
// without knowing its layout). Serialising and parsing run without the GIL.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/ext_bindings.hpp"
#include "bindings/guarded.hpp"
#include "boosted/estimator.hpp"
#include "boosted/settings_table.hpp"
#include "persistence/model_io.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using bindings::Guarded;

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
void def_engine_dumps(py::module_& m) {
  m.def(
      "dumps",
      [](const Guarded<Estimator>& engine, const std::optional<ModelMetadata>& metadata) {
        const std::string blob =
            engine.read([&](const Estimator& e) { return ModelIO::dump(e, metadata.value_or(ModelMetadata{})); });
        return py::bytes(blob);
      },
      py::arg("engine"), py::arg("metadata") = py::none(),
      "Serialise a fitted or unfitted engine estimator (and optional text metadata) to bytes.");
}

}  // namespace

void bind_persistence(py::module_& m) {
  m.attr("FORMAT_VERSION") = ModelIO::kFormatVersion;
  def_engine_dumps<TessalRegressor>(m);
  def_engine_dumps<TessalClassifier>(m);
  m.def(
      "dumps",
      [](const FittedModel& model, const std::optional<ModelMetadata>& metadata) {
        const std::string blob = without_gil([&] { return ModelIO::dump(model, metadata.value_or(ModelMetadata{})); });
        return py::bytes(blob);
      },
      py::arg("model"), py::arg("metadata") = py::none(),
      "Serialise a fitted model (Model.dumps) with optional text metadata.");
  m.def(
      "loads",
      [](const py::bytes& data, bool keep_training_ids) {
        const std::string_view bytes = view_of(data);
        ModelIO::Loaded loaded = without_gil([&] { return ModelIO::load(bytes, keep_training_ids); });
        py::object model = py::none();
        if (loaded.model) model = py::cast(std::const_pointer_cast<FittedModel>(std::move(loaded.model)));
        return py::make_tuple(enum_name(loaded.kind), settings_dict(loaded.config, loaded.options), model,
                              py::cast(loaded.metadata));
      },
      py::arg("data"), py::arg("keep_training_ids") = true,
      "Read a blob of any version: (kind, engine parameters as a dict, Model or None when unfitted, metadata "
      "dict). ValueError on any defect.");
  m.def(
      "loads_regressor",
      [](const py::bytes& data) {
        const std::string_view bytes = view_of(data);
        return guarded(without_gil([&] { return ModelIO::load_regressor(bytes); }));
      },
      py::arg("data"), "Rebuild a CppTessalRegressor from a blob; ValueError on any defect or another kind.");
  m.def(
      "loads_classifier",
      [](const py::bytes& data) {
        const std::string_view bytes = view_of(data);
        return guarded(without_gil([&] { return ModelIO::load_classifier(bytes); }));
      },
      py::arg("data"), "Rebuild a CppTessalClassifier from a blob; ValueError on any defect or another kind.");
  m.attr("MODEL_HEAD_SIZE") = ModelIO::kHeadBytes;
  m.def(
      "model_file_info",
      [](const py::bytes& data) {
        const ModelIO::Head head = ModelIO::read_head(view_of(data));
        const std::optional<ModelKind> kind = enum_from_code<ModelKind>(head.kind);
        py::dict info;
        info["version"] = head.version;
        info["kind"] = kind ? py::object(py::str(enum_name(*kind))) : py::object(py::none());
        info["kind_code"] = head.kind;
        info["declared_size"] = head.declared_size;
        info["head_size"] = ModelIO::kHeadBytes;
        return info;
      },
      py::arg("data"),
      "What the head of a model file (its first MODEL_HEAD_SIZE bytes; more are ignored) says of it, before the "
      "rest is read: {'version', 'kind' ('regressor', 'classifier', 'softmax_classifier', or None for a code no "
      "version names), 'kind_code', 'declared_size' (bytes of the whole file: head, payload and checksum), "
      "'head_size'}. Only the signature is checked (the version, kind and checksum are loads' to check); "
      "ValueError, with loads' text, for a bad signature or fewer bytes than a head.");
  m.def(
      "peek_version",
      [](const py::bytes& data) {
        const std::string_view bytes = view_of(data);
        return without_gil([&] { return ModelIO::peek_version(bytes); });
      },
      py::arg("data"), "Format version of a model blob (after its signature and checksum are verified).");
}

}  // namespace tessal::ext
