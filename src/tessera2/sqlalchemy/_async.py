"""The asyncio dialect: the blocking dialect's behaviour over :mod:`tessera2.aio`.

SQLAlchemy runs a dialect's code as if it were blocking and switches to the event loop
(``await_``) wherever the driver awaits; the classes here are the connection, the
cursors and the module it sees, each a thin layer over the asynchronous connection and
cursors. Adaptation, typecasting and errors are the driver's own, so everything the
blocking dialect decides (types, casts, disconnects, isolation levels) holds unchanged.
"""

from __future__ import annotations

import collections
import json
from collections.abc import Callable, Coroutine
from types import ModuleType
from typing import Any, cast

from sqlalchemy.connectors.asyncio import (
    AsyncAdapt_dbapi_connection,
    AsyncAdapt_dbapi_cursor,
    AsyncAdapt_dbapi_module,
    AsyncAdapt_dbapi_ss_cursor,
    AsyncAdapt_terminate,
)
from sqlalchemy.dialects.postgresql import base as pg
from sqlalchemy.engine import URL
from sqlalchemy.engine.interfaces import ConnectArgsType, ExecuteStyle
from sqlalchemy.pool import AsyncAdaptedQueuePool

try:
    from sqlalchemy.util.concurrency import await_
except ImportError:  # SQLAlchemy 2.0 names it await_only
    from sqlalchemy.util.concurrency import await_only as await_

import tessera2
import tessera2.aio
from tessera2 import _hstore, extensions
from tessera2.extensions import TRANSACTION_STATUS_IDLE
from tessera2.sqlalchemy import _dialect
from tessera2.sqlalchemy._dialect import (
    TesseraDialect,
    TesseraExecutionContext,
    server_side_cursor_name,
)

# What SQLAlchemy reads from a DB-API module: the globals, the exception classes and the
# type objects, all tessera2's own (the asynchronous connections raise the same classes):
# the package's public names but its connect(), which the adapted module awaits.
_MODULE_NAMES = tuple(name for name in tessera2.__all__ if name != "connect")


class AsyncAdaptedCursor(AsyncAdapt_dbapi_cursor):
    """A client-side cursor: the statement's whole result is read when it ends."""

    __slots__ = ("_bound",)

    def _aenter_cursor(self, cursor: Any) -> Any:
        # Entering an asynchronous cursor does nothing: no switch to the loop for it.
        return cursor

    def execute_bound(self, operation: Any, parameters: Any) -> Any:
        """``execute()`` through the asynchronous cursor's ``_execute_bound()``: the
        pages of an INSERT of many rows, one text after the other in a transaction."""
        self._bound = True
        try:
            return self.execute(operation, parameters)
        finally:
            self._bound = False

    async def _execute_async(self, operation: Any, parameters: Any) -> Any:
        if parameters is None or not getattr(self, "_bound", False):
            return await super()._execute_async(operation, parameters)
        cursor = cast("tessera2.aio.AsyncCursor", self._cursor)
        async with self._adapt_connection._execute_mutex:
            await cursor._execute_bound(operation, parameters)
            if cursor.description and not self.server_side:
                self._rows = collections.deque(await cursor.fetchall())


class AsyncAdaptedServerSideCursor(AsyncAdapt_dbapi_ss_cursor):
    """A server-side cursor (``stream()``, ``yield_per``): a named cursor fetched on demand."""

    __slots__ = ()

    def _make_new_cursor(self, connection: Any) -> Any:
        # Outside a transaction a cursor survives its statement only declared WITH HOLD.
        return connection.cursor(server_side_cursor_name(), withhold=bool(connection.autocommit))

    def _aenter_cursor(self, cursor: Any) -> Any:
        return cursor


