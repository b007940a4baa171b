// The engine's losses from Python: the value of a loss at given raw scores, as early stopping
// reads it, so that the package asks the loss the engine fits instead of writing it again.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/array_args.hpp"
#include "bindings/ext_bindings.hpp"
#include "boosted/loss.hpp"

namespace py = pybind11;

namespace tessal::ext {

// Registers one Python function that looks up an engine loss by name and evaluates it. Each call
// builds a fresh loss object sized from the score columns, checks column count, row counts and
// weights in that order, and only then evaluates. A failed check throws std::invalid_argument,
// which Python sees as ValueError.
void bind_loss(py::module_& m) {
  using bindings::MatrixArg;
  using bindings::VectorArg;
  m.def(
      "loss_value",
      [](const std::string& loss_name, VectorArg y, MatrixArg raw, const std::optional<Eigen::VectorXd>& weights) {
        const quarn::MatrixView F = raw.view();
        // A single column cannot tell the class count, so 2 is passed; three columns give 3. The
        // check below then compares F with the loss's own track count.
        const int n_classes = F.cols() > 1 ? static_cast<int>(F.cols()) : 2;
        const std::unique_ptr<Loss> loss = make_loss(loss_name, n_classes);
        if (F.cols() != loss->n_tracks()) {
          throw std::invalid_argument("raw must hold " + std::to_string(loss->n_tracks()) + " score column(s) for the loss '" +
                                      loss_name + "', got " + std::to_string(F.cols()));
        }
        const Eigen::VectorXd targets = y.view();
        if (targets.size() != F.rows()) throw std::invalid_argument("y and raw must have the same number of rows");
        if (weights && weights->size() != F.rows()) {
          throw std::invalid_argument("sample_weight and raw must have the same number of rows");
        }
        // Zero rows skip this check, because an empty weight vector also sums to zero. Weights
        // such as 1 and -1 are refused as well, since only the sum counts.
        if (weights && F.rows() > 0 && !(weights->sum() != 0.0)) {
          throw std::invalid_argument("sample_weight sums to zero: the weighted loss is not defined");
        }
        return loss->value(targets, F, weights ? &*weights : nullptr);
      },
      py::arg("loss"), py::arg("y"), py::arg("raw"), py::arg("sample_weight") = py::none(),
      "The value of the engine's loss 'squared_error', 'log_loss' (0/1 targets) or 'multinomial' (class codes, "
      "raw of shape (n, K)) at the raw scores `raw`: the mean over rows of the rows' losses, weighted by "
      "sample_weight when given (NumPy's pairwise summation, so that a mean of exact terms has NumPy's bits).");
}

}  // namespace tessal::ext
