"""tessal against its peers: accuracy, fit and predict time, peak memory, and a profile of tessal's fit.

    python benchmarks/run.py            # quick subset, a few minutes -> benchmarks/results/quick/
    python benchmarks/run.py --full     # everything, ~15 min on 2 quiet cores -> benchmarks/results/
    python benchmarks/run.py --report-only [--full]   # redo the Markdown and plots from the JSON
    python benchmarks/run.py --only diabetes,hastie_12k --no-profile --out /tmp/b   # a few cases
    python benchmarks/run.py --full --only wide --no-profile --out DIR   # the wide tables (datasets.SETS)
    python benchmarks/run.py --full --rerun-busy 0.1 --wait-quiet 60   # redo cases disturbed by others
    python benchmarks/run.py --full --tessal-path DIR --out DIR2   # tessal from an install folder

Also beside it: footprint.py (memory above the data, model size, predict throughput),
concurrency.py (fits in two Python threads) and compare.py (a before/after table of two runs).

Every (model, data set) pair runs in a fresh worker process (benchmarks/worker.py), so the peak
resident memory reported is that library's alone. All models get the same thread count, split and
seed. Results: results.json (everything), results.md (tables), PNG plots.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402
import models  # noqa: E402

THREADS = 2
SEED = 0
CASE_TIMEOUT_S = 1500


@dataclass
class Plan:
    """What one run measures. ``main``: every peer on each data set, with its fit repeats;
    ``grid``: the tessal grid on these data sets; ``sweeps``: extra Friedman1 shapes for the
    scaling curves, each (data set, fit repeats, models); ``profile``: (data set, parameters)."""

    main: list
    grid: list
    sweeps: list = field(default_factory=list)
    profile: tuple = ("friedman1_10k", {})
    predict_repeats: int = 3


def _tessal_rounds(*rounds):
    return [(f"tessal r{r}", "tessal", {"n_rounds": r}) for r in rounds]


QUICK = Plan(
    main=[("diabetes", 3), ("breast_cancer", 3), ("friedman1_10k", 1), ("hastie_12k", 1)],
    grid=[],
    sweeps=[("friedman1_30k", 1, models.PEERS[:2]),
            ("friedman1_10k_d5", 1, models.PEERS[:2]), ("friedman1_10k_d20", 1, models.PEERS[:2]),
            ("friedman1_10k", 1, _tessal_rounds(50))],
    profile=("friedman1_10k", {}),
)

# Sized to stay under 30 minutes on 2 cores (12 on a quiet machine): the 1M-row and >= 100k-row sets
# are fitted once per model, diamonds twice, the small ones 3-5 times; the tessal grid runs on the
# three mid-size sets only.
FULL = Plan(
    main=[("diabetes", 5), ("breast_cancer", 5), ("friedman1_10k", 3), ("hastie_12k", 3), ("diamonds", 2),
          ("friedman1_100k", 1), ("fertility", 1), ("flights", 1), ("friedman1_1M", 1),
          ("concrete", 3), ("house_prices", 5), ("ames", 3), ("cps1988", 1),
          ("swiss_labor", 5), ("hmda", 3), ("credit_default", 3)],
    grid=[("friedman1_10k", 3), ("hastie_12k", 3), ("diamonds", 1)],
    sweeps=[("friedman1_30k", 1, models.PEERS), ("friedman1_300k", 1, models.PEERS),
            ("friedman1_100k_d5", 1, models.PEERS), ("friedman1_100k_d20", 1, models.PEERS),
            ("friedman1_100k_d50", 1, models.PEERS),
            ("friedman1_100k", 1, _tessal_rounds(50, 100))],
    profile=("friedman1_100k", {}),
)


# Fit repeats of the full set for data sets that are not in its main list (the wide tables), when
# --only names them; the quick set fits every such table once.
EXTRA_REPEATS = {"digits": 3, "cells": 3, "nhefs": 5, "mlb_teams": 3, "mnist_5k": 1, "deliveries": 3, "chicago": 3,
                 "caravan": 3, "loans": 3, "grants": 1}


def with_extra(plan, names, full):
    """The plan with a main entry for every named data set it does not measure yet (e.g. the wide
    tables of ``--only wide``): every peer, its fit repeats from EXTRA_REPEATS (1 in the quick set)."""
    known = {name for name, _ in plan.main} | {name for name, _, _ in plan.sweeps}
    extra = [(name, EXTRA_REPEATS.get(name, 1) if full else 1) for name in names if name not in known]
    if not extra:
        return plan
    return Plan(main=plan.main + extra, grid=plan.grid, sweeps=plan.sweeps, profile=plan.profile,
                predict_repeats=plan.predict_repeats)


def worker_env(threads):
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    return env


def cpu_seconds():
    """(CPU seconds the whole machine was busy, CPU seconds of this process's finished children)."""
    with open("/proc/stat") as fh:
        user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, fh.readline().split()[1:9])
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    busy = (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")
    return busy, kids.ru_utime + kids.ru_stime


def run_case(case, worker=("worker.py",)):
    """Run one case in a fresh process (``worker``: the script in this folder and its leading
    arguments); its JSON line, or an error record. ``others_cpu`` is the share of the machine's CPU
    capacity that other processes used meanwhile (0 on a quiet machine)."""
    cmd = [sys.executable, os.path.join(HERE, worker[0]), *worker[1:], json.dumps(case)]
    busy0, kids0 = cpu_seconds()
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=CASE_TIMEOUT_S, env=worker_env(case["threads"]))
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {CASE_TIMEOUT_S} s"}
    wall = time.perf_counter() - t0
    busy1, kids1 = cpu_seconds()
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])[-1]}
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["process_s"] = wall
    out["others_cpu"] = max(0.0, (busy1 - busy0) - (kids1 - kids0)) / (wall * os.cpu_count())
    return out


