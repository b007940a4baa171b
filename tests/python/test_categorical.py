"""Categorical columns in the package: which columns count as categorical (HistGradientBoosting's
``from_dtype`` as the oracle for pandas dtypes), the maps of their values to level codes (by value,
in a ``category`` dtype's order or sorted, unseen and missing to NaN), the errors that name the
column, and the fitted estimators: identities of relabelled and reordered levels, a frame against
the same data as codes, and pickles and model files that rebuild the very same maps."""

import pickle

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor

from tessal import TessalClassifier, TessalRegressor, _tessal_ext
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


@pytest.mark.parametrize("selection, expected", [
    ((2, 0, 2), (0, 2)),
    ((True, False, True), (0, 2)),
    (("town", "shop"), (0, 1)),
    ((), ()),
])
def test_columns_by_index_mask_or_name(selection, expected):
    frame = _frame()[0][["shop", "town", "code"]]
    assert categorical_columns(check_categorical_features(selection), frame) == expected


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


# (id, X of the table or a change of it, categorical_features, message): what a user cannot mean,
# each refused with the column named and what to do.
def _negative_codes(f):
    return f.assign(code=f["code"] - 1)


REFUSED = [
    ("mask of the wrong length", lambda f: f, [True, False], r"mask of 2 entries, but X has 6 features"),
    ("unknown name", lambda f: f, ["shop", "sohp"], r"names the column 'sohp', which X does not have"),
    ("index out of range", lambda f: f, [6], r"column index 6, but X has 6 features: give indices in \[0, 5\]"),
    ("names without a frame", lambda f: f.to_numpy(), ["shop"], "takes X as a pandas DataFrame with string column"),
    ("negative codes", _negative_codes, ["code"], r"Feature 'code' is marked categorical and holds -1\.0"),
    ("non-integer codes", lambda f: f, ["x"], r"Feature 'x' is marked categorical and holds -?\d\.\d+, which is not"),
    ("codes in an array", lambda f: f.to_numpy()[:, 3:4].astype(float), [0], "Feature at index 0 is marked"),
    ("mixed objects", lambda f: f.assign(town=f["town"].where(f["code"] > 0, 7)), "from_dtype",
     r"Feature 'town' is categorical, but its values mix \['int', 'str'\]"),
    ("dates marked", lambda f: f.assign(x=pd.date_range("2020-01-01", periods=len(f))), ["x"],
     r"Feature 'x' \(dtype datetime64\[\w+\]\) is marked categorical, but its values cannot be levels"),
]


