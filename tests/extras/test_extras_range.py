"""Range values: the Range classes, the built-in range types and register_range."""

from __future__ import annotations

import contextlib
import datetime as dt
import pickle
from decimal import Decimal

import pytest

import tessera2
from tessera2 import extensions
from tessera2._range import parse_multirange_text, parse_range_text
from tessera2.extras import (
    DateRange,
    DateTimeRange,
    DateTimeTZRange,
    NumericRange,
    Range,
    RangeCaster,
    register_range,
)

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))

# --- The Range class -----------------------------------------------------------------


@pytest.mark.parametrize("bounds", ["", "[", "[[", "])", "(", "[ )", None, "[)x"])
def test_bounds_other_than_the_four_are_refused(bounds) -> None:
    with pytest.raises(ValueError, match="bound flags not valid"):
        Range(1, 2, bounds)


@pytest.mark.parametrize(
    "r, lower_inc, upper_inc, lower_inf, upper_inf, isempty",
    [
        (Range(1, 5), True, False, False, False, False),
        (Range(1, 5, "(]"), False, True, False, False, False),
        (Range(1, 5, "()"), False, False, False, False, False),
        (Range(1, 5, "[]"), True, True, False, False, False),
        # An infinite end is never inclusive, whatever the flags say.
        (Range(None, 5, "[]"), False, True, True, False, False),
        (Range(1, None, "[]"), True, False, False, True, False),
        (Range(None, None), False, False, True, True, False),
        (Range(empty=True), False, False, False, False, True),
        (Range(1, 5, empty=True), False, False, False, False, True),
    ],
)
def test_range_properties(r, lower_inc, upper_inc, lower_inf, upper_inf, isempty) -> None:
    assert (r.lower_inc, r.upper_inc, r.lower_inf, r.upper_inf, r.isempty) == (
        lower_inc,
        upper_inc,
        lower_inf,
        upper_inf,
        isempty,
    )
    assert bool(r) is not isempty


@pytest.mark.parametrize(
    "r, inside, outside",
    [
        (Range(1, 5), [1, 3, 4.999], [0, 5, 6]),
        (Range(1, 5, "(]"), [1.001, 5], [1, 5.001]),
        (Range(1, 5, "()"), [2, 4], [1, 5]),
        (Range(1, 5, "[]"), [1, 5], [0.999, 5.001]),
        (Range(None, 5), [-(10**30), 4], [5]),
        (Range(1, None, "(]"), [2, 10**30], [1, 0]),
        (Range(None, None), [-1, 0, 10**30], []),
        (Range(empty=True), [], [0, 1]),
        (
            DateRange(dt.date(2020, 1, 1), dt.date(2020, 2, 1)),
            [dt.date(2020, 1, 31)],
            [dt.date(2020, 2, 1)],
        ),
    ],
)
def test_range_contains(r, inside, outside) -> None:
    assert all(x in r for x in inside)
    assert not any(x in r for x in outside)


def test_equality_hash_and_order_agree() -> None:
    same = [
        (Range(1, 5), Range(1, 5, "[)")),
        (Range(None, 5, "[)"), Range(None, 5, "()")),
        (Range(None, None, "[]"), Range(None, None, "()")),
        (Range(empty=True), Range(3, 4, "[]", empty=True)),
        (Range(1, 5), NumericRange(1, 5)),
        (NumericRange(1, 5), NumericRange(1.0, Decimal(5))),
    ]
    for a, b in same:
        assert a == b and not a != b and hash(a) == hash(b)
        assert a <= b and b <= a and not a < b and not b < a

    # Sorted order: empty first, then by lower bound (infinite, inclusive before
    # exclusive), then by upper bound (exclusive before inclusive, infinite last).
    ordered = [
        Range(empty=True),
        Range(None, 0),
        Range(None, None),
        Range(1, 2),
        Range(1, 2, "[]"),
        Range(1, None),
        Range(1, 2, "(]"),
        Range(2, 3),
    ]
    for i, a in enumerate(ordered):
        for j, b in enumerate(ordered):
            assert (a < b) == (i < j), (a, b)
            assert (a == b) == (i == j), (a, b)
            assert (a >= b) == (i >= j), (a, b)
    assert sorted(reversed(ordered)) == ordered
    assert len({*ordered, *ordered}) == len(ordered)

    assert Range(1, 2) != (1, 2)
    with pytest.raises(TypeError):
        Range(1, 2) < (1, 2)  # noqa: B015


