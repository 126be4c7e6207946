"""Richer helpers built on the core.

`wait_select`, a wait callback for `tessera2.extensions.set_wait_callback`; cursors
with rows reached by column name (`DictCursor`, `RealDictCursor`,
`NamedTupleCursor` and their connections, and the row factories `dict_row`,
`namedtuple_row`, `dictrow_row` shared with :mod:`tessera2.aio.extras`);
`execute_batch` and `execute_values`; the `Json` adapter and the json/jsonb
typecasters; `register_uuid`; and streaming replication:
`LogicalReplicationConnection`, `PhysicalReplicationConnection` and their
`ReplicationCursor`, which builds the replication commands.

The helpers live in modules of their own; each module's ``__all__`` is the one
list of the names offered here.
"""

from __future__ import annotations

import select
from typing import Any

from tessera2 import (
    OperationalError,
    _batch,
    _composite,
    _copy_records,
    _hstore,
    _inet,
    _json,
    _logging,
    _range,
    _replication,
    _rows,
    _uuid,
)
from tessera2._batch import *  # noqa: F403
from tessera2._composite import *  # noqa: F403
from tessera2._copy_records import *  # noqa: F403
from tessera2._hstore import *  # noqa: F403
from tessera2._inet import *  # noqa: F403
from tessera2._json import *  # noqa: F403
from tessera2._logging import *  # noqa: F403
from tessera2._range import *  # noqa: F403
from tessera2._replication import *  # noqa: F403
from tessera2._rows import *  # noqa: F403
from tessera2._uuid import *  # noqa: F403
from tessera2.extensions import POLL_ERROR, POLL_OK, POLL_READ, POLL_WRITE

__all__ = ["wait_select"]
__all__ += _replication.__all__
__all__ += _rows.__all__
__all__ += _batch.__all__
__all__ += _copy_records.__all__
__all__ += _json.__all__
__all__ += _uuid.__all__
__all__ += _range.__all__
__all__ += _hstore.__all__
__all__ += _inet.__all__
__all__ += _composite.__all__
__all__ += _logging.__all__


def wait_select(conn: Any) -> None:
    """Wait until `conn` has finished its current operation, using select().

    A wait callback: register it with ``set_wait_callback(wait_select)`` and every
    blocking operation of a connection is driven through ``conn.poll()``, waiting
    on ``conn.fileno()`` for whatever poll() asks, until it answers POLL_OK.

    Pressing Ctrl-C (KeyboardInterrupt) while waiting asks the server to cancel
    the running statement with ``conn.cancel()`` and keeps polling until the
    statement has ended, then raises the KeyboardInterrupt: the connection stays
    usable, a rollback away from clean as after a failed statement.
    """
    interrupted: KeyboardInterrupt | None = None
    while True:
        try:
            state = conn.poll()
            if state == POLL_OK:
                break
            if state == POLL_READ:
                select.select([conn.fileno()], [], [])
            elif state == POLL_WRITE:
                select.select([], [conn.fileno()], [])
            elif state == POLL_ERROR:
                raise OperationalError("poll() failed")
            else:
                raise OperationalError(f"bad result from poll: {state!r}")
        except KeyboardInterrupt as exc:
            if interrupted is None:
                conn.cancel()
            interrupted = exc
            # The server's answer to the cancellation still has to be read.
            continue
    if interrupted is not None:
        raise interrupted
