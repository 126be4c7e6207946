"""libpq's view of a connection: ConnectionInfo and the connection's accessors."""

from __future__ import annotations

import ctypes
import os
import select

import pytest

import tessera2
from tessera2 import _tessera
from tessera2.extensions import (
    POLL_OK,
    TRANSACTION_STATUS_IDLE,
    TRANSACTION_STATUS_UNKNOWN,
    ConnectionInfo,
)


def test_info_reports_the_session(conn, throwaway_cluster, admin) -> None:
    info = conn.info
    assert conn.info is not info  # a new view on every access
    assert isinstance(info, ConnectionInfo)
    assert (info.dbname, info.user, info.host) == (
        throwaway_cluster.dbname,
        throwaway_cluster.user,
        throwaway_cluster.host,
    )
    assert info.port == throwaway_cluster.port
    assert info.status == 0 and info.transaction_status == TRANSACTION_STATUS_IDLE
    assert info.protocol_version == 3 and info.server_version == conn.server_version
    assert info.socket == conn.fileno() >= 0
    assert info.backend_pid == conn.get_backend_pid()
    assert admin.run(f"SELECT usename FROM pg_stat_activity WHERE pid = {info.backend_pid}") == (
        throwaway_cluster.user
    )
    assert info.error_message is None
    assert info.used_password is False and info.needs_password is False
    assert info.parameter_status("server_version") == conn.get_parameter_status("server_version")
    assert info.parameter_status(name="no_such_parameter") is None
    assert info.options == ""
    assert "password" not in info.dsn_parameters
    assert info.dsn_parameters["dbname"] == throwaway_cluster.dbname


def test_ssl_details(throwaway_cluster) -> None:
    conn = _tessera._connect(throwaway_cluster.dsn(sslmode="require"))
    try:
        info = conn.info
        assert info.ssl_in_use is True
        assert "protocol" in info.ssl_attribute_names
        assert info.ssl_attribute("protocol").startswith("TLS")
        assert info.ssl_attribute("no_such_attribute") is None
    finally:
        conn.close()
    plain = _tessera._connect(throwaway_cluster.dsn(sslmode="disable"))
    try:
        assert plain.info.ssl_in_use is False
        assert plain.info.ssl_attribute("protocol") is None
    finally:
        plain.close()


def test_password_is_reported_only_where_asked_for(scram_dsn: str, throwaway_cluster) -> None:
    conn = _tessera._connect(scram_dsn)
    try:
        assert conn.info.used_password is True
        assert conn.info.password == throwaway_cluster.scram_password
        assert "password" not in conn.info.dsn_parameters
        assert "password" not in conn.get_dsn_parameters()
        assert conn.get_dsn_parameters()["user"] == throwaway_cluster.scram_user
    finally:
        conn.close()


def test_info_needs_a_connection() -> None:
    with pytest.raises(TypeError, match="^The argument must be a tessera2 connection$"):
        ConnectionInfo(42)


def test_after_close(dsn: str) -> None:
    conn = _tessera._connect(dsn)
    info = conn.info
    conn.close()
    assert info.status == 1  # libpq's answer for no connection
    assert info.transaction_status == TRANSACTION_STATUS_UNKNOWN and info.socket == -1
    assert info.dbname is None and info.port is None and info.backend_pid == 0
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        _ = info.dsn_parameters
    assert conn.pgconn_ptr is None
    assert conn.get_transaction_status() == TRANSACTION_STATUS_UNKNOWN
    assert conn.isexecuting() is False
    for method in (
        conn.fileno,
        conn.get_backend_pid,
        conn.get_dsn_parameters,
        conn.get_native_connection,
        conn.cancel,
    ):
        with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
            method()


def loaded_libpq() -> str:
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libpq"):
                return path
    raise AssertionError("no libpq mapped into the interpreter")


def test_native_connection_capsule(conn) -> None:
    capsule = conn.get_native_connection()
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert get_pointer(capsule, b"tessera2.connection.native_connection") == conn.pgconn_ptr
    # The handle is usable by other libpq code: ask libpq for the backend pid with it,
    # through the libpq the core loaded (a wheel brings its own, under another name).
    libpq = ctypes.CDLL(loaded_libpq())
    libpq.PQbackendPID.argtypes = [ctypes.c_void_p]
    assert libpq.PQbackendPID(conn.pgconn_ptr) == conn.get_backend_pid()


def test_cancel_with_nothing_running(conn) -> None:
    assert conn.cancel() is None
    assert conn.closed == 0
    conn.set_client_encoding("LATIN1")  # the session is unharmed


def test_async_connection_accessors(dsn: str) -> None:
    conn = _tessera._connect(dsn, async_=1)
    try:
        assert conn.isexecuting() is True  # still connecting
        with pytest.raises(
            tessera2.OperationalError, match="^asynchronous connection attempt underway$"
        ):
            conn.cancel()
        while (state := conn.poll()) != POLL_OK:
            rw = ([conn.fileno()], []) if state == 1 else ([], [conn.fileno()])
            select.select(*rw, [], 10)
        assert conn.isexecuting() is False
        assert conn.cancel() is None
    finally:
        conn.close()


def test_blocking_connection_is_never_executing(conn) -> None:
    assert conn.isexecuting() is False
