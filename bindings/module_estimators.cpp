// Python classes CppTessalRegressor and CppTessalClassifier: thin wrappers that bind the engine
// estimators directly (so other modules of the package can pass the same C++ objects through
// pybind11's shared type registry), convert arrays at the boundary and forward every call.
#include <string>
#include <vector>

#include <Python.h>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_args.hpp"
#include "bindings/bindings.hpp"
#include "boosted/config.hpp"
#include "boosted/estimator.hpp"

namespace py = pybind11;

namespace tessal::bindings {
namespace {

// X: F-contiguous float64 (1-D as one column) is viewed in place; anything else is converted by
// NumPy into a new F-ordered float64 array. y: (m,) or (m, 1) float64, converted likewise. The
// engine takes plain matrices, so the view is copied once more before the call.

/// Round callback of fits started from Python: runs pending signal handlers between rounds so
/// Ctrl-C interrupts a long fit. A handler that raises (KeyboardInterrupt) aborts the fit; the
/// engine's strong guarantee leaves the estimator as before and Python sees the exception.
void check_signals(int /*round*/) {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

/// __init__(cfg = <default TessalConfig>) and fit(X, y) -> self. Each class gets its own default
/// configuration object, built here while the module initialises.
template <class Estimator>
void def_init_and_fit(py::class_<Estimator>& cls, const char* fit_doc) {
  cls.def(py::init<tessal::TessalConfig>(), py::arg("cfg") = tessal::TessalConfig{});
  // The engine's fit returns *this; policy `reference` makes pybind11 find the existing Python
  // instance of that address and return it (no copy, no ownership transfer).
  cls.def(
      "fit",
      [](Estimator& self, MatrixArg X, VectorArg y) -> Estimator& {
        return self.fit(Eigen::MatrixXd(X.view()), Eigen::VectorXd(y.view()), check_signals);
      },
      py::arg("X"), py::arg("y"), py::return_value_policy::reference, fit_doc);
}

/// predict(X) (and predict_proba(X)): the engine vector is moved into a new 1-D array.
template <class Estimator, class Method>
void def_vector_prediction(py::class_<Estimator>& cls, const char* name, Method method, const char* doc) {
  cls.def(
      name, [method](const Estimator& self, MatrixArg X) { return (self.*method)(Eigen::MatrixXd(X.view())); },
      py::arg("X"), doc);
}

template <class Estimator>
void def_is_fitted(py::class_<Estimator>& cls) {
  cls.def("is_fitted", [](const Estimator& self) { return self.is_fitted(); });
}

/// n_stages, the three stage inspections and __repr__ ("<Name fitted=... stages=...>").
template <class Estimator>
void def_stages_and_repr(py::class_<Estimator>& cls, const std::string& name) {
  cls.def("n_stages", [](const Estimator& self) { return self.n_stages(); })
      .def(
          "get_stage_coeffs", [](const Estimator& self, int stage_idx) { return self.get_stage_coeffs(stage_idx); },
          py::arg("stage_idx"))
      .def(
          "get_stage_partition_ids",
          [](const Estimator& self, int stage_idx) { return self.get_stage_partition_ids(stage_idx); },
          py::arg("stage_idx"))
      .def(
          "apply_stage",
          [](const Estimator& self, int stage_idx, MatrixArg X) {
            return self.apply_stage(stage_idx, Eigen::MatrixXd(X.view()));
          },
          py::arg("stage_idx"), py::arg("X"))
      .def("__repr__", [name](const Estimator& self) {
        return "<" + name + " fitted=" + (self.is_fitted() ? "True" : "False") +
               " stages=" + std::to_string(self.n_stages()) + ">";
      });
}

}  // namespace

void bind_estimators(py::module_& m) {
  using tessal::TessalClassifier;
  using tessal::TessalRegressor;

  // Members in their documented registration order.
  py::class_<TessalRegressor> reg(m, "CppTessalRegressor");
  def_init_and_fit(reg, "Fit the boosted partition-local Ridge model.");
  def_vector_prediction(reg, "predict", &TessalRegressor::predict, "Predict continuous values. Returns ndarray (n,).");
  def_is_fitted(reg);
  reg.def("intercept", [](const TessalRegressor& self) { return self.init_score(); });
  def_stages_and_repr(reg, "CppTessalRegressor");

  py::class_<TessalClassifier> clf(m, "CppTessalClassifier");
  def_init_and_fit(clf, "Fit the boosted logistic classifier (y must be 0/1 float).");
  def_vector_prediction(clf, "predict", &TessalClassifier::predict, "Predict 0/1 labels. Returns ndarray (n,).");
  def_vector_prediction(clf, "predict_proba", &TessalClassifier::predict_proba,
                        "Predict class-1 probabilities (sigmoid of raw scores). Returns ndarray (n,).");
  def_is_fitted(clf);
  def_stages_and_repr(clf, "CppTessalClassifier");
}

}  // namespace tessal::bindings
