"""Identity fixtures: every output of a set of small, fixed, deterministic fits, recorded from the
engine so that a later change of the engine (a rewrite for speed, say) can show that it changes no
bit of any result. tests/python/test_identity.py re-runs each case on the inputs stored in the
fixture and compares every recorded array bit for bit.

Run by hand, from the repository root, against a build of the engine whose results are the
reference (never regenerate to make a failing identity pass: a fixture recorded after a change
proves nothing about that change):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_PYTHON=ON \
        -DPython_EXECUTABLE=.venv/bin/python
    cmake --build build/rel -j2
    # import root laid out as scripts/test.sh's make_import_root does
    root=build/rel/pkg; rm -rf $root; mkdir -p $root/tessal
    ln -s $PWD/python/tessal/* $root/tessal/; ln -s $PWD/build/rel/_tessal_ext*.so $root/tessal/
    ln -s $PWD/build/rel/_tessal_cpp*.so $root/
    PYTHONPATH=$root .venv/bin/python tests/python/identity/make_fixtures.py

(or, with the package installed in .venv by scripts/build.sh, which builds the same Release
configuration: .venv/bin/python tests/python/identity/make_fixtures.py).

It writes fixtures.npz beside this file (inputs included, so the test does not depend on NumPy's
generators staying the same). Cases are only ever added: the script refuses to write when an
array already in the fixture comes out with another dtype, shape or bytes (``--replace`` lets it,
for a change of results that is meant), and it keeps every written file already recorded (model
file, pickle) with its outputs as they are, since those stand for what an earlier build wrote. The
inputs are the training rows with both targets and the new rows of ``make_inputs``, and what
``make_derived_inputs`` derives from them: the same rows with missing values (NaN), labels of
three and four classes and sample weights with zeros. What is recorded:

- engine estimators (``_tessal_cpp.CppTessalRegressor`` / ``CppTessalClassifier``), one case per
  partitioner variant, base learner and boosting option: predictions on the training rows and on
  new rows (some far outside the training range), probabilities, raw scores, F0, and per stage the
  local models (``get_stage_coeffs``), training partition ids, ``apply_stage`` on the new rows,
  coop weights, plus a SHA-256 of the whole model in the model format;
- package estimators (``tessal.TessalRegressor`` / ``TessalClassifier``): predictions,
  probabilities, ``decision_function``, ``feature_importances_``, ``local_slopes``, ``stages_``;
- ``tessal.Partitioner``: partition ids, ``apply``, ``to_z``, ``get_partitions``,
  ``compute_novelty``, ``recommend_params``, the tree's feature importances, ``reduce_indices``
  for every method (and ``reduce``, the rows they pick), and seeded ``expand`` (and ``augment``,
  the training rows above them);
- one model file written by ``TessalRegressor.save`` (format version 1) and its predictions;
- package estimators on the paths the package cases above leave out (``ESTIMATOR_CASES``): more
  than two classes (softmax), missing values at fit and at predict, sample weights with zeros,
  early stopping scored by the loss and by scorers ("r2", "roc_auc", "neg_log_loss") on held-out
  rows, on given validation rows and on the training rows, the residual tree target, other
  ``n_bins``, and the package's own defaults (early stopping and "auto" partition sizes). Every
  public output: ``predict``, ``decision_function``, ``predict_proba``, ``feature_importances_``,
  ``local_slopes``, ``stages_`` (``stages_[s][k]`` for K > 2 classes), ``apply_stage``,
  ``init_score_``, ``n_stages_``, ``n_iter_``, ``train_score_``, ``validation_score_`` and the
  staged outputs (``staged_predict``, ``staged_decision_function``, ``staged_predict_proba``),
  through the public API only;
- model files written by ``save`` (``SAVED_MODELS``: a binary classifier, format version 1; a
  regressor fitted with missing values, version 2; a 3-class classifier, whose tracks 1 .. K-1
  travel in the metadata; a sample-weighted regressor) and the ``pickle.dumps`` bytes of a
  regressor, a binary and a 3-class classifier (``PICKLED_MODELS``), each with its outputs on
  X_new and on X_new_nan. The test only reads these back (``tessal.load``, ``pickle.loads``):
  files and pickles written by this build must keep loading and predicting bit for bit in every
  later one.

The bits depend on the toolchain as well as on the code (compiler and flags, Eigen, libm), so the
fixture belongs to the environment of scripts/test.sh; it is small (well under 1 MB).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pickle
import struct
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple

import numpy as np

import _tessal_cpp
import tessal
from tessal import Partitioner, StageSummary, TessalClassifier, TessalRegressor, _tessal_ext

FIXTURE_PATH = Path(__file__).with_name("fixtures.npz")

# ---- Inputs ------------------------------------------------------------------------------------------

INPUT_SEED = 20240917


def make_inputs(seed=INPUT_SEED):
    """Training rows, both targets and new rows, as a dict of arrays.

    Six columns: two smooth, one tied (nine values), one binary 0/1, one far from z units and one
    unbalanced two-valued column (-1 / 2), so whitening, binning and both kinds of split all matter.
    The new rows mix fresh draws, rows far outside the training range (including values the
    two-valued columns never took), exact training rows, rows between tied values and the corners
    just beyond the training box.
    """
    rng = np.random.default_rng(seed)

    def draw(n):
        X = np.empty((n, 6))
        X[:, 0] = rng.normal(size=n)
        X[:, 1] = rng.normal(size=n)
        X[:, 2] = np.round(rng.uniform(-2.0, 2.0, size=n) * 2.0) / 2.0
        X[:, 3] = rng.integers(0, 2, size=n)
        X[:, 4] = 3.0 * rng.normal(size=n) + 10.0
        X[:, 5] = np.where(rng.uniform(size=n) < 0.2, 2.0, -1.0)
        return X

    X = draw(360)
    noise = rng.normal(size=360)
    y_reg = (X[:, 0] * X[:, 1] + 0.8 * X[:, 2] + 1.5 * X[:, 3] - 0.3 * (X[:, 4] - 10.0) + np.sin(2.0 * X[:, 0])
             + 0.5 * X[:, 5] + 0.1 * noise)
    y_clf = (X[:, 0] * X[:, 1] + 0.7 * X[:, 2] - X[:, 3] + 0.3 * noise > 0.0).astype(np.float64)

    fresh = draw(36)
    outside = draw(12)
    outside[:, [0, 1]] *= 4.0
    outside[:, 2] = rng.choice([-3.5, 3.5], size=12)
    outside[:, 3] = rng.choice([-1.0, 0.5, 2.0], size=12)
    outside[:, 4] = 10.0 + 4.0 * (outside[:, 4] - 10.0)
    outside[:, 5] = rng.choice([-3.0, 0.5, 5.0], size=12)
    copies = X[[0, 7, 100, 359]]
    between = draw(6)
    between[:, 2] = np.array([-1.75, -0.75, -0.25, 0.25, 0.75, 1.75])
    corners = np.vstack([X.min(axis=0) - 1.0, X.max(axis=0) + 1.0])
    X_new = np.vstack([fresh, outside, copies, between, corners])
    return {"X_train": X, "y_reg": y_reg, "y_clf": y_clf, "X_new": X_new}


# Seed of the inputs derived from those above; a generator of their own leaves those above as they were.
DERIVED_SEED = 20250302
MISSING_RATE = 0.12  # share of the entries of X_train made missing
ZERO_WEIGHT_RATE = 0.12  # share of the training rows given weight zero


def make_derived_inputs(inputs, seed=DERIVED_SEED):
    """Inputs of the data paths the inputs above leave out, derived from them, as a dict of arrays.

    - ``X_train_nan``: X_train with about 12 % of its entries missing (NaN), every column hit, no
      row missing everything;
    - ``X_new_nan``: X_new with a third of its rows missing one or two entries, then a row missing
      everything and one missing only the binary column;
    - ``y_3class``: y_reg cut at its terciles into the labels -1, 0 and 5;
    - ``y_4class``: the labels "w" .. "z" from y_clf and the side of column 1 (unbalanced);
    - ``w_train``: one weight in [0.25, 3] per training row, about 12 % of them zero.
    """
    rng = np.random.default_rng(seed)
    X, X_new = inputs["X_train"], inputs["X_new"]
    X_nan = X.copy()
    mask = rng.uniform(size=X.shape) < MISSING_RATE
    mask[mask.all(axis=1), 0] = False
    X_nan[mask] = np.nan

    X_new_nan = X_new.copy()
    for row in rng.choice(len(X_new), size=len(X_new) // 3, replace=False):
        X_new_nan[row, rng.choice(X.shape[1], size=rng.integers(1, 3), replace=False)] = np.nan
    all_missing = np.full((1, X.shape[1]), np.nan)
    binary_missing = X_new[:1].copy()
    binary_missing[0, 3] = np.nan
    X_new_nan = np.vstack([X_new_nan, all_missing, binary_missing])

    y_reg, y_clf = inputs["y_reg"], inputs["y_clf"]
    y_3class = np.array([-1, 0, 5], dtype=np.int64)[np.digitize(y_reg, np.quantile(y_reg, [1.0 / 3.0, 2.0 / 3.0]))]
    y_4class = np.array(["w", "x", "y", "z"])[2 * y_clf.astype(np.int64) + (X[:, 1] > 0.3)]

    w_train = rng.uniform(0.25, 3.0, size=len(X))
    w_train[rng.uniform(size=len(X)) < ZERO_WEIGHT_RATE] = 0.0
    return {"X_train_nan": X_nan, "X_new_nan": X_new_nan, "y_3class": y_3class, "y_4class": y_4class,
            "w_train": w_train}


# ---- Engine estimators ---------------------------------------------------------------------------

_BASE = {"n_rounds": 5, "learning_rate": 0.3, "quarn_n_partitions": 10, "quarn_min_samples_leaf": 15}
# Every option at once; fewer, larger partitions per partitioner, so that about half of the
# combined partitions of three partitioners keep a fitted local model.
_ALL_OPTIONS = {**_BASE, "n_rounds": 7, "quarn_n_partitions": 4, "quarn_min_samples_leaf": 25,
                "quarn_inner_rounds": 3, "refit_interval": 3, "partition_inner_rounds": 2, "use_coop_weights": True,
                "use_t_feature": True, "min_samples_partition": 10}

# name -> (estimator kind, TessalConfig fields). Kinds: "regressor" (target y_reg) or "classifier" (y_clf).
ENGINE_CASES = {
    "reg-auto-sized": ("regressor", {"n_rounds": 5}),
    "reg-zero-rounds": ("regressor", {"n_rounds": 0}),
    "reg-quarn": ("regressor", _BASE),
    "reg-kelm": ("regressor", {**_BASE, "quarn_model": "kelm"}),
    "reg-pyramid_kelm": ("regressor", {**_BASE, "quarn_model": "pyramid_kelm"}),
    "reg-fast_quarn": ("regressor", {**_BASE, "quarn_model": "fast_quarn"}),
    "reg-fast_kelm": ("regressor", {**_BASE, "quarn_model": "fast_kelm"}),
    "reg-lasso": ("regressor", {**_BASE, "base_learner": "lasso", "alpha": 0.02}),
    "reg-ols": ("regressor", {**_BASE, "base_learner": "ols"}),
    "reg-quarn-inner-2": ("regressor", {**_BASE, "quarn_inner_rounds": 2}),
    "reg-quarn-inner-3": ("regressor", {**_BASE, "quarn_inner_rounds": 3}),
    "reg-refit-0": ("regressor", {**_BASE, "n_rounds": 7, "refit_interval": 0}),
    "reg-refit-3": ("regressor", {**_BASE, "n_rounds": 7, "refit_interval": 3}),
    "reg-partition-inner-0": ("regressor", {**_BASE, "partition_inner_rounds": 0}),
    "reg-partition-inner-2": ("regressor", {**_BASE, "partition_inner_rounds": 2}),
    "reg-coop": ("regressor", {**_BASE, "use_coop_weights": True}),
    "reg-t-feature": ("regressor", {**_BASE, "use_t_feature": True}),
    "reg-fallbacks": ("regressor", {**_BASE, "min_samples_partition": 40}),
    "reg-y-weight-1-seed-7": ("regressor", {**_BASE, "y_weight": 1.0, "random_state": 7}),
    "reg-all-options": ("regressor", {**_ALL_OPTIONS, "quarn_model": "fast_kelm", "base_learner": "lasso",
                                      "alpha": 0.02}),
    "clf-auto-sized": ("classifier", {"n_rounds": 5}),
    "clf-quarn": ("classifier", _BASE),
    "clf-kelm-lasso": ("classifier", {**_BASE, "quarn_model": "kelm", "base_learner": "lasso", "alpha": 0.002}),
    "clf-pyramid_kelm-ols-coop": ("classifier", {**_BASE, "quarn_model": "pyramid_kelm", "base_learner": "ols",
                                                 "use_coop_weights": True}),
    "clf-fast_quarn-inner-2-refit-3": ("classifier", {**_BASE, "n_rounds": 7, "quarn_model": "fast_quarn",
                                                      "quarn_inner_rounds": 2, "refit_interval": 3}),
    "clf-fast_kelm-t-partition-inner-2": ("classifier", {**_BASE, "quarn_model": "fast_kelm", "use_t_feature": True,
                                                         "partition_inner_rounds": 2}),
    "clf-all-options": ("classifier", {**_ALL_OPTIONS, "quarn_model": "pyramid_kelm", "alpha": 0.5}),
}


def fit_engine(kind, fields, inputs):
    """A fitted _tessal_cpp estimator of the case."""
    cfg = _tessal_cpp.TessalConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    if kind == "regressor":
        return _tessal_cpp.CppTessalRegressor(cfg).fit(inputs["X_train"], inputs["y_reg"])
    return _tessal_cpp.CppTessalClassifier(cfg).fit(inputs["X_train"], inputs["y_clf"])


def _coefficient_table(coeffs_per_stage, n_design):
    """get_stage_coeffs of every stage as flat arrays, one row per (stage, partition)."""
    stage, pid, coef, intercept, fallback, n_samples = [], [], [], [], [], []
    for k, coeffs in enumerate(coeffs_per_stage):
        for pc in coeffs:
            stage.append(k)
            pid.append(pc.partition_id)
            coef.append(pc.coef)
            intercept.append(pc.intercept)
            fallback.append(pc.fallback)
            n_samples.append(pc.n_samples)
    return {
        "coeffs_stage": np.asarray(stage, dtype=np.int64),
        "coeffs_partition_id": np.asarray(pid, dtype=np.int64),
        "coeffs_coef": np.asarray(coef, dtype=np.float64).reshape(len(coef), n_design),
        "coeffs_intercept": np.asarray(intercept, dtype=np.float64),
        "coeffs_fallback": np.asarray(fallback, dtype=bool),
        "coeffs_n_samples": np.asarray(n_samples, dtype=np.int64),
    }


def _id_rows(lists, n_rows):
    """Per-stage id lists as an (n_stages, n_rows) int64 array (also with no stage)."""
    return np.asarray(lists, dtype=np.int64).reshape(len(lists), n_rows)


def record_engine(est, fields, inputs):
    """Every output of a fitted engine estimator, as a dict of arrays."""
    X, X_new = inputs["X_train"], inputs["X_new"]
    n_stages = est.n_stages()
    n_design = X.shape[1] + (1 if fields.get("use_t_feature", False) else 0)
    out = {
        "n_stages": np.int64(n_stages),
        "init_score": np.float64(_tessal_ext.Model.from_engine(est).init_scores[0]),
        "pred_train": est.predict(X),
        "pred_new": est.predict(X_new),
        "raw_new": _tessal_ext.Model.from_engine(est).predict_raw(X_new)[:, 0],
    }
    if isinstance(est, _tessal_cpp.CppTessalRegressor):
        out["intercept"] = np.float64(est.intercept())
    else:
        # Probabilities on the training rows are the logistic function of raw_train.
        out["raw_train"] = _tessal_ext.Model.from_engine(est).predict_raw(X)[:, 0]
        out["proba_new"] = est.predict_proba(X_new)
    out.update(_coefficient_table([est.get_stage_coeffs(k) for k in range(n_stages)], n_design))
    out["train_ids"] = _id_rows([est.get_stage_partition_ids(k) for k in range(n_stages)], len(X))
    out["new_ids"] = _id_rows([est.apply_stage(k, X_new) for k in range(n_stages)], len(X_new))
    # The coop weights are the model's (one design for every stage), recorded once per stage.
    weights = [_tessal_ext.Model.from_engine(est).coop_weights for k in range(n_stages)]
    out["coop_weights"] = np.asarray(weights, dtype=np.float64).reshape(n_stages, -1 if n_stages else 0)
    out["model_sha256"] = np.str_(hashlib.sha256(_tessal_ext.dumps(est)).hexdigest())
    return out


# ---- Package estimators -----------------------------------------------------------------------------

# name -> (estimator class, parameters, labels). Labels: "y_reg", or a pair of class labels that
# replace 0 / 1 of y_clf.
PACKAGE_CASES = {
    "regressor-lasso-coop": (TessalRegressor, {"n_rounds": 6, "learning_rate": 0.3, "quarn_n_partitions": 8,
                                               "quarn_min_samples_leaf": 15, "base_learner": "lasso", "alpha": 0.02,
                                               "use_coop_weights": True}, "y_reg"),
    "regressor-kelm-t-refit": (TessalRegressor, {"n_rounds": 7, "quarn_model": "kelm", "use_t_feature": True,
                                                 "quarn_inner_rounds": 2, "refit_interval": 3,
                                                 "partition_inner_rounds": 2}, "y_reg"),
    "classifier-fast_kelm-t": (TessalClassifier, {"n_rounds": 6, "learning_rate": 0.45, "quarn_model": "fast_kelm",
                                                  "quarn_n_partitions": 8, "quarn_min_samples_leaf": 15,
                                                  "use_t_feature": True}, ("neg", "pos")),
    "classifier-defaults": (TessalClassifier, {"n_rounds": 5}, (3, 7)),
}


def package_target(labels, inputs):
    if labels == "y_reg":
        return inputs["y_reg"]
    return np.where(inputs["y_clf"] > 0.0, labels[1], labels[0])


# The package's defaults when the fixtures were recorded. They have changed since (a residual tree
# target, small partitions, more rounds with early stopping), so every package case spells out
# the ones it was recorded with; parameters the package did not have then are left out, so this
# file still runs on the package of that time.
RECORDED_PACKAGE_DEFAULTS = {
    "n_rounds": 20,
    "y_weight": 0.5,
    "quarn_min_samples_leaf": -1,
    "quarn_n_partitions": -1,
    "partition_target": "deviation",
    "n_bins": 32,
    "early_stopping": False,
}


def package_estimator(cls, params):
    """``cls(**params)`` with the package defaults of the recording for what params leave out."""
    known = cls().get_params()
    defaults = {name: value for name, value in RECORDED_PACKAGE_DEFAULTS.items() if name in known}
    return cls(**{**defaults, **params})


def fit_package(cls, params, labels, inputs):
    return package_estimator(cls, params).fit(inputs["X_train"], package_target(labels, inputs))


def record_package(model, inputs):
    """Every output of a fitted package estimator, as a dict of arrays."""
    X, X_new = inputs["X_train"], inputs["X_new"]
    out = {
        "n_stages": np.int64(model.n_stages_),
        "init_score": np.float64(model.init_score_),
        "pred_train": model.predict(X),
        "pred_new": model.predict(X_new),
        "feature_importances": model.feature_importances_,
        "local_slopes_new": model.local_slopes(X_new),
    }
    if isinstance(model, TessalClassifier):
        out["classes"] = model.classes_
        out["proba_new"] = model.predict_proba(X_new)
        out["decision_new"] = model.decision_function(X_new)
    stages = model.stages_
    for field in ("partition_id", "coef", "intercept", "fallback", "n_samples"):
        out[f"stages_{field}"] = np.concatenate([getattr(s, field) for s in stages])
    # The training rows' partitions: a fitted model keeps no per-row training data, and routing the
    # training rows again puts every row where the fit put it.
    out["stages_train_partition_ids"] = np.stack([model.apply_stage(k, X) for k in range(model.n_stages_)])
    out["apply_stage_new"] = np.stack([model.apply_stage(k, X_new) for k in range(model.n_stages_)])
    return out


# ---- Package estimators on every data path --------------------------------------------------------------


class Case(NamedTuple):
    """A package fit: the estimator class and its parameters (the package's current defaults for
    what they leave out), and the inputs by key."""

    cls: type
    params: dict
    y: str  # the target or labels
    X: str = "X_train"
    new: str = "X_new"  # the rows the case's model is inspected on
    sample_weight: str | None = None
    n_val: int = 0  # the last n_val rows go to fit as X_val / y_val (and sample_weight_val) instead
    n_rows: int | None = None  # fit on the first n_rows rows only

    def fit(self, inputs):
        """``cls(**params)`` fitted to the case's inputs."""
        X, y = inputs[self.X][: self.n_rows], inputs[self.y][: self.n_rows]
        w = None if self.sample_weight is None else inputs[self.sample_weight][: self.n_rows]
        validation = {}
        if self.n_val:
            cut = len(X) - self.n_val
            validation = {"X_val": X[cut:], "y_val": y[cut:]}
            if w is not None:
                validation["sample_weight_val"] = w[cut:]
                w = w[:cut]
            X, y = X[:cut], y[:cut]
        return self.cls(**self.params).fit(X, y, sample_weight=w, **validation)


