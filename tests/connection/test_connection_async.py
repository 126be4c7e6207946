"""Asynchronous connections driven by poll(), and the DateStyle step of connecting."""

from __future__ import annotations

import select

import pytest
from support.traced import statements_sent

import tessera2
from tessera2 import _tessera
from tessera2.extensions import POLL_OK, POLL_READ, POLL_WRITE

STATUS_SETUP, STATUS_READY, STATUS_CONNECTING, STATUS_DATESTYLE = 0, 1, 20, 21


@pytest.fixture
def sqlstyle_db(admin) -> str:
    """A database whose sessions start with a DateStyle other than ISO."""
    exists = admin.run("SELECT 1 FROM pg_database WHERE datname = 'tessera_sqlstyle'")
    if not exists:
        admin.run("CREATE DATABASE tessera_sqlstyle")
        admin.run("ALTER DATABASE tessera_sqlstyle SET datestyle TO 'SQL, DMY'")
    return "tessera_sqlstyle"


def poll_until_ready(conn, seen: list[int]) -> None:
    """An event loop on select() until poll() says the connection is ready."""
    for _ in range(1000):
        state = conn.poll()
        seen.append(conn.status)
        if state == POLL_OK:
            return
        sock = conn.fileno()
        if state == POLL_READ:
            ready = select.select([sock], [], [], 10)[0]
        elif state == POLL_WRITE:
            ready = select.select([], [sock], [], 10)[1]
        else:
            raise AssertionError(f"unexpected poll state {state}")
        assert ready, "the server did not answer in time"
    raise AssertionError("connection never became ready")


def test_async_connection_through_a_select_loop(dsn: str) -> None:
    conn = _tessera._connect(dsn, async_=1)
    try:
        assert conn.status == STATUS_SETUP and conn.async_ == 1
        # The first poll only moves on: libpq wants the socket writable first.
        assert conn.poll() == POLL_WRITE
        assert conn.status == STATUS_CONNECTING
        seen: list[int] = []
        poll_until_ready(conn, seen)
        assert conn.status == STATUS_READY
        assert STATUS_DATESTYLE not in seen  # the test cluster's DateStyle is ISO already
        assert conn.encoding == "UTF8"
        assert conn.protocol_version == 3 and conn.server_version > 0
        # An idle connection polls as done: this is how notifications are awaited.
        assert conn.poll() == POLL_OK
    finally:
        conn.close()


def test_async_connection_sets_datestyle(throwaway_cluster, sqlstyle_db: str) -> None:
    conn = _tessera._connect(throwaway_cluster.dsn(dbname=sqlstyle_db), async_=1)
    try:
        seen: list[int] = []
        poll_until_ready(conn, seen)
        assert STATUS_DATESTYLE in seen
        assert conn.status == STATUS_READY
        assert conn.get_parameter_status("DateStyle").startswith("ISO")
    finally:
        conn.close()


def test_replication_connection_skips_datestyle(throwaway_cluster, sqlstyle_db: str) -> None:
    conn = _tessera._connect(
        throwaway_cluster.dsn(dbname=sqlstyle_db, replication="database"), async_=1
    )
    try:
        seen: list[int] = []
        poll_until_ready(conn, seen)
        assert STATUS_DATESTYLE not in seen
        assert conn.get_parameter_status("DateStyle") == "SQL, DMY"
    finally:
        conn.close()


@pytest.mark.parametrize(
    ("extra", "sent"),
    [
        ({}, True),
        ({"replication": "database"}, False),
    ],
)
def test_blocking_connection_sets_datestyle(
    run_python, throwaway_cluster, sqlstyle_db: str, extra: dict[str, str], sent: bool
) -> None:
    dsn = throwaway_cluster.dsn(dbname=sqlstyle_db, **extra)
    result = run_python(
        f"""
        from tessera2 import _tessera
        conn = _tessera._connect({dsn!r})
        print(conn.status)
        conn.close()
        """,
        TESSERA_DEBUG="",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"
    assert ("SET datestyle TO 'ISO'" in result.stderr) is sent


def test_blocking_connection_with_iso_datestyle_sends_nothing(run_python, dsn: str) -> None:
    result = run_python(
        f"""
        from tessera2 import _tessera
        _tessera._connect({dsn!r}).close()
        """,
        TESSERA_DEBUG="",
    )
    assert result.returncode == 0, result.stderr
    assert statements_sent(result.stderr, "command") == []


def test_async_connection_failure_is_raised_by_poll(throwaway_cluster) -> None:
    conn = _tessera._connect(throwaway_cluster.dsn(dbname="no_such_database"), async_=1)
    try:
        with pytest.raises(tessera2.OperationalError, match="no_such_database"):
            poll_until_ready(conn, [])
        # The caller is expected to close it; status and closed are left as they were.
        assert conn.closed == 0
    finally:
        conn.close()


def test_async_connection_refuses_set_client_encoding(dsn: str) -> None:
    conn = _tessera._connect(dsn, async_=1)
    try:
        poll_until_ready(conn, [])
        with pytest.raises(
            tessera2.ProgrammingError,
            match="^set_client_encoding cannot be used in asynchronous mode$",
        ):
            conn.set_client_encoding("LATIN1")
    finally:
        conn.close()
