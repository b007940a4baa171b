"""The exchange of a fit over row shards: every count, sum and extreme a round decides from is sent
by every shard and answered with the totals over every shard, the same bits on each.

Two small protocols make the seam. On the client, an ``Exchange`` is opened for one fit by
``open_exchange``: it hands each shard its end (``link``) and can fail the whole exchange
(``fail``). On a worker, a shard's ``ShardLink`` is the callable the engine calls with
``(op, values)`` ("sum" or "max") for the totals, and can fail the exchange for every shard too.
A failure is recorded once and fails every exchange waiting or to come, so a shard blocked for a
part that will never come is woken at once rather than after the timeout.

This module holds the protocols, the failure a woken shard raises and the star: an actor on the
first shard's worker adds the parts in shard order. The workers reducing among themselves are in
``peer_exchange``; ``exchanges`` names both, so a new topology is one more entry there.
"""

from __future__ import annotations

import asyncio
import threading
import time
from typing import Protocol

import numpy as np


class ShardLink(Protocol):
    """A shard's end of the exchange, called by the engine on the shard's worker (it pickles)."""

    def __call__(self, op: str, values: np.ndarray) -> np.ndarray:
        """The totals over every shard of ``values`` ("sum" or "max"), the same bits on each shard."""

    def fail(self, reason: str) -> None:
        """Fails the exchange for every shard, those waiting in it included."""

    def statistics(self) -> dict:
        """Exchanges made, values sent and seconds spent waiting for totals, so far."""


class Exchange(Protocol):
    """The client's handle on the exchange of one fit."""

    def link(self, rank: int) -> ShardLink:
        """The end of shard ``rank`` (0 .. n_shards - 1), to be sent to its task."""

    def fail(self, reason: str) -> None:
        """Fails the exchange for every shard (the first reason is kept)."""


class ExchangeFailed(RuntimeError):
    """An exchange failed for a reason outside the shard that waited in it: another shard's error,
    a timeout or the client's cancellation. The client prefers the failing shard's own error."""


# ---------------------------------------------------------------------- the star: one actor
class _Slot:
    """One exchange in progress: every shard's part, and the totals once all have arrived."""

    __slots__ = ("parts", "op", "total", "done", "answered")

    def __init__(self, n_shards, op):
        self.parts = [None] * n_shards
        self.op = op
        self.total = None
        self.done = asyncio.Event()
        self.answered = 0


class ShardExchange:
    """The actor shards exchange their statistics through (one per fit).

    ``exchange`` waits until every shard has sent its part of exchange ``seq``, then answers all of
    them with the totals, added in shard order (the same bits for every shard). Shards make their
    exchanges in the same sequence, so ``seq`` names the same statistic on each. A failure (one
    shard's error, a timeout, the client's cancellation) is recorded once and fails every exchange
    waiting or to come.
    """

    def __init__(self, n_shards, timeout):
        self.n_shards = n_shards
        self.timeout = timeout
        self._slots = {}
        self._failure = None
        self._n_exchanges = 0
        self._n_values = 0

    async def exchange(self, rank, seq, op, values):
        if self._failure is not None:
            raise ExchangeFailed(self._failure)
        slot = self._slots.get(seq)
        if slot is None:
            slot = self._slots[seq] = _Slot(self.n_shards, op)
        if op != slot.op or (slot.parts[0] is not None and len(values) != len(slot.parts[0])):
            self.fail(f"the shards fell out of step at exchange {seq}: shard {rank} sent {op} of {len(values)} values")
        else:
            slot.parts[rank] = values
            if all(part is not None for part in slot.parts):
                add = np.add if op == "sum" else np.maximum
                total = np.array(slot.parts[0], dtype=np.float64)
                for part in slot.parts[1:]:
                    total = add(total, part)
                slot.total = total
                self._n_exchanges += 1
                self._n_values += len(total)
                slot.done.set()
        try:
            await asyncio.wait_for(slot.done.wait(), self.timeout)
        except (asyncio.TimeoutError, TimeoutError):
            missing = [r for r, part in enumerate(slot.parts) if part is None]
            self.fail(f"shards {missing} sent nothing to exchange {seq} within {self.timeout:g} s")
        if self._failure is not None:
            raise ExchangeFailed(self._failure)
        slot.answered += 1
        if slot.answered == self.n_shards:
            del self._slots[seq]
        return slot.total

    def fail(self, reason):
        """Fails every exchange waiting or to come with ``reason`` (the first reason is kept)."""
        if self._failure is None:
            self._failure = reason
        for slot in self._slots.values():
            slot.done.set()

    def counts(self):
        """(exchanges completed, values added) so far."""
        return self._n_exchanges, self._n_values


def _answering_at_once(actor):
    """The actor's handle, bound to this process, without the future of the actor it binds with.

    With that future, a call whose connection is lost waits for the actor to come back, which it
    never does once its worker is gone: the wait fails on the IO loop, which logs pages of
    tracebacks, and leaves the call unanswered until the caller's own wait ends. Without it, a lost
    connection answers the call at once with an OSError. The handle binds on its first attribute
    (and only then), so the future is dropped after that."""
    getattr(actor, "fail")
    actor._future = None
    return actor


def _fail_actor(actor, reason):
    """Fails the actor's exchange; the actor may be gone with its worker, and then the shards'
    own waits end them."""
    try:
        _answering_at_once(actor).fail(reason).result(timeout=5)
    except Exception:  # noqa: BLE001 - nothing more to stop
        pass


class StarLink:
    """A shard's end of the star: each call is one exchange through the actor."""

    def __init__(self, actor, rank, timeout):
        self.actor = actor
        self.rank = rank
        self.timeout = timeout
        self.seq = 0
        self.seconds = 0.0  # spent waiting for totals
        self.n_values = 0
        self.failed = False  # an exchange failed: the exchange knows, and may be gone already

    def __call__(self, op, values):
        self.seq += 1
        start = time.perf_counter()
        # The actor answers within its own timeout; a worker that vanished does not answer at all.
        try:
            total = _answering_at_once(self.actor).exchange(self.rank, self.seq, op, np.asarray(values)).result(
                timeout=2 * self.timeout + 10)
        except OSError as error:
            self.failed = True
            raise RuntimeError(f"shard {self.rank} lost the exchange: {error}") from None
        except BaseException:
            self.failed = True
            raise
        self.seconds += time.perf_counter() - start
        self.n_values += len(values)
        return total

    def fail(self, reason):
        if not self.failed:
            _fail_actor(self.actor, reason)

    def statistics(self):
        return {"exchanges": self.seq, "values": self.n_values, "seconds": self.seconds}


class StarExchange:
    """The star's client side: the actor, on the first shard's worker."""

    def __init__(self, actor, timeout):
        self.actor = actor
        self.timeout = timeout

    @classmethod
    def open(cls, client, workers, timeout):
        """The exchange of shards on ``workers`` (rank order), each wait bounded by ``timeout`` s."""
        actor = client.submit(ShardExchange, len(workers), timeout, actor=True, workers=[workers[0]],
                              pure=False).result()
        return cls(actor, timeout)

    def link(self, rank):
        return StarLink(self.actor, rank, self.timeout)

    def fail(self, reason):
        _fail_actor(self.actor, reason)
        # The actor outlives the longest wait of a shard still running, so that its next call is
        # answered with the failure rather than left unanswered by an actor already released.
        keep = threading.Timer(2 * self.timeout + 10, lambda actor: None, args=(self.actor,))
        keep.daemon = True
        keep.start()
