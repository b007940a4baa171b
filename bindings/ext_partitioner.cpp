// Python classes QUARNConfig, PartitionInfo and QUARN of tessal._tessal_ext: the partitioner with
// fit / apply, inspection, reduction and expansion, wrapped by tessal.Partitioner.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/ext_bindings.hpp"
#include "bindings/interruptible.hpp"
#include "bindings/guarded.hpp"
#include "partitioner/config.hpp"
#include "partitioner/quarn.hpp"

namespace py = pybind11;

namespace tessal::ext {
namespace {

using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
using bindings::interruptible;

// Gives Python a partitioner whose calls may come from several threads. A settings record is
// copied into a guarded partitioner at construction; fit then enters it through write(), and the
// read-outs and row computations enter through read(). Long computations run inside
// interruptible() within that access, so the lock is held until they end. Results leave by value,
// so no array handed to Python refers to memory that a later fit replaces.
std::string format_g(double v) {
  char buf[64];
  // Keeps six significant digits: 0.123456789 becomes 0.123457 and 1234567 becomes 1.23457e+06.
  // The longest such text, with sign and exponent, is far shorter than the buffer, so nothing is
  // cut off.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

// The record types are registered before the partitioner because pybind11 writes signatures when a
// method is defined; a type registered later would appear there under its C++ name.
void bind_partitioner(py::module_& m) {
  using quarn::PartitionInfo;
  using quarn::QUARN;
  using quarn::QUARNConfig;

  // Python assigns the fields one by one, and pybind11 checks only that a value converts to the
  // field's type. Changes made after a QUARN was built from the record have no effect on it, since
  // the constructor takes the record by value.
  py::class_<QUARNConfig>(m, "QUARNConfig", "Configuration record of one partitioner (no validation of its own).")
      .def(py::init<>())
      .def_readwrite("n_partitions", &QUARNConfig::n_partitions)
      .def_readwrite("min_samples_leaf", &QUARNConfig::min_samples_leaf)
      .def_readwrite("max_depth", &QUARNConfig::max_depth)
      .def_readwrite("n_bins", &QUARNConfig::n_bins)
      .def_readwrite("n_threads", &QUARNConfig::n_threads)
      .def_readwrite("random_state", &QUARNConfig::random_state)
      .def_readwrite("y_weight", &QUARNConfig::y_weight)
      .def_readwrite("auto_tune", &QUARNConfig::auto_tune)
      .def_readwrite("generation_strategy", &QUARNConfig::generation_strategy)
      .def_readwrite("target_mode", &QUARNConfig::target_mode)
      .def_readwrite("whitening_mode", &QUARNConfig::whitening_mode)
      .def_readwrite("split_criterion", &QUARNConfig::split_criterion);

  // Read-only and without an init: Python gets these from get_partitions() and cannot make its
  // own. Each is a copy, so it keeps its numbers when the partitioner is fitted again.
  py::class_<PartitionInfo>(m, "PartitionInfo", "Summary of one partition's training rows in z space.")
      .def_readonly("id", &PartitionInfo::id)
      .def_readonly("size", &PartitionInfo::size)
      .def_readonly("mean_abs_z", &PartitionInfo::mean_abs_z)
      .def_readonly("norm_variance", &PartitionInfo::norm_variance)
      .def("__repr__", [](const PartitionInfo& p) {
        // The two doubles go through format_g because std::to_string prints six fixed decimals:
        // 0.0000004 would show as 0.000000, where format_g gives 4e-07.
        return "PartitionInfo(id=" + std::to_string(p.id) + ", size=" + std::to_string(p.size) +
               ", mean_abs_z=" + format_g(p.mean_abs_z) + ", norm_variance=" + format_g(p.norm_variance) + ")";
      });

  // Fitting, partitioning, reduction and expansion run without the GIL under the object's
  // reader/writer lock (guarded.hpp); the read-outs copy what they return while holding it.
  using Quarn = bindings::Guarded<QUARN>;
  // The factory returns a unique_ptr, the default holder, so Python takes over the guarded object
  // where it was built and the guard is neither copied nor moved.
  py::class_<Quarn>(m, "QUARN", "The partitioner: whitening, binning, synthetic target and partition tree.")
      .def(py::init([](QUARNConfig config) { return std::make_unique<Quarn>(std::in_place, std::move(config)); }),
           py::arg("config"))
      .def(
          "fit",
          [](Quarn& self, const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y) -> Quarn& {
            // X and y were converted into matrices of their own on entry, so another Python thread
            // may change the NumPy arrays while the fit runs without the GIL. write() encloses the
            // whole fit, which keeps readers from seeing a half-built tree. y is moved because
            // nothing needs it afterwards.
            self.write([&](QUARN& q) { interruptible([&] { q.fit(X, std::move(y)); }); });
            // pybind11 finds the Python object already registered for this address and returns
            // that one, so q.fit(X).apply(X) works on a single partitioner.
            return self;
          },
          py::arg("X"), py::arg("y") = py::none(), py::return_value_policy::reference,
          "Learn whitening, binning, target and tree from X (n, d) and the optional outcome y (n,).")
      .def(
          "apply",
          [](const Quarn& self, const Eigen::MatrixXd& X) { return self.read([&](const QUARN& q) { return interruptible([&] { return q.apply(X); }); }); },
          py::arg("X"), "Partition id of every row of X (n, d). Returns ndarray (n,).")
      .def(
          "to_z",
          [](const Quarn& self, const Eigen::MatrixXd& X) { return self.read([&](const QUARN& q) { return q.to_z(X); }); },
          py::arg("X"), "X (n, d) in whitened units. Returns ndarray (n, d).")
      .def(
          "get_partitions",
          [](const Quarn& self) { return self.read([](const QUARN& q) { return q.get_partitions(); }); },
          "One PartitionInfo per partition id, in id order.")
      .def(
          "unique_partitions",
          [](const Quarn& self) { return self.read([](const QUARN& q) { return q.unique_partitions(); }); },
          "Partition ids of the training rows, ascending.")
      .def(
          "compute_novelty",
          [](const Quarn& self, const Eigen::MatrixXd& X) {
            // The polling sits inside read(), so a fit started from another thread waits until the
            // distances are complete, and all of them refer to the same training rows.
            return self.read([&](const QUARN& q) { return interruptible([&] { return q.compute_novelty(X); }); });
          },
          py::arg("X"),
          "Distance of every row of X (n, d) to its nearest training row in z space. Returns ndarray (n,).")
      // QUARN::recommend_params reads only the shape of its matrix; taking the two sizes avoids
      // materialising a matrix of that shape just to ask.
      .def_static(
          "recommend_params",
          [](int n_samples, int n_features) {
            // No partitioner is involved, so there is no lock to take and the sizes can be asked
            // for before anything is constructed or fitted.
            return quarn::PartitionTree::auto_tune_params(n_samples, n_features, true);
          },
          py::arg("n_samples"), py::arg("n_features"),
          "(leaf budget, minimum leaf size) the automatic sizing picks for an n_samples x n_features matrix.")
      .def(
          "reduce_indices",
          [](const Quarn& self, std::optional<int> n, std::optional<double> ratio, const std::string& method,
             bool variance_weighted, std::optional<int> partition_limit) {
            // n, ratio and partition_limit accept None but have no default, so Python must pass
            // all five arguments. They are handed on unchanged, None included; this layer does not
            // check whether n and ratio fit together.
            return self.read([&](const QUARN& q) {
              return interruptible([&] { return q.reduce_indices(n, ratio, method, variance_weighted, partition_limit); });
            });
          },
          py::arg("n"), py::arg("ratio"), py::arg("method"), py::arg("variance_weighted"), py::arg("partition_limit"),
          "Training row numbers chosen partition by partition.")
      .def(
          "reduce",
          [](const Quarn& self, std::optional<int> n, std::optional<double> ratio, const std::string& method,
             bool variance_weighted, std::optional<int> partition_limit) {
            // Takes the same arguments as reduce_indices but returns the rows themselves. The
            // caller passes no matrix, because the rows come from the data kept by the fit.
            return self.read([&](const QUARN& q) {
              return interruptible([&] { return q.reduce(n, ratio, method, variance_weighted, partition_limit); });
            });
          },
          py::arg("n"), py::arg("ratio"), py::arg("method"), py::arg("variance_weighted"), py::arg("partition_limit"),
          "The chosen training rows (raw units).")
      .def(
          "expand",
          [](const Quarn& self, int n, bool variance_weighted) {
            return self.read([&](const QUARN& q) {
              // Only n and variance_weighted can be chosen from Python; the other four arguments
              // are fixed here, so offering one of them means extending this signature.
              return interruptible([&] { return q.expand(n, variance_weighted, std::nullopt, "auto", false, std::nullopt); });
            });
          },
          py::arg("n"), py::arg("variance_weighted"), "Up to n synthetic rows, grouped by partition (raw units).")
      .def(
          "augment",
          [](const Quarn& self, int n, bool variance_weighted) {
            // Takes the same two choices as expand. With 100 training rows and n = 20 the result
            // has at most 120 rows, and fewer if expand yields fewer than n.
            return self.read(
                [&](const QUARN& q) { return interruptible([&] { return q.augment(n, variance_weighted, std::nullopt); }); });
          },
          py::arg("n"), py::arg("variance_weighted"), "The training matrix with expand(n) rows appended.")
      .def("is_fitted", [](const Quarn& self) { return self.read([](const QUARN& q) { return q.is_fitted(); }); })
      // A copy: the partitioner's configuration is fixed at construction.
      .def_property_readonly("config",
                             [](const Quarn& self) { return self.read([](const QUARN& q) { return q.config(); }); })
      .def_property_readonly("partition_ids", [](const Quarn& self) {
        // The declared return type makes an owning vector while the lock is still held. Returning
        // a reference would leave the conversion to NumPy reading memory that a concurrent fit may
        // replace.
        return self.read([](const QUARN& q) -> Eigen::VectorXi { return q.partition_ids(); });
      })
      .def_property_readonly("training_matrix", [](const Quarn& self) {
        // Each access to the property copies the full n x d matrix, so code that needs it
        // repeatedly should keep the result in a variable instead of reading the attribute in a
        // loop.
        return self.read([](const QUARN& q) -> Eigen::MatrixXd { return q.X(); });
      })
      .def_property_readonly("feature_importances", [](const Quarn& self) {
        // A lambda without a declared return type returns by value, so this is a copy as well,
        // taken under the lock.
        return self.read([](const QUARN& q) { return q.tree().feature_importances; });
      })
      .def_property_readonly("n_leaves",
                             [](const Quarn& self) { return self.read([](const QUARN& q) { return q.tree().n_leaves; }); });
}

}  // namespace tessal::ext
