"""Scratch tables for tests that need a table of their own, and the count of its rows as
another session sees it."""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from typing import Any

import tessera2


def scratch_table(conn: Any, prefix: str, columns: str) -> Iterator[str]:
    """A new table ``<prefix>_<random>`` of ``columns`` (their SQL), committed on ``conn``;
    rolled back to and dropped when the generator is closed (a fixture's body)."""
    name = f"{prefix}_{uuid.uuid4().hex[:8]}"
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {name} ({columns})")
    conn.commit()
    yield name
    conn.rollback()
    cur = conn.cursor()
    cur.execute(f"DROP TABLE {name}")
    conn.commit()


def committed_rows(dsn: str, table: str) -> int:
    """The number of rows of ``table`` that a new session sees."""
    other = tessera2.connect(dsn)
    try:
        cur = other.cursor()
        cur.execute(f"SELECT count(*) FROM {table}")
        return int(cur.fetchone()[0])
    finally:
        other.close()
