"""Sample weights in fit: unit weights are no weights bit for bit, integer weights against
duplicated rows, rows of weight 0 against removed rows, the weighted initial score, the weights'
way through the early-stopping split and the scorers, and the refused weights."""

import numpy as np
import pytest
from sklearn.datasets import make_friedman1
from sklearn.metrics import r2_score, roc_auc_score
from sklearn.model_selection import train_test_split

from tessal import TessalClassifier, TessalRegressor, _tessal_ext


@pytest.fixture(scope="module")
def data():
    X, y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    X_test, _ = make_friedman1(n_samples=300, noise=1.0, random_state=1)
    return X, y, X_test


def _target(estimator, y):
    return (y > np.median(y)).astype(int) if estimator is TessalClassifier else y


def _scores(model, X):
    return model.predict_proba(X)[:, 1] if isinstance(model, TessalClassifier) else model.predict(X)


# Configurations reaching every weighted path: the early-stopping split and loss (on by default
# from 200 rows), scorers, a caller's validation set, a shared refitted tree, inner partitioners,
# the t feature, the absolute-deviation trees and the deviation target.
UNIT_WEIGHT_CASES = [
    {},
    {"scoring": "r2"},
    {"n_rounds": 15, "early_stopping": False, "refit_interval": 3, "quarn_inner_rounds": 2, "use_t_feature": True},
    {"n_rounds": 15, "early_stopping": False, "quarn_model": "kelm", "base_learner": "lasso", "alpha": 0.01},
    {"n_rounds": 15, "early_stopping": False, "partition_target": "deviation", "y_weight": 0.5},
]


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
@pytest.mark.parametrize("params", UNIT_WEIGHT_CASES, ids=lambda p: ",".join(p) or "defaults")
def test_unit_weights_are_no_weights_bit_for_bit(data, estimator, params):
    X, y, X_test = data
    y = _target(estimator, y)
    if params.get("scoring") == "r2" and estimator is TessalClassifier:
        params = {**params, "scoring": "roc_auc"}
    plain = estimator(**params).fit(X, y)
    unit = estimator(**params).fit(X, y, sample_weight=np.ones(len(y)))
    assert _tessal_ext.dumps(plain._engine) == _tessal_ext.dumps(unit._engine)
    np.testing.assert_array_equal(_scores(plain, X_test), _scores(unit, X_test), strict=True)
    np.testing.assert_array_equal(plain.train_score_, unit.train_score_, strict=True)
    np.testing.assert_array_equal(plain.validation_score_, unit.validation_score_, strict=True)
    np.testing.assert_array_equal(plain.feature_importances_, unit.feature_importances_, strict=True)


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
def test_unit_weights_with_a_caller_validation_set(data, estimator):
    X, y, _ = data
    y = _target(estimator, y)
    plain = estimator(n_rounds=40).fit(X[:500], y[:500], X_val=X[500:], y_val=y[500:])
    unit = estimator(n_rounds=40).fit(
        X[:500], y[:500], sample_weight=np.ones(500), X_val=X[500:], y_val=y[500:], sample_weight_val=np.ones(100)
    )
    np.testing.assert_array_equal(plain.validation_score_, unit.validation_score_, strict=True)
    assert _tessal_ext.dumps(plain._engine) == _tessal_ext.dumps(unit._engine)


def _repeated(X, y, w):
    counts = w.astype(int)
    return np.repeat(X, counts, axis=0), np.repeat(y, counts)


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
def test_integer_weights_match_duplicated_rows_where_the_tree_cannot_differ(data, estimator):
    # One partition per round: nothing in the model then tells a row of weight k from k copies
    # but the order in which sums are rounded, so the fits agree to rounding over every round.
    X, y, X_test = data
    y = _target(estimator, y)
    w = np.random.default_rng(3).integers(0, 4, size=len(y)).astype(float)
    params = {"n_rounds": 30, "quarn_n_partitions": 1, "early_stopping": False}
    weighted = estimator(**params).fit(X, y, sample_weight=w)
    repeated = estimator(**params).fit(*_repeated(X, y, w))
    assert weighted.init_score_ == pytest.approx(repeated.init_score_, rel=1e-14, abs=1e-15)
    np.testing.assert_allclose(_scores(weighted, X_test), _scores(repeated, X_test), rtol=1e-10)


