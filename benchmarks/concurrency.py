"""Two fits in two Python threads against the same two fits one after the other.

    python benchmarks/concurrency.py                # quick: Friedman1 10k, Hastie 12k -> benchmarks/results/quick/
    python benchmarks/concurrency.py --full         # Friedman1 100k (75k rows), Fertility (191k rows)
    python benchmarks/concurrency.py --full --tessal-path DIR --out DIR2
    python benchmarks/concurrency.py --threads 1    # each fit limited to one thread

One process per (model, data set) (``concurrency.py --worker CASE``). After a small warm-up fit it
alternates, ``repeats`` times each and in turns (sequential first on even repeats), two fresh
estimators fitted one after the other on the same arrays, and two fresh estimators fitted at once
from two ``threading.Thread``s started together. The ratio concurrent / sequential wall time is
1 when the fits cannot overlap (the interpreter lock held through the fit, or each fit already
using every core) and 0.5 when two single-threaded fits overlap perfectly on two free cores.
CPU / wall over the concurrent phase tells the two apart. All four models of a repeat must predict
the same on 2,000 test rows (the fits are deterministic): the largest difference is recorded, so a
fit that is not safe to run beside another shows here.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import models  # noqa: E402

QUICK = {"data": ["friedman1_10k", "hastie_12k"], "repeats": 3}
FULL = {"data": ["friedman1_100k", "fertility"], "repeats": 3}
MODELS = ["tessal", "sklearn HistGB", "lightgbm"]


# ---------------------------------------------------------------------------------------------- worker
def _timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w0, time.process_time() - c0


def measure(case):
    import numpy as np

    import footprint
    import worker

    data = np.load(case["cache"])
    X, y, X_check = data["X_train"], data["y_train"], data["X_test"][:2000]
    task, library = case["task"], case["library"]
    threads = models.case_threads(case)
    build = lambda: models.build(library, task, case["params"], threads, case["seed"])  # noqa: E731
    footprint.warm_up(build, task, X.shape[1])

    def sequential(pair):
        for m in pair:
            m.fit(X, y)

    def concurrent(pair):
        start = threading.Barrier(len(pair))
        errors = []

        def fit(m):
            start.wait()
            try:
                m.fit(X, y)
            except BaseException as exc:  # re-raised in the calling thread
                errors.append(exc)

        workers = [threading.Thread(target=fit, args=(m,)) for m in pair]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        if errors:
            raise errors[0]

    times = {"sequential": [], "concurrent": []}
    cpu = {"sequential": [], "concurrent": []}
    max_diff = 0.0
    for rep in range(case["repeats"]):
        order = ("sequential", "concurrent") if rep % 2 == 0 else ("concurrent", "sequential")
        fitted = []
        for phase in order:
            pair = [build(), build()]
            wall, cpu_s = _timed(lambda: (sequential if phase == "sequential" else concurrent)(pair))
            times[phase].append(wall)
            cpu[phase].append(cpu_s)
            fitted += pair
        preds = [worker.predictor(task, m)(X_check) for m in fitted]
        max_diff = max(max_diff, max(float(np.max(np.abs(p - preds[0]))) for p in preds))
        del fitted, preds

    seq, conc = statistics.median(times["sequential"]), statistics.median(times["concurrent"])
    return {
        "threads_given": threads, "repeats": case["repeats"],
        "one_fit_s": seq / 2, "sequential_s": seq, "concurrent_s": conc, "ratio": conc / seq,
        "ratio_per_repeat": [c / s for c, s in zip(times["concurrent"], times["sequential"])],
        "sequential_s_all": times["sequential"], "concurrent_s_all": times["concurrent"],
        "sequential_cpu_per_wall": sum(cpu["sequential"]) / sum(times["sequential"]),
        "concurrent_cpu_per_wall": sum(cpu["concurrent"]) / sum(times["concurrent"]),
        "max_prediction_difference": max_diff,
        **worker.library_origin(library, build()),
    }


# ---------------------------------------------------------------------------------------------- driver
def main(argv=None):
    import run

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="the full sizes (default: the quick ones)")
    ap.add_argument("--out", help="result folder (default benchmarks/results[/quick])")
    ap.add_argument("--threads", type=int, default=run.THREADS, help="threads of each fit (default %(default)s)")
    ap.add_argument("--data", help="comma-separated data sets (default: two, one per task)")
    ap.add_argument("--models", default=",".join(MODELS), help="comma-separated model labels (default %(default)s)")
    ap.add_argument("--repeats", type=int, help="sequential and concurrent pairs per case (default 3)")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--report-only", action="store_true", help="only rewrite concurrency.md from concurrency.json")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    plan = FULL if args.full else QUICK
    out_dir = args.out or os.path.join(HERE, "results" if args.full else os.path.join("results", "quick"))
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "concurrency.json")
    if args.report_only:
        write_report(json.load(open(json_path)), out_dir)
        return 0

    line_up = {label: (lib, params) for label, lib, params in models.PEERS}
    chosen = args.models.split(",")
    unknown = [m for m in chosen if m not in line_up]
    if unknown:
        raise SystemExit(f"unknown model labels {unknown}; known: {list(line_up)}")
    source = run.choose_tessal(args)
    started = time.time()
    repeats = args.repeats or plan["repeats"]
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "threads": args.threads, "tessal_threads": args.tessal_threads or args.threads,
                       "repeats": repeats, "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], args.threads, 1, args.tessal_threads)
    try:
        todo = [(name, label) for name in (args.data.split(",") if args.data else plan["data"]) for label in chosen]

        def record(item):
            name, label = item
            lib, params = line_up[label]
            info = cases.info(name)
            case = {**cases.case(name, lib, params, 1), "repeats": repeats}
            return {"dataset": name, "task": info["task"], "model": label, "library": lib, "n_train": info["n_train"],
                    **run.run_case(case, ("concurrency.py", "--worker"))}

        def describe(item, rec):
            shown = f"error: {rec['error']}" if "error" in rec else (
                f"one fit {rec['one_fit_s']:.2f}s  two in a row {rec['sequential_s']:.2f}s  two threads "
                f"{rec['concurrent_s']:.2f}s  ratio {rec['ratio']:.2f}  CPU/wall {rec['concurrent_cpu_per_wall']:.2f}  "
                f"max pred diff {rec['max_prediction_difference']:.1e}  others' CPU {rec['others_cpu']:.0%}")
            return f"{item[0]:<16} {item[1]:<16} {shown}"

        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    run.finish(result, started, json_path, write_report, out_dir, "concurrency")
    return 0


# ---------------------------------------------------------------------------------------------- report
def write_report(result, out_dir):
    meta, recs = result["meta"], result["records"]
    src = meta["tessal_source"]
    rows = []
    for r in recs:
        if "error" in r:
            rows.append(f"| {r['dataset']} | {r['model']} | error: {r['error'][:80]} | | | | | | |")
            continue
        rows.append(f"| {r['dataset']} ({r['n_train']:,} rows) | {r['model']} | {r['one_fit_s']:.3g} | "
                    f"{r['sequential_s']:.3g} | {r['concurrent_s']:.3g} | **{r['ratio']:.2f}** | "
                    f"{r['sequential_cpu_per_wall']:.2f} / {r['concurrent_cpu_per_wall']:.2f} | "
                    f"{r['max_prediction_difference']:.1e} | {r.get('others_cpu', 0):.0%} |")
    lines = [
        "# Two fits in two threads against two fits in a row", "",
        f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
        f"{meta['machine']['logical_cpus']} logical CPUs; threads of each fit: {meta['threads']}; medians of "
        f"{meta['repeats']} repeats. tessal from `{src['imported_from']}` (commit {src['commit']}"
        + (", chosen with `--tessal-path`" if src.get("tessal_path") else "") + ").", "",
        "| data set | model | one fit s | two in a row s | two threads s | ratio | CPU/wall in a row / threads "
        "| max prediction difference | others' CPU |",
        "|---|---|---|---|---|---|---|---|---|",
        *rows, "",
        "Ratio: two threads / two in a row (1: no overlap; 0.5: perfect overlap of single-threaded fits on two "
        "cores; above 1: the fits slow each other down). CPU/wall: process CPU seconds per wall second in each "
        "phase. Max prediction difference: between the four models of each repeat on 2,000 test rows; "
        "0 for deterministic fits that do not disturb each other.", "",
        "When other processes keep the CPUs busy (\"others' CPU\" well above 0 %), the OpenMP peers' ratios "
        "mean nothing: libgomp spins long at its barriers while it has no more threads than CPUs and only "
        "briefly when it has more (as with two fits at once), so a lone fit whose cores other processes "
        "share can be many times slower than two overlapping ones.", "",
    ]
    with open(os.path.join(out_dir, "concurrency.md"), "w") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        print(json.dumps(measure(json.loads(sys.argv[2]))))
    else:
        sys.exit(main())
