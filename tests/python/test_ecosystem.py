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
