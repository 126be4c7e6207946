"""A typical program using tessera2: it must type-check under ``mypy --strict``.

Only type-checked by tests/package/test_typing.py, never run.
"""

from __future__ import annotations

import datetime
import io
from decimal import Decimal
from typing import Any

from typing_extensions import assert_type

import tessera2
from tessera2 import errors, extensions, extras, sql
from tessera2.extensions import Column, connection, cursor


class AuditCursor(cursor):
    """A cursor subclass with a helper of its own."""

    def ids(self) -> list[int]:
        return [int(row[0]) for row in self.fetchall()]


class AuditConnection(connection):
    """A connection subclass whose cursors are AuditCursors."""

    def audit_cursor(self) -> AuditCursor:
        return self.cursor(cursor_factory=AuditCursor)


def column_names(description: tuple[Column, ...] | None) -> list[str]:
    return [column.name for column in description or ()]


def load(dsn: str) -> dict[str, Any]:
    conn = tessera2.connect(dsn, application_name="typed")
    assert_type(conn, connection)
    result: dict[str, Any] = {}
    try:
        with conn, conn.cursor() as cur:
            assert_type(cur, cursor)
            cur.execute("SELECT %s::int, %s::numeric, now()", (1, Decimal("2.5")))
            row = cur.fetchone()
            if row is not None:
                number: int = row[0]
                when: datetime.datetime = row[2]
                result["row"] = (number, when)
            result["columns"] = column_names(cur.description)
            cur.execute(
                sql.SQL("SELECT {} FROM {}").format(sql.Identifier("a"), sql.Identifier("t"))
            )
            result["all"] = cur.fetchall()
            result["query"] = cur.mogrify("SELECT %(x)s", {"x": 1}).decode()
            buffer = io.StringIO()
            cur.copy_expert("COPY (SELECT 1) TO STDOUT", buffer)
            for record in cur:
                result.setdefault("iterated", []).append(record[0])
    except errors.UniqueViolation as exc:
        assert_type(exc.pgcode, str | None)
        result["error"] = exc.diag.message_primary
    except tessera2.OperationalError:
        raise
    finally:
        conn.close()

    audit = tessera2.connect(dsn, connection_factory=AuditConnection)
    assert_type(audit, AuditConnection)
    with audit.audit_cursor() as acur:
        acur.execute("SELECT 1")
        result["ids"] = acur.ids()
    named = audit.cursor("big", cursor_factory=AuditCursor)
    assert_type(named, AuditCursor)
    rows = audit.cursor(cursor_factory=extras.RealDictCursor)
    assert_type(rows, extras.RealDictCursor)
    audit.set_session(readonly=True, autocommit=False)
    assert_type(audit.info.server_version, int)
    audit.close()
    assert_type(errors.lookup("23505"), type[tessera2.DatabaseError])
    assert_type(extensions.parse_dsn(dsn), dict[str, str])
    return result
