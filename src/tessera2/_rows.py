"""Cursors whose rows are reached by column name: dict-like, dict and namedtuple rows.

Three cursor classes, each with a connection class whose default cursor is it:

- :class:`DictCursor` returns :class:`DictRow` objects, lists that are also
  indexable by column name (``row[0]`` and ``row["id"]``).
- :class:`RealDictCursor` returns plain ``dict`` objects keyed by column name.
- :class:`NamedTupleCursor` returns namedtuples (``row.id``); one class is made
  per list of column names and reused.

All of them work for client-side and named (server-side) cursors, through
``fetchone()``, ``fetchmany()``, ``fetchall()`` and iteration.  When a query
returns two columns of the same name, the name reaches the last of them
(``row[i]`` still reaches each one for :class:`DictRow`).

The row factories :data:`dict_row` (:data:`real_dict_row` is the same),
:data:`namedtuple_row` and :data:`dictrow_row` name the same three kinds of rows
for both layers: a blocking connection takes them as ``cursor_factory`` (they
make the cursor classes above), an asyncio cursor as ``row_factory``.
"""

from __future__ import annotations

import keyword
import re
from collections import namedtuple
from collections.abc import Callable, Iterator
from typing import Any, Generic, TypeVar, overload

from tessera2.extensions import connection as _connection
from tessera2.extensions import cursor as _cursor

__all__ = [
    "DictRow",
    "DictCursor",
    "DictConnection",
    "RealDictCursor",
    "RealDictConnection",
    "NamedTupleCursor",
    "NamedTupleConnection",
    "dict_row",
    "real_dict_row",
    "namedtuple_row",
    "dictrow_row",
]


def _column_names(description: Any) -> tuple[str, ...]:
    # The name is the first item of every DB-API description entry: the core's
    # Column objects and the plain 7-tuples other code builds alike.
    return tuple(column[0] for column in description)


def _column_index(cursor: Any) -> dict[str, int]:
    """Return the map column name -> position for the cursor's current result.

    The map is kept on the cursor while the description stays the same object
    (the core builds one per result), so it is built once per result, not per row.
    """
    description = cursor.description
    cached: tuple[Any, dict[str, int]] | None = getattr(cursor, "_tessera_index", None)
    if cached is not None and cached[0] is description:
        return cached[1]
    index = {name: i for i, name in enumerate(_column_names(description))}
    try:
        cursor._tessera_index = (description, index)
    except AttributeError:
        pass  # a cursor without instance attributes: build the map every time
    return index


class DictRow(list):  # type: ignore[type-arg]
    """A row that is a list of the values and also a mapping from column names.

    ``row[i]`` and slices work as on a list, ``row["name"]`` reads (and assigns)
    by column name.  Iteration, ``len()`` and equality are those of the list of
    values; ``keys()``, ``values()``, ``items()``, ``get()`` and ``in`` are those
    of the mapping (``"name" in row`` asks for a column).

    ``DictRow(cursor)`` makes an empty row shaped for the cursor's current
    result, which is how the cursor's ``row_factory`` hook uses it: the core
    then fills it position by position.
    """

    __slots__ = ("_index",)

    def __init__(self, cursor: Any) -> None:
        index = _column_index(cursor)
        super().__init__([None] * len(cursor.description))
        self._index = index

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            return super().__getitem__(self._index[key])
        return super().__getitem__(key)

    def __setitem__(self, key: Any, value: Any) -> None:
        if isinstance(key, str):
            super().__setitem__(self._index[key], value)
        else:
            super().__setitem__(key, value)

    def __contains__(self, key: object) -> bool:
        return key in self._index

    def keys(self) -> Iterator[str]:
        """Iterate over the column names, in column order."""
        return iter(self._index)

    def values(self) -> Iterator[Any]:
        """Iterate over the values reached by ``keys()``."""
        return (super(DictRow, self).__getitem__(i) for i in self._index.values())

    def items(self) -> Iterator[tuple[str, Any]]:
        """Iterate over ``(column name, value)`` pairs."""
        return ((name, super(DictRow, self).__getitem__(i)) for name, i in self._index.items())

    def get(self, key: str, default: Any = None) -> Any:
        """Return the value of column ``key``, or ``default`` if there is no such column."""
        i = self._index.get(key)
        return default if i is None else super().__getitem__(i)

    def copy(self) -> dict[str, Any]:  # type: ignore[override]
        """Return the row as a new ``dict`` keyed by column name."""
        return dict(self.items())

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restore_dictrow, (list(self), self._index))


