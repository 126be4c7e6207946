"""Streaming replication: the logical and physical replication connections and their cursor.

``ReplicationCursor`` builds the replication commands (slots, ``START_REPLICATION``)
over the core's stream methods. The classes are offered by :mod:`tessera2.extras`,
under whose name they show.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping
from typing import Any

from tessera2._tessera import (
    REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL,
    ProgrammingError,
    quote_ident,
)
from tessera2._tessera import ReplicationConnection as _ReplicationConnection
from tessera2._tessera import ReplicationCursor as _ReplicationCursor

__all__ = [
    "LogicalReplicationConnection",
    "PhysicalReplicationConnection",
    "ReplicationCursor",
    "REPLICATION_LOGICAL",
    "REPLICATION_PHYSICAL",
]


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


# The classes keep the module name users import them from.
for _cls in (LogicalReplicationConnection, PhysicalReplicationConnection, ReplicationCursor):
    _cls.__module__ = "tessera2.extras"
del _cls