# Early stopping kept short: few rounds, and few rounds without improvement.
_SHORT_STOP = {"n_rounds": 20, "n_iter_no_change": 3}
_SMALL = {"learning_rate": 0.3, "quarn_n_partitions": 8, "quarn_min_samples_leaf": 15, "early_stopping": False}

# Cases "...-defaults" keep the package's defaults: at 360 rows early stopping is on, scored by the
# loss on a held-out tenth, with the "auto" partition sizes and the residual tree target. The
# binary one sets nothing and stops by itself (after 78 rounds); the others would run hundreds of
# rounds, so they set only n_rounds. The other cases set what they exercise.
ESTIMATOR_CASES = {
    "regressor-defaults": Case(TessalRegressor, {"n_rounds": 20}, "y_reg"),
    "classifier-2-defaults": Case(TessalClassifier, {}, "y_clf"),
    "classifier-3-defaults": Case(TessalClassifier, {"n_rounds": 15}, "y_3class"),
    # Missing values at fit (and at predict: new rows X_new_nan).
    "regressor-nan": Case(TessalRegressor, {**_SMALL, "n_rounds": 8, "n_bins": 256}, "y_reg",
                          X="X_train_nan", new="X_new_nan"),
    "regressor-nan-coop-t": Case(TessalRegressor, {**_SMALL, "n_rounds": 5, "quarn_model": "kelm",
                                                   "use_coop_weights": True, "use_t_feature": True,
                                                   "partition_target": "deviation"}, "y_reg",
                                 X="X_train_nan", new="X_new_nan"),
    "classifier-2-nan": Case(TessalClassifier, {**_SMALL, "n_rounds": 8, "partition_target": "deviation",
                                                "n_bins": 16}, "y_clf", X="X_train_nan", new="X_new_nan"),
    # More than two classes; sample weights with zeros.
    "classifier-4-kelm-t": Case(TessalClassifier, {**_SMALL, "n_rounds": 4, "quarn_model": "kelm",
                                                   "use_t_feature": True, "n_bins": 8}, "y_4class"),
    "regressor-weighted-lasso-coop": Case(TessalRegressor, {**_SMALL, "n_rounds": 8, "base_learner": "lasso",
                                                            "alpha": 0.02, "use_coop_weights": True}, "y_reg",
                                          sample_weight="w_train"),
    # Early stopping: a scorer on the training rows; the loss, a scorer and the multinomial scorer
    # on a held-out tenth (weighted, with missing values); given validation rows with weights.
    "regressor-stop-r2-on-train-bins-64": Case(TessalRegressor, {**_SHORT_STOP, "scoring": "r2",
                                                                 "early_stopping": True, "validation_fraction": None,
                                                                 "n_bins": 64}, "y_reg"),
    "regressor-stop-nan-weighted": Case(TessalRegressor, {**_SHORT_STOP, "learning_rate": 0.3}, "y_reg",
                                        X="X_train_nan", new="X_new_nan", sample_weight="w_train"),
    "classifier-2-stop-roc_auc-weighted": Case(TessalClassifier, {**_SHORT_STOP, "scoring": "roc_auc"}, "y_clf",
                                               sample_weight="w_train"),
    "classifier-3-stop-neg_log_loss-nan": Case(TessalClassifier, {**_SHORT_STOP, "n_rounds": 15, "learning_rate": 0.2,
                                                                  "scoring": "neg_log_loss"}, "y_3class",
                                               X="X_train_nan", new="X_new_nan"),
    "classifier-3-stop-x_val-weighted": Case(TessalClassifier, {**_SHORT_STOP, "n_rounds": 15, "n_bins": 12,
                                                                "partition_target": "deviation"}, "y_3class",
                                             sample_weight="w_train", n_val=60),
}


