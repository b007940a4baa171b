"""The engine module _tessal_cpp and its value classes: TessalConfig and PartitionCoeffs."""

import copy
import math
import pickle

import numpy as np
import pytest

import _tessal_cpp
from _tessal_cpp import CppTessalRegressor, PartitionCoeffs, TessalConfig

INT_HINT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT_HINT = "typing.SupportsFloat | typing.SupportsIndex"

# (property, default, getter type, setter hint) in registration order.
PROPERTIES = [
    ("n_rounds", 20, int, INT_HINT),
    ("learning_rate", 0.1, float, FLOAT_HINT),
    ("y_weight", 0.5, float, FLOAT_HINT),
    ("quarn_min_samples_leaf", -1, int, INT_HINT),
    ("quarn_n_partitions", -1, int, INT_HINT),
    ("base_learner", "ridge", str, "str"),
    ("alpha", 1.0, float, FLOAT_HINT),
    ("min_samples_partition", 5, int, INT_HINT),
    ("quarn_inner_rounds", 1, int, INT_HINT),
    ("partition_inner_rounds", 1, int, INT_HINT),
    ("refit_interval", 0, int, INT_HINT),
    ("quarn_model", "quarn", str, "str"),
    ("use_coop_weights", False, bool, "bool"),
    ("use_t_feature", False, bool, "bool"),
    ("random_state", 42, int, INT_HINT),
]


def fitted_coeffs():
    X = np.asfortranarray(np.random.default_rng(0).normal(size=(300, 3)))
    cfg = TessalConfig()
    cfg.n_rounds = 1
    cfg.min_samples_partition = 100  # some partitions fall back
    est = CppTessalRegressor(cfg).fit(X, X[:, 0] * X[:, 1])
    return est, est.get_stage_coeffs(0)


# ---- Module ----------------------------------------------------------------------------------------


def test_module_docstring():
    assert _tessal_cpp.__doc__ == "Tessal C++ backend \u2014 boosted partition-local linear models"


def test_module_registers_four_classes_in_order_and_nothing_else():
    public = [name for name in vars(_tessal_cpp) if not name.startswith("__")]
    assert public == ["TessalConfig", "PartitionCoeffs", "CppTessalRegressor", "CppTessalClassifier"]
    assert all(isinstance(getattr(_tessal_cpp, name), type) for name in public)


# ---- TessalConfig ------------------------------------------------------------------------------------


def test_config_constructor_takes_no_arguments():
    assert TessalConfig.__init__.__doc__.startswith("__init__(self: _tessal_cpp.TessalConfig) -> None")
    with pytest.raises(TypeError):
        TessalConfig(3)
    with pytest.raises(TypeError):
        TessalConfig(n_rounds=3)


def test_config_properties_in_registration_order():
    props = [name for name, value in vars(TessalConfig).items() if isinstance(value, property)]
    assert props == [p[0] for p in PROPERTIES]


@pytest.mark.parametrize(("name", "default", "kind", "hint"), PROPERTIES)
def test_config_defaults_types_and_hints(name, default, kind, hint):
    value = getattr(TessalConfig(), name)
    assert type(value) is kind
    assert value == default
    prop = vars(TessalConfig)[name]
    assert prop.fset.__doc__.strip() == f"(self: _tessal_cpp.TessalConfig, arg0: {hint}) -> None"
    assert prop.fget.__doc__.strip() == f"(self: _tessal_cpp.TessalConfig) -> {kind.__name__}"


