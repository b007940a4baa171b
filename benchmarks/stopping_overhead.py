"""What watching a fit for early stopping costs: the share of a round spent scoring the
validation (and training) rows.

    python benchmarks/stopping_overhead.py               # Friedman1 100k and 1M, hastie, fertility
    python benchmarks/stopping_overhead.py --quick --out /tmp/so   # a dry run
    python benchmarks/stopping_overhead.py --data friedman1_100k --rounds 200 --scorers loss,r2
    python benchmarks/stopping_overhead.py --report-only

Per data set and scorer, one process (timing.py, mode "stopping"): the training split less a
validation tenth (as ``validation_fraction=0.1`` holds out), then in turns ``--repeats`` times
each:

- plain: tessal with ``early_stopping=False`` and ``n_rounds`` rounds;
- watched: the same with ``early_stopping=True``, the tenth passed as ``X_val, y_val``, the given
  ``scoring`` and ``n_iter_no_change`` above the rounds, so that it fits exactly as many rounds
  on exactly the same rows.

Overhead per round = (watched - plain) / rounds, also as a share of the watched fit; "monitor"
is the part of it spent inside the round monitor's calls (the scorer or the loss in Python, and
the stopping rule), timed from inside the process. The rest of the difference is the engine's own
work for the watched fit (the validation rows' raw scores, handing the scores to Python). Scorers:
"loss" and "r2" for regression, "loss" and "roc_auc" for classification, unless ``--scorers``.
Results: ``stopping_overhead.json`` and ``.md`` in ``--out`` (default benchmarks/results).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import models  # noqa: E402
import run  # noqa: E402

FULL = (["friedman1_100k", "friedman1_1M", "hastie_12k", "fertility"], 100, 3)
QUICK = (["friedman1_10k", "hastie_12k"], 20, 1)
SCORERS = {"regression": ["loss", "r2"], "classification": ["loss", "roc_auc"]}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sets, 20 rounds, 1 repeat: a dry run")
    ap.add_argument("--data", help="comma-separated data sets (default " + ",".join(FULL[0]) + ")")
    ap.add_argument("--rounds", type=int, help=f"rounds of every fit (default {FULL[1]}; quick {QUICK[1]})")
    ap.add_argument("--repeats", type=int, help=f"fits of each kind per process (default {FULL[2]}; quick {QUICK[2]})")
    ap.add_argument("--scorers", help="comma-separated scoring values for every data set (default: per task)")
    ap.add_argument("--threads", type=int, default=run.THREADS)
    ap.add_argument("--out", help="result folder (default benchmarks/results)")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--report-only", action="store_true")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    out_dir = args.out or os.path.join(HERE, "results")
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "stopping_overhead.json")
    if args.report_only:
        write_report(json.load(open(json_path)), out_dir)
        return 0
    names, rounds, repeats = QUICK if args.quick else FULL
    names = datasets.expand(args.data.split(",")) if args.data else names
    rounds = args.rounds or rounds
    repeats = args.repeats or repeats

    source = run.choose_tessal(args)
    started = time.time()
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "threads": args.threads, "tessal_threads": args.tessal_threads or args.threads,
                       "rounds": rounds, "repeats": repeats, "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], args.threads, 1, args.tessal_threads)
    try:
        todo = []
        for name in names:
            task = datasets.get(name).task
            for scoring in args.scorers.split(",") if args.scorers else SCORERS[task]:
                todo.append((name, scoring))

        def record(item):
            name, scoring = item
            info = cases.info(name)
            case = {**cases.case(name, "tessal", {"n_rounds": rounds}, repeats), "mode": "stopping",
                    "scoring": scoring}
            return {"dataset": name, "scoring": scoring, "n_train": info["n_train"],
                    "n_features": info["n_features"], **run.run_case(case, ("timing.py",))}

        def describe(item, rec):
            if "error" in rec:
                return f"{item[0]:<16} {item[1]:<8} error: {rec['error']}"
            extra = rec["watched_s"]["min"] - rec["plain_s"]["min"]
            return (f"{item[0]:<16} {item[1]:<8} plain {rec['plain_s']['min']:.3f}s  watched "
                    f"{rec['watched_s']['min']:.3f}s  (+{extra / rec['watched_s']['min']:.1%}), monitor "
                    f"{rec['monitor_s']['min']:.3f}s  rounds {rec['rounds']}  others' CPU {rec['others_cpu']:.0%}")

        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    run.finish(result, started, json_path, write_report, out_dir, "stopping_overhead")
    return 0


def write_report(result, out_dir):
    meta = result["meta"]
    src = meta["tessal_source"]
    rows = []
    for rec in result["records"]:
        if "error" in rec:
            rows.append([rec["dataset"], rec["scoring"], "error: " + rec["error"][:80]] + [""] * 8)
            continue
        rounds = rec["rounds"]["watched"]
        plain, watched, inside = rec["plain_s"]["min"], rec["watched_s"]["min"], rec["monitor_s"]["min"]
        extra = watched - plain
        rows.append([rec["dataset"], rec["scoring"], f"{rec['n_fit']:,} / {rec['n_validation']:,}",
                     rounds if rounds == rec["rounds"]["plain"] else f"{rec['rounds']['plain']} / {rounds}",
                     f"{plain:.3g}", f"{watched:.3g}", f"{1000 * extra / rounds:.3g}", f"{extra / watched:.1%}",
                     f"{1000 * inside / rounds:.3g}", f"{inside / watched:.1%}", f"{rec.get('others_cpu', 0):.0%}"])
    lines = ["# Early stopping: what scoring every round costs", "",
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
             f"{meta['machine']['logical_cpus']} logical CPUs; load average at start "
             f"{meta['machine']['load_average_at_start'][0]:.2f}. Threads: {meta['tessal_threads']}. tessal from "
             f"`{src['imported_from']}` (commit {src['commit']}"
             + (", chosen with `--tessal-path`" if src.get("tessal_path") else "") + ").", "",
             f"Each row: one process fitting {meta['rounds']} rounds on the training split less a validation tenth, "
             f"{meta['repeats']} time(s) without early stopping and as many watched by early stopping "
             "on the tenth (never stopping), in turns; minima of the fit seconds. \"extra\": (watched - plain) per "
             "round and as a share of the watched fit; \"monitor\": the part spent inside the round monitor (the "
             "scorer or loss in Python on the validation rows, and on the training rows or 10,000 of them, and the "
             "stopping rule); the rest of \"extra\" is the engine's work for the watched fit.", "",
             "| data set | scoring | fit / validation rows | rounds | plain s | watched s | extra ms / round | "
             "extra share | monitor ms / round | monitor share | others' CPU |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    lines += ["", "\"others' CPU\": the share of the CPUs other processes used during the case; the figures are "
              "trustworthy only near 0 %.", ""]
    with open(os.path.join(out_dir, "stopping_overhead.md"), "w") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
