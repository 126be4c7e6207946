"""hstore values: dicts of text sent as hstore, and hstore results read back as dicts.

hstore is an extension: nothing is registered at import.  Call
:func:`register_hstore` once the extension exists in the database
(``CREATE EXTENSION hstore``); :meth:`HstoreAdapter.get_oids` tells whether
it does.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import Any

from tessera2 import _tessera
from tessera2._adapter import Adapter
from tessera2._catalog import query_catalog
from tessera2.extensions import (
    new_array_type,
    new_type,
    register_adapter,
    register_type,
)

__all__ = ["HstoreAdapter", "register_hstore"]

_NOT_FOUND = (
    "hstore type not found in the database; "
    "install the extension with 'CREATE EXTENSION hstore' (as a user allowed to create it)"
)

# One "key"=>"value" or "key"=>NULL pair as the server writes it, with the
# separator after it; inside the quotes a backslash escapes the next character.
_PAIR = re.compile(
    r'"((?:[^"\\]|\\.)*)"\s*=>\s*(?:"((?:[^"\\]|\\.)*)"|(NULL))\s*(?:,\s*|\Z)',
    re.DOTALL | re.IGNORECASE,
)
_ESCAPE = re.compile(r"\\(.)", re.DOTALL)


def _unescape(text: str) -> str:
    return _ESCAPE.sub(r"\1", text) if "\\" in text else text


def _escape(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class HstoreAdapter(Adapter):
    """Adapter writing a mapping of str to str-or-None as an hstore value.

    The literal is the hstore text, ``'"key"=>"value", "k2"=>NULL'::hstore``,
    quoted for the connection like any string.  Keys must be ``str``; values
    ``str`` or ``None`` (SQL NULL).  Anything else is refused before the
    statement is sent.
    """

    def __init__(self, wrapped: Mapping[str, str | None]) -> None:
        super().__init__(wrapped)
        self.wrapped = wrapped

    def hstore_text(self) -> str:
        """The hstore input text of the mapping."""
        pairs = []
        for key, value in self.wrapped.items():
            if not isinstance(key, str):
                if key is None:
                    raise TypeError("hstore keys cannot be None")
                raise TypeError(f"hstore keys must be str, got {type(key).__name__}")
            if value is None:
                pairs.append(f"{_escape(key)}=>NULL")
            elif isinstance(value, str):
                pairs.append(f"{_escape(key)}=>{_escape(value)}")
            else:
                raise TypeError(
                    f"hstore values must be str or None, got {type(value).__name__} for key {key!r}"
                )
        return ", ".join(pairs)

    def getquoted(self) -> bytes:
        """Return the SQL literal of the mapping."""
        return self._quote_text(self.hstore_text()) + b"::hstore"

    @staticmethod
    def parse(text: str | None, cur: Any = None) -> dict[str, str | None] | None:
        """Typecast the text of an hstore value into a dict (``None`` for SQL NULL)."""
        if text is None:
            return None
        result: dict[str, str | None] = {}
        pos = text.find('"')
        if pos < 0:
            if text.strip():
                raise _tessera.DataError(f"failed to parse hstore: {text!r}")
            return result
        if text[:pos].strip():
            raise _tessera.DataError(f"failed to parse hstore: {text!r}")
        end = len(text)
        while pos < end:
            m = _PAIR.match(text, pos)
            if m is None:
                raise _tessera.DataError(f"failed to parse hstore at character {pos}: {text!r}")
            key, value, null = m.groups()
            result[_unescape(key)] = None if null is not None else _unescape(value)
            pos = m.end()
        return result

    @classmethod
    def get_oids(cls, conn_or_curs: Any) -> tuple[tuple[int, ...], tuple[int, ...]]:
        """The OIDs of the hstore types and of their arrays in the connection's database.

        Two tuples, ``(oids, array_oids)``; both empty when the extension is
        not installed.  The question leaves the connection's transaction
        state as it was.
        """
        return cls._oids_from_rows(query_catalog(conn_or_curs, _OIDS_QUERY, ()))

    @staticmethod
    def _oids_from_rows(rows: Any) -> tuple[tuple[int, ...], tuple[int, ...]]:
        """``get_oids()``'s answer from the rows of its catalogue query, however run."""
        return (
            tuple(int(oid) for oid, _ in rows),
            tuple(int(array) for _, array in rows if array),
        )


# The hstore types of the database (one per schema holding the extension) and their arrays.
_OIDS_QUERY = (
    "SELECT t.oid, t.typarray FROM pg_catalog.pg_type t "
    "WHERE t.typname = 'hstore' AND t.typtype = 'b' ORDER BY t.oid"
)


def _oid_tuple(value: int | Sequence[int]) -> tuple[int, ...]:
    if isinstance(value, int):
        return (value,)
    return tuple(int(v) for v in value)


def register_hstore(
    conn_or_curs: Any,
    globally: bool = False,
    oid: int | Sequence[int] | None = None,
    array_oid: int | Sequence[int] | None = None,
) -> None:
    """Send dicts as hstore values and read hstore and hstore[] results back as dicts.

    The typecasters are registered for ``conn_or_curs`` (a connection or a
    cursor), or for the whole process with ``globally=True``; the dict
    adapter is always process-wide.  ``oid`` and ``array_oid`` (an OID or a
    sequence of them) skip the look-up in the catalogue; without ``oid`` the
    server is asked, and a database without the extension raises
    :class:`~tessera2.ProgrammingError`.  Values come back as ``str``, or
    ``None`` for SQL NULL.
    """
    if oid is None:
        oids, array_oids = HstoreAdapter.get_oids(conn_or_curs)
        if not oids:
            raise _tessera.ProgrammingError(_NOT_FOUND)
    else:
        oids = _oid_tuple(oid)
        array_oids = _oid_tuple(array_oid) if array_oid is not None else ()

    scope = None if globally else conn_or_curs
    caster = new_type(oids, "HSTORE", HstoreAdapter.parse)
    register_type(caster, scope)
    if array_oids:
        register_type(new_array_type(array_oids, "HSTOREARRAY", caster), scope)
    register_adapter(dict, HstoreAdapter)
