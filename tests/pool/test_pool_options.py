"""The blocking pools' options: connection(), waiting, lifetimes, the check on borrow,
configure and reset, leak reports, resize, statistics, fork, close, and sizes kept
under threads, terminated backends and a server restart."""

from __future__ import annotations

import logging
import os
import random
import threading
import time
from typing import Any

import pytest

import tessera2
from tessera2 import extensions, extras
from tessera2.pool import PoolError, PoolTimeout, SimpleConnectionPool, ThreadedConnectionPool


def eventually(predicate: Any, seconds: float = 5.0) -> None:
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "the condition never held"
        time.sleep(0.01)


def terminate(admin_conn: Any, *pids: int) -> None:
    with admin_conn.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM unnest(%s) AS pid", (list(pids),))


@pytest.fixture
def admin_conn(dsn):
    conn = tessera2.connect(dsn)
    conn.autocommit = True
    yield conn
    conn.close()


def test_connection_commits_on_success_and_rolls_back_on_error(dsn) -> None:
    with ThreadedConnectionPool(1, 1, dsn) as pool:
        with pool.connection() as conn:
            conn.cursor().execute("CREATE TEMP TABLE t (x int) ON COMMIT PRESERVE ROWS")
            conn.cursor().execute("INSERT INTO t VALUES (1)")
        with pytest.raises(ZeroDivisionError):
            with pool.connection() as again:
                again.cursor().execute("INSERT INTO t VALUES (2)")
                1 / 0  # noqa: B018
        with pool.connection() as again:
            assert again is conn
            cur = again.cursor()
            cur.execute("SELECT array_agg(x) FROM t")
            assert cur.fetchone() == ([1],)
        assert pool.stats().lent == 0
    assert pool.closed and conn.closed


def test_wait_timeout_names_the_pool_state(dsn) -> None:
    with ThreadedConnectionPool(0, 1, dsn, name="orders", timeout=0.2) as pool:
        held = pool.getconn()
        with pytest.raises(
            PoolTimeout,
            match=r"^no connection became free within 0.2 seconds \(pool 'orders': 1 lent of 1, "
            r"0 idle, 0 opening, 0 returning, 0 waiting\)$",
        ):
            pool.getconn()
        # A waiter gets the connection given back meanwhile.
        got: list[Any] = []
        waiter = threading.Thread(target=lambda: got.append(pool.getconn(timeout=None)))
        waiter.start()
        eventually(lambda: pool.stats().waiting == 1)
        pool.putconn(held)
        waiter.join(5)
        assert got == [held]
        stats = pool.stats()
        assert (stats.timeouts, stats.waited, stats.lent) == (1, 1, 1)
        assert stats.wait_time_total > 0
        pool.putconn(held)
    # Without a timeout the pool refuses at once, as it always has.
    with SimpleConnectionPool(0, 1, dsn) as pool:
        pool.getconn()
        with pytest.raises(PoolError, match="^connection pool exhausted$"):
            pool.getconn()


def test_close_wakes_waiters_and_closes_lent_connections_on_return(dsn, threads) -> None:
    pool = ThreadedConnectionPool(1, 1, dsn, timeout=None)
    held = pool.getconn()
    errors: list[str] = []

    def wait() -> None:
        try:
            pool.getconn()
        except PoolError as exc:
            errors.append(str(exc))

    for _ in range(3):
        threads.start(wait)
    eventually(lambda: pool.stats().waiting == 3)
    pool.close()
    threads.join(5)
    assert errors == ["connection pool is closed"] * 3
    assert not held.closed  # still lent: closed when it comes back
    pool.putconn(held)
    assert held.closed
    pool.close()  # closing twice does nothing
    stats = pool.stats()
    assert (stats.size, stats.closed, stats.created) == (0, 1, 1)


SETTINGS = [
    ("autocommit", True),
    ("binary", True),
    ("cursor_factory", extras.DictCursor),
    ("isolation_level", extensions.ISOLATION_LEVEL_SERIALIZABLE),
    ("readonly", True),
    ("deferrable", True),
]


@pytest.mark.parametrize("discard_all", [False, True], ids=["plain", "discard_all"])
@pytest.mark.parametrize("made_autocommit", [False, True], ids=["in_transactions", "autocommit"])
def test_reset_restores_every_setting(dsn, discard_all, made_autocommit) -> None:
    configured: list[Any] = []

    def configure(conn: Any) -> None:
        configured.append(conn)
        conn.autocommit = made_autocommit
        conn.cursor().execute("SET application_name = 'configured'")

    def session(conn: Any) -> tuple[Any, ...]:
        cur = conn.cursor()
        cur.execute(
            "SELECT current_setting('transaction_isolation'),"
            " current_setting('transaction_read_only'),"
            " current_setting('transaction_deferrable'),"
            " current_setting('application_name'), to_regclass('pg_temp.scratch')"
        )
        row = tuple(cur.fetchone())
        if not conn.autocommit:
            conn.rollback()
        return row

    with SimpleConnectionPool(1, 1, dsn, configure=configure, discard_all=discard_all) as pool:
        conn = pool.getconn()
        before = {name: getattr(conn, name) for name, _ in SETTINGS}
        server_before = session(conn)
        conn.cursor().execute("CREATE TEMP TABLE scratch (x int)")
        conn.commit()
        for name, value in SETTINGS:
            setattr(conn, name, value)
        pool.putconn(conn)
        again = pool.getconn()
        # DISCARD ALL undoes what configure did: it runs again.
        assert again is conn and configured == [conn] * (2 if discard_all else 1)
        assert {name: getattr(again, name) for name, _ in SETTINGS} == before
        after = session(again)
        # The server's side agrees; a temporary table outlives the reset unless it discards.
        assert after[:4] == server_before[:4]
        assert after[4] == (None if discard_all else "scratch")
        pool.putconn(again)


