"""Sample weights against duplicated rows: test error and fit time.

    python benchmarks/sample_weights.py                  # -> benchmarks/results/sample_weights.{json,md}
    python benchmarks/sample_weights.py --repeats 5 --threads 2 --out DIR

Friedman1 with 10,000 rows (d = 10, noise 1.0; 75/25 split, seed 0) and random integer weights
1..3 on the training rows. Each model is fitted with the weights and, as the reference the weights
stand for, on the training rows repeated weight times (unweighted); the unweighted fit shows
what the weights change at all. tessal runs at its defaults (early stopping on: with duplicated
rows the held-out tenth shares rows with the training part, so that fit stops late or never) and
with early stopping off (200 rounds), where only the tree's bins and the row-counted minimum
partition size tell the two apart. HistGradientBoostingRegressor runs at its defaults (no early
stopping below 10,000 rows). Fits run in turns, ``repeats`` times; times are medians and minima
(an OpenMP-threaded fit slows down many times over whenever another process takes a core, so its
median may be that of a crowded machine), with the machine's load average beside them (the
machine may be shared: read the ratios).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(args.threads)

    import numpy as np
    from sklearn.datasets import make_friedman1
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.model_selection import train_test_split

    import tessal

    X, y = make_friedman1(n_samples=10_000, n_features=10, noise=1.0, random_state=0)
    X_tr, X_te, y_tr, y_te = train_test_split(X, y, test_size=0.25, random_state=0)
    w = np.random.default_rng(0).integers(1, 4, size=len(y_tr)).astype(np.float64)
    X_rep, y_rep = np.repeat(X_tr, w.astype(int), axis=0), np.repeat(y_tr, w.astype(int))

    models = {
        "tessal (defaults)": lambda: tessal.TessalRegressor(n_jobs=args.threads),
        "tessal (200 rounds, no early stopping)": lambda: tessal.TessalRegressor(
            n_jobs=args.threads, n_rounds=200, early_stopping=False
        ),
        "sklearn HistGB": lambda: HistGradientBoostingRegressor(random_state=0),
    }
    fits = {
        "weights": lambda m: m.fit(X_tr, y_tr, sample_weight=w),
        "duplicated rows": lambda m: m.fit(X_rep, y_rep),
        "no weights": lambda m: m.fit(X_tr, y_tr),
    }
    records = []
    for model_name, make in models.items():
        make().fit(X_tr[:2000], y_tr[:2000])  # warm-up
        times = {name: [] for name in fits}
        loads = []
        result = {}
        for repeat in range(args.repeats):
            order = list(fits) if repeat % 2 == 0 else list(fits)[::-1]
            for fit_name in order:
                loads.append(os.getloadavg()[0])
                model = make()
                start = time.perf_counter()
                fits[fit_name](model)
                times[fit_name].append(time.perf_counter() - start)
                rmse = float(np.sqrt(np.mean((model.predict(X_te) - y_te) ** 2)))
                result[fit_name] = (rmse, getattr(model, "n_iter_", None))
        for fit_name in fits:
            records.append({
                "model": model_name,
                "fit": fit_name,
                "train_rows": len(X_rep) if fit_name == "duplicated rows" else len(X_tr),
                "test_rmse": result[fit_name][0],
                "n_iter": result[fit_name][1],
                "fit_seconds": statistics.median(times[fit_name]),
                "fit_seconds_min": min(times[fit_name]),
                "fit_seconds_all": times[fit_name],
                "load_average_median": statistics.median(loads),
            })
        print(model_name, [(r["fit"], round(r["test_rmse"], 4), round(r["fit_seconds"], 3)) for r in records[-3:]])

    os.makedirs(args.out, exist_ok=True)
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "threads": args.threads,
        "repeats": args.repeats,
        "cpus": os.cpu_count(),
        "tessal": getattr(tessal, "__version__", "dev"),
    }
    with open(os.path.join(args.out, "sample_weights.json"), "w") as f:
        json.dump({"meta": meta, "records": records}, f, indent=1)
    with open(os.path.join(args.out, "sample_weights.md"), "w") as f:
        f.write(report(meta, records))


def report(meta, records):
    lines = [
        "# Sample weights against duplicated rows",
        "",
        f"Friedman1 10k (7,500 training rows, integer weights 1..3: {records[1]['train_rows']:,} rows when "
        f"duplicated), {meta['threads']} threads, median of {meta['repeats']} fits, {meta['date']}. "
        "Load average: the machine's 1-minute load while the fits ran (2 cores; above 2 the fits "
        "shared them, so read the ratios rather than the seconds).",
        "",
        "| model | fit | test RMSE | rounds | fit s (median) | fit s (min) | load avg |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for r in records:
        lines.append(
            f"| {r['model']} | {r['fit']} | {r['test_rmse']:.4f} | {r['n_iter'] if r['n_iter'] is not None else ''} "
            f"| {r['fit_seconds']:.3f} | {r['fit_seconds_min']:.3f} | {r['load_average_median']:.2f} |"
        )
    lines += [
        "",
        "| model | RMSE weights / duplicated | RMSE weights / no weights | time weights / duplicated (median, min) |",
        "|---|---:|---:|---:|",
    ]
    by = {(r["model"], r["fit"]): r for r in records}
    for model in dict.fromkeys(r["model"] for r in records):
        a, b, c = by[(model, "weights")], by[(model, "duplicated rows")], by[(model, "no weights")]
        lines.append(
            f"| {model} | {a['test_rmse'] / b['test_rmse']:.3f} | {a['test_rmse'] / c['test_rmse']:.3f} "
            f"| {a['fit_seconds'] / b['fit_seconds']:.2f}, {a['fit_seconds_min'] / b['fit_seconds_min']:.2f} |"
        )
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