# To keep the fixture small, the outputs on the training rows are recorded on every fourth of them,
# and the staged outputs (one array per stage) on every fifth new row: rows of every kind still
# (fresh, far outside, training rows, tied values and, in X_new_nan, missing entries and the row
# missing everything).
TRAIN_ROWS = slice(None, None, 4)
STAGED_ROWS = slice(None, None, 5)


def _row_outputs(model, X, rows, proba=True):
    """predict, and for a classifier decision_function and (with ``proba``) predict_proba, on X;
    keys end in ``rows``."""
    out = {f"pred_{rows}": model.predict(X)}
    if isinstance(model, TessalClassifier):
        out[f"decision_{rows}"] = model.decision_function(X)
        if proba:
            out[f"proba_{rows}"] = model.predict_proba(X)
    return out


def _scores(model):
    """The fitted attributes that hold numbers, as arrays."""
    out = {
        "n_stages": np.int64(model.n_stages_),
        "n_iter": np.int64(model.n_iter_),
        "init_score": np.asarray(model.init_score_, dtype=np.float64),
        "train_score": np.asarray(model.train_score_, dtype=np.float64),
        "validation_score": np.asarray(model.validation_score_, dtype=np.float64),
        "feature_importances": model.feature_importances_,
    }
    if isinstance(model, TessalClassifier):
        out["classes"] = model.classes_
    return out


