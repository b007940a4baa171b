"""Early stopping, validation scores, staged prediction and progress lines of the estimators."""

import pickle

import numpy as np
import pytest
from scipy.special import expit
from sklearn.metrics import log_loss, mean_squared_error, r2_score

from tessal import TessalClassifier, TessalRegressor

# Small, fast settings: a handful of partitions and rounds.
FAST = {"n_rounds": 40, "quarn_n_partitions": 4, "quarn_min_samples_leaf": 20, "learning_rate": 0.3}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(500, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=500)
    X_val = rng.normal(size=(200, 3))
    y_val = np.sin(2 * X_val[:, 0]) + X_val[:, 1] * X_val[:, 2] + 0.3 * rng.normal(size=200)
    return X, y, X_val, y_val


def task(kind, data):
    """(estimator class, y, y_val) of the regression or the classification task on ``data``."""
    X, y, X_val, y_val = data
    if kind == "regressor":
        return TessalRegressor, y, y_val
    return TessalClassifier, np.where(y > 0, "up", "down"), np.where(y_val > 0, "up", "down")


KINDS = ["regressor", "classifier"]


def raw(model, X):
    return model.predict(X) if isinstance(model, TessalRegressor) else model.decision_function(X)


@pytest.mark.parametrize("kind", KINDS)
def test_a_stopped_model_is_the_model_of_that_many_rounds(kind, data):
    X, _, X_val, _ = data
    cls, y, y_val = task(kind, data)
    stopped = cls(**{**FAST, "n_rounds": 400, "n_iter_no_change": 3}).fit(X, y, X_val=X_val, y_val=y_val)
    assert 0 < stopped.n_iter_ < 400
    assert stopped.n_stages_ == stopped.n_iter_
    short = cls(**{**FAST, "n_rounds": stopped.n_iter_, "early_stopping": False}).fit(X, y)
    np.testing.assert_array_equal(raw(stopped, X_val), raw(short, X_val))


@pytest.mark.parametrize("kind", KINDS)
def test_staged_predictions_are_the_models_of_fewer_rounds(kind, data):
    X, _, X_val, _ = data
    cls, y, _ = task(kind, data)
    model = cls(**FAST).fit(X, y)
    staged_raw = list(model.staged_predict(X_val) if kind == "regressor" else model.staged_decision_function(X_val))
    assert len(staged_raw) == model.n_stages_
    np.testing.assert_array_equal(staged_raw[-1], raw(model, X_val))
    for k in (1, 17):
        fewer = cls(**{**FAST, "n_rounds": k}).fit(X, y)
        np.testing.assert_array_equal(staged_raw[k - 1], raw(fewer, X_val))
    if kind == "classifier":
        staged_proba = list(model.staged_predict_proba(X_val))
        np.testing.assert_array_equal(staged_proba[-1], model.predict_proba(X_val))
        staged_labels = list(model.staged_predict(X_val))
        np.testing.assert_array_equal(staged_labels[-1], model.predict(X_val))
        np.testing.assert_array_equal(staged_labels[4], model.classes_[(staged_raw[4] >= 0).astype(int)])


@pytest.mark.parametrize("kind", KINDS)
def test_recorded_scores_are_minus_the_loss_of_the_staged_predictions(kind, data):
    X, _, X_val, _ = data
    cls, y, y_val = task(kind, data)
    model = cls(**{**FAST, "early_stopping": True, "n_iter_no_change": 1000}).fit(X, y, X_val=X_val, y_val=y_val)
    assert model.train_score_.shape == model.validation_score_.shape == (model.n_iter_ + 1,)
    staged = [np.full(len(X_val), model.init_score_), *(
        model.staged_predict(X_val) if kind == "regressor" else model.staged_decision_function(X_val))]
    if kind == "regressor":
        expected = [-0.5 * mean_squared_error(y_val, s) for s in staged]
    else:
        expected = [-log_loss(y_val == "up", expit(s)) for s in staged]
    np.testing.assert_allclose(model.validation_score_, expected, rtol=1e-10)
    # The training score falls (the loss falls) over the first rounds.
    assert model.train_score_[5] > model.train_score_[0]