@pytest.mark.parametrize(
    "r",
    [
        NumericRange(1, 5, "(]"),
        NumericRange(empty=True),
        DateRange(None, dt.date(2020, 1, 1)),
        DateTimeTZRange(dt.datetime(2020, 1, 1, tzinfo=UTC), None, "()"),
        Range("a", "b", "[]"),
    ],
)
def test_pickle_and_repr(r) -> None:
    back = pickle.loads(pickle.dumps(r))
    assert back == r and type(back) is type(r) and back.bounds == r.bounds
    assert eval(repr(r), {**globals(), "datetime": dt}) == r


def test_repr_forms() -> None:
    assert repr(NumericRange(1, 5)) == "NumericRange(1, 5, '[)')"
    assert repr(DateRange(empty=True)) == "DateRange(empty=True)"
    assert repr(Range(None, "x", "()")) == "Range(None, 'x', '()')"


# --- Built-in range types through the server -----------------------------------------

D = dt.date
TS = dt.datetime


def tz(*args, zone=UTC):
    return dt.datetime(*args, tzinfo=zone)


# (type, sent, expected back): discrete types come back in the server's canonical
# [) form; continuous ones as sent.
ROUND_TRIPS = [
    ("int4range", NumericRange(1, 5), NumericRange(1, 5)),
    ("int4range", NumericRange(1, 5, "[]"), NumericRange(1, 6)),
    ("int4range", NumericRange(1, 5, "(]"), NumericRange(2, 6)),
    ("int4range", NumericRange(1, 5, "()"), NumericRange(2, 5)),
    ("int4range", NumericRange(-5, -1), NumericRange(-5, -1)),
    ("int4range", NumericRange(None, 5), NumericRange(None, 5, "()")),
    ("int4range", NumericRange(1, None, "[]"), NumericRange(1, None)),
    ("int4range", NumericRange(None, None), NumericRange(None, None)),
    ("int4range", NumericRange(empty=True), NumericRange(empty=True)),
    ("int4range", NumericRange(5, 5), NumericRange(empty=True)),
    ("int4range", NumericRange(5, 5, "[]"), NumericRange(5, 6)),
    ("int8range", NumericRange(-(2**62), 2**62, "[]"), NumericRange(-(2**62), 2**62 + 1)),
    ("int8range", NumericRange(None, -(2**40), "(]"), NumericRange(None, -(2**40) + 1)),
    ("int8range", NumericRange(empty=True), NumericRange(empty=True)),
    ("numrange", NumericRange(Decimal("1.5"), Decimal("2.25")), None),
    ("numrange", NumericRange(Decimal("-1.5"), Decimal("1E+3"), "(]"), None),
    ("numrange", NumericRange(Decimal("0.1"), Decimal("0.1"), "[]"), None),
    ("numrange", NumericRange(1, 2.5, "()"), NumericRange(Decimal(1), Decimal("2.5"), "()")),
    ("numrange", NumericRange(None, Decimal("2"), "(]"), None),
    ("numrange", NumericRange(Decimal("-Infinity"), Decimal("Infinity")), None),
    (
        "numrange",
        NumericRange(1.5, float("inf")),
        NumericRange(Decimal("1.5"), Decimal("Infinity")),
    ),
    ("numrange", NumericRange(None, None), None),
    ("numrange", NumericRange(empty=True), None),
    ("daterange", DateRange(D(2020, 1, 1), D(2020, 2, 1)), None),
    (
        "daterange",
        DateRange(D(2020, 1, 1), D(2020, 2, 1), "[]"),
        DateRange(D(2020, 1, 1), D(2020, 2, 2)),
    ),
    (
        "daterange",
        DateRange(D(2020, 1, 1), D(2020, 2, 1), "()"),
        DateRange(D(2020, 1, 2), D(2020, 2, 1)),
    ),
    (
        "daterange",
        DateRange(D(1, 1, 1), D(9999, 12, 30), "(]"),
        DateRange(D(1, 1, 2), D(9999, 12, 31)),
    ),
    ("daterange", DateRange(None, D(2020, 1, 1)), None),
    ("daterange", DateRange(D(2020, 1, 1), None), None),
    ("daterange", DateRange(empty=True), None),
    ("tsrange", DateTimeRange(TS(2020, 1, 1, 10, 30), TS(2020, 1, 1, 12, 0, 0, 500)), None),
    ("tsrange", DateTimeRange(TS(2020, 1, 1), TS(2020, 1, 2), "(]"), None),
    ("tsrange", DateTimeRange(TS(2020, 1, 1), TS(2020, 1, 2), "()"), None),
    ("tsrange", DateTimeRange(TS(2020, 1, 1), TS(2020, 1, 1), "[]"), None),
    ("tsrange", DateTimeRange(None, TS(2020, 1, 1)), None),
    ("tsrange", DateTimeRange(empty=True), None),
    ("tstzrange", DateTimeTZRange(tz(2020, 1, 1), tz(2020, 6, 1, 12, zone=PLUS2)), None),
    ("tstzrange", DateTimeTZRange(tz(2020, 1, 1), tz(2020, 1, 1), "[]"), None),
    ("tstzrange", DateTimeTZRange(tz(2020, 1, 1), None, "(]"), None),
    ("tstzrange", DateTimeTZRange(None, None), None),
    ("tstzrange", DateTimeTZRange(empty=True), None),
]


