"""Richer helpers built on the core.

`wait_select`, a wait callback for `tessera2.extensions.set_wait_callback`; cursors
with rows reached by column name (`DictCursor`, `RealDictCursor`,
`NamedTupleCursor` and their connections, and the row factories `dict_row`,
`namedtuple_row`, `dictrow_row` shared with :mod:`tessera2.aio.extras`);
`execute_batch` and `execute_values`; the `Json` adapter and the json/jsonb
typecasters; `register_uuid`; and streaming replication:
`LogicalReplicationConnection`, `PhysicalReplicationConnection` and their
`ReplicationCursor`, which builds the replication commands.

The helpers live in modules of their own and come in by ``import *``; ``__all__``
below is the one list of what is offered here (a literal: type checkers read no
other), and each helper module's ``__all__`` is its part of it.
"""

# The helpers come in by `import *`, and __all__ names what they bring.
# ruff: noqa: F403, F405

from __future__ import annotations

import select
from typing import Any

from tessera2 import OperationalError
from tessera2._batch import *
from tessera2._composite import *
from tessera2._copy_records import *
from tessera2._hstore import *
from tessera2._inet import *
from tessera2._json import *
from tessera2._logging import *
from tessera2._range import *
from tessera2._replication import *
from tessera2._rows import *
from tessera2._uuid import *
from tessera2.extensions import POLL_ERROR, POLL_OK, POLL_READ, POLL_WRITE

__all__ = [
    "wait_select",
    # _replication
    "LogicalReplicationConnection",
    "PhysicalReplicationConnection",
    "ReplicationCursor",
    "REPLICATION_LOGICAL",
    "REPLICATION_PHYSICAL",
    # _rows
    "DictRow",
    "DictCursor",
    "DictConnection",
    "RealDictCursor",
    "RealDictConnection",
    "NamedTupleCursor",
    "NamedTupleConnection",
    "dict_row",
    "real_dict_row",
    "namedtuple_row",
    "dictrow_row",
    # _batch
    "execute_batch",
    "execute_values",
    # _copy_records
    "copy_records",
    # _json
    "Json",
    "register_json",
    "register_default_json",
    "register_default_jsonb",
    # _uuid
    "UUID_adapter",
    "register_uuid",
    # _range
    "Range",
    "NumericRange",
    "DateRange",
    "DateTimeRange",
    "DateTimeTZRange",
    "RangeAdapter",
    "NumericRangeAdapter",
    "RangeCaster",
    "register_range",
    # _hstore
    "HstoreAdapter",
    "register_hstore",
    # _inet
    "Inet",
    "register_ipaddress",
    # _composite
    "CompositeCaster",
    "register_composite",
    # _logging
    "LoggingConnection",
    "LoggingCursor",
    "MinTimeLoggingConnection",
    "MinTimeLoggingCursor",
]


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
