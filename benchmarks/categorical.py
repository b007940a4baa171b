"""Tables with category columns: tessal on its native category columns against tessal on a hand
encoding and against the peers on their own native support, every library at its defaults.

    python benchmarks/categorical.py [--only TABLES] [--models LABELS] [--seeds 0,1,2]
    python benchmarks/categorical.py --cost [--rounds 10,60]    # round cost, the 5,000-level table
    python benchmarks/categorical.py --report-only              # the Markdown again from the JSON
    python benchmarks/categorical.py --tessal-path DIR ...      # the tessal installed in DIR

The tables (``datasets.CATEGORICAL``) hold pandas ``category`` columns of 2 to 9,066 levels. Each
(table, seed) is one 75/25 split drawn with that seed (stratified for classes), the seed also being
every model's ``random_state``; 2 threads for every library (OpenMP and BLAS variables, ``n_jobs``,
``thread_count``). The models, each given the table the way its library takes it:

* tessal native: ``TessalRegressor()`` / ``TessalClassifier()`` on the frame (its
  ``categorical_features="from_dtype"`` finds the category columns); left out by builds without it;
* tessal hand-encoded: the encoding a user writes without native support: one indicator per
  level for a column of up to 16 levels (a missing value sets none), the level's ordinal code
  (NaN when missing) beyond;
* HistGradientBoosting with ``categorical_features="from_dtype"``; it refuses a category column
  of more than 255 levels, so such a column is passed as its ordinal code (a number);
* LightGBM on the frame (pandas ``category`` columns are its categorical features);
* XGBoost with ``enable_categorical=True`` and ``tree_method="hist"``;
* CatBoost with ``cat_features`` (the category columns as text, a missing value as its own text);
* the global linear model: one indicator per level of every category column (levels unseen in
  training set none), the numeric columns imputed by their mean and standardised, then ``Ridge``
  or ``LogisticRegression``;
* the local-model study, tessal native with (b) indicator columns of each category column's four
  most frequent training levels as extra numeric columns, (c) each category column's out-of-fold
  smoothed target mean as an extra numeric column (one per class for more than two classes), (d)
  the hand encoding's indicators in place of the columns of up to 16 levels, the larger columns
  native: how much of a difference comes from the small columns leaving the local models; (e) (d)
  with the out-of-fold target mean of each larger column as well.

Metrics on the test rows: RMSE (regression), ROC AUC and log loss (two classes), log loss (more).
The gap to the best peer is relative for RMSE and log loss (positive: tessal behind) and a
difference for AUC. All fits of a table run one after the other in this process, so that the
machine's load hits every library alike; every fit records the share of the machine's CPUs other
processes used meanwhile ("others' CPU"). Every fit is written to the JSON as it ends, and a second
run fits only what is missing.

``--cost``: (1) milliseconds per round of tessal native against tessal hand-encoded at equal
rounds (fits of R and r rounds without early stopping, (T_R - T_r) / (R - r), the minimum of two
fits each, native and hand-encoded in turns); (2) a synthetic table of 100,000 rows with a
5,000-level column: fit time and memory above the data (VmHWM after the data is loaded, as
``footprint.py`` measures it), each fit in a process of its own, tessal native, tessal
hand-encoded and LightGBM.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import resource
import subprocess
import sys
import time

THREADS = 2
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = str(THREADS)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import worker  # noqa: E402

RESULTS = os.path.join(HERE, "results")
ONE_HOT_MAX_LEVELS = 16  # the hand encoding: indicators up to this many levels, ordinal codes beyond
HIST_GB_MAX_LEVELS = 255  # HistGradientBoosting refuses category columns with more levels
TOP_LEVELS = 4  # variant (b): indicators of this many most frequent levels per category column
TARGET_MEAN_FOLDS = 5  # variant (c): folds of the out-of-fold target mean
TARGET_MEAN_PRIOR_ROWS = 10  # variant (c): rows' worth of the overall mean that smooth a level's mean
MISSING_TEXT = "<missing>"


# ------------------------------------------------------------------------------------------ encodings
def category_columns(X):
    return [c for c in X.columns if isinstance(X[c].dtype, pd.CategoricalDtype)]


def small_as_indicators(X):
    """The frame with every category column of up to 16 levels replaced by one indicator column per
    level (none set when missing); the larger category columns stay as they are."""
    parts = []
    for col in X.columns:
        s = X[col]
        if isinstance(s.dtype, pd.CategoricalDtype) and len(s.cat.categories) <= ONE_HOT_MAX_LEVELS:
            codes = s.cat.codes.to_numpy()
            parts.append(pd.DataFrame({f"{col}={level}": (codes == i).astype(float)
                                       for i, level in enumerate(s.cat.categories)}, index=X.index))
        else:
            parts.append(s.to_frame())
    return pd.concat(parts, axis=1)


def hand_encoded(X):
    """Float matrix: numeric columns as they are; a category column of up to 16 levels as one
    indicator per level (none set when missing), a larger one as its ordinal code (NaN missing)."""
    X = small_as_indicators(X)
    for col in category_columns(X):
        codes = X[col].cat.codes.to_numpy().astype(float)
        X[col] = np.where(codes < 0, np.nan, codes)
    return X.to_numpy(dtype=float)


def as_text(X):
    """The frame with every category column as text, a missing value as its own text (CatBoost's
    and the one-hot encoder's input)."""
    X = X.copy()
    for col in category_columns(X):
        X[col] = X[col].astype(str).where(X[col].notna(), MISSING_TEXT).astype(object)
    return X


def for_hist_gb(X):
    """The frame with every category column of more than 255 levels as its ordinal code."""
    X = X.copy()
    for col in category_columns(X):
        if len(X[col].cat.categories) > HIST_GB_MAX_LEVELS:
            codes = X[col].cat.codes.to_numpy().astype(float)
            X[col] = np.where(codes < 0, np.nan, codes)
    return X


def with_top_levels(Xtr, Xte):
    """Variant (b): both frames plus indicator columns of the four most frequent training levels of
    each category column."""
    Xtr, Xte = Xtr.copy(), Xte.copy()
    for col in category_columns(Xtr):
        counts = Xtr[col].value_counts(sort=False)
        top = sorted(counts.index, key=lambda v: (-counts[v], str(v)))[:TOP_LEVELS]
        for i, level in enumerate(top):
            Xtr[f"{col}=top{i}"] = (Xtr[col] == level).to_numpy(dtype=float)
            Xte[f"{col}=top{i}"] = (Xte[col] == level).to_numpy(dtype=float)
    return Xtr, Xte


def smoothed_means(fit_keys, fit_targets, apply_keys):
    """Per key of ``apply_keys``: (sum of the targets of its level + m * overall mean) / (count + m)
    over the fit rows, m = 10 rows; a level not seen there takes the overall mean."""
    m = TARGET_MEAN_PRIOR_ROWS
    prior = fit_targets.mean(axis=0)
    frame = pd.DataFrame(fit_targets, index=pd.Index(fit_keys))
    sums, counts = frame.groupby(level=0).sum(), frame.groupby(level=0).size()
    table = pd.DataFrame((sums.to_numpy() + m * prior) / (counts.to_numpy()[:, None] + m), index=sums.index)
    out = table.reindex(pd.Index(apply_keys)).to_numpy()
    return np.where(np.isnan(out), prior, out)


def _keys(s):
    return s.astype(object).where(s.notna(), MISSING_TEXT).to_numpy()


def with_target_means(Xtr, Xte, y, task, seed):
    """Variant (c): both frames plus each category column's smoothed target mean, out of fold on
    the training rows (5 folds), from every training row for the test rows. Classes: the mean of
    each class's indicator (one column for two classes, one per class beyond)."""
    if task == "regression":
        targets = y[:, None].astype(float)
    else:
        k = int(y.max()) + 1
        targets = (y[:, None] == np.arange(k)[None, :]).astype(float)
        targets = targets[:, 1:] if k == 2 else targets
    folds = np.random.default_rng(seed).integers(0, TARGET_MEAN_FOLDS, len(Xtr))
    Xtr, Xte = Xtr.copy(), Xte.copy()
    for col in category_columns(Xtr):
        keys_tr, keys_te = _keys(Xtr[col]), _keys(Xte[col])
        oof = np.empty(targets.shape)
        for f in range(TARGET_MEAN_FOLDS):
            oof[folds == f] = smoothed_means(keys_tr[folds != f], targets[folds != f], keys_tr[folds == f])
        test = smoothed_means(keys_tr, targets, keys_te)
        for j in range(targets.shape[1]):
            Xtr[f"{col}:mean{j}"], Xte[f"{col}:mean{j}"] = oof[:, j], test[:, j]
    return Xtr, Xte


# --------------------------------------------------------------------------------------------- models
def _tessal(task, seed, **params):
    import tessal

    cls = tessal.TessalRegressor if task == "regression" else tessal.TessalClassifier
    return cls(n_jobs=THREADS, random_state=seed, **params)


def tessal_native_available():
    import tessal

    return "categorical_features" in tessal.TessalRegressor().get_params()


def _hist_gb(task, seed):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls = HistGradientBoostingRegressor if task == "regression" else HistGradientBoostingClassifier
    return cls(categorical_features="from_dtype", random_state=seed)


def _lightgbm(task, seed):
    import lightgbm as lgb

    cls = lgb.LGBMRegressor if task == "regression" else lgb.LGBMClassifier
    return cls(n_jobs=THREADS, random_state=seed, verbose=-1)


def _xgboost(task, seed):
    import xgboost as xgb

    cls = xgb.XGBRegressor if task == "regression" else xgb.XGBClassifier
    return cls(tree_method="hist", enable_categorical=True, n_jobs=THREADS, random_state=seed)


def _catboost(task, seed, cat_features):
    import catboost

    cls = catboost.CatBoostRegressor if task == "regression" else catboost.CatBoostClassifier
    return cls(cat_features=cat_features, thread_count=THREADS, random_seed=seed, verbose=0,
               allow_writing_files=False)


def _linear(task, seed, cat_features, numeric):
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    columns = ColumnTransformer([
        ("levels", OneHotEncoder(handle_unknown="ignore"), cat_features),
        ("numbers", make_pipeline(SimpleImputer(strategy="mean"), StandardScaler()), numeric),
    ])
    est = Ridge(alpha=1.0) if task == "regression" else LogisticRegression(max_iter=1000, random_state=seed)
    return make_pipeline(columns, est)


def line_up(task, seed, Xtr, Xte, y_train):
    """(label, build, X_train, X_test) of every model: the tables as each library takes them."""
    cats = category_columns(Xtr)
    numeric = [c for c in Xtr.columns if c not in cats]
    hand_tr, hand_te = hand_encoded(Xtr), hand_encoded(Xte)
    text_tr, text_te = as_text(Xtr), as_text(Xte)
    out = [
        ("tessal native", lambda: _tessal(task, seed), Xtr, Xte),
        ("tessal hand-encoded", lambda: _tessal(task, seed), hand_tr, hand_te),
        ("sklearn HistGB", lambda: _hist_gb(task, seed), for_hist_gb(Xtr), for_hist_gb(Xte)),
        ("lightgbm", lambda: _lightgbm(task, seed), Xtr, Xte),
        ("xgboost", lambda: _xgboost(task, seed), Xtr, Xte),
        ("catboost", lambda: _catboost(task, seed, cats), text_tr, text_te),
        ("global linear", lambda: _linear(task, seed, cats, numeric), text_tr, text_te),
    ]
    top_tr, top_te = with_top_levels(Xtr, Xte)
    out.append(("tessal native +top levels", lambda: _tessal(task, seed), top_tr, top_te))
    mean_tr, mean_te = with_target_means(Xtr, Xte, y_train, task, seed)
    out.append(("tessal native +target mean", lambda: _tessal(task, seed), mean_tr, mean_te))
    small_tr, small_te = small_as_indicators(Xtr), small_as_indicators(Xte)
    out.append(("tessal native beyond 16 levels", lambda: _tessal(task, seed), small_tr, small_te))
    both_tr, both_te = with_target_means(small_tr, small_te, y_train, task, seed)
    out.append(("tessal native beyond 16 levels +target mean", lambda: _tessal(task, seed), both_tr, both_te))
    return out


NATIVE = ("tessal native", "tessal native +top levels", "tessal native +target mean", "tessal native beyond 16 levels",
          "tessal native beyond 16 levels +target mean")
PEERS = ("sklearn HistGB", "lightgbm", "xgboost", "catboost", "global linear")
LABELS = ("tessal native", "tessal hand-encoded") + PEERS + NATIVE[1:]


# ------------------------------------------------------------------------------------------ measuring
def cpu_clock():
    """(CPU seconds the whole machine was busy, CPU seconds of this process)."""
    with open("/proc/stat") as fh:
        user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, fh.readline().split()[1:9])
    me = resource.getrusage(resource.RUSAGE_SELF)
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK"), me.ru_utime + me.ru_stime


