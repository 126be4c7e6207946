"""tessera2: a PostgreSQL adapter for Python following the DB-API 2.0.

Connect with :func:`connect`, passing a libpq connection string (key=value
pairs or a URI), keyword parameters, or both::

    import tessera2

    conn = tessera2.connect("dbname=test", user="app")
    with conn.cursor() as cur:
        cur.execute("SELECT %s + %s", (1, 2))
        print(cur.fetchone())

The exception classes, type constructors and module globals are the ones the
DB-API asks for; :mod:`tessera2.extensions` holds the lower-level interface
and :mod:`tessera2.sql` composes SQL statements safely.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, TypeVar, overload

# Importing the native core also fills tessera2.errors with the exception classes.
from tessera2 import _composite, _inet, _json, _range, _tessera, _uuid, extensions
from tessera2._tessera import (
    BINARY,
    DATETIME,
    NUMBER,
    ROWID,
    STRING,
    Binary,
    DatabaseError,
    DataError,
    Date,
    DateFromTicks,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Time,
    TimeFromTicks,
    Timestamp,
    TimestampFromTicks,
    Warning,
    __libpq_version__,
    __version__,
    apilevel,
    paramstyle,
    threadsafety,
)

__all__ = [
    "connect",
    "apilevel",
    "threadsafety",
    "paramstyle",
    "__version__",
    "__libpq_version__",
    "Error",
    "Warning",
    "InterfaceError",
    "DatabaseError",
    "InternalError",
    "OperationalError",
    "ProgrammingError",
    "IntegrityError",
    "DataError",
    "NotSupportedError",
    "Binary",
    "Date",
    "Time",
    "Timestamp",
    "DateFromTicks",
    "TimeFromTicks",
    "TimestampFromTicks",
    "STRING",
    "BINARY",
    "NUMBER",
    "DATETIME",
    "ROWID",
]

# json and jsonb values arrive as Python objects (json.loads) unless re-registered.
_json._register_json_defaults()
# The built-in range types come back as Range objects, which go in as parameters.
_range._register_default_ranges()
# Tuples adapt to row values; ipaddress objects to inet and cidr; uuid.UUID to uuid.
_composite._register_default_adapters()
_inet._register_ipaddress_adapters()
_uuid._register_uuid_adapter()


_ConnectionT = TypeVar("_ConnectionT", bound=extensions.connection)


# Set by tessera2.otel while tracing is on: connects through it (None: off).
_connect_hook: Callable[..., Any] | None = None


@overload
def connect(
    dsn: str | None = None,
    connection_factory: None = None,
    cursor_factory: Callable[..., extensions.cursor] | None = None,
    **kwargs: Any,
) -> extensions.connection: ...
@overload
def connect(
    dsn: str | None,
    connection_factory: Callable[..., _ConnectionT],
    cursor_factory: Callable[..., extensions.cursor] | None = None,
    **kwargs: Any,
) -> _ConnectionT: ...
@overload
def connect(
    dsn: str | None = None,
    *,
    connection_factory: Callable[..., _ConnectionT],
    cursor_factory: Callable[..., extensions.cursor] | None = None,
    **kwargs: Any,
) -> _ConnectionT: ...
def connect(
    dsn: str | None = None,
    connection_factory: Callable[..., extensions.connection] | None = None,
    cursor_factory: Callable[..., extensions.cursor] | None = None,
    **kwargs: Any,
) -> extensions.connection:
    """Open a connection to a PostgreSQL server and return it.

    ``dsn`` is a libpq connection string; keyword arguments add or override
    connection parameters (see :func:`tessera2.extensions.make_dsn`, which
    merges the two).  ``connection_factory`` is called instead of the
    ``connection`` type to build the object, with the final connection string
    and the asynchronous flag.  ``cursor_factory``, when given, becomes the
    connection's default cursor factory.

    Pass ``async_=True`` (or ``**{"async": True}``) for an asynchronous
    connection, to be driven with ``conn.poll()``.
    """
    async_value = kwargs.pop("async", False)
    async_alias = kwargs.pop("async_", False)
    async_flag = 1 if (async_value or async_alias) else 0

    if dsn is None and not kwargs:
        raise TypeError("missing dsn and no parameters")

    dsn = extensions.make_dsn(dsn, **kwargs)
    conn: extensions.connection
    if _connect_hook is not None:  # tracing on (tessera2.otel)
        conn = _connect_hook(_tessera._connect, dsn, connection_factory, async_flag)
    else:
        conn = _tessera._connect(dsn, connection_factory=connection_factory, async_=async_flag)
    if cursor_factory is not None:
        conn.cursor_factory = cursor_factory
    return conn
