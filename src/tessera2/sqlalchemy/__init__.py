"""The ``postgresql+tessera2`` dialect for SQLAlchemy 2.

Installed with ``pip install tessera2[sqlalchemy]`` and found through the
``sqlalchemy.dialects`` entry point, so no import is needed::

    from sqlalchemy import create_engine

    engine = create_engine("postgresql+tessera2://app@localhost/appdb")
    engine = create_engine("postgresql+tessera2://app@/appdb?host=/run/postgresql")

URL query parameters and ``connect_args`` go to :func:`tessera2.connect` (any libpq
parameter: ``sslmode``, ``application_name``, ``connect_timeout``...). The dialect adds
``client_encoding`` and, like every PostgreSQL dialect of SQLAlchemy, ``isolation_level``
(``AUTOCOMMIT`` included), ``json_serializer`` and ``json_deserializer``.

:func:`copy_insert` is a ``method`` for :meth:`pandas.DataFrame.to_sql` that sends the
rows with COPY.
"""

from __future__ import annotations

from tessera2.sqlalchemy._dialect import TesseraDialect, TesseraExecutionContext
from tessera2.sqlalchemy._pandas import copy_insert

dialect = TesseraDialect

__all__ = ["TesseraDialect", "TesseraExecutionContext", "copy_insert", "dialect"]