@pytest.mark.parametrize("pgtype, sent, expected", ROUND_TRIPS)
def test_builtin_range_round_trip(cur, pgtype, sent, expected) -> None:
    expected = sent if expected is None else expected
    bounds = [b for b in (sent.lower, sent.upper) if isinstance(b, (Decimal, float))]
    if (
        pgtype == "numrange"
        and cur.connection.server_version < 140000
        and any(Decimal(b).is_infinite() for b in bounds)
    ):
        pytest.skip("numeric infinities need a server of version 14")
    cur.execute(f"SELECT %s::{pgtype}, ARRAY[%s::{pgtype}, NULL], pg_typeof(%s)::text", [sent] * 3)
    value, array, typeof = cur.fetchone()
    assert value == expected and type(value) is type(expected)
    assert array == [expected, None]
    # Date and time ranges carry their type; numeric ones take it from the context.
    assert typeof == (pgtype if not isinstance(sent, NumericRange) else "unknown")
    if isinstance(value, DateTimeTZRange) and value.lower is not None:
        assert value.lower.tzinfo is not None


def test_numeric_range_takes_the_column_type(cur) -> None:
    cur.execute("CREATE TEMP TABLE r (a int4range, b int8range, c numrange)")
    row = (NumericRange(1, 10), NumericRange(None, 2**40, "[]"), NumericRange(Decimal("0.5"), None))
    cur.execute("INSERT INTO r VALUES (%s, %s, %s)", row)
    cur.execute("SELECT * FROM r WHERE a = %s AND b = %s", row[:2])
    assert cur.fetchone() == (row[0], NumericRange(None, 2**40 + 1), row[2])
    # A list of ranges is an array literal whose elements the cast types.
    cur.execute("SELECT %s::int4range[]", [[NumericRange(1, 3), NumericRange(empty=True)]])
    assert cur.fetchone()[0] == [NumericRange(1, 3), NumericRange(empty=True)]


