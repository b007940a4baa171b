"""The engine's parameters as the bindings show them, every surface from the one table: the list
engine_parameters gives, a model's settings dict, the FitSettings properties and the configuration
record's fields (their names, order, defaults and the names of the enumerated ones)."""

import numpy as np
import pytest

import _tessal_cpp
from tessal import _tessal_ext

# The engine's parameters in the order of the settings dict (and of the model files).
ENGINE_NAMES = [
    "n_rounds", "learning_rate", "y_weight", "quarn_min_samples_leaf", "quarn_n_partitions", "base_learner",
    "alpha", "min_samples_partition", "partition_inner_rounds", "quarn_inner_rounds", "refit_interval",
    "quarn_model", "use_coop_weights", "use_t_feature", "random_state",
    "partition_target", "n_bins", "honour_min_leaf", "auto_n_partitions", "auto_min_samples_leaf",
    "partition_sharing", "multinomial_step", "local_features", "feature_rule", "path_features", "alpha_scale",
]
CHOICES = {
    "partition_target": ("deviation", "residual"),
    "partition_sharing": ("per_class", "shared"),
    "feature_rule": ("correlation", "forward"),
    "alpha_scale": ("raw", "standardised", "relative"),
}


def default_value(entry):
    """The default of an entry as its record holds it."""
    if entry["record"] == "config":
        return getattr(_tessal_cpp.TessalConfig(), entry["name"])
    return getattr(_tessal_ext.FitSettings(), entry["name"])


def test_parameters_list_every_setting_of_both_records_in_order():
    entries = _tessal_ext.engine_parameters()
    assert [e["name"] for e in entries] == ENGINE_NAMES
    config_fields = [name for name, value in vars(_tessal_cpp.TessalConfig).items() if isinstance(value, property)]
    assert sorted(e["name"] for e in entries if e["record"] == "config") == sorted(config_fields)
    for e in entries:
        default = default_value(e)
        assert e["default"] == default and type(e["default"]) is type(default), e["name"]
        assert e["type"] == type(default).__name__, e["name"]
        assert e["choices"] == CHOICES.get(e["name"]), e["name"]


def test_a_model_reports_the_settings_it_was_fitted_with():
    X = np.random.default_rng(0).normal(size=(80, 3))
    settings = _tessal_ext.FitSettings()
    settings.config.n_rounds = 2
    settings.partition_target = "residual"
    settings.alpha_scale = "relative"
    settings.n_bins = 16
    settings.local_features = 2
    settings.feature_rule = "forward"
    model = _tessal_ext.fit(settings, "squared_error", X, X[:, 0] + X[:, 1] * X[:, 2])
    reported = model.settings()
    assert list(reported) == ENGINE_NAMES
    expected = {e["name"]: e["default"] for e in _tessal_ext.engine_parameters()}
    expected.update(n_rounds=2, partition_target="residual", alpha_scale="relative", n_bins=16, local_features=2,
                    feature_rule="forward")
    assert reported == expected
    # The file holds the same: its settings come back from the bytes.
    assert _tessal_ext.loads(model.dumps())[1] == expected


@pytest.mark.parametrize("name", sorted(CHOICES))
def test_enumerated_settings_take_every_name_and_refuse_others(name):
    settings = _tessal_ext.FitSettings()
    for choice in CHOICES[name]:
        setattr(settings, name, choice)
        assert getattr(settings, name) == choice
    listed = CHOICES[name]
    quoted = ", ".join(f"'{c}'" for c in listed[:-1]) + f" or '{listed[-1]}'"
    with pytest.raises(ValueError, match=f"^{name} must be {quoted}, got 'Other'$"):
        setattr(settings, name, "Other")
    assert getattr(settings, name) == listed[-1]  # the refused name changed nothing
