"""Dates, times, timestamps and intervals: server texts, direct calls, time zones, limits."""

from __future__ import annotations

import datetime as dt

import pytest

import tessera2
from tessera2 import _tessera

UTC = dt.timezone.utc


def tz(**offset: int) -> dt.timezone:
    return dt.timezone(dt.timedelta(**offset))


def one(cur, sql: str):
    cur.execute(sql)
    return cur.fetchone()[0]


@pytest.mark.parametrize(
    ("caster", "text", "expected"),
    [
        ("DATE", "2021-03-04", dt.date(2021, 3, 4)),
        ("DATE", "0001-01-01", dt.date(1, 1, 1)),
        ("DATE", "infinity", dt.date.max),
        ("DATE", "-infinity", dt.date.min),
        ("TIME", "10:20:30", dt.time(10, 20, 30)),
        ("TIME", "10:20:30.5", dt.time(10, 20, 30, 500000)),
        ("TIME", "10:20:30.123456", dt.time(10, 20, 30, 123456)),
        ("TIME", "10:20:30.000001", dt.time(10, 20, 30, 1)),
        ("TIME", "24:00:00", dt.time(0, 0)),
        ("TIME", "10:20:60", dt.time(10, 21, 0)),
        ("TIME", "10:20:30+05:30", dt.time(10, 20, 30, tzinfo=tz(hours=5, minutes=30))),
        ("TIME", "10:20:30-03", dt.time(10, 20, 30, tzinfo=tz(hours=-3))),
        ("TIME", "10:20:30+05:30:15", dt.time(10, 20, 30, tzinfo=tz(seconds=19815))),
        ("TIME", "10:20:30.25-00:44:30", dt.time(10, 20, 30, 250000, tzinfo=tz(seconds=-2670))),
        ("DATETIME", "2021-03-04 10:20:30", dt.datetime(2021, 3, 4, 10, 20, 30)),
        ("DATETIME", "2021-03-04T10:20:30", dt.datetime(2021, 3, 4, 10, 20, 30)),
        ("DATETIME", "2021-03-04", dt.datetime(2021, 3, 4)),
        ("DATETIME", "2021-03-04 10:20:30+01", dt.datetime(2021, 3, 4, 10, 20, 30, tzinfo=tz(hours=1))),
        ("DATETIME", "2021-12-31 23:58:60", dt.datetime(2021, 12, 31, 23, 59)),
        ("DATETIME", "infinity", dt.datetime.max),
        ("DATETIME", "-infinity", dt.datetime.min),
        ("DATETIMETZ", "2021-03-04 10:20:30.5+00", dt.datetime(2021, 3, 4, 10, 20, 30, 500000, UTC)),
        ("DATETIMETZ", "infinity", dt.datetime.max.replace(tzinfo=UTC)),
        ("DATETIMETZ", "-infinity", dt.datetime.min.replace(tzinfo=UTC)),
        ("INTERVAL", "1 day", dt.timedelta(days=1)),
        ("INTERVAL", "3 mons", dt.timedelta(days=90)),
        ("INTERVAL", "1 year", dt.timedelta(days=365)),
        ("INTERVAL", "1 year 2 mons -3 days +04:05:06.789", dt.timedelta(days=422, seconds=14706, microseconds=789000)),
        ("INTERVAL", "-1 days -04:05:06", dt.timedelta(days=-1, seconds=-14706)),
        ("INTERVAL", "00:00:00.5", dt.timedelta(microseconds=500000)),
        ("INTERVAL", "00:00:00.1234567", dt.timedelta(microseconds=123457)),
        ("INTERVAL", "01:02", dt.timedelta(hours=1, minutes=2)),
        ("INTERVAL", "1500000", dt.timedelta(seconds=1.5)),
        ("INTERVAL", "99999999999", dt.timedelta(microseconds=99999999999)),
        ("INTERVAL", "-2000000 years", dt.timedelta(days=-2000000 * 365)),
        ("INTERVAL", "2147483647:00:00", dt.timedelta(hours=2147483647)),
    ],
)  # fmt: skip
def test_direct_casts(cur, caster: str, text: str, expected) -> None:
    value = getattr(_tessera, caster)(text, cur)
    assert value == expected and type(value) is type(expected)
    if isinstance(expected, (dt.time, dt.datetime)):
        assert value.utcoffset() == expected.utcoffset()
    # The PY... twins convert alike.
    assert getattr(_tessera, "PY" + caster)(text, cur) == expected


