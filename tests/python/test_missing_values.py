"""Missing values (NaN) in X: the estimators and the partitioner fit and predict with them, rows
missing a feature follow the side their splits learned, statistics come from the observed
entries, infinity stays refused, and models fitted with NaN persist as format version 2."""

import pickle
import struct

import numpy as np
import pytest
from scipy.special import expit
from sklearn.datasets import make_friedman1
from sklearn.metrics import log_loss, mean_squared_error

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


def test_nan_and_complete_models_persist_in_the_current_version(holes, tmp_path):
    # One version holds both: a model fitted with missing values keeps its learned sides and fills,
    # a complete one routes a missing value by its fixed rule, and the model knows which it is.
    X, y, X_test = holes
    model = TessalRegressor(n_rounds=8, early_stopping=False, use_t_feature=True).fit(X, y)
    blob = _tessal_ext.dumps(model._engine)
    assert struct.unpack("<I", blob[8:12])[0] == 4  # a model without categorical columns
    assert model._engine.fitted_with_missing
    assert _tessal_ext.dumps(_tessal_ext.loads_regressor(blob)) == blob
    model.save(tmp_path / "m.tsl")
    for restored in (pickle.loads(pickle.dumps(model)), loads((tmp_path / "m.tsl").read_bytes())):
        assert restored._engine.fitted_with_missing
        for rows in (X, X_test):
            assert restored.predict(rows).tobytes() == model.predict(rows).tobytes()

    complete = TessalRegressor(n_rounds=8, early_stopping=False).fit(np.nan_to_num(X, nan=0.5), y)
    assert struct.unpack("<I", _tessal_ext.dumps(complete._engine)[8:12])[0] == 4
    assert not complete._engine.fitted_with_missing
    # A model fitted without NaN predicts rows with NaN the same before and after saving.
    restored = pickle.loads(pickle.dumps(complete))
    assert not restored._engine.fitted_with_missing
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


def _minus_loss(cls, y, raw):
    """Minus the loss the estimator boosts, by scikit-learn's metrics: half the squared error, or
    the log loss of the sigmoid of the raw score."""
    if cls is TessalClassifier:
        return -log_loss(y, expit(raw), labels=[0, 1])
    return -0.5 * mean_squared_error(y, raw)


@pytest.mark.parametrize(
    "params",
    [{"use_coop_weights": True}, {"use_coop_weights": True, "use_t_feature": True, "quarn_inner_rounds": 2}],
    ids=["coop", "coop_t_inner"],
)
@pytest.mark.parametrize("cls", ESTIMATORS)
def test_training_scores_are_those_of_staged_prediction_with_nan(cls, params, holes):
    # The fit scores its own training rows as it goes; prediction must read every missing entry
    # as the fit did (its partition's mean, in design units), so minus the loss of the staged
    # predictions on those rows is the recorded training score after every round.
    X, y, _ = holes
    y = _target(cls, y)
    model = cls(n_rounds=12, early_stopping=True, validation_fraction=None, n_iter_no_change=100, **params).fit(X, y)
    assert model.n_iter_ == 12
    staged = model.staged_decision_function(X) if cls is TessalClassifier else model.staged_predict(X)
    raws = [np.full(len(y), model.init_score_), *staged]
    expected = [_minus_loss(cls, y, raw) for raw in raws]
    np.testing.assert_allclose(model.train_score_, expected, rtol=1e-10)


@pytest.mark.parametrize("n_partitions", [1, 6])
@pytest.mark.parametrize("params", [{"use_coop_weights": True}, {"use_coop_weights": True, "use_t_feature": True}],
                         ids=["coop", "coop_t"])
def test_model_fitted_without_nan_reads_a_missing_entry_as_the_column_mean(params, n_partitions):
    # A local model fitted on complete rows has no fills of its own: a missing entry reads as the
    # column's training centre, which with standard whitening is its mean, in the units the model
    # reads (times the coop weight). So a row missing feature j scores as the same row with x_j
    # at the training mean, wherever the two rows fall in the same partitions.
    X, y = make_friedman1(n_samples=500, n_features=5, noise=1.0, random_state=3)
    X = X * [1.0, 2.0, 4.0, 1.0, 3.0] + [5.0, -8.0, 20.0, 3.0, 10.0]  # centres far from 0
    model = TessalRegressor(n_rounds=10, early_stopping=False, quarn_n_partitions=n_partitions,
                            quarn_min_samples_leaf=30, **params).fit(X, y)
    X_test, _ = make_friedman1(n_samples=400, n_features=5, noise=1.0, random_state=4)
    X_test = X_test * [1.0, 2.0, 4.0, 1.0, 3.0] + [5.0, -8.0, 20.0, 3.0, 10.0]
    compared = 0
    for j in range(X.shape[1]):
        missing, at_mean = X_test.copy(), X_test.copy()
        missing[:, j] = np.nan
        at_mean[:, j] = X[:, j].mean()
        alike = np.ones(len(X_test), dtype=bool)
        for k in range(model.n_stages_):
            alike &= model.apply_stage(k, missing) == model.apply_stage(k, at_mean)
        compared += alike.sum()
        np.testing.assert_allclose(model.predict(missing)[alike], model.predict(at_mean)[alike],
                                   rtol=1e-12, atol=1e-12)
    assert compared > 0.3 * X_test.size
