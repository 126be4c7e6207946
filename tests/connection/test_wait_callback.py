"""The wait callback: connecting, statements and commands driven through poll()."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import tessera2
from tessera2 import errors, extensions
from tessera2.extras import wait_select


@pytest.fixture
def register() -> Iterator[Callable[[Any], Any]]:
    """Registers a wait callback for the test; the slot is emptied afterwards, whatever
    happened, so that no other test runs under it."""

    def set_callback(callback: Any) -> Any:
        extensions.set_wait_callback(callback)
        return callback

    yield set_callback
    extensions.set_wait_callback(None)


class Counting:
    """A wait callback that counts its calls and waits with wait_select."""

    def __init__(self) -> None:
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self, conn: Any) -> None:
        with self.lock:
            self.calls += 1
        wait_select(conn)


def test_registration(register: Callable[[Any], Any]) -> None:
    assert extensions.get_wait_callback() is None
    register(wait_select)
    assert extensions.get_wait_callback() is wait_select
    extensions.set_wait_callback(None)
    assert extensions.get_wait_callback() is None


def test_docstrings() -> None:
    assert extensions.set_wait_callback.__doc__.startswith(
        "Register a callback function to block waiting for data.\n"
    )
    assert "wait_select" in extensions.set_wait_callback.__doc__
    assert extensions.get_wait_callback.__doc__ == (
        "Return the currently registered wait callback.\n\n"
        "Return `!None` if no callback is currently registered.\n"
    )


def test_connect_execute_commit_fetch(register: Callable[[Any], Any], dsn: str) -> None:
    register(wait_select)
    conn = tessera2.connect(dsn)
    try:
        assert conn.closed == 0
        assert conn.status == extensions.STATUS_READY
        assert conn.autocommit is False
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (id int, name text)")
        cur.executemany("INSERT INTO t VALUES (%s, %s)", [(1, "one"), (2, "two")])
        assert cur.rowcount == 2
        conn.commit()
        assert conn.status == extensions.STATUS_READY
        cur.execute("SELECT id, name, %s::date FROM t ORDER BY id", ("2021-03-04",))
        assert cur.description[1].name == "name"
        rows = cur.fetchall()
        assert [r[:2] for r in rows] == [(1, "one"), (2, "two")]
        assert str(rows[0][2]) == "2021-03-04"
        conn.rollback()
        assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    finally:
        conn.close()


def test_one_call_per_command(register: Callable[[Any], Any], dsn: str) -> None:
    counting = register(Counting())
    conn = tessera2.connect(dsn)
    try:
        # The server already reports an ISO DateStyle: connecting is the only call.
        assert counting.calls == 1
        cur = conn.cursor()
        cur.execute("SELECT 1")
        assert counting.calls == 3  # BEGIN, then the statement
        cur.execute("SELECT 2")
        assert counting.calls == 4
        conn.commit()
        assert counting.calls == 5
        conn.commit()  # no transaction open: nothing sent
        assert counting.calls == 5
        conn.autocommit = True
        cur.execute("SELECT 3")
        assert cur.fetchone() == (3,)
        assert counting.calls == 6
    finally:
        conn.close()


def test_connect_sets_datestyle_through_callback(register: Callable[[Any], Any], dsn: str) -> None:
    counting = register(Counting())
    conn = tessera2.connect(dsn, options="-c DateStyle=SQL,DMY")
    try:
        # Connecting, then SET datestyle TO 'ISO' from the setup.
        assert counting.calls == 2
        assert conn.get_parameter_status("DateStyle").startswith("ISO")
        assert conn.autocommit is False
        cur = conn.cursor()
        cur.execute("SELECT '2021-03-04'::date::text, '2021-03-04'::date")
        text, day = cur.fetchone()
        assert text == "2021-03-04"
        assert (day.year, day.month, day.day) == (2021, 3, 4)
    finally:
        conn.close()


def test_connect_failure_under_callback(register: Callable[[Any], Any], dsn: str) -> None:
    register(wait_select)
    with pytest.raises(tessera2.OperationalError) as info:
        tessera2.connect(dsn, dbname="no_such_database_here")
    assert "no_such_database_here" in str(info.value)


class Boom(Exception):
    pass


def raising(conn: Any) -> None:
    raise Boom("from the callback")


@pytest.mark.parametrize("failing", ["statement", "begin", "commit"])
def test_raising_callback_closes_connection(
    register: Callable[[Any], Any], conn: Any, failing: str
) -> None:
    cur = conn.cursor()
    # In autocommit mode the statement itself is the first command; otherwise the
    # implicit BEGIN is.
    conn.autocommit = failing == "statement"
    if failing == "commit":
        cur.execute("SELECT 1")
    register(raising)
    with pytest.raises(Boom, match="from the callback"):
        if failing == "commit":
            conn.commit()
        else:
            cur.execute("SELECT 1")
    assert conn.closed == 1
    with pytest.raises(tessera2.InterfaceError, match="cursor already closed"):
        cur.execute("SELECT 1")
    with pytest.raises(tessera2.InterfaceError, match="connection already closed"):
        conn.cursor()


def test_raising_callback_fails_connect(register: Callable[[Any], Any], dsn: str) -> None:
    register(raising)
    with pytest.raises(Boom):
        tessera2.connect(dsn)


def test_uncallable_callback(register: Callable[[Any], Any], conn: Any) -> None:
    conn.autocommit = True
    cur = conn.cursor()
    # Callability is not checked when registering; calling it is what fails.
    register(42)
    assert extensions.get_wait_callback() == 42
    with pytest.raises(TypeError):
        cur.execute("SELECT 1")
    assert conn.closed == 1


def test_callback_returning_without_polling(register: Callable[[Any], Any], conn: Any) -> None:
    conn.autocommit = True
    cur = conn.cursor()
    register(lambda conn: None)
    with pytest.raises(tessera2.OperationalError) as first:
        cur.execute("SELECT 1")
    assert str(first.value)  # a message even though libpq has none for it
    # The abandoned command is still running: libpq refuses the next one.
    with pytest.raises(tessera2.OperationalError, match="another command is already in progress"):
        cur.execute("SELECT 2")
    assert conn.closed == 0
    # Blocking libpq collects the abandoned answer and carries on.
    extensions.set_wait_callback(None)
    cur.execute("SELECT 3")
    assert cur.fetchone() == (3,)


def test_connect_with_callback_returning_without_polling(
    register: Callable[[Any], Any], dsn: str
) -> None:
    register(lambda conn: None)
    with pytest.raises(tessera2.OperationalError, match="before the connection"):
        tessera2.connect(dsn)


def test_second_statement_from_inside_callback(register: Callable[[Any], Any], conn: Any) -> None:
    conn.autocommit = True
    seen = []

    def reentrant(c: Any) -> None:
        try:
            c.cursor().execute("SELECT 2")
        except tessera2.ProgrammingError as e:
            seen.append(str(e))
        wait_select(c)

    register(reentrant)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    # The cursor's own check answers before the callback layer's.
    assert seen == ["execute cannot be used while an asynchronous query is underway"]
    assert conn.isexecuting() is False


def test_close_from_inside_callback(register: Callable[[Any], Any], conn: Any) -> None:
    conn.autocommit = True
    cur = conn.cursor()

    def closing(c: Any) -> None:
        c.close()

    register(closing)
    with pytest.raises(tessera2.InterfaceError, match="connection already closed"):
        cur.execute("SELECT 1")
    assert conn.closed == 1


def test_other_connection_inside_callback(
    register: Callable[[Any], Any], dsn: str, conn: Any
) -> None:
    """A callback may run statements on another connection while it waits, as a
    scheduler does when it switches to another task."""
    other = tessera2.connect(dsn)
    other.autocommit = conn.autocommit = True
    done = []

    def switching(c: Any) -> None:
        if c is conn:
            ocur = other.cursor()
            ocur.execute("SELECT 'other'")
            done.append(ocur.fetchone()[0])
        wait_select(c)

    register(switching)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 'this'")
        assert cur.fetchone() == ("this",)
        assert done == ["other"]
    finally:
        other.close()


def test_named_cursor(register: Callable[[Any], Any], conn: Any) -> None:
    counting = register(Counting())
    cur = conn.cursor("wcb_named")
    cur.itersize = 4
    cur.execute("SELECT generate_series(1, 10)")
    assert cur.fetchmany(3) == [(1,), (2,), (3,)]
    assert [r[0] for r in cur] == list(range(4, 11))
    cur.close()
    conn.commit()
    # BEGIN, DECLARE, FETCHes, CLOSE and COMMIT all went through the callback.
    assert counting.calls >= 6


def test_server_error(register: Callable[[Any], Any], conn: Any) -> None:
    register(wait_select)
    cur = conn.cursor()
    with pytest.raises(errors.lookup("42601")) as info:
        cur.execute("SELEC 1")
    assert info.value.pgcode == "42601"
    assert conn.closed == 0
    conn.rollback()
    cur.execute("CREATE TEMP TABLE u (a int PRIMARY KEY)")
    with pytest.raises(errors.lookup("23505")):
        cur.execute("INSERT INTO u VALUES (1), (1)")
    conn.rollback()
    cur.execute("SELECT 'after'")
    assert cur.fetchone() == ("after",)


def test_notices_and_notifications(register: Callable[[Any], Any], conn: Any) -> None:
    register(wait_select)
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("DO $$ BEGIN RAISE NOTICE 'under the callback'; END $$")
    assert any("under the callback" in n for n in conn.notices)
    cur.execute("LISTEN wcb_channel")
    cur.execute("NOTIFY wcb_channel, 'payload'")
    assert [(n.channel, n.payload) for n in conn.notifies] == [("wcb_channel", "payload")]


def test_threads_share_a_connection(
    register: Callable[[Any], Any], conn: Any, threads: Any
) -> None:
    counting = register(Counting())
    conn.autocommit = True
    results: dict[int, list[int]] = {}

    def work(n: int) -> None:
        cur = conn.cursor()
        got = []
        for i in range(20):
            cur.execute("SELECT %s * 1000 + %s", (n, i))
            got.append(cur.fetchone()[0])
        results[n] = got

    for n in range(8):
        threads.start(work, n)
    threads.join()  # raises what a thread raised
    assert results == {n: [n * 1000 + i for i in range(20)] for n in range(8)}
    assert counting.calls == 8 * 20


def test_callback_unregistering_itself(register: Callable[[Any], Any], conn: Any) -> None:
    conn.autocommit = True
    calls = []

    def once(c: Any) -> None:
        calls.append(1)
        extensions.set_wait_callback(None)
        wait_select(c)

    register(once)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    cur.execute("SELECT 2")  # runs blocking: the slot is empty now
    assert cur.fetchone() == (2,)
    assert calls == [1]


def test_wait_select_cancels_and_raises_keyboard_interrupt(run_python: Any, dsn: str) -> None:
    code = f"""
        import os, signal, threading
        import tessera2
        from tessera2 import extensions
        from tessera2.extras import wait_select

        signal.signal(signal.SIGINT, signal.default_int_handler)
        extensions.set_wait_callback(wait_select)
        conn = tessera2.connect({dsn!r})
        cur = conn.cursor()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            cur.execute("SELECT pg_sleep(30)")
        except KeyboardInterrupt:
            print("interrupted")
        conn.rollback()
        cur.execute("SELECT 'still usable'")
        print(cur.fetchone()[0])
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["interrupted", "still usable"]


