"""The quick demo: connect, run a few statements and print typed rows."""

from __future__ import annotations

import sys

import tessera2
from tessera2 import _tessera, extensions


def main(dsn: str) -> None:
    print(f"tessera2 {tessera2.__version__}")
    print(f"libpq {_tessera.libpq_version()} (built against {_tessera.__libpq_version__})")
    conn = tessera2.connect(dsn)
    try:
        print(f"connected: {conn.dsn}")
        print(f"server version {conn.server_version}, client encoding {conn.encoding}")
        print(f"python codec for it: {extensions.encodings[conn.encoding]}")
        with conn, conn.cursor() as cur:
            cur.execute(
                "CREATE TEMP TABLE demo (id serial PRIMARY KEY, name text, price numeric(8,2),"
                " in_stock bool, added timestamptz DEFAULT now(), tags text[])"
            )
            cur.executemany(
                "INSERT INTO demo (name, price, in_stock, tags) VALUES (%s, %s, %s, %s)",
                [
                    ("tea", "3.50", True, ["hot", "leaf"]),
                    ("coffee", "2.75", False, ["hot"]),
                    ("juice", None, True, []),
                ],
            )
            print(f"inserted {cur.rowcount} rows")
            cur.execute("SELECT id, name, price, in_stock, added, tags FROM demo ORDER BY id")
            print("columns:", ", ".join(f"{c.name} ({c.type_code})" for c in cur.description))
            for row in cur:
                print("  ", row)
            cur.execute("SELECT count(*), sum(price), max(added) - min(added) FROM demo")
            count, total, span = cur.fetchone()
            print(f"{count} rows, total price {total!r}, inserted within {span!r}")
    finally:
        conn.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "")
