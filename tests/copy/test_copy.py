"""COPY between tables and Python files: copy_from(), copy_to(), copy_expert()."""

from __future__ import annotations

import io
import re
import time

import pytest

import tessera2
import tessera2.sql
from tessera2 import _tessera
from tessera2.extensions import (
    TRANSACTION_STATUS_IDLE,
    TRANSACTION_STATUS_INTRANS,
    QueryCanceledError,
)


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    c = conn.cursor()
    c.execute("CREATE TEMP TABLE tbl (id int, name text)")
    return c


def rows(cur, table="tbl"):
    cur.execute(f"SELECT * FROM {table} ORDER BY 1")
    return cur.fetchall()


class Reader:
    """A file whose read() hands out `piece` bytes (or characters) at a time, whatever
    size it is asked for, and records the sizes asked for."""

    def __init__(self, data, piece):
        self.data, self.piece, self.sizes = data, piece, []

    def read(self, size):
        self.sizes.append(size)
        chunk, self.data = self.data[: self.piece], self.data[self.piece :]
        return chunk


class Writer:
    """A file that only has write(), recording every argument."""

    def __init__(self):
        self.calls = []

    def write(self, data):
        self.calls.append(data)


@pytest.mark.parametrize(
    "make_file",
    [
        lambda: io.StringIO("1\tone\n2\t\\N\n3\tthree\n"),
        lambda: io.BytesIO(b"1\tone\n2\t\\N\n3\tthree\n"),
        # Lines and fields cut across chunks: the server assembles them.
        lambda: Reader(b"1\tone\n2\t\\N\n3\tthree\n", 4),
        lambda: Reader("1\tone\n2\t\\N\n3\tthree\n", 1),
    ],
    ids=["StringIO", "BytesIO", "bytes-pieces", "str-pieces"],
)
def test_copy_from_files(cur, make_file) -> None:
    cur.copy_from(make_file(), "tbl")
    assert cur.rowcount == 3
    assert rows(cur) == [(1, "one"), (2, None), (3, "three")]


def test_copy_from_passes_the_read_size(cur) -> None:
    reader = Reader(b"1\ta\n", 100)
    cur.copy_from(reader, "tbl", size=3)
    assert reader.sizes == [3, 3]
    reader = Reader(b"1\ta\n", 100)
    cur.copy_expert("COPY tbl FROM STDIN", reader, 17)
    assert reader.sizes == [17, 17]


def test_copy_from_with_sep_null_and_columns(cur) -> None:
    cur.copy_from(io.StringIO("a,1\nNULL,2\n"), "tbl", sep=",", null="NULL", columns=["name", "id"])
    assert (
        cur.query == b'COPY "tbl"("name","id") FROM stdin WITH DELIMITER AS \',\' NULL AS \'NULL\''
    )
    assert rows(cur) == [(1, "a"), (2, None)]
    # bytes column names and any iterable work too.
    cur.copy_from(io.StringIO("3\n"), "tbl", columns=iter([b"id"]))
    assert rows(cur)[-1] == (3, None)


def test_copy_statements_quote_their_parts(cur) -> None:
    cur.copy_from(io.StringIO(""), "tbl")
    assert cur.query == b"COPY \"tbl\" FROM stdin WITH DELIMITER AS '\t' NULL AS '\\N'"
    cur.copy_to(io.StringIO(), "tbl", sep=",", columns=("id", "name"))
    assert cur.query == b'COPY "tbl"("id","name") TO stdout WITH DELIMITER AS \',\' NULL AS \'\\N\''
    # Quotes inside the parts stay inside their literal or identifier.
    cur.execute('CREATE TEMP TABLE "we""ird" ("c""ol" text)')
    cur.copy_from(io.StringIO("x'y\n"), 'we"ird', null="'", columns=['c"ol'])
    assert (
        cur.query == b'COPY "we""ird"("c""ol") FROM stdin WITH DELIMITER AS \'\t\' NULL AS \'\'\'\''
    )
    assert rows(cur, '"we""ird"') == [("x'y",)]


def test_copy_from_sends_the_statement_with_begin(sent_sql) -> None:
    sent = sent_sql(
        """
        import io
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE tbl (id int)")
        cur.copy_from(io.StringIO("1\\n"), "tbl")
        """
    )
    assert sent == [
        "BEGIN",
        "CREATE TEMP TABLE tbl (id int)",
        "COPY \"tbl\" FROM stdin WITH DELIMITER AS '\t' NULL AS '\\N'",
    ]