def cases_of(plan):
    """(group, data set, fit repeats, label, library, parameters) in running order."""
    out = []
    for name, reps in plan.main:
        out += [("main", name, reps, *m) for m in models.PEERS]
        for grid_name, grid_reps in plan.grid:
            if grid_name == name:
                out += [("grid", name, grid_reps, *m) for m in models.tessal_grid()]
    for name, reps, line_up in plan.sweeps:
        out += [("scaling", name, reps, *m) for m in line_up]
    return out


def machine():
    cpu = next((ln.split(":", 1)[1].strip() for ln in open("/proc/cpuinfo") if ln.startswith("model name")), "?")
    mem_kb = next(int(ln.split()[1]) for ln in open("/proc/meminfo") if ln.startswith("MemTotal"))
    return {"cpu": cpu, "logical_cpus": os.cpu_count(), "memory_gib": round(mem_kb / 2**20, 1),
            "kernel": platform.release(), "python": platform.python_version(),
            "load_average_at_start": os.getloadavg()}


def source_revision():
    """Commit of the source tree, and its files changed since (the benchmark programs left out)."""
    def git(*args):
        try:
            return subprocess.run(["git", "-C", os.path.dirname(HERE), *args], capture_output=True, text=True).stdout
        except OSError:
            return ""
    changed = git("status", "--porcelain", "--", ".", ":!benchmarks", ":!scripts/bench.sh").splitlines()
    return {"commit": git("rev-parse", "--short", "HEAD").strip(), "uncommitted_files": [ln[3:] for ln in changed]}


def tessal_source():
    """Which tessal the run measures: the install folder it is imported from and the commit it was
    built from. With --tessal-path that commit is the install's own stamp (unknown without one);
    otherwise the installed package is assumed to be built from this source tree."""
    install = models.tessal_install()
    if install is None:
        raise SystemExit("tessal is not importable: install it, or pass --tessal-path DIR")
    if install["chosen_path"]:
        stamp = install.get("stamp") or {"commit": "unknown (no tessal-source.json in the install folder)",
                                         "uncommitted_files": []}
        source = {"commit": stamp["commit"], "uncommitted_files": stamp.get("uncommitted_files", [])}
    else:
        source = source_revision()
    return {**source, "imported_from": install["imported_from"], "engine_module": install["engine_module"],
            "tessal_path": install["chosen_path"]}


def add_install_options(ap):
    """--tessal-path and --tessal-threads, shared by the drivers."""
    ap.add_argument("--tessal-path", metavar="DIR", default=os.environ.get(models.TESSAL_PATH_ENV),
                    help="import tessal from this install folder (pip install --target DIR); default: "
                         f"${models.TESSAL_PATH_ENV}, else the tessal importable as usual")
    ap.add_argument("--tessal-threads", type=int, metavar="N",
                    help="thread count for tessal (as n_jobs, when its estimators have it); default --threads")


