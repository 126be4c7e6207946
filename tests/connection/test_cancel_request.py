"""Cancel requests that an event loop drives (libpq 17 and later) instead of a thread."""

from __future__ import annotations

import asyncio
import select
import threading

import pytest

import tessera2
from tessera2 import _tessera, aio, errors, extensions

needs_libpq17 = pytest.mark.skipif(
    _tessera.__libpq_version__ < 170000,
    reason="needs libpq 17 (a cancel request that does not block)",
)


def wait_poll(conn) -> None:
    while (state := conn.poll()) != extensions.POLL_OK:
        fd = conn.fileno()
        select.select(
            [fd] if state == extensions.POLL_READ else [],
            [fd] if state == extensions.POLL_WRITE else [],
            [],
            10,
        )


@needs_libpq17
def test_request_ends_the_running_statement(dsn: str) -> None:
    conn = tessera2.connect(dsn, async_=True)
    try:
        wait_poll(conn)
        cur = conn.cursor()
        cur.execute("SELECT pg_sleep(30)")
        request = conn._cancel_request()
        while (state := request.poll()) != extensions.POLL_OK:
            fd = request.fileno()
            read = state == extensions.POLL_READ
            select.select([fd] if read else [], [] if read else [fd], [], 10)
        request.close()
        with pytest.raises(errors.QueryCanceled):
            wait_poll(conn)
        # The connection goes on.
        cur.execute("SELECT 1")
        wait_poll(conn)
        assert cur.fetchone() == (1,)
        with pytest.raises(tessera2.InterfaceError, match="^cancel request already closed$"):
            request.poll()
    finally:
        conn.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        conn._cancel_request()
    with pytest.raises(TypeError):
        type(request)()


@pytest.mark.skipif(
    _tessera.__libpq_version__ >= 170000, reason="libpq 17 cancels without blocking"
)
def test_request_refused_before_libpq_17(conn) -> None:
    with pytest.raises(
        tessera2.NotSupportedError,
        match="^a cancel request that does not block needs libpq 17 or later$",
    ):
        conn._cancel_request()


@needs_libpq17
def test_asyncio_cancellation_starts_no_thread(dsn: str, monkeypatch, admin) -> None:
    started: list[str] = []
    start = threading.Thread.start

    def recording_start(self: threading.Thread) -> None:
        started.append(self.name)
        start(self)

    monkeypatch.setattr(threading.Thread, "start", recording_start)

    async def main() -> None:
        conn = await aio.connect(dsn, application_name="cancel_without_thread")
        try:
            cur = conn.cursor()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(cur.execute("SELECT pg_sleep(30)"), 0.3)
            # The statement is gone on the server and the connection usable.
            await cur.execute("SELECT 1")
            assert await cur.fetchone() == (1,)
        finally:
            await conn.close()

    asyncio.run(main())
    assert started == []
    assert (
        admin.run(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'cancel_without_thread'"
            " AND state = 'active'"
        )
        == "0"
    )
