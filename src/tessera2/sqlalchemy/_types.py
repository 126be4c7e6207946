"""The dialect's own forms of SQLAlchemy's PostgreSQL types, where the driver's values differ.

JSON and uuid results are converted by typecasters the dialect registers on each
connection; hstore and the range types use tessera2's conversions (``tessera2.extras``),
turned into and from SQLAlchemy's ``dict``/``Range``/``MultiRange`` values here.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from sqlalchemy.dialects.postgresql import base as pg
from sqlalchemy.dialects.postgresql import json as pg_json
from sqlalchemy.dialects.postgresql import pg_catalog
from sqlalchemy.dialects.postgresql import ranges as pg_ranges
from sqlalchemy.dialects.postgresql.array import ARRAY as PG_ARRAY
from sqlalchemy.dialects.postgresql.hstore import HSTORE as PG_HSTORE

from tessera2 import extensions, extras
from tessera2._adapter import Adapter


class JSON(pg_json.JSON):
    """json: the connection's typecaster already applies the deserializer."""

    render_bind_cast = True

    def result_processor(self, dialect: Any, coltype: Any) -> None:
        return None


class JSONB(pg_json.JSONB):
    """jsonb: the connection's typecaster already applies the deserializer."""

    render_bind_cast = True

    def result_processor(self, dialect: Any, coltype: Any) -> None:
        return None


class Uuid(pg.PGUuid):  # type: ignore[type-arg]  # generic over what it returns
    """uuid: sent as its text with a cast; read back by the connection's typecaster."""

    render_bind_cast = True

    def bind_processor(self, dialect: Any) -> Callable[[Any], Any]:
        def process(value: Any) -> Any:
            return None if value is None else str(value)

        return process


class ARRAY(PG_ARRAY):  # type: ignore[type-arg]  # generic over its items
    """Arrays carry a cast to their type.

    tessera2 sends a list as ``ARRAY[...]``, which the server types from the items:
    text items make ``text[]``, which does not turn into an enum, uuid or jsonb array
    by itself. The cast makes the array the column's type, and gives an empty list
    (``'{}'``) a type too.
    """

    render_bind_cast = True


class Int2Vector(pg_catalog._SpaceVector, pg_catalog.INT2VECTOR):
    """int2vector arrives as its text, numbers separated by spaces."""


class OidVector(pg_catalog._SpaceVector, pg_catalog.OIDVECTOR):
    """oidvector arrives as its text, numbers separated by spaces."""


class HSTORE(PG_HSTORE):
    """hstore: dicts sent through tessera2's hstore adapter, read back by its typecaster.

    The typecaster is registered on each connection when the database has the
    extension; a value that still arrives as text is parsed the same way.
    """

    render_bind_cast = True

    def bind_processor(self, dialect: Any) -> Callable[[Any], Any]:
        def process(value: Any) -> Any:
            return None if value is None else extras.HstoreAdapter(value)

        return process

    def result_processor(self, dialect: Any, coltype: Any) -> Callable[[Any], Any]:
        parse = extras.HstoreAdapter.parse

        def process(value: Any) -> Any:
            return parse(value) if isinstance(value, str) else value

        return process


def _to_driver_range(value: Any, cls: type[extras.Range]) -> Any:
    if not isinstance(value, pg_ranges.Range):
        return value
    if value.empty:
        return cls(empty=True)
    return cls(value.lower, value.upper, value.bounds)


def _from_driver_range(value: Any) -> Any:
    if not isinstance(value, extras.Range):
        return value
    if value.isempty:
        return pg_ranges.Range(empty=True)
    return pg_ranges.Range(value.lower, value.upper, bounds=value.bounds)  # type: ignore[arg-type]


