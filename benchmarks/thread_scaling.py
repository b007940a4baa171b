"""One fit on 2 threads against the same fit on 1: how much of the second core each library uses.

    python benchmarks/thread_scaling.py                  # Friedman1 1M (750,000 training rows)
    python benchmarks/thread_scaling.py --quick --out /tmp/ts   # a dry run on Friedman1 10k
    python benchmarks/thread_scaling.py --data flights --rounds 100 --threads 1,2
    python benchmarks/thread_scaling.py --report-only

Every (model, thread count) runs in a process of its own (timing.py: a warm-up fit, then
``--repeats`` timed fits), the thread counts of one model in turns, ``--passes`` times over the
whole list. The thread count goes to every library as in run.py: ``OMP_NUM_THREADS``,
``OPENBLAS_NUM_THREADS`` and ``MKL_NUM_THREADS`` of the process, ``n_jobs`` for tessal, LightGBM
and XGBoost. Speed-up = fit seconds at the first count / at the second (from the minima, the
medians beside them); CPU / wall says how many cores a fit kept busy.

Models: tessal with ``--rounds`` rounds and no early stopping, and at its defaults (early
stopping as a user gets it; leave it out with ``--no-defaults``); LightGBM, LightGBM linear_tree,
HistGradientBoosting (no early stopping) and XGBoost with ``--rounds`` trees at their default leaf
counts. Results: ``thread_scaling.json`` and ``.md`` in ``--out`` (default benchmarks/results).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import models  # noqa: E402
import run  # noqa: E402

PEERS = [
    ("lightgbm", "lightgbm", {}),
    ("lightgbm linear_tree", "lightgbm", {"linear_tree": True}),
    ("sklearn HistGB", "hist_gb", {}),
    ("xgboost hist", "xgboost", {}),
]


def line_up(rounds, defaults):
    out = [(f"tessal {rounds} rounds", "tessal", {"n_rounds": rounds, "early_stopping": False})]
    if defaults:
        out.append(("tessal defaults", "tessal", {}))
    return out + [(f"{label} {rounds} trees", lib, models.with_rounds(lib, params, rounds))
                  for label, lib, params in PEERS]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="Friedman1 10k, 20 rounds, 1 repeat: a dry run")
    ap.add_argument("--data", help="data set (default friedman1_1M; quick: friedman1_10k)")
    ap.add_argument("--rounds", type=int, help="rounds / trees of the fixed-round fits (default 50; quick 20)")
    ap.add_argument("--threads", default="1,2", help="the two thread counts compared (default 1,2)")
    ap.add_argument("--repeats", type=int, help="timed fits per process (default 2; quick 1)")
    ap.add_argument("--passes", type=int, default=1, help="run the whole list this many times, pooling the fits")
    ap.add_argument("--no-defaults", action="store_true", help="leave out tessal at its defaults")
    ap.add_argument("--models", help="comma-separated labels to run (as printed), e.g. 'tessal 50 rounds'")
    ap.add_argument("--out", help="result folder (default benchmarks/results)")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--report-only", action="store_true")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    out_dir = args.out or os.path.join(HERE, "results")
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "thread_scaling.json")
    if args.report_only:
        write_report(json.load(open(json_path)), out_dir)
        return 0
    if args.tessal_threads:
        raise SystemExit("--tessal-threads does not apply: the thread counts compared are --threads")
    name = args.data or ("friedman1_10k" if args.quick else "friedman1_1M")
    rounds = args.rounds or (20 if args.quick else 50)
    repeats = args.repeats or (1 if args.quick else 2)
    counts = [int(t) for t in args.threads.split(",")]
    if len(counts) != 2:
        raise SystemExit("--threads takes two counts, e.g. 1,2")

    source = run.choose_tessal(args)
    started = time.time()
    chosen = [m for m in line_up(rounds, not args.no_defaults) if not args.models or m[0] in args.models.split(",")]
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "thread_counts": counts, "rounds": rounds, "repeats": repeats, "passes": args.passes,
                       "data": name, "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], counts[0], 1)
    try:
        def record(item):
            label, lib, params, threads = item
            info = cases.info(name)
            # The count sets the worker's OpenMP / BLAS variables and every library's n_jobs.
            case = {**cases.case(name, lib, params, repeats), "threads": threads, "tessal_threads": threads,
                    "mode": "fit", "count_leaves": False}
            return {"dataset": name, "model": label, "library": lib, "params": params, "threads": threads,
                    "n_train": info["n_train"], "n_features": info["n_features"],
                    **run.run_case(case, ("timing.py",))}

        def describe(item, rec):
            shown = f"error: {rec['error']}" if "error" in rec else (
                f"fit min {rec['fit_s']['min']:.3f}s  CPU/wall {rec['cpu_per_wall']:.2f}  rounds {rec['rounds']}  "
                f"others' CPU {rec['others_cpu']:.0%}")
            return f"{item[0]:<32} {item[3]} thread(s)  {shown}"

        todo = [(*m, t) for _ in range(args.passes) for m in chosen for t in counts]
        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    run.finish(result, started, json_path, write_report, out_dir, "thread_scaling")
    return 0


def pooled(records):
    """{(model, threads): (fit seconds of every pass, CPU per wall, rounds, worst others' CPU)}."""
    out = {}
    for rec in records:
        if "error" in rec:
            continue
        fits, cpu, rounds, others = out.get((rec["model"], rec["threads"]), ([], [], None, 0.0))
        out[(rec["model"], rec["threads"])] = (fits + rec["fit_s_all"], cpu + [rec["cpu_per_wall"]], rec["rounds"],
                                              max(others, rec["others_cpu"]))
    return out


def write_report(result, out_dir):
    meta = result["meta"]
    src = meta["tessal_source"]
    one, two = meta["thread_counts"]
    info = meta["datasets"][meta["data"]]
    recs = pooled(result["records"])
    labels = list(dict.fromkeys(r["model"] for r in result["records"]))
    rows = []
    for label in labels:
        a, b = recs.get((label, one)), recs.get((label, two))
        if not a or not b:
            err = next((r["error"] for r in result["records"] if r["model"] == label and "error" in r), "missing")
            rows.append([label, "error: " + err[:80], "", "", "", "", "", "", ""])
            continue
        rows.append([label, a[2], f"{min(a[0]):.3g}", f"{min(b[0]):.3g}", f"{min(a[0]) / min(b[0]):.2f}",
                     f"{statistics.median(a[0]) / statistics.median(b[0]):.2f}",
                     f"{statistics.mean(a[1]):.2f}", f"{statistics.mean(b[1]):.2f}", f"{max(a[3], b[3]):.0%}"])
    lines = ["# Thread scaling: one fit on " + f"{two} threads against {one}", "",
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
             f"{meta['machine']['logical_cpus']} logical CPUs; load average at start "
             f"{meta['machine']['load_average_at_start'][0]:.2f}. tessal from `{src['imported_from']}` (commit "
             f"{src['commit']}" + (", chosen with `--tessal-path`" if src.get("tessal_path") else "") + ").", "",
             f"Data: {meta['data']} ({info['n_train']:,} training rows x {info['n_features']}). Each (model, thread "
             f"count) in a process of its own after a warm-up fit, {meta['repeats']} timed fits per process"
             + (f", {meta['passes']} passes pooled" if meta.get("passes", 1) > 1 else "")
             + f". Fixed-round fits have {meta['rounds']} rounds (trees) and no early stopping. Speed-up = fit "
             f"seconds on {one} / on {two} threads, from the minima (medians beside); CPU / wall is the CPU "
             "seconds of the process (all threads) per wall second of the fits.", "",
             "| model | rounds | fit s, " + f"{one} thread(s) | fit s, {two} threads | speed-up (minima) | "
             "speed-up (medians) | CPU / wall, " + f"{one} | CPU / wall, {two} | others' CPU |",
             "|---|---|---|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    lines += ["", "\"others' CPU\": the largest share of the CPUs that other processes used during the model's cases; "
              "the figures are trustworthy only near 0 %.", ""]
    with open(os.path.join(out_dir, "thread_scaling.md"), "w") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
