"""The dialect: SQLAlchemy's PostgreSQL dialect driven through tessera2."""

from __future__ import annotations

import itertools
import json
import re
import uuid
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import Any

from sqlalchemy import types as sqltypes
from sqlalchemy import util
from sqlalchemy.dialects.postgresql import base as pg
from sqlalchemy.dialects.postgresql import json as pg_json
from sqlalchemy.dialects.postgresql import pg_catalog
from sqlalchemy.dialects.postgresql.array import ARRAY as PG_ARRAY
from sqlalchemy.dialects.postgresql.hstore import HSTORE as PG_HSTORE
from sqlalchemy.engine import URL
from sqlalchemy.engine.interfaces import ConnectArgsType

import tessera2
from tessera2 import _catalog, _tessera, extensions, extras
from tessera2.sqlalchemy import _types

# libpq and server texts that mean the connection is gone, whatever the SQLSTATE.
_DISCONNECT_TEXTS = (
    "server closed the connection unexpectedly",
    "terminating connection",
    "connection already closed",
    "connection not open",
    "could not receive data from server",
    "could not send data to server",
    "no connection to the server",
    "lost synchronization with server",
    "SSL connection has been closed unexpectedly",
    "SSL SYSCALL error",
    "connection has been closed unexpectedly",
)

# Class 08 (connection exception) and the codes of class 57P that end the session:
# administrator or crash shutdown, server starting up, database dropped, idle timeout.
_DISCONNECT_SQLSTATE = re.compile(r"^(08|57P0[1-5])")

# A severity the server's message may start with ("FATAL:  terminating ...").
_SEVERITY = re.compile(r"^[A-Z]+:\s+")

_AUTOCOMMIT = "AUTOCOMMIT"

_JSON_OIDS = {"json": (114, 199), "jsonb": (3802, 3807)}
_UUID_OIDS = (2950, 2951)
# The arrays of extension and user types whose element is text-like (citext[], a
# domain's array, ...): the element's array type, in the string category.
_TEXT_ARRAYS_QUERY = (
    "SELECT a.oid FROM pg_catalog.pg_type a"
    " JOIN pg_catalog.pg_type e ON e.oid = a.typelem AND e.typarray = a.oid"
    " WHERE a.oid >= 16384 AND e.typcategory = 'S' ORDER BY a.oid"
)

_cursor_numbers = itertools.count(1)


def server_side_cursor_name() -> str:
    """A name for a new server-side cursor: unique within the process, a plain SQL identifier."""
    return f"tessera_sa_{next(_cursor_numbers)}"


class TesseraExecutionContext(pg.PGExecutionContext):
    """Server-side cursors are tessera2's named cursors."""

    def create_server_side_cursor(self) -> Any:
        name = server_side_cursor_name()
        conn = self._dbapi_connection
        # Without a transaction a cursor lives only if declared WITH HOLD; the server
        # then keeps the whole result until the cursor is closed.
        return conn.cursor(name, withhold=bool(conn.autocommit))


