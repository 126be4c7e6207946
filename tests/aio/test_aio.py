"""tessera2.aio: connecting, statements, transactions, cursors and COPY on the event loop."""

from __future__ import annotations

import asyncio
import io
import socket
from collections.abc import Callable
from typing import Any

import pytest
from support.aiorun import Body, run, with_connection

import tessera2
import tessera2.aio
from tessera2 import errors
from tessera2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_INTRANS


@pytest.fixture
def with_aconn(dsn: str) -> Callable[[Body], Any]:
    """Runs ``body(conn)`` in a fresh event loop with a fresh asynchronous connection."""
    return lambda body: with_connection(dsn, body)


# -- connecting -------------------------------------------------------------------------


def test_connect_and_query(with_aconn) -> None:
    async def body(conn):
        assert conn.closed == 0 and conn.autocommit is False
        assert conn.info.backend_pid == conn.get_backend_pid() > 0
        cur = conn.cursor()
        await cur.execute("SELECT %s + %s, %s::text", (1, 2, "x"))
        assert await cur.fetchone() == (3, "x")
        assert cur.rowcount == 1 and cur.statusmessage == "SELECT 1"
        assert [c.name for c in cur.description] == ["?column?", "text"]
        assert cur.mogrify("SELECT %s", ("a'b",)) == b"SELECT 'a''b'"

    with_aconn(body)


def test_connect_in_autocommit_mode(dsn) -> None:
    async def main() -> None:
        conn = await tessera2.aio.connect(dsn, autocommit=True)
        try:
            assert conn.autocommit is True
            await conn.cursor().execute("SELECT 1")
            assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        finally:
            await conn.close()

    run(main())


def test_connect_failure_is_operational_error(dsn) -> None:
    with pytest.raises(tessera2.OperationalError, match="no_such_database"):
        run(tessera2.aio.connect(dsn, dbname="no_such_database"))


def test_connect_timeout_is_honoured() -> None:
    # A listener that accepts nothing: the connection attempt never hears an answer.
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(0)
        port = server.getsockname()[1]

        async def main() -> None:
            other = asyncio.create_task(asyncio.sleep(0.01))
            with pytest.raises(tessera2.OperationalError, match="^timeout expired$"):
                await tessera2.aio.connect(
                    host="127.0.0.1", port=port, dbname="x", connect_timeout=2, sslmode="disable"
                )
            # The loop went on meanwhile.
            assert other.done()

        run(main())


def test_connect_refuses_a_bad_timeout(dsn) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="connect_timeout"):
        run(tessera2.aio.connect(dsn, connect_timeout="soon"))


# -- transactions -------------------------------------------------------------------------


def test_implicit_begin_commit_and_rollback(with_aconn, dsn) -> None:
    async def body(conn):
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE t (x int)")
        assert conn.get_transaction_status() == TRANSACTION_STATUS_INTRANS
        await conn.commit()
        assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        await cur.execute("INSERT INTO t VALUES (1)")
        await conn.rollback()
        await cur.execute("INSERT INTO t VALUES (2)")
        await conn.commit()
        await cur.execute("SELECT x FROM t")
        assert await cur.fetchall() == [(2,)]
        # commit/rollback with no transaction send nothing and succeed.
        await conn.rollback()
        await conn.rollback()

    with_aconn(body)


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        ({}, ("read committed", "off", "off")),
        ({"isolation_level": "SERIALIZABLE"}, ("serializable", "off", "off")),
        ({"isolation_level": 2, "readonly": True}, ("repeatable read", "on", "off")),
        (
            {"isolation_level": "serializable", "readonly": True, "deferrable": True},
            ("serializable", "on", "on"),
        ),
    ],
)
@pytest.mark.parametrize("autocommit", [False, True])
def test_session_characteristics(with_aconn, settings, expected, autocommit) -> None:
    query = (
        "SELECT current_setting('transaction_isolation'),"
        " current_setting('transaction_read_only'), current_setting('transaction_deferrable')"
    )

    async def body(conn):
        await conn.set_session(autocommit=autocommit, **settings)
        cur = conn.cursor()
        await cur.execute(query)
        assert await cur.fetchone() == expected
        assert conn.get_transaction_status() == (
            TRANSACTION_STATUS_IDLE if autocommit else TRANSACTION_STATUS_INTRANS
        )
        await conn.rollback()
        # Back to the defaults: nothing of the above is left in the session.
        await conn.set_session("default", "default", "default", autocommit=not autocommit)
        await cur.execute(query)
        assert await cur.fetchone() == ("read committed", "off", "off")

    with_aconn(body)