def timed_fit(build, X, y):
    """The fitted model, its wall seconds, CPU seconds and the share of the machine's CPUs that
    other processes used meanwhile."""
    model = build()
    busy0, mine0 = cpu_clock()
    t0 = time.perf_counter()
    model.fit(X, y)
    wall = time.perf_counter() - t0
    busy1, mine1 = cpu_clock()
    others = max(0.0, (busy1 - busy0) - (mine1 - mine0)) / (wall * os.cpu_count())
    return model, wall, mine1 - mine0, others


def measure(task, build, Xtr, Xte, y_train, y_test):
    model, wall, cpu, others = timed_fit(build, Xtr, y_train)
    out = model.predict(Xte) if task == "regression" else model.predict_proba(Xte)
    rec = {"fit_s": wall, "cpu_s": cpu, "others_cpu": others, **worker.metrics(task, y_test, out)}
    rounds = getattr(model, "n_iter_", None) or getattr(model, "n_estimators_", None)
    if rounds is not None:
        rec["rounds"] = int(np.max(rounds))
    return rec


def key(rec):
    return (rec["table"], rec["seed"], rec["model"])


def load(path):
    if os.path.exists(path):
        with open(path) as fh:
            return json.load(fh)
    return {"meta": {}, "records": []}


def save(result, path):
    with open(path + ".tmp", "w") as fh:
        json.dump(result, fh, indent=1)
    os.replace(path + ".tmp", path)


