"""postgresql+tessera2_async: the pages of an INSERT of many rows, bound to one unnamed
statement per text, give what the blocking dialect's pages with literals inline give."""

from __future__ import annotations

import asyncio
import datetime
from typing import Any

import pytest

sqlalchemy = pytest.importorskip("sqlalchemy", reason="SQLAlchemy is not installed")
pytest.importorskip("greenlet", reason="greenlet is not installed")

from sqlalchemy import (  # noqa: E402
    BigInteger,
    Boolean,
    Column,
    DateTime,
    Float,
    Integer,
    MetaData,
    Table,
    Text,
    create_engine,
    insert,
    select,
    text,
)
from sqlalchemy import exc as sa_exc  # noqa: E402
from sqlalchemy.ext.asyncio import create_async_engine  # noqa: E402
from support.aiorun import run  # noqa: E402
from test_sqlalchemy import url_for  # noqa: E402

metadata = MetaData()
pages = Table(
    "async_pages",
    metadata,
    Column("id", BigInteger, primary_key=True, autoincrement=False),
    Column("small", Integer),
    Column("ratio", Float),
    Column("label", Text),
    Column("seen", DateTime(timezone=True)),
    Column("ok", Boolean),
)

AT = datetime.datetime(2024, 5, 1, 12, 30, tzinfo=datetime.timezone.utc)


def row(i: int, **changes: Any) -> dict[str, Any]:
    base = {
        "id": i,
        "small": 3 * i,
        "ratio": i / 7,
        "label": f"it's {i}",
        "seen": AT + datetime.timedelta(seconds=i),
        "ok": i % 2 == 0,
    }
    return {**base, **changes}


ROWS = [row(i) for i in range(10)]


def run_both(dsn: str, rows: list[dict[str, Any]]) -> list[Any]:
    """Inserts `rows` (pages of 3, RETURNING in parameter order) through the blocking
    and the asyncio dialect, each into an empty table: for each, the rows returned and
    stored, or the error raised (its class, SQLSTATE and message)."""
    statement = insert(pages).returning(pages, sort_by_parameter_order=True)

    def outcome(work: Any) -> Any:
        try:
            return work()
        except sa_exc.DBAPIError as error:
            return (type(error.orig), error.orig.pgcode, error.orig.pgerror)

    blocking = create_engine(url_for(dsn), insertmanyvalues_page_size=3)
    with blocking.begin() as conn:
        metadata.drop_all(conn)
        metadata.create_all(conn)

    def blocking_work() -> Any:
        with blocking.begin() as conn:
            returned = conn.execute(statement, rows).all()
        with blocking.connect() as conn:
            return returned, conn.execute(select(pages).order_by(pages.c.id)).all()

    results = [outcome(blocking_work)]
    with blocking.begin() as conn:
        conn.execute(text("TRUNCATE async_pages"))

    async def asyncio_work() -> Any:
        engine = create_async_engine(
            url_for(dsn).set(drivername="postgresql+tessera2_async"), insertmanyvalues_page_size=3
        )
        try:
            try:
                async with engine.begin() as conn:
                    returned = (await conn.execute(statement, rows)).all()
                async with engine.connect() as conn:
                    stored = (await conn.execute(select(pages).order_by(pages.c.id))).all()
            except sa_exc.DBAPIError as error:
                return (type(error.orig), error.orig.pgcode, error.orig.pgerror)
            return returned, stored
        finally:
            await engine.dispose()

    results.append(run(asyncio_work()))
    with blocking.begin() as conn:
        metadata.drop_all(conn)
    blocking.dispose()
    return results


@pytest.fixture
def trials(monkeypatch) -> list[bool]:
    """What the asyncio dialect's page trials decided, in order (True: bound)."""
    from tessera2.aio.cursor import AsyncCursor

    decided: list[bool] = []
    try_page = AsyncCursor._try_page

    async def recorded(self: Any, page: Any) -> bool:
        accepted = await try_page(self, page)
        decided.append(accepted)
        return accepted

    monkeypatch.setattr(AsyncCursor, "_try_page", recorded)
    return decided


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(ROWS, id="rows"),
        # NULLs and the values around the integer types' edges: other parameter types.
        pytest.param(
            [*ROWS[:4], row(4, small=None, label=None), row(5, id=2**40, small=-(2**31))],
            id="edges",
        ),
        pytest.param([*ROWS[:4], row(4, label="a\\b")], id="backslash"),
        # Failures on a later page: the first one is raised, as with literals.
        pytest.param([*ROWS[:5], row(1)], id="duplicate-key"),
        pytest.param([*ROWS[:4], row(4, small=2**31)], id="out-of-range"),
        pytest.param([*ROWS[:4], row(4, small="x")], id="text-for-integer"),
    ],
)
def test_pages_match_the_blocking_dialect(dsn, rows, trials) -> None:
    blocking, asyncio_dialect = run_both(dsn, rows)
    assert asyncio_dialect == blocking
    # The first page's text was bound (the later ones may not be: other types, or a
    # text the server reads differently).
    assert trials[0] is True


