// Python classes TessalConfig (the estimators' configuration record, read/write properties) and
// PartitionCoeffs (read-only inspection record of one partition's local model).
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "boosted/config.hpp"
#include "boosted/estimator.hpp"
#include "boosted/settings_table.hpp"

namespace py = pybind11;

namespace tessal::bindings {
namespace {

/// C "%f" (fixed, six decimals, no exponent). NaN prints as "nan" whatever its sign bit, where
/// glibc would print "-nan" for a negative NaN.
std::string format_fixed(double v) {
  if (std::isnan(v)) return "nan";
  const int len = std::snprintf(nullptr, 0, "%f", v);
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%f", v);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

const char* format_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

void bind_config(py::module_& m) {
  using tessal::TessalConfig;
  py::class_<TessalConfig> cls(m, "TessalConfig");
  cls.def(py::init<>());
  // The fields of the settings table, in their documented order: quarn_inner_rounds before
  // partition_inner_rounds, the reverse of the record's declaration order. No validation: any
  // value of the type is stored.
  std::function<void()> deferred;
  visit_config_fields([&](const auto& field) {
    auto bind = [&cls, field] { cls.def_readwrite(field.name, field.member); };
    if (std::string_view(field.name) == "partition_inner_rounds") {
      deferred = bind;
      return;
    }
    bind();
    if (std::string_view(field.name) == "quarn_inner_rounds") deferred();
  });
  cls.def("__repr__", [](const TessalConfig& c) {
    return "<TessalConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + format_fixed(c.learning_rate) +
           " alpha=" + format_fixed(c.alpha) + " y_weight=" + format_fixed(c.y_weight) + ">";
  });

  // No constructor: records come only from the estimators' get_stage_coeffs, each moved into its
  // own Python object. `coef` builds a new list on every access.
  using Coeffs = tessal::TessalBase::PartitionCoeffs;
  py::class_<Coeffs>(m, "PartitionCoeffs")
      .def_readonly("partition_id", &Coeffs::partition_id)
      .def_readonly("coef", &Coeffs::coef)
      .def_readonly("intercept", &Coeffs::intercept)
      .def_readonly("fallback", &Coeffs::fallback)
      .def_readonly("n_samples", &Coeffs::n_samples)
      .def("__repr__", [](const Coeffs& c) {
        return "<PartitionCoeffs pid=" + std::to_string(c.partition_id) + " n=" + std::to_string(c.n_samples) +
               " fallback=" + format_bool(c.fallback) + ">";
      });
}

}  // namespace tessal::bindings
