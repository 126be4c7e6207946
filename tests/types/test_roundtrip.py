"""Python values sent as parameters come back equal: every built-in type, both ways."""

from __future__ import annotations

import datetime as dt
import math
import random
from decimal import Decimal

import pytest

import tessera2

UTC = dt.timezone.utc
PLUS_0530 = dt.timezone(dt.timedelta(hours=5, minutes=30))
MINUS_0800 = dt.timezone(dt.timedelta(hours=-8))


def unview(value):
    """bytea comes back as memoryview: compare its bytes."""
    if isinstance(value, memoryview):
        return bytes(value)
    if isinstance(value, list):
        return [unview(v) for v in value]
    return value


def same(got, want) -> bool:
    """Equality that also tells NaN from NaN and -0.0 from 0.0, and the exact types."""
    if type(got) is not type(want):
        return False
    if isinstance(want, float):
        if math.isnan(want):
            return math.isnan(got)
        return got == want and math.copysign(1, got) == math.copysign(1, want)
    if isinstance(want, Decimal):
        return str(got) == str(want)
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want, strict=True))
    if isinstance(want, (dt.datetime, dt.time)):
        return got == want and (got.utcoffset() == want.utcoffset())
    return got == want


@pytest.fixture(scope="module")
def cur(dsn: str):
    conn = tessera2.connect(dsn)
    conn.autocommit = True
    c = conn.cursor()
    c.execute("SET TimeZone TO 'UTC'")
    yield c
    conn.close()


ROUND_TRIPS = [
    # (value, cast, expected back, or ... for the value itself)
    (0, "int2", ...),
    (-32768, "int2", ...),
    (32767, "int2", ...),
    (-(2**31), "int4", ...),
    (2**31 - 1, "int4", ...),
    (-(2**63), "int8", ...),
    (2**63 - 1, "int8", ...),
    (2**70, "numeric", Decimal(2**70)),
    (True, "bool", ...),
    (False, "bool", ...),
    (1.5, "float8", ...),
    (-0.0, "float8", ...),
    (1e308, "float8", ...),
    (5e-324, "float8", ...),
    (float("nan"), "float8", ...),
    (float("inf"), "float8", ...),
    (float("-inf"), "float8", ...),
    (0.1, "float4", ...),  # the server writes float4 in its shortest exact form
    (Decimal("1.10"), "numeric", ...),
    (Decimal("-0.000100"), "numeric", ...),
    (Decimal("123456789012345678901234567890.5"), "numeric", ...),
    (Decimal("NaN"), "numeric", ...),
    (Decimal("Infinity"), "numeric", ...),
    (Decimal("-Infinity"), "numeric", ...),
    ("", "text", ...),
    ("it's a \\ 'quoted' \"text\" -- not a comment; %s %(x)s", "text", ...),
    ("grüße, 東京, 😀", "text", ...),
    ("x" * 100_000, "text", ...),
    ("ab  ", "char(4)", ...),
    (b"", "bytea", ...),
    (bytes(range(256)), "bytea", ...),
    (bytearray(b"\x00'\\"), "bytea", b"\x00'\\"),
    (memoryview(b"\xff\x00mv"), "bytea", b"\xff\x00mv"),
    (dt.date(2024, 2, 29), "date", ...),
    (dt.date(1, 1, 1), "date", ...),
    (dt.date(9999, 12, 31), "date", ...),
    (dt.time(0, 0), "time", ...),
    (dt.time(23, 59, 59, 999999), "time", ...),
    (dt.time(12, 30, 1, 5, tzinfo=PLUS_0530), "timetz", ...),
    (dt.time(1, 2, 3, tzinfo=MINUS_0800), "timetz", ...),
    (dt.datetime(2020, 1, 2, 3, 4, 5, 6), "timestamp", ...),
    (dt.datetime(1, 1, 1), "timestamp", ...),
    (
        dt.datetime(2020, 6, 1, 12, tzinfo=PLUS_0530),
        "timestamptz",
        dt.datetime(2020, 6, 1, 6, 30, tzinfo=UTC),
    ),
    (dt.datetime(2020, 6, 1, 12, 0, 0, 1, tzinfo=UTC), "timestamptz", ...),
    (dt.timedelta(0), "interval", ...),
    (dt.timedelta(days=-1, seconds=82800), "interval", ...),
    (dt.timedelta(days=3, seconds=7, microseconds=1), "interval", ...),
    (dt.timedelta(microseconds=-1), "interval", ...),
    (dt.timedelta(days=999_999_999, seconds=86399, microseconds=999999), "interval", ...),
    ([1, 2, None, 3], "int4[]", ...),
    ([[1, 2], [3, 4]], "int8[]", ...),
    ([[[1], [2]], [[None], [4]]], "int4[]", ...),
    ([], "int4[]", ...),
    (["a,b", 'q"uote', "back\\slash", "NULL", None, "", " sp ", "{}"], "text[]", ...),
    ([["x", None], ["{", "}"]], "varchar[]", ...),
    ([True, None, False], "bool[]", ...),
    ([1.5, float("inf"), float("nan")], "float8[]", ...),
    ([-0.0, 0.0, -1.5], "float8[]", ...),
    ([Decimal("1.10"), None], "numeric[]", ...),
    ([dt.date(2020, 1, 1), None], "date[]", ...),
    ([dt.datetime(2020, 1, 1, 1, 2, 3)], "timestamp[]", ...),
    ([dt.timedelta(hours=1, microseconds=5)], "interval[]", ...),
    ([b"\x00\x01", None], "bytea[]", ...),
]


