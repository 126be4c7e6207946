"""A loopback TCP proxy for fault tests: it forwards, stalls or cuts a connection."""

from __future__ import annotations

import select
import socket
import threading
from types import TracebackType


class TcpProxy:
    """Listens on 127.0.0.1 and forwards every accepted connection to `target`.

    `stall()` stops forwarding in both directions (data waits in the kernel buffers)
    until `resume()`; `cut()` closes every forwarded connection at once;
    `cut_after(n)` closes a connection once `n` bytes have come from the server;
    `wait_held()` returns once a client has sent something the stall holds back.
    Each thread checks back every 50 ms, so `close()` always ends it promptly.
    `receive_buffer` (bytes) bounds what a stall holds back from a client: without it
    the kernel may buffer tens of megabytes.
    """

    def __init__(self, host: str, port: int, receive_buffer: int | None = None) -> None:
        self.target = (host, port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer is not None:
            # Set before listening, so that accepted connections inherit it.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port: int = self.listener.getsockname()[1]
        self._forwarding = threading.Event()
        self._forwarding.set()
        self._closing = threading.Event()
        self._held = threading.Event()
        self._cut_limit: int | None = None
        self._pairs: list[tuple[socket.socket, socket.socket]] = []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def dsn_params(self) -> dict[str, str]:
        return {"host": "127.0.0.1", "port": str(self.port), "sslmode": "disable"}

    def stall(self) -> None:
        self._held.clear()
        self._forwarding.clear()

    def wait_held(self, timeout: float = 30) -> bool:
        """Waits until a client has sent data that the stall holds back: that client now
        waits for an answer. False when none did within `timeout` seconds."""
        return self._held.wait(timeout)

    def resume(self) -> None:
        self._forwarding.set()

    def cut_after(self, server_bytes: int) -> None:
        self._cut_limit = server_bytes

    def cut(self) -> None:
        with self._lock:
            pairs, self._pairs = self._pairs, []
        for client, server in pairs:
            for sock in (client, server):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()

    def close(self) -> None:
        self._closing.set()
        self._forwarding.set()
        self.cut()
        self.listener.close()
        for thread in self._threads:
            thread.join(timeout=5)

    def __enter__(self) -> TcpProxy:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def _accept(self) -> None:
        while not self._closing.is_set():
            ready, _, _ = select.select([self.listener], [], [], 0.05)
            if not ready:
                continue
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.target, timeout=5)
            with self._lock:
                self._pairs.append((client, server))
            thread = threading.Thread(target=self._pump, args=(client, server), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _pump(self, client: socket.socket, server: socket.socket) -> None:
        from_server = 0
        try:
            while not self._closing.is_set():
                if not self._forwarding.is_set():
                    if self._held.is_set():
                        self._forwarding.wait(0.05)
                    elif select.select([client], [], [], 0.05)[0]:
                        self._held.set()
                    continue
                ready, _, _ = select.select([client, server], [], [], 0.05)
                for sock in ready:
                    if not self._forwarding.is_set():
                        break
                    data = sock.recv(65536)
                    if not data:
                        return
                    if sock is server:
                        if self._cut_limit is not None:
                            data = data[: self._cut_limit - from_server]
                        from_server += len(data)
                        client.sendall(data)
                        if self._cut_limit is not None and from_server >= self._cut_limit:
                            return
                    else:
                        server.sendall(data)
        except (OSError, ValueError):  # a socket closed by cut() under us
            return
        finally:
            for sock in (client, server):
                try:
                    sock.close()
                except OSError:
                    pass
