"""copy_from(), copy_to() and cast() on an asyncio cursor: the blocking cursor's, awaited."""

from __future__ import annotations

import asyncio
import io
import re

import pytest
from support.aiorun import StuckFile, with_connection
from support.tables import scratch_table

import tessera2
from tessera2.extensions import TRANSACTION_STATUS_IDLE


@pytest.fixture
def table(conn):
    yield from scratch_table(conn, "acopy", 'a int, "b c" text, d text')


class AsyncFile:
    """A file whose read() and write() are coroutine functions, read in small pieces."""

    def __init__(self, data: bytes = b"") -> None:
        self.data = data
        self.written: list[bytes] = []

    async def read(self, size: int) -> bytes:
        await asyncio.sleep(0)
        chunk, self.data = self.data[:3], self.data[3:]
        return chunk

    async def write(self, data: bytes) -> None:
        await asyncio.sleep(0)
        self.written.append(data)


# Arguments of copy_from, with the rows they give and the data they read.
COPY_FROM = [
    pytest.param({}, b"1\tx\ty\n2\t\\N\tz\n", None, id="defaults"),
    pytest.param({"sep": "|", "null": "NULL"}, b"1|x|y\n2|NULL|z\n", None, id="sep-and-null"),
    pytest.param(
        {"columns": ["a", "b c"], "size": 2}, b"1\tx\n2\t\\N\n", ["a", "b c"], id="columns"
    ),
    pytest.param({"sep": "'", "null": "\\X"}, b"1'x'y\n2'\\X'z\n", None, id="quoted-markers"),
]


@pytest.mark.parametrize(("kwargs", "data", "columns"), COPY_FROM)
@pytest.mark.parametrize("kind", ["bytes", "text", "async"])
def test_copy_from_as_the_blocking_cursor(dsn, conn, table, kwargs, data, columns, kind) -> None:
    # The blocking cursor's statement and rows, for the same arguments.
    bcur = conn.cursor()
    bcur.copy_from(io.BytesIO(data), table, **kwargs)
    expected_query, expected_count = bcur.query, bcur.rowcount
    bcur.execute(f'SELECT a, "b c", d FROM {table} ORDER BY a')
    expected = bcur.fetchall()
    conn.rollback()
    assert expected_count == 2 and len(expected) == 2

    def make_file():
        if kind == "bytes":
            return io.BytesIO(data)
        if kind == "text":
            return io.StringIO(data.decode())
        return AsyncFile(data)

    async def body(aconn):
        cur = aconn.cursor()
        await cur.copy_from(make_file(), table, **kwargs)
        assert cur.query == expected_query
        assert cur.rowcount == expected_count
        await cur.execute(f'SELECT a, "b c", d FROM {table} ORDER BY a')
        rows = await cur.fetchall()
        await aconn.rollback()
        return rows

    assert with_connection(dsn, body) == expected


COPY_TO = [
    pytest.param({}, id="defaults"),
    pytest.param({"sep": ";", "null": "<null>"}, id="sep-and-null"),
    pytest.param({"columns": ("d", "a")}, id="columns"),
]


@pytest.mark.parametrize("kwargs", COPY_TO)
@pytest.mark.parametrize("kind", ["bytes", "text", "async"])
def test_copy_to_as_the_blocking_cursor(dsn, conn, table, kwargs, kind) -> None:
    bcur = conn.cursor()
    bcur.execute(f"INSERT INTO {table} VALUES (1, 'x', NULL), (2, NULL, 'é')")
    conn.commit()
    out = io.BytesIO()
    bcur.copy_to(out, table, **kwargs)
    expected_query, expected_count = bcur.query, bcur.rowcount
    conn.rollback()

    async def body(aconn):
        cur = aconn.cursor()
        if kind == "bytes":
            file = io.BytesIO()
        elif kind == "text":
            file = io.StringIO()
        else:
            file = AsyncFile()
        await cur.copy_to(file, table, **kwargs)
        assert cur.query == expected_query
        assert cur.rowcount == expected_count
        if kind == "async":
            return b"".join(file.written)
        value = file.getvalue()
        return value.encode() if isinstance(value, str) else value

    assert with_connection(dsn, body) == out.getvalue()


