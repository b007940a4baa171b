"""Threads: engine calls run without the GIL, one object shared by several Python threads, and the
worker count (n_jobs, the engine's n_threads), which never changes a result."""

import faulthandler
import os
import pickle
import signal
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.base import clone

from _tessal_cpp import CppTessalClassifier, CppTessalRegressor, TessalConfig
from tessal import Partitioner, TessalClassifier, TessalRegressor, _tessal_ext, load

CPUS = os.process_cpu_count() or 1
JOIN_TIMEOUT = 300  # seconds; only reached when a thread deadlocks


def config(**fields):
    cfg = TessalConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


@pytest.fixture(scope="module")
def data():
    """(X, y, X_query): 1500 x 4 training rows with an interaction target, 400 query rows."""
    rng = np.random.default_rng(17)
    X = np.asfortranarray(rng.normal(size=(1500, 4)))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.normal(size=1500)
    return X, y, np.asfortranarray(rng.normal(size=(400, 4)))


def run_threads(targets):
    """Starts one thread per callable, waits for all, re-raises the first failure; a thread still
    running after JOIN_TIMEOUT fails the test instead of hanging it."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as exc:  # noqa: BLE001 - handed to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread is stuck: deadlock"
    if errors:
        raise errors[0]


# ---- The GIL is released around engine work -------------------------------------------------------------


def progress_during(call):
    """Iterations of a Python loop on this thread while ``call`` runs on another thread.

    The switch interval is raised so that the loop never loses the GIL by preemption: it hands the
    GIL over only at its sleep(0) calls. The other thread reads the counter right before and right
    after ``call``, so a call that holds the GIL from start to end leaves the count unchanged,
    while one that releases it lets the loop run meanwhile (once the scheduler wakes this thread).
    """
    counter = [0]
    progress = []

    def worker():
        before = counter[0]
        call()
        progress.append(counter[0] - before)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        while thread.is_alive():
            counter[0] += 1
            if counter[0] % 256 == 0:
                time.sleep(0)  # lets the worker take the GIL back when its call returns
        thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert progress, "the call failed (see the thread's traceback above)"
    return progress[0]


@pytest.fixture(scope="module")
def work(data):
    """A fitted regressor, classifier and partitioner, and inputs prepared in advance.

    Inputs are F-ordered float64, so the bindings view or copy them in C++; a NumPy conversion
    inside the measured call would release the GIL by itself and hide a call that holds it.
    """
    X, y, _ = data

    def tall(k):
        return np.asfortranarray(np.tile(X, (k, 1)))

    reg = CppTessalRegressor(config(n_rounds=10)).fit(X, y)
    clf = CppTessalClassifier(config(n_rounds=10)).fit(X, (y > 0).astype(float))
    quarn = _tessal_ext.QUARN(_tessal_ext.QUARNConfig()).fit(tall(4))
    settings = _tessal_ext.FitSettings()
    settings.config = config(n_rounds=20)
    return SimpleNamespace(reg=reg, clf=clf, quarn=quarn, blob=_tessal_ext.dumps(reg), X=X, y=y,
                           labels=(y > 0).astype(float), X_small=np.asfortranarray(X[:120]), X40=tall(40),
                           X60=tall(60), reg_model=_tessal_ext.Model.from_engine(reg),
                           clf_model=_tessal_ext.Model.from_engine(clf), settings=settings,
                           scores=np.zeros((40 * len(X), 1)))


# name: (repetitions, call(work)). Cheap calls are repeated so that each case spends some 50 ms or
# more in the engine (release build): the waiting thread needs time to be woken. The partitioner's
# fit and compute_novelty get at most 500 input values per call: loading a larger matrix into an
# Eigen argument runs a NumPy copy that releases the GIL by itself and would hide a call that
# holds it (for the same reason apply is not in the table: it is too quick on small inputs).
ENGINE_CALLS = {
    "regressor fit": (2, lambda w: CppTessalRegressor(config(n_rounds=20)).fit(w.X, w.y)),
    "classifier fit": (2, lambda w: CppTessalClassifier(config(n_rounds=20)).fit(w.X, w.labels)),
    "predict": (3, lambda w: w.reg.predict(w.X40)),
    "predict_proba": (3, lambda w: w.clf.predict_proba(w.X40)),
    "apply_stage": (8, lambda w: w.reg.apply_stage(3, w.X60)),
    "predict_raw": (3, lambda w: w.clf_model.predict_raw(w.X40)),
    "package fit": (2, lambda w: _tessal_ext.fit(w.settings, "squared_error", w.X, w.y)),
    "add_round_scores": (2, lambda w: w.reg_model.add_round_scores(w.X40, 0, 10, w.scores)),
    "local_slopes": (2, lambda w: w.reg_model.local_slopes(w.X40)),
    "dumps": (60, lambda w: _tessal_ext.dumps(w.reg)),
    "loads": (60, lambda w: _tessal_ext.loads(w.blob)),
    "partitioner fit": (300, lambda w: _tessal_ext.QUARN(_tessal_ext.QUARNConfig()).fit(w.X_small)),
    "reduce": (6, lambda w: w.quarn.reduce(3000, None, "medoid_fps", False, None)),
    "reduce_indices": (8, lambda w: w.quarn.reduce_indices(3000, None, "medoid_fps", True, None)),
    "compute_novelty": (50, lambda w: w.quarn.compute_novelty(w.X_small)),
    "expand": (30, lambda w: w.quarn.expand(6000, False)),
    "augment": (30, lambda w: w.quarn.augment(6000, True)),
}


@pytest.mark.parametrize("name", ENGINE_CALLS)
def test_other_python_threads_run_during_engine_calls(work, name):
    times, call = ENGINE_CALLS[name]
    # A call that holds the GIL gives 0 on every attempt; a few attempts absorb a busy machine.
    for _ in range(3):
        if progress_during(lambda: [call(work) for _ in range(times)]) > 0:
            return
    pytest.fail(f"{name}: no Python code ran on another thread while the engine worked")


def test_loop_makes_no_progress_during_a_call_that_holds_the_gil():
    # The measurement itself: sorting a Python list holds the GIL from start to end.
    values = list(np.random.default_rng(0).random(300_000))
    assert progress_during(lambda: sorted(values)) == 0


# ---- One estimator, several threads -----------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["engine", "package"])
def test_two_threads_fitting_two_estimators_match_sequential_fits(data, kind):
    X, y, X_query = data
    labels = (y > 0).astype(float)
    if kind == "engine":
        make = [lambda: CppTessalRegressor(config(n_rounds=8)), lambda: CppTessalClassifier(config(n_rounds=8))]
        outputs = [lambda m: (m.predict(X_query), m.get_stage_partition_ids(7)),
                   lambda m: (m.predict_proba(X_query), m.get_stage_partition_ids(7))]
    else:
        make = [lambda: TessalRegressor(n_rounds=8, n_jobs=1), lambda: TessalClassifier(n_rounds=8, n_jobs=2)]
        outputs = [lambda m: (m.predict(X_query), m.feature_importances_),
                   lambda m: (m.predict_proba(X_query), m.feature_importances_)]
    targets = [y, labels]
    expected = [out(new().fit(X, t)) for new, out, t in zip(make, outputs, targets, strict=True)]

    models = [new() for new in make]
    run_threads([lambda m=m, t=t: m.fit(X, t) for m, t in zip(models, targets, strict=True)])
    for model, out, want in zip(models, outputs, expected, strict=True):
        for got, exp in zip(out(model), want, strict=True):
            np.testing.assert_array_equal(got, exp)


def test_concurrent_predictions_on_one_estimator_are_identical(data):
    X, y, X_query = data
    reg = CppTessalRegressor(config(n_rounds=6, use_coop_weights=True)).fit(X, y)
    clf = CppTessalClassifier(config(n_rounds=6)).fit(X, (y > 0).astype(float))
    # Package estimators set their engine's worker count before every call.
    package_reg = TessalRegressor(n_rounds=6, n_jobs=2).fit(X, y)
    package_clf = TessalClassifier(n_rounds=6, n_jobs=-1).fit(X, y > 0)
    blocks = np.array_split(np.arange(len(X_query)), 4)
    calls = {
        "predict": lambda rows: reg.predict(X_query[rows]),
        "predict_proba": lambda rows: clf.predict_proba(X_query[rows]),
        # The engine's fitted model, read while the engine's worker count changes.
        "predict_raw": lambda rows: _tessal_ext.Model.from_engine(reg).predict_raw(X_query[rows], reg.n_threads),
        "apply_stage": lambda rows: np.asarray(clf.apply_stage(5, X_query[rows])),
        "coop_weights": lambda rows: _tessal_ext.Model.from_engine(reg).coop_weights,
        "package predict": lambda rows: package_reg.predict(X_query[rows]),
        "package local_slopes": lambda rows: package_reg.local_slopes(X_query[rows]),
        "package predict_proba": lambda rows: package_clf.predict_proba(X_query[rows]),
    }
    expected = {(name, b): call(rows) for name, call in calls.items() for b, rows in enumerate(blocks)}
    results = {key: [] for key in expected}
    stop = threading.Event()

    def reader(b):
        for _ in range(15):
            for name, call in calls.items():
                results[(name, b)].append(call(blocks[b]))

    def thread_count_changer():
        # The setting is changed while predictions run: it must neither race nor change a result.
        k = 0
        while not stop.is_set():
            k += 1
            reg.n_threads = 1 + k % 3
            clf.n_threads = 1 + k % 2

    changer = threading.Thread(target=thread_count_changer, daemon=True)
    changer.start()
    try:
        run_threads([lambda b=b: reader(b) for b in range(len(blocks))])
    finally:
        stop.set()
        changer.join(JOIN_TIMEOUT)
    for key, got in results.items():
        assert len(got) == 15
        for value in got:
            np.testing.assert_array_equal(value, expected[key], err_msg=str(key))


def test_predictions_during_refits_see_the_old_or_the_new_model(data):
    X, y, X_query = data
    X_new = np.asfortranarray(X[:900] * 1.5 + 0.2)
    y_new = np.cos(X_new[:, 0]) - X_new[:, 3]
    cfg = config(n_rounds=6)
    est = CppTessalRegressor(cfg).fit(X, y)
    other = CppTessalRegressor(cfg).fit(X_new, y_new)
    old = (est.predict(X_query), est.apply_stage(5, X_query))
    new = (other.predict(X_query), other.apply_stage(5, X_query))
    assert not np.array_equal(old[0], new[0]) and old[1] != new[1]
    writing = threading.Event()
    writing.set()
    seen = []

    def writer():
        try:
            for _ in range(3):
                est.fit(X_new, y_new)
                with pytest.raises(ValueError, match="y has 5 entries"):
                    est.fit(X, y[:5])  # a failing refit commits nothing
                est.fit(X, y)
        finally:
            writing.clear()

    def reader():
        # At least one read, also when the writer's fits all win the lock before this thread runs.
        while True:
            pred = est.predict(X_query)
            ids = est.apply_stage(5, X_query)
            seen.append((pred, ids, est.n_stages(), repr(est)))
            if not writing.is_set():
                break

    run_threads([writer, reader, reader])
    assert seen
    for pred, ids, n_stages, text in seen:
        assert np.array_equal(pred, old[0]) or np.array_equal(pred, new[0])
        assert ids in (old[1], new[1])
        assert n_stages == 6 and text == "<CppTessalRegressor fitted=True stages=6>"
    np.testing.assert_array_equal(est.predict(X_query), old[0])  # the last fit was on the old data


@pytest.fixture(scope="module")
def two_fits(data):
    """Two package classifiers that differ in everything a fit sets: features (4 and 3), labels
    ("no"/"yes" and three integer classes, so one engine and a tuple of three score tracks) and
    stages. Each comes with the query rows of its width and its predictions there."""
    X, y, X_query = data
    params = {"n_rounds": 5, "early_stopping": False, "quarn_n_partitions": 4}
    X_b = np.asfortranarray(X[:900, :3] * 1.5 + 0.2)
    fits = {
        "a": (X, np.where(y > 0, "yes", "no"), X_query),
        "b": (X_b, np.digitize(X_b[:, 0] - X_b[:, 2], [-0.5, 0.5]) * 10, np.asfortranarray(X_query[:, :3])),
    }
    out = {}
    for name, (X_fit, labels, query) in fits.items():
        model = TessalClassifier(**params).fit(X_fit, labels)
        out[name] = SimpleNamespace(X=X_fit, labels=labels, query=query, classes=model.classes_,
                                    predict=model.predict(query), proba=model.predict_proba(query))
    out["params"] = params
    return out


def which_fit(two_fits, model):
    """"a" or "b": the fit ``model`` holds, checked in everything it reports; a hybrid fails."""
    for name in ("a", "b"):
        fit = two_fits[name]
        if model.n_features_in_ == fit.query.shape[1]:
            np.testing.assert_array_equal(model.classes_, fit.classes)
            np.testing.assert_array_equal(model.predict(fit.query), fit.predict)
            np.testing.assert_array_equal(model.predict_proba(fit.query), fit.proba)
            return name
    raise AssertionError(f"a model of {model.n_features_in_} features is neither fit")


def test_refits_are_seen_whole_by_predictions_files_and_pickles(two_fits, tmp_path):
    # One thread refits the same estimator again and again, alternating the two fits; the others
    # predict, save and pickle it meanwhile. Each prediction must be one of the two models' (rows
    # of the other width are refused: the features and the engine are read together), and each
    # file or pickle must load as exactly one of them.
    a, b = two_fits["a"], two_fits["b"]
    model = TessalClassifier(**two_fits["params"]).fit(a.X, a.labels)
    writing = threading.Event()
    writing.set()
    predictions, saved = [], []

    def writer():
        try:
            for _ in range(4):
                model.fit(b.X, b.labels)
                model.fit(a.X, a.labels)
        finally:
            writing.clear()

    def predictor():
        while True:
            for fit in (a, b):
                try:
                    predictions.append((fit, model.predict(fit.query), model.predict_proba(fit.query)))
                except ValueError as exc:  # the other fit is current: its width is checked
                    assert "features, but TessalClassifier is expecting" in str(exc)
            if not writing.is_set():
                break

    def saver(k):
        while True:
            path = tmp_path / f"{k}-{len(saved)}.tsl"
            model.save(path)
            saved.append(("file", path))
            saved.append(("pickle", pickle.dumps(model)))
            if not writing.is_set():
                break

    run_threads([writer, predictor, predictor, lambda: saver(0), lambda: saver(1)])
    assert predictions and saved
    for fit, labels, proba in predictions:
        np.testing.assert_array_equal(labels, fit.predict)
        np.testing.assert_array_equal(proba, fit.proba)
    seen = {which_fit(two_fits, load(item) if kind == "file" else pickle.loads(item)) for kind, item in saved}
    assert seen <= {"a", "b"}
    assert which_fit(two_fits, model) == "a"  # the last fit


class Rendezvous:
    """A scorer (minus the mean squared error) that, once inside a fit, waits until another thread
    has read the estimator. It pickles as a fresh one."""

    def __init__(self):
        self.inside, self.done, self.shown = threading.Event(), threading.Event(), []

    def __call__(self, estimator, X_scored, y_scored):
        self.shown.append(estimator)
        self.inside.set()
        self.done.wait(JOIN_TIMEOUT)
        return -float(np.mean((estimator.predict(X_scored) - y_scored) ** 2))

    def __reduce__(self):
        return Rendezvous, ()


def test_a_scorer_running_inside_a_fit_leaves_the_estimator_to_other_threads(data):
    # While a scorer scores a round, another thread predicts 5 rows and pickles the estimator: it
    # must see the previous fit (5 values, those of the fit before), and the pickle nothing of the
    # fit in progress.
    X, y, X_query = data
    model = TessalRegressor(n_rounds=5, early_stopping=False).fit(X, y)
    before = model.predict(X_query[:5])
    scorer = Rendezvous()
    model.set_params(n_rounds=8, early_stopping=True, scoring=scorer, n_iter_no_change=50)
    seen = {}

    def reader():
        scorer.inside.wait(JOIN_TIMEOUT)
        try:
            seen["predict"] = model.predict(X_query[:5])
            seen["pickled"] = pickle.loads(pickle.dumps(model))
        finally:
            scorer.done.set()

    run_threads([lambda: model.fit(X, -y), reader])
    assert scorer.shown and all(shown is not model for shown in scorer.shown), "the scorer gets a view of the fit"
    np.testing.assert_array_equal(seen["predict"], before)
    pickled = seen["pickled"]
    assert set(vars(pickled)) == set(vars(clone(model))) | {"_fitted"}
    np.testing.assert_array_equal(pickled.predict(X_query[:5]), before)
    assert pickled.predict(X_query[:7]).shape == (7,)
    assert model.n_iter_ == 8 and not np.array_equal(model.predict(X_query[:5]), before)


def test_partitioner_reads_during_refits_see_the_old_or_the_new_fit(data):
    X, _, X_query = data
    X_new = np.asfortranarray(X[:700] ** 2)
    quarn = _tessal_ext.QUARN(_tessal_ext.QUARNConfig()).fit(X)
    old = (quarn.apply(X_query), quarn.reduce_indices(100, None, "stratified", False, None))
    other = _tessal_ext.QUARN(_tessal_ext.QUARNConfig()).fit(X_new)
    new = (other.apply(X_query), other.reduce_indices(100, None, "stratified", False, None))
    writing = threading.Event()
    writing.set()
    seen = []

    def writer():
        try:
            for _ in range(4):
                quarn.fit(X_new)
                quarn.fit(X)
        finally:
            writing.clear()

    def reader():
        # At least one read, also when the writer's fits all win the lock before this thread runs.
        while True:
            seen.append((quarn.apply(X_query), quarn.reduce_indices(100, None, "stratified", False, None)))
            if not writing.is_set():
                break

    run_threads([writer, reader])
    assert seen
    for ids, rows in seen:  # two calls: a fit may come between them
        assert np.array_equal(ids, old[0]) or np.array_equal(ids, new[0])
        assert rows in (old[1], new[1])


def test_signal_handler_using_the_estimator_being_fitted_gets_an_error_not_a_deadlock():
    # Between rounds the fit runs signal handlers on its own thread, which holds the estimator's
    # lock; a handler calling back into that estimator must fail instead of waiting for itself.
    rng = np.random.default_rng(3)
    X_small = np.asfortranarray(rng.normal(size=(30, 2)))
    X_big = np.asfortranarray(rng.normal(size=(3000, 4)))
    est = CppTessalRegressor(config(n_rounds=2000)).fit(X_small, X_small[:, 0])
    before = est.predict(X_small)
    caught = []

    def handler(signum, frame):
        try:
            est.predict(X_small)
        except RuntimeError as exc:
            caught.append(str(exc))
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    faulthandler.dump_traceback_later(JOIN_TIMEOUT, exit=True)  # a deadlock ends the run, loudly
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.05)
        with pytest.raises(KeyboardInterrupt):
            est.fit(X_big, X_big[:, 0] * X_big[:, 1])
    finally:
        faulthandler.cancel_dump_traceback_later()
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)
    assert caught and "being fitted by the calling thread" in caught[0]
    np.testing.assert_array_equal(est.predict(X_small), before)


# ---- Worker count: n_jobs and n_threads ---------------------------------------------------------------------


@pytest.mark.parametrize("cls", [CppTessalRegressor, CppTessalClassifier])
def test_engine_results_do_not_depend_on_n_threads(data, cls):
    X, y, X_query = data
    target = y if cls is CppTessalRegressor else (y > 0).astype(float)
    cfg = config(n_rounds=5, quarn_inner_rounds=2, use_t_feature=True)
    fits = []
    for n_threads in (1, 2, 5):
        est = cls(cfg)
        est.n_threads = n_threads
        fits.append(est.fit(X, target))
    for est in fits[1:]:
        for n_threads in (1, 3):
            est.n_threads = n_threads
            np.testing.assert_array_equal(est.predict(X_query), fits[0].predict(X_query))
            assert est.apply_stage(4, X_query) == fits[0].apply_stage(4, X_query)
            assert _tessal_ext.dumps(est) == _tessal_ext.dumps(fits[0])


@pytest.mark.parametrize("n_jobs", [2, -1, None])
def test_package_results_do_not_depend_on_n_jobs(data, n_jobs):
    X, y, X_query = data
    params = {"n_rounds": 5, "use_coop_weights": True}
    ref_reg = TessalRegressor(n_jobs=1, **params).fit(X, y)
    reg = TessalRegressor(n_jobs=n_jobs, **params).fit(X, y)
    np.testing.assert_array_equal(reg.predict(X_query), ref_reg.predict(X_query))
    np.testing.assert_array_equal(reg.local_slopes(X_query), ref_reg.local_slopes(X_query))
    np.testing.assert_array_equal(reg.feature_importances_, ref_reg.feature_importances_)
    np.testing.assert_array_equal(reg.apply_stage(4, X_query), ref_reg.apply_stage(4, X_query))
    labels = np.where(y > 0, "up", "down")
    ref_clf = TessalClassifier(n_jobs=1, **params).fit(X, labels)
    clf = TessalClassifier(n_jobs=n_jobs, **params).fit(X, labels)
    np.testing.assert_array_equal(clf.predict_proba(X_query), ref_clf.predict_proba(X_query))
    np.testing.assert_array_equal(clf.decision_function(X_query), ref_clf.decision_function(X_query))
    ref_part = Partitioner(n_jobs=1).fit(X)
    part = Partitioner(n_jobs=n_jobs).fit(X)
    np.testing.assert_array_equal(part.partition_ids_, ref_part.partition_ids_)
    np.testing.assert_array_equal(part.reduce_indices(n=200, method="stratified"),
                                  ref_part.reduce_indices(n=200, method="stratified"))
    np.testing.assert_array_equal(part.expand(300, variance_weighted=True), ref_part.expand(300, variance_weighted=True))


def test_small_tables_fit_on_the_calling_thread_with_the_pooled_passes_bits(data, monkeypatch):
    # Below the pool's rows the passes run unpooled over the same chunks: the same model.
    X, y, X_query = data
    params = {"n_rounds": 5, "n_jobs": 2}
    pooled = TessalRegressor(**params).fit(X, y)
    monkeypatch.delenv("TESSAL_MIN_ROWS_FOR_POOL")
    unpooled = TessalRegressor(**params).fit(X, y)
    np.testing.assert_array_equal(unpooled.predict(X_query), pooled.predict(X_query))
    np.testing.assert_array_equal(unpooled.feature_importances_, pooled.feature_importances_)
    np.testing.assert_array_equal(unpooled.local_slopes(X_query), pooled.local_slopes(X_query))


# n_jobs in scikit-learn's sense: None and -1 all CPUs, k > 0 exactly k, -k leaves k - 1 out (at least 1).
N_JOBS_CASES = [(1, 1), (3, 3), (None, CPUS), (-1, CPUS), (-2, max(CPUS - 1, 1)), (-(CPUS + 5), 1)]


class RecordingModel:
    """Stands in for a fitted ``_tessal_ext.Model``: records the worker count of every call that
    takes one, and forwards everything to the model."""

    def __init__(self, model, seen):
        self._model, self._seen = model, seen

    def __getattr__(self, name):
        return getattr(self._model, name)

    def predict_raw(self, X, n_threads):
        self._seen.append(n_threads)
        return self._model.predict_raw(X, n_threads)

    def add_round_scores(self, X, first, last, F, n_threads):
        self._seen.append(n_threads)
        return self._model.add_round_scores(X, first, last, F, n_threads)

    def local_slopes(self, X, n_threads):
        self._seen.append(n_threads)
        return self._model.local_slopes(X, n_threads)


@pytest.mark.parametrize(("n_jobs", "expected"), N_JOBS_CASES)
@pytest.mark.parametrize("cls", [TessalRegressor, TessalClassifier])
def test_n_jobs_reaches_the_engine_at_fit_and_at_every_prediction(data, monkeypatch, cls, n_jobs, expected):
    X, y, X_query = data
    fits, calls = [], []
    real_fit = _tessal_ext.fit

    def recording_fit(settings, *args):
        fits.append(settings.n_threads)
        return RecordingModel(real_fit(settings, *args), calls)

    monkeypatch.setattr(_tessal_ext, "fit", recording_fit)
    model = cls(n_rounds=2, n_jobs=n_jobs, early_stopping=False).fit(X, y if cls is TessalRegressor else y > 0)
    assert fits == [expected]
    # A runtime setting: changing it after fit applies to the next call. (apply_stage routes each
    # row once and takes no worker count.)
    predictions = [model.predict, model.local_slopes, lambda Z: list(model.staged_predict(Z))]
    if cls is TessalClassifier:
        predictions += [model.predict_proba, model.decision_function]
    for predict in predictions:
        for n_jobs_now, expected_now in ((1, 1), (n_jobs, expected)):
            calls.clear()
            model.set_params(n_jobs=n_jobs_now)
            predict(X_query)
            assert calls and set(calls) == {expected_now}


@pytest.mark.parametrize(
    ("params", "expected"),
    [({"n_jobs": 2}, 2), ({}, CPUS), ({"n_jobs": -1}, CPUS), ({"n_threads": 3, "n_jobs": 1}, 3), ({"n_threads": 1}, 1)],
)
def test_partitioner_worker_count(data, params, expected):
    part = Partitioner(**params).fit(data[0])
    assert part._quarn.config.n_threads == expected


BAD_N_JOBS = [
    (0, ValueError, "n_jobs == 0 has no meaning"),
    (1.5, TypeError, "n_jobs must be an int"),
    ("2", TypeError, "n_jobs must be an int"),
    (True, TypeError, "n_jobs must be an int"),
    (2**31, ValueError, "n_jobs must be in"),
]


@pytest.mark.parametrize(("n_jobs", "error", "match"), BAD_N_JOBS)
@pytest.mark.parametrize("cls", [TessalRegressor, TessalClassifier, Partitioner])
def test_bad_n_jobs_is_refused_at_fit_and_at_prediction(data, cls, n_jobs, error, match):
    X, y, X_query = data
    target = y if cls is not TessalClassifier else y > 0
    model = cls(n_jobs=n_jobs)  # construction never validates
    with pytest.raises(error, match=match):
        model.fit(X, target)
    assert not hasattr(model, "n_features_in_")
    if cls is Partitioner:
        return  # the partitioner reads n_jobs at fit only
    fitted = cls(n_rounds=1).fit(X, target).set_params(n_jobs=n_jobs)
    with pytest.raises(error, match=match):
        fitted.predict(X_query)


@pytest.mark.parametrize("cls", [TessalRegressor, TessalClassifier, Partitioner])
def test_n_jobs_is_an_ordinary_parameter(cls):
    assert cls().get_params()["n_jobs"] is None
    model = cls(n_jobs=-2)
    assert clone(model).get_params()["n_jobs"] == -2
    assert model.set_params(n_jobs=3).n_jobs == 3
    assert "n_jobs=3" in repr(model)
