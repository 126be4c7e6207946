"""Asking the server's catalogue about a type without disturbing the caller's transaction.

The registration helpers (ranges, hstore, composites) look types up by name.
A look-up in a connection that had no transaction open is rolled back
afterwards; one made inside the caller's transaction runs under a savepoint,
so a failing look-up (a name that is not even a valid type name) does not
abort that transaction.
"""

from __future__ import annotations

from typing import Any

from tessera2 import _tessera
from tessera2.extensions import TRANSACTION_STATUS_IDLE, TRANSACTION_STATUS_INTRANS

__all__ = ["connection_of", "query_catalog"]

_SAVEPOINT = "tessera2_catalog_lookup"


def connection_of(conn_or_curs: Any) -> Any:
    """The connection of ``conn_or_curs`` (a connection, or a cursor)."""
    if isinstance(conn_or_curs, _tessera.cursor):
        return conn_or_curs.connection
    if isinstance(conn_or_curs, _tessera.connection):
        return conn_or_curs
    raise TypeError(f"expected a connection or a cursor, got {type(conn_or_curs).__name__}")


def query_catalog(conn_or_curs: Any, query: str, params: tuple[Any, ...]) -> list[tuple[Any, ...]]:
    """Run one catalogue query on the connection of ``conn_or_curs`` and return its rows.

    The rows are plain tuples whatever the connection's cursor factory.
    """
    conn = connection_of(conn_or_curs)
    status = conn.info.transaction_status
    in_transaction = not conn.autocommit and status == TRANSACTION_STATUS_INTRANS
    was_idle = not conn.autocommit and status == TRANSACTION_STATUS_IDLE
    cur = conn.cursor(cursor_factory=_tessera.cursor)
    try:
        if in_transaction:
            cur.execute(f"SAVEPOINT {_SAVEPOINT}")
        try:
            cur.execute(query, params)
            rows: list[tuple[Any, ...]] = cur.fetchall()
        except BaseException:
            if in_transaction and not conn.closed:
                cur.execute(f"ROLLBACK TO SAVEPOINT {_SAVEPOINT}")
                cur.execute(f"RELEASE SAVEPOINT {_SAVEPOINT}")
            raise
        if in_transaction:
            cur.execute(f"RELEASE SAVEPOINT {_SAVEPOINT}")
        return rows
    finally:
        cur.close()
        if was_idle and not conn.closed:
            conn.rollback()
