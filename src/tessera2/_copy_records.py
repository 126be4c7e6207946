"""copy_records(): rows of Python values into a table by COPY, binary where it can be.

The target columns' types are read once; each record's values are encoded for their
column by the core (``_tessera._copy_binary_rows``) and streamed as binary COPY. When
a column's type has no binary encoding here, the whole COPY is text instead, each
value written as its text. A value its column cannot take, or a record of the wrong
length, raises ``DataError`` naming the row (from 1) and the column; the COPY is then
abandoned, so nothing of it is stored.
"""

from __future__ import annotations

import datetime
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from tessera2 import DataError, ProgrammingError, _tessera, sql

__all__ = ["copy_records"]

# Column types with a binary encoding, by OID, to the kind the core encodes.
BINARY_KINDS: dict[int, int] = {
    25: 0,  # text
    1043: 0,  # varchar
    1042: 0,  # bpchar
    19: 0,  # name
    114: 0,  # json
    21: 1,  # int2
    23: 2,  # int4
    20: 3,  # int8
    700: 4,  # float4
    701: 5,  # float8
    1700: 6,  # numeric
    16: 7,  # bool
    17: 8,  # bytea
    1082: 9,  # date
    1114: 10,  # timestamp
    1184: 11,  # timestamptz
    1083: 12,  # time
    1186: 13,  # interval
    3802: 14,  # jsonb
}

HEADER = b"PGCOPY\n\xff\r\n\x00" + bytes(8)  # signature, flags, no header extension
TRAILER = b"\xff\xff"
CHUNK = 256 * 1024

# The columns of a table in order, each with its type (a domain's base type).
COLUMNS_SQL = (
    "SELECT a.attname, CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END"
    " FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid"
    " WHERE a.attrelid = %s::regclass AND a.attnum > 0 AND NOT a.attisdropped"
    " ORDER BY a.attnum"
)


def table_sql(table: str | sql.Composable) -> sql.Composable:
    """The table as SQL: a str is one identifier."""
    return table if isinstance(table, sql.Composable) else sql.Identifier(table)


def plan(
    ident: sql.Composable, found: list[tuple[str, int]], columns: Iterable[str] | None, shown: str
) -> tuple[sql.Composable, tuple[str, ...], list[int]]:
    """The COPY statement, the column names and their types."""
    types = dict(found)
    names = tuple(types) if columns is None else tuple(columns)
    for name in names:
        if name not in types:
            raise ProgrammingError(f'column "{name}" of relation {shown} does not exist')
    oids = [types[name] for name in names]
    binary = all(oid in BINARY_KINDS for oid in oids)
    statement = sql.SQL("COPY {} ({}) FROM STDIN{}").format(
        ident,
        sql.SQL(", ").join(sql.Identifier(name) for name in names),
        sql.SQL(" (FORMAT binary)" if binary else ""),
    )
    return statement, names, oids


class BinaryRows:
    """A file for copy_expert() whose read() gives the binary COPY of the records."""

    def __init__(self, raw: Any, records: Iterable[Sequence[Any]], names: tuple[str, ...],
                 oids: list[int]) -> None:  # fmt: skip
        self.raw = raw
        self.records: Iterator[Sequence[Any]] = iter(records)
        self.names = names
        self.kinds = tuple(BINARY_KINDS[oid] for oid in oids)
        self.row = 1
        self.started = False
        self.ended = False
        self.error: BaseException | None = None

    def read(self, size: int = -1) -> bytes:
        if self.ended:
            return b""
        try:
            chunk, taken, ended = _tessera._copy_binary_rows(
                self.raw, self.records, self.kinds, self.names, self.row, CHUNK
            )
        except BaseException as exc:
            self.error = exc
            raise
        self.row += taken
        if not self.started:
            self.started = True
            chunk = HEADER + chunk
        if ended:
            self.ended = True
            chunk += TRAILER
        return chunk


