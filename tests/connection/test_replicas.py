"""A primary and its hot standby: choosing a host by role, writes refused on the
standby, and pools that keep working when the server they used goes away."""

from __future__ import annotations

import select
import uuid
from collections.abc import Iterator
from typing import Any

import pytest

import tessera2
from tessera2 import errors
from tessera2.pool import SimpleConnectionPool, ThreadedConnectionPool
from tessera2.testing import _cluster as pgcluster

POOLS = [SimpleConnectionPool, ThreadedConnectionPool]


@pytest.fixture(scope="session")
def standby(throwaway_cluster: pgcluster.Cluster) -> Iterator[pgcluster.Cluster]:
    """A hot standby of the throwaway cluster (``pg_basebackup -R``), for the session."""
    replica = throwaway_cluster.make_standby()
    yield replica
    replica.stop(remove=True)


def multi_host(*ports: int, **params: str) -> str:
    """A DSN naming the test database on each of ``ports`` of the loopback, in order."""
    dsn = (
        f"host={','.join(['127.0.0.1'] * len(ports))} port={','.join(map(str, ports))}"
        f" dbname={pgcluster.Cluster.dbname} user={pgcluster.Cluster.user}"
    )
    return dsn + "".join(f" {key}={value}" for key, value in params.items())


def one(conn: Any, sql: str) -> Any:
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


def in_recovery(conn: Any) -> bool:
    value = one(conn, "SELECT pg_is_in_recovery()")
    conn.rollback()
    return value


@pytest.mark.parametrize(
    ("order", "attrs", "expected"),
    [
        (("standby", "primary"), "read-write", "primary"),
        (("standby", "primary"), "primary", "primary"),
        (("primary", "standby"), "read-only", "standby"),
        (("primary", "standby"), "standby", "standby"),
        (("primary", "standby"), "prefer-standby", "standby"),
        (("standby", "primary"), "any", "standby"),
        (("dead", "primary"), "any", "primary"),
        (("dead", "standby", "primary"), "read-write", "primary"),
        (("dead", "primary", "standby"), "standby", "standby"),
    ],
)
def test_target_session_attrs_pick_the_host(
    throwaway_cluster: pgcluster.Cluster,
    standby: pgcluster.Cluster,
    order: tuple[str, ...],
    attrs: str,
    expected: str,
) -> None:
    ports = {
        "primary": throwaway_cluster.port,
        "standby": standby.port,
        "dead": pgcluster.free_port(),
    }
    conn = tessera2.connect(multi_host(*(ports[h] for h in order), target_session_attrs=attrs))
    try:
        assert conn.info.port == ports[expected]
        assert in_recovery(conn) is (expected == "standby")
    finally:
        conn.close()


@pytest.mark.parametrize(
    ("role", "attrs", "message"),
    [
        ("primary", "standby", "server is not in hot standby mode"),
        ("primary", "read-only", "session is not read-only"),
        ("standby", "read-write", "session is read-only"),
        ("standby", "primary", "server is in hot standby mode"),
    ],
)
def test_no_host_of_the_wanted_kind(
    throwaway_cluster: pgcluster.Cluster,
    standby: pgcluster.Cluster,
    role: str,
    attrs: str,
    message: str,
) -> None:
    port = throwaway_cluster.port if role == "primary" else standby.port
    with pytest.raises(tessera2.OperationalError, match=message) as info:
        tessera2.connect(multi_host(pgcluster.free_port(), port, target_session_attrs=attrs))
    assert info.value.pgcode is None


@pytest.mark.parametrize(
    ("statement", "verb"),
    [
        ("CREATE TABLE replica_probe (i int)", "CREATE TABLE"),
        ("INSERT INTO replicated VALUES (2)", "INSERT"),
        ("SELECT nextval('replicated_seq')", "nextval()"),
    ],
)
def test_standby_refuses_writes(
    throwaway_cluster: pgcluster.Cluster,
    standby: pgcluster.Cluster,
    replicated: str,
    statement: str,
    verb: str,
) -> None:
    conn = tessera2.connect(standby.dsn())
    try:
        cur = conn.cursor()
        with pytest.raises(errors.ReadOnlySqlTransaction) as info:
            cur.execute(statement.replace("replicated", replicated))
        assert info.value.pgcode == "25006"
        assert info.value.pgerror.startswith(
            f"ERROR:  cannot execute {verb} in a read-only transaction"
        )
        assert isinstance(info.value, tessera2.InternalError)
        # The failed statement spoils the transaction only; reads go on after a rollback.
        conn.rollback()
        assert one(conn, f"SELECT array_agg(i) FROM {replicated}") == [1]
    finally:
        conn.close()


