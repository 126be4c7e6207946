"""Driving an asynchronous connection with poll() and select(), as an event loop would."""

from __future__ import annotations

import select

from tessera2.extensions import POLL_OK, POLL_READ, POLL_WRITE


def wait(conn, timeout: float = 10.0) -> list[int]:
    """Polls `conn` until POLL_OK and returns the states seen on the way."""
    seen = []
    while True:
        state = conn.poll()
        seen.append(state)
        if state == POLL_OK:
            return seen
        if state == POLL_READ:
            ready = select.select([conn.fileno()], [], [], timeout)[0]
        elif state == POLL_WRITE:
            ready = select.select([], [conn.fileno()], [], timeout)[1]
        else:
            raise AssertionError(f"unexpected poll state {state}")
        if not ready:
            raise TimeoutError("the connection did not become ready")
