"""UUID values: sending :class:`uuid.UUID` objects and receiving uuid columns as them.

:class:`uuid.UUID` parameters are adapted from import on; uuid columns come back as
text until :func:`register_uuid` is called.
"""

from __future__ import annotations

import uuid
from typing import Any

from tessera2._adapter import Adapter
from tessera2.extensions import new_array_type, new_type, register_adapter, register_type

# The names tessera2.extras offers.
__all__ = ["UUID_adapter", "register_uuid"]

UUID_OID = 2950
UUIDARRAY_OID = 2951


class UUID_adapter(Adapter):
    """Adapter writing a :class:`uuid.UUID` as ``'...'::uuid``."""

    def __init__(self, value: uuid.UUID) -> None:
        super().__init__(value)

    def getquoted(self) -> bytes:
        """Return the SQL literal: the canonical text form, cast to uuid."""
        # str() of a UUID is always 36 hex digits and dashes: nothing to escape.
        return f"'{self.adapted}'::uuid".encode("ascii")


def _register_uuid_adapter() -> None:
    """Adapt :class:`uuid.UUID` values (done at import; :func:`register_uuid` does it again)."""
    register_adapter(uuid.UUID, UUID_adapter)


def _cast_uuid(value: str | None, cur: Any) -> uuid.UUID | None:
    return None if value is None else uuid.UUID(value)


def register_uuid(oids: Any = None, conn_or_curs: Any = None) -> Any:
    """Send :class:`uuid.UUID` objects as uuid values and read uuid columns back as them.

    The adapter is always process-wide; the typecasters for uuid and uuid[]
    are registered for ``conn_or_curs``, or for the whole process when it is
    ``None``.  ``oids`` overrides the OIDs: one OID for the value type alone
    (no array typecaster), or a pair ``(oid, array_oid)``.  Returns the value
    typecaster.
    """
    if oids is None:
        oid, array_oid = UUID_OID, UUIDARRAY_OID
    elif isinstance(oids, int):
        oid, array_oid = oids, None
    else:
        oid, array_oid = oids
    caster = new_type((oid,), "UUID", _cast_uuid)
    register_type(caster, conn_or_curs)
    if array_oid is not None:
        register_type(new_array_type((array_oid,), "UUID[]", caster), conn_or_curs)
    register_adapter(uuid.UUID, UUID_adapter)
    return caster