def test_nulls_and_server_forms(cur) -> None:
    cur.execute(
        """SELECT NULL::int4range, NULL::int4range[], '(,)'::numrange,
                  ' [ 1 , 3 ] '::int4range, 'EMPTY'::daterange,
                  '[-infinity,infinity]'::tsrange, '[infinity,infinity]'::daterange"""
    )
    assert cur.fetchone() == (
        None,
        None,
        NumericRange(None, None),
        NumericRange(1, 4),
        DateRange(empty=True),
        DateTimeRange(dt.datetime.min, dt.datetime.max, "[]"),
        DateRange(dt.date.max, dt.date.max, "[]"),
    )


def test_multiranges_come_back_as_lists(conn) -> None:
    if conn.server_version < 140000:
        pytest.skip("multiranges need PostgreSQL 14")
    cur = conn.cursor()
    cur.execute(
        """SELECT '{[1,3), [5,7]}'::int4multirange, '{}'::int8multirange,
                  '{(,1.5], [2,)}'::nummultirange,
                  '{[2020-01-01,2020-01-05)}'::datemultirange,
                  '{["2020-01-01 10:00","2020-01-01 11:00")}'::tsmultirange,
                  '{["2020-01-01 10:00+00",)}'::tstzmultirange,
                  ARRAY['{[1,2)}'::int4multirange, '{}', NULL], NULL::int4multirange"""
    )
    assert cur.fetchone() == (
        [NumericRange(1, 3), NumericRange(5, 8)],
        [],
        [NumericRange(None, Decimal("1.5"), "(]"), NumericRange(Decimal(2), None)],
        [DateRange(D(2020, 1, 1), D(2020, 1, 5))],
        [DateTimeRange(TS(2020, 1, 1, 10), TS(2020, 1, 1, 11))],
        [DateTimeTZRange(tz(2020, 1, 1, 10), None)],
        [[NumericRange(1, 2)], [], None],
        None,
    )


def test_bounds_follow_the_cursor_typecasters(conn) -> None:
    # The bounds of numrange are converted by whatever converts numeric here.
    cur = conn.cursor()
    extensions.register_type(extensions.new_type((1700,), "NUMFLOAT", lambda v, c: float(v)), cur)
    cur.execute("SELECT '[1.5,2.5)'::numrange")
    assert cur.fetchone()[0] == NumericRange(1.5, 2.5)
    other = conn.cursor()
    other.execute("SELECT '[1.5,2.5)'::numrange")
    assert other.fetchone()[0].lower == Decimal("1.5")


@pytest.mark.parametrize(
    "sent, error",
    [
        (NumericRange(5, 1), tessera2.DataError),
        (NumericRange(Decimal("2.5"), Decimal("1.5")), tessera2.DataError),
    ],
)
def test_lower_above_upper_is_the_server_error(conn, sent, error) -> None:
    cur = conn.cursor()
    with pytest.raises(error, match="lower bound must be less than or equal to range upper bound"):
        cur.execute("SELECT %s::numrange", [sent])
    conn.rollback()
    with pytest.raises(error, match="lower bound must be less than or equal"):
        cur.execute("SELECT %s", [DateRange(D(2020, 2, 1), D(2020, 1, 1))])


@pytest.mark.parametrize(
    "sent, error, message",
    [
        (NumericRange("1", 2), TypeError, "NumericRange bounds must be numbers, not str"),
        (NumericRange(True, 2), TypeError, "not bool"),
        (NumericRange(1, Decimal("sNaN")), ValueError, "signalling NaN"),
        (Range(1, 2), tessera2.ProgrammingError, "can't adapt type 'Range'"),
        (
            DateRange(D(2020, 1, 1), object()),
            tessera2.ProgrammingError,
            "can't adapt type 'object'",
        ),
    ],
)
def test_bad_range_parameters_send_nothing(conn, sent, error, message) -> None:
    cur = conn.cursor()
    with pytest.raises(error, match=message):
        cur.execute("SELECT %s", [sent])
    assert cur.query is None  # nothing was composed, nothing sent
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


