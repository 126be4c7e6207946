"""Literals of exact built-in values made without adapter objects, against the adapters.

The direct path is taken while the registry holds the built-in adapter of the value's
exact type. Registering a wrapper around each built-in adapter (same output, other
object) forces the general path, so every value is quoted both ways and compared byte
for byte, on connections with different encodings and escaping rules.
"""

from __future__ import annotations

import datetime as dt
import decimal
from collections.abc import Iterator
from typing import Any

import pytest

import tessera2
from tessera2 import _tessera, extensions

D = decimal.Decimal
UTC = dt.timezone.utc
PLUS_0530 = dt.timezone(dt.timedelta(hours=5, minutes=30))
ODD = dt.timezone(dt.timedelta(hours=-3, seconds=17, microseconds=5))
WEST = dt.timezone(dt.timedelta(hours=-9, minutes=-30), "west")
SECOND_WEST = dt.timezone(-dt.timedelta(seconds=1))
MICRO_EAST = dt.timezone(dt.timedelta(microseconds=1))


class TwoHoursEast(dt.tzinfo):
    """A zone of Python code: its offset is asked of it, not read."""

    def utcoffset(self, when: Any) -> dt.timedelta:
        return dt.timedelta(hours=2)

    def dst(self, when: Any) -> dt.timedelta:
        return dt.timedelta(0)


class NoOffset(dt.tzinfo):
    def utcoffset(self, when: Any) -> None:
        return None


VALUES: list[Any] = [
    0, 1, -1, 7, -(2**63), 2**63 - 1, 2**63, -(2**70), 10**40,
    True, False,
    0.0, -0.0, 1.5, -2.5, 0.1, 1e300, -1e-300, 5e-324, 1e16, 123456789.125,
    float("nan"), float("inf"), float("-inf"),
    "", "plain", "it's", "a\\b", "\\", "'", "''", "%s", "%(x)s", "ünï", "€uro", "tab\there",
    "line\nbreak", "\U0001f600",
    b"", b"abc", b"\x00\xff", b"'", b"\\", bytes(range(256)),
    D("0"), D("-0"), D("1.50"), D("-1.5E-7"), D("1E+10"), D("123456789012345678901234567890"),
    D("NaN"), D("-NaN"), D("sNaN"), D("Infinity"), D("-Infinity"),
    dt.date(2000, 1, 1), dt.date.min, dt.date.max, dt.date(1, 2, 3),
    dt.time(0, 0), dt.time(23, 59, 59, 999999), dt.time(12, 30, tzinfo=UTC),
    dt.time(1, 2, 3, 4, tzinfo=PLUS_0530), dt.time(4, 5, tzinfo=ODD),
    dt.datetime(2020, 2, 29, 12, 0), dt.datetime.min, dt.datetime.max,
    dt.datetime(2021, 3, 4, 5, 6, 7, 890, tzinfo=UTC), dt.datetime(1999, 12, 31, tzinfo=PLUS_0530),
    dt.datetime(2001, 1, 1, 1, 1, 1, tzinfo=ODD), dt.datetime(2020, 1, 1, fold=1),
    dt.datetime(5, 6, 7, 8, 9, 10, 11), dt.datetime(2020, 1, 1, 0, 0, 0, 100000),
    dt.datetime(2020, 6, 1, 23, 59, 59, tzinfo=WEST), dt.datetime(2020, 6, 1, tzinfo=SECOND_WEST),
    dt.datetime(2020, 6, 1, tzinfo=MICRO_EAST), dt.datetime(2020, 6, 1, tzinfo=dt.timezone.max),
    dt.datetime(2020, 6, 1, tzinfo=dt.timezone.min), dt.datetime(2020, 6, 1, tzinfo=TwoHoursEast()),
    dt.datetime(2020, 6, 1, tzinfo=NoOffset()), dt.datetime.max.replace(tzinfo=UTC),
    dt.time(0, 0, 0, 1, tzinfo=WEST), dt.time(1, tzinfo=SECOND_WEST), dt.time(2, tzinfo=MICRO_EAST),
    dt.time(3, tzinfo=TwoHoursEast()), dt.time(4, tzinfo=NoOffset()), dt.time(5, fold=1),
    dt.timedelta(0), dt.timedelta(hours=-1), dt.timedelta(days=999999999, microseconds=999999),
    dt.timedelta.min, dt.timedelta(microseconds=1),
    [], [1, 2, 3], [None], [1, None, -3], ["a", "b'c", None], [[1, 2], [3, 4]], [[], []],
    [[1], []], [[None]], ["{}"], [1.5, float("nan")], [D("1.1"), D("NaN")], [b"x", b""],
    [dt.date(2000, 1, 1), None], [dt.datetime(2020, 1, 1, tzinfo=UTC)], [dt.timedelta(1)],
    [True, False], [[["deep"]]], ["€"],
]  # fmt: skip

