"""Missing values (NaN) in X: the estimators and the partitioner fit and predict with them, rows
missing a feature follow the side their splits learned, statistics come from the observed
entries, infinity stays refused, and models fitted with NaN persist as format version 2."""

import pickle
import struct

import numpy as np
import pytest
from sklearn.datasets import make_friedman1

from tessal import Partitioner, TessalClassifier, TessalRegressor, _tessal_ext
from tessal._persistence import loads

ESTIMATORS = [TessalRegressor, TessalClassifier]


def _target(cls, y):
    return (y > np.median(y)).astype(int) if cls is TessalClassifier else y


def _scores(model, X):
    return model.predict_proba(X)[:, 1] if isinstance(model, TessalClassifier) else model.predict(X)


@pytest.fixture(scope="module")
def holes():
    """Friedman1 (600 rows) with 20 % of X missing completely at random, and complete test rows."""
    X, y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    X[np.random.default_rng(0).random(X.shape) < 0.2] = np.nan
    X_test, _ = make_friedman1(n_samples=200, noise=1.0, random_state=1)
    return X, y, X_test


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_fit_and_predict_with_nan(cls, holes):
    X, y, X_test = holes
    model = cls(n_rounds=20, early_stopping=False).fit(X, _target(cls, y))
    for rows in (X, X_test):
        assert np.isfinite(_scores(model, rows)).all()
    assert np.isfinite(model.feature_importances_).all() and model.feature_importances_.sum() == pytest.approx(1.0)
    # staged prediction ends where prediction does.
    staged = list(model.staged_predict(X))
    np.testing.assert_array_equal(staged[-1], model.predict(X))


@pytest.mark.parametrize("missing_large", [True, False], ids=["missing_means_large", "missing_means_small"])
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_missing_rows_follow_the_side_their_splits_learned(cls, missing_large):
    # y jumps by 10 where x0 > 0. A third of the rows of one side miss x0, none of the other: a
    # row missing x0 must be predicted with that side (large values lie right of every split on
    # x0, small ones left), not with the other nor between.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(1500, 3))
    y = np.where(X[:, 0] > 0, 10.0, 0.0) + 0.3 * X[:, 1] + 0.1 * rng.normal(size=1500)
    X[((X[:, 0] > 0) == missing_large) & (rng.random(1500) < 0.33), 0] = np.nan
    target = (y > 5).astype(int) if cls is TessalClassifier else y
    model = cls(n_rounds=30, early_stopping=False).fit(X, target)
    query = rng.normal(size=(200, 3))
    large, small, missing = query.copy(), query.copy(), query.copy()
    large[:, 0], small[:, 0], missing[:, 0] = 1.0, -1.0, np.nan
    s_large, s_small, s_missing = (_scores(model, rows) for rows in (large, small, missing))
    s_like = s_large if missing_large else s_small
    assert np.abs(s_missing - s_like).mean() < 0.1 * np.abs(s_large - s_small).mean()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_thread_count_changes_no_bit(cls, holes):
    X, y, _ = holes
    a = cls(n_rounds=10, early_stopping=False, n_jobs=1).fit(X, _target(cls, y))
    b = cls(n_rounds=10, early_stopping=False, n_jobs=2).fit(X, _target(cls, y))
    assert _scores(a, X).tobytes() == _scores(b, X).tobytes()


@pytest.mark.parametrize(
    "call",
    [
        lambda X, y: TessalRegressor(n_rounds=2).fit(X, y),
        lambda X, y: TessalClassifier(n_rounds=2).fit(X, y > np.median(y)),
        lambda X, y: Partitioner().fit(X),
        lambda X, y: TessalRegressor(n_rounds=2, early_stopping=True).fit(
            np.nan_to_num(X), y, X_val=X[:50], y_val=y[:50]
        ),
    ],
    ids=["regressor", "classifier", "partitioner", "validation_rows"],
)
def test_infinity_is_still_refused(holes, call):
    X, y, _ = holes
    X = X.copy()
    X[5, 2] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        call(X, y)


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_infinity_is_refused_at_prediction(cls, holes):
    X, y, X_test = holes
    model = cls(n_rounds=3, early_stopping=False).fit(X, _target(cls, y))
    X_test = X_test.copy()
    X_test[0, 0] = -np.inf
    with pytest.raises(ValueError, match="infinity"):
        model.predict(X_test)


