"""tessera2.aio under concurrency and adversity: cancellation, timeouts, many tasks on one
connection, notifications, terminated backends, cut connections and a server restart."""

from __future__ import annotations

import asyncio
import sys

import pytest
from support.aiorun import StuckFile, run, until, with_connection
from support.tcpproxy import TcpProxy

import tessera2
import tessera2.aio
from tessera2 import errors
from tessera2.extensions import TRANSACTION_STATUS_IDLE


async def activity(monitor: tessera2.aio.AsyncConnection, pid: int) -> tuple[str, str] | None:
    """The state and query of backend ``pid`` as pg_stat_activity shows them."""
    cur = monitor.cursor()
    await cur.execute("SELECT state, query FROM pg_stat_activity WHERE pid = %s", (pid,))
    row = await cur.fetchone()
    # The statistics are a snapshot kept for the whole transaction: without ending it,
    # a probe made before the watched statement started would see it never start.
    await monitor.rollback()
    return row


async def sleeping(monitor: tessera2.aio.AsyncConnection, pid: int) -> bool:
    row = await activity(monitor, pid)
    return row is not None and row[0] == "active" and "pg_sleep" in row[1]


async def not_sleeping(monitor: tessera2.aio.AsyncConnection, pid: int) -> bool:
    row = await activity(monitor, pid)
    return row is None or row[0] != "active"


def timeout_block(seconds: float):
    if sys.version_info >= (3, 11):
        return asyncio.timeout(seconds)
    raise NotImplementedError


@pytest.mark.parametrize("autocommit", [False, True])
@pytest.mark.parametrize("how", ["cancel", "timeout", "wait_for"])
def test_cancelled_statement_ends_on_the_server(dsn, autocommit, how) -> None:
    if how == "timeout" and sys.version_info < (3, 11):
        pytest.skip("asyncio.timeout needs Python 3.11")

    async def body(conn):
        conn.autocommit = autocommit
        monitor = await tessera2.aio.connect(dsn)
        monitor.autocommit = True
        try:
            pid = conn.get_backend_pid()
            cur = conn.cursor()
            await cur.execute("CREATE TEMP TABLE t (x int)")
            if not autocommit:
                await conn.commit()
            await cur.execute("INSERT INTO t VALUES (1)")
            statement = cur.execute("SELECT pg_sleep(30)")
            if how == "cancel":
                task = asyncio.create_task(statement)
                await asyncio.sleep(0.1)
                await until(lambda: sleeping(monitor, pid))
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                assert task.cancelled()
            elif how == "timeout":
                with pytest.raises(TimeoutError):
                    async with timeout_block(0.1):
                        await statement
            else:
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(statement, 0.1)
            # Over on the server once the awaiting task got control back, not later.
            assert await not_sleeping(monitor, pid)
            # Outside autocommit the transaction was rolled back, as after an error.
            assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
            await cur.execute("SELECT count(*) FROM t")
            assert await cur.fetchone() == ((0,) if not autocommit else (1,))
        finally:
            await monitor.close()

    with_connection(dsn, body)


def test_cancelled_while_waiting_for_its_turn_sends_nothing(dsn) -> None:
    async def body(conn):
        conn.autocommit = True
        first = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(0.3)"))
        await asyncio.sleep(0)
        cur = conn.cursor()
        waiting = asyncio.create_task(cur.execute("SELECT 'never sent'"))
        await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        await first
        assert cur.query is None
        await cur.execute("SELECT 1")
        assert await cur.fetchone() == (1,)

    with_connection(dsn, body)


def test_connection_cancel_interrupts_the_running_statement(dsn) -> None:
    async def body(conn):
        cur = conn.cursor()
        task = asyncio.create_task(cur.execute("SELECT pg_sleep(30)"))
        monitor = await tessera2.aio.connect(dsn)
        try:
            await until(lambda: sleeping(monitor, conn.get_backend_pid()))
        finally:
            await monitor.close()
        await conn.cancel()
        with pytest.raises(errors.QueryCanceled):
            await task
        await conn.rollback()
        await cur.execute("SELECT 2")
        assert await cur.fetchone() == (2,)

    with_connection(dsn, body)