def run_tables(args, result, json_path):
    done = {key(r) for r in result["records"] if "error" not in r}
    result["records"] = [r for r in result["records"] if "error" not in r]
    native = tessal_native_available()
    for name in args.only:
        table = datasets.CATEGORICAL[name]
        y_dtype = float if table.task == "regression" else int
        for seed in args.seeds:
            wanted = [m for m in args.models if (name, seed, m) not in done and (native or m not in NATIVE)]
            if not wanted:
                continue
            Xtr, Xte, ytr, yte = datasets.categorical_split(name, seed)
            ytr, yte = ytr.astype(y_dtype), yte.astype(y_dtype)
            for label, build, A, B in line_up(table.task, seed, Xtr, Xte, ytr):
                if label not in wanted:
                    continue
                rec = {"table": name, "seed": seed, "model": label, "task": table.task, "n_train": len(ytr)}
                try:
                    rec.update(measure(table.task, build, A, B, ytr, yte))
                except Exception as exc:  # noqa: BLE001  (a failed fit is a result too)
                    rec["error"] = f"{type(exc).__name__}: {(str(exc).splitlines() or [''])[0]}"
                result["records"].append(rec)
                save(result, json_path)
                score = rec.get("rmse", rec.get("log_loss"))
                print(f"{name} seed {seed} {label}: {rec.get('error') or f'{score:.5g}'}  "
                      f"fit {rec.get('fit_s', 0):.2f}s  others' CPU {rec.get('others_cpu', 0):.0%}", flush=True)


