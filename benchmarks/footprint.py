"""Memory and prediction footprint: how much memory a fit needs beyond its data, how much the
fitted model keeps against its saved size, and how many rows per second it predicts.

    python benchmarks/footprint.py                  # quick: Friedman1 10k -> benchmarks/results/quick/footprint.*
    python benchmarks/footprint.py --full           # Friedman1 1M (750k training rows) at defaults, and the
                                                    # rounds curve 20/50/100 on Friedman1 100k (75k rows)
    python benchmarks/footprint.py --full --tessal-path DIR --out DIR2
    python benchmarks/footprint.py --full --curve-data friedman1_1M   # the rounds curve at 750k rows too
    python benchmarks/footprint.py --report-only --out DIR

Every (model, data set, rounds) case runs in a fresh process (``footprint.py --worker CASE``):

1. import the library and fit it once on 300 synthetic rows, so that lazily loaded code, thread
   pools and allocator arenas exist before anything is read; collect garbage and trim the
   allocator (``settle``); resident size R0;
2. load X, y of the training split; settle; resident size R1; restart the high-water mark;
3. fit; peak above the data = VmHWM - R1, also as a multiple of X's bytes (float64, C order);
4. release X and y; settle; model kept = resident size - R0 (everything the fitted model holds,
   plus allocator memory the fit left behind and could not return);
5. the model's pickle size (and tessal's own model file size); predict the test split repeatedly
   (rows per second from the median);
6. drop the model; settle; model freed = the drop in resident size. Then unpickle it again:
   model loaded = the rise (the model as rebuilt from its bytes, with no fit leftovers).

tracemalloc sees only Python's allocator, not the libraries' C/C++ memory; resident size does, at
page granularity (4 KiB), which is far below the sizes measured here.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pickle
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import models  # noqa: E402

MB = 2**20


class Plan:
    def __init__(self, data, curve_data, rounds):
        self.data, self.curve_data, self.rounds = data, curve_data, rounds


QUICK = Plan("friedman1_10k", "friedman1_10k", (20, 50))
# The rounds curve runs on 75k training rows, so that the engines whose models kept every training
# row's partition ids can be measured on it too: the engine of commit 4792949 keeps about 260 bytes
# per training row and round in the fitted model (and needs as much at the peak), so 750k rows at 50
# and 100 rounds would take about 10 and 20 GB there. Today's models keep nothing per training row;
# --curve-data friedman1_1M runs the curve at 750k rows.
FULL = Plan("friedman1_1M", "friedman1_100k", (20, 50, 100))
CURVE_MODELS = [m for m in models.PEERS if models.with_rounds(m[1], m[2], 1) is not None]


# ---------------------------------------------------------------------------------------------- worker
def warm_up(build, task, d):
    import numpy as np

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, d))
    y = X[:, 0] + 0.1 * rng.normal(size=300)
    if task != "regression":
        y = (y > 0).astype(float)
    model = build()
    model.fit(X, y)
    model.predict(X)


def saved_size(library, model):
    """Bytes of the library's own model file, for tessal (None for the others: their pickle is it)."""
    if library != "tessal":
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.tsl")
        model.save(path)
        return os.path.getsize(path)


def measure(case):
    import numpy as np

    import worker
    from worker import rss_mb, settle

    data = np.load(case["cache"])
    task, library = case["task"], case["library"]
    threads = models.case_threads(case)
    build = lambda: models.build(library, task, case["params"], threads, case["seed"])  # noqa: E731
    warm_up(build, task, case["n_features"])
    settle()
    r0 = rss_mb()

    X, y = data["X_train"], data["y_train"]
    x_mb = X.nbytes / MB
    settle()
    r1 = rss_mb()
    model = build()
    worker.reset_peak()
    t0 = time.perf_counter()
    model.fit(X, y)
    fit_s = time.perf_counter() - t0
    peak_above = worker.peak_rss_mb() - r1
    del X, y
    settle()
    kept = rss_mb() - r0

    blob = pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
    saved = saved_size(library, model)

    X_test, y_test = data["X_test"], data["y_test"]
    predict = worker.predictor(task, model)
    predict(X_test[:100])
    predict_s = []
    for _ in range(case["predict_repeats"]):
        t0 = time.perf_counter()
        out = predict(X_test)
        predict_s.append(time.perf_counter() - t0)
    scores = worker.metrics(task, y_test, out)
    n_test = len(X_test)
    del X_test, y_test, out, predict
    settle()
    before_drop = rss_mb()
    origin = worker.library_origin(library, model)
    del model
    settle()
    after_drop = rss_mb()
    again = pickle.loads(blob)
    settle()
    loaded = rss_mb() - after_drop
    del again

    return {
        "x_mb": x_mb, "rss_base_mb": r0, "rss_with_data_mb": r1, "fit_s": fit_s,
        "fit_peak_above_data_mb": peak_above, "fit_peak_x": peak_above / x_mb,
        "model_kept_mb": kept, "model_freed_mb": before_drop - after_drop, "model_loaded_mb": loaded,
        "pickle_mb": len(blob) / MB, "saved_mb": None if saved is None else saved / MB,
        "n_predict": n_test, "predict_s": statistics.median(predict_s), "predict_s_all": predict_s,
        "predict_rows_per_s": n_test / statistics.median(predict_s), "threads_given": threads,
        **scores, **origin,
    }


