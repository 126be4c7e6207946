"""JSON values: the :class:`Json` adapter and the typecasters of json, jsonb and their arrays.

Sending: wrap the object, ``cur.execute("INSERT ... VALUES (%s)", [Json(data)])``.
Receiving: json (OID 114), jsonb (3802) and their arrays (199, 3807) are
converted with :func:`json.loads` by default: ``import tessera2`` registers
those typecasters process-wide, so ``SELECT '{"a": 1}'::json`` returns
``{'a': 1}``.  :func:`register_default_json`, :func:`register_default_jsonb`
and :func:`register_json` replace them, for one connection or cursor or for
the whole process, for instance with another ``loads``; ``loads=str`` gives
the text back unchanged.
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from tessera2 import _tessera
from tessera2._adapter import Adapter
from tessera2._catalog import query_catalog
from tessera2.extensions import new_array_type, register_type

# The names tessera2.extras offers.
__all__ = ["Json", "register_json", "register_default_json", "register_default_jsonb"]

JSON_OID = 114
JSONARRAY_OID = 199
JSONB_OID = 3802
JSONBARRAY_OID = 3807


class Json(Adapter):
    """Adapter sending a Python object as a JSON literal.

    ``dumps`` (default :func:`json.dumps`) turns the object into text; a
    subclass may override :meth:`dumps` instead.  The text is quoted by
    ``QuotedString``, so the connection's encoding and string-literal rules
    apply once the adapter is prepared for a connection (``execute()`` and
    ``mogrify()`` do that).  The literal is untyped: the server reads it as
    json or jsonb from the context, or from a cast in the query (``%s::jsonb``).
    """

    def __init__(self, adapted: Any, dumps: Callable[[Any], str] | None = None) -> None:
        super().__init__(adapted)
        self._dumps = dumps or json.dumps

    def dumps(self, obj: Any) -> str:
        """Return the JSON text of ``obj``."""
        return self._dumps(obj)

    def getquoted(self) -> bytes:
        """Return the SQL literal of the JSON text."""
        return self._quote_text(self.dumps(self.adapted))

    def __str__(self) -> str:
        return self.getquoted().decode("ascii", "replace")

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.adapted!r})"


def _lookup_oids(conn_or_curs: Any, name: str) -> tuple[int, int]:
    """Ask the server for the OIDs of type ``name`` and of its array type.

    The question leaves the connection's transaction as it was (see
    :func:`tessera2._catalog.query_catalog`), whatever its cursor factory.
    """
    rows = query_catalog(
        conn_or_curs,
        "SELECT oid, typarray FROM pg_catalog.pg_type WHERE oid = pg_catalog.to_regtype(%s)",
        (name,),
    )
    if not rows:
        raise _tessera.ProgrammingError(f"{name} data type not found")
    return int(rows[0][0]), int(rows[0][1])


def register_json(
    conn_or_curs: Any = None,
    loads: Callable[[str], Any] | None = None,
    oid: int | None = None,
    array_oid: int | None = None,
    name: str = "json",
) -> tuple[Any, Any]:
    """Convert values of a JSON type (and its array type) with ``loads``.

    ``loads`` defaults to :func:`json.loads`.  The typecasters are registered
    for ``conn_or_curs`` (a connection or a cursor), or for the whole process
    when it is ``None``.  ``oid`` and ``array_oid`` name the types; when
    ``oid`` is not given, the server is asked for the type called ``name``
    (which needs ``conn_or_curs``), which is how a json type of an extension or
    a domain is reached.  Returns the two typecasters ``(value, array)``; the
    array one is ``None`` when ``array_oid`` is 0 (no array type).
    """
    if oid is None:
        if conn_or_curs is None:
            raise TypeError("a connection or cursor is needed to look up the type's OID")
        oid, array_oid = _lookup_oids(conn_or_curs, name)
    # A native typecaster: each value, decoded with the connection's codec, goes
    # straight to ``loads`` (None stays None without a call).
    caster = _tessera._new_json_type((oid,), name.upper(), loads or json.loads)
    register_type(caster, conn_or_curs)
    array_caster = None
    if array_oid:
        array_caster = new_array_type((array_oid,), f"{name.upper()}ARRAY", caster)
        register_type(array_caster, conn_or_curs)
    return caster, array_caster


def register_default_json(
    conn_or_curs: Any = None, loads: Callable[[str], Any] | None = None
) -> tuple[Any, Any]:
    """Convert json and json[] values with ``loads`` (default :func:`json.loads`).

    For ``conn_or_curs`` only, or for the whole process when it is ``None``.
    """
    return register_json(conn_or_curs, loads, oid=JSON_OID, array_oid=JSONARRAY_OID)


def register_default_jsonb(
    conn_or_curs: Any = None, loads: Callable[[str], Any] | None = None
) -> tuple[Any, Any]:
    """Convert jsonb and jsonb[] values with ``loads`` (default :func:`json.loads`).

    For ``conn_or_curs`` only, or for the whole process when it is ``None``.
    """
    return register_json(conn_or_curs, loads, oid=JSONB_OID, array_oid=JSONBARRAY_OID, name="jsonb")


def _register_json_defaults() -> None:
    """Process-wide conversion of json and jsonb, run once by ``import tessera2``."""
    register_default_json()
    register_default_jsonb()
