"""Connection pools: lending, taking back, limits, closing, and sharing between threads."""

from __future__ import annotations

import threading

import pytest

import tessera2
from tessera2 import extensions
from tessera2.pool import PoolError, SimpleConnectionPool, ThreadedConnectionPool

POOLS = [SimpleConnectionPool, ThreadedConnectionPool]


@pytest.fixture(params=POOLS, ids=lambda c: c.__name__)
def pool(request, dsn):
    p = request.param(1, 2, dsn)
    yield p
    if not p.closed:
        p.closeall()


def test_lend_reuse_and_exhaust(pool) -> None:
    first = pool.getconn()
    second = pool.getconn()
    assert first is not second and not first.closed
    with pytest.raises(PoolError, match="^connection pool exhausted$"):
        pool.getconn()
    pool.putconn(first)
    assert pool.getconn() is first  # the idle one is reused
    # Beyond minconn idle connections, a returned one is closed.
    pool.putconn(first)
    pool.putconn(second)
    assert second.closed and not first.closed


def test_keys(pool) -> None:
    conn = pool.getconn("job")
    assert pool.getconn("job") is conn
    pool.putconn(conn, "job")
    with pytest.raises(PoolError, match="^trying to put unkeyed connection$"):
        pool.putconn(conn)  # already back
    with pytest.raises(PoolError, match="^trying to put unkeyed connection$"):
        pool.putconn(conn, "other")


def test_foreign_connection_is_refused(pool, conn) -> None:
    with pytest.raises(PoolError, match="^trying to put unkeyed connection$"):
        pool.putconn(conn)
    assert not conn.closed


def test_transaction_is_rolled_back_before_reuse(pool) -> None:
    conn = pool.getconn()
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE pooled (a int)")
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INTRANS
    pool.putconn(conn)
    again = pool.getconn()
    assert again is conn and conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    cur = again.cursor()
    cur.execute("SELECT to_regclass('pg_temp.pooled')")
    assert cur.fetchone() == (None,)
    # A failed transaction is rolled back too.
    with pytest.raises(tessera2.ProgrammingError):
        cur.execute("SELECT nope")
    pool.putconn(again)
    assert pool.getconn() is again
    assert again.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def test_closed_and_broken_connections_are_dropped(pool) -> None:
    conn = pool.getconn()
    conn.close()
    pool.putconn(conn)
    replacement = pool.getconn()
    assert replacement is not conn and not replacement.closed
    pool.putconn(replacement, close=True)
    assert replacement.closed
    # An idle connection that was closed meanwhile is not lent out.
    fresh = pool.getconn()
    pool.putconn(fresh)
    fresh.close()
    assert not pool.getconn().closed


def test_closeall(pool) -> None:
    lent = pool.getconn()
    pool.closeall()
    assert pool.closed and lent.closed
    for call in (pool.getconn, lambda: pool.putconn(lent), pool.closeall):
        with pytest.raises(PoolError, match="^connection pool is closed$"):
            call()


@pytest.mark.parametrize(("minconn", "maxconn"), [(-1, 2), (3, 2), (0, 0)])
def test_bad_limits(dsn, minconn, maxconn) -> None:
    with pytest.raises(ValueError, match="minconn"):
        SimpleConnectionPool(minconn, maxconn, dsn)


def test_connection_arguments_are_passed_on(dsn) -> None:
    pool = SimpleConnectionPool(0, 1, dsn, application_name="pooled")
    try:
        cur = pool.getconn().cursor()
        cur.execute("SHOW application_name")
        assert cur.fetchone() == ("pooled",)
    finally:
        pool.closeall()


def test_threads_never_share_a_connection(dsn) -> None:
    pool = ThreadedConnectionPool(2, 4, dsn)
    in_use: set[int] = set()
    guard = threading.Lock()
    errors: list[BaseException] = []
    start = threading.Barrier(8)

    def worker() -> None:
        try:
            start.wait()
            for _ in range(20):
                try:
                    conn = pool.getconn()
                except PoolError as exc:
                    assert str(exc) == "connection pool exhausted"
                    continue
                with guard:
                    assert id(conn) not in in_use, "one connection lent twice"
                    in_use.add(id(conn))
                cur = conn.cursor()
                cur.execute("SELECT pg_backend_pid()")
                assert cur.fetchone()[0] == conn.get_backend_pid()
                with guard:
                    in_use.discard(id(conn))
                pool.putconn(conn)
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    try:
        assert not errors, errors
        assert all(not t.is_alive() for t in threads)
        # Everything came back: the pool can lend maxconn connections again.
        conns = [pool.getconn() for _ in range(4)]
        assert len({id(c) for c in conns}) == 4
    finally:
        pool.closeall()


def test_threads_cannot_exceed_maxconn(dsn) -> None:
    # Every thread asks while none has given back: opening a connection lets other
    # threads run, so without the pool's lock they would all pass the limit check.
    pool = ThreadedConnectionPool(0, 2, dsn)
    asked = threading.Barrier(6, timeout=120)
    results: list[object] = []

    def worker() -> None:
        asked.wait()
        try:
            results.append(pool.getconn())
        except PoolError as exc:
            results.append(str(exc))
        asked.wait()

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    try:
        lent = [r for r in results if not isinstance(r, str)]
        assert len(lent) == 2 and lent[0] is not lent[1]
        assert sorted(r for r in results if isinstance(r, str)) == ["connection pool exhausted"] * 4
    finally:
        pool.closeall()
