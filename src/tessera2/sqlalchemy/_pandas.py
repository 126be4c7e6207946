"""COPY for :meth:`pandas.DataFrame.to_sql`."""

from __future__ import annotations

import io
from collections.abc import Iterable
from typing import Any

from tessera2.sql import SQL, Identifier


def copy_insert(
    table: Any, conn: Any, keys: list[str], data_iter: Iterable[tuple[Any, ...]]
) -> int:
    """Send a frame's rows with ``COPY ... FROM STDIN`` (pass as ``to_sql(method=copy_insert)``).

    ``table`` is pandas' table object (its ``name`` and ``schema`` are used), ``conn``
    the SQLAlchemy connection, ``keys`` the column names and ``data_iter`` the rows.
    The rows go as CSV in which every value is quoted, so only a missing value (None,
    NaN, NaT) becomes NULL and an empty string stays an empty string. Returns the number
    of rows the server copied.
    """
    buffer = io.StringIO()
    for row in data_iter:
        buffer.write(",".join(_csv_field(value) for value in row))
        buffer.write("\n")
    buffer.seek(0)

    target = Identifier(table.schema, table.name) if table.schema else Identifier(table.name)
    columns = SQL(", ").join(Identifier(key) for key in keys)
    statement = SQL("COPY {} ({}) FROM STDIN WITH (FORMAT csv)").format(target, columns)

    dbapi_conn = conn.connection.dbapi_connection
    with dbapi_conn.cursor() as cur:
        cur.copy_expert(statement, buffer)
        return int(cur.rowcount)


def _csv_field(value: Any) -> str:
    """One CSV field: empty for a missing value, otherwise the quoted text form."""
    if value is None:
        return ""
    try:
        # NaN and NaT are not equal to themselves; pandas uses them for missing values.
        if value != value:
            return ""
    except (TypeError, ValueError):
        pass
    if isinstance(value, bool):
        text = "t" if value else "f"
    elif isinstance(value, bytes | bytearray | memoryview):
        text = "\\x" + bytes(value).hex()
    else:
        text = str(value)
    return '"' + text.replace('"', '""') + '"'
