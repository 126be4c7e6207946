"""Transaction control and session characteristics of a connection."""

from __future__ import annotations

import pytest

import tessera2
from tessera2 import _tessera


def read_only_default(conn) -> str:
    """The session's read-only default as the server reports it; servers before 14 do
    not report it, so there it is asked for (and the transaction that opens ended)."""
    if conn.server_version >= 140000:
        return conn.get_parameter_status("default_transaction_read_only")
    cur = conn.cursor()
    cur.execute("SHOW default_transaction_read_only")
    (value,) = cur.fetchone()
    if not conn.autocommit:
        conn.rollback()
    return value


@pytest.fixture
def sent(sent_sql):
    """Runs statements on a fresh connection `conn` and returns the commands it sent."""
    return lambda body: sent_sql(body, "command")


def test_defaults(conn) -> None:
    assert conn.autocommit is False
    assert conn.isolation_level is None and conn.readonly is None and conn.deferrable is None


def test_characteristics_wait_for_the_next_transaction(sent) -> None:
    # Outside autocommit the next BEGIN carries them: nothing is sent now.
    assert sent("conn.readonly = True\nconn.isolation_level = 'serializable'\n") == []


def test_autocommit_makes_them_session_defaults(conn, sent) -> None:
    assert sent(
        """
        conn.autocommit = True
        conn.readonly = True
        conn.deferrable = False
        conn.isolation_level = 2
        conn.autocommit = False
        """
    ) == [
        "SET default_transaction_read_only TO 'on'",
        "SET default_transaction_deferrable TO 'off'",
        "SET default_transaction_isolation TO 'REPEATABLE READ'",
        "SET default_transaction_isolation TO DEFAULT",
        "SET default_transaction_read_only TO DEFAULT",
        "SET default_transaction_deferrable TO DEFAULT",
    ]
    # The server reports the read-only default, so the effect is visible here.
    conn.autocommit = True
    conn.readonly = True
    assert read_only_default(conn) == "on"
    conn.autocommit = False
    assert read_only_default(conn) == "off"
    assert conn.readonly is True  # kept for the transactions to come


@pytest.mark.parametrize(
    ("value", "stored"),
    [
        (None, None),
        (1, 1),
        (4, 4),
        ("serializable", 3),
        (b"Read Committed", 1),
        ("DEFAULT", None),
    ],
)
def test_isolation_level_values(conn, value, stored) -> None:
    conn.isolation_level = value
    assert conn.isolation_level == stored


@pytest.mark.parametrize(
    ("attribute", "value", "error", "message"),
    [
        ("isolation_level", 0, ValueError, "isolation_level must be between 1 and 4"),
        ("isolation_level", 5, ValueError, "isolation_level must be between 1 and 4"),
        ("isolation_level", "bogus", ValueError, "bad value for isolation_level: 'bogus'"),
        ("isolation_level", 1.5, TypeError, "Expected bytes or unicode string, got float instead"),
        ("readonly", "off", ValueError, "the only string accepted is 'default'; got off"),
        ("deferrable", b"yes", ValueError, "the only string accepted is 'default'; got yes"),
    ],
)
def test_bad_values(conn, attribute: str, value, error: type, message: str) -> None:
    with pytest.raises(error) as info:
        setattr(conn, attribute, value)
    assert str(info.value) == message
    assert getattr(conn, attribute) is None


@pytest.mark.parametrize(("value", "stored"), [(True, True), (0, False), ("Default", None)])
def test_onoff_values(conn, value, stored) -> None:
    conn.readonly = value
    conn.deferrable = value
    assert conn.readonly is stored and conn.deferrable is stored


def test_set_session(conn) -> None:
    conn.set_session("repeatable read", True, False, True)
    assert (conn.isolation_level, conn.readonly, conn.deferrable, conn.autocommit) == (
        2,
        True,
        False,
        True,
    )
    # None leaves a setting as it is; "default" selects the default.
    conn.set_session(readonly=None, deferrable="default")
    assert conn.readonly is True and conn.deferrable is None
    assert read_only_default(conn) == "on"
    with pytest.raises(ValueError):
        conn.set_session(isolation_level=9, readonly=True)
    assert conn.isolation_level == 2  # nothing stored on a bad argument
    with pytest.raises(TypeError):
        conn.set_session(bogus=1)


def test_set_isolation_level(conn) -> None:
    conn.set_isolation_level(0)
    assert conn.autocommit is True
    conn.set_isolation_level(3)
    assert (conn.autocommit, conn.isolation_level) == (False, 3)
    conn.set_isolation_level(None)
    assert conn.isolation_level is None
    conn.set_isolation_level("anything else")
    assert conn.isolation_level == 1
    with pytest.raises(ValueError, match="^isolation level must be between 0 and 4$"):
        conn.set_isolation_level(5)


def test_commit_and_rollback_without_a_transaction_send_nothing(sent) -> None:
    assert sent("assert conn.commit() is None\nassert conn.rollback() is None\n") == []


