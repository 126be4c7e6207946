"""The bookkeeping shared by the blocking and the asyncio pools: places, idle and lent
connections, lifetimes, leak reports, resets and statistics.

Nothing here waits or talks to the server.  The two pools (``tessera2.pool`` and
``tessera2.aio.pool``) do the waiting their own way and call into one
:class:`PoolCore` for every decision, so both lend, keep, retire and count alike.

A place is taken by a connection being opened, lent, idle, or on its way back
(being reset): ``size`` counts all four, and a new connection is opened only
while ``size < maxconn``.  So the sessions a pool holds on the server never
exceed ``maxconn``, whatever interrupts a borrower.
"""

from __future__ import annotations

import contextlib
import logging
import os
import random
import select
import time
import traceback
import weakref
from collections import deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import tessera2

__all__ = ["PoolError", "PoolTimeout", "PoolStats", "PoolCore", "PoolState", "Lending"]

logger = logging.getLogger("tessera2.pool")

# The connection settings a return puts back as they were when the connection was
# made (after ``configure``).  Connections without one of them skip it.
SETTINGS = ("autocommit", "binary", "cursor_factory", "isolation_level", "readonly", "deferrable")
# Transaction characteristics: assigned again after DISCARD ALL, which resets the
# session defaults that autocommit mode keeps them in.
_CHARACTERISTICS = ("isolation_level", "readonly", "deferrable")


class DefaultTimeout:
    """The default of the pools' ``timeout`` arguments: the pool's own ``timeout``."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<the pool's timeout>"


DEFAULT_TIMEOUT = DefaultTimeout()


class PoolError(tessera2.Error):
    """A pool refused a request: it is exhausted or closed, or the connection is not its own."""


class PoolTimeout(PoolError):
    """No connection became free within the wait allowed; the message tells the pool's state."""


@dataclass(frozen=True)
class PoolStats:
    """A pool's figures at one moment (:meth:`stats`); times in seconds."""

    name: str
    minconn: int
    maxconn: int
    #: Connections held: lent, idle, being opened and being given back.
    size: int
    lent: int
    idle: int
    opening: int
    returning: int
    #: Connections the pool is closing: they keep their place until closed.
    closing: int
    #: Borrowers waiting for a connection now.
    waiting: int
    #: Connections opened, closed and failed attempts to open one, since the pool was made.
    created: int
    closed: int
    failed_connects: int
    #: Connections lent, requests that had to wait, and those that gave up waiting.
    borrowed: int
    waited: int
    timeouts: int
    wait_time_total: float
    wait_time_max: float
    #: Connections closed at the end of their ``max_lifetime`` or ``max_idle``.
    retired: int
    #: Idle connections found dead by the borrow check.
    failed_checks: int
    #: Connections reported held longer than ``leak_timeout``.
    leaks: int


class Lending:
    """One connection of a pool and what the pool knows of it."""

    __slots__ = (
        "conn",
        "created",
        "expires",
        "idle_since",
        "settings",
        "key",
        "lent_at",
        "stack",
        "leak_reported",
        "poller",
        "state",
    )

    def __init__(self, conn: Any, created: float, expires: float | None) -> None:
        self.conn = conn
        self.created = created
        self.expires = expires
        self.idle_since = created
        self.settings: dict[str, Any] = snapshot(conn)
        self.key: Any = None
        self.lent_at = 0.0
        self.stack: list[str] | None = None
        self.leak_reported = False
        # Registered once: the check on borrow then costs one poll of the socket.
        self.poller: Any = None
        # A cheap fingerprint of the settings, set by the pool that compares it.
        self.state: Any = None

    def has_input(self) -> bool:
        """Whether the connection's socket is readable (or hung up) right now."""
        fd = self.conn.fileno()
        poller = self.poller
        if poller is None or poller[0] != fd:  # first use, or a reset gave a new socket
            if not hasattr(select, "poll"):
                return has_input(fd)
            poller = self.poller = (fd, select.poll())
            poller[1].register(fd, select.POLLIN)
        return bool(poller[1].poll(0))


def snapshot(conn: Any) -> dict[str, Any]:
    """The settings of ``conn`` that a return puts back."""
    return {name: getattr(conn, name) for name in SETTINGS if hasattr(conn, name)}