def record_estimator(model, case, inputs):
    """Every public output of a fitted package estimator, as a dict of arrays.

    ``predict`` and ``decision_function`` on the training rows (``TRAIN_ROWS`` of them), on the
    case's new rows and on X_new_nan; on the case's new rows also ``predict_proba``,
    ``local_slopes``, ``apply_stage`` of every stage and the staged outputs (on ``STAGED_ROWS``
    of them), stacked stage by stage. ``stages_`` is flattened stage by stage, and class by class
    within a stage for K > 2 classes (``stages_[s][k]``); ``stages_n_partitions`` holds how many
    partitions each summary has, and the training partition ids are those of ``TRAIN_ROWS``.
    """
    X_new = inputs[case.new]
    out = _scores(model)
    out.update(_row_outputs(model, inputs[case.X][TRAIN_ROWS], "train", proba=False))
    out.update(_row_outputs(model, X_new, "new"))
    if case.new != "X_new_nan":
        out.update(_row_outputs(model, inputs["X_new_nan"], "new_nan", proba=False))
    out["local_slopes_new"] = model.local_slopes(X_new)

    stages = model.stages_
    multi = not isinstance(stages[0], StageSummary)
    grid = [list(stage) if multi else [stage] for stage in stages]

    def per_stage(values):
        values = np.asarray(values)
        return values if multi else values[:, 0]

    out["stages_n_partitions"] = per_stage([[len(s.partition_id) for s in row] for row in grid]).astype(np.int64)
    for field in ("partition_id", "coef", "intercept", "fallback", "n_samples"):
        out[f"stages_{field}"] = np.concatenate([getattr(s, field) for row in grid for s in row])
    # The training rows' partitions, by routing them again (a fitted model keeps no per-row data),
    # when the model was fitted on all the case's rows (no early-stopping hold-out).
    X_train = inputs[case.X]
    if model.n_stages_ and model._engine.n_training_rows == len(X_train):
        routed = [np.asarray(model.apply_stage(k, X_train)[TRAIN_ROWS]) for k in range(model.n_stages_)]
        out["stages_train_partition_ids"] = per_stage([list(ids.T) if multi else [ids] for ids in routed])
    out["apply_stage_new"] = np.stack([model.apply_stage(k, X_new) for k in range(model.n_stages_)])

    X_staged = X_new[STAGED_ROWS]
    out["staged_predict_new"] = np.stack(list(model.staged_predict(X_staged)))
    if isinstance(model, TessalClassifier):
        out["staged_decision_new"] = np.stack(list(model.staged_decision_function(X_staged)))
        out["staged_proba_new"] = np.stack(list(model.staged_predict_proba(X_staged)))
    return out


