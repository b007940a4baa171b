"""The parts of ``tessal.dask``'s fit over row shards, one module per responsibility: the exchange
the shards add their statistics through (``exchange``), the client's plan of a fit (``plan``), a
shard's fit on its worker (``worker``) and the client's watch over the shards (``watch``)."""
