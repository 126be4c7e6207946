"""Range values: the :class:`Range` class family, its adapters and the range typecasters.

``import tessera2`` registers the built-in range types process-wide:
int4range, int8range and numrange come back as :class:`NumericRange`,
daterange as :class:`DateRange`, tsrange as :class:`DateTimeRange`,
tstzrange as :class:`DateTimeTZRange`; their arrays as lists of them and
their multiranges (PostgreSQL 14 and later) as lists of ranges.  The same
classes are accepted as parameters.  :func:`register_range` adds a
user-defined range type, found in the server's catalogue by name.
"""

from __future__ import annotations

import numbers
import operator
import re
from decimal import Decimal
from typing import Any

from tessera2 import _tessera
from tessera2._adapter import Adapter
from tessera2._catalog import connection_of, query_catalog
from tessera2._literal import quote_value
from tessera2._server_text import scan_field
from tessera2.extensions import (
    new_array_type,
    new_type,
    quote_ident,
    register_adapter,
    register_type,
)

__all__ = [
    "Range",
    "NumericRange",
    "DateRange",
    "DateTimeRange",
    "DateTimeTZRange",
    "RangeAdapter",
    "NumericRangeAdapter",
    "RangeCaster",
    "register_range",
]

_BOUNDS = ("[)", "(]", "()", "[]")


class Range:
    """A range of values, as PostgreSQL's range types hold them.

    ``lower`` and ``upper`` are the bounds; ``None`` stands for an infinite
    (unbounded) end.  ``bounds`` is one of ``"[)"``, ``"(]"``, ``"()"`` and
    ``"[]"``: a square bracket includes that bound, a parenthesis excludes
    it.  ``empty=True`` makes the empty range (the other arguments are then
    ignored).

    Ranges compare equal when they have the same bounds with the same
    inclusiveness; an infinite end is never inclusive, so
    ``Range(None, 5, "[)") == Range(None, 5, "()")``.  No other normalisation
    happens on this side: ``Range(1, 5, "[]")`` differs from
    ``Range(1, 6, "[)")`` although an int4range column stores both as
    ``[1,6)``.  Ordering is total among ranges whose bounds compare: the
    empty range first, then by lower bound (an infinite lower bound first,
    an inclusive one before an exclusive one of the same value), then by
    upper bound.
    """

    __slots__ = ("_lower", "_upper", "_bounds")

    def __init__(
        self,
        lower: Any = None,
        upper: Any = None,
        bounds: str = "[)",
        empty: bool = False,
    ) -> None:
        if empty:
            self._lower = self._upper = None
            self._bounds: str | None = None
            return
        if bounds not in _BOUNDS:
            raise ValueError(
                f"bound flags not valid: {bounds!r}; expected one of '[)', '(]', '()', '[]'"
            )
        self._lower = lower
        self._upper = upper
        self._bounds = bounds

    @property
    def lower(self) -> Any:
        """The lower bound; ``None`` when infinite or the range is empty."""
        return self._lower

    @property
    def upper(self) -> Any:
        """The upper bound; ``None`` when infinite or the range is empty."""
        return self._upper

    @property
    def bounds(self) -> str | None:
        """The bound flags given at construction; ``None`` for the empty range."""
        return self._bounds

    @property
    def isempty(self) -> bool:
        """True for the empty range."""
        return self._bounds is None

    @property
    def lower_inf(self) -> bool:
        """True when the range has no lower bound (not for the empty range)."""
        return self._bounds is not None and self._lower is None

    @property
    def upper_inf(self) -> bool:
        """True when the range has no upper bound (not for the empty range)."""
        return self._bounds is not None and self._upper is None

    @property
    def lower_inc(self) -> bool:
        """True when the lower bound is part of the range."""
        return self._bounds is not None and self._lower is not None and self._bounds[0] == "["

    @property
    def upper_inc(self) -> bool:
        """True when the upper bound is part of the range."""
        return self._bounds is not None and self._upper is not None and self._bounds[1] == "]"

    def __contains__(self, value: Any) -> bool:
        if self._bounds is None:
            return False
        if self._lower is not None:
            if self._bounds[0] == "[":
                if value < self._lower:
                    return False
            elif value <= self._lower:
                return False
        if self._upper is not None:
            if self._bounds[1] == "]":
                if value > self._upper:
                    return False
            elif value >= self._upper:
                return False
        return True

    def __bool__(self) -> bool:
        return self._bounds is not None

    def _key(self) -> tuple[Any, ...]:
        """The tuple that equality, hashing and ordering are defined on."""
        if self._bounds is None:
            return (0,)
        lower = (0,) if self._lower is None else (1, self._lower, 0 if self.lower_inc else 1)
        upper = (1,) if self._upper is None else (0, self._upper, 1 if self.upper_inc else 0)
        return (1, lower, upper)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return self._key() == other._key()

    def __ne__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return self._key() != other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __lt__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return self._key() < other._key()

    def __le__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return self._key() <= other._key()

    def __gt__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return self._key() > other._key()

    def __ge__(self, other: object) -> bool:
        if not isinstance(other, Range):
            return NotImplemented
        return self._key() >= other._key()

    def __getstate__(self) -> dict[str, Any]:
        return {"lower": self._lower, "upper": self._upper, "bounds": self._bounds}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._lower = state["lower"]
        self._upper = state["upper"]
        self._bounds = state["bounds"]

    def __repr__(self) -> str:
        name = type(self).__name__
        if self._bounds is None:
            return f"{name}(empty=True)"
        return f"{name}({self._lower!r}, {self._upper!r}, {self._bounds!r})"


