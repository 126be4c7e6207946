"""Session characteristics of an asynchronous connection: parsing and the commands carrying them."""

from __future__ import annotations

from typing import Any

_LEVEL_NAMES = {
    1: "READ COMMITTED",
    2: "REPEATABLE READ",
    3: "SERIALIZABLE",
    4: "READ UNCOMMITTED",
}
_LEVEL_BY_NAME = {name: level for level, name in _LEVEL_NAMES.items()}


def parse_isolation_level(value: Any) -> int | None:
    """Return 1 to 4 for a level given as a number or a name, ``None`` for the default."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, str, bytes)):
        raise TypeError(f"bad type for isolation_level: {type(value).__name__}")
    if isinstance(value, int):
        if not 1 <= value <= 4:
            raise ValueError("isolation_level must be between 1 and 4")
        return value
    name = value.decode("ascii", "replace") if isinstance(value, bytes) else value
    if name.lower() == "default":
        return None
    level = _LEVEL_BY_NAME.get(name.upper())
    if level is None:
        raise ValueError(f"bad value for isolation_level: '{name}'")
    return level


def parse_onoff(value: Any) -> bool | None:
    """Return ``True``/``False`` for a readonly or deferrable value, ``None`` for the default."""
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        text = value.decode("ascii", "replace") if isinstance(value, bytes) else value
        if text.lower() == "default":
            return None
        raise ValueError(f"the only string accepted is 'default'; got {text}")
    return bool(value)


Characteristics = tuple[int | None, bool | None, bool | None]
DEFAULTS: Characteristics = (None, None, None)


def begin_command(chars: Characteristics) -> str:
    """The BEGIN opening a transaction with the given characteristics."""
    level, readonly, deferrable = chars
    parts = ["BEGIN"]
    if level is not None:
        parts.append(" ISOLATION LEVEL " + _LEVEL_NAMES[level])
    if readonly is not None:
        parts.append(" READ ONLY" if readonly else " READ WRITE")
    if deferrable is not None:
        parts.append(" DEFERRABLE" if deferrable else " NOT DEFERRABLE")
    return "".join(parts)


def defaults_command(chars: Characteristics) -> str:
    """The SET commands making ``chars`` the session's defaults (autocommit mode)."""

    def onoff(value: bool | None) -> str:
        return "DEFAULT" if value is None else ("'on'" if value else "'off'")

    level, readonly, deferrable = chars
    level_text = "DEFAULT" if level is None else f"'{_LEVEL_NAMES[level].lower()}'"
    return (
        f"SET default_transaction_isolation TO {level_text};"
        f"SET default_transaction_read_only TO {onoff(readonly)};"
        f"SET default_transaction_deferrable TO {onoff(deferrable)}"
    )