def element_text(value: Any) -> str:
    """An array element as the array's text writes it: quoted, NULL for None."""
    if value is None:
        return "NULL"
    if isinstance(value, list):
        return "{" + ",".join(element_text(v) for v in value) + "}"
    text = plain_text(value)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def plain_text(value: Any) -> str:
    """A value's text, as its type's input reads it."""
    if value is True or value is False:
        return "t" if value else "f"
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "\\x" + bytes(value).hex()
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, datetime.timedelta):
        return f"{value.days} days {value.seconds}.{value.microseconds:06d} seconds"
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, list):
        return "{" + ",".join(element_text(v) for v in value) + "}"
    return str(value)


def text_value(value: Any) -> str:
    """A value as COPY's text format writes it."""
    if value is None:
        return "\\N"
    text = plain_text(value)
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


class TextRows:
    """A file for copy_expert() whose read() gives the text COPY of the records."""

    def __init__(self, records: Iterable[Sequence[Any]], names: tuple[str, ...]) -> None:
        self.records: Iterator[Sequence[Any]] = iter(records)
        self.names = names
        self.row = 1
        self.error: BaseException | None = None

    def read(self, size: int = -1) -> str:
        lines = []
        total = 0
        try:
            for record in self.records:
                if len(record) != len(self.names):
                    raise DataError(
                        f"row {self.row} has {len(record)} values for {len(self.names)} columns"
                    )
                line = "\t".join(text_value(v) for v in record) + "\n"
                lines.append(line)
                total += len(line)
                self.row += 1
                if total >= CHUNK:
                    break
        except BaseException as exc:
            self.error = exc
            raise
        return "".join(lines)


def copy_records(
    cur: Any,
    table: str | sql.Composable,
    records: Iterable[Sequence[Any]],
    columns: Iterable[str] | None = None,
) -> None:
    """Insert ``records`` (sequences of values, one per column) into ``table`` by COPY.

    ``table`` is a table name (one identifier) or a :mod:`tessera2.sql` object such as
    ``sql.Identifier("schema", "table")``; ``columns`` names the target columns, in the
    order of the records' values (all columns of the table by default). The columns'
    types are read once; values are sent in the binary format when every column's
    type has one here (numbers, text, bytea, bool, dates and times, json), else as text.
    A value its column cannot take raises :class:`~tessera2.DataError` naming the row
    and the column, and nothing is stored. ``cur.rowcount`` is the number of rows.
    """
    ident = table_sql(table)
    shown = ident.as_string(cur)
    probe = cur.connection.cursor()
    probe.execute(COLUMNS_SQL, (shown,))
    found = probe.fetchall()
    probe.close()
    statement, names, oids = plan(ident, found, columns, shown)
    source: BinaryRows | TextRows
    if all(oid in BINARY_KINDS for oid in oids):
        source = BinaryRows(cur, records, names, oids)
    else:
        source = TextRows(records, names)
    try:
        cur.copy_expert(statement, source, size=CHUNK)
    except Exception:
        # The server's error for an abandoned COPY carries the file's failure: the
        # failure itself is what the caller wants.
        if source.error is not None:
            raise source.error from None
        raise


async def copy_records_async(
    cur: Any,
    table: str | sql.Composable,
    records: Iterable[Sequence[Any]],
    columns: Iterable[str] | None = None,
) -> None:
    """copy_records() for a :class:`tessera2.aio.AsyncCursor`, awaited."""
    ident = table_sql(table)
    shown = ident.as_string(cur._raw)
    probe = cur.connection.cursor()
    await probe.execute(COLUMNS_SQL, (shown,))
    found = await probe.fetchall()
    await probe.close()
    statement, names, oids = plan(ident, found, columns, shown)
    source: BinaryRows | TextRows
    if all(oid in BINARY_KINDS for oid in oids):
        source = BinaryRows(cur._raw, records, names, oids)
    else:
        source = TextRows(records, names)
    try:
        await cur.copy_expert(statement, source, size=CHUNK)
    except Exception:
        if source.error is not None:
            raise source.error from None
        raise
