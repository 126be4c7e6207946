"""The asynchronous connection: the core's non-blocking connection driven by the event loop."""

from __future__ import annotations

import asyncio
import contextlib
import threading
from collections.abc import AsyncIterator, Callable, Coroutine
from typing import Any

from tessera2 import _tessera, extensions
from tessera2._tessera import (
    InterfaceError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
)
from tessera2.aio import _session
from tessera2.aio.cursor import AsyncCursor
from tessera2.extensions import (
    POLL_OK,
    POLL_READ,
    POLL_WRITE,
    TRANSACTION_STATUS_IDLE,
    TRANSACTION_STATUS_INTRANS,
)

__all__ = ["AsyncConnection", "connect"]

# How long a statement may take to end once its cancel request has been sent; a
# server that does not answer by then (a stalled network) gets the connection closed.
CANCEL_DRAIN_TIMEOUT = 10.0
# How long close() waits for the server to take the cancel request of a statement still
# running before it closes the socket anyway.
CLOSE_CANCEL_TIMEOUT = 2.0


def _connect_timeout(dsn: str) -> float | None:
    """The connect_timeout of a connection string as libpq reads it (0 or less: none; at least 2 s)."""
    value = extensions.parse_dsn(dsn).get("connect_timeout")
    if value is None:
        return None
    try:
        seconds = int(value)
    except ValueError:
        raise ProgrammingError(
            f'invalid integer value "{value}" for connection option "connect_timeout"'
        ) from None
    if seconds <= 0:
        return None
    return float(max(seconds, 2))


async def _wait_fd(loop: asyncio.AbstractEventLoop, fd: int, write: bool) -> None:
    """Wait until ``fd`` is readable (or writable), with a reader (writer) of its own."""
    fut = loop.create_future()

    def ready() -> None:
        if not fut.done():
            fut.set_result(None)

    if write:
        loop.add_writer(fd, ready)
        try:
            await fut
        finally:
            loop.remove_writer(fd)
    else:
        loop.add_reader(fd, ready)
        try:
            await fut
        finally:
            loop.remove_reader(fd)


# libpq 17 and later cancel without blocking: no thread is needed for the request.
_CANCEL_WITHOUT_THREAD = _tessera.__libpq_version__ >= 170000


async def _drive_cancel(loop: asyncio.AbstractEventLoop, request: Any) -> None:
    """Drive a started cancel request (``connection._cancel_request()``) to its end."""
    try:
        while (state := request.poll()) != POLL_OK:
            await _wait_fd(loop, request.fileno(), state == POLL_WRITE)
    finally:
        request.close()


async def _poll_connecting(raw: Any) -> None:
    loop = asyncio.get_running_loop()
    while True:
        state = raw.poll()
        if state == POLL_OK:
            return
        if state not in (POLL_READ, POLL_WRITE):
            raise OperationalError(f"unexpected poll state {state}")
        # The socket may change while libpq tries the hosts of the string in turn.
        await _wait_fd(loop, raw.fileno(), state == POLL_WRITE)


async def connect(
    dsn: str | None = None,
    connection_factory: Callable[..., Any] | None = None,
    *,
    autocommit: bool = False,
    **kwargs: Any,
) -> AsyncConnection:
    """Open a connection to a PostgreSQL server without blocking the event loop.

    ``dsn`` and ``kwargs`` are the connection parameters, merged as by
    :func:`tessera2.connect`.  ``connect_timeout`` (seconds) bounds the whole
    attempt, as libpq does for a blocking connection: 0 or absent waits for
    ever, values under 2 count as 2.  When it expires,
    :class:`~tessera2.OperationalError` ("timeout expired") is raised.
    ``connection_factory`` (a subclass of :class:`AsyncConnection`) builds
    the object around the core's connection.  ``autocommit=True`` returns
    the connection in autocommit mode (handy for pools, whose connections
    are all opened alike).
    """
    if dsn is None and not kwargs:
        raise TypeError("missing dsn and no parameters")
    dsn_text = extensions.make_dsn(dsn, **kwargs)
    if _connect_hook is not None:  # tracing on (tessera2.otel)
        conn: AsyncConnection = await _connect_hook(
            _connect, dsn_text, connection_factory, autocommit=autocommit
        )
        return conn
    return await _connect(dsn_text, connection_factory, autocommit=autocommit)