@pytest.mark.parametrize("check", [True, False])
def test_check_on_borrow(dsn, admin_conn, check) -> None:
    with ThreadedConnectionPool(1, 1, dsn, check=check) as pool:
        conn = pool.getconn()
        pool.putconn(conn)
        terminate(admin_conn, conn.get_backend_pid())
        eventually(lambda: socket_has_input(conn))
        lent = pool.getconn()
        if check:
            assert lent is not conn and conn.closed and pool.stats().failed_checks == 1
            lent.cursor().execute("SELECT 1")
        else:
            assert lent is conn  # unchecked: its first statement fails
            with pytest.raises(tessera2.OperationalError):
                lent.cursor().execute("SELECT 1")
        pool.putconn(lent)


def socket_has_input(conn: Any) -> bool:
    from tessera2._pool_core import has_input

    return has_input(conn.fileno())


def test_lifetimes_retire_connections_only_between_uses(dsn) -> None:
    with ThreadedConnectionPool(1, 2, dsn, max_lifetime=0.3) as pool:
        conn = pool.getconn()
        time.sleep(0.5)
        conn.cursor().execute("SELECT 1")  # past its lifetime, but lent: untouched
        assert not conn.closed
        pool.putconn(conn)
        assert conn.closed  # retired as it came back
        fresh = pool.getconn()
        assert fresh is not conn
        pool.putconn(fresh)
        assert pool.stats().retired == 1
    with ThreadedConnectionPool(1, 2, dsn, max_idle=0.2) as pool:
        conn = pool.getconn()
        pool.putconn(conn)
        # Left idle: the upkeep retires it and opens another for minconn.
        eventually(lambda: conn.closed)
        eventually(lambda: pool.stats().idle == 1)
        stats = pool.stats()
        assert stats.retired >= 1 and stats.created >= 2 and stats.size == 1


def test_refill_after_connections_are_dropped(dsn, admin_conn) -> None:
    with ThreadedConnectionPool(2, 4, dsn) as pool:
        a, b = pool.getconn(), pool.getconn()
        terminate(admin_conn, a.get_backend_pid(), b.get_backend_pid())
        for conn in (a, b):
            with pytest.raises(tessera2.OperationalError):
                conn.cursor().execute("SELECT 1")
            pool.putconn(conn)
        eventually(lambda: pool.stats().idle == 2)
        stats = pool.stats()
        assert stats.created == 4 and stats.closed == 2 and stats.size == 2


def test_leak_warning_shows_the_borrowing_stack(dsn, caplog) -> None:
    caplog.set_level(logging.WARNING, logger="tessera2.pool")
    with ThreadedConnectionPool(0, 1, dsn, name="leaky", leak_timeout=0.1) as pool:

        def borrow_and_forget() -> Any:
            return pool.getconn()

        conn = borrow_and_forget()
        eventually(lambda: pool.stats().leaks == 1)
        time.sleep(0.3)
        assert pool.stats().leaks == 1  # reported once
        pool.putconn(conn)
    (record,) = [r for r in caplog.records if r.name == "tessera2.pool"]
    message = record.getMessage()
    assert message.startswith("leaky: a connection has been lent for ")
    # The stack ends at the borrower's call, without the pool's own frames.
    last_frame = [line for line in message.splitlines() if line.startswith("  File ")][-1]
    assert last_frame.endswith("in borrow_and_forget") and "test_pool_options.py" in last_frame


def test_resize(dsn) -> None:
    with ThreadedConnectionPool(2, 3, dsn, timeout=0.1) as pool:
        held = [pool.getconn() for _ in range(3)]
        with pytest.raises(PoolTimeout):
            pool.getconn()
        pool.resize(1, 4)
        held.append(pool.getconn())
        pool.resize(0, 1)
        for conn in held:
            pool.putconn(conn)
        # Beyond the new maxconn nothing is kept.
        assert sum(not c.closed for c in held) <= 1 and pool.stats().size <= 1
        with pytest.raises(ValueError, match="need 0 <= minconn <= maxconn"):
            pool.resize(2, 1)


