"""Through PgBouncer in transaction pooling: what works, and what cannot.

In transaction pooling the bouncer lends a client one server session for one
transaction (in autocommit, for one statement) and gives it to whichever client asks
next. Everything that lives in a transaction works; whatever a client leaves in the
session (cursors held past a commit, temporary tables, LISTEN, SET) stays behind on
a session that another client gets. The tests of what cannot work show that
misbehaviour as it is seen: the next client inherits it, the first one has lost it.
"""

from __future__ import annotations

import io
import threading
import time
import uuid
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support import pgbouncer
from support.asyncwait import wait

import tessera2
from tessera2 import errors, extensions
from tessera2.extras import wait_select


@pytest.fixture(scope="session")
def pgbouncer_program() -> str:
    """The pgbouncer program; the tests skip when it is not installed."""
    program = pgbouncer.find_pgbouncer()
    if program is None:
        pytest.skip("pgbouncer is not installed (Debian: apt-get install pgbouncer)")
    return program


@pytest.fixture
def bouncer(throwaway_cluster: Any, pgbouncer_program: str) -> Iterator[pgbouncer.PgBouncer]:
    """A fresh bouncer per test: what one test leaves in a pooled session (the point
    of the tests of what cannot work) never reaches the next."""
    b = pgbouncer.PgBouncer(throwaway_cluster, pgbouncer_program)
    b.start()
    yield b
    b.stop()


@pytest.fixture
def connect(bouncer: pgbouncer.PgBouncer) -> Iterator[Callable[..., Any]]:
    """Opens connections through the bouncer; all are closed after the test."""
    opened: list[Any] = []

    def open_one(**kwargs: Any) -> Any:
        c = tessera2.connect(bouncer.dsn(), **kwargs)
        opened.append(c)
        return c

    yield open_one
    for c in opened:
        c.close()


@pytest.fixture
def table(dsn: str) -> Iterator[str]:
    """A table made and dropped directly on the server. Tests ask for it before
    ``connect``, so their connections are closed when it is dropped; a transaction a
    failed test left prepared (its gtrid names the table) is rolled back first."""
    name = f"bouncer_{uuid.uuid4().hex[:8]}"
    with tessera2.connect(dsn) as direct:
        direct.cursor().execute(f"CREATE TABLE {name} (i int)")
    direct.close()
    yield name
    direct = tessera2.connect(dsn)
    try:
        direct.autocommit = True
        for xid in direct.tpc_recover():
            if name in (xid.gtrid or ""):
                direct.tpc_rollback(xid)
        cur = direct.cursor()
        cur.execute("SET lock_timeout TO '10s'")
        cur.execute(f"DROP TABLE {name}")
    finally:
        direct.close()


def one(conn: Any, sql: str) -> Any:
    cur = conn.cursor()
    cur.execute(sql)
    return cur.fetchone()[0]


def backend_pid(conn: Any) -> int:
    return one(conn, "SELECT pg_backend_pid()")


def take_session(other: Any, pid: int) -> None:
    """Has ``other`` (not in autocommit) open a transaction on the server session
    ``pid`` that another client just gave back, and keep it.

    The bouncer lends the session used last first, so the next client to ask gets
    it; the check makes the tests say so when that is not what happened.
    """
    assert not other.autocommit
    assert backend_pid(other) == pid, "the bouncer did not lend the session given back last"


# -- what works ------------------------------------------------------------------------


