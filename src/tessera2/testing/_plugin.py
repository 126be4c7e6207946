"""The pytest side of :mod:`tessera2.testing`: fixtures and session hooks."""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import pytest

import tessera2
from tessera2 import extensions
from tessera2.testing._cluster import Cluster

DSN_ENV = "TESSERA_TEST_DSN"
SAVEPOINT = "tessera_test"

_cluster_key = pytest.StashKey[Cluster]()
_note_key = pytest.StashKey[str]()


def _external_dsn() -> str | None:
    return os.environ.get(DSN_ENV) or None


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addini(
        "tessera_tls",
        "TLS on the throwaway cluster: auto (when openssl is installed), on or off",
        default="auto",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "slow: takes noticeably longer than the rest")


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    """Stop the cluster; keep its files for inspection if anything failed."""
    cluster = session.config.stash.get(_cluster_key, None)
    if cluster is None:
        return
    try:
        cluster.stop()
    finally:
        if session.testsfailed:
            session.config.stash[_note_key] = (
                f"tests failed: throwaway cluster kept in {cluster.basedir}, "
                f"server log: {cluster.logfile}"
            )
        else:
            cluster.stop(remove=True)


def pytest_terminal_summary(terminalreporter: pytest.TerminalReporter) -> None:
    note = terminalreporter.config.stash.get(_note_key, None)
    if note:
        terminalreporter.write_line(note, yellow=True)


def _tls_setting(config: pytest.Config) -> bool | None:
    value = str(config.getini("tessera_tls")).strip().lower()
    if value in ("on", "true", "1", "yes"):
        return True
    if value in ("off", "false", "0", "no"):
        return False
    if value == "auto":
        return None
    raise pytest.UsageError(f"tessera_tls must be auto, on or off, not {value!r}")


@pytest.fixture(scope="session")
def tessera_cluster(pytestconfig: pytest.Config) -> Iterator[Cluster | None]:
    """The throwaway cluster, or None when ``TESSERA_TEST_DSN`` names a server."""
    if _external_dsn():
        yield None
        return
    cluster = Cluster(tls=_tls_setting(pytestconfig))
    # Registered before start() so a failed start still leaves its log behind.
    pytestconfig.stash[_cluster_key] = cluster
    cluster.start()
    yield cluster
    cluster.stop()


@pytest.fixture(scope="session")
def tessera_dsn(tessera_cluster: Cluster | None) -> str:
    """libpq connection string of the server under test (a superuser on the cluster)."""
    if tessera_cluster is None:
        external = _external_dsn()
        assert external is not None
        return external
    return tessera_cluster.dsn()


class UndoneConnection(extensions.connection):
    """A connection living in one transaction that is rolled back when the test ends.

    ``commit()`` keeps the work so far for the rest of the test (it moves a savepoint
    forward), ``rollback()`` returns to the last commit; neither ends the outer
    transaction. Autocommit would escape it and is refused.
    """

    def commit(self) -> None:
        if self.info.transaction_status == extensions.TRANSACTION_STATUS_INERROR:
            # As the server treats COMMIT of a failed transaction: a rollback.
            self.rollback()
            return
        with self.cursor() as cur:
            cur.execute(f"RELEASE SAVEPOINT {SAVEPOINT}; SAVEPOINT {SAVEPOINT}")

    def rollback(self) -> None:
        with self.cursor() as cur:
            cur.execute(f"ROLLBACK TO SAVEPOINT {SAVEPOINT}")

    @property
    def autocommit(self) -> bool:
        return False

    @autocommit.setter
    def autocommit(self, value: bool) -> None:
        if value:
            raise tessera2.ProgrammingError(
                "tessera_conn keeps every test in one transaction: "
                "connect to tessera_dsn for autocommit work"
            )

    def set_session(self, *args: Any, **kwargs: Any) -> None:
        if kwargs.get("autocommit") or (len(args) > 3 and args[3]):
            self.autocommit = True
        super().set_session(*args, **kwargs)

    def _undo(self) -> None:
        extensions.connection.rollback(self)


@pytest.fixture
def tessera_conn(tessera_dsn: str) -> Iterator[Any]:
    """A connection whose work is undone when the test ends.

    Everything runs in one transaction, rolled back after the test, so nothing a test
    creates (tables, rows, roles...) is seen by the next one; ``commit()`` and
    ``rollback()`` work within it through a savepoint.
    """
    conn = tessera2.connect(tessera_dsn, connection_factory=UndoneConnection)
    with conn.cursor() as cur:
        cur.execute(f"SAVEPOINT {SAVEPOINT}")
    try:
        yield conn
    finally:
        if not conn.closed:
            conn._undo()
            conn.close()
