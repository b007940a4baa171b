"""Category columns in the local models, built into the engine: tessal native with the indicator
columns of ``categorical_indicators`` (read by the local models only) against (a) the partitions
only and (b) the same indicators passed as extra numeric columns (which the trees split too), on
the category tables of ``categorical.py`` with its splits, seeds and thread count.

    python benchmarks/categorical_local.py [--only TABLES] [--seeds 0,1,2] [--k 4]
    python benchmarks/categorical_local.py --report-only

Every fit is written to results/categorical_local.json as it ends; the Markdown table of the
means over the seeds goes to results/categorical_local.md. "behind (a)" is relative for RMSE and
log loss and a difference for AUC (negative: better than (a)).
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import categorical  # noqa: E402  (sets the thread variables before NumPy loads)
import datasets  # noqa: E402
import numpy as np  # noqa: E402

JSON = os.path.join(categorical.RESULTS, "categorical_local.json")
MD = os.path.join(categorical.RESULTS, "categorical_local.md")
PARTITIONS = "(a) partitions only"
EMULATED = "(b) top levels as numeric columns"


def engine_label(k):
    return f"(b') categorical_indicators={k}"


def line_up(task, seed, Xtr, Xte, k):
    top_tr, top_te = categorical.with_top_levels(Xtr, Xte)
    return [
        (PARTITIONS, lambda: categorical._tessal(task, seed), Xtr, Xte),
        (EMULATED, lambda: categorical._tessal(task, seed), top_tr, top_te),
        (engine_label(k), lambda: categorical._tessal(task, seed, categorical_indicators=k), Xtr, Xte),
    ]


def run(args, result):
    done = {categorical.key(r) for r in result["records"] if "error" not in r}
    result["records"] = [r for r in result["records"] if "error" not in r]
    for name in args.only:
        table = datasets.CATEGORICAL[name]
        y_dtype = float if table.task == "regression" else int
        for seed in args.seeds:
            Xtr, Xte, ytr, yte = datasets.categorical_split(name, seed)
            ytr, yte = ytr.astype(y_dtype), yte.astype(y_dtype)
            for label, build, A, B in line_up(table.task, seed, Xtr, Xte, args.k):
                if (name, seed, label) in done:
                    continue
                rec = {"table": name, "seed": seed, "model": label, "task": table.task, "n_train": len(ytr)}
                try:
                    rec.update(categorical.measure(table.task, build, A, B, ytr, yte))
                except Exception as exc:  # noqa: BLE001  (a failed fit is a result too)
                    rec["error"] = f"{type(exc).__name__}: {(str(exc).splitlines() or [''])[0]}"
                result["records"].append(rec)
                categorical.save(result, JSON)
                score = rec.get("rmse", rec.get("log_loss"))
                print(f"{name} seed {seed} {label}: {rec.get('error') or f'{score:.5g}'}", flush=True)


def report(result, k):
    avg = categorical.means(result["records"])
    models = [PARTITIONS, EMULATED, engine_label(k)]
    header = ["table", "metric", *models, "(b) behind (a)", "(b') behind (a)"]
    rows = []
    for name in result["meta"]["tables"]:
        table = datasets.CATEGORICAL[name]
        title = f"{name} (untuned)" if table.untuned else name
        for metric in categorical.metrics_of(table.task, result["meta"]["classes"].get(name, 0)):
            values = [avg.get((name, m), {}).get(metric) for m in models]
            if values[0] is None:
                continue
            gaps = [categorical._gap(metric, categorical.behind(metric, v, values[0])) if v is not None else "-"
                    for v in values[1:]]
            rows.append([title, metric.replace("_", " "),
                         *[categorical._fmt(metric, v) if v is not None else "-" for v in values], *gaps])
    seeds = sorted({r["seed"] for r in result["records"]})
    lines = [
        "# Category columns in the local models, in the engine",
        "",
        f"Seeds {', '.join(map(str, seeds))} (mean over them), {categorical.THREADS} threads, every other parameter "
        f"at its default. (b) passes the indicators of each category column's {categorical.TOP_LEVELS} most frequent "
        f"training levels as numeric columns (the trees split them too); (b') asks the engine for them "
        f"(categorical_indicators={k}): design columns of the local models only. Run {result['meta']['when']}.",
        "",
        categorical._md(header, rows),
        "",
    ]
    with open(MD, "w") as fh:
        fh.write("\n".join(lines))
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(datasets.CATEGORICAL))
    parser.add_argument("--seeds", default="0,1,2")
    parser.add_argument("--k", type=int, default=categorical.TOP_LEVELS)
    parser.add_argument("--report-only", action="store_true")
    args = parser.parse_args()
    args.only = args.only.split(",")
    args.seeds = [int(s) for s in args.seeds.split(",")]
    result = categorical.load(JSON)
    if not args.report_only:
        result["meta"] = {
            "when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "tables": args.only,
            "classes": {n: len(np.unique(datasets.categorical_split(n, 0)[2])) for n in args.only
                        if datasets.CATEGORICAL[n].task != "regression"},
        }
        run(args, result)
    report(result, args.k)


if __name__ == "__main__":
    main()
