"""tessera2.aio.pool: lending, waiting, returning and closing asynchronous connections."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import random
import threading
from typing import Any

import pytest
from support.aiorun import run, until

import tessera2
import tessera2.aio
import tessera2.extensions
from tessera2.aio.pool import AsyncConnectionPool, PoolError, PoolTimeout
from tessera2.extensions import TRANSACTION_STATUS_IDLE


def test_200_tasks_over_a_pool_of_10(dsn) -> None:
    async def main() -> None:
        async with AsyncConnectionPool(2, 10, dsn) as pool:
            most_lent = 0
            pids: set[int] = set()

            async def task(i: int) -> int:
                nonlocal most_lent
                async with pool.connection() as conn:
                    most_lent = max(most_lent, pool.stats().lent)
                    cur = conn.cursor()
                    await cur.execute("SELECT %s * 2, pg_backend_pid(), pg_sleep(0.001)", (i,))
                    value, pid, _ = await cur.fetchone()
                    pids.add(pid)
                    await conn.commit()
                    return value

            results = await asyncio.gather(*(task(i) for i in range(200)))
            assert results == [i * 2 for i in range(200)]
            assert most_lent == 10 and len(pids) <= 10
            stats = pool.stats()
            assert stats.idle <= 10 and stats.lent == 0 and stats.size <= 10
        assert pool.closed

    run(main())


def test_waiting_times_out_then_gets_the_returned_connection(dsn) -> None:
    async def main() -> None:
        pool = AsyncConnectionPool(0, 1, dsn, timeout=0.1)
        try:
            conn = await pool.getconn()
            with pytest.raises(PoolError, match="no connection became free within 0.1 seconds"):
                await pool.getconn()
            waiter = asyncio.create_task(pool.getconn(timeout=None))
            await asyncio.sleep(0)
            await pool.putconn(conn)
            assert await waiter is conn
            await pool.putconn(conn)
        finally:
            await pool.close()

    run(main())


def test_waiters_are_served_in_order(dsn) -> None:
    async def main() -> None:
        async with AsyncConnectionPool(1, 1, dsn) as pool:
            first = await pool.getconn()
            order: list[int] = []

            async def wait(i: int) -> None:
                async with pool.connection():
                    order.append(i)

            tasks = [asyncio.create_task(wait(i)) for i in range(5)]
            await asyncio.sleep(0)
            tasks[2].cancel()  # a waiter that gives up leaves the queue
            await pool.putconn(first)
            await asyncio.gather(*tasks, return_exceptions=True)
            assert order == [0, 1, 3, 4]

    run(main())


def test_returned_in_a_transaction_is_rolled_back(dsn) -> None:
    async def main() -> None:
        async with AsyncConnectionPool(1, 1, dsn) as pool:
            conn = await pool.getconn()
            cur = conn.cursor()
            await cur.execute("CREATE TEMP TABLE t (x int) ON COMMIT PRESERVE ROWS")
            await conn.commit()
            await cur.execute("INSERT INTO t VALUES (1)")
            await pool.putconn(conn)
            async with pool.connection() as again:
                assert again is conn
                assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
                cur = again.cursor()
                await cur.execute("SELECT count(*) FROM t")
                assert await cur.fetchone() == (0,)
                # The block's own work is committed at its end...
                await cur.execute("INSERT INTO t VALUES (2)")
            with pytest.raises(ZeroDivisionError):
                async with pool.connection() as conn:
                    await conn.cursor().execute("INSERT INTO t VALUES (3)")
                    1 / 0  # noqa: B018
            # ...and rolled back when the block raises.
            assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
            async with pool.connection() as conn:
                cur = conn.cursor()
                await cur.execute("SELECT array_agg(x) FROM t")
                assert await cur.fetchone() == ([2],)

    run(main())


def test_broken_connections_are_dropped(dsn) -> None:
    async def main() -> None:
        killer = await tessera2.aio.connect(dsn)
        killer.autocommit = True
        async with AsyncConnectionPool(1, 1, dsn) as pool:
            async with pool.connection() as conn:
                await killer.cursor().execute(
                    "SELECT pg_terminate_backend(%s)", (conn.get_backend_pid(),)
                )
                with pytest.raises(tessera2.OperationalError):
                    await conn.cursor().execute("SELECT 1")
                assert conn.closed == 2
            async with pool.connection() as fresh:
                assert fresh is not conn and not fresh.closed
                cur = fresh.cursor()
                await cur.execute("SELECT 1")
                assert await cur.fetchone() == (1,)
            # An idle connection that died meanwhile is skipped as well.
            await killer.cursor().execute(
                "SELECT pg_terminate_backend(%s)", (fresh.get_backend_pid(),)
            )
            await fresh.close()
            async with pool.connection() as third:
                assert third is not fresh
        await killer.close()

    run(main())


def test_close_refuses_and_wakes_waiters(dsn) -> None:
    async def main() -> None:
        pool = AsyncConnectionPool(1, 1, dsn)
        conn = await pool.getconn()
        waiter = asyncio.create_task(pool.getconn(timeout=None))
        await asyncio.sleep(0)
        await pool.close()
        with pytest.raises(PoolError, match="^connection pool is closed$"):
            await waiter
        with pytest.raises(PoolError, match="^connection pool is closed$"):
            await pool.getconn()
        await pool.putconn(conn)
        assert conn.closed
        with pytest.raises(PoolError, match="^trying to put unkeyed connection$"):
            await pool.putconn(conn)

    run(main())


@pytest.mark.parametrize(("minconn", "maxconn"), [(-1, 1), (2, 1), (0, 0)])
def test_bad_sizes(minconn, maxconn) -> None:
    with pytest.raises(ValueError, match="need 0 <= minconn <= maxconn"):
        AsyncConnectionPool(minconn, maxconn, "")


def test_cancellation_never_leaks_a_connection_or_a_place(dsn) -> None:
    # 1,000 tasks borrow, run a statement and give back, and random ones are cancelled
    # at random moments: while waiting, during the statement, during the commit or the
    # reset's ROLLBACK, and a second time in connection()'s exit; some give back with a
    # putconn that is cancelled before it runs.  Twenty rounds over one pool.
    maxconn = 4
    app = "pool-cancel-test"

    async def main() -> None:
        rng = random.Random(2027)
        made: list[tessera2.aio.AsyncConnection] = []
        monitor = await tessera2.aio.connect(dsn, autocommit=True)
        most_sessions = 0

        async def sessions() -> int:
            cur = monitor.cursor()
            await cur.execute(
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (app,)
            )
            return int((await cur.fetchone())[0])

        async def watch() -> None:
            nonlocal most_sessions
            while True:
                most_sessions = max(most_sessions, await sessions())
                await asyncio.sleep(0.001)

        pool = AsyncConnectionPool(
            1, maxconn, dsn, timeout=5, application_name=app, configure=made.append
        )

        async def borrower(i: int) -> None:
            if i % 7 == 0:
                conn = await pool.getconn()
                try:
                    await conn.cursor().execute("SELECT 1")  # left in a transaction
                finally:
                    with contextlib.suppress(asyncio.TimeoutError):
                        await asyncio.wait_for(pool.putconn(conn), 0)
                return
            async with pool.connection() as conn:
                cur = conn.cursor()
                await cur.execute("SELECT %s", (i,))
                if i % 5 == 0:
                    await asyncio.sleep(0)
                    await cur.execute("SELECT pg_sleep(0.0005)")

        watcher = asyncio.create_task(watch())
        try:
            for _ in range(20):
                tasks = [asyncio.create_task(borrower(i)) for i in range(1000)]
                for _ in range(150):
                    await asyncio.sleep(rng.choice((0, 0, 0.0002, 0.001)))
                    victim = rng.choice(tasks)
                    victim.cancel()
                    if rng.random() < 0.3:
                        await asyncio.sleep(0)
                        victim.cancel()  # a second cancellation, in the clean-up
                results = await asyncio.gather(*tasks, return_exceptions=True)
                unexpected = [
                    r
                    for r in results
                    if r is not None and not isinstance(r, asyncio.CancelledError)
                ]
                assert unexpected == []
                await until_settled(pool)
                stats = pool.stats()
                assert (stats.lent, stats.opening, stats.returning) == (0, 0, 0), stats
                assert stats.size == stats.idle <= maxconn
                idle = [c for c in made if not c.closed]
                assert len(idle) == stats.idle
                # Every place is free: all maxconn connections can be borrowed at once.
                held = [await pool.getconn(timeout=2) for _ in range(maxconn)]
                for conn in held:
                    await pool.putconn(conn)
            assert most_sessions <= maxconn
        finally:
            watcher.cancel()
            await pool.close()
        assert all(c.closed for c in made)
        await until(lambda: _zero(sessions))
        await monitor.close()

    run(main())


async def until_settled(pool: AsyncConnectionPool) -> None:
    """Let the pool's returns under way finish."""
    for _ in range(500):
        if pool.stats().returning == 0:
            return
        await asyncio.sleep(0.001)


