"""results.json -> results.md (tables) and the PNG plots."""

from __future__ import annotations

import os

import plots

NOTES = """\
- Every (model, data set) pair runs in its own worker process; "peak MB" is that process's
  peak resident size (`VmHWM`) after the fits (data, interpreter and library included), "fit +MB" the peak minus the
  resident size just before the first fit.
- "others' CPU": the share of the machine's CPU capacity that processes other than the worker used
  while it ran (from /proc/stat less the worker's own CPU time); near 0 % means a quiet machine.
  The OpenMP-threaded peers slow down sharply when it is not.
- Times are medians over the fit repeats given per data set (fresh estimator each time) and over
  3 predictions of the test set; fit time includes each library's own input conversion.
- Threads: OMP_NUM_THREADS, OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are set to the thread count for
  every worker; LightGBM and XGBoost also get it as `n_jobs`, scikit-learn's HistGradientBoosting
  takes it from OpenMP; tessal takes it as `n_jobs`.
- Defaults are each library's own: LightGBM and XGBoost 100 trees; scikit-learn's HistGradientBoosting
  stops early on a 10 % validation split when there are more than 10,000 training rows (its
  default `early_stopping="auto"`); tessal up to 1000 rounds at learning rate 0.1, stopping early on a
  10 % validation split from 200 training rows, trees on the residuals with 8 to 32 partitions sized
  from the data, ridge. "tessal written defaults" is the engine configuration's own defaults (20
  rounds, the deviation blend at y_weight 0.5, automatic partition sizing, no early stopping), the
  package's defaults before the ablation study. XGBoost uses `tree_method="hist"`. The global linear
  baseline is StandardScaler + Ridge(alpha=1) or LogisticRegression.
- Split: 75 % train / 25 % test, seed 0 (stratified for classification); model seeds 0.
"""


TREE_PEERS = ("lightgbm", "hist_gb", "xgboost")


def fmt(v, digits=4):
    if v is None:
        return "-"
    if isinstance(v, float):
        if abs(v) >= 100:
            return f"{v:.0f}"
        if abs(v) >= 10:
            return f"{v:.1f}"
        return f"{v:.{digits}f}" if abs(v) < 1 else f"{v:.{min(digits, 3)}f}"
    return str(v)


def metric_names(task):
    return ("rmse", "r2") if task == "regression" else ("auc", "log_loss")


def score(rec):
    """Lower is better: RMSE or log-loss."""
    return rec["rmse"] if rec["task"] == "regression" else rec["log_loss"]


