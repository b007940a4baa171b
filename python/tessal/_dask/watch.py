"""The client's watch over the shards of a fit: it waits for them, and ends the fit (failing the
exchange, which stops the other shards at their next exchange) as soon as one shard fails, its
worker leaves the cluster or the user presses Ctrl-C."""

from __future__ import annotations

import time

import distributed

from .exchange import ExchangeFailed

# Seconds between the client's looks at the shards' workers while a fit runs.
WATCH_INTERVAL = 0.5

# Seconds the client waits, once a shard was woken by a failed exchange, for the shard whose
# error failed it: a shard fails the exchange before its own task reports the error, so the
# woken shards may report first.
ORIGIN_GRACE = 5.0


def _lost_shard(alive, rank, worker, future):
    """Why shard ``rank`` is lost (its worker gone, its task cancelled), or None."""
    if worker not in alive:
        return f"worker {worker} holding shard {rank} left the cluster during the fit"
    if future.status == "cancelled":
        return f"the fit task of shard {rank} on worker {worker} was lost: its worker died, restarted or dropped it"
    return None


def _check_shards(client, exchange, futures, workers, woken_at):
    """Raises the error of the first failed or lost shard, after failing the exchange. A shard
    woken by the failed exchange (an ``ExchangeFailed``) gives way to the shard that failed it,
    for up to ``ORIGIN_GRACE`` s after ``woken_at[0]`` (set on the first such look)."""
    alive = set(client.scheduler_info(n_workers=-1)["workers"])
    woken = None
    for rank, (worker, future) in enumerate(zip(workers, futures)):
        reason = _lost_shard(alive, rank, worker, future)
        if reason is not None:
            exchange.fail(reason)
            raise RuntimeError(reason)
        if future.status == "error":
            error = future.exception()
            if isinstance(error, ExchangeFailed):
                woken = woken or error
                continue
            exchange.fail(f"shard {rank} failed: {error}")
            raise error
    if woken is not None:
        exchange.fail(str(woken))
        if woken_at[0] is None:
            woken_at[0] = time.monotonic()
        if time.monotonic() - woken_at[0] >= ORIGIN_GRACE or all(f.status != "pending" for f in futures):
            raise woken


def watch(client, exchange, futures, workers):
    """The shards' results (in rank order) once every shard has finished; the first failure ends
    the fit instead, with the failed shard's error or a RuntimeError naming the lost shard."""
    woken_at = [None]
    try:
        while True:
            running = [future for future in futures if future.status == "pending"]
            if running:
                try:
                    distributed.wait(running, timeout=WATCH_INTERVAL, return_when="FIRST_COMPLETED")
                except Exception:  # noqa: BLE001 - a timeout, or a task lost with its worker: see below
                    pass
            _check_shards(client, exchange, futures, workers, woken_at)
            if all(future.status == "finished" for future in futures):
                break
    except BaseException as error:
        if isinstance(error, KeyboardInterrupt):
            exchange.fail("the fit was interrupted on the client")
        client.cancel(futures)
        raise
    return client.gather(futures)