async def _zero(count: Any) -> bool:
    return await count() == 0


ASYNC_SETTINGS = [
    ("autocommit", True),
    ("binary", True),
    ("isolation_level", tessera2.extensions.ISOLATION_LEVEL_SERIALIZABLE),
    ("readonly", True),
    ("deferrable", True),
]


@pytest.mark.parametrize("discard_all", [False, True], ids=["plain", "discard_all"])
@pytest.mark.parametrize("made_autocommit", [False, True], ids=["in_transactions", "autocommit"])
def test_reset_restores_every_setting(dsn, discard_all, made_autocommit) -> None:
    async def configure(conn: tessera2.aio.AsyncConnection) -> None:
        conn.autocommit = made_autocommit
        await conn.cursor().execute("SET application_name = 'configured'")

    async def session(conn: tessera2.aio.AsyncConnection) -> tuple[Any, ...]:
        cur = conn.cursor()
        await cur.execute(
            "SELECT current_setting('transaction_isolation'),"
            " current_setting('transaction_read_only'),"
            " current_setting('transaction_deferrable'),"
            " current_setting('application_name'), to_regclass('pg_temp.scratch')::text"
        )
        row = tuple(await cur.fetchone())
        await conn.rollback()
        return row

    async def main() -> None:
        async with AsyncConnectionPool(
            1, 1, dsn, configure=configure, discard_all=discard_all
        ) as pool:
            conn = await pool.getconn()
            before = {name: getattr(conn, name) for name, _ in ASYNC_SETTINGS}
            server_before = await session(conn)
            await conn.cursor().execute("CREATE TEMP TABLE scratch (x int)")
            await conn.commit()
            for name, value in ASYNC_SETTINGS:
                setattr(conn, name, value)
            await session(conn)  # the changed settings reach the server
            await pool.putconn(conn)
            again = await pool.getconn()
            assert again is conn
            assert {name: getattr(again, name) for name, _ in ASYNC_SETTINGS} == before
            after = await session(again)
            assert after[:4] == server_before[:4]
            assert after[4] == (None if discard_all else "scratch")
            await pool.putconn(again)

    run(main())