# --------------------------------------------------------------------------------------------- report
def metrics_of(task, n_classes):
    if task == "regression":
        return ["rmse"]
    return ["auc", "log_loss"] if n_classes == 2 else ["log_loss"]


def behind(metric, value, best):
    """How far ``value`` is behind ``best``: relative for errors, a difference for AUC (> 0: behind)."""
    return best - value if metric == "auc" else (value - best) / best


def better(metric):
    return max if metric == "auc" else min


def means(records):
    """{(table, model): {field: mean over the seeds}} of the fits without errors."""
    groups = {}
    for r in records:
        if "error" not in r:
            groups.setdefault((r["table"], r["model"]), []).append(r)
    out = {}
    for k, rs in groups.items():
        fields = {f for r in rs for f in r if isinstance(r[f], (int, float)) and not isinstance(r[f], bool)}
        out[k] = {f: float(np.mean([r[f] for r in rs if f in r])) for f in fields}
        out[k]["seeds"] = len(rs)
    return out


def _fmt(metric, v):
    if v is None:
        return "-"
    return f"{v:.4f}" if metric == "auc" else f"{v:.4g}"


def _gap(metric, v):
    return "-" if v is None else (f"{v:+.4f}" if metric == "auc" else f"{v:+.1%}")


def _md(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return "\n".join(lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])


