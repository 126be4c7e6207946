"""The connection object: blocking connect, failures, stored dsn, close, fork, GC."""

from __future__ import annotations

import gc
import os
import threading
import weakref

import pytest

import tessera2
from tessera2 import _tessera
from tessera2.extensions import connection


def test_blocking_connection_state(conn, dsn: str) -> None:
    assert conn.closed == 0
    assert conn.status == 1
    assert conn.async_ == conn.__getattribute__("async") == 0
    assert conn.protocol_version == 3
    assert conn.server_version >= 90000
    assert conn.encoding == "UTF8"
    # No password in the string: the caller's text is kept byte for byte.
    assert conn.dsn == dsn
    assert conn.notices == [] and conn.notifies == []
    assert conn.string_types == {} and conn.binary_types == {}
    assert conn.cursor_factory is None


def test_repr(conn, dsn: str) -> None:
    assert repr(conn) == f"<connection object at 0x{id(conn):x}; dsn: '{dsn}', closed: 0>"
    assert str(conn) == repr(conn)
    blank = connection.__new__(connection)
    assert repr(blank).endswith("; dsn: '<unintialized>', closed: 0>")


@pytest.mark.parametrize(
    "name",
    [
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
    ],
)
def test_exception_classes_are_attributes(conn, name: str) -> None:
    assert getattr(conn, name) is getattr(_tessera, name)
    assert getattr(connection, name).__doc__ == getattr(_tessera, name).__doc__


def test_refinements_are_not_attributes(conn) -> None:
    for name in ("QueryCanceledError", "TransactionRollbackError"):
        assert not hasattr(conn, name)


def test_password_is_hidden_in_dsn_repr_and_errors(scram_dsn: str, throwaway_cluster) -> None:
    password = throwaway_cluster.scram_password
    conn = _tessera._connect(scram_dsn)
    try:
        assert password not in conn.dsn and password not in repr(conn)
        assert _tessera.parse_dsn(conn.dsn)["password"] == "xxx"
        assert {k: v for k, v in _tessera.parse_dsn(conn.dsn).items() if k != "password"} == {
            k: v for k, v in _tessera.parse_dsn(scram_dsn).items() if k != "password"
        }
    finally:
        conn.close()

    wrong = scram_dsn.replace(password, "not-" + password)
    with pytest.raises(tessera2.OperationalError) as info:
        _tessera._connect(wrong)
    assert "password authentication failed" in str(info.value)
    assert "not-" + password not in str(info.value)


def test_uri_with_password_is_stored_as_key_value(throwaway_cluster) -> None:
    c = throwaway_cluster
    uri = (
        f"postgresql://{c.scram_user}:{c.scram_password}@{c.host}:{c.port}/{c.dbname}"
        "?application_name=uri-test"
    )
    conn = _tessera._connect(uri)
    try:
        assert not conn.dsn.startswith("postgresql:")
        params = _tessera.parse_dsn(conn.dsn)
        assert params["password"] == "xxx"
        assert params["application_name"] == "uri-test"
        assert params["user"] == c.scram_user
    finally:
        conn.close()


@pytest.mark.parametrize("dsn", ["dbname=x foo=bar", "host='unterminated", "postgresql://[bad"])
def test_invalid_connection_string(dsn: str) -> None:
    with pytest.raises(tessera2.InternalError, match="^the connection string is not valid$"):
        _tessera._connect(dsn)


def failed_connection(dsn: str) -> tuple[connection, tessera2.OperationalError]:
    """Runs the constructor by hand so that the half-made object can be inspected."""
    conn = connection.__new__(connection)
    with pytest.raises(tessera2.OperationalError) as info:
        conn.__init__(dsn)
    return conn, info.value


@pytest.mark.parametrize(
    ("override", "message"),
    [
        ({"dbname": "no_such_database"}, 'database "no_such_database" does not exist'),
        ({"user": "no_such_role"}, 'role "no_such_role" does not exist'),
        ({"host": "/nonexistent-socket-dir"}, "/nonexistent-socket-dir"),
        ({"port": "1"}, "Connection refused"),
    ],
)
def test_connection_failures(throwaway_cluster, override: dict[str, str], message: str) -> None:
    conn, error = failed_connection(throwaway_cluster.dsn(**override))
    assert message in str(error)
    assert conn.closed == 2
    conn.close()
    assert conn.closed == 1
    del conn
    gc.collect()