def test_autocommit_statements(table: str, connect: Callable[..., Any]) -> None:
    conn = connect()
    conn.autocommit = True
    cur = conn.cursor()
    for i in range(5):
        cur.execute(f"INSERT INTO {table} VALUES (%s)", (i,))
        assert cur.rowcount == 1
    cur.execute(f"SELECT array_agg(i ORDER BY i) FROM {table}")
    assert cur.fetchone()[0] == [0, 1, 2, 3, 4]
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def test_transactions_keep_one_session(table: str, connect: Callable[..., Any], dsn: str) -> None:
    conn, other = connect(), connect()
    cur = conn.cursor()
    cur.execute(f"INSERT INTO {table} VALUES (1)")
    pid = backend_pid(conn)
    # Another client meanwhile gets a session of its own, not this one.
    assert backend_pid(other) != pid
    cur.execute(f"SELECT count(*), pg_backend_pid() FROM {table}")
    assert cur.fetchone() == (1, pid)
    conn.rollback()
    assert one(other, f"SELECT count(*) FROM {table}") == 0
    other.rollback()

    cur.execute(f"INSERT INTO {table} VALUES (2)")
    conn.commit()
    with tessera2.connect(dsn) as direct:
        assert one(direct, f"SELECT array_agg(i) FROM {table}") == [2]
    direct.close()


def test_failed_transaction_is_rolled_back(connect: Callable[..., Any]) -> None:
    conn = connect()
    cur = conn.cursor()
    with pytest.raises(errors.DivisionByZero):
        cur.execute("SELECT 1 / 0")
    with pytest.raises(errors.InFailedSqlTransaction):
        cur.execute("SELECT 1")
    conn.rollback()
    cur.execute("SELECT 2")
    assert cur.fetchone() == (2,)


def test_executemany_bound_and_refused_inside_a_transaction(
    table: str, connect: Callable[..., Any]
) -> None:
    # executemany prepares only the unnamed statement, inside the transaction that
    # keeps the session; one the server refuses to prepare falls back within it too.
    conn, other = connect(), connect()
    cur = conn.cursor()
    cur.executemany(f"INSERT INTO {table} VALUES (%s)", [(i,) for i in range(50)])
    assert cur.rowcount == 50
    assert one(other, "SELECT 1") == 1  # the bouncer lends another session meanwhile
    other.rollback()
    cur.executemany("SELECT %s IS NULL", [("a",), (None,)])
    assert cur.statusmessage == "SELECT 1" and cur.rowcount == 2
    conn.commit()
    cur.executemany(f"INSERT INTO {table} VALUES (%s)", [(50,), (51,)])
    conn.commit()
    assert one(conn, f"SELECT count(*) FROM {table}") == 52
    conn.rollback()


def test_executemany_bound_with_the_bouncers_prepared_statements(
    throwaway_cluster: Any, pgbouncer_program: str, table: str
) -> None:
    # From 1.21 the bouncer can carry protocol-level prepared statements from session
    # to session (max_prepared_statements); the unnamed statement executemany binds
    # its rows to works the same with it on.
    if pgbouncer.pgbouncer_version(pgbouncer_program) < (1, 21):
        pytest.skip("max_prepared_statements needs PgBouncer 1.21")
    b = pgbouncer.PgBouncer(
        throwaway_cluster, pgbouncer_program, {"max_prepared_statements": "100"}
    )
    b.start()
    try:
        conn, other = tessera2.connect(b.dsn()), tessera2.connect(b.dsn())
        try:
            cur = conn.cursor()
            for start in (0, 100):
                cur.executemany(
                    f"INSERT INTO {table} VALUES (%s)", [(i,) for i in range(start, start + 100)]
                )
                assert cur.rowcount == 100
                assert one(other, "SELECT 1") == 1
                other.rollback()
                conn.commit()
            assert one(other, f"SELECT count(DISTINCT i) FROM {table}") == 200
        finally:
            conn.close()
            other.close()
    finally:
        b.stop()


def test_named_cursor_inside_a_transaction(connect: Callable[..., Any]) -> None:
    conn, other = connect(), connect()
    cur = conn.cursor("walk", scrollable=True)
    cur.itersize = 7
    cur.execute("SELECT generate_series(1, 100)")
    # Other clients keep working between the fetches.
    seen = []
    for (n,) in cur:
        seen.append(n)
        if n % 25 == 0:
            assert one(other, "SELECT 1") == 1
            other.rollback()
    assert seen == list(range(1, 101))
    cur.scroll(10, mode="absolute")
    assert cur.fetchone() == (11,)
    cur.close()
    conn.commit()