def test_copy_refuses_under_a_callback(register: Callable[[Any], Any], conn: Any) -> None:
    import io

    register(wait_select)
    cur = conn.cursor()
    for name, call in (
        ("copy_from", lambda: cur.copy_from(io.StringIO(""), "t")),
        ("copy_to", lambda: cur.copy_to(io.StringIO(), "t")),
        ("copy_expert", lambda: cur.copy_expert("COPY t TO STDOUT", io.StringIO())),
    ):
        with pytest.raises(
            tessera2.ProgrammingError,
            match=f"^{name} cannot be used with an asynchronous callback.$",
        ):
            call()
    cur.execute("SELECT 1")  # the connection is untouched
    assert cur.fetchone() == (1,)


@pytest.mark.parametrize(
    ("name", "call"),
    [
        ("commit", lambda c: c.commit()),
        ("rollback", lambda c: c.rollback()),
        ("reset", lambda c: c.reset()),
        ("set_session", lambda c: c.set_session(readonly=True)),
        ("set_session", lambda c: setattr(c, "autocommit", True)),
        ("set_client_encoding", lambda c: c.set_client_encoding("LATIN1")),
        ("tpc_begin", lambda c: c.tpc_begin("x")),
        ("encrypt_password", lambda c: extensions.encrypt_password("p", "u", c)),
    ],
)
def test_connection_methods_inside_the_callback_are_refused(
    register: Callable[[Any], Any], conn: Any, name: str, call: Callable[[Any], Any]
) -> None:
    """The callback holds the connection's lock: these would wait for it forever."""
    seen: list[BaseException] = []

    def callback(c: Any) -> None:
        try:
            call(c)
        except tessera2.ProgrammingError as exc:
            seen.append(exc)
        wait_select(c)

    conn.autocommit = True
    register(callback)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    assert [str(e) for e in seen] == [
        f"{name} cannot be used while an asynchronous query is underway"
    ]