# ---- Model files and pickles of every kind ---------------------------------------------------------------

# Small models (150 rows, few rounds): the files keep every training row's partition per stage.
_FILE_MODEL = {"learning_rate": 0.3, "quarn_n_partitions": 6, "quarn_min_samples_leaf": 15}
_FILE_STOP = {"n_rounds": 20, "n_iter_no_change": 3, "early_stopping": True}
_FILE_ROWS = 150

# name -> (the fit, the format version its file has). Each is saved with ``save`` and kept as the
# file's bytes; a file of K > 2 classes carries tracks 1 .. K-1 in its metadata, in base64.
SAVED_MODELS = {
    "classifier-2-stopped": (Case(TessalClassifier, {**_FILE_MODEL, **_FILE_STOP}, "y_clf", n_rows=_FILE_ROWS), 1),
    "regressor-nan": (Case(TessalRegressor, {**_FILE_MODEL, "n_rounds": 4, "use_coop_weights": True}, "y_reg",
                           X="X_train_nan", n_rows=_FILE_ROWS), 2),
    "classifier-3": (Case(TessalClassifier, {**_FILE_MODEL, "n_rounds": 3}, "y_3class", n_rows=_FILE_ROWS), 1),
    "regressor-weighted-stopped": (Case(TessalRegressor, {**_FILE_MODEL, **_FILE_STOP}, "y_reg",
                                        sample_weight="w_train", n_rows=_FILE_ROWS), 1),
    # Format version 3: one model of every score track and every engine parameter.
    "regressor-nan-v3": (Case(TessalRegressor, {**_FILE_MODEL, "n_rounds": 4, "use_coop_weights": True}, "y_reg",
                              X="X_train_nan", n_rows=_FILE_ROWS), 3),
    "classifier-3-stopped-v3": (Case(TessalClassifier, {**_FILE_MODEL, **_FILE_STOP, "n_rounds": 8}, "y_3class",
                                     n_rows=_FILE_ROWS), 3),
    # Format version 4: local models that read chosen columns (and a fit on a share of the rows,
    # which the file keeps among the package's parameters).
    "regressor-nan-chosen-v4": (Case(TessalRegressor, {**_FILE_MODEL, "n_rounds": 4, "local_features": 2,
                                                        "use_t_feature": True}, "y_reg", X="X_train_nan",
                                     n_rows=_FILE_ROWS), 4),
    "classifier-3-chosen-subsample-v4": (Case(TessalClassifier, {**_FILE_MODEL, "n_rounds": 5, "local_features": 3,
                                                                  "subsample": 0.6}, "y_3class", n_rows=_FILE_ROWS), 4),
}