def test_integer_weights_match_duplicated_rows_to_a_tolerance_with_partitions(data):
    # With partitions the two fits differ by design: quantile bins count a weighted row once and k
    # copies k times, so split values differ from the first tree on. (So does the minimum
    # partition size, which counts rows, not weight: it is kept from binding here; under the
    # automatic sizing a weighted row of weight 3 fills a third of what its copies do.) What
    # remains are two fits of the same weighted problem on slightly different grids: their test
    # errors agree within 5% (0.96 to 1.02 over six weight draws).
    X, y, _ = data
    X_test, y_test = make_friedman1(n_samples=2000, noise=1.0, random_state=7)
    w = np.random.default_rng(4).integers(1, 4, size=len(y)).astype(float)
    params = {"n_rounds": 150, "early_stopping": False, "quarn_min_samples_leaf": 10, "quarn_n_partitions": 8}
    weighted = TessalRegressor(**params).fit(X, y, sample_weight=w)
    repeated = TessalRegressor(**params).fit(*_repeated(X, y, w))

    def rmse(model):
        return np.sqrt(np.mean((model.predict(X_test) - y_test) ** 2))

    assert rmse(weighted) == pytest.approx(rmse(repeated), rel=0.05)
    assert rmse(weighted) < 0.5 * np.std(y_test)


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
@pytest.mark.parametrize("params", [{}, {"quarn_model": "kelm", "base_learner": "lasso", "alpha": 0.01}],
                         ids=["defaults", "kelm_lasso"])