def accuracy_rows(result, avg):
    rows = []
    for name in result["meta"].get("tables", list(datasets.CATEGORICAL)):
        table = datasets.CATEGORICAL[name]
        present = [m for m in LABELS if (name, m) in avg]
        if not present:
            continue
        n_classes = result["meta"].get("classes", {}).get(name, 0)
        for metric in metrics_of(table.task, n_classes):
            val = {m: avg[(name, m)].get(metric) for m in present}
            peers = {m: v for m, v in val.items() if m in PEERS and v is not None}
            best = better(metric)(peers, key=peers.get) if peers else None
            gap = lambda m: None if best is None or val.get(m) is None else behind(metric, val[m], peers[best])  # noqa: E731
            rows.append([name + (" (untuned)" if table.untuned else ""), table.levels, metric.replace("_", " "),
                         *[_fmt(metric, val.get(m)) for m in ("tessal native", "tessal hand-encoded") + PEERS],
                         best or "-", _gap(metric, gap("tessal native")), _gap(metric, gap("tessal hand-encoded"))])
    return rows


def time_rows(result, avg):
    rows = []
    for name in result["meta"].get("tables", list(datasets.CATEGORICAL)):
        fit = {m: avg[(name, m)]["fit_s"] for m in LABELS if (name, m) in avg}
        if not fit:
            continue
        ratio = lambda a, b: f"{fit[a] / fit[b]:.2f}" if a in fit and b in fit else "-"  # noqa: E731
        others = max(avg[(name, m)].get("others_cpu", 0) for m in fit)
        rows.append([name, *[f"{fit[m]:.2f}" if m in fit else "-" for m in ("tessal native", "tessal hand-encoded") + PEERS],
                     ratio("tessal native", "tessal hand-encoded"), ratio("tessal native", "lightgbm"),
                     ratio("tessal native", "catboost"), f"{others:.0%}"])
    return rows


def study_rows(result, avg):
    rows = []
    for name in result["meta"].get("tables", list(datasets.CATEGORICAL)):
        table = datasets.CATEGORICAL[name]
        if not all((name, m) in avg for m in NATIVE):
            continue
        n_classes = result["meta"].get("classes", {}).get(name, 0)
        for metric in metrics_of(table.task, n_classes):
            val = {m: avg[(name, m)][metric] for m in NATIVE}
            win = better(metric)(val, key=val.get)
            rows.append([name + (" (untuned)" if table.untuned else ""), metric.replace("_", " "),
                         *[_fmt(metric, val[m]) for m in NATIVE],
                         *[_gap(metric, behind(metric, val[m], val[NATIVE[0]])) for m in NATIVE[1:]],
                         "(" + "abcde"[NATIVE.index(win)] + ")"])
    return rows


# ----------------------------------------------------------------------------------------------- cost
COST_TABLES = ["nyc_flights", "hotel_rates", "gss_wages", "movielens", "loans_grade"]
SYNTHETIC_ROWS, SYNTHETIC_TEST_ROWS, SYNTHETIC_LEVELS = 100_000, 25_000, 5_000
# The engine's coding keeps this many of a column's most frequent levels, each seen in at least this
# many training rows, with codes of their own and pools the rest: the test error is split by it.
ENGINE_KEPT_LEVELS, ENGINE_MIN_LEVEL_ROWS = 254, 10


