"""Richer helpers built on the core.

Today: `wait_select`, a wait callback for `tessera2.extensions.set_wait_callback`.
Each further helper arrives together with the core features it builds on.
"""

from __future__ import annotations

import select
from typing import Any

from tessera2 import OperationalError
from tessera2.extensions import POLL_ERROR, POLL_OK, POLL_READ, POLL_WRITE

__all__ = ["wait_select"]


def wait_select(conn: Any) -> None:
    """Wait until `conn` has finished its current operation, using select().

    A wait callback: register it with ``set_wait_callback(wait_select)`` and every
    blocking operation of a connection is driven through ``conn.poll()``, waiting
    on ``conn.fileno()`` for whatever poll() asks, until it answers POLL_OK.

    Pressing Ctrl-C (KeyboardInterrupt) while waiting asks the server to cancel
    the running statement with ``conn.cancel()`` and keeps polling, so the
    statement then fails with QueryCanceledError and the connection stays usable.
    """
    while True:
        try:
            state = conn.poll()
            if state == POLL_OK:
                return
            if state == POLL_READ:
                select.select([conn.fileno()], [], [])
            elif state == POLL_WRITE:
                select.select([], [conn.fileno()], [])
            elif state == POLL_ERROR:
                raise OperationalError("poll() failed")
            else:
                raise OperationalError(f"bad result from poll: {state!r}")
        except KeyboardInterrupt:
            conn.cancel()
            # The server's answer to the cancellation still has to be read.
            continue