def test_auto_stops_from_two_hundred_rows_or_with_a_validation_set(data):
    X, y, X_val, y_val = data
    small = TessalRegressor(**FAST).fit(X[:199], y[:199])
    assert small.n_iter_ == FAST["n_rounds"]
    assert small.train_score_.size == small.validation_score_.size == 0
    watched = TessalRegressor(**FAST).fit(X[:199], y[:199], X_val=X_val, y_val=y_val)
    assert watched.validation_score_.size == watched.n_iter_ + 1
    held_out = TessalRegressor(**FAST).fit(X[:200], y[:200])
    assert held_out.validation_score_.size == held_out.n_iter_ + 1
    # Fitted on 90% of the rows: the partitions of a stage hold 180 training rows.
    assert held_out.stages_[0].n_samples.sum() == held_out._engine.n_training_rows == 180


@pytest.mark.parametrize("n_rows, n_features, expected", [
    (100, 1, (8, 50)), (10_000, 3, (8, 60)), (12_500, 10, (10, 200)), (40_000, 9, (32, 180)), (10**6, 30, (32, 200)),
])
def test_automatic_partition_sizes_reach_the_engine(n_rows, n_features, expected):
    from tessal._params import automatic_partition_sizes

    assert automatic_partition_sizes(n_rows, n_features) == expected
    # The engine sizes "auto" partitions from the training shape; given sizes replace them.
    settings = TessalRegressor()._make_settings()
    assert settings.auto_n_partitions and settings.auto_min_samples_leaf
    given = TessalRegressor(quarn_n_partitions=5)._make_settings()
    assert not given.auto_n_partitions and given.auto_min_samples_leaf and given.config.quarn_n_partitions == 5
    if n_rows * n_features > 10**6:
        return  # fitting a shape this large is left to the benchmarks
    X = np.random.default_rng(0).normal(size=(n_rows, n_features))
    fit = {"n_rounds": 1, "early_stopping": False}
    fitted = TessalRegressor(**fit).fit(X, X[:, 0])._engine.settings()
    assert (fitted["quarn_n_partitions"], fitted["quarn_min_samples_leaf"]) == expected
    assert TessalRegressor(**fit, quarn_n_partitions=5).fit(X, X[:, 0])._engine.settings()["quarn_n_partitions"] == 5


def test_held_out_rows_are_a_stratified_draw_of_the_training_rows(data):
    X, y, _, _ = data
    labels = np.where(y > 1.2, "rare", "common")
    clf = TessalClassifier(**FAST, early_stopping=True, validation_fraction=0.2).fit(X, labels)
    # The model was fitted on 80% of the rows: the partitions of a stage hold exactly 400 rows.
    assert clf.stages_[0].n_samples.sum() == clf._engine.n_training_rows == 400
    # Without a validation fraction the rule reads the training scores and nothing is held out.
    on_train = TessalClassifier(**FAST, early_stopping=True, validation_fraction=None).fit(X, labels)
    assert on_train.stages_[0].n_samples.sum() == on_train._engine.n_training_rows == 500
    assert on_train.validation_score_.size == 0 and on_train.train_score_.size == on_train.n_iter_ + 1


@pytest.mark.parametrize(
    "scoring, kind, metric",
    [("r2", "regressor", r2_score), ("neg_mean_absolute_error", "regressor", None), ("roc_auc", "classifier", None)],
)
def test_scorers_score_the_fit_in_progress(scoring, kind, metric, data):
    X, _, X_val, _ = data
    cls, y, y_val = task(kind, data)
    model = cls(**{**FAST, "n_iter_no_change": 1000}, scoring=scoring).fit(X, y, X_val=X_val, y_val=y_val)
    assert model.validation_score_.size == model.n_iter_ + 1
    if metric is not None:
        last = list(model.staged_predict(X_val))[-1]
        assert model.validation_score_[-1] == pytest.approx(metric(y_val, last), rel=1e-12)
    assert model.validation_score_[-1] > model.validation_score_[0]
    # The scorer saw the scores the engine reported; no override is left behind.
    assert not hasattr(model, "_raw_override")