class NumericRange(Range):
    """A range of numbers: int4range, int8range or numrange."""

    __slots__ = ()


class DateRange(Range):
    """A range of :class:`datetime.date`: daterange."""

    __slots__ = ()


class DateTimeRange(Range):
    """A range of naive :class:`datetime.datetime`: tsrange."""

    __slots__ = ()


class DateTimeTZRange(Range):
    """A range of time-zone aware :class:`datetime.datetime`: tstzrange."""

    __slots__ = ()


# --- Sending ranges ------------------------------------------------------------------


class RangeAdapter(Adapter):
    """Adapter writing a :class:`Range` as a call of its type's constructor function.

    ``int4range(1, 5, '[)')``, ``daterange('2020-01-01'::date, NULL, '[)')``:
    each bound is adapted as the parameter it is, so any subtype works and
    the result has the range type whatever the context.  The empty range is
    ``'empty'::name``.  Subclasses set :attr:`name`, the SQL name of the
    type (already quoted where it needs quoting); :func:`register_range`
    makes one per registered type.
    """

    name: str | None = None

    adapted: Range

    def __init__(self, adapted: Range) -> None:
        super().__init__(adapted)

    def _name(self) -> bytes:
        if self.name is None:
            raise _tessera.ProgrammingError(
                f"can't adapt type '{type(self.adapted).__name__}': "
                "its range type is not known; use register_range()"
            )
        return self.name.encode(self._codec())

    def getquoted(self) -> bytes:
        """Return the SQL expression of the range."""
        name = self._name()
        r = self.adapted
        if r.isempty:
            return b"'empty'::" + name
        lower = quote_value(r.lower, self._conn)
        upper = quote_value(r.upper, self._conn)
        bounds = r.bounds.encode("ascii")  # type: ignore[union-attr]
        return b"%s(%s, %s, '%s')" % (name, lower, upper, bounds)


def _number_text(value: Any) -> str:
    """The text of a NumericRange bound, as the range input reads it."""
    if isinstance(value, bool):
        raise TypeError("NumericRange bounds must be numbers, not bool")
    if isinstance(value, Decimal):
        if value.is_snan():
            raise ValueError("a NumericRange bound cannot be a signalling NaN")
        return str(value)
    if isinstance(value, float):
        if value != value:
            return "NaN"
        if value in (float("inf"), float("-inf")):
            return "Infinity" if value > 0 else "-Infinity"
        return repr(float(value))
    try:
        return str(operator.index(value))
    except TypeError:
        pass
    # Other binary floats (NumPy's among them) are written as Python floats; a
    # fraction would lose digits that way, so it is refused like any non-number.
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Rational):
        return _number_text(float(value))
    raise TypeError(f"NumericRange bounds must be numbers, not {type(value).__name__}")