def test_options_lifetimes_leaks_timeout_and_resize(dsn, caplog) -> None:
    caplog.set_level(logging.WARNING, logger="tessera2.pool")

    async def main() -> None:
        async with AsyncConnectionPool(1, 2, dsn, max_lifetime=0.3, name="life") as pool:
            conn = await pool.getconn()
            await asyncio.sleep(0.5)
            await conn.cursor().execute("SELECT 1")  # lent: never retired meanwhile
            assert not conn.closed
            await pool.putconn(conn)
            assert conn.closed and pool.stats().retired == 1
        async with AsyncConnectionPool(1, 2, dsn, max_idle=0.2) as pool:
            async with pool.connection() as conn:
                pass
            await until(lambda: _true(conn.closed))
            await until(lambda: _true(pool.stats().idle == 1))  # refilled for minconn
        async with AsyncConnectionPool(0, 1, dsn, leak_timeout=0.1, name="leaky") as pool:

            async def borrow_and_forget() -> tessera2.aio.AsyncConnection:
                return await pool.getconn()

            conn = await borrow_and_forget()
            await until(lambda: _true(pool.stats().leaks == 1))
            with pytest.raises(
                PoolTimeout,
                match=r"^no connection became free within 0.05 seconds \(pool 'leaky': 1 lent of 1, ",
            ):
                await pool.getconn(timeout=0.05)
            pool.resize(0, 2)
            other = await pool.getconn(timeout=0.05)
            assert repr(pool).startswith("<AsyncConnectionPool pool 'leaky': 2 lent of 2, ")
            await pool.putconn(other)
            await pool.putconn(conn)
        (record,) = [r for r in caplog.records if r.name == "tessera2.pool"]
        frames = [line for line in record.getMessage().splitlines() if line.startswith("  File ")]
        assert frames[-1].endswith("in borrow_and_forget")

    run(main())