# Set by tessera2.otel while tracing is on: connects through it (None: off).
_connect_hook: Callable[..., Any] | None = None


async def _connect(
    dsn_text: str, connection_factory: Callable[..., Any] | None, *, autocommit: bool
) -> AsyncConnection:
    timeout = _connect_timeout(dsn_text)
    raw = _tessera._connect(dsn_text, async_=1)
    try:
        if timeout is None:
            await _poll_connecting(raw)
        else:
            try:
                await asyncio.wait_for(_poll_connecting(raw), timeout)
            except asyncio.TimeoutError:
                raise OperationalError("timeout expired") from None
    except BaseException:
        raw.close()
        raise
    factory = connection_factory or AsyncConnection
    conn: AsyncConnection = factory(raw)
    conn.autocommit = autocommit
    return conn


def _ensure_xid(xid: Any) -> Any:
    """``xid`` itself when it is an Xid, else the Xid of the transaction id string."""
    return xid if isinstance(xid, _tessera.Xid) else _tessera.Xid.from_string(xid)


class _StatementLock(asyncio.Lock):
    """The FIFO lock serialising a connection's statements; its release wakes listeners."""

    def __init__(self, on_release: Callable[[], None]) -> None:
        super().__init__()
        self._on_release = on_release

    def release(self) -> None:
        super().release()
        self._on_release()


