"""Decoding a logical replication stream against fetching the same rows.

Run: python bench/bench_pgoutput.py [--dsn DSN] [--rows N] [--runs N] [--binary]
Without --dsn (or TESSERA_BENCH_DSN / TESSERA_DSN) a throwaway cluster is started for the run.

One transaction inserts ``--rows`` rows of the fetch benchmark's group (a) (int4, int8,
float8, text) into a published table. The stream of that transaction is read once from
a pgoutput slot and kept as ReplicationMessage objects; then each run decodes all of
them with a fresh ``tessera2.pgoutput.Decoder`` (the Relation message included), into
Insert messages whose ``new`` maps column names to typed values. The comparison is
``fetchall()`` of the same rows from the table, on an ordinary connection. The table
gives the median of ``--runs``, the changes decoded per second, and decode / fetch,
whose target is at most 2.
"""

from __future__ import annotations

import argparse
import gc
import select
import statistics
import sys
import time
from typing import Any

from benchserver import add_dsn_argument, server_dsn

import tessera2
from tessera2 import pgoutput

#: The ways of decoding that are timed.
HOW = {
    "each": "decode() of each message, each dropped once handled",
    "list": "decode() of each message, all kept in a list",
    "many": "decode_many() of all messages into a list",
}

GROUP_A = ["i::int4", "i::int8 * 1000", "i::float8 / 3", "'row ' || i"]


def prepare(dsn: str, rows: int) -> tuple[Any, str]:
    conn = tessera2.connect(dsn)
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("SET synchronous_commit = on")
    pgoutput.drop_slot(conn, "bench_pgoutput")
    pgoutput.drop_publication(conn, "bench_pgoutput")
    cur.execute("DROP TABLE IF EXISTS bench_pgoutput_a")
    cur.execute("CREATE TABLE bench_pgoutput_a (a int4, b int8, c float8, d text)")
    pgoutput.create_publication(conn, "bench_pgoutput", ["bench_pgoutput_a"])
    pgoutput.create_slot(conn, "bench_pgoutput")
    cur.execute(
        f"INSERT INTO bench_pgoutput_a SELECT {', '.join(GROUP_A)} FROM generate_series(1, %s) i",
        (rows,),
    )
    return conn, "bench_pgoutput"


def receive(dsn: str, slot: str, binary: bool) -> tuple[list[Any], float]:
    """Every message of the slot's one transaction, undecoded, and the time it took."""
    consumer = pgoutput.Consumer(dsn, slot, ["bench_pgoutput"], binary=binary)
    messages: list[Any] = []
    cursor = consumer.cursor
    started = time.perf_counter()
    while True:
        m = cursor.read_message()
        if m is None:
            select.select([cursor], [], [], 1.0)
            continue
        messages.append(m)
        if m.payload[:1] == b"C":
            break
    elapsed = time.perf_counter() - started
    consumer.ack(int(messages[-1].data_start))
    consumer.close()
    return messages, elapsed


def time_decode(cursor: Any, messages: list[Any], how: str) -> float:
    decoder = pgoutput.Decoder(cursor)
    decode = decoder.decode
    started = time.perf_counter()
    if how == "each":
        # As a consumer does: every change handled, then dropped.
        for m in messages:
            last = decode(m)
        out = [last]
    elif how == "list":
        out = [decode(m) for m in messages]
    else:
        out = decoder.decode_many(messages)
    elapsed = time.perf_counter() - started
    assert isinstance(out[-1], pgoutput.Commit), out[-1]
    del out
    return elapsed


def time_fetch(conn: Any, binary: bool) -> float:
    cur = conn.cursor()
    cur.binary = binary
    started = time.perf_counter()
    cur.execute("SELECT a, b, c, d FROM bench_pgoutput_a")
    rows = cur.fetchall()
    elapsed = time.perf_counter() - started
    del rows
    cur.close()
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_dsn_argument(parser)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--binary", action="store_true", help="values in the binary format")
    args = parser.parse_args()

    with server_dsn(args.dsn) as dsn:
        conn, slot = prepare(dsn, args.rows)
        try:
            messages, received = receive(dsn, slot, args.binary)
            changes = sum(1 for m in messages if m.payload[:1] == b"I")
            assert changes == args.rows, (changes, args.rows)
            decode_times: dict[str, list[float]] = {h: [] for h in HOW}
            fetch_times = []
            for _ in range(args.runs):
                # Alternated, so that a slow moment of the machine hits all alike.
                for how in HOW:
                    decode_times[how].append(time_decode(conn.cursor(), messages, how))
                    gc.collect()
                fetch_times.append(time_fetch(conn, args.binary))
                gc.collect()
        finally:
            cur = conn.cursor()
            pgoutput.drop_slot(conn, slot)
            pgoutput.drop_publication(conn, "bench_pgoutput")
            cur.execute("DROP TABLE IF EXISTS bench_pgoutput_a")
            conn.close()

    fetch = statistics.median(fetch_times)
    fmt = "binary" if args.binary else "text"
    print(
        f"pgoutput decode vs fetchall, group (a), {args.rows:,} rows, {fmt}, median of {args.runs}"
    )
    print("| measure | time | per second | / fetchall (target <= 2) |")
    print("|---|---|---|---|")
    print(
        f"| stream received (server decoding, once) | {received:.3f} s | {args.rows / received:,.0f} changes/s | |"
    )
    for how, label in HOW.items():
        t = statistics.median(decode_times[how])
        print(f"| {label} | {t:.3f} s | {args.rows / t:,.0f} changes/s | {t / fetch:.2f} |")
    print(f"| fetchall of the same rows | {fetch:.3f} s | {args.rows / fetch:,.0f} rows/s | 1.00 |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