def round_cost(rounds, repeats=2):
    """ms per round of tessal native and hand-encoded on each cost table, at equal rounds."""
    out = []
    for name in COST_TABLES:
        task = datasets.CATEGORICAL[name].task
        Xtr, _, ytr, _ = datasets.categorical_split(name)
        ytr = ytr if task == "regression" else ytr.astype(int)
        forms = {"native": Xtr, "hand-encoded": hand_encoded(Xtr)}
        best, others = {}, []
        for _ in range(repeats):
            for form, X in forms.items():
                for r in rounds:
                    build = lambda: _tessal(task, 0, n_rounds=r, early_stopping=False)  # noqa: E731
                    _, wall, _, busy = timed_fit(build, X, ytr)
                    best[(form, r)] = min(best.get((form, r), np.inf), wall)
                    others.append(busy)
        ms = {f: 1000 * (best[(f, rounds[1])] - best[(f, rounds[0])]) / (rounds[1] - rounds[0]) for f in forms}
        rec = {"table": name, "n_train": len(ytr), "rounds": list(rounds), "ms_per_round": ms,
               "fit_s": {f"{f} {r}": best[(f, r)] for f, r in best}, "others_cpu": max(others)}
        print(f"round cost {name}: native {ms['native']:.1f} ms, hand-encoded {ms['hand-encoded']:.1f} ms, "
              f"ratio {ms['native'] / ms['hand-encoded']:.2f}, others' CPU {max(others):.0%}", flush=True)
        out.append(rec)
    return out


def synthetic(seed=0):
    """100,000 training rows (and 25,000 test rows) of five numeric columns and one column of 5,000
    levels drawn with frequencies ~ 1 / (rank + 10): a few thousand rows for the commonest level,
    a handful for most. y = 2 sin(x0) + x1 + x2^2 / 2 + the level's effect (normal) + noise."""
    rng = np.random.default_rng(seed)
    n = SYNTHETIC_ROWS + SYNTHETIC_TEST_ROWS
    p = 1.0 / (np.arange(SYNTHETIC_LEVELS) + 10.0)
    level = rng.choice(SYNTHETIC_LEVELS, size=n, p=p / p.sum())
    effect = rng.normal(size=SYNTHETIC_LEVELS)
    num = rng.normal(size=(n, 5))
    y = 2 * np.sin(num[:, 0]) + num[:, 1] + 0.5 * num[:, 2] ** 2 + effect[level] + 0.5 * rng.normal(size=n)
    X = pd.DataFrame(num, columns=[f"x{i}" for i in range(5)])
    X["level"] = pd.Categorical(level, categories=np.arange(SYNTHETIC_LEVELS))
    return X[:SYNTHETIC_ROWS], X[SYNTHETIC_ROWS:].reset_index(drop=True), y[:SYNTHETIC_ROWS], y[SYNTHETIC_ROWS:]


SYNTHETIC_MODELS = {
    "tessal native": ("native", {}),
    "tessal hand-encoded": ("hand", {}),
    "tessal native 100 rounds": ("native", {"n_rounds": 100, "early_stopping": False}),
    "tessal hand-encoded 100 rounds": ("hand", {"n_rounds": 100, "early_stopping": False}),
    "lightgbm": ("lightgbm", {}),
}


def kept_levels(train_levels):
    """Test rows of the synthetic table whose level the engine codes on its own (among the 254 most
    frequent training levels and seen in at least 10 training rows)."""
    counts = train_levels.value_counts()
    top = counts.iloc[:ENGINE_KEPT_LEVELS]
    return synthetic()[1]["level"].isin(top.index[top.to_numpy() >= ENGINE_MIN_LEVEL_ROWS]).to_numpy()


def synthetic_worker(label):
    """One fit on the synthetic table in this fresh process: fit time and memory above the data."""
    form, params = SYNTHETIC_MODELS[label]
    build = (lambda: _lightgbm("regression", 0)) if form == "lightgbm" else (lambda: _tessal("regression", 0, **params))
    warm = synthetic(1)[1][:300]
    warm_X = hand_encoded(warm) if form == "hand" else warm
    build().fit(warm_X, np.arange(300, dtype=float))
    Xtr, Xte, ytr, yte = synthetic()
    if form == "hand":
        Xtr, Xte = hand_encoded(Xtr), hand_encoded(Xte)
    worker.settle()
    r1 = worker.rss_mb()
    worker.reset_peak()
    model, wall, cpu, others = timed_fit(build, Xtr, ytr)
    peak = worker.peak_rss_mb() - r1
    pred = model.predict(Xte)
    rec = {"model": label, "fit_s": wall, "cpu_s": cpu, "others_cpu": others, "fit_peak_above_data_mb": peak,
           "rss_with_data_mb": r1, **worker.metrics("regression", yte, pred)}
    kept = kept_levels(synthetic()[0]["level"])
    rec["kept_share"] = float(kept.mean())
    rec["rmse_kept"] = float(np.sqrt(np.mean((pred - yte)[kept] ** 2)))
    rec["rmse_pooled"] = float(np.sqrt(np.mean((pred - yte)[~kept] ** 2)))
    rounds = getattr(model, "n_iter_", None) or getattr(model, "n_estimators_", None)
    if rounds is not None:
        rec["rounds"] = int(np.max(rounds))
    print(json.dumps(rec))