def restore(conn: Any, settings: dict[str, Any], *, after_discard: bool = False) -> None:
    """Put back the settings of :func:`snapshot` (the transaction already ended).

    ``autocommit`` first: entering or leaving it decides whether the
    characteristics assigned next become session defaults (SET) or ride on the
    next BEGIN.  After DISCARD ALL the characteristics are assigned even when
    unchanged, since the session defaults they lived in are gone.
    """
    for name, value in settings.items():
        if name in _CHARACTERISTICS and after_discard:
            continue
        if getattr(conn, name) != value:
            setattr(conn, name, value)
    if after_discard:
        for name in _CHARACTERISTICS:
            if name in settings:
                setattr(conn, name, settings[name])


def has_input(fd: int) -> bool:
    """True when ``fd`` is readable (or hung up) right now."""
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return bool(poller.poll(0))
    return bool(select.select([fd], [], [], 0)[0])


def check_sizes(minconn: int, maxconn: int) -> None:
    if not 0 <= minconn <= maxconn or maxconn < 1:
        raise ValueError(f"need 0 <= minconn <= maxconn and maxconn >= 1, got {minconn}, {maxconn}")


def _check_seconds(name: str, value: float | None) -> float | None:
    if value is None:
        return None
    if not value > 0:
        raise ValueError(f"{name} must be a positive number of seconds or None, got {value!r}")
    return float(value)


# The metrics' callbacks while they are switched on (tessera2.otel), else None.
hooks: Any = None

# Every live pool, for the metrics that read their sizes.
_pools: weakref.WeakSet[PoolCore] = weakref.WeakSet()


def live_pools() -> list[PoolCore]:
    """The pools of this process that are not closed."""
    return [core for core in list(_pools) if not core.closed and core.pid == os.getpid()]


