"""Row subsampling: test error and fit time of tessal at its package defaults for several values of
``subsample``, over a few seeds.

    python benchmarks/subsample.py                          # Friedman1 100k and 1M, fertility, flights; 3 seeds
    python benchmarks/subsample.py --quick --out /tmp/ss    # Friedman1 10k, 2 seeds: a dry run
    python benchmarks/subsample.py --data flights --values 1,0.5 --seeds 0,1
    python benchmarks/subsample.py --report-only

Every (data set, subsample, seed) is one worker.py case in a process of its own: tessal at the
package defaults (early stopping on a held-out tenth, as a user gets it) with ``subsample`` set and
``random_state`` the seed, fitted once on the benchmark's training split and scored on its test
split. The seed draws both the held-out tenth and (below 1) every round's rows, so the spread over
seeds at subsample 1 is that of the early-stopping split alone. The values of one seed run in
turns, so a busy spell of the machine falls on all of them alike.

The table gives, per data set and value, the mean test error over the seeds (RMSE; log loss and
AUC for classification) with its range, the fit's wall and CPU seconds, the rounds early stopping
kept and the CPU milliseconds per round, and against subsample 1: the error difference and the
time ratios. Results:
``subsample.json`` and ``.md`` in ``--out`` (default benchmarks/results).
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

FULL_DATA = ["friedman1_100k", "friedman1_1M", "fertility", "flights"]
QUICK_DATA = ["friedman1_10k"]
VALUES = (1.0, 0.8, 0.5, 0.3)
# Rounds of the fixed-round fits of --curves: about where subsample 1 at the defaults stops (1000
# on flights, where early stopping runs to the cap).
CURVE_ROUNDS = {"friedman1_10k": 200, "friedman1_100k": 300, "friedman1_1M": 400, "fertility": 400, "flights": 1000}
FULL_SEEDS = (0, 1, 2)
QUICK_SEEDS = (0, 1)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="Friedman1 10k and 2 seeds: a dry run")
    ap.add_argument("--data", help="comma-separated data sets (default " + ",".join(FULL_DATA) + ")")
    ap.add_argument("--values", help="comma-separated values of subsample (default 1,0.8,0.5,0.3)")
    ap.add_argument("--seeds", help="comma-separated seeds (default 0,1,2; quick 0,1)")
    ap.add_argument("--threads", type=int, default=run.THREADS)
    ap.add_argument("--out", help="result folder (default benchmarks/results)")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--pause-while", metavar="FILE",
                    help="before each case wait while FILE exists (another benchmark has the machine)")
    ap.add_argument("--curves", action="store_true",
                    help="instead of the fits at the defaults: fits of a fixed number of rounds without early "
                         "stopping (CURVE_ROUNDS, or --curve-rounds), the test error read after every round, and "
                         "fits of 1 round for the fixed cost (subsample_curves.json; the report shows both)")
    ap.add_argument("--curve-rounds", type=int, metavar="N", help="rounds of every fit of --curves")
    ap.add_argument("--report-only", action="store_true")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    out_dir = args.out or os.path.join(HERE, "results")
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "subsample_curves.json" if args.curves else "subsample.json")
    if args.report_only:
        write_report(json.load(open(os.path.join(out_dir, "subsample.json"))), out_dir)
        return 0
    names = args.data.split(",") if args.data else (QUICK_DATA if args.quick else FULL_DATA)
    values = [float(v) for v in args.values.split(",")] if args.values else list(VALUES)
    seeds = [int(s) for s in args.seeds.split(",")] if args.seeds else list(QUICK_SEEDS if args.quick else FULL_SEEDS)

    source = run.choose_tessal(args)
    started = time.time()
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "threads": args.threads, "values": values, "seeds": seeds, "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], args.threads, 1, args.tessal_threads)
    try:
        def record(item):
            name, seed, value, rounds = item
            while args.pause_while and os.path.exists(args.pause_while):
                time.sleep(20)
            info = cases.info(name)
            base = {"dataset": name, "task": info["task"], "subsample": value, "seed": seed, "rounds_asked": rounds,
                    "n_train": info["n_train"], "n_features": info["n_features"]}
            if rounds is None:  # the package defaults, early stopping included
                case = {**cases.case(name, "tessal", {"subsample": value}, 1), "seed": seed}
                return {**base, **run.run_case(case)}
            # A fixed number of rounds on the whole training split, the test error after every round.
            params = {"subsample": value, "n_rounds": rounds, "early_stopping": False}
            case = {**cases.case(name, "tessal", params, 1), "seed": seed, "mode": "staged",
                    "stages": list(range(1, rounds + 1)), "count_leaves": False}
            return {**base, **run.run_case(case, ("timing.py",))}

        def describe(item, rec):
            head = f"{item[0]:<16} seed {item[1]} subsample {item[2]:<4}"
            if "error" in rec:
                return f"{head}  error: {rec['error']}"
            if item[3] is not None:
                last = rec.get("staged_rmse", rec.get("staged_log_loss", [float("nan")]))[-1]
                return (f"{head} {item[3]} rounds  last error {last:.4f}  CPU {rec['cpu_s_all'][0]:.2f}s  "
                        f"others' CPU {rec['others_cpu']:.0%}")
            score = f"rmse {rec['rmse']:.4f}" if "rmse" in rec else f"log loss {rec['log_loss']:.4f} auc {rec['auc']:.4f}"
            return (f"{head}  {score}  fit {rec['fit_s']:.2f}s (CPU {rec['fit_cpu_s']:.2f}s)  rounds {rec['n_iter']}  "
                    f"others' CPU {rec['others_cpu']:.0%}")

        if args.curves:
            todo = [(name, seed, value, rounds) for name in names for seed in seeds for value in values
                    for rounds in (1, args.curve_rounds or CURVE_ROUNDS.get(name, 300))]
        else:
            todo = [(name, seed, value, None) for name in names for seed in seeds for value in values]
        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    if args.curves:
        result["meta"]["wall_minutes"] = round((time.time() - started) / 60, 1)
        json.dump(result, open(json_path, "w"), indent=1)
        main_path = os.path.join(out_dir, "subsample.json")
        if os.path.exists(main_path):
            write_report(json.load(open(main_path)), out_dir)
        print(f"wrote {json_path} in {result['meta']['wall_minutes']} min")
        return 0
    run.finish(result, started, json_path, write_report, out_dir, "subsample")
    return 0


def _error(rec):
    """The test error a record is ranked by: RMSE, or log loss for classification."""
    return rec["rmse"] if "rmse" in rec else rec["log_loss"]


def _spread(values, fmt):
    """Mean of `values` with their range, as text."""
    mean = statistics.mean(values)
    if len(values) == 1:
        return fmt.format(mean)
    return fmt.format(mean) + " (" + fmt.format(min(values)) + "–" + fmt.format(max(values)) + ")"


def summary(records, name, value):
    """Over the seeds of a data set and value: errors, AUCs, wall and CPU seconds of the fits,
    rounds, CPU seconds per round and the worst others' CPU share; None when no seed ran."""
    recs = [r for r in records if r["dataset"] == name and r["subsample"] == value and "error" not in r]
    if not recs:
        return None
    return {"error": [_error(r) for r in recs], "auc": [r["auc"] for r in recs if "auc" in r],
            "wall": [r["fit_s"] for r in recs], "cpu": [r["fit_cpu_s"] for r in recs],
            "rounds": [r["n_iter"] for r in recs], "per_round": [r["fit_cpu_s"] / max(r["n_iter"], 1) for r in recs],
            "others": max(r["others_cpu"] for r in recs)}


