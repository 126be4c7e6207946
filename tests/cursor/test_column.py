"""The Column type: construction, the 7-item sequence, comparison, repr and pickling."""

from __future__ import annotations

import ctypes
import gc
import pickle
import weakref

import pytest

from tessera2 import _tessera
from tessera2.extensions import Column

FIELDS = (
    "name",
    "type_code",
    "display_size",
    "internal_size",
    "precision",
    "scale",
    "null_ok",
    "table_oid",
    "table_column",
)
SEQUENCE = FIELDS[:7]


def full_column() -> Column:
    """A column with a distinct value in every field."""
    return Column(*(f"v{i}" for i in range(9)))


def test_exported_under_both_names() -> None:
    assert _tessera.Column is Column
    assert Column.__module__ == "tessera2.extensions" and Column.__name__ == "Column"


def test_constructor_stores_objects_unchanged() -> None:
    values = [object() for _ in FIELDS]
    by_position = Column(*values)
    by_keyword = Column(**dict(zip(FIELDS, values, strict=True)))
    for col in (by_position, by_keyword):
        assert all(getattr(col, f) is v for f, v in zip(FIELDS, values, strict=True))


def test_omitted_fields_read_as_none() -> None:
    col = Column(type_code=23, table_column=2)
    assert [getattr(col, f) for f in FIELDS] == [None, 23] + [None] * 6 + [2]
    assert tuple(Column()) == (None,) * 7


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((None,) * 10, {}), ((), {"nosuch": 1}), (("a",), {"name": "b"})],
)
def test_constructor_rejects_bad_arguments(args, kwargs) -> None:
    with pytest.raises(TypeError):
        Column(*args, **kwargs)


def test_reinit_defines_the_whole_column() -> None:
    col = full_column()
    col.__init__(scale=3)
    assert [getattr(col, f) for f in FIELDS] == [None] * 5 + [3, None, None, None]


@pytest.mark.parametrize("field", FIELDS)
def test_attributes_are_read_only(field: str) -> None:
    col = full_column()
    with pytest.raises(AttributeError):
        setattr(col, field, 1)
    with pytest.raises(AttributeError):
        delattr(col, field)
    assert getattr(col, field) == f"v{FIELDS.index(field)}"


def test_sequence_holds_only_the_first_seven_fields() -> None:
    col = full_column()
    assert len(col) == 7
    assert list(col) == [f"v{i}" for i in range(7)]
    name, type_code, display_size, internal_size, precision, scale, null_ok = col
    assert (name, null_ok) == ("v0", "v6")
    assert "v6" in col and "v7" not in col and "v8" not in col


@pytest.mark.parametrize("index", range(-7, 7))
def test_index(index: int) -> None:
    assert full_column()[index] == f"v{index % 7}"


@pytest.mark.parametrize("index", [7, 8, -8, 2**70, -(2**70)])
def test_index_out_of_range(index: int) -> None:
    with pytest.raises(IndexError, match="index out of range"):
        full_column()[index]


@pytest.mark.parametrize(
    "key",
    [slice(1, 3), slice(None, None, -1), slice(5, 100), slice(-2, None), slice(0, 7, 3)],
)
def test_slices_are_those_of_the_tuple(key: slice) -> None:
    col = full_column()
    assert col[key] == tuple(col)[key]
    assert type(col[key]) is tuple


def test_non_index_key() -> None:
    with pytest.raises(TypeError):
        full_column()["name"]


def sequence_get_item(obj: object, index: int) -> object:
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = (ctypes.py_object, ctypes.c_ssize_t)
    return get_item(obj, index)


def test_sequence_protocol_adds_the_length_once() -> None:
    # PySequence_GetItem turns -1 into 6 before the type sees it; the type must not add
    # 7 again, or -8 would answer the last item instead of failing.
    col = full_column()
    assert sequence_get_item(col, -1) == "v6"
    assert sequence_get_item(col, 0) == "v0"
    for index in (-8, 7):
        with pytest.raises(IndexError, match="index out of range"):
            sequence_get_item(col, index)


def test_equals_the_tuple_of_its_seven_items() -> None:
    col = Column(name="a", type_code=23)
    assert col == ("a", 23, None, None, None, None, None)
    assert ("a", 23, None, None, None, None, None) == col
    assert col != ("a", 23, None, None, None, None)
    assert col != ("a", 25, None, None, None, None, None)
    assert col != ["a", 23, None, None, None, None, None]