@pytest.mark.parametrize(
    "params, fit_kwargs, error, match",
    [
        ({"early_stopping": False}, "both", ValueError, "early_stopping is False"),
        ({}, "X_val", ValueError, "y_val was not provided"),
        ({}, "y_val", ValueError, "X_val was not provided"),
        ({"early_stopping": "yes"}, None, ValueError, "early_stopping must be"),
        ({"validation_fraction": 1.0}, None, ValueError, "validation_fraction"),
        ({"validation_fraction": 0.0}, None, ValueError, "validation_fraction"),
        ({"n_iter_no_change": 0}, None, ValueError, "n_iter_no_change"),
        ({"tol": -1.0}, None, ValueError, "tol"),
        ({"verbose": -1}, None, ValueError, "verbose"),
        ({"partition_target": "signed"}, None, ValueError, "partition_target"),
        ({"n_bins": 1}, None, ValueError, "n_bins"),
        ({"n_bins": 257}, None, ValueError, "n_bins"),
    ],
)
def test_bad_settings_are_refused_before_fitting(params, fit_kwargs, error, match, data):
    X, y, X_val, y_val = data
    kwargs = {"both": {"X_val": X_val, "y_val": y_val}, "X_val": {"X_val": X_val}, "y_val": {"y_val": y_val}}
    model = TessalRegressor(**FAST, **params)
    with pytest.raises(error, match=match):
        model.fit(X, y, **kwargs.get(fit_kwargs, {}))
    assert not hasattr(model, "n_iter_")


# ---- The validation rows are checked as the training rows are --------------------------------------

BAD_TARGETS = {
    "nan": lambda t: np.where(np.arange(len(t)) == 3, np.nan, t),
    "inf": lambda t: np.where(np.arange(len(t)) == 3, np.inf, t),
    "none": lambda t: np.where(np.arange(len(t)) == 3, None, t).astype(object),
    "two-columns": lambda t: np.column_stack([t, t]),
}


# Labels with None are no classification target at all; the classifier gets the others.
@pytest.mark.parametrize(
    "kind, bad", [("regressor", bad) for bad in BAD_TARGETS] + [("classifier", bad) for bad in BAD_TARGETS if bad != "none"]
)
def test_a_bad_validation_target_is_refused_as_the_same_bad_target(kind, bad, data):
    X, y, X_val, y_val = data
    cls = TessalRegressor
    if kind == "classifier":
        cls, y, y_val = TessalClassifier, (y > 0).astype(float), (y_val > 0).astype(float)
    with pytest.raises(ValueError) as on_y:
        cls(**FAST).fit(X, BAD_TARGETS[bad](y))
    with pytest.raises(ValueError) as on_val:
        cls(**FAST).fit(X, y, X_val=X_val, y_val=BAD_TARGETS[bad](y_val))
    # The same words; a shape in the message is the shape of the array given.
    assert str(on_val.value).replace(f"({len(y_val)},", "(n,") == str(on_y.value).replace(f"({len(y)},", "(n,")


@pytest.mark.parametrize("kind", KINDS)
def test_a_column_vector_validation_target_is_ravelled_as_y_is(kind, data):
    from sklearn.exceptions import DataConversionWarning

    X, _, X_val, _ = data
    cls, y, y_val = task(kind, data)
    with pytest.warns(DataConversionWarning, match="A column-vector y was passed") as on_y:
        cls(**FAST).fit(X, y[:, None])
    with pytest.warns(DataConversionWarning, match="A column-vector y was passed") as on_val:
        column = cls(**FAST).fit(X, y, X_val=X_val, y_val=y_val[:, None])
    assert [str(w.message) for w in on_val] == [str(w.message) for w in on_y]
    flat = cls(**FAST).fit(X, y, X_val=X_val, y_val=y_val)
    assert column.n_iter_ == flat.n_iter_  # not an n x n broadcast loss
    np.testing.assert_array_equal(column.validation_score_, flat.validation_score_)


@pytest.mark.parametrize(
    "fit_kwargs, match",
    [
        (lambda X_val, y_val: {"X_val": X_val[:, :2], "y_val": y_val}, "X has 2 features, but TessalRegressor is "
                                                                        "expecting 3 features as input"),
        (lambda X_val, y_val: {"X_val": X_val, "y_val": y_val[:-1]}, "inconsistent numbers of samples"),
        (lambda X_val, y_val: {"X_val": np.where(X_val == X_val[0, 0], np.inf, X_val), "y_val": y_val},
         "Input X contains infinity"),
        (lambda X_val, y_val: {"X_val": X_val, "y_val": y_val, "sample_weight_val": -np.ones(len(y_val))},
         "Negative values in data passed to `sample_weight`"),
        (lambda X_val, y_val: {"X_val": X_val, "y_val": y_val, "sample_weight_val": np.zeros(len(y_val))},
         "Sample weights must contain at least one non-zero number"),
        (lambda X_val, y_val: {"X_val": X_val, "y_val": y_val, "sample_weight_val": np.ones(len(y_val) + 1)},
         "sample_weight.shape == \\(201,\\), expected \\(200,\\)"),
    ],
    ids=["width", "lengths", "infinity", "negative-weights", "zero-weights", "weight-length"],
)
def test_validation_rows_and_weights_are_checked_as_the_training_ones(fit_kwargs, match, data):
    X, y, X_val, y_val = data
    model = TessalRegressor(**FAST)
    with pytest.raises(ValueError, match=match):
        model.fit(X, y, **fit_kwargs(X_val, y_val))
    assert not hasattr(model, "n_iter_")