def test_dotted_table_name_is_one_identifier(cur) -> None:
    cur.execute('CREATE TEMP TABLE "public.tbl" (id int, name text)')
    cur.copy_from(io.StringIO("7\tdotted\n"), "public.tbl")
    assert cur.query.startswith(b'COPY "public.tbl" FROM')
    assert rows(cur, '"public.tbl"') == [(7, "dotted")]
    assert rows(cur) == []


def test_copy_uses_escape_strings_when_the_server_wants_them(e_quotes_conn) -> None:
    e_quotes_conn.autocommit = True
    cur = e_quotes_conn.cursor()
    cur.execute("CREATE TEMP TABLE tbl (id int, name text)")
    try:
        cur.copy_from(io.StringIO("1\t\\N\n"), "tbl")
        assert cur.query == b"COPY \"tbl\" FROM stdin WITH DELIMITER AS E'\t' NULL AS E'\\\\N'"
        assert rows(cur) == [(1, None)]
        out = io.StringIO()
        cur.copy_to(out, "tbl", null="\\")
        assert out.getvalue() == "1\t\\\n"
    finally:
        # The connection is the module's: leave it as it was.
        cur.execute("DROP TABLE tbl")
        e_quotes_conn.autocommit = False


def test_copy_to_text_and_binary_files(cur) -> None:
    cur.execute("INSERT INTO tbl VALUES (1, 'one'), (2, NULL), (3, 'a\tb')")
    text = io.StringIO()
    cur.copy_to(text, "tbl")
    assert cur.rowcount == 3
    assert text.getvalue() == "1\tone\n2\t\\N\n3\ta\\tb\n"
    binary = io.BytesIO()
    cur.copy_to(binary, "tbl", sep="|", null="-", columns=["name"])
    assert binary.getvalue() == b"one\n-\na\\tb\n"
    # One write() per row, each a complete line: str only for text files.
    writer = Writer()
    cur.copy_to(writer, "tbl", columns=["id"])
    assert writer.calls == [b"1\n", b"2\n", b"3\n"]


def test_copy_expert_both_directions(cur) -> None:
    cur.copy_expert("COPY tbl FROM STDIN WITH (FORMAT csv)", io.StringIO('1,"a,b"\n2,\n'))
    assert cur.rowcount == 2 and cur.query == b"COPY tbl FROM STDIN WITH (FORMAT csv)"
    writer = Writer()
    cur.copy_expert(b"COPY tbl TO STDOUT WITH (FORMAT csv)", writer)
    assert writer.calls == [b'1,"a,b"\n', b"2,\n"] and cur.rowcount == 2
    out = io.StringIO()
    cur.copy_expert(
        tessera2.sql.SQL("COPY {} TO STDOUT").format(tessera2.sql.Identifier("tbl")), out
    )
    assert out.getvalue() == "1\ta,b\n2\t\\N\n"
    # A statement that is not a COPY simply runs.
    cur.copy_expert("SELECT 1", writer)
    with pytest.raises(
        TypeError,
        match=r"^file must be a readable file-like object for COPY FROM; a writable file-like object for COPY TO\.$",
    ):
        cur.copy_expert("COPY tbl TO STDOUT", object())


def test_read_failure_fails_the_copy_with_its_text(cur) -> None:
    class Failing:
        def read(self, size):
            raise ValueError("x")

    with pytest.raises(QueryCanceledError, match=r"error in \.read\(\) call: ValueError x") as info:
        cur.copy_from(Failing(), "tbl")
    assert info.value.pgcode == "57014" and cur.rowcount == -1
    assert rows(cur) == []


@pytest.mark.parametrize(
    "chunk",
    [bytearray(b"1\ta\n"), None, 5],
    ids=["bytearray", "None", "int"],
)
def test_read_returning_something_else_fails_the_copy(cur, chunk) -> None:
    with pytest.raises(QueryCanceledError) as info:
        cur.copy_from(Reader([chunk], 1), "tbl")
    assert "error in .read() call" in str(info.value)
    assert ".read() call:" not in str(info.value)  # no Python exception behind it
    assert rows(cur) == []


