"""Binary-format results: each built-in type gives what its text form gives, and the lookup of binary typecasters."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterator
from decimal import Decimal
from typing import Any

import pytest

import tessera2
import tessera2.extensions
import tessera2.extras
from tessera2 import _tessera


def binary_rows(cur, sql: str) -> list[tuple]:
    """The rows of `sql` fetched through a binary cursor (inside the open transaction)."""
    cur.execute(f"DECLARE binary_results BINARY CURSOR FOR {sql}")
    cur.execute("FETCH ALL FROM binary_results")
    rows = cur.fetchall()
    cur.execute("CLOSE binary_results")
    return rows


def text_rows(cur, sql: str) -> list[tuple]:
    cur.execute(sql)
    return cur.fetchall()


def assert_same(binary: Any, text: Any) -> None:
    """Same type and same value, down to what == forgives (a float's digits, a
    Decimal's scale, NaN, a datetime's tzinfo)."""
    assert type(binary) is type(text), (binary, text)
    if isinstance(text, list):
        assert len(binary) == len(text), (binary, text)
        for b, t in zip(binary, text, strict=True):
            assert_same(b, t)
    elif isinstance(text, float):
        assert repr(binary) == repr(text)
    elif isinstance(text, Decimal):
        assert str(binary) == str(text)
    elif isinstance(text, memoryview):
        assert binary.tobytes() == text.tobytes()
        assert binary.readonly and binary.format == text.format
    elif isinstance(text, (dt.datetime, dt.time)):
        assert binary == text
        assert binary.tzinfo == text.tzinfo
    else:
        assert binary == text


@pytest.fixture
def utc_cur(conn) -> Iterator[Any]:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE 'UTC'")
    yield cur
    conn.rollback()


# Each expression, selected through a binary cursor, gives the value and type of the text path.
SCALARS = [
    # integers and oid
    "NULL::int4", "0::int2", "(-32768)::int2", "32767::int2", "(-2147483648)::int4",
    "2147483647::int4", "(-9223372036854775808)::int8", "9223372036854775807::int8",
    "0::oid", "4294967295::oid", "true", "false", "NULL::bool",
    # floats: float4 values come out as the double of their shortest text
    "1.1::float4", "0.1::float4", "(-0)::float4", "3.4028235e38::float4", "1e-45::float4",
    "'NaN'::float4", "'Infinity'::float4", "'-Infinity'::float4", "16777217::float4",
    "0.1::float8", "(1.0/3)::float8", "1e308::float8", "5e-324::float8", "'-0'::float8",
    "'NaN'::float8", "'Infinity'::float8", "'-Infinity'::float8",
    # numeric
    "0::numeric", "0.00::numeric", "123.4500::numeric", "(-12.34)::numeric", "0.0001::numeric",
    "(-0.0001)::numeric", "1e-20::numeric", "10000::numeric", "1e100::numeric",
    "12345678901234567890.123456789::numeric", "(-99999999.99990001)::numeric",
    "0.000000000000000000000000000001234::numeric", "round(2::numeric / 3, 1000)",
    "'NaN'::numeric", "'Infinity'::numeric", "'-Infinity'::numeric", "NULL::numeric",
    # bytea and text-like types
    "''::bytea", "'\\x00ff5c27'::bytea", "'abc'::bytea", "NULL::bytea",
    "''::text", "'héllo wörld'::text", "'a\\b\"c'::text", "'x'::varchar(5)", "'ab'::char(5)",
    "'tbl'::name", "'z'::\"char\"", "''::\"char\"", "'é'::\"char\"", "NULL::text", "'<a>b</a>'::xml",
    "'{\"a\": [1, 2.5, null]}'::json", "'{\"b\": 1, \"a\": \"é\"}'::jsonb", "'null'::jsonb",
    "NULL::jsonb",
    # date and time
    "'2024-02-29'::date", "'0001-01-01'::date", "'9999-12-31'::date", "'1999-12-31'::date",
    "'infinity'::date", "'-infinity'::date", "NULL::date",
    "'00:00'::time", "'23:59:59.999999'::time", "'24:00'::time", "'12:34:56.000789'::time",
    "'12:34:56+05:30'::timetz", "'00:00:00-03'::timetz", "'12:00:00.5+00'::timetz",
    "'23:59:59.999999-15:59:59'::timetz", "'24:00:00+01'::timetz",
    "'2024-01-02 03:04:05.000006'::timestamp", "'1999-12-31 23:59:59.999999'::timestamp",
    "'0001-01-01 00:00:00'::timestamp", "'9999-12-31 23:59:59.999999'::timestamp",
    "'infinity'::timestamp", "'-infinity'::timestamp",
    "'2024-01-02 03:04:05.123456+00'::timestamptz", "'1970-01-01 00:00:00+00'::timestamptz",
    "'infinity'::timestamptz", "'-infinity'::timestamptz",
    # intervals: months, days and microseconds each with its sign
    "'0'::interval", "'1 microsecond'::interval", "'-1 microsecond'::interval",
    "'1 year 2 mons -3 days 04:05:06.7'::interval", "'-1 mons -00:00:00.000001'::interval",
    "'-1 year -2 mons +3 days -04:05:06'::interval", "'100 years'::interval",
    "'13 mons'::interval", "'-13 mons'::interval", "'2147483647 hours'::interval",
    "'999999999 days'::interval", "'-999999999 days'::interval",
]  # fmt: skip

ARRAYS = [
    "ARRAY[1, 2, NULL]::int4[]", "'{}'::int4[]", "'[2:3]={1,2}'::int4[]", "'[0:0]={7}'::int8[]",
    "ARRAY[[1, 2], [3, 4]]::int2[]", "ARRAY[[[1], [2]], [[3], [4]]]::int8[]",
    "ARRAY[NULL]::int4[]", "ARRAY[1, 4294967295]::oid[]", "ARRAY[true, false, NULL]",
    "ARRAY[1.1, 'NaN', '-Infinity']::float4[]", "ARRAY[0.1, 1e308]::float8[]",
    "ARRAY[1.10, -0.001, 'NaN']::numeric[]",
    "ARRAY['a', NULL, 'NULL', '', 'x,y', 'q\"uote', 'back\\slash', '{}']::text[]",
    "ARRAY['é', 'ab']::varchar[]", "ARRAY['a', 'b']::char(3)[]", "ARRAY['n']::name[]",
    "ARRAY['x', '', 'é', NULL]::\"char\"[]", "ARRAY['\\x00ff'::bytea, NULL, '']",
    "ARRAY['{\"a\": 1}', '[]', NULL]::json[]", "ARRAY['{\"a\": 1}', '2']::jsonb[]",
    "ARRAY['2024-02-29', 'infinity', NULL]::date[]", "ARRAY['12:00', '24:00']::time[]",
    "ARRAY['12:00+02']::timetz[]", "ARRAY['2024-01-02 03:04:05.6', '-infinity']::timestamp[]",
    "ARRAY['2024-01-02 03:04:05.6+00']::timestamptz[]",
    "ARRAY['1 year -2 days 00:00:01', '-1 microsecond']::interval[]",
    "ARRAY[[NULL, NULL], [NULL, NULL]]::int4[]",
]  # fmt: skip


@pytest.mark.parametrize("expr", SCALARS + ARRAYS)
def test_binary_values_equal_text_values(utc_cur, expr: str) -> None:
    sql = f"SELECT {expr}"
    version = utc_cur.connection.server_version
    if "Infinity'::numeric" in expr and version < 140000:
        pytest.skip("numeric infinities need a server of version 14")
    if '"char"' in expr and "é" in expr and version < 150000:
        # Before 15 the server writes a high "char" byte as it is, not as an octal escape.
        pytest.skip('high "char" bytes written as escapes need a server of version 15')
    (text,) = text_rows(utc_cur, sql)[0]
    (binary,) = binary_rows(utc_cur, sql)[0]
    assert_same(binary, text)


@pytest.mark.parametrize(
    "expr",
    [
        "'0044-03-15 BC'::date",
        "'0001-12-31 BC'::date",
        "'10000-01-01'::date",
        "'5874897-12-31'::date",
        "'0044-03-15 12:00:00 BC'::timestamp",
        "'10000-01-01 00:00:00'::timestamp",
        "'2147483647 days'::interval",
        "'-2147483648 days'::interval",
        "'2562047788 hours'::interval",
        "'178956970 years'::interval",
    ],
)
def test_values_outside_python_fail_alike(utc_cur, expr: str) -> None:
    sql = f"SELECT {expr}"
    with pytest.raises(Exception) as text_error:
        text_rows(utc_cur, sql)
    utc_cur.connection.rollback()
    with pytest.raises(Exception) as binary_error:
        binary_rows(utc_cur, sql)
    assert type(binary_error.value) is type(text_error.value)
    if utc_cur.connection.server_version < 140000:
        # Before 14 an error's position in a cursor's query is shown in the DECLARE
        # that binary results are read through: the message itself is the same.
        assert str(binary_error.value).splitlines()[0] == str(text_error.value).splitlines()[0]
    else:
        assert str(binary_error.value) == str(text_error.value)


def test_infinite_interval_fails_alike(utc_cur) -> None:
    if utc_cur.connection.server_version < 170000:
        pytest.skip("infinite intervals need a server of version 17")
    with pytest.raises(OverflowError, match="^interval component too big$"):
        text_rows(utc_cur, "SELECT 'infinity'::interval")
    utc_cur.connection.rollback()
    with pytest.raises(OverflowError, match="^interval component too big$"):
        binary_rows(utc_cur, "SELECT '-infinity'::interval")


def test_many_rows_and_columns(utc_cur) -> None:
    sql = (
        "SELECT i, i::float8 / 7, 'row ' || i, CASE WHEN i % 3 = 0 THEN NULL ELSE i::numeric / 4 END,"
        " ARRAY[i, -i], '2000-01-01'::date + i, '2000-01-01'::timestamp - i * interval '1 hour'"
        " FROM generate_series(-500, 500) AS i"
    )
    text = text_rows(utc_cur, sql)
    binary = binary_rows(utc_cur, sql)
    assert len(binary) == len(text) == 1001
    for b, t in zip(binary, text, strict=True):
        assert_same(list(b), list(t))


@pytest.mark.parametrize(
    ("zone", "offset"),
    [
        ("Asia/Kolkata", dt.timedelta(hours=5, minutes=30)),
        ("America/Sao_Paulo", dt.timedelta(hours=-3)),
    ],
)
def test_timestamptz_arrives_in_utc(conn, zone: str, offset: dt.timedelta) -> None:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE %s", (zone,))
    sql = "SELECT '2024-06-01 12:00:00.25+00'::timestamptz"
    (text,) = text_rows(cur, sql)[0]
    (binary,) = binary_rows(cur, sql)[0]
    assert text.utcoffset() == offset
    assert binary == text
    assert binary.utcoffset() == dt.timedelta(0)
    assert binary == dt.datetime(2024, 6, 1, 12, 0, 0, 250000, tzinfo=dt.timezone.utc)


def test_zones_come_from_the_tzinfo_factory(conn) -> None:
    made = []

    def factory(offset: dt.timedelta) -> dt.tzinfo:
        made.append(offset)
        return dt.timezone(offset, "made")

    cur = conn.cursor()
    cur.tzinfo_factory = factory
    (ts, tt) = binary_rows(cur, "SELECT '2024-06-01 12:00+03'::timestamptz, '10:00-02'::timetz")[0]
    assert ts.tzinfo.tzname(None) == "made" and ts.utcoffset() == dt.timedelta(0)
    assert ts == dt.datetime(2024, 6, 1, 9, 0, tzinfo=dt.timezone.utc)
    assert tt.tzinfo.tzname(None) == "made" and tt.utcoffset() == dt.timedelta(hours=-2)
    assert made == [dt.timedelta(0), dt.timedelta(hours=-2)]

    cur.tzinfo_factory = None
    (ts, tt, inf) = binary_rows(
        cur,
        "SELECT '2024-06-01 12:00+03'::timestamptz, '10:00-02'::timetz, 'infinity'::timestamptz",
    )[0]
    assert ts == dt.datetime(2024, 6, 1, 9, 0) and tt == dt.time(10, 0) and inf == dt.datetime.max


def test_text_in_a_latin1_session(conn) -> None:
    conn.set_client_encoding("LATIN1")
    cur = conn.cursor()
    sql = "SELECT 'café ÿ'::text, ARRAY['né', NULL, 'à b']::varchar[], 'ü'::char(2), '{\"k\": \"ö\"}'::jsonb"
    text = text_rows(cur, sql)[0]
    binary = binary_rows(cur, sql)[0]
    assert_same(list(binary), list(text))
    assert binary[0] == "café ÿ"


def test_arrays_of_types_without_a_typecaster_alike_in_both_forms(cur) -> None:
    # No typecaster knows xml: its elements arrive as str, in a list from either form.
    sql = "SELECT ARRAY['<x/>', NULL]::xml[]"
    assert text_rows(cur, sql) == binary_rows(cur, sql) == [(["<x/>", None],)]


def test_lower_bounds_of_every_dimension(cur) -> None:
    # The text form writes a bounds decoration per dimension; both forms give the lists.
    sql = "SELECT '[0:1][-1:0]={{1,2},{3,NULL}}'::int4[]"
    assert binary_rows(cur, sql) == text_rows(cur, sql) == [([[1, 2], [3, None]],)]


def test_types_without_a_binary_form_arrive_as_bytes(cur) -> None:
    (inet, point, uuid_array) = binary_rows(
        cur,
        "SELECT '1.2.3.4'::inet, '(1,2)'::point, ARRAY['00000000-0000-0000-0000-000000000001'::uuid]",
    )[0]
    assert inet == b"\x02\x20\x00\x04\x01\x02\x03\x04"
    assert point == bytes.fromhex("3ff0000000000000 4000000000000000")
    assert type(uuid_array) is bytes


@pytest.fixture
def module_binary_types() -> Iterator[dict]:
    saved = dict(_tessera.binary_types)
    yield _tessera.binary_types
    _tessera.binary_types.clear()
    _tessera.binary_types.update(saved)


def test_python_binary_typecasters_get_bytes(conn, module_binary_types) -> None:
    seen = []

    def cast(value, cursor):
        seen.append((value, cursor.typecaster.name))
        return None if value is None else ("cast", value)

    caster = _tessera.new_type((23,), "RAWINT", cast)
    cur = conn.cursor()
    cur.binary_types = {23: caster}
    assert binary_rows(cur, "SELECT 1::int4, NULL::int4, 2::int8") == [
        (("cast", b"\0\0\0\1"), None, 2)
    ]
    assert seen == [(b"\0\0\0\1", "RAWINT"), (None, "RAWINT")]
    # Array elements go through the element type's binary typecaster too.
    assert binary_rows(cur, "SELECT ARRAY[5]::int4[]") == [([("cast", b"\0\0\0\5")],)]
    # The text path is not concerned.
    assert text_rows(cur, "SELECT 1::int4") == [(1,)]


@pytest.mark.parametrize("level", ["cursor", "connection", "module"])
def test_binary_types_levels(conn, module_binary_types, level: str) -> None:
    caster = _tessera.new_type((20,), "MARKED", lambda value, cur: None if value is None else level)
    cur = conn.cursor()
    cur.binary_types = {}
    target = {
        "cursor": cur.binary_types,
        "connection": conn.binary_types,
        "module": module_binary_types,
    }[level]
    target[20] = caster
    assert binary_rows(cur, "SELECT 1::int8, 1::int4") == [(level, 1)]


def test_cursor_binary_types_win(conn, module_binary_types) -> None:
    cur = conn.cursor()
    module_binary_types[20] = _tessera.new_type((20,), "M", lambda v, c: "module")
    conn.binary_types[20] = _tessera.new_type((20,), "C", lambda v, c: "connection")
    assert binary_rows(cur, "SELECT 1::int8") == [("connection",)]
    cur.binary_types = {20: _tessera.new_type((20,), "U", lambda v, c: "cursor")}
    assert binary_rows(cur, "SELECT 1::int8") == [("cursor",)]


def test_string_types_convert_text_like_binary_values(conn) -> None:
    cur = conn.cursor()
    upper = _tessera.new_type((25,), "UPPER", lambda s, c: None if s is None else s.upper())
    tessera2.extensions.register_type(upper, cur)
    loads = []
    tessera2.extras.register_default_jsonb(cur, loads=lambda s: loads.append(s) or len(s))
    row = binary_rows(
        cur, "SELECT 'abc'::text, ARRAY['x', NULL]::text[], '[1, 2]'::jsonb, 'v'::varchar"
    )
    assert row == [("ABC", ["X", None], 6, "v")]
    assert loads == ["[1, 2]"]


def test_binary_cursor_description_and_fetch_variants(cur) -> None:
    cur.execute(
        "DECLARE c BINARY CURSOR FOR SELECT i, i::text AS t FROM generate_series(1, 5) AS i"
    )
    cur.execute("FETCH 2 FROM c")
    assert [(d.name, d.type_code) for d in cur.description] == [("i", 23), ("t", 25)]
    assert cur.fetchone() == (1, "1")
    assert cur.fetchall() == [(2, "2")]
    cur.execute("FETCH ALL FROM c")
    assert cur.fetchmany(2) == [(3, "3"), (4, "4")]
    assert list(cur) == [(5, "5")]
