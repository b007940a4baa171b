"""Page faults and wall/CPU time of a fit against its rounds and threads.

A per-round array allocated afresh costs page faults every round (large blocks come from mmap
and go back at free), so the faults of a fit with R rounds minus one with r rounds, over R - r,
are the faults a round adds; buffers that live for the fit bring that near zero. Each fit runs in
a fresh interpreter under ``perf stat -e page-faults`` (Friedman #1, ``early_stopping=False``).

    python benchmarks/fit_buffers.py faults --n 75000 --rounds 50 200 --jobs 1 2
    python benchmarks/fit_buffers.py times --n 4000 --rounds 100 --jobs 1 2 --repeat 7

``times`` fits in one process, several times, and prints the median wall and CPU seconds per fit.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fit(n, d, rounds, jobs):
    """One fit of Friedman #1 (n rows, d columns)."""
    import tessal
    sys.path.insert(0, HERE)
    import datasets
    X, y = datasets.friedman1(n, d)
    return tessal.TessalRegressor(n_rounds=rounds, early_stopping=False, n_jobs=jobs, random_state=0), X, y


def faults(n, d, rounds, jobs):
    """Page faults of one process that builds the data and fits once."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    out = subprocess.run(["perf", "stat", "-x,", "-e", "page-faults", sys.executable, __file__, "worker",
                          "--n", str(n), "--d", str(d), "--rounds", str(rounds), "--jobs", str(jobs)],
                         env=env, capture_output=True, text=True, check=True).stderr
    return int(re.search(r"^(\d+),,page-faults", out, re.M).group(1))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["faults", "times", "worker"])
    p.add_argument("--n", type=int, default=75_000)
    p.add_argument("--d", type=int, default=10)
    p.add_argument("--rounds", type=int, nargs="+", default=[50, 200])
    p.add_argument("--jobs", type=int, nargs="+", default=[1, 2])
    p.add_argument("--repeat", type=int, default=7)
    a = p.parse_args()
    if a.mode == "worker":
        model, X, y = fit(a.n, a.d, a.rounds[0], a.jobs[0])
        model.fit(X, y)
        return
    if a.mode == "faults":
        r0, r1 = min(a.rounds), max(a.rounds)
        print(f"n={a.n} d={a.d}: page faults at {r0} and {r1} rounds, and per round")
        for jobs in a.jobs:
            f0, f1 = faults(a.n, a.d, r0, jobs), faults(a.n, a.d, r1, jobs)
            print(f"n_jobs={jobs}: {f0} {f1} per round {(f1 - f0) / (r1 - r0):.1f}")
        return
    for jobs in a.jobs:
        model, X, y = fit(a.n, a.d, a.rounds[0], jobs)
        model.fit(X, y)  # warm-up: the pool's threads, the first allocations
        walls, cpus = [], []
        for _ in range(a.repeat):
            w, c = time.perf_counter(), time.process_time()
            model.fit(X, y)
            walls.append(time.perf_counter() - w)
            cpus.append(time.process_time() - c)
        print(f"n={a.n} rounds={a.rounds[0]} n_jobs={jobs}: wall {statistics.median(walls):.3f} s "
              f"cpu {statistics.median(cpus):.3f} s (median of {a.repeat}; min wall {min(walls):.3f})")


if __name__ == "__main__":
    main()