@pytest.fixture(scope="module")
def replicated(
    throwaway_cluster: pgcluster.Cluster, standby: pgcluster.Cluster, dsn: str
) -> Iterator[str]:
    """A table (and sequence) written on the primary and replayed on the standby."""
    name = f"replicated_{uuid.uuid4().hex[:8]}"
    with tessera2.connect(dsn) as conn:
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE {name} (i int); INSERT INTO {name} VALUES (1)")
        cur.execute(f"CREATE SEQUENCE {name}_seq")
    conn.close()
    with tessera2.connect(dsn) as conn:
        lsn = one(conn, "SELECT pg_current_wal_insert_lsn()::text")
    conn.close()
    standby.wait_for_replay(lsn)
    yield name
    with tessera2.connect(dsn) as conn:
        conn.cursor().execute(f"DROP TABLE {name}; DROP SEQUENCE {name}_seq")
    conn.close()


# -- pools --------------------------------------------------------------------------


@pytest.fixture
def lone_standby(throwaway_cluster: pgcluster.Cluster) -> Iterator[pgcluster.Cluster]:
    """A standby of its own, which the test may stop."""
    replica = throwaway_cluster.make_standby()
    yield replica
    replica.stop(remove=True)


@pytest.mark.parametrize("pool_class", POOLS, ids=lambda c: c.__name__)
def test_pool_moves_on_when_its_host_goes_away(
    throwaway_cluster: pgcluster.Cluster, lone_standby: pgcluster.Cluster, pool_class: type
) -> None:
    # Any host will do, the standby first: the pool's connections go there.
    pool = pool_class(2, 3, multi_host(lone_standby.port, throwaway_cluster.port))
    try:
        lent = [pool.getconn() for _ in range(2)]
        assert {c.info.port for c in lent} == {lone_standby.port}
        for c in lent:
            pool.putconn(c)
        lone_standby.stop()

        # The idle connections died with their server: the pool lends none of them,
        # but working ones on the host that is left, and a borrower sees no error.
        for _ in range(3):
            conn = pool.getconn()
            assert conn not in lent
            assert conn.info.port == throwaway_cluster.port
            assert one(conn, "SELECT 1") == 1
            pool.putconn(conn)
        assert all(c.closed for c in lent)
    finally:
        pool.closeall()


@pytest.mark.parametrize("pool_class", POOLS, ids=lambda c: c.__name__)
def test_pool_drops_connections_the_server_ended(dsn: str, admin: Any, pool_class: type) -> None:
    pool = pool_class(2, 2, dsn, application_name="ended_by_server")
    try:
        idle = pool.getconn()
        lent = pool.getconn()
        pool.putconn(idle)
        # Waits until the two server processes have gone.
        admin.terminate("application_name = 'ended_by_server'")
        # A lent connection fails its next statement and is not kept...
        with pytest.raises(tessera2.OperationalError):
            lent.cursor().execute("SELECT 1")
        assert lent.closed == 2
        pool.putconn(lent)
        # ...and an idle one is noticed before it is lent out again.
        for _ in range(2):
            conn = pool.getconn()
            assert conn is not idle and conn is not lent
            assert one(conn, "SELECT 2") == 2
            pool.putconn(conn)
        assert idle.closed
    finally:
        pool.closeall()


def test_pool_keeps_an_idle_connection_that_got_a_notification(dsn: str) -> None:
    """Input on an idle connection is not always a server saying goodbye."""
    pool = SimpleConnectionPool(1, 1, dsn)
    try:
        conn = pool.getconn()
        conn.autocommit = True
        conn.cursor().execute("LISTEN pool_chan")
        pool.putconn(conn)
        with tessera2.connect(dsn) as other:
            other.cursor().execute("NOTIFY pool_chan, 'still here'")
        other.close()
        assert select.select([conn.fileno()], [], [], 30)[0], "the notification never came"
        again = pool.getconn()
        assert again is conn
        again.poll()
        assert [n.payload for n in again.notifies] == ["still here"]
    finally:
        pool.closeall()