def synthetic_cost(labels):
    out = []
    for label in labels:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--synthetic-worker", label],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            rec = {"model": label, "error": (proc.stderr.strip().splitlines() or ["?"])[-1]}
        else:
            rec = json.loads(proc.stdout.strip().splitlines()[-1])
        print(f"synthetic {label}: {rec.get('error') or f'fit {rec['fit_s']:.2f}s peak above data {rec['fit_peak_above_data_mb']:.0f} MB rmse {rec['rmse']:.4f}'}", flush=True)
        out.append(rec)
    return out


def cost_md(cost):
    parts = []
    if cost.get("rounds"):
        rows = [[r["table"], f"{r['n_train']:,}", f"{r['ms_per_round']['native']:.1f}",
                 f"{r['ms_per_round']['hand-encoded']:.1f}",
                 f"{r['ms_per_round']['native'] / r['ms_per_round']['hand-encoded']:.2f}", f"{r['others_cpu']:.0%}"]
                for r in cost["rounds"]]
        r0, r1 = cost["rounds"][0]["rounds"]
        parts.append(f"Milliseconds per round, fits of {r1} and {r0} rounds without early stopping (minimum of two "
                     "each):\n\n" + _md(["table", "training rows", "native ms", "hand-encoded ms",
                                         "native / hand-encoded", "others' CPU (max)"], rows))
    if cost.get("synthetic"):
        rows = [[r["model"], "error: " + r["error"], "", "", "", ""] if "error" in r else
                [r["model"], f"{r['fit_s']:.2f}", f"{r['fit_peak_above_data_mb']:.0f}", r.get("rounds", "-"),
                 f"{r['rmse']:.4f}", f"{r['rmse_kept']:.4f}", f"{r['rmse_pooled']:.4f}", f"{r['others_cpu']:.0%}"]
                for r in cost["synthetic"]]
        share = next((r["kept_share"] for r in cost["synthetic"] if "kept_share" in r), float("nan"))
        parts.append(f"Synthetic table: {SYNTHETIC_ROWS:,} training rows, five numeric columns and one of "
                     f"{SYNTHETIC_LEVELS:,} levels (each fit in a process of its own). The test RMSE also on the "
                     f"rows of levels the engine codes on their own ({share:.0%} of the test rows: among the "
                     f"{ENGINE_KEPT_LEVELS} most frequent, each in {ENGINE_MIN_LEVEL_ROWS} or more training rows) "
                     "and on the rows of the pooled levels; the noise alone gives 0.5:\n\n"
                     + _md(["model", "fit s", "peak above data MB", "rounds", "test RMSE", "RMSE kept levels",
                            "RMSE pooled levels", "others' CPU"], rows))
    return "\n\n".join(parts)


# ----------------------------------------------------------------------------------------------- main
NOTES_BEGIN, NOTES_END = "<!-- notes -->", "<!-- /notes -->"


def kept_notes(md_path):
    """The hand-written conclusion of the committed report, which a rerun keeps."""
    if not os.path.exists(md_path):
        return f"{NOTES_BEGIN}\n{NOTES_END}"
    text = open(md_path).read()
    if NOTES_BEGIN not in text or NOTES_END not in text:
        return f"{NOTES_BEGIN}\n{NOTES_END}"
    return text[text.index(NOTES_BEGIN):text.index(NOTES_END) + len(NOTES_END)]