@pytest.mark.parametrize(
    ("caster", "text", "error", "message"),
    [
        ("DATE", "2021-03", tessera2.DataError, "^unable to parse date$"),
        ("DATE", "2021--", tessera2.DataError, "^unable to parse date$"),
        ("DATE", "0044-03-15 BC", ValueError, None),
        ("DATE", "2021-13-01", ValueError, None),
        ("TIME", "10:20", tessera2.DataError, "^unable to parse time$"),
        ("TIME", "-10:20:30", tessera2.DataError, "^unable to parse time$"),
        ("TIME", "10.5:20:30", tessera2.DataError, "^unable to parse time$"),
        ("TIME", "23:59:60", ValueError, None),
        ("TIME", "10:20:30.1234567", ValueError, None),
        ("DATETIME", "2021-03-04 10", tessera2.DataError, "^unable to parse time$"),
        ("DATETIME", "2021-12-31 23:59:60", ValueError, None),
        ("DATETIME", "2021-03", tessera2.DataError, "^unable to parse date$"),
        ("DATETIMETZ", "2021-03-04 10:20:30+24", ValueError, None),
        ("INTERVAL", "P1Y2M", tessera2.NotSupportedError, "^iso_8601 intervalstyle currently not supported$"),
        ("INTERVAL", "99999999999 days", OverflowError, "^interval component too big$"),
        ("INTERVAL", "infinity", OverflowError, "^interval component too big$"),
        ("INTERVAL", "12abc", ValueError, None),
        ("INTERVAL", "", ValueError, None),
        ("INTERVAL", "999999999999999999999", OverflowError, None),
        ("INTERVAL", "3000000 years", OverflowError, None),
        # Texts no interval style writes are refused, never read as something else.
        ("INTERVAL", "5 m", tessera2.DataError, "^unable to parse interval$"),
        ("INTERVAL", "1 day 5", tessera2.DataError, "^unable to parse interval$"),
        ("INTERVAL", "1 day 2 years", tessera2.DataError, "^unable to parse interval$"),
        ("INTERVAL", "01:02:03:04", tessera2.DataError, "^unable to parse interval$"),
        ("INTERVAL", "1-2 3", tessera2.DataError, "^unable to parse interval$"),
    ],
)  # fmt: skip
def test_direct_cast_errors(cur, caster: str, text: str, error, message) -> None:
    with pytest.raises(error, match=message):
        getattr(_tessera, caster)(text, cur)


@pytest.mark.parametrize(
    ("caster", "text"),
    [
        # Digit runs beyond 32 bits must not wrap into a plausible value: 4294969320 is
        # 2024 modulo 2^32, 4294967306 is 10.
        ("DATE", "4294969320-01-01"),
        ("DATE", "2024-4294967297-01"),
        ("DATETIME", "4294969320-01-01 10:00:00"),
        ("DATE", "99999999999999999999-01-01"),
    ],
)
def test_overlong_dates_are_refused(cur, caster: str, text: str) -> None:
    with pytest.raises(tessera2.DataError, match="^unable to parse date$"):
        getattr(_tessera, caster)(text, cur)


@pytest.mark.parametrize(
    ("caster", "text"),
    [
        ("TIME", "4294967306:00:00"),
        ("TIME", "10:20:30.4294967297"),
        ("TIME", "10:00:00+1193047:00"),  # the offset in seconds wraps to +01:00
        ("DATETIME", "2024-01-01 4294967306:00:00"),
        ("DATETIMETZ", "2024-01-01 10:00:00-1193046:28:16"),
    ],
)
def test_overlong_times_are_refused(cur, caster: str, text: str) -> None:
    with pytest.raises(tessera2.DataError, match="^unable to parse time$"):
        getattr(_tessera, caster)(text, cur)


def test_tzinfo_factory(cur) -> None:
    calls = []

    def factory(offset):
        calls.append(offset)
        return dt.timezone(offset, "custom")

    cur.tzinfo_factory = factory
    value = _tessera.DATETIMETZ("2021-03-04 10:20:30+05:30", cur)
    assert value.tzinfo.tzname(None) == "custom"
    _tessera.TIME("10:20:30+05:30", cur)
    # A factory other than datetime.timezone is asked every time.
    assert calls == [dt.timedelta(hours=5, minutes=30)] * 2

    cur.tzinfo_factory = None
    assert _tessera.DATETIMETZ("2021-03-04 10:20:30+05:30", cur).tzinfo is None
    assert _tessera.TIME("10:20:30+05:30", cur).tzinfo is None
    assert _tessera.DATETIMETZ("infinity", cur) == dt.datetime.max

    def failing(offset):
        raise LookupError("no zone")

    cur.tzinfo_factory = failing
    with pytest.raises(LookupError):
        _tessera.TIME("10:20:30+01", cur)
    # Without an offset the factory is not consulted.
    assert _tessera.TIME("10:20:30", cur) == dt.time(10, 20, 30)