# name -> the fit kept as the bytes of ``pickle.dumps``.
PICKLED_MODELS = {
    "regressor-nan-weighted": Case(TessalRegressor, {**_FILE_MODEL, "n_rounds": 4}, "y_reg", X="X_train_nan",
                                   sample_weight="w_train", n_rows=_FILE_ROWS),
    "classifier-2": Case(TessalClassifier, {**_FILE_MODEL, "n_rounds": 4, "use_t_feature": True}, "y_clf",
                         n_rows=_FILE_ROWS),
    "classifier-3-stopped": Case(TessalClassifier, {**_FILE_MODEL, **_FILE_STOP, "n_rounds": 8}, "y_3class",
                                 n_rows=_FILE_ROWS),
    # Pickles holding one model of every score track in format version 3.
    "regressor-nan-weighted-v3": Case(TessalRegressor, {**_FILE_MODEL, "n_rounds": 4}, "y_reg", X="X_train_nan",
                                      sample_weight="w_train", n_rows=_FILE_ROWS),
    "classifier-3-stopped-v3": Case(TessalClassifier, {**_FILE_MODEL, **_FILE_STOP, "n_rounds": 8}, "y_3class",
                                    n_rows=_FILE_ROWS),
    # Pickles of models with chosen columns (format version 4), one fitted on a share of the rows.
    "regressor-nan-weighted-chosen-subsample-v4": Case(TessalRegressor, {**_FILE_MODEL, "n_rounds": 4,
                                                                         "local_features": 2, "subsample": 0.7},
                                                       "y_reg", X="X_train_nan", sample_weight="w_train",
                                                       n_rows=_FILE_ROWS),
}


