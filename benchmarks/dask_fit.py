"""A fit on a Dask cluster against the same fit in one process, and against lightgbm.dask.

    python benchmarks/dask_fit.py                      # 2,000,000 x 10 Friedman #1 -> results/dask_fit.*
    python benchmarks/dask_fit.py --rows 200000 --rounds 20 --out /tmp/x   # a quick look

On LocalClusters of 2 and 4 workers (worker processes, one thread each), the table is generated on
the workers, one block of rows per worker, so no row passes through the client; the local fit
generates the same rows in a fresh process of its own. Both exchanges are fitted on each cluster:
the workers adding among themselves ("peer", the default) and the reference star ("star", one
actor). A wide table (``--wide-rows`` x 200 columns, fewer rounds) is fitted the same way when
``--wide-rows`` is above 0. Measured:

- fit wall time: tessal.dask against TessalRegressor in one process (one thread, and two), at the
  same rounds and bin edges taken from a sample (the Dask fit) or from every row (the local fit);
- peak memory: each worker's resident high-water mark (data included) against the local fit
  process's, both from getrusage;
- per round: the seconds each shard spent in exchanges (waiting for totals: latency, transfer and
  the wait for the slower shard), the exchanges and the bytes it sent;
- apart from any fit, the seconds of one exchange of 1 and of 100,000 values on each cluster, for
  both exchanges; from those a model of each (``paper_round``: the star's hub, the peers' latency
  per hop and time per value and hop) gives, on paper, the round on 16, 100 and 1,000 workers;
- lightgbm.dask's DaskLGBMRegressor on the same cluster and data: fit time and test error.

Test error is the RMSE on 200,000 rows generated apart from the training rows.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.util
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
WIDE_FEATURES = 200
TEST_ROWS = 200_000
WORKERS = (2, 4)
EXCHANGES = ("peer", "star")
PAPER_WORKERS = (2, 4, 16, 100, 1000)


def friedman1_block(n_rows, seed, n_features=N_FEATURES):
    """Friedman #1 with n_features features (all but 5 of them noise) and unit noise, from its own seed."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n_rows, n_features))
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
def local_fit(rows, rounds, n_jobs, n_blocks, width=N_FEATURES):
    """Runs in a fresh process: the local fit of the same rows; prints a JSON line."""
    from tessal import TessalRegressor

    blocks = [friedman1_block(rows // n_blocks, seed, width) for seed in range(n_blocks)]
    X = np.concatenate([b[0] for b in blocks])
    y = np.concatenate([b[1] for b in blocks])
    del blocks
    X_test, y_test = friedman1_block(TEST_ROWS, 10_000, width)
    before = rss_mb()
    busy = machine_busy()
    start = time.perf_counter()
    extra = {} if width == N_FEATURES else {"local_features": "all"}
    model = TessalRegressor(**tessal_params(rounds), n_jobs=n_jobs, **extra).fit(X, y)
    seconds = time.perf_counter() - start
    busy = (machine_busy() - busy) / (seconds * os.cpu_count())
    rmse = float(np.sqrt(np.mean((model.predict(X_test) - y_test) ** 2)))
    print(json.dumps({"seconds": seconds, "peak_mb": peak_rss_mb(), "data_mb": X.nbytes / 2**20,
                      "rss_before_fit_mb": before, "rmse": rmse, "machine_busy": busy}))


def run_local(rows, rounds, n_jobs, n_blocks, width=N_FEATURES):
    out = subprocess.run([sys.executable, __file__, "--local-worker", str(rows), str(rounds), str(n_jobs),
                          str(n_blocks), str(width)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------------------------------ dask
def on_workers(client, rows, n_blocks, n_features=N_FEATURES):
    """X and y as Dask arrays of n_blocks blocks generated on the workers in turn."""
    import dask
    import dask.array as da

    workers = sorted(client.scheduler_info()["workers"])
    n = rows // n_blocks
    X_parts, y_parts = [], []
    for seed in range(n_blocks):
        block = client.submit(friedman1_block, n, seed, n_features, workers=[workers[seed % len(workers)]], pure=False)
        X_parts.append(da.from_delayed(dask.delayed(lambda b: b[0])(block), shape=(n, n_features), dtype=float))
        y_parts.append(da.from_delayed(dask.delayed(lambda b: b[1])(block), shape=(n,), dtype=float))
    X, y = dask.persist(da.concatenate(X_parts), da.concatenate(y_parts))
    distributed_wait(X, y)
    return X, y


def distributed_wait(*collections):
    import distributed

    distributed.wait([f for c in collections for f in distributed.futures_of(c)])


def worker_peaks(client):
    return client.run(peak_rss_mb)


def run_dask(client, rows, rounds, n_blocks, X_test, y_test, exchange, n_features=N_FEATURES, **params):
    """A fit through ``exchange`` on a freshly restarted cluster: time, memory, error, per-shard
    exchange statistics."""
    from tessal.dask import DaskTessalRegressor

    client.restart()
    client.run(lambda: __import__("tessal.dask"))  # the library loaded before the baseline, as in the local fit
    X, y = on_workers(client, rows, n_blocks, n_features)
    with_data = sorted(client.run(rss_mb).values())
    busy = machine_busy()
    model = DaskTessalRegressor(**tessal_params(rounds), **params)
    model._exchange = exchange
    start = time.perf_counter()
    model.fit(X, y)
    seconds = time.perf_counter() - start
    busy = (machine_busy() - busy) / (seconds * os.cpu_count())
    peaks = worker_peaks(client)
    rmse = None if X_test is None else float(np.sqrt(np.mean((model.to_local().predict(X_test) - y_test) ** 2)))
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


def star_latency(client, n_parts, n_values, repeats):
    """Median seconds of an exchange of n_values values among n_parts parts through one actor,
    measured apart from any fit: every worker's task sends its share of the parts (all of a task's
    calls in flight at once), so that the actor's cost per part shows beyond this cluster's workers."""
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

    share = n_parts // len(workers)
    futures = [client.submit(ping, list(range(k * share, (k + 1) * share)), n_values, repeats, workers=[w], pure=False)
               for k, w in enumerate(workers)]
    return max(client.gather(futures))


def peer_latency(client, n_values, repeats):
    """Median seconds of an exchange of n_values values among every worker of the cluster through
    the exchange among the workers, apart from any fit (every worker's task makes the exchanges)."""
    from tessal._dask.exchange import open_exchange

    workers = sorted(client.scheduler_info()["workers"])
    exchange = open_exchange("peer", client, workers, 60.0)

    def ping(link, n_values, repeats):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            link("sum", np.ones(n_values))
            times.append(time.perf_counter() - start)
        return float(np.median(times))

    futures = [client.submit(ping, exchange.link(r), n_values, repeats, workers=[w], pure=False)
               for r, w in enumerate(workers)]
    return max(client.gather(futures))


def measure_latencies(client, n_workers):
    """The exchanges' seconds apart from any fit on this cluster (keys: see ``paper_round``)."""
    client.restart()
    return {
        "star 1": star_latency(client, n_workers, 1, 200),
        "star 4x 1": star_latency(client, 4 * n_workers, 1, 100),
        "star 100000": star_latency(client, n_workers, 100_000, 20),
        "peer 1": peer_latency(client, 1, 200),
        "peer 100000": peer_latency(client, 100_000, 20),
    }


def peer_seconds(workers, n, latency, per_value):
    """Seconds of one exchange of ``n`` values among ``workers`` peers by the route the exchange
    takes for it (``latency`` a hop, ``per_value`` a value sent): one hop to all, the pairs with
    the statistic whole, or the pairs reduce-scattering it."""
    from tessal._dask.cost import hops
    from tessal._dask.peer_exchange import direct, scatters

    if workers < 2:
        return 0.0
    if direct(n, workers):
        return latency + (workers - 1) * n * per_value
    m = 1 << (workers.bit_length() - 1)
    k, fold = m.bit_length() - 1, (2 if m < workers else 0)
    if scatters(n, m):
        return (2 * k + fold) * latency + (2 * n * (1 - 1 / m) + fold * n) * per_value
    return hops(workers) * (latency + n * per_value)


def fitted_model(latencies):
    """The constants of both exchanges fitted to the latencies measured on each cluster
    (``latencies[P]``), by least squares through the origin:

    - star: an exchange of few values among P parts costs t(P) = a + b P (b the actor's time per
      part, fitted to P and 4 P parts on each cluster), and every value costs c per part at the hub,
      c = (t(P, 100,000 values) - t(P, 1)) / 100,000 / P;
    - peer: an exchange of one value among P workers costs h l, h the hops of its route (one on 2
      workers, the pair; on 4, the two steps of pairs); a value costs v per hop,
      v = (t(2, 100,000) - t(2, 1)) / 100,000 (one pair, the statistic whole).
    """
    from tessal._dask.cost import hops
    from tessal._dask.peer_exchange import direct

    parts = np.array([[p, 1.0] for P in latencies for p in (P, 4 * P)])
    times = np.array([latencies[P][k] for P in latencies for k in ("star 1", "star 4x 1")])
    (b, a), *_ = np.linalg.lstsq(parts, times, rcond=None)
    c = np.mean([max(latencies[P]["star 100000"] - latencies[P]["star 1"], 0.0) / 100_000 / P for P in latencies])
    h = np.array([1.0 if direct(1, P) else hops(P) for P in latencies])
    per_hop = float(h @ np.array([latencies[P]["peer 1"] for P in latencies]) / (h @ h))
    pair = latencies[2]
    per_value = max(pair["peer 100000"] - pair["peer 1"], 0.0) / 100_000
    return {"star_fixed": float(a), "star_per_part": float(b), "star_per_value_part": float(c),
            "peer_per_hop": per_hop, "peer_per_value_hop": float(per_value)}


def paper_round(exchange, exchanges, values, model, compute_seconds, workers):
    """The expected (seconds of a round, of which communication) on ``workers`` workers, each with
    the rows a worker has in the run the figures come from: the same exchanges and values per shard
    and round, costed by the fitted ``model`` (see ``fitted_model``). The peers' statistics are
    taken as all of the mean size (values / exchanges), each by the route the exchange chooses
    for that size."""
    if exchange == "star":
        m = model
        communication = (exchanges * (m["star_fixed"] + m["star_per_part"] * workers)
                         + values * m["star_per_value_part"] * workers)
    else:
        n = values / exchanges  # on 2 workers, one hop: what a shard sends is its statistic
        communication = exchanges * peer_seconds(workers, n, model["peer_per_hop"], model["peer_per_value_hop"])
    return compute_seconds + communication, communication


def round_figures(fit):
    """(exchanges, values sent, seconds in exchanges, compute seconds) per round of the shard
    that waited longest, from a fit's per-shard statistics; values sent by shard 0 of the star is
    what every shard sends, by a peer shard what it sent to its partners."""
    rounds = fit["rounds"]
    shard = max(fit["shards"], key=lambda s: s["seconds"])
    compute = (fit["seconds"] - shard["seconds"]) / rounds
    values = max(s["values"] for s in fit["shards"]) / rounds
    return shard["exchanges"] / rounds, values, shard["seconds"] / rounds, compute


# ------------------------------------------------------------------------------------------ report
def communication_rows(fits):
    """Markdown rows of the per-shard communication of every (workers, exchange) fit."""
    lines = []
    for key, fit in fits.items():
        n_workers, exchange = key.split(" ")
        per_round = fit["seconds"] / fit["rounds"]
        for s in fit["shards"]:
            lines.append(
                f"| {n_workers} | {exchange} | {s['rank']} | {s['rows']:,} | {fit['seconds']:.1f} | "
                f"{s['exchanges'] / fit['rounds']:.1f} | {s['values'] * 8 / 1024 / fit['rounds']:.1f} | "
                f"{s['seconds'] / fit['rounds']:.4f} | {per_round:.4f} | {s['seconds'] / fit['seconds']:.0%} |")
    return lines


def communication_section(title, fits, note):
    return [
        f"## {title}",
        "",
        note,
        "",
        "| workers | exchange | shard | rows | fit s | exchanges / round | KB sent / round | s in exchanges / round "
        "| s per round | share of the round |",
        "|---|---|---|---|---|---|---|---|---|---|",
        *communication_rows(fits),
    ]


def model_section(r):
    """Markdown of the exchanges' fixed cost apart from any fit, the fitted model and the paper rounds."""
    lines = []
    lines += ["", "## The fixed cost of an exchange", "",
              "Median ms of one exchange apart from any fit, every worker of the cluster taking part "
              "(star 4x: four parts from each worker).", "",
              "| workers | star, 1 value | star 4x, 1 value | star, 100,000 values | peer, 1 value | peer, 100,000 values |",
              "|---|---|---|---|---|---|"]
    for P, lat in r["latency"].items():
        lines.append(f"| {P} | {lat['star 1'] * 1e3:.2f} | {lat['star 4x 1'] * 1e3:.2f} | {lat['star 100000'] * 1e3:.2f} "
                     f"| {lat['peer 1'] * 1e3:.2f} | {lat['peer 100000'] * 1e3:.2f} |")
    m = r["model"]
    lines += [
        "",
        "## On paper: a round on more workers",
        "",
        f"Fitted to the table above (see `fitted_model`): star, an exchange costs {m['star_fixed'] * 1e3:.2f} ms + "
        f"{m['star_per_part'] * 1e3:.3f} ms per part, and {m['star_per_value_part'] * 1e9:.1f} ns per value and part "
        f"at the hub; peer, {m['peer_per_hop'] * 1e3:.3f} ms per hop and {m['peer_per_value_hop'] * 1e9:.1f} ns per "
        "value sent, by the route the exchange takes (`peer_seconds`: one hop to all on 3 and 5 workers, else "
        "log2 P hops of pairs, two more beyond a power of two). Each worker keeps the rows a worker has "
        f"in the {min(WORKERS)}-worker fit, with its exchanges and values per round; its compute is that fit's round "
        "less its seconds in exchanges.",
        "",
        "| workers | star round s | star communication s | star share | peer round s | peer communication s | peer share |",
        "|---|---|---|---|---|---|---|",
    ]
    for workers in PAPER_WORKERS:
        (ts, cs), (tp, cp) = r["paper"]["star"][str(workers)], r["paper"]["peer"][str(workers)]
        lines.append(f"| {workers} | {ts:.3f} | {cs:.3f} | {cs / ts:.0%} | {tp:.3f} | {cp:.3f} | {cp / tp:.0%} |")
    return lines


def small_table_section(r):
    """Markdown of the small table's fits against the local fit, beside the warning's model."""
    from tessal._dask import cost

    small, rows, rounds = r["small"], r["small_rows"], r["rounds"]
    local = small["local_1"]["seconds"]
    modelled_local, modelled = cost.seconds(rows, N_FEATURES, 2, rounds)
    lines = ["", f"## A small table: {rows:,} x {N_FEATURES}, {rounds} rounds, 2 workers", "",
             "| fit | seconds | x local (1 thread) | s in exchanges / round |", "|---|---|---|---|",
             f"| tessal local, 1 thread | {local:.1f} | 1.00 | - |"]
    for exchange in EXCHANGES:
        fit = small[exchange]
        waited = max(s["seconds"] for s in fit["shards"]) / fit["rounds"]
        lines.append(f"| tessal.dask, {exchange} | {fit['seconds']:.1f} | {fit['seconds'] / local:.2f} | {waited:.4f} |")
    lines += ["", f"The warning's model (`tessal._dask.cost`) gives {modelled_local:.1f} s locally and {modelled:.1f} s "
              "over 2 workers for this table, and warns when the second is the larger."]
    return lines


def write_report(result, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "dask_fit.json"), "w") as f:
        json.dump(result, f, indent=1)
    r = result
    rows, rounds = r["rows"], r["rounds"]
    loc1, loc2, lgb = r["local_1"], r["local_2"], r.get("lightgbm")
    fits = r["dask"]
    lines = [
        "# A fit on a Dask cluster (tessal.dask)",
        "",
        f"Run of {r['when']}, {r['minutes']:.1f} minutes; {r['cpu']}, {os.cpu_count()} logical CPUs, shared with "
        f"other work during the run (the load average was {r['load']:.1f} at its start): compare the rows of one "
        f"run with each other, not with other runs. LocalClusters of {' and '.join(map(str, WORKERS))} workers "
        f"(processes, 1 thread each). Friedman #1, {rows:,} x {N_FEATURES} "
        f"(X = {rows * N_FEATURES * 8 / 2**20:.0f} MB), generated on the workers, one block per worker; "
        f"{rounds} rounds, no early stopping; RMSE on {TEST_ROWS:,} other rows. Exchanges: peer (the workers "
        "add among themselves, the default) and star (one actor, the reference).",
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
    ]
    for key, d in fits.items():
        n_workers, exchange = key.split(" ")
        lines.append(
            f"| tessal.dask, {n_workers} workers, {exchange} | {d['seconds']:.1f} | {d['seconds'] / loc1['seconds']:.2f} | "
            f"{' / '.join(f'{p:.0f}' for p in d['worker_peak_mb'])} | "
            f"{' / '.join(f'{p - q:.0f}' for p, q in zip(d['worker_peak_mb'], d['worker_rss_with_data_mb']))} | "
            f"{d['rmse']:.4f} | {d['machine_busy']:.0%} |")
    if lgb is not None:
        lines.append(
            f"| lightgbm.dask, 2 workers ({rounds} trees) | {lgb['seconds']:.1f} | {lgb['seconds'] / loc1['seconds']:.2f} | "
            f"{' / '.join(f'{p:.0f}' for p in lgb['worker_peak_mb'])} | - | {lgb['rmse']:.4f} | - |")
    lines += [
        "",
        "Peak MB is the resident high-water mark of the process (the local fit's) or of each worker "
        "process (data, the engine's prepared codes and scores, the Python and Dask runtime); above the "
        "data: the peak less the resident size just before the fit, with the rows loaded. Machine busy: the "
        f"share of all {os.cpu_count()} CPUs in use during the fit, by every process.",
        "",
    ]
    lines += communication_section(
        "Communication per round", fits,
        "The seconds in exchanges count everything a shard waits for its totals: latency, transfer and the "
        "wait for the slower shard. Exchanges and bytes include the preparation (whitening, split values) "
        "spread over the rounds; KB sent: what the shard put on the wire (a peer shard: to each partner in "
        "turn; a star shard: its part to the actor).")
    if r.get("wide"):
        w = r["wide"]
        lines += [""] + communication_section(
            f"Wide: {w['rows']:,} x {WIDE_FEATURES}, {w['rounds']} rounds", w["fits"],
            f"{w['rows']:,} rows rather than 2,000,000 (X would be 3.2 GB per copy), local models on every "
            f"column (local_features='all'), {w['rounds']} rounds; local fit, 1 thread: {w['local_1']['seconds']:.1f} s.")
    lines += model_section(r)
    if r.get("small"):
        lines += small_table_section(r)
    with open(os.path.join(out, "dask_fit.md"), "w") as f:
        f.write("\n".join(lines) + "\n")


def fit_clusters(args, X_test, y_test, result):
    """Every (workers, exchange) fit of the main and the wide table, the latencies, lightgbm."""
    import distributed

    result["dask"], result["latency"] = {}, {}
    wide = {"rows": args.wide_rows, "rounds": args.wide_rounds, "fits": {}} if args.wide_rows else None
    for n_workers in WORKERS:
        with (
            distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                     dashboard_address=":0", memory_limit=0) as cluster,
            distributed.Client(cluster) as client,
        ):
            for exchange in EXCHANGES:
                result["dask"][f"{n_workers} {exchange}"] = run_dask(
                    client, args.rows, args.rounds, n_workers, X_test, y_test, exchange)
                if wide:
                    wide["fits"][f"{n_workers} {exchange}"] = run_dask(
                        client, args.wide_rows, args.wide_rounds, n_workers, None, None, exchange,
                        n_features=WIDE_FEATURES, local_features="all")
            if n_workers == 2 and args.small_rows:
                result["small"] = {exchange: run_dask(client, args.small_rows, args.rounds, n_workers, None, None, exchange)
                                   for exchange in EXCHANGES}
            if n_workers == 2 and not args.no_lightgbm and importlib.util.find_spec("lightgbm") is not None:
                result["lightgbm"] = run_lightgbm(client, args.rows, n_workers, X_test, y_test, args.rounds)
            result["latency"][n_workers] = measure_latencies(client, n_workers)
    if args.small_rows:
        result["small"]["local_1"] = run_local(args.small_rows, args.rounds, 1, 2)
    if wide:
        wide["local_1"] = run_local(args.wide_rows, args.wide_rounds, 1, 1, WIDE_FEATURES)
        result["wide"] = wide


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--wide-rows", type=int, default=100_000, help="rows of the 200-column table (0: none)")
    parser.add_argument("--wide-rounds", type=int, default=10)
    parser.add_argument("--small-rows", type=int, default=100_000, help="rows of the small table (0: none)")
    parser.add_argument("--no-lightgbm", action="store_true", help="skip lightgbm.dask (skipped when not installed)")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--local-worker", nargs=5, type=int, metavar=("ROWS", "ROUNDS", "N_JOBS", "BLOCKS", "WIDTH"))
    args = parser.parse_args()
    if args.local_worker:
        local_fit(*args.local_worker)
        return

    started = time.perf_counter()
    result = {"rows": args.rows, "rounds": args.rounds, "small_rows": args.small_rows, "load": os.getloadavg()[0],
              "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              "cpu": platform.processor() or platform.machine()}
    result["local_1"] = run_local(args.rows, args.rounds, 1, 2)
    result["local_2"] = run_local(args.rows, args.rounds, 2, 2)
    X_test, y_test = friedman1_block(TEST_ROWS, 10_000)
    fit_clusters(args, X_test, y_test, result)
    model = result["model"] = fitted_model(result["latency"])
    base = result["dask"][f"{min(WORKERS)} peer"], result["dask"][f"{min(WORKERS)} star"]
    result["paper"] = {}
    for exchange, fit in zip(("peer", "star"), base):
        exchanges, values, _, compute = round_figures(fit)
        result["paper"][exchange] = {str(w): paper_round(exchange, exchanges, values, model, compute, w)
                                     for w in PAPER_WORKERS}
    result["minutes"] = (time.perf_counter() - started) / 60
    write_report(result, args.out)
    print(open(os.path.join(args.out, "dask_fit.md")).read())


if __name__ == "__main__":
    main()