def test_extra_attributes_take_no_part_in_comparison() -> None:
    assert Column("a", table_oid=1, table_column=1) == Column("a", table_oid=2)


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        (Column("a", 1), ("a", 2), True),
        (Column("b", 1), ("a", 2), False),
        (Column("a", 1), Column("a", 2), True),
        (("a", 0), Column("a", 1), True),
    ],
)
def test_ordering_is_that_of_the_tuple(left, right, expected: bool) -> None:
    as_tuple = [tuple(x) for x in (left, right)]
    assert (left < right) is expected is (as_tuple[0] < as_tuple[1])
    assert (left >= right) is (not expected)


def test_ordering_against_unrelated_types_fails() -> None:
    with pytest.raises(TypeError):
        Column() < 1  # noqa: B015


def test_unhashable() -> None:
    with pytest.raises(TypeError):
        hash(Column("a", 23))


@pytest.mark.parametrize(
    ("col", "expected"),
    [
        (Column(), "Column(name=None, type_code=None)"),
        (Column("id", 23, 4, 4), "Column(name='id', type_code=23)"),
        (Column(name=b"x\n", type_code=[1]), "Column(name=b'x\\n', type_code=[1])"),
    ],
)
def test_repr(col: Column, expected: str) -> None:
    assert repr(col) == expected


def test_getstate_is_the_seven_items() -> None:
    state = full_column().__getstate__()
    assert state == tuple(f"v{i}" for i in range(7)) and type(state) is tuple


class StateTuple(tuple):
    pass


@pytest.mark.parametrize(
    ("state", "expected"),
    [
        (None, [f"v{i}" for i in range(9)]),
        ((), [f"v{i}" for i in range(9)]),
        ((1, 2), [1, 2] + [f"v{i}" for i in range(2, 9)]),
        (tuple(range(7)), list(range(7)) + ["v7", "v8"]),
        (tuple(range(9)), list(range(9))),
        (tuple(range(12)), list(range(9))),
        (StateTuple((None, 5)), [None, 5] + [f"v{i}" for i in range(2, 9)]),
    ],
)
def test_setstate(state, expected: list) -> None:
    col = full_column()
    assert col.__setstate__(state) is None
    assert [getattr(col, f) for f in FIELDS] == expected


@pytest.mark.parametrize("state", [[1], {"name": "a"}, "abc", 1])
def test_setstate_needs_a_tuple(state) -> None:
    col = full_column()
    with pytest.raises(TypeError, match="^state is not a tuple$"):
        col.__setstate__(state)
    assert [getattr(col, f) for f in FIELDS] == [f"v{i}" for i in range(9)]


def test_setstate_replaces_a_field_before_releasing_its_old_value() -> None:
    col = Column()
    seen = []

    class Spy:
        def __del__(self) -> None:
            seen.append(col.name)

    col.__setstate__((Spy(),))
    col.__setstate__(("new",))
    assert seen == ["new"]


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_keeps_the_sequence_and_drops_the_table_fields(protocol: int) -> None:
    col = Column("id", 23, None, 4, None, None, None, 16384, 1)
    restored = pickle.loads(pickle.dumps(col, protocol=protocol))
    assert type(restored) is Column
    assert restored == col and tuple(restored) == ("id", 23, None, 4, None, None, None)
    assert restored.table_oid is None and restored.table_column is None


class NamedColumn(Column):
    pass


def test_subclass_pickles_as_itself() -> None:
    restored = pickle.loads(pickle.dumps(NamedColumn("a", 25)))
    assert type(restored) is NamedColumn and restored == ("a", 25, None, None, None, None, None)


@pytest.mark.parametrize("make", [Column, NamedColumn])
def test_cycle_through_a_column_is_collected(make) -> None:
    class Holder:
        pass

    holder = Holder()
    col = make()
    col.__setstate__((holder,))
    holder.col = col
    alive = weakref.ref(holder)
    del holder, col
    gc.collect()
    assert alive() is None


def test_docstrings() -> None:
    assert Column.__doc__.splitlines()[0] == "Description of a column returned by a query."
    firsts = {f: getattr(Column, f).__doc__.splitlines()[0] for f in FIELDS}
    assert firsts == {
        "name": "The name of the column returned.",
        "type_code": "The PostgreSQL OID of the column.",
        "display_size": "The actual length of the column in bytes.",
        "internal_size": "The size in bytes of the column associated to this column on the server.",
        "precision": "Total number of significant digits in columns of type NUMERIC.",
        "scale": "Count of decimal digits in the fractional part in columns of type NUMERIC.",
        "null_ok": "Always none.",
        "table_oid": "The OID of the table from which the column was fetched.",
        "table_column": "The number (within its table) of the column making up the result",
    }
