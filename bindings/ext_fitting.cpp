// Fitting controls of the package's estimators beyond _tessal_cpp's fit(X, y): the fit options
// (tree target, bins, leaf sizing), a watched fit that reports training and validation scores
// after every round, may stop early and takes sample weights, and staged scores for staged
// prediction.
#include <optional>
#include <stdexcept>
#include <string>

#include <Python.h>
#include <pybind11/eigen.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/ext_bindings.hpp"
#include "bindings/guarded.hpp"
#include "bindings/interruptible.hpp"
#include "boosted/estimator.hpp"
#include "boosted/fit_options.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using bindings::Guarded;
using bindings::interruptible;
using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;

/// The tree target named `name` ("deviation" or "residual").
PartitionTarget parse_partition_target(const std::string& name) {
  if (name == "deviation") return PartitionTarget::Deviation;
  if (name == "residual") return PartitionTarget::Residual;
  throw std::invalid_argument("partition_target must be 'deviation' or 'residual', got '" + name + "'");
}

/// A copy of `v` as a new NumPy array (the observer may keep it; the engine's vector changes).
py::array_t<double> copy_to_array(const Eigen::VectorXd& v) {
  py::array_t<double> out(v.size());
  std::copy(v.data(), v.data() + v.size(), out.mutable_data());
  return out;
}

template <class Estimator>
void def_fitting(py::module_& m) {
  using Model = Guarded<Estimator>;
  m.def(
      "set_fit_options",
      [](Model& model, const std::string& partition_target, int n_bins, bool honour_min_leaf) {
        FitOptions options;
        options.partition_target = parse_partition_target(partition_target);
        options.n_bins = n_bins;
        options.honour_min_leaf = honour_min_leaf;
        model.write([&](Estimator& e) { e.set_fit_options(options); });
      },
      py::arg("model"), py::arg("partition_target") = "deviation", py::arg("n_bins") = 0,
      py::arg("honour_min_leaf") = false,
      "Fit settings beyond the configuration, read by the next fit; the defaults reproduce a fit from "
      "the configuration alone.");
  m.def(
      "fit_watched",
      [](Model& model, MatrixRef X, const Eigen::VectorXd& y, const std::optional<py::function>& observer,
         const std::optional<MatrixRef>& X_val, const std::optional<Eigen::VectorXd>& sample_weight) {
        // The observer is Python: it runs with the GIL, after the pending signal handlers (so
        // Ctrl-C stops a fit between rounds as it does inside them).
        RoundObserver observe;
        if (observer) {
          observe = [&observer](const RoundScores& scores) {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            py::object validation = py::none();
            if (scores.validation != nullptr) validation = copy_to_array(*scores.validation);
            return (*observer)(scores.n_stages, copy_to_array(*scores.train), validation).template cast<bool>();
          };
        }
        const Eigen::VectorXd* weights = sample_weight ? &*sample_weight : nullptr;
        model.write([&](Estimator& e) {
          interruptible([&] {
            if (X_val) {
              const quarn::MatrixView validation(*X_val);
              e.fit_boosting(X, y, observe, &validation, weights);
            } else {
              e.fit_boosting(X, y, observe, nullptr, weights);
            }
          });
        });
      },
      py::arg("model"), py::arg("X"), py::arg("y"), py::arg("observer") = py::none(), py::arg("X_val") = py::none(),
      py::arg("sample_weight") = py::none(),
      "Fit, calling observer(n_stages, train_scores, validation_scores or None) -> bool (unless it is None) "
      "with the raw scores before the first round and after every round; True ends the fit after that round. "
      "sample_weight: one finite weight >= 0 per row of X with a positive sum, or None for the unweighted fit.");
  m.def(
      "add_stage_scores",
      [](const Model& model, MatrixRef X, int first, int last, const Eigen::VectorXd& F) {
        return model.read(
            [&](const Estimator& e) { return interruptible([&] { return e.add_stage_scores(X, first, last, F); }); });
      },
      py::arg("model"), py::arg("X"), py::arg("first"), py::arg("last"), py::arg("F"),
      "F plus the contributions of stages [first, last) to the rows of X; from the initial score, stage "
      "ranges added in order give exactly the raw scores of predict_raw.");
}

}  // namespace

void bind_fitting(py::module_& m) {
  m.def(
      "sigmoid", [](const Eigen::VectorXd& t) -> Eigen::VectorXd { return t.unaryExpr(&tessal::sigmoid); },
      py::arg("t"),
      "The logistic function of every entry, computed as the classifier's predict_proba computes it. "
      "Returns ndarray (n,).");
  def_fitting<TessalRegressor>(m);
  def_fitting<TessalClassifier>(m);
}

}  // namespace tessal::ext
