// Array argument types of the estimator bindings: read-only Eigen::Ref views of float64 data
// whose docstring signature renders with numpy.typing.ArrayLike.
//
// pybind11's own caster for `Eigen::Ref` converts any array-like (lists and integer arrays are
// copied into a float64 temporary; a matrix Ref with dynamic strides views a float64 array of
// either memory order in place), but since pybind11 3.1 it renders the parameter as
// `numpy.typing.NDArray[...]`, as if only arrays were accepted. These wrappers delegate loading to
// that caster unchanged and keep the argument-side rendering
// `typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, n]", "flags.f_contiguous"]`
// (matrix) and `typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[m, 1]"]` (vector).
//
// pybind11 refuses arrays with a negative stride (`X[::-1]`, `np.flipud(X)`, `X[:, ::-1]`) for an
// `Eigen::Ref` with dynamic strides: no Eigen view can walk backwards through it, and since such an
// array already has the right dtype its own conversion makes no copy. Those arrays are copied here
// (same element order, positive strides) and the copy is viewed; every other array loads as before.
#pragma once

#include <type_traits>

#include <Eigen/Dense>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

namespace tessal::bindings {

/// A loaded array argument; valid for the duration of the bound call. Matrices load as views with
/// any strides, so a C-ordered float64 array reaches the engine without a copy.
template <class Plain>
struct ArrayArg {
  using Ref = std::conditional_t<Plain::ColsAtCompileTime == 1, Eigen::Ref<const Plain>,
                                 Eigen::Ref<const Plain, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>>;
  const Ref* ref = nullptr;  ///< points into the argument caster

  const Ref& view() const { return *ref; }
};

using MatrixArg = ArrayArg<Eigen::MatrixXd>;  ///< X: (m, n), 1-D as one column
using VectorArg = ArrayArg<Eigen::VectorXd>;  ///< y: (m,) or (m, 1)

}  // namespace tessal::bindings

namespace pybind11::detail {

template <class Plain>
struct type_caster<tessal::bindings::ArrayArg<Plain>> {
  using Arg = tessal::bindings::ArrayArg<Plain>;
  using Ref = typename Arg::Ref;

  // Rendered as the contiguous view pybind11 describes (the strided one would render without
  // "flags.f_contiguous"): the signature users read stays the same.
  static constexpr auto name = EigenProps<Eigen::Ref<const Plain>>::descriptor;

  bool load(handle src, bool convert) {
    if (!inner_.load(src, convert)) {
      if (!convert || !has_negative_stride(src)) return false;
      // ndarray.copy(order="K") keeps the axis order of the memory layout with positive strides.
      copy_ = src.attr("copy")("K");
      if (!inner_.load(copy_, convert)) return false;
    }
    value_.ref = &static_cast<Ref&>(inner_);
    return true;
  }

  operator Arg*() { return &value_; }   // NOLINT(google-explicit-constructor)
  operator Arg&() { return value_; }    // NOLINT(google-explicit-constructor)
  template <typename T>
  using cast_op_type = pybind11::detail::cast_op_type<T>;

 private:
  /// True for a NumPy array that steps backwards along some axis.
  static bool has_negative_stride(handle src) {
    if (!isinstance<array>(src)) return false;
    const auto arr = reinterpret_borrow<array>(src);
    for (ssize_t axis = 0; axis < arr.ndim(); ++axis) {
      if (arr.strides(axis) < 0) return true;
    }
    return false;
  }

  type_caster<Ref> inner_;  ///< pybind11's Ref loader: owns the view and any converted copy
  object copy_;             ///< the positive-stride copy of an array with negative strides
  Arg value_;
};

}  // namespace pybind11::detail