class NumericRangeAdapter(RangeAdapter):
    """Adapter writing a :class:`NumericRange` as an untyped literal, ``'[1,5)'``.

    int4range, int8range and numrange all hold numbers, so the type is left
    to the server, which takes it from the context: the column of an INSERT
    or UPDATE, the other operand of a comparison.  Where the context says
    nothing (``SELECT %s``), cast in the query: ``%s::int4range``.
    """

    def getquoted(self) -> bytes:
        """Return the SQL literal of the range."""
        r = self.adapted
        if r.isempty:
            return b"'empty'"
        lower = "" if r.lower is None else _number_text(r.lower)
        upper = "" if r.upper is None else _number_text(r.upper)
        # Number texts hold only digits, signs, '.', 'E' and letters of
        # Infinity/NaN: nothing that needs quoting in the range or the literal.
        return f"'{r.bounds[0]}{lower},{upper}{r.bounds[1]}'".encode("ascii")  # type: ignore[index]


class _DateRangeAdapter(RangeAdapter):
    name = "daterange"


class _DateTimeRangeAdapter(RangeAdapter):
    name = "tsrange"


class _DateTimeTZRangeAdapter(RangeAdapter):
    name = "tstzrange"


# --- Receiving ranges ----------------------------------------------------------------


def _parse_error(text: str, what: str = "range") -> _tessera.DataError:
    return _tessera.DataError(f"failed to parse {what}: {text!r}")


def _scan_bound(text: str, pos: int, stops: str) -> tuple[str | None, int]:
    """Read one bound starting at ``pos``, up to one of ``stops``.

    The server quotes a bound with double quotes when it is empty or holds
    quotes, backslashes, brackets, parentheses, commas or spaces, doubling
    the quotes and backslashes inside; range input also accepts a backslash
    before any character.  Nothing at all before the stop is an infinite
    bound (``None``), ``""`` an empty string.
    """
    n = len(text)
    if pos < n and text[pos] in stops:
        return None, pos
    value, _, pos = scan_field(text, pos, n, stops)
    if pos < n:
        return value, pos
    raise ValueError("unexpected end of the range")


def _scan_range(text: str, pos: int) -> tuple[str | None, str | None, str | None, int]:
    """Read one range text at ``pos``: (lower, upper, bounds, position after it).

    ``bounds`` is ``None`` for the empty range.
    """
    if text.startswith("empty", pos):
        return None, None, None, pos + 5
    if pos >= len(text) or text[pos] not in "[(":
        raise ValueError("a range starts with '[' or '('")
    opening = text[pos]
    lower, pos = _scan_bound(text, pos + 1, ",")
    upper, pos = _scan_bound(text, pos + 1, ")]")
    return lower, upper, opening + text[pos], pos + 1


# A range whose bounds need no unquoting: the usual form of numbers and dates.
_PLAIN_RANGE = re.compile(r'([\[(])([^"\\,()\[\]]*),([^"\\,()\[\]]*)([)\]])')


def parse_range_text(text: str) -> tuple[str | None, str | None, str | None]:
    """Split the text of a range into (lower, upper, bounds); bounds ``None`` when empty."""
    if text == "empty":
        return None, None, None
    m = _PLAIN_RANGE.fullmatch(text)
    if m is not None:
        opening, lower, upper, closing = m.groups()
        return lower or None, upper or None, opening + closing
    try:
        lower, upper, bounds, end = _scan_range(text, 0)
    except ValueError:
        raise _parse_error(text) from None
    if end != len(text) or bounds is None:
        raise _parse_error(text)
    return lower, upper, bounds


def parse_multirange_text(text: str) -> list[tuple[str | None, str | None, str | None]]:
    """Split the text of a multirange, ``{[1,3),[5,7)}``, into its ranges' parts."""
    if len(text) < 2 or text[0] != "{" or text[-1] != "}":
        raise _parse_error(text, "multirange")
    ranges: list[tuple[str | None, str | None, str | None]] = []
    pos = 1
    if text[pos] == "}":
        return ranges
    try:
        while True:
            lower, upper, bounds, pos = _scan_range(text, pos)
            ranges.append((lower, upper, bounds))
            if pos >= len(text):
                raise ValueError("unexpected end of the multirange")
            if text[pos] == "}":
                break
            if text[pos] != ",":
                raise ValueError("ranges are separated by commas")
            pos += 1
    except ValueError:
        raise _parse_error(text, "multirange") from None
    if pos != len(text) - 1:
        raise _parse_error(text, "multirange")
    return ranges


