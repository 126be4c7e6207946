"""The cursor object: construction, attributes, guards, close() and the factory."""

from __future__ import annotations

import gc
import weakref

import pytest
from support.asyncwait import wait

import tessera2
from tessera2 import extensions


def test_repr_shows_the_closed_flag(conn) -> None:
    cur = conn.cursor()
    assert repr(cur).endswith("; closed: 0>") and str(cur) == repr(cur)
    assert cur.close() is None and cur.close() is None
    assert repr(cur).endswith("; closed: -1>")
    assert cur.closed


def test_initial_attributes(conn) -> None:
    import datetime

    cur = conn.cursor()
    assert (cur.rowcount, cur.arraysize, cur.itersize, cur.rownumber, cur.lastrowid) == (
        -1,
        1,
        2000,
        0,
        0,
    )
    assert cur.description is None and cur.query is None and cur.statusmessage is None
    assert cur.name is None and cur.connection is conn and cur.row_factory is None
    assert cur.tzinfo_factory is datetime.timezone and cur.pgresult_ptr is None
    assert cur.withhold is False and cur.scrollable is None
    # Made by calling the type directly, a cursor starts as NO SCROLL.
    assert extensions.cursor(conn).scrollable is False
    with pytest.raises(TypeError):
        extensions.cursor(object())


def test_closing_the_connection_closes_its_cursors(conn) -> None:
    cur = conn.cursor()
    conn.close()
    assert cur.closed and repr(cur).endswith("; closed: 0>")
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        cur.execute("SELECT 1")
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        conn.cursor()
    # Closing an unnamed cursor needs no connection.
    assert cur.close() is None


def test_withhold_and_scrollable_setters(conn) -> None:
    cur = conn.cursor()
    cur.withhold = False
    cur.scrollable = None
    assert cur.scrollable is None
    with pytest.raises(
        tessera2.ProgrammingError, match="^trying to set .withhold on unnamed cursor$"
    ):
        cur.withhold = True
    with pytest.raises(
        tessera2.ProgrammingError, match="^trying to set .scrollable on unnamed cursor$"
    ):
        cur.scrollable = True
    named = conn.cursor("c", withhold=True, scrollable=True)
    assert named.name == "c" and named.withhold is True and named.scrollable is True
    named.scrollable = 0
    assert named.scrollable is False
    for attr in ("withhold", "scrollable"):
        with pytest.raises(AttributeError):
            delattr(named, attr)
    with pytest.raises(tessera2.ProgrammingError, match="withhold on unnamed"):
        conn.cursor(withhold=True)


def test_cursor_names(conn) -> None:
    assert conn.cursor(b"by bytes").name == "by bytes"
    # Cut at the NUL, the name would be another cursor's ("a").
    for name in ("a\0b", b"a\0b"):
        with pytest.raises(ValueError, match=r"^An identifier cannot contain NUL \(0x00\)"):
            conn.cursor(name)
    with pytest.raises(TypeError, match="^Expected bytes or unicode string, got int instead$"):
        conn.cursor(1)


def test_named_cursor_on_a_closed_connection(conn) -> None:
    conn.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection not valid$"):
        extensions.cursor(conn, "c")


def test_noop_methods_and_nextset(conn) -> None:
    cur = conn.cursor()
    assert cur.setinputsizes([1, 2]) is None
    assert cur.setoutputsize(10) is None and cur.setoutputsize(10, 2) is None
    with pytest.raises(tessera2.NotSupportedError, match="^not supported by PostgreSQL$"):
        cur.nextset()
    cur.close()
    for call in (cur.nextset, lambda: cur.setinputsizes(1), lambda: cur.setoutputsize(1)):
        with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
            call()


def test_context_manager_closes_and_propagates(conn) -> None:
    with pytest.raises(KeyError):
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
            raise KeyError("inside")
    assert cur.closed

    closed_by = []

    class Tracking(extensions.cursor):
        def close(self):
            closed_by.append(self)
            return super().close()

    with conn.cursor(cursor_factory=Tracking) as tracked:
        pass
    assert closed_by == [tracked]


def test_cursor_factories(conn) -> None:
    class Sub(extensions.cursor):
        pass

    conn.cursor_factory = Sub
    assert type(conn.cursor()) is Sub and type(conn.cursor(cursor_factory=None)) is Sub
    conn.cursor_factory = None
    assert type(conn.cursor()) is extensions.cursor

    made = []

    class NotACursor:
        def __init__(self, *args):
            made.append((args, weakref.ref(self)))

    with pytest.raises(
        TypeError, match="^cursor factory must be subclass of tessera2.extensions.cursor$"
    ):
        conn.cursor("n", cursor_factory=NotACursor)
    (args, ref) = made[0]
    assert args == (conn, "n") and ref() is None  # released, not leaked


def test_async_connection_cursor_rules(dsn: str) -> None:
    aconn = tessera2.connect(dsn, async_=True)
    try:
        with pytest.raises(
            tessera2.OperationalError, match="^asynchronous connection attempt underway$"
        ):
            aconn.cursor()
        wait(aconn)
        with pytest.raises(
            tessera2.ProgrammingError,
            match="^asynchronous connections cannot produce named cursors$",
        ):
            aconn.cursor("x")
        assert aconn.cursor() is not None
    finally:
        aconn.close()


def test_garbage_collector_clears_cycles(conn) -> None:
    cur = conn.cursor()
    cur.row_factory = lambda c, cur=cur: list(range(len(c.description)))
    ref = weakref.ref(cur)
    del cur
    gc.collect()
    assert ref() is None


def test_constructor_runs_once(conn) -> None:
    cur = conn.cursor("c")
    with pytest.raises(tessera2.InterfaceError):
        cur.__init__(conn)
    assert cur.name == "c"


def test_one_async_query_per_connection(dsn: str) -> None:
    aconn = tessera2.connect(dsn, async_=True)
    try:
        wait(aconn)
        first = aconn.cursor()
        first.execute("SELECT pg_sleep(0.2), 1")
        assert aconn.isexecuting()
        other = aconn.cursor()
        for call, name in (
            (lambda: other.execute("SELECT 1"), "execute"),
            (lambda: other.callproc("now"), "callproc"),
        ):
            with pytest.raises(
                tessera2.ProgrammingError,
                match=f"^{name} cannot be used while an asynchronous query is underway$",
            ):
                call()
        wait(aconn)
        assert not aconn.isexecuting()
        assert first.fetchall() == [("", 1)]
    finally:
        aconn.close()
