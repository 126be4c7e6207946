"""The package's Python type helpers: ranges, hstore, records, addresses, against plain text.

Run: python bench/bench_extras_types.py [--dsn DSN] [--rows N] [--rounds R]
Without --dsn (or TESSERA_DSN) a throwaway cluster is started for the run. Results:
each column is fetched with its typecaster and, on another cursor, as text (the
cursor's string_types maps the OID to STRING), so the difference is the Python
conversion on top of making a str. Parameters: mogrify() of one value, per value.
"""

from __future__ import annotations

import argparse
import datetime
import ipaddress
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import pgcluster  # noqa: E402

import tessera2  # noqa: E402
from tessera2 import _tessera, extras  # noqa: E402

# (label, select list over the series i, OID query or None for a fixed type)
RESULT_CASES = [
    ("int4range", "int4range(i, i + 10)", "int4range"),
    ("numrange", "numrange(i / 7.0, NULL)", "numrange"),
    ("tstzrange", "tstzrange(timestamptz '2000-01-01+00' + i * interval '1 s', NULL)", "tstzrange"),
    (
        "int4multirange",
        "int4multirange(int4range(i, i + 1), int4range(i + 5, i + 9))",
        "int4multirange",
    ),
    ("int4range[]", "ARRAY[int4range(i, i + 1), int4range(i + 5, i + 9)]", "int4range[]"),
    (
        "hstore (3 pairs)",
        "hstore(ARRAY['a', 'b c', 'd'], ARRAY[i::text, 'x \"y\"', NULL])",
        "hstore",
    ),
    ("record (3 fields)", "ROW(i, 'label ' || i, i / 7.0)::bench_card", "bench_card"),
    ("inet", "'10.0.0.0'::inet + i", "inet"),
]

PARAMETER_CASES = [
    ("int (baseline)", 12345),
    ("NumericRange", extras.NumericRange(1, 10)),
    ("DateRange", extras.DateRange(datetime.date(2020, 1, 1), datetime.date(2021, 1, 1))),
    ("tuple of 3", (1, "a", None)),
    ("hstore dict of 3", {"a": "1", "b c": 'x "y"', "d": None}),
    ("IPv4Interface", ipaddress.ip_interface("10.1.2.3/24")),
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


def mogrify_time(cur, value, count: int, rounds: int) -> float:
    times = []
    for _ in range(rounds + 1):
        start = time.perf_counter()
        for _ in range(count):
            cur.mogrify("%s", (value,))
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", default=os.environ.get("TESSERA_DSN"))
    parser.add_argument("--rows", type=int, default=200_000)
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
        conn.autocommit = True
        setup = conn.cursor()
        setup.execute("SET TIME ZONE 'UTC'")
        setup.execute("CREATE EXTENSION IF NOT EXISTS hstore")
        setup.execute("DROP TYPE IF EXISTS bench_card")
        setup.execute("CREATE TYPE bench_card AS (id int, label text, weight numeric)")
        extras.register_hstore(conn)
        extras.register_composite("bench_card", conn)
        extras.register_ipaddress(conn)
        print(f"{args.rows} rows, median of {args.rounds} fetchall() runs")
        for label, expr, typname in RESULT_CASES:
            setup.execute("SELECT %s::regtype::oid", [typname])
            oid = setup.fetchone()[0]
            sql = f"SELECT {expr} FROM generate_series(1, {args.rows}) AS s(i)"
            typed = fetch_time(conn, sql, None, args.rounds)
            text = fetch_time(conn, sql, oid, args.rounds)
            print(
                f"{label:18} typed {typed * 1e9 / args.rows:8.1f} ns/value, "
                f"as text {text * 1e9 / args.rows:7.1f} ns/value, ratio {typed / text:5.2f}"
            )
        cur = conn.cursor()
        count = max(args.rows // 10, 1)
        print(f"parameters: mogrify() of one value, {count} times, median of {args.rounds}")
        for label, value in PARAMETER_CASES:
            elapsed = mogrify_time(cur, value, count, args.rounds)
            print(f"{label:18} {elapsed * 1e9 / count:8.1f} ns/value")
        setup.execute("DROP TYPE bench_card")
        conn.close()
    finally:
        if cluster is not None:
            cluster.stop(remove=True)


if __name__ == "__main__":
    main()