def test_config_repr_default():
    assert repr(TessalConfig()) == "<TessalConfig n_rounds=20 lr=0.100000 alpha=1.000000 y_weight=0.500000>"


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (1, "1.000000"),
        (1e-7, "0.000000"),
        (-2.5, "-2.500000"),
        (1e20, "100000000000000000000.000000"),
        (math.nan, "nan"),
        (-math.nan, "nan"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_config_repr_formats_floats_as_percent_f(value, text):
    cfg = TessalConfig()
    cfg.learning_rate = value
    cfg.n_rounds = -3
    assert repr(cfg) == f"<TessalConfig n_rounds=-3 lr={text} alpha=1.000000 y_weight=0.500000>"


def test_config_repr_shows_only_four_fields():
    cfg = TessalConfig()
    cfg.alpha = 0.25
    cfg.y_weight = 2
    cfg.base_learner = "lasso"
    cfg.random_state = 7
    assert repr(cfg) == "<TessalConfig n_rounds=20 lr=0.100000 alpha=0.250000 y_weight=2.000000>"


def test_float_properties_convert_numbers():
    cfg = TessalConfig()
    cfg.learning_rate = 1
    assert cfg.learning_rate == 1.0 and type(cfg.learning_rate) is float
    assert repr(cfg).startswith("<TessalConfig n_rounds=20 lr=1.000000 ")
    cfg.alpha = np.float32(0.5)
    assert cfg.alpha == 0.5
    cfg.y_weight = np.int64(3)
    assert cfg.y_weight == 3.0
    with pytest.raises(TypeError):
        cfg.alpha = "1.0"
    assert cfg.alpha == 0.5


@pytest.mark.parametrize("bad", [2.5, 2**31, -(2**31) - 1, "3", None])
def test_int_properties_reject_floats_and_out_of_range_values(bad):
    cfg = TessalConfig()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cfg.n_rounds = bad
    assert cfg.n_rounds == 20


def test_int_properties_accept_int32_range_and_index_objects():
    cfg = TessalConfig()
    cfg.n_rounds = 2**31 - 1
    assert cfg.n_rounds == 2**31 - 1
    cfg.random_state = -(2**31)
    assert cfg.random_state == -(2**31)
    cfg.min_samples_partition = np.int64(9)
    assert cfg.min_samples_partition == 9 and type(cfg.min_samples_partition) is int
    cfg.quarn_inner_rounds = True  # bool is an int
    assert cfg.quarn_inner_rounds == 1


def test_bool_properties_convert_none_and_truthy_objects():
    cfg = TessalConfig()
    cfg.use_t_feature = True
    cfg.use_t_feature = None
    assert cfg.use_t_feature is False
    cfg.use_coop_weights = 1
    assert cfg.use_coop_weights is True
    cfg.use_coop_weights = np.bool_(False)
    assert cfg.use_coop_weights is False

    class Truthy:
        def __bool__(self):
            return True

    cfg.use_t_feature = Truthy()
    assert cfg.use_t_feature is True


@pytest.mark.parametrize(
    ("value", "stored"),
    [("", ""), ("kelm", "kelm"), ("K\u00e9lm \u2014 x", "K\u00e9lm \u2014 x"), (b"fast_kelm", "fast_kelm"),
     (bytearray(b"lasso"), "lasso")],
)
def test_str_properties_accept_any_text_or_bytes(value, stored):
    cfg = TessalConfig()
    cfg.quarn_model = value
    cfg.base_learner = value
    assert cfg.quarn_model == stored
    assert cfg.base_learner == stored


def test_str_property_stores_bytes_unchanged_and_decodes_on_read():
    cfg = TessalConfig()
    cfg.quarn_model = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        _ = cfg.quarn_model
    with pytest.raises(TypeError):
        cfg.base_learner = 3
    assert cfg.base_learner == "ridge"


def test_config_objects_are_independent_plain_values():
    a, b = TessalConfig(), TessalConfig()
    a.n_rounds = 3
    assert b.n_rounds == 20
    assert a != b and a == a  # identity only
    with pytest.raises(AttributeError):
        a.n_round = 3  # no instance dictionary: typos are caught
    assert not hasattr(a, "__dict__")


@pytest.mark.parametrize("obj", [TessalConfig(), fitted_coeffs()[1][0]])
def test_value_classes_do_not_pickle(obj):
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(obj)
    with pytest.raises(TypeError, match="cannot pickle"):
        copy.deepcopy(obj)


# ---- PartitionCoeffs -----------------------------------------------------------------------------------


def test_partition_coeffs_cannot_be_constructed():
    with pytest.raises(TypeError) as info:
        PartitionCoeffs()
    assert str(info.value) == "_tessal_cpp.PartitionCoeffs: No constructor defined!"


def test_partition_coeffs_read_only_properties_in_order():
    props = [name for name, value in vars(PartitionCoeffs).items() if isinstance(value, property)]
    assert props == ["partition_id", "coef", "intercept", "fallback", "n_samples"]
    assert all(vars(PartitionCoeffs)[name].fset is None for name in props)
    _, coeffs = fitted_coeffs()
    pc = coeffs[0]
    for name in props:
        with pytest.raises(AttributeError):
            setattr(pc, name, getattr(pc, name))
    with pytest.raises(AttributeError):
        pc.extra = 1


def test_partition_coeffs_values_and_repr():
    _, coeffs = fitted_coeffs()
    assert [pc.partition_id for pc in coeffs] == sorted(pc.partition_id for pc in coeffs)
    assert sum(pc.n_samples for pc in coeffs) == 300
    assert {pc.fallback for pc in coeffs} == {True, False}
    for pc in coeffs:
        assert type(pc.partition_id) is int and type(pc.n_samples) is int
        assert type(pc.intercept) is float and type(pc.fallback) is bool
        assert type(pc.coef) is list and len(pc.coef) == 3 and all(type(c) is float for c in pc.coef)
        flag = "True" if pc.fallback else "False"
        assert repr(pc) == f"<PartitionCoeffs pid={pc.partition_id} n={pc.n_samples} fallback={flag}>"
        if pc.fallback:
            assert pc.coef == [0.0, 0.0, 0.0] and pc.intercept == 0.0


def test_partition_coeffs_coef_is_a_new_list_on_every_access():
    _, coeffs = fitted_coeffs()
    pc = next(pc for pc in coeffs if not pc.fallback)
    first, second = pc.coef, pc.coef
    assert first == second and first is not second
    first[0] = 1e9
    assert pc.coef == second


def test_partition_coeffs_outlive_their_estimator():
    est, coeffs = fitted_coeffs()
    snapshot = [(pc.partition_id, pc.coef, pc.intercept, pc.fallback, pc.n_samples) for pc in coeffs]
    est.fit(np.ones((10, 3)) * np.arange(10)[:, None], np.arange(10.0))  # refit in place
    del est
    assert [(pc.partition_id, pc.coef, pc.intercept, pc.fallback, pc.n_samples) for pc in coeffs] == snapshot


@pytest.mark.parametrize("alpha", [-1e-12, -1.0, -math.inf, math.nan])
@pytest.mark.parametrize("estimator", ["CppTessalRegressor", "CppTessalClassifier"])
def test_negative_or_nan_alpha_is_refused_at_fit(estimator, alpha):
    X = np.asfortranarray(np.random.default_rng(1).normal(size=(60, 2)))
    y = (X[:, 0] > 0).astype(float)
    cfg = TessalConfig()
    cfg.n_rounds = 2
    cfg.alpha = alpha
    est = getattr(_tessal_cpp, estimator)(cfg)
    with pytest.raises(ValueError, match="^alpha must be non-negative$"):
        est.fit(X, y)
    assert not est.is_fitted()
