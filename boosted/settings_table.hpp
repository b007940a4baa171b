// The one description of the engine's parameters: every field of the configuration record and of
// the fit settings, in the order the model files store them, with the name Python, the settings
// dict and the file reader's messages give it, and the one name table of every enumerated setting
// (and of the model kinds). The file writer and reader, the bindings' settings dict and settings
// record, the configuration's Python properties and the parameter list the package mirrors all
// visit these tables: a new parameter is a field of its record and an entry here (and, for files,
// a new format version). The defaults stay where the records state them, as member initialisers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "boosted/config.hpp"
#include "boosted/fit_options.hpp"
#include "boosted/fitted_model.hpp"

namespace tessal {

/// The name of one value of an enumerated setting.
template <class Enum>
struct EnumName {
  Enum value;        ///< the value
  const char* name;  ///< its name, as Python, the settings dict and the bindings spell it
};

/// The names of an enum's values, one specialisation per enum: `setting`, the name of what it
/// sets (in messages), and `names`, every value in the order of its stored codes.
template <class Enum>
struct EnumTable;

/// What every stage's tree is grown on.
template <>
struct EnumTable<PartitionTarget> {
  static constexpr const char* setting = "partition_target";  ///< the setting's name
  /// every value's name
  static constexpr std::array<EnumName<PartitionTarget>, 2> names{
      {{PartitionTarget::Deviation, "deviation"}, {PartitionTarget::Residual, "residual"}}};
};

/// How the classes of a softmax round get their partitions.
template <>
struct EnumTable<PartitionSharing> {
  static constexpr const char* setting = "partition_sharing";  ///< the setting's name
  /// every value's name
  static constexpr std::array<EnumName<PartitionSharing>, 2> names{
      {{PartitionSharing::PerClass, "per_class"}, {PartitionSharing::Shared, "shared"}}};
};

/// How chosen columns are chosen.
template <>
struct EnumTable<FeatureRule> {
  static constexpr const char* setting = "feature_rule";  ///< the setting's name
  /// every value's name
  static constexpr std::array<EnumName<FeatureRule>, 2> names{
      {{FeatureRule::Correlation, "correlation"}, {FeatureRule::Forward, "forward"}}};
};

/// What the ridge penalty is measured against.
template <>
struct EnumTable<AlphaScale> {
  static constexpr const char* setting = "alpha_scale";  ///< the setting's name
  /// every value's name
  static constexpr std::array<EnumName<AlphaScale>, 3> names{
      {{AlphaScale::Raw, "raw"}, {AlphaScale::Standardised, "standardised"}, {AlphaScale::Relative, "relative"}}};
};

/// The estimator kind of a model. Messages in prose spell a name with spaces for its underscores
/// ("softmax classifier"); the bindings show the names as they are.
template <>
struct EnumTable<ModelKind> {
  static constexpr const char* setting = "kind";  ///< what the name names
  /// every value's name
  static constexpr std::array<EnumName<ModelKind>, 3> names{{{ModelKind::Regressor, "regressor"},
                                                             {ModelKind::Classifier, "classifier"},
                                                             {ModelKind::SoftmaxClassifier, "softmax_classifier"}}};
};

/// The name of `value`; std::invalid_argument for a value the table does not name.
template <class Enum>
const char* enum_name(Enum value) {
  for (const EnumName<Enum>& entry : EnumTable<Enum>::names) {
    if (entry.value == value) return entry.name;
  }
  throw std::invalid_argument(std::string(EnumTable<Enum>::setting) + " value " +
                              std::to_string(static_cast<std::int64_t>(value)) + " has no name");
}

/// The value of the stored code `code`, if the table names one.
template <class Enum>
std::optional<Enum> enum_from_code(std::int64_t code) {
  for (const EnumName<Enum>& entry : EnumTable<Enum>::names) {
    if (static_cast<std::int64_t>(entry.value) == code) return entry.value;
  }
  return std::nullopt;
}

/// Every name of the table quoted, as a message lists them: "'a', 'b' or 'c'".
template <class Enum>
std::string enum_choices() {
  std::string out;
  const auto& names = EnumTable<Enum>::names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += k + 1 == names.size() ? " or " : ", ";
    out += std::string("'") + names[k].name + "'";
  }
  return out;
}

/// The value named `name`; std::invalid_argument "<setting> must be <choices>, got '<name>'" else.
template <class Enum>
Enum parse_enum(std::string_view name) {
  for (const EnumName<Enum>& entry : EnumTable<Enum>::names) {
    if (name == entry.name) return entry.value;
  }
  throw std::invalid_argument(std::string(EnumTable<Enum>::setting) + " must be " + enum_choices<Enum>() + ", got '" +
                              std::string(name) + "'");
}