@pytest.mark.parametrize(
    ("value", "cast", "expected"),
    ROUND_TRIPS,
    ids=[f"{c}-{i}" for i, (_, c, _) in enumerate(ROUND_TRIPS)],
)
def test_round_trip(cur, value, cast: str, expected) -> None:
    want = value if expected is ... else expected
    if (
        isinstance(value, Decimal)
        and value.is_infinite()
        and cur.connection.server_version < 140000
    ):
        pytest.skip("numeric infinities need a server of version 14")
    # The cast follows the placeholder: it applies to the whole value, sign included.
    cur.execute(f"SELECT %s::{cast}", (value,))
    (got,) = cur.fetchone()
    assert same(unview(got), want), (got, want)


def test_minus_zero_keeps_its_sign_in_a_float8_column(cur) -> None:
    cur.execute("CREATE TEMP TABLE zeros (f float8, r real)")
    try:
        cur.execute("INSERT INTO zeros VALUES (%s, %s)", (-0.0, -0.0))
        cur.execute("SELECT f, r, f::text FROM zeros")
        f, r, text = cur.fetchone()
        assert math.copysign(1, f) == math.copysign(1, r) == -1 and text == "-0"
    finally:
        cur.execute("DROP TABLE zeros")


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("SELECT 'infinity'::date, '-infinity'::date", (dt.date.max, dt.date.min)),
        (
            "SELECT 'infinity'::timestamp, '-infinity'::timestamp",
            (dt.datetime.max, dt.datetime.min),
        ),
        (
            "SELECT 'infinity'::timestamptz, '-infinity'::timestamptz",
            (dt.datetime.max.replace(tzinfo=UTC), dt.datetime.min.replace(tzinfo=UTC)),
        ),
    ],
)
def test_infinities_come_back_as_the_extremes(cur, sql: str, expected) -> None:
    cur.execute(sql)
    assert cur.fetchone() == expected


@pytest.mark.parametrize("output", ["hex", "escape"])
def test_bytea_in_both_output_formats(cur, output: str) -> None:
    cur.execute(f"SET bytea_output TO {output}")
    try:
        data = bytes(range(256)) * 3
        cur.execute("SELECT %s, %s::bytea[]", (data, [data[:5], None]))
        blob, array = cur.fetchone()
        assert bytes(blob) == data
        assert bytes(array[0]) == data[:5] and array[1] is None
    finally:
        cur.execute("SET bytea_output TO hex")


