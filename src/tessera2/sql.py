"""Composition of SQL statements from fixed text, identifiers, literals and placeholders.

Objects of this module are put together with ``+``, ``*``, :meth:`SQL.format`
and ``join()``, and turned into text by ``as_string(context)`` only when the
connection (or cursor) they are meant for is known, so identifiers and values
are quoted the way that connection needs::

    query = sql.SQL("SELECT {} FROM {} WHERE id = {}").format(
        sql.Identifier("name"), sql.Identifier("public", "users"), sql.Placeholder()
    )
    cur.execute(query, (42,))
"""

from __future__ import annotations

import string
from collections.abc import Iterable
from typing import Any

from tessera2 import _tessera, extensions

__all__ = [
    "Composable",
    "Composed",
    "SQL",
    "Identifier",
    "Literal",
    "Placeholder",
    "NULL",
    "DEFAULT",
]

_formatter = string.Formatter()


class Composable:
    """Base of every piece of a SQL statement.

    A composable wraps one value; subclasses decide how that value is written
    as SQL text by :meth:`as_string`.  Two composables are equal when they are
    of the same class and wrap equal values.
    """

    def __init__(self, wrapped: Any) -> None:
        self._wrapped = wrapped

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._wrapped!r})"

    def as_string(self, context: Any) -> str:
        """Return the SQL text of this object for ``context`` (a connection or a cursor)."""
        raise NotImplementedError

    def _as_format_string(self, context: Any) -> str:
        """Return the SQL text of this object for a query that will be formatted with
        parameters, where a ``%`` that is not a placeholder must be written ``%%``.

        Fixed text and placeholders are written by :meth:`as_string` as they are;
        :class:`Literal` and :class:`Identifier` double the ``%`` of what they quote, so
        a ``%`` inside a value reaches the server as that character and can never
        become a placeholder of its own.
        """
        return self.as_string(context)

    def __add__(self, other: Composable) -> Composed:
        if isinstance(other, Composed):
            return Composed([self]) + other
        if isinstance(other, Composable):
            return Composed([self, other])
        return NotImplemented

    def __mul__(self, n: int) -> Composed:
        return Composed([self] * n)

    def __eq__(self, other: object) -> bool:
        return type(self) is type(other) and self._wrapped == other._wrapped

    def __ne__(self, other: object) -> bool:
        return not self == other


class Composed(Composable):
    """A sequence of composables, written one after the other."""

    def __init__(self, seq: Iterable[Composable]) -> None:
        items = list(seq)
        for item in items:
            if not isinstance(item, Composable):
                raise TypeError(f"Composed elements must be Composable, got {item!r} instead")
        super().__init__(items)

    @property
    def seq(self) -> list[Composable]:
        """The composables of the sequence, as a new list."""
        return list(self._wrapped)

    def __iter__(self):  # type: ignore[no-untyped-def]
        return iter(self._wrapped)

    def __add__(self, other: Composable) -> Composed:
        if isinstance(other, Composed):
            return Composed(self._wrapped + other._wrapped)
        if isinstance(other, Composable):
            return Composed(self._wrapped + [other])
        return NotImplemented

    def as_string(self, context: Any) -> str:
        return "".join(item.as_string(context) for item in self._wrapped)

    def _as_format_string(self, context: Any) -> str:
        return "".join(item._as_format_string(context) for item in self._wrapped)

    def join(self, joiner: SQL | str) -> Composed:
        """Return the items of this sequence with ``joiner`` (an ``SQL`` or a str) between them."""
        if isinstance(joiner, str):
            joiner = SQL(joiner)
        elif not isinstance(joiner, SQL):
            raise TypeError(f"Composed.join() argument must be a string or an SQL, got {joiner!r}")
        return joiner.join(self._wrapped)


