"""The parts of ``tessal.dask``'s fit over row shards, one module per responsibility: the exchange
the shards add their statistics through (``exchange``: the seam and the reference star;
``peer_exchange``: the workers adding among themselves, the default; ``exchanges``: both by name),
what a fit over shards costs against a local one (``cost``), the client's plan of a fit (``plan``),
a shard's fit on its worker (``worker``) and the client's watch over the shards (``watch``)."""