@pytest.mark.parametrize("make, selection, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_what_a_user_cannot_mean_names_the_column_and_changes_nothing(make, selection, message):
    frame, y = _frame()
    model = TessalRegressor(n_rounds=3, early_stopping=False).fit(frame, y)
    before = model.predict(frame)
    levels = model.categories_
    with pytest.raises(ValueError, match=message):
        model.set_params(categorical_features=selection).fit(make(frame), y)
    np.testing.assert_array_equal(model.predict(frame), before)
    assert model.categories_[0].tolist() == levels[0].tolist() == ["own", "rent", "free"]


# ---------------------------------------------------------------------- the level maps
def _coding(frame, selection="from_dtype"):
    return CategoryCoding.learn(check_categorical_features(selection), frame)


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
    ("sparse codes stay dense", pd.Series([7, 3, 3, 100]), pd.Series([3.0, 100.0, 5.0, np.nan]),
     [0, 2, np.nan, np.nan]),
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


# ---------------------------------------------------------------------- fitted estimators
PARAMS = dict(n_rounds=6, early_stopping=False, n_jobs=2)


def _codes_of(frame):
    """The table as the level codes the maps give (category order, else sorted), as a float array."""
    codes = frame.copy()
    codes["shop"] = frame["shop"].cat.codes.replace(-1, np.nan).astype(float)  # all three levels are observed
    codes["town"] = frame["town"].map({t: i for i, t in enumerate("abcde")})
    return codes.astype(float).to_numpy()


@pytest.mark.parametrize("Model, target", [
    (TessalRegressor, lambda y: y),
    (TessalClassifier, lambda y: y > 0),
    (TessalClassifier, lambda y: np.digitize(y, [-1, 1])),
], ids=["regressor", "binary", "three classes"])
def test_a_frame_fits_as_its_codes_with_the_columns_given_by_index(Model, target):
    frame, y = _frame()
    y = target(y)
    from_frame = Model(**PARAMS).fit(frame, y)
    codes = _codes_of(frame)
    from_codes = Model(**PARAMS, categorical_features=[0, 1]).fit(codes, y)
    np.testing.assert_array_equal(from_frame.is_categorical_, [True, True, False, False, False, False])
    np.testing.assert_array_equal(from_frame.decision_function(frame) if Model is TessalClassifier
                                  else from_frame.predict(frame),
                                  from_codes.decision_function(codes) if Model is TessalClassifier
                                  else from_codes.predict(codes))
    for k in range(from_frame.n_stages_):
        np.testing.assert_array_equal(from_frame.apply_stage(k, frame), from_codes.apply_stage(k, codes))
    *_, last = from_frame.staged_predict(frame)
    np.testing.assert_array_equal(last, from_frame.predict(frame))
    assert from_frame.score(frame, y) == from_codes.score(codes, y)
    # The local models read no categorical column's codes (only its levels' indicators).
    assert np.all(from_frame.local_slopes(frame)[..., :2] == 0) and from_frame.feature_importances_[3] > 0


def test_relabelled_and_reordered_levels_predict_the_same():
    frame, y = _frame()
    model = TessalRegressor(**PARAMS).fit(frame, y)
    # The same levels listed in another order, and plain strings, code by value.
    reordered = frame.assign(shop=frame["shop"].cat.reorder_categories(["free", "never", "rent", "own"]))
    np.testing.assert_array_equal(model.predict(reordered), model.predict(frame))
    np.testing.assert_array_equal(model.predict(frame.assign(shop=frame["shop"].astype(str))), model.predict(frame))
    # Renamed levels in the same order fit the same model.
    renamed = frame.assign(shop=frame["shop"].cat.rename_categories(["OWN", "RENT", "FREE", "NEVER"]),
                           town=frame["town"].str.upper())
    np.testing.assert_array_equal(TessalRegressor(**PARAMS).fit(renamed, y).predict(renamed), model.predict(frame))
    # A refit on a frame whose dtype lists the levels in another order finds the same partitions.
    refit = TessalRegressor(**PARAMS).fit(reordered, y)
    for k in range(model.n_stages_):
        np.testing.assert_array_equal(refit.apply_stage(k, frame), model.apply_stage(k, frame))
    np.testing.assert_allclose(refit.predict(frame), model.predict(frame), rtol=1e-12, atol=1e-12)


def test_unseen_and_missing_levels_predict_as_missing_values():
    frame, y = _frame()
    model = TessalRegressor(**PARAMS).fit(frame, y)
    rows = frame.iloc[:20]
    unseen = rows.assign(town="zzz", shop=pd.Categorical(["never"] * 20, categories=frame["shop"].cat.categories))
    missing = rows.assign(town=None, shop=pd.Categorical([None] * 20, categories=frame["shop"].cat.categories))
    np.testing.assert_array_equal(model.predict(unseen), model.predict(missing))
    # X_val is coded by the training map: a validation frame with unseen levels scores as its codes.
    stopped = TessalRegressor(n_rounds=30, n_iter_no_change=3).fit(frame, y, X_val=unseen, y_val=y[:20])
    codes = _codes_of(frame)
    codes_val = _codes_of(rows)
    codes_val[:, :2] = np.nan
    again = TessalRegressor(n_rounds=30, n_iter_no_change=3, categorical_features=[0, 1]).fit(
        codes, y, X_val=codes_val, y_val=y[:20])
    np.testing.assert_array_equal(stopped.validation_score_, again.validation_score_)


def test_a_column_of_one_level_is_allowed():
    frame, y = _frame()
    frame = frame.assign(town="same")
    model = TessalRegressor(**PARAMS).fit(frame, y)
    assert model.categories_[1].tolist() == ["same"]
    np.testing.assert_array_equal(model.predict(frame), model.predict(frame.assign(town="other")))


@pytest.mark.parametrize("how", ["pickle", "file"])
def test_pickles_and_files_rebuild_the_maps_and_predict_bit_for_bit(how, tmp_path, saved_and_loaded):
    frame, y = _frame()
    frame = frame.assign(code_levels=frame["code"] * 2 + 1, flag_levels=frame["flag"])
    selection = ["shop", "town", "code_levels", "flag_levels"]
    model = TessalClassifier(**PARAMS, categorical_features=selection).fit(frame, np.digitize(y, [-1, 1]))
    loaded = saved_and_loaded(model, how, tmp_path)
    assert loaded.get_params() == model.get_params()
    for a, b in zip(loaded.categories_, model.categories_):
        assert (a is None) == (b is None)
        if a is not None:
            assert a.dtype == b.dtype and [type(v) for v in a.tolist()] == [type(v) for v in b.tolist()]
            assert a.tolist() == b.tolist()
    np.testing.assert_array_equal(loaded.is_categorical_, model.is_categorical_)
    new = _frame(seed=5)[0]
    new = new.assign(code_levels=new["code"] * 2 + 1, flag_levels=new["flag"])
    np.testing.assert_array_equal(loaded.predict_proba(new), model.predict_proba(new))
    def trees(m):
        return [[track.trees for track in stage] for stage in m.stages_]

    assert trees(loaded) == trees(model)


def test_a_numeric_table_fits_as_without_categorical_columns():
    frame, y = _frame()
    numeric = frame[["code", "x", "flag", "count"]]
    default = TessalRegressor(**PARAMS).fit(numeric, y)
    assert not default.is_categorical_.any() and default.categories_ == [None] * 4
    np.testing.assert_array_equal(default.predict(numeric),
                                  TessalRegressor(**PARAMS, categorical_features=None).fit(numeric, y).predict(numeric))
    assert default._engine.categorical_features() == [] and default._engine.category_labels() == []


def test_stages_show_a_categorical_split_by_its_levels_as_the_rows_are_routed():
    frame = _frame()[0][["shop", "x"]]
    y = frame["shop"].map({"own": 3.0, "rent": -3.0, "free": 0.5}).to_numpy(dtype=float) + 0.1 * frame["x"]
    model = TessalRegressor(**PARAMS, quarn_n_partitions=2, quarn_min_samples_leaf=20).fit(frame, y)
    tree, = model.stages_[0].trees
    root, left, right = tree[0], tree[tree[0]["left"]], tree[tree[0]["right"]]
    assert root["categorical_split"] and root["feature"] == 0 and left["is_leaf"] and right["is_leaf"]
    assert sorted(root["left_levels"] + root["right_levels"]) == sorted(["own", "rent", "free"])
    ids = model.apply_stage(0, frame)
    for side, leaf in (("left_levels", left), ("right_levels", right)):
        np.testing.assert_array_equal(np.unique(ids[frame["shop"].isin(root[side]).to_numpy()]), [leaf["partition_id"]])
    unseen = frame.iloc[:3].assign(shop=pd.Categorical(["never"] * 3, categories=frame["shop"].cat.categories))
    missing_side = left if root["missing_left"] else right
    np.testing.assert_array_equal(model.apply_stage(0, unseen), [missing_side["partition_id"]] * 3)
    # Neither the local models nor their slopes read the column.
    assert not any(summary.features[:, 0].any() or summary.coef[:, 0].any() for summary in model.stages_)
    assert not model.local_slopes(frame)[:, 0].any()


@pytest.mark.parametrize("Model, target", [(TessalRegressor, lambda y: y), (TessalClassifier, lambda y: y > 0)],
                         ids=["regressor", "classifier"])
def test_thread_count_and_unit_weights_change_no_bit(Model, target):
    frame, y = _frame()
    y = target(y)
    one = Model(**{**PARAMS, "n_jobs": 1}).fit(frame, y)
    raw = one.predict(frame) if Model is TessalRegressor else one.decision_function(frame)
    for other in (Model(**{**PARAMS, "n_jobs": 3}).fit(frame, y), Model(**PARAMS).fit(frame, y, np.ones(N))):
        np.testing.assert_array_equal(other.predict(frame) if Model is TessalRegressor
                                      else other.decision_function(frame), raw)


@pytest.mark.parametrize("indicators", [0, 4])
def test_a_table_of_categorical_columns_alone_fits_and_round_trips(indicators):
    # Without indicators the local models read no column at all; with them, the indicators alone.
    frame, y = _frame()
    frame = frame[["shop", "town"]]
    model = TessalClassifier(**PARAMS, categorical_indicators=indicators).fit(frame, y > 0)
    width = 2 + len(model._engine.indicator_columns())
    assert model.is_categorical_.all() and model.stages_[0].coef.shape[1] == width == (2 if indicators == 0 else 8)
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.predict_proba(frame), model.predict_proba(frame))
    assert model.score(frame, y > 0) > 0.6
