"""Richer helpers built on the core.

`wait_select`, a wait callback for `tessera2.extensions.set_wait_callback`; cursors
with rows reached by column name (`DictCursor`, `RealDictCursor`,
`NamedTupleCursor` and their connections); `execute_batch` and `execute_values`;
the `Json` adapter and the json/jsonb typecasters; `register_uuid`.
"""

from __future__ import annotations

import select
from typing import Any

from tessera2 import OperationalError
from tessera2._batch import execute_batch, execute_values
from tessera2._json import Json, register_default_json, register_default_jsonb, register_json
from tessera2._rows import (
    DictConnection,
    DictCursor,
    DictRow,
    NamedTupleConnection,
    NamedTupleCursor,
    RealDictConnection,
    RealDictCursor,
)
from tessera2._uuid import UUID_adapter, register_uuid
from tessera2.extensions import POLL_ERROR, POLL_OK, POLL_READ, POLL_WRITE

__all__ = ["wait_select"]

# Helpers that live in modules of their own, named here.
__all__ += [
    "DictRow",
    "DictCursor",
    "DictConnection",
    "RealDictCursor",
    "RealDictConnection",
    "NamedTupleCursor",
    "NamedTupleConnection",
    "execute_batch",
    "execute_values",
    "Json",
    "register_json",
    "register_default_json",
    "register_default_jsonb",
    "UUID_adapter",
    "register_uuid",
]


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
