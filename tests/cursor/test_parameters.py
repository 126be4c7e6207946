"""Parameters through execute(), executemany() and callproc(), round trip to the server."""

from __future__ import annotations

import hashlib

import pytest

import tessera2


@pytest.fixture
def cur(conn):
    conn.autocommit = True
    curs = conn.cursor()
    curs.execute("CREATE TEMP TABLE items (id int, name text)")
    return curs


@pytest.mark.parametrize(
    ("query", "params"),
    [
        ("SELECT %s::text, %s::text, %s::text", (1, "it's", None)),
        ("SELECT %(a)s::text, %(b)s::text, %(c)s::text", {"c": None, "a": 1, "b": "it's"}),
        ("SELECT %(a)s::text, %(b)s::text, %(c)s::text", {"a": 1, "b": "it's", "c": None, "d": 0}),
    ],
)
def test_execute_with_parameters(cur, query: str, params) -> None:
    cur.execute(query, params)
    assert cur.fetchone() == ("1", "it's", None)
    # The statement sent is the composed one.
    assert cur.query == cur.mogrify(query, params)


def test_execute_percent_with_and_without_parameters(cur) -> None:
    cur.execute("SELECT '100%%'")
    assert cur.fetchone() == ("100%%",)
    cur.execute("SELECT '100%%'", ())
    assert cur.fetchone() == ("100%",)


def test_execute_composition_error_sends_nothing(cur) -> None:
    cur.execute("SELECT 1")
    with pytest.raises(tessera2.ProgrammingError, match="^argument formats can't be mixed$"):
        cur.execute("SELECT %s, %(a)s", (1,))
    with pytest.raises(IndexError):
        cur.execute("INSERT INTO items VALUES (%s, %s)", (1,))
    cur.execute("SELECT count(*)::text FROM items")
    assert cur.fetchone() == ("0",)


@pytest.mark.parametrize(
    ("query", "rows"),
    [
        ("INSERT INTO items VALUES (%s, %s)", [(1, "a"), (2, "b'"), (3, None)]),
        (
            "INSERT INTO items VALUES (%(id)s, %(name)s)",
            [{"id": 1, "name": "a"}, {"name": "b'", "id": 2}, {"id": 3, "name": None}],
        ),
    ],
)
def test_executemany(cur, query: str, rows) -> None:
    cur.executemany(query, iter(rows))
    assert cur.rowcount == 3
    cur.execute("SELECT id::text, name FROM items ORDER BY id")
    assert cur.fetchall() == [("1", "a"), ("2", "b'"), ("3", None)]


def test_executemany_stops_at_a_bad_row(cur) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="^can't adapt type 'object'$"):
        cur.executemany("INSERT INTO items VALUES (%s, %s)", [(1, "a"), (2, object()), (3, "c")])
    cur.execute("SELECT id::text FROM items")
    assert cur.fetchall() == [("1",)]


@pytest.fixture
def proc(cur):
    cur.execute(
        "CREATE FUNCTION pg_temp.describe(n int, label text) RETURNS text "
        "LANGUAGE sql AS $$ SELECT label || ':' || n $$"
    )
    return "pg_temp.describe"


def test_callproc_positional(cur, proc: str) -> None:
    params = (7, "it's")
    assert cur.callproc(proc, params) is params
    assert cur.fetchone() == ("it's:7",)


def test_callproc_named(cur, proc: str) -> None:
    assert cur.callproc(proc, {"label": "%s", "n": 3}) is None
    assert cur.fetchone() == ("%s:3",)


@pytest.mark.parametrize("encoding", ["LATIN1", "UTF8"])
def test_callproc_names_in_the_client_encoding(conn, cur, encoding: str) -> None:
    cur.execute(
        'CREATE FUNCTION pg_temp."d\u00e9crire"("\u00e9tiquette" text) RETURNS text '
        "LANGUAGE sql AS $$ SELECT '<' || $1 || '>' $$"
    )
    conn.set_client_encoding(encoding)
    cur.callproc('pg_temp."d\u00e9crire"', {"\u00e9tiquette": "caf\u00e9"})
    assert cur.fetchone() == ("<caf\u00e9>",)
    cur.callproc('pg_temp."d\u00e9crire"', ("x",))
    assert cur.fetchone() == ("<x>",)
    with pytest.raises(ValueError, match=r"^An identifier cannot contain NUL"):
        cur.callproc('pg_temp."d\u00e9crire"', {"\u00e9tiquette\x00": "x"})


# A bytes value this large travels beside its statement, in binary, instead of as a
# hex literal inside it; every other value as before.
LARGE = bytes(range(256)) * 4096
LARGER = b"\xff\x00" * 600_000