def table(rows, header):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(fmt(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def ok(records):
    return [r for r in records if "error" not in r]


def dataset_table(recs, task):
    m1, m2 = metric_names(task)
    fastest = min((r["fit_s"] for r in ok(recs) if r["library"] in TREE_PEERS), default=None)
    rows = []
    for r in recs:
        if "error" in r:
            rows.append([r["model"], "error: " + r["error"][:60], "", "", "", "", "", "", ""])
            continue
        ratio = f"{r['fit_s'] / fastest:.2f}" if fastest else None
        rows.append([r["model"], r[m1], r[m2], r["fit_s"], ratio, r["predict_s"], r["peak_rss_mb"],
                     r["fit_peak_extra_mb"], f"{r.get('others_cpu', 0):.0%}"])
    return table(rows, ["model", m1.upper().replace("_", "-"), m2.upper().replace("_", "-"), "fit s",
                        "fit / fastest tree peer", "predict s", "peak MB", "fit +MB", "others' CPU"])


def summary_rows(result, untuned=False):
    """Per main data set (those that chose tessal's defaults, or the untuned ones): tessal's default
    fit against the best and the fastest boosted-tree peer."""
    rows = []
    meta = result["meta"]["datasets"]
    for name in dict.fromkeys(r["dataset"] for r in result["records"] if r["group"] == "main"):
        if meta[name].get("untuned", False) != untuned:
            continue
        recs = ok(r for r in result["records"] if r["dataset"] == name and r["group"] in ("main", "grid"))
        tes = next((r for r in recs if r["model"] == "tessal"), None)
        trees = [r for r in recs if r["library"] in TREE_PEERS]
        if not tes or not trees:
            continue
        fastest = min(trees, key=lambda r: r["fit_s"])
        best = min((r for r in recs if r["library"] != "tessal"), key=score)
        best_tessal = min((r for r in recs if r["library"] == "tessal"), key=score)
        m1 = metric_names(tes["task"])[0]
        rows.append([name, meta[name]["n_train"], meta[name]["n_features"], m1.upper(), tes[m1],
                     f"{fmt(best_tessal[m1])} ({best_tessal['model']})", f"{fmt(best[m1])} ({best['model']})",
                     tes["fit_s"], f"{fmt(fastest['fit_s'])} ({fastest['model']})", f"{tes['fit_s'] / fastest['fit_s']:.2f}"])
    return rows


def wide_metric(info):
    """The metric the wide-table study compares on (lower_is_better, key, label): RMSE, AUC for
    two classes, log loss for more."""
    if info["task"] == "regression":
        return True, "rmse", "RMSE"
    if info.get("n_classes", 2) > 2:
        return True, "log_loss", "log loss"
    return False, "auc", "AUC"


def gap(tessal, best, key):
    """tessal's distance from the best peer, positive where tessal is worse: relative for RMSE and
    log loss, in AUC points for AUC."""
    return f"{best - tessal:+.4f}" if key == "auc" else f"{tessal / best - 1:+.1%}"


def wide_rows(result):
    """Per wide table (datasets.SETS["wide"]) measured in this run: tessal at its defaults against
    the best boosted-tree peer and the global linear model, with fit and predict times."""
    import datasets

    meta = result["meta"]["datasets"]
    rows = []
    for name in datasets.SETS["wide"]:
        recs = ok(r for r in result["records"] if r["dataset"] == name and r["group"] == "main")
        tes = next((r for r in recs if r["model"] == "tessal"), None)
        peers = [r for r in recs if r["library"] in TREE_PEERS]
        if name not in meta or not tes or not peers:
            continue
        info = meta[name]
        lower, key, label = wide_metric(info)
        best = (min if lower else max)(peers, key=lambda r: r[key])
        linear = next((r for r in recs if r["library"] == "linear"), None)
        fastest = min(peers, key=lambda r: r["fit_s"])
        lgb = next((r for r in peers if r["model"] == "lightgbm"), None)
        kind = "regression" if info["task"] == "regression" else f"{info.get('n_classes', 2)} classes"
        rows.append([name, "untuned" if info.get("untuned") else "tuning", kind, info["n_train"], info["n_features"],
                     f"{info.get('missing_share', 0):.1%}", label, tes[key], f"{fmt(best[key])} ({best['model']})",
                     gap(tes[key], best[key], key), linear[key] if linear else None, tes["fit_s"],
                     f"{fmt(fastest['fit_s'])} ({fastest['model']})", tes["predict_s"],
                     lgb["predict_s"] if lgb else None])
    return rows


def wide_section(result):
    rows = wide_rows(result)
    if not rows:
        return []
    return ["## Wide tables", "",
            "tessal at its defaults on the tables of 30 or more columns against the best boosted-tree peer "
            "(LightGBM both variants, HistGradientBoosting, XGBoost) and the global linear model. Metric: RMSE, "
            "AUC (two classes) or log loss (more classes); \"gap\" is positive where tessal is worse (relative for "
            "RMSE and log loss, in AUC points for AUC). \"tuning\" tables may take part in choosing tessal's "
            "defaults, \"untuned\" ones are kept back (benchmarks/README.md). Predict: the whole test split.", "",
            table(rows, ["data set", "group", "task", "train rows", "d", "missing", "metric", "tessal", "best peer",
                         "gap", "global linear", "tessal fit s", "fastest peer fit s", "tessal predict s",
                         "lightgbm predict s"]), ""]


def changed(source):
    files = source["uncommitted_files"]
    if isinstance(files, int):
        return f" ({files} files changed in the working tree)" if files else ""
    return f" plus working-tree changes to {', '.join(files)}" if files else ""


def quiet(recs):
    shares = [r["others_cpu"] for r in ok(recs) if "others_cpu" in r]
    return f"{sum(shares) / len(shares):.0%} (max {max(shares):.0%})" if shares else "-"


def tessal_threads(recs):
    """What the tessal cases were given as a thread count (older runs did not record it)."""
    tes = [r for r in ok(recs) if r["library"] == "tessal"]
    if not tes or any("tessal_threads" not in r for r in tes):
        return "tessal's thread setting not recorded"
    given = sorted({r["tessal_threads"] for r in tes}, key=str)
    if given == [None]:
        return "tessal's estimators have no thread-count parameter in this build"
    return "tessal given " + " / ".join(str(g) for g in given) + " threads"


def write(result, out_dir):
    meta, recs = result["meta"], result["records"]
    mach = meta["machine"]
    lines = [
        f"# tessal against its peers ({meta['set']} set)",
        "",
        f"Run of {meta['date_utc']}, {meta.get('wall_minutes', '?')} minutes. Machine: {mach['cpu']}, "
        f"{mach['logical_cpus']} logical CPUs, {mach['memory_gib']} GiB, Linux {mach['kernel']}, "
        f"Python {mach['python']}; load average at start {fmt(mach['load_average_at_start'][0], 2)}"
        + (f", at end {fmt(mach['load_average_at_end'][0], 2)}" if "load_average_at_end" in mach else "")
        + f". Threads for every library: {meta['threads']}. Mean share of the CPUs used by other processes "
        f"during the cases: {quiet(recs)}."
        + (f" {meta['reruns']} cases that ran while other processes were busy were measured again afterwards "
           f"({meta.get('rerun_minutes', '?')} minutes); the quieter measurement is kept." if meta.get("reruns") else ""),
        "",
        "Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items())
        + f"; tessal built from commit {meta['tessal_source']['commit']}" + changed(meta["tessal_source"])
        + f", imported from `{meta['tessal_source'].get('imported_from')}`"
        + (" (chosen with `--tessal-path`)" if meta["tessal_source"].get("tessal_path") else "")
        + f"; {tessal_threads(recs)}.",
        "",
        "## tessal against the best and the fastest peer",
        "",
        "Default tessal against the best model of the peers and against the fastest of LightGBM (both "
        "variants), HistGradientBoosting and XGBoost; \"best\" is the lowest RMSE or highest AUC; \"best "
        "tessal\" includes the engine configuration's written defaults and the small grid. The data sets of "
        "the first table took part in choosing tessal's defaults (benchmarks/results/ablation.md); those of "
        "the second did not.",
        "",
        table(summary_rows(result), ["data set", "train rows", "d", "metric", "tessal", "best tessal",
                                     "best peer", "tessal fit s", "fastest peer fit s", "ratio"]),
        "",
        "Untuned data sets:",
        "",
        table(summary_rows(result, untuned=True), ["data set", "train rows", "d", "metric", "tessal", "best tessal",
                                                   "best peer", "tessal fit s", "fastest peer fit s", "ratio"]),
        "",
        *wide_section(result),
        "## Results per data set",
        "",
        "\"fit / fastest tree peer\": fit time over the fastest of LightGBM (both variants), "
        "HistGradientBoosting and XGBoost on that data set.",
    ]
    for name, info in meta["datasets"].items():
        group = [r for r in recs if r["dataset"] == name and r["group"] in ("main", "grid")]
        if not group:
            continue
        lines += ["", f"### {name}", "",
                  f"{info['task']}; {info.get('source', '')}; {info['n_train']} train / {info['n_test']} test rows, "
                  f"{info['n_features']} features; fit repeats: {group[0]['fit_repeats']}"
                  + (f" (grid: {next(r['fit_repeats'] for r in group if r['group'] == 'grid')})"
                     if any(r["group"] == "grid" for r in group) else ""),
                  "", dataset_table(group, info["task"])]

    scaling = [r for r in ok(recs) if r["dataset"].startswith("friedman1")]
    order = {m: i for i, m in enumerate(dict.fromkeys(r["model"] for r in recs))}
    lines += ["", "## Scaling on Friedman1", "",
              "Fit seconds and peak resident MB against training rows n, features d and (tessal) rounds; "
              "the d = 10 rows at 10k, 100k and 1M are the main table's.", "",
              table([[r["model"], r["n_train"], r["n_features"], r["params"].get("n_rounds", "-"), r["fit_s"],
                      r["peak_rss_mb"], r["rmse"]]
                     for r in sorted(scaling, key=lambda r: (order[r["model"]], r["n_features"], r["n_train"]))
                     if r["group"] in ("main", "scaling")],
                    ["model", "n train", "d", "n_rounds", "fit s", "peak MB", "RMSE"])]

    prof = result.get("profile")
    if prof and prof.get("shares"):
        lines += ["", "## Where tessal's fit spends its time", "",
                  f"{prof['tool']} on one default fit of {prof['dataset']} ({prof['build']}; fit took "
                  f"{fmt(prof['fit_s_under_profiler'])} s under the profiler, {prof['samples_in_fit']} samples). "
                  "Shares of wall time; a sample counts for the outermost stage function on its stack.", "",
                  table([[k, f"{v:.1%}"] for k, v in prof["shares"].items()], ["stage", "share"]), "",
                  "Hottest functions of tessal's own code (time in the function and the library code it calls):", "",
                  table([[n.replace("|", "\\|"), f"{s:.1%}"] for n, s in prof["top_own_functions"]],
                        ["function", "share"])]
    elif prof:
        lines += ["", "## Where tessal's fit spends its time", "", f"Profile failed: {prof.get('error')}"]

    lines += ["", "## How it was measured", "", NOTES]
    made = plots.write(result, out_dir)
    lines += ["## Plots", ""] + [f"![{p}]({p})" for p in made] + [""]
    with open(os.path.join(out_dir, "results.md"), "w") as fh:
        fh.write("\n".join(lines))
