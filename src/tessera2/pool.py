"""Pools of connections to one server, reused instead of opened for every task.

:class:`SimpleConnectionPool` is for one thread; :class:`ThreadedConnectionPool`
is the same pool shared by many.  Both open ``minconn`` connections at once,
never hold more than ``maxconn`` open, and keep at most ``minconn`` idle ones
(besides those that waiting borrowers are about to take): a connection
returned beyond that is closed.

::

    pool = ThreadedConnectionPool(1, 10, "dbname=test", max_lifetime=1800)
    with pool.connection() as conn:
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
    pool.close()

The options (lifetimes, the check on borrow, ``configure`` and ``reset``, leak
reports, waiting) and the statistics are those of the asyncio pool,
:class:`tessera2.aio.pool.AsyncConnectionPool`; both keep their books in one
shared core.
"""

from __future__ import annotations

import contextlib
import logging
import threading
import time
import weakref
from collections.abc import Callable, Iterator
from typing import Any

import tessera2
from tessera2 import _pool_core
from tessera2._pool_core import PoolCore, PoolError, PoolState, PoolStats, PoolTimeout, has_input
from tessera2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_INERROR
from tessera2.extensions import TRANSACTION_STATUS_INTRANS as _INTRANS

__all__ = [
    "PoolError",
    "PoolTimeout",
    "PoolStats",
    "AbstractConnectionPool",
    "SimpleConnectionPool",
    "ThreadedConnectionPool",
]

logger = logging.getLogger("tessera2.pool")


_PoolTimeout = _pool_core.DefaultTimeout
_POOL_TIMEOUT = _pool_core.DEFAULT_TIMEOUT


