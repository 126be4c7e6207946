"""tessera2.aio.extras: rows by column name and batch execution on asynchronous cursors."""

from __future__ import annotations

import pytest
from support.aiorun import with_connection

from tessera2 import extras
from tessera2.aio import extras as aextras


@pytest.mark.parametrize("named", [None, "rows"])
@pytest.mark.parametrize(
    ("factory", "check"),
    [
        (aextras.dict_row, lambda r: r == {"id": 1, "?column?": "a"}),
        (aextras.namedtuple_row, lambda r: (r.id, r.column) == (1, "a") and r == (1, "a")),
        (
            aextras.dictrow_row,
            lambda r: isinstance(r, extras.DictRow) and r["id"] == r[0] == 1 and r[1] == "a",
        ),
    ],
)
def test_row_factories(dsn, factory, check, named) -> None:
    async def body(conn):
        cur = conn.cursor(named, row_factory=factory)
        await cur.execute("SELECT g AS id, 'a' FROM generate_series(1, 3) g")
        first = await cur.fetchone()
        assert check(first)
        rest = await cur.fetchmany(1) + await cur.fetchall()
        assert [r[0] if not isinstance(r, dict) else r["id"] for r in rest] == [2, 3]
        await cur.close()
        # A new result with other columns gets rows of its own shape.
        cur = conn.cursor(row_factory=factory)
        await cur.execute("SELECT 1 AS x")
        row = await cur.fetchone()
        assert (row["x"] if not hasattr(row, "x") else row.x) == 1
        assert [r async for r in cur] == []

    with_connection(dsn, body)


def test_execute_batch_and_values_send_what_the_blocking_helpers_send(dsn, conn) -> None:
    rows = [(i, f"v{i}") for i in range(250)]
    blocking = conn.cursor()
    blocking.execute("CREATE TEMP TABLE t (id int, v text)")
    extras.execute_values(blocking, "INSERT INTO t VALUES %s", rows, page_size=100)
    blocking_values = blocking.query
    extras.execute_batch(blocking, "INSERT INTO t VALUES (%s, %s)", rows, page_size=100)
    blocking_batch = blocking.query

    async def body(aconn):
        cur = aconn.cursor(row_factory=aextras.dict_row)
        await cur.execute("CREATE TEMP TABLE t (id int, v text)")
        returned = await aextras.execute_values(
            cur, "INSERT INTO t VALUES %s RETURNING id", rows, page_size=100, fetch=True
        )
        assert returned == [{"id": i} for i in range(250)]
        await aextras.execute_values(cur, "INSERT INTO t VALUES %s", rows, page_size=100)
        assert cur.query == blocking_values
        await aextras.execute_batch(cur, "INSERT INTO t VALUES (%s, %s)", rows, page_size=100)
        assert cur.query == blocking_batch
        await cur.execute("SELECT count(*) AS n FROM t")
        assert await cur.fetchone() == {"n": 750}
        with pytest.raises(ValueError, match="more than one '%s' placeholder"):
            await aextras.execute_values(cur, "INSERT INTO t VALUES %s, %s", rows)
        with pytest.raises(ValueError, match="page_size must be a positive integer"):
            await aextras.execute_batch(cur, "SELECT %s", [(1,)], page_size=0)

    with_connection(dsn, body)