class RangeCaster:
    """One range type's registration: its name, OIDs, Python class and typecasters.

    ``typecaster`` converts the range type, ``array_typecaster`` its array
    type, ``multirange_typecaster`` and ``multirange_array_typecaster`` the
    multirange type of PostgreSQL 14 and later (a list of ranges) and its
    array (``None`` where the type does not exist).  Bounds are converted
    with whatever typecaster the cursor has for the subtype ``subtype_oid``.
    """

    def __init__(
        self,
        name: str,
        pyrange: type[Range],
        oid: int,
        subtype_oid: int,
        array_oid: int | None = None,
        multirange_oid: int | None = None,
        multirange_array_oid: int | None = None,
        adapter: type[RangeAdapter] | None = None,
    ) -> None:
        self.name = name
        self.range = pyrange
        self.oid = oid
        self.subtype_oid = subtype_oid
        self.array_oid = array_oid or None
        self.multirange_oid = multirange_oid or None
        self.multirange_array_oid = multirange_array_oid or None
        self.adapter = adapter
        label = name.upper()
        self.typecaster = new_type((oid,), label, self.parse)
        self.array_typecaster = (
            new_array_type((self.array_oid,), f"{label}ARRAY", self.typecaster)
            if self.array_oid
            else None
        )
        self.multirange_typecaster = (
            new_type((self.multirange_oid,), f"{label}MULTIRANGE", self.parse_multirange)
            if self.multirange_oid
            else None
        )
        self.multirange_array_typecaster = (
            new_array_type(
                (self.multirange_array_oid,),
                f"{label}MULTIRANGEARRAY",
                self.multirange_typecaster,
            )
            if self.multirange_array_oid and self.multirange_typecaster is not None
            else None
        )

    def _make(self, parts: tuple[str | None, str | None, str | None], cur: Any) -> Range:
        lower, upper, bounds = parts
        if bounds is None:
            return self.range(empty=True)
        subtype = self.subtype_oid
        return self.range(
            None if lower is None else cur.cast(subtype, lower),
            None if upper is None else cur.cast(subtype, upper),
            bounds,
        )

    def parse(self, text: str | None, cur: Any) -> Range | None:
        """Typecast the text of a range value (``None`` for SQL NULL)."""
        if text is None:
            return None
        return self._make(parse_range_text(text), cur)

    def parse_multirange(self, text: str | None, cur: Any) -> list[Range] | None:
        """Typecast the text of a multirange value into a list of ranges."""
        if text is None:
            return None
        return [self._make(parts, cur) for parts in parse_multirange_text(text)]

    def typecasters(self) -> list[Any]:
        """Every typecaster of this registration."""
        return [
            c
            for c in (
                self.typecaster,
                self.array_typecaster,
                self.multirange_typecaster,
                self.multirange_array_typecaster,
            )
            if c is not None
        ]

    def _register(self, scope: Any) -> None:
        for caster in self.typecasters():
            register_type(caster, scope)
        if self.adapter is not None:
            register_adapter(self.range, self.adapter)

    def __repr__(self) -> str:
        return (
            f"<{type(self).__name__} {self.name} oid={self.oid} "
            f"array_oid={self.array_oid} range={self.range.__name__}>"
        )


_BUILTIN_CLASSES = (Range, NumericRange, DateRange, DateTimeRange, DateTimeTZRange)

# name, class, oid, subtype, array, multirange, multirange array
_BUILTIN_RANGES = (
    ("int4range", NumericRange, 3904, 23, 3905, 4451, 6150),
    ("int8range", NumericRange, 3926, 20, 3927, 4536, 6157),
    ("numrange", NumericRange, 3906, 1700, 3907, 4532, 6151),
    ("daterange", DateRange, 3912, 1082, 3913, 4535, 6155),
    ("tsrange", DateTimeRange, 3908, 1114, 3909, 4533, 6152),
    ("tstzrange", DateTimeTZRange, 3910, 1184, 3911, 4534, 6153),
)