def test_copy_both_ways(table: str, connect: Callable[..., Any]) -> None:
    conn = connect()
    cur = conn.cursor()
    cur.copy_from(io.StringIO("".join(f"{i}\n" for i in range(1000))), table)
    assert cur.rowcount == 1000
    conn.commit()
    out = io.StringIO()
    cur.copy_expert(f"COPY (SELECT i FROM {table} WHERE i < 3 ORDER BY i) TO STDOUT", out)
    assert out.getvalue() == "0\n1\n2\n"
    conn.commit()


def test_two_phase_commit(table: str, connect: Callable[..., Any], dsn: str) -> None:
    conn = connect()
    conn.tpc_begin(conn.xid(7, f"{table}-commit", "b"))
    conn.cursor().execute(f"INSERT INTO {table} VALUES (1)")
    conn.tpc_prepare()
    conn.tpc_commit()

    # A prepared transaction belongs to no session: another client finds and ends it.
    abandoned = connect()
    xid = abandoned.xid(7, f"{table}-rollback", "b")
    abandoned.tpc_begin(xid)
    abandoned.cursor().execute(f"INSERT INTO {table} VALUES (2)")
    abandoned.tpc_prepare()
    other = connect()
    assert xid.gtrid in [x.gtrid for x in other.tpc_recover()]
    other.tpc_rollback(xid)

    with tessera2.connect(dsn) as direct:
        assert one(direct, f"SELECT array_agg(i) FROM {table}") == [1]
        assert [x for x in direct.tpc_recover() if table in x.gtrid] == []
    direct.close()


def test_cancel_reaches_the_session(connect: Callable[..., Any], dsn: str) -> None:
    conn = connect()
    caught: list[BaseException] = []

    def sleep() -> None:
        try:
            conn.cursor().execute("SELECT pg_sleep(60) /* bouncer-cancel */")
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            caught.append(exc)

    worker = threading.Thread(target=sleep)
    worker.start()
    with tessera2.connect(dsn) as direct:
        direct.autocommit = True
        for _ in range(600):
            if one(
                direct,
                "SELECT count(*) FROM pg_stat_activity"
                " WHERE query LIKE '%bouncer-cancel%' AND pid <> pg_backend_pid()",
            ):
                break
            time.sleep(0.05)
        else:
            raise AssertionError("the statement never reached the server")
        conn.cancel()
        worker.join(30)
        assert not worker.is_alive()
    direct.close()
    assert len(caught) == 1 and isinstance(caught[0], extensions.QueryCanceledError)
    conn.rollback()
    assert one(conn, "SELECT 3") == 3


def test_async_connection(bouncer: pgbouncer.PgBouncer) -> None:
    aconn = tessera2.connect(bouncer.dsn(), async_=True)
    try:
        wait(aconn)
        cur = aconn.cursor()

        def run(sql: str, *args: Any) -> Any:
            cur.execute(sql, *args)
            wait(aconn)
            return cur.fetchone() if cur.description else None

        assert run("SELECT %s::int + 1", (41,)) == (42,)
        run("BEGIN")
        pid = run("SELECT pg_backend_pid()")
        assert run("SELECT pg_backend_pid()") == pid
        run("COMMIT")
        assert aconn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    finally:
        aconn.close()


@pytest.fixture
def wait_callback() -> Iterator[None]:
    extensions.set_wait_callback(wait_select)
    yield
    extensions.set_wait_callback(None)


def test_wait_callback_connection(
    table: str, wait_callback: None, connect: Callable[..., Any]
) -> None:
    conn = connect()
    cur = conn.cursor()
    cur.execute(f"INSERT INTO {table} SELECT generate_series(1, 10)")
    named = conn.cursor("cb")
    named.execute(f"SELECT i FROM {table} ORDER BY i")
    assert [r[0] for r in named.fetchmany(3)] == [1, 2, 3]
    named.close()
    conn.commit()
    assert one(conn, f"SELECT count(*) FROM {table}") == 10
    conn.rollback()


