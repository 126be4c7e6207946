"""Pools of connections to one server, reused instead of opened for every task.

:class:`SimpleConnectionPool` is for one thread; :class:`ThreadedConnectionPool`
is the same pool behind a lock, for many.  Both open ``minconn`` connections
at once, never hold more than ``maxconn`` open, and keep at most ``minconn``
idle ones: a connection returned beyond that is closed.
"""

from __future__ import annotations

import select
import threading
from typing import Any

import tessera2
from tessera2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_INERROR
from tessera2.extensions import TRANSACTION_STATUS_INTRANS as _INTRANS

__all__ = ["PoolError", "AbstractConnectionPool", "SimpleConnectionPool", "ThreadedConnectionPool"]


class PoolError(tessera2.Error):
    """A pool refused a request: it is exhausted or closed, or the connection is not its own."""


class AbstractConnectionPool:
    """The pool's bookkeeping, without any locking; use one of the subclasses.

    ``args`` and ``kwargs`` are passed to :func:`tessera2.connect` for every
    connection the pool opens.
    """

    def __init__(self, minconn: int, maxconn: int, *args: Any, **kwargs: Any) -> None:
        if not 0 <= minconn <= maxconn or maxconn < 1:
            raise ValueError(
                f"need 0 <= minconn <= maxconn and maxconn >= 1, got {minconn}, {maxconn}"
            )
        self.minconn = minconn
        self.maxconn = maxconn
        self.closed = False
        self._args = args
        self._kwargs = kwargs
        self._idle: list[Any] = []
        self._used: dict[Any, Any] = {}  # key -> connection lent out
        self._keys: dict[int, Any] = {}  # id(connection) -> its key
        self._next_key = 0
        try:
            for _ in range(minconn):
                self._idle.append(self._connect())
        except BaseException:
            for conn in self._idle:
                conn.close()
            raise

    def _connect(self) -> Any:
        return tessera2.connect(*self._args, **self._kwargs)

    def _getconn(self, key: Any = None) -> Any:
        if self.closed:
            raise PoolError("connection pool is closed")
        if key is None:
            self._next_key += 1
            key = self._next_key
        elif key in self._used:
            return self._used[key]

        # Idle connections may have died meanwhile (server restart, the host gone).
        while self._idle:
            conn = self._idle.pop()
            if self._still_alive(conn):
                break
            if not conn.closed:
                conn.close()
        else:
            if len(self._used) >= self.maxconn:
                raise PoolError("connection pool exhausted")
            conn = self._connect()
        self._used[key] = conn
        self._keys[id(conn)] = key
        return conn

    def _putconn(self, conn: Any, key: Any = None, close: bool = False) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")
        if key is None:
            key = self._keys.get(id(conn))
        if key is None or key not in self._used or self._used[key] is not conn:
            raise PoolError("trying to put unkeyed connection")
        del self._used[key]
        del self._keys[id(conn)]
        if close or len(self._idle) >= self.minconn or not self._ready_for_reuse(conn):
            if not conn.closed:
                conn.close()
            return
        self._idle.append(conn)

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
            if not _has_input(conn.fileno()):
                return True
            cur = conn.cursor()
            cur.execute("SELECT 1")
            cur.close()
            if not conn.autocommit:
                conn.rollback()
        except (tessera2.Error, OSError, ValueError):
            return False
        return not conn.closed

    @staticmethod
    def _ready_for_reuse(conn: Any) -> bool:
        """Bring ``conn`` back to an idle state; False when it cannot be reused."""
        if conn.closed:
            return False
        status = conn.info.transaction_status
        if status in (_INTRANS, TRANSACTION_STATUS_INERROR):
            try:
                conn.rollback()
            except tessera2.Error:
                return False
            status = conn.info.transaction_status
        # Anything else (a command still running, a lost connection) is not reusable.
        return not conn.closed and status == TRANSACTION_STATUS_IDLE

    def _closeall(self) -> None:
        if self.closed:
            raise PoolError("connection pool is closed")
        for conn in [*self._idle, *self._used.values()]:
            try:
                conn.close()
            except Exception:  # noqa: S110 - closing what can be closed, whatever fails
                pass
        self._idle.clear()
        self._used.clear()
        self._keys.clear()
        self.closed = True


def _has_input(fd: int) -> bool:
    """True when ``fd`` is readable (or hung up) right now."""
    if hasattr(select, "poll"):
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return bool(poller.poll(0))
    return bool(select.select([fd], [], [], 0)[0])


class SimpleConnectionPool(AbstractConnectionPool):
    """A connection pool for use from a single thread."""

    def getconn(self, key: Any = None) -> Any:
        """Lend a connection; with ``key``, the one lent under that key if there is one.

        Raises :class:`PoolError` ("connection pool exhausted") when ``maxconn``
        connections are already lent out.
        """
        return self._getconn(key)

    def putconn(self, conn: Any, key: Any = None, close: bool = False) -> None:
        """Take back a lent connection (``close=True`` closes it instead of keeping it).

        An open transaction is rolled back before the connection is reused; a
        closed or broken connection is dropped.
        """
        self._putconn(conn, key, close)

    def closeall(self) -> None:
        """Close every connection, lent out or idle; the pool refuses all requests after."""
        self._closeall()


class ThreadedConnectionPool(AbstractConnectionPool):
    """A connection pool that many threads may share.

    Each connection is lent to one borrower at a time.  Opening a connection
    happens with the pool's lock held, so other threads wait for it.
    """

    def __init__(self, minconn: int, maxconn: int, *args: Any, **kwargs: Any) -> None:
        self._lock = threading.Lock()
        super().__init__(minconn, maxconn, *args, **kwargs)

    def getconn(self, key: Any = None) -> Any:
        """Lend a connection; with ``key``, the one lent under that key if there is one.

        Raises :class:`PoolError` ("connection pool exhausted") when ``maxconn``
        connections are already lent out.
        """
        with self._lock:
            return self._getconn(key)

    def putconn(self, conn: Any, key: Any = None, close: bool = False) -> None:
        """Take back a lent connection (``close=True`` closes it instead of keeping it).

        An open transaction is rolled back before the connection is reused; a
        closed or broken connection is dropped.
        """
        with self._lock:
            self._putconn(conn, key, close)

    def closeall(self) -> None:
        """Close every connection, lent out or idle; the pool refuses all requests after."""
        with self._lock:
            self._closeall()
