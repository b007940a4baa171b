"""tessal's test error at its package defaults, engine against engine, with the spread over seeds.

A change of the engine that may move results in their last bits (a new summation order, another
split search) must not make the defaults less accurate beyond noise. This program fits tessal at
its defaults on the data sets of results.md for several seeds (seed s: the 75/25 split drawn with
s and the estimator's random_state s), once per engine, each engine in a process of its own:

    python benchmarks/seed_spread.py --before /work/pkg_before --seeds 0,1,2 --out DIR

(`--before DIR`: an install folder of the other engine, as benchmarks/install_tessal.py makes it;
the engine installed in this interpreter is "after"). Table: per data set, the metric's mean and
spread (max - min) over seeds for each engine, and the mean of the per-seed differences. The fits
also give each engine's fit time (a busy machine only blurs these; the accuracy is exact).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

DEFAULT_DATA = ("diabetes,breast_cancer,friedman1_10k,hastie_12k,diamonds,friedman1_100k,fertility,flights,"
                "concrete,house_prices,ames,cps1988,swiss_labor,hmda,credit_default")


def fit_all(names, seeds, threads):
    """Runs inside the engine's process: one record per (data set, seed)."""
    import datasets
    import tessal
    from sklearn.metrics import mean_squared_error, roc_auc_score
    from sklearn.model_selection import train_test_split

    out = []
    for name in names:
        ds = datasets.get(name)
        X, y = ds.load()
        X = np.ascontiguousarray(X, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64)
        for seed in seeds:
            strat = y if ds.task == "classification" else None
            Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=datasets.TEST_SIZE, random_state=seed,
                                                  stratify=strat)
            cls = tessal.TessalRegressor if ds.task == "regression" else tessal.TessalClassifier
            model = cls(random_state=seed, n_jobs=threads)
            start = time.perf_counter()
            model.fit(Xtr, ytr)
            seconds = time.perf_counter() - start
            if ds.task == "regression":
                metric, value = "RMSE", float(np.sqrt(mean_squared_error(yte, model.predict(Xte))))
            else:
                metric, value = "AUC", float(roc_auc_score(yte, model.predict_proba(Xte)[:, 1]))
            out.append({"data": name, "seed": seed, "metric": metric, "value": value, "fit_s": seconds,
                        "rounds": int(model.n_stages_)})
            print(f"  {name} seed {seed}: {metric} {value:.5g} in {seconds:.2f} s", file=sys.stderr, flush=True)
    return out


def run_engine(path, names, seeds, threads):
    """fit_all in a child process that imports tessal from `path` (None: this interpreter's)."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    code = (f"import json, sys; sys.path.insert(0, {HERE!r}); import seed_spread as s; "
            f"print(json.dumps(s.fit_all({names!r}, {seeds!r}, {threads!r})))")
    done = subprocess.run([sys.executable, "-c", code], env=env, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(runs):
    lines = ["| data set | metric | before mean | before spread | after mean | after spread | "
             "mean(after - before) | before fit s | after fit s |", "|---|---|---|---|---|---|---|---|---|"]
    names = list(dict.fromkeys(r["data"] for r in runs["after"]))
    for name in names:
        b = [r for r in runs["before"] if r["data"] == name]
        a = [r for r in runs["after"] if r["data"] == name]
        bv = np.array([r["value"] for r in b])
        av = np.array([r["value"] for r in a])
        lines.append(f"| {name} | {a[0]['metric']} | {bv.mean():.5g} | {np.ptp(bv):.3g} | {av.mean():.5g} | "
                     f"{np.ptp(av):.3g} | {np.mean(av - bv):+.3g} | {sum(r['fit_s'] for r in b):.2f} | "
                     f"{sum(r['fit_s'] for r in a):.2f} |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--before", required=True, help="install folder of the engine to compare with")
    ap.add_argument("--data", default=DEFAULT_DATA, help="comma-separated data set names")
    ap.add_argument("--seeds", default="0,1,2")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    args = ap.parse_args(argv)
    names = args.data.split(",")
    seeds = [int(s) for s in args.seeds.split(",")]
    runs = {}
    for label, path in (("before", args.before), ("after", None)):
        print(f"[seed_spread] {label}", file=sys.stderr, flush=True)
        runs[label] = run_engine(path, names, seeds, args.threads)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "seed_spread.json"), "w") as f:
        json.dump(runs, f, indent=1)
    text = report(runs)
    with open(os.path.join(args.out, "seed_spread.md"), "w") as f:
        f.write("# tessal at its defaults: before and after, over seeds\n\n" + text)
    print(text)


if __name__ == "__main__":
    main()
