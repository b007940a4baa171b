"""The exchanges a distributed fit can use, by name: each is opened as open(client, workers,
timeout) and returns an ``Exchange`` (see ``exchange``). A module of its own so that neither
implementation imports the other's."""

from __future__ import annotations

from .exchange import StarExchange
from .peer_exchange import PeerExchange

# The exchanges by name, each opened as open(client, workers, timeout) -> Exchange.
EXCHANGES = {"star": StarExchange.open, "peer": PeerExchange.open}


def open_exchange(kind, client, workers, timeout):
    """A new exchange of the kind ``kind`` for shards on ``workers``, in rank order."""
    return EXCHANGES[kind](client, workers, timeout)
