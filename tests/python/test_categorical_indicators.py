"""Indicator columns of categorical levels in the local models (``categorical_indicators``): which
levels are chosen (a naive count beside the engine's), the local models as scikit-learn's Ridge
fits them on a design built by hand per partition, relabelled levels, the fit without indicators
unchanged, the importances, the names ``stages_`` gives the columns, files and pickles, and the
refusals."""

import struct
import zlib

import numpy as np
import pytest
from sklearn.linear_model import Ridge

from tessal import TessalClassifier, TessalRegressor, _tessal_ext

pd = pytest.importorskip("pandas")

MIN_ROWS = 10  # fewest counted rows of a level that gets an indicator


def resealed(blob):
    """``blob`` with its envelope's CRC-32 made valid again (its length is unchanged)."""
    return blob[:-4] + struct.pack("<I", zlib.crc32(blob[:-4]))


def naive_indicators(column, k, weight=None):
    """The (level) list the engine should choose for one column: the at most k most frequent levels
    over the rows of positive weight, each in at least MIN_ROWS of them, ties by the lower level; the
    last dropped when they are every level and no counted row misses."""
    counted = np.ones(len(column), bool) if weight is None else weight > 0
    values = column[counted]
    seen = values[~np.isnan(values)]
    levels, counts = np.unique(seen.astype(int), return_counts=True)
    order = sorted(range(len(levels)), key=lambda i: (-counts[i], levels[i]))
    chosen = [levels[i] for i in order[:k] if counts[i] >= MIN_ROWS]
    if chosen and len(chosen) == len(levels) and len(seen) == len(values):
        chosen = chosen[:-1]
    return [int(v) for v in chosen]


def engine_fit(X, y, categorical, k, n_rounds=1, weight=None, **config):
    settings = _tessal_ext.FitSettings()
    settings.config.n_rounds = n_rounds
    for name, value in config.items():
        setattr(settings.config, name, value)
    settings.categorical_features = categorical
    settings.categorical_indicators = k
    if weight is None:
        return _tessal_ext.fit(settings, "squared_error", X, y)
    return _tessal_ext.fit(settings, "squared_error", X, y, sample_weight=weight)


def column_of(counts, n_missing=0, seed=0):
    """A column holding level l counts[l] times and n_missing NaN, shuffled."""
    values = np.concatenate([np.repeat(np.arange(len(counts), dtype=float), counts), np.full(n_missing, np.nan)])
    return np.random.default_rng(seed).permutation(values)


# (level counts, missing entries, k)
CHOICES = [
    ([50, 30, 30, 5], 0, 4),      # ties by the lower level; a level of 5 rows gets none
    ([60, 40], 0, 4),             # both cover every row: the last would repeat the intercept
    ([60, 40], 7, 4),             # a missing entry: the indicators no longer sum to 1
    ([10, 9, 80, 40, 20], 0, 2),  # the two most frequent, whatever their codes
    ([12, 14, 16], 0, 3),         # every level chosen on every row: one fewer
    ([9, 9, 9], 0, 4),            # none seen often enough
    ([40, 30], 0, 1),
    ([40, 30], 0, 0),             # 0: no indicator at all
]


@pytest.mark.parametrize("counts, n_missing, k", CHOICES)
def test_the_chosen_levels_are_the_most_frequent_as_counted_by_hand(counts, n_missing, k):
    level = column_of(counts, n_missing)
    rng = np.random.default_rng(1)
    X = np.column_stack([rng.normal(size=len(level)), level])
    model = engine_fit(X, X[:, 0] + rng.normal(size=len(level)), [1], k)
    assert model.indicator_columns() == [(1, v) for v in naive_indicators(level, k)]


def test_rows_of_weight_zero_do_not_count_towards_a_level():
    level = column_of([60, 30, 20])
    rng = np.random.default_rng(2)
    X = np.column_stack([rng.normal(size=len(level)), level, rng.integers(0, 3, len(level)).astype(float)])
    weight = np.where((level == 1) & (rng.random(len(level)) < 0.8), 0.0, 1.0)
    model = engine_fit(X, X[:, 0], [1, 2], 4, weight=weight)
    expected = [(1, v) for v in naive_indicators(level, 4, weight)] + [(2, v) for v in naive_indicators(X[:, 2], 4, weight)]
    assert model.indicator_columns() == expected
    assert (1, 1) not in expected  # level 1 kept fewer than MIN_ROWS counted rows


def design_by_hand(X, numeric, indicators):
    """The local models' design of the rows X: the numeric columns, then one 0/1 column per
    (column, level) indicator (NaN and other levels 0)."""
    parts = [X[:, numeric]] + [(X[:, [j]] == level).astype(float) for j, level in indicators]
    return np.hstack(parts)