def format_version(blob):
    """Format version of a model file: the u32 after the 8-byte signature (the envelope's layout is
    the same in every version)."""
    return struct.unpack_from("<I", blob, 8)[0]


def record_loaded(model, inputs):
    """The public outputs of a model read back from a file or a pickle: its fitted numbers, and
    predictions (decision_function, predict_proba) on X_new and on X_new_nan."""
    out = _scores(model)
    out.update(_row_outputs(model, inputs["X_new"], "new"))
    out.update(_row_outputs(model, inputs["X_new_nan"], "new_nan"))
    return out


# ---- Partitioner -------------------------------------------------------------------------------------

# name -> (Partitioner parameters, whether y_reg is passed to fit).
PARTITIONER_CASES = {
    "auto-sized": ({}, False),
    "manual": ({"n_partitions": 12, "min_samples_leaf": 10, "auto_tune": False, "random_state": 7, "n_threads": 1},
               False),
    "y-blend": ({"n_partitions": 10, "min_samples_leaf": 12, "auto_tune": False, "y_weight": 0.6,
                 "random_state": 11}, True),
    "robust-abs-deviation-sign-target": ({"target_mode": "sign_disagreement", "whitening_mode": "robust",
                                          "split_criterion": "absolute_error",
                                          "n_partitions": 10, "min_samples_leaf": 10, "auto_tune": False,
                                          "n_bins": 16, "random_state": 3}, False),
    "sum-target-shallow": ({"target_mode": "sum", "whitening_mode": "robust", "n_bins": 8, "max_depth": 3,
                            "n_partitions": 20, "min_samples_leaf": 8, "auto_tune": False, "random_state": 5}, False),
}

REDUCTION_METHODS = ("centroid_fps", "medoid_fps", "variance", "stratified")

# key -> reduce_indices keyword arguments; reduce() with the same arguments must return X[indices].
REDUCE_CALLS = {
    **{f"reduce_{m}_{w}": {"n": 60, "method": m, "variance_weighted": vw}
       for m in REDUCTION_METHODS for w, vw in (("plain", False), ("variance_weighted", True))},
    "reduce_ratio": {"ratio": 0.3, "method": "stratified"},
    "reduce_partition_limit": {"n": 50, "method": "medoid_fps", "partition_limit": 2},
    "reduce_defaults": {},
}

N_EXPAND = 80


def fit_partitioner(params, with_y, inputs):
    part = Partitioner(**params)
    return part.fit(inputs["X_train"], inputs["y_reg"]) if with_y else part.fit(inputs["X_train"])


def record_partitioner(part, inputs):
    """Every output of a fitted Partitioner, as a dict of arrays. ``reduce`` and ``augment`` are not
    recorded: they are the training rows of ``reduce_indices`` and the training matrix above
    ``expand``, which the test checks."""
    X_new = inputs["X_new"]
    infos = part.get_partitions()
    out = {
        "partition_ids": part.partition_ids_,
        "n_partitions": np.int64(part.n_partitions_),
        "unique_partitions": part.unique_partitions(),
        "apply_new": part.apply(X_new),
        "to_z_new": part.to_z(X_new),
        "novelty_new": part.compute_novelty(X_new),
        "info_id": np.asarray([p.id for p in infos], dtype=np.int64),
        "info_size": np.asarray([p.size for p in infos], dtype=np.int64),
        "info_mean_abs_z": np.asarray([p.mean_abs_z for p in infos], dtype=np.float64),
        "info_norm_variance": np.asarray([p.norm_variance for p in infos], dtype=np.float64),
        "tree_feature_importances": np.asarray(part._quarn.feature_importances, dtype=np.float64),
        "n_leaves": np.int64(part._quarn.n_leaves),
        "recommend_params": np.asarray(Partitioner.recommend_params(inputs["X_train"]), dtype=np.int64),
    }
    for key, kwargs in REDUCE_CALLS.items():
        out[key] = part.reduce_indices(**kwargs)
    for w, vw in (("plain", False), ("variance_weighted", True)):
        out[f"expand_{w}"] = part.expand(N_EXPAND, variance_weighted=vw)
    return out


# ---- Model file ------------------------------------------------------------------------------------------