# ---------------------------------------------------------------------------------------------- driver
def cases_of(plan, only_models):
    """(group, data set, label, library, parameters, rounds) in running order."""
    keep = lambda label: not only_models or label in only_models  # noqa: E731
    out = [("defaults", plan.data, label, lib, params, None) for label, lib, params in models.PEERS if keep(label)]
    for rounds in plan.rounds:
        out += [("rounds", plan.curve_data, label, lib, models.with_rounds(lib, params, rounds), rounds)
                for label, lib, params in CURVE_MODELS if keep(label)]
    return out


def main(argv=None):
    import run

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="the full sizes (default: the quick ones)")
    ap.add_argument("--out", help="result folder (default benchmarks/results[/quick])")
    ap.add_argument("--threads", type=int, default=run.THREADS)
    ap.add_argument("--data", help="data set of the defaults table (default: friedman1_1M full, friedman1_10k quick)")
    ap.add_argument("--curve-data", help="data set of the rounds curve (default: friedman1_100k full, friedman1_10k quick)")
    ap.add_argument("--rounds", help="comma-separated rounds of the curve (default 20,50,100 full, 20,50 quick)")
    ap.add_argument("--no-curve", action="store_true", help="only the defaults table")
    ap.add_argument("--models", help="comma-separated model labels (as in models.PEERS) to run, e.g. 'tessal,lightgbm'")
    ap.add_argument("--predict-repeats", type=int, default=3)
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--report-only", action="store_true", help="only rewrite footprint.md from footprint.json")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    base = FULL if args.full else QUICK
    rounds = tuple(int(r) for r in args.rounds.split(",")) if args.rounds else base.rounds
    plan = Plan(args.data or base.data, args.curve_data or base.curve_data, () if args.no_curve else rounds)
    out_dir = args.out or os.path.join(HERE, "results" if args.full else os.path.join("results", "quick"))
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "footprint.json")
    if args.report_only:
        write_report(json.load(open(json_path)), out_dir)
        return 0

    source = run.choose_tessal(args)
    started = time.time()
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "threads": args.threads, "tessal_threads": args.tessal_threads or args.threads,
                       "plan": {"data": plan.data, "curve_data": plan.curve_data, "rounds": list(plan.rounds)},
                       "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], args.threads, args.predict_repeats, args.tessal_threads)
    try:
        todo = cases_of(plan, args.models.split(",") if args.models else None)
        def record(item):
            group, name, label, lib, params, rounds = item
            info = cases.info(name)
            case = {**cases.case(name, lib, params, 1), "n_features": info["n_features"]}
            return {"group": group, "dataset": name, "model": label, "library": lib, "params": params,
                    "rounds": rounds, "n_train": info["n_train"], "n_features": info["n_features"],
                    **run.run_case(case, ("footprint.py", "--worker"))}

        def describe(item, rec):
            shown = f"error: {rec['error']}" if "error" in rec else (
                f"fit {rec['fit_s']:.2f}s  peak above data {rec['fit_peak_above_data_mb']:.0f} MB "
                f"({rec['fit_peak_x']:.1f} x X)  model {rec['model_kept_mb']:.1f} MB kept / "
                f"{rec['pickle_mb']:.1f} MB pickled  predict {rec['predict_rows_per_s']:.3g} rows/s  "
                f"others' CPU {rec['others_cpu']:.0%}")
            return f"{item[1]:<16} {item[2]:<22} r{item[5] or '-':<4} {shown}"

        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    run.finish(result, started, json_path, write_report, out_dir, "footprint")
    return 0