def test_close_is_idempotent(conn) -> None:
    assert conn.close() is None
    assert conn.close() is None
    assert conn.closed == 1
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        conn.poll()


def test_constructor_keywords(dsn: str) -> None:
    with pytest.raises(TypeError):
        connection(dsn, bogus=1)
    conn = connection(dsn=dsn)
    conn.close()


def test_weakref_and_garbage_collection(dsn: str) -> None:
    conn = _tessera._connect(dsn)
    ref = weakref.ref(conn)
    conn.notices = [conn]  # a cycle only the collector can break
    del conn
    # Left open on purpose: the collector still closes and frees it, after the warning.
    with pytest.warns(ResourceWarning, match="^unclosed connection <connection object"):
        gc.collect()
    assert ref() is None


def test_subclass(dsn: str) -> None:
    class MyConnection(connection):
        pass

    conn = _tessera._connect(dsn, connection_factory=MyConnection)
    try:
        assert isinstance(conn, MyConnection) and conn.status == 1
    finally:
        conn.close()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_child_dropping_the_connection_leaves_the_session_alive(conn) -> None:
    pid = os.fork()
    if pid == 0:  # the child: drop its copy and leave without cleanup handlers
        try:
            del_conn = conn
            del del_conn
            gc.collect()
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # Only a live session can take a SET.
    conn.set_client_encoding("LATIN1")
    assert conn.encoding == "LATIN1"
    assert conn.closed == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_child_closing_the_connection_leaves_the_session_alive(conn) -> None:
    # The child does not own the session: close() drops its copy without a word to
    # the server, so the parent's session goes on.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            conn.close()
            conn.close()
            code = 0 if conn.closed == 1 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    conn.set_client_encoding("LATIN1")
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    assert conn.closed == 0


def test_threads_share_a_connection(conn, threads) -> None:
    def work(encoding: str) -> None:
        for _ in range(20):
            conn.set_client_encoding(encoding)
            # Polling for notifications while another thread runs a command.
            assert conn.poll() == 0

    for encoding in ("LATIN1", "UTF8") * 3:
        threads.start(work, encoding)
    threads.join()
    assert conn.encoding in ("LATIN1", "UTF8")
    assert conn.closed == 0


def test_object_whose_constructor_never_ran() -> None:
    blank = connection.__new__(connection)
    assert (blank.closed, blank.status, blank.dsn, blank.encoding) == (0, 0, None, None)
    for call in (blank.poll, blank.fileno, lambda: blank.set_client_encoding("UTF8")):
        with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
            call()
    blank.close()
    assert blank.closed == 1


def test_constructor_cannot_run_twice(conn, dsn: str) -> None:
    with pytest.raises(tessera2.InterfaceError):
        conn.__init__(dsn)
    assert conn.closed == 0 and conn.status == 1


@pytest.mark.parametrize("operation", ["set_client_encoding", "poll"])
def test_terminated_backend_breaks_the_connection(throwaway_cluster, admin, operation: str) -> None:
    name = f"victim-{operation}"
    conn = _tessera._connect(throwaway_cluster.dsn(application_name=name))
    try:
        killed = admin.run(
            f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
            f"WHERE application_name = '{name}'"
        )
        assert killed == "1"
        with pytest.raises(tessera2.OperationalError):
            if operation == "poll":
                # The server's goodbye may take a moment to arrive.
                for _ in range(200):
                    conn.poll()
                    threading.Event().wait(0.01)
            else:
                conn.set_client_encoding("LATIN1")
        assert conn.closed == 2
    finally:
        conn.close()
    assert conn.closed == 1


def test_close_while_other_threads_use_the_connection(dsn: str) -> None:
    # Readers that hold only the interpreter lock must never see a freed libpq
    # connection, whichever moment close() picks.
    for _ in range(20):
        conn = _tessera._connect(dsn)
        stop = threading.Event()
        failures: list[BaseException] = []

        def read(conn=conn, stop=stop, failures=failures) -> None:
            while not stop.is_set():
                try:
                    conn.get_parameter_status("server_version")
                    conn.poll()
                except tessera2.InterfaceError:
                    return  # closed: the expected end
                except BaseException as exc:  # noqa: BLE001 - reported below
                    failures.append(exc)
                    return

        readers = [threading.Thread(target=read) for _ in range(4)]
        for t in readers:
            t.start()
        conn.close()
        stop.set()
        for t in readers:
            t.join()
        assert failures == []
        assert conn.closed == 1