BUILTIN_TYPES = (int, bool, float, str, bytes, list, dt.date, dt.time, dt.datetime)
BUILTIN_TYPES += (dt.timedelta, decimal.Decimal)


@pytest.fixture
def general_path() -> Iterator[None]:
    """Every built-in registry entry replaced by a wrapper calling it."""
    saved = {}
    for typ in BUILTIN_TYPES:
        key = (typ, extensions.ISQLQuote)
        saved[key] = adapter = _tessera.adapters[key]
        _tessera.adapters[key] = lambda value, adapter=adapter: adapter(value)
    try:
        yield
    finally:
        _tessera.adapters.update(saved)


@pytest.fixture(params=["UTF8", "LATIN1", "WIN1252", "SQL_ASCII", "e_quotes"])
def quoting_conn(request, dsn: str) -> Iterator[Any]:
    if request.param == "e_quotes":
        yield request.getfixturevalue("e_quotes_conn")
        return
    conn = tessera2.connect(dsn)
    conn.set_client_encoding(request.param)
    yield conn
    conn.close()


def literal(conn: Any, value: Any) -> Any:
    cur = conn.cursor()
    try:
        return cur.mogrify("%s", (value,))
    except Exception as exc:  # the same failure both ways counts as equal
        return (type(exc), str(exc))


def test_direct_literals_equal_the_adapters(quoting_conn, request) -> None:
    direct = [literal(quoting_conn, v) for v in VALUES]
    request.getfixturevalue("general_path")
    general = [literal(quoting_conn, v) for v in VALUES]
    for value, fast, slow in zip(VALUES, direct, general, strict=True):
        assert fast == slow, value
    # Both paths at all: the values quote, except what the encoding cannot hold.
    assert sum(isinstance(x, bytes) for x in direct) > len(VALUES) - 6


def test_adapters_of_the_python_protocol_agree(conn) -> None:
    # adapt() + prepare() + getquoted() from Python is the protocol the direct path skips.
    for value in VALUES:
        adapter = extensions.adapt(value)
        if hasattr(adapter, "prepare"):
            adapter.prepare(conn)
        assert conn.cursor().mogrify("%s", (value,)) == adapter.getquoted(), value


class MyInt(int):
    pass


class MyStr(str):
    def __str__(self) -> str:
        return "never used"


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (MyInt(5), b"5"),  # a subclass finds the int adapter through its bases
        (MyStr("x'y"), b"'x''y'"),
    ],
)
def test_subclasses_take_the_general_path(conn, value, expected) -> None:
    assert conn.cursor().mogrify("%s", (value,)) == expected


@pytest.mark.parametrize(
    "value",
    [3, 2.5, "s", b"b", D("1"), dt.date(2000, 1, 1), dt.time(1), dt.datetime(2000, 1, 1),
     dt.timedelta(1), [1], True],
)  # fmt: skip
def test_registered_adapters_replace_the_direct_path(conn, value) -> None:
    key = (type(value), extensions.ISQLQuote)
    saved = _tessera.adapters[key]
    extensions.register_adapter(type(value), lambda v: extensions.AsIs("'mine'"))
    try:
        assert conn.cursor().mogrify("%s", (value,)) == b"'mine'"
    finally:
        _tessera.adapters[key] = saved
    assert conn.cursor().mogrify("%s", (value,)) != b"'mine'"
