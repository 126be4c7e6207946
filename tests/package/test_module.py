"""The native module frame: constants, the exception hierarchy, _connect and the trace."""

from __future__ import annotations

import sys

import pytest

import tessera2
from tessera2 import _tessera, errors


def test_constants() -> None:
    assert _tessera.apilevel == "2.0"
    assert _tessera.threadsafety == 2
    assert _tessera.paramstyle == "pyformat"
    assert _tessera.__version__.endswith(" (dt dec pq3 ext lo64)")
    assert _tessera.__doc__ == "tessera2 PostgreSQL driver"
    assert _tessera.REPLICATION_PHYSICAL == 12345678
    assert _tessera.REPLICATION_LOGICAL == 87654321
    # Built and loaded against the same major version here.
    assert _tessera.__libpq_version__ // 10000 == _tessera.libpq_version() // 10000


HIERARCHY = [
    ("Error", "tessera2", Exception, "Base class for error exceptions."),
    ("Warning", "tessera2", Exception, "A database warning."),
    ("InterfaceError", "tessera2", "Error", "Error related to the database interface."),
    ("DatabaseError", "tessera2", "Error", "Error related to the database engine."),
    ("InternalError", "tessera2", "DatabaseError", "The database encountered an internal error."),
    (
        "OperationalError",
        "tessera2",
        "DatabaseError",
        "Error related to database operation (disconnect, memory allocation etc).",
    ),
    (
        "ProgrammingError",
        "tessera2",
        "DatabaseError",
        "Error related to database programming (SQL error, table not found etc).",
    ),
    ("IntegrityError", "tessera2", "DatabaseError", "Error related to database integrity."),
    (
        "DataError",
        "tessera2",
        "DatabaseError",
        "Error related to problems with the processed data.",
    ),
    (
        "NotSupportedError",
        "tessera2",
        "DatabaseError",
        "A method or database API was used which is not supported by the database.",
    ),
    (
        "QueryCanceledError",
        "tessera2.extensions",
        "OperationalError",
        "Error related to SQL query cancellation.",
    ),
    (
        "TransactionRollbackError",
        "tessera2.extensions",
        "OperationalError",
        "Error causing transaction rollback (deadlocks, serialization failures, etc).",
    ),
]


@pytest.mark.parametrize(
    ("name", "module", "base", "doc"), HIERARCHY, ids=[r[0] for r in HIERARCHY]
)
def test_exception_table(name: str, module: str, base: type | str, doc: str) -> None:
    cls = getattr(_tessera, name)
    assert cls.__name__ == name
    assert cls.__module__ == module
    assert cls.__bases__ == ((getattr(_tessera, base),) if isinstance(base, str) else (base,))
    assert cls.__doc__ == doc
    assert getattr(errors, name) is cls


def test_warning_is_not_an_error() -> None:
    assert not issubclass(_tessera.Warning, _tessera.Error)
    assert issubclass(_tessera.Error, Exception)


class Recorder:
    def __init__(self) -> None:
        self.calls: list[tuple[object, ...]] = []

    def __call__(self, *args: object, **kwargs: object) -> object:
        assert not kwargs
        self.calls.append(args)
        return self  # anything at all: _connect does not check it


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, ("dbname=x",)),
        ({"async_": 1}, ("dbname=x", 1)),
        ({"async": 1, "async_": 0}, ("dbname=x", 1)),
        ({"async": 0, "async_": 7}, ("dbname=x", 7)),
    ],
)
def test_connect_calls_the_factory(kwargs: dict[str, int], expected: tuple[object, ...]) -> None:
    factory = Recorder()
    assert _tessera._connect("dbname=x", connection_factory=factory, **kwargs) is factory
    assert factory.calls == [expected]


def test_connect_argument_errors() -> None:
    with pytest.raises(TypeError):
        _tessera._connect(b"dbname=x")
    with pytest.raises(ValueError):
        _tessera._connect("dbname=x\0")
    with pytest.raises(TypeError):
        _tessera._connect("dbname=x", factory=Recorder())


def test_connect_without_factory_uses_connection(dsn: str) -> None:
    conn = _tessera._connect(dsn, connection_factory=None)
    try:
        assert type(conn) is _tessera.connection
    finally:
        conn.close()


