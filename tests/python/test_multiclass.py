"""Softmax classification with K > 2 classes: probabilities, staged prediction, sample weights,
early stopping, inspection and persistence of the K score tracks."""

import io
import json
import pickle

import numpy as np
import pytest
from scipy.special import softmax as scipy_softmax
from sklearn.datasets import load_iris
from sklearn.metrics import log_loss

from tessal import TessalClassifier, _persistence, _tessal_ext, load
from tessal._monitor import multinomial_log_loss

FAST = {"n_rounds": 12, "quarn_n_partitions": 4, "quarn_min_samples_leaf": 15, "learning_rate": 0.3,
        "early_stopping": False}


@pytest.fixture(scope="module")
def data():
    """Four string classes from an interaction and a threshold: partitions and local slopes matter."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(400, 3))
    score = X[:, 0] * X[:, 1] + 0.8 * X[:, 2]
    codes = np.digitize(score, [-0.8, 0.0, 0.8])
    labels = np.array(["a", "b", "c", "d"])[codes]
    return X, labels


@pytest.fixture(scope="module")
def fitted(data):
    return TessalClassifier(**FAST).fit(*data)


@pytest.mark.parametrize("shift", [0.0, 3.5, 800.0])
def test_softmax_matches_scipy_and_ignores_row_constants(shift):
    F = np.random.default_rng(0).normal(scale=4.0, size=(50, 5))
    P = _tessal_ext.softmax(F + shift)
    np.testing.assert_allclose(P, scipy_softmax(F, axis=1), rtol=1e-12, atol=1e-300)
    np.testing.assert_allclose(P.sum(axis=1), 1.0, rtol=1e-15)


def test_softmax_of_rows_without_scores_is_refused():
    # A row of no scores has no maximum and no distribution; an empty set of rows is fine.
    with pytest.raises(ValueError, match="softmax needs at least one score per row, got F with 0 columns"):
        _tessal_ext.softmax(np.zeros((3, 0)))
    assert _tessal_ext.softmax(np.zeros((0, 4))).shape == (0, 4)


@pytest.mark.parametrize(
    "n_classes, codes, message",
    [
        (10**6, None, r"n_classes must be in \[2, 300\] \(2 to the number of rows\), got 1000000"),
        (301, None, r"n_classes must be in \[2, 300\]"),
        (1, None, r"n_classes must be in \[2, 300\]"),
        (-5, None, r"n_classes must be in \[2, 300\]"),
        (3, lambda y: np.where(y == 2, 3.0, y), "y must hold class codes 0 .. n_classes - 1"),
        (3, lambda y: np.where(y == 2, -1.0, y), "y must hold class codes 0 .. n_classes - 1"),
        (3, lambda y: np.where(y == 2, 1.5, y), "y must hold class codes 0 .. n_classes - 1"),
        (3, lambda y: np.where(y == 2, np.nan, y), "y contains NaN or infinity"),  # checked for every loss
    ],
    ids=["a-million", "rows-plus-one", "one", "negative", "code-too-large", "negative-code", "fraction", "nan"],
)
def test_softmax_fit_checks_the_class_count_before_allocating(n_classes, codes, message):
    # The class count sizes K score tracks and n x K scores: checked at the boundary, so a count no
    # data set of these rows can hold is refused at once instead of allocating for it.
    X = np.random.default_rng(0).normal(size=(300, 3))
    y = np.arange(300) % 3.0
    with pytest.raises(ValueError, match=message):
        _tessal_ext.fit(_tessal_ext.FitSettings(), "multinomial", X, y if codes is None else codes(y), n_classes)


@pytest.mark.parametrize("scale", [0.1, 3.0, 300.0])
def test_multinomial_log_loss_matches_scikit_learn(scale):
    rng = np.random.default_rng(1)
    raw = rng.normal(scale=scale, size=(200, 4))
    y = rng.integers(0, 4, size=200)
    w = rng.uniform(0.0, 2.0, size=200)
    P = scipy_softmax(raw, axis=1)
    if scale < 100:  # log_loss clips probabilities; only moderate scores compare
        assert multinomial_log_loss(y, raw) == pytest.approx(log_loss(y, P, labels=range(4)), rel=1e-10)
        assert multinomial_log_loss(y, raw, w) == pytest.approx(
            log_loss(y, P, labels=range(4), sample_weight=w), rel=1e-10
        )
    # Exact form -raw_y + logsumexp(raw), with no overflow at any scale.
    top = raw.max(axis=1)
    exact = np.mean(top + np.log(np.exp(raw - top[:, None]).sum(axis=1)) - raw[np.arange(200), y])
    assert multinomial_log_loss(y, raw) == pytest.approx(exact, rel=1e-12)


def test_probabilities_scores_and_labels_agree(data, fitted):
    X, y = data
    clf = fitted
    np.testing.assert_array_equal(clf.classes_, ["a", "b", "c", "d"])
    raw = clf.decision_function(X)
    proba = clf.predict_proba(X)
    assert raw.shape == proba.shape == (len(X), 4)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-14)
    np.testing.assert_allclose(proba, scipy_softmax(raw, axis=1), rtol=1e-12)
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[np.argmax(raw, axis=1)])
    assert clf.score(X, y) > 0.65  # the largest class holds about a third of the rows
    assert clf.init_score_.shape == (4,)
    rates = np.unique(y, return_counts=True)[1] / len(y)
    np.testing.assert_allclose(clf.init_score_, np.log(rates), rtol=1e-15)
    # Probabilities at the initial scores are the class rates; the fit lowers the log loss below them.
    assert log_loss(y, proba) < log_loss(y, np.tile(rates, (len(y), 1)))


def test_staged_prediction_equals_fits_with_fewer_rounds(data, fitted):
    X, y = data
    staged = list(fitted.staged_decision_function(X))
    assert len(staged) == fitted.n_stages_ == FAST["n_rounds"]
    np.testing.assert_array_equal(staged[-1], fitted.decision_function(X))
    short = TessalClassifier(**{**FAST, "n_rounds": 5}).fit(X, y)
    np.testing.assert_array_equal(staged[4], short.decision_function(X))
    for raw, proba, labels in zip(staged, fitted.staged_predict_proba(X), fitted.staged_predict(X)):
        np.testing.assert_array_equal(proba, _tessal_ext.softmax(raw))
        np.testing.assert_array_equal(labels, fitted.classes_[np.argmax(raw, axis=1)])


def test_thread_count_and_unit_weights_change_no_bit(data, fitted):
    X, y = data
    expected = fitted.decision_function(X)
    np.testing.assert_array_equal(TessalClassifier(**FAST, n_jobs=2).fit(X, y).decision_function(X), expected)
    np.testing.assert_array_equal(
        TessalClassifier(**FAST).fit(X, y, sample_weight=np.ones(len(X))).decision_function(X), expected
    )


def test_sample_weights_reach_the_initial_scores_and_zero_weights_drop_rows(data):
    X, y = data
    w = np.where(y == "a", 3.0, 1.0)
    clf = TessalClassifier(**FAST).fit(X, y, sample_weight=w)
    rates = np.array([np.sum(w[y == c]) for c in clf.classes_]) / w.sum()
    np.testing.assert_allclose(clf.init_score_, np.log(rates), rtol=1e-15)
    # Rows of weight 0 change nothing: the fit equals the fit without them, wherever they lie.
    keep = np.arange(len(X)) % 5 != 0
    one_partition = {**FAST, "quarn_n_partitions": 1}  # a tree would see the dropped rows' positions
    zero = TessalClassifier(**one_partition).fit(X, y, sample_weight=keep.astype(float))
    dropped = TessalClassifier(**one_partition).fit(X[keep], y[keep])
    np.testing.assert_allclose(zero.decision_function(X), dropped.decision_function(X), rtol=1e-10, atol=1e-12)
    with pytest.raises(ValueError, match="needs samples of 2 classes with positive weight"):
        TessalClassifier(**FAST).fit(X, y, sample_weight=(y == "b").astype(float))


def test_early_stopping_uses_the_multinomial_log_loss(data):
    X, y = data
    X_val, y_val = X[:120], y[:120]
    clf = TessalClassifier(**{**FAST, "n_rounds": 300, "early_stopping": True, "n_iter_no_change": 5,
                              "learning_rate": 0.8}).fit(X[120:], y[120:], X_val=X_val, y_val=y_val)
    assert clf.n_iter_ < 300
    assert len(clf.validation_score_) == clf.n_iter_ + 1
    assert clf.validation_score_[-1] == pytest.approx(-log_loss(y_val, clf.predict_proba(X_val)), rel=1e-10)
    assert clf.train_score_[-1] == pytest.approx(-log_loss(y[120:], clf.predict_proba(X[120:])), rel=1e-10)
    rates = np.unique(y[120:], return_counts=True)[1] / len(y[120:])
    assert clf.train_score_[0] == pytest.approx(-log_loss(y[120:], np.tile(rates, (len(y) - 120, 1))), rel=1e-12)
    # Any scorer, and the held-out fraction drawn per class.
    scored = TessalClassifier(**{**FAST, "early_stopping": True, "scoring": "accuracy"}).fit(X, y)
    assert 0.0 <= scored.validation_score_.min() and scored.validation_score_.max() <= 1.0


def test_verbose_prints_one_line_per_round(data, capsys):
    TessalClassifier(**{**FAST, "n_rounds": 3, "verbose": 1}).fit(*data)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("]")[0] for line in lines] == ["[round    1", "[round    2", "[round    3"]
    assert all("train loss" in line for line in lines)


def test_an_interrupted_fit_leaves_the_previous_fit(data, fitted, interrupted_after):
    X, y = data
    clf = pickle.loads(pickle.dumps(fitted))
    before = clf.decision_function(X)
    big = np.tile(X, (10, 1))
    interrupted_after(0.2, lambda: clf.set_params(n_rounds=100_000).fit(big, np.tile(y, 10)))
    np.testing.assert_array_equal(clf.decision_function(X), before)


def test_inspection_per_class(data, fitted):
    X, y = data
    clf = fitted
    stages = clf.stages_
    assert len(stages) == clf.n_stages_ and all(len(stage) == 4 for stage in stages)
    ids = clf.apply_stage(3, X)
    assert ids.shape == (len(X), 4)
    # The same fit, keeping the training rows' partition ids (the package's models keep none): the
    # training rows are routed to the partitions the fit put them in, class by class.
    settings = clf._make_settings()
    settings.keep_training_ids = True
    kept = _tessal_ext.fit(settings, "multinomial", X, np.searchsorted(clf.classes_, y).astype(float), 4)
    np.testing.assert_array_equal(kept.predict_raw(X), clf.decision_function(X))
    for k, summary in enumerate(stages[3]):
        assert summary.train_partition_ids is None
        np.testing.assert_array_equal(ids[:, k], kept.training_ids(3, k))
        np.testing.assert_array_equal(summary.partition_id, np.unique(ids[:, k]))
        np.testing.assert_array_equal(np.bincount(ids[:, k])[summary.partition_id], summary.n_samples)
    slopes = clf.local_slopes(X)
    assert slopes.shape == (len(X), 4, X.shape[1])
    # The slopes of class k, summed over its stages, are its raw score's local linear coefficients:
    # a partition's slope reproduces the score change along a small step inside the partition.
    assert np.isfinite(slopes).all() and np.abs(slopes).sum() > 0
    assert clf.feature_importances_.shape == (3,)
    assert clf.feature_importances_.sum() == pytest.approx(1.0)


def test_partition_sharing_of_one_tree_per_round(data):
    X, y = data
    clf = TessalClassifier(**FAST)
    clf._partition_sharing = "shared"
    clf.fit(X, y)
    for k, stage in enumerate(clf.stages_):
        ids = clf.apply_stage(k, X)  # the training rows, routed as the fit routed them
        for j, summary in enumerate(stage[1:], start=1):
            np.testing.assert_array_equal(ids[:, j], ids[:, 0])
            np.testing.assert_array_equal(summary.partition_id, stage[0].partition_id)
            np.testing.assert_array_equal(summary.n_samples, stage[0].n_samples)
    np.testing.assert_allclose(clf.predict_proba(X).sum(axis=1), 1.0)
    assert clf.score(X, y) > 0.65  # the largest class holds about a third of the rows


def test_pickle_and_model_file_round_trip_bit_for_bit(data, fitted, tmp_path):
    X, _ = data
    expected = fitted.decision_function(X)
    for model in (pickle.loads(pickle.dumps(fitted)), load_saved(fitted, tmp_path / "m.tsl")):
        np.testing.assert_array_equal(model.decision_function(X), expected)
        np.testing.assert_array_equal(model.classes_, fitted.classes_)
        np.testing.assert_array_equal(model.init_score_, fitted.init_score_)
        np.testing.assert_array_equal(model.local_slopes(X[:20]), fitted.local_slopes(X[:20]))
        np.testing.assert_array_equal(model.feature_importances_, fitted.feature_importances_)
        assert model.n_stages_ == fitted.n_stages_


def load_saved(model, path):
    model.save(path)
    return load(path)


def test_a_file_missing_a_score_track_is_refused(fitted, recorded_file, with_legacy_metadata):
    # An earlier file of 3 classes holds track 0 as its engine and tracks 1 and 2 in its metadata.
    blob = recorded_file("saved/classifier-3")
    metadata = _tessal_ext.loads(blob)[3]
    assert sorted(key for key in metadata if key.startswith("tessal.track.")) == [
        "tessal.track.0001.000000", "tessal.track.0002.000000"]
    del metadata["tessal.track.0002.000000"]
    with pytest.raises(ValueError, match="number of score tracks does not match the classes"):
        _persistence.loads(with_legacy_metadata(blob, metadata))
    # A file of today holds every track in its one model: K tracks for the K classes its metadata
    # names, or it is refused the same way.
    metadata = _persistence._metadata(fitted)
    attributes = json.loads(metadata["tessal.attributes"])
    attributes["classes_"]["values"].append("e")
    with pytest.raises(ValueError, match="number of score tracks does not match the classes"):
        _persistence.loads(_tessal_ext.dumps(fitted._engine, {**metadata, "tessal.attributes": json.dumps(attributes)}))


def test_tracks_split_into_pieces_join_again(recorded_file, with_legacy_metadata):
    # An earlier file cut a track's base64 text into pieces (of at most the text limit); pieces of
    # 1000 characters must join into the same tracks.
    blob = recorded_file("saved/classifier-3")
    metadata = _tessal_ext.loads(blob)[3]
    pieces = {key: value for key, value in metadata.items() if not key.startswith("tessal.track.")}
    for track in (1, 2):
        text = metadata[f"tessal.track.{track:04d}.000000"]
        assert len(text) > 3000
        for piece, start in enumerate(range(0, len(text), 1000)):
            pieces[f"tessal.track.{track:04d}.{piece:06d}"] = text[start:start + 1000]
    expected = _persistence.loads(blob)
    X = np.random.default_rng(2).normal(size=(30, expected.n_features_in_))
    np.testing.assert_array_equal(_persistence.loads(with_legacy_metadata(blob, pieces)).predict_proba(X),
                                  expected.predict_proba(X))


def test_iris_against_a_known_level():
    X, y = load_iris(return_X_y=True)
    clf = TessalClassifier(n_rounds=200, early_stopping=False).fit(X, y)
    assert clf.score(X, y) > 0.95
    assert log_loss(y, clf.predict_proba(X)) < 0.2


@pytest.mark.parametrize("partition_target, y_weight", [("residual", 1.0), ("deviation", 0.5)])
def test_two_softmax_tracks_are_the_binary_model_at_twice_the_learning_rate(data, partition_target, y_weight):
    # With K = 2 the residuals of the two classes are r and -r with the same weights: the trees
    # (split on the variance of r alone, or on |r - median| blended with the synthetic target) see
    # the same partitions, the local fits (linear in
    # their target) give opposite models, and the initial scores differ by the log-odds. So
    # F_1 - F_0 moves by twice each track's step: the binary model at twice the learning rate.
    import _tessal_cpp

    X, labels = data
    y = (labels > "b").astype(float)
    settings = _tessal_ext.FitSettings()
    cfg = _tessal_cpp.TessalConfig()
    cfg.n_rounds, cfg.quarn_n_partitions, cfg.learning_rate, cfg.y_weight = 10, 4, 0.15, y_weight
    settings.config = cfg
    settings.partition_target = partition_target
    softmax = _tessal_ext.fit(settings, "multinomial", X, y, 2)
    cfg.learning_rate = 0.3
    settings.config = cfg
    binary = _tessal_ext.fit(settings, "log_loss", X, y)
    raw = softmax.predict_raw(X)
    assert softmax.n_tracks == 2 and binary.n_tracks == 1
    np.testing.assert_allclose(raw[:, 1] - raw[:, 0], binary.predict_raw(X)[:, 0], rtol=1e-9, atol=1e-11)