def write_report(result, out_dir):
    meta = result["meta"]
    src = meta["tessal_source"]
    records = result["records"]
    lines = ["# Row subsampling at the package defaults", "",
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
             f"{meta['machine']['logical_cpus']} logical CPUs; load average at start "
             f"{meta['machine']['load_average_at_start'][0]:.2f}. tessal from `{src['imported_from']}` (commit "
             f"{src['commit']}" + (", chosen with `--tessal-path`" if src.get("tessal_path") else "")
             + f"), {meta['threads']} threads.", "",
             "tessal at the package defaults (early stopping on a held-out tenth) with `subsample` set, one fit per "
             f"seed (seeds {', '.join(str(s) for s in meta['seeds'])}: `random_state`, which draws the held-out "
             "tenth and every round's rows). Means over the seeds, with their range in parentheses; error = test RMSE "
             "(regression) or log loss (classification); \"vs 1\": the mean error minus that of subsample 1, and the "
             "mean fit time over that of subsample 1. Wall: seconds of the fit; CPU: CPU seconds of the fitting "
             "process, every thread (on a busy machine the steadier measure of the work); ms per round: CPU "
             "milliseconds per round fitted.", ""]
    for name in dict.fromkeys(r["dataset"] for r in records):
        info = meta["datasets"][name]
        classification = info["task"] != "regression"
        lines += [f"## {name}", "",
                  f"{info['task']}; {info['n_train']:,} training rows x {info['n_features']} features.", "",
                  "| subsample | test " + ("log loss" if classification else "RMSE") + (" | AUC" if classification else "")
                  + " | error vs 1 | wall s | wall vs 1 | CPU s | CPU vs 1 | rounds | ms per round | others' CPU |",
                  "|---|---|" + ("---|" if classification else "") + "---|---|---|---|---|---|---|---|"]
        base = summary(records, name, 1.0)

        def versus(s, key, fmt):
            if base is None:
                return "?"
            if key == "error":
                return fmt.format(statistics.mean(s[key]) - statistics.mean(base[key]))
            return fmt.format(statistics.mean(s[key]) / statistics.mean(base[key]))

        for value in meta["values"]:
            s = summary(records, name, value)
            if s is None:
                lines.append(f"| {value:g} | not run or failed |")
                continue
            row = [f"{value:g}", _spread(s["error"], "{:.4f}")]
            if classification:
                row.append(_spread(s["auc"], "{:.4f}"))
            row += [versus(s, "error", "{:+.4f}"), _spread(s["wall"], "{:.2f}"), versus(s, "wall", "{:.2f}"),
                    _spread(s["cpu"], "{:.2f}"), versus(s, "cpu", "{:.2f}"), _spread(s["rounds"], "{:.0f}"),
                    _spread([1000 * p for p in s["per_round"]], "{:.1f}"), f"{s['others']:.0%}"]
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    lines += ["\"others' CPU\": the largest share of the CPUs that other processes used during a value's fits; the "
              "times are trustworthy only near 0 %.", ""]
    curves_path = os.path.join(out_dir, "subsample_curves.json")
    if os.path.exists(curves_path):
        lines += curve_report(json.load(open(curves_path)))
    with open(os.path.join(out_dir, "subsample.md"), "w") as fh:
        fh.write("\n".join(lines))


