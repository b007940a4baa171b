"""The exchange in which the shards' workers add their statistics among themselves, over Dask's
own communication layer: a handler on every worker of the fit takes the parts its peers send,
reached by the addresses the scheduler knows; no actor, no hub.

Who talks to whom. Of P shards, let m be the largest power of two not above P. A shard r >= m
first folds its part into shard r - m; the m shards then combine in log2(m) steps, shard r with
shard r XOR 2^k at step k; last, shard r - m sends the totals back to r. Every step a shard adds
its own value and its partner's, the lower rank's first, so after step k the 2^(k+1) shards of an
aligned group hold the same bits, and at the end every shard holds the totals of one fixed tree:

    total = (... ((p0 + p_m) + (p1 + p_m+1)) + ((p2 + ...) + (p3 + ...)) ...)

pairs of adjacent groups, lower first, over the folded parts. With two shards that is p0 + p1,
the star's sum; with more, the star's chain (((p0 + p1) + p2) + p3) may differ in the last bits.

Few shards, small statistics. Up to ``DIRECT_SHARDS`` shards, where it is faster (see
``direct``: 3 and 5 shards on the measured costs), a statistic goes from every shard to every
other in one hop, and each shard adds the P parts itself in the same tree: one latency instead of
the pairs' fold, steps and answer, for (P - 1) n values sent, and the same bits as the pairs give.

Message sizes. Otherwise a small statistic goes whole at every step (log2(m) messages of n values, plus the
fold). A large one (see ``LATENCY_VALUES``; only from m = 4) is reduce-scattered and all-gathered
along the same pairs: at step k a shard sends the half of its current segment its partner keeps
(n / 2^(k+1) values), then the segments come back in the opposite order, 2 n (1 - 1/m) values in
all instead of n log2(m); every element is summed in the same tree as above, so both routes give
the same bits.

A failure (a shard's error, a timeout, a peer that cannot be reached, the client's cancellation)
is sent to every peer and recorded in each worker's mailbox, so a shard waiting for a part that
will never come is woken at once; a wait for a part is bounded by the fit's timeout.
"""

from __future__ import annotations

import asyncio
import threading
import time
import uuid

import numpy as np

import distributed
from distributed.protocol import to_serialize

from .cost import hops
from .exchange import ExchangeFailed

# The name of the handler every worker of a fit answers (one for all fits: messages name theirs).
HANDLER = "tessal_peer_exchange"

# Values whose sending takes as long as a hop's latency (about 0.4 ms against 25 ns a value, on
# worker processes of one machine; benchmarks/results/dask_fit.md). A statistic of n values on m
# shards is reduce-scattered and all-gathered when that saves more than it adds: whole, it costs
# log2(m) (latency + n); scattered, 2 log2(m) latency + 2 n (1 - 1/m).
LATENCY_VALUES = 16_384

# Values whose sending takes as long as the IO loops' handling of one more message (about 0.3 ms:
# one value to all of 4 workers took 1.0 ms where one pair took 0.4 ms).
MESSAGE_VALUES = 14_000

# Shards up to which a small statistic may go from every shard to every other in one hop.
DIRECT_SHARDS = 8

# Seconds a failure being sent to a peer may take; the peer's own wait ends it otherwise.
FAIL_SEND_TIMEOUT = 5.0

# A worker keeps the mailboxes of at most this many fits (the oldest dropped first).
KEPT_MAILBOXES = 64

_COMBINE = {"sum": np.add, "max": np.maximum}


# ---------------------------------------------------------------------- the order of the sums
def _halves(lo, hi):
    """The two halves of the segment [lo, hi): the lower shard of a pair keeps the first."""
    mid = lo + (hi - lo) // 2
    return (lo, mid), (mid, hi)


def scatters(n_values, m, latency_values=LATENCY_VALUES):
    """Whether a statistic of ``n_values`` on ``m`` (a power of two) shards is reduce-scattered."""
    k = m.bit_length() - 1
    return m >= 4 and n_values * (k - 2 * (1 - 1 / m)) > k * latency_values