def test_stats_and_repr(dsn) -> None:
    pool = ThreadedConnectionPool(1, 3, dsn, name="web")
    conn = pool.getconn()
    assert repr(pool).startswith(
        "<ThreadedConnectionPool pool 'web': 1 lent of 3, 0 idle, 0 opening, 0 returning, 0 waiting at 0x"
    )
    pool.putconn(conn)
    stats = pool.stats()
    assert (stats.size, stats.lent, stats.idle, stats.created, stats.borrowed) == (1, 0, 1, 1, 1)
    pool.close()
    assert repr(pool).startswith("<ThreadedConnectionPool closed at 0x")


# Python 3.12+ warns of any fork() in a process with threads: the pool's upkeep is one.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_fork_child_starts_empty(dsn) -> None:
    pool = ThreadedConnectionPool(1, 2, dsn)
    parent_conn = pool.getconn()
    parent_pid = parent_conn.get_backend_pid()
    pool.putconn(parent_conn)
    child = os.fork()
    if child == 0:  # pragma: no cover - the child reports through its exit status
        code = 1
        try:
            stats = pool.stats()
            if stats.size == 0 and stats.idle == 0:
                conn = pool.getconn()
                if conn is not parent_conn and conn.get_backend_pid() != parent_pid:
                    pool.putconn(conn)
                    pool.close()
                    code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # The parent's connection is untouched by the child's pool.
    conn = pool.getconn()
    assert conn is parent_conn
    cur = conn.cursor()
    cur.execute("SELECT pg_backend_pid()")
    assert cur.fetchone() == (parent_pid,)
    pool.putconn(conn)
    pool.close()


def test_bad_options(dsn) -> None:
    with pytest.raises(ValueError, match="^max_idle must be a positive number of seconds or None"):
        ThreadedConnectionPool(0, 1, dsn, max_idle=0)
    with pytest.raises(ValueError, match="^timeout must be 0 or more seconds or None"):
        ThreadedConnectionPool(0, 1, dsn, timeout=-1)


def test_64_threads_with_terminated_backends_and_a_restart(throwaway_cluster, threads) -> None:
    maxconn = 6
    app = "pool-chaos-threads"
    dsn = throwaway_cluster.dsn(application_name=app)
    pool = ThreadedConnectionPool(2, maxconn, dsn, timeout=10)
    stop = threading.Event()
    most = {"sessions": 0, "size": 0}
    done = [0]

    def admin() -> Any:
        conn = tessera2.connect(throwaway_cluster.dsn())
        conn.autocommit = True
        return conn

    def work() -> None:
        while not stop.is_set():
            try:
                with pool.connection() as conn:
                    cur = conn.cursor()
                    cur.execute("SELECT pg_sleep(0.001)")
                    done[0] += 1
            except tessera2.OperationalError:
                pass  # the server went away under this statement

    def watch_and_kill() -> None:
        rng = random.Random(64)
        conn = None
        while not stop.is_set():
            most["size"] = max(most["size"], pool.stats().size)
            try:
                if conn is None or conn.closed:
                    conn = admin()
                cur = conn.cursor()
                cur.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s", (app,))
                pids = [r[0] for r in cur.fetchall()]
                most["sessions"] = max(most["sessions"], len(pids))
                if pids and rng.random() < 0.2:
                    terminate(conn, rng.choice(pids))
            except tessera2.OperationalError:
                conn = None
            time.sleep(0.005)
        if conn is not None:
            conn.close()

    for _ in range(64):
        threads.start(work)
    threads.start(watch_and_kill)
    time.sleep(1.0)
    throwaway_cluster.restart()
    time.sleep(1.0)
    stop.set()
    threads.join(60)
    stats = pool.stats()
    pool.close()
    assert done[0] > 100
    assert most["sessions"] <= maxconn and most["size"] <= maxconn
    assert (stats.lent, stats.opening, stats.returning) == (0, 0, 0)
    assert stats.size <= maxconn


class Refused(Exception):
    pass


def refuse(conn: Any) -> None:
    raise Refused("no")


def test_failures_of_connect_configure_and_reset_free_their_place(dsn, caplog) -> None:
    # A connect that fails, a configure that raises: the borrower gets the error and
    # the place is free again; a reset hook that raises: the connection is closed.
    bad = tessera2.extensions.make_dsn(dsn, port=1)
    with ThreadedConnectionPool(0, 1, bad) as pool:
        for _ in range(2):
            with pytest.raises(tessera2.OperationalError):
                pool.getconn()
        stats = pool.stats()
        assert (stats.failed_connects, stats.size, stats.opening) == (2, 0, 0)
    with ThreadedConnectionPool(0, 1, dsn, configure=refuse) as pool:
        for _ in range(2):
            with pytest.raises(Refused):
                pool.getconn()
        assert (pool.stats().failed_connects, pool.stats().size) == (2, 0)
    caplog.set_level(logging.WARNING, logger="tessera2.pool")
    seen: list[Any] = []
    with ThreadedConnectionPool(1, 1, dsn, reset=lambda c: (seen.append(c), refuse(c))) as pool:
        conn = pool.getconn()
        pool.putconn(conn)
        assert seen == [conn] and conn.closed
        assert "resetting a returned connection failed" in caplog.text
        assert pool.getconn() is not conn