def test_scram_login_through_the_bouncer(
    bouncer: pgbouncer.PgBouncer, throwaway_cluster: Any
) -> None:
    user = throwaway_cluster.scram_user
    conn = tessera2.connect(bouncer.dsn(user=user, password=throwaway_cluster.scram_password))
    try:
        assert one(conn, "SELECT current_user") == user
    finally:
        conn.close()
    with pytest.raises(tessera2.OperationalError, match="authentication failed"):
        tessera2.connect(bouncer.dsn(user=user, password="not-the-password"))


# -- what cannot work ------------------------------------------------------------------


def test_with_hold_cursor_does_not_survive_the_commit(connect: Callable[..., Any]) -> None:
    conn, other = connect(), connect()
    held = conn.cursor("held", withhold=True)
    held.execute("SELECT generate_series(1, 10)")
    assert held.fetchone() == (1,)
    pid = backend_pid(conn)
    conn.commit()

    take_session(other, pid)
    # The cursor stayed behind in the session the other client now has...
    assert one(other, "SELECT array_agg(name::text) FROM pg_cursors") == ["held"]
    # ...and the client that declared it runs its FETCH on a session without it.
    with pytest.raises(errors.InvalidCursorName, match='cursor "held" does not exist'):
        held.fetchone()
    conn.rollback()
    other.rollback()


def test_temporary_table_stays_in_the_session(connect: Callable[..., Any]) -> None:
    conn, other = connect(), connect()
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TEMPORARY TABLE scratch (i int); INSERT INTO scratch VALUES (5)")
    take_session(other, backend_pid(conn))
    assert one(other, "SELECT i FROM scratch") == 5
    with pytest.raises(errors.UndefinedTable, match='relation "scratch" does not exist'):
        cur.execute("SELECT i FROM scratch")
    other.rollback()


def test_listen_delivers_to_another_client(connect: Callable[..., Any], dsn: str) -> None:
    conn, other = connect(), connect()
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("LISTEN bouncer_chan; SELECT pg_backend_pid()")
    take_session(other, cur.fetchone()[0])

    with tessera2.connect(dsn) as direct:
        direct.cursor().execute("NOTIFY bouncer_chan, 'hello'")
    direct.close()
    # The client that listened never hears of it; the listening session is the other
    # client's now, which gets the notification as its transaction ends.
    cur.execute("SELECT 1")
    conn.poll()
    assert conn.notifies == []
    other.rollback()
    assert [n.payload for n in other.notifies] == ["hello"]


def test_set_session_in_autocommit_follows_the_bouncer(
    table: str, connect: Callable[..., Any], pgbouncer_program: str
) -> None:
    conn, other = connect(), connect()
    conn.autocommit = True
    conn.set_session(readonly=True)
    take_session(other, backend_pid(conn))
    if pgbouncer.pgbouncer_version(pgbouncer_program) >= (1, 26):
        # The server reports default_transaction_read_only, and the bouncer keeps it
        # for each client: the setting stays with the client that made it.
        assert one(conn, "SHOW default_transaction_read_only") == "on"
        with pytest.raises(errors.ReadOnlySqlTransaction):
            conn.cursor().execute(f"INSERT INTO {table} VALUES (2)")
        assert one(other, "SHOW default_transaction_read_only") == "off"
        other.cursor().execute(f"INSERT INTO {table} VALUES (1)")
        assert one(other, f"SELECT array_agg(i) FROM {table}") == [1]
        return
    # Older bouncers hand the session over as it is. The client that asked for
    # read-only sessions writes...
    assert one(conn, "SHOW default_transaction_read_only") == "off"
    conn.cursor().execute(f"INSERT INTO {table} VALUES (2)")
    assert one(conn, f"SELECT array_agg(i) FROM {table}") == [2]
    # ...while the session default went to the other client, which asked for nothing.
    assert one(other, "SHOW default_transaction_read_only") == "on"
    with pytest.raises(errors.ReadOnlySqlTransaction):
        other.cursor().execute(f"INSERT INTO {table} VALUES (1)")
    other.rollback()
