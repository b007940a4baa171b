"""Where tessal's fit spends its time: a py-spy profile (native frames, idle waits included, so the
shares are of wall time) of one worker fit, summarised into the stages of a boosting round.

The main thread runs the whole boosting loop; the expander's worker threads are native and not
sampled, so their time shows as the main thread waiting inside ``quarn::Expander::prepare``.
For readable native frames set ``TESSAL_PROFILE_PATH`` to a folder holding a non-stripped build of
the package (scripts/bench.sh builds one with -O3 -g); it is put first on the worker's PYTHONPATH.

    python benchmarks/profile_fit.py RAW_PROFILE     # summarise a saved raw profile
"""

from __future__ import annotations

import collections
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Stage -> substrings of native function names. The outermost matching frame below the boosting
# loop decides a sample's stage.
STAGES = [
    ("whitening", ["quarn::Whitener::"]),
    ("binning", ["quarn::Binner::"]),
    ("synthetic target", ["compute_pairwise_target", "compute_sum_target", "compute_a_target", "blend_target",
                          "quarn::zscore"]),
    ("tree growth", ["quarn::PartitionTree::"]),
    ("expander preparation", ["quarn::Expander::"]),
    ("local fits", ["fit_partition_model", "fit_weighted_ridge", "fit_lasso", "gather_rows", "gather_entries"]),
    ("stage update", ["pseudo_residuals", "hessian_weights", "group_rows_by_id", "combine_partition_ids",
                      "partition_means", "local_contribution", "training_design", "init_F"]),
]
FIT_FRAMES = ("TessalRegressor.fit (", "TessalClassifier.fit (")  # the user's call
LOOP_FRAME = "tessal::TessalBase::fit_boosting"
PARTITIONER_FRAME = "quarn::QUARN::fit"


def classify(frames):
    """Stage of one sample's stack (root first), or None when it is not inside tessal's fit."""
    starts = [i for i, f in enumerate(frames) if f.startswith(FIT_FRAMES)]
    if not starts:
        return None
    below = frames[starts[0] + 1:]
    loop = next((i for i, f in enumerate(below) if f.startswith(LOOP_FRAME)), None)
    if loop is None:
        return "python side (checks, conversion, importances)"
    for f in below[loop + 1:]:
        for stage, keys in STAGES:
            if any(k in f for k in keys):
                return stage
    if any(f.startswith(PARTITIONER_FRAME) for f in below[loop + 1:]):
        return "partitioner: copies and checks"
    return "boosting loop (own code)"


def read_raw(path):
    """(frames root first, count) for every line of py-spy's raw (collapsed) output."""
    for line in open(path):
        stack, _, count = line.rstrip("\n").rpartition(" ")
        if stack:
            yield [f.strip() for f in stack.split(";")], int(count)


def innermost_own(frames):
    """The deepest frame of tessal's own code (engine or Python package), with its callees' time."""
    for f in reversed(frames):
        name = f.split(" (")[0]
        if name.startswith(("quarn::", "tessal::")) or "(tessal/" in f:
            return name[:100]
    return frames[-1].split(" (")[0][:100]


def summarise(path):
    by_stage = collections.Counter()
    leaves = collections.Counter()
    for frames, count in read_raw(path):
        stage = classify(frames)
        if stage is not None:
            by_stage[stage] += count
            leaves[innermost_own(frames)] += count
    total = sum(by_stage.values())
    shares = {k: v / total for k, v in by_stage.most_common()} if total else {}
    top = [(name, n / total) for name, n in leaves.most_common(12)] if total else []
    return {"samples_in_fit": total, "shares": shares, "top_own_functions": top}


def profile(case, env, out_dir, rate=200):
    """Record one worker run under py-spy and summarise its fit; the raw stacks of the fit are kept
    as ``out_dir/profile_tessal_fit.txt`` (collapsed format, for any flame graph tool)."""
    spy = shutil.which("py-spy") or os.path.join(os.path.dirname(sys.executable), "py-spy")
    env = dict(env)
    extra = os.environ.get("TESSAL_PROFILE_PATH")
    if extra:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (extra, env.get("PYTHONPATH")) if p)
        # The profiling copy wins over a --tessal-path choice, which the worker would otherwise
        # put first on sys.path (and insist on).
        env.pop("TESSAL_BENCH_PATH", None)
    raw = os.path.join(out_dir, "profile_raw.tmp")
    cmd = [spy, "record", "--native", "--idle", "--rate", str(rate), "--format", "raw", "--output", raw,
           "--", sys.executable, os.path.join(HERE, "worker.py"), json.dumps(case)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0 or not os.path.exists(raw):
        return {"error": (proc.stderr.strip().splitlines() or ["py-spy failed"])[-1], "shares": {}}
    worker = json.loads(next(ln for ln in reversed(proc.stdout.splitlines()) if ln.startswith("{")))
    kept = os.path.join(out_dir, "profile_tessal_fit.txt")
    with open(kept, "w") as fh:
        for frames, count in read_raw(raw):
            if classify(frames) is not None:
                fh.write(";".join(frames) + f" {count}\n")
    os.remove(raw)
    return {"tool": f"py-spy record --native --idle --rate {rate}", "build": "profiling build" if extra else
            "installed package", "tessal_file": worker.get("tessal_file"), "fit_s_under_profiler": worker["fit_s"],
            **summarise(kept)}


if __name__ == "__main__":
    print(json.dumps(summarise(sys.argv[1]), indent=1))
