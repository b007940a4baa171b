"""Time to accuracy: test error against fit time for tessal, LightGBM and HistGradientBoosting as
rounds are added, and the time tessal needs to reach the best peer's error.

    python benchmarks/time_to_accuracy.py                # Friedman1 100k and 1M, hastie, flights, fertility, diamonds
    python benchmarks/time_to_accuracy.py --quick --out /tmp/tta   # a dry run in a few minutes
    python benchmarks/time_to_accuracy.py --data flights --counts 1,10,100,1000
    python benchmarks/time_to_accuracy.py --report-only

How the curves are made. Every model is fitted with a fixed number of rounds (trees) and no
early stopping, once per count of ``--counts`` (default 1, 10, 30, 100, 300, 1000), each fit in a
process of its own after a warm-up fit (timing.py, mode "staged"): that gives the fit time at each
count, measured. The fit with the most rounds also gives the test error after every round of a
grid (every round up to 100, then every 5th): tessal's ``staged_predict`` /
``staged_predict_proba`` (equal, bit for bit, to a fit with that many rounds), HistGradientBoosting's
the same, LightGBM's raw scores summed over ranges of trees. The time of round k is interpolated
linearly between the measured counts around k; so the curve's times are measured refits, not a
share of one fit. tessal is fitted on the whole training split (``early_stopping=False``);
its default fit (early stopping on a held-out tenth) is shown as one more point.

Targets, per data set, on the test RMSE (regression) or log loss and AUC (classification):

- "best peer, final": the peer with the lowest error after the most rounds, and its fit time;
- "best peer, 100 trees": the same at 100 trees (LightGBM's default size);
- "best peer, anywhere": the lowest error any peer reaches on its curve, and the time to that round.

For each, the fit time tessal needs to reach that error (the first round of its curve at or below
it) against the peer's time. Results: ``time_to_accuracy.json``, ``.md`` and ``.png`` in ``--out``
(default benchmarks/results).
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import models  # noqa: E402
import run  # noqa: E402

FULL_DATA = ["friedman1_100k", "friedman1_1M", "hastie_12k", "flights", "fertility", "diamonds"]
QUICK_DATA = ["friedman1_10k", "hastie_12k"]
FULL_COUNTS = (1, 10, 30, 100, 300, 1000)
QUICK_COUNTS = (1, 5, 20)
MODELS = [
    ("tessal", "tessal", {"early_stopping": False}),
    ("lightgbm", "lightgbm", {}),
    ("sklearn HistGB", "hist_gb", {}),
]
DEFAULT_SIZE = 100  # trees of LightGBM's and HistGradientBoosting's defaults


def grid(top):
    """Rounds at which the staged error is read: every round up to 100, then every 5th, and the top."""
    return sorted({k for k in range(1, min(top, 100) + 1)} | set(range(105, top + 1, 5)) | {top})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="Friedman1 10k and hastie, up to 20 rounds: a dry run")
    ap.add_argument("--data", help="comma-separated data sets (default " + ",".join(FULL_DATA) + ")")
    ap.add_argument("--counts", help="comma-separated round counts fitted (default 1,10,30,100,300,1000)")
    ap.add_argument("--repeats", type=int, default=1, help="timed fits per process (the minimum is used)")
    ap.add_argument("--models", help="comma-separated labels (default: tessal,lightgbm,sklearn HistGB)")
    ap.add_argument("--no-defaults", action="store_true", help="leave out the point of tessal at its defaults")
    ap.add_argument("--threads", type=int, default=run.THREADS)
    ap.add_argument("--out", help="result folder (default benchmarks/results)")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--report-only", action="store_true")
    run.add_install_options(ap)
    args = ap.parse_args(argv)

    out_dir = args.out or os.path.join(HERE, "results")
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "time_to_accuracy.json")
    if args.report_only:
        write_report(json.load(open(json_path)), out_dir)
        return 0
    names = datasets.expand(args.data.split(",")) if args.data else (QUICK_DATA if args.quick else FULL_DATA)
    counts = sorted({int(c) for c in args.counts.split(",")}) if args.counts else list(
        QUICK_COUNTS if args.quick else FULL_COUNTS)
    line_up = [m for m in MODELS if not args.models or m[0] in args.models.split(",")]

    source = run.choose_tessal(args)
    started = time.time()
    result = {"meta": {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                       "machine": run.machine(), "versions": models.versions(), "tessal_source": source,
                       "threads": args.threads, "tessal_threads": args.tessal_threads or args.threads,
                       "counts": counts, "repeats": args.repeats, "datasets": {}},
              "records": []}
    cases = run.Cases(result["meta"], args.threads, 1, args.tessal_threads)
    try:
        todo = []
        for name in names:
            for label, lib, params in line_up:
                todo += [("curve", name, label, lib, params, k) for k in counts]
            if not args.no_defaults and any(m[1] == "tessal" for m in line_up):
                todo.append(("defaults", name, "tessal defaults", "tessal", {}, None))

        def record(item):
            group, name, label, lib, params, k = item
            info = cases.info(name)
            base = {"group": group, "dataset": name, "model": label, "library": lib, "rounds_asked": k,
                    "n_train": info["n_train"], "n_features": info["n_features"]}
            if group == "defaults":  # the plain worker: fit, predict, metrics
                return {**base, "params": params, **run.run_case(cases.case(name, lib, params, args.repeats))}
            full = models.with_rounds(lib, params, k)
            stages = grid(k) if k == counts[-1] else [k]
            case = {**cases.case(name, lib, full, args.repeats), "mode": "staged", "stages": stages,
                    "count_leaves": False}
            return {**base, "params": full, **run.run_case(case, ("timing.py",))}

        def describe(item, rec):
            if "error" in rec:
                return f"{item[1]:<16} {item[2]:<16} r{item[5]} error: {rec['error']}"
            fit = rec["fit_s"]["min"] if isinstance(rec["fit_s"], dict) else rec["fit_s"]
            err = rec.get("staged_rmse", rec.get("staged_log_loss", [None]))[-1] if item[0] == "curve" else \
                rec.get("rmse", rec.get("log_loss"))
            return (f"{item[1]:<16} {item[2]:<16} r{item[5] or '-':<5} fit {fit:.3f}s  error {err:.4g}  "
                    f"others' CPU {rec['others_cpu']:.0%}")

        run.drive(todo, args.wait_quiet, record, describe, result, json_path)
    finally:
        cases.close()
    run.finish(result, started, json_path, write_report, out_dir, "time_to_accuracy")
    return 0


# ---------------------------------------------------------------------------------------------- analysis
def metrics_of(task):
    """(key, label, lower is better) of the metrics compared."""
    if task == "regression":
        return [("rmse", "RMSE", True)]
    return [("log_loss", "log loss", True), ("auc", "AUC", False)]


def curve(records, name, label, key):
    """(rounds, seconds, errors) of one model on one data set: the staged errors of its longest fit,
    at times interpolated between its measured fits; None without a usable longest fit."""
    recs = [r for r in records if r["group"] == "curve" and r["dataset"] == name and r["model"] == label
            and "error" not in r]
    if not recs:
        return None
    measured = sorted((r["rounds_asked"], r["fit_s"]["min"]) for r in recs)
    longest = max(recs, key=lambda r: r["rounds_asked"])
    if f"staged_{key}" not in longest:
        return None
    rounds = longest["stages"]
    return rounds, [interpolate(measured, k) for k in rounds], longest[f"staged_{key}"]


def interpolate(points, k):
    """Fit seconds at k rounds, linear between the measured (rounds, seconds) around k (beyond
    the ends: along the nearest segment, or proportional with one point)."""
    if len(points) == 1:
        (k0, t0), = points
        return t0 * k / k0
    for (k0, t0), (k1, t1) in zip(points, points[1:]):
        if k <= k1 or (k1, t1) == points[-1]:
            return t0 + (t1 - t0) * (k - k0) / (k1 - k0)
    raise AssertionError("unreachable")


def first_reaching(cur, target, lower):
    """(round, seconds) of the first point of the curve at or better than target, or None."""
    for k, t, e in zip(*cur):
        if (e <= target) if lower else (e >= target):
            return k, t
    return None


def targets(records, name, key, lower, peers):
    """[(kind, peer label, peer error, peer seconds, peer rounds)] for the three targets."""
    better = min if lower else max
    curves = {p: curve(records, name, p, key) for p in peers}
    curves = {p: c for p, c in curves.items() if c}
    if not curves:
        return []
    out = []
    final = better(((c[2][-1], p, c[1][-1], c[0][-1]) for p, c in curves.items()), key=lambda x: x[0])
    out.append(("best peer, final", final[1], final[0], final[2], final[3]))
    at_default = [(c[2][c[0].index(DEFAULT_SIZE)], p, c[1][c[0].index(DEFAULT_SIZE)]) for p, c in curves.items()
                  if DEFAULT_SIZE in c[0]]
    if at_default:
        e, p, t = better(at_default, key=lambda x: x[0])
        out.append((f"best peer, {DEFAULT_SIZE} trees", p, e, t, DEFAULT_SIZE))
    anywhere = better(((e, p, t, k) for p, c in curves.items() for k, t, e in zip(*c)), key=lambda x: x[0])
    out.append(("best peer, anywhere", anywhere[1], anywhere[0], anywhere[2], anywhere[3]))
    return out


def analyse(result):
    """Rows of the time-to-accuracy table, per data set and metric."""
    records = result["records"]
    meta = result["meta"]
    labels = list(dict.fromkeys(r["model"] for r in records if r["group"] == "curve"))
    peers = [m for m in labels if m != "tessal"]
    rows = []
    for name, info in meta["datasets"].items():
        for key, label, lower in metrics_of(info["task"]):
            tes = curve(records, name, "tessal", key)
            if tes is None:
                continue
            best_i = (min if lower else max)(range(len(tes[2])), key=lambda i: tes[2][i])
            for kind, peer, err, secs, k_peer in targets(records, name, key, lower, peers):
                hit = first_reaching(tes, err, lower)
                rows.append({"dataset": name, "metric": label, "target": kind, "peer": peer, "peer_error": err,
                             "peer_rounds": k_peer, "peer_s": secs, "tessal_final": tes[2][-1],
                             "tessal_best": tes[2][best_i], "tessal_best_round": tes[0][best_i],
                             "tessal_round": hit[0] if hit else None, "tessal_s": hit[1] if hit else None,
                             "ratio": hit[1] / secs if hit and secs > 0 else None})
    return rows


# ---------------------------------------------------------------------------------------------- report
def _g(v, digits=4):
    if v is None:
        return "-"
    return f"{v:.{digits}g}" if isinstance(v, float) else str(v)


def write_report(result, out_dir):
    meta = result["meta"]
    src = meta["tessal_source"]
    rows = analyse(result)
    lines = ["# Time to accuracy", "",
             f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes; {meta['machine']['cpu']}, "
             f"{meta['machine']['logical_cpus']} logical CPUs; load average at start "
             f"{meta['machine']['load_average_at_start'][0]:.2f}. Threads for every library: {meta['threads']}. "
             f"tessal from `{src['imported_from']}` (commit {src['commit']}"
             + (", chosen with `--tessal-path`" if src.get("tessal_path") else "") + ").", "",
             f"Every model fitted with a fixed number of rounds and no early stopping, once per count "
             f"({', '.join(map(str, meta['counts']))}), each fit in a process of its own (minimum of "
             f"{meta['repeats']} fit(s)); the longest fit's staged test errors, at times interpolated between the "
             "measured fits (benchmarks/time_to_accuracy.py says how). \"tessal time\": fit seconds tessal needs to "
             "reach the target error (the first round at or below it; \"not reached\" when its curve never "
             "does); \"ratio\" = tessal time / the peer's time (the target of a round at the cost of a tree: "
             "below 1 on every data set where tessal ends ahead).", "",
             "| data set | metric | target | peer | peer error | peer rounds | peer fit s | tessal final | "
             "tessal best (round) | tessal rounds to target | tessal time s | ratio |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| " + " | ".join([
            r["dataset"], r["metric"], r["target"], r["peer"], _g(r["peer_error"]), str(r["peer_rounds"]),
            _g(r["peer_s"], 3), _g(r["tessal_final"]), f"{_g(r['tessal_best'])} ({r['tessal_best_round']})",
            _g(r["tessal_round"]) if r["tessal_round"] else "not reached", _g(r["tessal_s"], 3),
            f"{r['ratio']:.2f}" if r["ratio"] is not None else "-"]) + " |")
    defaults = [r for r in result["records"] if r["group"] == "defaults"]
    if defaults:
        lines += ["", "tessal at its defaults (early stopping on a held-out tenth), for reference:", "",
                  "| data set | fit s | rounds | RMSE / log loss | AUC |", "|---|---|---|---|---|"]
        for r in defaults:
            if "error" in r:
                lines.append(f"| {r['dataset']} | error: {r['error'][:80]} | | | |")
                continue
            lines.append(f"| {r['dataset']} | {_g(r['fit_s'], 3)} | {r.get('n_iter', '-')} | "
                         f"{_g(r.get('rmse', r.get('log_loss')))} | {_g(r.get('auc'))} |")
    busy = [r.get("others_cpu", 0) for r in result["records"] if "error" not in r]
    lines += ["", f"Share of the CPUs other processes used during the cases: mean {sum(busy) / max(len(busy), 1):.0%}, "
              f"max {max(busy, default=0):.0%} (trustworthy only near 0 %).", ""]
    try:
        made = plot(result, rows, os.path.join(out_dir, "time_to_accuracy.png"))
    except ImportError:  # matplotlib is optional for the tables
        made = False
    if made:
        lines += ["![test error against fit time](time_to_accuracy.png)", ""]
    with open(os.path.join(out_dir, "time_to_accuracy.md"), "w") as fh:
        fh.write("\n".join(lines))


COLOURS = {"tessal": "tab:red", "lightgbm": "tab:blue", "sklearn HistGB": "tab:green"}


def plot(result, rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    records = result["records"]
    names = [n for n, info in result["meta"]["datasets"].items()]
    if not names:
        return False
    labels = list(dict.fromkeys(r["model"] for r in records if r["group"] == "curve"))
    cols = min(3, len(names))
    nrows = math.ceil(len(names) / cols)
    fig, axes = plt.subplots(nrows, cols, figsize=(5.2 * cols, 4 * nrows), squeeze=False)
    for ax, name in zip(axes.flat, names):
        key, label, _ = metrics_of(result["meta"]["datasets"][name]["task"])[0]
        for model in labels:
            cur = curve(records, name, model, key)
            if cur is None:
                continue
            ax.plot(cur[1], cur[2], color=COLOURS.get(model, "black"), label=model, lw=1.4)
            measured = [(r["fit_s"]["min"], r[f"staged_{key}"][-1]) for r in records
                        if r["group"] == "curve" and r["dataset"] == name and r["model"] == model
                        and "error" not in r and f"staged_{key}" in r]
            if measured:
                ax.scatter(*zip(*measured), color=COLOURS.get(model, "black"), s=14, zorder=3)
        for r in records:
            if r["group"] == "defaults" and r["dataset"] == name and "error" not in r and key in r:
                ax.scatter([r["fit_s"]], [r[key]], marker="*", s=120, color="tab:red", edgecolor="black",
                           zorder=4, label="tessal defaults")
        final = next((r for r in rows if r["dataset"] == name and r["metric"] == label
                      and r["target"] == "best peer, final"), None)
        if final:
            ax.axhline(final["peer_error"], color="grey", ls=":", lw=1, label="best peer, final")
            if final["tessal_s"]:
                ax.axvline(final["tessal_s"], color="tab:red", ls=":", lw=1)
        ax.set_xscale("log")
        errs = [e for m in labels if (c := curve(records, name, m, key)) for e in c[2]]
        errs += [r[key] for r in records if r["group"] == "defaults" and r["dataset"] == name and key in r]
        if errs:  # the first rounds are far off; show the part where the models compete
            lo, hi = min(errs), sorted(errs)[int(0.9 * (len(errs) - 1))]
            ax.set_ylim(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo))
        ax.set(title=name, xlabel="fit seconds (log)", ylabel=f"test {label}")
        ax.grid(alpha=0.3, which="both")
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    handles = {}
    for ax in axes.flat:
        for handle, text in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(text, handle)
    fig.legend(handles.values(), handles.keys(), loc="lower center", ncol=len(handles), fontsize=8)
    fig.suptitle("Test error against fit time as rounds are added (lower left is better)")
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


if __name__ == "__main__":
    sys.exit(main())
