"""tessera2.tz: FixedOffsetTimezone, LocalTimezone and LOCAL, alone and as tzinfo_factory."""

from __future__ import annotations

import copy
import datetime as dt
import pickle

import pytest

from tessera2.tz import LOCAL, ZERO, FixedOffsetTimezone, LocalTimezone

H = dt.timedelta(hours=1)


@pytest.mark.parametrize(
    "args, offset, name",
    [
        ((), ZERO, "+00:00"),
        ((None,), ZERO, "+00:00"),
        ((60,), H, "+01:00"),
        ((-210,), dt.timedelta(minutes=-210), "-03:30"),
        (
            (dt.timedelta(hours=5, minutes=30, seconds=15),),
            dt.timedelta(seconds=19815),
            "+05:30:15",
        ),
        ((-dt.timedelta(seconds=1),), dt.timedelta(seconds=-1), "-00:00:01"),
        ((24 * 60 - 1,), dt.timedelta(minutes=1439), "+23:59"),
        ((120, "Somewhere"), 2 * H, "Somewhere"),
    ],
)
def test_fixed_offset(args, offset, name) -> None:
    zone = FixedOffsetTimezone(*args)
    when = dt.datetime(2020, 1, 1, tzinfo=zone)
    assert zone.utcoffset(when) == offset and zone.utcoffset(None) == offset
    assert zone.tzname(when) == name
    assert zone.dst(when) == ZERO
    assert when.utcoffset() == offset
    assert when - dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc) == -offset


class Sub(FixedOffsetTimezone):
    # At module level: the zone cache keeps the objects of every class it has seen.
    pass


def test_same_arguments_same_object() -> None:
    assert FixedOffsetTimezone(60) is FixedOffsetTimezone(offset=H)
    assert FixedOffsetTimezone() is FixedOffsetTimezone(0) is FixedOffsetTimezone(None)
    assert FixedOffsetTimezone(60, "A") is FixedOffsetTimezone(60, name="A")
    assert FixedOffsetTimezone(60, "A") is not FixedOffsetTimezone(60)
    # Equal offsets are equal zones, names aside, as with datetime.timezone.
    assert FixedOffsetTimezone(60, "A") == FixedOffsetTimezone(60)
    assert hash(FixedOffsetTimezone(60, "A")) == hash(FixedOffsetTimezone(60))
    assert FixedOffsetTimezone(60) != FixedOffsetTimezone(61)

    assert Sub(60) is Sub(60) and type(Sub(60)) is Sub and Sub(60) is not FixedOffsetTimezone(60)


@pytest.mark.parametrize("zone", [FixedOffsetTimezone(-330), FixedOffsetTimezone(90, "X")])
def test_pickle_and_copy_keep_the_object(zone) -> None:
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(zone, protocol)) is zone
    assert copy.copy(zone) is zone and copy.deepcopy(zone) is zone
    aware = dt.datetime(2021, 3, 4, 5, 6, tzinfo=zone)
    back = pickle.loads(pickle.dumps(aware))
    assert back == aware and back.tzinfo is zone
    assert eval(repr(zone), {"tessera2": __import__("tessera2.tz"), "datetime": dt}) is zone


@pytest.mark.parametrize(
    "args, error",
    [
        ((24 * 60,), ValueError),
        ((-24 * 60,), ValueError),
        ((dt.timedelta(days=1),), ValueError),
        ((1.5,), TypeError),
        (("60",), TypeError),
        ((True,), TypeError),
        ((60, 7), TypeError),
    ],
)
def test_bad_arguments(args, error) -> None:
    with pytest.raises(error):
        FixedOffsetTimezone(*args)


@pytest.mark.parametrize(
    "timezone, literal, offset",
    [
        ("UTC", "2020-01-01 10:00:00+00", ZERO),
        ("Asia/Kolkata", "2020-01-01 10:00:00+05:30", dt.timedelta(hours=5, minutes=30)),
        ("America/Sao_Paulo", "2020-06-01 10:00:00-03", -3 * H),
        ("Europe/Rome", "2020-07-01 10:00:00+02", 2 * H),
        ("Europe/Rome", "2020-01-01 10:00:00+01", H),
        # Before standard time the zone was at local mean time: an offset in seconds.
        ("Europe/Amsterdam", "1900-01-01 10:00:00+00:19:32", dt.timedelta(minutes=19, seconds=32)),
    ],
)
def test_as_tzinfo_factory(conn, timezone, literal, offset) -> None:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE %s", [timezone])
    cur.tzinfo_factory = FixedOffsetTimezone
    cur.execute(
        "SELECT %s::timestamptz, ARRAY[%s::timestamptz], '10:20:30+05:30'::timetz", [literal] * 2
    )
    value, array, timetz = cur.fetchone()
    assert value.tzinfo is FixedOffsetTimezone(offset)
    assert array[0] == value and array[0].tzinfo is value.tzinfo
    assert timetz.tzinfo is FixedOffsetTimezone(330)
    # Sent back, the value is the same instant.
    cur.execute("SELECT %s = %s::timestamptz", [value, literal])
    assert cur.fetchone() == (True,)


def test_local_timezone_follows_the_machines_zone(run_python) -> None:
    code = """
        import datetime as dt, pickle
        from tessera2.tz import LOCAL, LocalTimezone
        for when in (dt.datetime(2021, 1, 15, 12), dt.datetime(2021, 7, 15, 12)):
            print(LOCAL.utcoffset(when), LOCAL.dst(when), LOCAL.tzname(when))
        print(dt.datetime(2021, 7, 15, 12, tzinfo=LOCAL).isoformat())
        print(type(pickle.loads(pickle.dumps(LOCAL))) is LocalTimezone)
        print(LOCAL.utcoffset(None), LOCAL.dst(None))
    """
    rome = run_python(code, TZ="Europe/Rome")
    assert rome.returncode == 0, rome.stderr
    assert rome.stdout.splitlines() == [
        "1:00:00 0:00:00 CET",
        "2:00:00 1:00:00 CEST",
        "2021-07-15T12:00:00+02:00",
        "True",
        "1:00:00 0:00:00",
    ]
    utc = run_python(code, TZ="UTC")
    assert utc.returncode == 0, utc.stderr
    assert utc.stdout.splitlines()[:2] == ["0:00:00 0:00:00 UTC"] * 2


def test_local_as_the_zone_of_parameters(conn) -> None:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE 'UTC'")
    when = dt.datetime(2021, 7, 15, 12, tzinfo=LOCAL)
    cur.execute("SELECT %s", [when])
    assert cur.fetchone()[0] == when
    assert isinstance(LOCAL, LocalTimezone)