@pytest.mark.parametrize("encoding", ["UTF8", "LATIN1", "EUC_JP", "WIN1251"])
def test_text_in_client_encodings(dsn: str, encoding: str) -> None:
    texts = {
        "UTF8": "grüße 東京 😀",
        "LATIN1": "grüße ÿ",
        "EUC_JP": "東京 ｶﾀｶﾅ",
        "WIN1251": "привет",
    }
    conn = tessera2.connect(dsn)
    try:
        conn.set_client_encoding(encoding)
        c = conn.cursor()
        c.execute(
            "SELECT %s, %s::text[], length(%s)",
            (texts[encoding], [texts[encoding]], texts[encoding]),
        )
        assert c.fetchone() == (texts[encoding], [texts[encoding]], len(texts[encoding]))
        with pytest.raises(UnicodeEncodeError):
            c.execute("SELECT %s", ("\u2603" if encoding != "UTF8" else "\udc80",))
    finally:
        conn.close()


def test_interval_in_microseconds_fallback(cur) -> None:
    cur.execute("SET IntervalStyle TO iso_8601")
    try:
        # Text without units or colons is read as a microsecond count.
        assert cur.cast(1186, "1500") == dt.timedelta(microseconds=1500)
    finally:
        cur.execute("SET IntervalStyle TO postgres")


def _random_value(rng: random.Random, kind: str):
    if kind == "int8":
        return rng.randint(-(2**63), 2**63 - 1)
    if kind == "float8":
        return rng.choice([rng.uniform(-1e300, 1e300), rng.random(), -rng.random() * 1e-300])
    if kind == "numeric":
        return Decimal(rng.randint(-(10**30), 10**30)).scaleb(-rng.randint(0, 20))
    if kind == "text":
        alphabet = "ab'\"\\%{},; \t\nÿ東😀"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 30)))
    if kind == "bytea":
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "date":
        return dt.date.fromordinal(rng.randint(1, dt.date.max.toordinal()))
    if kind == "timestamp":
        return dt.datetime(1900, 1, 1) + dt.timedelta(microseconds=rng.randint(0, 2**56))
    if kind == "timestamptz":
        tz = dt.timezone(dt.timedelta(minutes=rng.randint(-14 * 60, 14 * 60)))
        base = dt.datetime(1900, 1, 1, tzinfo=UTC) + dt.timedelta(
            microseconds=rng.randint(0, 2**56)
        )
        return base.astimezone(tz)
    if kind == "time":
        return (
            dt.datetime.min + dt.timedelta(microseconds=rng.randint(0, 86400 * 10**6 - 1))
        ).time()
    if kind == "interval":
        return dt.timedelta(microseconds=rng.randint(-(2**50), 2**50))
    if kind == "text[]":
        return [
            None if rng.random() < 0.2 else _random_value(rng, "text")
            for _ in range(rng.randint(0, 5))
        ]
    if kind == "int8[][]":
        width = rng.randint(1, 3)
        return [
            [rng.randint(-(2**63), 2**63 - 1) for _ in range(width)]
            for _ in range(rng.randint(1, 3))
        ]
    raise AssertionError(kind)


KINDS = [
    "int8",
    "float8",
    "numeric",
    "text",
    "bytea",
    "bool",
    "date",
    "timestamp",
    "timestamptz",
    "time",
    "interval",
    "text[]",
    "int8[][]",
]


@pytest.mark.parametrize("kind", KINDS)
def test_random_values_round_trip(cur, kind: str) -> None:
    rng = random.Random(f"tessera-{kind}")
    values = [_random_value(rng, kind) for _ in range(60)]
    cast = kind.replace("[][]", "[]")
    placeholders = ", ".join(f"(%s)::{cast}" for _ in values)
    cur.execute(f"SELECT {placeholders}", values)
    row = cur.fetchone()
    for got, want in zip(row, values, strict=True):
        got = unview(got)
        if kind == "numeric":
            assert got == want  # the server may write the digits of an exponent out
        elif kind == "timestamptz":
            assert got == want and got.tzinfo is not None
        else:
            assert same(got, want), (got, want)
