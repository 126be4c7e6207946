"""A scripted PostgreSQL server on loopback: the startup exchange, then canned answers.

`FakeServer(answer)` listens on a free port of 127.0.0.1 and serves one connection at a
time in a thread. After the startup (trust authentication, the parameter statuses a
real server reports, a key for cancel requests) every simple query goes to
`answer(query)`, which returns the bytes to send back, built with the helpers below;
the server adds nothing, so an answer must end with `ready()`. `queries` lists what the
client sent, in order. Use it as a context manager: the thread stops at the end.
"""

from __future__ import annotations

import socket
import struct
import threading
from collections.abc import Callable

STARTUP_PARAMETERS = {
    "server_version": "16.0",
    "server_encoding": "UTF8",
    "client_encoding": "UTF8",
    "DateStyle": "ISO, MDY",
    "integer_datetimes": "on",
    "standard_conforming_strings": "on",
    "TimeZone": "UTC",
}


def message(kind: bytes, body: bytes = b"") -> bytes:
    return kind + struct.pack("!i", len(body) + 4) + body


def parameter_status(name: str, value: str) -> bytes:
    return message(b"S", name.encode() + b"\0" + value.encode() + b"\0")


def row_description(*columns: tuple[str, int]) -> bytes:
    body = struct.pack("!h", len(columns))
    for name, oid in columns:
        body += name.encode() + b"\0" + struct.pack("!ihihih", 0, 0, oid, -1, -1, 0)
    return message(b"T", body)


def data_row(*values: bytes | None) -> bytes:
    body = struct.pack("!h", len(values))
    for value in values:
        body += struct.pack("!i", -1) if value is None else struct.pack("!i", len(value)) + value
    return message(b"D", body)


def command_complete(tag: str) -> bytes:
    return message(b"C", tag.encode() + b"\0")


def ready(status: bytes = b"I") -> bytes:
    return message(b"Z", status)


def rows(columns: list[tuple[str, int]], *values: tuple[bytes | None, ...]) -> bytes:
    """A whole answer of rows: description, data, completion and ReadyForQuery."""
    out = row_description(*columns)
    for row in values:
        out += data_row(*row)
    return out + command_complete(f"SELECT {len(values)}") + ready()


class FakeServer:
    def __init__(self, answer: Callable[[str], bytes]) -> None:
        self.answer = answer
        self.queries: list[str] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def dsn(self) -> str:
        return f"host=127.0.0.1 port={self.port} user=fake dbname=fake sslmode=disable gssencmode=disable"

    def __enter__(self) -> FakeServer:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join(10)
        self._listener.close()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except TimeoutError:
                continue
            with client:
                try:
                    self._session(client)
                except (ConnectionError, OSError):
                    pass

    @staticmethod
    def _read(client: socket.socket, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = client.recv(n - len(data))
            if not chunk:
                raise ConnectionError("client went away")
            data += chunk
        return data

    def _session(self, client: socket.socket) -> None:
        client.settimeout(10)
        while True:
            (length,) = struct.unpack("!i", self._read(client, 4))
            body = self._read(client, length - 4)
            (code,) = struct.unpack("!i", body[:4])
            if code in (80877103, 80877104):  # SSL or GSS encryption asked: refused
                client.sendall(b"N")
                continue
            break
        startup = message(b"R", struct.pack("!i", 0))
        for name, value in STARTUP_PARAMETERS.items():
            startup += parameter_status(name, value)
        startup += message(b"K", struct.pack("!ii", 4242, 2424)) + ready()
        client.sendall(startup)
        while not self._stop.is_set():
            kind = self._read(client, 1)
            (length,) = struct.unpack("!i", self._read(client, 4))
            body = self._read(client, length - 4)
            if kind == b"X":
                return
            if kind != b"Q":
                raise ConnectionError(f"unexpected message {kind!r}")
            query = body.rstrip(b"\0").decode()
            self.queries.append(query)
            client.sendall(self.answer(query))
