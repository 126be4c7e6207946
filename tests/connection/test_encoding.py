"""Client encodings: the encodings table, codec choice and set_client_encoding()."""

from __future__ import annotations

import codecs
import pickle

import pytest
from support import fakepg
from support.asyncwait import wait
from support.traced import statements_sent

import tessera2
from tessera2 import _tessera
from tessera2.extensions import encodings

TABLE_HEAD = ["ABC", "ALT", "BIG5", "EUC_CN", "EUC_JIS_2004", "EUC_JP", "EUC_KR", "GB18030"]
TABLE_TAIL = ["WIN1258", "Windows932", "Windows936", "Windows949", "Windows950"]


def clean(name: str) -> str:
    return "".join(c.upper() for c in name if c.isascii() and c.isalnum())


def test_table_rows_in_order_and_cleaned_keys() -> None:
    keys = list(encodings)
    assert keys[:8] == TABLE_HEAD
    assert keys[62:67] == TABLE_TAIL
    assert keys.index("LATIN10") == 35 and keys.index("Mskanji") == 36
    table = keys[:67]
    assert len(set(table)) == 67
    for key in table:
        assert encodings[clean(key)] == encodings[key], key
        codecs.lookup(encodings[key])  # every codec named exists in Python
    assert encodings["ISO88595"] == "iso8859_5"
    assert encodings["SHIFTJIS"] == "cp932"
    assert encodings["UTF8"] == encodings["UNICODE"] == "utf_8"


@pytest.mark.parametrize(
    ("name", "expected"),
    [("latin-1", "LATIN1"), ("Latin 1", "LATIN1"), ("win1252", "WIN1252"), ("euc_jp", "EUCJP")],
)
def test_set_client_encoding_cleans_the_name(conn, name: str, expected: str) -> None:
    conn.set_client_encoding(name)
    assert conn.encoding == expected
    assert clean(conn.get_parameter_status("client_encoding")) == expected