def test_session_attributes_and_their_checks(with_aconn) -> None:
    async def body(conn):
        conn.isolation_level = "repeatable read"
        conn.readonly = True
        conn.deferrable = False
        assert (conn.isolation_level, conn.readonly, conn.deferrable) == (2, True, False)
        cur = conn.cursor()
        await cur.execute("SELECT current_setting('transaction_isolation')")
        assert await cur.fetchone() == ("repeatable read",)
        for name, value in [("autocommit", True), ("isolation_level", 1), ("readonly", None)]:
            with pytest.raises(
                tessera2.ProgrammingError, match="^set_session cannot be used inside a transaction$"
            ):
                setattr(conn, name, value)
        await conn.rollback()
        with pytest.raises(ValueError, match="isolation_level must be between 1 and 4"):
            conn.isolation_level = 7
        with pytest.raises(ValueError, match="bad value for isolation_level: 'sometimes'"):
            conn.isolation_level = "sometimes"
        with pytest.raises(ValueError, match="the only string accepted is 'default'"):
            conn.readonly = "yes"
        conn.autocommit = True
        await cur.execute("SELECT current_setting('transaction_isolation')")
        assert await cur.fetchone() == ("repeatable read",)
        assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE

    with_aconn(body)


@pytest.mark.parametrize("autocommit", [False, True])
def test_async_with_commits_or_rolls_back(with_aconn, autocommit) -> None:
    async def body(conn):
        conn.autocommit = autocommit
        async with conn.cursor() as cur:
            await cur.execute("CREATE TEMP TABLE t (x int) ON COMMIT PRESERVE ROWS")
        await conn.commit()
        async with conn:
            await conn.cursor().execute("INSERT INTO t VALUES (1)")
        with pytest.raises(ZeroDivisionError):
            async with conn:
                await conn.cursor().execute("INSERT INTO t VALUES (2)")
                1 / 0  # noqa: B018
        cur = conn.cursor()
        await cur.execute("SELECT array_agg(x) FROM t")
        assert await cur.fetchone() == ([1],)
        assert cur.closed is False
        await cur.close()
        assert cur.closed is True
        with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
            await cur.execute("SELECT 1")

    with_aconn(body)


