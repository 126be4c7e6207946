"""Running statements: result state, errors, transactions, broken connections, threads."""

from __future__ import annotations

import sys
import threading
import time

import pytest

import tessera2
from tessera2 import errors, extensions


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("SELECT %s", (7,)), {}),
        (("SELECT %s",), {"vars": (7,)}),
        ((), {"query": "SELECT %s", "vars": [7]}),
        (("SELECT 7",), {}),
        (("SELECT 7", None), {}),
        ((), {"query": "SELECT 7"}),
    ],
)
def test_execute_arguments(cur, args, kwargs) -> None:
    cur.execute(*args, **kwargs)
    assert cur.fetchone() == (7,)


# The interpreter's own argument parser words this one differently from 3.13 on.
UNEXPECTED_KEYWORD = (
    "this function got an unexpected keyword argument 'other'"
    if sys.version_info >= (3, 13)
    else "'other' is an invalid keyword argument for this function"
)


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "function missing required argument 'query' (pos 1)"),
        ((), {"vars": (1,)}, "function missing required argument 'query' (pos 1)"),
        (("SELECT 1", None, 3), {}, "function takes at most 2 arguments (3 given)"),
        (
            ("SELECT 1",),
            {"query": "x"},
            "argument for function given by name ('query') and position (1)",
        ),
        (("SELECT 1",), {"other": 1}, UNEXPECTED_KEYWORD),
    ],
)
def test_execute_argument_errors(cur, args, kwargs, message: str) -> None:
    with pytest.raises(TypeError) as info:
        cur.execute(*args, **kwargs)
    assert str(info.value) == message
    assert cur.query is None


@pytest.mark.parametrize(
    ("sql", "rowcount", "status", "has_description"),
    [
        ("SELECT generate_series(1, 3)", 3, "SELECT 3", True),
        ("SELECT 1 WHERE false", 0, "SELECT 0", True),
        ("CREATE TEMP TABLE t (i int)", -1, "CREATE TABLE", False),
        ("SET search_path TO public", -1, "SET", False),
    ],
)
def test_result_state(conn, sql: str, rowcount: int, status: str, has_description: bool) -> None:
    cur = conn.cursor()
    cur.execute(sql)
    assert cur.rowcount == rowcount and cur.statusmessage == status
    assert (cur.description is not None) is has_description
    assert cur.query == sql.encode()


def test_insert_update_delete_counts_and_lastrowid(conn) -> None:
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE t (i int)")
    cur.execute("INSERT INTO t SELECT generate_series(1, 4)")
    assert (cur.rowcount, cur.statusmessage, cur.lastrowid) == (4, "INSERT 0 4", 0)
    cur.execute("UPDATE t SET i = i + 1 WHERE i > 2")
    assert (cur.rowcount, cur.statusmessage) == (2, "UPDATE 2")
    with pytest.raises(tessera2.ProgrammingError, match="^no results to fetch$"):
        cur.fetchone()
    assert cur.rowcount == -1
    cur.execute("SELECT 1")
    assert cur.lastrowid == 0  # a SELECT leaves it alone


@pytest.mark.parametrize("sql", ["", "-- just a comment", "  ;"])
def test_empty_query(conn, sql: str) -> None:
    cur = conn.cursor()
    with pytest.raises(tessera2.ProgrammingError, match="^can't execute an empty query$") as info:
        cur.execute(sql)
    assert cur.rowcount == -1
    if sql:
        # Refused by the server, not by the composer: no result is left held.
        assert cur.pgresult_ptr is None
    else:
        assert info.value.cursor is cur


def test_nul_in_the_statement_is_refused(conn) -> None:
    cur = conn.cursor()
    with pytest.raises(ValueError, match="NUL"):
        cur.execute(b"SELECT 'a'\x00, 'b'")
    assert cur.query is None


@pytest.mark.parametrize(
    ("sql", "message"),
    [
        ("COPY (SELECT 1) TO STDOUT", "can't execute COPY TO: use the copy_to() method instead"),
        ("COPY t FROM STDIN", "can't execute COPY FROM: use the copy_from() method instead"),
    ],
)
def test_copy_through_execute_is_refused(conn, sql: str, message: str) -> None:
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE t (i int)")
    with pytest.raises(tessera2.ProgrammingError) as info:
        cur.execute(sql)
    assert str(info.value) == message and cur.rowcount == -1
    # The connection is usable afterwards.
    cur.execute("SELECT 42")
    assert cur.fetchone() == (42,)


