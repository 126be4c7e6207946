"""A pool of asynchronous connections shared by the tasks of one event loop.

::

    pool = AsyncConnectionPool(2, 10, "dbname=test")
    async with pool.connection() as conn:
        cur = conn.cursor()
        await cur.execute("SELECT 1")
    await pool.close()

A task asking for a connection while all ``maxconn`` are lent waits (in
order of asking) until one is returned, at most ``timeout`` seconds.  The
options and statistics are those of the blocking pools
(:mod:`tessera2.pool`); both keep their books in one shared core.
"""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import logging
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Callable, Generator
from typing import Any

from tessera2 import _pool_core, _tessera
from tessera2._pool_core import PoolCore, PoolError, PoolState, PoolStats, PoolTimeout
from tessera2.aio import _session
from tessera2.aio.connection import AsyncConnection, connect
from tessera2.extensions import TRANSACTION_STATUS_IDLE

__all__ = ["AsyncConnectionPool", "PoolError", "PoolTimeout", "PoolStats"]

logger = logging.getLogger("tessera2.pool")


_PoolTimeout = _pool_core.DefaultTimeout
_POOL_TIMEOUT = _pool_core.DEFAULT_TIMEOUT

Callback = Callable[[AsyncConnection], "Awaitable[object] | object"]