def test_default_factory_offsets(cur) -> None:
    # Many offsets in a row, each given its own zone (more than any cache keeps).
    for minutes in range(-12 * 60, 14 * 60 + 1, 15):
        sign = "+" if minutes >= 0 else "-"
        text = f"2021-03-04 10:00:00{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"
        value = _tessera.DATETIMETZ(text, cur)
        assert value.utcoffset() == dt.timedelta(minutes=minutes)
        assert isinstance(value.tzinfo, dt.timezone)


def test_from_the_server(conn) -> None:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE 'Asia/Kolkata'")
    cur.execute(
        "SELECT '2021-03-04'::date, '10:20:30.5'::time, '10:20:30+05:30'::timetz,"
        " '2021-03-04 10:20:30'::timestamp, '2021-03-04 10:20:30.000001+00'::timestamptz,"
        " '1 year 2 mons 3 days 04:05:06.7'::interval, 'infinity'::date, '-infinity'::timestamp,"
        " 'infinity'::timestamptz, '0044-03-15 10:00 BC'::timestamp IS NOT NULL, NULL::date"
    )
    row = cur.fetchone()
    ist = tz(hours=5, minutes=30)
    assert row == (
        dt.date(2021, 3, 4),
        dt.time(10, 20, 30, 500000),
        dt.time(10, 20, 30, tzinfo=ist),
        dt.datetime(2021, 3, 4, 10, 20, 30),
        dt.datetime(2021, 3, 4, 15, 50, 30, 1, tzinfo=ist),
        dt.timedelta(days=365 + 60 + 3, seconds=4 * 3600 + 5 * 60 + 6, microseconds=700000),
        dt.date.max,
        dt.datetime.min,
        dt.datetime.max.replace(tzinfo=UTC),
        True,
        None,
    )
    assert row[4].utcoffset() == dt.timedelta(hours=5, minutes=30)
    cur.execute("SELECT '0044-03-15 10:00 BC'::timestamp")
    with pytest.raises(ValueError):
        cur.fetchone()


@pytest.mark.parametrize(
    ("zone", "sql", "expected"),
    [
        ("UTC", "'0001-01-01'::date", dt.date(1, 1, 1)),
        ("UTC", "'9999-12-31'::date", dt.date(9999, 12, 31)),
        ("UTC", "'2024-02-29'::date + 0", dt.date(2024, 2, 29)),
        ("UTC", "'2000-01-01 00:00+02'::timestamptz + 5 * interval '1 minute'", dt.datetime(1999, 12, 31, 22, 5, tzinfo=UTC)),
        ("UTC", "'2021-03-04 10:20:30.000001'::timestamp", dt.datetime(2021, 3, 4, 10, 20, 30, 1)),
        ("UTC", "'2021-03-04 10:20:30.1'::timestamptz", dt.datetime(2021, 3, 4, 10, 20, 30, 100000, UTC)),
        ("Asia/Kathmandu", "'2021-03-04 10:20:30+00'::timestamptz", dt.datetime(2021, 3, 4, 16, 5, 30, tzinfo=tz(hours=5, minutes=45))),
        ("America/St_Johns", "'2021-01-04 10:20:30.5+00'::timestamptz", dt.datetime(2021, 1, 4, 6, 50, 30, 500000, tz(hours=-3, minutes=-30))),
        ("Europe/Amsterdam", "'1900-01-01 12:00:00+00'::timestamptz", dt.datetime(1900, 1, 1, 12, 19, 32, tzinfo=tz(minutes=19, seconds=32))),
        ("America/New_York", "'1850-01-01 12:00:00+00'::timestamptz", dt.datetime(1850, 1, 1, 7, 3, 58, tzinfo=tz(hours=-4, minutes=-56, seconds=-2))),
        ("UTC", "'10:20:30.25-00:44:30'::timetz", dt.time(10, 20, 30, 250000, tzinfo=tz(seconds=-2670))),
        ("UTC", "'1 day 3.5 seconds'::interval * 1000", dt.timedelta(days=1000, seconds=3500)),
        ("UTC", "'1 day 3.5 seconds'::interval", dt.timedelta(days=1, seconds=3, microseconds=500000)),
        ("UTC", "'-1 day 3.5 seconds'::interval", dt.timedelta(days=-1, seconds=3, microseconds=500000)),
        ("UTC", "'-1 day -3.5 seconds'::interval", dt.timedelta(days=-1, seconds=-3, microseconds=-500000)),
        ("UTC", "'-3 days'::interval", dt.timedelta(days=-3)),
        ("UTC", "'1 year -2 mons 3 days -04:05:06.000007'::interval", dt.timedelta(days=10 * 30 + 3, seconds=-14706, microseconds=-7)),
        ("UTC", "'999999 hours 0.999999 seconds'::interval", dt.timedelta(hours=999999, microseconds=999999)),
        ("UTC", "'-00:00:00.000001'::interval", dt.timedelta(microseconds=-1)),
    ],
)  # fmt: skip
def test_server_forms_of_dates_times_and_intervals(conn, zone: str, sql: str, expected) -> None:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE %s", (zone,))
    value = one(cur, f"SELECT {sql}")
    assert value == expected and type(value) is type(expected)
    if isinstance(expected, (dt.time, dt.datetime)):
        assert value.utcoffset() == expected.utcoffset()