def test_tasks_sharing_a_connection_run_in_arrival_order(dsn) -> None:
    """A statement blocked on an advisory lock holds the connection; 30 tasks queue up
    behind it and must run one at a time, in the order they asked."""

    async def body(conn):
        conn.autocommit = True
        holder = await tessera2.aio.connect(dsn)
        holder.autocommit = True
        try:
            await holder.cursor().execute("SELECT pg_advisory_lock(4242)")
            blocked = asyncio.create_task(conn.cursor().execute("SELECT pg_advisory_lock(4242)"))
            await until(
                lambda: waiting_for_lock(holder, conn.get_backend_pid()),
            )
            done: list[int] = []

            async def one(i: int) -> None:
                cur = conn.cursor()
                await cur.execute("SELECT %s, pg_backend_pid()", (i,))
                assert await cur.fetchone() == (i, conn.get_backend_pid())
                done.append(i)

            tasks = [asyncio.create_task(one(i)) for i in range(30)]
            await asyncio.sleep(0.05)
            assert done == [] and not blocked.done()
            await holder.cursor().execute("SELECT pg_advisory_unlock(4242)")
            await asyncio.gather(blocked, *tasks)
            assert done == list(range(30))
        finally:
            await holder.close()

    with_connection(dsn, body)


async def waiting_for_lock(monitor, pid: int) -> bool:
    cur = monitor.cursor()
    await cur.execute("SELECT wait_event_type FROM pg_stat_activity WHERE pid = %s", (pid,))
    row = await cur.fetchone()
    return row is not None and row[0] == "Lock"


def test_notifications_arrive_idle_and_while_statements_run(dsn) -> None:
    async def body(conn):
        conn.autocommit = True
        sender = await tessera2.aio.connect(dsn)
        sender.autocommit = True
        try:
            await conn.cursor().execute("LISTEN aio_channel")
            received: list[tuple[str, str]] = []
            enough = asyncio.Event()

            async def listen() -> None:
                async for notify in conn.notifies():
                    received.append((notify.channel, notify.payload))
                    if len(received) == 6:
                        enough.set()
                        return

            listener = asyncio.create_task(listen())
            await asyncio.sleep(0)
            # Idle connection: the listener waits on the socket.
            await sender.cursor().execute("NOTIFY aio_channel, 'idle 1'")
            await sender.cursor().execute("NOTIFY aio_channel, 'idle 2'")
            await until(lambda: asyncio.sleep(0, len(received) == 2))

            # Busy connection: the notifications come in with the answers of statements.
            async def busy() -> None:
                cur = conn.cursor()
                for _ in range(20):
                    await cur.execute("SELECT pg_sleep(0.01)")

            worker = asyncio.create_task(busy())
            for i in range(4):
                await sender.cursor().execute("SELECT pg_notify('aio_channel', %s)", (f"busy {i}",))
            await worker
            await asyncio.wait_for(enough.wait(), 10)
            await listener
            assert received == [("aio_channel", p) for p in ["idle 1", "idle 2"]] + [
                ("aio_channel", f"busy {i}") for i in range(4)
            ]
        finally:
            await sender.close()

    with_connection(dsn, body)


@pytest.mark.parametrize("autocommit", [False, True])
def test_terminated_backend_breaks_only_its_connection(dsn, autocommit) -> None:
    async def body(conn):
        conn.autocommit = autocommit
        other = await tessera2.aio.connect(dsn)
        other.autocommit = True
        try:
            task = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(30)"))
            pid = conn.get_backend_pid()
            await until(lambda: sleeping(other, pid))
            ticks = asyncio.create_task(asyncio.sleep(0))
            await other.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
            with pytest.raises(tessera2.OperationalError):
                await task
            assert conn.closed == 2 and ticks.done()
            with pytest.raises(tessera2.InterfaceError):
                await conn.cursor().execute("SELECT 1")
            cur = other.cursor()
            await cur.execute("SELECT 1")
            assert await cur.fetchone() == (1,)
        finally:
            await other.close()

    with_connection(dsn, body)


def test_cut_connection_during_a_statement(throwaway_cluster) -> None:
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port) as proxy:

        async def main() -> None:
            conn = await tessera2.aio.connect(throwaway_cluster.dsn(**proxy.dsn_params()))
            direct = await tessera2.aio.connect(throwaway_cluster.dsn())
            try:
                task = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(30)"))
                await until(lambda: sleeping(direct, conn.get_backend_pid()))
                proxy.cut()
                with pytest.raises(tessera2.OperationalError):
                    await task
                assert conn.closed == 2
                cur = direct.cursor()
                await cur.execute("SELECT 1")
                assert await cur.fetchone() == (1,)
            finally:
                await conn.close()
                await direct.close()

        run(main())


def test_stalled_connection_cancelled_by_a_timeout(throwaway_cluster) -> None:
    """A network that stops answering: the timeout's cancel request cannot end the
    statement either, so the connection is closed rather than left half-way."""
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port) as proxy:

        async def main() -> None:
            conn = await tessera2.aio.connect(throwaway_cluster.dsn(**proxy.dsn_params()))
            try:
                proxy.stall()
                original = tessera2.aio.connection.CANCEL_DRAIN_TIMEOUT
                tessera2.aio.connection.CANCEL_DRAIN_TIMEOUT = 0.5
                try:
                    with pytest.raises(asyncio.TimeoutError):
                        await asyncio.wait_for(conn.cursor().execute("SELECT 1"), 0.2)
                finally:
                    tessera2.aio.connection.CANCEL_DRAIN_TIMEOUT = original
                assert conn.closed
            finally:
                proxy.resume()
                await conn.close()

        run(main())