def test_pages_bound_while_the_unnamed_statement_holds(sent_sql, dsn) -> None:
    url = url_for(dsn).set(drivername="postgresql+tessera2_async")
    body = f"""
    import asyncio
    from sqlalchemy import column, insert, table, text
    from sqlalchemy.ext.asyncio import create_async_engine

    async def main(url):
        engine = create_async_engine(url, insertmanyvalues_page_size=2)
        t = table("t", column("id"), column("at"))
        rows = [{{"id": i, "at": str(i)}} for i in range(6)]
        async with engine.begin() as conn:
            await conn.execute(text("CREATE TEMP TABLE t (id int, at text)"))
            await conn.execute(insert(t).returning(t.c.id), rows)
            # Another statement replaces the unnamed one: the next pages prepare again.
            await conn.execute(text("SELECT 1"))
            await conn.execute(insert(t).returning(t.c.id), rows)
        async with engine.connect() as conn:
            await conn.execution_options(isolation_level="AUTOCOMMIT")
            await conn.execute(text("CREATE TEMP TABLE u (id int)"))
            await conn.execute(insert(table("u", column("id"))), [{{"id": 1}}, {{"id": 2}}])
            await conn.execute(text("INSERT INTO u VALUES (3)"))
            u = table("u", column("id"))
            await conn.execute(insert(u).returning(u.c.id), [{{"id": 4}}, {{"id": 5}}])
        await engine.dispose()

    asyncio.run(main({url.render_as_string(hide_password=False)!r}))
    """
    counts = {
        kind: len(sent_sql(body, kind))
        for kind in ("async/prepare", "async/params", "async/prepared")
    }
    # Twice: the trial's preparation, the first page prepared and run, the others run.
    assert counts == {"async/prepare": 2, "async/params": 2, "async/prepared": 4}
    # In autocommit mode no transaction keeps the session: the literals go inline.
    inline = sent_sql(body, "async")
    assert "INSERT INTO u (id) VALUES (4), (5) RETURNING u.id" in inline


def test_pages_through_a_pool_in_transaction_mode(throwaway_cluster) -> None:
    """Clients that take turns on a bouncer's server sessions transaction by
    transaction: each transaction prepares its own pages again."""
    from support import pgbouncer

    program = pgbouncer.find_pgbouncer()
    if program is None:
        pytest.skip("pgbouncer is not installed (Debian: apt-get install pgbouncer)")
    bouncer = pgbouncer.PgBouncer(throwaway_cluster, program, {"default_pool_size": "1"})
    bouncer.start()
    t = Table("bounced_pages", MetaData(), Column("id", Integer), Column("client", Integer))
    direct = create_engine(url_for(throwaway_cluster.dsn()))
    with direct.begin() as conn:
        t.drop(conn, checkfirst=True)
        t.create(conn)

    async def client(engine: Any, number: int) -> list[int]:
        got = []
        for round_ in range(4):
            rows = [{"id": round_ * 10 + i, "client": number} for i in range(5)]
            async with engine.begin() as conn:
                # Texts of their own: a session's unnamed statement may be the other's.
                returning = (t.c.id,) if number == 0 else (t.c.id, t.c.client)
                result = await conn.execute(insert(t).returning(*returning), rows)
                got.extend(r[0] for r in result)
        return got

    async def main() -> list[list[int]]:
        engines = [
            create_async_engine(
                url_for(bouncer.dsn()).set(drivername="postgresql+tessera2_async"),
                insertmanyvalues_page_size=2,
            )
            for _ in range(2)
        ]
        try:
            return list(await asyncio.gather(*(client(e, n) for n, e in enumerate(engines))))
        finally:
            for e in engines:
                await e.dispose()

    try:
        results = run(main())
    finally:
        bouncer.stop()
    expected = [round_ * 10 + i for round_ in range(4) for i in range(5)]
    assert results == [expected, expected]
    with direct.begin() as conn:
        assert conn.execute(select(t.c.client, t.c.id).order_by(t.c.client, t.c.id)).all() == [
            (n, i) for n in range(2) for i in sorted(expected)
        ]
        t.drop(conn)
    direct.dispose()


def test_page_shapes_follow_the_text(dsn) -> None:
    """One cursor given texts in turn (as one executemany's pages are, the last one
    shorter) reads each as a cursor given only that text does, also after a text
    with no page form."""
    from support.asyncwait import wait

    import tessera2

    two = "INSERT INTO t VALUES (%s, %s), (%s, %s)"
    one = "INSERT INTO t VALUES (%s, %s)"
    none = "SELECT %s ORDER BY 1"
    texts = [
        (two, (1, "a", 2, "b")),
        (one, (3, "c")),
        (two, (4, 5.5, 6, None)),
        (none, (1,)),
        (two, (7, "d", 8, "e")),
    ]
    conn = tessera2.connect(dsn, async_=True)
    wait(conn)
    try:
        shared = conn.cursor()
        for query, values in texts:
            page = shared._bound_page(query, values)
            alone = conn.cursor()._bound_page(query, values)
            if alone is None:
                assert page is None, query
            else:
                assert page is not None and page[1] == alone[1], query
    finally:
        conn.close()
