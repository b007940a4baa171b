"""Cost of one boosting round against one tree of the peers, as the number of features grows.

    python benchmarks/round_cost.py                      # Friedman1, 75,000 training rows, d = 10, 40, 160
    python benchmarks/round_cost.py --plan wide          # Friedman1, 6,000 training rows, d = 30 .. 1,500
    python benchmarks/round_cost.py --plan wide --data grants,caravan   # real tables instead
    python benchmarks/round_cost.py --quick --out /tmp/rc   # a dry run in a minute
    python benchmarks/round_cost.py --report-only [--plan wide]

Per round = (fit seconds of R rounds - fit seconds of r rounds) / (R - r): the fixed costs of a
fit (input checks, binning, the first score) cancel. Every (model, data set, rounds) runs in a
process of its own (timing.py: a warm-up fit, then ``--repeats`` timed fits of a fresh
estimator), 2 threads each by default; the per-round figure is given from the minima and from the
medians of the two fit times. ``--passes N`` runs the whole list N times and pools the fits.

Models, all with a fixed number of rounds (no early stopping):

- tessal: the package defaults with ``early_stopping=False`` and ``n_rounds`` R or r;
- lightgbm: ``LGBMRegressor`` / ``LGBMClassifier`` with ``num_leaves`` = tessal's partitions per
  stage (the most any of its stages reached) and ``n_estimators`` R or r;
- lightgbm linear_tree: the same with ``linear_tree=True``;
- sklearn HistGB: ``max_leaf_nodes`` the same, ``max_iter`` R or r, ``early_stopping=False``;
- xgboost hist: ``grow_policy="lossguide"``, ``max_leaves`` the same, ``max_depth=0``.

``--leaves default`` keeps the peers' own leaf counts instead. Plans: "narrow" (Friedman1's five
informative columns padded with noise columns to d = 10, 40, 160, 75,000 training rows, R = 60,
r = 10) and "wide" (the same at 6,000 training rows, the size of the widest real table, d = 30,
100, 300, 1,000, 1,500, R = 12, r = 4). Results: ``round_cost[_wide].json`` and ``.md`` in ``--out`` (default
benchmarks/results).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import sys
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import models  # noqa: E402
import run  # noqa: E402


@dataclass(frozen=True)
class Plan:
    data: tuple  # data set names, in order of d
    rounds: tuple  # (r, R)
    repeats: int


PLANS = {
    "narrow": Plan(("friedman1_100k", "friedman1_100k_d40", "friedman1_100k_d160"), (10, 60), 3),
    "wide": Plan(tuple(f"friedman1_8k_d{d}" for d in (30, 100, 300, 1000, 1500)), (4, 12), 3),
}
QUICK = {
    "narrow": Plan(("friedman1_10k", "friedman1_10k_d40"), (2, 6), 2),
    "wide": Plan(("friedman1_2k_d30", "friedman1_2k_d100"), (2, 5), 2),
}

# (label, library, parameters besides the rounds and the leaf count)
MODELS = [
    ("tessal", "tessal", {"early_stopping": False}),
    ("lightgbm", "lightgbm", {}),
    ("lightgbm linear_tree", "lightgbm", {"linear_tree": True}),
    ("sklearn HistGB", "hist_gb", {}),
    ("xgboost hist", "xgboost", {"grow_policy": "lossguide", "max_depth": 0}),
]
LEAF_PARAM = {"lightgbm": "num_leaves", "hist_gb": "max_leaf_nodes", "xgboost": "max_leaves"}


def model_params(library, params, rounds, leaves):
    out = models.with_rounds(library, params, rounds)
    if leaves is not None and library in LEAF_PARAM:
        out[LEAF_PARAM[library]] = int(leaves)
    return out


def per_round(short, long, rounds):
    """Milliseconds per round from the two cases' fit seconds: (from minima, from medians)."""
    r, R = rounds
    if "error" in short or "error" in long:
        return None
    return {stat: 1000 * (long["fit_s"][stat] - short["fit_s"][stat]) / (R - r) for stat in ("min", "median")}


