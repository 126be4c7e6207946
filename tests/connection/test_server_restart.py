"""A server restart under open connections."""

from __future__ import annotations

import pytest

import tessera2
from tessera2 import _tessera


@pytest.mark.slow
def test_connections_survive_nothing_but_report_it(throwaway_cluster) -> None:
    blocking = _tessera._connect(throwaway_cluster.dsn(sslmode="disable"))
    tls = _tessera._connect(throwaway_cluster.dsn(sslmode="require"))
    try:
        throwaway_cluster.restart()
        for conn in (blocking, tls):
            with pytest.raises(tessera2.OperationalError):
                conn.set_client_encoding("LATIN1")
            assert conn.closed == 2
            # A broken connection still answers what libpq knows, and closes cleanly.
            assert conn.info.status == 1
            conn.close()
            assert conn.closed == 1
        fresh = _tessera._connect(throwaway_cluster.dsn())
        assert fresh.status == 1
        fresh.close()
    finally:
        blocking.close()
        tls.close()
