// The binner's bin edges of a sample, for fits whose rows are not in one place: the client of a
// fit over row shards takes the edges every shard bins by from a sample of the rows, with the very
// rule the binner applies to a whole column, so there is one rule of edges and not a copy of it.
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/ext_bindings.hpp"
#include "partitioner/binner.hpp"

namespace py = pybind11;

namespace tessal::ext {

void bind_binning(py::module_& m) {
  m.def(
      "bin_edges",
      [](const Eigen::MatrixXd& X, int n_bins) {
        quarn::Binner binner;
        {
          py::gil_scoped_release no_gil;
          binner.fit(X, n_bins);
        }
        return binner.edges;
      },
      py::arg("X"), py::arg("n_bins"),
      "Per column of X, the ascending bin edges the binner takes from the column's observed (non-NaN) "
      "entries with n_bins bins (at most 255 for a column with missing entries), in X's units: the edges a "
      "fit of X would bin by before any whitening. ValueError for n_bins outside [2, 256].");
}

}  // namespace tessal::ext
