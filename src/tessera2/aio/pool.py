"""A pool of asynchronous connections shared by the tasks of one event loop.

::

    pool = AsyncConnectionPool(2, 10, "dbname=test")
    async with pool.connection() as conn:
        cur = conn.cursor()
        await cur.execute("SELECT 1")
    await pool.close()

A task asking for a connection while all ``maxconn`` are lent waits (in
order of asking) until one is returned, at most ``timeout`` seconds.
"""

from __future__ import annotations

import asyncio
import contextlib
from collections import deque
from collections.abc import AsyncIterator
from typing import Any

from tessera2 import _tessera
from tessera2.aio.connection import AsyncConnection, connect
from tessera2.extensions import TRANSACTION_STATUS_IDLE
from tessera2.pool import PoolError

__all__ = ["AsyncConnectionPool", "PoolError"]


class _PoolTimeout:
    """The default of ``timeout`` arguments: the pool's own ``timeout``."""


_POOL_TIMEOUT = _PoolTimeout()


class AsyncConnectionPool:
    """Up to ``maxconn`` connections opened with ``dsn`` and ``kwargs``, lent to one task at a time.

    ``minconn`` connections are opened by :meth:`open` (or the first
    request) and kept idle; a connection returned while more than
    ``minconn`` are idle and nobody waits is closed.  A connection returned
    inside a transaction is rolled back; one that is closed, broken or
    fails to roll back is dropped, and its place can be filled by a new one.
    ``timeout`` is the default wait for :meth:`getconn` and
    :meth:`connection`, in seconds (``None``: for ever).
    """

    def __init__(
        self,
        minconn: int,
        maxconn: int,
        dsn: str | None = None,
        *,
        timeout: float | None = 30.0,
        **kwargs: Any,
    ) -> None:
        if not 0 <= minconn <= maxconn or maxconn < 1:
            raise ValueError(
                f"need 0 <= minconn <= maxconn and maxconn >= 1, got {minconn}, {maxconn}"
            )
        self.minconn = minconn
        self.maxconn = maxconn
        self.timeout = timeout
        self.closed = False
        self._dsn = dsn
        self._kwargs = kwargs
        self._idle: deque[AsyncConnection] = deque()
        self._lent: set[AsyncConnection] = set()
        self._opening = 0
        # Tasks waiting for a connection, first come first served. A waiter gets a
        # connection, or None: a place became free, open one.
        self._waiters: deque[asyncio.Future[AsyncConnection | None]] = deque()
        self._opened = False

    async def _connect(self) -> AsyncConnection:
        return await connect(self._dsn, **self._kwargs)

    async def open(self) -> None:
        """Open the ``minconn`` connections (done by the first request otherwise)."""
        if self.closed:
            raise PoolError("connection pool is closed")
        if self._opened:
            return
        self._opened = True
        missing = self.minconn - len(self._idle) - len(self._lent) - self._opening
        if missing <= 0:
            return
        self._opening += missing
        try:
            results = await asyncio.gather(
                *(self._connect() for _ in range(missing)), return_exceptions=True
            )
        finally:
            self._opening -= missing
        errors = [r for r in results if isinstance(r, BaseException)]
        for conn in results:
            if isinstance(conn, AsyncConnection):
                if errors or self.closed:
                    await conn.close()
                else:
                    self._idle.append(conn)
        if errors:
            self._opened = False
            raise errors[0]

    async def getconn(
        self, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT
    ) -> AsyncConnection:
        """Lend a connection, waiting at most ``timeout`` seconds when all are lent.

        Raises :class:`~tessera2.pool.PoolError` when the pool is closed or the
        wait ends without a connection.
        """
        if isinstance(timeout, _PoolTimeout):
            timeout = self.timeout
        if self.closed:
            raise PoolError("connection pool is closed")
        if not self._opened:
            await self.open()
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            if self.closed:
                raise PoolError("connection pool is closed")
            # Earlier waiters come first: take nothing while any waits.
            if not self._waiters:
                while self._idle:
                    conn = self._idle.popleft()
                    if not conn.closed:
                        self._lent.add(conn)
                        return conn
                if len(self._lent) + self._opening < self.maxconn:
                    return await self._open_for_lending()
            handed = await self._wait(deadline, timeout)
            if handed is not None:
                self._lent.add(handed)
                return handed
            if len(self._lent) + self._opening < self.maxconn:
                return await self._open_for_lending()

    async def _open_for_lending(self) -> AsyncConnection:
        self._opening += 1
        try:
            conn = await self._connect()
        except BaseException:
            self._opening -= 1
            self._hand_over(None)  # the place it would have taken is free again
            raise
        self._opening -= 1
        if self.closed:
            await conn.close()
            raise PoolError("connection pool is closed")
        self._lent.add(conn)
        return conn

    async def _wait(self, deadline: float | None, timeout: float | None) -> AsyncConnection | None:
        loop = asyncio.get_running_loop()
        fut: asyncio.Future[AsyncConnection | None] = loop.create_future()
        self._waiters.append(fut)
        remaining = None if deadline is None else max(0.0, deadline - loop.time())
        try:
            await asyncio.wait_for(asyncio.shield(fut), remaining)
        except (asyncio.TimeoutError, asyncio.CancelledError) as exc:
            with contextlib.suppress(ValueError):
                self._waiters.remove(fut)
            if fut.done() and not fut.cancelled() and fut.exception() is None:
                # Handed a connection (or a place) at the last moment: pass it on.
                conn = fut.result()
                if not self._hand_over(conn) and conn is not None:
                    self._idle.append(conn)
            else:
                fut.cancel()
            if isinstance(exc, asyncio.TimeoutError):
                raise PoolError(f"no connection became free within {timeout} seconds") from None
            raise
        return fut.result()

    def _hand_over(self, conn: AsyncConnection | None) -> bool:
        """Give ``conn`` (or a free place, for None) to the first waiter; False if none waits."""
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                fut.set_result(conn)
                return True
        return False

    async def putconn(self, conn: AsyncConnection, close: bool = False) -> None:
        """Return a lent connection; with ``close=True`` (or when it is unusable) it is closed."""
        if conn not in self._lent:
            raise PoolError("trying to put unkeyed connection")
        self._lent.discard(conn)
        keep = not close and not self.closed and not conn.closed
        if keep and conn._lock.locked():
            keep = False  # a statement of another task still runs on it
        if keep and conn.get_transaction_status() != TRANSACTION_STATUS_IDLE:
            try:
                await conn.rollback()
            except _tessera.Error:
                keep = False
            keep = keep and conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        if keep:
            if self._hand_over(conn):
                return
            if len(self._idle) < self.minconn:
                self._idle.append(conn)
                return
        await conn.close()
        if not self.closed:
            self._hand_over(None)

    @contextlib.asynccontextmanager
    async def connection(
        self, timeout: float | None | _PoolTimeout = _POOL_TIMEOUT
    ) -> AsyncIterator[AsyncConnection]:
        """Lend a connection for the ``async with`` block; it is returned at the end
        (rolled back if its transaction is still open, so commit inside the block)."""
        conn = await self.getconn(timeout)
        try:
            yield conn
        finally:
            await self.putconn(conn)

    async def close(self) -> None:
        """Close the idle connections and refuse new requests; lent connections are
        closed when they come back.  Waiting tasks get :class:`PoolError`."""
        if self.closed:
            return
        self.closed = True
        while self._waiters:
            fut = self._waiters.popleft()
            if not fut.done():
                fut.set_exception(PoolError("connection pool is closed"))
        idle, self._idle = list(self._idle), deque()
        for conn in idle:
            await conn.close()

    async def __aenter__(self) -> AsyncConnectionPool:
        await self.open()
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()
