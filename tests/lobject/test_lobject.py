"""Large objects: creating, opening, reading and writing, positions, files, and the checks."""

from __future__ import annotations

import functools
import gc
import os
import re
import sys
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support import asyncwait

import tessera2
from tessera2 import extensions
from tessera2.extensions import lobject
from tessera2.extras import wait_select

CLOSED = "lobject already closed"
OUTSIDE = "can't use a lobject outside of transactions"
STALE = "lobject isn't valid anymore"


def exists(dsn: str, oid: int) -> bool:
    """Whether the server knows the large object, asked on a connection of its own."""
    other = tessera2.connect(dsn)
    try:
        cur = other.cursor()
        cur.execute("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = %s", (oid,))
        return cur.fetchone()[0] == 1
    finally:
        other.close()


@pytest.fixture
def stored(conn, dsn: str):
    """A committed large object holding `content`; removed after the test."""
    content = bytes(range(32, 127)).decode().encode() * 4 + "caf\u00e9".encode()
    lo = conn.lobject(mode="wb")
    lo.write(content)
    lo.close()
    conn.commit()
    yield lo.oid, content
    # The test's transaction may still lock the object.
    conn.close()
    other = tessera2.connect(dsn)
    other.autocommit = True
    other.cursor().execute(
        "SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = %s", (lo.oid,)
    )
    other.close()


def test_new_object_is_opened_for_writing(conn, dsn: str) -> None:
    lo = conn.lobject()
    assert isinstance(lo, lobject)
    assert extensions.lobject is tessera2._tessera.lobject
    assert lo.mode == "wt" and lo.oid != 0 and not lo.closed
    assert lo.write(b"0123456789") == 10
    conn.commit()
    assert exists(dsn, lo.oid)
    lo = conn.lobject(lo.oid, "rb")
    assert lo.read() == b"0123456789"
    lo.unlink()
    conn.commit()
    assert not exists(dsn, lo.oid)


@pytest.mark.parametrize(
    ("mode", "normal"),
    [
        ("", "rt"),
        ("t", "rt"),
        ("b", "rb"),
        ("r", "rt"),
        ("rb", "rb"),
        ("w", "wt"),
        ("wb", "wb"),
        ("rw", "rwt"),
        ("rwt", "rwt"),
        ("rwb", "rwb"),
        (None, "rt"),
    ],
)
def test_modes_of_an_existing_object(conn, stored, mode: str | None, normal: str) -> None:
    oid, content = stored
    lo = conn.lobject(oid, mode)
    assert lo.mode == normal and lo.oid == oid
    # Descriptors opened for writing read too; the format decides bytes or text.
    expected = content if normal.endswith("b") else content.decode()
    assert lo.read() == expected
    assert lo.read() == expected[:0]
    if "w" in normal:
        lo.seek(0)
        assert lo.write("AB") == 2
        lo.seek(0)
        again = conn.lobject(oid, "rb")
        assert again.read(4) == b"AB" + content[2:4]
    else:
        with pytest.raises(tessera2.OperationalError, match="not opened for writing"):
            lo.write(b"x")
        # Ends the failed transaction, so the object has nothing left to close.
        conn.rollback()


def test_creation_ignores_the_access_asked_for(conn) -> None:
    for mode, normal in [("r", "wt"), ("rwb", "wb"), ("n", "wt"), ("nb", "wb")]:
        assert conn.lobject(mode=mode).mode == normal


def test_mode_n_opens_nothing_but_unlinks(conn, stored, dsn: str) -> None:
    oid, _ = stored
    lo = conn.lobject(oid, "nb")
    assert lo.mode == "n" and lo.closed
    assert re.fullmatch(r"<lobject object at 0x[0-9a-f]+; closed: 1>", repr(lo))
    with pytest.raises(tessera2.InterfaceError, match=f"^{CLOSED}$"):
        lo.read()
    lo.unlink()
    conn.commit()
    assert not exists(dsn, oid)


@pytest.mark.parametrize("mode", ["wr", "bt", "x", "rwbb", "nn", "R", "r "])
def test_bad_mode_sends_nothing(sent_sql, mode: str) -> None:
    sent = sent_sql(
        f"""
        try:
            conn.lobject(mode={mode!r})
        except ValueError as e:
            assert str(e) == "bad mode for lobject: '{mode}'", e
        else:
            raise AssertionError("accepted")
        """
    )
    assert sent == []


