"""Lower-level tessera2 interface: connection-string helpers, native types and constants.

Besides what the DB-API module exposes, this module carries the building
blocks that extend the adapter: the ``connection`` and ``cursor`` types, the
status constants of connections and transactions, the asynchronous polling
constants, and :func:`make_dsn` / :func:`parse_dsn` for libpq connection
strings.
"""

from __future__ import annotations

from typing import Any, overload

from tessera2 import _tessera
from tessera2._tessera import (
    BINARY,
    BINARYARRAY,
    BOOLEAN,
    BOOLEANARRAY,
    BYTEA_BYTES,
    BYTEA_BYTESARRAY,
    BYTES,
    BYTESARRAY,
    CIDRARRAY,
    DATE,
    DATEARRAY,
    DATETIME,
    DATETIMEARRAY,
    DATETIMETZ,
    DATETIMETZARRAY,
    DECIMAL,
    DECIMALARRAY,
    FLOAT,
    FLOATARRAY,
    INETARRAY,
    INTEGER,
    INTEGERARRAY,
    INTERVAL,
    INTERVALARRAY,
    LONGINTEGER,
    LONGINTEGERARRAY,
    MACADDRARRAY,
    NUMBER,
    PYDATE,
    PYDATEARRAY,
    PYDATETIME,
    PYDATETIMEARRAY,
    PYDATETIMETZ,
    PYDATETIMETZARRAY,
    PYINTERVAL,
    PYINTERVALARRAY,
    PYTIME,
    PYTIMEARRAY,
    REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL,
    ROWID,
    ROWIDARRAY,
    STRING,
    STRINGARRAY,
    TIME,
    TIMEARRAY,
    UNICODE,
    UNICODEARRAY,
    UNKNOWN,
    AsIs,
    Binary,
    Boolean,
    Column,
    ConnectionInfo,
    Diagnostics,
    Float,
    Int,
    ISQLQuote,
    Notify,
    QueryCanceledError,
    QuotedString,
    ReplicationConnection,
    ReplicationCursor,
    ReplicationMessage,
    TransactionRollbackError,
    Xid,
    adapt,
    adapters,
    binary_types,
    connection,
    cursor,
    encodings,
    encrypt_password,
    get_wait_callback,
    libpq_version,
    lobject,
    new_array_type,
    new_type,
    parse_dsn,
    quote_ident,
    register_type,
    set_wait_callback,
    string_types,
)

# The built-in typecasters (STRING, UNICODE, DECIMAL, INTEGERARRAY, ...) are among them,
# under the names the core gives them: for new_array_type() bases and register_type() calls.

__all__ = [
    "QueryCanceledError",
    "TransactionRollbackError",
    "connection",
    "encodings",
    "libpq_version",
    "parse_dsn",
    "make_dsn",
    "ISOLATION_LEVEL_AUTOCOMMIT",
    "ISOLATION_LEVEL_READ_UNCOMMITTED",
    "ISOLATION_LEVEL_READ_COMMITTED",
    "ISOLATION_LEVEL_REPEATABLE_READ",
    "ISOLATION_LEVEL_SERIALIZABLE",
    "ISOLATION_LEVEL_DEFAULT",
    "STATUS_SETUP",
    "STATUS_READY",
    "STATUS_BEGIN",
    "STATUS_IN_TRANSACTION",
    "STATUS_PREPARED",
    "POLL_OK",
    "POLL_READ",
    "POLL_WRITE",
    "POLL_ERROR",
    "TRANSACTION_STATUS_IDLE",
    "TRANSACTION_STATUS_ACTIVE",
    "TRANSACTION_STATUS_INTRANS",
    "TRANSACTION_STATUS_INERROR",
    "TRANSACTION_STATUS_UNKNOWN",
    "cursor",
    "quote_ident",
    "get_wait_callback",
    "set_wait_callback",
    "encrypt_password",
    "ISQLQuote",
    "adapt",
    "adapters",
    "AsIs",
    "Binary",
    "Boolean",
    "Float",
    "Int",
    "QuotedString",
    "Column",
    "Notify",
    "Xid",
    "ConnectionInfo",
    "Diagnostics",
    "lobject",
    "ReplicationConnection",
    "ReplicationCursor",
    "ReplicationMessage",
    "REPLICATION_PHYSICAL",
    "REPLICATION_LOGICAL",
    "register_type",
    "new_type",
    "new_array_type",
    "string_types",
    "binary_types",
    "BINARY",
    "BINARYARRAY",
    "BOOLEAN",
    "BOOLEANARRAY",
    "BYTES",
    "BYTESARRAY",
    "BYTEA_BYTES",
    "BYTEA_BYTESARRAY",
    "CIDRARRAY",
    "DATE",
    "DATEARRAY",
    "DATETIME",
    "DATETIMEARRAY",
    "DATETIMETZ",
    "DATETIMETZARRAY",
    "DECIMAL",
    "DECIMALARRAY",
    "FLOAT",
    "FLOATARRAY",
    "INETARRAY",
    "INTEGER",
    "INTEGERARRAY",
    "INTERVAL",
    "INTERVALARRAY",
    "LONGINTEGER",
    "LONGINTEGERARRAY",
    "MACADDRARRAY",
    "NUMBER",
    "PYDATE",
    "PYDATEARRAY",
    "PYDATETIME",
    "PYDATETIMEARRAY",
    "PYDATETIMETZ",
    "PYDATETIMETZARRAY",
    "PYINTERVAL",
    "PYINTERVALARRAY",
    "PYTIME",
    "PYTIMEARRAY",
    "ROWID",
    "ROWIDARRAY",
    "STRING",
    "STRINGARRAY",
    "TIME",
    "TIMEARRAY",
    "UNICODE",
    "UNICODEARRAY",
    "UNKNOWN",
    "register_adapter",
]

