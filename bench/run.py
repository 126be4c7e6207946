"""Every workload of the driver side by side: tessera2, asyncpg, pg8000 and raw-libpq floors.

Run: python bench/run.py [--quick] [--rows N] [--repeats N] [--workloads NAMES]
                         [--drivers NAMES] [--before PYTHON] [--dsn DSN]

Without --dsn a throwaway cluster is started and reached over its Unix socket.  Every
measurement runs in a fresh process (a fresh interpreter for the Python drivers, the
C++ floor program for libpq); in each repeat every workload runs every driver in turn,
so that a slow minute of the machine hits all of them alike.  The table shows the
median of the repeats, the asyncpg/tessera2 speed ratio and tessera2 against the floor.
``--before PYTHON`` adds the tessera2 installed for another interpreter (an earlier
build) as the driver "before".
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import gc
import io
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

from benchserver import DSN_VARIABLES, add_dsn_argument, server_dsn

HERE = Path(__file__).resolve().parent
FLOOR_SOURCE = HERE / "libpq_floor.cpp"
FLOOR_BINARY = HERE.parent / "build" / "bench" / "libpq_floor"

#: Column groups of the fetch workloads: SQL over the series value ``i``.
FETCH_GROUPS: dict[str, list[str]] = {
    "a": ["i::int4", "i::int8 * 1000", "i::float8 / 3", "'row ' || i"],
    "b": [
        "(i::numeric / 7)::numeric(12,4)",
        "timestamptz '2000-01-01 00:00+02' + i * interval '1 minute'",
        "date '2000-01-01' + i % 10000",
        "i * interval '1 day 3.5 second'",
    ],
    "c": ["ARRAY[i, i + 1, i + 2, NULL, i * 2]::int4[]", "ARRAY['a' || i, 'b,c', 'q\"uote']"],
    # 32 bytes made cheaply: a digest such as md5() costs the server more than any
    # driver's own work on the value, which it would hide.
    "d": [
        "int8send(i::int8) || int8send(i::int8 * 7919) || int8send(-i::int8)"
        " || int8send(i::int8 # 6148914691236517205)"
    ],
    "e": [
        "json_build_object('id', i, 'name', 'n' || i, 'tags', json_build_array(1, 2, 'x'))",
        "jsonb_build_object('k', i, 'v', jsonb_build_array(i, 'y', true))",
    ],
}

INSERT_TABLE = "bench_insert"
INSERT_DDL = f"CREATE TABLE {INSERT_TABLE} (i int, t text, ts timestamptz, n numeric)"
INSERT_SQL = f"INSERT INTO {INSERT_TABLE} (i, t, ts, n) VALUES (%s, %s, %s, %s)"
TINY_SQL = "SELECT %s::int4 + 1"
THREADS = 8


def fetch_query(group: str, rows: int) -> str:
    cols = ", ".join(f"{e} AS c{n}" for n, e in enumerate(FETCH_GROUPS[group]))
    return f"SELECT {cols} FROM generate_series(1, {rows}) AS s(i)"


def insert_rows(n: int) -> list[tuple[Any, ...]]:
    ts = datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)
    return [(i, f"row {i}", ts, decimal.Decimal(f"{i}.25")) for i in range(n)]


# -- workloads --------------------------------------------------------------------
#
# A workload maps a driver name to (setup, timed) makers run in the worker; the value
# it reports is seconds (or, for the "rss" workloads, the peak RSS in MiB; for the
# "threads" workloads, queries per second).


class Scale:
    def __init__(self, rows: int, inserts: int, tiny: int, per_thread: int) -> None:
        self.rows, self.inserts, self.tiny, self.per_thread = rows, inserts, tiny, per_thread


def libpq_dsn_connect(driver: str, dsn: str) -> Any:
    """An open connection of ``driver`` (tessera2, tessera2-binary, before, pg8000) or an
    asyncpg runner. tessera2-binary is tessera2 with binary results (``conn.binary``)."""
    if driver in ("tessera2", "tessera2-binary", "tessera2-bytes", "before"):
        import tessera2

        conn = tessera2.connect(dsn)
        if driver == "tessera2-binary":
            conn.binary = True
        if driver == "tessera2-bytes":
            from tessera2 import extensions

            extensions.register_type(extensions.BYTEA_BYTES, conn)
            extensions.register_type(extensions.BYTEA_BYTESARRAY, conn)
        return conn
    if driver == "tessera2-aio":
        import asyncio

        import tessera2.aio

        loop = asyncio.new_event_loop()
        return AsyncConnection(loop.run_until_complete(tessera2.aio.connect(dsn)), loop)
    from bench_fetch import connection_parameters

    params = connection_parameters(dsn)
    if driver == "asyncpg":
        import asyncio

        import asyncpg

        loop = asyncio.new_event_loop()
        conn = loop.run_until_complete(
            asyncpg.connect(
                host=params["host"],
                port=int(params["port"]),
                user=params.get("user"),
                database=params["dbname"],
                ssl=False,
            )
        )
        return AsyncConnection(conn, loop)
    import pg8000.dbapi

    kwargs: dict[str, Any] = {
        "user": params.get("user"),
        "database": params["dbname"],
        "port": int(params["port"]),
    }
    if params["host"].startswith("/"):
        kwargs["unix_sock"] = f"{params['host']}/.s.PGSQL.{params['port']}"
    else:
        kwargs["host"] = params["host"]
    return pg8000.dbapi.connect(**kwargs)


class AsyncConnection:
    """An asyncpg connection with the event loop that runs it."""

    def __init__(self, conn: Any, loop: Any) -> None:
        self.conn, self.loop = conn, loop

    def __getattr__(self, name: str) -> Any:
        return getattr(self.conn, name)


def run_async(conn: AsyncConnection, coro: Any) -> Any:
    return conn.loop.run_until_complete(coro)


def reset_insert_table(driver: str, conn: Any) -> None:
    ddl = f"DROP TABLE IF EXISTS {INSERT_TABLE}; {INSERT_DDL}"
    if driver == "asyncpg":
        run_async(conn, conn.execute(ddl))
        return
    cur = conn.cursor()
    for statement in ddl.split("; "):
        cur.execute(statement)
    conn.commit()


def fetch_rows(driver: str, conn: Any, query: str) -> list[Any]:
    if driver == "asyncpg":
        return run_async(conn, conn.fetch(query))
    if driver == "tessera2-aio":

        async def fetch() -> list[Any]:
            cur = conn.cursor()
            await cur.execute(query)
            return await cur.fetchall()

        return run_async(conn, fetch())
    cur = conn.cursor()
    cur.execute(query)
    return cur.fetchall()


def worker(workload: str, driver: str, dsn: str, scale: Scale) -> Any:
    """One measurement in this process; returns its figure.

    A fetch reports two: the time of fetchall() followed by gc.collect() while the rows
    are alive, and the time of fetchall() alone. The first is the honest one: objects a
    driver leaves tracked by the collector are work the next collection does, whether
    the driver pays it inside its fetch or leaves it to whatever allocates next."""
    if workload.startswith("fetch_") or workload in ("rss_fetchall", "rss_named", "copy_out"):
        group = workload[-1] if workload.startswith("fetch_") else "a"
        query = fetch_query(group, scale.rows)
        conn = libpq_dsn_connect(driver, dsn)
        if driver == "asyncpg":
            import json as json_module

            for name in ("json", "jsonb"):
                run_async(
                    conn,
                    conn.set_type_codec(
                        name, encoder=json_module.dumps, decoder=json_module.loads,
                        schema="pg_catalog",
                    ),
                )  # fmt: skip
        gc.collect()
        start = time.perf_counter()
        fetched = None
        if workload == "copy_out":
            count = copy_out(driver, conn, query)
        elif workload == "rss_named":
            count = named_iteration(driver, conn, query)
        else:
            rows = fetch_rows(driver, conn, query)
            fetched = time.perf_counter() - start
            if workload.startswith("fetch_"):
                gc.collect()  # the rows still alive: the collector's work on them
            count = len(rows)
        elapsed = time.perf_counter() - start
        if count != scale.rows:
            raise SystemExit(f"{workload}: {count} rows, expected {scale.rows}")
        if workload.startswith("rss_"):
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        if workload.startswith("fetch_"):
            return [elapsed, fetched]
        return elapsed
    if workload == "tiny":
        conn = libpq_dsn_connect(driver, dsn)
        return tiny_loop(driver, conn, scale.tiny)
    if workload.startswith("insert_"):
        return insert(workload[len("insert_") :], driver, dsn, scale.inserts)
    if workload.startswith("threads_"):
        return threads(workload, driver, dsn, scale.per_thread)
    raise SystemExit(f"unknown workload {workload}")


def copy_out(driver: str, conn: Any, query: str) -> int:
    if driver == "asyncpg":
        chunks: list[bytes] = []

        async def sink(data: bytes) -> None:
            chunks.append(data)

        run_async(conn, conn.copy_from_query(query, output=sink))
        return b"".join(chunks).count(b"\n")
    buffer = io.BytesIO()
    cur = conn.cursor()
    if driver == "pg8000":
        cur.execute(f"COPY ({query}) TO STDOUT", stream=buffer)
    else:
        cur.copy_expert(f"COPY ({query}) TO STDOUT", buffer)
    return buffer.getvalue().count(b"\n")


def named_iteration(driver: str, conn: Any, query: str) -> int:
    count = 0
    if driver == "asyncpg":

        async def walk() -> int:
            n = 0
            async with conn.transaction():
                async for _ in conn.cursor(query, prefetch=2000):
                    n += 1
            return n

        return run_async(conn, walk())
    cur = conn.cursor("bench_named")
    cur.itersize = 2000
    cur.execute(query)
    for _ in cur:
        count += 1
    conn.rollback()
    return count


def tiny_loop(driver: str, conn: Any, n: int) -> float:
    if driver == "asyncpg":

        async def loop() -> None:
            for i in range(n):
                await conn.fetchval("SELECT $1::int4 + 1", i)

        start = time.perf_counter()
        run_async(conn, loop())
        return time.perf_counter() - start
    conn.autocommit = True
    cur = conn.cursor()
    start = time.perf_counter()
    for i in range(n):
        cur.execute(TINY_SQL, (i,))
        cur.fetchone()
    return time.perf_counter() - start


def insert(method: str, driver: str, dsn: str, n: int) -> float:
    conn = libpq_dsn_connect(driver, dsn)
    reset_insert_table(driver, conn)
    rows = insert_rows(n)
    gc.collect()
    start = time.perf_counter()
    if driver == "asyncpg":
        sql = f"INSERT INTO {INSERT_TABLE} (i, t, ts, n) VALUES ($1, $2, $3, $4)"
        if method == "executemany":
            run_async(conn, conn.executemany(sql, rows))
        elif method in ("copy", "copy_records"):
            run_async(
                conn, conn.copy_records_to_table(INSERT_TABLE, records=rows,
                                                 columns=["i", "t", "ts", "n"])
            )  # fmt: skip
        else:
            raise SystemExit(f"asyncpg has no {method}")
    else:
        cur = conn.cursor()
        if method == "executemany":
            cur.executemany(INSERT_SQL, rows)
        elif method == "copy_records":
            from tessera2 import extras

            if not hasattr(extras, "copy_records"):  # an earlier build
                raise ImportError(name="tessera2.extras.copy_records")
            extras.copy_records(cur, INSERT_TABLE, rows, columns=["i", "t", "ts", "n"])
        elif method == "copy":
            text = "".join(f"{i}\t{t}\t{ts.isoformat()}\t{d}\n" for i, t, ts, d in rows)
            cur.copy_from(io.StringIO(text), INSERT_TABLE, columns=("i", "t", "ts", "n"))
        else:
            from tessera2 import extras

            if method == "execute_values":
                extras.execute_values(
                    cur, f"INSERT INTO {INSERT_TABLE} (i, t, ts, n) VALUES %s", rows
                )
            else:
                extras.execute_batch(cur, INSERT_SQL, rows)
        conn.commit()
    elapsed = time.perf_counter() - start
    return elapsed


def threads(workload: str, driver: str, dsn: str, per_thread: int) -> float:
    """Queries per second of 1 or THREADS threads, own connections or one shared."""
    count = 1 if workload == "threads_1" else THREADS
    shared = workload == "threads_shared"
    conns = [libpq_dsn_connect(driver, dsn) for _ in range(1 if shared else count)]
    for c in conns:
        c.autocommit = True
    lock = threading.Lock()
    barrier = threading.Barrier(count + 1)

    def body(t: int) -> None:
        conn = conns[0 if shared else t]
        cur = conn.cursor()
        barrier.wait()
        for i in range(per_thread):
            if shared and driver == "pg8000":
                with lock:  # its connections are not safe to share
                    cur.execute(TINY_SQL, (i,))
                    cur.fetchone()
            else:
                cur.execute(TINY_SQL, (i,))
                cur.fetchone()

    pool = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for th in pool:
        th.start()
    barrier.wait()
    start = time.perf_counter()
    for th in pool:
        th.join()
    return count * per_thread / (time.perf_counter() - start)


# -- which driver runs what -----------------------------------------------------------

# The fetch workloads also run tessera2 with binary results.
FETCH_DRIVERS = ("libpq", "libpq-binary", "tessera2", "tessera2-binary", "tessera2-aio",
                 "asyncpg", "pg8000")  # fmt: skip

WORKLOADS: dict[str, tuple[str, tuple[str, ...]]] = {
    # name: (description, drivers)
    "fetch_a": ("fetchall int4, int8, float8, text", FETCH_DRIVERS),
    "fetch_b": ("fetchall numeric, timestamptz, date, interval", FETCH_DRIVERS),
    "fetch_c": ("fetchall int4[5], text[3]", FETCH_DRIVERS),
    "fetch_d": ("fetchall bytea (32 bytes)", (*FETCH_DRIVERS, "tessera2-bytes")),
    "fetch_e": ("fetchall json + jsonb -> objects", FETCH_DRIVERS),
    "tiny": ("tiny parameterised queries", ("libpq", "tessera2", "asyncpg", "pg8000")),
    "insert_executemany": ("insert: executemany in a transaction",
                           ("libpq-each", "libpq-pipeline", "libpq-prepared", "tessera2",
                            "asyncpg", "pg8000")),
    "insert_execute_values": ("insert: execute_values", ("tessera2",)),
    "insert_execute_batch": ("insert: execute_batch", ("tessera2",)),
    "insert_copy": ("insert: copy_from / copy_records_to_table", ("tessera2", "asyncpg")),
    "insert_copy_records": ("insert: copy_records / copy_records_to_table",
                            ("tessera2", "asyncpg")),
    "copy_out": ("COPY out, group (a)", ("libpq", "tessera2", "asyncpg", "pg8000")),
    "rss_fetchall": ("peak RSS MiB, fetchall group (a)",
                     ("tessera2", "tessera2-binary", "asyncpg", "pg8000")),
    "rss_named": ("peak RSS MiB, named-cursor iteration (a)",
                  ("tessera2", "tessera2-binary", "asyncpg")),
    "threads_1": ("queries/s, 1 thread", ("libpq", "tessera2", "pg8000")),
    "threads_own": (f"queries/s, {THREADS} threads, own connections",
                    ("libpq", "tessera2", "pg8000")),
    "threads_shared": (f"queries/s, {THREADS} threads, one shared connection",
                       ("libpq", "tessera2")),
}  # fmt: skip
HIGHER_IS_BETTER = ("threads_",)


def build_floor() -> Path:
    if FLOOR_BINARY.exists() and FLOOR_BINARY.stat().st_mtime >= FLOOR_SOURCE.stat().st_mtime:
        return FLOOR_BINARY
    compiler = os.environ.get("CXX") or shutil.which("g++") or "g++"

    def pg_config(flag: str) -> str:
        return subprocess.run(
            ["pg_config", flag], capture_output=True, text=True, check=True
        ).stdout.strip()

    FLOOR_BINARY.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [compiler, "-std=c++20", "-O2", "-pthread", f"-I{pg_config('--includedir')}",
         str(FLOOR_SOURCE), f"-L{pg_config('--libdir')}", "-lpq", "-o", str(FLOOR_BINARY)],
        check=True,
    )  # fmt: skip
    return FLOOR_BINARY


def child_env(dsn: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in DSN_VARIABLES}
    env[DSN_VARIABLES[0]] = dsn
    return env


def floor_argv(workload: str, driver: str, scale: Scale) -> list[str] | None:
    binary = str(FLOOR_BINARY)
    if workload.startswith("fetch_"):
        mode = "fetch-binary" if driver == "libpq-binary" else "fetch"
        return [binary, mode, fetch_query(workload[-1], scale.rows)]
    if workload == "copy_out":
        return [binary, "copyout", fetch_query("a", scale.rows)]
    if workload == "tiny":
        return [binary, "tiny", str(scale.tiny)]
    if workload == "insert_executemany":
        mode = {"libpq-each": "insert-each", "libpq-prepared": "insert-prepared"}.get(
            driver, "insert-pipeline"
        )
        return [binary, mode, INSERT_TABLE, str(scale.inserts)]
    if workload.startswith("threads_"):
        count = 1 if workload == "threads_1" else THREADS
        return [binary, "threads", str(scale.per_thread), str(count),
                "1" if workload == "threads_shared" else "0"]  # fmt: skip
    return None


def measure(workload: str, driver: str, dsn: str, scale: Scale, before: str | None) -> Any:
    """One measurement in a fresh process: its figure, or a short failure text."""
    env = child_env(dsn)
    if driver.startswith("libpq"):
        argv = floor_argv(workload, driver, scale)
        if argv is None:
            return "n/a"
        if workload.startswith("insert_"):
            # The floor gets the same fresh table as the drivers.
            import tessera2

            conn = tessera2.connect(dsn)
            reset_insert_table("tessera2", conn)
            conn.close()
        proc = subprocess.run(argv, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            return f"failed: {proc.stderr.strip().splitlines()[-1:]}"
        fields = dict(kv.split("=") for kv in proc.stdout.split())
        seconds = float(fields["seconds"])
        if workload.startswith("threads_"):
            return int(fields["count"]) / seconds
        return seconds
    python = before if driver == "before" else sys.executable
    argv = [
        python, str(Path(__file__).resolve()), "--worker", workload, "--driver", driver,
        "--rows", str(scale.rows), "--inserts", str(scale.inserts), "--tiny", str(scale.tiny),
        "--per-thread", str(scale.per_thread),
    ]  # fmt: skip
    proc = subprocess.run(argv, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        lines = (proc.stderr or proc.stdout).strip().splitlines()
        return f"failed: {lines[-1] if lines else proc.returncode}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt(value: Any, workload: str) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        # A fetch: with the collector's work, then the fetch alone.
        return f"{value[0]:.3f} s ({value[1]:.3f} s)"
    if workload.startswith("threads_"):
        return f"{value:,.0f}/s"
    if workload.startswith("rss_"):
        return f"{value:.0f} MiB"
    return f"{value:.3f} s"


def median_of(values: list[Any]) -> Any:
    """The median of the figures (of each part, for a fetch's pairs), else the last text."""
    numbers = [v for v in values if not isinstance(v, str)]
    if not numbers:
        return values[-1]
    if isinstance(numbers[0], list):
        return [statistics.median(v[k] for v in numbers) for k in range(len(numbers[0]))]
    return statistics.median(numbers)


def part(value: Any, k: int) -> float | None:
    """Part `k` of a figure: a fetch's pair gives its parts, a single figure itself."""
    if isinstance(value, list):
        return float(value[k])
    return float(value) if isinstance(value, (int, float)) else None


def print_table(results: dict[str, dict[str, list[Any]]], drivers: list[str]) -> str:
    lines = []
    cols = [d for d in drivers if any(d in r for r in results.values())]
    # (header, numerator driver, denominator driver, part): above 1 the denominator is
    # faster. Part 0 of a fetch is the time with the collector's work, part 1 the fetch
    # alone.
    ratios: list[tuple[str, str, str, int]] = [
        ("asyncpg/tessera2", "asyncpg", "tessera2", 0),
        ("asyncpg/tessera2 fetch only", "asyncpg", "tessera2", 1),
    ]
    for extra in ("tessera2-binary", "tessera2-bytes", "tessera2-aio"):
        if extra in cols:
            ratios.append((f"asyncpg/{extra}", "asyncpg", extra, 0))
    header = ["workload", *cols, *(r[0] for r in ratios), "tessera2/floor", "before/tessera2"]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for workload, per_driver in results.items():
        medians = {d: median_of(values) for d, values in per_driver.items()}
        cells = [WORKLOADS[workload][0]]
        cells += [fmt(medians[d], workload) if d in medians else "" for d in cols]
        higher = workload.startswith(HIGHER_IS_BETTER)
        timed = not workload.startswith("rss_")
        for _, num, den, k in ratios:
            a, b = part(medians.get(num), k), part(medians.get(den), k)
            fetch_part = k == 0 or isinstance(medians.get(den), list)
            if timed and fetch_part and a is not None and b is not None:
                cells.append(f"{a / b:.2f}")
            else:
                cells.append("")
        ours = part(medians.get("tessera2"), 0)
        floor = part(
            medians.get("libpq", medians.get("libpq-prepared", medians.get("libpq-pipeline"))), 0
        )
        if ours is not None and floor is not None:
            cells.append(f"{floor / ours:.2f}" if higher else f"{ours / floor:.2f}")
        else:
            cells.append("")
        old = part(medians.get("before"), 0)
        if ours is not None and old is not None:
            cells.append(f"{ours / old:.2f}" if higher else f"{old / ours:.2f}")
        else:
            cells.append("")
        lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines)
    print(text)
    return text


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_dsn_argument(parser)
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a tenth of the rows and inserts (fits in a few minutes)",
    )
    parser.add_argument("--rows", type=int, help="rows of the fetch workloads (1000000)")
    parser.add_argument("--inserts", type=int, help="rows of the insert workloads (200000)")
    parser.add_argument("--tiny", type=int, help="tiny queries (20000)")
    parser.add_argument("--per-thread", type=int, help="tiny queries per thread (5000)")
    parser.add_argument("--repeats", type=int, default=3, help="repeats, median taken (3)")
    parser.add_argument(
        "--workloads",
        default="all",
        help="comma-separated workloads or prefixes (all): " + ", ".join(WORKLOADS),
    )
    parser.add_argument(
        "--drivers",
        default=(
            "libpq,libpq-binary,libpq-each,libpq-pipeline,libpq-prepared,tessera2,tessera2-binary,"
            "tessera2-bytes,tessera2-aio,before,asyncpg,pg8000"
        ),
        help="drivers to run",
    )
    parser.add_argument("--before", help="interpreter with an earlier tessera2 (driver 'before')")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--driver", help=argparse.SUPPRESS)
    parser.add_argument("--output", help="also write the table to this file")
    args = parser.parse_args()  # fmt: skip
    div = 10 if args.quick else 1
    scale = Scale(
        args.rows or 1_000_000 // div,
        args.inserts or 200_000 // div,
        args.tiny or 20_000 // div,
        args.per_thread or 5_000 // div,
    )
    if args.worker:
        try:
            figure = worker(args.worker, args.driver, os.environ[DSN_VARIABLES[0]], scale)
        except ImportError as exc:
            figure = f"not installed ({exc.name})"
        print(json.dumps(figure))
        return

    wanted = [w.strip() for w in args.workloads.split(",") if w.strip()]
    workloads = [w for w in WORKLOADS if "all" in wanted or any(w.startswith(p) for p in wanted)]
    drivers = [d.strip() for d in args.drivers.split(",") if d.strip()]
    if not args.before and "before" in drivers:
        drivers.remove("before")
    build_floor()

    def runs_for(workload: str) -> list[str]:
        allowed = WORKLOADS[workload][1]
        out = []
        for d in drivers:
            base = "tessera2" if d == "before" else d
            if base in allowed or (base == "libpq" and "libpq" in allowed):
                out.append(d)
        return out

    results: dict[str, dict[str, list[Any]]] = {w: {} for w in workloads}
    with server_dsn(args.dsn, socket=True) as dsn:
        for repeat in range(args.repeats):
            for workload in workloads:
                for driver in runs_for(workload):
                    value = measure(workload, driver, dsn, scale, args.before)
                    results[workload].setdefault(driver, []).append(value)
                    print(f"[{repeat + 1}/{args.repeats}] {workload:<22} {driver:<15} "
                          f"{fmt(value, workload)}", file=sys.stderr, flush=True)  # fmt: skip
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"\n{stamp}: fetch {scale.rows:,} rows, insert {scale.inserts:,} rows, "
          f"{scale.tiny:,} tiny queries, {scale.per_thread:,} per thread; "
          f"median of {args.repeats}\n")  # fmt: skip
    table = print_table(results, drivers)
    if args.output:
        Path(args.output).write_text(table + "\n")
    failed = [
        f"{workload} {driver}: {value}"
        for workload, per_driver in results.items()
        for driver, values in per_driver.items()
        for value in values
        if isinstance(value, str) and value.startswith("failed")
    ]
    if failed:
        raise SystemExit("run: measurements failed:\n" + "\n".join(failed))


if __name__ == "__main__":
    main()
