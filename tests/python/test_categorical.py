"""Categorical columns in the package: which columns count as categorical (HistGradientBoosting's
``from_dtype`` as the oracle for pandas dtypes), the maps of their values to level codes (by value,
in a ``category`` dtype's order or sorted, unseen and missing to NaN), the errors that name the
column, and the fitted estimators: identities of relabelled and reordered levels, a frame against
the same data as codes, and pickles and model files that rebuild the very same maps."""

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor

from tessal import TessalRegressor
from tessal._categories import CategoryCoding, categorical_columns, check_categorical_features

pd = pytest.importorskip("pandas")

N = 240


def _frame(seed=0, n=N):
    """A small table of every kind of column: a category of strings (levels listed in an order of
    their own, one listed level never used), strings with missing entries, integer codes, a numeric
    column, a bool and a nullable Int64 with pd.NA; and a target the categories move."""
    rng = np.random.default_rng(seed)
    shop = pd.Categorical(rng.choice(["rent", "own", "free"], n), categories=["own", "rent", "free", "never"])
    town = rng.choice(np.array(["a", "b", "c", "d", "e"], dtype=object), n)
    town[rng.random(n) < 0.1] = None
    frame = pd.DataFrame({
        "shop": shop,
        "town": pd.Series(town, dtype=object),
        "code": rng.integers(0, 4, n),
        "x": rng.normal(size=n),
        "flag": rng.random(n) < 0.5,
        "count": pd.array(rng.integers(0, 9, n), dtype="Int64"),
    })
    frame.loc[rng.random(n) < 0.1, "count"] = pd.NA
    effect = {"own": 1.0, "rent": -1.0, "free": 0.0}
    town_effect = {"a": 2.0, "b": -2.0, "c": 0.5, "d": 0.0, "e": -0.5, None: 0.0}
    y = (np.array([effect[s] for s in frame["shop"]]) + np.array([town_effect[t] for t in town])
         + frame["x"].to_numpy() + 0.1 * rng.normal(size=n))
    return frame, y


# ---------------------------------------------------------------------- which columns are categorical
ORACLE_FRAMES = {
    "category of strings": lambda f: f[["shop", "x"]],
    "category of numbers": lambda f: f[["x", "code"]].assign(code=f["code"].astype("category")),
    "bool and nullable stay numeric": lambda f: f[["x", "flag", "count"]],
    "mixed": lambda f: f[["shop", "x", "flag", "count"]].assign(c=f["code"].astype("category")),
}


@pytest.mark.parametrize("make", ORACLE_FRAMES.values(), ids=ORACLE_FRAMES.keys())
def test_from_dtype_marks_the_columns_histgradientboosting_marks(make):
    frame = make(_frame()[0])
    oracle = HistGradientBoostingRegressor(max_iter=1, categorical_features="from_dtype").fit(frame, np.arange(N))
    expected = np.zeros(frame.shape[1], dtype=bool) if oracle.is_categorical_ is None else oracle.is_categorical_
    ours = np.isin(np.arange(frame.shape[1]), categorical_columns("from_dtype", frame))
    np.testing.assert_array_equal(ours, expected)


def test_from_dtype_also_takes_string_and_object_columns_and_no_array_column():
    frame = pd.DataFrame({"s": pd.Series(["a", "b"] * 5, dtype="string"), "o": pd.Series(["a", None] * 5, dtype=object),
                          "x": np.arange(10.0)})
    assert categorical_columns("from_dtype", frame) == (0, 1)
    assert categorical_columns("from_dtype", frame.to_numpy()) == ()
    assert categorical_columns(None, frame) == ()


@pytest.mark.parametrize("spec, expected", [
    ((2, 0, 2), (0, 2)),
    ((True, False, True), (0, 2)),
    (("town", "shop"), (0, 1)),
    ((), ()),
])
def test_columns_by_index_mask_or_name(spec, expected):
    frame = _frame()[0][["shop", "town", "code"]]
    assert categorical_columns(check_categorical_features(spec), frame) == expected


