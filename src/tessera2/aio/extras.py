"""Conveniences for asynchronous cursors: rows by column name, batch execution.

Row factories are given to ``conn.cursor(row_factory=...)``::

    cur = conn.cursor(row_factory=dict_row)
    await cur.execute("SELECT 1 AS id")
    await cur.fetchone()            # {'id': 1}

A row factory is called with the cursor once per result and returns the
function that turns each row tuple into the row handed out.  The factories
are those of :mod:`tessera2.extras`, the same objects: on a blocking
connection they are given as ``cursor_factory``, and make the rows of
:class:`~tessera2.extras.DictCursor` (``dictrow_row``),
:class:`~tessera2.extras.RealDictCursor` (``dict_row``, also named
``real_dict_row``) and :class:`~tessera2.extras.NamedTupleCursor`
(``namedtuple_row``).
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from tessera2._batch import batch_statements, text_results, values_statements
from tessera2._copy_records import copy_records_async
from tessera2._rows import DictRow, dict_row, dictrow_row, namedtuple_row, real_dict_row
from tessera2.aio.cursor import AsyncCursor

__all__ = [
    "DictRow",
    "dict_row",
    "real_dict_row",
    "dictrow_row",
    "namedtuple_row",
    "execute_batch",
    "execute_values",
    "copy_records",
]


async def execute_batch(
    cur: AsyncCursor, sql: Any, argslist: Iterable[Any], page_size: int = 100
) -> None:
    """Run ``sql`` once per parameter set, ``page_size`` statements per round trip.

    The asynchronous form of :func:`tessera2.extras.execute_batch`, sending the
    same command strings (with text results, whatever ``cur.binary``).
    """
    with text_results(cur):
        for statement in batch_statements(cur, sql, argslist, page_size):
            await cur.execute(statement)


async def execute_values(
    cur: AsyncCursor,
    sql: Any,
    argslist: Iterable[Any],
    template: Any = None,
    page_size: int = 100,
    fetch: bool = False,
) -> list[Any] | None:
    """Run ``sql`` with its one ``%s`` replaced by a ``VALUES`` list of a page of rows.

    The asynchronous form of :func:`tessera2.extras.execute_values`, sending the
    same statements; with ``fetch=True`` the rows every page returns are
    collected (converted by the cursor's row factory) and returned.
    """
    collected: list[Any] = []
    for statement in values_statements(cur, sql, argslist, template, page_size):
        await cur.execute(statement)
        if fetch:
            collected.extend(await cur.fetchall())
    return collected if fetch else None


async def copy_records(
    cur: AsyncCursor,
    table: Any,
    records: Iterable[Any],
    columns: Iterable[str] | None = None,
) -> None:
    """Insert ``records`` into ``table`` by COPY, binary where the column types allow.

    The asynchronous form of :func:`tessera2.extras.copy_records`, with the same
    encoding, errors and outcome.
    """
    await copy_records_async(cur, table, records, columns)
