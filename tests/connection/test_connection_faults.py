"""Connections whose network misbehaves: cut or stalled mid-exchange."""

from __future__ import annotations

import select
import threading
import time

import pytest
from support.tcpproxy import TcpProxy

import tessera2
from tessera2 import _tessera
from tessera2.extensions import POLL_OK, POLL_READ, POLL_WRITE, connection


@pytest.fixture
def proxy(throwaway_cluster):
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port) as p:
        yield p


def proxied(throwaway_cluster, proxy: TcpProxy, **extra: str) -> str:
    return throwaway_cluster.dsn(**proxy.dsn_params(), **extra)


def test_connection_through_the_proxy(throwaway_cluster, proxy) -> None:
    conn = _tessera._connect(proxied(throwaway_cluster, proxy))
    assert conn.status == 1
    conn.close()


@pytest.mark.parametrize("server_bytes", [1, 40, 200])
def test_cut_while_connecting(throwaway_cluster, proxy, server_bytes: int) -> None:
    proxy.cut_after(server_bytes)
    conn = connection.__new__(connection)
    with pytest.raises(tessera2.OperationalError) as info:
        conn.__init__(proxied(throwaway_cluster, proxy))
    assert str(info.value)  # libpq's own account of the failure
    assert conn.closed == 2
    conn.close()


def test_stalled_server_times_out(throwaway_cluster, proxy) -> None:
    proxy.stall()
    started = time.monotonic()
    with pytest.raises(tessera2.OperationalError, match="timeout"):
        _tessera._connect(proxied(throwaway_cluster, proxy, connect_timeout="2"))
    assert time.monotonic() - started < 30  # bounded: the test itself must end


def test_async_connection_cut_while_polling(throwaway_cluster, proxy) -> None:
    proxy.cut_after(40)
    conn = _tessera._connect(proxied(throwaway_cluster, proxy), async_=1)
    try:
        with pytest.raises(tessera2.OperationalError):
            for _ in range(1000):
                state = conn.poll()
                if state == POLL_OK:
                    raise AssertionError("connected through a cut connection")
                want = ([conn.fileno()], []) if state == POLL_READ else ([], [conn.fileno()])
                assert state in (POLL_READ, POLL_WRITE)
                select.select(*want, [], 5)
    finally:
        conn.close()


def test_cut_after_connecting_breaks_the_connection(throwaway_cluster, proxy) -> None:
    conn = _tessera._connect(proxied(throwaway_cluster, proxy))
    try:
        proxy.cut()
        with pytest.raises(tessera2.OperationalError):
            conn.set_client_encoding("LATIN1")
        assert conn.closed == 2
        assert conn.encoding == "UTF8"
    finally:
        conn.close()


def test_waiting_on_the_network_releases_the_interpreter(throwaway_cluster, proxy) -> None:
    conn = _tessera._connect(proxied(throwaway_cluster, proxy))
    outcome: list[object] = []

    def change() -> None:
        try:
            conn.set_client_encoding("LATIN1")
            outcome.append(conn.encoding)
        except BaseException as exc:  # noqa: BLE001 - reported below
            outcome.append(exc)

    try:
        proxy.stall()
        worker = threading.Thread(target=change)
        worker.start()
        # The command is held back by the proxy: the worker waits for the server inside
        # libpq, and this thread (and the proxy's) still run Python meanwhile.
        assert proxy.wait_held(), "the command never left the client"
        assert worker.is_alive()
        proxy.resume()
        worker.join(timeout=30)
        assert outcome == ["LATIN1"]
    finally:
        conn.close()