MODEL_FILE_ROWS = 200
MODEL_FILE_PARAMS = {"n_rounds": 3, "quarn_n_partitions": 6, "quarn_min_samples_leaf": 15, "quarn_inner_rounds": 2,
                     "use_coop_weights": True, "use_t_feature": True}


def fit_model_file_estimator(inputs):
    rows = slice(0, MODEL_FILE_ROWS)
    return package_estimator(TessalRegressor, MODEL_FILE_PARAMS).fit(inputs["X_train"][rows], inputs["y_reg"][rows])


def model_file_bytes(model, directory):
    """The bytes TessalRegressor.save writes for ``model``."""
    path = os.path.join(directory, "model.tsl")
    model.save(path)
    with open(path, "rb") as f:
        return f.read()


# ---- Writing the fixture ----------------------------------------------------------------------------------


def record_all():
    """Every array of the fixture, keyed "<group>/<case>/<output>" ("input/<name>" for the inputs)."""
    inputs = make_inputs()
    inputs.update(make_derived_inputs(inputs))
    arrays = {f"input/{k}": v for k, v in inputs.items()}
    for name, (kind, fields) in ENGINE_CASES.items():
        est = fit_engine(kind, fields, inputs)
        arrays.update({f"engine/{name}/{k}": v for k, v in record_engine(est, fields, inputs).items()})
    for name, (cls, params, labels) in PACKAGE_CASES.items():
        model = fit_package(cls, params, labels, inputs)
        arrays.update({f"package/{name}/{k}": v for k, v in record_package(model, inputs).items()})
    for name, (params, with_y) in PARTITIONER_CASES.items():
        part = fit_partitioner(params, with_y, inputs)
        arrays.update({f"partitioner/{name}/{k}": v for k, v in record_partitioner(part, inputs).items()})
    model = fit_model_file_estimator(inputs)
    with tempfile.TemporaryDirectory() as tmp:
        blob = model_file_bytes(model, tmp)
    arrays["model_file/bytes"] = np.frombuffer(blob, dtype=np.uint8)
    arrays["model_file/format_version"] = np.int64(_tessal_ext.peek_version(blob))
    arrays["model_file/pred_new"] = model.predict(inputs["X_new"])
    for name, case in ESTIMATOR_CASES.items():
        model = case.fit(inputs)
        arrays.update({f"estimator/{name}/{k}": v for k, v in record_estimator(model, case, inputs).items()})
    for name, (case, version) in SAVED_MODELS.items():
        model = case.fit(inputs)
        with tempfile.TemporaryDirectory() as tmp:
            blob = model_file_bytes(model, tmp)
        # Groups recorded by earlier builds keep their bytes (merge_with_recorded); this build writes
        # the current version.
        if version == _tessal_ext.FORMAT_VERSION:
            assert format_version(blob) == version, f"{name}: format version {format_version(blob)}, not {version}"
        arrays[f"saved/{name}/bytes"] = np.frombuffer(blob, dtype=np.uint8)
        arrays[f"saved/{name}/format_version"] = np.int64(version)
        arrays.update({f"saved/{name}/{k}": v for k, v in record_loaded(model, inputs).items()})
    for name, case in PICKLED_MODELS.items():
        model = case.fit(inputs)
        arrays[f"pickled/{name}/bytes"] = np.frombuffer(pickle.dumps(model), dtype=np.uint8)
        arrays.update({f"pickled/{name}/{k}": v for k, v in record_loaded(model, inputs).items()})
    return arrays


def written_group(key):
    """The group of ``key`` when it belongs to a written file ("model_file", "saved/NAME",
    "pickled/NAME": the bytes and the outputs recorded with them), else None."""
    parts = key.split("/")
    if parts[0] == "model_file":
        return parts[0]
    return "/".join(parts[:2]) if parts[0] in ("saved", "pickled") else None


def _same_array(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def merge_with_recorded(arrays, recorded, replace=False):
    """The arrays to write, given the freshly recorded ``arrays`` and those of the existing fixture.

    A written file stays as first recorded, with its outputs: it stands for what the build of its
    recording wrote, which later builds must keep reading (they write other bytes: parameters
    added since, a newer format). Every other array already recorded must come out with the same
    dtype, shape and bytes; unless ``replace``, a difference is refused (SystemExit naming them).
    """
    kept = {written_group(key) for key in recorded} - {None}
    merged = {key: value for key, value in arrays.items() if written_group(key) not in kept}
    merged.update({key: value for key, value in recorded.items() if written_group(key) in kept})
    changed = sorted(key for key, value in recorded.items()
                     if key not in merged or not _same_array(merged[key], value))
    if changed and not replace:
        raise SystemExit(f"{len(changed)} recorded arrays would change or go (pass --replace to allow it): "
                         + ", ".join(changed[:20]))
    return merged


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replace", action="store_true",
                        help="let arrays already in the fixture change (written files are kept regardless)")
    args = parser.parse_args()
    arrays = record_all()
    recorded = {}
    if FIXTURE_PATH.exists():
        with np.load(FIXTURE_PATH, allow_pickle=False) as data:
            recorded = {key: data[key] for key in data.files}
    arrays = merge_with_recorded(arrays, recorded, replace=args.replace)
    np.savez_compressed(FIXTURE_PATH, **arrays)
    added = len(set(arrays) - set(recorded))
    print(f"{FIXTURE_PATH}: {len(arrays)} arrays ({added} added), {FIXTURE_PATH.stat().st_size} bytes "
          f"(tessal {tessal.__version__}, numpy {np.__version__})", file=sys.stderr)


if __name__ == "__main__":
    main()
