"""The rules of the categorical split search, each alone and together, on the category tables.

    python benchmarks/categorical_splits.py --tessal-path DIR [--only TABLES] [--seeds 0,1,2]
                                            [--variants NAMES] [--jobs 3]
    python benchmarks/categorical_splits.py --report-only

The variants change the rules of the engine's categorical split search (partitioner/
categorical.hpp, ``CategoryRules``) through environment variables, which only a study build reads:
the engine of this tree with ``categorical_splits_knobs.patch`` applied (``git apply``, then
``install_tessal.py --target DIR``). The variables: TESSAL_CAT_L2 (rows' worth of the node's mean
weight added to each side's weight in the gain), TESSAL_CAT_SIDE (fewest rows each side of a
categorical split holds), TESSAL_CAT_CAP (most codes on the side of fewer codes), TESSAL_CAT_OVR
(up to this many codes in a node, each code alone against the rest), TESSAL_CAT_MINROWS (fewest
training rows a level keeps a code of its own with). A variable left unset keeps the engine's
default, so the "default" variant measures the engine as built.

Every fit is tessal native at its defaults, as ``categorical.py`` fits it (the same 75/25 splits,
2 threads); the tables are categorical.py's. The tuned tables choose the rules, the untuned ones
(``datasets.CATEGORICAL_UNTUNED``) are reported only. The table shows each variant's mean over the
seeds and its change against the variant "base" (relative for RMSE and log loss, a difference for
AUC; negative: better). Fits run in ``--jobs`` processes at once; accuracy does not depend on the
machine's load.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
RESULTS = os.path.join(HERE, "results")
OUT = os.path.join(RESULTS, "categorical_splits")
TUNED = ("gss_wages", "happiness", "hotel_rates", "mlc_churn", "nyc_flights")
UNTUNED = ("telco_churn", "loans_grade", "movielens")

# Variant name -> the environment of its fits. "base" pins the search as first built.
BASE = {"TESSAL_CAT_L2": "0", "TESSAL_CAT_SIDE": "0", "TESSAL_CAT_CAP": "256", "TESSAL_CAT_OVR": "0",
        "TESSAL_CAT_MINROWS": "10"}
VARIANTS = {
    "base": {},
    "default": None,  # the engine's own defaults: no variable set
    **{f"l2={v}": {"TESSAL_CAT_L2": v} for v in ("1", "3", "10", "30", "100", "300", "1000")},
    **{f"side={v}": {"TESSAL_CAT_SIDE": v} for v in ("20", "50", "100", "200", "400")},
    **{f"cap={v}": {"TESSAL_CAT_CAP": v} for v in ("2", "3", "4", "5", "6", "8", "16", "32")},
    **{f"ovr={v}": {"TESSAL_CAT_OVR": v} for v in ("4", "8")},
    **{f"level rows={v}": {"TESSAL_CAT_MINROWS": v} for v in ("5", "20", "30", "50", "100")},
}


def variant_env(name):
    """The variables of variant ``name``: a name "a+b" joins the variables of "a" and "b"."""
    if VARIANTS.get(name, 0) is None:
        return None
    env = dict(BASE)
    for part in name.split("+"):
        env.update(VARIANTS[part])
    return env


def fit_one(job):
    """(table, seed, variant, scores) of one fit, in this worker process."""
    table, seed, variant, path = job
    if path:
        sys.path.insert(0, path)
    env = variant_env(variant)
    for k in BASE:
        os.environ.pop(k, None)
    if env is not None:
        os.environ.update(env)
    sys.path.insert(0, HERE)
    import categorical  # noqa: F401  (sets the thread variables)
    import datasets
    import worker

    task = datasets.CATEGORICAL[table].task
    Xtr, Xte, ytr, yte = datasets.categorical_split(table, seed)
    ytr, yte = ytr.astype(float if task == "regression" else int), yte.astype(float if task == "regression" else int)
    model = categorical._tessal(task, seed)
    model.fit(Xtr, ytr)
    out = model.predict(Xte) if task == "regression" else model.predict_proba(Xte)
    return table, seed, variant, worker.metrics(task, yte, out)


def metric_names(scores):
    return ["rmse"] if "rmse" in scores else ["log_loss", "auc"]


def report(records):
    by = {}
    for r in records:
        by.setdefault((r["table"], r["variant"]), []).append(r["scores"])
    seen = set(r["variant"] for r in records)
    variants = [v for v in VARIANTS if v in seen] + sorted(v for v in seen if v not in VARIANTS)
    lines = ["# Categorical split rules", "",
             "Written by `benchmarks/categorical_splits.py` (its head says how each variant is built). "
             "tessal native at its defaults; mean over the seeds; in brackets the change against \"base\" "
             "(relative for RMSE and log loss, a difference for AUC; negative: better). \"mean change\" "
             "averages the relative changes of the RMSE and log loss columns.", ""]
    for title, tables in (("Tuned tables", TUNED), ("Untuned tables (reported, never tuned on)", UNTUNED)):
        cols = []
        for t in tables:
            seen = [by[(t, v)] for v in variants if (t, v) in by]
            if seen:
                cols += [(t, m) for m in metric_names(seen[0][0])]
        if not cols:
            continue
        lines += [f"## {title}", "", "| variant | " + " | ".join(f"{t} {m}" for t, m in cols) + " | mean change |",
                  "|---" * (len(cols) + 2) + "|"]
        for v in variants:
            if not any((t, v) in by for t in tables):
                continue
            cells, rel = [], []
            for t, m in cols:
                runs = by.get((t, v))
                base = by.get((t, "base"))
                if not runs:
                    cells.append("")
                    continue
                val = sum(s[m] for s in runs) / len(runs)
                cell = f"{val:.4g}"
                if base and v != "base":
                    b = sum(s[m] for s in base) / len(base)
                    d = val - b if m == "auc" else (val - b) / b
                    cell += f" ({d:+.4f})" if m == "auc" else f" ({100 * d:+.1f}%)"
                    if m != "auc":
                        rel.append(d)
                cells.append(cell)
            mean = f"{100 * sum(rel) / len(rel):+.2f}%" if rel else ""
            lines.append(f"| {v} | " + " | ".join(cells) + f" | {mean} |")
        lines.append("")
    from categorical import kept_notes

    lines[4:4] = [kept_notes(OUT + ".md"), ""]
    with open(OUT + ".md", "w") as fh:
        fh.write("\n".join(lines))
    print("\n".join(lines))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tessal-path", help="a study build (install_tessal.py --target) of the knobs patch")
    ap.add_argument("--only", default=",".join(TUNED))
    ap.add_argument("--seeds", default="0,1,2")
    ap.add_argument("--variants", default=",".join(VARIANTS))
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--as", dest="label", help="record the one variant run under this name (another build's)")
    ap.add_argument("--report-only", action="store_true")
    args = ap.parse_args(argv)
    records = []
    if os.path.exists(OUT + ".json"):
        with open(OUT + ".json") as fh:
            records = json.load(fh)
    if not args.report_only:
        done = {(r["table"], r["seed"], r["variant"]) for r in records}
        jobs = [(t, int(s), v, args.tessal_path) for v in args.variants.split(",") for t in args.only.split(",")
                for s in args.seeds.split(",") if (t, int(s), args.label or v) not in done]
        with ProcessPoolExecutor(args.jobs, max_tasks_per_child=1) as pool:
            for table, seed, variant, scores in pool.map(fit_one, jobs):
                records.append({"table": table, "seed": seed, "variant": args.label or variant, "scores": scores})
                with open(OUT + ".json", "w") as fh:
                    json.dump(records, fh, indent=1)
    report(records)


if __name__ == "__main__":
    main()
