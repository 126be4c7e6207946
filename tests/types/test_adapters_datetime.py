"""Date/time literals: the wrapper adapter and the DB-API date/time constructors."""

from __future__ import annotations

import gc
import textwrap
import weakref
from datetime import date, datetime, time, timedelta, timezone, tzinfo

import pytest

from tessera2 import _tessera
from tessera2.extensions import ISQLQuote

PLUS_ONE = timezone(timedelta(hours=1))
NAN = float("nan")
INF = float("inf")

# The wrapper type is not a module attribute: reach it through a value.
Wrapper = type(_tessera.Date(2000, 1, 1))


class Day(date):
    pass


class Moment(datetime):
    pass


@pytest.mark.parametrize(
    ("function", "args", "value", "code", "sql"),
    [
        ("Date", (2021, 3, 4), date(2021, 3, 4), 1, b"'2021-03-04'::date"),
        ("Time", (10, 20, 30.5), time(10, 20, 30, 500000), 0, b"'10:20:30.500000'::time"),
        (
            "Time",
            (10, 20, 30.5, PLUS_ONE),
            time(10, 20, 30, 500000, PLUS_ONE),
            0,
            b"'10:20:30.500000+01:00'::timetz",
        ),
        ("Time", (10, 20, 30, None), time(10, 20, 30), 0, b"'10:20:30'::time"),
        ("Timestamp", (2021, 3, 4), datetime(2021, 3, 4), 2, b"'2021-03-04T00:00:00'::timestamp"),
        (
            "Timestamp",
            (2021, 3, 4, 10, 20, 30.5, PLUS_ONE),
            datetime(2021, 3, 4, 10, 20, 30, 500000, PLUS_ONE),
            2,
            b"'2021-03-04T10:20:30.500000+01:00'::timestamptz",
        ),
        ("DateFromPy", (date.min,), date.min, 1, b"'0001-01-01'::date"),
        # A datetime is a date: it keeps its time of day under the date cast.
        (
            "DateFromPy",
            (datetime(2021, 3, 4, 10, 20),),
            datetime(2021, 3, 4, 10, 20),
            1,
            b"'2021-03-04T10:20:00'::date",
        ),
        ("TimeFromPy", (time.max,), time.max, 0, b"'23:59:59.999999'::time"),
        (
            "TimestampFromPy",
            (datetime.max,),
            datetime.max,
            2,
            b"'9999-12-31T23:59:59.999999'::timestamp",
        ),
        (
            "TimestampFromPy",
            (datetime.min.replace(tzinfo=timezone.utc),),
            datetime.min.replace(tzinfo=timezone.utc),
            2,
            b"'0001-01-01T00:00:00+00:00'::timestamptz",
        ),
        (
            "IntervalFromPy",
            (timedelta(1, 2, 3),),
            timedelta(1, 2, 3),
            3,
            b"'1 days 2.000003 seconds'::interval",
        ),
        (
            "IntervalFromPy",
            (timedelta(0),),
            timedelta(0),
            3,
            b"'0 days 0.000000 seconds'::interval",
        ),
        (
            "IntervalFromPy",
            (timedelta(hours=-1),),
            timedelta(hours=-1),
            3,
            b"'-1 days 82800.000000 seconds'::interval",
        ),
        (
            "IntervalFromPy",
            (timedelta(microseconds=-1),),
            timedelta(microseconds=-1),
            3,
            b"'-1 days 86399.999999 seconds'::interval",
        ),
        (
            "IntervalFromPy",
            (timedelta.max,),
            timedelta.max,
            3,
            b"'999999999 days 86399.999999 seconds'::interval",
        ),
        (
            "IntervalFromPy",
            (timedelta.min,),
            timedelta.min,
            3,
            b"'-999999999 days 0.000000 seconds'::interval",
        ),
    ],
)
def test_constructors_wrap_and_render(function, args, value, code, sql) -> None:
    wrapper = getattr(_tessera, function)(*args)
    assert type(wrapper) is Wrapper
    assert type(wrapper.adapted) is type(value)
    assert wrapper.adapted == value
    assert wrapper.type == code
    assert wrapper.getquoted() == sql


@pytest.mark.parametrize(
    ("seconds", "second", "microsecond"),
    [
        (0.0, 0, 0),
        (30.5, 30, 500000),
        (59.9999994, 59, 999999),
        (1e-7, 0, 0),
        # Exact halves go away from zero, not to the even neighbour.
        (0.5e-6, 0, 1),
        (2.5e-6, 0, 3),
        (12.5e-6, 0, 13),
        # A hair below a whole second is that second.
        (30.9999999, 31, 0),
    ],
)
def test_fractional_seconds_round_to_microseconds(seconds, second, microsecond) -> None:
    for wrapper in (_tessera.Time(1, 2, seconds), _tessera.Timestamp(2021, 3, 4, 1, 2, seconds)):
        assert (wrapper.adapted.second, wrapper.adapted.microsecond) == (second, microsecond)