BESIDE_CASES = [
    pytest.param("SELECT %s, %s::text, %s", (LARGE, "it's", -1), id="positional"),
    pytest.param(
        "SELECT %(b)s = %(b)s, length(%(c)s), %(n)s",
        {"c": LARGER, "b": LARGE, "n": None},
        id="named-twice",
    ),
    pytest.param("WITH x(b) AS (VALUES (%s), (%s)) SELECT b FROM x", [LARGER, LARGE], id="with"),
    # Inline as before: a statement that may not take parameters, a value that is not
    # plain, a mutable buffer.
    pytest.param("/* note */ SELECT %s", (LARGE,), id="comment-first"),
    pytest.param("SELECT length(%s), 2 IN %s", (LARGE, (1, 2)), id="tuple-beside"),
    pytest.param("SELECT %s", (bytearray(LARGE),), id="bytearray"),
    pytest.param("SELECT %s, %s", (LARGE, "US$ 5"), id="dollar-in-text"),
    pytest.param("SELECT %s, 'US$ 5'", (LARGE,), id="dollar-in-query"),
]


@pytest.mark.parametrize(("query", "params"), BESIDE_CASES)
@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_large_bytes_give_what_their_literals_give(cur, query: str, params, binary: bool) -> None:
    cur.binary = binary
    expected_query = cur.mogrify(query, params)
    cur.execute(expected_query)
    expected = (cur.fetchall(), [(c.name, c.type_code) for c in cur.description])
    cur.execute(query, params)
    got = (cur.fetchall(), [(c.name, c.type_code) for c in cur.description])
    assert got == expected
    assert cur.query == expected_query
    assert cur.query is cur.query  # made once, then kept


@pytest.mark.parametrize(
    ("query", "params", "sent"),
    [
        ("SELECT length(%s), %s", "(LARGE, 1)", "SELECT length($1::bytea), 1"),
        (
            "SELECT %(a)s, %(b)s, %(a)s",
            "{'a': LARGE, 'b': LARGE + b'x'}",
            "SELECT $1::bytea, $2::bytea, $1::bytea",
        ),
        ("SELECT length(%s)", "(LARGE[:-1],)", None),
        ("SELECT length(%s), %s", "(LARGE, ['$1::bytea'])", None),
        ("DO $$ BEGIN PERFORM length(%s); END $$", "(LARGE,)", None),
    ],
)
def test_which_values_travel_beside_the_statement(sent_sql, query: str, params: str, sent) -> None:
    # The parameters are written as an expression over LARGE in the child.
    body = f"""
    LARGE = bytes(range(256)) * 4096
    conn.cursor().execute({query!r}, {params})
    """
    (text,) = sent_sql(body, "statement")
    if sent is None:
        assert "$1" not in text and "'\\x000102030405" in text
    else:
        assert text == sent


@pytest.mark.parametrize("escapes", [False, True], ids=["standard", "e-quotes"])
def test_query_of_large_bytes_is_the_statement_as_composed(dsn, e_quotes_conn, escapes) -> None:
    # Written when first read, the literals are those of the moment the statement ran,
    # whatever the connection became since.
    conn = e_quotes_conn if escapes else tessera2.connect(dsn)
    cur = conn.cursor()
    params = (LARGE, "it's \\ here", LARGER)
    query = "SELECT length(%s), %s, md5(%s)"
    expected = cur.mogrify(query, params)
    assert expected.startswith(b"SELECT length(E'" if escapes else b"SELECT length('\\x")
    cur.execute(query, params)
    assert cur.fetchone() == (len(LARGE), "it's \\ here", hashlib.md5(LARGER).hexdigest())
    conn.cursor().execute(f"SET standard_conforming_strings TO {'on' if escapes else 'off'}")
    try:
        if not escapes:
            conn.close()
        assert cur.query == expected
    finally:
        if escapes:
            conn.rollback()  # the SET with it


def test_large_bytes_on_other_ways_of_waiting(dsn: str) -> None:
    from support.asyncwait import wait

    from tessera2 import extensions, extras

    aconn = tessera2.connect(dsn, async_=True)
    wait(aconn)
    try:
        acur = aconn.cursor()
        acur.execute("SELECT length(%s), md5(%s)", (LARGE, LARGER))
        wait(aconn)
        assert acur.fetchone() == (len(LARGE), hashlib.md5(LARGER).hexdigest())
        assert acur.query == acur.mogrify("SELECT length(%s), md5(%s)", (LARGE, LARGER))
    finally:
        aconn.close()
    extensions.set_wait_callback(extras.wait_select)
    try:
        green = tessera2.connect(dsn)
        cur = green.cursor()
        cur.execute("SELECT md5(%s)", (LARGER,))
        assert cur.fetchone() == (hashlib.md5(LARGER).hexdigest(),)
        with pytest.raises(tessera2.errors.CannotCoerce):
            cur.execute("SELECT %s::date", (LARGE,))
        green.close()
    finally:
        extensions.set_wait_callback(None)
