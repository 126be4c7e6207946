"""Introspection of the native core: text signatures, unchanged docstrings, member docs."""

from __future__ import annotations

import inspect
import io
import types
from typing import Any

import pytest

import tessera2
from tessera2 import _tessera, extensions

# Names whose getters are deliberately empty: they hide inherited attributes.
HIDDEN = {
    ("ReplicationConnection", n)
    for n in ("autocommit", "isolation_level", "set_session", "set_isolation_level", "reset")
}

DESCRIPTORS = (
    types.MethodDescriptorType,
    types.MemberDescriptorType,
    types.GetSetDescriptorType,
    types.ClassMethodDescriptorType,
    staticmethod,
)


def _native_types() -> list[type]:
    found = {
        obj
        for obj in vars(_tessera).values()
        if isinstance(obj, type)
        and not issubclass(obj, BaseException)
        and obj.__module__.startswith("tessera2")
    }
    # Types reachable only through their values.
    found.add(type(_tessera.DateFromPy(__import__("datetime").date(2020, 1, 1))))
    found.add(type(_tessera.STRING))
    return sorted(found, key=lambda t: t.__name__)


def _native_callables() -> list[tuple[str, Any]]:
    out = [
        (name, obj)
        for name, obj in vars(_tessera).items()
        if isinstance(obj, types.BuiltinFunctionType)
    ]
    for cls in _native_types():
        if cls.__new__ is not object.__new__:
            out.append((cls.__name__, cls))
        for name, attr in vars(cls).items():
            if isinstance(attr, (types.MethodDescriptorType, staticmethod)):
                out.append((f"{cls.__name__}.{name}", getattr(cls, name)))
    return out


def test_every_native_callable_has_a_signature() -> None:
    missing = []
    for label, obj in _native_callables():
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as exc:
            missing.append(f"{label}: {exc}")
    assert missing == []


def test_every_member_has_a_docstring() -> None:
    missing = [
        f"{cls.__name__}.{name}"
        for cls in _native_types()
        for name, attr in vars(cls).items()
        if isinstance(attr, DESCRIPTORS)
        and (cls.__name__, name) not in HIDDEN
        and not (getattr(attr, "__doc__", None) or "").strip()
    ]
    assert missing == []


@pytest.mark.parametrize(
    ("obj", "params"),
    [
        (tessera2.connect, ["dsn", "connection_factory", "cursor_factory", "kwargs"]),
        (extensions.cursor.execute, ["self", "query", "vars"]),
        (extensions.cursor.copy_expert, ["self", "sql", "file", "size"]),
        (extensions.cursor.copy_from, ["self", "file", "table", "sep", "null", "size", "columns"]),
        (extensions.register_type, ["obj", "scope"]),
        (
            extensions.connection.cursor,
            ["self", "name", "cursor_factory", "withhold", "scrollable"],
        ),
        (_tessera.encrypt_password, ["password", "user", "scope", "algorithm"]),
        (extensions.connection, ["dsn", "async_"]),
        (extensions.Xid.from_string, ["s"]),
        (extensions.lobject.read, ["self", "size"]),
    ],
)
def test_signature_names_the_parameters(obj: Any, params: list[str]) -> None:
    assert list(inspect.signature(obj).parameters) == params


@pytest.mark.parametrize(
    ("obj", "text"),
    [
        (extensions.cursor.copy_expert, "(self, /, sql, file, size=8192)"),
        (
            extensions.cursor.copy_from,
            "(self, /, file, table, sep='\\t', null='\\\\N', size=8192, columns=None)",
        ),
        (extensions.cursor.fetchone, "(self, /)"),
        (extensions.cursor.callproc, "(self, procname, parameters=None, /)"),
        (extensions.register_type, "(obj, scope=None, /)"),
        (_tessera.Timestamp, "(year, month, day, hour=0, minute=0, second=0.0, tzinfo=None, /)"),
        (extensions.Notify, "(pid, channel, payload='')"),
    ],
)
def test_signature_text(obj: Any, text: str) -> None:
    assert str(inspect.signature(obj)) == text


KEYWORD_CALLS = [
    ("execute", {"query": "SELECT %s", "vars": (1,)}),
    ("mogrify", {"query": "SELECT %s", "vars": (1,)}),
    ("copy_expert", {"sql": "COPY (SELECT 1) TO STDOUT", "file": io.StringIO(), "size": 100}),
    ("fetchmany", {"size": 1}),
    ("cursor", {"name": None, "cursor_factory": None, "withhold": False, "scrollable": None}),
    (
        "set_session",
        {"isolation_level": None, "readonly": None, "deferrable": None, "autocommit": None},
    ),
    ("encrypt_password", {"password": "pw", "user": "u", "scope": None, "algorithm": "md5"}),
    ("parse_dsn", {"dsn": "dbname=x"}),
    ("new_type", {"values": (1,), "name": "X", "castobj": None, "baseobj": None}),
    ("new_array_type", {"values": (2,), "name": "XA", "baseobj": _tessera.INTEGER}),
]