class AbstractConnectionPool(PoolState):
    """A pool of blocking connections; use one of the two subclasses.

    ``args`` and ``kwargs`` are passed to :func:`tessera2.connect` for every
    connection the pool opens.  The keyword-only options:

    - ``timeout``: how long :meth:`getconn` waits when ``maxconn``
      connections are lent, in seconds.  0 (the default) does not wait:
      :class:`PoolError` "connection pool exhausted" at once; ``None`` waits
      for ever; past it, :class:`PoolTimeout` names the pool's state.
    - ``max_lifetime``, ``max_idle``: seconds after which a connection is
      closed, counted from its opening (up to a tenth earlier, so that
      connections opened together do not end together) or from its last
      return.  Only idle connections are retired, never lent ones.
    - ``check``: before lending an idle connection whose socket shows input
      (the server ended the session, or sent a notice), a ``SELECT 1`` tells
      whether it still works; a dead one is closed and another taken.  Costs
      nothing while the socket is quiet.
    - ``configure(conn)``: called on each new connection before it is first
      lent (a transaction it leaves open is committed).
    - ``reset(conn)``: called on each connection given back, after the
      built-in reset: an open transaction rolled back, then ``autocommit``,
      ``binary``, ``cursor_factory``, the isolation level, read-only and
      deferrable put back as they were once ``configure`` had run.
      ``discard_all=True`` also runs ``DISCARD ALL`` (and ``configure``
      again).  A connection whose reset fails is closed.
    - ``leak_timeout``: a connection lent for longer is reported once, as a
      warning of the ``tessera2.pool`` logger with the stack that borrowed it.
    - ``name``: the pool's name in messages, the repr and the metrics.

    Connections dropped below ``minconn`` are opened again in the background.
    """

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        *args: Any,
        timeout: float | None = 0.0,
        name: str | None = None,
        max_lifetime: float | None = None,
        max_idle: float | None = None,
        check: bool = True,
        configure: Callable[[Any], object] | None = None,
        reset: Callable[[Any], object] | None = None,
        discard_all: bool = False,
        leak_timeout: float | None = None,
        **kwargs: Any,
    ) -> None:
        self._core = PoolCore(
            minconn,
            maxconn,
            name=name,
            max_lifetime=max_lifetime,
            max_idle=max_idle,
            leak_timeout=leak_timeout,
        )
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be 0 or more seconds or None, got {timeout!r}")
        self.timeout = timeout
        self.check = check
        self._configure = configure
        self._reset_hook = reset
        self.discard_all = discard_all
        self._args = args
        self._kwargs = kwargs
        self._make_lock()
        self._upkeep: threading.Thread | None = None
        self._upkeep_due = False
        self._core.on_fork = self._after_fork
        opened: list[Any] = []
        try:
            for _ in range(minconn):
                self._core.reserve()
                opened.append(self._open())
        except BaseException:
            for conn in opened:
                conn.close()
            self._core.close()
            raise
        for conn in opened:
            lending = self._core.opened(conn)
            self._core.idle.append(lending)
        self._start_upkeep()

    # -- the pool's state ------------------------------------------------------------

    def stats(self) -> PoolStats:
        """The pool's sizes and counters now (see :class:`PoolStats`)."""
        with self._cond:
            return self._core.stats()

    def __repr__(self) -> str:
        return self._core.describe(self)

    def resize(self, minconn: int, maxconn: int) -> None:
        """Change the sizes: idle connections beyond the new ``maxconn`` are closed at
        once, lent ones when they come back; a larger ``minconn`` is filled in the
        background, a larger ``maxconn`` serves waiting borrowers."""
        with self._cond:
            self._core.resize(minconn, maxconn)
            gone = self._core.retire_idle()
            self._cond.notify_all()
        self._close_handed(gone)
        self._start_upkeep()
        self._wake_upkeep()

    # -- opening -----------------------------------------------------------------------

    def _connect(self) -> Any:
        return tessera2.connect(*self._args, **self._kwargs)

    def _open(self) -> Any:
        """A new connection, configured (its place already reserved); not under the lock."""
        try:
            conn = self._connect()
        except BaseException:
            with self._cond:
                self._core.open_failed()
                self._cond.notify()
            raise
        try:
            if self._configure is not None:
                self._configure(conn)
                if not conn.closed and conn.info.transaction_status != TRANSACTION_STATUS_IDLE:
                    conn.commit()
        except BaseException:
            conn.close()
            with self._cond:
                self._core.open_failed()
                self._cond.notify()
            raise
        return conn

    # -- lending ----------------------------------------------------------------------------

    def _getconn(
        self, key: Any = None, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT
    ) -> Any:
        if isinstance(timeout, _PoolTimeout):
            timeout = self.timeout
        core = self._core
        started = time.monotonic()
        deadline = None if timeout is None else started + timeout
        waited = False
        while True:
            retired: list[Any] = []
            lending = None
            with self._cond:
                core.check_open()
                if key is not None:
                    conn = core.lent_under(key)
                    if conn is not None:
                        return conn
                lending = core.take_idle(retired)
                if lending is not None:
                    core.lend(lending, key)
                elif core.has_room():
                    core.reserve()
                elif not retired:
                    remaining = None if deadline is None else deadline - time.monotonic()
                    if remaining is not None and remaining <= 0:
                        if timeout == 0:
                            raise PoolError("connection pool exhausted")
                        raise core.timeout_error(timeout)
                    waited = True
                    core.waiting += 1
                    try:
                        self._cond.wait(remaining)
                    finally:
                        core.waiting -= 1
                    continue
            if retired:
                self._close_retired(retired)
                if lending is None and not core.has_room():
                    continue
            if lending is None:
                conn = self._open()
                with self._cond:
                    if core.closed:
                        core.opened(conn)
                        core.discarded()
                        conn.close()
                        raise PoolError("connection pool is closed")
                    core.lend(core.opened(conn), key)
            elif (
                self.check
                and (lending.conn.closed or lending.has_input())
                and not self._still_alive(lending.conn)
            ):
                with self._cond:
                    core.failed_checks += 1
                    dead = core.start_return(lending.conn)
                self._close_quietly(lending.conn)
                with self._cond:
                    core.end_return(dead, False)
                    core.discarded()
                    self._cond.notify()
                self._wake_upkeep()
                continue
            else:
                conn = lending.conn
            if waited or core.observed:
                with self._cond:
                    core.obtained(time.monotonic() - started, waited)
            return conn

    def _close_retired(self, retired: list[Any]) -> None:
        self._close_handed(retired)
        self._wake_upkeep()

    def _close_handed(self, conns: list[Any]) -> None:
        """Close the connections the core handed out to be closed, then free their places."""
        if not conns:
            return
        self._close_all(conns)
        with self._cond:
            self._core.closing_done(len(conns))
            self._cond.notify(len(conns))

    @staticmethod
    def _still_alive(conn: Any) -> bool:
        """False when an idle connection is known to be dead.

        An idle session hears from its server only for a notification, a notice, or
        the server's reason for ending the session followed by the end of the stream
        (a shutdown, a terminated backend). So the socket is looked at without
        waiting, and only when something has arrived does a trivial statement tell
        the two apart. A host that vanished without closing the connection cannot be
        seen this way: the borrower's first statement fails and ``putconn`` drops it.
        """
        if conn.closed:
            return False
        try:
            if not has_input(conn.fileno()):
                return True
            cur = conn.cursor()
            cur.execute("SELECT 1")
            cur.close()
            if not conn.autocommit:
                conn.rollback()
        except (tessera2.Error, OSError, ValueError):
            return False
        return not conn.closed

    # -- giving back -------------------------------------------------------------------

    def _putconn(self, conn: Any, key: Any = None, close: bool = False) -> None:
        core = self._core
        with self._cond:
            if core.closed and id(conn) not in core.lent:
                raise PoolError("connection pool is closed")
            lending = core.start_return(conn, key)
        keep = False
        try:
            keep = not close and self._reset(lending)
        finally:
            with self._cond:
                keep = keep and core.worth_keeping(lending)
                if keep:
                    core.end_return(lending, True)
                    self._cond.notify()
            if not keep:
                # Closed before its place is free: no new session while it still exists.
                self._close_quietly(conn)
                with self._cond:
                    core.end_return(lending, False)
                    core.discarded()
                    self._cond.notify()
                self._wake_upkeep()

    def _reset(self, lending: _pool_core.Lending) -> bool:
        """Bring a returned connection back to how it was made; False when it cannot be reused."""
        conn = lending.conn
        if conn.closed:
            return False
        try:
            status = conn.info.transaction_status
            if status in (_INTRANS, TRANSACTION_STATUS_INERROR):
                conn.rollback()
                status = conn.info.transaction_status
            # Anything else (a command still running, a lost connection) is not reusable.
            if conn.closed or status != TRANSACTION_STATUS_IDLE:
                return False
            if self.discard_all:
                conn.autocommit = True
                with conn.cursor() as cur:
                    cur.execute("DISCARD ALL")
                if self._configure is not None:
                    self._configure(conn)
                    if conn.info.transaction_status != TRANSACTION_STATUS_IDLE:
                        conn.commit()
            _pool_core.restore(conn, lending.settings, after_discard=self.discard_all)
            if self._reset_hook is not None:
                self._reset_hook(conn)
                if conn.info.transaction_status != TRANSACTION_STATUS_IDLE:
                    conn.rollback()
        except tessera2.Error:
            return False
        except Exception:
            logger.warning("%s: resetting a returned connection failed", self.name, exc_info=True)
            return False
        return not conn.closed and conn.info.transaction_status == TRANSACTION_STATUS_IDLE

    @staticmethod
    def _close_quietly(conn: Any) -> None:
        try:
            if not conn.closed:
                conn.close()
        except Exception:  # noqa: S110 - closing what can be closed, whatever fails
            pass

    def _close_all(self, conns: list[Any]) -> None:
        for conn in conns:
            self._close_quietly(conn)

    # -- closing --------------------------------------------------------------------------

    def _closeall(self) -> None:
        with self._cond:
            self._core.check_open()
            idle = self._core.close()
            lent = self._core.lent_connections()
            for conn in lent:
                self._core.forget_lent(conn)
                self._core.discarded()
            self._cond.notify_all()
            self._upkeep_cond.notify()
        self._close_handed(idle)
        self._close_all(lent)

    def close(self) -> None:
        """Close the idle connections and refuse new requests; borrowers waiting get
        :class:`PoolError`, lent connections are closed when they come back.  Closing
        a closed pool does nothing."""
        with self._cond:
            if self._core.closed:
                return
            idle = self._core.close()
            self._cond.notify_all()
            self._upkeep_cond.notify()
        self._close_handed(idle)

    def __enter__(self) -> AbstractConnectionPool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- the public names ------------------------------------------------------------------

    def getconn(
        self, key: Any = None, *, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT
    ) -> Any:
        """Lend a connection; with ``key``, the one lent under that key if there is one.

        When ``maxconn`` connections are lent, waits up to ``timeout`` seconds
        (default: the pool's, 0 unless set) for one to come back; with none,
        raises :class:`PoolError` ("connection pool exhausted", or
        :class:`PoolTimeout` after a wait).
        """
        return self._getconn(key, timeout)

    def putconn(self, conn: Any, key: Any = None, close: bool = False) -> None:
        """Take back a lent connection (``close=True`` closes it instead of keeping it).

        An open transaction is rolled back and the settings put back before the
        connection is reused; a closed or broken connection is dropped.
        """
        self._putconn(conn, key, close)

    def closeall(self) -> None:
        """Close every connection, lent out or idle; the pool refuses all requests after."""
        self._closeall()

    @contextlib.contextmanager
    def connection(self, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT) -> Iterator[Any]:
        """Lend a connection for the ``with`` block: committed at the end of the block,
        rolled back if the block raises, and given back either way."""
        conn = self._getconn(None, timeout)
        try:
            yield conn
            if not conn.closed:
                conn.commit()
        finally:
            # Unless closeall() took it meanwhile (and closed it).
            if self._core.is_lent(conn):
                self._putconn(conn)

    # -- upkeep: refill, lifetimes, leak reports ---------------------------------------------

    def _start_upkeep(self) -> None:
        core = self._core
        if core.closed or (core.minconn == 0 and core.upkeep_period() is None):
            return
        with self._cond:
            if self._upkeep is not None and self._upkeep.is_alive():
                return
            thread = threading.Thread(
                target=_upkeep_loop, args=(weakref.ref(self),), name=f"{core.name}-upkeep"
            )
            thread.daemon = True
            self._upkeep = thread
        thread.start()

    def _wake_upkeep(self) -> None:
        with self._cond:
            self._upkeep_due = True
            self._upkeep_cond.notify()

    def _upkeep_step(self) -> bool:
        """One round of upkeep; False when the pool is closed (the thread then ends)."""
        core = self._core
        with self._cond:
            if core.closed:
                return False
            if not self._upkeep_due:
                self._upkeep_cond.wait(core.upkeep_period() or 1.0)
            self._upkeep_due = False
            if core.closed:
                return False
            gone = core.retire_idle()
            leaked = core.leaked()
        core.report_leaks(leaked)
        self._close_handed(gone)
        with self._cond:
            missing = core.missing()
            for _ in range(missing):
                core.reserve()
        for _ in range(missing):
            try:
                conn = self._open()
            except Exception:
                logger.warning("%s: opening a connection failed", core.name, exc_info=True)
                with self._cond:
                    for _ in range(missing - 1):
                        core.opening -= 1
                    # Try again later rather than in a tight loop.
                    self._upkeep_cond.wait(0.5)
                return True
            missing -= 1
            with self._cond:
                lending = core.opened(conn)
                if core.closed:
                    core.discarded()
                    conn.close()
                    continue
                core.idle.append(lending)
                self._cond.notify()
        return True

    def _make_lock(self) -> None:
        lock = threading.Lock()
        # Borrowers wait on one condition, the upkeep thread on the other: a return
        # wakes a borrower, never the upkeep in its place.
        self._cond = threading.Condition(lock)
        self._upkeep_cond = threading.Condition(lock)

    def _after_fork(self) -> None:
        # The lock may have been held by a thread that does not exist here.
        self._make_lock()
        self._upkeep = None
        self._start_upkeep()


def _upkeep_loop(ref: weakref.ref[AbstractConnectionPool]) -> None:
    while True:
        pool = ref()
        if pool is None or not pool._upkeep_step():
            return
        del pool


class SimpleConnectionPool(AbstractConnectionPool):
    """A connection pool for use from a single thread."""


class ThreadedConnectionPool(AbstractConnectionPool):
    """A connection pool that many threads may share.

    Each connection is lent to one borrower at a time.  Connections are opened
    with the pool's lock released, so other threads borrow and return meanwhile.
    """
