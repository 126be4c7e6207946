"""Logging connections: what they write, where, through filter(), and what they never write."""

from __future__ import annotations

import io
import logging

import pytest

import tessera2
from tessera2.extras import (
    LoggingConnection,
    LoggingCursor,
    MinTimeLoggingConnection,
    MinTimeLoggingCursor,
)


@pytest.fixture
def logconn(dsn):
    conn = tessera2.connect(dsn, connection_factory=LoggingConnection)
    yield conn
    conn.close()


def test_must_be_initialized_first(dsn, logconn) -> None:
    with pytest.raises(tessera2.ProgrammingError, match=r"has not been initialize\(\)d"):
        logconn.cursor()
    plain = tessera2.connect(dsn)
    try:
        with pytest.raises(tessera2.ProgrammingError, match="needs a LoggingConnection"):
            plain.cursor(cursor_factory=LoggingCursor).execute("SELECT 1")
    finally:
        plain.close()
    with pytest.raises(TypeError, match="expected a logging.Logger or a file"):
        logconn.initialize(42)


@pytest.mark.parametrize(
    "encoding, text, sent",
    [
        ("UTF8", "it's é", "SELECT 'it''s é', 42, NULL".encode()),
        ("LATIN1", "it's é", "SELECT 'it''s é', 42, NULL".encode("latin-1")),
        ("SJIS", "ソ表", "SELECT 'ソ表', 42, NULL".encode("shift_jis")),
    ],
)
def test_binary_file_gets_the_bytes_sent(logconn, encoding, text, sent) -> None:
    out = io.BytesIO()
    logconn.initialize(out)
    logconn.set_client_encoding(encoding)
    cur = logconn.cursor()
    cur.execute("SELECT %s, %s, %s", [text, 42, None])
    assert cur.fetchone() == (text, 42, None)
    assert out.getvalue() == sent + b"\n"
    assert cur.query == sent


def test_logger_and_text_file(logconn, caplog) -> None:
    logger = logging.getLogger("tessera2.test.sql")
    logconn.initialize(logger)
    logconn.set_client_encoding("LATIN1")
    with caplog.at_level(logging.INFO, logger="tessera2.test.sql"):
        logconn.cursor().execute("SELECT %(a)s, %(a)s || %(b)s", {"a": "é", "b": "%s"})
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("tessera2.test.sql", logging.INFO, "SELECT 'é', 'é' || '%s'")
    ]

    text = io.StringIO()
    logconn.initialize(text)
    logconn.cursor().execute("SELECT %s", [[1, 2]])
    assert text.getvalue() == "SELECT ARRAY[1,2]\n"


def test_what_is_logged_when_statements_fail(logconn) -> None:
    out = io.BytesIO()
    logconn.initialize(out)
    cur = logconn.cursor()
    with pytest.raises(tessera2.ProgrammingError):
        cur.execute("SELECT no_such_column")  # sent, then refused: logged
    logconn.rollback()
    with pytest.raises(tessera2.ProgrammingError, match="can't adapt"):
        cur.execute("SELECT %s", [object()])  # never sent: not logged
    cur.execute("CREATE TEMP TABLE t (a int)")
    cur.executemany("INSERT INTO t VALUES (%s)", (row for row in [(1,), (2,)]))
    assert cur.rowcount == 2
    with pytest.raises(tessera2.DataError):
        cur.executemany("INSERT INTO t VALUES (%s)", [(3,), ("x",), (4,)])  # stops at 'x'
    logconn.rollback()
    cur.callproc("pg_sleep", [0])
    named = logconn.cursor("named")
    named.execute("SELECT %s", [5])
    assert named.fetchall() == [(5,)]
    assert out.getvalue().decode().splitlines() == [
        "SELECT no_such_column",
        "CREATE TEMP TABLE t (a int)",
        "INSERT INTO t VALUES (1)",
        "INSERT INTO t VALUES (2)",
        "INSERT INTO t VALUES (3)",
        "INSERT INTO t VALUES ('x')",
        "SELECT * FROM pg_sleep(0)",
        'DECLARE "named" CURSOR WITHOUT HOLD FOR SELECT 5',
    ]


def test_filter_chooses_and_rewrites(dsn) -> None:
    class Filtered(LoggingConnection):
        def filter(self, msg, curs):
            assert isinstance(msg, bytes) and isinstance(curs, LoggingCursor)
            if msg.startswith(b"SET"):
                return None
            return f"[{curs.rowcount}] " + msg.decode()

    conn = tessera2.connect(dsn, connection_factory=Filtered)
    try:
        out = io.StringIO()
        conn.initialize(out)
        cur = conn.cursor()
        cur.execute("SET search_path TO public")
        cur.execute("SELECT generate_series(1, %s)", [3])
        assert out.getvalue() == "[3] SELECT generate_series(1, 3)\n"
    finally:
        conn.close()


def test_min_time(dsn) -> None:
    conn = tessera2.connect(dsn, connection_factory=MinTimeLoggingConnection)
    try:
        out = io.StringIO()
        conn.initialize(out)  # mintime 0: everything, with its duration
        cur = conn.cursor()
        assert isinstance(cur, MinTimeLoggingCursor)
        cur.execute("SELECT %s", ["a"])
        first, note = out.getvalue().splitlines()
        assert first == "SELECT 'a'"
        assert note.startswith("  (execution time: ") and note.endswith(" ms)")

        out = io.StringIO()
        conn.initialize(out, mintime=150)
        cur.execute("SELECT pg_sleep(0.2)")  # at least 200 ms: always over the threshold
        conn.initialize(out, mintime=10**9)
        cur.execute("SELECT pg_sleep(0.01)")
        lines = out.getvalue().splitlines()
        assert lines[0] == "SELECT pg_sleep(0.2)" and len(lines) == 2
        assert int(lines[1].split(": ")[1].split()[0]) >= 200
    finally:
        conn.close()


def test_password_never_logged(scram_dsn, throwaway_cluster, caplog) -> None:
    password = throwaway_cluster.scram_password
    out = io.BytesIO()
    with caplog.at_level(logging.DEBUG):
        conn = tessera2.connect(scram_dsn, connection_factory=LoggingConnection)
        try:
            conn.initialize(logging.getLogger("tessera2.test.pw"))
            conn.cursor().execute("SELECT current_user")
            conn.initialize(out)
            conn.cursor().execute("SELECT %s", [conn.dsn])
            conn.reset()
        finally:
            conn.close()
    assert password not in caplog.text and password.encode() not in out.getvalue()
    assert "SELECT current_user" in caplog.text