@pytest.mark.slow
def test_server_restart_under_awaited_statements(throwaway_cluster) -> None:
    async def main() -> None:
        loop = asyncio.get_running_loop()
        conns = [await tessera2.aio.connect(throwaway_cluster.dsn()) for _ in range(4)]
        try:
            tasks = [asyncio.create_task(c.cursor().execute("SELECT pg_sleep(30)")) for c in conns]
            monitor = await tessera2.aio.connect(throwaway_cluster.dsn())
            for c in conns:
                await until(lambda c=c: sleeping(monitor, c.get_backend_pid()))
            await monitor.close()
            # The loop keeps running while the server goes down and comes back.
            restart = loop.run_in_executor(None, throwaway_cluster.restart)
            for task in tasks:
                with pytest.raises(tessera2.OperationalError):
                    await task
            await restart
            assert [c.closed for c in conns] == [2, 2, 2, 2]
            fresh = await tessera2.aio.connect(throwaway_cluster.dsn())
            cur = fresh.cursor()
            await cur.execute("SELECT 1")
            assert await cur.fetchone() == (1,)
            await fresh.close()
        finally:
            for c in conns:
                await c.close()

    run(main())


@pytest.mark.parametrize("direction", ["from", "to"])
def test_cancelled_copy_leaves_the_connection_usable(dsn, direction) -> None:

    async def body(conn):
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE t (x int)")
        await conn.commit()
        file = StuckFile(b"1\n")
        sql = (
            "COPY t FROM STDIN"
            if direction == "from"
            else ("COPY (SELECT generate_series(1, 1000000)) TO STDOUT")
        )
        task = asyncio.create_task(cur.copy_expert(sql, file))
        await asyncio.wait_for(file.stuck.wait(), 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert conn.closed == 0
        assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        await cur.execute("SELECT count(*) FROM t")
        assert await cur.fetchone() == (0,)

    with_connection(dsn, body)


def test_copy_the_server_stopped_reading_obeys_a_timeout(dsn, held_key) -> None:
    class Endless:
        async def read(self, size: int) -> bytes:
            return b"1\n" * (size // 2)

    async def body(conn):
        monitor = await tessera2.aio.connect(dsn)
        try:
            loop = asyncio.get_running_loop()
            started = loop.time()
            with pytest.raises(asyncio.TimeoutError):
                copy = conn.cursor().copy_expert(f"COPY {held_key} FROM STDIN", Endless())
                await asyncio.wait_for(copy, 2)
            assert loop.time() - started < 3.5
            assert conn.closed == 0
            assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
            assert await not_sleeping(monitor, conn.get_backend_pid())
            cur = conn.cursor()
            await cur.execute("SELECT 1")
            assert await cur.fetchone() == (1,)
        finally:
            await monitor.close()

    with_connection(dsn, body)


def test_close_while_others_await_the_connection(dsn) -> None:
    async def body(conn):
        statement = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(30)"))
        queued = asyncio.create_task(conn.cursor().execute("SELECT 1"))

        async def listen() -> None:
            async for _ in conn.notifies():
                pass

        listener = asyncio.create_task(listen())
        await asyncio.sleep(0.05)
        await conn.close()
        for task in (statement, queued, listener):
            with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
                await asyncio.wait_for(task, 10)
        assert conn.closed == 1

    with_connection(dsn, body)


def test_backend_terminated_while_idle_in_a_transaction(dsn) -> None:
    # Between the statements of a transaction the socket stays watched; a backend that
    # ends meanwhile makes it readable with nobody waiting: the watch must go (not wake
    # the loop at every turn) and the next statement must see the broken connection.
    async def body(conn):
        other = await tessera2.aio.connect(dsn)
        other.autocommit = True
        try:
            cur = conn.cursor()
            await cur.execute("SELECT 1")
            pid = conn.get_backend_pid()
            await other.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
            selector = asyncio.get_running_loop()._selector  # type: ignore[attr-defined]
            turns = 0
            select = selector.select

            def counted(timeout=None):
                nonlocal turns
                turns += 1
                return select(timeout)

            selector.select = counted
            try:
                await asyncio.sleep(0.3)
            finally:
                selector.select = select
            assert turns < 50
            with pytest.raises(tessera2.OperationalError):
                await cur.execute("SELECT 1")
            assert conn.closed == 2
        finally:
            await other.close()

    with_connection(dsn, body)
