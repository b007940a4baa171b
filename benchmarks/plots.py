"""PNG plots of a benchmark run: error against fit time per data set, scaling curves, profile."""

from __future__ import annotations

import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLOURS = {"tessal": "tab:red", "lightgbm": "tab:blue", "lightgbm linear_tree": "tab:cyan",
           "sklearn HistGB": "tab:green", "xgboost hist": "tab:orange", "global linear": "tab:gray"}


def _ok(records):
    return [r for r in records if "error" not in r]


def _colour(rec):
    return COLOURS.get(rec["model"], "salmon" if rec["library"] == "tessal" else "black")


def error_vs_time(result, path):
    names = list(dict.fromkeys(r["dataset"] for r in result["records"] if r["group"] == "main"))
    cols = 3
    rows = math.ceil(len(names) / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 3.8 * rows), squeeze=False)
    for ax, name in zip(axes.flat, names):
        recs = _ok(r for r in result["records"] if r["dataset"] == name and r["group"] in ("main", "grid"))
        task = recs[0]["task"] if recs else "regression"
        key = "rmse" if task == "regression" else "log_loss"
        for r in recs:
            grid = r["group"] == "grid"
            ax.scatter(r["fit_s"], r[key], color=_colour(r), marker="x" if grid else "o", s=25 if grid else 45,
                       label=None if grid else r["model"], zorder=3)
            if grid:
                ax.annotate(r["model"].removeprefix("tessal "), (r["fit_s"], r[key]), fontsize=6, alpha=0.7)
        ax.set_xscale("log")
        ax.set_title(name)
        ax.set_xlabel("fit seconds (log)")
        ax.set_ylabel("test RMSE" if task == "regression" else "test log-loss")
        ax.grid(alpha=0.3)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    handles = [plt.Line2D([], [], marker="o", ls="", color=c, label=m) for m, c in COLOURS.items()]
    handles.append(plt.Line2D([], [], marker="x", ls="", color="salmon", label="tessal grid"))
    fig.legend(handles=handles, loc="lower center", ncol=len(handles), fontsize=8)
    fig.suptitle("Test error against fit time (lower left is better)")
    fig.tight_layout(rect=(0, 0.04, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _curve(ax, recs, x, y, by="model"):
    for model in dict.fromkeys(r[by] for r in recs):
        pts = sorted((r[x], r[y]) for r in recs if r[by] == model)
        ax.plot(*zip(*pts), marker="o", color=COLOURS.get(model, "black"), label=model)


def scaling(result, path):
    fr = [r for r in _ok(result["records"]) if r["dataset"].startswith("friedman1") and r["group"] != "grid"]
    default = [r for r in fr if "n_rounds" not in r["params"]]
    by_n = [r for r in default if r["n_features"] == 10]
    other_d = [r for r in default if r["n_features"] != 10]
    n_d = max((r["n_train"] for r in other_d), key=lambda n: sum(r["n_train"] == n for r in other_d), default=None)
    by_d = [r for r in default if r["n_train"] == n_d]
    swept = [r for r in fr if r["library"] == "tessal" and "n_rounds" in r["params"]]
    n_r = swept[0]["n_train"] if swept else None
    rounds = [r for r in fr if r["library"] == "tessal" and r["n_train"] == n_r and r["n_features"] == 10]

    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    (a, b), (c, d) = axes
    _curve(a, by_n, "n_train", "fit_s")
    a.set(xscale="log", yscale="log", xlabel="training rows n (d = 10)", ylabel="fit seconds", title="Fit time vs n")
    _curve(b, by_n, "n_train", "peak_rss_mb")
    b.set(xscale="log", yscale="log", xlabel="training rows n (d = 10)", ylabel="peak resident MB",
          title="Peak memory vs n")
    _curve(c, by_d, "n_features", "fit_s")
    c.set(yscale="log", xlabel=f"features d (n = {n_d})", ylabel="fit seconds", title="Fit time vs d")
    if rounds:
        pts = sorted((r["params"].get("n_rounds", 20), r["fit_s"], r["peak_rss_mb"]) for r in rounds)
        k, t, m = zip(*pts)
        d.plot(k, t, marker="o", color="tab:red", label="fit seconds")
        d.set(xlabel=f"tessal n_rounds (n = {n_r}, d = 10)", ylabel="fit seconds", title="tessal: time and memory vs rounds")
        d2 = d.twinx()
        d2.plot(k, m, marker="s", ls="--", color="tab:purple", label="peak MB")
        d2.set_ylabel("peak resident MB")
        d.legend(loc="upper left")
        d2.legend(loc="lower right")
    for ax in (a, b, c):
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=7)
    fig.suptitle("Scaling on Friedman1")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def profile(result, path):
    shares = result["profile"]["shares"]
    fig, ax = plt.subplots(figsize=(8, 0.45 * len(shares) + 1.2))
    names = list(shares)[::-1]
    ax.barh(names, [100 * shares[n] for n in names], color="tab:red")
    ax.set_xlabel("% of fit wall time")
    ax.set_title(f"tessal fit profile ({result['profile']['dataset']})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(result, out_dir):
    """Write every plot the run has data for; their file names."""
    made = []
    for name, fn, needed in [
        ("error_vs_time.png", error_vs_time, result["records"]),
        ("scaling.png", scaling, [r for r in result["records"] if r["dataset"].startswith("friedman1")]),
        ("profile.png", profile, (result.get("profile") or {}).get("shares")),
    ]:
        if needed:
            fn(result, os.path.join(out_dir, name))
            made.append(name)
    return made
