"""Richer helpers built on the core.

`wait_select`, a wait callback for `tessera2.extensions.set_wait_callback`; cursors
with rows reached by column name (`DictCursor`, `RealDictCursor`,
`NamedTupleCursor` and their connections); `execute_batch` and `execute_values`;
the `Json` adapter and the json/jsonb typecasters; `register_uuid`; and streaming
replication: `LogicalReplicationConnection`, `PhysicalReplicationConnection` and
their `ReplicationCursor`, which builds the replication commands.
"""

from __future__ import annotations

import re
import select
from collections.abc import Iterable, Mapping
from typing import Any

from tessera2 import OperationalError, ProgrammingError
from tessera2._batch import execute_batch, execute_values
from tessera2._composite import CompositeCaster, register_composite
from tessera2._copy_records import copy_records
from tessera2._hstore import HstoreAdapter, register_hstore
from tessera2._inet import Inet, register_ipaddress
from tessera2._json import Json, register_default_json, register_default_jsonb, register_json
from tessera2._logging import (
    LoggingConnection,
    LoggingCursor,
    MinTimeLoggingConnection,
    MinTimeLoggingCursor,
)
from tessera2._range import (
    DateRange,
    DateTimeRange,
    DateTimeTZRange,
    NumericRange,
    NumericRangeAdapter,
    Range,
    RangeAdapter,
    RangeCaster,
    register_range,
)
from tessera2._rows import (
    DictConnection,
    DictCursor,
    DictRow,
    NamedTupleConnection,
    NamedTupleCursor,
    RealDictConnection,
    RealDictCursor,
)
from tessera2._tessera import REPLICATION_LOGICAL, REPLICATION_PHYSICAL, quote_ident
from tessera2._tessera import ReplicationConnection as _ReplicationConnection
from tessera2._tessera import ReplicationCursor as _ReplicationCursor
from tessera2._uuid import UUID_adapter, register_uuid
from tessera2.extensions import POLL_ERROR, POLL_OK, POLL_READ, POLL_WRITE

__all__ = [
    "wait_select",
    "LogicalReplicationConnection",
    "PhysicalReplicationConnection",
    "ReplicationCursor",
    "REPLICATION_LOGICAL",
    "REPLICATION_PHYSICAL",
]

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
    "copy_records",
    "Json",
    "register_json",
    "register_default_json",
    "register_default_jsonb",
    "UUID_adapter",
    "register_uuid",
    "Range",
    "NumericRange",
    "DateRange",
    "DateTimeRange",
    "DateTimeTZRange",
    "RangeAdapter",
    "NumericRangeAdapter",
    "RangeCaster",
    "register_range",
    "HstoreAdapter",
    "register_hstore",
    "Inet",
    "register_ipaddress",
    "CompositeCaster",
    "register_composite",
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


class LogicalReplicationConnection(_ReplicationConnection):
    """A connection streaming changes decoded by a logical decoding plugin.

    Opened with ``replication=database``: it stays attached to the database named
    in the connection string, whose slots it can create and read.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["replication_type"] = REPLICATION_LOGICAL
        super().__init__(*args, **kwargs)


class PhysicalReplicationConnection(_ReplicationConnection):
    """A connection streaming the server's write-ahead log as it is written."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs["replication_type"] = REPLICATION_PHYSICAL
        super().__init__(*args, **kwargs)


_LSN_TEXT = re.compile(r"[0-9A-Fa-f]{1,8}/[0-9A-Fa-f]{1,8}")


def _lsn_text(lsn: int | str) -> str:
    """A WAL position as the replication commands write it, "X/X"."""
    if isinstance(lsn, str):
        if not _LSN_TEXT.fullmatch(lsn):
            raise ValueError(f"invalid LSN: {lsn!r}")
        return lsn.upper()
    if isinstance(lsn, bool) or not isinstance(lsn, int):
        raise TypeError(f"an LSN must be an int or a 'X/X' string, got {type(lsn).__name__}")
    if not 0 <= lsn < 1 << 64:
        raise ValueError(f"LSN out of range: {lsn}")
    return f"{lsn >> 32:X}/{lsn & 0xFFFFFFFF:X}"


