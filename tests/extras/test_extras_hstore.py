"""hstore: register_hstore, HstoreAdapter and its OID probe, with and without the extension."""

from __future__ import annotations

from collections import OrderedDict

import pytest

import tessera2
from tessera2 import errors, extensions
from tessera2.extras import HstoreAdapter, register_hstore


def _database(dsn: str, name: str, hstore: bool) -> str:
    """DSN of database ``name``, created on first use, with or without the extension."""
    admin = tessera2.connect(dsn)
    admin.autocommit = True
    try:
        cur = admin.cursor()
        cur.execute("SELECT 1 FROM pg_database WHERE datname = %s", [name])
        if cur.fetchone() is None:
            try:
                cur.execute(f"CREATE DATABASE {name}")
            except errors.InsufficientPrivilege:
                pytest.skip("needs a role allowed to create databases")
    finally:
        admin.close()
    target = extensions.make_dsn(dsn, dbname=name)
    if hstore:
        setup = tessera2.connect(target)
        setup.autocommit = True
        try:
            try:
                setup.cursor().execute("CREATE EXTENSION IF NOT EXISTS hstore")
            except (errors.InsufficientPrivilege, errors.UndefinedFile):
                pytest.skip("the hstore extension cannot be created on this server")
        finally:
            setup.close()
    return target


@pytest.fixture(scope="module")
def hstore_dsn(dsn: str) -> str:
    return _database(dsn, "tessera_hstore", hstore=True)


@pytest.fixture(scope="module")
def plain_dsn(dsn: str) -> str:
    return _database(dsn, "tessera_no_hstore", hstore=False)


@pytest.fixture(autouse=True)
def dict_adapter_restored():
    """register_hstore adapts dicts process-wide: undo that after each test."""
    key = (dict, extensions.ISQLQuote)
    saved = extensions.adapters.get(key)
    yield
    if saved is None:
        extensions.adapters.pop(key, None)
    else:
        extensions.adapters[key] = saved


@pytest.fixture
def hconn(hstore_dsn):
    c = tessera2.connect(hstore_dsn)
    yield c
    c.close()


def test_without_the_extension(plain_dsn) -> None:
    conn = tessera2.connect(plain_dsn)
    try:
        assert HstoreAdapter.get_oids(conn) == ((), ())
        assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
        with pytest.raises(tessera2.ProgrammingError) as exc:
            register_hstore(conn)
        assert "hstore type not found" in str(exc.value)
        assert "CREATE EXTENSION hstore" in str(exc.value)
        assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    finally:
        conn.close()


def test_get_oids_matches_the_catalogue(hconn) -> None:
    oids, array_oids = HstoreAdapter.get_oids(hconn.cursor())
    assert hconn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    cur = hconn.cursor()
    cur.execute("SELECT 'hstore'::regtype::oid, 'hstore[]'::regtype::oid")
    oid, array_oid = cur.fetchone()
    assert (oids, array_oids) == ((oid,), (array_oid,))


AWKWARD = {
    "plain": "value",
    "": "",
    "null value": None,
    "NULL": "NULL",
    'quote"inside': 'va"lue',
    '"': '""',
    "back\\slash": "\\",
    "\\": "\\\\n",
    "arrow=>key": "=>",
    "comma, and space": ", ",
    " lead and trail ": " ",
    "multi\nline\ttab": "\r\n",
    "{braces}[brackets](parens)": "'single'",
    "é ü ß": "ç",
    "日本語": "ソ表能",
}

ENCODINGS = {
    "UTF8": AWKWARD,
    "LATIN1": {k: v for k, v in AWKWARD.items() if k != "日本語"},
    "SJIS": {k: v for k, v in AWKWARD.items() if k != "é ü ß"},
}


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
def test_awkward_keys_and_values_round_trip(hconn, encoding) -> None:
    hconn.set_client_encoding(encoding)
    register_hstore(hconn)
    data = ENCODINGS[encoding]
    cur = hconn.cursor()
    cur.execute("SELECT %s, %s, NULL::hstore, ''::hstore", [data, {}])
    assert cur.fetchone() == (data, {}, None, {})
    # The server holds the very keys and values, not an escaped form of them.
    cur.execute("SELECT akeys(%s) <@ %s AND akeys(%s) @> %s", [data, list(data), data, list(data)])
    assert cur.fetchone() == (True,)
    for key, value in data.items():
        cur.execute("SELECT %s -> %s, %s ? %s", [data, key, data, key])
        assert cur.fetchone() == (value, True), key


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
def test_hstore_arrays(hconn, encoding) -> None:
    hconn.set_client_encoding(encoding)
    register_hstore(hconn)
    data = ENCODINGS[encoding]
    cur = hconn.cursor()
    cur.execute("SELECT ARRAY[%s, %s, NULL, ''::hstore]", [data, {"a": None}])
    assert cur.fetchone() == ([data, {"a": None}, None, {}],)