def choose_tessal(args):
    """Apply --tessal-path and say which tessal is measured; the tessal_source record."""
    if args.tessal_path:
        models.use_tessal_path(args.tessal_path)
    source = tessal_source()
    print(f"[bench] tessal: {source['imported_from']} (commit {source['commit']}"
          + (", chosen with --tessal-path" if source["tessal_path"] else ", the default import") + ")", flush=True)
    return source


class Cases:
    """The data sets of one run, split and cached as .npz files, and worker cases built on them."""

    def __init__(self, meta, threads, predict_repeats, tessal_threads=None):
        self.meta, self.threads, self.predict_repeats = meta, threads, predict_repeats
        self.tessal_threads = tessal_threads
        self.folder = tempfile.mkdtemp(prefix="tessal-bench-")
        self.paths = {}

    def info(self, name):
        if name not in self.paths:
            self.paths[name], shape = datasets.cache(name, self.folder)
            ds = datasets.get(name)
            self.meta["datasets"][name] = {"task": ds.task, "source": ds.source, "untuned": ds.untuned, **shape}
        return self.meta["datasets"][name]

    def case(self, name, library, params, fit_repeats, predict_repeats=None):
        info = self.info(name)
        return {"cache": self.paths[name], "task": info["task"], "library": library, "params": params,
                "threads": self.threads, "tessal_threads": self.tessal_threads, "seed": SEED,
                "fit_repeats": fit_repeats,
                "predict_repeats": predict_repeats or self.predict_repeats}

    def measure(self, group, name, reps, label, library, params):
        info = self.info(name)
        return {"group": group, "dataset": name, "task": info["task"], "model": label, "library": library,
                "params": params, "fit_repeats": reps, "n_train": info["n_train"],
                "n_features": info["n_features"], **run_case(self.case(name, library, params, reps))}

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def others_share(seconds=2.0):
    """Share of the machine's CPUs busy over the next few seconds (this driver only sleeps)."""
    busy0, _ = cpu_seconds()
    t0 = time.perf_counter()
    time.sleep(seconds)
    return (cpu_seconds()[0] - busy0) / ((time.perf_counter() - t0) * os.cpu_count())


def wait_for_quiet(max_wait_s, threshold=0.1):
    deadline = time.time() + max_wait_s
    while time.time() < deadline and others_share() > threshold:
        pass


def drive(todo, wait_quiet, record, describe, result, json_path):
    """Measures every item of `todo` in turn: waits for a quiet machine, appends record(item) to
    result["records"], prints "[i/n] describe(item, rec)" and saves the result after every case, so a
    run that is stopped keeps what it measured."""
    for i, item in enumerate(todo, 1):
        wait_for_quiet(wait_quiet)
        rec = record(item)
        result["records"].append(rec)
        print(f"[{i}/{len(todo)}] {describe(item, rec)}", flush=True)
        json.dump(result, open(json_path, "w"), indent=1)


def finish(result, started, json_path, write_report, out_dir, report_name):
    """Stamps the wall time, saves the result, writes the report and says where."""
    result["meta"]["wall_minutes"] = round((time.time() - started) / 60, 1)
    json.dump(result, open(json_path, "w"), indent=1)
    write_report(result, out_dir)
    print(f"wrote {out_dir}/{report_name}.md and {report_name}.json in {result['meta']['wall_minutes']} min")