def test_begin_is_sent_with_the_session_characteristics(sent_sql) -> None:
    sent = sent_sql(
        """
        conn.set_session(isolation_level="SERIALIZABLE")
        lo = conn.lobject()
        lo.write("x")
        conn.commit()
        conn.lobject(lo.oid, "n").unlink()
        conn.commit()
        """
    )
    assert sent == ["BEGIN ISOLATION LEVEL SERIALIZABLE", "COMMIT"] * 2


def test_new_oid_and_missing_object(conn) -> None:
    lo = conn.lobject(new_oid=3_000_000_123)
    assert lo.oid == 3_000_000_123
    conn.rollback()
    with pytest.raises(tessera2.OperationalError, match="large object 3000000123 does not exist"):
        conn.lobject(3_000_000_123, "r")
    # The failed open left the transaction aborted; rolling back recovers it.
    conn.rollback()
    assert conn.lobject().oid != 0


def test_positions_and_truncation(conn) -> None:
    lo = conn.lobject(mode="wb")
    assert lo.write(b"0123456789") == 10
    assert lo.tell() == 10
    assert lo.seek(2) == 2 and lo.tell() == 2
    assert lo.seek(3, 1) == 5
    assert lo.seek(-3, 2) == 7
    lo.truncate(4)
    assert lo.seek(0, 2) == 4
    lo.truncate(6)
    lo.close()
    lo = conn.lobject(lo.oid, "rwb")
    assert lo.read() == b"0123\0\0"
    lo.truncate()
    assert lo.seek(0, 2) == 0
    with pytest.raises(tessera2.OperationalError):
        lo.seek(-1)
    conn.rollback()


def test_reading_more_than_the_object_holds(conn) -> None:
    lo = conn.lobject(mode="wb")
    lo.write(b"abcdefghij")
    lo.close()
    lo = conn.lobject(lo.oid, "rb")
    assert lo.read(0) == b""
    assert lo.read(4) == b"abcd"
    assert lo.read(100) == b"efghij"
    assert lo.read(100) == b""
    for size in (2**20 + 1, 2**31, 2**40, sys.maxsize):
        lo.seek(3)
        assert lo.read(size) == b"defghij"
        assert lo.tell() == 10
    lo.seek(1000)
    assert lo.read() == b"" and lo.read(2**32) == b""


def test_text_mode_in_a_non_utf8_client_encoding(conn) -> None:
    conn.set_client_encoding("LATIN1")
    lo = conn.lobject(mode="w")
    assert lo.write("caf\u00e9 \u00fcber") == 9
    with pytest.raises(UnicodeEncodeError):
        lo.write("\u20ac")
    lo.close()
    assert conn.lobject(lo.oid, "rb").read() == b"caf\xe9 \xfcber"
    text = conn.lobject(lo.oid, "rt")
    assert text.read(4) == "caf\u00e9" and text.read() == " \u00fcber"


def test_text_written_in_utf8_and_writes_of_other_types(conn) -> None:
    lo = conn.lobject()
    assert lo.write("\u00e9") == 2
    assert lo.write(b"") == 0
    for value, name in [(3, "int"), (bytearray(b"x"), "bytearray"), (None, "NoneType")]:
        with pytest.raises(
            TypeError, match=f"^lobject.write requires a string; got {name} instead$"
        ):
            lo.write(value)
    assert lo.tell() == 2


def test_large_objects_of_several_megabytes(conn) -> None:
    content = os.urandom(6 * 2**20 + 7)
    lo = conn.lobject(mode="wb")
    assert lo.write(content) == len(content)
    conn.commit()
    lo = conn.lobject(lo.oid, "rb")
    assert lo.read() == content
    lo.seek(2**20)
    assert lo.read(3 * 2**20) == content[2**20 : 4 * 2**20]
    assert lo.read() == content[4 * 2**20 :]
    lo.unlink()
    conn.commit()


def test_seek_past_two_gibibytes(conn) -> None:
    if conn.server_version < 90300:
        pytest.skip("the server has no 64-bit large-object calls")
    lo = conn.lobject(mode="rwb")
    lo.write(b"x")
    assert lo.seek(3 * 2**31) == 3 * 2**31
    assert lo.tell() == 3 * 2**31
    assert lo.seek(5, 1) == 3 * 2**31 + 5
    assert lo.read() == b"" and lo.read(10) == b""
    assert lo.seek(0) == 0 and lo.read() == b"x"