class AsyncAdaptedConnection(AsyncAdapt_terminate, AsyncAdapt_dbapi_connection):
    """An :class:`~tessera2.aio.AsyncConnection` as the blocking connection SQLAlchemy drives.

    The attributes the dialect reads and sets (``autocommit``, ``readonly``,
    ``deferrable``, ``info``, ``closed``...) are the asynchronous connection's; the
    methods that talk to the server wait for it on the event loop.
    """

    __slots__ = ()

    _cursor_cls = AsyncAdaptedCursor
    _ss_cursor_cls = AsyncAdaptedServerSideCursor

    @property
    def autocommit(self) -> bool:
        return bool(self._connection.autocommit)

    @autocommit.setter
    def autocommit(self, value: Any) -> None:
        self._connection.autocommit = value

    @property
    def readonly(self) -> bool | None:
        return cast("bool | None", self._connection.readonly)

    @readonly.setter
    def readonly(self, value: Any) -> None:
        self._connection.readonly = value

    @property
    def deferrable(self) -> bool | None:
        return cast("bool | None", self._connection.deferrable)

    @deferrable.setter
    def deferrable(self, value: Any) -> None:
        self._connection.deferrable = value

    @property
    def closed(self) -> int:
        return int(self._connection.closed)

    @property
    def info(self) -> Any:
        return self._connection.info

    @property
    def server_version(self) -> int:
        return int(self._connection.server_version)

    @property
    def notices(self) -> Any:
        return self._connection.notices

    def get_backend_pid(self) -> int:
        return int(self._connection.get_backend_pid())

    def _wait(self, coro: Coroutine[Any, Any, Any]) -> Any:
        try:
            return await_(coro)
        except Exception as error:
            self._handle_exception(error)

    def set_session(self, **kwargs: Any) -> None:
        self._wait(self._connection.set_session(**kwargs))

    def execute_outside_transaction(self, statement: str) -> None:
        """Run ``statement`` in autocommit mode, ending any transaction in progress first.

        For the commands the server refuses inside a transaction block (COMMIT
        PREPARED, ROLLBACK PREPARED).
        """
        self._wait(self._outside_transaction(statement))

    async def _outside_transaction(self, statement: str) -> None:
        conn = self._connection
        async with self._execute_mutex:
            if conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                await conn.rollback()
            autocommit = conn.autocommit
            conn.autocommit = True
            try:
                cur = conn.cursor()
                try:
                    await cur.execute(statement)
                finally:
                    await cur.close()
            finally:
                if not conn.closed:
                    conn.autocommit = autocommit

    async def _terminate_graceful_close(self) -> None:
        await self._connection.close()

    def _terminate_force_close(self) -> None:
        # Called without an event loop too (a connection collected by the garbage
        # collector): the core's connection closes without one.
        self._connection.raw.close()


class AsyncAdaptedModule(AsyncAdapt_dbapi_module):
    """tessera2 as the DB-API module of the asyncio dialect: ``connect()`` is awaited."""

    def __init__(self) -> None:
        # What SQLAlchemy 2.1's own constructor sets (the driver module, and the module
        # holding the exception classes); SQLAlchemy 2.0's takes nothing.
        self.driver = tessera2.aio
        self.dbapi_module = tessera2
        for name in _MODULE_NAMES:
            setattr(self, name, getattr(tessera2, name))

    def connect(self, *args: Any, **kwargs: Any) -> AsyncAdaptedConnection:
        """Open an asynchronous connection (or the one ``async_creator_fn()`` returns)."""
        creator: Callable[..., Any] = kwargs.pop("async_creator_fn", tessera2.aio.connect)
        return AsyncAdaptedConnection(self, await_(creator(*args, **kwargs)))


class TesseraAsyncExecutionContext(TesseraExecutionContext):
    """Server-side cursors are the adapted connection's named cursors."""

    def create_server_side_cursor(self) -> Any:
        return self._dbapi_connection.cursor(server_side=True)


def _gid_literal(dbapi_conn: Any, xid: Any) -> str:
    """The transaction id as a string literal, quoted as the connection reads strings."""
    raw = dbapi_conn.driver_connection.raw
    literal = extensions.adapt(str(xid))
    literal.prepare(raw)
    return bytes(literal.getquoted()).decode(extensions.encodings.get(raw.encoding, "utf-8"))