# --- Parsing the server's text -------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    ["", "[", "[1", "[1,", "[1,2", "1,2)", "[1;2)", "[1,2)x", '["1,2)', "[1\\", "emptyx", "{}"],
)
def test_malformed_range_text_is_a_data_error(text) -> None:
    with pytest.raises(tessera2.DataError, match="failed to parse range"):
        parse_range_text(text)


@pytest.mark.parametrize("text", ["", "{", "{[1,2)", "{[1,2);[3,4)}", "{[1,2),}", "[1,2)", "{x}"])
def test_malformed_multirange_text_is_a_data_error(text) -> None:
    with pytest.raises(tessera2.DataError, match="failed to parse multirange"):
        parse_multirange_text(text)


# --- User-defined ranges -------------------------------------------------------------


@pytest.fixture(scope="session")
def range_schema(dsn):
    """A schema with ranges over text and float8, and one with a name that needs quotes.

    Made once for the session: the classes registered for its types stay in the
    process-wide adapters, so types made again would add classes each time."""
    # A connection of its own each time: one kept for the session would be ended by
    # the tests that terminate backends or restart the server.
    drop = 'DROP SCHEMA IF EXISTS rng CASCADE; DROP SCHEMA IF EXISTS "Odd Schema" CASCADE'
    with contextlib.closing(tessera2.connect(dsn)) as setup:
        setup.autocommit = True
        cur = setup.cursor()
        cur.execute(drop)
        cur.execute("CREATE SCHEMA rng")
        cur.execute('CREATE TYPE rng.textrange AS RANGE (subtype = text, collation = "C")')
        cur.execute("CREATE TYPE rng.floatrange AS RANGE (subtype = float8)")
        cur.execute('CREATE SCHEMA "Odd Schema"')
        cur.execute('CREATE TYPE "Odd Schema"."Odd Range" AS RANGE (subtype = int4)')
    yield "rng"
    with contextlib.closing(tessera2.connect(dsn)) as teardown:
        teardown.autocommit = True
        teardown.cursor().execute(drop)


def test_register_range_describes_the_registration(conn, range_schema) -> None:
    caster = register_range("rng.floatrange", "FloatRange", conn)
    assert isinstance(caster, RangeCaster)
    assert caster.name == "rng.floatrange" and caster.subtype_oid == 701
    assert issubclass(caster.range, Range) and caster.range.__name__ == "FloatRange"
    # The look-up left no transaction open.
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    cur = conn.cursor()
    if conn.server_version < 140000:
        # No multiranges before 14: the range and its array only.
        cur.execute("SELECT 'rng.floatrange'::regtype::oid, 'rng.floatrange[]'::regtype::oid")
        assert cur.fetchone() == (caster.oid, caster.array_oid)
        assert caster.multirange_oid is None and len(caster.typecasters()) == 2
        return
    cur.execute(
        "SELECT 'rng.floatrange'::regtype::oid, 'rng.floatrange[]'::regtype::oid, "
        "'rng.floatmultirange'::regtype::oid, 'rng.floatmultirange[]'::regtype::oid"
    )
    assert cur.fetchone() == (
        caster.oid,
        caster.array_oid,
        caster.multirange_oid,
        caster.multirange_array_oid,
    )
    assert caster.typecaster.values == (caster.oid,)
    assert len(caster.typecasters()) == 4

    FloatRange = caster.range
    sent = [FloatRange(-1.5, 2.25, "(]"), FloatRange(None, 0.0), FloatRange(empty=True)]
    cur.execute("SELECT %s, %s, %s, ARRAY[%s]", [*sent, sent[0]])
    assert cur.fetchone() == (*sent, [sent[0]])
    cur.execute("SELECT rng.floatmultirange(%s, %s)", [sent[0], FloatRange(None, -2.0)])
    assert cur.fetchone()[0] == [FloatRange(None, -2.0), sent[0]]


