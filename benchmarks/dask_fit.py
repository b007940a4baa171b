"""A fit on a Dask cluster against the same fit in one process, and against lightgbm.dask.

    python benchmarks/dask_fit.py                      # 2,000,000 x 10 Friedman #1 -> results/dask_fit.*
    python benchmarks/dask_fit.py --rows 200000 --rounds 20 --out /tmp/x   # a quick look

On a 2-worker LocalCluster (worker processes, one thread each), the table is generated on the
workers, one block of rows per worker, so no row passes through the client; the local fit
generates the same rows in a fresh process of its own. Measured:

- fit wall time: tessal.dask against TessalRegressor in one process (one thread, and two), at the
  same rounds and bin edges taken from a sample (the Dask fit) or from every row (the local fit);
- peak memory: each worker's resident high-water mark (data included) against the local fit
  process's, both from getrusage;
- per round: the seconds each shard spent in exchanges (waiting for totals: latency, transfer and
  the wait for the slower shard), the exchanges and the bytes it sent; and from those, on paper,
  the round on 16 and 100 workers (see ``paper_round``);
- lightgbm.dask's DaskLGBMRegressor on the same cluster and data: fit time and test error.

Test error is the RMSE on 200,000 rows generated apart from the training rows.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
N_FEATURES = 10
TEST_ROWS = 200_000


def friedman1_block(n_rows, seed):
    """Friedman #1 with 10 features (5 of them noise) and unit noise, from its own seed."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n_rows, N_FEATURES))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, y + rng.normal(size=n_rows)


def peak_rss_mb():
    """This process's resident high-water mark in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rss_mb():
    """This process's resident size now, in MiB."""
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def machine_busy():
    """CPU seconds the whole machine has been busy (all processes, ours included)."""
    with open("/proc/stat") as fh:
        user, nice, system, _idle, _iowait, irq, softirq, steal = map(int, fh.readline().split()[1:9])
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def tessal_params(rounds):
    return dict(n_rounds=rounds, early_stopping=False)