@pytest.mark.parametrize(
    ("function", "args"),
    [
        ("Date", (2021, 2, 29)),
        ("Date", (0, 1, 1)),
        ("Time", (24, 0, 0)),
        ("Time", (1, 2, 60.0)),
        ("Time", (1, 2, 59.9999999)),  # rounds to the 60th second
        ("Time", (1, 2, -0.5)),
        ("Time", (1, 2, NAN)),
        ("Time", (1, 2, INF)),
        ("Timestamp", (2021, 13, 1)),
        ("Timestamp", (2021, 3, 4, 1, 2, 1e20)),
        ("Timestamp", (2021, 3, 4, 1, 2, -INF)),
    ],
)
def test_out_of_range_fields_raise_value_error(function, args) -> None:
    with pytest.raises(ValueError):
        getattr(_tessera, function)(*args)


@pytest.mark.parametrize(
    ("function", "args"),
    [
        ("Date", (2021, 3)),
        ("Date", ("2021", 3, 4)),
        ("Time", (1, 2)),
        ("Time", (1, 2, "3")),
        ("Timestamp", (2021, 3, 4, 1, 2, 3.0, None, 5)),
        ("DateFromTicks", ("0",)),
        ("TimestampFromTicks", ()),
        ("DateFromPy", ("2021-03-04",)),
        ("TimeFromPy", (datetime(2021, 3, 4, 10, 20),)),
        ("TimestampFromPy", (date(2021, 3, 4),)),
        ("IntervalFromPy", (5,)),
        ("IntervalFromPy", (timedelta(1), timedelta(2))),
    ],
)
def test_wrong_arguments_raise_type_error(function, args) -> None:
    with pytest.raises(TypeError):
        getattr(_tessera, function)(*args)


def test_constructors_take_no_keywords() -> None:
    with pytest.raises(TypeError):
        _tessera.Date(year=2021, month=3, day=4)
    with pytest.raises(TypeError):
        Wrapper(date(2021, 3, 4), type=1)


@pytest.mark.parametrize(
    ("function", "value", "sql"),
    [
        ("DateFromPy", Day(2021, 3, 4), b"'2021-03-04'::date"),
        ("TimestampFromPy", Moment(2021, 3, 4, 5), b"'2021-03-04T05:00:00'::timestamp"),
    ],
)
def test_subclasses_of_the_datetime_types_pass(function, value, sql) -> None:
    wrapper = getattr(_tessera, function)(value)
    assert wrapper.adapted is value
    assert wrapper.getquoted() == sql


def test_wrapper_type() -> None:
    assert not hasattr(_tessera, "datetime")
    assert Wrapper.__module__ == "tessera2._tessera"
    assert Wrapper.__name__ == "datetime"
    assert Wrapper.__doc__ == "datetime(datetime, type) -> new datetime wrapper object"
    wrapper = Wrapper(date(2021, 3, 4), 1)
    assert wrapper.getquoted() == b"'2021-03-04'::date"
    assert str(wrapper) == "'2021-03-04'::date"
    assert wrapper.__conform__(ISQLQuote) is wrapper
    assert wrapper.__conform__(object) is None
    for name in ("adapted", "type"):
        with pytest.raises(AttributeError):
            setattr(wrapper, name, None)


def test_wrapper_can_be_subclassed() -> None:
    class Wrapped(Wrapper):
        pass

    assert Wrapped(time(1, 2), 0).getquoted() == b"'01:02:00'::time"

    class Forgetful(Wrapper):
        def __init__(self, *args):
            pass  # never stores the value

    with pytest.raises(ValueError):
        Forgetful(date(2021, 3, 4), 1).getquoted()


def test_wrapper_takes_part_in_garbage_collection() -> None:
    day = Day(2021, 3, 4)
    day.wrapper = _tessera.DateFromPy(day)
    alive = weakref.ref(day)
    del day
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    ("value", "code", "error", "sql"),
    [
        # The constructor's default code says nothing about the literal to write.
        (date(2021, 3, 4), -1, ValueError, None),
        (date(2021, 3, 4), -7, ValueError, None),
        # Interval fields are only read from a real timedelta.
        (date(2021, 3, 4), 3, TypeError, None),
        ("1 day", 3, TypeError, None),
        (timedelta(2), 9, None, b"'2 days 0.000000 seconds'::interval"),
        (datetime(2021, 3, 4, 5), 1, None, b"'2021-03-04T05:00:00'::date"),
    ],
)
def test_wrapper_codes(value, code, error, sql) -> None:
    wrapper = Wrapper(value, code)
    assert (wrapper.adapted, wrapper.type) == (value, code)
    if error is None:
        assert wrapper.getquoted() == sql
    else:
        with pytest.raises(error):
            wrapper.getquoted()


class BrokenZone(tzinfo):
    def utcoffset(self, dt):
        raise ZeroDivisionError("no offset")


class UnreadableZone(datetime):
    @property
    def tzinfo(self):
        raise LookupError("no zone")


def iso_returning(result):
    class Custom(date):
        def isoformat(self):
            return result

    return Custom(2021, 3, 4)