def test_statement_error(conn) -> None:
    cur = conn.cursor()
    with pytest.raises(errors.SyntaxError) as info:
        cur.execute("SELEC 1")
    exc = info.value
    assert isinstance(exc, tessera2.ProgrammingError)
    assert exc.pgcode == "42601" and exc.cursor is cur
    assert exc.pgerror.startswith("ERROR:  syntax error") and str(exc).startswith("syntax error")
    assert exc.diag.sqlstate == "42601" and exc.diag.statement_position == "1"
    assert cur.pgresult_ptr is None and cur.description is None and cur.rowcount == -1
    assert conn.status == extensions.STATUS_BEGIN
    with pytest.raises(errors.InFailedSqlTransaction):
        cur.execute("SELECT 1")
    conn.rollback()
    cur.execute("SELECT 1")
    assert cur.rowcount == 1


@pytest.mark.parametrize(
    ("sql", "cls", "base"),
    [
        (
            "CREATE TEMP TABLE u (i int PRIMARY KEY); INSERT INTO u VALUES (1), (1)",
            errors.UniqueViolation,
            tessera2.IntegrityError,
        ),
        ("SELECT 1/0", errors.DivisionByZero, tessera2.DataError),
        (
            "DO $$ BEGIN RAISE EXCEPTION USING ERRCODE = '40001'; END $$",
            errors.SerializationFailure,
            tessera2.extensions.TransactionRollbackError,
        ),
        (
            "SET statement_timeout = 1; SELECT pg_sleep(1)",
            errors.QueryCanceled,
            tessera2.extensions.QueryCanceledError,
        ),
        # Codes no class is defined for fall back to the class of their first two characters.
        ("DO $$ BEGIN RAISE EXCEPTION USING ERRCODE = '22ZZZ'; END $$", tessera2.DataError, None),
        (
            "DO $$ BEGIN RAISE EXCEPTION USING ERRCODE = '23ZZZ'; END $$",
            tessera2.IntegrityError,
            None,
        ),
        (
            "DO $$ BEGIN RAISE EXCEPTION USING ERRCODE = 'ZZZZZ'; END $$",
            tessera2.DatabaseError,
            None,
        ),
    ],
)
def test_sqlstate_classes(conn, sql: str, cls: type, base: type | None) -> None:
    conn.autocommit = True
    with pytest.raises(cls) as info:
        conn.cursor().execute(sql)
    if base is None:
        assert type(info.value) is cls
    else:
        assert issubclass(cls, base)


def test_cancel_a_running_statement(conn) -> None:
    cur = conn.cursor()
    timer = threading.Timer(0.3, conn.cancel)
    timer.start()
    with pytest.raises(errors.QueryCanceled) as info:
        cur.execute("SELECT pg_sleep(10)")
    timer.join()
    assert info.value.pgcode == "57014"
    conn.rollback()


def test_transaction_status_after_commit_rollback_and_failed_commit(conn) -> None:
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert conn.status == extensions.STATUS_BEGIN
    assert conn.get_transaction_status() == extensions.TRANSACTION_STATUS_INTRANS
    conn.commit()
    assert conn.status == extensions.STATUS_READY
    assert conn.get_transaction_status() == extensions.TRANSACTION_STATUS_IDLE
    cur.execute("SELECT 1")
    conn.rollback()
    assert conn.status == extensions.STATUS_READY
    cur.execute(
        "CREATE TEMP TABLE d (i int UNIQUE DEFERRABLE INITIALLY DEFERRED) ON COMMIT DROP;"
        "INSERT INTO d VALUES (1), (1)"
    )
    with pytest.raises(errors.UniqueViolation) as info:
        conn.commit()
    assert info.value.cursor is None
    assert conn.status == extensions.STATUS_READY
    assert conn.get_transaction_status() == extensions.TRANSACTION_STATUS_IDLE
    cur.execute("SELECT 1")
    assert cur.rowcount == 1


def test_autocommit_and_with_block_send_begin_only_when_due(sent_sql) -> None:
    sent = sent_sql(
        """
        cur = conn.cursor()
        cur.execute("SELECT 1")
        conn.commit()
        conn.autocommit = True
        cur.execute("SELECT 2")
        with conn:
            cur.execute("SELECT 3")
        conn.autocommit = False
        conn.readonly = True
        cur.execute("SELECT 4")
        conn.rollback()
        """
    )
    assert sent == [
        "BEGIN",
        "SELECT 1",
        "COMMIT",
        "SELECT 2",
        "BEGIN",
        "SELECT 3",
        "COMMIT",
        "BEGIN READ ONLY",
        "SELECT 4",
        "ROLLBACK",
    ]


def test_terminated_backend_breaks_the_connection(conn, dsn: str) -> None:
    victim = conn.cursor()
    victim.execute("SELECT 1")
    conn.commit()
    killer = tessera2.connect(dsn)
    killer.autocommit = True
    killer.cursor().execute(f"SELECT pg_terminate_backend({conn.get_backend_pid()})")
    killer.close()
    with pytest.raises(tessera2.OperationalError):
        victim.execute("SELECT 1")
    assert conn.closed == 2
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        victim.execute("SELECT 1")