# Isolation levels, as accepted by connection.set_isolation_level().
ISOLATION_LEVEL_AUTOCOMMIT = 0
ISOLATION_LEVEL_READ_UNCOMMITTED = 4
ISOLATION_LEVEL_READ_COMMITTED = 1
ISOLATION_LEVEL_REPEATABLE_READ = 2
ISOLATION_LEVEL_SERIALIZABLE = 3
ISOLATION_LEVEL_DEFAULT = None

# Values of connection.status.
STATUS_SETUP = 0
STATUS_READY = 1
STATUS_BEGIN = 2
STATUS_IN_TRANSACTION = 2  # same state, clearer name
STATUS_PREPARED = 5

# Results of connection.poll() for asynchronous connections.
POLL_OK = 0
POLL_READ = 1
POLL_WRITE = 2
POLL_ERROR = 3

# Values of connection.info.transaction_status (as libpq reports them).
TRANSACTION_STATUS_IDLE = 0
TRANSACTION_STATUS_ACTIVE = 1
TRANSACTION_STATUS_INTRANS = 2
TRANSACTION_STATUS_INERROR = 3
TRANSACTION_STATUS_UNKNOWN = 4


def _quote_dsn_value(value: str) -> str:
    """Write ``value`` so that libpq reads it back unchanged from a key=value string.

    A value that is empty or holds whitespace, a single quote or a backslash
    is put between single quotes, with each ``\\`` and ``'`` preceded by a
    backslash.  Any other value is written as it is.
    """
    if value and not any(ch.isspace() or ch in "'\\" for ch in value):
        return value
    escaped = value.replace("\\", "\\\\").replace("'", "\\'")
    return f"'{escaped}'"


_keywords: frozenset[str] | None = None


def _conninfo_keywords() -> frozenset[str]:
    """The names of libpq's connection parameters, read once."""
    global _keywords
    if _keywords is None:
        _keywords = _tessera.conninfo_keywords()
    return _keywords


@overload
def make_dsn(dsn: str | None = None, **kwargs: Any) -> str: ...
@overload
def make_dsn(dsn: bytes, **kwargs: Any) -> str | bytes: ...
def make_dsn(dsn: str | bytes | None = None, **kwargs: Any) -> str | bytes:
    """Return a libpq connection string from ``dsn`` merged with keyword parameters.

    ``dsn`` may be a key=value string or a URI.  Keywords name connection
    parameters; ``database`` is accepted as an alias of ``dbname`` (giving
    both raises ``TypeError``).  A keyword whose value is ``None`` counts as
    not given: it is dropped, and it does not remove a parameter that ``dsn``
    sets.

    Without any (non-``None``) keyword, ``dsn`` is checked and returned as it
    is, byte for byte (``""`` when ``dsn`` is ``None`` too).  Otherwise the
    parameters of ``dsn`` are overridden by the keywords (whose values are
    converted with ``str()``) and the result is written as key=value pairs
    separated by single spaces: the parameters of ``dsn`` first, in the order
    in which :func:`parse_dsn` reports them, then the new ones in keyword
    order.

    A keyword that is not the name of a libpq connection parameter, or a
    malformed ``dsn`` or result, raises ``ProgrammingError``; a NUL character
    in ``dsn`` or in a value raises ``ValueError``.
    """
    params = {key: value for key, value in kwargs.items() if value is not None}
    known = _conninfo_keywords()
    for key in params:
        # Written into the string, a name holding "=" or a blank would set other
        # parameters than the one it names.
        if key not in known and key != "database":
            raise _tessera.ProgrammingError(f'invalid dsn: invalid connection option "{key}"')
    if "database" in params:
        if "dbname" in params:
            raise TypeError("you can't specify both 'database' and 'dbname' arguments")
        # Rename in place, so the parameter keeps its position among the keywords.
        params = {("dbname" if key == "database" else key): value for key, value in params.items()}

    if not params:
        if dsn is None:
            return ""
        parse_dsn(dsn)
        return dsn

    merged: dict[str, str] = dict(parse_dsn(dsn)) if dsn is not None else {}
    for key, value in params.items():
        merged[key] = str(value)

    result = " ".join(f"{key}={_quote_dsn_value(value)}" for key, value in merged.items())
    parse_dsn(result)
    return result


def register_adapter(typ: type, callable: Any) -> None:
    """Register ``callable`` as the adapter of objects of type ``typ``.

    ``callable(value)`` must return an object whose ``getquoted()`` gives the
    bytes of an SQL literal (and, when it depends on the connection, that has
    ``prepare(conn)``).  A registration replaces the earlier one for ``typ``.
    """
    _tessera.adapters[(typ, _tessera.ISQLQuote)] = callable


def _register_default_adapters() -> None:
    # decimal.Decimal is a library type the native core knows only by its adapter.
    from decimal import Decimal

    if (Decimal, _tessera.ISQLQuote) not in _tessera.adapters:
        register_adapter(Decimal, _tessera.Decimal)


_register_default_adapters()
