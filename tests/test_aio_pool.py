"""tessera2.aio.pool: lending, waiting, returning and closing asynchronous connections."""

from __future__ import annotations

import asyncio
import contextlib
import random
from typing import Any

import pytest
from aiorun import run, until

import tessera2
import tessera2.aio
from tessera2.aio.pool import AsyncConnectionPool, PoolError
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
                    r for r in results if r is not None and not isinstance(r, asyncio.CancelledError)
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