def nan_after(rounds):
    """A scorer that gives a finite score for ``rounds`` calls and NaN afterwards."""
    calls = []

    def scorer(estimator, X, y):
        calls.append(1)
        return float("nan") if len(calls) > rounds else -float(np.mean((estimator.predict(X) - y) ** 2))

    return scorer


@pytest.mark.parametrize("validation", [True, False], ids=["validation-rows", "training-rows"])
def test_a_nan_score_ends_the_fit_with_an_error_not_a_silent_stop(validation, data):
    # NaN compares false with every score: the stopping rule would have stopped (or never) as if
    # the fit had stopped improving.
    X, y, X_val, y_val = data
    kwargs = {"X_val": X_val, "y_val": y_val} if validation else {}
    model = TessalRegressor(n_rounds=2).fit(X, y)
    # A round scores the training rows, then the validation rows: with them, the 6th call is the
    # validation score after round 2; without, the 3rd call is the training score after round 2.
    which = "validation" if validation else "training"
    model.set_params(**FAST, early_stopping=True, validation_fraction=None, scoring=nan_after(5 if validation else 2))
    with pytest.raises(ValueError, match=f"early stopping got a NaN score of the {which} rows after 2 rounds"):
        model.fit(X, y, **kwargs)
    assert model.n_iter_ == 2  # the previous fit stays


def test_a_nan_loss_is_refused_too():
    from tessal._monitor import RoundMonitor, StoppingRule

    rule = StoppingRule("validation", 5, 0.0)
    monitor = RoundMonitor(lambda raw: 0.0, lambda raw: float(np.mean(raw)), rule, 0, "loss")
    assert monitor(0, np.zeros(3), np.zeros(2)) is False
    with pytest.raises(ValueError, match="early stopping got a NaN loss of the validation rows after 1 rounds"):
        monitor(1, np.zeros(3), np.array([np.nan, 1.0]))


# ---- A scorer sees the fit in progress, and only the rows it scores --------------------------------


def test_a_scorer_predicting_other_rows_is_told_so(data):
    X, y, X_val, y_val = data
    other = X_val[:17]

    def looks_elsewhere(estimator, X_scored, y_scored):
        return float(np.mean(estimator.predict(other)))

    model = TessalRegressor(**FAST, scoring=looks_elsewhere)
    with pytest.raises(ValueError, match="predicts only the 500 rows it is scoring; it was asked for 17 other rows"):
        model.fit(X, y, X_val=X_val, y_val=y_val)
    # The same rows in another array (a copy) are the rows being scored.
    copies = TessalRegressor(**FAST, scoring=lambda e, X_s, y_s: -float(np.mean((e.predict(X_s.copy()) - y_s) ** 2)))
    direct = TessalRegressor(**FAST, scoring="neg_mean_squared_error")
    fits = [m.fit(X, y, X_val=X_val, y_val=y_val) for m in (copies, direct)]
    np.testing.assert_allclose(fits[0].validation_score_, fits[1].validation_score_, rtol=1e-12)
    assert fits[0].n_iter_ == fits[1].n_iter_


def test_the_scorer_gets_a_view_with_the_fits_classes_and_features(data):
    X, _, X_val, _ = data
    cls, y, y_val = task("classifier", data)
    shown = []

    def scorer(estimator, X_scored, y_scored):
        shown.append((type(estimator), estimator.classes_.tolist(), estimator.n_features_in_,
                      estimator.predict_proba(X_scored).shape, estimator.get_params()["n_rounds"]))
        with pytest.raises(ValueError, match="only predicts the rows being scored"):
            estimator.stages_
        return 0.0

    model = cls(**FAST, scoring=scorer)
    model.fit(X, y, X_val=X_val, y_val=y_val)
    assert shown[0] == (TessalClassifier, ["down", "up"], 3, (500, 2), FAST["n_rounds"])
    assert shown[1] == (TessalClassifier, ["down", "up"], 3, (200, 2), FAST["n_rounds"])
    assert "_fitted" in vars(model) and not hasattr(model, "_raw_override")