@pytest.mark.parametrize(
    ("method", "args", "kwargs"),
    [
        pytest.param("copy_from", (object(), "T"), {}, id="from-no-read"),
        pytest.param("copy_to", (object(), "T"), {}, id="to-no-write"),
        pytest.param("copy_from", (io.BytesIO(), "T"), {"size": 0}, id="size-0"),
        pytest.param("copy_from", (io.BytesIO(), "T"), {"columns": []}, id="no-columns"),
        pytest.param("copy_to", (io.BytesIO(), "T"), {"columns": iter(())}, id="to-no-columns"),
        pytest.param("copy_from", (io.BytesIO(), "t\x00x"), {}, id="nul-in-table"),
        pytest.param("copy_to", (io.BytesIO(), "T"), {"columns": ["a\x00"]}, id="nul-in-column"),
        pytest.param("copy_from", (io.BytesIO(), "T"), {"sep": "\x00"}, id="nul-in-sep"),
        pytest.param("copy_from", (io.BytesIO(), "T"), {"columns": [1]}, id="column-not-text"),
        pytest.param("copy_from", (io.BytesIO(), b"T"), {}, id="table-bytes"),
    ],
)
def test_argument_errors_as_the_blocking_cursor(dsn, conn, method, args, kwargs) -> None:
    async def body(aconn):
        cur = aconn.cursor()
        try:
            await getattr(cur, method)(*args, **kwargs)
        except Exception as exc:
            return exc
        return None

    got = with_connection(dsn, body)
    with pytest.raises(Exception) as expected:
        getattr(conn.cursor(), method)(*args, **kwargs)
    assert type(got) is type(expected.value)
    if method == "copy_from" and args[1] == b"T":
        # The argument parser's words differ; the class and the subject are the same.
        assert "argument 2 must be str" in str(got)
    else:
        assert str(got) == str(expected.value)
    assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE


def test_server_errors_and_file_errors(dsn, table) -> None:
    class Failing:
        async def read(self, size):
            raise OSError("disk gone")

    async def body(aconn):
        cur = aconn.cursor()
        with pytest.raises(tessera2.errors.lookup("22P04"), match="missing data"):
            await cur.copy_from(io.BytesIO(b"1\tx\n"), table)  # a column short
        await aconn.rollback()
        with pytest.raises(tessera2.errors.lookup("42P01")):
            await cur.copy_to(io.BytesIO(), "no_such_table_here")
        await aconn.rollback()
        # The server's error names the file's failure, as for the blocking cursor.
        with pytest.raises(
            tessera2.extensions.QueryCanceledError,
            match=r"error in \.read\(\) call: OSError disk gone",
        ):
            await cur.copy_from(Failing(), table)
        await aconn.rollback()
        # Still usable after each failure.
        await cur.copy_from(io.BytesIO(b"5\tx\ty\n"), table)
        assert cur.rowcount == 1
        await aconn.rollback()
        named = aconn.cursor("named")
        for method, file in (("copy_from", io.BytesIO()), ("copy_to", io.BytesIO())):
            with pytest.raises(
                tessera2.ProgrammingError, match=f"^{method} cannot be used with a named cursor$"
            ):
                await getattr(named, method)(file, table)
        await cur.close()
        with pytest.raises(tessera2.InterfaceError, match="cursor already closed"):
            await cur.copy_to(io.BytesIO(), table)

    with_connection(dsn, body)


@pytest.mark.parametrize("direction", ["from", "to"])
def test_cancelled_mid_copy(dsn, conn, table, direction) -> None:
    cur = conn.cursor()
    cur.execute(f"INSERT INTO {table} SELECT g, 'x', 'y' FROM generate_series(1, 100000) g")
    conn.commit()

    async def body(aconn):
        acur = aconn.cursor()
        file = StuckFile(b"1\tx\ty\n")
        copy = acur.copy_from(file, table) if direction == "from" else acur.copy_to(file, table)
        task = asyncio.create_task(copy)
        await asyncio.wait_for(file.stuck.wait(), 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert aconn.closed == 0
        assert aconn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        await acur.execute(f"SELECT count(*) FROM {table}")
        return (await acur.fetchone())[0]

    assert with_connection(dsn, body) == 100000


def test_cast_uses_the_cursor_connection_and_module_typecasters(dsn, conn) -> None:
    bcur = conn.cursor()

    async def body(aconn):
        cur = aconn.cursor()
        shout = tessera2.extensions.new_type(
            (25,), "SHOUT", lambda s, c: None if s is None else s.upper()
        )
        assert cur.cast(23, "42") == 42
        assert cur.cast(1700, "1.5") == bcur.cast(1700, "1.5")
        assert cur.cast(25, None) is None
        tessera2.extensions.register_type(shout, cur.raw)
        assert cur.cast(25, "abc") == "ABC"
        assert aconn.cursor().cast(25, "abc") == "abc"  # another cursor: the default
        tessera2.extensions.register_type(shout, aconn.raw)
        assert aconn.cursor().cast(25, "abc") == "ABC"
        with pytest.raises(Exception) as expected:
            bcur.cast(23, "not a number")
        with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
            cur.cast(23, "not a number")

    with_connection(dsn, body)
