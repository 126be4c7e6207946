"""The ``postgresql+tessera2`` and ``postgresql+tessera2_async`` dialects for SQLAlchemy 2.

Installed with ``pip install tessera2[sqlalchemy]`` and found through the
``sqlalchemy.dialects`` entry point, so no import is needed::

    from sqlalchemy import create_engine

    engine = create_engine("postgresql+tessera2://app@localhost/appdb")
    engine = create_engine("postgresql+tessera2://app@/appdb?host=/run/postgresql")

The second is for SQLAlchemy's asyncio extension, over :mod:`tessera2.aio` (it needs
the ``greenlet`` package, as every asyncio dialect of SQLAlchemy does)::

    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine("postgresql+tessera2_async://app@localhost/appdb")

Both take the same URLs and options and behave alike; ``stream()`` and ``yield_per``
read through server-side cursors, and a cancelled task (``asyncio.timeout`` included)
cancels its statement on the server before the connection is invalidated.

URL query parameters and ``connect_args`` go to :func:`tessera2.connect` (any libpq
parameter: ``sslmode``, ``application_name``, ``connect_timeout``...). The dialect adds
``client_encoding`` and, like every PostgreSQL dialect of SQLAlchemy, ``isolation_level``
(``AUTOCOMMIT`` included), ``json_serializer`` and ``json_deserializer``.

:func:`copy_insert` is a ``method`` for :meth:`pandas.DataFrame.to_sql` that sends the
rows with COPY.
"""

from __future__ import annotations

from tessera2.sqlalchemy._async import TesseraAsyncDialect
from tessera2.sqlalchemy._dialect import TesseraDialect, TesseraExecutionContext
from tessera2.sqlalchemy._pandas import copy_insert

dialect = TesseraDialect

__all__ = [
    "TesseraAsyncDialect",
    "TesseraDialect",
    "TesseraExecutionContext",
    "copy_insert",
    "dialect",
]