def test_statement_errors_keep_their_classes(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        with pytest.raises(errors.UndefinedTable) as info:
            await cur.execute("SELECT * FROM no_such_table")
        assert info.value.pgcode == "42P01" and info.value.cursor is cur.raw
        with pytest.raises(errors.InFailedSqlTransaction):
            await cur.execute("SELECT 1")
        await conn.rollback()
        await cur.execute("SELECT 1")
        assert await cur.fetchone() == (1,)

    with_aconn(body)


# -- cursors -----------------------------------------------------------------------------


def test_fetch_methods_iteration_and_scroll(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        await cur.execute("SELECT generate_series(1, 10)")
        assert await cur.fetchone() == (1,)
        assert await cur.fetchmany(2) == [(2,), (3,)]
        cur.arraysize = 3
        assert await cur.fetchmany() == [(4,), (5,), (6,)]
        await cur.scroll(-2)
        assert cur.rownumber == 4
        assert [row async for row in cur] == [(5,), (6,), (7,), (8,), (9,), (10,)]
        await cur.scroll(0, "absolute")
        assert await cur.fetchall() == [(i,) for i in range(1, 11)]
        with pytest.raises(tessera2.ProgrammingError):
            await cur.scroll(1, "sideways")

    with_aconn(body)


def test_executemany_and_callproc(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE t (x int)")
        await cur.executemany("INSERT INTO t VALUES (%s)", [(i,) for i in range(5)])
        assert cur.rowcount == 5
        await cur.execute(
            "CREATE FUNCTION pg_temp.twice(a int, b int) RETURNS int AS 'SELECT (a + b) * 2' "
            "LANGUAGE sql"
        )
        assert await cur.callproc("pg_temp.twice", (1, 2)) == (1, 2)
        assert await cur.fetchone() == (6,)
        assert await cur.callproc("pg_temp.twice", {"a": 3, "b": 4}) == {"a": 3, "b": 4}
        assert await cur.fetchone() == (14,)

    with_aconn(body)


@pytest.mark.parametrize("scrollable", [None, True])
def test_named_cursor_fetches_in_itersize_batches(with_aconn, scrollable) -> None:
    async def body(conn):
        async with conn.cursor("big", scrollable=scrollable) as cur:
            cur.itersize = 7
            await cur.execute("SELECT generate_series(1, %s)", (30,))
            assert await cur.fetchone() == (1,)
            assert await cur.fetchmany(3) == [(2,), (3,), (4,)]
            seen = []
            async for row in cur:
                seen.append(row[0])
                if row[0] == 10:
                    break
            # One FETCH of itersize rows; the rest of it is read ahead, yet not counted.
            assert cur.raw.query == b'FETCH FORWARD 7 FROM "big"'
            assert cur.rownumber == 10
            await cur.scroll(1)  # skips 11
            assert await cur.fetchone() == (12,)
            assert [row async for row in cur] == [(i,) for i in range(13, 31)]
            assert cur.description[0].name == "generate_series"
            if scrollable:
                await cur.scroll(0, "absolute")
                assert await cur.fetchone() == (1,)
            with pytest.raises(
                tessera2.ProgrammingError,
                match="can't call .execute.. on named cursors more than once",
            ):
                await cur.execute("SELECT 1")
        await conn.commit()
        check = conn.cursor()
        await check.execute("SELECT count(*) FROM pg_cursors")
        assert await check.fetchone() == (0,)

    with_aconn(body)


def test_named_cursor_rules(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor("c1")
        await cur.execute("SELECT 1")
        await conn.commit()
        with pytest.raises(tessera2.ProgrammingError, match="^named cursor isn't valid anymore$"):
            await cur.fetchone()
        await cur.close()  # nothing left on the server to close; no error
        held = conn.cursor("c2", withhold=True)
        await held.execute("SELECT generate_series(1, 3)")
        await conn.commit()
        assert await held.fetchall() == [(1,), (2,), (3,)]
        await held.close()
        conn.autocommit = True
        with pytest.raises(
            tessera2.ProgrammingError, match="^can't use a named cursor outside of transactions$"
        ):
            await conn.cursor("c3").execute("SELECT 1")

    with_aconn(body)


# -- COPY --------------------------------------------------------------------------------


class AsyncFile:
    """An asynchronous file-like object over an in-memory buffer."""

    def __init__(self, data: bytes = b"") -> None:
        self.buffer = io.BytesIO(data)

    async def read(self, size: int = -1) -> bytes:
        await asyncio.sleep(0)
        return self.buffer.read(size)

    async def write(self, data: bytes) -> int:
        await asyncio.sleep(0)
        return self.buffer.write(data)


@pytest.mark.parametrize("kind", ["bytes", "text", "async"])
def test_copy_expert_in_and_out(with_aconn, kind) -> None:
    rows = "".join(f"{i}\tname {i}\n" for i in range(20000))

    def source():
        return {"bytes": io.BytesIO(rows.encode()), "text": io.StringIO(rows)}.get(
            kind, AsyncFile(rows.encode())
        )

    def sink():
        return {"bytes": io.BytesIO(), "text": io.StringIO()}.get(kind, AsyncFile())

    async def body(conn):
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE t (id int, name text)")
        await cur.copy_expert("COPY t FROM STDIN", source(), size=1000)
        assert cur.rowcount == 20000
        out = sink()
        await cur.copy_expert("COPY t TO STDOUT", out)
        assert cur.rowcount == 20000
        data = out.buffer.getvalue() if kind == "async" else out.getvalue()
        assert (data.decode() if isinstance(data, bytes) else data) == rows
        # The connection goes on as usual, in the same transaction.
        await cur.execute("SELECT count(*) FROM t")
        assert await cur.fetchone() == (20000,)

    with_aconn(body)


def test_copy_errors_leave_the_connection_usable(with_aconn) -> None:
    class BadReader:
        calls = 0

        def read(self, size):
            self.calls += 1
            if self.calls > 1:
                raise ValueError("disk on fire")
            return b"1\n"

    class BadWriter:
        def write(self, data):
            raise OSError("disk full")

    async def body(conn):
        conn.autocommit = True
        cur = conn.cursor()
        await cur.execute("CREATE TEMP TABLE t (id int)")
        with pytest.raises(
            errors.QueryCanceled, match=r"error in \.read\(\) call: ValueError disk on fire"
        ):
            await cur.copy_expert("COPY t FROM STDIN", BadReader())
        with pytest.raises(errors.InvalidTextRepresentation):
            await cur.copy_expert("COPY t FROM STDIN", io.BytesIO(b"x\n"))
        with pytest.raises(OSError, match="disk full"):
            await cur.copy_expert("COPY (SELECT generate_series(1, 100000)) TO STDOUT", BadWriter())
        with pytest.raises(TypeError, match="file must be a readable file-like object"):
            await cur.copy_expert("COPY t TO STDOUT", object())
        # Not a COPY at all: handled as execute() handles it.
        await cur.copy_expert("SELECT 42", io.BytesIO())
        assert await cur.fetchone() == (42,)
        await cur.execute("SELECT count(*) FROM t")
        assert await cur.fetchone() == (0,)

    with_aconn(body)


def test_two_copies_in_one_statement(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        out = io.BytesIO()
        await cur.copy_expert("COPY (SELECT 1) TO STDOUT; COPY (SELECT 2) TO STDOUT", out)
        assert out.getvalue() == b"1\n2\n"
        await cur.execute("SELECT 3")
        assert await cur.fetchone() == (3,)

    with_aconn(body)


def test_notices_arrive(with_aconn) -> None:
    async def body(conn):
        cur = conn.cursor()
        await cur.execute("DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$")
        assert any("hello from the server" in n for n in conn.notices)

    with_aconn(body)
