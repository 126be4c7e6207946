"""The mistake the stubs exist to catch: a row used without checking for None.

Only type-checked by tests/package/test_typing.py, never run.
"""

from __future__ import annotations

import tessera2


def first_value(dsn: str) -> object:
    conn = tessera2.connect(dsn)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    value = cur.fetchone()[0]  # MISTAKE: fetchone() returns None past the last row
    conn.close()
    return value