def _restore_dictrow(values: list[Any], index: dict[str, int]) -> DictRow:
    row = DictRow.__new__(DictRow)
    list.extend(row, values)
    row._index = index
    return row


class DictCursor(_cursor):
    """A cursor returning :class:`DictRow` rows, indexable by position and by name."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.row_factory = DictRow


_NO_RESULT = object()


class _ConvertingCursor(_cursor):
    """A cursor that turns every row the core returns (a tuple) into another object.

    Subclasses say how with ``_make_converter(names)``; the converter is built
    again only when the result changes.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # Never a description, so the first row always builds the converter.
        self._converter_for: Any = _NO_RESULT
        self._converter: Callable[[tuple[Any, ...]], Any] = tuple

    def _make_converter(self, names: tuple[str, ...]) -> Callable[[tuple[Any, ...]], Any]:
        raise NotImplementedError

    def _convert(self) -> Callable[[tuple[Any, ...]], Any]:
        description = self.description
        if description is not self._converter_for:
            self._converter = self._make_converter(_column_names(description))
            self._converter_for = description
        return self._converter

    def fetchone(self) -> Any:
        row = super().fetchone()
        return None if row is None else self._convert()(row)

    def fetchmany(self, size: int | None = None) -> list[Any]:
        rows = super().fetchmany(size)
        if not rows:
            return rows
        convert = self._convert()
        return [convert(row) for row in rows]

    def fetchall(self) -> list[Any]:
        rows = super().fetchall()
        if not rows:
            return rows
        convert = self._convert()
        return [convert(row) for row in rows]

    def __iter__(self) -> Iterator[Any]:
        super().__iter__()  # the core's checks (a closed cursor refuses)
        return self

    def __next__(self) -> Any:
        # The row first: for a named cursor it may come with a new description.
        row = super().__next__()
        return self._convert()(row)


def dict_converter(names: tuple[str, ...]) -> Callable[[tuple[Any, ...]], dict[str, Any]]:
    """The function turning a row of columns ``names`` into a ``dict`` (also used by
    :mod:`tessera2.aio.extras`)."""

    def to_dict(row: tuple[Any, ...]) -> dict[str, Any]:
        return dict(zip(names, row, strict=True))

    return to_dict


class RealDictCursor(_ConvertingCursor):
    """A cursor returning each row as a ``dict`` keyed by column name, in column order."""

    def _make_converter(self, names: tuple[str, ...]) -> Callable[[tuple[Any, ...]], Any]:
        return dict_converter(names)


_NOT_IDENTIFIER = re.compile(r"\W+")


def _field_name(name: str) -> str:
    """A namedtuple field name as close to the column name as Python allows.

    Runs of characters that cannot appear in an identifier become ``_`` and
    surrounding ``_`` are dropped (``"?column?"`` -> ``column``, ``"first name"``
    -> ``first_name``).  Whatever is still not acceptable (empty, a leading
    digit, a keyword, a duplicate) is renamed ``_<position>`` by namedtuple.
    """
    if name.isidentifier() and not keyword.iskeyword(name) and not name.startswith("_"):
        return name
    return _NOT_IDENTIFIER.sub("_", name).strip("_")


# One namedtuple class per list of column names, the oldest dropped past the limit.
_NAMEDTUPLE_CLASSES: dict[tuple[str, ...], type] = {}
_NAMEDTUPLE_CLASSES_MAX = 512


def _new_namedtuple_class(names: tuple[str, ...]) -> type:
    return namedtuple("Record", [_field_name(name) for name in names], rename=True)


def _namedtuple_class(names: tuple[str, ...]) -> type:
    found = _NAMEDTUPLE_CLASSES.get(names)
    if found is not None:
        return found
    made = _new_namedtuple_class(names)
    if len(_NAMEDTUPLE_CLASSES) >= _NAMEDTUPLE_CLASSES_MAX:
        _NAMEDTUPLE_CLASSES.pop(next(iter(_NAMEDTUPLE_CLASSES)), None)
    _NAMEDTUPLE_CLASSES[names] = made
    return made


def namedtuple_converter(names: tuple[str, ...]) -> Callable[[tuple[Any, ...]], Any]:
    """The function turning a row of columns ``names`` into a namedtuple (also used by
    :mod:`tessera2.aio.extras`)."""
    return _namedtuple_class(names)._make  # type: ignore[attr-defined,no-any-return]