def test_closeall_closes_lent_connections_and_waiters_get_an_error(dsn) -> None:
    async def main() -> None:
        pool = AsyncConnectionPool(1, 2, dsn)
        conn = await pool.getconn()
        statement = asyncio.create_task(conn.cursor().execute("SELECT pg_sleep(30)"))

        async def in_a_block() -> None:
            async with pool.connection() as conn:
                await conn.cursor().execute("SELECT pg_sleep(30)")

        block = asyncio.create_task(in_a_block())
        waiters = [asyncio.create_task(pool.getconn(timeout=None)) for _ in range(3)]
        await asyncio.sleep(0.2)
        await pool.closeall()
        for waiter in waiters:
            with pytest.raises(PoolError, match="^connection pool is closed$"):
                await waiter
        # The statements' own error, not one of the pool's about a connection it let go.
        for task in (statement, block):
            with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
                await task
        assert conn.closed and pool.stats().size == 0
        with pytest.raises(PoolError, match="^connection pool is closed$"):
            await pool.closeall()

    run(main())


def test_500_tasks_with_terminated_backends_and_a_restart(throwaway_cluster) -> None:
    maxconn = 6
    app = "pool-chaos-tasks"

    async def main() -> None:
        rng = random.Random(500)
        pool = AsyncConnectionPool(
            2, maxconn, throwaway_cluster.dsn(application_name=app), timeout=15
        )
        most = {"sessions": 0, "size": 0}
        stop = asyncio.Event()
        done = [0]

        async def work() -> None:
            while not stop.is_set():
                try:
                    async with pool.connection() as conn:
                        await conn.cursor().execute("SELECT pg_sleep(0.001)")
                        done[0] += 1
                except (tessera2.OperationalError, tessera2.InterfaceError):
                    pass  # the server went away under this statement

        async def watch_and_kill() -> None:
            conn = None
            while not stop.is_set():
                most["size"] = max(most["size"], pool.stats().size)
                try:
                    if conn is None or conn.closed:
                        conn = await tessera2.aio.connect(throwaway_cluster.dsn(), autocommit=True)
                    cur = conn.cursor()
                    await cur.execute(
                        "SELECT pid FROM pg_stat_activity WHERE application_name = %s", (app,)
                    )
                    pids = [r[0] for r in await cur.fetchall()]
                    most["sessions"] = max(most["sessions"], len(pids))
                    if pids and rng.random() < 0.2:
                        await cur.execute("SELECT pg_terminate_backend(%s)", (rng.choice(pids),))
                except (tessera2.OperationalError, tessera2.InterfaceError):
                    conn = None
                await asyncio.sleep(0.005)
            if conn is not None:
                await conn.close()

        tasks = [asyncio.create_task(work()) for _ in range(500)]
        tasks.append(asyncio.create_task(watch_and_kill()))
        await asyncio.sleep(1.0)
        await asyncio.get_running_loop().run_in_executor(None, throwaway_cluster.restart)
        await asyncio.sleep(1.0)
        stop.set()
        await asyncio.wait_for(asyncio.gather(*tasks), 60)
        await until_settled(pool)
        stats = pool.stats()
        await pool.close()
        assert done[0] > 100
        assert most["sessions"] <= maxconn and most["size"] <= maxconn
        assert (stats.lent, stats.opening, stats.returning) == (0, 0, 0)

    run(main())