class TesseraAsyncDialect(TesseraDialect):
    """SQLAlchemy's PostgreSQL dialect on tessera2's asyncio connections."""

    driver = "tessera2_async"
    is_async = True
    # A connection given up (invalidated, or its return to the pool cancelled) is
    # terminated: closed gracefully when the loop allows, otherwise at once.
    has_terminate = True
    supports_statement_cache = True
    execution_ctx_cls = TesseraAsyncExecutionContext
    # SQLAlchemy 2.1 picks it for an asyncio dialect by itself; 2.0 reads it here.
    poolclass = AsyncAdaptedQueuePool

    @classmethod
    def import_dbapi(cls) -> ModuleType:
        return cast(ModuleType, AsyncAdaptedModule())

    def create_connect_args(self, url: URL) -> ConnectArgsType:
        args, opts = super().create_connect_args(url)
        if self.client_encoding is not None:
            # The asynchronous connection takes it as a connection parameter.
            opts = {**opts, "client_encoding": self.client_encoding}
        return (args, opts)

    def on_connect(self) -> Callable[[Any], None]:
        loads = self._json_deserializer or json.loads

        def setup(dbapi_conn: Any) -> None:
            self._register_casters(dbapi_conn, loads)

        return setup

    def _casters_scope(self, dbapi_conn: Any) -> Any:
        return dbapi_conn.driver_connection.raw

    def _catalog_rows(self, dbapi_conn: Any, query: str) -> list[Any]:
        idle = not dbapi_conn.autocommit and (
            dbapi_conn.info.transaction_status == TRANSACTION_STATUS_IDLE
        )
        cur = dbapi_conn.cursor()
        try:
            cur.execute(query)
            rows: list[Any] = cur.fetchall()
        finally:
            cur.close()
        if idle:
            # The question opened a transaction nobody asked for.
            dbapi_conn.rollback()
        return rows

    def _find_hstore_oids(self, dbapi_conn: Any) -> tuple[tuple[int, ...], tuple[int, ...]]:
        return _hstore.HstoreAdapter._oids_from_rows(
            self._catalog_rows(dbapi_conn, _hstore._OIDS_QUERY)
        )

    def _find_text_array_oids(self, dbapi_conn: Any) -> tuple[int, ...]:
        rows = self._catalog_rows(dbapi_conn, _dialect._TEXT_ARRAYS_QUERY)
        return tuple(int(oid) for (oid,) in rows)

    def do_execute(self, cursor: Any, statement: Any, parameters: Any, context: Any = None) -> None:
        # A page of an INSERT of many rows: the pages of one text run the unnamed
        # statement prepared for the first, instead of the server parsing the literals
        # of every page.
        if (
            context is not None
            and context.execute_style is ExecuteStyle.INSERTMANYVALUES
            and isinstance(cursor, AsyncAdaptedCursor)
        ):
            cursor.execute_bound(statement, parameters)
        else:
            cursor.execute(statement, parameters)

    def get_driver_connection(self, connection: Any) -> Any:
        return connection._connection

    def do_terminate(self, dbapi_connection: Any) -> None:
        dbapi_connection.terminate()

    # -- two-phase transactions: the statements, on the asynchronous connection -----

    def do_begin_twophase(self, connection: Any, xid: Any) -> None:
        self.do_begin(connection.connection)  # type: ignore[no-untyped-call]

    def do_prepare_twophase(self, connection: Any, xid: Any) -> None:
        dbapi_conn = connection.connection.dbapi_connection
        cur = dbapi_conn.cursor()
        try:
            cur.execute(f"PREPARE TRANSACTION {_gid_literal(dbapi_conn, xid)}")
        finally:
            cur.close()

    def do_rollback_twophase(
        self, connection: Any, xid: Any, is_prepared: bool = True, recover: bool = False
    ) -> None:
        dbapi_conn = connection.connection.dbapi_connection
        if is_prepared:
            dbapi_conn.execute_outside_transaction(
                f"ROLLBACK PREPARED {_gid_literal(dbapi_conn, xid)}"
            )
        else:
            self.do_rollback(connection.connection)  # type: ignore[no-untyped-call]

    def do_commit_twophase(
        self, connection: Any, xid: Any, is_prepared: bool = True, recover: bool = False
    ) -> None:
        dbapi_conn = connection.connection.dbapi_connection
        if is_prepared:
            dbapi_conn.execute_outside_transaction(
                f"COMMIT PREPARED {_gid_literal(dbapi_conn, xid)}"
            )
        else:
            self.do_commit(connection.connection)  # type: ignore[no-untyped-call]

    def do_recover_twophase(self, connection: Any) -> list[str]:
        return list(pg.PGDialect.do_recover_twophase(self, connection))  # type: ignore[no-untyped-call]