class AsyncConnectionPool(PoolState):
    """Up to ``maxconn`` connections opened with ``dsn`` and ``kwargs``, lent to one task at a time.

    ``minconn`` connections are opened by :meth:`open` (or the first
    request) and kept idle, and opened again in the background when some
    are dropped; a connection returned while ``minconn`` are idle and
    nobody waits is closed.  A connection returned inside a transaction is
    rolled back and its settings put back; one that is closed, broken or
    fails its reset is dropped, and its place can be filled by a new one.
    ``timeout`` is the default wait for :meth:`getconn` and
    :meth:`connection`, in seconds (``None``: for ever).

    The other keyword-only options are those of
    :class:`tessera2.pool.AbstractConnectionPool`: ``name``,
    ``max_lifetime``, ``max_idle``, ``check``, ``configure(conn)`` and
    ``reset(conn)`` (plain functions or coroutine functions),
    ``discard_all`` and ``leak_timeout``.

    The pool's accounting survives cancellation at every await: a connection
    is always lent, idle, on its way back or closed, and its place is freed
    only once it is closed.
    """

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        dsn: str | None = None,
        *,
        timeout: float | None = 30.0,
        name: str | None = None,
        max_lifetime: float | None = None,
        max_idle: float | None = None,
        check: bool = True,
        configure: Callback | None = None,
        reset: Callback | None = None,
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
        self.timeout = timeout
        self.check = check
        self._configure = configure
        self._reset_hook = reset
        self.discard_all = discard_all
        self._dsn = dsn
        self._kwargs = kwargs
        # Tasks waiting for a connection, first come first served.  A waiter is woken
        # with True to look again (a connection became idle or a place free); until it
        # has, newcomers queue behind it.
        self._waiters: deque[asyncio.Future[bool]] = deque()
        self._woken = 0
        # Returns still resetting their connection, and the upkeep task.
        self._returns: set[asyncio.Task[None]] = set()
        self._upkeep: asyncio.Task[None] | None = None
        self._upkeep_wake: asyncio.Event | None = None
        self._opened = False
        self._core.on_fork = self._after_fork

    # -- the pool's state ------------------------------------------------------------

    def stats(self) -> PoolStats:
        """The pool's sizes and counters now (see :class:`~tessera2.pool.PoolStats`)."""
        return self._core.stats()

    def __repr__(self) -> str:
        return self._core.describe(self)

    def resize(self, minconn: int, maxconn: int) -> None:
        """Change the sizes: idle connections beyond the new ``maxconn`` are closed at
        once, lent ones when they come back; a larger ``minconn`` is filled in the
        background, a larger ``maxconn`` serves waiting tasks."""
        self._core.resize(minconn, maxconn)
        for conn in self._core.retire_idle():
            self._discard(conn)
        for _ in range(self._core.maxconn):
            if not self._wake_one():
                break
        self._kick_upkeep()

    # -- opening -------------------------------------------------------------------------

    async def _connect(self) -> AsyncConnection:
        return await connect(self._dsn, **self._kwargs)

    async def _open(self) -> AsyncConnection:
        """A new connection, configured, in a place already reserved.

        Whatever interrupts it (an error, a cancellation), the place is given up.
        """
        core = self._core
        try:
            conn = await self._connect()
        except BaseException:
            core.open_failed()
            self._wake_one()
            raise
        try:
            if self._configure is not None:
                await _call(self._configure, conn)
                if not conn.closed and conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                    await conn.commit()
        except BaseException:
            await conn.close()
            core.open_failed()
            self._wake_one()
            raise
        return conn

    async def open(self) -> None:
        """Open the ``minconn`` connections (done by the first request otherwise)."""
        core = self._core
        core.check_open()
        if self._opened:
            return
        self._opened = True
        missing = core.missing()
        for _ in range(missing):
            core.reserve()
        results = await asyncio.gather(
            *(self._open() for _ in range(missing)), return_exceptions=True
        )
        errors = [r for r in results if isinstance(r, BaseException)]
        for conn in results:
            if isinstance(conn, AsyncConnection):
                lending = core.opened(conn)
                lending.state = _state(conn)
                if errors or core.closed:
                    core.discarded()
                    await conn.close()
                else:
                    core.idle.append(lending)
        if errors:
            self._opened = False
            raise errors[0]
        self._start_upkeep()

    # -- lending ------------------------------------------------------------------------

    async def getconn(
        self, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT, *, key: Any = None
    ) -> AsyncConnection:
        """Lend a connection, waiting at most ``timeout`` seconds when all are lent.

        With ``key``, the connection lent under that key if there is one.
        Raises :class:`~tessera2.pool.PoolError` when the pool is closed, and
        :class:`~tessera2.pool.PoolTimeout` (naming the pool's state) when the
        wait ends without a connection.
        """
        if isinstance(timeout, _PoolTimeout):
            timeout = self.timeout
        core = self._core
        core.check_open()
        if key is not None:
            conn = core.lent_under(key)
            if conn is not None:
                return conn  # type: ignore[no-any-return]
        if not self._opened:
            await self.open()
        loop = asyncio.get_running_loop()
        started = loop.time()
        deadline = None if timeout is None else started + timeout
        my_turn = False
        waited = False
        while True:
            core.check_open()
            # Earlier waiters come first: take nothing while any waits, unless woken.
            if my_turn or (not self._waiters and not self._woken):
                retired: list[Any] = []
                lending = core.take_idle(retired)
                for conn in retired:
                    self._discard(conn)
                if lending is not None:
                    conn = core.lend(lending, key)
                    if self.check and (conn.closed or lending.has_input()):
                        if not await self._still_alive(conn):
                            continue
                    if waited or core.observed:
                        core.obtained(loop.time() - started, waited)
                    return conn  # type: ignore[no-any-return]
                if core.has_room():
                    core.reserve()
                    conn = await self._open()
                    if core.closed:
                        core.opening -= 1
                        await conn.close()
                        raise PoolError("connection pool is closed")
                    lending = core.opened(conn)
                    lending.state = _state(conn)
                    core.lend(lending, key)
                    if waited or core.observed:
                        core.obtained(loop.time() - started, waited)
                    return conn
                if my_turn:
                    # Woken for nothing left to take: the next return wakes another.
                    my_turn = False
            waited = True
            my_turn = await self._wait(deadline, timeout)

    async def _wait(self, deadline: float | None, timeout: float | None) -> bool:
        loop = asyncio.get_running_loop()
        fut: asyncio.Future[bool] = loop.create_future()
        self._waiters.append(fut)
        core = self._core
        core.waiting += 1
        remaining = None if deadline is None else max(0.0, deadline - loop.time())
        try:
            await asyncio.wait_for(asyncio.shield(fut), remaining)
        except (asyncio.TimeoutError, asyncio.CancelledError) as exc:
            with contextlib.suppress(ValueError):
                self._waiters.remove(fut)
            if fut.done() and not fut.cancelled() and fut.exception() is None:
                # Woken at the last moment: pass the turn on.
                self._woken -= 1
                self._wake_one()
            else:
                fut.cancel()
            if isinstance(exc, asyncio.TimeoutError):
                raise core.timeout_error(timeout) from None
            raise
        finally:
            core.waiting -= 1
        self._woken -= 1
        return fut.result()

    def _wake_one(self) -> bool:
        """Wake the first waiter to look again; False if none waits."""
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                self._woken += 1
                fut.set_result(True)
                return True
        return False

    async def _still_alive(self, conn: AsyncConnection) -> bool:
        """The check on borrow (see the blocking pool), once the socket showed input: a
        lent connection found dead is dropped, its place freed.  Runs with the
        connection counted as lent."""
        alive = False
        try:
            if not conn.closed:
                cur = conn.cursor()
                await cur.execute("SELECT 1")
                if not conn.autocommit:
                    await conn.rollback()
                alive = not conn.closed
        except (_tessera.Error, OSError, ValueError):
            alive = False
        finally:
            if not alive:
                # Also when cancelled during the check: the connection is not lent on.
                self._core.failed_checks += 1
                lending = self._core.start_return(conn)
                if not conn.closed:
                    conn._close_now()
                self._core.end_return(lending, False)
                self._core.discarded()
                self._wake_one()
                self._kick_upkeep()
        return alive

    # -- giving back -----------------------------------------------------------------------

    def putconn(
        self, conn: AsyncConnection, close: bool = False, *, key: Any = None
    ) -> Awaitable[None]:
        """Return a lent connection; with ``close=True`` (or when it is unusable) it is closed.

        The pool takes the connection back at the call, before anything is
        awaited; the reset (rollback, settings) runs in a task of the pool's,
        which the awaitable returned follows.  Cancelling the awaiting task
        stops the waiting, never the return.
        """
        core = self._core
        lending = core.start_return(conn, key)
        if not close and self._clean(lending):
            self._end_return(lending, True)
            return _DONE
        loop = asyncio.get_running_loop()
        task = loop.create_task(self._give_back(lending, close))
        self._returns.add(task)
        task.add_done_callback(self._returns.discard)
        return asyncio.shield(task)

    def _clean(self, lending: _pool_core.Lending) -> bool:
        """Whether a returned connection needs no reset at all (the common case)."""
        conn = lending.conn
        return (
            not conn.closed
            and not self.discard_all
            and self._reset_hook is None
            and not conn._lock.locked()
            and conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
            and _state(conn) == lending.state
        )

    async def _give_back(self, lending: _pool_core.Lending, close: bool) -> None:
        keep = False
        conn = lending.conn
        try:
            keep = not close and await self._reset(lending)
            keep = keep and self._core.worth_keeping(lending)
            if not keep and not conn.closed:
                await conn.close()
        finally:
            if not keep and not conn.closed:
                conn._close_now()  # cancelled while closing: close without waiting
            self._end_return(lending, keep)

    def _end_return(self, lending: _pool_core.Lending, keep: bool) -> None:
        core = self._core
        keep = keep and core.worth_keeping(lending)
        core.end_return(lending, keep)
        if not keep:
            conn = lending.conn
            if not conn.closed:
                conn._close_now()
            core.discarded()
            self._kick_upkeep()
        if not core.closed:
            self._wake_one()

    async def _reset(self, lending: _pool_core.Lending) -> bool:
        conn = lending.conn
        if conn.closed or conn._lock.locked():
            return False  # a statement of another task still runs on it
        try:
            if conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                await conn.rollback()
            if conn.closed or conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                return False
            if self.discard_all:
                conn.autocommit = True
                await conn.cursor().execute("DISCARD ALL")
                # The session defaults the connection had set are gone with it.
                conn._server_defaults = _session.DEFAULTS
                if self._configure is not None:
                    await _call(self._configure, conn)
                    if conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                        await conn.commit()
            _pool_core.restore(conn, lending.settings)
            if self._reset_hook is not None:
                await _call(self._reset_hook, conn)
                if conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                    await conn.rollback()
        except _tessera.Error:
            return False
        except Exception:
            logger.warning("%s: resetting a returned connection failed", self.name, exc_info=True)
            return False
        return not conn.closed and conn.get_transaction_status() == TRANSACTION_STATUS_IDLE

    def _discard(self, conn: AsyncConnection) -> None:
        """Close a connection the core handed out to be closed (retired, or idle at
        close), then free its place."""
        if not conn.closed:
            conn._close_now()
        self._core.closing_done()

    @contextlib.asynccontextmanager
    async def connection(
        self, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT
    ) -> AsyncIterator[AsyncConnection]:
        """Lend a connection for the ``async with`` block: committed at the end of the
        block, rolled back if the block raises, and given back either way."""
        conn = await self.getconn(timeout)
        try:
            yield conn
            if not conn.closed and conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                await conn.commit()
        finally:
            # Unless closeall() took it meanwhile (and closed it).
            if self._core.is_lent(conn):
                await self.putconn(conn)

    # -- closing --------------------------------------------------------------------------

    async def close(self) -> None:
        """Close the idle connections and refuse new requests; lent connections are
        closed when they come back.  Waiting tasks get :class:`PoolError`."""
        core = self._core
        if core.closed:
            return
        for conn in core.close():
            self._discard(conn)
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                fut.set_exception(PoolError("connection pool is closed"))
        if self._upkeep is not None:
            self._upkeep.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await self._upkeep
            self._upkeep = None
        # The returns under way end by closing their connections.
        if self._returns:
            await asyncio.gather(*list(self._returns), return_exceptions=True)

    async def closeall(self) -> None:
        """:meth:`close`, and close the lent connections too, cancelling their
        statements on the server; refuses when the pool is closed already."""
        core = self._core
        core.check_open()
        lent = core.lent_connections()
        await self.close()
        for conn in lent:
            core.forget_lent(conn)
            core.discarded()
            await conn.close()

    async def __aenter__(self) -> AsyncConnectionPool:
        await self.open()
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # -- upkeep: refill, lifetimes, leak reports --------------------------------------------

    def _start_upkeep(self) -> None:
        core = self._core
        if core.closed or (self._upkeep is not None and not self._upkeep.done()):
            return
        if core.minconn == 0 and core.upkeep_period() is None:
            return
        self._upkeep_wake = asyncio.Event()
        self._upkeep = asyncio.get_running_loop().create_task(self._upkeep_loop())

    def _kick_upkeep(self) -> None:
        if self._upkeep_wake is not None:
            self._upkeep_wake.set()
        elif self._opened and not self._core.closed:
            with contextlib.suppress(RuntimeError):  # no running loop
                self._start_upkeep()

    async def _upkeep_loop(self) -> None:
        core = self._core
        wake = self._upkeep_wake
        assert wake is not None
        while not core.closed:
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(wake.wait(), core.upkeep_period())
            wake.clear()
            if core.closed:
                return
            for conn in core.retire_idle():
                self._discard(conn)
            core.report_leaks(core.leaked())
            missing = core.missing()
            for _ in range(missing):
                core.reserve()
            results = await asyncio.gather(
                *(self._open() for _ in range(missing)), return_exceptions=True
            )
            for result in results:
                if isinstance(result, AsyncConnection):
                    lending = core.opened(result)
                    lending.state = _state(result)
                    if core.closed:
                        core.discarded()
                        await result.close()
                    else:
                        core.idle.append(lending)
                        self._wake_one()
                elif isinstance(result, Exception):
                    logger.warning("%s: opening a connection failed: %s", core.name, result)
            if any(isinstance(r, Exception) for r in results):
                await asyncio.sleep(0.5)  # try again later rather than in a tight loop

    def _after_fork(self) -> None:
        # The child's loop (if any) is not the parent's: nothing of the parent's runs.
        self._waiters = deque()
        self._woken = 0
        self._returns = set()
        self._upkeep = None
        self._upkeep_wake = None
        self._opened = False


def _state(conn: AsyncConnection) -> Any:
    """The settings a reset puts back, as one value cheap to compare."""
    return (conn._autocommit, conn._chars, conn._raw.binary)


class _Done:
    """What putconn() returns when the return is already complete: awaits to None at once."""

    __slots__ = ()

    def __await__(self) -> Generator[Any, None, None]:
        return
        yield


_DONE = _Done()


async def _call(callback: Callback, conn: AsyncConnection) -> None:
    result = callback(conn)
    if inspect.isawaitable(result):
        await result