@pytest.mark.parametrize("value, error, message", [
    ("shop", ValueError, r"for one column, pass \['shop'\]"),
    ([0, "shop"], TypeError, "one kind only"),
    ([[0, 1]], ValueError, "flat list"),
    (3, TypeError, "or a list"),
    ([1.5], TypeError, "one kind only"),
])
def test_a_malformed_parameter_is_refused_before_the_data_is_read(value, error, message):
    with pytest.raises(error, match=message):
        TessalRegressor(categorical_features=value).fit(object(), None)


# ---------------------------------------------------------------------- the level maps
def _coding(frame, spec="from_dtype"):
    return CategoryCoding.learn(check_categorical_features(spec), frame)


def test_levels_are_the_observed_values_in_dtype_order_or_sorted():
    frame = _frame()[0]
    coding = _coding(frame, ["shop", "town", "code", "flag"])
    levels = {c.feature: (c.kind, c.levels.tolist()) for c in coding.columns}
    assert levels == {0: ("str", ["own", "rent", "free"]), 1: ("str", ["a", "b", "c", "d", "e"]),
                      2: ("int", [0, 1, 2, 3]), 4: ("bool", [False, True])}
    coded = coding.encode(frame)
    assert list(coded.columns) == list(frame.columns)
    expected_shop = pd.Series(frame["shop"]).map({"own": 0.0, "rent": 1.0, "free": 2.0}).to_numpy(dtype=float)
    np.testing.assert_array_equal(coded["shop"], expected_shop)
    np.testing.assert_array_equal(coded["town"], frame["town"].map({"a": 0, "b": 1, "c": 2, "d": 3, "e": 4}))
    np.testing.assert_array_equal(coded["code"], frame["code"].astype(float))  # codes 0 .. 3 stay themselves
    np.testing.assert_array_equal(coded["x"], frame["x"])


# (id, training column, column to code, expected codes): values map by value; unseen and missing to NaN.
MAPPED = [
    ("unseen and missing strings", pd.Series(["b", "a", None]), pd.Series(["a", "z", None, np.nan, "b"]),
     [0, np.nan, np.nan, np.nan, 1]),
    ("category reordered", pd.Series(pd.Categorical(["x", "y"], categories=["y", "x"])),
     pd.Series(pd.Categorical(["x", "y", "w"], categories=["w", "x", "y"])), [1, 0, np.nan]),
    ("plain strings against a category", pd.Series(pd.Categorical(["x", "y"], categories=["y", "x"])),
     pd.Series(["y", "x", "q"]), [0, 1, np.nan]),
    ("sparse codes stay dense", pd.Series([7, 3, 3, 100]), pd.Series([3.0, 100.0, 5.0, np.nan]), [0, 2, np.nan, np.nan]),
    ("numbers are not strings", pd.Series(["1", "2"]), pd.Series([1, 2]), [np.nan, np.nan]),
    ("one level", pd.Series(["only"] * 4), pd.Series(["only", "other"]), [0, np.nan]),
]


@pytest.mark.parametrize("train, other, expected", [c[1:] for c in MAPPED], ids=[c[0] for c in MAPPED])
def test_values_map_by_value(train, other, expected):
    coding = _coding(train.to_frame("c"), [0])
    np.testing.assert_array_equal(coding.encode(other.to_frame("c"))["c"], np.asarray(expected, dtype=float))


@pytest.mark.parametrize("column", [
    pd.Series(["b", "a", "ä", ""]),
    pd.Series([5, 2, 9]),
    pd.Series([0.1, 1e300, 3.0], dtype=object),
    pd.Series([True, False]),
    pd.Series(pd.Categorical([3, 1, 2], categories=[3, 2, 1])),
], ids=["str", "int", "float", "bool", "category of ints"])
def test_stored_labels_rebuild_the_same_levels(column):
    coding = _coding(column.to_frame("c"), [0])
    rebuilt = CategoryCoding.of_records(coding.records())
    (a,), (b,) = coding.columns, rebuilt.columns
    assert a.kind == b.kind and a.levels.dtype == b.levels.dtype
    assert [type(v) for v in a.levels.tolist()] == [type(v) for v in b.levels.tolist()]
    assert a.levels.tolist() == b.levels.tolist()
