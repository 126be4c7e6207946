"""The skeleton every Python adapter class shares: the value, the connection, the protocol.

An adapter wraps one value (``adapted``); the core asks it for ``ISQLQuote`` with
``__conform__``, hands it the connection with ``prepare(conn)`` before quoting, and
reads the SQL literal from ``getquoted()``. A subclass writes ``getquoted()`` alone,
with the helpers below for what depends on the connection.
"""

from __future__ import annotations

from typing import Any, TypeVar

from tessera2._tessera import ISQLQuote, QuotedString, encodings

__all__ = ["Adapter"]

_AdapterT = TypeVar("_AdapterT", bound="Adapter")


class Adapter:
    """Base of the adapters written in Python: ``__conform__``, ``prepare`` and ``str()``."""

    def __init__(self, adapted: Any) -> None:
        self.adapted = adapted
        self._conn: Any = None

    def __conform__(self: _AdapterT, proto: Any) -> _AdapterT | None:
        return self if proto is ISQLQuote else None

    def prepare(self, conn: Any) -> None:
        """Quote for ``conn`` from now on."""
        self._conn = conn

    def getquoted(self) -> bytes:
        """Return the SQL literal of the value."""
        raise NotImplementedError

    def _quote_text(self, text: str) -> bytes:
        """``text`` as a string literal, quoted for the prepared connection if any."""
        quoted = QuotedString(text)
        if self._conn is not None:
            quoted.prepare(self._conn)
        return bytes(quoted.getquoted())

    def _codec(self) -> str:
        """The Python codec of the prepared connection's encoding (UTF-8 before ``prepare``)."""
        if self._conn is None:
            return "utf-8"
        return str(encodings.get(self._conn.encoding, "utf-8"))

    def __str__(self) -> str:
        return self.getquoted().decode("utf-8", "replace")
