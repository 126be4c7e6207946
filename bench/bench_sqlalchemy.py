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

Needs SQLAlchemy and pandas: ``.venv/bin/python bench/bench_sqlalchemy.py --rows 50000``.
"""

from __future__ import annotations

import argparse
import datetime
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
    args = parser.parse_args()

    rows = make_rows(args.rows)
    frame = pd.DataFrame(rows)
    with server_dsn(args.dsn, sslmode="disable") as dsn:
        engine = engine_for(dsn)
        one_by_one = engine_for(dsn, use_insertmanyvalues=False)
        metadata.drop_all(engine)
        metadata.create_all(engine)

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
        metadata.drop_all(engine)
        engine.dispose()
        one_by_one.dispose()
        named.dispose()


if __name__ == "__main__":
    main()