def curve(records, name, value):
    """(mean test error after every round, CPU seconds of the fixed cost, CPU seconds per round,
    worst others' CPU) of a data set and value over the seeds of the curve fits, or None."""
    fits = {r["seed"]: r for r in records
            if r["dataset"] == name and r["subsample"] == value and "error" not in r and r["rounds_asked"] > 1}
    ones = {r["seed"]: r for r in records
            if r["dataset"] == name and r["subsample"] == value and "error" not in r and r["rounds_asked"] == 1}
    seeds = sorted(set(fits) & set(ones))
    if not seeds:
        return None
    key = "staged_rmse" if "staged_rmse" in fits[seeds[0]] else "staged_log_loss"
    n = min(len(fits[s][key]) for s in seeds)
    errors = [statistics.mean(fits[s][key][k] for s in seeds) for k in range(n)]
    fixed = statistics.mean(ones[s]["cpu_s_all"][0] for s in seeds)
    per_round = statistics.mean((fits[s]["cpu_s_all"][0] - ones[s]["cpu_s_all"][0]) / (n - 1) for s in seeds)
    others = max(max(fits[s]["others_cpu"], ones[s]["others_cpu"]) for s in seeds)
    return errors, fixed, per_round, others


def curve_report(result):
    """Time to accuracy from the fixed-round fits: the CPU seconds each value needs to reach the test
    errors subsample 1 reaches after a quarter, half and all of the rounds."""
    meta = result["meta"]
    lines = ["## Time to accuracy", "",
             f"Fits of a fixed number of rounds R without early stopping on the whole training split (seeds "
             f"{', '.join(str(s) for s in meta['seeds'])}), the test error read after every round, and fits of one "
             "round for the fixed cost (binning, the first round's set-up). The CPU time of round k is taken as "
             "the fixed cost plus k - 1 times the mean CPU seconds per further round; errors are means over the "
             "seeds. For subsample 1's errors after R/4, R/2 and R rounds: the CPU seconds each value needs to "
             "reach them (the first round at or below; in parentheses, against subsample 1's own time), "
             "\"not reached\" when its curve stays above. "
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes.", ""]
    for name in dict.fromkeys(r["dataset"] for r in result["records"]):
        base = curve(result["records"], name, 1.0)
        if base is None:
            continue
        rounds = len(base[0])
        marks = [max(1, rounds // 4), max(1, rounds // 2), rounds]
        targets = [base[0][m - 1] for m in marks]
        lines += [f"### {name}", "", f"R = {rounds} rounds.", "",
                  "| subsample | fixed CPU s | CPU ms per round | error after R rounds | best error | "
                  + " | ".join(f"to {t:.4f} (1's round {m})" for t, m in zip(targets, marks)) + " | others' CPU |",
                  "|---|---|---|---|---|" + "---|" * len(marks) + "---|"]
        base_times = []
        for target in targets:
            k = next(i for i, e in enumerate(base[0]) if e <= target)
            base_times.append(base[1] + k * base[2])
        for value in meta["values"]:
            c = curve(result["records"], name, value)
            if c is None:
                lines.append(f"| {value:g} | not run or failed |")
                continue
            errors, fixed, per_round, others = c
            cells = []
            for target, base_time in zip(targets, base_times):
                k = next((i for i, e in enumerate(errors) if e <= target), None)
                if k is None:
                    cells.append("not reached")
                else:
                    t = fixed + k * per_round
                    cells.append(f"{t:.2f} ({t / base_time:.2f})")
            lines.append(f"| {value:g} | {fixed:.2f} | {1000 * per_round:.1f} | {errors[-1]:.4f} | {min(errors):.4f} | "
                         + " | ".join(cells) + f" | {others:.0%} |")
        lines.append("")
    return lines


if __name__ == "__main__":
    sys.exit(main())