@pytest.mark.parametrize("named", [False, True])
def test_cut_in_the_middle_of_a_result(throwaway_cluster, proxy, named: bool) -> None:
    """The server's answer stops half-way: the statement fails, nothing half-built is
    handed out, and the connection is known to be broken."""
    conn = tessera2.connect(proxied(throwaway_cluster, proxy))
    try:
        cur = conn.cursor("big") if named else conn.cursor()
        proxy.cut_after(300_000)  # well past the start-up, well before the rows end
        with pytest.raises(tessera2.OperationalError):
            cur.execute("SELECT repeat('x', 100) FROM generate_series(1, 100000)")
            cur.fetchall()
        assert conn.closed == 2
        assert cur.pgresult_ptr is None or named
        with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
            cur.fetchone()
    finally:
        conn.close()


def _terminate(admin_conn, conn) -> None:
    cur = admin_conn.cursor()
    pid = conn.get_backend_pid()
    cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
    assert cur.fetchone() == (True,)
    # Until the process has gone (the waiting form of pg_terminate_backend is 14's).
    deadline = time.monotonic() + 30
    while True:
        cur.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,))
        if cur.fetchone() == (0,):
            break
        assert time.monotonic() < deadline, "the server process did not end"
        time.sleep(0.02)


def _run_async(conn, query: str) -> None:
    cur = conn.cursor()  # held: the connection refers to it weakly
    cur.execute(query)
    for _ in range(10000):
        state = conn.poll()
        if state == POLL_OK:
            return
        select.select([conn.fileno()], [conn.fileno()] if state == POLL_WRITE else [], [], 1)
    raise AssertionError("poll() never finished")


@pytest.mark.parametrize("sslmode", ["disable", "require"])
@pytest.mark.parametrize("path", ["statement", "command", "named-fetch", "async"])
def test_disconnect_keeps_the_servers_reason(
    dsn: str, server_settings: dict[str, str], path: str, sslmode: str
) -> None:
    # pg_terminate_backend makes the server send FATAL 57P01 before it closes the
    # session; libpq follows it with its own "connection closed" report.
    if sslmode == "require" and server_settings.get("ssl") != "on":
        pytest.skip("needs a server that offers TLS (ssl=on)")
    admin = tessera2.connect(dsn)
    admin.autocommit = True
    conn = tessera2.connect(f"{dsn} sslmode={sslmode}", async_=path == "async")
    try:
        if path == "async":
            while conn.poll() != POLL_OK:
                select.select([conn.fileno()], [conn.fileno()], [], 1)
            _terminate(admin, conn)
            action = lambda: _run_async(conn, "SELECT 1")  # noqa: E731
        elif path == "named-fetch":
            named = conn.cursor("n")
            named.execute("SELECT generate_series(1, 3)")
            _terminate(admin, conn)
            action = named.fetchone
        elif path == "command":
            conn.cursor().execute("SELECT 1")
            _terminate(admin, conn)
            action = conn.commit
        else:
            _terminate(admin, conn)
            action = lambda: conn.cursor().execute("SELECT 1")  # noqa: E731
        with pytest.raises(tessera2.errors.AdminShutdown) as info:
            action()
        assert isinstance(info.value, tessera2.OperationalError)
        assert info.value.pgcode == "57P01"
        assert str(info.value).startswith("terminating connection due to administrator command")
        assert conn.closed == 2
    finally:
        conn.close()
        admin.close()


def test_idle_in_transaction_timeout_keeps_the_servers_reason(dsn: str) -> None:
    admin = tessera2.connect(dsn)
    admin.autocommit = True
    conn = tessera2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("SET idle_in_transaction_session_timeout = '1s'")
        cur.execute("SELECT 1")  # a transaction is open, and the client goes idle
        pid = conn.get_backend_pid()
        watch = admin.cursor()
        for _ in range(300):  # the server ends the session after a second
            watch.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,))
            if watch.fetchone() == (0,):
                break
            time.sleep(0.1)
        else:
            raise AssertionError("the session was not ended")
        with pytest.raises(tessera2.errors.IdleInTransactionSessionTimeout) as info:
            cur.execute("SELECT 1")
        assert info.value.pgcode == "25P03"
        assert "idle-in-transaction timeout" in str(info.value)
        assert conn.closed == 2
    finally:
        conn.close()
        admin.close()