# ---------------------------------------------------------------------------------------------- report
NOTES = """\
- One fresh process per case; every library gets the same thread count. "peak above data": the
  process's resident high-water mark during the fit minus its resident size with the training
  split loaded (the high-water mark is restarted just before the fit), also as a multiple of the
  bytes of X (float64). It includes each library's own input conversion (binning, copies).
- "model kept": resident size after the fit with the training data released, minus the size before
  the data was loaded: the fitted model plus allocator memory the fit could not give back.
  "model freed": what deleting the model gave back. "model loaded": what unpickling it again took.
  Garbage is collected and glibc's allocator trimmed before every reading.
- "pickle MB": `len(pickle.dumps(model))`; "saved MB": tessal's own model file (`save`).
- Predict: median of the repeats over the whole test split (the same rows for every model);
  regression `predict`, classification `predict_proba`.
- Rounds: tessal `n_rounds`, LightGBM and XGBoost `n_estimators`, HistGradientBoosting `max_iter`
  with early stopping off. The full set's curve runs on Friedman1 100k (75k training rows), not
  750k: tessal up to commit 4792949 keeps about 260 bytes per training row and round in the fitted
  model, which would be about 10 GB at 50 rounds and 20 GB at 100 (`--curve-data friedman1_1M`
  measures it there on a build that fits).
- "others' CPU": share of the machine's CPUs used by other processes during the case; small
  figures are only meaningful near 0 %.
"""


def _fmt(v, digits=3):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.{digits}g}" if abs(v) < 1000 else f"{v:,.0f}"
    return str(v)


def _table(rows, header):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    return "\n".join(out + ["| " + " | ".join(_fmt(c) for c in row) + " |" for row in rows])


def _row(r, *first):
    if "error" in r:
        return [*first, "error: " + r["error"][:80]]
    return [*first, r["fit_s"], r["fit_peak_above_data_mb"], f"{r['fit_peak_x']:.2f}", r["model_kept_mb"],
            r["model_freed_mb"], r["model_loaded_mb"], r["pickle_mb"], r["saved_mb"], r["predict_rows_per_s"],
            r.get("rmse", r.get("log_loss")), f"{r.get('others_cpu', 0):.0%}"]


HEADER = ["fit s", "peak above data MB", "x X bytes", "model kept MB", "model freed MB", "model loaded MB",
          "pickle MB", "saved MB", "predict rows/s", "RMSE / log-loss", "others' CPU"]


def write_report(result, out_dir):
    meta, recs = result["meta"], result["records"]
    src = meta["tessal_source"]
    info = meta["datasets"]
    lines = ["# Memory and prediction footprint", "",
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
             f"{meta['machine']['logical_cpus']} logical CPUs; threads for every library: {meta['threads']}. "
             f"tessal from `{src['imported_from']}` (commit {src['commit']}"
             + (", chosen with `--tessal-path`" if src.get("tessal_path") else "") + ").", ""]
    defaults = [r for r in recs if r["group"] == "defaults"]
    if defaults:
        d = defaults[0]
        n_test = info.get(d["dataset"], {}).get("n_test")
        lines += [f"## At defaults: {d['dataset']} ({d['n_train']:,} training rows x {d['n_features']}, "
                  f"X = {_fmt(d.get('x_mb'))} MB; predicting {n_test:,} test rows)", "",
                  _table([_row(r, r["model"]) for r in defaults], ["model", *HEADER]), ""]
    curve = [r for r in recs if r["group"] == "rounds"]
    if curve:
        c = curve[0]
        order = {m: i for i, m in enumerate(dict.fromkeys(r["model"] for r in curve))}
        lines += [f"## Against rounds: {c['dataset']} ({c['n_train']:,} training rows x {c['n_features']}, "
                  f"X = {_fmt(c.get('x_mb'))} MB)", "",
                  _table([_row(r, r["model"], r["rounds"]) for r in sorted(curve, key=lambda r: (order[r["model"]], r["rounds"]))],
                         ["model", "rounds", *HEADER]), ""]
    lines += ["## How it was measured", "", NOTES]
    with open(os.path.join(out_dir, "footprint.md"), "w") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        print(json.dumps(measure(json.loads(sys.argv[2]))))
    else:
        sys.exit(main())
