"""Shared fixtures: a throwaway PostgreSQL server, started only when a test needs one."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

# Test helpers in tools/ (gen_errorcodes, and pgcluster for scripts) import by name.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
# The plugin is imported here before pytest_plugins loads it; rewrite its asserts anyway.
pytest.register_assert_rewrite("tessera2.testing")

from support.traced import statements_sent  # noqa: E402

from tessera2.testing import DSN_ENV, Cluster  # noqa: E402
from tessera2.testing import _cluster as pgcluster  # noqa: E402

# The throwaway cluster, its removal (kept when a test failed) and TESSERA_TEST_DSN come
# from the plugin users enable for their own tests.
pytest_plugins = ["tessera2.testing", "pytester"]

# A sanitizer run preloads its runtime into this interpreter. Programs the tests start
# (psql, the server binaries) must not inherit it; child Pythons that load the
# instrumented extension must. See run_python.
_PRELOAD = os.environ.pop("LD_PRELOAD", None)

# In the leak run (detect_leaks=1) child Pythons run with AddressSanitizer alone: what
# the run checks is the suite's own process, and LeakSanitizer's tracer was seen to
# crash at random as a short-lived child exited (a thread of it still ending).
_CHILD_ASAN_OPTIONS = os.environ.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "detect_leaks=0")


def _sanitized_child(environ: dict[str, str]) -> dict[str, str]:
    """``environ`` with the sanitizer runtime of a child Python, when the suite has one."""
    if _PRELOAD:
        environ["LD_PRELOAD"] = _PRELOAD
        if _CHILD_ASAN_OPTIONS:
            environ["ASAN_OPTIONS"] = _CHILD_ASAN_OPTIONS
    return environ


# A shell starts background jobs with SIGINT ignored, and Python then leaves it so: the
# tests that interrupt a wait (Ctrl-C, consume_stream) would wait for ever. The suite
# always runs with the interpreter's own handler.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def pg_cluster(tessera_cluster: Cluster | None) -> Cluster | None:
    """The throwaway cluster, or None when ``TESSERA_TEST_DSN`` names a server."""
    return tessera_cluster


@pytest.fixture(scope="session")
def dsn(tessera_dsn: str) -> str:
    """libpq connection string of the server under test, as the ``tessera`` superuser."""
    return tessera_dsn


@pytest.fixture(scope="session")
def throwaway_cluster(pg_cluster: pgcluster.Cluster | None) -> pgcluster.Cluster:
    """The throwaway cluster; skips the test when an external server is in use."""
    if pg_cluster is None:
        pytest.skip(f"needs the throwaway cluster ({DSN_ENV} is set)")
    return pg_cluster


@pytest.fixture(scope="session")
def server_settings(dsn: str) -> dict[str, str]:
    """The settings of the server under test (the suite's own cluster or the one
    ``TESSERA_TEST_DSN`` names), read once."""
    import tessera2

    c = tessera2.connect(dsn)
    try:
        with c.cursor() as cur:
            cur.execute("SELECT name, setting FROM pg_settings")
            return dict(cur.fetchall())
    finally:
        c.close()


@pytest.fixture
def needs_logical_decoding(server_settings: dict[str, str]) -> None:
    """Skips a test on a server that cannot make logical replication slots."""
    if server_settings.get("wal_level") != "logical":
        pytest.skip(
            f"needs wal_level=logical on the server (it has {server_settings.get('wal_level')})"
        )


@pytest.fixture
def needs_prepared_transactions(server_settings: dict[str, str]) -> None:
    """Skips a test on a server that refuses PREPARE TRANSACTION."""
    if int(server_settings.get("max_prepared_transactions", "0")) == 0:
        pytest.skip("needs max_prepared_transactions > 0 on the server (it has 0)")


@pytest.fixture(scope="session")
def scram_dsn(throwaway_cluster: pgcluster.Cluster) -> str:
    """TCP connection string for the SCRAM-only role, password included."""
    return throwaway_cluster.dsn(
        user=throwaway_cluster.scram_user, password=throwaway_cluster.scram_password
    )


class Admin:
    """Runs SQL as the bootstrap superuser through psql on the cluster's socket."""

    def __init__(self, cluster: pgcluster.Cluster) -> None:
        self.cluster = cluster

    def run(self, sql: str, dbname: str | None = None) -> str:
        """Execute one SQL command and return psql's unaligned output, stripped."""
        return self.cluster.psql(sql, dbname=dbname).strip()

    def terminate(self, where: str, timeout: float = 30.0) -> int:
        """End the server processes ``pg_stat_activity`` rows matching ``where`` name,
        and wait until they have gone; the number ended. (The waiting form of
        ``pg_terminate_backend`` is 14's: the view is polled, for every server.)"""
        ended = int(
            self.run(f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE {where}")
        )
        deadline = time.monotonic() + timeout
        while int(self.run(f"SELECT count(*) FROM pg_stat_activity WHERE {where}")):
            if time.monotonic() > deadline:
                raise AssertionError(f"server processes where {where} did not end")
            time.sleep(0.02)
        return ended


@pytest.fixture(scope="session")
def admin(throwaway_cluster: pgcluster.Cluster) -> Admin:
    """Superuser access to the throwaway cluster (skips against an external server)."""
    return Admin(throwaway_cluster)


@pytest.fixture
def child_preload(monkeypatch: pytest.MonkeyPatch) -> None:
    """Child Pythons started by the test (pytester's subprocess runs) get the sanitizer
    runtime back; the plugin keeps it from the server programs."""
    for key, value in _sanitized_child({}).items():
        monkeypatch.setenv(key, value)


RunPython = Callable[..., "subprocess.CompletedProcess[str]"]


@pytest.fixture
def run_python() -> RunPython:
    """Runs a snippet in a fresh interpreter; keyword arguments set (or, with None,
    remove) environment variables. TESSERA_DEBUG is unset unless given."""

    def run(code: str, **env: str | None) -> subprocess.CompletedProcess[str]:
        environ = _sanitized_child({k: v for k, v in os.environ.items() if k != "TESSERA_DEBUG"})
        for key, value in env.items():
            if value is None:
                environ.pop(key, None)
            else:
                environ[key] = value
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=environ,
            timeout=120,
            check=False,
        )

    return run