def test_threads_share_a_connection(conn, threads) -> None:
    conn.autocommit = True
    failures = []

    def work(n: int) -> None:
        cur = conn.cursor()
        for i in range(40):
            cur.execute(f"SELECT {n}, {i}, repeat('x', {n * 10 + i})")
            row = cur.fetchone()
            if row != (n, i, "x" * (n * 10 + i)):
                failures.append((n, i, row))

    for n in range(8):
        threads.start(work, n)
    threads.join()  # raises what a thread raised
    assert failures == []


def test_threads_sharing_a_connection_keep_their_shapes_and_notices(conn, threads) -> None:
    """Each thread's cursor alternates between two result shapes of its own while the
    others run theirs, and raises notices on the shared connection."""
    conn.autocommit = True
    types = [("int2", 21), ("int4", 23), ("int8", 20)]

    def work(n: int) -> None:
        cur = conn.cursor()
        name, oid = types[n % len(types)]
        for i in range(30):
            if i % 2:
                cur.execute(f"SELECT %s::{name} AS c{n}, repeat('x', %s) AS t", (i, n))
                assert [(c.name, c.type_code) for c in cur.description] == [
                    (f"c{n}", oid),
                    ("t", 25),
                ]
                assert cur.fetchone() == (i, "x" * n)
            else:
                cur.execute(f"SELECT %s::text AS t{n}", (i,))
                assert [(c.name, c.type_code) for c in cur.description] == [(f"t{n}", 25)]
                assert cur.fetchone() == (str(i),)
            if i % 10 == 0:
                cur.execute(f"DO $$BEGIN RAISE NOTICE 'thread {n} step {i}'; END$$")
                assert cur.description is None

    for n in range(8):
        threads.start(work, n)
    threads.join()
    expected = sorted(f"NOTICE:  thread {n} step {i}\n" for n in range(8) for i in (0, 10, 20))
    assert sorted(conn.notices) == expected


@pytest.mark.parametrize("busy", ["spin", "sleep"])
def test_statement_threads_beside_a_thread_that_keeps_the_interpreter(dsn: str, busy: str) -> None:
    """Threads coming back from the server while another runs Python code (or gives the
    interpreter up by other ways than a statement) still get the interpreter."""
    stop = threading.Event()

    def keep_busy() -> None:
        conn = tessera2.connect(dsn)
        try:
            cur = conn.cursor()
            while not stop.is_set():
                cur.execute("SELECT 1")
                if busy == "spin":
                    sum(range(20000))
                else:
                    time.sleep(0.001)
        finally:
            conn.close()

    results: dict[int, list] = {}

    def work(n: int) -> None:
        conn = tessera2.connect(dsn)
        try:
            cur = conn.cursor()
            rows = []
            for i in range(50):
                cur.execute("SELECT %s + %s", (n, i))
                rows.append(cur.fetchone()[0])
            results[n] = rows
        finally:
            conn.close()

    busy_thread = threading.Thread(target=keep_busy, daemon=True)
    busy_thread.start()
    workers = [threading.Thread(target=work, args=(n,), daemon=True) for n in range(4)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(60)
    stop.set()
    busy_thread.join(60)
    assert results == {n: [n + i for i in range(50)] for n in range(4)}


def test_gil_is_released_while_a_statement_runs(conn, dsn: str, threads) -> None:
    """A statement waiting on the server leaves the interpreter to other threads: here
    the one that ends the wait, which could never run otherwise."""
    holder = tessera2.connect(dsn)
    try:
        holder.autocommit = True
        watch = holder.cursor()
        watch.execute("SELECT pg_advisory_lock(4242)")
        pid = conn.get_backend_pid()

        def release_once_waiting() -> None:
            # Bounded: the statement below reaches the lock within seconds.
            for _ in range(3000):
                watch.execute("SELECT 1 FROM pg_locks WHERE pid = %s AND NOT granted", (pid,))
                if watch.fetchone():
                    break
                time.sleep(0.01)
            else:
                raise AssertionError("the statement never waited for the lock")
            watch.execute("SELECT pg_advisory_unlock(4242)")

        threads.start(release_once_waiting)
        conn.cursor().execute("SELECT pg_advisory_lock(4242)")
        threads.join()
    finally:
        holder.close()


def test_server_messages_decode_with_the_connection_codec(dsn: str) -> None:
    conn = tessera2.connect(dsn)
    try:
        conn.set_client_encoding("LATIN1")
        cur = conn.cursor()
        with pytest.raises(tessera2.DatabaseError) as info:
            cur.execute("DO $$ BEGIN RAISE EXCEPTION 'caf\u00e9 \u00fcber'; END $$")
        assert str(info.value).startswith("caf\u00e9 \u00fcber\n")
        assert info.value.pgerror.startswith("ERROR:  caf\u00e9 \u00fcber")
    finally:
        conn.close()