class AsyncConnection:
    """A connection to a PostgreSQL server used from asyncio coroutines.

    Made by :func:`connect`.  Statements of all the cursors of one connection
    run one at a time, in the order they were started: a task that starts one
    while another runs waits for its turn.  Outside autocommit mode (the
    default) the first statement opens a transaction with the session
    characteristics, which :meth:`commit` or :meth:`rollback` ends.
    """

    def __init__(self, raw: Any) -> None:
        self._raw = raw
        self._loop = asyncio.get_running_loop()
        self._lock = _StatementLock(self._wake_activity)
        self._fd = raw.fileno()
        # Futures waiting for the socket; one reader/writer serves them all.
        self._read_waiters: set[asyncio.Future[None]] = set()
        # The reader stays registered while a statement reads its answer (`_pinned`), so
        # a large result costs no pair of registrations per chunk that arrives.
        self._reader_on = False
        self._pinned = False
        self._idle_wakeups = 0
        self._write_waiters: set[asyncio.Future[None]] = set()
        # Futures of notifies() listeners woken when a statement ends.
        self._activity_waiters: set[asyncio.Future[None]] = set()
        self._autocommit = False
        self._chars: _session.Characteristics = _session.DEFAULTS
        self._server_defaults: _session.Characteristics = _session.DEFAULTS
        self._in_with_block = False
        # Moves on every commit or rollback: named cursors declared before it are gone.
        self._transaction_mark = 0
        # Set while close() has the server cancel a statement before the socket closes.
        self._closing = False
        # The two-phase transaction in progress (tpc_begin) and whether it is prepared.
        self._tpc_xid: Any = None
        self._tpc_prepared = False
        # (key, transaction mark) of the page the unnamed statement holds, prepared by
        # AsyncCursor._execute_bound() and kept by the server until another statement
        # is sent; None when it holds anything else.
        self._unnamed: tuple[bytes, int] | None = None
        # The exchange a worker thread runs with the core's lock held, while it runs.
        self._thread_work: asyncio.Future[Any] | None = None

    # -- the core's connection ------------------------------------------------

    @property
    def raw(self) -> Any:
        """The core's asynchronous connection underneath (use with care: no locking)."""
        return self._raw

    @property
    def closed(self) -> int:
        """0 when open, 1 when closed, 2 when the connection broke."""
        return int(self._raw.closed)

    @property
    def binary(self) -> bool:
        """The ``binary`` of the cursors made from now on (binary rows; default ``False``)."""
        return bool(self._raw.binary)

    @binary.setter
    def binary(self, value: Any) -> None:
        self._raw.binary = value

    @property
    def info(self) -> Any:
        """The :class:`~tessera2.extensions.ConnectionInfo` of the connection."""
        return self._raw.info

    @property
    def notices(self) -> Any:
        """The server's notices and warnings, as on a blocking connection (the last 50 kept)."""
        return self._raw.notices

    @notices.setter
    def notices(self, value: Any) -> None:
        self._raw.notices = value

    @property
    def dsn(self) -> str:
        """The connection string, with any password replaced by ``xxx``."""
        return str(self._raw.dsn)

    @property
    def encoding(self) -> str:
        """The client encoding, as PostgreSQL names it."""
        return str(self._raw.encoding)

    @property
    def server_version(self) -> int:
        """The server's version as a number (``170002`` for 17.2)."""
        return int(self._raw.server_version)

    def fileno(self) -> int:
        """The connection's socket."""
        return int(self._raw.fileno())

    def get_backend_pid(self) -> int:
        """The process id of the server process serving this connection."""
        return int(self._raw.get_backend_pid())

    def get_transaction_status(self) -> int:
        """The libpq transaction status (``TRANSACTION_STATUS_*`` of extensions)."""
        return int(self._raw.get_transaction_status())

    def get_parameter_status(self, parameter: str) -> str | None:
        """A parameter the server reports (``server_version``, ``TimeZone``, ...)."""
        value = self._raw.get_parameter_status(parameter)
        return None if value is None else str(value)

    # -- session characteristics ------------------------------------------------

    def _check_session_change(self) -> None:
        self._check_open()
        if (
            self._lock.locked()
            or self._tpc_xid is not None
            or self._raw.get_transaction_status() != TRANSACTION_STATUS_IDLE
        ):
            raise ProgrammingError("set_session cannot be used inside a transaction")

    @property
    def autocommit(self) -> bool:
        """Whether every statement commits on its own (no implicit BEGIN)."""
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value: Any) -> None:
        self._check_session_change()
        self._autocommit = bool(value)

    @property
    def isolation_level(self) -> int | None:
        """The isolation level of the next transactions (``None``: the server's default)."""
        return self._chars[0]

    @isolation_level.setter
    def isolation_level(self, value: Any) -> None:
        level = _session.parse_isolation_level(value)
        self._check_session_change()
        self._chars = (level, self._chars[1], self._chars[2])

    @property
    def readonly(self) -> bool | None:
        """Whether the next transactions are READ ONLY (``None``: the server's default)."""
        return self._chars[1]

    @readonly.setter
    def readonly(self, value: Any) -> None:
        readonly = _session.parse_onoff(value)
        self._check_session_change()
        self._chars = (self._chars[0], readonly, self._chars[2])

    @property
    def deferrable(self) -> bool | None:
        """Whether the next transactions are DEFERRABLE (``None``: the server's default)."""
        return self._chars[2]

    @deferrable.setter
    def deferrable(self, value: Any) -> None:
        deferrable = _session.parse_onoff(value)
        self._check_session_change()
        self._chars = (self._chars[0], self._chars[1], deferrable)

    async def set_session(
        self,
        isolation_level: Any = None,
        readonly: Any = None,
        deferrable: Any = None,
        autocommit: Any = None,
    ) -> None:
        """Set the characteristics of the next transactions; ``None`` leaves one unchanged.

        ``"default"`` returns a characteristic to the server's default.  In
        autocommit mode the characteristics become session defaults at once
        (``SET default_transaction_...``); otherwise the next BEGIN carries them.
        """
        level = (
            self._chars[0]
            if isolation_level is None
            else _session.parse_isolation_level(isolation_level)
        )
        ro = self._chars[1] if readonly is None else _session.parse_onoff(readonly)
        de = self._chars[2] if deferrable is None else _session.parse_onoff(deferrable)
        async with self._lock:
            self._check_session_change_locked()
            self._chars = (level, ro, de)
            if autocommit is not None:
                self._autocommit = bool(autocommit)
            await self._sync_defaults()

    def _check_session_change_locked(self) -> None:
        self._check_open()
        if (
            self._tpc_xid is not None
            or self._raw.get_transaction_status() != TRANSACTION_STATUS_IDLE
        ):
            raise ProgrammingError("set_session cannot be used inside a transaction")

    # -- waiting on the socket -----------------------------------------------------

    def _on_readable(self) -> None:
        waiters, self._read_waiters = self._read_waiters, set()
        for fut in waiters:
            if not fut.done():
                fut.set_result(None)
        if waiters:
            self._idle_wakeups = 0
        else:
            # Readable with nobody waiting: once is the pinned statement's task about to
            # poll; a second time in a row it waits for something else, and the reader
            # goes rather than firing on every turn of the loop.
            self._idle_wakeups += 1
        if not self._pinned or self._idle_wakeups > 1:
            self._remove_reader()

    def _remove_reader(self) -> None:
        if self._reader_on:
            self._loop.remove_reader(self._fd)
            self._reader_on = False

    def _on_writable(self) -> None:
        self._loop.remove_writer(self._fd)
        waiters, self._write_waiters = self._write_waiters, set()
        for fut in waiters:
            if not fut.done():
                fut.set_result(None)

    def _add_read_waiter(self, fut: asyncio.Future[None]) -> None:
        if not self._reader_on:
            self._loop.add_reader(self._fd, self._on_readable)
            self._reader_on = True
        self._read_waiters.add(fut)

    def _drop_read_waiter(self, fut: asyncio.Future[None]) -> None:
        self._read_waiters.discard(fut)
        if not self._read_waiters and not self._pinned:
            self._remove_reader()

    async def _wait_io(self, write: bool) -> None:
        fut = self._loop.create_future()
        if write:
            if not self._write_waiters:
                self._loop.add_writer(self._fd, self._on_writable)
            self._write_waiters.add(fut)
            try:
                await fut
            finally:
                if fut in self._write_waiters:
                    self._write_waiters.discard(fut)
                    if not self._write_waiters:
                        self._loop.remove_writer(self._fd)
        else:
            self._add_read_waiter(fut)
            try:
                await fut
            finally:
                self._drop_read_waiter(fut)

    def _wake_activity(self) -> None:
        if not self._activity_waiters:
            return
        waiters, self._activity_waiters = self._activity_waiters, set()
        for fut in waiters:
            if not fut.done():
                fut.set_result(None)

    async def _wait_result(self) -> None:
        """Drive the running statement with poll() until its result reached its cursor.

        The statement's errors, raised by poll(), propagate; a connection that
        broke meanwhile reports ``closed`` 2.
        """
        raw = self._raw
        try:
            while True:
                state = raw.poll()
                if state == POLL_OK:
                    return
                if state == POLL_READ:
                    self._pinned = True
                    await self._wait_io(False)
                elif state == POLL_WRITE:
                    await self._wait_io(True)
                else:
                    raise OperationalError(f"unexpected poll state {state}")
        except _tessera.Error:
            if self._closing:
                # The statement ended by close()'s cancel: its task sees the close.
                raise InterfaceError("connection already closed") from None
            raise
        finally:
            if self._pinned:
                self._pinned = False
                self._idle_wakeups = 0
                # Inside a transaction the next statement usually follows at once: the
                # reader stays for it (a wake-up with nobody waiting still removes it).
                if not self._read_waiters and (
                    raw.get_transaction_status() != TRANSACTION_STATUS_INTRANS
                ):
                    self._remove_reader()
            if raw.closed and self._reader_on:
                # libpq dropped the socket: its number may soon be another socket's.
                self._on_readable()
                self._remove_reader()
            if raw.notifies:
                self._wake_activity()

    # -- running statements ------------------------------------------------------

    def _check_open(self) -> None:
        if self._raw.closed or self._closing:
            raise InterfaceError("connection already closed")

    async def _run(self, send: Callable[[], Any]) -> Any:
        """Send a statement with ``send()`` (the lock held) and await its result.

        A cancellation of the awaiting task (``Task.cancel()``, a timeout)
        sends a cancel request to the server, waits for the statement to end,
        rolls back outside autocommit mode and then re-raises the
        :class:`asyncio.CancelledError`.
        """
        self._unnamed = None
        result = send()
        try:
            await self._wait_result()
        except asyncio.CancelledError:
            await self._recover_after_cancel()
            raise
        return result

    async def _run_in_thread(self, work: Callable[[], Any]) -> Any:
        """Run ``work()``, a blocking exchange of the core that waits on the socket itself
        (the lock held), on a worker thread of the loop, and await its result.

        The loop goes on meanwhile; the work holds the core's connection lock, which
        ``close()`` waits for. A cancellation of the awaiting task sends a cancel
        request to the server (unless the work has ended), waits for the work to end,
        rolls back outside autocommit mode and re-raises the
        :class:`asyncio.CancelledError`.
        """
        self._unnamed = None
        fut = self._loop.run_in_executor(None, work)
        self._thread_work = fut

        def ended(f: asyncio.Future[Any]) -> None:
            if self._thread_work is f:
                self._thread_work = None
            # Whoever gave up on the work (a cancellation, a timeout) left its outcome unread.
            if not f.cancelled():
                f.exception()

        fut.add_done_callback(ended)
        try:
            result = await asyncio.shield(fut)
        except asyncio.CancelledError:

            async def end_work() -> bool:
                if not fut.done():
                    await self._send_cancel()
                with contextlib.suppress(Exception):
                    await asyncio.shield(fut)
                return True

            await self._recover_after_cancel(end_work)
            raise
        finally:
            if self._raw.notifies:
                self._wake_activity()
        return result

    async def _recover_after_cancel(
        self, prelude: Callable[[], Coroutine[Any, Any, bool]] | None = None
    ) -> None:
        """Bring the connection back to a usable state after the awaiting task was cancelled.

        ``prelude`` first ends what only its caller knows about (a COPY's data phase),
        within ``CANCEL_DRAIN_TIMEOUT``; it returns whether it sent the cancel request
        itself, which is then not sent again (a second request arriving late could
        cancel the ROLLBACK that follows).
        """

        async def recover() -> None:
            cancelled = False
            if prelude is not None:
                try:
                    cancelled = await asyncio.wait_for(prelude(), CANCEL_DRAIN_TIMEOUT)
                except (asyncio.TimeoutError, _tessera.Error):
                    self._close_now()
                    return
            await self._cancel_and_drain(cancelled)

        task = self._loop.create_task(recover())
        # Further cancellations of the awaiting task must not stop the clean-up halfway:
        # the connection would be left with a statement running under the lock's next owner.
        while not task.done():
            with contextlib.suppress(asyncio.CancelledError):
                await asyncio.shield(task)
        with contextlib.suppress(Exception):
            task.result()

    async def _cancel_and_drain(self, cancelled: bool = False) -> None:
        raw = self._raw
        if raw.closed:
            return
        try:
            if raw.isexecuting():
                if not cancelled:
                    with contextlib.suppress(_tessera.Error):
                        await asyncio.wait_for(self._send_cancel(), CANCEL_DRAIN_TIMEOUT)
                with contextlib.suppress(_tessera.Error):
                    await asyncio.wait_for(self._wait_result(), CANCEL_DRAIN_TIMEOUT)
            if raw.closed:
                return
            if self._needs_rollback():
                await self._command("ROLLBACK")
                self._transaction_mark += 1
        except (asyncio.TimeoutError, _tessera.Error):
            # The statement would not end, or the ROLLBACK failed: the connection
            # cannot be brought back to a known state.
            self._close_now()

    def _send_cancel(self) -> asyncio.Future[None]:
        """Send libpq's cancel request without making the loop wait for it.

        The request is a connection of its own to the server. With libpq 17 or later
        the loop drives it like any socket. Older libpq only has a blocking call, which
        runs on a daemon thread of its own: a server that never answers leaves that
        thread waiting, never the loop, nor the interpreter's exit. While a worker
        thread runs an exchange holding the core's lock (``_run_in_thread``), the thread
        is taken with any libpq: building libpq 17's request would wait for that lock,
        and the blocking call needs none.
        """
        loop = self._loop
        if _CANCEL_WITHOUT_THREAD and self._thread_work is None:
            return loop.create_task(_drive_cancel(loop, self._raw._cancel_request()))
        fut: asyncio.Future[None] = loop.create_future()
        raw = self._raw

        def settle(error: BaseException | None) -> None:
            if fut.done():
                return
            if error is None:
                fut.set_result(None)
            else:
                fut.set_exception(error)

        def request() -> None:
            error: BaseException | None = None
            try:
                raw.cancel()
            except Exception as exc:
                error = exc
            with contextlib.suppress(RuntimeError):  # the loop closed meanwhile
                loop.call_soon_threadsafe(settle, error)

        threading.Thread(target=request, name="tessera2-cancel", daemon=True).start()
        return fut

    async def _send_cancel_bounded(self) -> None:
        """Send the cancel request, waiting at most ``CANCEL_DRAIN_TIMEOUT`` for it to be
        taken; a failure to send it is left to what follows (the statement's end)."""
        with contextlib.suppress(_tessera.Error, asyncio.TimeoutError):
            await asyncio.wait_for(self._send_cancel(), CANCEL_DRAIN_TIMEOUT)

    def _needs_rollback(self) -> bool:
        return (not self._autocommit or self._in_with_block) and (
            self._raw.get_transaction_status() != TRANSACTION_STATUS_IDLE
        )

    async def _command(self, sql: str) -> None:
        """Run one of the connection's own commands (the lock held), without cancellation handling."""
        self._unnamed = None
        cur = self._own_cursor()
        try:
            cur.execute(sql)
            await self._wait_result()
        finally:
            cur.close()

    async def _run_command(self, sql: str) -> None:
        """Run one of the connection's own commands (the lock held), cancellable."""
        cur = self._own_cursor()  # referenced here until poll() has handed it the result
        try:
            await self._run(lambda: cur.execute(sql))
        finally:
            cur.close()

    def _own_cursor(self) -> Any:
        # Always in text: the commands may be several statements in one string, which
        # the binary (extended) protocol refuses.
        cur = self._raw.cursor()
        cur.binary = False
        return cur

    async def _sync_defaults(self) -> None:
        wanted = self._chars if self._autocommit else _session.DEFAULTS
        if wanted != self._server_defaults:
            await self._run_command(_session.defaults_command(wanted))
            self._server_defaults = wanted

    def _prepare_needed(self) -> bool:
        """Whether the next statement must be preceded by SETs or a BEGIN (the lock held)."""
        self._check_open()
        if self._autocommit and not self._in_with_block:
            return self._server_defaults != self._chars
        return True

    async def _prepare(self) -> None:
        """Before a statement (the lock held): session defaults, then the implicit BEGIN."""
        begin = await self._prepare_defaults()
        if begin is not None:
            await self._run_command(begin)

    async def _prepare_defaults(self) -> str | None:
        """Before a statement (the lock held): the session defaults; then the implicit
        BEGIN the statement needs first, if any, for the caller to send."""
        self._check_open()
        await self._sync_defaults()
        if (not self._autocommit or self._in_with_block) and (
            self._raw.get_transaction_status() == TRANSACTION_STATUS_IDLE
        ):
            return _session.begin_command(self._chars)
        return None

    async def _end_transaction(self, command: str) -> None:
        async with self._lock:
            self._check_open()
            if self._raw.get_transaction_status() != TRANSACTION_STATUS_IDLE:
                await self._run_command(command)
            self._transaction_mark += 1

    def _check_not_in_tpc(self, method: str) -> None:
        self._check_open()
        if self._tpc_xid is not None:
            raise ProgrammingError(f"{method} cannot be used during a two-phase transaction")

    def _check_not_prepared(self, method: str) -> None:
        if self._tpc_prepared:
            raise ProgrammingError(f"{method} cannot be used with a prepared two-phase transaction")

    async def commit(self) -> None:
        """Commit the transaction in progress (nothing is sent when there is none)."""
        self._check_not_in_tpc("commit")
        await self._end_transaction("COMMIT")

    async def rollback(self) -> None:
        """Roll back the transaction in progress (nothing is sent when there is none)."""
        self._check_not_in_tpc("rollback")
        await self._end_transaction("ROLLBACK")

    # -- two-phase commit ----------------------------------------------------------

    def _check_tpc_supported(self) -> None:
        if self.server_version < 80100:
            raise NotSupportedError(
                f"server version {self.server_version}: two-phase transactions not supported"
            )

    def xid(self, format_id: int, gtrid: str, bqual: str) -> Any:
        """A transaction id (:class:`~tessera2.extensions.Xid`) of the XA form, for
        :meth:`tpc_begin`."""
        return self._raw.xid(format_id, gtrid, bqual)

    def _tid_command(self, command: str, xid: Any) -> str:
        literal = extensions.QuotedString(str(xid))
        literal.prepare(self._raw)
        codec = extensions.encodings.get(self._raw.encoding, "utf-8")
        return f"{command} {bytes(literal.getquoted()).decode(codec)}"

    async def tpc_begin(self, xid: Any, /) -> None:
        """Begin a two-phase transaction with ``xid`` (an Xid or a transaction id
        string); the BEGIN is sent at once.  Not in autocommit mode."""
        self._check_open()
        self._check_tpc_supported()
        if (
            self._tpc_xid is not None
            or self._raw.get_transaction_status() != TRANSACTION_STATUS_IDLE
        ):
            raise ProgrammingError("tpc_begin cannot be used inside a transaction")
        xid = _ensure_xid(xid)
        if self._autocommit:
            raise ProgrammingError("tpc_begin can't be called in autocommit mode")
        async with self._lock:
            self._check_open()
            await self._sync_defaults()
            if self._raw.get_transaction_status() == TRANSACTION_STATUS_IDLE:
                await self._run_command(_session.begin_command(self._chars))
            self._tpc_xid = xid

    async def tpc_prepare(self) -> None:
        """The first phase: PREPARE TRANSACTION of the transaction begun by
        :meth:`tpc_begin`.  Until :meth:`tpc_commit` or :meth:`tpc_rollback`, no
        statement can run on the connection."""
        self._check_open()
        self._check_not_prepared("tpc_prepare")
        if self._tpc_xid is None:
            raise ProgrammingError("prepare must be called inside a two-phase transaction")
        async with self._lock:
            self._check_open()
            command = self._tid_command("PREPARE TRANSACTION", self._tpc_xid)
            self._transaction_mark += 1
            await self._run_command(command)
            self._tpc_prepared = True

    async def _tpc_finish(self, command: str, one_phase: str, xid: Any) -> None:
        self._check_open()
        self._check_tpc_supported()
        if xid is not None:
            # Finishing a transaction prepared elsewhere, or by an earlier session.
            xid = _ensure_xid(xid)
            if (
                self._tpc_xid is not None
                or self._raw.get_transaction_status() != TRANSACTION_STATUS_IDLE
            ):
                raise ProgrammingError(
                    "tpc_commit/tpc_rollback with a xid must be called outside a transaction"
                )
            async with self._lock:
                self._check_open()
                text = self._tid_command(command, xid)
                self._transaction_mark += 1
                await self._run_command(text)
            return
        if self._tpc_xid is None:
            raise ProgrammingError(
                "tpc_commit/tpc_rollback with no parameter must be called in a two-phase "
                "transaction"
            )
        if self._tpc_prepared:
            async with self._lock:
                self._check_open()
                text = self._tid_command(command, self._tpc_xid)
                self._transaction_mark += 1
                await self._run_command(text)
        else:
            await self._end_transaction(one_phase)
        self._tpc_xid = None
        self._tpc_prepared = False

    async def tpc_commit(self, xid: Any = None, /) -> None:
        """Commit the two-phase transaction: COMMIT PREPARED once prepared, a plain
        COMMIT (one phase) before.  With ``xid``, outside a transaction: commit that
        prepared transaction (one :meth:`tpc_recover` found)."""
        await self._tpc_finish("COMMIT PREPARED", "COMMIT", xid)

    async def tpc_rollback(self, xid: Any = None, /) -> None:
        """Roll back the two-phase transaction: ROLLBACK PREPARED once prepared, a plain
        ROLLBACK before.  With ``xid``, outside a transaction: roll back that prepared
        transaction."""
        await self._tpc_finish("ROLLBACK PREPARED", "ROLLBACK", xid)

    async def tpc_recover(self) -> list[Any]:
        """The prepared transactions waiting on the server, as Xid objects with their
        ``prepared``, ``owner`` and ``database``.  Leaves the transaction state as it was."""
        self._check_open()
        self._check_not_prepared("tpc_recover")
        self._check_tpc_supported()
        async with self._lock:
            self._check_open()
            cur = self._own_cursor()
            try:
                # Sent on its own, without an implicit BEGIN: nothing to end afterwards.
                await self._run(
                    lambda: cur.execute(
                        "SELECT gid, prepared, owner, database FROM pg_prepared_xacts"
                    )
                )
                rows = cur.fetchall()
            finally:
                cur.close()
        return [_tessera.Xid._recovered(*row) for row in rows]

    async def cancel(self) -> None:
        """Ask the server to cancel the statement running on this connection, if any.

        The statement's task gets :class:`~tessera2.extensions.QueryCanceledError`.
        """
        self._check_open()
        await self._send_cancel()

    def _close_now(self) -> None:
        self._pinned = False
        self._remove_reader()
        if self._write_waiters:
            self._loop.remove_writer(self._fd)
        self._raw.close()
        # Whoever waited on the socket finds the connection closed at its next poll().
        waiters = self._read_waiters | self._write_waiters
        self._read_waiters, self._write_waiters = set(), set()
        for fut in waiters:
            if not fut.done():
                fut.set_result(None)
        self._wake_activity()

    async def close(self) -> None:
        """Close the connection.  A statement still running is cancelled on the server
        first (waiting at most ``CLOSE_CANCEL_TIMEOUT`` seconds for the cancel request
        to be taken), and the task awaiting it fails with
        :class:`~tessera2.InterfaceError`.  Closing a closed connection does nothing."""
        raw = self._raw
        if raw.closed:
            return
        try:
            # Without the cancel, the server would run the statement to its end: it
            # notices the closed socket only when it next reads or writes.
            if raw.isexecuting():
                self._closing = True
                with contextlib.suppress(asyncio.TimeoutError, _tessera.Error):
                    await asyncio.wait_for(self._send_cancel(), CLOSE_CANCEL_TIMEOUT)
        finally:
            if not raw.closed:
                self._close_now()
            self._closing = False

    async def __aenter__(self) -> AsyncConnection:
        self._check_open()
        self._in_with_block = True
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        try:
            if self._raw.closed:
                return
            if exc_type is None:
                await self.commit()
            else:
                with contextlib.suppress(_tessera.Error):
                    await self.rollback()
        finally:
            self._in_with_block = False

    # -- cursors ------------------------------------------------------------------

    def cursor(
        self,
        name: str | None = None,
        row_factory: Callable[[Any], Callable[[tuple[Any, ...]], Any]] | None = None,
        *,
        scrollable: bool | None = None,
        withhold: bool = False,
    ) -> AsyncCursor:
        """Return a new cursor; with ``name``, a server-side (named) cursor.

        ``row_factory(cursor)`` is called once per result and returns the
        function that turns each row tuple into the row returned (see
        :mod:`tessera2.aio.extras`).  ``scrollable`` and ``withhold`` apply
        to named cursors, as on blocking connections.
        """
        self._check_open()
        return AsyncCursor(self, name, row_factory, scrollable=scrollable, withhold=withhold)

    # -- notifications ------------------------------------------------------------

    async def notifies(self) -> AsyncIterator[Any]:
        """Iterate over the notifications (LISTEN/NOTIFY) as they arrive, for ever.

        Notifications that came with the answers of statements are handed
        out as soon as those statements end; on an idle connection the
        iterator waits on the socket.  Nothing is polled on a timer.
        """
        raw = self._raw
        while True:
            while raw.notifies:
                yield raw.notifies.pop(0)
            self._check_open()
            if not self._lock.locked():
                async with self._lock:
                    # Reads whatever has arrived; never blocks on an idle connection.
                    self._wait_result_idle()
                if raw.notifies:
                    continue
            fut = self._loop.create_future()
            self._activity_waiters.add(fut)
            if not self._lock.locked():
                self._add_read_waiter(fut)
            try:
                await fut
            finally:
                self._activity_waiters.discard(fut)
                self._drop_read_waiter(fut)

    def _wait_result_idle(self) -> None:
        self._check_open()
        self._raw.poll()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} object at {id(self):#x}; dsn: '{self._raw.dsn}', closed: {self.closed}>"
