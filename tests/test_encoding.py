"""Client encodings: the encodings table, codec choice and set_client_encoding()."""

from __future__ import annotations

import codecs
import pickle

import pytest
from traced import statements_sent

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
def test_server_text_round_trips_in_the_client_encoding(pg_cluster, roles, encoding: str) -> None:
    role = roles[encoding]
    conn = _tessera._connect(pg_cluster.dsn(user=role, client_encoding=encoding))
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


def test_latin1_database(pg_cluster, latin1_db: str) -> None:
    conn = _tessera._connect(pg_cluster.dsn(dbname=latin1_db))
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
