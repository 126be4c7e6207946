"""The asynchronous cursor: statements awaited, rows converted by the core, named cursors by FETCH."""

from __future__ import annotations

import functools
import operator
from collections import deque
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

from tessera2 import _tessera
from tessera2._tessera import InterfaceError, ProgrammingError
from tessera2.aio import _copy
from tessera2.extensions import TRANSACTION_STATUS_INTRANS, quote_ident

if TYPE_CHECKING:
    from tessera2.aio.connection import AsyncConnection

__all__ = ["AsyncCursor"]

RowFactory = Callable[[Any], Callable[[tuple[Any, ...]], Any]]

_NO_RESULT = object()


def _sent() -> None:
    """What ``_run`` sends for an exchange already sent."""


class AsyncCursor:
    """A cursor of an :class:`~tessera2.aio.AsyncConnection`.

    The methods that talk to the server are coroutines; ``description``,
    ``rowcount``, ``statusmessage``, ``query`` and ``mogrify()`` are what
    they are on a blocking cursor.  A client-side cursor holds the whole
    result once ``execute()`` returns; a named cursor (``conn.cursor("name")``)
    declares a server-side cursor and fetches its rows on demand: iteration
    brings ``itersize`` rows per round trip.
    """

    def __init__(
        self,
        conn: AsyncConnection,
        name: str | None = None,
        row_factory: RowFactory | None = None,
        *,
        scrollable: bool | None = None,
        withhold: bool = False,
    ) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"the cursor name must be a str, got {type(name).__name__}")
        self._conn = conn
        self._raw = conn.raw.cursor()
        self._name = name
        self._scrollable = scrollable
        self._withhold = bool(withhold)
        self.row_factory = row_factory
        self._maker_for: Any = _NO_RESULT
        self._maker: Callable[[tuple[Any, ...]], Any] | None = None
        self.arraysize = 1
        self.itersize = 2000
        self._closed = False
        # Named cursors: declared yet?, the transaction they live in, rows read ahead.
        self._declared = False
        self._mark = 0
        self._buffer: deque[Any] = deque()
        self._rownumber = 0
        self._description: Any = None
        self._query: bytes | None = None
        self._rowcount: int | None = None  # executemany's total, until the next statement

    # -- attributes -----------------------------------------------------------------

    @property
    def raw(self) -> Any:
        """The core's cursor underneath; it is the ``cursor`` of the errors raised here."""
        return self._raw

    @property
    def connection(self) -> AsyncConnection:
        """The connection this cursor belongs to."""
        return self._conn

    @property
    def name(self) -> str | None:
        """The server-side cursor's name, ``None`` for a client-side cursor."""
        return self._name

    @property
    def closed(self) -> bool:
        """Whether the cursor (or its connection) is closed."""
        return self._closed or bool(self._conn.closed)

    @property
    def withhold(self) -> bool:
        """Whether a named cursor outlives the transaction that declared it (WITH HOLD)."""
        return self._withhold

    @property
    def scrollable(self) -> bool | None:
        """Whether a named cursor can scroll backwards (``None``: the server decides)."""
        return self._scrollable

    @property
    def binary(self) -> bool:
        """Whether the statements ask for rows in binary format (a named cursor's
        FETCH too); it starts as the connection's ``binary``.  See the blocking
        cursor's ``binary``."""
        return bool(self._raw.binary)

    @binary.setter
    def binary(self, value: Any) -> None:
        self._raw.binary = value

    @property
    def description(self) -> Any:
        """The columns of the current result (a tuple of :class:`~tessera2.extensions.Column`)."""
        if self._name is not None:
            return self._description
        return self._raw.description

    @property
    def rowcount(self) -> int:
        """The rows the last statement returned or touched; -1 when unknown."""
        if self._rowcount is not None:
            return self._rowcount
        return int(self._raw.rowcount)

    @property
    def rownumber(self) -> int:
        """The position of the next row in the result."""
        if self._name is not None:
            # Rows read ahead by iteration are fetched but not yet handed out.
            return self._rownumber - len(self._buffer)
        return int(self._raw.rownumber)

    @property
    def statusmessage(self) -> str | None:
        """The command tag of the last statement (``"INSERT 0 1"``, ``"SELECT 3"``)."""
        return self._raw.statusmessage  # type: ignore[no-any-return]

    @property
    def query(self) -> bytes | None:
        """The text of the last statement sent, as bytes."""
        if self._name is not None:
            return self._query
        return self._raw.query  # type: ignore[no-any-return]

    @property
    def lastrowid(self) -> int | None:
        """The OID of the row the last single-row INSERT made, when the table has OIDs."""
        return self._raw.lastrowid  # type: ignore[no-any-return]

    def mogrify(self, query: Any, vars: Any = None) -> bytes:
        """Return the statement as ``execute()`` would send it, as bytes."""
        return self._raw.mogrify(query, vars)  # type: ignore[no-any-return]

    # -- checks ---------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise InterfaceError("cursor already closed")
        self._conn._check_open()

    def _check_named_valid(self) -> None:
        if not self._withhold and self._mark != self._conn._transaction_mark:
            raise ProgrammingError("named cursor isn't valid anymore")

    # -- rows -------------------------------------------------------------------------

    def _row_maker(self, description: Any) -> Callable[[tuple[Any, ...]], Any] | None:
        if self.row_factory is None:
            return None
        if description is not self._maker_for:
            self._maker = self.row_factory(self)
            self._maker_for = description
        return self._maker

    def _convert(self, rows: list[Any]) -> list[Any]:
        if not rows:
            return rows
        maker = self._row_maker(self.description)
        if maker is None:
            return rows
        return [maker(row) for row in rows]

    def _convert_one(self, row: Any) -> Any:
        if row is None:
            return None
        maker = self._row_maker(self.description)
        return row if maker is None else maker(row)

    # -- statements ------------------------------------------------------------------

    async def execute(self, query: Any, vars: Any = None) -> None:
        """Run ``query`` with ``vars`` bound to its placeholders (``%s`` or ``%(name)s``).

        A named cursor declares a server-side cursor for the query instead;
        its rows come with the fetch methods.
        """
        self._check_open()
        self._conn._check_not_prepared("execute")
        self._rowcount = None
        if self._name is not None:
            await self._declare(query, vars)
            return
        conn = self._conn
        async with conn._lock:
            raw = self._raw
            if conn._prepare_needed():
                begin = await conn._prepare_defaults()
                if begin is not None:
                    # The transaction's BEGIN goes ahead of the statement in one round
                    # trip where the statement runs alike in a pipeline.
                    if raw._execute_begun(begin, query, vars):
                        await conn._run(_sent)
                        return
                    await conn._run_command(begin)
            await conn._run(lambda: raw.execute(query, vars))

    async def _execute_bound(self, query: Any, vars: Any) -> None:
        """``execute()`` with the literals of ``vars`` bound as typed parameters where
        they allow it: for many statements of one text in a transaction (the pages of
        a multi-row INSERT), the unnamed statement is prepared once and each runs it
        with its values; the outcome is ``execute()``'s.

        Only inside a transaction, whose statements all go to one server session (a
        pool in transaction mode in between keeps it); the first statement of a text
        is prepared in a savepoint, and a text the server refuses to prepare, or
        whose untyped parameters it does not read as text, runs with its literals
        inline.
        """
        self._check_open()
        self._rowcount = None
        conn = self._conn
        raw = self._raw
        async with conn._lock:
            if conn._prepare_needed():
                await conn._prepare()
            bound = None
            if conn.get_transaction_status() == TRANSACTION_STATUS_INTRANS:
                bound = raw._bound_page(query, vars)
            if bound is None:
                await conn._run(lambda: raw.execute(query, vars))
                return
            page, key = bound
            mark = (key, conn._transaction_mark)
            if conn._unnamed == mark:
                step = "prepared"
            elif await self._try_page(page):
                step = "params"
            else:
                await conn._run(lambda: raw.execute(query, vars))
                return
            await conn._run(lambda: raw._send_page(page, step))
            conn._unnamed = mark

    async def _try_page(self, page: Any) -> bool:
        """Prepare ``page`` in a savepoint and say whether its parameters can be bound."""
        conn = self._conn
        raw = self._raw
        await conn._run_command("SAVEPOINT tessera_page")
        try:
            await conn._run(lambda: raw._send_page(page, "prepare"))
            await conn._run(lambda: raw._send_page(page, "describe"))
        except _tessera.DatabaseError:
            await conn._run_command(
                "ROLLBACK TO SAVEPOINT tessera_page; RELEASE SAVEPOINT tessera_page"
            )
            return False
        accepted = bool(raw._page_accepted(page))
        await conn._run_command("RELEASE SAVEPOINT tessera_page")
        return accepted

    async def executemany(self, query: Any, vars_list: Iterable[Any]) -> None:
        """Run ``query`` once per parameter set of ``vars_list``; ``rowcount`` is their total.

        The statements run back to back: no other statement of the connection
        comes between them.  Inside a transaction, a list or tuple of rows of
        plain values goes in pipeline mode, as on a blocking connection, on a
        worker thread while the loop goes on: same rowcount, the first failing
        statement's error, nothing after it applied.
        """
        self._check_open()
        self._conn._check_not_prepared("executemany")
        if self._name is not None:
            raise ProgrammingError("can't call .executemany() on named cursors")
        conn = self._conn
        raw = self._raw
        self._rowcount = None
        total = 0
        async with conn._lock:
            if (
                type(vars_list) in (list, tuple)
                and len(vars_list) > 1  # type: ignore[arg-type]
                and not (conn._autocommit and not conn._in_with_block)
            ):
                if conn._prepare_needed():
                    await conn._prepare()
                # The core reads a copy of the rows: other tasks run meanwhile.
                if await conn._run_in_thread(
                    functools.partial(raw._executemany_pipelined, query, vars_list)
                ):
                    return
            for vars in vars_list:
                if conn._prepare_needed():
                    await conn._prepare()
                await conn._run(functools.partial(raw.execute, query, vars))
                count = raw.rowcount
                total = -1 if count == -1 or total == -1 else total + count
        self._rowcount = total

    async def callproc(self, procname: str, parameters: Any = None) -> Any:
        """Call the database function ``procname`` with ``parameters`` (a sequence or a
        mapping of argument names), returning ``parameters``; its rows are fetched as a
        query's."""
        self._check_open()
        self._conn._check_not_prepared("callproc")
        if self._name is not None:
            raise ProgrammingError("can't call .callproc() on named cursors")
        conn = self._conn
        raw = self._raw
        self._rowcount = None
        async with conn._lock:
            if conn._prepare_needed():
                await conn._prepare()
            await conn._run(lambda: raw.callproc(procname, parameters))
        return parameters

    # -- named cursors ---------------------------------------------------------------

    def _quoted_name(self) -> str:
        assert self._name is not None
        return quote_ident(self._name, self._conn.raw)

    async def _declare(self, query: Any, vars: Any) -> None:
        conn = self._conn
        if self._declared:
            raise ProgrammingError("can't call .execute() on named cursors more than once")
        if conn.autocommit and not self._withhold:
            raise ProgrammingError("can't use a named cursor outside of transactions")
        statement = self._raw.mogrify(query, vars)
        scroll = {None: "", True: "SCROLL ", False: "NO SCROLL "}[self._scrollable]
        hold = "WITH HOLD " if self._withhold else ""
        head = self._raw.mogrify(f"DECLARE {self._quoted_name()} {scroll}CURSOR {hold}FOR ")
        declare = head + statement
        raw = self._raw
        async with conn._lock:
            if conn._prepare_needed():
                await conn._prepare()
            await conn._run(lambda: raw.execute(declare))
            self._mark = conn._transaction_mark
        self._declared = True
        self._query = declare
        self._buffer.clear()
        self._rownumber = 0

    async def _named_fetch(self, count: str) -> list[Any]:
        """Send ``FETCH FORWARD <count>`` and return the rows, converted."""
        self._check_open()
        if not self._declared:
            raise ProgrammingError("no results to fetch")
        self._check_named_valid()
        conn = self._conn
        raw = self._raw
        sql = f"FETCH FORWARD {count} FROM {self._quoted_name()}"
        async with conn._lock:
            self._check_named_valid()
            await conn._run(lambda: raw.execute(sql))
        self._description = raw.description
        rows = self._convert(raw.fetchall())
        self._rownumber += len(rows)
        return rows

    def _take_buffer(self, n: int | None = None) -> list[Any]:
        buffer = self._buffer
        if n is None or n >= len(buffer):
            rows = list(buffer)
            buffer.clear()
        else:
            rows = [buffer.popleft() for _ in range(n)]
        return rows

    # -- fetching ---------------------------------------------------------------------

    async def fetchone(self) -> Any:
        """Return the next row, or ``None`` when there are no more."""
        if self._name is None:
            self._check_open()
            return self._convert_one(self._raw.fetchone())
        if self._buffer:
            return self._take_buffer(1)[0]
        rows = await self._named_fetch("1")
        return rows[0] if rows else None

    async def fetchmany(self, size: int | None = None) -> list[Any]:
        """Return the next ``size`` rows (``arraysize`` by default) as a list."""
        if size is None:
            size = self.arraysize
        if self._name is None:
            self._check_open()
            return self._convert(self._raw.fetchmany(size))
        rows = self._take_buffer(size)
        if len(rows) < size:
            rows.extend(await self._named_fetch(str(int(size) - len(rows))))
        return rows

    async def fetchall(self) -> list[Any]:
        """Return the remaining rows as a list."""
        if self._name is None:
            self._check_open()
            return self._convert(self._raw.fetchall())
        rows = self._take_buffer()
        rows.extend(await self._named_fetch("ALL"))
        return rows

    def __aiter__(self) -> AsyncCursor:
        return self

    async def __anext__(self) -> Any:
        if self._name is None:
            self._check_open()
            row = self._raw.fetchone()
            if row is None:
                raise StopAsyncIteration
            return self._convert_one(row)
        if not self._buffer:
            self._buffer.extend(await self._named_fetch(str(int(self.itersize))))
            if not self._buffer:
                raise StopAsyncIteration
        return self._buffer.popleft()

    async def scroll(self, value: int, mode: str = "relative") -> None:
        """Move in the result by ``value`` rows (``mode="relative"``) or to row ``value``
        (``"absolute"``).  Named cursors move on the server (``MOVE``)."""
        if mode not in ("relative", "absolute"):
            raise ProgrammingError(f"scroll mode must be 'relative' or 'absolute', got '{mode}'")
        if self._name is None:
            self._check_open()
            self._raw.scroll(value, mode)
            return
        self._check_open()
        if not self._declared:
            raise ProgrammingError("no results to fetch")
        self._check_named_valid()
        value = int(value)
        # Rows read ahead by iteration are still ahead of the server's position.
        if mode == "relative":
            target = self._rownumber - len(self._buffer) + value
            sql = f"MOVE {target - self._rownumber:d} FROM {self._quoted_name()}"
        else:
            target = value
            sql = f"MOVE ABSOLUTE {value:d} FROM {self._quoted_name()}"
        conn = self._conn
        raw = self._raw
        async with conn._lock:
            self._check_named_valid()
            await conn._run(lambda: raw.execute(sql))
        self._buffer.clear()
        self._rownumber = target

    # -- COPY ------------------------------------------------------------------------

    async def copy_expert(self, sql: Any, file: Any, size: int = 8192) -> None:
        """Run a ``COPY ... FROM STDIN`` or ``COPY ... TO STDOUT`` statement with ``file``.

        ``file`` is read (``read(size)``) for COPY FROM and written
        (``write(data)``, once per row) for COPY TO; its methods may be plain
        functions or coroutines (an asynchronous file-like object).  Text
        files get ``str``, others ``bytes``.
        """
        self._check_copy("copy_expert")
        await _copy.copy_expert(self, sql, file, size)

    def _check_copy(self, method: str) -> None:
        self._check_open()
        if self._name is not None:
            raise ProgrammingError(f"{method} cannot be used with a named cursor")
        self._conn._check_not_prepared(method)

    async def copy_from(
        self,
        file: Any,
        table: str,
        sep: str = "\t",
        null: str = "\\N",
        size: int = 8192,
        columns: Iterable[str] | None = None,
    ) -> None:
        """Copy the rows ``file`` holds (``read(size)``, text or bytes) into ``table``.

        The statement, its arguments and its outcome are those of the blocking
        cursor's ``copy_from``: ``sep`` and ``null`` are the text format's column
        separator and NULL marker, ``columns`` the target columns.  ``read`` may be a
        coroutine function.  A cancellation ends the COPY on the server, as for
        :meth:`copy_expert`.
        """
        _copy.check_text_args("copy_from", table, sep, null)
        size = operator.index(size)
        if not hasattr(file, "read"):
            raise TypeError("argument 1 must have a .read() method")
        self._check_copy("copy_from")
        if size == 0:
            raise ValueError("the read size of a COPY cannot be 0")
        statement = _copy.copy_statement(self._conn, "copy_from", table, sep, null, columns)
        await _copy.copy_expert(self, statement, file, size)

    async def copy_to(
        self,
        file: Any,
        table: str,
        sep: str = "\t",
        null: str = "\\N",
        columns: Iterable[str] | None = None,
    ) -> None:
        """Write the rows of ``table`` to ``file`` (``write(data)``, once per row).

        The statement, its arguments and its outcome are those of the blocking
        cursor's ``copy_to``; ``write`` may be a coroutine function, and a text file
        gets ``str``.
        """
        _copy.check_text_args("copy_to", table, sep, null)
        if not hasattr(file, "write"):
            raise TypeError("argument 1 must have a .write() method")
        self._check_copy("copy_to")
        statement = _copy.copy_statement(self._conn, "copy_to", table, sep, null, columns)
        await _copy.copy_expert(self, statement, file, 8192)

    def cast(self, oid: int, s: str | bytes | None) -> Any:
        """Convert ``s``, the text of a value of type ``oid``, as this cursor's results
        would be: by the cursor's, the connection's or the module's typecasters."""
        return self._raw.cast(oid, s)

    # -- closing ---------------------------------------------------------------------

    async def close(self) -> None:
        """Close the cursor; a named cursor is closed on the server too."""
        if self._closed:
            return
        self._closed = True
        conn = self._conn
        if (
            self._name is not None
            and self._declared
            and not conn.closed
            and (self._withhold or self._mark == conn._transaction_mark)
        ):
            raw = self._raw
            sql = f"CLOSE {self._quoted_name()}"
            async with conn._lock:
                # A failed transaction has already dropped the cursor; nothing to close.
                if conn.get_transaction_status() != 3 and not conn.closed:
                    await conn._run(lambda: raw.execute(sql))
        self._raw.close()

    async def __aenter__(self) -> AsyncCursor:
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()