class _SingleRange:
    """A range column: SQLAlchemy's ``Range`` to and from tessera2's range classes."""

    driver_class: type[extras.Range] = extras.Range

    def bind_processor(self, dialect: Any) -> Callable[[Any], Any]:
        cls = self.driver_class

        def process(value: Any) -> Any:
            return _to_driver_range(value, cls)

        return process

    def result_processor(self, dialect: Any, coltype: Any) -> Callable[[Any], Any]:
        return _from_driver_range


class _MultiRangeLiteral(Adapter):
    """A multirange parameter: the type's constructor over the adapted ranges."""

    def __init__(self, name: str, ranges: list[Any]) -> None:
        super().__init__(ranges)
        self.name = name
        self.ranges = ranges

    def getquoted(self) -> bytes:
        # The names are those of the built-in types: plain ASCII. Each range is cast:
        # an untyped literal alone would be read as the text of a whole multirange.
        cast = b"::" + self.name.replace("multirange", "range").encode("ascii")
        parts = []
        for item in self.ranges:
            adapted = extensions.adapt(item)
            if self._conn is not None and hasattr(adapted, "prepare"):
                adapted.prepare(self._conn)
            parts.append(bytes(adapted.getquoted()) + cast)
        return self.name.encode("ascii") + b"(" + b", ".join(parts) + b")"


class _MultiRange:
    """A multirange column: SQLAlchemy's ``MultiRange`` to and from lists of ranges."""

    driver_class: type[extras.Range] = extras.Range
    sql_name = ""

    def bind_processor(self, dialect: Any) -> Callable[[Any], Any]:
        cls, name = self.driver_class, self.sql_name

        def process(value: Any) -> Any:
            if value is None:
                return None
            return _MultiRangeLiteral(name, [_to_driver_range(r, cls) for r in value])

        return process

    def result_processor(self, dialect: Any, coltype: Any) -> Callable[[Any], Any]:
        def process(value: Any) -> Any:
            if isinstance(value, list):
                return pg_ranges.MultiRange(_from_driver_range(r) for r in value)
            return value

        return process


def _single(base: type, cls: type[extras.Range]) -> type:
    return type(base.__name__, (_SingleRange, base), {"driver_class": cls})


def _multi(base: type, cls: type[extras.Range], name: str) -> type:
    return type(base.__name__, (_MultiRange, base), {"driver_class": cls, "sql_name": name})


RANGE_COLSPECS: dict[type, type] = {
    pg_ranges.INT4RANGE: _single(pg_ranges.INT4RANGE, extras.NumericRange),
    pg_ranges.INT8RANGE: _single(pg_ranges.INT8RANGE, extras.NumericRange),
    pg_ranges.NUMRANGE: _single(pg_ranges.NUMRANGE, extras.NumericRange),
    pg_ranges.DATERANGE: _single(pg_ranges.DATERANGE, extras.DateRange),
    pg_ranges.TSRANGE: _single(pg_ranges.TSRANGE, extras.DateTimeRange),
    pg_ranges.TSTZRANGE: _single(pg_ranges.TSTZRANGE, extras.DateTimeTZRange),
    pg_ranges.INT4MULTIRANGE: _multi(
        pg_ranges.INT4MULTIRANGE, extras.NumericRange, "int4multirange"
    ),
    pg_ranges.INT8MULTIRANGE: _multi(
        pg_ranges.INT8MULTIRANGE, extras.NumericRange, "int8multirange"
    ),
    pg_ranges.NUMMULTIRANGE: _multi(pg_ranges.NUMMULTIRANGE, extras.NumericRange, "nummultirange"),
    pg_ranges.DATEMULTIRANGE: _multi(pg_ranges.DATEMULTIRANGE, extras.DateRange, "datemultirange"),
    pg_ranges.TSMULTIRANGE: _multi(pg_ranges.TSMULTIRANGE, extras.DateTimeRange, "tsmultirange"),
    pg_ranges.TSTZMULTIRANGE: _multi(
        pg_ranges.TSTZMULTIRANGE, extras.DateTimeTZRange, "tstzmultirange"
    ),
}