def test_rows_of_weight_zero_change_neither_partitions_nor_local_models(data, estimator, params):
    # Far-off rows of weight 0 shuffled in: every stage puts the other rows into the same
    # partitions and fits the same local models (to the rounding of the initial score's sum).
    # Split values between training values may move (they lie midway between neighbouring rows
    # of all rows), so the comparison is on the training rows.
    X, y, _ = data
    y = _target(estimator, y)
    rng = np.random.default_rng(5)
    w = rng.uniform(0.5, 2.0, size=len(y))
    X_zero = 3.0 * rng.normal(size=(200, X.shape[1]))
    y_zero = _target(estimator, 10.0 * rng.normal(size=200)) if estimator is TessalRegressor else rng.integers(0, 2, 200)
    order = rng.permutation(len(y) + 200)
    back = np.argsort(order)[: len(y)]
    params = {"n_rounds": 20, "early_stopping": False, **params}
    alone = estimator(**params).fit(X, y, sample_weight=w)
    X_padded = np.vstack([X, X_zero])[order]
    padded = estimator(**params).fit(X_padded, np.r_[y, y_zero][order], sample_weight=np.r_[w, np.zeros(200)][order])
    # apply_stage routes the training rows to the partitions their fit put them in.
    for k, (a, b) in enumerate(zip(alone.stages_, padded.stages_, strict=True)):
        np.testing.assert_array_equal(alone.apply_stage(k, X), padded.apply_stage(k, X_padded)[back])
        np.testing.assert_allclose(a.coef, b.coef, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(a.intercept, b.intercept, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(_scores(alone, X), _scores(padded, X), rtol=1e-10, atol=1e-12)


def test_automatic_partition_sizes_count_rows_of_positive_weight():
    # 1,000 weighted rows and 10,500 of weight 0: sized from all rows the trees would get 9
    # partitions (one per 1,250 rows), from the weighted ones 8, as without the zero rows.
    rng = np.random.default_rng(10)
    X = rng.uniform(size=(1000, 2))
    y = np.sin(6 * X[:, 0]) * X[:, 1] + 0.1 * rng.normal(size=1000)
    X_zero = rng.uniform(size=(10_500, 2))
    params = {"n_rounds": 2, "early_stopping": False}
    alone = TessalRegressor(**params).fit(X, y)
    padded = TessalRegressor(**params).fit(
        np.vstack([X, X_zero]), np.r_[y, np.zeros(10_500)], sample_weight=np.r_[np.ones(1000), np.zeros(10_500)]
    )
    for k, (a, b) in enumerate(zip(alone.stages_, padded.stages_, strict=True)):
        assert len(a.partition_id) == 8
        np.testing.assert_array_equal(alone.apply_stage(k, X), padded.apply_stage(k, X))


def test_weighted_initial_score_is_the_weighted_mean_or_log_odds(data):
    X, y, _ = data
    w = np.random.default_rng(6).uniform(0.0, 3.0, size=len(y))
    params = {"n_rounds": 1, "early_stopping": False}
    reg = TessalRegressor(**params).fit(X, y, sample_weight=w)
    assert reg.init_score_ == pytest.approx(np.average(y, weights=w), rel=1e-14)
    labels = np.where(y > np.median(y), "b", "a")
    clf = TessalClassifier(**params).fit(X, labels, sample_weight=w)
    p = np.average(labels == "b", weights=w)
    assert clf.init_score_ == pytest.approx(np.log(p / (1 - p)), rel=1e-13)


# ---- Weights far below 1, and the scale of the weights ---------------------------------------------


def test_initial_scores_of_subnormal_weights_are_their_weighted_means(data):
    # Weights around 1e-319 are subnormal: their products with y lose their low bits (or vanish),
    # which once gave the initial score in the second digit. Scaled up by a power of two (exact
    # for a subnormal number) they are ordinary weights whose weighted means NumPy computes.
    X, y, _ = data
    w = np.random.default_rng(11).uniform(0.05, 1.0, size=len(y)) * 2.0**-1060
    exact = np.ldexp(w, 1060)
    assert w.max() < np.finfo(float).tiny
    params = {"n_rounds": 0, "early_stopping": False}
    reg = TessalRegressor(**params).fit(X, y, sample_weight=w)
    assert reg.init_score_ == pytest.approx(np.average(y, weights=exact), rel=1e-14)
    labels = (y > np.median(y)).astype(int)
    p = np.average(labels, weights=exact)
    clf = TessalClassifier(**params).fit(X, labels, sample_weight=w)
    assert clf.init_score_ == pytest.approx(np.log(p / (1 - p)), rel=1e-13)
    codes = np.digitize(y, np.quantile(y, [0.2, 0.7]))
    softmax = TessalClassifier(**params).fit(X, codes, sample_weight=w)
    rates = [np.average(codes == k, weights=exact) for k in range(3)]
    np.testing.assert_allclose(softmax.init_score_, np.log(rates), rtol=1e-13)


# Uniform weights c scale the weighted squared error of every local fit by c, while alpha is added
# to X'WX as it is: the local models (ridge and lasso alike) are those of unit weights with
# alpha / c. Everything else the weights enter is a ratio of weighted sums or a comparison of
# weighted sums (initial score, partition trees, early-stopping loss, importances), which the
# scale leaves alone. The weights enter the local fits as sqrt(w): for c a power of 4 every product
# and sum is then scaled exactly and the fits agree bit for bit; otherwise to rounding.
@pytest.mark.parametrize("c", [4.0, 0.25, 3.0, 1e-3, 1e3])
@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
@pytest.mark.parametrize("base_learner", ["ridge", "lasso"])
def test_uniform_weights_c_are_unit_weights_with_alpha_over_c(data, estimator, base_learner, c):
    X, y, X_test = data
    y = _target(estimator, y)
    params = {"n_rounds": 30, "base_learner": base_learner, "alpha": 0.7}  # early stopping on (600 rows)
    weighted = estimator(**params).fit(X, y, sample_weight=np.full(len(y), c))
    scaled_alpha = estimator(**{**params, "alpha": 0.7 / c}).fit(X, y)
    assert weighted.n_iter_ == scaled_alpha.n_iter_
    if np.log2(c) % 2 == 0:
        for a, b in zip(weighted.stages_, scaled_alpha.stages_, strict=True):
            np.testing.assert_array_equal(a.coef, b.coef, strict=True)
            np.testing.assert_array_equal(a.intercept, b.intercept, strict=True)
        np.testing.assert_array_equal(_scores(weighted, X_test), _scores(scaled_alpha, X_test), strict=True)
        np.testing.assert_array_equal(weighted.feature_importances_, scaled_alpha.feature_importances_)
    np.testing.assert_allclose(_scores(weighted, X_test), _scores(scaled_alpha, X_test), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(weighted.validation_score_, scaled_alpha.validation_score_, rtol=1e-12)


# ---- The held-out rows of early stopping -------------------------------------------------------------


def _sklearn_split(n, y=None):
    """The rows train_test_split holds out with the estimators' defaults (tenth, random_state 42)."""
    return train_test_split(np.arange(n), test_size=0.1, stratify=y, random_state=42)


@pytest.mark.parametrize(
    "where, estimator",
    [("training", TessalRegressor), ("held-out", TessalRegressor), ("training", TessalClassifier),
     ("held-out", TessalClassifier)],
)
def test_the_held_out_split_keeps_positive_weight_on_both_sides(data, where, estimator):
    # Every positive weight on one side of the rows the unweighted split draws: that split cannot
    # score the fit (a held-out loss of weight 0, or a fit on weight 0), so the rows are drawn
    # again among the weighted ones; the fit gets both parts, deterministically.
    X, y, X_test = data
    y = _target(estimator, y)
    train, held_out = _sklearn_split(len(y), y if estimator is TessalClassifier else None)
    weighted = train if where == "training" else held_out
    w = np.zeros(len(y))
    w[weighted] = np.random.default_rng(12).uniform(0.5, 2.0, size=len(weighted))
    first = estimator(n_rounds=20).fit(X, y, sample_weight=w)
    again = estimator(n_rounds=20).fit(X, y, sample_weight=w)
    assert np.all(np.isfinite(first.validation_score_)) and first.validation_score_.size == first.n_iter_ + 1
    assert _tessal_ext.dumps(first._engine) == _tessal_ext.dumps(again._engine)
    other_seed = estimator(n_rounds=20, random_state=7).fit(X, y, sample_weight=w)
    assert not np.array_equal(other_seed.validation_score_[:1], first.validation_score_[:1])
    if estimator is TessalClassifier:
        assert -4 < first.init_score_ < 4 and set(first.predict(X_test)) == {0, 1}


def test_a_class_weighted_only_in_held_out_rows_is_kept_for_training(data):
    # Class 1 has positive weight only in rows the unweighted (stratified) split holds out: fitted
    # on the rest it would start from the clamped score -4 and predict class 0 everywhere.
    X, y, X_test = data
    labels = _target(TessalClassifier, y)
    train, held_out = _sklearn_split(len(y), labels)
    w = np.ones(len(y))
    w[train[labels[train] == 1]] = 0.0
    model = TessalClassifier(n_rounds=20).fit(X, labels, sample_weight=w)
    assert model.init_score_ > -4
    assert roc_auc_score(labels, model.decision_function(X), sample_weight=w) > 0.8
    assert np.all(np.isfinite(model.validation_score_))


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
def test_a_valid_unweighted_split_is_kept_row_for_row(data, estimator):
    # Where the unweighted draw is usable it stays the draw: the first validation score is that of
    # the initial score on exactly the rows train_test_split holds out.
    X, y, _ = data
    y = _target(estimator, y)
    w = np.random.default_rng(13).uniform(0.1, 2.0, size=len(y))
    train, held_out = _sklearn_split(len(y), y if estimator is TessalClassifier else None)
    model = estimator(n_rounds=5, early_stopping=True).fit(X, y, sample_weight=w)
    if estimator is TessalRegressor:
        f0 = np.average(y[train], weights=w[train])
        expected = -0.5 * np.average((y[held_out] - f0) ** 2, weights=w[held_out])
    else:
        p = np.average(y[train], weights=w[train])
        expected = np.average(y[held_out] * np.log(p) + (1 - y[held_out]) * np.log(1 - p), weights=w[held_out])
    assert model.validation_score_[0] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "estimator, make_weights, labels",
    [
        (TessalRegressor, lambda n: np.eye(1, n, 5)[0], None),
        (TessalClassifier, lambda n: np.eye(1, n, 5)[0] + np.eye(1, n, 6)[0], lambda n: np.arange(n) % 2),
    ],
    ids=["one-weighted-row", "one-weighted-row-per-class"],
)
def test_a_split_the_weights_cannot_allow_is_refused_with_the_reason(data, estimator, make_weights, labels):
    X, y, _ = data
    target = y if labels is None else labels(len(y))
    with pytest.raises(ValueError, match="early stopping cannot hold out validation rows: the held-out rows need "
                                         "positive weight .* and no class has two of them"):
        estimator(n_rounds=5, early_stopping=True).fit(X, target, sample_weight=make_weights(len(y)))
    # Scoring the training rows, or the caller's validation rows, needs no split.
    estimator(n_rounds=5, early_stopping=True, validation_fraction=None).fit(X, target, sample_weight=make_weights(len(y)))


def test_a_class_of_one_row_is_kept_for_training_instead_of_failing_the_split():
    # A stratified draw cannot hold out part of a class of one row; the row trains the model.
    rng = np.random.default_rng(14)
    X = rng.normal(size=(300, 2))
    labels = np.where(X[:, 0] > 0, "a", "b")
    labels[17] = "c"
    model = TessalClassifier(n_rounds=5, early_stopping=True).fit(X, labels)
    assert model.classes_.tolist() == ["a", "b", "c"]
    assert np.all(np.isfinite(model.validation_score_))


@pytest.mark.parametrize("scoring", ["loss", "r2"])
def test_weights_go_with_the_held_out_rows_into_the_score(data, scoring):
    # The first training and validation scores are those of the initial score on the split the
    # estimator draws (random_state), weighted by the weights that went with each row.
    X, y, _ = data
    w = np.random.default_rng(7).uniform(0.2, 3.0, size=len(y))
    model = TessalRegressor(n_rounds=5, early_stopping=True, scoring=scoring).fit(X, y, sample_weight=w)
    X_tr, X_val, y_tr, y_val, w_tr, w_val = train_test_split(X, y, w, test_size=0.1, random_state=42)
    f0 = np.average(y_tr, weights=w_tr)
    assert model.init_score_ == pytest.approx(f0, rel=1e-14)
    if scoring == "loss":
        expected_val = -0.5 * np.average((y_val - f0) ** 2, weights=w_val)
    else:
        expected_val = r2_score(y_val, np.full(len(y_val), f0), sample_weight=w_val)
    assert model.validation_score_[0] == pytest.approx(expected_val, rel=1e-12)
    if scoring == "r2":
        assert model.validation_score_[-1] == pytest.approx(
            r2_score(y_val, model.predict(X_val), sample_weight=w_val), rel=1e-12
        )


def test_weighted_validation_set_scores_with_its_weights(data):
    X, y, _ = data
    labels = (y > np.median(y)).astype(int)
    w_val = np.random.default_rng(8).uniform(0.1, 2.0, size=100)
    clf = TessalClassifier(n_rounds=5, scoring="roc_auc").fit(
        X[:500], labels[:500], X_val=X[500:], y_val=labels[500:], sample_weight_val=w_val
    )
    expected = roc_auc_score(labels[500:], clf.predict_proba(X[500:])[:, 1], sample_weight=w_val)
    assert clf.validation_score_[-1] == pytest.approx(expected, rel=1e-12)


def test_weights_move_the_fit_towards_the_weighted_rows(data):
    # Rows of one region weighted up: the fit's error there falls, elsewhere it may rise.
    X, y, _ = data
    region = X[:, 0] > 0.5
    w = np.where(region, 10.0, 0.1)
    params = {"n_rounds": 60, "early_stopping": False}
    plain = TessalRegressor(**params).fit(X, y)
    weighted = TessalRegressor(**params).fit(X, y, sample_weight=w)
    X_test, y_test = make_friedman1(n_samples=2000, noise=1.0, random_state=9)
    inside = X_test[:, 0] > 0.5

    def rmse(model):
        return np.sqrt(np.mean((model.predict(X_test[inside]) - y_test[inside]) ** 2))

    assert rmse(weighted) < rmse(plain)


BAD_WEIGHTS = [
    (lambda n: -np.ones(n), ValueError, "Negative values in data passed to `sample_weight`"),
    (lambda n: np.r_[np.nan, np.ones(n - 1)], ValueError, "NaN"),
    (lambda n: np.r_[np.inf, np.ones(n - 1)], ValueError, "infinity"),
    (lambda n: np.ones(n - 1), ValueError, "sample_weight"),
    (lambda n: np.ones((n, 2)), ValueError, "1D"),
    (lambda n: np.zeros(n), ValueError, "non-zero"),
    (lambda n: np.r_[1e200, np.ones(n - 1)], ValueError, "magnitude"),
]


@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
@pytest.mark.parametrize("make, error, match", BAD_WEIGHTS, ids=["negative", "nan", "inf", "length", "2d", "zeros", "huge"])
def test_refused_weights_leave_the_estimator_as_it_was(data, estimator, make, error, match):
    X, y, X_test = data
    y = _target(estimator, y)
    model = estimator(n_rounds=3).fit(X, y)
    before = _scores(model, X_test)
    with pytest.raises(error, match=match):
        model.fit(X, y, sample_weight=make(len(y)))
    np.testing.assert_array_equal(_scores(model, X_test), before)


def test_validation_weights_need_validation_rows(data):
    X, y, _ = data
    with pytest.raises(ValueError, match="sample_weight_val is provided, but X_val and y_val were not provided"):
        TessalRegressor(n_rounds=2).fit(X, y, sample_weight_val=np.ones(10))
    with pytest.raises(ValueError, match="sample_weight"):
        TessalRegressor(n_rounds=2).fit(X[:500], y[:500], X_val=X[500:], y_val=y[500:], sample_weight_val=np.ones(3))


def test_classifier_needs_both_classes_among_the_weighted_rows(data):
    X, y, _ = data
    labels = np.where(y > np.median(y), "high", "low")
    with pytest.raises(ValueError, match="2 classes with positive weight, but only class 'high' has any"):
        TessalClassifier(n_rounds=2).fit(X, labels, sample_weight=(labels == "high").astype(float))


@pytest.mark.parametrize("cls", [TessalRegressor, TessalClassifier])
def test_importances_are_the_weighted_mean_attribution(cls):
    # Oracle in NumPy: the normalised weighted mean over the training rows of
    # |(x - weighted column mean) * local slope|, with the slopes the public local_slopes gives.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 4))
    y = X[:, 0] * X[:, 1] + X[:, 2]
    if cls is TessalClassifier:
        y = (y > np.median(y)).astype(int)
    w = rng.integers(0, 4, size=len(X)).astype(float)
    model = cls(n_rounds=15, early_stopping=False).fit(X, y, sample_weight=w)
    means = (w[:, None] * X).sum(axis=0) / w.sum()
    attribution = (w[:, None] * np.abs((X - means) * model.local_slopes(X))).sum(axis=0) / w.sum()
    np.testing.assert_allclose(model.feature_importances_, attribution / attribution.sum(), rtol=1e-9)
    # Unit weights give the unweighted importances bit for bit.
    plain = cls(n_rounds=15, early_stopping=False).fit(X, y)
    unit = cls(n_rounds=15, early_stopping=False).fit(X, y, sample_weight=np.ones(len(X)))
    assert unit.feature_importances_.tobytes() == plain.feature_importances_.tobytes()


@pytest.mark.parametrize("inner_rounds", [2, 3])
@pytest.mark.parametrize("estimator", [TessalRegressor, TessalClassifier])
def test_rows_of_weight_zero_change_no_inner_partitioner(data, estimator, inner_rounds):
    # An inner partitioner splits what the partitions before it leave of the target, measured from
    # each partition's weighted mean. Rows of weight 0 take no part in those means, nor in the
    # target itself: rows of weight 0 (with their own targets) shuffled in among the others, and
    # into every partition, leave every stage's partitions of the other rows, and their scores, as
    # without them. Means that counted every row would move the inner partitioners' targets and so
    # their trees.
    X, y, _ = data
    y = _target(estimator, y)
    rng = np.random.default_rng(8)
    w = rng.uniform(0.5, 2.0, size=len(y))
    X_zero = rng.uniform(-0.2, 1.2, size=(300, X.shape[1]))
    y_zero = 10.0 * rng.normal(size=300) if estimator is TessalRegressor else rng.integers(0, 2, 300)
    order = rng.permutation(len(y) + 300)
    params = {"n_rounds": 10, "early_stopping": False, "quarn_inner_rounds": inner_rounds,
              "quarn_n_partitions": 8, "quarn_min_samples_leaf": 20}
    alone = estimator(**params).fit(X, y, sample_weight=w)
    padded = estimator(**params).fit(
        np.vstack([X, X_zero])[order], np.r_[y, y_zero][order], sample_weight=np.r_[w, np.zeros(300)][order]
    )
    for k in range(alone.n_stages_):
        np.testing.assert_array_equal(alone.apply_stage(k, X), padded.apply_stage(k, X), err_msg=f"stage {k}")
    np.testing.assert_allclose(_scores(alone, X), _scores(padded, X), rtol=1e-10, atol=1e-12)