def _option_literal(value: Any) -> str:
    """An option value as a string constant of the replication command grammar.

    That grammar knows only '...' with doubled quotes (no backslash escapes), so the
    quoting is done here rather than by the connection's literal adapters.
    """
    if isinstance(value, bool):
        text = "on" if value else "off"
    elif isinstance(value, (str, int, float)):
        text = str(value)
    else:
        raise TypeError(
            f"replication option values must be str, int, float or bool, got {type(value).__name__}"
        )
    if "\0" in text:
        raise ValueError("replication option values cannot contain NUL characters")
    return "'" + text.replace("'", "''") + "'"


class ReplicationCursor(_ReplicationCursor):
    """The cursor of a replication connection.

    Besides the native stream methods (``start_replication_expert``,
    ``consume_stream``, ``read_message``, ``send_feedback``) it builds the
    replication commands: every name is quoted as an identifier and every option
    value as a literal, so no argument can change the command's meaning.
    """

    def _slot_type(self, slot_type: int | None) -> int:
        if slot_type is None:
            slot_type = self.connection.replication_type
        if slot_type not in (REPLICATION_LOGICAL, REPLICATION_PHYSICAL):
            raise ProgrammingError(f"unrecognized replication type: {slot_type!r}")
        return slot_type

    def create_replication_slot(
        self,
        slot_name: str,
        slot_type: int | None = None,
        output_plugin: str | None = None,
    ) -> None:
        """Create a replication slot; a logical one needs the decoding plugin's name.

        ``slot_type`` defaults to the connection's replication type.
        """
        slot_type = self._slot_type(slot_type)
        command = f"CREATE_REPLICATION_SLOT {quote_ident(slot_name, self)} "
        if slot_type == REPLICATION_LOGICAL:
            if output_plugin is None:
                raise ProgrammingError(
                    "output plugin name is required to create logical replication slot"
                )
            command += f"LOGICAL {quote_ident(output_plugin, self)}"
        else:
            if output_plugin is not None:
                raise ProgrammingError(
                    "cannot specify output plugin name when creating physical replication slot"
                )
            command += "PHYSICAL"
        self.execute(command)

    def drop_replication_slot(self, slot_name: str) -> None:
        """Drop a replication slot."""
        self.execute(f"DROP_REPLICATION_SLOT {quote_ident(slot_name, self)}")

    def start_replication(
        self,
        slot_name: str | None = None,
        slot_type: int | None = None,
        start_lsn: int | str = 0,
        timeline: int = 0,
        options: Mapping[str, Any] | Iterable[tuple[str, Any]] | None = None,
        decode: bool = False,
        status_interval: float = 10,
    ) -> None:
        """Start streaming from ``start_lsn`` (an int or an "X/X" text).

        A logical stream needs ``slot_name`` and passes ``options`` (a mapping or
        pairs; a value of None sends the name alone) to the decoding plugin. A
        physical stream may use a slot and may name a ``timeline``. With
        ``decode`` the payloads arrive as str in the connection's encoding.
        """
        slot_type = self._slot_type(slot_type)
        command = "START_REPLICATION "
        if slot_name is not None:
            command += f"SLOT {quote_ident(slot_name, self)} "
        elif slot_type == REPLICATION_LOGICAL:
            raise ProgrammingError("slot name is required for logical replication")

        if slot_type == REPLICATION_LOGICAL:
            command += "LOGICAL "
        else:
            command += "PHYSICAL "
        command += _lsn_text(start_lsn)

        if isinstance(timeline, bool) or not isinstance(timeline, int):
            raise TypeError("timeline must be an int")
        if timeline:
            if slot_type == REPLICATION_LOGICAL:
                raise ProgrammingError("cannot specify timeline for logical replication")
            if not 0 < timeline < 1 << 32:
                raise ValueError(f"timeline out of range: {timeline}")
            command += f" TIMELINE {timeline}"

        if options:
            if slot_type == REPLICATION_PHYSICAL:
                raise ProgrammingError(
                    "cannot specify output plugin options for physical replication"
                )
            pairs = options.items() if isinstance(options, Mapping) else options
            parts = []
            for name, value in pairs:
                part = quote_ident(name, self)
                if value is not None:
                    part += " " + _option_literal(value)
                parts.append(part)
            command += " (" + ", ".join(parts) + ")"

        self.start_replication_expert(command, decode=decode, status_interval=status_interval)

    def fileno(self) -> int:
        """The connection's socket, so that the cursor itself can be waited on."""
        return self.connection.fileno()