# ------------------------------------------------------------------------------------------ local
def local_fit(rows, rounds, n_jobs, n_blocks):
    """Runs in a fresh process: the local fit of the same rows; prints a JSON line."""
    from tessal import TessalRegressor

    blocks = [friedman1_block(rows // n_blocks, seed) for seed in range(n_blocks)]
    X = np.concatenate([b[0] for b in blocks])
    y = np.concatenate([b[1] for b in blocks])
    del blocks
    X_test, y_test = friedman1_block(TEST_ROWS, 10_000)
    before = rss_mb()
    busy = machine_busy()
    start = time.perf_counter()
    model = TessalRegressor(**tessal_params(rounds), n_jobs=n_jobs).fit(X, y)
    seconds = time.perf_counter() - start
    busy = (machine_busy() - busy) / (seconds * os.cpu_count())
    rmse = float(np.sqrt(np.mean((model.predict(X_test) - y_test) ** 2)))
    print(json.dumps({"seconds": seconds, "peak_mb": peak_rss_mb(), "data_mb": X.nbytes / 2**20,
                      "rss_before_fit_mb": before, "rmse": rmse, "machine_busy": busy}))


def run_local(rows, rounds, n_jobs, n_blocks):
    out = subprocess.run([sys.executable, __file__, "--local-worker", str(rows), str(rounds), str(n_jobs),
                          str(n_blocks)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------------------------------ dask
def on_workers(client, rows, n_blocks):
    """X and y as Dask arrays of n_blocks blocks generated on the workers in turn."""
    import dask
    import dask.array as da

    workers = sorted(client.scheduler_info()["workers"])
    n = rows // n_blocks
    X_parts, y_parts = [], []
    for seed in range(n_blocks):
        block = client.submit(friedman1_block, n, seed, workers=[workers[seed % len(workers)]], pure=False)
        X_parts.append(da.from_delayed(dask.delayed(lambda b: b[0])(block), shape=(n, N_FEATURES), dtype=float))
        y_parts.append(da.from_delayed(dask.delayed(lambda b: b[1])(block), shape=(n,), dtype=float))
    X, y = dask.persist(da.concatenate(X_parts), da.concatenate(y_parts))
    distributed_wait(X, y)
    return X, y


def distributed_wait(*collections):
    import distributed

    distributed.wait([f for c in collections for f in distributed.futures_of(c)])


def worker_peaks(client):
    return client.run(peak_rss_mb)


def run_dask(client, rows, rounds, n_blocks, X_test, y_test):
    from tessal.dask import DaskTessalRegressor

    client.restart()
    client.run(lambda: __import__("tessal.dask"))  # the library loaded before the baseline, as in the local fit
    X, y = on_workers(client, rows, n_blocks)
    with_data = sorted(client.run(rss_mb).values())
    busy = machine_busy()
    start = time.perf_counter()
    model = DaskTessalRegressor(**tessal_params(rounds)).fit(X, y)
    seconds = time.perf_counter() - start
    busy = (machine_busy() - busy) / (seconds * os.cpu_count())
    peaks = worker_peaks(client)
    rmse = float(np.sqrt(np.mean((model.to_local().predict(X_test) - y_test) ** 2)))
    shards = model._exchange_stats
    return {"seconds": seconds, "worker_peak_mb": sorted(peaks.values()), "worker_rss_with_data_mb": with_data,
            "rmse": rmse, "shards": shards, "rounds": int(model.n_iter_), "machine_busy": busy}


def run_lightgbm(client, rows, n_blocks, X_test, y_test, rounds):
    import lightgbm.dask

    client.restart()
    X, y = on_workers(client, rows, n_blocks)
    start = time.perf_counter()
    model = lightgbm.dask.DaskLGBMRegressor(client=client, n_estimators=rounds, num_threads=1, verbose=-1).fit(X, y)
    seconds = time.perf_counter() - start
    rmse = float(np.sqrt(np.mean((model.to_local().predict(X_test) - y_test) ** 2)))
    return {"seconds": seconds, "rmse": rmse, "worker_peak_mb": sorted(worker_peaks(client).values())}


def exchange_latency(client, n_parts, n_values, repeats):
    """Median seconds of an exchange of n_values values among n_parts parts through one actor,
    measured apart from any fit: the two workers' tasks send half the parts each (all of a task's
    calls in flight at once), so that the actor's cost per part shows beyond this cluster's two."""
    from tessal._dask.exchange import ShardExchange

    workers = sorted(client.scheduler_info()["workers"])
    actor = client.submit(ShardExchange, n_parts, 60.0, actor=True, workers=[workers[0]], pure=False).result()

    def ping(ranks, n_values, repeats):
        times = []
        for seq in range(1, repeats + 1):
            start = time.perf_counter()
            calls = [actor.exchange(rank, seq, "sum", np.ones(n_values)) for rank in ranks]
            for call in calls:
                call.result()
            times.append(time.perf_counter() - start)
        return float(np.median(times))

    half = n_parts // 2
    futures = [client.submit(ping, list(range(k * half, (k + 1) * half)), n_values, repeats, workers=[w], pure=False)
               for k, w in enumerate(workers)]
    return max(client.gather(futures))


def paper_round(exchanges, values, latency, compute_seconds, workers):
    """The expected seconds of a round on `workers` workers (each with the rows a worker has here),
    from the exchanges measured apart (``latency[(parts, values)]``), with the one exchange actor
    as the hub that receives and answers every part:

    - an exchange of few values costs t(P) = t(2) + (P - 2) b, b the actor's time per part
      ((t(8) - t(2)) / 6, measured with 8 parts);
    - every value sent costs c per part at the hub, c = (t(2, 100,000 values) - t(2)) / 100,000 / 2;
    - the compute of a shard is as here (rows per worker unchanged).
    """
    t2, t8, t_large = latency[(2, 1)], latency[(8, 1)], latency[(2, 100_000)]
    per_part = max(t8 - t2, 0.0) / 6
    per_value_per_part = max(t_large - t2, 0.0) / 100_000 / 2
    communication = exchanges * (t2 + (workers - 2) * per_part) + values * per_value_per_part * workers
    return compute_seconds + communication, communication


# ------------------------------------------------------------------------------------------ report
def write_report(result, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "dask_fit.json"), "w") as f:
        json.dump(result, f, indent=1)
    r = result
    rows, rounds = r["rows"], r["rounds"]
    d, loc1, loc2, lgb = r["dask"], r["local_1"], r["local_2"], r["lightgbm"]
    shards = d["shards"]
    lines = [
        "# A fit on a Dask cluster (tessal.dask)",
        "",
        f"Run of {r['when']}, {r['minutes']:.1f} minutes; {r['cpu']}, {os.cpu_count()} logical CPUs. "
        f"2-worker LocalCluster (processes, 1 thread each). Friedman #1, {rows:,} x {N_FEATURES} "
        f"(X = {rows * N_FEATURES * 8 / 2**20:.0f} MB), generated on the workers, {r['blocks']} blocks; "
        f"{rounds} rounds, no early stopping; RMSE on {TEST_ROWS:,} other rows.",
        "",
        "## Fit time, peak memory, test error",
        "",
        "| fit | seconds | x local (1 thread) | peak MB (per worker) | peak above the data MB | RMSE | machine busy |",
        "|---|---|---|---|---|---|---|",
        f"| tessal local, 1 thread | {loc1['seconds']:.1f} | 1.00 | {loc1['peak_mb']:.0f} | "
        f"{loc1['peak_mb'] - loc1['rss_before_fit_mb']:.0f} | {loc1['rmse']:.4f} | {loc1['machine_busy']:.0%} |",
        f"| tessal local, 2 threads | {loc2['seconds']:.1f} | {loc2['seconds'] / loc1['seconds']:.2f} | "
        f"{loc2['peak_mb']:.0f} | {loc2['peak_mb'] - loc2['rss_before_fit_mb']:.0f} | {loc2['rmse']:.4f} | "
        f"{loc2['machine_busy']:.0%} |",
        f"| tessal.dask, 2 workers | {d['seconds']:.1f} | {d['seconds'] / loc1['seconds']:.2f} | "
        f"{' / '.join(f'{p:.0f}' for p in d['worker_peak_mb'])} | "
        f"{' / '.join(f'{p - q:.0f}' for p, q in zip(d['worker_peak_mb'], d['worker_rss_with_data_mb']))} | "
        f"{d['rmse']:.4f} | {d['machine_busy']:.0%} |",
        f"| lightgbm.dask, 2 workers ({rounds} trees) | {lgb['seconds']:.1f} | {lgb['seconds'] / loc1['seconds']:.2f} | "
        f"{' / '.join(f'{p:.0f}' for p in lgb['worker_peak_mb'])} | - | {lgb['rmse']:.4f} | - |",
        "",
        "Peak MB is the resident high-water mark of the process (the local fit's) or of each worker "
        "process (data, the engine's prepared codes and scores, the Python and Dask runtime); above the "
        "data: the peak less the resident size just before the fit, with the rows loaded "
        f"(the local process: all {rows:,} rows, X = {loc1['data_mb']:.0f} MB; a worker: its half). "
        "Machine busy: the share of both CPUs in use during the fit, by every process (ours included: "
        "a one-thread fit alone shows about 50 %).",
        "",
        "## Communication per round",
        "",
        "| shard | rows | exchanges / round | KB sent / round | s in exchanges / round | s per round | share of the round |",
        "|---|---|---|---|---|---|---|",
    ]
    per_round = d["seconds"] / rounds
    for s in shards:
        lines.append(
            f"| {s['rank']} | {s['rows']:,} | {s['exchanges'] / rounds:.1f} | {s['values'] * 8 / 1024 / rounds:.1f} | "
            f"{s['seconds'] / rounds:.4f} | {per_round:.4f} | {s['seconds'] / d['seconds']:.0%} |"
        )
    lat = r["latency"]
    lines += [
        "",
        "The seconds in exchanges count everything a shard waits for its totals: the round trip to the "
        "exchange actor and the wait for the slower shard. Exchanges and bytes include the preparation "
        "(whitening, split values) spread over the rounds.",
        "Apart from any fit (median seconds of one exchange through the actor): "
        + ", ".join(f"{k}: {v * 1e3:.2f} ms" for k, v in lat.items()) + ".",
        "",
        "## On paper: a round on more workers",
        "",
        "Each worker keeps the rows a worker has here; per round the same exchanges and values per shard; "
        "one exchange actor receives and answers every part (see `paper_round`: a fixed latency, the "
        "actor's time per part, and its time per value and part, all measured above). The compute per "
        "round is this run's round less the slower shard's seconds in exchanges.",
        "",
        "| workers | round s | of which communication s | share |",
        "|---|---|---|---|",
    ]
    for workers, (total, comm) in r["paper"].items():
        lines.append(f"| {workers} | {total:.3f} | {comm:.3f} | {comm / total:.0%} |")
    with open(os.path.join(out, "dask_fit.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--blocks", type=int, default=2)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--local-worker", nargs=4, type=int, metavar=("ROWS", "ROUNDS", "N_JOBS", "BLOCKS"))
    args = parser.parse_args()
    if args.local_worker:
        local_fit(*args.local_worker)
        return

    import distributed

    started = time.perf_counter()
    result = {"rows": args.rows, "rounds": args.rounds, "blocks": args.blocks,
              "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              "cpu": platform.processor() or platform.machine()}
    result["local_1"] = run_local(args.rows, args.rounds, 1, args.blocks)
    result["local_2"] = run_local(args.rows, args.rounds, 2, args.blocks)
    X_test, y_test = friedman1_block(TEST_ROWS, 10_000)
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                 memory_limit=0) as cluster,
        distributed.Client(cluster) as client,
    ):
        result["dask"] = run_dask(client, args.rows, args.rounds, args.blocks, X_test, y_test)
        result["lightgbm"] = run_lightgbm(client, args.rows, args.blocks, X_test, y_test, args.rounds)
        client.restart()
        latency = {(2, 1): exchange_latency(client, 2, 1, 200), (8, 1): exchange_latency(client, 8, 1, 100),
                   (2, 100_000): exchange_latency(client, 2, 100_000, 20)}
    result["latency"] = {f"{parts} parts, {values} values": v for (parts, values), v in latency.items()}
    shard = max(result["dask"]["shards"], key=lambda s: s["seconds"])
    rounds = result["dask"]["rounds"]
    compute = (result["dask"]["seconds"] - shard["seconds"]) / rounds
    result["paper"] = {
        str(w): paper_round(shard["exchanges"] / rounds, shard["values"] / rounds, latency, compute, w)
        for w in (2, 16, 100)
    }
    result["minutes"] = (time.perf_counter() - started) / 60
    write_report(result, args.out)
    print(open(os.path.join(args.out, "dask_fit.md")).read())


if __name__ == "__main__":
    main()
