"""Parameters through execute(), executemany() and callproc(), round trip to the server."""

from __future__ import annotations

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