def write_report(result, md_path):
    avg = means(result["records"])
    seeds = sorted({r["seed"] for r in result["records"]})
    peers = ["HistGB", "LightGBM", "XGBoost", "CatBoost", "global linear"]
    parts = [
        "# Tables with category columns", "",
        "Written by `benchmarks/categorical.py` (its head says how each library is given the table). "
        f"Seeds {', '.join(map(str, seeds))} (mean over them); 2 threads per library; every library at its defaults. "
        "The machine was shared with other work (compiles): the fit times are indicative, compare them within a "
        "row; \"others' CPU\" is the largest share of the CPUs other processes used during a fit of the row.", "",
        kept_notes(md_path), "",
        "## Accuracy", "",
        "Gap: tessal behind the best peer (relative for RMSE and log loss, a difference for AUC; negative: ahead).", "",
        _md(["table", "levels", "metric", "tessal native", "tessal hand-encoded", *peers, "best peer",
             "native gap", "hand-encoded gap"], accuracy_rows(result, avg)), "",
        "## Fit seconds", "",
        _md(["table", "tessal native", "tessal hand-encoded", *peers, "native / hand", "native / LightGBM",
             "native / CatBoost", "others' CPU"], time_rows(result, avg)), "",
        "## Category columns in the local models", "",
        "(a) category columns only in the partitions; (b) plus indicators of each category column's four most "
        "frequent training levels as numeric columns; (c) plus each category column's out-of-fold smoothed target "
        "mean (m = 10 rows of the overall mean) as numeric columns; (d) a column of up to 16 levels as one indicator "
        "per level in its place (numeric, so read by the local models too), the larger ones native; (e) (d) plus the "
        "target mean of each larger column. \"behind (a)\": relative for errors, a "
        "difference for AUC (negative: better than (a)).", "",
        _md(["table", "metric", "(a) partitions only", "(b) + top-4 indicators", "(c) + target mean",
             "(d) indicators up to 16 levels", "(e) (d) + target mean", "(b) behind (a)", "(c) behind (a)",
             "(d) behind (a)", "(e) behind (a)", "best"],
            study_rows(result, avg)), "",
    ]
    if result.get("cost"):
        parts += ["## Cost", "", cost_md(result["cost"]), ""]
    errors = [r for r in result["records"] if "error" in r]
    if errors:
        parts += ["## Failed fits", "", *[f"- {r['table']} seed {r['seed']} {r['model']}: {r['error']}" for r in errors], ""]
    with open(md_path, "w") as fh:
        fh.write("\n".join(parts))


def stamp(result, tables):
    import models
    import tessal

    result["meta"].update({
        "tessal_install": models.tessal_install(), "versions": models.versions(),
        "when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "threads": THREADS, "tessal": os.path.dirname(tessal.__file__), "load_average": os.getloadavg(),
        "tables": [t for t in datasets.CATEGORICAL if t in set(tables) | set(result["meta"].get("tables", []))],
    })
    classes = result["meta"].setdefault("classes", {})
    for name in tables:
        if datasets.CATEGORICAL[name].task == "classification":
            classes[name] = int(np.unique(datasets.CATEGORICAL[name].load()[1]).size)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", default=",".join(datasets.CATEGORICAL), help="tables, comma-separated")
    ap.add_argument("--models", default=",".join(LABELS), help="model labels, comma-separated")
    ap.add_argument("--seeds", default="0")
    ap.add_argument("--cost", action="store_true", help="the round cost and the 5,000-level table")
    ap.add_argument("--rounds", default="10,60", help="r,R of the round cost")
    ap.add_argument("--out", default=RESULTS)
    ap.add_argument("--report-only", action="store_true")
    ap.add_argument("--tessal-path", help="measure the tessal installed in this folder (install_tessal.py)")
    ap.add_argument("--synthetic-worker", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.tessal_path:
        import models

        models.use_tessal_path(args.tessal_path)
    if args.synthetic_worker:
        return synthetic_worker(args.synthetic_worker)
    args.only, args.models = args.only.split(","), args.models.split(",")
    args.seeds = [int(s) for s in args.seeds.split(",")]
    os.makedirs(args.out, exist_ok=True)
    json_path, md_path = os.path.join(args.out, "categorical.json"), os.path.join(args.out, "categorical.md")
    result = load(json_path)
    if not args.report_only:
        stamp(result, args.only if not args.cost else [])
        if args.cost:
            rounds = tuple(int(r) for r in args.rounds.split(","))
            result["cost"] = {"rounds": round_cost(rounds), "synthetic": synthetic_cost(list(SYNTHETIC_MODELS))}
        else:
            run_tables(args, result, json_path)
        save(result, json_path)
    write_report(result, md_path)
    print(f"wrote {md_path}")


if __name__ == "__main__":
    main()