AWKWARD = [
    "plain",
    "",
    "with space",
    'quote " inside',
    '""',
    "back\\slash",
    "\\",
    "comma, here",
    "(parens)",
    "[brackets]",
    "empty",
    "NULL",
    "tab\tand\nnewline",
    "é ü ß",
    "日本語ソ表",
]

ENCODINGS = {
    "UTF8": AWKWARD,
    "LATIN1": [s for s in AWKWARD if s.isascii() or s == "é ü ß"],
    "SJIS": [s for s in AWKWARD if s != "é ü ß"],
}


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
def test_awkward_text_bounds_round_trip(conn, range_schema, encoding) -> None:
    conn.set_client_encoding(encoding)
    TextRange = register_range("rng.textrange", "TextRange", conn).range
    cur = conn.cursor()
    for value in ENCODINGS[encoding]:
        sent = [TextRange(value, value, "[]"), TextRange(None, value, "(]"), TextRange(value, None)]
        if conn.server_version >= 140000:
            cur.execute("SELECT %s, %s, %s, rng.textmultirange(%s)", [*sent, sent[1]])
            assert cur.fetchone() == (*sent, [sent[1]]), value
        else:  # no multiranges before 14
            cur.execute("SELECT %s, %s, %s", sent)
            assert cur.fetchone() == tuple(sent), value
        cur.execute("SELECT ARRAY[%s, %s]", sent[:2])
        assert cur.fetchone() == (sent[:2],), value
        # What the server reads is the value itself, not an escaped form of it.
        cur.execute("SELECT lower(%s) = %s", [sent[0], value])
        assert cur.fetchone() == (True,), value


def has_trail_backslash(value: str, encoding: str) -> bool:
    """True when a multibyte character of ``value`` has a 0x5C (backslash) byte."""
    codec = {"UTF8": "utf-8", "LATIN1": "latin-1", "SJIS": "shift_jis"}[encoding]
    return any(len(ch.encode(codec)) > 1 and b"\\" in ch.encode(codec) for ch in value)


def test_sjis_array_of_ranges_with_trail_backslash_bytes(conn, range_schema) -> None:
    # Array text is split by the core: the second byte of these characters is 0x5C.
    conn.set_client_encoding("SJIS")
    TextRange = register_range("rng.textrange", "TextRange", conn).range
    cur = conn.cursor()
    sent = [TextRange("ソ表", None), TextRange(None, "ソ")]
    assert all(has_trail_backslash(r.lower or r.upper, "SJIS") for r in sent)
    cur.execute("SELECT ARRAY[%s, %s]", sent)
    assert cur.fetchone() == (sent,)


@pytest.mark.parametrize("name", ['"Odd Schema"."Odd Range"', '"Odd Schema"."Odd Range"[]'])
def test_names_are_parsed_by_the_server(conn, range_schema, name) -> None:
    if name.endswith("[]"):
        with pytest.raises(tessera2.ProgrammingError, match=r"range type '.*\[\]' not found"):
            register_range(name, "OddRange", conn)
        return
    OddRange = register_range(name, "OddRange", conn).range
    cur = conn.cursor()
    cur.execute("SELECT %s, pg_typeof(%s)::text", [OddRange(1, 3), OddRange(1, 3)])
    assert cur.fetchone() == (OddRange(1, 3), '"Odd Schema"."Odd Range"')


@pytest.mark.parametrize("name", ["rng.no_such_range", "no_such_schema.textrange", "int4", "rng"])
def test_missing_or_non_range_type_is_named(conn, range_schema, name) -> None:
    with pytest.raises(tessera2.ProgrammingError, match=f"range type '{name}' not found"):
        register_range(name, "X", conn)
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


