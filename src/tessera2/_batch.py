"""Running one statement for many parameter sets in few round trips.

:func:`execute_batch` sends pages of statements joined by ``;``;
:func:`execute_values` sends one statement per page whose ``VALUES`` list
holds a whole page of rows.  Both compose every literal with the cursor's
``mogrify()``, so values are quoted exactly as ``execute()`` would quote them.
"""

from __future__ import annotations

import contextlib
import itertools
from collections.abc import Iterable, Iterator
from typing import Any

from tessera2.sql import Composable

__all__ = ["execute_batch", "execute_values"]


def _pages(argslist: Iterable[Any], page_size: int) -> Iterator[list[Any]]:
    if isinstance(page_size, bool) or not isinstance(page_size, int) or page_size < 1:
        raise ValueError(f"page_size must be a positive integer, got {page_size!r}")
    items = iter(argslist)
    while page := list(itertools.islice(items, page_size)):
        yield page


def batch_statements(
    cur: Any, sql: Any, argslist: Iterable[Any], page_size: int
) -> Iterator[bytes]:
    """The command strings of :func:`execute_batch`, one per page, composed with ``cur.mogrify``.

    Shared with the asynchronous cursors (:mod:`tessera2.aio.extras`), whose
    ``mogrify()`` is the same.
    """
    for page in _pages(argslist, page_size):
        yield b";".join(cur.mogrify(sql, args) for args in page)


@contextlib.contextmanager
def text_results(cur: Any) -> Iterator[None]:
    """``cur.binary`` off for the block (and back as it was after it), so that command
    strings of several statements are accepted."""
    binary = getattr(cur, "binary", False)
    if not binary:
        yield
        return
    cur.binary = False
    try:
        yield
    finally:
        cur.binary = binary


def execute_batch(cur: Any, sql: Any, argslist: Iterable[Any], page_size: int = 100) -> None:
    """Execute ``sql`` once per parameter set of ``argslist``, ``page_size`` sets per round trip.

    Each page is sent as one command string: the statements, composed with
    ``cur.mogrify(sql, args)``, joined by ``;``.  ``sql`` is anything
    ``execute()`` accepts (``str``, ``bytes``, a :mod:`tessera2.sql` object).
    After the call ``cur.rowcount`` and any result describe the last
    statement of the last page only.  Nothing is sent for an empty
    ``argslist``.  The pages go with text results even on a cursor whose
    ``binary`` is set: binary results take one statement per command string.
    """
    with text_results(cur):
        for statement in batch_statements(cur, sql, argslist, page_size):
            cur.execute(statement)


def _split_values_query(query: bytes) -> tuple[bytes, bytes]:
    """Split ``query`` around its one bare ``%s``, with ``%%`` turned into ``%`` on both sides.

    The parts are sent as they are, without another formatting pass, which is
    why the doubled percent signs are undone here.  Any other use of ``%``
    (a second ``%s``, ``%(name)s``, a lone ``%``) is refused.
    """
    parts: list[bytearray] = [bytearray()]
    i = 0
    while i < len(query):
        char = query[i : i + 1]
        if char != b"%":
            parts[-1] += char
            i += 1
            continue
        following = query[i + 1 : i + 2]
        if following == b"%":
            parts[-1] += b"%"
        elif following == b"s":
            if len(parts) == 2:
                raise ValueError("the query contains more than one '%s' placeholder")
            parts.append(bytearray())
        elif following == b"(":
            raise ValueError("the query may hold only one '%s' placeholder, not named ones")
        else:
            raise ValueError(f"unsupported use of '%' in the query at byte {i}")
        i += 2
    if len(parts) != 2:
        raise ValueError("the query doesn't contain any '%s' placeholder")
    return bytes(parts[0]), bytes(parts[1])


def values_statements(
    cur: Any, sql: Any, argslist: Iterable[Any], template: Any, page_size: int
) -> Iterator[bytes]:
    """The statements of :func:`execute_values`, one per page, composed with ``cur.mogrify``.

    Shared with the asynchronous cursors (:mod:`tessera2.aio.extras`).
    """
    # mogrify() without parameters returns the query as bytes in the connection's
    # encoding, untouched otherwise. ``sql`` is read as a format string (``%%`` is a
    # ``%``), so a tessera2.sql object is composed in the form that doubles the ``%``
    # of its literals and identifiers.
    if isinstance(sql, Composable):
        sql = sql._as_format_string(cur)
    before, after = _split_values_query(cur.mogrify(sql))
    for page in _pages(argslist, page_size):
        if template is None:
            template = "(" + ", ".join(["%s"] * len(page[0])) + ")"
        values = b",".join(cur.mogrify(template, args) for args in page)
        yield before + values + after


def execute_values(
    cur: Any,
    sql: Any,
    argslist: Iterable[Any],
    template: Any = None,
    page_size: int = 100,
    fetch: bool = False,
) -> list[Any] | None:
    """Execute ``sql`` with its one ``%s`` replaced by a ``VALUES``-style list of rows.

    ``sql`` holds exactly one bare ``%s`` (``%%`` stands for a literal ``%``),
    for instance ``"INSERT INTO t (a, b) VALUES %s"``.  Every parameter set
    of ``argslist`` becomes one item of the list, composed with
    ``cur.mogrify(template, args)``; ``template`` defaults to
    ``"(%s, %s, ...)"`` with as many placeholders as the first parameter set
    has values, and may use ``%(name)s`` for mappings or add casts and
    constants (``"(%s, %s, 42)"``).  One statement is sent per page of
    ``page_size`` rows.

    With ``fetch=True`` the rows returned by every page (``RETURNING``) are
    collected and returned as one list; otherwise the result is ``None``.
    Nothing is sent for an empty ``argslist``.
    """
    collected: list[Any] = []
    for statement in values_statements(cur, sql, argslist, template, page_size):
        cur.execute(statement)
        if fetch:
            collected.extend(cur.fetchall())
    return collected if fetch else None
