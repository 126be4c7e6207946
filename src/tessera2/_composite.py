"""Records: tuples sent as row values, and composite types read back as named tuples.

``import tessera2`` makes tuples adapt to ``(a, b, ...)``, which is both
the list of an ``IN`` clause and a row value the server assigns to a
composite column.  :func:`register_composite` reads a composite type back
as a :func:`~collections.namedtuple` (or whatever a :class:`CompositeCaster`
subclass makes) and sends objects of that named tuple as values of the type.
"""

from __future__ import annotations

import keyword
import re
from collections import namedtuple
from collections.abc import Sequence
from typing import Any

from tessera2 import _tessera
from tessera2._adapter import Adapter
from tessera2._catalog import connection_of, query_catalog
from tessera2._literal import quote_value
from tessera2._server_text import scan_field
from tessera2.extensions import (
    new_array_type,
    new_type,
    quote_ident,
    register_adapter,
    register_type,
)

__all__ = ["CompositeCaster", "register_composite"]


class _TupleAdapter(Adapter):
    """Adapter writing a tuple as ``(a, b, ...)``, every item adapted as a parameter."""

    adapted: tuple[Any, ...]

    def __init__(self, adapted: tuple[Any, ...]) -> None:
        super().__init__(adapted)

    def getquoted(self) -> bytes:
        """Return the parenthesised list of the items' literals."""
        if not self.adapted:
            # "()" is not SQL: neither an empty IN list nor an empty record.
            raise _tessera.ProgrammingError("can't adapt an empty tuple: SQL has no empty list")
        return b"(" + b", ".join(quote_value(item, self._conn) for item in self.adapted) + b")"


class _CompositeAdapter(_TupleAdapter):
    """Adapter writing a registered composite's named tuple as ``ROW(...)::type``.

    ``ROW`` keeps a one-field value a row, and the cast gives the type in any
    context (``SELECT %s``).
    """

    type_name = ""

    def getquoted(self) -> bytes:
        """Return the row constructor of the items' literals, cast to the type."""
        items = b", ".join(quote_value(item, self._conn) for item in self.adapted)
        return b"ROW(" + items + b")::" + self.type_name.encode(self._codec())


def _register_default_adapters() -> None:
    """Process-wide adapter of tuples, run once by ``import tessera2``."""
    register_adapter(tuple, _TupleAdapter)


def parse_record_text(text: str) -> list[str | None]:
    """Split the text of a record, ``(1,"a b",,"")``, into its fields (``None`` for NULL).

    The server quotes a field with double quotes when it is empty or holds
    quotes, backslashes, parentheses, commas or spaces, doubling the quotes
    and backslashes inside; record input also takes a backslash before any
    character.  An empty unquoted field is NULL.
    """
    if len(text) < 2 or text[0] != "(" or text[-1] != ")":
        raise _tessera.DataError(f"failed to parse record: {text!r}")
    end = len(text) - 1
    fields: list[str | None] = []
    pos = 1
    while True:
        try:
            value, quoted, pos = scan_field(text, pos, end, ",")
        except ValueError:
            raise _tessera.DataError(f"failed to parse record: {text!r}") from None
        fields.append(value if value or quoted else None)
        if pos >= end:
            return fields
        pos += 1  # the comma


def _class_name(name: str) -> str:
    """A valid class name made of a type name."""
    cleaned = re.sub(r"\W", "_", name)
    if not cleaned or cleaned[0].isdigit() or keyword.iskeyword(cleaned):
        cleaned = "_" + cleaned
    return cleaned