@pytest.mark.parametrize(
    ("wrapper", "error"),
    [
        (_tessera.TimeFromPy(time(1, 2, tzinfo=BrokenZone())), ZeroDivisionError),
        (_tessera.TimestampFromPy(UnreadableZone(2021, 3, 4)), LookupError),
        (_tessera.DateFromPy(iso_returning(5)), TypeError),
        # Text that would close the literal early or cut the statement short.
        (_tessera.DateFromPy(iso_returning("2021-03-04'; DROP TABLE t; --")), ValueError),
        (_tessera.DateFromPy(iso_returning("2021-03-04\\")), ValueError),
        (_tessera.DateFromPy(iso_returning("2021-03-04\x00")), ValueError),
    ],
)
def test_rendering_errors_propagate(wrapper, error) -> None:
    with pytest.raises(error):
        wrapper.getquoted()


def test_isoformat_text_may_be_str_or_bytes() -> None:
    assert _tessera.DateFromPy(iso_returning("2021-03-04")).getquoted() == b"'2021-03-04'::date"
    assert _tessera.DateFromPy(iso_returning(b"2021-03-04")).getquoted() == b"'2021-03-04'::date"


def test_timestamp_from_ticks_is_aware() -> None:
    wrapper = _tessera.TimestampFromTicks(0)
    assert wrapper.type == 2
    assert wrapper.adapted.tzinfo is not None
    assert wrapper.adapted == datetime(1970, 1, 1, tzinfo=timezone.utc)
    assert wrapper.getquoted().endswith(b"'::timestamptz")
    assert (_tessera.DateFromTicks(0).type, _tessera.TimeFromTicks(0).type) == (1, 0)


@pytest.mark.parametrize("ticks", [NAN, INF, -INF, 1e300, -1e300, 1e17])
@pytest.mark.parametrize("function", ["DateFromTicks", "TimeFromTicks", "TimestampFromTicks"])
def test_ticks_without_a_local_time(function, ticks) -> None:
    with pytest.raises(_tessera.InterfaceError, match=r"^failed localtime call$"):
        getattr(_tessera, function)(ticks)


# Compared with the standard library's reading of the same ticks, in a zone set before
# the interpreter starts. The zones are POSIX rules, so no zone database is needed.
TICKS_CHECK = """
    from datetime import date, datetime, timezone
    from tessera2 import _tessera

    for ticks in TICKS:
        stamp = _tessera.TimestampFromTicks(ticks).adapted
        expected = datetime.fromtimestamp(ticks).astimezone()
        assert stamp == datetime.fromtimestamp(ticks, timezone.utc), (ticks, stamp)
        assert stamp.utcoffset() == expected.utcoffset(), (ticks, stamp)
        assert stamp.tzname() == expected.tzname(), (ticks, stamp)
        assert _tessera.DateFromTicks(ticks).adapted == date.fromtimestamp(ticks), ticks
        assert _tessera.TimeFromTicks(ticks).adapted == expected.time(), ticks
    print("ok")
"""


@pytest.mark.parametrize(
    ("zone", "ticks"),
    [
        ("UTC0", [0, 1.5, -0.5, 1.9999999, 86399.9999996, 1e9 + 0.25]),
        # Both instants that read 02:30 on the night the clocks go back, and a
        # fraction that rounds up to the moment they go forward.
        ("CET-1CEST,M3.5.0,M10.5.0/3", [0, 1635640200, 1635643800.5, 1616893199.9999996]),
        ("EST5EDT,M3.2.0,M11.1.0", [-1.25, 1636263000, 1636266600, 1636268399.9999996]),
        ("<+0530>-5:30", [0, 1e9, -1e9 - 0.75]),
    ],
)
def test_ticks_read_in_the_local_zone(run_python, zone, ticks) -> None:
    proc = run_python(f"TICKS = {ticks!r}\n" + textwrap.dedent(TICKS_CHECK), TZ=zone)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_import_fails_without_the_datetime_interface(run_python) -> None:
    proc = run_python(
        """
        import sys, types
        sys.modules["datetime"] = types.ModuleType("datetime")
        try:
            from tessera2 import _tessera
        except ImportError as e:
            print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "datetime initialization failed"


@pytest.mark.parametrize(
    ("function", "doc"),
    [
        ("Date", "Date(year, month, day) -> new date"),
        ("Time", "Time(hour, minutes, seconds, tzinfo=None) -> new time"),
        (
            "Timestamp",
            "Timestamp(year, month, day, hour, minutes, seconds, tzinfo=None) -> new timestamp",
        ),
        ("DateFromTicks", "DateFromTicks(ticks) -> new date"),
        ("TimeFromTicks", "TimeFromTicks(ticks) -> new time"),
        ("TimestampFromTicks", "TimestampFromTicks(ticks) -> new timestamp"),
        ("DateFromPy", "DateFromPy(datetime.date) -> new wrapper"),
        ("TimeFromPy", "TimeFromPy(datetime.time) -> new wrapper"),
        ("TimestampFromPy", "TimestampFromPy(datetime.datetime) -> new wrapper"),
        ("IntervalFromPy", "IntervalFromPy(datetime.timedelta) -> new wrapper"),
    ],
)
def test_function_docstrings(function, doc) -> None:
    assert getattr(_tessera, function).__doc__.startswith(doc)