def dictrow_converter(cursor: Any) -> Callable[[tuple[Any, ...]], DictRow]:
    """The function turning a row of the cursor's current result into a :class:`DictRow`
    (for cursors that hand out tuples, such as :mod:`tessera2.aio`'s)."""
    index = _column_index(cursor)

    def to_dictrow(row: tuple[Any, ...]) -> DictRow:
        return _restore_dictrow(list(row), index)

    return to_dictrow


class NamedTupleCursor(_ConvertingCursor):
    """A cursor returning namedtuple rows (``row.column_name``; ``row[i]`` works too).

    The namedtuple class is made once per list of column names and shared by
    every cursor that sees the same names.  Column names that are not valid
    Python identifiers are turned into ones (see the field names with
    ``row._fields``).
    """

    def _make_converter(self, names: tuple[str, ...]) -> Callable[[tuple[Any, ...]], Any]:
        return namedtuple_converter(names)


class DictConnection(_connection):
    """A connection whose cursors are :class:`DictCursor` unless told otherwise."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.cursor_factory = DictCursor


class RealDictConnection(_connection):
    """A connection whose cursors are :class:`RealDictCursor` unless told otherwise."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.cursor_factory = RealDictCursor


class NamedTupleConnection(_connection):
    """A connection whose cursors are :class:`NamedTupleCursor` unless told otherwise."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.cursor_factory = NamedTupleCursor


_CursorT = TypeVar("_CursorT", bound=_cursor)
_RowT = TypeVar("_RowT")


class RowFactory(Generic[_CursorT, _RowT]):
    """A kind of rows, named once for the blocking and the asyncio layer.

    Called as a cursor factory, with a blocking connection (and a cursor name), it
    makes the blocking cursor class of that kind: ``conn.cursor(cursor_factory=
    dict_row)``, ``tessera2.connect(dsn, cursor_factory=dict_row)``.  Called with an
    asyncio cursor, as its ``row_factory``, it returns the function turning each row
    tuple of the cursor's current result into a row of that kind.
    """

    def __init__(
        self,
        name: str,
        cursor_class: type[_CursorT],
        converter: Callable[[Any], Callable[[tuple[Any, ...]], _RowT]],
        doc: str,
    ) -> None:
        self.__name__ = self.__qualname__ = name
        self.__doc__ = doc
        self.cursor_class = cursor_class
        self._converter = converter

    @overload
    def __call__(self, conn: _connection, name: str | None = None) -> _CursorT: ...
    @overload
    def __call__(self, conn: Any) -> Callable[[tuple[Any, ...]], _RowT]: ...
    def __call__(self, conn: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(conn, _connection):
            return self.cursor_class(conn, *args, **kwargs)
        if args or kwargs:
            raise TypeError(f"{self.__name__}() takes a connection or a cursor")
        return self._converter(conn)

    def __repr__(self) -> str:
        return f"<row factory {self.__name__}>"

    def __reduce__(self) -> str:
        return self.__name__


def _dict_converter(cursor: Any) -> Callable[[tuple[Any, ...]], dict[str, Any]]:
    return dict_converter(_column_names(cursor.description))


def _namedtuple_converter(cursor: Any) -> Callable[[tuple[Any, ...]], Any]:
    return namedtuple_converter(_column_names(cursor.description))


dict_row: RowFactory[RealDictCursor, dict[str, Any]] = RowFactory(
    "dict_row",
    RealDictCursor,
    _dict_converter,
    "Rows as ``dict`` objects keyed by column name, in column order "
    "(the rows of :class:`RealDictCursor`).",
)
#: The same factory as :data:`dict_row`, named after :class:`RealDictCursor`.
real_dict_row = dict_row
namedtuple_row: RowFactory[NamedTupleCursor, Any] = RowFactory(
    "namedtuple_row",
    NamedTupleCursor,
    _namedtuple_converter,
    "Rows as namedtuples (``row.id``); one class per list of column names, shared "
    "(the rows of :class:`NamedTupleCursor`).",
)
dictrow_row: RowFactory[DictCursor, DictRow] = RowFactory(
    "dictrow_row",
    DictCursor,
    dictrow_converter,
    "Rows as :class:`DictRow`: lists also indexable by column name "
    "(the rows of :class:`DictCursor`).",
)