def test_trace_is_switched_on_by_an_empty_variable(run_python) -> None:
    on = run_python("import tessera2", TESSERA_DEBUG="")
    assert on.returncode == 0, on.stderr
    pid_lines = [line for line in on.stderr.splitlines() if line.startswith("[")]
    assert pid_lines and all("] " in line for line in pid_lines)
    assert any("] tesseramodule: " in line for line in pid_lines)

    off = run_python("import tessera2", TESSERA_DEBUG=None)
    assert off.returncode == 0 and off.stderr == ""


def test_trace_cannot_be_switched_on_after_import(run_python) -> None:
    late = run_python(
        """
        import os, tessera2
        os.environ["TESSERA_DEBUG"] = "1"
        tessera2.extensions.make_dsn("dbname=x")
        try:
            tessera2.connect("host=/nonexistent dbname=x")
        except tessera2.OperationalError:
            pass
        """
    )
    assert late.returncode == 0 and late.stderr == "", late.stderr


def test_trace_never_shows_the_password(run_python, scram_dsn: str, throwaway_cluster) -> None:
    result = run_python(
        f"""
        import tessera2
        conn = tessera2.connect({scram_dsn!r})
        print(conn.dsn)
        conn.close()
        """,
        TESSERA_DEBUG="",
    )
    assert result.returncode == 0, result.stderr
    # The trace was on (whatever its lines are named), and the password in none of it.
    assert any(line.startswith("[") for line in result.stderr.splitlines())
    assert throwaway_cluster.scram_password not in result.stderr + result.stdout
    assert "password=xxx" in result.stdout


def test_import_without_ssl_module(run_python) -> None:
    result = run_python(
        """
        import sys
        sys.modules["ssl"] = None  # makes "import ssl" fail
        import tessera2
        print(tessera2.apilevel)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "2.0"


def test_import_without_errors_module(run_python) -> None:
    result = run_python(
        """
        import sys
        sys.modules["tessera2.errors"] = None  # the package module cannot be imported
        from tessera2 import _tessera
        assert issubclass(_tessera.QueryCanceledError, _tessera.OperationalError)
        print(sorted(n for n in dir(_tessera) if n.endswith("Error") or n == "Warning"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(sorted(row[0] for row in HIERARCHY))


def test_package_reexports_the_native_classes() -> None:
    assert tessera2.Error is _tessera.Error
    assert tessera2.extensions.QueryCanceledError is _tessera.QueryCanceledError


def test_exported_symbols() -> None:
    """Other native code links against these by name; nothing else leaks out."""
    import ctypes
    import shutil
    import subprocess

    lib = ctypes.CDLL(_tessera.__file__)
    names = [
        "PyInit__tessera",
        "error_setstate",
        "column_setstate",
        "typecast_BINARY_cast",
        "chunk_getbuffer",
        "_pq_execute_sync",
        "_pq_execute_async",
        "_read_rowcount",
        "srv_state_guc",
    ]
    for name in names:
        assert getattr(lib, name) is not None
    nm = shutil.which("nm")
    if nm:
        out = subprocess.run(
            [nm, "-D", "--defined-only", _tessera.__file__], capture_output=True, text=True
        ).stdout
        assert sorted(line.split()[-1] for line in out.splitlines() if line.strip()) == sorted(
            names
        )


@pytest.mark.parametrize("with_cursor", [True, False])
def test_exported_bytea_conversion(conn, with_cursor: bool) -> None:
    """typecast_BINARY_cast as other native code calls it: text, length and the cursor
    (or anything else) that an error records."""
    import ctypes

    convert = ctypes.PyDLL(_tessera.__file__).typecast_BINARY_cast
    convert.restype = ctypes.py_object
    convert.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t, ctypes.py_object]
    owner = conn.cursor() if with_cursor else None
    assert bytes(convert(b"\\x0a0b", 6, owner)) == b"\n\x0b"
    with pytest.raises(tessera2.DataError, match="^invalid hexadecimal digit in bytea$") as info:
        convert(b"\\xZZ", 4, owner)
    assert info.value.cursor is owner


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
def test_references_are_counted_as_the_debug_interpreter_counts_them() -> None:
    """Built for a debug interpreter, the core keeps the interpreter's reference total:
    a core built with the release configuration makes every call drift the total, so
    the reference-leak run would find leaks everywhere (or miss real ones)."""
    for _ in range(10):
        _tessera.parse_dsn("dbname=x user=y")
    before = sys.gettotalrefcount()
    for _ in range(1000):
        _tessera.parse_dsn("dbname=x user=y")
    assert abs(sys.gettotalrefcount() - before) < 100