def direct(n_values, n_ranks, latency_values=LATENCY_VALUES):
    """Whether a statistic of ``n_values`` on ``n_ranks`` shards goes from each to all in one hop:
    up to ``DIRECT_SHARDS``, when l + (P - 2) o + (P - 1) n v, one hop sending to every peer, is
    below h (l + n v), the h hops of the pairs (l = ``latency_values`` v, o = ``MESSAGE_VALUES`` v).
    On the measured l and o that is 3 and 5 shards, where the pairs need a fold."""
    h = hops(n_ranks)
    direct_cost = latency_values + (n_ranks - 2) * MESSAGE_VALUES + (n_ranks - 1) * n_values
    return 2 < n_ranks <= DIRECT_SHARDS and direct_cost < h * (latency_values + n_values)


def tree(parts, combine):
    """The parts combined in the tree of the module docstring (what every route computes)."""
    m = 1 << (len(parts).bit_length() - 1)
    level = [combine(parts[i], parts[i + m]) if i + m < len(parts) else parts[i] for i in range(m)]
    while len(level) > 1:
        level = [combine(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    return np.array(level[0], dtype=np.float64)


def allreduce(rank, n_ranks, values, op, send, receive, latency_values=LATENCY_VALUES):
    """The totals over every shard of ``values``, by the tree and pairs of the module docstring.

    ``send(dst, step, array)`` gives shard ``dst`` this shard's message of step ``step``;
    ``receive(src, step)`` is shard ``src``'s message to this one of step ``step``. Steps are
    numbered from 0 within one exchange, so a (source, step) names one message."""
    combine = _COMBINE[op]
    acc = np.array(values, dtype=np.float64)
    if direct(len(acc), n_ranks, latency_values):
        for dst in range(n_ranks):
            if dst != rank:
                send(dst, 0, acc)
        return tree([acc if src == rank else receive(src, 0) for src in range(n_ranks)], combine)
    m = 1 << (n_ranks.bit_length() - 1)
    if rank >= m:  # folded into rank - m, and answered by it
        send(rank - m, 0, acc)
        return np.array(receive(rank - m, 1), dtype=np.float64)
    if rank + m < n_ranks:
        acc = combine(acc, receive(rank + m, 0))
    n_steps = m.bit_length() - 1
    if scatters(len(acc), m, latency_values):
        acc = _halving_and_doubling(rank, acc, combine, n_steps, send, receive)
    else:
        for k in range(n_steps):
            partner = rank ^ (1 << k)
            send(partner, 2 + k, acc)
            other = receive(partner, 2 + k)
            acc = combine(acc, other) if rank < partner else combine(other, acc)
    if rank + m < n_ranks:
        send(rank + m, 1, acc)
    return acc


def _halving_and_doubling(rank, acc, combine, n_steps, send, receive):
    """Reduce-scatter along the pairs of steps 0, 1, ... (each keeps the half of its segment the
    bit of its rank names), then all-gather back along them in the opposite order."""
    segments = [(0, len(acc))]
    for k in range(n_steps):
        partner = rank ^ (1 << k)
        lower, upper = _halves(*segments[-1])
        (keep, give) = (lower, upper) if rank < partner else (upper, lower)
        send(partner, 2 + k, acc[give[0]:give[1]])
        other = receive(partner, 2 + k)
        mine = acc[keep[0]:keep[1]]
        acc[keep[0]:keep[1]] = combine(mine, other) if rank < partner else combine(other, mine)
        segments.append(keep)
    for k in reversed(range(n_steps)):
        partner = rank ^ (1 << k)
        (lo, hi), (plo, phi) = segments[k + 1], _partner_segment(segments[k], rank < partner)
        send(partner, 2 + n_steps + k, acc[lo:hi])
        acc[plo:phi] = receive(partner, 2 + n_steps + k)
    return acc


def _partner_segment(parent, lower):
    """The half of ``parent`` the partner kept (the upper one when this shard is the lower)."""
    low, high = _halves(*parent)
    return high if lower else low


# ---------------------------------------------------------------------- a worker's mailbox
class Mailbox:
    """The parts a worker's shard has been sent for one fit, and the fit's failure, if any.

    The worker's IO loop puts parts in; the shard's task thread takes them, waiting on a
    condition (the task thread is blocked inside the engine, not on the loop)."""

    def __init__(self):
        self._parts = {}
        self._failure = None  # (reason, whether this shard's own link failed it)
        self._changed = threading.Condition()

    def put(self, key, part):
        """Keeps ``part`` (op, length, values) under ``key`` (seq, step, source)."""
        with self._changed:
            if self._failure is None:
                self._parts[key] = part
                self._changed.notify_all()

    def fail(self, reason, own=False):
        """Records the fit's failure (the first kept), drops every part and wakes the waiting."""
        with self._changed:
            if self._failure is None:
                self._failure = (reason, own)
            self._parts.clear()
            self._changed.notify_all()

    def failure(self):
        """The failure's (reason, own), or None."""
        return self._failure

    def take(self, key, timeout):
        """The part under ``key``: None after ``timeout`` s; the failure's error once failed."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while key not in self._parts and self._failure is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)
            self._raise_failure()
            return self._parts.pop(key)

    def _raise_failure(self):
        """Raises the failure: this shard's own as a RuntimeError, another's as ExchangeFailed."""
        if self._failure is not None:
            reason, own = self._failure
            raise RuntimeError(reason) if own else ExchangeFailed(reason)


# The mailboxes of the fits of this process's workers, by (worker address, fit), oldest first.
_mailboxes = {}
_mailboxes_lock = threading.Lock()


def _mailbox(address, fit):
    """The mailbox of ``fit`` on the worker at ``address``, or None."""
    with _mailboxes_lock:
        return _mailboxes.get((address, fit))


def _register(fit, dask_worker=None):
    """Run on every worker of a fit before its shards start: the fit's mailbox, and the handler."""
    dask_worker.handlers[HANDLER] = _handler_of(dask_worker.address)
    with _mailboxes_lock:
        _mailboxes[(dask_worker.address, fit)] = Mailbox()
        while len(_mailboxes) > KEPT_MAILBOXES:
            del _mailboxes[next(iter(_mailboxes))]


def _fail_on_worker(fit, reason, dask_worker=None):
    """Run on the fit's workers by the client: fails the fit's mailbox there."""
    box = _mailbox(dask_worker.address, fit)
    if box is not None:
        box.fail(reason)


def _handler_of(address):
    """The handler of the worker at ``address``: a part or a failure for one of its fits. A
    message for a fit it does not hold (dropped, or failed and cleared) is let go."""

    def handle(fit, key=None, kind=None, length=0, data=None, failure=None):
        box = _mailbox(address, fit)
        if box is None:
            return
        if failure is not None:
            box.fail(failure)
        else:
            box.put(tuple(key), (kind, length, data))

    return handle


# ---------------------------------------------------------------------- a shard's end
class PeerLink:
    """A shard's end of the exchange among the workers: each call is one exchange (see
    ``allreduce``), its messages sent by this worker's IO loop and taken from its mailbox."""

    def __init__(self, fit, rank, addresses, timeout):
        self.fit = fit
        self.rank = rank
        self.addresses = addresses  # of every shard's worker, in rank order
        self.timeout = timeout
        self.seq = 0
        self.seconds = 0.0  # spent in exchanges
        self.n_values = 0  # values sent to peers
        self.n_messages = 0

    def __getstate__(self):
        """The link without this worker's handles (it is made on the client, used on the worker)."""
        return {k: v for k, v in self.__dict__.items() if not k.startswith("_")}

    def _attach(self):
        """This worker, its IO loop and the fit's mailbox (on the first call, on the worker)."""
        if getattr(self, "_box", None) is None:
            self._worker = distributed.get_worker()
            self._loop = self._worker.loop.asyncio_loop
            self._box = _mailbox(self._worker.address, self.fit)
            if self._box is None:
                raise RuntimeError(f"shard {self.rank} found no exchange for its fit on worker {self._worker.address}")
        return self._box

    def __call__(self, op, values):
        """The totals over every shard of ``values`` ("sum" or "max"), the same bits on each shard."""
        box = self._attach()
        self.seq += 1
        start = time.perf_counter()
        values = np.asarray(values, dtype=np.float64)
        length = len(values)

        def send(dst, step, array):
            # ("kind", not "op": the message's "op" names the handler)
            self._send(dst, key=(self.seq, step, self.rank), kind=op, length=length,
                       data=to_serialize(np.ascontiguousarray(array)))
            self.n_values += len(array)
            self.n_messages += 1

        def receive(src, step):
            return self._receive(box, src, step, op, length)

        try:
            total = allreduce(self.rank, len(self.addresses), values, op, send, receive)
        except ExchangeFailed:
            raise
        except RuntimeError as error:
            self.fail(str(error))
            raise
        self.seconds += time.perf_counter() - start
        return total

    def _receive(self, box, src, step, op, length):
        """Shard ``src``'s message of ``step``, checked to be of this exchange's op and length."""
        part = box.take((self.seq, step, src), self.timeout)
        if part is None:
            reason = (f"shard {src} on worker {self.addresses[src]} sent nothing to exchange {self.seq} "
                      f"within {self.timeout:g} s")
            self.fail(reason)
            raise ExchangeFailed(reason)
        their_op, their_length, data = part
        if their_op != op or their_length != length:
            reason = (f"the shards fell out of step at exchange {self.seq}: shard {src} sent {their_op} of "
                      f"{their_length} values where shard {self.rank} sent {op} of {length}")
            self.fail(reason)
            raise ExchangeFailed(reason)
        return np.asarray(data, dtype=np.float64)

    def _send(self, dst, **message):
        """Sends ``message`` to shard ``dst`` from the IO loop, without waiting for it; a peer that
        cannot be reached fails this shard's mailbox at once, naming the peer's worker."""
        address = self.addresses[dst]

        async def deliver():
            await getattr(self._worker.rpc(address), HANDLER)(fit=self.fit, reply=False, **message)

        def delivered(future):
            error = future.exception() if not future.cancelled() else RuntimeError("the send was cancelled")
            if error is not None:
                self._box.fail(f"shard {self.rank} lost the exchange: worker {address} holding shard {dst} "
                               f"cannot be reached: {error!r}", own=True)

        asyncio.run_coroutine_threadsafe(deliver(), self._loop).add_done_callback(delivered)

    def fail(self, reason):
        """Fails the exchange for every shard: this worker's mailbox, and every peer's."""
        box = self._attach()
        failure = box.failure()
        if getattr(self, "_told", False) or (failure is not None and not failure[1]):
            return  # told already, or failed by a peer or the client, who told the others
        self._told = True
        box.fail(reason, own=True)
        for dst, address in enumerate(self.addresses):
            if dst != self.rank:
                asyncio.run_coroutine_threadsafe(self._send_failure(address, reason), self._loop)

    async def _send_failure(self, address, reason):
        """Tells the worker at ``address`` the fit failed, within ``FAIL_SEND_TIMEOUT`` s."""
        try:
            await asyncio.wait_for(getattr(self._worker.rpc(address), HANDLER)(
                fit=self.fit, failure=reason, reply=False), FAIL_SEND_TIMEOUT)
        except Exception:  # noqa: BLE001 - a peer gone already ends its own shard
            pass

    def statistics(self):
        """Exchanges made, values and messages sent to peers, seconds spent in exchanges, so far."""
        return {"exchanges": self.seq, "values": self.n_values, "messages": self.n_messages,
                "seconds": self.seconds}


class PeerExchange:
    """The client's side of the exchange among the workers: the fit's name and its workers."""

    def __init__(self, client, fit, workers, timeout):
        self.client = client
        self.fit = fit
        self.workers = list(workers)
        self.timeout = timeout
        self.failed = False

    @classmethod
    def open(cls, client, workers, timeout):
        """The exchange of shards on ``workers`` (rank order), each wait bounded by ``timeout`` s:
        every worker gets the fit's mailbox and the handler before any shard starts."""
        fit = uuid.uuid4().hex
        client.run(_register, fit, workers=list(workers))
        return cls(client, fit, workers, timeout)

    def link(self, rank):
        """The end of shard ``rank``, to be sent to its task."""
        return PeerLink(self.fit, rank, self.workers, self.timeout)

    def fail(self, reason):
        """Fails the fit's mailbox on every worker still in the cluster (once)."""
        if self.failed:
            return
        self.failed = True
        try:
            alive = set(self.client.scheduler_info(n_workers=-1)["workers"])
            self.client.run(_fail_on_worker, self.fit, reason, workers=[w for w in self.workers if w in alive],
                            on_error="ignore")
        except Exception:  # noqa: BLE001 - the shards' own waits end them
            pass
