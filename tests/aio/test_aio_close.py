"""tessera2.aio: closing a connection while one of its statements runs."""

from __future__ import annotations

import asyncio
import time

import pytest
from support.aiorun import run, until
from support.tcpproxy import TcpProxy

import tessera2
import tessera2.aio
from tessera2.aio import connection as aio_connection


async def backend_gone(monitor: tessera2.aio.AsyncConnection, pid: int) -> bool:
    cur = monitor.cursor()
    await cur.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,))
    (count,) = await cur.fetchone()
    return bool(count == 0)


async def running(monitor: tessera2.aio.AsyncConnection, pid: int) -> bool:
    cur = monitor.cursor()
    await cur.execute(
        "SELECT count(*) FROM pg_stat_activity WHERE pid = %s AND state = 'active'"
        " AND query LIKE '%%pg_sleep%%'",
        (pid,),
    )
    (count,) = await cur.fetchone()
    return bool(count == 1)


def test_close_cancels_the_running_statement_on_the_server(dsn) -> None:
    # Without the cancel the server runs pg_sleep(60) to its end before it notices the
    # closed socket, and the session stays for a minute.
    async def main() -> None:
        monitor = await tessera2.aio.connect(dsn, autocommit=True)
        conn = await tessera2.aio.connect(dsn)
        pid = conn.get_backend_pid()
        try:
            task = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(60)"))
            await until(lambda: running(monitor, pid))
            await conn.close()
            assert conn.closed
            with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
                await task
            await until(lambda: backend_gone(monitor, pid), attempts=300)
        finally:
            await monitor.close()

    run(main())


def test_close_is_bounded_when_the_server_cannot_be_reached(throwaway_cluster, monkeypatch) -> None:
    monkeypatch.setattr(aio_connection, "CLOSE_CANCEL_TIMEOUT", 0.3)
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port) as proxy:

        async def main() -> None:
            conn = await tessera2.aio.connect(throwaway_cluster.dsn(**proxy.dsn_params()))
            task = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(30)"))
            await asyncio.sleep(0.2)
            proxy.stall()  # the cancel request goes through the proxy too, and waits
            started = time.monotonic()
            await conn.close()
            assert time.monotonic() - started < 2
            assert conn.closed
            with pytest.raises(tessera2.InterfaceError):
                await task

        run(main())