/// One field of a settings record: its name, where the record holds it, a line on what it sets
/// (shown by the bindings' settings record) and, for a field files refuse some values of, which
/// values a stored setting may hold (enumerated fields: the values their table names).
template <class Record, class T>
struct Field {
  const char* name;               ///< the parameter's name
  T Record::*member;              ///< the record's member
  const char* doc = "";           ///< what it sets, one line (the configuration's fields have their own docs)
  bool (*accepts)(T) = nullptr;   ///< the values it may hold, or null for every value of its type
};

/// Calls visit(field) for every TessalConfig field, in declaration order (the order files store them).
template <class Visit>
void visit_config_fields(Visit&& visit) {
  using C = TessalConfig;
  visit(Field<C, std::int32_t>{"n_rounds", &C::n_rounds});
  visit(Field<C, double>{"learning_rate", &C::learning_rate});
  visit(Field<C, double>{"y_weight", &C::y_weight});
  visit(Field<C, std::int32_t>{"quarn_min_samples_leaf", &C::quarn_min_samples_leaf});
  visit(Field<C, std::int32_t>{"quarn_n_partitions", &C::quarn_n_partitions});
  visit(Field<C, std::string>{"base_learner", &C::base_learner});
  visit(Field<C, double>{"alpha", &C::alpha});
  visit(Field<C, std::int32_t>{"min_samples_partition", &C::min_samples_partition});
  visit(Field<C, std::int32_t>{"partition_inner_rounds", &C::partition_inner_rounds});
  visit(Field<C, std::int32_t>{"quarn_inner_rounds", &C::quarn_inner_rounds});
  visit(Field<C, std::int32_t>{"refit_interval", &C::refit_interval});
  visit(Field<C, std::string>{"quarn_model", &C::quarn_model});
  visit(Field<C, bool>{"use_coop_weights", &C::use_coop_weights});
  visit(Field<C, bool>{"use_t_feature", &C::use_t_feature});
  visit(Field<C, std::int32_t>{"random_state", &C::random_state});
}

/// Calls visit(field) for every FitOptions field, in declaration order (the order files store
/// them; a file of an earlier version stores those before the first field its version lacks).
template <class Visit>
void visit_option_fields(Visit&& visit) {
  using O = FitOptions;
  visit(Field<O, PartitionTarget>{"partition_target", &O::partition_target,
                                  "What every stage's tree is grown on: 'deviation' or 'residual'."});
  visit(Field<O, std::int32_t>{"n_bins", &O::n_bins, "Quantile bins per continuous feature (2..256), or 0 for the partitioner's 32.",
                               [](std::int32_t n) { return n == 0 || (n >= 2 && n <= 256); }});
  visit(Field<O, bool>{"honour_min_leaf", &O::honour_min_leaf,
                       "Honour a minimum leaf given without a leaf budget, with the automatic budget."});
  visit(Field<O, bool>{"auto_n_partitions", &O::auto_n_partitions,
                       "Leaf budget of every tree from the training shape (small trees), replacing quarn_n_partitions."});
  visit(Field<O, bool>{"auto_min_samples_leaf", &O::auto_min_samples_leaf,
                       "Minimum leaf of every tree from the training shape, replacing quarn_min_samples_leaf."});
  visit(Field<O, PartitionSharing>{"partition_sharing", &O::partition_sharing,
                                   "Softmax fits: 'per_class' trees, or one tree a round 'shared' by the classes."});
  visit(Field<O, bool>{"multinomial_step", &O::multinomial_step, "Softmax fits: residuals scaled by (K - 1) / K."});
  visit(Field<O, std::int32_t>{"local_features", &O::local_features,
                               "Feature columns each local model reads: 0 every one, k >= 1 at most k chosen per partition, -1 a "
                               "count from the training width (auto_local_features).",
                               [](std::int32_t k) { return k >= kAutoLocalFeatures; }});
  visit(Field<O, FeatureRule>{"feature_rule", &O::feature_rule,
                              "How chosen columns are chosen: 'correlation' (the most correlated with the target) or 'forward' "
                              "(greedy forward selection)."});
  visit(Field<O, bool>{"path_features", &O::path_features,
                       "Chosen columns start with those the stage's trees split on along the partition's path."});
  visit(Field<O, AlphaScale>{"alpha_scale", &O::alpha_scale,
                             "What the ridge penalty is measured against: 'raw', 'standardised' or 'relative'."});
}

}  // namespace tessal