def pooled(records):
    """One record per (data set, model, rounds) with the fit seconds of every pass pooled."""
    out = {}
    for rec in records:
        key = (rec["dataset"], rec["model"], rec["rounds_asked"])
        if "error" in rec:
            out.setdefault(key, rec)
            continue
        prev = out.get(key)
        if prev is None or "error" in prev:
            out[key] = {**rec, "fit_s_all": list(rec["fit_s_all"])}
        else:
            prev["fit_s_all"] += rec["fit_s_all"]
            prev["others_cpu"] = max(prev["others_cpu"], rec["others_cpu"])
    for rec in out.values():
        if "error" not in rec:
            rec["fit_s"] = {"min": min(rec["fit_s_all"]), "median": statistics.median(rec["fit_s_all"])}
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plan", choices=sorted(PLANS), default="narrow")
    ap.add_argument("--quick", action="store_true", help="small sizes for a dry run")
    ap.add_argument("--data", help="comma-separated data set (or set) names instead of the plan's")
    ap.add_argument("--rounds", help="r,R: the two round counts (default: the plan's)")
    ap.add_argument("--repeats", type=int, help="timed fits per process (default: the plan's)")
    ap.add_argument("--passes", type=int, default=1, help="run the whole list this many times, pooling the fits")
    ap.add_argument("--leaves", choices=("match", "default"), default="match",
                    help="peers' leaves per tree: tessal's partitions per stage (match) or their own default")
    ap.add_argument("--models", help="comma-separated model labels (default: all)")
    ap.add_argument("--threads", type=int, default=run.THREADS)
    ap.add_argument("--out", help="result folder (default benchmarks/results)")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--report-only", action="store_true")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    base = (QUICK if args.quick else PLANS)[args.plan]
    data = tuple(datasets.expand(args.data.split(","))) if args.data else base.data
    rounds = tuple(int(r) for r in args.rounds.split(",")) if args.rounds else base.rounds
    if len(rounds) != 2 or not 0 < rounds[0] < rounds[1]:
        raise SystemExit("--rounds takes r,R with 0 < r < R")
    repeats = args.repeats or base.repeats
    out_dir = args.out or os.path.join(HERE, "results")
    os.makedirs(out_dir, exist_ok=True)
    stem = "round_cost" + ("" if args.plan == "narrow" else f"_{args.plan}")
    json_path = os.path.join(out_dir, f"{stem}.json")
    if args.report_only:
        write_report(json.load(open(json_path)), out_dir, stem)
        return 0

    source = run.choose_tessal(args)
    started = time.time()
    line_up = [m for m in MODELS if not args.models or m[0] in args.models.split(",")]
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "threads": args.threads, "tessal_threads": args.tessal_threads or args.threads,
                       "plan": args.plan, "quick": args.quick, "rounds": list(rounds), "repeats": repeats,
                       "passes": args.passes, "leaves": args.leaves, "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], args.threads, 1, args.tessal_threads)
    leaves = {}  # data set -> tessal's partitions per stage

    def record(item):
        name, label, library, params, n_rounds = item
        info = cases.info(name)
        if library == "tessal" or args.leaves == "default":
            count = None
        else:
            count = leaves.get(name) or models_default_leaves()
        full = model_params(library, params, n_rounds, count)
        case = {**cases.case(name, library, full, repeats), "mode": "fit"}
        rec = {"dataset": name, "model": label, "library": library, "params": full, "rounds_asked": n_rounds,
               "leaves_asked": count, "n_train": info["n_train"], "n_features": info["n_features"],
               **run.run_case(case, ("timing.py",))}
        if library == "tessal" and rec.get("max_leaves"):
            leaves[name] = rec["max_leaves"]  # the longer fit comes last and wins
        return rec

    def describe(item, rec):
        shown = f"error: {rec['error']}" if "error" in rec else (
            f"fit min {rec['fit_s']['min']:.3f}s median {rec['fit_s']['median']:.3f}s  rounds {rec['rounds']}  "
            f"leaves {rec['mean_leaves'] if rec['mean_leaves'] is None else round(rec['mean_leaves'], 1)}  "
            f"others' CPU {rec['others_cpu']:.0%}")
        return f"{item[0]:<22} {item[1]:<22} r{item[4]:<4} {shown}"

    try:
        todo = [(name, label, lib, params, n) for _ in range(args.passes) for name in data
                for label, lib, params in line_up for n in rounds]
        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    run.finish(result, started, json_path, lambda res, out: write_report(res, out, stem), out_dir, stem)
    return 0


def models_default_leaves():
    """Leaves when tessal's count is unknown (its case failed): LightGBM's default."""
    return 31


# ---------------------------------------------------------------------------------------------- report
def _ms(v):
    if v is None:
        return "-"
    return f"{v['min']:.3g} ({v['median']:.3g})"


def _ratio(a, b, stat="min"):
    return f"{a[stat] / b[stat]:.2f}" if a and b and b[stat] > 0 else "-"


def table(rows, header):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    return "\n".join(out + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])