class CompositeCaster:
    """One composite type's conversion: a record text into a Python object.

    ``name``, ``schema``, ``oid`` and ``array_oid`` describe the type;
    ``attnames`` and ``atttypes`` its attributes' names and type OIDs, in
    order.  ``type`` is the named tuple class made for it, ``typecaster``
    and ``array_typecaster`` the typecasters.  Every field is converted with
    the cursor's typecaster for its type, so nested composites registered in
    the same scope come back converted too.  Override :meth:`make` to build
    something else than the named tuple.
    """

    def __init__(
        self,
        name: str,
        oid: int,
        attrs: Sequence[tuple[str, int]],
        array_oid: int | None = None,
        schema: str | None = None,
    ) -> None:
        self.name = name
        self.schema = schema
        # The quoted, schema-qualified name: known when the type came from the catalogue.
        self._sql_name: str | None = None
        self.oid = oid
        self.array_oid = array_oid or None
        self.attnames = [attname for attname, _ in attrs]
        self.atttypes = [atttype for _, atttype in attrs]
        self._create_type(name, self.attnames)
        label = name.upper()
        self.typecaster = new_type((oid,), label, self.parse)
        self.array_typecaster = (
            new_array_type((self.array_oid,), f"{label}ARRAY", self.typecaster)
            if self.array_oid
            else None
        )

    def _create_type(self, name: str, attnames: list[str]) -> None:
        # Called through a plain name, so that type checkers do not take the class built
        # at run time for one of this module's own.
        make_class: Any = namedtuple
        made = make_class(_class_name(name), attnames, rename=True)
        self.type: Any = made
        self._ctor = made._make

    def make(self, values: list[Any]) -> Any:
        """Build the Python object of one value from its converted fields, in order."""
        return self._ctor(values)

    def parse(self, text: str | None, curs: Any) -> Any:
        """Typecast the text of a record of this type (``None`` for SQL NULL)."""
        if text is None:
            return None
        if not self.atttypes and text == "()":
            return self.make([])
        fields = parse_record_text(text)
        if len(fields) != len(self.atttypes):
            raise _tessera.DataError(
                f"expecting {len(self.atttypes)} components for the type {self.name}, "
                f"{len(fields)} found instead"
            )
        return self.make(
            [
                None if field is None else curs.cast(oid, field)
                for oid, field in zip(self.atttypes, fields, strict=True)
            ]
        )

    @classmethod
    def _from_db(cls, name: str, conn_or_curs: Any) -> CompositeCaster:
        """Look the type ``name`` up in the catalogue and build its caster."""
        rows = query_catalog(
            conn_or_curs,
            """\
SELECT t.oid, t.typarray, n.nspname, t.typname, a.attname, a.atttypid
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
LEFT JOIN pg_catalog.pg_attribute a
  ON a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
WHERE t.oid = pg_catalog.to_regtype(%s) AND t.typtype = 'c'
ORDER BY a.attnum""",
            (name,),
        )
        if not rows:
            raise _tessera.ProgrammingError(f"PostgreSQL composite type {name!r} not found")
        oid, array_oid, schema, typname = rows[0][:4]
        attrs = [(attname, atttypid) for *_, attname, atttypid in rows if attname is not None]
        caster = cls(typname, oid, attrs, array_oid=array_oid, schema=schema)
        conn = connection_of(conn_or_curs)
        caster._sql_name = f"{quote_ident(schema, conn)}.{quote_ident(typname, conn)}"
        return caster

    def _register(self, scope: Any) -> None:
        register_type(self.typecaster, scope)
        if self.array_typecaster is not None:
            register_type(self.array_typecaster, scope)
        sql_name = self._sql_name
        if sql_name and isinstance(self.type, type) and issubclass(self.type, tuple):
            adapter = getattr(self, "_adapter", None)
            if adapter is None:
                adapter = type(
                    f"{self.type.__name__}Adapter", (_CompositeAdapter,), {"type_name": sql_name}
                )
                self._adapter = adapter
            register_adapter(self.type, adapter)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name} oid={self.oid} attnames={self.attnames}>"


def register_composite(
    name: str,
    conn_or_curs: Any,
    globally: bool = False,
    factory: type[CompositeCaster] | None = None,
) -> CompositeCaster:
    """Read values of the composite type ``name`` (and its array) back as Python objects.

    ``name`` may be schema-qualified; the server is asked for the type
    through ``conn_or_curs``, and a name that is not a composite type raises
    :class:`~tessera2.ProgrammingError`.  ``factory`` is the
    :class:`CompositeCaster` subclass to use.  The typecasters are registered
    for ``conn_or_curs``, or for the whole process with ``globally=True``;
    objects of the caster's named tuple are sent as ``ROW(...)::name``
    everywhere (adapters are process-wide).  Returns the caster.
    """
    found = (factory or CompositeCaster)._from_db(name, conn_or_curs)
    # Registering the same type again (typically once per new connection) reuses the
    # caster, its class and its adapter: a new class each time would be kept for ever by
    # the process-wide adapters.
    key = (
        type(found),
        found.oid,
        found.array_oid,
        found.schema,
        found.name,
        tuple(found.attnames),
        tuple(found.atttypes),
    )
    caster = _known_casters.setdefault(key, found)
    caster._register(None if globally else conn_or_curs)
    return caster


#: Casters by class and type definition; see register_composite.
_known_casters: dict[tuple[Any, ...], CompositeCaster] = {}
