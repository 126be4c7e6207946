"""COPY on an asynchronous connection: the data phase moved by the event loop, chunk by chunk."""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import io
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from tessera2 import _tessera, extensions

if TYPE_CHECKING:
    from tessera2.aio.connection import AsyncConnection
    from tessera2.aio.cursor import AsyncCursor

_COPY_IN, _COPY_OUT = 1, 2


async def _call(method: Callable[..., Any], *args: Any) -> Any:
    """Call a file method that may be a plain function or a coroutine function."""
    result = method(*args)
    if inspect.isawaitable(result):
        result = await result
    return result


def _codec(conn: AsyncConnection) -> str:
    return str(extensions.encodings.get(conn.encoding, conn.encoding))


def _failure_message(exc: BaseException) -> str:
    return f"error in .read() call: {type(exc).__name__} {exc}"


async def _send(conn: AsyncConnection, raw: Any, data: bytes) -> None:
    while not raw._copy_write(data):
        # libpq's buffer is full: let the socket drain, then queue again.
        while raw._copy_flush():
            await conn._wait_io(True)
    while raw._copy_flush():
        await conn._wait_io(True)


async def _end(conn: AsyncConnection, raw: Any, error: str | None) -> None:
    while not raw._copy_end(error):
        while raw._copy_flush():
            await conn._wait_io(True)


async def _copy_in(conn: AsyncConnection, raw: Any, file: Any, size: int) -> None:
    read = getattr(file, "read", None)
    if read is None:
        await _end(conn, raw, "error in .read() call: the file has no read() method")
        with contextlib.suppress(_tessera.Error):
            await conn._wait_result()
        raise TypeError("COPY FROM STDIN needs a file-like object with a read() method")
    codec = _codec(conn)
    while True:
        try:
            chunk = await _call(read, size)
            if isinstance(chunk, str):
                chunk = chunk.encode(codec)
            elif not isinstance(chunk, (bytes, bytearray, memoryview)):
                raise TypeError(f"read() returned {type(chunk).__name__}, not bytes or str")
        except Exception as exc:
            # The server's error, naming the file's failure, is what the caller gets.
            await _end(conn, raw, _failure_message(exc))
            await conn._wait_result()
            raise
        if not chunk:
            break
        await _send(conn, raw, bytes(chunk))
    await _end(conn, raw, None)
    await conn._wait_result()


async def _discard_rows(conn: AsyncConnection, raw: Any) -> None:
    while True:
        data = raw._copy_read()
        if data is True:
            return
        if data is None:
            await conn._wait_io(False)


async def _copy_out(conn: AsyncConnection, raw: Any, file: Any) -> None:
    write = getattr(file, "write", None)
    if write is None:
        await _stop_copy_out(conn, raw)
        raise TypeError("COPY TO STDOUT needs a file-like object with a write() method")
    text = isinstance(file, io.TextIOBase)
    codec = _codec(conn)
    while True:
        data = raw._copy_read()
        if data is None:
            await conn._wait_io(False)
            continue
        if data is True:
            break
        try:
            await _call(write, data.decode(codec) if text else data)
        except Exception:
            await _stop_copy_out(conn, raw)
            raise
    await conn._wait_result()


async def _send_cancel(conn: AsyncConnection) -> None:
    await conn._send_cancel_bounded()


async def _stop_copy_out(conn: AsyncConnection, raw: Any) -> None:
    """End a COPY TO whose rows are not wanted any more: cancel it and drop what still comes."""
    await _send_cancel(conn)
    await _discard_rows(conn, raw)
    with contextlib.suppress(_tessera.Error):
        await conn._wait_result()


async def _abandon(conn: AsyncConnection, raw: Any) -> bool:
    """After a cancellation inside the data phase: bring the COPY to its end. Returns
    whether the cancel request was sent."""
    phase = raw._copy_phase()
    if phase == _COPY_IN:
        # The cancel goes first: a server that stopped reading (a row waiting for a lock)
        # would take neither the rest of the data nor the message that ends it.
        await _send_cancel(conn)
        await _end(conn, raw, "COPY cancelled by the client")
        return True
    if phase == _COPY_OUT:
        await _stop_copy_out(conn, raw)
        return True
    return False


async def copy_expert(cursor: AsyncCursor, sql: Any, file: Any, size: int) -> None:
    """Run ``sql`` (a COPY statement) with the cursor, reading or writing ``file``."""
    if not hasattr(file, "read") and not hasattr(file, "write"):
        raise TypeError(
            "file must be a readable file-like object for COPY FROM; a writable "
            "file-like object for COPY TO."
        )
    if size == 0:
        raise ValueError("the read size of a COPY cannot be 0")
    conn = cursor._conn
    raw = cursor._raw
    cursor._rowcount = None
    async with conn._lock:
        if conn._prepare_needed():
            await conn._prepare()
        await conn._run(lambda: raw._copy_start(sql))
        # One data phase per COPY in the statement text.
        while (phase := raw._copy_phase()) != 0:
            try:
                if phase == _COPY_IN:
                    await _copy_in(conn, raw, file, size)
                else:
                    await _copy_out(conn, raw, file)
            except asyncio.CancelledError:
                await conn._recover_after_cancel(lambda: _abandon(conn, raw))
                raise


def _text_bytes(conn: AsyncConnection, obj: Any) -> bytes:
    """A name or marker as bytes of the statement: str in the client encoding, bytes as given."""
    if isinstance(obj, str):
        return obj.encode(_codec(conn))
    if isinstance(obj, bytes):
        return obj
    raise TypeError(f"Expected bytes or unicode string, got {type(obj).__name__} instead")


def _identifier(conn: AsyncConnection, name: Any) -> bytes:
    data = _text_bytes(conn, name)
    # libpq's quoting stops at a NUL, which would name another table or column.
    if b"\0" in data:
        raise ValueError("An identifier cannot contain NUL (0x00) characters.")
    return extensions.quote_ident(data, conn.raw).encode(_codec(conn))


def _literal(conn: AsyncConnection, text: Any) -> bytes:
    quoted = extensions.QuotedString(_text_bytes(conn, text))
    quoted.prepare(conn.raw)
    return bytes(quoted.getquoted())


def _column_list(conn: AsyncConnection, columns: Any) -> bytes:
    if columns is None:
        return b""
    names = [_identifier(conn, column) for column in columns]
    if not names:
        # There is no list of no columns, and leaving it out would copy every column.
        raise ValueError("columns must name at least one column")
    return b"(" + b",".join(names) + b")"


def check_text_args(method: str, table: Any, sep: Any, null: Any) -> None:
    """The argument types ``copy_from``/``copy_to`` take: str for the table and markers."""
    for position, value in (("2", table), ("'sep'", sep), ("'null'", null)):
        if not isinstance(value, str):
            raise TypeError(
                f"{method}() argument {position} must be str, not {type(value).__name__}"
            )


def copy_statement(
    conn: AsyncConnection, method: str, table: str, sep: str, null: str, columns: Any
) -> bytes:
    """The COPY statement of ``copy_from`` (``method``) or ``copy_to``: the blocking
    cursor's, byte for byte."""
    statement = b"COPY " + _identifier(conn, table) + _column_list(conn, columns)
    statement += b" FROM stdin" if method == "copy_from" else b" TO stdout"
    return (
        statement
        + b" WITH DELIMITER AS "
        + _literal(conn, sep)
        + b" NULL AS "
        + _literal(conn, null)
    )