def _register_default_ranges() -> None:
    """Process-wide conversions of the built-in ranges, run once by ``import tessera2``."""
    for name, cls, oid, subtype, array, multi, multi_array in _BUILTIN_RANGES:
        RangeCaster(name, cls, oid, subtype, array, multi, multi_array)._register(None)
    register_adapter(NumericRange, NumericRangeAdapter)
    register_adapter(DateRange, _DateRangeAdapter)
    register_adapter(DateTimeRange, _DateTimeRangeAdapter)
    register_adapter(DateTimeTZRange, _DateTimeTZRangeAdapter)


def _range_query(server_version: int) -> str:
    multirange = "r.rngmultitypid, COALESCE(m.typarray, 0)" if server_version >= 140000 else "0, 0"
    join = (
        "LEFT JOIN pg_catalog.pg_type m ON m.oid = r.rngmultitypid"
        if server_version >= 140000
        else ""
    )
    return f"""\
SELECT t.oid, t.typarray, r.rngsubtype, n.nspname, t.typname, {multirange}
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_range r ON r.rngtypid = t.oid
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
{join}
WHERE t.oid = pg_catalog.to_regtype(%s)"""


def register_range(
    pgrange: str,
    pyrange: type[Range] | str,
    conn_or_curs: Any,
    globally: bool = False,
) -> RangeCaster:
    """Convert values of the range type ``pgrange`` to and from ``pyrange`` objects.

    ``pgrange`` is the name of the type, schema-qualified or found through
    the search path (``"myschema.floatrange"``); the server is asked for it
    through ``conn_or_curs``, and a type that does not exist or is not a
    range raises :class:`~tessera2.ProgrammingError`.  ``pyrange`` is a
    :class:`Range` subclass, or a name for a new one.  The typecasters (the
    range, its array, its multirange and the multirange's array) are
    registered for ``conn_or_curs``, or for the whole process with
    ``globally=True``.  Objects of ``pyrange`` adapt to the type's
    constructor function everywhere (adapters are process-wide), except for
    the built-in classes, which keep their own adapters.

    Returns the :class:`RangeCaster` describing the registration.
    """
    if isinstance(pyrange, str):
        if not pyrange.isidentifier():
            raise ValueError(f"not a valid class name: {pyrange!r}")
    elif not (isinstance(pyrange, type) and issubclass(pyrange, Range)):
        raise TypeError(f"pyrange must be a Range subclass or a name, got {pyrange!r}")

    conn = connection_of(conn_or_curs)
    rows = query_catalog(conn_or_curs, _range_query(conn.server_version), (pgrange,))
    if not rows:
        raise _tessera.ProgrammingError(f"PostgreSQL range type {pgrange!r} not found")
    oid, array_oid, subtype, schema, typname, multi, multi_array = rows[0]
    # Registering the same type again (typically once per new connection) reuses the
    # caster, its class and its adapter: a new class each time would be kept for ever by
    # the process-wide adapters.
    key = (pyrange, oid, array_oid, subtype, schema, typname, multi, multi_array)
    caster = _known_casters.get(key)
    if caster is None:
        cls = type(pyrange, (Range,), {"__slots__": ()}) if isinstance(pyrange, str) else pyrange
        adapter = None
        if cls not in _BUILTIN_CLASSES[1:]:
            sql_name = f"{quote_ident(schema, conn)}.{quote_ident(typname, conn)}"
            adapter = type(f"{cls.__name__}Adapter", (RangeAdapter,), {"name": sql_name})
        caster = RangeCaster(
            f"{schema}.{typname}", cls, oid, subtype, array_oid, multi, multi_array, adapter
        )
        caster = _known_casters.setdefault(key, caster)
    caster._register(None if globally else conn_or_curs)
    return caster


#: Casters by class (or class name) and type definition; see register_range.
_known_casters: dict[tuple[Any, ...], RangeCaster] = {}