def test_a_failed_look_up_keeps_the_callers_transaction(conn, range_schema) -> None:
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE kept (x int); INSERT INTO kept VALUES (1)")
    with pytest.raises(tessera2.ProgrammingError):
        register_range("not a type name", "X", conn)  # a syntax error on the server
    with pytest.raises(tessera2.ProgrammingError, match="not found"):
        register_range("rng.nothing", "X", cur)
    register_range("rng.floatrange", "FloatRange", cur)
    cur.execute("SELECT x FROM kept")
    assert cur.fetchall() == [(1,)]
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_INTRANS


class MyRange(Range):
    # At module level: a class made in the test would be a new registration each run.
    __slots__ = ()


def test_register_range_arguments(conn, range_schema) -> None:
    with pytest.raises(TypeError, match="Range subclass or a name"):
        register_range("rng.floatrange", dict, conn)
    with pytest.raises(ValueError, match="not a valid class name"):
        register_range("rng.floatrange", "not valid", conn)
    with pytest.raises(TypeError, match="expected a connection or a cursor"):
        register_range("rng.floatrange", "FloatRange", None)

    assert register_range("rng.floatrange", MyRange, conn).range is MyRange
    cur = conn.cursor()
    cur.execute("SELECT %s", [MyRange(1.0, 2.0)])
    assert cur.fetchone() == (MyRange(1.0, 2.0),)
    # A built-in class keeps its own adapter; only the typecasters are added.
    register_range("rng.floatrange", NumericRange, conn)
    assert cur.mogrify("%s", [NumericRange(1, 2)]) == b"'[1,2)'"
    cur.execute("SELECT '[1,2)'::rng.floatrange")
    assert cur.fetchone() == (NumericRange(1.0, 2.0),)


@pytest.mark.parametrize("scope", ["connection", "cursor", "globally"])
def test_registration_scopes(dsn, range_schema, scope) -> None:
    first, second = tessera2.connect(dsn), tessera2.connect(dsn)
    try:
        cur = first.cursor()
        target = {"connection": first, "cursor": cur, "globally": first}[scope]
        caster = register_range(
            "rng.floatrange", "ScopedRange", target, globally=scope == "globally"
        )
        query = "SELECT '[1,2)'::rng.floatrange, ARRAY['[1,2)'::rng.floatrange]"
        cur.execute(query)
        assert cur.fetchone() == (caster.range(1.0, 2.0), [caster.range(1.0, 2.0)])

        expected_elsewhere = caster.range(1.0, 2.0) if scope == "globally" else "[1,2)"
        sibling = first.cursor()
        sibling.execute(query)
        assert sibling.fetchone()[0] == (caster.range(1.0, 2.0) if scope != "cursor" else "[1,2)")
        ocur = second.cursor()
        ocur.execute(query)
        assert ocur.fetchone()[0] == expected_elsewhere
    finally:
        if scope == "globally":
            for typecaster in caster.typecasters():
                extensions.string_types.pop(typecaster.values[0], None)
        first.close()
        second.close()


class GivenRange(Range):
    __slots__ = ()


@pytest.mark.parametrize("pyrange", ["ReusedRange", GivenRange])
def test_registering_again_on_new_connections_reuses_the_caster(dsn, range_schema, pyrange):
    # The usual pattern registers on every new connection: the adapters, which are
    # process-wide, must not gain a class each time.
    casters = []
    for _ in range(3):
        conn = tessera2.connect(dsn)
        try:
            casters.append(register_range("rng.floatrange", pyrange, conn))
            size = len(extensions.adapters)
            cur = conn.cursor()
            value = casters[-1].range(1.0, 2.0)
            cur.execute("SELECT %s", (value,))
            assert cur.fetchone() == (value,)
        finally:
            conn.close()
    assert casters[0] is casters[1] is casters[2]
    assert len(extensions.adapters) == size
