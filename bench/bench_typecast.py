"""Result conversion cost: fetching rows of each built-in type, against the same rows as text.

Run: python bench/bench_typecast.py [--dsn DSN] [--rows N] [--rounds R]
Without --dsn (or TESSERA_DSN) a throwaway cluster is started for the run. For each
type the same result is fetched twice: with the built-in typecaster and with every
column read as text (the cursor's string_types maps the OID to STRING), so the
difference is what the conversion itself costs on top of making a str. A third figure
is the same rows in the binary format (a BINARY cursor), converted by the binary
typecasters.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import pgcluster  # noqa: E402

import tessera2  # noqa: E402
from tessera2 import _tessera  # noqa: E402

# (label, select list over the series i, OID of the column)
CASES = [
    ("int4", "i::int4", 23),
    ("int8", "i::int8 * 1000003", 20),
    ("float8", "(i / 7.0)::float8", 701),
    ("numeric", "(i / 7.0)::numeric(20,6)", 1700),
    ("text", "'value ' || i", 25),
    ("bool", "i % 2 = 0", 16),
    ("date", "date '2000-01-01' + (i % 10000)", 1082),
    ("timestamp", "timestamp '2000-01-01' + i * interval '1 second'", 1114),
    ("timestamptz", "timestamptz '2000-01-01+02' + i * interval '1 second'", 1184),
    ("interval", "i * interval '1.5 second'", 1186),
    ("bytea", "int4send(i)", 17),
    ("int4[]", "ARRAY[i, i + 1, i + 2]", 1007),
]


def fetch_time(conn, sql: str, as_text_oid: int | None, rounds: int) -> float:
    times = []
    for _ in range(rounds + 1):
        cur = conn.cursor()
        if as_text_oid is not None:
            cur.string_types = {as_text_oid: _tessera.STRING}
        cur.execute(sql)
        start = time.perf_counter()
        cur.fetchall()
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def fetch_binary_time(conn, sql: str, rounds: int) -> float:
    times = []
    for _ in range(rounds + 1):
        cur = conn.cursor()
        cur.execute(f"DECLARE bench_binary BINARY CURSOR FOR {sql}")
        cur.execute("FETCH ALL FROM bench_binary")
        start = time.perf_counter()
        cur.fetchall()
        times.append(time.perf_counter() - start)
        cur.execute("CLOSE bench_binary")
    return statistics.median(times[1:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", default=os.environ.get("TESSERA_DSN"))
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    cluster = None
    dsn = args.dsn
    if not dsn:
        cluster = pgcluster.Cluster()
        cluster.start()
        dsn = cluster.dsn()
    try:
        conn = tessera2.connect(dsn)
        conn.cursor().execute("SET TIME ZONE 'UTC'")
        print(f"{args.rows} rows, median of {args.rounds} fetchall() runs")
        for label, expr, oid in CASES:
            sql = f"SELECT {expr} FROM generate_series(1, {args.rows}) AS s(i)"
            typed = fetch_time(conn, sql, None, args.rounds)
            text = fetch_time(conn, sql, oid, args.rounds)
            binary = fetch_binary_time(conn, sql, args.rounds)
            print(
                f"{label:12} typed {typed * 1e9 / args.rows:7.1f} ns/value, "
                f"as text {text * 1e9 / args.rows:7.1f} ns/value, "
                f"ratio {typed / text:5.2f}, "
                f"binary {binary * 1e9 / args.rows:7.1f} ns/value"
            )
        conn.close()
    finally:
        if cluster is not None:
            cluster.stop(remove=True)


if __name__ == "__main__":
    main()
