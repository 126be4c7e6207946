"""One row-factory vocabulary for both layers: dict_row, namedtuple_row, dictrow_row."""

from __future__ import annotations

import pickle

import pytest
from support.aiorun import with_connection

import tessera2
from tessera2 import _rows, extras
from tessera2.aio import extras as aextras

QUERY = "SELECT g AS id, 'a' AS name FROM generate_series(1, 3) g ORDER BY g"

FACTORIES = [
    pytest.param(extras.dict_row, extras.RealDictCursor, id="dict_row"),
    pytest.param(extras.namedtuple_row, extras.NamedTupleCursor, id="namedtuple_row"),
    pytest.param(extras.dictrow_row, extras.DictCursor, id="dictrow_row"),
]


def _shape(row):
    """What a row is, comparable across layers: its type, its values and its names."""
    if isinstance(row, extras.DictRow):
        return ("DictRow", list(row), dict(row.items()))
    if isinstance(row, dict):
        return ("dict", list(row.items()))
    return ("namedtuple", tuple(row), row._fields)


def test_both_layers_offer_the_same_objects() -> None:
    for name in ("dict_row", "real_dict_row", "namedtuple_row", "dictrow_row", "DictRow"):
        assert getattr(extras, name) is getattr(aextras, name)
        assert name in extras.__all__ and name in aextras.__all__
    assert extras.real_dict_row is extras.dict_row
    for factory in (extras.dict_row, extras.namedtuple_row, extras.dictrow_row):
        assert pickle.loads(pickle.dumps(factory)) is factory
        assert repr(factory) == f"<row factory {factory.__name__}>"


@pytest.mark.parametrize("named", [None, "vocab"])
@pytest.mark.parametrize(("factory", "cursor_class"), FACTORIES)
def test_rows_are_the_same_in_both_layers(dsn, conn, factory, cursor_class, named) -> None:
    with conn.cursor(named, cursor_factory=factory) as cur:
        assert type(cur) is cursor_class
        cur.execute(QUERY)
        blocking = [_shape(cur.fetchone())] + [_shape(r) for r in cur.fetchmany(1)]
        blocking += [_shape(r) for r in cur]
    conn.rollback()

    async def body(aconn):
        cur = aconn.cursor(named, row_factory=factory)
        await cur.execute(QUERY)
        rows = [_shape(await cur.fetchone())] + [_shape(r) for r in await cur.fetchmany(1)]
        rows += [_shape(r) async for r in cur]
        await cur.close()
        return rows

    assert with_connection(dsn, body) == blocking
    assert [shape[0] for shape in blocking] == [_shape_kind(cursor_class)] * 3


def _shape_kind(cursor_class: type) -> str:
    return {
        extras.RealDictCursor: "dict",
        extras.NamedTupleCursor: "namedtuple",
        extras.DictCursor: "DictRow",
    }[cursor_class]


@pytest.mark.parametrize(("factory", "cursor_class"), FACTORIES)
def test_blocking_connection_default_cursor_factory(dsn, factory, cursor_class) -> None:
    conn = tessera2.connect(dsn, cursor_factory=factory)
    try:
        cur = conn.cursor()
        assert type(cur) is cursor_class
        # A factory given to cursor() still wins over the connection's.
        assert type(conn.cursor(cursor_factory=tessera2.extensions.cursor)) is (
            tessera2.extensions.cursor
        )
        conn.cursor_factory = None
        assert type(conn.cursor()) is tessera2.extensions.cursor
        assert type(factory(conn, None)) is cursor_class
    finally:
        conn.close()


def test_a_factory_is_called_with_a_connection_or_a_cursor() -> None:
    with pytest.raises(TypeError, match=r"dict_row\(\) takes a connection or a cursor"):
        extras.dict_row(object(), "name")


def test_namedtuple_classes_are_shared_and_bounded() -> None:
    first = _rows._namedtuple_class(("a", "b"))
    assert _rows._namedtuple_class(("a", "b")) is first
    for i in range(_rows._NAMEDTUPLE_CLASSES_MAX + 10):
        _rows._namedtuple_class((f"c{i}",))
    assert len(_rows._NAMEDTUPLE_CLASSES) == _rows._NAMEDTUPLE_CLASSES_MAX