def test_export_and_import_through_a_file(conn, stored, tmp_path) -> None:
    oid, content = stored
    path = tmp_path / "exported name with spaces;$(no shell).bin"
    conn.lobject(oid, "n").export(str(path))
    assert path.read_bytes() == content

    imported = conn.lobject(new_file=str(path))
    assert imported.oid not in (0, oid) and imported.mode == "wt"
    assert conn.lobject(imported.oid, "rb").read() == content

    with pytest.raises(tessera2.OperationalError, match="could not open file"):
        conn.lobject(oid, "n").export(str(tmp_path / "missing" / "x"))
    conn.rollback()
    with pytest.raises(tessera2.OperationalError, match="could not open file"):
        conn.lobject(new_file=str(tmp_path / "missing.bin"))


def test_export_in_autocommit_mode(conn, stored) -> None:
    oid, _ = stored
    lo = conn.lobject(oid, "n")
    conn.rollback()
    conn.autocommit = True
    with pytest.raises(tessera2.ProgrammingError, match=f"^{OUTSIDE}$") as info:
        lo.export("/nonexistent/never-written")
    assert info.value.cursor is None


def _closed(conn):
    conn.close()


def _autocommit(conn):
    conn.autocommit = True


def _prepared(conn):
    conn.tpc_begin(conn.xid(1, "lobject-check", "q"))
    conn.tpc_prepare()


@pytest.mark.parametrize(
    ("setup", "error", "message"),
    [
        (_closed, tessera2.InterfaceError, "connection already closed"),
        (_autocommit, tessera2.ProgrammingError, OUTSIDE),
        (
            _prepared,
            tessera2.ProgrammingError,
            "lobject cannot be used with a prepared two-phase transaction",
        ),
    ],
)
def test_connection_checks(conn, request, setup, error, message: str) -> None:
    if setup is _prepared:
        request.getfixturevalue("needs_prepared_transactions")
    setup(conn)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        conn.lobject()
    if conn.status == extensions.STATUS_PREPARED:
        conn.tpc_rollback()


def test_connection_checks_on_the_type_itself(conn) -> None:
    conn.autocommit = True
    with pytest.raises(tessera2.ProgrammingError, match=f"^{OUTSIDE}$"):
        lobject(conn)
    conn.autocommit = False
    conn.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        lobject(conn)
    with pytest.raises(TypeError):
        lobject(object())


def test_asynchronous_connection_refuses(dsn: str) -> None:
    aconn = tessera2.connect(dsn, async_=True)
    asyncwait.wait(aconn)
    try:
        with pytest.raises(
            tessera2.ProgrammingError, match="^lobject cannot be used in asynchronous mode$"
        ):
            aconn.lobject()
    finally:
        aconn.close()


@pytest.mark.parametrize(
    "call",
    [
        lambda lo: lo.read(),
        lambda lo: lo.read(5),
        lambda lo: lo.write(b"x"),
        lambda lo: lo.seek(0),
        lambda lo: lo.tell(),
        lambda lo: lo.truncate(),
    ],
    ids=["read", "read-size", "write", "seek", "tell", "truncate"],
)
def test_guard_of_the_file_like_methods(conn, call) -> None:
    lo = conn.lobject()
    lo.close()
    assert lo.closed and lo.close() is None
    with pytest.raises(tessera2.InterfaceError, match=f"^{CLOSED}$"):
        call(lo)

    for end in (conn.commit, conn.rollback, conn.reset):
        lo = conn.lobject()
        end()
        with pytest.raises(tessera2.ProgrammingError, match=f"^{STALE}$") as info:
            call(lo)
        assert info.value.cursor is None
        # The descriptor went with the transaction: closing has nothing left to do.
        assert not lo.closed and lo.close() is None

        conn.autocommit = True
        with pytest.raises(tessera2.ProgrammingError, match=f"^{OUTSIDE}$"):
            call(lo)
        conn.autocommit = False

    conn.close()
    with pytest.raises(tessera2.InterfaceError, match=f"^{CLOSED}$"):
        call(lo)


def test_stale_object_does_not_reach_a_newer_descriptor(conn) -> None:
    # Descriptors are numbered per transaction, so the new object gets the old number.
    old = conn.lobject(mode="wb")
    conn.rollback()
    new = conn.lobject(mode="wb")
    with pytest.raises(tessera2.ProgrammingError, match=f"^{STALE}$"):
        old.write(b"not for the new object")
    new.seek(0)
    assert new.tell() == 0 and new.seek(0, 2) == 0


def test_repr_and_closed(conn) -> None:
    lo = conn.lobject()
    assert re.fullmatch(r"<lobject object at 0x[0-9a-f]+; closed: 0>", repr(lo))
    assert str(lo) == repr(lo)
    conn.close()
    assert lo.closed and repr(lo).endswith("closed: 1>")


