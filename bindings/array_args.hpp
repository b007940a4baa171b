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
    if (!inner_.load(src, convert)) return false;
    value_.ref = &static_cast<Ref&>(inner_);
    return true;
  }

  operator Arg*() { return &value_; }   // NOLINT(google-explicit-constructor)
  operator Arg&() { return value_; }    // NOLINT(google-explicit-constructor)
  template <typename T>
  using cast_op_type = pybind11::detail::cast_op_type<T>;

 private:
  type_caster<Ref> inner_;  ///< pybind11's Ref loader: owns the view and any converted copy
  Arg value_;
};

}  // namespace pybind11::detail
