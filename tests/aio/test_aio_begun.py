"""tessera2.aio: a transaction's BEGIN sent ahead of its first statement in one round trip,
with the outcome of sending the two one after the other."""

from __future__ import annotations

import textwrap
from typing import Any

import pytest
from support.aiorun import run
from support.traced import statements_sent

import tessera2
import tessera2.aio
from tessera2.extensions import (
    TRANSACTION_STATUS_IDLE,
    TRANSACTION_STATUS_INERROR,
    TRANSACTION_STATUS_INTRANS,
)
from tessera2.extras import Json

# (statement, values): outcomes compared with the blocking connection's, where the BEGIN
# always goes on its own.
STATEMENTS = [
    pytest.param("SELECT %s AS n, %s::text AS t", (1, "a;b"), id="rows"),
    pytest.param("SELECT * FROM generate_series(1, %(n)s) g", {"n": 3}, id="named-values"),
    pytest.param("INSERT INTO begun VALUES (%s), (%s)", (1, 2), id="command"),
    pytest.param(
        "WITH w AS (DELETE FROM begun RETURNING x) SELECT count(*) FROM w", None, id="cte"
    ),
    # Errors with a position: the context lines of the message point into the statement.
    pytest.param("SELECT nosuch FROM begun", None, id="undefined-column"),
    pytest.param("SELECT 1 FROM WHERE", None, id="syntax-error"),
    pytest.param("SELECT 1 / %s", (0,), id="division-by-zero"),
    pytest.param("SELECT %s::int", ("x",), id="bad-value"),
]


def outcome_of(cur: Any, error: BaseException | None, rows: Any, status: int) -> Any:
    if error is not None:
        diag = error.diag
        return (type(error), error.pgcode, error.pgerror, diag.statement_position, status)
    names = [c.name for c in cur.description] if cur.description else None
    return (rows, names, cur.rowcount, cur.statusmessage, status)


def blocking_outcome(dsn: str, query: str, values: Any) -> Any:
    conn = tessera2.connect(dsn)
    try:
        cur = conn.cursor()
        error = rows = None
        try:
            cur.execute(query, values)
            rows = cur.fetchall() if cur.description else None
        except tessera2.Error as e:
            error = e
        return outcome_of(cur, error, rows, conn.get_transaction_status())
    finally:
        conn.close()


async def asyncio_outcome(dsn: str, query: str, values: Any) -> Any:
    conn = await tessera2.aio.connect(dsn)
    try:
        cur = conn.cursor()
        error = rows = None
        try:
            await cur.execute(query, values)
            rows = await cur.fetchall() if cur.description else None
        except tessera2.Error as e:
            error = e
        result = outcome_of(cur, error, rows, conn.get_transaction_status())
        if error is not None:
            # The transaction the BEGIN opened is the one the error aborted.
            with pytest.raises(tessera2.errors.InFailedSqlTransaction):
                await cur.execute("SELECT 1")
        return result
    finally:
        await conn.close()


@pytest.fixture
def begun_table(admin) -> Any:
    admin.run("DROP TABLE IF EXISTS begun; CREATE TABLE begun (x int)")
    yield
    admin.run("DROP TABLE IF EXISTS begun")


@pytest.mark.parametrize(("query", "values"), STATEMENTS)
def test_first_statement_outcome_as_with_begin_alone(dsn, begun_table, query, values) -> None:
    expected = blocking_outcome(dsn, query, values)
    assert run(asyncio_outcome(dsn, query, values)) == expected
    assert expected[-1] in (TRANSACTION_STATUS_INTRANS, TRANSACTION_STATUS_INERROR)


@pytest.mark.parametrize(
    ("query", "values", "begun"),
    [
        pytest.param("SELECT %s, %s", (1, "x"), True, id="plain-values"),
        pytest.param("SELECT 1; SELECT 2", None, False, id="two-statements"),
        pytest.param("SELECT %s", (Json({"a": 1}),), False, id="adapter-object"),
        pytest.param("SELECT count(*) FROM pg_cursors", None, False, id="cursor-list"),
        pytest.param("VALUES (1)", None, True, id="values"),
        pytest.param("SHOW work_mem", None, False, id="other-command"),
    ],
)
def test_which_first_statements_carry_the_begin(run_python, dsn, query, values, begun) -> None:
    body = f"""
    import asyncio, tessera2.aio
    from tessera2.extras import Json
    async def main():
        conn = await tessera2.aio.connect({dsn!r})
        cur = conn.cursor()
        await cur.execute({query!r}, {values!r})
        await conn.rollback()
        conn.autocommit = True
        await cur.execute("SELECT 3")
        await conn.close()
    asyncio.run(main())
    """
    result = run_python(textwrap.dedent(body), TESSERA_DEBUG="")
    assert result.returncode == 0, result.stderr
    ahead = statements_sent(result.stderr, "async/begin")
    sent = statements_sent(result.stderr, "async", "async/begin", "command")
    # The BEGIN first, ahead of the statement or as a command of its own.
    assert sent[0] == "BEGIN" and sent[1] != "BEGIN"
    assert ahead == (["BEGIN"] if begun else [])
    # ROLLBACK, then the statement of autocommit mode on its own.
    assert sent[2:] == ["ROLLBACK", "SELECT 3"]


def test_autocommit_and_open_transactions_send_no_begin(dsn) -> None:
    async def main() -> None:
        conn = await tessera2.aio.connect(dsn)
        try:
            cur = conn.cursor()
            await cur.execute("SELECT 1")
            assert conn.get_transaction_status() == TRANSACTION_STATUS_INTRANS
            await cur.execute("SELECT txid_current()")
            first = await cur.fetchone()
            await cur.execute("SELECT txid_current()")
            assert await cur.fetchone() == first  # the same transaction
            await conn.commit()
            conn.autocommit = True
            await cur.execute("SELECT 2")
            assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        finally:
            await conn.close()

    run(main())