def test_unlink_on_a_closed_connection(conn, stored) -> None:
    oid, _ = stored
    lo = conn.lobject(oid, "rb")
    conn.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        lo.unlink()
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        lo.export("/nonexistent/never-written")


def test_uninitialised_object(conn) -> None:
    lo = lobject.__new__(lobject)
    assert lo.closed and lo.mode is None and lo.oid == 0
    assert lo.close() is None
    for call in (lo.read, lo.unlink, functools.partial(lo.export, "/nonexistent/x")):
        with pytest.raises(tessera2.InterfaceError, match=f"^{CLOSED}$"):
            call()
    del lo
    gc.collect()


def test_factory(conn) -> None:
    class Mine(lobject):
        pass

    lo = conn.lobject(lobject_factory=Mine)
    assert type(lo) is Mine and lo.mode == "wt"
    seen = []

    def factory(*args):
        seen.append(args[1:])
        return lobject(*args)

    conn.lobject(0, None, 0, lobject_factory=factory)
    assert seen == [(0, None, 0)]
    with pytest.raises(
        TypeError, match="^lobject factory must be subclass of tessera2.extensions.lobject$"
    ):
        conn.lobject(lobject_factory=lambda *args: object())


def test_dealloc_after_the_connection(dsn: str) -> None:
    c = tessera2.connect(dsn)
    lo = c.lobject()
    lo.write(b"data")
    c.close()
    del c
    gc.collect()
    assert lo.closed and lo.close() is None
    del lo
    gc.collect()


def test_dealloc_closes_the_descriptor_and_keeps_the_transaction(conn) -> None:
    for _ in range(3):
        lo = conn.lobject(mode="wb")
        lo.write(b"x")
        del lo
    lo = conn.lobject(mode="wb")
    cycle = [lo]
    cycle.append(cycle)
    del lo, cycle
    gc.collect()
    conn.commit()
    assert conn.lobject().mode == "wt"


def test_killed_backend(conn, dsn: str) -> None:
    lo = conn.lobject(mode="rwb")
    lo.write(b"data")
    killer = tessera2.connect(dsn)
    killer.autocommit = True
    killer.cursor().execute("SELECT pg_terminate_backend(%s)", (conn.get_backend_pid(),))
    killer.close()
    with pytest.raises(tessera2.OperationalError):
        lo.seek(0)
    assert conn.closed == 2
    assert lo.closed
    with pytest.raises(tessera2.InterfaceError, match=f"^{CLOSED}$"):
        lo.read()
    assert lo.close() is None
    with pytest.raises(tessera2.OperationalError):
        lo.unlink()
    del lo
    gc.collect()


@pytest.fixture
def callback_slot() -> Iterator[Callable[[Any], None]]:
    """Registers a wait callback for the test and empties the slot afterwards."""
    yield extensions.set_wait_callback
    extensions.set_wait_callback(None)


def test_refused_under_a_wait_callback(conn, callback_slot) -> None:
    callback_slot(wait_select)
    with pytest.raises(
        tessera2.ProgrammingError, match=r"^lobject cannot be used with an asynchronous callback\.$"
    ):
        conn.lobject()


def test_operations_from_inside_the_callback_are_refused(conn, stored, callback_slot) -> None:
    """The callback runs with the connection's lock held: waiting for it would hang."""
    oid, content = stored
    lo = conn.lobject(oid, "rb")
    seen: list[str] = []

    def callback(c: Any) -> None:
        for call in (lo.read, lo.tell, lo.close, lo.unlink, lambda: lobject(c, oid, "n")):
            try:
                call()
            except tessera2.ProgrammingError as exc:
                seen.append(str(exc))
        wait_select(c)

    callback_slot(callback)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)
    suffix = " cannot be used while an asynchronous query is underway"
    names = ["lobject.read", "lobject.tell", "lobject.close", "lobject.unlink", "lobject"]
    assert seen == [name + suffix for name in names]
    callback_slot(None)
    assert lo.read() == content


def test_last_reference_dropped_under_the_connection_lock(run_python, dsn) -> None:
    """A notices sink runs while the connection's lock is held; dropping the last
    reference to an open large object there must not wait for that lock."""
    result = run_python(
        f"""
        import tessera2
        conn = tessera2.connect({dsn!r})
        held = [conn.lobject()]

        class Sink:
            def append(self, notice):
                held.clear()  # frees the open large object

        conn.notices = Sink()
        conn.cursor().execute("DO $$ BEGIN RAISE NOTICE 'hello'; END $$")
        assert held == []
        cur = conn.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
