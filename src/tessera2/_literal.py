"""The SQL literal of any value, for adapters that are built from other values' literals."""

from __future__ import annotations

from typing import Any

from tessera2._tessera import adapt, encodings

__all__ = ["quote_value"]


def quote_value(value: Any, conn: Any) -> bytes:
    """Return the SQL literal of ``value`` as the connection ``conn`` would send it.

    ``None`` is ``NULL``; anything else goes through the adapters registry,
    the adapter is prepared for ``conn`` (when there is one) and its
    ``getquoted()`` text is encoded in the connection's encoding.
    """
    if value is None:
        return b"NULL"
    adapted = adapt(value)
    if conn is not None:
        prepare = getattr(adapted, "prepare", None)
        if prepare is not None:
            prepare(conn)
    quoted = adapted.getquoted()
    if isinstance(quoted, str):
        codec = encodings.get(conn.encoding, "utf-8") if conn is not None else "utf-8"
        quoted = quoted.encode(codec)
    return bytes(quoted)
