// The multiclass (softmax) fit of the package's classifier: one call fits K score tracks and
// returns them as K engine classifiers (CppTessalClassifier), so prediction, inspection and
// persistence of each class reuse the binary model's bindings; and the softmax the package turns
// K raw scores into probabilities with.
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
#include "boosted/multiclass.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using bindings::Guarded;
using bindings::interruptible;
using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;

/// The partition sharing named `name` ("per_class" or "shared").
PartitionSharing parse_partition_sharing(const std::string& name) {
  if (name == "per_class") return PartitionSharing::PerClass;
  if (name == "shared") return PartitionSharing::Shared;
  throw std::invalid_argument("partition_sharing must be 'per_class' or 'shared', got '" + name + "'");
}

/// Scores laid out class by class (n_rows * K entries) as a new n_rows x K NumPy array.
py::array_t<double> scores_to_array(const Eigen::VectorXd& flat, Eigen::Index n_rows) {
  const Eigen::Index n_classes = n_rows == 0 ? 0 : flat.size() / n_rows;
  py::array_t<double> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_classes)});
  auto view = out.mutable_unchecked<2>();
  for (Eigen::Index k = 0; k < n_classes; ++k) {
    for (Eigen::Index i = 0; i < n_rows; ++i) view(i, k) = flat[k * n_rows + i];
  }
  return out;
}

/// Refuses a class count below 2 or above the number of rows (each class needs a row of its own;
/// the fit keeps K score tracks and n x K scores, so an unchecked K sizes memory by itself), and
/// codes other than the integers 0 .. n_classes - 1, before anything is allocated.
void check_class_codes(const Eigen::VectorXd& y, int n_classes, Eigen::Index n_rows) {
  if (n_classes < 2 || n_classes > n_rows) {
    throw std::invalid_argument("n_classes must be in [2, " + std::to_string(n_rows) + "] (2 to the number of rows), got " +
                                std::to_string(n_classes));
  }
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (!(y[i] >= 0.0 && y[i] < n_classes && y[i] == std::floor(y[i]))) {
      throw std::invalid_argument("y must hold class codes 0 .. n_classes - 1");
    }
  }
}

}  // namespace

void bind_multiclass(py::module_& m) {
  m.def(
      "softmax",
      [](const Eigen::MatrixXd& F) {
        // A row without scores has no maximum and no distribution to return.
        if (F.cols() == 0) throw std::invalid_argument("softmax needs at least one score per row, got F with 0 columns");
        return softmax(F);
      },
      py::arg("F"),
      "Row-wise softmax of the raw scores F (n, K), K >= 1, computed stably (the row maximum subtracted "
      "first). Returns ndarray (n, K) whose rows sum to 1; ValueError for K = 0.");
  m.def(
      "fit_multiclass",
      [](const Guarded<TessalClassifier>& settings, MatrixRef X, const Eigen::VectorXd& y, int n_classes,
         const std::optional<py::function>& observer, const std::optional<MatrixRef>& X_val,
         const std::optional<Eigen::VectorXd>& sample_weight, const std::string& partition_sharing,
         bool multinomial_step) {
        check_class_codes(y, n_classes, X.rows());
        MulticlassOptions multiclass_options;
        multiclass_options.sharing = parse_partition_sharing(partition_sharing);
        multiclass_options.multinomial_step = multinomial_step;
        MulticlassClassifier model = settings.read([](const TessalClassifier& e) {
          MulticlassClassifier out(e.config());
          out.set_fit_options(e.fit_options());
          out.set_n_threads(e.n_threads());
          return out;
        });
        model.set_multiclass_options(multiclass_options);
        const Eigen::Index n_val = X_val ? X_val->rows() : 0;
        // The observer is Python: it runs with the GIL, after the pending signal handlers (so
        // Ctrl-C stops a fit between rounds as it does inside them).
        RoundObserver observe;
        if (observer) {
          observe = [&observer, &X, n_val](const RoundScores& scores) {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            py::object validation = py::none();
            if (scores.validation != nullptr) validation = scores_to_array(*scores.validation, n_val);
            return (*observer)(scores.n_stages, scores_to_array(*scores.train, X.rows()), validation)
                .template cast<bool>();
          };
        }
        const Eigen::VectorXd* weights = sample_weight ? &*sample_weight : nullptr;
        std::vector<TessalClassifier> tracks;
        {
          py::gil_scoped_release no_gil;
          interruptible([&] {
            if (X_val) {
              const quarn::MatrixView validation(*X_val);
              model.fit(X, y, n_classes, observe, &validation, weights);
            } else {
              model.fit(X, y, n_classes, observe, nullptr, weights);
            }
          });
          tracks = model.release_tracks();
        }
        py::list out;
        for (TessalClassifier& track : tracks) {
          out.append(py::cast(std::make_unique<Guarded<TessalClassifier>>(std::in_place, std::move(track))));
        }
        return out;
      },
      py::arg("settings"), py::arg("X"), py::arg("y"), py::arg("n_classes"), py::arg("observer") = py::none(),
      py::arg("X_val") = py::none(), py::arg("sample_weight") = py::none(), py::arg("partition_sharing") = "per_class",
      py::arg("multinomial_step") = false,
      "Fit a softmax classifier of n_classes classes to the class codes y (0 .. n_classes - 1) with the "
      "configuration, fit options and worker count of the engine classifier `settings` (left unchanged). "
      "observer(n_stages, train_scores (n, K), validation_scores (n_val, K) or None) -> bool is called as in "
      "fit_watched. Returns a list of K fitted CppTessalClassifier, the score tracks in class order.");
}

}  // namespace tessal::ext
