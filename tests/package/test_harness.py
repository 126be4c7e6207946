"""The test server is reachable and configured the way the suite relies on."""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest

from tessera2.testing import _cluster as pgcluster
from tessera2.testing._cluster import Cluster

PSQL = shutil.which("psql")
pytestmark = pytest.mark.skipif(PSQL is None, reason="psql is not installed")


def psql(conninfo: str, sql: str, password: str | None = None) -> subprocess.CompletedProcess[str]:
    """Run ``sql`` through a plain libpq connection; never prompts for a password."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["PGPASSFILE"] = os.devnull
    if password is not None:
        env["PGPASSWORD"] = password
    assert PSQL is not None
    return subprocess.run(
        [PSQL, conninfo, "-X", "-w", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
        capture_output=True,
        text=True,
        env=env,
        stdin=subprocess.DEVNULL,
        timeout=60,
    )


def query(conninfo: str, sql: str, password: str | None = None) -> str:
    """Output of ``sql``, failing the test with psql's message if it errors."""
    proc = psql(conninfo, sql, password)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_dsn_reaches_a_server(dsn: str) -> None:
    assert query(dsn, "SELECT 6 * 7") == "42"


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("SHOW wal_level", "logical"),
        ("SHOW max_prepared_transactions", "10"),
        ("SHOW max_replication_slots", "10"),
        ("SHOW ssl", "on"),
        ("SHOW password_encryption", "scram-sha-256"),
        ("SHOW server_encoding", "UTF8"),
        ("SELECT current_user", "tessera"),
        ("SELECT current_database()", "tessera_test"),
        ("SELECT rolsuper AND rolreplication FROM pg_roles WHERE rolname = current_user", "t"),
    ],
)
def test_server_settings(throwaway_cluster: Cluster, dsn: str, sql: str, expected: str) -> None:
    assert query(dsn, sql) == expected


@pytest.mark.parametrize(("sslmode", "encrypted"), [("require", "t"), ("disable", "f")])
def test_tcp_ssl(throwaway_cluster: Cluster, dsn: str, sslmode: str, encrypted: str) -> None:
    sql = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
    assert query(f"{dsn} sslmode={sslmode}", sql) == encrypted


@pytest.mark.parametrize("transport", ["tcp", "socket"])
@pytest.mark.parametrize(
    ("password", "error"),
    [
        ("right", None),
        ("wrong", "password authentication failed"),
        (None, "no password supplied"),
    ],
)
def test_scram_role_needs_its_password(
    throwaway_cluster: Cluster, transport: str, password: str | None, error: str | None
) -> None:
    cluster = throwaway_cluster
    make = cluster.dsn if transport == "tcp" else cluster.socket_dsn
    conninfo = make(user=cluster.scram_user)
    if password == "right":
        password = cluster.scram_password
    proc = psql(conninfo, "SELECT current_user", password)
    if error is None:
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == cluster.scram_user
    else:
        assert proc.returncode != 0
        assert error in proc.stderr


def test_scram_dsn_logs_in(scram_dsn: str, throwaway_cluster: Cluster) -> None:
    assert query(scram_dsn, "SELECT current_user") == throwaway_cluster.scram_user


def test_scram_password_stays_secret(throwaway_cluster: Cluster, admin) -> None:
    role = throwaway_cluster.scram_user
    stored = admin.run(f"SELECT rolpassword FROM pg_authid WHERE rolname = '{role}'")
    assert stored.startswith("SCRAM-SHA-256$")
    assert throwaway_cluster.scram_password not in stored
    assert throwaway_cluster.scram_password not in throwaway_cluster.log_text()


@pytest.mark.parametrize(("mode", "dbname"), [("database", "tessera_test"), ("true", "")])
def test_replication_connection(
    throwaway_cluster: Cluster, dsn: str, mode: str, dbname: str
) -> None:
    row = query(f"{dsn} replication={mode}", "IDENTIFY_SYSTEM")
    systemid, timeline, _xlogpos, reported_db = row.split("|")
    assert systemid.isdigit() and timeline == "1"
    assert reported_db == dbname


def test_dsn_overrides_are_quoted(throwaway_cluster: Cluster) -> None:
    name = "it's a \\ test"
    conninfo = throwaway_cluster.socket_dsn(application_name=name, dbname="postgres")
    sql = "SELECT current_setting('application_name'), current_database()"
    assert query(conninfo, sql) == f"{name}|postgres"


def test_cluster_psql_reports_errors(admin) -> None:
    with pytest.raises(pgcluster.ClusterError, match="syntax error"):
        admin.run("SELEC 1")


@pytest.mark.slow
def test_cluster_lifecycle() -> None:
    """A cluster survives restart and stop, is reused with its data, and can be removed."""
    try:
        first = pgcluster.Cluster()
    except pgcluster.ClusterError as exc:
        pytest.skip(str(exc))
    basedir = first.basedir
    try:
        first.start()
        first.psql("CREATE TABLE kept (n int)")
        before = first.psql("SELECT pg_postmaster_start_time()")
        first.restart()
        assert first.psql("SELECT pg_postmaster_start_time()") != before
        assert query(first.dsn(), "SELECT count(*) FROM kept") == "0"
        first.stop()
        assert not first.running()

        again = pgcluster.Cluster(basedir=basedir)
        assert again.port == first.port
        again.start()
        assert query(again.dsn(), "SELECT to_regclass('kept') IS NOT NULL") == "t"
        assert query(again.dsn(user=again.scram_user), "SELECT 1", again.scram_password) == "1"
    finally:
        pgcluster.Cluster(basedir=basedir).stop(remove=True)
    assert not os.path.exists(basedir)