def test_nan_model_persists_as_version_2_and_complete_one_as_version_1(holes, tmp_path):
    X, y, X_test = holes
    model = TessalRegressor(n_rounds=8, early_stopping=False, use_t_feature=True).fit(X, y)
    blob = _tessal_ext.dumps(model._engine)
    assert struct.unpack("<I", blob[8:12])[0] == 2
    assert _tessal_ext.dumps(_tessal_ext.loads_regressor(blob)) == blob
    model.save(tmp_path / "m.tsl")
    for restored in (pickle.loads(pickle.dumps(model)), loads((tmp_path / "m.tsl").read_bytes())):
        for rows in (X, X_test):
            assert restored.predict(rows).tobytes() == model.predict(rows).tobytes()

    complete = TessalRegressor(n_rounds=8, early_stopping=False).fit(np.nan_to_num(X, nan=0.5), y)
    assert struct.unpack("<I", _tessal_ext.dumps(complete._engine)[8:12])[0] == 1
    # A model fitted without NaN predicts rows with NaN the same before and after saving.
    restored = pickle.loads(pickle.dumps(complete))
    assert restored.predict(X).tobytes() == complete.predict(X).tobytes()
    assert np.isfinite(complete.predict(X)).all()



def test_multiclass_model_with_nan_round_trips_bit_for_bit(holes, tmp_path):
    # Every score track of a softmax model is fitted with the missing entries, so every track must
    # keep its learned sides and fills through a file and a pickle.
    X, y, X_test = holes
    classes = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    model = TessalClassifier(n_rounds=8, early_stopping=False).fit(X, classes)
    model.save(tmp_path / "m.tsl")
    for restored in (pickle.loads(pickle.dumps(model)), loads((tmp_path / "m.tsl").read_bytes())):
        for rows in (X, X_test):
            assert restored.predict_proba(rows).tobytes() == model.predict_proba(rows).tobytes()


# ---- The stand-alone partitioner -----------------------------------------------------------------


@pytest.mark.parametrize("whitening_mode", ["standard", "robust"])
def test_partitioner_whitens_by_the_observed_entries(holes, whitening_mode):
    X, _, _ = holes
    part = Partitioner(whitening_mode=whitening_mode).fit(X)
    if whitening_mode == "standard":
        centre, scale = np.nanmean(X, axis=0), np.nanstd(X, axis=0)
    else:
        centre = np.nanmedian(X, axis=0)
        scale = np.maximum(1.4826 * np.nanmedian(np.abs(X - centre), axis=0), 1e-8)
    Z = part.to_z(X)
    np.testing.assert_array_equal(np.isnan(Z), np.isnan(X))
    np.testing.assert_allclose(Z, (X - centre) / scale, rtol=1e-12, atol=1e-12)


def test_partitioner_routes_training_rows_as_grown_and_completes_expansions(holes):
    X, _, _ = holes
    part = Partitioner(auto_tune=False, n_partitions=8, min_samples_leaf=30).fit(X)
    np.testing.assert_array_equal(part.apply(X), part.partition_ids_)
    # Reduction returns training rows as they are, NaN included.
    idx = part.reduce_indices(n=40)
    np.testing.assert_array_equal(part.reduce(n=40), X[idx])
    # Expansion draws complete rows; augmentation appends them to the training rows.
    expanded = part.expand(100)
    assert expanded.shape[0] > 0 and np.isfinite(expanded).all()
    augmented = part.augment(100)
    np.testing.assert_array_equal(augmented[: len(X)], X)
    assert np.isfinite(part.compute_novelty(np.nan_to_num(X[:5], nan=0.5))).all()
    # Unpickling refits from the stored training rows: the same partitions.
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(part)).apply(X), part.apply(X))
