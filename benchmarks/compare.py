"""Before/after tables of two benchmark folders (run.py, footprint.py, concurrency.py outputs).

    python benchmarks/compare.py RESULTS_BEFORE RESULTS_AFTER [--out FILE]   # default RESULTS_AFTER/compare.md

Every model appears with its before and after figures and their ratio. The peers run the same code
in both folders, so their ratios show how much the machine drifted between the two runs: read a
tessal ratio against them, not against 1.
"""

from __future__ import annotations

import argparse
import json
import os


def load(folder, name):
    path = os.path.join(folder, name)
    return json.load(open(path)) if os.path.exists(path) else None


def keyed(records, key):
    return {key(r): r for r in records if "error" not in r}


def _f(v):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:,.0f}"


def _ratio(a, b):
    return f"{b / a:.2f}" if a and b is not None else "-"


def section(title, note, header, rows):
    out = [f"## {title}", "", note, "", "| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    return out + ["| " + " | ".join(_f(c) for c in row) + " |" for row in rows] + [""]


def paired(before, after, key, fields):
    """Rows of (key..., before, after, after/before for each field) over the keys present in both."""
    b, a = keyed(before, key), keyed(after, key)
    rows = []
    for k in [k for k in a if k in b]:
        row = list(k)
        for field in fields:
            x, y = field(b[k]), field(a[k])
            row += [x, y, _ratio(x, y)]
        rows.append(row)
    return rows


def source_line(label, result):
    src = result["meta"]["tessal_source"]
    return f"- {label}: tessal commit {src['commit']} from `{src['imported_from']}`, run of {result['meta']['date_utc']}"


def compare(before_dir, after_dir):
    lines = ["# tessal before and after", ""]
    sources = []
    main_b, main_a = load(before_dir, "results.json"), load(after_dir, "results.json")
    if main_b and main_a:
        sources = [source_line("before", main_b), source_line("after", main_a)]
        metric = lambda r: r.get("rmse", r.get("log_loss"))  # noqa: E731
        rows = paired(main_b["records"], main_a["records"], lambda r: (r["dataset"], r["model"]),
                      [lambda r: r["fit_s"], lambda r: r["fit_peak_extra_mb"], lambda r: r["predict_s"], metric])
        lines += section("Fit, memory and error per data set (run.py)",
                         "Ratios are after / before (below 1: faster or smaller). The error is RMSE (regression) or "
                         "log-loss (classification); a change there means the rewrite changed the model.",
                         ["data set", "model", "fit s before", "after", "ratio", "fit +MB before", "after", "ratio",
                          "predict s before", "after", "ratio", "error before", "after", "ratio"], rows)
    fp_b, fp_a = load(before_dir, "footprint.json"), load(after_dir, "footprint.json")
    if fp_b and fp_a:
        sources = sources or [source_line("before", fp_b), source_line("after", fp_a)]
        rows = paired(fp_b["records"], fp_a["records"], lambda r: (r["dataset"], r["model"], str(r["rounds"] or "default")),
                      [lambda r: r["fit_peak_x"], lambda r: r["model_kept_mb"], lambda r: r["pickle_mb"],
                       lambda r: r["predict_rows_per_s"]])
        lines += section("Footprint (footprint.py)",
                         "Peak fit memory above the loaded data as a multiple of X's bytes; resident size the fitted "
                         "model keeps; its pickle; prediction rows per second (above 1 is faster).",
                         ["data set", "model", "rounds", "peak x X before", "after", "ratio", "model kept MB before",
                          "after", "ratio", "pickle MB before", "after", "ratio", "predict rows/s before", "after",
                          "ratio"], rows)
    cc_b, cc_a = load(before_dir, "concurrency.json"), load(after_dir, "concurrency.json")
    if cc_b and cc_a:
        sources = sources or [source_line("before", cc_b), source_line("after", cc_a)]
        rows = paired(cc_b["records"], cc_a["records"], lambda r: (r["dataset"], r["model"]),
                      [lambda r: r["one_fit_s"], lambda r: r["ratio"], lambda r: r["concurrent_cpu_per_wall"]])
        lines += section("Two fits in two threads (concurrency.py)",
                         "\"threads / in a row\": wall time of two fits in two threads over the same two in a row "
                         "(1: no overlap, 0.5: perfect overlap on two cores).",
                         ["data set", "model", "one fit s before", "after", "ratio", "threads / in a row before",
                          "after", "ratio", "CPU/wall before", "after", "ratio"], rows)
    if len(lines) == 2:
        raise SystemExit(f"no result files present in both {before_dir} and {after_dir}")
    return "\n".join(lines[:2] + sources + [""] + lines[2:])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--out", help="Markdown file (default AFTER/compare.md)")
    args = ap.parse_args(argv)
    out = args.out or os.path.join(args.after, "compare.md")
    with open(out, "w") as fh:
        fh.write(compare(args.before, args.after))
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