@pytest.mark.parametrize(("call", "kwargs"), KEYWORD_CALLS, ids=[c for c, _ in KEYWORD_CALLS])
def test_signature_keywords_are_the_parser_keywords(
    conn: Any, call: str, kwargs: dict[str, Any]
) -> None:
    # Every keyword the signature names is one the native parser accepts.
    cur = conn.cursor()
    if call == "fetchmany":
        cur.execute("SELECT 1")
    owner = next(o for o in (cur, conn, _tessera) if hasattr(o, call))
    method = getattr(owner, call)
    inspect.signature(method).bind(**kwargs)
    method(**kwargs)


# The docstrings as they read before the text signatures were added: CPython strips
# the signature block, so what users see must not change.
UNCHANGED_DOCS = [
    (extensions.cursor.execute, "execute(query, vars=None) -- Execute query with bound vars."),
    (
        extensions.cursor.copy_expert,
        "copy_expert(sql, file, size=8192) -- Submit a user-composed COPY statement.",
    ),
    (
        extensions.cursor.copy_from,
        "copy_from(file, table, sep='\\t', null='\\\\N', size=8192, columns=None) -- Copy table from file.",
    ),
    (
        extensions.cursor.fetchone,
        "fetchone() -> tuple or None\n\nReturn the next row of a query result set in the form of a tuple (by\n"
        "default) or using the sequence factory previously set in the\n"
        "`row_factory` attribute. Return `None` when no more data is available.\n",
    ),
    (extensions.connection.close, "close() -- Close the connection."),
    (
        extensions.connection.tpc_commit,
        "tpc_commit([xid]) -- commit a transaction previously prepared.",
    ),
    (extensions.connection.__enter__, "__enter__ -> self"),
    (
        _tessera._connect,
        "_connect(dsn, [connection_factory], [async]) -- New database connection.\n\n",
    ),
    (
        extensions.register_type,
        "register_type(obj, conn_or_curs) -> None -- register obj with tessera type system\n\n"
        ":Parameters:\n  * `obj`: A type adapter created by `new_type()`\n"
        "  * `conn_or_curs`: A connection, cursor or None",
    ),
    (
        _tessera.get_wait_callback,
        "Return the currently registered wait callback.\n\nReturn `!None` if no callback is currently registered.\n",
    ),
    (_tessera.Date, "Date(year, month, day) -> new date"),
    (extensions.AsIs, "AsIs(str) -> new AsIs adapter object"),
    (extensions.AsIs.getquoted, "getquoted() -> wrapped object value as SQL-quoted string"),
    (
        extensions.QuotedString.prepare,
        "prepare(conn) -> set encoding to conn->encoding and store conn",
    ),
    (extensions.cursor, "A database cursor."),
    (
        extensions.Xid.from_string,
        "Create a `Xid` object from a string representation.\n\n"
        "If *s* is a transaction ID produced by an XA transaction, the returned\n"
        "object has `format_id`, `gtrid` and `bqual` set; otherwise only\n"
        "`gtrid` is populated with the unparsed string.\n\n"
        "The function is the inverse of `str(xid)`: from_string(str(xid)) is equal\nto xid.",
    ),
    (extensions.lobject.seek, "seek(offset, whence=0) -- Set the lobject's current position."),
    (
        extensions.ReplicationCursor.read_message,
        "read_message() -- Try reading a replication message from the server (non-blocking).",
    ),
    (extensions.cursor.rowcount, "Number of rows read from the backend in the last command."),
]


@pytest.mark.parametrize(
    ("obj", "doc"), UNCHANGED_DOCS, ids=lambda v: getattr(v, "__qualname__", None) or ""
)
def test_docstring_is_unchanged(obj: Any, doc: str) -> None:
    assert obj.__doc__ == doc


def test_connection_doc_keeps_its_text() -> None:
    assert extensions.connection.__doc__.startswith(
        "connection(dsn, ...) -> new connection object\n\n:Groups:"
    )
    assert "\n--\n" not in extensions.connection.__doc__


def test_none_defaults_mean_the_argument_left_out(conn: Any) -> None:
    # Where a signature shows `=None` for an optional argument, passing None is the
    # same as leaving it out.
    assert _tessera.adapt(1, None).getquoted() == _tessera.adapt(1).getquoted() == b"1"
    assert _tessera.new_type((1,), None).name is _tessera.new_type((1,)).name
    with pytest.raises(TypeError, match="^argument 2 must be str, not int$"):
        _tessera.new_type((1,), 5)
    for finish in (conn.tpc_commit, conn.tpc_rollback):
        conn.tpc_begin(conn.xid(1, "gtrid", "bqual"))
        conn.cursor().execute("SELECT 1")
        finish(None)
        assert conn.status == extensions.STATUS_READY
