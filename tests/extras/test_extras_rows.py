"""Rows reached by column name: DictCursor, RealDictCursor, NamedTupleCursor and their connections."""

from __future__ import annotations

import copy
import pickle

import pytest

import tessera2
from tessera2.aio import extras as aio_extras
from tessera2.extras import (
    DictConnection,
    DictCursor,
    DictRow,
    NamedTupleConnection,
    NamedTupleCursor,
    RealDictConnection,
    RealDictCursor,
)

SERIES = "SELECT x AS id, x * 10 AS value FROM generate_series(1, 5) AS x"


def as_pairs(row) -> tuple:
    """(id, value) from any of the row kinds, read by column name."""
    if isinstance(row, tuple):
        return (row.id, row.value)
    return (row["id"], row["value"])


ROW_TYPES = [(DictCursor, DictRow), (RealDictCursor, dict), (NamedTupleCursor, tuple)]


@pytest.mark.parametrize("named", [False, True], ids=["client", "named"])
@pytest.mark.parametrize(
    ("factory", "row_type"), ROW_TYPES, ids=lambda v: getattr(v, "__name__", "")
)
def test_every_fetch_path_returns_the_row_type(conn, factory, row_type, named) -> None:
    expected = [(x, x * 10) for x in range(1, 6)]
    cur = conn.cursor("rows" if named else None, cursor_factory=factory)
    cur.itersize = 2  # named iteration crosses several FETCH batches
    cur.execute(SERIES)
    rows = [cur.fetchone(), *cur.fetchmany(2), *cur.fetchall()]
    assert all(type(r) is row_type or isinstance(r, row_type) for r in rows)
    assert [as_pairs(r) for r in rows] == expected
    assert cur.fetchone() is None and cur.fetchmany() == [] and cur.fetchall() == []
    cur.close()

    cur = conn.cursor("rows_iter" if named else None, cursor_factory=factory)
    cur.itersize = 2
    cur.execute(SERIES)
    assert [as_pairs(r) for r in cur] == expected
    # next() straight on the cursor converts too.
    cur = conn.cursor(cursor_factory=factory)
    cur.execute(SERIES)
    assert as_pairs(next(cur)) == (1, 10)


def test_results_of_different_shapes_on_one_cursor(conn) -> None:
    for factory in (DictCursor, RealDictCursor, NamedTupleCursor):
        cur = conn.cursor(cursor_factory=factory)
        cur.execute("SELECT 1 AS a")
        first = cur.fetchone()
        cur.execute("SELECT 2 AS b, 3 AS c")
        second = cur.fetchone()
        if factory is NamedTupleCursor:
            assert first._fields == ("a",) and second._fields == ("b", "c")
        else:
            assert list(first.keys()) == ["a"] and list(second.keys()) == ["b", "c"]


def test_dictrow_is_a_list_and_a_mapping(cur) -> None:
    cur.row_factory = DictRow
    cur.execute("SELECT 1 AS a, 'x' AS b, NULL AS c")
    row = cur.fetchone()
    assert row == [1, "x", None] and row[0] == 1 and row[-1] is None and row[:2] == [1, "x"]
    assert row["b"] == "x" and row.get("c", 5) is None and row.get("nope", 5) == 5
    assert list(row.keys()) == ["a", "b", "c"] and list(row.values()) == [1, "x", None]
    assert dict(row.items()) == row.copy() == {"a": 1, "b": "x", "c": None}
    assert "a" in row and "nope" not in row
    with pytest.raises(KeyError):
        row["nope"]
    row["a"] = 42
    assert row[0] == 42
    for clone in (pickle.loads(pickle.dumps(row)), copy.copy(row), copy.deepcopy(row)):
        assert type(clone) is DictRow and clone == row and clone["b"] == "x"


def test_duplicate_column_names(conn) -> None:
    cur = conn.cursor(cursor_factory=DictCursor)
    cur.execute("SELECT 1 AS a, 2 AS a")
    row = cur.fetchone()
    assert row == [1, 2] and row["a"] == 2  # the name reaches the last column
    cur = conn.cursor(cursor_factory=RealDictCursor)
    cur.execute("SELECT 1 AS a, 2 AS a")
    assert cur.fetchone() == {"a": 2}


def test_namedtuple_fields_from_awkward_names(conn) -> None:
    cur = conn.cursor(cursor_factory=NamedTupleCursor)
    cur.execute(
        'SELECT 1, 2 AS "first name", 3 AS "class", 4 AS "1x", 5 AS "_private", 6 AS a, 7 AS "a"'
    )
    row = cur.fetchone()
    assert row == (1, 2, 3, 4, 5, 6, 7)
    assert row._fields == ("column", "first_name", "_2", "_3", "private", "a", "_6")
    assert row.first_name == 2


def test_namedtuple_class_is_shared_per_column_names(conn) -> None:
    cur = conn.cursor(cursor_factory=NamedTupleCursor)
    cur.execute("SELECT 1 AS a, 2 AS b")
    first = cur.fetchone()
    other = conn.cursor(cursor_factory=NamedTupleCursor)
    other.execute("SELECT 3 AS a, 4 AS b")
    assert type(other.fetchone()) is type(first)
    other.execute("SELECT 3 AS a, 4 AS c")
    assert type(other.fetchone()) is not type(first)


@pytest.mark.parametrize(
    ("connection_class", "cursor_class"),
    [
        (DictConnection, DictCursor),
        (RealDictConnection, RealDictCursor),
        (NamedTupleConnection, NamedTupleCursor),
    ],
)
def test_connections_default_to_their_cursor(dsn, connection_class, cursor_class) -> None:
    conn = tessera2.connect(dsn, connection_factory=connection_class)
    try:
        assert type(conn.cursor()) is cursor_class
        assert type(conn.cursor("named")) is cursor_class
        # An explicit factory still wins, per call and per connection.
        assert (
            type(conn.cursor(cursor_factory=tessera2.extensions.cursor))
            is tessera2.extensions.cursor
        )
        conn.cursor_factory = None
        assert type(conn.cursor()) is tessera2.extensions.cursor
    finally:
        conn.close()
    conn = tessera2.connect(dsn, connection_factory=connection_class, cursor_factory=DictCursor)
    try:
        assert type(conn.cursor()) is DictCursor
    finally:
        conn.close()


class TupleDescriptionCursor:
    """A cursor built by other code: its description holds plain DB-API 7-tuples."""

    description = (
        ("id", 23, None, 4, None, None, None),
        ("label", 25, None, -1, None, None, None),
    )


@pytest.mark.parametrize(
    "make",
    [
        lambda cur: DictRow(cur),
        lambda cur: aio_extras.dictrow_row(cur)([1, "one"]),
        lambda cur: aio_extras.dict_row(cur)((1, "one")),
        lambda cur: aio_extras.namedtuple_row(cur)((1, "one"))._asdict(),
    ],
    ids=["DictRow", "dictrow_row", "dict_row", "namedtuple_row"],
)
def test_rows_from_plain_description_tuples(make) -> None:
    row = make(TupleDescriptionCursor())
    if isinstance(row, DictRow):
        row[0], row["label"] = 1, "one"
    assert list(row.keys()) == ["id", "label"]
    assert (row["id"], row["label"]) == (1, "one")