@pytest.fixture
def python_env() -> dict[str, str]:
    """The environment for a child interpreter started by a test itself (the sanitizer
    runtime preloaded when the suite runs with it; TESSERA_DEBUG unset)."""
    return _sanitized_child({k: v for k, v in os.environ.items() if k != "TESSERA_DEBUG"})


@pytest.fixture
def conn(dsn: str) -> Iterator[Any]:
    """A fresh blocking connection (the native core's connection type), closed after
    the test. Test files use this one rather than defining their own."""
    import tessera2

    c = tessera2.connect(dsn)
    yield c
    c.close()


class Threads:
    """Threads a test starts: join() waits for all of them (bounded) and raises the first
    exception any of them raised, so a failure in a thread fails the test."""

    def __init__(self) -> None:
        self._threads: list[threading.Thread] = []
        self._errors: list[BaseException] = []

    def start(self, target: Callable[..., object], *args: object) -> threading.Thread:
        def run() -> None:
            try:
                target(*args)
            except BaseException as exc:  # noqa: BLE001 - raised again by join()
                self._errors.append(exc)

        thread = threading.Thread(target=run, daemon=True)
        self._threads.append(thread)
        thread.start()
        return thread

    def join(self, timeout: float = 120) -> None:
        for thread in self._threads:
            thread.join(timeout)
            assert not thread.is_alive(), f"{thread.name} did not end within {timeout} s"
        self._threads.clear()
        if self._errors:
            raise self._errors[0]


@pytest.fixture
def threads() -> Iterator[Threads]:
    """Runs threads for a test (see Threads); any still running are joined at the end."""
    running = Threads()
    yield running
    running.join()


@pytest.fixture
def held_key(dsn: str) -> Iterator[str]:
    """The name of a table whose key 1 another session has inserted without committing:
    a COPY FROM of that key waits for the lock after its first rows, and the server stops
    reading the data the client goes on sending."""
    import secrets

    import tessera2

    name = f"held_key_{secrets.token_hex(6)}"
    holder = tessera2.connect(dsn)
    cur = holder.cursor()
    cur.execute(f"CREATE TABLE {name} (x int PRIMARY KEY)")
    holder.commit()
    cur.execute(f"INSERT INTO {name} VALUES (1)")
    yield name
    holder.rollback()
    cur.execute("SET lock_timeout TO '10s'")
    cur.execute(f"DROP TABLE {name}")
    holder.commit()
    holder.close()


@pytest.fixture
def cur(conn: Any) -> Any:
    """A cursor on a fresh connection."""
    return conn.cursor()


@pytest.fixture(scope="module")
def e_quotes_conn(admin: Admin, throwaway_cluster: pgcluster.Cluster) -> Iterator[Any]:
    """A connection to a database with standard_conforming_strings off, where string
    literals holding backslashes take the E'' form."""
    from tessera2 import _tessera

    if not admin.run("SELECT 1 FROM pg_database WHERE datname = 'tessera_escapes'"):
        admin.run("CREATE DATABASE tessera_escapes")
        admin.run("ALTER DATABASE tessera_escapes SET standard_conforming_strings TO off")
    c = _tessera._connect(throwaway_cluster.dsn(dbname="tessera_escapes"))
    yield c
    c.close()


SentSql = Callable[..., list[str]]


@pytest.fixture
def sent_sql(run_python: RunPython, dsn: str) -> SentSql:
    """Runs `body` in a child interpreter with the trace on, `conn` a fresh connection,
    and returns the statements and commands the connection sent, in order: of the kinds
    given after `body` (see tests/support/traced.py), every kind by default."""

    def run(body: str, *kinds: str) -> list[str]:
        code = f"import tessera2\nconn = tessera2.connect({dsn!r})\n" + textwrap.dedent(body)
        result = run_python(code, TESSERA_DEBUG="")
        assert result.returncode == 0, result.stderr
        return statements_sent(result.stderr, *kinds)

    return run