def test_validation_labels_must_be_training_labels(data):
    X, y, X_val, y_val = data
    cls, labels, val_labels = task("classifier", data)
    with pytest.raises(ValueError, match="y_val has labels that y lacks"):
        cls(**FAST).fit(X, labels, X_val=X_val, y_val=np.where(y_val > 0, "up", "sideways"))


def test_verbose_prints_a_line_per_round(data, capsys):
    X, y, X_val, y_val = data
    TessalRegressor(**{**FAST, "n_rounds": 5}, verbose=1).fit(X, y, X_val=X_val, y_val=y_val)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 5
    assert lines[0].startswith("[round    1] train loss: ") and ", validation loss: " in lines[0]
    assert lines[-1].startswith("[round    5]") and lines[-1].endswith(" s")
    # Without early stopping, verbose still prints the training loss, and nothing is recorded.
    model = TessalRegressor(**{**FAST, "n_rounds": 2}, verbose=1, early_stopping=False).fit(X, y)
    assert [line[:25] for line in capsys.readouterr().out.splitlines()] == [
        "[round    1] train loss: ", "[round    2] train loss: "]
    assert model.train_score_.size == 0


@pytest.mark.parametrize("kind", KINDS)
def test_quiet_watched_and_plain_fits_are_the_same_model(kind, data):
    X, _, _, _ = data
    cls, y, _ = task(kind, data)
    plain = cls(**FAST).fit(X, y)
    watched = cls(**FAST, verbose=1).fit(X, y)
    np.testing.assert_array_equal(raw(plain, X), raw(watched, X))


def test_minimum_partition_size_is_honoured_with_the_automatic_budget(data):
    X, y, _, _ = data
    model = TessalRegressor(n_rounds=3, quarn_n_partitions=-1, quarn_min_samples_leaf=120).fit(X, y)
    for stage in model.stages_:
        assert stage.n_samples.min() >= 120
        assert len(stage.n_samples) > 1


def test_unknown_keywords_name_the_public_class():
    with pytest.raises(TypeError, match=r"^TessalClassifier\.__init__\(\) got an unexpected keyword"):
        TessalClassifier(n_round=3)
    with pytest.raises(TypeError, match=r"^TessalRegressor\.__init__\(\) got an unexpected keyword"):
        TessalRegressor(rounds=3)


def test_pickles_from_before_early_stopping_keep_their_fit(data):
    X, y, _, _ = data
    model = TessalRegressor(**{**FAST, "early_stopping": False}).fit(X, y)
    state = model.__getstate__()
    for name in ("partition_target", "n_bins", "early_stopping", "validation_fraction", "n_iter_no_change",
                 "tol", "scoring", "verbose", "n_iter_", "train_score_", "validation_score_"):
        state.pop(name)
    old = TessalRegressor.__new__(TessalRegressor)
    old.__setstate__(state)
    assert old.partition_target == "deviation" and old.early_stopping is False and old.n_bins == 32
    assert old.n_iter_ == model.n_stages_ and old.validation_score_.size == 0
    np.testing.assert_array_equal(old.predict(X), model.predict(X))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model)).predict(X), model.predict(X))


def test_saved_files_keep_the_scores(data, tmp_path):
    X, y, X_val, y_val = data
    model = TessalRegressor(**FAST).fit(X, y, X_val=X_val, y_val=y_val)
    model.save(tmp_path / "m.tsl")
    loaded = TessalRegressor.load(tmp_path / "m.tsl")
    assert loaded.n_iter_ == model.n_iter_
    np.testing.assert_array_equal(loaded.train_score_, model.train_score_)
    np.testing.assert_array_equal(loaded.validation_score_, model.validation_score_)
    assert loaded.get_params() == model.get_params()


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_stops_a_watched_fit_and_keeps_the_previous_model(kind, data, interrupted_after):
    X, _, X_val, _ = data
    cls, y, y_val = task(kind, data)
    model = cls(**FAST).fit(X, y)
    before = raw(model, X_val)
    # Rounds that never stop early: the interruption must come from Ctrl-C.
    model.set_params(n_rounds=10**6, n_iter_no_change=10**6)
    interrupted_after(0.3, lambda: model.fit(X, y, X_val=X_val, y_val=y_val))
    np.testing.assert_array_equal(raw(model, X_val), before)
    assert model.n_iter_ == FAST["n_rounds"]