@pytest.mark.parametrize(
    ("sql", "text"),
    [
        ("'0044-03-15 BC'::date", "0044-03-15 BC"),
        ("'12345-06-07'::date", "12345-06-07"),
        ("'2021-03-04 10:20:30 BC'::timestamp", "2021-03-04 10:20:30 BC"),
        ("'12345-06-07 10:20:30'::timestamp", "12345-06-07 10:20:30"),
    ],
)
def test_dates_python_cannot_hold_are_refused(cur, sql: str, text: str) -> None:
    # BC dates and years past 9999 have no date object: the constructor refuses them
    # however the text is read.
    assert one(cur, f"SELECT ({sql})::text") == text
    cur.execute(f"SELECT {sql}")
    with pytest.raises(ValueError):
        cur.fetchone()


# The same stored intervals under every IntervalStyle: the server's text differs (for
# instance '-3 days' is "-3 days", "@ 3 days ago" and "-3 0:00:00"), the value must not.
INTERVAL_STYLES = ["postgres", "postgres_verbose", "sql_standard", "iso_8601"]
INTERVAL_VALUES = [
    ("5 mins", dt.timedelta(minutes=5)),
    ("-3 days", dt.timedelta(days=-3)),
    ("1 day 02:03:04", dt.timedelta(days=1, hours=2, minutes=3, seconds=4)),
    ("-1 day -02:03:04", -dt.timedelta(days=1, hours=2, minutes=3, seconds=4)),
    ("-1 day +02:03:04", dt.timedelta(days=-1, hours=2, minutes=3, seconds=4)),
    ("1 year 2 mons", dt.timedelta(days=365 + 60)),
    ("-1 year -2 mons", dt.timedelta(days=-365 - 60)),
    # Ten months, stored as such: 300 days, not a year less two months of 30 days.
    ("1 year -2 mons 3 days -04:05:06.789", dt.timedelta(days=300 + 3, seconds=-14706.789)),
    ("-1 year 2 mons -3 days 04:05:06.789", dt.timedelta(days=-300 - 3, seconds=14706.789)),
    ("-1 year -2 mons +3 days", dt.timedelta(days=-365 - 60 + 3)),
    ("1 mon -1 sec", dt.timedelta(days=30, seconds=-1)),
    ("1.5 seconds", dt.timedelta(seconds=1.5)),
    ("-0.000001 seconds", dt.timedelta(microseconds=-1)),
    ("1 day -0.5 seconds", dt.timedelta(days=1, seconds=-0.5)),
    ("100 hours", dt.timedelta(hours=100)),
    ("0", dt.timedelta(0)),
]


@pytest.mark.parametrize("style", INTERVAL_STYLES)
@pytest.mark.parametrize(("value", "expected"), INTERVAL_VALUES)
def test_intervals_under_every_style(conn, style: str, value: str, expected) -> None:
    cur = conn.cursor()
    cur.execute("SET IntervalStyle TO %s", (style,))
    cur.execute("SELECT %s::interval, ARRAY[%s::interval, NULL], %s::interval::text", (value,) * 3)
    if style == "iso_8601":
        with pytest.raises(tessera2.NotSupportedError):
            cur.fetchone()
        return
    interval, array, text = cur.fetchone()
    assert (interval, array) == (expected, [expected, None]), text
    # A caster called on the server's text, without a query, reads it alike.
    assert _tessera.INTERVAL(text, cur) == expected


def test_interval_style_iso_from_the_server(conn) -> None:
    cur = conn.cursor()
    cur.execute("SET intervalstyle = iso_8601")
    cur.execute("SELECT '1 day'::interval")
    with pytest.raises(tessera2.NotSupportedError):
        cur.fetchone()
