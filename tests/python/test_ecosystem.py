"""The estimators inside scikit-learn tooling: Pipeline, GridSearchCV with workers, cross_val_score, pandas."""

import doctest
import importlib
import pkgutil
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import tessal
from tessal import Partitioner, TessalClassifier, TessalRegressor

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    X = rng.normal(size=(240, 3)) * [1.0, 5.0, 0.2] + [0.0, 3.0, -1.0]
    y = X[:, 0] * X[:, 2] + np.sin(X[:, 1]) + 0.05 * rng.normal(size=240)
    return X, y


def test_pipeline_equals_the_manual_steps(data):
    X, y = data
    pipe = make_pipeline(StandardScaler(), TessalRegressor(n_rounds=5)).fit(X, y)
    scaler = StandardScaler().fit(X)
    manual = TessalRegressor(n_rounds=5).fit(scaler.transform(X), y)
    np.testing.assert_array_equal(pipe.predict(X), manual.predict(scaler.transform(X)))


def test_grid_search_with_two_workers_matches_one(data):
    # n_jobs=2 ships estimators to worker processes and back, which goes through pickling.
    X, y = data
    grid = {"n_rounds": [3, 6], "learning_rate": [0.1, 0.3]}
    cv = KFold(3, shuffle=True, random_state=0)
    parallel = GridSearchCV(TessalRegressor(), grid, cv=cv, n_jobs=2).fit(X, y)
    serial = GridSearchCV(TessalRegressor(), grid, cv=cv, n_jobs=1).fit(X, y)
    np.testing.assert_array_equal(parallel.cv_results_["mean_test_score"], serial.cv_results_["mean_test_score"])
    assert parallel.best_params_ == serial.best_params_ == {"learning_rate": 0.3, "n_rounds": 6}
    np.testing.assert_array_equal(parallel.predict(X), serial.predict(X))


def test_cross_val_score_equals_a_manual_loop(data):
    X, y = data
    labels = np.where(y > np.median(y), "high", "low")
    cv = KFold(4, shuffle=True, random_state=1)
    scores = cross_val_score(TessalClassifier(n_rounds=8), X, labels, cv=cv)
    manual = [
        TessalClassifier(n_rounds=8).fit(X[train], labels[train]).score(X[test], labels[test])
        for train, test in cv.split(X)
    ]
    np.testing.assert_array_equal(scores, manual)


@pytest.mark.parametrize("estimator", [TessalRegressor(n_rounds=4), TessalClassifier(n_rounds=4), Partitioner()])
def test_pandas_input_behaves_like_numpy(data, estimator):
    X, y = data
    df = pd.DataFrame(X, columns=["width", "height", "depth"])
    target = pd.Series(y > 0) if isinstance(estimator, TessalClassifier) else pd.Series(y)
    from_df = clone(estimator).fit(df, target)
    from_np = clone(estimator).fit(X, target.to_numpy())
    np.testing.assert_array_equal(from_df.feature_names_in_, ["width", "height", "depth"])
    assert not hasattr(from_np, "feature_names_in_")
    method = "apply" if isinstance(estimator, Partitioner) else "predict"
    np.testing.assert_array_equal(getattr(from_df, method)(df), getattr(from_np, method)(X))
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        getattr(from_df, method)(X)
    renamed = df.rename(columns={"depth": "length"})
    with pytest.raises(ValueError, match="feature names should match"):
        getattr(from_df, method)(renamed)


def test_pandas_extension_dtypes_and_categorical_labels(data):
    X, y = data
    df = pd.DataFrame(X, columns=list("abc")).astype("Float64")
    labels = pd.Series(pd.Categorical(np.where(y > 0, "yes", "no")))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        clf = TessalClassifier(n_rounds=4).fit(df, labels)
    np.testing.assert_array_equal(clf.classes_, ["no", "yes"])
    np.testing.assert_array_equal(clf.predict(df), TessalClassifier(n_rounds=4).fit(X, labels.to_numpy()).predict(X))


def _choices(n, values):
    return np.resize(np.asarray(values, dtype=object), n)


# (id, column of 240 rows, error of its conversion, dtype as the message shows it, categorical_features
# under which the column is not categorical): pandas columns the package cannot read as numbers.
# The error names the column and says what to do, in the type of NumPy's own error (whose text it
# keeps). Columns of levels are categorical by default, so they are refused only when no column is.
UNTAKEN_COLUMNS = [
    ("category of strings", lambda n: pd.Series(_choices(n, ["x", "y", "z"])).astype("category"), ValueError,
     "category", None),
    ("object strings", lambda n: pd.Series(_choices(n, ["x", "y", "z"]), dtype=object), ValueError, "object", None),
    ("object numbers and a string", lambda n: pd.Series(_choices(n, [1.5, 2.0, "z"]), dtype=object), ValueError,
     "object", None),
    ("string", lambda n: pd.Series(_choices(n, ["x", "y"]), dtype="string"), ValueError, "string", None),
    ("datetime", lambda n: pd.Series(pd.date_range("2020-01-01", periods=n)), TypeError, r"datetime64\[\w+\]",
     "from_dtype"),
    ("datetime with a zone", lambda n: pd.Series(pd.date_range("2020-01-01", periods=n, tz="UTC")), TypeError,
     r"datetime64\[\w+, UTC\]", "from_dtype"),
    ("timedelta", lambda n: pd.Series(pd.to_timedelta(np.arange(n), unit="D")), TypeError, r"timedelta64\[\w+\]",
     "from_dtype"),
    ("period", lambda n: pd.Series(pd.period_range("2020-01", periods=n, freq="M")), TypeError, r"period\[M\]",
     "from_dtype"),
]