def test_copy_from_without_read_at_transfer_time_ends_the_copy(cur) -> None:
    writer = Writer()
    with pytest.raises(AttributeError):
        cur.copy_expert("COPY tbl FROM STDIN", writer)
    # The server was told, so the connection is out of the COPY phase at once.
    assert cur.connection.info.transaction_status == TRANSACTION_STATUS_IDLE
    assert rows(cur) == []


@pytest.mark.parametrize("autocommit", [True, False])
def test_write_failure_leaves_the_connection_usable(cur, autocommit) -> None:
    cur.execute("INSERT INTO tbl SELECT g, 'row' FROM generate_series(1, 5000) g")
    cur.connection.autocommit = autocommit

    class Failing:
        def __init__(self):
            self.n = 0

        def write(self, data):
            self.n += 1
            if self.n == 2:
                raise OSError("disk full")

    failing = Failing()
    with pytest.raises(OSError, match="disk full"):
        cur.copy_to(failing, "tbl")
    assert failing.n == 2
    # The rest of the rows is dropped by the next statement.
    cur.execute("SELECT count(*) FROM tbl")
    assert cur.fetchone() == (5000,)
    cur.connection.commit()
    assert cur.connection.closed == 0


@pytest.fixture
def sql_ascii_conn(admin, throwaway_cluster):
    if not admin.run("SELECT 1 FROM pg_database WHERE datname = 'tessera_sql_ascii'"):
        admin.run(
            "CREATE DATABASE tessera_sql_ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"
        )
    c = _tessera._connect(throwaway_cluster.dsn(dbname="tessera_sql_ascii"))
    c.autocommit = True
    yield c
    c.close()


def test_undecodable_row_stops_the_transfer(sql_ascii_conn) -> None:
    cur = sql_ascii_conn.cursor()
    cur.execute("CREATE TEMP TABLE tbl (id int, name text)")
    cur.execute("INSERT INTO tbl VALUES (1, E'\\xff')")
    with pytest.raises(UnicodeDecodeError):
        cur.copy_to(io.StringIO(), "tbl")
    out = io.BytesIO()
    cur.copy_to(out, "tbl")
    assert out.getvalue() == b"1\t\xff\n"