def test_checks(dsn: str) -> None:
    async_conn = _tessera._connect(dsn, async_=1)
    try:
        for name in ("commit", "rollback", "reset"):
            with pytest.raises(
                tessera2.ProgrammingError, match=f"^{name} cannot be used in asynchronous mode$"
            ):
                getattr(async_conn, name)()
        with pytest.raises(
            tessera2.ProgrammingError, match="^set_session cannot be used in asynchronous mode$"
        ):
            async_conn.readonly = True
        with pytest.raises(
            tessera2.ProgrammingError,
            match='^"isolation_level" cannot be used in asynchronous mode$',
        ):
            async_conn.set_isolation_level(1)
    finally:
        async_conn.close()
    closed = _tessera._connect(dsn)
    closed.close()
    for action in (
        closed.commit,
        closed.rollback,
        closed.reset,
        closed.__enter__,
        lambda: setattr(closed, "autocommit", True),
        lambda: closed.set_session(readonly=True),
        lambda: closed.set_isolation_level(1),
    ):
        with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
            action()


def test_attributes_cannot_be_deleted(conn) -> None:
    for name in ("autocommit", "isolation_level", "readonly", "deferrable"):
        with pytest.raises(AttributeError):
            delattr(conn, name)


class RecordingConnection(_tessera.connection):
    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.calls: list[str] = []

    def commit(self) -> None:
        self.calls.append("commit")
        super().commit()

    def rollback(self) -> None:
        self.calls.append("rollback")
        super().rollback()


def test_with_block(dsn: str) -> None:
    conn = _tessera._connect(dsn, connection_factory=RecordingConnection)
    try:
        with conn as entered:
            assert entered is conn
            with pytest.raises(
                tessera2.ProgrammingError, match="^the connection cannot be re-entered recursively$"
            ):
                conn.__enter__()
        with pytest.raises(ZeroDivisionError):
            with conn:
                raise ZeroDivisionError
        assert conn.calls == ["commit", "rollback"]
        assert conn.closed == 0  # a with block does not close the connection
    finally:
        conn.close()


def test_reset(conn, sent, throwaway_cluster, admin) -> None:
    assert sent("conn.autocommit = True\nconn.readonly = True\nconn.reset()\n") == [
        "SET default_transaction_read_only TO 'on'",
        "DISCARD ALL",
    ]
    conn.autocommit = True
    conn.readonly = True
    conn.reset()
    assert (conn.autocommit, conn.readonly) == (False, None)
    assert read_only_default(conn) == "off"
    assert conn.status == 1


def test_reset_restores_datestyle(throwaway_cluster, admin) -> None:
    if not admin.run("SELECT 1 FROM pg_database WHERE datname = 'tessera_sqlstyle'"):
        admin.run("CREATE DATABASE tessera_sqlstyle")
        admin.run("ALTER DATABASE tessera_sqlstyle SET datestyle TO 'SQL, DMY'")
    conn = _tessera._connect(throwaway_cluster.dsn(dbname="tessera_sqlstyle"))
    try:
        assert conn.get_parameter_status("DateStyle").startswith("ISO")
        conn.reset()  # DISCARD ALL brings the database's DateStyle back; setup fixes it
        assert conn.get_parameter_status("DateStyle").startswith("ISO")
    finally:
        conn.close()


@pytest.mark.parametrize(
    ("settings", "begin"),
    [
        ("", "BEGIN"),
        ("conn.isolation_level = 'read committed'", "BEGIN ISOLATION LEVEL READ COMMITTED"),
        ("conn.isolation_level = 2", "BEGIN ISOLATION LEVEL REPEATABLE READ"),
        ("conn.isolation_level = 'serializable'", "BEGIN ISOLATION LEVEL SERIALIZABLE"),
        ("conn.isolation_level = 4", "BEGIN ISOLATION LEVEL READ UNCOMMITTED"),
        ("conn.readonly = True", "BEGIN READ ONLY"),
        ("conn.readonly = False", "BEGIN READ WRITE"),
        ("conn.deferrable = True", "BEGIN DEFERRABLE"),
        ("conn.deferrable = False", "BEGIN NOT DEFERRABLE"),
        (
            "conn.set_session('repeatable read', readonly=True, deferrable=True)",
            "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY DEFERRABLE",
        ),
    ],
)
def test_begin_carries_the_characteristics(sent_sql, settings: str, begin: str) -> None:
    sent = sent_sql(f"{settings}\ncur = conn.cursor()\ncur.execute('SELECT 1')\n")
    assert sent == [begin, "SELECT 1"]


def test_with_block_commits_and_rolls_back_data(dsn: str) -> None:
    conn = tessera2.connect(dsn)
    try:
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE w (i int)")
        conn.commit()
        with conn:
            cur.execute("INSERT INTO w VALUES (1)")
        assert conn.status == 1
        with pytest.raises(KeyError), conn:
            cur.execute("INSERT INTO w VALUES (2)")
            raise KeyError
        cur.execute("SELECT array_agg(i) FROM w")
        assert cur.fetchone() == ([1],)
        # The server applies the characteristics: a read-only transaction refuses writes.
        conn.rollback()
        conn.readonly = True
        with pytest.raises(tessera2.errors.ReadOnlySqlTransaction):
            cur.execute("CREATE TABLE tessera_never_made (i int)")  # temp tables stay writable
        conn.rollback()
    finally:
        conn.close()
