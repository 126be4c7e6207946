"""Writing and reading many rows through postgresql+tessera2: the paths SQLAlchemy and
pandas can take.

Each case inserts ``--rows`` rows (int8, float8, text, timestamptz, bool) into an
empty table, or reads them back, and the table shows the median, minimum and maximum
of ``--runs`` runs. The insert cases:

- ``core executemany``: ``conn.execute(table.insert(), rows)`` with the dialect's
  default, pages of multi-row VALUES (``insertmanyvalues``);
- ``core executemany, one row a statement``: the same with ``use_insertmanyvalues``
  off, so the cursor's ``executemany()`` sends one INSERT per row;
- ``orm bulk RETURNING``: ``session.scalars(insert(...).returning(...), rows)``;
- ``core UPDATE executemany``: one UPDATE per row by key, with the dialect's
  positional parameters (which tessera2's ``executemany()`` can pipeline) and with
  ``paramstyle="pyformat"`` (named ones, sent one statement at a time);
- ``to_sql default`` / ``to_sql multi`` / ``to_sql copy_insert``: pandas' methods.

A second table puts ``postgresql+tessera2_async`` beside SQLAlchemy's
``postgresql+asyncpg`` (when asyncpg is installed) on the same workloads, in one run:

- ``core insert``: ``await conn.execute(table.insert(), rows)`` of ``--rows`` rows;
- ``orm bulk RETURNING``: ``await session.scalars(insert(...).returning(...), rows)``;
- ``read``: ``(await conn.execute(select(table))).all()`` of ``--read-rows`` rows;
- ``tasks``: ``--tasks`` tasks, each running ``--queries`` small queries (one row by
  key), each on a connection checked out of a pool of ``--pool`` for it.

Needs SQLAlchemy and pandas (and greenlet for the asyncio table):
``.venv/bin/python bench/bench_sqlalchemy.py --rows 50000``; ``--only-asyncio`` runs the
second table alone.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import gc
import importlib.util
import statistics
import time
from collections.abc import Callable
from typing import Any

import pandas as pd
from benchserver import add_dsn_argument, server_dsn
from sqlalchemy import (
    BigInteger,
    Boolean,
    Column,
    DateTime,
    Float,
    MetaData,
    Table,
    Text,
    bindparam,
    create_engine,
    insert,
    select,
    text,
    update,
)
from sqlalchemy.engine import URL, Engine
from sqlalchemy.orm import Session

from tessera2.extensions import parse_dsn
from tessera2.sqlalchemy import copy_insert

metadata = MetaData()
items = Table(
    "bench_items",
    metadata,
    Column("id", BigInteger, primary_key=True, autoincrement=False),
    Column("ratio", Float),
    Column("label", Text),
    Column("seen", DateTime(timezone=True)),
    Column("ok", Boolean),
)


def make_rows(n: int) -> list[dict[str, Any]]:
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    return [
        {
            "id": i,
            "ratio": i / 7,
            "label": f"label {i}",
            "seen": start + datetime.timedelta(seconds=i),
            "ok": i % 2 == 0,
        }
        for i in range(n)
    ]


def engine_for(dsn: str, **kwargs: Any) -> Engine:
    p = parse_dsn(dsn)
    extra = {k: v for k, v in p.items() if k not in ("user", "password", "host", "port", "dbname")}
    url = URL.create(
        "postgresql+tessera2",
        username=p.get("user"),
        password=p.get("password"),
        host=p.get("host"),
        port=int(p["port"]) if "port" in p else None,
        database=p.get("dbname"),
        query=extra,
    )
    return create_engine(url, **kwargs)


def url_for(dsn: str, driver: str) -> URL:
    p = parse_dsn(dsn)
    extra = {k: v for k, v in p.items() if k not in ("user", "password", "host", "port", "dbname")}
    return URL.create(
        f"postgresql+{driver}",
        username=p.get("user"),
        password=p.get("password"),
        host=p.get("host"),
        port=int(p["port"]) if "port" in p else None,
        database=p.get("dbname"),
        query=extra,
    )


async def driver_cases(
    dsn: str, driver: str, rows: list[dict[str, Any]], args: argparse.Namespace
) -> tuple[Any, list[tuple[str, Callable[[], Any], Callable[[], Any]]]]:
    """The asyncio workloads through ``postgresql+<driver>``: its engine and the cases,
    each a name, what readies the table for it and the timed work."""
    from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine

    url = url_for(dsn, driver)
    if driver == "asyncpg":
        # asyncpg takes no libpq parameters in the URL.
        url = url.set(query={})
    engine = create_async_engine(url, pool_size=args.pool, max_overflow=0)
    read_rows = make_rows(args.read_rows)
    by_key = text("SELECT id, label FROM bench_items WHERE id = :key")

    async def empty() -> None:
        async with engine.begin() as conn:
            await conn.execute(text("TRUNCATE bench_items"))

    async def fill() -> None:
        await empty()
        async with engine.begin() as conn:
            await conn.execute(items.insert(), read_rows)

    async def core() -> None:
        async with engine.begin() as conn:
            await conn.execute(items.insert(), rows)

    async def orm_returning() -> None:
        async with AsyncSession(engine) as s:
            (await s.scalars(insert(items).returning(items.c.id), rows)).all()
            await s.commit()

    async def read() -> None:
        async with engine.connect() as conn:
            got = (await conn.execute(select(items))).all()
        assert len(got) == len(read_rows)

    async def tasks() -> None:
        async def one(task: int) -> None:
            for q in range(args.queries):
                async with engine.connect() as conn:
                    key = (task * args.queries + q) % len(read_rows)
                    assert (await conn.execute(by_key, {"key": key})).one()[0] == key

        await asyncio.gather(*(one(t) for t in range(args.tasks)))

    async def nothing() -> None:
        pass

    async def warm() -> None:
        async with engine.connect() as conn:
            await conn.execute(text("SELECT pg_sleep(0.05)"))

    # Every connection of the pool opened once before anything is timed.
    await asyncio.gather(*(warm() for _ in range(args.pool)))
    return engine, [
        ("core insert", empty, core),
        ("orm bulk RETURNING", empty, orm_returning),
        (f"read {len(read_rows)} rows", fill, read),
        (f"tasks {args.tasks} x {args.queries} queries, pool {args.pool}", nothing, tasks),
    ]


async def asyncio_cases(
    dsn: str, drivers: list[str], rows: list[dict[str, Any]], args: argparse.Namespace
) -> dict[str, dict[str, list[float]]]:
    """Every driver's times, by case: the drivers take turns in each run of a case (the
    first of them changing from run to run), so a slow spell of the machine or of the
    server falls on all of them alike; a run's time includes a full pass of the
    collector at its end."""
    setups = {driver: await driver_cases(dsn, driver, rows, args) for driver in drivers}
    times: dict[str, dict[str, list[float]]] = {driver: {} for driver in drivers}
    names = [name for name, _, _ in setups[drivers[0]][1]]
    for index, name in enumerate(names):
        for run in range(args.runs):
            shift = run % len(drivers)
            for driver in drivers[shift:] + drivers[:shift]:
                _, prepare, work = setups[driver][1][index]
                await prepare()
                # Each run starts with nothing left for the collector and is charged
                # with the collector's pass over what it made.
                gc.collect()
                t0 = time.perf_counter()
                await work()
                gc.collect()
                times[driver].setdefault(name, []).append(time.perf_counter() - t0)
    for engine, _ in setups.values():
        await engine.dispose()
    return times


def run_asyncio_table(dsn: str, rows: list[dict[str, Any]], args: argparse.Namespace) -> None:
    drivers = ["tessera2_async"]
    if importlib.util.find_spec("asyncpg") is not None:
        drivers.append("asyncpg")
    results = asyncio.run(asyncio_cases(dsn, drivers, rows, args))
    print()
    print(f"asyncio: {args.rows} rows inserted, {args.runs} runs; median seconds (min-max)")
    header = f"{'case':40}" + "".join(f" {d:>22}" for d in drivers)
    if len(drivers) > 1:
        header += f" {'ratio':>7}"
    print(header)
    for name in results[drivers[0]]:
        line = f"{name:40}"
        for driver in drivers:
            t = results[driver][name]
            line += f" {statistics.median(t):8.3f} ({min(t):.3f}-{max(t):.3f})"
        if len(drivers) > 1:
            ratio = statistics.median(results[drivers[0]][name]) / statistics.median(
                results[drivers[1]][name]
            )
            line += f" {ratio:7.2f}"
        print(line)


def timed(prepare: Callable[[], None], work: Callable[[], None], runs: int) -> list[float]:
    times = []
    for _ in range(runs):
        prepare()
        t0 = time.perf_counter()
        work()
        times.append(time.perf_counter() - t0)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_dsn_argument(parser)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--read-rows", type=int, default=100000)
    parser.add_argument("--tasks", type=int, default=100)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--pool", type=int, default=10)
    parser.add_argument("--only-asyncio", action="store_true")
    args = parser.parse_args()

    rows = make_rows(args.rows)
    frame = pd.DataFrame(rows)
    with server_dsn(args.dsn, sslmode="disable") as dsn:
        engine = engine_for(dsn)
        one_by_one = engine_for(dsn, use_insertmanyvalues=False)
        metadata.drop_all(engine)
        metadata.create_all(engine)
        if args.only_asyncio:
            run_asyncio_table(dsn, rows, args)
            metadata.drop_all(engine)
            engine.dispose()
            one_by_one.dispose()
            return

        def empty() -> None:
            with engine.begin() as conn:
                conn.execute(text("TRUNCATE bench_items"))

        def core(eng: Engine) -> Callable[[], None]:
            def run() -> None:
                with eng.begin() as conn:
                    conn.execute(items.insert(), rows)

            return run

        named = engine_for(dsn, paramstyle="pyformat")
        renames = [{"key": r["id"], "new": f"renamed {r['id']}"} for r in rows]
        rename = update(items).where(items.c.id == bindparam("key")).values(label=bindparam("new"))

        def fill() -> None:
            empty()
            with engine.begin() as conn:
                conn.execute(items.insert(), rows)

        def updates(eng: Engine) -> Callable[[], None]:
            def run() -> None:
                with eng.begin() as conn:
                    assert conn.execute(rename, renames).rowcount == len(renames)

            return run

        def orm_returning() -> None:
            with Session(engine) as s:
                s.scalars(insert(items).returning(items.c.id), rows).all()
                s.commit()

        def to_sql(method: Any) -> Callable[[], None]:
            def run() -> None:
                frame.to_sql("bench_items", engine, index=False, if_exists="append", method=method)

            return run

        cases: list[tuple[str, Callable[[], None], Callable[[], None]]] = [
            ("core executemany", empty, core(engine)),
            ("core executemany, one row a statement", empty, core(one_by_one)),
            ("orm bulk RETURNING", empty, orm_returning),
            ("core UPDATE executemany", fill, updates(engine)),
            ("core UPDATE executemany, pyformat", fill, updates(named)),
            ("to_sql default", empty, to_sql(None)),
            ("to_sql multi", empty, to_sql("multi")),
            ("to_sql copy_insert", empty, to_sql(copy_insert)),
        ]

        def read_all() -> None:
            pd.read_sql(text("SELECT * FROM bench_items"), engine)

        def read_chunks() -> None:
            with engine.connect().execution_options(stream_results=True) as conn:
                for _ in pd.read_sql(text("SELECT * FROM bench_items"), conn, chunksize=5000):
                    pass

        def nothing() -> None:
            pass

        cases += [
            ("read_sql", nothing, read_all),
            ("read_sql chunks of 5000 (named cursor)", nothing, read_chunks),
        ]

        print(f"{args.rows} rows, {args.runs} runs; seconds")
        print(f"{'case':42} {'median':>8} {'min':>8} {'max':>8}")
        for name, prepare, work in cases:
            times = timed(prepare, work, args.runs)
            print(f"{name:42} {statistics.median(times):8.3f} {min(times):8.3f} {max(times):8.3f}")
        run_asyncio_table(dsn, rows, args)
        metadata.drop_all(engine)
        engine.dispose()
        one_by_one.dispose()
        named.dispose()


if __name__ == "__main__":
    main()
