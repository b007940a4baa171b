// Python classes CppTessalRegressor and CppTessalClassifier: thin wrappers that bind the engine
// estimators (each held in a Guarded, so other modules of the package can pass the same C++
// objects through pybind11's shared type registry), convert arrays at the boundary and forward
// every call. Engine work runs without the GIL, under the object's reader/writer lock
// (guarded.hpp): several Python threads may predict at once, and a fit waits for them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Python.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_args.hpp"
#include "bindings/interruptible.hpp"
#include "bindings/bindings.hpp"
#include "bindings/guarded.hpp"
#include "boosted/config.hpp"
#include "boosted/estimator.hpp"

namespace py = pybind11;

namespace tessal::bindings {
namespace {

// X: a float64 array in either memory order (1-D as one column) is viewed in place and read by the
// engine through that view; anything else is converted by NumPy into a new float64 array, and a
// view with a negative stride (X[::-1], X[:, ::-1]) is copied with its rows and columns in order
// (array_args.hpp). y: (m,)
// or (m, 1) float64, converted likewise, then copied into the engine's vector. Conversions happen
// while the arguments are loaded, with the GIL held. apply_stage copies X into a plain matrix.

/// __init__(cfg = <default TessalConfig>) and fit(X, y) -> self. Each class gets its own default
/// configuration object, built here while the module initialises.
template <class Estimator>
void def_init_and_fit(py::class_<Guarded<Estimator>>& cls, const char* fit_doc) {
  cls.def(py::init([](tessal::TessalConfig cfg) {
            return std::make_unique<Guarded<Estimator>>(std::in_place, std::move(cfg));
          }),
          py::arg("cfg") = tessal::TessalConfig{});
  // Returning `self` with policy `reference` makes pybind11 find the existing Python instance of
  // that address and return it (no copy, no ownership transfer).
  cls.def(
      "fit",
      [](Guarded<Estimator>& self, MatrixArg X, VectorArg y) -> Guarded<Estimator>& {
        self.write([&](Estimator& engine) {
          // Ctrl-C: the fit polls the interruption at every round and inside its long loops.
          interruptible([&] { engine.fit(X.view(), Eigen::VectorXd(y.view())); });
        });
        return self;
      },
      py::arg("X"), py::arg("y"), py::return_value_policy::reference, fit_doc);
}

/// predict(X) (and predict_proba(X)): the engine vector is moved into a new 1-D array.
template <class Estimator, class Method>
void def_vector_prediction(py::class_<Guarded<Estimator>>& cls, const char* name, Method method, const char* doc) {
  cls.def(
      name,
      [method](const Guarded<Estimator>& self, MatrixArg X) {
        return self.read(
            [&](const Estimator& engine) { return interruptible([&] { return (engine.*method)(X.view()); }); });
      },
      py::arg("X"), doc);
}

template <class Estimator>
void def_is_fitted(py::class_<Guarded<Estimator>>& cls) {
  cls.def("is_fitted",
          [](const Guarded<Estimator>& self) { return self.read([](const Estimator& e) { return e.is_fitted(); }); });
}

/// n_stages, the three stage inspections and __repr__ ("<Name fitted=... stages=...>").
template <class Estimator>
void def_stages_and_repr(py::class_<Guarded<Estimator>>& cls, const std::string& name) {
  cls.def("n_stages",
          [](const Guarded<Estimator>& self) { return self.read([](const Estimator& e) { return e.n_stages(); }); })
      .def(
          "get_stage_coeffs",
          [](const Guarded<Estimator>& self, int stage_idx) {
            return self.read([&](const Estimator& e) { return e.get_stage_coeffs(stage_idx); });
          },
          py::arg("stage_idx"))
      .def(
          "get_stage_partition_ids",
          [](const Guarded<Estimator>& self, int stage_idx) {
            return self.read([&](const Estimator& e) { return e.get_stage_partition_ids(stage_idx); });
          },
          py::arg("stage_idx"))
      .def(
          "apply_stage",
          [](const Guarded<Estimator>& self, int stage_idx, MatrixArg X) {
            return self.read(
                [&](const Estimator& e) { return e.apply_stage(stage_idx, Eigen::MatrixXd(X.view())); });
          },
          py::arg("stage_idx"), py::arg("X"))
      .def("__repr__", [name](const Guarded<Estimator>& self) {
        return self.read([&](const Estimator& e) {
          return "<" + name + " fitted=" + (e.is_fitted() ? "True" : "False") +
                 " stages=" + std::to_string(e.n_stages()) + ">";
        });
      });
}

/// n_threads: read/write property over the engine's worker count.
template <class Estimator>
void def_n_threads(py::class_<Guarded<Estimator>>& cls) {
  // Both accessors are methods from the start, so that their signatures render `self` and the
  // value as `arg0`, like the config properties'.
  cls.def_property(
      "n_threads",
      py::cpp_function(
          [](const Guarded<Estimator>& self) { return self.read([](const Estimator& e) { return e.n_threads(); }); },
          py::is_method(cls)),
      py::cpp_function(
          [](Guarded<Estimator>& self, int n_threads) {
            // Storing the value already held is skipped: callers set the count before every call,
            // and the exclusive lock would otherwise make concurrent predictions wait for each other.
            if (self.read([](const Estimator& e) { return e.n_threads(); }) == n_threads) return;
            self.write([n_threads](Estimator& e) { e.set_n_threads(n_threads); });
          },
          py::is_method(cls)),
      "Worker threads for fit and prediction (values below 1 act as 1). A runtime setting: not part of "
      "the configuration, never saved, and results are bit-identical for every count.");
}

}  // namespace

void bind_estimators(py::module_& m) {
  using tessal::TessalClassifier;
  using tessal::TessalRegressor;

  // Members in their documented registration order; n_threads comes after them.
  py::class_<Guarded<TessalRegressor>> reg(m, "CppTessalRegressor");
  def_init_and_fit(reg, "Fit the boosted partition-local Ridge model.");
  def_vector_prediction(reg, "predict", &TessalRegressor::predict, "Predict continuous values. Returns ndarray (n,).");
  def_is_fitted(reg);
  reg.def("intercept", [](const Guarded<TessalRegressor>& self) {
    return self.read([](const TessalRegressor& e) { return e.init_score(); });
  });
  def_stages_and_repr(reg, "CppTessalRegressor");
  def_n_threads(reg);

  py::class_<Guarded<TessalClassifier>> clf(m, "CppTessalClassifier");
  def_init_and_fit(clf, "Fit the boosted logistic classifier (y must be 0/1 float).");
  def_vector_prediction(clf, "predict", &TessalClassifier::predict, "Predict 0/1 labels. Returns ndarray (n,).");
  def_vector_prediction(clf, "predict_proba", &TessalClassifier::predict_proba,
                        "Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,).");
  def_is_fitted(clf);
  def_stages_and_repr(clf, "CppTessalClassifier");
  def_n_threads(clf);
}

}  // namespace tessal::bindings