async def _true(value: bool) -> bool:
    return value


# Python 3.12+ warns of any fork() in a process with threads: the pool's upkeep is one.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_fork_child_starts_empty(dsn) -> None:
    async def parent() -> None:
        pool = AsyncConnectionPool(1, 2, dsn)
        conn = await pool.getconn()
        pid = conn.get_backend_pid()
        await pool.putconn(conn)
        child = os.fork()
        if child == 0:  # pragma: no cover - the child reports through its exit status
            code = 1
            try:

                async def in_child() -> bool:
                    stats = pool.stats()
                    if stats.size or stats.idle:
                        return False
                    mine = await pool.getconn()
                    ok = mine is not conn and mine.get_backend_pid() != pid
                    await pool.putconn(mine)
                    await pool.close()
                    return ok

                # A thread of its own: this one still counts the parent's loop as running.
                result: list[bool] = []
                worker = threading.Thread(target=lambda: result.append(asyncio.run(in_child())))
                worker.start()
                worker.join(30)
                code = 0 if result == [True] else 1
            finally:
                os._exit(code)
        _, status = await asyncio.get_running_loop().run_in_executor(None, os.waitpid, child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        again = await pool.getconn()
        assert again is conn
        cur = again.cursor()
        await cur.execute("SELECT pg_backend_pid()")
        assert await cur.fetchone() == (pid,)
        await pool.putconn(again)
        await pool.close()

    run(parent())


@pytest.mark.parametrize("check", [True, False])
def test_check_on_borrow(dsn, check) -> None:
    async def main() -> None:
        killer = await tessera2.aio.connect(dsn, autocommit=True)
        async with AsyncConnectionPool(1, 1, dsn, check=check) as pool:
            async with pool.connection() as conn:
                pid = conn.get_backend_pid()
            await killer.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
            await asyncio.sleep(0.2)  # the server's goodbye reaches the idle socket
            lent = await pool.getconn()
            if check:
                assert lent is not conn and conn.closed and pool.stats().failed_checks == 1
                await lent.cursor().execute("SELECT 1")
            else:
                assert lent is conn
                with pytest.raises(tessera2.OperationalError):
                    await lent.cursor().execute("SELECT 1")
            await pool.putconn(lent)
        await killer.close()

    run(main())


def test_configure_and_reset_callbacks(dsn) -> None:
    events: list[str] = []

    async def configure(conn: tessera2.aio.AsyncConnection) -> None:
        events.append("configure")
        await conn.cursor().execute("SET application_name = 'configured'")

    def reset(conn: tessera2.aio.AsyncConnection) -> None:
        events.append("reset")

    async def main() -> None:
        async with AsyncConnectionPool(1, 1, dsn, configure=configure, reset=reset) as pool:
            for _ in range(2):
                async with pool.connection() as conn:
                    cur = conn.cursor()
                    await cur.execute("SELECT current_setting('application_name')")
                    assert await cur.fetchone() == ("configured",)
        assert events == ["configure", "reset", "reset"]

    run(main())
