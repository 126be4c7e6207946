"""Exception classes of tessera2, and lookup of the class raised for a SQLSTATE code.

The native core attaches every exception class to this module while it
initialises (``Error``, ``Warning``, ``InterfaceError``, ``DatabaseError``,
``InternalError``, ``OperationalError``, ``ProgrammingError``,
``IntegrityError``, ``DataError``, ``NotSupportedError``,
``QueryCanceledError``, ``TransactionRollbackError`` and, as it grows, the
classes for single SQLSTATE codes).  For that reason this module must not
import ``tessera2._tessera`` at import time: the core imports *us* while it is
still being set up.
"""

from __future__ import annotations

__all__ = ["lookup"]


def lookup(code: str) -> type:
    """Return the exception class raised for the SQLSTATE ``code``.

    The table lives in the native core (``_tessera.sqlstate_errors``) and is
    read on every call, so a table that the core extends later is always
    seen.  An unknown code raises ``KeyError(code)``.
    """
    from tessera2 import _tessera

    table = getattr(_tessera, "sqlstate_errors", None)
    if table is None:
        raise KeyError(code)
    try:
        return table[code]
    except KeyError:
        raise KeyError(code) from None