class PoolCore:
    """The state of one pool.  Not thread-safe: the blocking pool holds its lock around
    every call, the asyncio pool runs on one loop."""

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        *,
        name: str | None = None,
        max_lifetime: float | None = None,
        max_idle: float | None = None,
        leak_timeout: float | None = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        check_sizes(minconn, maxconn)
        self.minconn = minconn
        self.maxconn = maxconn
        self.name = name if name is not None else f"pool-{next(_numbers)}"
        self.max_lifetime = _check_seconds("max_lifetime", max_lifetime)
        self.max_idle = _check_seconds("max_idle", max_idle)
        self.leak_timeout = _check_seconds("leak_timeout", leak_timeout)
        self.clock = clock
        # Whether anything is timed: without lifetimes the clock is never read per loan.
        self.timed = max_lifetime is not None or max_idle is not None
        self.closed = False
        self.pid = os.getpid()
        self.idle: deque[Lending] = deque()  # the most recently returned on the right
        self.lent: dict[int, Lending] = {}  # id(connection) -> its lending
        self.keys: dict[Any, Lending] = {}  # key -> lending, for the keys asked for
        self.opening = 0
        self.returning = 0
        self.closing = 0
        self.waiting = 0
        self._next_key = 0
        self.created = 0
        self.closed_count = 0
        self.failed_connects = 0
        self.borrowed = 0
        self.waited = 0
        self.timeouts = 0
        self.wait_time_total = 0.0
        self.wait_time_max = 0.0
        self.retired = 0
        self.failed_checks = 0
        self.leaks = 0
        # Called in a child after fork(), once the core has emptied itself.
        self.on_fork: Callable[[], None] | None = None
        _pools.add(self)

    # -- sizes ---------------------------------------------------------------------

    @property
    def size(self) -> int:
        return len(self.idle) + len(self.lent) + self.opening + self.returning + self.closing

    def has_room(self) -> bool:
        """Whether a new connection may be opened now."""
        return not self.closed and self.size < self.maxconn

    def missing(self) -> int:
        """How many connections to open in the background to get back to ``minconn``."""
        if self.closed:
            return 0
        return max(0, min(self.minconn, self.maxconn) - self.size)

    def state(self) -> str:
        """The pool's state in words, for messages and the repr."""
        return (
            f"pool {self.name!r}: {len(self.lent)} lent of {self.maxconn}, "
            f"{len(self.idle)} idle, {self.opening} opening, "
            f"{self.returning + self.closing} returning, "
            f"{self.waiting} waiting"
        )

    def timeout_error(self, timeout: float | None) -> PoolTimeout:
        self.timeouts += 1
        return PoolTimeout(f"no connection became free within {timeout} seconds ({self.state()})")

    def check_open(self) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")

    # -- opening -------------------------------------------------------------------

    def reserve(self) -> None:
        """Take a place for a connection about to be opened (``has_room()`` was true)."""
        self.opening += 1

    def open_failed(self) -> None:
        self.opening -= 1
        self.failed_connects += 1

    def opened(self, conn: Any) -> Lending:
        """Record a connection opened (and configured) in a reserved place."""
        self.opening -= 1
        self.created += 1
        now = self.clock()
        expires = None
        if self.max_lifetime is not None:
            # Up to a tenth earlier, so connections opened together do not all end together.
            expires = now + self.max_lifetime * (1.0 - 0.1 * random.random())
        return Lending(conn, now, expires)

    def discarded(self) -> None:
        """Count a connection the pool closed."""
        self.closed_count += 1

    def closing_done(self, count: int = 1) -> None:
        """Free the places of connections handed out to be closed, once they are.

        Every list of connections to close that the core returns (expired at a
        loan, retired, idle at close) keeps their places taken until then, so
        that no new session is opened while the old one still exists.
        """
        self.closing -= count
        self.closed_count += count

    # -- lending -------------------------------------------------------------------

    def expired(self, lending: Lending, now: float) -> bool:
        if not self.timed:
            return False
        if lending.expires is not None and now >= lending.expires:
            return True
        return self.max_idle is not None and now - lending.idle_since >= self.max_idle

    def take_idle(self, retired: list[Any]) -> Lending | None:
        """The idle connection to lend next, or None; expired ones go to ``retired``."""
        if not self.timed:
            return self.idle.pop() if self.idle else None
        now = self.clock()
        while self.idle:
            lending = self.idle.pop()
            if self.expired(lending, now):
                self.retired += 1
                self.closing += 1
                retired.append(lending.conn)
                continue
            return lending
        return None

    def new_key(self) -> int:
        self._next_key += 1
        return self._next_key

    def lend(self, lending: Lending, key: Any = None) -> Any:
        lending.key = key
        if self.leak_timeout is not None:
            lending.lent_at = self.clock()
            lending.leak_reported = False
            lending.stack = _borrowing_stack()
        self.lent[id(lending.conn)] = lending
        if key is not None:
            self.keys[key] = lending
        self.borrowed += 1
        return lending.conn

    @property
    def observed(self) -> bool:
        """Whether the metrics want each loan's wait time."""
        return hooks is not None

    def obtained(self, seconds: float, waited: bool) -> None:
        """Record how long a borrower took to get its connection (opening one included)."""
        if waited:
            self.waited += 1
            self.wait_time_total += seconds
            self.wait_time_max = max(self.wait_time_max, seconds)
        if hooks is not None:
            hooks.pool_wait(self, seconds)

    def lent_under(self, key: Any) -> Any | None:
        lending = self.keys.get(key)
        return None if lending is None else lending.conn

    # -- giving back -----------------------------------------------------------------

    def start_return(self, conn: Any, key: Any = None) -> Lending:
        """Take ``conn`` out of the lent ones; it keeps its place until :meth:`end_return`."""
        lending = self.lent.get(id(conn))
        if lending is None or lending.conn is not conn or (key is not None and lending.key != key):
            raise PoolError("trying to put unkeyed connection")
        del self.lent[id(conn)]
        if lending.key is not None:
            self.keys.pop(lending.key, None)
        self.returning += 1
        return lending

    def worth_keeping(self, lending: Lending) -> bool:
        """Whether a connection coming back (reset, usable) is kept rather than closed."""
        if self.closed or self.size > self.maxconn:
            return False
        if self.timed and self.expired(lending, self.clock()):
            self.retired += 1
            return False
        # Kept for those waiting, and up to minconn idle besides.
        return len(self.idle) < self.minconn + self.waiting

    def end_return(self, lending: Lending, keep: bool) -> bool:
        """Make the returning connection idle (``keep``) or free its place; True if kept."""
        self.returning -= 1
        if keep:
            if self.timed:
                lending.idle_since = self.clock()
            self.idle.append(lending)
            return True
        return False

    def forget_lent(self, conn: Any) -> None:
        """Drop a lent connection closed by the pool (``closeall``)."""
        lending = self.lent.pop(id(conn), None)
        if lending is not None and lending.key is not None:
            self.keys.pop(lending.key, None)

    # -- upkeep -------------------------------------------------------------------------

    def retire_idle(self) -> list[Any]:
        """Take out the idle connections to be closed: those past their lifetime or idle
        time, and the oldest ones while the pool holds more than ``maxconn`` (after
        :meth:`resize`)."""
        now = self.clock() if self.timed else 0.0
        gone = [lending.conn for lending in self.idle if self.expired(lending, now)]
        kept = deque(lending for lending in self.idle if not self.expired(lending, now))
        self.retired += len(gone)
        excess = self.size - len(gone) - self.maxconn
        while kept and excess > 0:
            gone.append(kept.popleft().conn)
            excess -= 1
        self.idle = kept
        self.closing += len(gone)
        return gone

    def leaked(self) -> list[Lending]:
        """The lent connections held beyond ``leak_timeout``, each reported once."""
        if self.leak_timeout is None:
            return []
        now = self.clock()
        found = []
        for lending in self.lent.values():
            if not lending.leak_reported and now - lending.lent_at >= self.leak_timeout:
                lending.leak_reported = True
                found.append(lending)
        self.leaks += len(found)
        return found

    def report_leaks(self, leaked: list[Lending]) -> None:
        """Log the lendings :meth:`leaked` returned (not under the pool's lock)."""
        for lending in leaked:
            held = self.clock() - lending.lent_at
            stack = "".join(lending.stack or [])
            logger.warning(
                "%s: a connection has been lent for %.1f seconds, more than the %s seconds "
                "allowed; it was borrowed at:\n%s",
                self.name,
                held,
                self.leak_timeout,
                stack,
            )

    def upkeep_period(self) -> float | None:
        """How often the pool's upkeep should look at idle and lent connections."""
        periods = [
            p for p in (self.max_idle, self.max_lifetime, self.leak_timeout) if p is not None
        ]
        if not periods:
            return None
        return min(1.0, max(0.01, min(periods) / 4))

    def resize(self, minconn: int, maxconn: int) -> None:
        check_sizes(minconn, maxconn)
        self.minconn = minconn
        self.maxconn = maxconn

    # -- closing, fork ------------------------------------------------------------------

    def close(self) -> list[Any]:
        """Refuse every request from now on; returns the idle connections, to be closed."""
        self.closed = True
        idle = [lending.conn for lending in self.idle]
        self.idle.clear()
        self.closing += len(idle)
        return idle

    def is_lent(self, conn: Any) -> bool:
        lending = self.lent.get(id(conn))
        return lending is not None and lending.conn is conn

    def lent_connections(self) -> list[Any]:
        return [lending.conn for lending in self.lent.values()]

    def forked(self) -> bool:
        """True (once) in a child process after fork(): the pool then starts empty.

        The inherited connections belong to the parent's sessions; they are only
        forgotten here (closing them in the child does not reach the server either).
        """
        pid = os.getpid()
        if pid == self.pid:
            return False
        self.pid = pid
        self.idle.clear()
        self.lent.clear()
        self.keys.clear()
        self.opening = self.returning = self.closing = self.waiting = 0
        return True

    # -- reporting ------------------------------------------------------------------------

    def stats(self) -> PoolStats:
        return PoolStats(
            name=self.name,
            minconn=self.minconn,
            maxconn=self.maxconn,
            size=self.size,
            lent=len(self.lent),
            idle=len(self.idle),
            opening=self.opening,
            returning=self.returning,
            closing=self.closing,
            waiting=self.waiting,
            created=self.created,
            closed=self.closed_count,
            failed_connects=self.failed_connects,
            borrowed=self.borrowed,
            waited=self.waited,
            timeouts=self.timeouts,
            wait_time_total=self.wait_time_total,
            wait_time_max=self.wait_time_max,
            retired=self.retired,
            failed_checks=self.failed_checks,
            leaks=self.leaks,
        )

    def describe(self, owner: object) -> str:
        status = "closed" if self.closed else self.state()
        return f"<{type(owner).__name__} {status} at {id(owner):#x}>"


# The frames of the pools themselves, left out of the stack a leak report shows.
_POOL_FILES = frozenset(
    os.path.normcase(os.path.join(os.path.dirname(__file__), name))
    for name in ("_pool_core.py", "pool.py", os.path.join("aio", "pool.py"))
) | {os.path.normcase(contextlib.__file__)}


def _borrowing_stack() -> list[str]:
    """The stack of the code borrowing a connection, up to its call into the pool."""
    frames = traceback.extract_stack()
    while frames and os.path.normcase(frames[-1].filename) in _POOL_FILES:
        frames.pop()
    return traceback.format_list(frames)


def _after_fork_in_child() -> None:
    for core in list(_pools):
        if core.forked() and core.on_fork is not None:
            core.on_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _counter() -> Iterator[int]:
    n = 0
    while True:
        n += 1
        yield n


_numbers = _counter()


class PoolState:
    """The read-only state both pools show, read from their core."""

    _core: PoolCore

    @property
    def minconn(self) -> int:
        return self._core.minconn

    @property
    def maxconn(self) -> int:
        return self._core.maxconn

    @property
    def closed(self) -> bool:
        return self._core.closed

    @property
    def name(self) -> str:
        return self._core.name
