"""tessera2.aio beside asyncpg: fetching column groups, tiny queries, many tasks over a pool.

Run: python bench/bench_aio.py [--dsn DSN] [--rows N] [--runs N] [--workloads NAMES]
                               [--drivers NAMES] [--json FILE]
Without --dsn (or TESSERA_BENCH_DSN / TESSERA_DSN) a throwaway cluster is started and
reached over its unix socket.

Workloads (``--workloads``, comma-separated; default all):

- ``fetch-a`` .. ``fetch-e``: one query making ``--rows`` rows on the server, executed
  and fetched whole on one connection in autocommit mode.  Groups: (a) int4, int8,
  float8, text; (b) numeric, timestamptz, date, interval; (c) int4[5], text[3];
  (d) bytea; (e) json and jsonb decoded to Python objects (asyncpg with ``json.loads``
  as its codec for both).
- ``tiny``: 20,000 parameterised one-row queries awaited one after the other on one
  connection.
- ``concurrent``: 100 tasks each running 200 tiny queries, every query on a connection
  borrowed from a pool of 10 (and given back).

Every measurement runs in a fresh interpreter (``--child``), the drivers interleaved
in every repeat; the table shows the median of ``--runs`` and the ratio to asyncpg.
The blocking driver (``tessera2``) runs the same work, except the pool, for reference:
the difference is what the event loop layer costs.
``--json FILE`` also writes the medians, for a runner that collects results.  Both
drivers run on the default event loop.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from benchserver import add_dsn_argument  # noqa: E402

GROUPS: dict[str, dict[str, str]] = {
    "a": {
        "int4": "i::int4",
        "int8": "i::int8 * 1000",
        "float8": "i::float8 / 3",
        "text": "'row ' || i",
    },
    "b": {
        "numeric": "(i::numeric / 7)::numeric(12,4)",
        "timestamptz": "timestamptz '2000-01-01 00:00+02' + i * interval '1 minute'",
        "date": "date '2000-01-01' + i % 10000",
        "interval": "i * interval '1 day 3.5 second'",
    },
    "c": {
        "int4[5]": "ARRAY[i, i + 1, i + 2, i + 3, i + 4]::int4[]",
        "text[3]": "ARRAY['a' || i, 'b,c', 'q\"uote']",
    },
    "d": {"bytea": "int8send(i::int8) || int8send(i::int8 * 7919)"},
    "e": {
        "json": "json_build_object('id', i, 'name', 'row ' || i, 'tags', json_build_array(1, 2))",
        "jsonb": "jsonb_build_object('id', i, 'ok', i % 2 = 0)",
    },
}

WORKLOADS = [*(f"fetch-{g}" for g in GROUPS), "tiny", "concurrent"]
DRIVERS = ["tessera2.aio", "asyncpg", "tessera2"]

TINY_QUERIES = 20_000
TASKS, QUERIES_PER_TASK, POOL_SIZE = 100, 200, 10


def fetch_query(group: str, rows: int, placeholder: str) -> str:
    del placeholder
    select = ", ".join(f'{expr} AS "{name}"' for name, expr in GROUPS[group].items())
    return f"SELECT {select} FROM generate_series(1, {rows}) AS s(i)"


# -- the drivers ----------------------------------------------------------------------


class Tessera:
    placeholder = "%s"

    def __init__(self, dsn: str) -> None:
        self.dsn = dsn

    async def connect(self) -> Any:
        import tessera2.aio

        return await tessera2.aio.connect(self.dsn, autocommit=True)

    async def fetchall(self, conn: Any, sql: str) -> int:
        cur = conn.cursor()
        await cur.execute(sql)
        rows = await cur.fetchall()
        return len(rows)

    async def tiny(self, conn: Any, n: int) -> None:
        cur = conn.cursor()
        for i in range(n):
            await cur.execute("SELECT %s::int4 + 1", (i,))
            await cur.fetchone()

    async def pool(self) -> Any:
        from tessera2.aio.pool import AsyncConnectionPool

        pool = AsyncConnectionPool(POOL_SIZE, POOL_SIZE, self.dsn, autocommit=True)
        await pool.open()
        return pool

    async def pooled_query(self, pool: Any, i: int) -> None:
        async with pool.connection() as conn:
            cur = conn.cursor()
            await cur.execute("SELECT %s::int4 + 1", (i,))
            await cur.fetchone()

    async def close_pool(self, pool: Any) -> None:
        await pool.close()


class Blocking:
    """The blocking driver on the same work, for reference: what the event loop adds."""

    placeholder = "%s"

    def __init__(self, dsn: str) -> None:
        self.dsn = dsn

    async def connect(self) -> Any:
        import tessera2

        conn = tessera2.connect(self.dsn)
        conn.autocommit = True
        return _Closing(conn)

    async def fetchall(self, conn: Any, sql: str) -> int:
        cur = conn.conn.cursor()
        cur.execute(sql)
        return len(cur.fetchall())

    async def tiny(self, conn: Any, n: int) -> None:
        cur = conn.conn.cursor()
        for i in range(n):
            cur.execute("SELECT %s::int4 + 1", (i,))
            cur.fetchone()

    async def pool(self) -> Any:
        raise NotApplicable


class NotApplicable(Exception):
    """The workload has no meaning for this driver."""


class _Closing:
    def __init__(self, conn: Any) -> None:
        self.conn = conn

    async def close(self) -> None:
        self.conn.close()


class Asyncpg:
    placeholder = "$1"

    def __init__(self, dsn: str) -> None:
        import tessera2.extensions

        params = tessera2.extensions.parse_dsn(dsn)
        self.kwargs = {
            "host": params.get("host"),
            "port": int(params["port"]) if "port" in params else None,
            "user": params.get("user"),
            "password": params.get("password"),
            "database": params.get("dbname"),
        }
        if params.get("sslmode"):
            self.kwargs["ssl"] = params["sslmode"]

    async def _setup(self, conn: Any) -> None:
        for name in ("json", "jsonb"):
            await conn.set_type_codec(
                name, encoder=json.dumps, decoder=json.loads, schema="pg_catalog"
            )

    async def connect(self) -> Any:
        import asyncpg

        conn = await asyncpg.connect(**self.kwargs)
        await self._setup(conn)
        return conn

    async def fetchall(self, conn: Any, sql: str) -> int:
        rows = await conn.fetch(sql)
        return len(rows)

    async def tiny(self, conn: Any, n: int) -> None:
        for i in range(n):
            await conn.fetchrow("SELECT $1::int4 + 1", i)

    async def pool(self) -> Any:
        import asyncpg

        return await asyncpg.create_pool(
            min_size=POOL_SIZE, max_size=POOL_SIZE, init=self._setup, **self.kwargs
        )

    async def pooled_query(self, pool: Any, i: int) -> None:
        async with pool.acquire() as conn:
            await conn.fetchrow("SELECT $1::int4 + 1", i)

    async def close_pool(self, pool: Any) -> None:
        await pool.close()


def make_driver(name: str, dsn: str) -> Any:
    return {"tessera2.aio": Tessera, "asyncpg": Asyncpg, "tessera2": Blocking}[name](dsn)


# -- one measurement, in a child interpreter --------------------------------------------


async def measure(driver: Any, workload: str, rows: int) -> float:
    async def timed(work: Callable[[], Awaitable[Any]]) -> float:
        start = time.perf_counter()
        await work()
        return time.perf_counter() - start

    if workload.startswith("fetch-"):
        conn = await driver.connect()
        sql = fetch_query(workload.removeprefix("fetch-"), rows, driver.placeholder)
        try:
            count = 0

            async def work() -> None:
                nonlocal count
                count = await driver.fetchall(conn, sql)

            seconds = await timed(work)
            if count != rows:
                raise SystemExit(f"{workload}: fetched {count} rows instead of {rows}")
            return seconds
        finally:
            await conn.close()
    if workload == "tiny":
        conn = await driver.connect()
        try:
            await driver.tiny(conn, 100)  # warm up
            return await timed(lambda: driver.tiny(conn, TINY_QUERIES))
        finally:
            await conn.close()
    if workload == "concurrent":
        pool = await driver.pool()
        try:

            async def task(t: int) -> None:
                for q in range(QUERIES_PER_TASK):
                    await driver.pooled_query(pool, t * QUERIES_PER_TASK + q)

            async def work() -> None:
                await asyncio.gather(*(task(t) for t in range(TASKS)))

            return await timed(work)
        finally:
            await driver.close_pool(pool)
    raise SystemExit(f"unknown workload {workload!r}")


def child(args: argparse.Namespace) -> None:
    try:
        driver = make_driver(args.driver, args.dsn)
    except ImportError:
        print(json.dumps({"error": "not installed"}))
        return
    try:
        seconds = asyncio.run(measure(driver, args.workload, args.rows))
    except NotApplicable:
        print(json.dumps({"error": "n/a"}))
        return
    print(json.dumps({"seconds": seconds}))


# -- the parent: runs, interleaving, table -----------------------------------------------


def run_child(dsn: str, driver: str, workload: str, rows: int) -> float | str:
    proc = subprocess.run(
        [
            sys.executable,
            __file__,
            "--child",
            "--dsn",
            dsn,
            "--driver",
            driver,
            "--workload",
            workload,
            "--rows",
            str(rows),
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        return "failed: " + (proc.stderr.strip().splitlines() or ["?"])[-1]
    answer = json.loads(proc.stdout.strip().splitlines()[-1])
    return answer.get("seconds", answer.get("error", "?"))  # type: ignore[no-any-return]


def parent(args: argparse.Namespace, dsn: str) -> dict[str, dict[str, Any]]:
    workloads = [w for w in args.workloads.split(",") if w]
    drivers = [d for d in args.drivers.split(",") if d]
    for w in workloads:
        if w not in WORKLOADS:
            raise SystemExit(f"bench_aio: unknown workload {w!r} (known: {', '.join(WORKLOADS)})")
    times: dict[str, dict[str, list[float]]] = {w: {d: [] for d in drivers} for w in workloads}
    notes: dict[tuple[str, str], str] = {}
    for run in range(args.runs):
        for w in workloads:
            # Interleaved, and in turn first, so a warming machine favours no driver.
            order = drivers if run % 2 == 0 else list(reversed(drivers))
            for d in order:
                result = run_child(dsn, d, w, args.rows)
                if isinstance(result, float):
                    times[w][d].append(result)
                else:
                    notes[(w, d)] = result
    medians: dict[str, dict[str, Any]] = {}
    print(f"\n{args.rows} rows per fetch, median of {args.runs} runs (seconds)\n")
    header = f"{'workload':<12}" + "".join(f"{d:>16}" for d in drivers) + f"{'ratio':>10}"
    print(header)
    print("-" * len(header))
    for w in workloads:
        medians[w] = {}
        line = f"{w:<12}"
        for d in drivers:
            if times[w][d]:
                medians[w][d] = statistics.median(times[w][d])
                line += f"{medians[w][d]:>16.4f}"
            else:
                medians[w][d] = notes.get((w, d), "no result")
                line += f"{'—':>16}"
        mine, peer = medians[w].get("tessera2.aio"), medians[w].get("asyncpg")
        if isinstance(mine, float) and isinstance(peer, float):
            line += f"{mine / peer:>10.2f}"
        print(line)
    for (w, d), note in notes.items():
        print(f"  {w} / {d}: {note}")
    print("\nratio: tessera2.aio / asyncpg (below 1: tessera2.aio is faster)")
    return medians


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter
    )
    add_dsn_argument(parser)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per fetch workload")
    parser.add_argument("--runs", type=int, default=3, help="repeats; the median is shown")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help="comma-separated")
    parser.add_argument("--drivers", default=",".join(DRIVERS), help="comma-separated")
    parser.add_argument("--json", help="also write the medians to this file")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--driver", help=argparse.SUPPRESS)
    parser.add_argument("--workload", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    if args.dsn:
        medians = parent(args, args.dsn)
    else:
        sys.path.insert(0, str(HERE.parent / "tools"))
        import pgcluster

        cluster = pgcluster.Cluster()
        cluster.start()
        try:
            medians = parent(args, cluster.dsn(host=cluster.sockdir, sslmode=None))
        finally:
            cluster.stop(remove=True)
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": args.rows, "medians": medians}, indent=2))


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