def show(i, total, rec):
    shown = f"error: {rec['error']}" if "error" in rec else \
        f"fit {rec['fit_s']:.2f}s  peak {rec['peak_rss_mb']:.0f} MB  others' CPU {rec['others_cpu']:.0%}"
    print(f"[{i}/{total}] {rec['group']:<7} {rec['dataset']:<20} {rec['model']:<26} {shown}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--full", action="store_true", help="the full set (default: the quick subset)")
    ap.add_argument("--out", help="result folder (default benchmarks/results[/quick])")
    ap.add_argument("--threads", type=int, default=THREADS)
    ap.add_argument("--only", help="comma-separated data set or set names (datasets.SETS: wide, wide_tuning, "
                                   "wide_untuned): run only their cases; names the plan lacks are added with "
                                   "every peer")
    ap.add_argument("--no-profile", action="store_true", help="skip the py-spy profile of tessal's fit")
    ap.add_argument("--wait-quiet", type=float, default=0, metavar="S",
                    help="before each case wait up to S seconds for other processes to use < 10%% of the CPUs")
    ap.add_argument("--rerun-busy", type=float, metavar="SHARE",
                    help="re-run the cases of the existing results.json that failed or ran while other processes "
                         "used more than SHARE of the CPUs; keep the quieter measurement")
    ap.add_argument("--report-only", action="store_true", help="only rewrite results.md and the plots")
    add_install_options(ap)
    args = ap.parse_args(argv)

    plan = FULL if args.full else QUICK
    only = datasets.expand(args.only.split(",")) if args.only else None
    if only:
        plan = with_extra(plan, only, args.full)
    out_dir = args.out or os.path.join(HERE, "results" if args.full else os.path.join("results", "quick"))
    os.makedirs(out_dir, exist_ok=True)
    json_path = os.path.join(out_dir, "results.json")

    import report

    if args.report_only:
        report.write(json.load(open(json_path)), out_dir)
        return 0

    source = choose_tessal(args)
    started = time.time()
    if args.rerun_busy is not None:
        result = json.load(open(json_path))
        measured = result["meta"]["tessal_source"].get("imported_from")
        if measured != source["imported_from"]:
            raise SystemExit(f"{json_path} measured the tessal in {measured}; pass the same --tessal-path")
    else:
        result = {
            "meta": {
                "set": "full" if args.full else "quick",
                "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                "machine": machine(),
                "versions": models.versions(),
                "tessal_source": source,
                "threads": args.threads,
                "tessal_threads": args.tessal_threads or args.threads,
                "seed": SEED,
                "split": f"train/test {1 - datasets.TEST_SIZE:.0%}/{datasets.TEST_SIZE:.0%}, seed {datasets.SEED}, "
                         "stratified for classification",
                "datasets": {},
            },
            "records": [],
            "profile": None,
        }
    cases = Cases(result["meta"], args.threads, plan.predict_repeats, args.tessal_threads)
    try:
        if args.rerun_busy is None:
            todo = [c for c in cases_of(plan) if not only or c[1] in only]
            for i, case in enumerate(todo, 1):
                wait_for_quiet(args.wait_quiet)
                result["records"].append(cases.measure(*case))
                show(i, len(todo), result["records"][-1])
                json.dump(result, open(json_path, "w"), indent=1)
        else:
            redo = [i for i, r in enumerate(result["records"])
                    if "error" in r or r.get("others_cpu", 0) > args.rerun_busy]
            for k, i in enumerate(redo, 1):
                old = result["records"][i]
                wait_for_quiet(args.wait_quiet)
                new = cases.measure(old["group"], old["dataset"], old["fit_repeats"], old["model"], old["library"],
                                    old["params"])
                if "error" in old or ("error" not in new and new["others_cpu"] < old["others_cpu"]):
                    result["records"][i] = new
                show(k, len(redo), new)
                json.dump(result, open(json_path, "w"), indent=1)
            result["meta"]["reruns"] = result["meta"].get("reruns", 0) + len(redo)

        if not args.no_profile:
            import profile_fit

            name, params = plan.profile
            wait_for_quiet(args.wait_quiet)
            result["profile"] = {"dataset": name, "params": params,
                                 **profile_fit.profile(cases.case(name, "tessal", params, 1, 1),
                                                       worker_env(args.threads), out_dir)}
            print("profile of tessal's fit:", {k: f"{v:.1%}" for k, v in result["profile"]["shares"].items()})
    finally:
        cases.close()

    minutes = round((time.time() - started) / 60, 1)
    if args.rerun_busy is None:
        result["meta"]["wall_minutes"] = minutes
        result["meta"]["machine"]["load_average_at_end"] = os.getloadavg()
    else:
        result["meta"]["rerun_minutes"] = result["meta"].get("rerun_minutes", 0) + minutes
    json.dump(result, open(json_path, "w"), indent=1)
    report.write(result, out_dir)
    print(f"wrote {out_dir}/results.md, results.json and plots in {minutes} min")
    return 0


if __name__ == "__main__":
    sys.exit(main())