def test_same_encoding_sends_nothing(run_python, dsn: str) -> None:
    result = run_python(
        f"""
        from tessera2 import _tessera
        conn = _tessera._connect({dsn!r})
        conn.set_client_encoding("utf-8")
        conn.set_client_encoding("LATIN1")
        print(conn.encoding)
        """,
        TESSERA_DEBUG="",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "LATIN1"
    assert statements_sent(result.stderr, "command") == ["SET client_encoding TO 'LATIN1'"]


@pytest.mark.parametrize("start", ["UTF8", "LATIN1"])
def test_encoding_without_python_codec_keeps_server_and_codec_in_step(conn, start: str) -> None:
    conn.set_client_encoding(start)
    with pytest.raises(
        tessera2.OperationalError, match="^no Python encoding for PostgreSQL encoding 'EUCTW'$"
    ):
        conn.set_client_encoding("EUC_TW")
    # The server speaks what the connection's codec does, so text still round-trips.
    assert conn.get_parameter_status("client_encoding") == start
    assert conn.encoding == start
    assert conn.closed == 0
    cur = conn.cursor()
    cur.execute("SELECT %s, current_setting('client_encoding')", ("caf\u00e9",))
    assert cur.fetchone() == ("caf\u00e9", start)


# The ways a session's client encoding changes without set_client_encoding(): the
# connection follows what the server reports, for the text it sends and reads.
@pytest.mark.parametrize(
    "change",
    [
        "SET client_encoding TO 'LATIN1'",
        "SET client_encoding = latin1",
        "SELECT set_config('client_encoding', 'LATIN1', false)",
        "SET client_encoding TO 'UTF8'; SET client_encoding TO 'LATIN1'",
    ],
)
def test_client_encoding_set_as_sql_is_followed(dsn: str, change: str) -> None:
    conn = tessera2.connect(dsn)
    other = tessera2.connect(dsn)
    try:
        conn.autocommit = other.autocommit = True
        cur = conn.cursor()
        cur.execute(change)
        assert conn.encoding == "LATIN1"
        cur.execute("SELECT length(%s), %s, 'caf\u00e9'", ("\u00e9", "\u00fc"))
        assert cur.fetchone() == (1, "\u00fc", "caf\u00e9")
        # Stored as the characters sent, as another client reads them.
        cur.execute("CREATE TEMP TABLE t (v text)")
        cur.execute("INSERT INTO t VALUES (%s)", ("\u00e9",))
        cur.execute("SELECT v, v = U&'\\00e9', convert_to(v, 'UTF8') FROM t")
        value, same, utf8 = cur.fetchone()
        assert (value, same, bytes(utf8)) == ("\u00e9", True, b"\xc3\xa9")
        with pytest.raises(UnicodeEncodeError):
            cur.execute("SELECT %s", ("\u65e5",))
        # And back, by SQL again.
        cur.execute("RESET client_encoding")
        assert conn.encoding == "UTF8"
        cur.execute("SELECT %s", ("\u65e5",))
        assert cur.fetchone() == ("\u65e5",)
    finally:
        conn.close()
        other.close()


def test_client_encoding_undone_by_rollback_is_followed(conn) -> None:
    cur = conn.cursor()
    cur.execute("SET client_encoding TO 'LATIN1'")
    assert conn.encoding == "LATIN1"
    conn.rollback()
    # The SET was inside the transaction: the server went back, so does the connection.
    assert conn.encoding == "UTF8"
    cur.execute("SELECT %s, length(%s)", ("\u65e5", "\u65e5"))
    assert cur.fetchone() == ("\u65e5", 1)


def test_client_encoding_without_codec_set_as_sql(conn) -> None:
    cur = conn.cursor()
    with pytest.raises(
        tessera2.OperationalError, match="^no Python encoding for PostgreSQL encoding 'EUCTW'$"
    ):
        cur.execute("SET client_encoding TO 'EUC_TW'")
    # As set_client_encoding(): switched back, and the connection goes on in step.
    assert conn.get_parameter_status("client_encoding") == "UTF8"
    assert conn.encoding == "UTF8"
    cur.execute("SELECT %s", ("caf\u00e9",))
    assert cur.fetchone() == ("caf\u00e9",)


def test_client_encoding_without_codec_on_an_asynchronous_connection(dsn: str) -> None:
    # poll() cannot send the SET back: until the session is on an encoding with a codec
    # again, answers are refused and so is text whose bytes depend on the encoding; an
    # ASCII statement without parameters means the same in any encoding and goes.
    conn = tessera2.connect(dsn, async_=True)
    try:
        wait(conn)
        cur = conn.cursor()
        cur.execute("SET client_encoding TO 'EUC_TW'")
        with pytest.raises(tessera2.OperationalError, match="^no Python encoding .* 'EUCTW'$"):
            wait(conn)
        assert conn.get_parameter_status("client_encoding") == "EUC_TW"
        assert conn.encoding == "UTF8"
        for query, args in [("SELECT %s", ("caf\u00e9",)), ("SELECT 'caf\u00e9'", None)]:
            with pytest.raises(tessera2.OperationalError, match="EUCTW"):
                cur.execute(query, args)
        cur.execute("SELECT 1")
        with pytest.raises(tessera2.OperationalError, match="EUCTW"):
            wait(conn)
        cur.execute("SET client_encoding TO 'LATIN1'")
        wait(conn)
        assert conn.encoding == "LATIN1"
        cur.execute("SELECT %s, length(%s)", ("caf\u00e9", "\u00e9"))
        wait(conn)
        assert cur.fetchone() == ("caf\u00e9", 1)
    finally:
        conn.close()


def encoding_reporter(encoding: str):
    """A server whose SELECT reports `encoding` and answers café in it; a SET is taken."""

    def answer(query: str) -> bytes:
        if query == "SELECT v":
            codec = encodings.get(encoding)
            value = "caf\u00e9".encode(codec) if codec else b"caf\x81\xe9"
            return fakepg.parameter_status("client_encoding", encoding) + fakepg.rows(
                [("v", 25)], (value,)
            )
        if query.startswith("SET client_encoding TO "):
            return (
                fakepg.parameter_status("client_encoding", query.split("'")[1])
                + fakepg.command_complete("SET")
                + fakepg.ready()
            )
        return fakepg.command_complete("SELECT 0") + fakepg.ready()

    return answer


@pytest.mark.parametrize("encoding", ["LATIN1", "WIN1252", "UTF8"])
def test_parameter_status_from_the_server_is_followed(encoding: str) -> None:
    # A ParameterStatus arrives with an answer, whatever caused it: its rows are read in
    # the encoding it names.
    with fakepg.FakeServer(encoding_reporter(encoding)) as server:
        conn = tessera2.connect(server.dsn)
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("SELECT v")
        assert cur.fetchall() == [("caf\u00e9",)]
        assert conn.encoding == encoding
        conn.close()


def test_parameter_status_naming_an_encoding_without_codec() -> None:
    with fakepg.FakeServer(encoding_reporter("MULE_INTERNAL")) as server:
        conn = tessera2.connect(server.dsn)
        conn.autocommit = True
        cur = conn.cursor()
        with pytest.raises(
            tessera2.OperationalError,
            match="^no Python encoding for PostgreSQL encoding 'MULEINTERNAL'$",
        ):
            cur.execute("SELECT v")
        # Switched back, as set_client_encoding() does; the rows were not read.
        assert server.queries[-1] == "SET client_encoding TO 'UTF8'"
        assert conn.encoding == "UTF8" and conn.closed == 0
        conn.close()


def test_encoding_the_server_rejects(conn) -> None:
    with pytest.raises(tessera2.DataError) as info:
        conn.set_client_encoding("NOSUCHENCODING")
    err = info.value
    assert err.pgcode == "22023"
    assert err.pgerror.startswith("ERROR:  ")
    assert str(err) == err.pgerror[len("ERROR:  ") :]
    assert 'invalid value for parameter "client_encoding"' in str(err)
    assert err.cursor is None
    assert err.diag.sqlstate == "22023"
    assert err.diag.severity_nonlocalized == "ERROR"
    assert err.diag.message_primary == str(err).splitlines()[0]
    assert err.diag.table_name is None
    assert conn.encoding == "UTF8" and conn.closed == 0

    restored = pickle.loads(pickle.dumps(err))
    assert type(restored) is type(err)
    assert (restored.pgerror, restored.pgcode, restored.args) == (err.pgerror, err.pgcode, err.args)
    assert restored.cursor is None and restored.diag.sqlstate is None


def test_checks_come_before_argument_parsing(dsn: str) -> None:
    conn = _tessera._connect(dsn)
    conn.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        conn.set_client_encoding(42)


@pytest.fixture(scope="module")
def roles(admin) -> dict[str, str]:
    """Roles whose names need the client encoding to come back right."""
    names = {"LATIN1": "tëssera", "EUC_JP": "日本語ロール", "SJIS": "日本語ロール"}
    for name in set(names.values()):
        if not admin.run(f"SELECT 1 FROM pg_roles WHERE rolname = '{name}'"):
            admin.run(f'CREATE ROLE "{name}" LOGIN')
    return names


@pytest.mark.parametrize("encoding", ["LATIN1", "EUC_JP", "SJIS"])
def test_server_text_round_trips_in_the_client_encoding(
    throwaway_cluster, roles, encoding: str
) -> None:
    role = roles[encoding]
    conn = _tessera._connect(throwaway_cluster.dsn(user=role, client_encoding=encoding))
    try:
        assert conn.encoding == clean(encoding)
        # The server reports the role name converted to the client encoding.
        assert conn.get_parameter_status("session_authorization") == role
    finally:
        conn.close()


@pytest.fixture(scope="module")
def latin1_db(admin) -> str:
    if not admin.run("SELECT 1 FROM pg_database WHERE datname = 'tessera_latin1'"):
        admin.run(
            "CREATE DATABASE tessera_latin1 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' "
            "TEMPLATE template0"
        )
    return "tessera_latin1"


def test_latin1_database(throwaway_cluster, latin1_db: str) -> None:
    conn = _tessera._connect(throwaway_cluster.dsn(dbname=latin1_db))
    try:
        assert conn.encoding == "LATIN1"
        assert conn.get_parameter_status("server_encoding") == "LATIN1"
    finally:
        conn.close()


@pytest.mark.parametrize(
    ("encoding", "codec"), [("UTF8", "utf-8"), ("LATIN1", "latin-1"), ("WIN1252", "cp1252")]
)
def test_server_texts_and_queries_in_the_client_encoding(dsn: str, encoding, codec) -> None:
    # UTF8 and LATIN1 decode and encode directly, other encodings through their codecs:
    # column names, notices, error messages and query texts come out the same either way.
    conn = tessera2.connect(dsn)
    try:
        conn.set_client_encoding(encoding)
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute('SELECT \'ünï\' AS "çöl ünï", 1 AS "plain"')
        assert [c.name for c in cur.description] == ["çöl ünï", "plain"]
        assert cur.fetchall() == [("ünï", 1)] and cur.statusmessage == "SELECT 1"
        cur.execute("DO $$ BEGIN RAISE NOTICE 'nötice'; END $$")
        assert conn.notices[-1] == "NOTICE:  nötice\n"
        with pytest.raises(tessera2.errors.RaiseException) as failure:
            cur.execute("DO $$ BEGIN RAISE EXCEPTION 'fäil'; END $$")
        assert (
            failure.value.pgerror
            == "ERROR:  fäil\nCONTEXT:  PL/pgSQL function inline_code_block line 1 at RAISE\n"
        )
        bad = "SELECT 'é\u0100\ud800'"
        with pytest.raises(UnicodeEncodeError) as unencodable:
            cur.execute(bad)
        with pytest.raises(UnicodeEncodeError) as expected:
            bad.encode(codec)
        assert str(unencodable.value) == str(expected.value)
    finally:
        conn.close()
