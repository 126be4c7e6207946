"""Connections that log every statement they send.

:class:`LoggingConnection` writes each statement, exactly as it went to
the server (parameters inlined), to a :class:`logging.Logger` or a file;
:meth:`LoggingConnection.filter` chooses or rewrites what is written.
:class:`MinTimeLoggingConnection` writes only the statements that took at
least ``mintime`` milliseconds, with their duration.  Only statements are
logged: the connection string, which may hold a password, never is.
"""

from __future__ import annotations

import io
import logging
import time
from collections.abc import Iterable, Iterator
from typing import Any

from tessera2 import _tessera

__all__ = [
    "LoggingConnection",
    "LoggingCursor",
    "MinTimeLoggingConnection",
    "MinTimeLoggingCursor",
]

_NOT_INITIALIZED = "LoggingConnection object has not been initialize()d"


class LoggingConnection(_tessera.connection):
    """A connection whose cursors log the statements they send.

    Call :meth:`initialize` before the first cursor.  Cursors are
    :class:`LoggingCursor` unless another factory is given; one that does
    not derive from :class:`LoggingCursor` logs nothing.
    """

    _default_cursor: type = None  # type: ignore[assignment]  # set below the cursor classes

    def initialize(self, logobj: Any) -> None:
        """Send the log to ``logobj``: a :class:`logging.Logger` (written at INFO
        level) or a file object (one line per statement; text or binary)."""
        if isinstance(logobj, (logging.Logger, logging.LoggerAdapter)):
            self._log_write = self._to_logger
        elif callable(getattr(logobj, "write", None)):
            binary = isinstance(logobj, (io.RawIOBase, io.BufferedIOBase)) or "b" in getattr(
                logobj, "mode", ""
            )
            self._log_write = self._to_binary if binary else self._to_text
        else:
            raise TypeError(f"expected a logging.Logger or a file, got {type(logobj).__name__}")
        self._logobj = logobj

    def filter(self, msg: bytes | str, curs: Any) -> bytes | str | None:
        """Return what to log for statement ``msg`` run by ``curs``, or None to skip it.

        ``msg`` is the statement as sent, in bytes; subclasses may return it
        changed, as bytes or str.
        """
        return msg

    def log(self, msg: bytes | str, curs: Any) -> None:
        """Pass ``msg`` through :meth:`filter` and write what it returns."""
        filtered = self.filter(msg, curs)
        if filtered is not None:
            self._log_write(filtered)

    def _codec(self) -> str:
        return _tessera.encodings.get(self.encoding, "utf-8")

    def _text(self, msg: bytes | str) -> str:
        return msg.decode(self._codec(), "replace") if isinstance(msg, bytes) else msg

    def _to_logger(self, msg: bytes | str) -> None:
        self._logobj.info(self._text(msg))

    def _to_text(self, msg: bytes | str) -> None:
        self._logobj.write(self._text(msg) + "\n")

    def _to_binary(self, msg: bytes | str) -> None:
        data = msg if isinstance(msg, bytes) else msg.encode(self._codec(), "replace")
        self._logobj.write(data + b"\n")

    def _check_initialized(self) -> None:
        if getattr(self, "_log_write", None) is None:
            raise self.ProgrammingError(_NOT_INITIALIZED)

    def cursor(self, *args: Any, **kwargs: Any) -> Any:
        """A new cursor: a logging one unless ``cursor_factory`` says otherwise."""
        self._check_initialized()
        if len(args) < 2 and kwargs.get("cursor_factory") is None:
            kwargs["cursor_factory"] = self.cursor_factory or self._default_cursor
        return super().cursor(*args, **kwargs)


class LoggingCursor(_tessera.cursor):
    """A cursor that hands every statement it sends to its connection's ``log()``.

    A statement is logged once it was sent, failed or not; one that could not
    be composed (a parameter that does not adapt) was never sent and is not
    logged.  ``timestamp`` is the :func:`time.monotonic` reading taken just
    before the last statement was started.
    """

    timestamp: float = 0.0

    def _logger(self) -> Any:
        conn = self.connection
        check = getattr(conn, "_check_initialized", None)
        if check is None:
            raise _tessera.ProgrammingError("a LoggingCursor needs a LoggingConnection")
        check()
        return conn

    def _log_sent(self, conn: Any, previous: Any) -> Any:
        """Log the last statement unless it is ``previous`` (already logged) or
        none was sent; return it."""
        query = self.query
        if query is not None and query is not previous:
            conn.log(query, self)
        return query

    def execute(self, query: Any, vars: Any = None) -> Any:
        """Execute like a cursor does, then log the statement sent."""
        conn = self._logger()
        self.timestamp = time.monotonic()
        try:
            return super().execute(query, vars)
        finally:
            self._log_sent(conn, None)

    def executemany(self, query: Any, vars_list: Iterable[Any]) -> Any:
        """Execute for every parameter set, logging each statement once it was sent."""
        conn = self._logger()
        logged: list[Any] = [None]

        def parameter_sets() -> Iterator[Any]:
            for item in vars_list:
                self.timestamp = time.monotonic()
                yield item
                # The next set is asked for only once this one's statement ran.
                logged[0] = self._log_sent(conn, logged[0])

        try:
            return super().executemany(query, parameter_sets())
        finally:
            self._log_sent(conn, logged[0])

    def callproc(self, procname: Any, parameters: Any = None) -> Any:
        """Call the procedure like a cursor does, then log the statement sent."""
        conn = self._logger()
        self.timestamp = time.monotonic()
        try:
            if parameters is None:
                return super().callproc(procname)
            return super().callproc(procname, parameters)
        finally:
            self._log_sent(conn, None)


LoggingConnection._default_cursor = LoggingCursor


class MinTimeLoggingConnection(LoggingConnection):
    """A logging connection that writes only statements that took ``mintime`` ms or more.

    Each logged statement is followed by ``(execution time: N ms)``.
    """

    _mintime: float = 0

    def initialize(self, logobj: Any, mintime: float = 0) -> None:
        """Log to ``logobj`` the statements that ran for at least ``mintime`` milliseconds."""
        super().initialize(logobj)
        self._mintime = mintime

    def filter(self, msg: bytes | str, curs: Any) -> bytes | str | None:
        """Keep the statement, with its duration, when it took long enough."""
        elapsed = (time.monotonic() - curs.timestamp) * 1000
        if elapsed < self._mintime:
            return None
        note = f"\n  (execution time: {elapsed:.0f} ms)"
        return msg + note.encode("ascii") if isinstance(msg, bytes) else msg + note


class MinTimeLoggingCursor(LoggingCursor):
    """The cursor of :class:`MinTimeLoggingConnection`; it times every statement."""


MinTimeLoggingConnection._default_cursor = MinTimeLoggingCursor