def test_sjis_hstore_array_with_trail_backslash_bytes(hconn) -> None:
    hconn.set_client_encoding("SJIS")
    register_hstore(hconn)
    cur = hconn.cursor()
    cur.execute("SELECT ARRAY[%s]", [{"日本語": "ソ表能"}])
    assert cur.fetchone() == ([{"日本語": "ソ表能"}],)


def test_server_written_forms(hconn) -> None:
    register_hstore(hconn)
    cur = hconn.cursor()
    cur.execute(
        """SELECT 'a=>1, b => NULL, "c d"=>"x\\"y"'::hstore, hstore('k', NULL),
                  hstore(ARRAY['b', 'a'], ARRAY['2', '1']), 'a=>1, a=>2'::hstore"""
    )
    assert cur.fetchone() == (
        {"a": "1", "b": None, "c d": 'x"y'},
        {"k": None},
        {"a": "1", "b": "2"},
        {"a": "1"},  # the server keeps the first of duplicate keys
    )


def test_dicts_go_into_hstore_columns(hconn) -> None:
    register_hstore(hconn)
    cur = hconn.cursor()
    cur.execute("CREATE TEMP TABLE h (id int, attrs hstore, many hstore[])")
    rows = [
        (1, {"a": "1"}, [{"x": None}]),
        (2, OrderedDict([("z", "26"), ("y", None)]), []),
        (3, {}, [{}]),
    ]
    cur.executemany("INSERT INTO h VALUES (%s, %s, %s::hstore[])", rows)
    cur.execute("SELECT id, attrs, many FROM h WHERE attrs ? 'z' OR attrs = %s ORDER BY id", [{}])
    assert cur.fetchall() == [(2, dict(rows[1][1]), []), (3, {}, [{}])]


@pytest.mark.parametrize(
    "value, error, message",
    [
        ({None: "x"}, TypeError, "hstore keys cannot be None"),
        ({1: "x"}, TypeError, "hstore keys must be str, got int"),
        ({"a": 1}, TypeError, "hstore values must be str or None, got int for key 'a'"),
        ({"a": b"x"}, TypeError, "got bytes"),
        ({"a\x00": "x"}, ValueError, "NUL"),
    ],
)
def test_bad_mappings_send_nothing(hconn, value, error, message) -> None:
    register_hstore(hconn)
    cur = hconn.cursor()
    with pytest.raises(error, match=message):
        cur.execute("SELECT %s", [value])
    assert cur.query is None
    assert hconn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def test_key_the_session_cannot_encode(hconn) -> None:
    register_hstore(hconn)
    hconn.set_client_encoding("LATIN1")
    with pytest.raises(UnicodeEncodeError):
        hconn.cursor().execute("SELECT %s", [{"日本": "x"}])


@pytest.mark.parametrize(
    "text",
    ['"a"', '"a"=>', '"a"=>"b" "c"=>"d"', "a=>b", '"a"=>"b', '"a"=>nil', 'x "a"=>"b"'],
)
def test_malformed_text_is_a_data_error(text) -> None:
    with pytest.raises(tessera2.DataError, match="failed to parse hstore"):
        HstoreAdapter.parse(text)


def test_explicit_oids(hconn) -> None:
    oids, array_oids = HstoreAdapter.get_oids(hconn)
    cur = hconn.cursor()
    register_hstore(cur, oid=oids[0])  # no array typecaster without array_oid
    cur.execute("SELECT 'a=>1'::hstore, ARRAY['a=>1'::hstore]")
    assert cur.fetchone() == ({"a": "1"}, '{"\\"a\\"=>\\"1\\""}')
    register_hstore(cur, oid=list(oids), array_oid=array_oids[0])
    cur.execute("SELECT ARRAY['a=>1'::hstore]")
    assert cur.fetchone() == ([{"a": "1"}],)


@pytest.mark.parametrize("scope", ["connection", "cursor", "globally"])
def test_registration_scopes(hstore_dsn, scope) -> None:
    first, second = tessera2.connect(hstore_dsn), tessera2.connect(hstore_dsn)
    oids, array_oids = HstoreAdapter.get_oids(first)
    try:
        cur = first.cursor()
        target = cur if scope == "cursor" else first
        register_hstore(target, globally=scope == "globally")
        query = "SELECT 'a=>1'::hstore"
        cur.execute(query)
        assert cur.fetchone() == ({"a": "1"},)
        sibling = first.cursor()
        sibling.execute(query)
        assert sibling.fetchone() == ({"a": "1"} if scope != "cursor" else '"a"=>"1"',)
        ocur = second.cursor()
        ocur.execute(query)
        assert ocur.fetchone() == ({"a": "1"} if scope == "globally" else '"a"=>"1"',)
    finally:
        if scope == "globally":
            for oid in oids + array_oids:
                extensions.string_types.pop(oid, None)
        first.close()
        second.close()
