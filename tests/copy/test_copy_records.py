"""extras.copy_records(): records into a table by binary COPY (text where it must be)."""

from __future__ import annotations

import asyncio
import datetime
import decimal
from typing import Any

import pytest

import tessera2
from tessera2 import errors, extras, sql

UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))

# Per column type: values that type takes, as executemany() would send them.
TYPES: dict[str, list[Any]] = {
    "int2": [0, -32768, 32767],
    "int4": [1, -(2**31), 2**31 - 1],
    "int8": [2**40, -(2**63), 2**63 - 1],
    "float4": [1.5, -0.25, 3],
    "float8": [1.0 / 3, float("inf"), float("nan"), 2, decimal.Decimal("0.5")],
    "numeric": [
        decimal.Decimal("12345.678"),
        decimal.Decimal("-0.0012"),
        decimal.Decimal("1E+2"),
        decimal.Decimal("-0"),
        decimal.Decimal("NaN"),
        decimal.Decimal("0.000"),
        decimal.Decimal("99999999999999999999.1"),
        7,
        -(10**30),
        0.1,
    ],
    "text": ["", "it's", "tab\tnew\nline\\", "ünï ☃"],
    "varchar(10)": ["short"],
    "char(3)": ["ab"],
    "name": ["a_name"],
    "bool": [True, False],
    "bytea": [b"", b"\x00\xff\\", bytearray(b"ab"), memoryview(b"cd")],
    "date": [datetime.date(2024, 2, 29), datetime.date(1, 1, 1), datetime.date(9999, 12, 31)],
    "time": [datetime.time(0, 0), datetime.time(23, 59, 59, 999999)],
    "timestamp": [datetime.datetime(2020, 1, 2, 3, 4, 5, 6), datetime.datetime(1, 1, 1)],
    "timestamptz": [
        datetime.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=UTC),
        datetime.datetime(1999, 12, 31, 23, 0, tzinfo=PLUS2),
    ],
    "interval": [
        datetime.timedelta(0),
        datetime.timedelta(days=-3, seconds=5, microseconds=7),
        datetime.timedelta(days=999999999),
    ],
    "json": ['{"a": [1, null]}'],
    "jsonb": ['{"b": true}', "[]"],
    # No binary encoding here: the COPY goes as text.
    "uuid": ["00000000-0000-0000-0000-000000000002"],
    "inet": ["10.0.0.1/8"],
    "int4[]": [[1, None, 3], [], [[1, 2], [3, 4]]],
    "text[]": [["a", None, 'q"u\\o,te', "NULL", ""]],
}


def stored(cur, table: str) -> list[tuple[Any, ...]]:
    cur.execute(sql.SQL("SELECT v::text FROM {} ORDER BY k").format(sql.Identifier(table)))
    return cur.fetchall()


@pytest.mark.parametrize("column_type", list(TYPES))
def test_every_type_stores_what_executemany_stores(conn, column_type: str) -> None:
    # The values (and NULL) through copy_records and through executemany's literals
    # end up the same on the server.
    values = [*TYPES[column_type], None]
    cur = conn.cursor()
    for table in ("by_copy", "by_insert"):
        cur.execute(f"CREATE TEMP TABLE {table} (k int, v {column_type})")
    records = list(enumerate(values))
    extras.copy_records(cur, "by_copy", records)
    assert cur.rowcount == len(values)
    cur.executemany("INSERT INTO by_insert (k, v) VALUES (%s, %s)", records)
    assert stored(cur, "by_copy") == stored(cur, "by_insert")


@pytest.fixture
def target(conn):
    cur = conn.cursor()
    cur.execute(
        "CREATE TABLE copy_target (i int PRIMARY KEY CHECK (i < 100000), t text, n numeric,"
        " ts timestamptz, extra text DEFAULT 'd')"
    )
    conn.commit()
    yield cur
    conn.rollback()
    cur.execute("DROP TABLE copy_target")
    conn.commit()


def count(conn) -> int:
    conn.rollback()
    cur = conn.cursor()
    cur.execute("SELECT count(*) FROM copy_target")
    return cur.fetchone()[0]