@pytest.mark.parametrize("learner, alpha", [("ridge", 0.5), ("ridge", 20.0)])
def test_every_partitions_model_is_ridge_on_the_design_built_by_hand(learner, alpha):
    rng = np.random.default_rng(3)
    n = 1500
    shop = rng.choice(6, n, p=[0.3, 0.25, 0.2, 0.15, 0.07, 0.03]).astype(float)
    shop[rng.random(n) < 0.05] = np.nan
    town = rng.choice(3, n).astype(float)
    x0, x1 = rng.normal(size=n), rng.normal(size=n)
    X = np.column_stack([x0, shop, x1, town])
    y = x0 * (1 + (shop == 1)) + 2 * (shop == 0) - (town == 2) + 0.5 * x1 + 0.1 * rng.normal(size=n)
    model = engine_fit(X, y, [1, 3], 2, base_learner=learner, alpha=alpha, quarn_n_partitions=4)
    indicators = model.indicator_columns()
    assert indicators == [(1, v) for v in naive_indicators(shop, 2)] + [(3, v) for v in naive_indicators(town, 2)]
    D = design_by_hand(X, [0, 2], indicators)
    residual = y - model.init_scores[0]
    ids = model.apply_stage(0, 0, X)
    pid, coef, intercept, fallback, _ = model.stage_coefficients(0, 0)
    reads = model.stage_features(0, 0)
    # The design's columns: the four features (the categorical ones read by no model), the
    # indicators, no t feature.
    assert coef.shape[1] == 4 + len(indicators)
    assert not reads[:, [1, 3]].any() and reads[:, [0, 2, 4, 5, 6, 7]].all()
    fitted = 0
    for p, b, c, fell_back in zip(pid, coef, intercept, fallback):
        rows = ids == p
        if fell_back:
            continue
        oracle = Ridge(alpha=alpha).fit(D[rows], residual[rows])
        np.testing.assert_allclose(b[[0, 2, 4, 5, 6, 7]], oracle.coef_, rtol=1e-7, atol=1e-9)
        np.testing.assert_allclose(c, oracle.intercept_, rtol=1e-7, atol=1e-9)
        assert b[1] == 0 and b[3] == 0
        fitted += 1
    assert fitted >= 2


def _table(seed=0, n=900):
    rng = np.random.default_rng(seed)
    shop = rng.choice(["rent", "own", "free", "shared", "tent"], n, p=[0.4, 0.25, 0.2, 0.1, 0.05])
    frame = pd.DataFrame({"x": rng.normal(size=n), "shop": pd.Categorical(shop), "z": rng.normal(size=n)})
    y = frame.x * (1 + (shop == "own")) + 1.5 * (shop == "rent") + 0.3 * frame.z + 0.1 * rng.normal(size=n)
    return frame, y.to_numpy()


PARAMS = dict(n_rounds=40, early_stopping=False, categorical_indicators=3)


def test_relabelled_levels_give_the_same_model():
    frame, y = _table()
    model = TessalRegressor(**PARAMS).fit(frame, y)
    renamed = frame.assign(shop=frame.shop.cat.rename_categories(lambda v: "_" + v[::-1]))
    reordered = renamed.assign(shop=renamed.shop.cat.reorder_categories(sorted(renamed.shop.cat.categories)[::-1]))
    other = TessalRegressor(**PARAMS).fit(reordered, y)
    np.testing.assert_allclose(other.predict(reordered), model.predict(frame), rtol=1e-10, atol=1e-12)
    names = [name.split("=")[1] for name in model.stages_[0].design_names[3:]]
    assert [name.split("=")[1] for name in other.stages_[0].design_names[3:]] == ["_" + v[::-1] for v in names]


def test_without_an_indicator_the_fit_is_that_of_partitions_only():
    # Every level below the row count: k = 4 chooses none, and the model is k = 0's to the bit.
    rng = np.random.default_rng(4)
    X = np.column_stack([rng.normal(size=300), np.arange(300) % 40, rng.normal(size=300)]).astype(float)
    y = X[:, 0] + np.sin(X[:, 1]) + rng.normal(size=300) * 0.1
    with_k = engine_fit(X, y, [1], 4, n_rounds=10)
    without = engine_fit(X, y, [1], 0, n_rounds=10)
    assert with_k.indicator_columns() == []
    np.testing.assert_array_equal(with_k.predict_raw(X), without.predict_raw(X))


def test_a_numeric_table_ignores_the_setting_and_keeps_its_file_bytes():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] * X[:, 1]
    with_k = engine_fit(X, y, [], 4, n_rounds=5)
    assert with_k.dumps() == engine_fit(X, y, [], 0, n_rounds=5).dumps()
    assert _tessal_ext.peek_version(with_k.dumps()) == 4


def test_importances_fold_the_indicators_into_their_column():
    frame, y = _table()
    model = TessalRegressor(**PARAMS).fit(frame, y)
    partitions_only = TessalRegressor(**{**PARAMS, "categorical_indicators": 0}).fit(frame, y)
    assert model.feature_importances_.shape == (3,)
    np.testing.assert_allclose(model.feature_importances_.sum(), 1.0)
    # The shop's levels move the score through the indicators: the column gets their share.
    assert partitions_only.feature_importances_[1] == 0
    assert model.feature_importances_[1] > 0.1
    # The local slopes stay per feature: the categorical column's is 0.
    assert (model.local_slopes(frame)[:, 1] == 0).all()


