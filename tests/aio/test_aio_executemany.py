"""tessera2.aio: executemany() in pipeline mode, its outcome that of one statement at a time."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable
from typing import Any

import pytest
from support.aiorun import Body, with_connection
from support.traced import PIPELINED

import tessera2
import tessera2.aio
from tessera2 import errors
from tessera2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_INERROR


@pytest.fixture
def with_aconn(dsn: str) -> Callable[[Body], Any]:
    return lambda body: with_connection(dsn, body)


INSERT = "INSERT INTO t (id, label) VALUES (%s, %s)"


async def make_table(conn: Any) -> Any:
    cur = conn.cursor()
    await cur.execute(
        "CREATE TEMP TABLE t (id int PRIMARY KEY CHECK (id < 100), label text, at timestamptz)"
    )
    return cur


@pytest.mark.parametrize(
    ("rows", "error", "failing"),
    [
        pytest.param([(1, "a"), (2, None), (3, "c'")], None, None, id="all-rows"),
        # The first failure is the one raised; the later row with another fault never runs.
        pytest.param(
            [(1, "a"), (2, "b"), (2, "again"), (200, "d")],
            errors.UniqueViolation,
            "(id)=(2)",
            id="first-failure",
        ),
        pytest.param(
            [(1, "a"), (300, "b"), (4, "c")], errors.CheckViolation, "(300, b", id="check"
        ),
        # A value the server reads for the column (a string for an integer) fails at its row.
        pytest.param(
            [(1, "a"), ("x", "b")], errors.InvalidTextRepresentation, '"x"', id="bad-text"
        ),
    ],
)
@pytest.mark.parametrize("pipelined", [True, False], ids=["pipelined", "one-at-a-time"])
def test_outcome_matches_one_statement_at_a_time(
    with_aconn, rows, error, failing, pipelined
) -> None:
    async def body(conn):
        cur = await make_table(conn)
        # An iterator is sent one statement at a time.
        given = rows if pipelined else iter(rows)
        if error is None:
            await cur.executemany(INSERT, given)
            assert cur.rowcount == len(rows)
            await cur.execute("SELECT id, label, pg_typeof(id)::text FROM t ORDER BY id")
            assert await cur.fetchall() == [(i, label, "integer") for i, label in rows]
        else:
            with pytest.raises(error) as info:
                await cur.executemany(INSERT, given)
            assert failing in info.value.pgerror
            assert conn.get_transaction_status() == TRANSACTION_STATUS_INERROR

    with_aconn(body)


def test_pipeline_used_inside_transactions_only(sent_sql) -> None:
    body = """
    import asyncio, datetime, tessera2.aio
    async def main(dsn):
        conn = await tessera2.aio.connect(dsn)
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE t (id int, at timestamptz)")
        at = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
        await cur.executemany("INSERT INTO t VALUES (%s, %s)", [(1, at), (2, at)])
        assert cur.rowcount == 2
        await conn.commit()
        conn.autocommit = True
        await cur.executemany("INSERT INTO t VALUES (%s, %s)", [(3, at), (4, at)])
        assert cur.rowcount == 2
        await cur.execute("SELECT count(*) FROM t")
        assert await cur.fetchone() == (4,)
        await conn.close()
    asyncio.run(main(conn.dsn))
    """
    sent = sent_sql(body, "async", "command", *PIPELINED)
    bound = [s for s in sent if s.startswith("INSERT INTO t VALUES ($1")]
    assert len(bound) >= 2  # the preparation and the rows bound to it
    # In autocommit mode each row commits on its own: one statement at a time.
    assert sent[-3:-1] == [
        "INSERT INTO t VALUES (3, '2024-01-01T00:00:00+00:00'::timestamptz)",
        "INSERT INTO t VALUES (4, '2024-01-01T00:00:00+00:00'::timestamptz)",
    ]


SLOW = "SELECT pg_sleep(%s)"


def test_loop_runs_while_the_pipeline_waits(with_aconn) -> None:
    async def body(conn):
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.ensure_future(ticker())
        cur = conn.cursor()
        await cur.executemany(SLOW, [(0.15,), (0.15,)])
        task.cancel()
        assert ticks >= 10
        assert cur.rowcount == 2

    with_aconn(body)


def test_cancelled_pipeline_reaches_the_server(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        start = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(cur.executemany(SLOW, [(0.01,), (30,), (0.01,)]), 0.3)
        assert time.monotonic() - start < 10
        # Rolled back and usable again.
        assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        await cur.execute("SELECT 1")
        assert await cur.fetchone() == (1,)

    with_aconn(body)


def test_close_during_pipeline(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        work = asyncio.ensure_future(cur.executemany(SLOW, [(0.01,), (30,)]))
        await asyncio.sleep(0.2)
        start = time.monotonic()
        await conn.close()
        with pytest.raises(tessera2.InterfaceError):
            await work
        assert time.monotonic() - start < 5
        assert conn.closed

    with_aconn(body)


@pytest.mark.parametrize("how", ["cancel", "close"])
def test_pipeline_stopped_from_another_task(dsn, how: str) -> None:
    # While a worker thread runs the pipeline it holds the core's lock: the cancel
    # request of conn.cancel() and of close() must reach the server without that lock.
    async def body(conn):
        cur = conn.cursor()
        pid = conn.get_backend_pid()
        start = time.monotonic()
        task = asyncio.create_task(cur.executemany(SLOW, [(0.01,), (30,), (0.01,)]))
        await asyncio.sleep(0.3)
        if how == "cancel":
            await conn.cancel()
            with pytest.raises(errors.QueryCanceled):
                await task
        else:
            await conn.close()
            with pytest.raises(tessera2.Error):
                await task
        assert time.monotonic() - start < 10
        monitor = await tessera2.aio.connect(dsn)
        try:
            mcur = monitor.cursor()
            await mcur.execute(
                "SELECT count(*) FROM pg_stat_activity WHERE pid = %s AND state = 'active'",
                (pid,),
            )
            assert await mcur.fetchone() == (0,)
        finally:
            await monitor.close()

    with_connection(dsn, body)