def records(n: int, bad_at: int | None = None, bad: Any = None) -> list[tuple[Any, ...]]:
    ts = datetime.datetime(2021, 1, 1, tzinfo=UTC)
    rows: list[tuple[Any, ...]] = [(i, f"r{i}", decimal.Decimal(i), ts) for i in range(n)]
    if bad_at is not None:
        rows[bad_at] = bad
    return rows


def test_columns_chosen_and_many_chunks(target) -> None:
    extras.copy_records(target, "copy_target", records(20000), columns=["i", "t", "n", "ts"])
    assert target.rowcount == 20000
    target.connection.commit()
    target.execute("SELECT count(*), sum(n), min(extra) FROM copy_target")
    assert target.fetchone() == (20000, decimal.Decimal(199990000), "d")


@pytest.mark.parametrize(
    ("bad", "error", "message"),
    [
        ((5, "x", "not a number", None), errors.DataError,
         "row 6, column 'n' (numeric): a number is needed"),
        ((5, "x", 1, datetime.datetime(2021, 1, 1)), errors.DataError,
         "row 6, column 'ts' (timestamptz): an aware datetime is needed"
         " (the session's time zone is not known here)"),
        ((2**40, "x", 1, None), errors.DataError,
         "row 6, column 'i' (int4): out of the column type's range"),
        ((5, "x", 1), errors.DataError, "row 6 has 3 values for 4 columns"),
        ((5, b"bytes", 1, None), errors.DataError, "row 6, column 't' (text): a str is needed"),
        # The server's own refusals, mid-stream: a check constraint, a duplicate key.
        ((500000, "x", 1, None), errors.CheckViolation, None),
        ((0, "x", 1, None), errors.UniqueViolation, None),
    ],
)  # fmt: skip
def test_a_bad_record_in_the_middle_stores_nothing(target, bad, error, message) -> None:
    with pytest.raises(error) as caught:
        extras.copy_records(target, "copy_target", records(30000, 5, bad), ["i", "t", "n", "ts"])
    if message is not None:
        assert str(caught.value) == message
    assert count(target.connection) == 0


def test_text_fallback_reports_bad_records_alike(conn) -> None:
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE u (k int, v uuid)")
    conn.commit()
    with pytest.raises(errors.DataError, match="^row 2 has 1 values for 2 columns$"):
        extras.copy_records(cur, "u", [(1, "00000000-0000-0000-0000-000000000001"), (2,)])
    conn.rollback()
    cur.execute("SELECT count(*) FROM u")
    assert cur.fetchone() == (0,)


def test_unknown_columns_and_tables(target) -> None:
    with pytest.raises(tessera2.ProgrammingError, match='column "nope" of relation'):
        extras.copy_records(target, "copy_target", [], columns=["i", "nope"])
    target.connection.rollback()
    with pytest.raises(errors.UndefinedTable):
        extras.copy_records(target, "no_such_table", [])


def test_qualified_names_and_no_records(target) -> None:
    extras.copy_records(target, sql.Identifier("public", "copy_target"), iter([]), ["i"])
    assert target.rowcount == 0


def test_awaited_form(dsn: str) -> None:
    import tessera2.aio
    from tessera2.aio import extras as aextras

    async def main() -> tuple[int, list[tuple[Any, ...]]]:
        aconn = await tessera2.aio.connect(dsn)
        try:
            cur = aconn.cursor()
            await cur.execute("CREATE TEMP TABLE a (i int, t text, n numeric)")
            await aextras.copy_records(cur, "a", [(1, "x", decimal.Decimal("1.5")), (2, None, 3)])
            rowcount = cur.rowcount
            with pytest.raises(errors.DataError, match="row 2, column 'i'"):
                await aextras.copy_records(cur, "a", [(1, "x", 1), ("2", "y", 2)])
            await aconn.rollback()
            await cur.execute("CREATE TEMP TABLE a (i int, t text, n numeric)")
            await aextras.copy_records(cur, "a", [(1, "x", decimal.Decimal("1.5")), (2, None, 3)])
            await cur.execute("SELECT * FROM a ORDER BY i")
            return rowcount, await cur.fetchall()
        finally:
            await aconn.close()

    rowcount, rows = asyncio.run(main())
    assert rowcount == 2
    assert rows == [(1, "x", decimal.Decimal("1.5")), (2, None, decimal.Decimal(3))]