def test_stages_name_the_indicator_columns_by_their_levels():
    frame, y = _table()
    model = TessalRegressor(**PARAMS, use_t_feature=True).fit(frame, y)
    stage = model.stages_[0]
    # The three most frequent levels of the shop, most frequent first.
    assert stage.design_names == ("x", "shop", "z", "shop=rent", "shop=own", "shop=free", "t")
    assert stage.coef.shape[1] == len(stage.design_names) == stage.features.shape[1]
    assert (stage.coef[:, 1] == 0).all() and stage.features[:, 3:].all()
    for tree in stage.trees:
        assert all(node["is_leaf"] or node["feature"] < 3 for node in tree)
    unnamed = TessalRegressor(**PARAMS).fit(frame.to_numpy()[:, [0, 2]].astype(float), y).stages_[0]
    assert unnamed.design_names == ("x0", "x1")


@pytest.mark.parametrize("how", ["pickle", "file"])
def test_files_and_pickles_keep_the_indicators(how, tmp_path, saved_and_loaded):
    frame, y = _table()
    model = TessalClassifier(**PARAMS).fit(frame, y > 1)
    loaded = saved_and_loaded(model, how, tmp_path)
    assert loaded.get_params() == model.get_params()
    assert loaded._engine.indicator_columns() == model._engine.indicator_columns() != []
    new = _table(seed=1)[0]
    np.testing.assert_array_equal(loaded.predict_proba(new), model.predict_proba(new))
    assert loaded.stages_[0].design_names == model.stages_[0].design_names
    np.testing.assert_array_equal(loaded.feature_importances_, model.feature_importances_)


def _indicator_record(model):
    """The offset of the model's list of indicator columns in its blob: its count, then per
    indicator its column and level."""
    record = struct.pack("<I", len(model.indicator_columns()))
    for j, level in model.indicator_columns():
        record += struct.pack("<ii", j, level)
    blob = model.dumps()
    assert blob.count(record) == 1
    return blob, blob.index(record)


# (an edit of the first indicator's (column, level), the reader's complaint)
DAMAGED = [
    (lambda j, level: (0, level), "not a categorical column"),
    (lambda j, level: (j, -3), "not a level code"),
]


@pytest.mark.parametrize("edit, message", DAMAGED)
def test_a_file_with_damaged_indicators_is_refused(edit, message):
    rng = np.random.default_rng(6)
    X = np.column_stack([rng.normal(size=400), rng.integers(0, 4, 400)]).astype(float)
    model = engine_fit(X, X[:, 0] + X[:, 1], [1], 2, n_rounds=2)
    blob, at = _indicator_record(model)
    j, level = model.indicator_columns()[0]
    first = at + 4  # after the count
    damaged = blob[:first] + struct.pack("<ii", *edit(j, level)) + blob[first + 8:]
    with pytest.raises(ValueError, match=message):
        _tessal_ext.loads(resealed(damaged))


def test_a_repeated_level_or_more_than_the_setting_is_refused():
    rng = np.random.default_rng(6)
    X = np.column_stack([rng.normal(size=400), rng.integers(0, 4, 400)]).astype(float)
    model = engine_fit(X, X[:, 0] + X[:, 1], [1], 2, n_rounds=2)
    blob, at = _indicator_record(model)
    (j, first), _ = model.indicator_columns()
    repeated = blob[:at + 12] + struct.pack("<ii", j, first) + blob[at + 20:]
    with pytest.raises(ValueError, match="listed twice"):
        _tessal_ext.loads(resealed(repeated))
    # The setting, stored after the categorical columns [1], says at most 2 a column; 1 makes the
    # second one too many.
    setting = struct.pack("<Iii", 1, 1, 2)
    assert blob.count(setting) == 1
    fewer = blob.replace(setting, struct.pack("<Iii", 1, 1, 1))
    with pytest.raises(ValueError, match="more than categorical_indicators 1"):
        _tessal_ext.loads(resealed(fewer))


@pytest.mark.parametrize("value, error, message", [
    (-1, ValueError, r"categorical_indicators must be in \[0, "),
    (2.0, TypeError, "categorical_indicators must be an int"),
    (True, TypeError, "categorical_indicators must be an int"),
])
def test_a_bad_count_is_refused_before_the_data_is_read(value, error, message):
    frame, y = _table()
    model = TessalRegressor(categorical_indicators=value)
    with pytest.raises(error, match=message):
        model.fit(frame, y)
    assert not hasattr(model, "n_features_in_")


def test_the_settings_refuse_a_negative_count():
    settings = _tessal_ext.FitSettings()
    with pytest.raises(ValueError, match="categorical_indicators must be >= 0, got -2"):
        settings.categorical_indicators = -2
    assert settings.categorical_indicators == 0