def costs(result):
    """{data set: {model: ms per round (min, median)}}, data sets in run order, and the pooled records."""
    rounds = result["meta"]["rounds"]
    recs = pooled(result["records"])
    names = list(dict.fromkeys(r["dataset"] for r in result["records"]))
    labels = list(dict.fromkeys(r["model"] for r in result["records"]))
    out = {}
    for name in names:
        out[name] = {}
        for label in labels:
            short, long = recs.get((name, label, rounds[0])), recs.get((name, label, rounds[1]))
            out[name][label] = per_round(short, long, rounds) if short and long else None
    return out, recs


def write_report(result, out_dir, stem):
    meta = result["meta"]
    src = meta["tessal_source"]
    info = meta["datasets"]
    r, R = meta["rounds"]
    per, recs = costs(result)
    labels = list(dict.fromkeys(rec["model"] for rec in result["records"]))
    peers = [m for m in labels if m != "tessal"]
    lines = [f"# Cost of a boosting round ({meta['plan']} plan{', quick sizes' if meta.get('quick') else ''})", "",
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
             f"{meta['machine']['logical_cpus']} logical CPUs; load average at start "
             f"{meta['machine']['load_average_at_start'][0]:.2f}. Threads for every library: {meta['threads']}. "
             f"tessal from `{src['imported_from']}` (commit {src['commit']}"
             + (", chosen with `--tessal-path`" if src.get("tessal_path") else "") + ").", "",
             f"Milliseconds per round = (fit of {R} rounds - fit of {r} rounds) / {R - r}, each fit in a process of "
             f"its own after a warm-up fit, {meta['repeats']} timed fits per process"
             + (f", {meta['passes']} passes pooled" if meta.get("passes", 1) > 1 else "")
             + "; each cell is from the minima, the median-based figure in brackets. A round is one boosting "
             "iteration (with K > 2 classes, K trees). Peers' leaves per tree: "
             + ("tessal's partitions per stage." if meta["leaves"] == "match" else "their own defaults."), ""]

    rows = []
    for name, by_model in per.items():
        d = info[name]["n_features"]
        tes = by_model.get("tessal")
        # A difference at or below 0 is noise (a busy machine): it cannot be the fastest peer.
        timed = [(by_model[m]["min"], m) for m in peers if by_model.get(m) and by_model[m]["min"] > 0]
        fastest = min(timed) if timed else None
        lgb = by_model.get("lightgbm")
        rows.append([name, f"{info[name]['n_train']:,}", d, *[_ms(by_model.get(m)) for m in labels],
                     _ratio(tes, lgb), f"{fastest[1]}" if fastest else "-",
                     f"{tes['min'] / fastest[0]:.2f}" if tes and fastest and fastest[0] > 0 else "-"])
    lines += ["## Milliseconds per round", "",
              table(rows, ["data set", "train rows", "d", *[f"{m} ms" for m in labels], "tessal / lightgbm",
                           "fastest peer", "tessal / fastest"]), ""]

    names = list(per)
    if len(names) >= 2:
        lo, hi = names[0], names[-1]
        d_lo, d_hi = info[lo]["n_features"], info[hi]["n_features"]
        growth = [[m, _ratio(per[hi].get(m), per[lo].get(m)), _ratio(per[hi].get(m), per[lo].get(m), "median")]
                  for m in labels]
        lines += [f"## Growth with d: round at d = {d_hi} over round at d = {d_lo} "
                  f"(d grows {d_hi / d_lo:.3g} x)", "",
                  table(growth, ["model", "ratio (minima)", "ratio (medians)"]), ""]

    rows = []
    for (name, label, n), rec in recs.items():
        if "error" in rec:
            rows.append([name, label, n, "error: " + rec["error"][:80], "", "", "", "", ""])
            continue
        leaves = "-" if rec.get("mean_leaves") is None else f"{rec['mean_leaves']:.1f}"
        rows.append([name, label, n, rec["rounds"], leaves, f"{rec['fit_s']['min']:.4g}",
                     f"{rec['fit_s']['median']:.4g}", f"{rec.get('cpu_per_wall', 0):.2f}",
                     f"{rec.get('others_cpu', 0):.0%}"])
    lines += ["## Every case", "",
              "Rounds fitted, mean leaves per tree (tessal: partitions per stage and score track), fit seconds, "
              "CPU seconds per wall second of the fits (all threads), and the share of the CPUs other processes "
              "used meanwhile (figures are trustworthy only near 0 %).", "",
              table(rows, ["data set", "model", "rounds asked", "rounds", "leaves", "fit s min", "fit s median",
                           "CPU / wall", "others' CPU"]), ""]
    with open(os.path.join(out_dir, f"{stem}.md"), "w") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    sys.exit(main())
