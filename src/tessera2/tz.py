"""Time zones for date/time values: fixed offsets and the machine's local zone.

:class:`FixedOffsetTimezone` can serve as a cursor's ``tzinfo_factory``
(the core calls it with the offset of each timestamptz or timetz value, as a
:class:`~datetime.timedelta`)::

    cur.tzinfo_factory = tessera2.tz.FixedOffsetTimezone

:data:`LOCAL` is the zone of this machine, as the C library sees it.
"""

from __future__ import annotations

import datetime
import threading
import time
from typing import Any

__all__ = ["FixedOffsetTimezone", "LocalTimezone", "LOCAL", "ZERO"]

ZERO = datetime.timedelta(0)
_DAY = datetime.timedelta(days=1)


def _offset_of(offset: Any) -> datetime.timedelta:
    if offset is None:
        return ZERO
    if isinstance(offset, datetime.timedelta):
        delta = offset
    elif isinstance(offset, int) and not isinstance(offset, bool):
        delta = datetime.timedelta(minutes=offset)
    else:
        raise TypeError(
            f"offset must be a number of minutes or a timedelta, not {type(offset).__name__}"
        )
    if not -_DAY < delta < _DAY:
        raise ValueError(f"offset must be less than a day from UTC, got {delta!r}")
    return delta


# One instance per (class, offset, name), so equal arguments give the same object.
_cache: dict[tuple[type, datetime.timedelta, str | None], Any] = {}
_cache_lock = threading.Lock()


class FixedOffsetTimezone(datetime.tzinfo):
    """A time zone at a fixed offset from UTC, with an optional name.

    ``offset`` is a number of minutes east of UTC or a
    :class:`~datetime.timedelta` (less than a day either way; seconds are
    kept); ``None`` means UTC.  ``name`` is what :meth:`tzname` returns;
    by default the offset written as ``+HH:MM``.  Instances with the same
    offset and name are the same object, pickled ones included.  Zones with
    the same offset compare equal, as :class:`datetime.timezone` ones do.
    """

    _offset: datetime.timedelta
    _name: str | None

    def __new__(cls, offset: Any = None, name: str | None = None) -> FixedOffsetTimezone:
        delta = _offset_of(offset)
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a str or None, not {type(name).__name__}")
        key = (cls, delta, name)
        with _cache_lock:
            zone = _cache.get(key)
            if zone is None:
                zone = super().__new__(cls)
                zone._offset = delta
                zone._name = name
                _cache[key] = zone
            return zone

    def __init__(self, offset: Any = None, name: str | None = None) -> None:
        # Everything is set in __new__; a cached instance must not be changed.
        super().__init__()

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self._offset, self._name))

    def __repr__(self) -> str:
        return (
            f"{type(self).__module__}.{type(self).__qualname__}"
            f"(offset={self._offset!r}, name={self._name!r})"
        )

    def __eq__(self, other: object) -> bool:
        if isinstance(other, FixedOffsetTimezone):
            return self._offset == other._offset
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._offset)

    def utcoffset(self, dt: datetime.datetime | None) -> datetime.timedelta:
        """The fixed offset."""
        return self._offset

    def tzname(self, dt: datetime.datetime | None) -> str:
        """The name given, or the offset as ``+HH:MM`` (``+HH:MM:SS`` with seconds)."""
        if self._name is not None:
            return self._name
        seconds = int(self._offset.total_seconds())
        sign = "-" if seconds < 0 else "+"
        hours, rest = divmod(abs(seconds), 3600)
        minutes, seconds = divmod(rest, 60)
        text = f"{sign}{hours:02d}:{minutes:02d}"
        return f"{text}:{seconds:02d}" if seconds else text

    def dst(self, dt: datetime.datetime | None) -> datetime.timedelta:
        """Always zero: a fixed offset has no daylight saving time."""
        return ZERO


class LocalTimezone(datetime.tzinfo):
    """The local time zone of this machine, daylight saving time included.

    Offsets come from the C library's ``localtime()`` for the wall-clock
    time given, so they follow the zone's history as far as the system
    knows it.  A time outside what the platform can convert gets the
    standard offset.
    """

    def _standard(self) -> datetime.timedelta:
        return datetime.timedelta(seconds=-time.timezone)

    def _local(self, dt: datetime.datetime | None) -> time.struct_time | None:
        if dt is None:
            return None
        fields = (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.weekday(), 0, -1)
        try:
            return time.localtime(time.mktime(fields))
        except (OverflowError, ValueError, OSError):
            return None

    def utcoffset(self, dt: datetime.datetime | None) -> datetime.timedelta:
        """The offset from UTC in force at the local time ``dt``."""
        local = self._local(dt)
        if local is None:
            return self._standard()
        return datetime.timedelta(seconds=local.tm_gmtoff)

    def dst(self, dt: datetime.datetime | None) -> datetime.timedelta:
        """How far daylight saving time moves the clock at ``dt`` (zero outside it)."""
        local = self._local(dt)
        if local is None or local.tm_isdst <= 0:
            return ZERO
        return datetime.timedelta(seconds=local.tm_gmtoff) - self._standard()

    def tzname(self, dt: datetime.datetime | None) -> str:
        """The zone's abbreviation at ``dt`` (``CET``, ``CEST``, ...)."""
        local = self._local(dt)
        if local is None:
            return time.tzname[0]
        return local.tm_zone

    def __repr__(self) -> str:
        return f"{type(self).__module__}.{type(self).__qualname__}()"


#: The machine's local time zone.
LOCAL = LocalTimezone()