class TesseraDialect(pg.PGDialect):
    """SQLAlchemy's PostgreSQL dialect on tessera2."""

    driver = "tessera2"
    supports_statement_cache = True

    # Positional parameters: tessera2's executemany() pipelines statements whose
    # parameters are sequences of plain values (UPDATE and DELETE of many rows).
    # SQLAlchemy would take the module's paramstyle ("pyformat") otherwise; both are
    # what tessera2 reads, and create_engine(paramstyle="pyformat") still picks that.
    default_paramstyle = "format"
    supports_server_side_cursors = True
    supports_native_decimal = True
    # bytea arrives as a memoryview; SQLAlchemy's binary types turn it into bytes.
    returns_native_bytes = False
    supports_sane_multi_rowcount = True
    # INSERTs of many rows, with RETURNING or without, go as pages of multi-row
    # VALUES (one round trip per page); UPDATE and DELETE use the cursor's executemany.
    use_insertmanyvalues = True
    use_insertmanyvalues_wo_returning = True

    execution_ctx_cls = TesseraExecutionContext

    colspecs = util.update_copy(
        pg.PGDialect.colspecs,
        {
            sqltypes.ARRAY: _types.ARRAY,
            PG_ARRAY: _types.ARRAY,
            sqltypes.JSON: _types.JSON,
            pg_json.JSON: _types.JSON,
            pg_json.JSONB: _types.JSONB,
            sqltypes.Uuid: _types.Uuid,
            pg_catalog.INT2VECTOR: _types.Int2Vector,
            pg_catalog.OIDVECTOR: _types.OidVector,
            PG_HSTORE: _types.HSTORE,
            **_types.RANGE_COLSPECS,
        },
    )

    def __init__(self, client_encoding: str | None = None, **kwargs: Any) -> None:
        if kwargs.get("paramstyle") is None:
            kwargs["paramstyle"] = self.default_paramstyle
        super().__init__(**kwargs)  # type: ignore[no-untyped-call]
        self.client_encoding = client_encoding
        # (oids, array oids) of hstore in the engine's database, asked once.
        self._hstore_oids: tuple[tuple[int, ...], tuple[int, ...]] | None = None
        # OIDs of the arrays of extension and user types whose elements are text-like
        # (citext[], ...), asked once.
        self._text_array_oids: tuple[int, ...] | None = None

    @classmethod
    def import_dbapi(cls) -> ModuleType:
        return tessera2

    # -- connecting ------------------------------------------------------------

    def create_connect_args(self, url: URL) -> ConnectArgsType:
        opts: dict[str, Any] = dict(url.translate_connect_args(username="user", database="dbname"))
        multihosts, multiports = self._split_multihost_from_url(url)
        query = dict(url.query)
        query.pop("host", None)
        query.pop("port", None)
        if multihosts:
            opts["host"] = ",".join(h or "" for h in multihosts)
            if multiports and any(p is not None for p in multiports):
                opts["port"] = ",".join("" if p is None else str(p) for p in multiports)
        for key, value in query.items():
            opts[key] = ",".join(value) if isinstance(value, tuple) else value
        return ([], opts)

    def on_connect(self) -> Callable[[Any], None]:
        loads = self._json_deserializer or json.loads
        encoding = self.client_encoding

        def setup(dbapi_conn: Any) -> None:
            if encoding is not None:
                dbapi_conn.set_client_encoding(encoding)
            self._register_casters(dbapi_conn, loads)

        return setup

    def _casters_scope(self, dbapi_conn: Any) -> Any:
        """The core connection the typecasters of ``dbapi_conn`` are registered on."""
        return dbapi_conn

    def _register_casters(self, dbapi_conn: Any, loads: Callable[[str], Any]) -> None:
        """JSON, uuid, (when the database has it) hstore and the arrays of text-like
        extension types as Python values."""
        scope = self._casters_scope(dbapi_conn)
        for name, (oid, array_oid) in _JSON_OIDS.items():
            extras.register_json(scope, loads=loads, oid=oid, array_oid=array_oid, name=name)
        caster = extensions.new_type(_UUID_OIDS[:1], "UUID", _cast_uuid)
        extensions.register_type(caster, scope)
        extensions.register_type(extensions.new_array_type(_UUID_OIDS[1:], "UUID[]", caster), scope)
        if self._hstore_oids is None:
            self._hstore_oids = self._find_hstore_oids(dbapi_conn)
        oids, array_oids = self._hstore_oids
        if oids:
            caster = extensions.new_type(oids, "HSTORE", extras.HstoreAdapter.parse)
            extensions.register_type(caster, scope)
            if array_oids:
                extensions.register_type(
                    extensions.new_array_type(array_oids, "HSTOREARRAY", caster), scope
                )
        # Arrays of text-like types the driver has no typecaster for, as lists of str
        # (one registered for the whole program wins).
        if self._text_array_oids is None:
            self._text_array_oids = self._find_text_array_oids(dbapi_conn)
        text_arrays = tuple(o for o in self._text_array_oids if o not in extensions.string_types)
        if text_arrays:
            extensions.register_type(
                extensions.new_array_type(text_arrays, "TEXTARRAY", extensions.STRING), scope
            )

    def _find_hstore_oids(self, dbapi_conn: Any) -> tuple[tuple[int, ...], tuple[int, ...]]:
        """(oids, array oids) of hstore in the connection's database; empty without it."""
        return extras.HstoreAdapter.get_oids(dbapi_conn)

    def _find_text_array_oids(self, dbapi_conn: Any) -> tuple[int, ...]:
        """The arrays of text-like extension and user types (citext[], ...).

        The driver knows the built-in array types; those of extensions and of the
        database's own types get their OIDs only when created, so they are looked up
        in ``pg_type`` at the engine's first connection: the arrays whose element is
        in the string category.
        """
        rows = _catalog.query_catalog(dbapi_conn, _TEXT_ARRAYS_QUERY, ())
        return tuple(int(oid) for (oid,) in rows)

    def get_driver_connection(self, connection: Any) -> Any:
        return connection

    # -- transactions and session characteristics --------------------------------

    def get_isolation_level_values(self, dbapi_conn: Any) -> Sequence[Any]:
        levels = super().get_isolation_level_values(dbapi_conn)  # type: ignore[no-untyped-call]
        return (_AUTOCOMMIT, *levels)

    def set_isolation_level(self, dbapi_connection: Any, level: str) -> None:
        if level == _AUTOCOMMIT:
            dbapi_connection.autocommit = True
        else:
            dbapi_connection.set_session(isolation_level=level, autocommit=False)

    def get_isolation_level(self, dbapi_connection: Any) -> Any:
        if dbapi_connection.autocommit:
            return _AUTOCOMMIT
        idle = _is_idle(dbapi_connection)
        cur = dbapi_connection.cursor()
        try:
            cur.execute("SHOW transaction_isolation")
            level = str(cur.fetchone()[0]).upper()
        finally:
            cur.close()
        if idle:
            # The SHOW opened a transaction the caller did not ask for.
            dbapi_connection.rollback()
        return level

    def detect_autocommit_setting(self, dbapi_conn: Any) -> bool:
        return bool(dbapi_conn.autocommit)

    def set_readonly(self, connection: Any, value: bool) -> None:
        # False goes back to the server's default rather than forcing READ WRITE.
        connection.readonly = True if value else None

    def get_readonly(self, connection: Any) -> bool:
        return bool(connection.readonly)

    def set_deferrable(self, connection: Any, value: bool) -> None:
        connection.deferrable = True if value else None

    def get_deferrable(self, connection: Any) -> bool:
        return bool(connection.deferrable)

    def do_begin_twophase(self, connection: Any, xid: Any) -> None:
        dbapi_conn = connection.connection.dbapi_connection
        dbapi_conn.tpc_begin(_xid(dbapi_conn, xid))

    def do_prepare_twophase(self, connection: Any, xid: Any) -> None:
        connection.connection.dbapi_connection.tpc_prepare()

    def do_rollback_twophase(
        self, connection: Any, xid: Any, is_prepared: bool = True, recover: bool = False
    ) -> None:
        dbapi_conn = connection.connection.dbapi_connection
        if recover:
            dbapi_conn.tpc_rollback(_xid(dbapi_conn, xid))
        else:
            dbapi_conn.tpc_rollback()

    def do_commit_twophase(
        self, connection: Any, xid: Any, is_prepared: bool = True, recover: bool = False
    ) -> None:
        dbapi_conn = connection.connection.dbapi_connection
        if recover:
            dbapi_conn.tpc_commit(_xid(dbapi_conn, xid))
        else:
            dbapi_conn.tpc_commit()

    def do_recover_twophase(self, connection: Any) -> list[str]:
        dbapi_conn = connection.connection.dbapi_connection
        return [str(xid) for xid in dbapi_conn.tpc_recover()]

    # -- executing -----------------------------------------------------------

    def do_executemany(
        self, cursor: Any, statement: str, parameters: Any, context: Any = None
    ) -> None:
        cursor.executemany(statement, parameters)

    def do_ping(self, dbapi_connection: Any) -> bool:
        if dbapi_connection.closed:
            return False
        idle = _is_idle(dbapi_connection)
        cur = dbapi_connection.cursor()
        try:
            cur.execute("SELECT 1")
        finally:
            cur.close()
        if idle and not dbapi_connection.autocommit:
            dbapi_connection.rollback()
        return True

    def is_disconnect(self, e: Exception, connection: Any, cursor: Any) -> bool:
        if not isinstance(e, tessera2.Error):
            return False
        if connection is not None and getattr(connection, "closed", False):
            return True
        code = getattr(e, "pgcode", None)
        if code and _DISCONNECT_SQLSTATE.match(code):
            return True
        if isinstance(e, _disconnect_classes()):
            return True
        # The message's first line, as libpq or the server starts it: a statement
        # error quoting such words further on is not a disconnect.
        text = _SEVERITY.sub("", str(e).split("\n", 1)[0])
        return text.startswith(_DISCONNECT_TEXTS)

    def _get_server_version_info(self, connection: Any) -> tuple[int, ...]:
        number = connection.connection.dbapi_connection.server_version
        if number >= 100000:
            return (number // 10000, number % 10000)
        return (number // 10000, number // 100 % 100, number % 100)


def _disconnect_classes() -> tuple[type, ...]:
    """The per-SQLSTATE classes of the codes that mean the session is over."""
    return tuple(
        cls for code, cls in _tessera.sqlstate_errors.items() if _DISCONNECT_SQLSTATE.match(code)
    )


def _cast_uuid(value: str | None, cur: Any) -> uuid.UUID | None:
    return None if value is None else uuid.UUID(value)


def _is_idle(dbapi_conn: Any) -> bool:
    return bool(dbapi_conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE)


def _xid(dbapi_conn: Any, xid: Any) -> Any:
    """The tessera2 transaction id for SQLAlchemy's: the same text as the server's gid."""
    if isinstance(xid, str):
        return extensions.Xid.from_string(xid)
    return xid