class _CountsWrites:
    """Counts its write() calls: a buffer subclass, not one the driver writes many rows to."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def write(self, data):
        self.calls += 1
        return super().write(data)


class _Counting(_CountsWrites, io.BytesIO):
    pass


class _CountingText(_CountsWrites, io.StringIO):
    pass


@pytest.mark.parametrize(
    "make",
    [
        io.BytesIO,
        io.StringIO,
        lambda path: open(path, "wb"),  # noqa: SIM115
        lambda path: open(path, "wb", buffering=0),  # noqa: SIM115
        lambda path: open(path, "w", encoding="utf-8"),  # noqa: SIM115
        lambda path: open(path, "w", encoding="utf-8", newline="\r\n"),  # noqa: SIM115
        _Counting,
        _CountingText,
    ],
    ids=[
        "BytesIO",
        "StringIO",
        "buffered",
        "raw",
        "text",
        "text crlf",
        "subclass",
        "text subclass",
    ],
)
def test_copy_out_gives_every_target_the_same_content(cur, tmp_path, make) -> None:
    # Files and buffers of the standard library get many rows per write(), any other
    # object one row per call: the content is the same either way.
    cur.execute(
        "INSERT INTO tbl SELECT g, repeat('ü', g % 50) || g FROM generate_series(1, 30000) g"
    )
    expected = "".join(f"{g}\t{'ü' * (g % 50)}{g}\n" for g in range(1, 30001))
    path = tmp_path / "out"
    target = make(path) if "lambda" in repr(make) else make()
    cur.copy_expert("COPY (SELECT * FROM tbl ORDER BY id) TO STDOUT", target)
    if isinstance(target, (io.BytesIO, io.StringIO)):
        content = target.getvalue()
    else:
        target.close()
        content = path.read_bytes()
    if isinstance(content, bytes):
        # A text file writing "\r\n" translates every newline alike.
        content = content.decode("utf-8").replace("\r\n", "\n")
    assert content == expected
    assert cur.rowcount == 30000
    if isinstance(target, _CountsWrites):
        assert target.calls == 30000


def test_copy_out_to_a_text_buffer_writes_the_rows_before_one_that_fails(sql_ascii_conn) -> None:
    # Many rows per write(), but a row that does not decode stops the transfer where
    # one call a row would: the rows before it written, its error raised.
    cur = sql_ascii_conn.cursor()
    cur.execute("CREATE TEMP TABLE tbl (id int, name text)")
    cur.execute("INSERT INTO tbl SELECT g, 'r' FROM generate_series(1, 100) g")
    cur.execute("INSERT INTO tbl VALUES (101, E'\\xff'), (102, 'after')")
    out = io.StringIO()
    with pytest.raises(UnicodeDecodeError):
        cur.copy_expert("COPY (SELECT * FROM tbl ORDER BY id) TO STDOUT", out)
    assert out.getvalue() == "".join(f"{g}\tr\n" for g in range(1, 101))


def test_copy_in_a_non_utf8_client_encoding(cur) -> None:
    cur.connection.set_client_encoding("LATIN1")
    cur.copy_from(io.StringIO("1\tcafé\n2\tø\n"), "tbl", null="ø")
    assert rows(cur) == [(1, "café"), (2, None)]
    out = io.StringIO()
    cur.copy_to(out, "tbl", null="ø")
    assert out.getvalue() == "1\tcafé\n2\tø\n"
    out = io.BytesIO()
    cur.copy_to(out, "tbl")
    assert out.getvalue() == b"1\tcaf\xe9\n2\t\\N\n"
    # Text that does not encode fails the copy; the server's error names the reason.
    with pytest.raises(QueryCanceledError, match="UnicodeEncodeError"):
        cur.copy_from(io.StringIO("3\t€\n"), "tbl")
    assert len(rows(cur)) == 2


@pytest.mark.parametrize(
    ("method", "args", "message"),
    [
        ("copy_from", (object(), "tbl"), "argument 1 must have a .read() method"),
        ("copy_to", (object(), "tbl"), "argument 1 must have a .write() method"),
        ("copy_from", (Writer(), "tbl"), "argument 1 must have a .read() method"),
    ],
)
def test_file_without_method_is_refused_before_cursor_checks(conn, method, args, message) -> None:
    cur = conn.cursor()
    cur.close()
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        getattr(cur, method)(*args)
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        getattr(cur, method)(io.BytesIO(), "tbl")


@pytest.mark.parametrize(
    ("columns", "error", "message"),
    [
        ([1], TypeError, "^Expected bytes or unicode string, got int instead$"),
        ([], ValueError, "^columns must name at least one column$"),
        (["id\x00name"], ValueError, "NUL"),
        (5, TypeError, "not iterable"),
    ],
)
def test_bad_column_lists(cur, columns, error, message) -> None:
    with pytest.raises(error, match=message):
        cur.copy_from(io.StringIO("1\n"), "tbl", columns=columns)
    with pytest.raises(error, match=message):
        cur.copy_to(io.StringIO(), "tbl", columns=columns)
    assert rows(cur) == []


def test_bad_arguments(cur) -> None:
    with pytest.raises(TypeError):
        cur.copy_from(io.StringIO(), 5)
    with pytest.raises(ValueError, match="NUL"):
        cur.copy_from(io.StringIO(), "tbl", sep="\x00")
    with pytest.raises(ValueError, match="NUL"):
        cur.copy_to(io.StringIO(), "tb\x00l")
    with pytest.raises(ValueError, match="NUL"):
        cur.copy_expert("COPY tbl TO STDOUT\x00; DROP TABLE tbl", io.StringIO())
    # read(0) would end the data at once and report an empty copy as done.
    with pytest.raises(ValueError, match="cannot be 0"):
        cur.copy_from(io.StringIO("1\n"), "tbl", size=0)
    with pytest.raises(tessera2.ProgrammingError, match="^can't execute an empty query$"):
        cur.copy_expert("", io.StringIO())
    assert rows(cur) == []


def test_two_copies_in_one_statement_are_refused(cur) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="more than one COPY"):
        cur.copy_expert("COPY tbl FROM STDIN; COPY tbl FROM STDIN", io.StringIO("1\tx\n"))
    with pytest.raises(tessera2.ProgrammingError, match="more than one COPY"):
        cur.copy_expert("COPY (SELECT 1) TO STDOUT; COPY (SELECT 2) TO STDOUT", io.StringIO())
    assert cur.connection.info.transaction_status == TRANSACTION_STATUS_IDLE
    cur.execute("SELECT 42")
    assert cur.fetchone() == (42,)


def test_copy_is_refused_in_asynchronous_mode(dsn) -> None:
    from support.asyncwait import wait

    aconn = _tessera._connect(dsn, async_=1)
    try:
        wait(aconn)
        cur = aconn.cursor()
        for method, args in [
            ("copy_from", (io.StringIO(), "tbl")),
            ("copy_to", (io.StringIO(), "tbl")),
            ("copy_expert", ("COPY tbl TO STDOUT", io.StringIO())),
        ]:
            with pytest.raises(
                tessera2.ProgrammingError, match=f"^{method} cannot be used in asynchronous mode$"
            ):
                getattr(cur, method)(*args)
    finally:
        aconn.close()


def test_copy_from_opens_a_transaction_that_stays_open(conn) -> None:
    cur = conn.cursor()
    cur.execute("CREATE TABLE copy_txn (id int)")
    conn.commit()
    try:
        cur.copy_from(io.StringIO("1\n2\n"), "copy_txn")
        assert conn.info.transaction_status == TRANSACTION_STATUS_INTRANS
        conn.rollback()
        assert rows(cur, "copy_txn") == []
    finally:
        conn.rollback()
        cur.execute("DROP TABLE copy_txn")
        conn.commit()


def test_large_copy_round_trip(cur) -> None:
    cur.execute(
        "INSERT INTO tbl SELECT g, repeat(md5(g::text), 10) FROM generate_series(1, 20000) g"
    )
    out = io.BytesIO()
    cur.copy_to(out, "tbl")
    data = out.getvalue()
    assert len(data) > 6_000_000 and cur.rowcount == 20000
    cur.execute("CREATE TEMP TABLE tbl2 (id int, name text)")
    cur.copy_from(io.BytesIO(data), "tbl2", size=65536)
    assert cur.rowcount == 20000
    cur.execute("SELECT count(*) FROM tbl2 JOIN tbl USING (id, name)")
    assert cur.fetchone() == (20000,)


def test_connection_lost_during_copy_to(conn, dsn) -> None:
    pid = conn.get_backend_pid()
    other = tessera2.connect(dsn)
    other.autocommit = True
    killer = other.cursor()

    class Killing:
        def __init__(self):
            self.n = 0

        def write(self, data):
            self.n += 1
            if self.n == 1:
                killer.execute("SELECT pg_terminate_backend(%s)", (pid,))
                # Wait until the backend is gone, so the rest of the copy meets a
                # closed connection.
                for _ in range(500):
                    killer.execute("SELECT 1 FROM pg_stat_activity WHERE pid = %s", (pid,))
                    if not killer.fetchall():
                        break
                    time.sleep(0.01)

    try:
        cur = conn.cursor()
        writer = Killing()
        with pytest.raises(tessera2.OperationalError):
            cur.copy_expert(
                "COPY (SELECT repeat('x', 1000) FROM generate_series(1, 1000000)) TO STDOUT", writer
            )
        assert writer.n >= 1
        assert conn.closed == 2
        with pytest.raises(tessera2.InterfaceError):
            cur.execute("SELECT 1")
    finally:
        other.close()


@pytest.mark.parametrize(
    ("sql", "message"),
    [
        ("COPY (SELECT generate_series(1, 5000)) TO STDOUT", "can't execute COPY TO"),
        ("COPY tbl FROM STDIN", "can't execute COPY FROM"),
    ],
)
def test_copy_through_execute_in_asynchronous_mode_ends_the_copy(dsn, sql, message) -> None:
    # The refusal ends the statement: the connection takes the next one.
    from support.asyncwait import wait

    aconn = _tessera._connect(dsn, async_=1)
    try:
        wait(aconn)
        cur = aconn.cursor()
        cur.execute("CREATE TEMP TABLE tbl (i int)")
        wait(aconn)
        cur.execute(sql)
        with pytest.raises(tessera2.ProgrammingError, match=f"^{message}"):
            wait(aconn)
        cur.execute("SELECT 42")
        wait(aconn)
        assert cur.fetchone() == (42,)
    finally:
        aconn.close()