def _untaken_message(name, dtype, estimator, where=""):
    return (rf"^Feature {name}{where} \(dtype {dtype}\) cannot be converted to numbers \(.+\)\. {estimator} takes "
            r"numeric features, NaN marking a missing value, and categorical ones \(categorical_features; by default "
            r"the columns of dtype category, string or object\): list the column in categorical_features if its "
            r"values are levels, encode it as numbers or drop it\.$")


@pytest.mark.parametrize("make, error, dtype, categorical", [c[1:] for c in UNTAKEN_COLUMNS],
                         ids=[c[0] for c in UNTAKEN_COLUMNS])
def test_a_column_the_package_cannot_take_is_named_with_what_to_do(data, make, error, dtype, categorical):
    X, y = data
    df = pd.DataFrame(X, columns=["width", "height", "depth"])
    bad = df.assign(height=make(len(df)))
    model = TessalRegressor(n_rounds=3, early_stopping=False, categorical_features=categorical).fit(df, y)
    before = model.predict(df)
    with pytest.raises(error, match=_untaken_message("'height'", dtype, "TessalRegressor")):
        model.fit(bad, y)
    with pytest.raises(error, match=_untaken_message("'height'", dtype, "TessalRegressor")):
        model.predict(bad)
    with pytest.raises(error, match=_untaken_message("'height'", dtype, "TessalClassifier", " of X_val")):
        TessalClassifier(n_rounds=3, categorical_features=categorical).fit(df, y > 0, X_val=bad, y_val=y > 0)
    np.testing.assert_array_equal(model.predict(df), before)  # the failed refit left the model as it was
    # Without column names (NumPy objects, or a frame with integer labels) the index names it.
    unnamed = bad.set_axis(range(3), axis=1)
    with pytest.raises(error, match=_untaken_message("at index 1", dtype, "TessalRegressor")):
        TessalRegressor(n_rounds=3, categorical_features=categorical).fit(unnamed, y)


def test_an_object_array_names_the_column_by_its_index(data):
    # scikit-learn's own check: a dict in an object array is a TypeError saying what float() takes.
    X, y = data
    objects = X.astype(object)
    objects[5, 2] = {"foo": "bar"}
    with pytest.raises(TypeError, match=_untaken_message("at index 2", "object", "TessalRegressor")) as raised:
        TessalRegressor(n_rounds=3).fit(objects, y)
    assert "float() argument must be a string or a real number, not 'dict'" in str(raised.value)


# Columns the package takes as NumPy converts them (bool as 0 and 1, pd.NA as NaN; with no
# categorical column, a category of numbers and objects as their values): the fit must be that of
# the converted floats, bit for bit. Bool and nullable numbers are numeric by default, as in
# HistGradientBoosting.
TAKEN_COLUMNS = {
    "bool": (lambda v: pd.Series(v > 0), "from_dtype"),
    "boolean with NA": (lambda v: pd.Series(v > 0, dtype="boolean").mask(np.arange(len(v)) % 7 == 0), "from_dtype"),
    "Int64 with NA": (lambda v: pd.Series(np.round(v * 3), dtype="Int64").mask(np.arange(len(v)) % 7 == 0),
                      "from_dtype"),
    "Float64 with NA": (lambda v: pd.Series(v, dtype="Float64").mask(np.arange(len(v)) % 7 == 0), "from_dtype"),
    "category of numbers": (lambda v: pd.Series(np.round(v)).astype("category"), None),
    "object numbers": (lambda v: pd.Series(v.astype(object)), None),
}


@pytest.mark.parametrize("make, categorical", TAKEN_COLUMNS.values(), ids=TAKEN_COLUMNS.keys())
def test_columns_numpy_converts_fit_as_their_floats(data, make, categorical):
    X, y = data
    column = make(X[:, 1])
    df = pd.DataFrame(X, columns=["width", "height", "depth"]).assign(height=column)
    floats = X.copy()
    floats[:, 1] = column.to_numpy(dtype=np.float64, na_value=np.nan)
    fitted = TessalRegressor(n_rounds=4, categorical_features=categorical).fit(df, y)
    np.testing.assert_array_equal(fitted.predict(df), TessalRegressor(n_rounds=4).fit(floats, y).predict(floats))


# Every Python module of the package, found rather than listed, so a new module's examples run too.
PACKAGE_MODULES = ["tessal"] + sorted(
    info.name for info in pkgutil.iter_modules(tessal.__path__, "tessal.") if not info.name.endswith("_ext")
)


@pytest.mark.parametrize("module", PACKAGE_MODULES)
def test_docstring_examples_run(module):
    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0


@pytest.mark.parametrize("obj", [TessalRegressor, TessalClassifier, Partitioner, tessal.load], ids=lambda o: o.__name__)
def test_public_surface_shows_a_runnable_example(obj):
    examples = [test for test in doctest.DocTestFinder(recurse=False).find(obj) if test.examples]
    assert examples, f"the docstring of {obj.__name__} has no example"