class SQL(Composable):
    """Fixed SQL text, written exactly as given and never quoted.

    Only text that comes from the program itself belongs here; values from
    outside go through :class:`Literal` or a :class:`Placeholder`.
    """

    _wrapped: str

    def __init__(self, string: str) -> None:
        if not isinstance(string, str):
            raise TypeError("SQL values must be strings")
        super().__init__(string)

    @property
    def string(self) -> str:
        """The text wrapped."""
        return self._wrapped

    def as_string(self, context: Any) -> str:
        return self._wrapped

    def format(self, *args: Composable, **kwargs: Composable) -> Composed:
        """Return the text with its ``{}`` fields replaced by the composables given.

        Fields are ``{}`` (the next positional argument), ``{0}`` (a
        positional argument by index) or ``{name}`` (a keyword argument);
        ``{{`` and ``}}`` stand for literal braces.  Automatic and manual
        numbering cannot be mixed.  Format specifications (``{:x}``),
        conversions (``{!r}``) and attribute or index lookups in field
        names are rejected with ``ValueError``.
        """
        parts: list[Composable] = []
        auto_index = 0  # next argument taken by a bare {}
        manual = False  # whether a numbered field such as {0} was seen
        for text, field, spec, conversion in _formatter.parse(self._wrapped):
            if spec:
                raise ValueError("format specifications are not supported in SQL fields")
            if conversion:
                raise ValueError("conversions are not supported in SQL fields")
            if text:
                parts.append(SQL(text))
            if field is None:
                continue
            if field == "":
                if manual:
                    raise ValueError("cannot switch from manual field numbering to automatic")
                parts.append(args[auto_index])
                auto_index += 1
            elif field.isdigit():
                if auto_index:
                    raise ValueError("cannot switch from automatic field numbering to manual")
                manual = True
                parts.append(args[int(field)])
            elif field.isidentifier():
                parts.append(kwargs[field])
            else:
                raise ValueError(f"unsupported SQL field name: {field!r}")
        return Composed(parts)

    def join(self, seq: Iterable[Composable]) -> Composed:
        """Return the composables of ``seq`` with this text between each two of them."""
        parts: list[Composable] = []
        for item in seq:
            if parts:
                parts.append(self)
            parts.append(item)
        return Composed(parts)


class Identifier(Composable):
    """A name of a database object (table, column, schema...), quoted as an identifier.

    Several strings make a qualified name: ``Identifier("public", "users")``
    is written ``"public"."users"``.
    """

    _wrapped: tuple[str, ...]

    def __init__(self, *strings: str) -> None:
        if not strings:
            raise TypeError("Identifier cannot be empty")
        for part in strings:
            if not isinstance(part, str):
                raise TypeError("SQL identifier parts must be strings")
        super().__init__(strings)

    @property
    def strings(self) -> tuple[str, ...]:
        """The parts of the name."""
        return self._wrapped

    @property
    def string(self) -> str:
        """The name, when it has a single part."""
        if len(self._wrapped) != 1:
            raise AttributeError(f"the Identifier has {len(self._wrapped)} strings, not one")
        return self._wrapped[0]

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(map(repr, self._wrapped))})"

    def as_string(self, context: Any) -> str:
        return ".".join(_tessera.quote_ident(part, context) for part in self._wrapped)

    def _as_format_string(self, context: Any) -> str:
        return self.as_string(context).replace("%", "%%")


class Literal(Composable):
    """A Python value, written as a SQL literal through the adaptation of the core."""

    @property
    def wrapped(self) -> Any:
        """The Python value wrapped."""
        return self._wrapped

    def as_string(self, context: Any) -> str:
        conn = _connection_of(context)
        if self._wrapped is None:
            # No adapter is registered for None: SQL writes it as NULL everywhere.
            return "NULL"
        adapted = _tessera.adapt(self._wrapped)
        if hasattr(adapted, "prepare"):
            adapted.prepare(conn)
        quoted: str | bytes = adapted.getquoted()
        if isinstance(quoted, bytes):
            quoted = quoted.decode(extensions.encodings[conn.encoding])
        return quoted

    def _as_format_string(self, context: Any) -> str:
        return self.as_string(context).replace("%", "%%")


class Placeholder(Composable):
    """A query parameter marker: ``%s``, or ``%(name)s`` when named."""

    _wrapped: str | None

    def __init__(self, name: str | None = None) -> None:
        if isinstance(name, str):
            if ")" in name:
                raise ValueError(f"invalid name: {name!r}")
        elif name is not None:
            raise TypeError(f"expected string or None as name, got {name!r}")
        super().__init__(name)

    @property
    def name(self) -> str | None:
        """The name of the parameter, or None for a positional one."""
        return self._wrapped

    def __repr__(self) -> str:
        if self._wrapped is None:
            return f"{type(self).__name__}()"
        return f"{type(self).__name__}({self._wrapped!r})"

    def as_string(self, context: Any) -> str:
        if self._wrapped is None:
            return "%s"
        return f"%({self._wrapped})s"


def _connection_of(context: Any) -> Any:
    """Return the connection of ``context``, which is a connection or a cursor."""
    if isinstance(context, extensions.connection):
        return context
    cursor_type = getattr(_tessera, "cursor", None)
    if cursor_type is not None and isinstance(context, cursor_type):
        return context.connection
    raise TypeError(f"context must be a connection or a cursor, got {context!r}")


NULL = SQL("NULL")
DEFAULT = SQL("DEFAULT")
