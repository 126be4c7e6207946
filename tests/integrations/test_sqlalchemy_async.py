"""postgresql+tessera2_async: SQLAlchemy's asyncio extension over tessera2.aio.

What is particular to the asyncio dialect: its pools, server-side cursors for
``stream()`` and ``yield_per``, cancelled tasks and timeouts reaching the server,
``run_sync``. SQLAlchemy's compliance suite runs against it as well (tools/sqla-suite.sh).
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

import pytest

sqlalchemy = pytest.importorskip("sqlalchemy", reason="SQLAlchemy is not installed")
pytest.importorskip("greenlet", reason="greenlet is not installed")

from sqlalchemy import create_engine, delete, event, func, inspect, select, text, update  # noqa: E402
from sqlalchemy import exc as sa_exc  # noqa: E402
from sqlalchemy.dialects import postgresql  # noqa: E402
from sqlalchemy.engine import URL, Engine  # noqa: E402
from sqlalchemy.ext.asyncio import (  # noqa: E402
    AsyncEngine,
    AsyncSession,
    async_sessionmaker,
    create_async_engine,
)
from sqlalchemy.orm import selectinload  # noqa: E402
from sqlalchemy.pool import AsyncAdaptedQueuePool, NullPool  # noqa: E402
from support.aiorun import run  # noqa: E402
from support.sqla_models import SCHEMA, Author, Base, Book, book_values  # noqa: E402
from test_sqlalchemy import url_for  # noqa: E402

import tessera2.aio  # noqa: E402
from tessera2 import errors  # noqa: E402

SLEEP = "SELECT pg_sleep(30)"


def async_url(dsn: str, **query: str) -> URL:
    return url_for(dsn, **query).set(drivername="postgresql+tessera2_async")


@pytest.fixture(scope="module")
def tables(dsn: str) -> Iterator[Engine]:
    """The ORM tables, created in their own schema through the blocking dialect, which
    also serves to look at the server from outside the engine under test."""
    eng = create_engine(url_for(dsn))
    with eng.begin() as conn:
        conn.execute(text("CREATE EXTENSION IF NOT EXISTS hstore"))
        conn.execute(text(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE"))
        conn.execute(text(f"CREATE SCHEMA {SCHEMA}"))
    Base.metadata.create_all(eng)
    yield eng
    with eng.begin() as conn:
        conn.execute(text(f"DROP SCHEMA {SCHEMA} CASCADE"))
    eng.dispose()


@pytest.fixture
def observer(tables: Engine) -> Engine:
    """The blocking engine over emptied tables."""
    with tables.begin() as conn:
        conn.execute(text(f"TRUNCATE {SCHEMA}.book, {SCHEMA}.author RESTART IDENTITY"))
    return tables


def with_engine(dsn: str, body: Callable[[AsyncEngine], Awaitable[Any]], **kwargs: Any) -> Any:
    """Run ``body(engine)`` in a new event loop, with an async engine disposed afterwards."""

    query = kwargs.pop("url_query", {})

    async def main() -> Any:
        engine = create_async_engine(async_url(dsn, **query), **kwargs)
        try:
            return await body(engine)
        finally:
            await engine.dispose()

    return run(main())


async def add_library(engine: AsyncEngine, authors: int = 2, books_each: int = 3) -> None:
    n = 0
    async with AsyncSession(engine) as session, session.begin():
        for a in range(authors):
            author = Author(name=f"Author {a}")
            for _ in range(books_each):
                n += 1
                author.books.append(Book(**book_values(n)))
            session.add(author)


def running(observer: Engine, query: str = SLEEP) -> list[str]:
    """The states of the server's sessions running ``query``."""
    with observer.connect() as conn:
        return list(
            conn.scalars(
                text("SELECT state FROM pg_stat_activity WHERE query = :q AND state <> 'idle'"),
                {"q": query},
            )
        )


# -- connecting and pools -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("poolclass", "expected"), [(None, AsyncAdaptedQueuePool), (NullPool, NullPool)]
)
def test_engine_and_pools(dsn: str, observer: Engine, poolclass: Any, expected: type) -> None:
    kwargs: dict[str, Any] = {} if poolclass is None else {"poolclass": poolclass}
    if poolclass is None:
        kwargs.update(pool_size=3, max_overflow=0)

    def sessions(wanted: int) -> int:
        """The engine's server sessions, once they number ``wanted`` or after 5 s (a
        server process may still be ending after its client closed the connection)."""
        for _ in range(100):
            with observer.connect() as conn:
                count = int(
                    conn.scalar(
                        text(
                            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pooled'"
                        )
                    )
                )
            if count == wanted:
                break
            time.sleep(0.05)
        return count

    async def body(engine: AsyncEngine) -> None:
        assert (engine.dialect.name, engine.dialect.driver) == ("postgresql", "tessera2_async")
        assert type(engine.pool) is expected
        async with engine.connect() as conn:
            raw = await conn.get_raw_connection()
            assert isinstance(raw.driver_connection, tessera2.aio.AsyncConnection)
            assert engine.dialect.server_version_info >= (10,)

        async def one(i: int) -> int:
            async with engine.begin() as conn:
                await conn.execute(text("SELECT pg_sleep(0.01)"))
                return int(await conn.scalar(text("SELECT :i"), {"i": i}))

        # More tasks than connections: they wait their turn, and every one is returned.
        assert await asyncio.gather(*(one(i) for i in range(12))) == list(range(12))
        # Every connection came back: the pool keeps at most its size, NullPool none.
        kept = 3 if poolclass is None else 0
        assert sessions(kept) == kept

    async def main() -> None:
        engine = create_async_engine(async_url(dsn, application_name="pooled"), **kwargs)
        try:
            await body(engine)
        finally:
            await engine.dispose()

    run(main())
    assert sessions(0) == 0


@pytest.mark.parametrize("transport", ["tcp", "socket"])
def test_url_query_and_connect_args_reach_the_connection(
    throwaway_cluster: Any, transport: str
) -> None:
    dsn = throwaway_cluster.dsn() if transport == "tcp" else throwaway_cluster.socket_dsn()

    async def body(engine: AsyncEngine) -> tuple[Any, dict[str, str]]:
        async with engine.connect() as conn:
            row = (
                await conn.execute(
                    text(
                        "SELECT current_setting('application_name'), inet_server_addr() IS NULL,"
                        " current_setting('client_encoding'), :s"
                    ),
                    {"s": "Grüße"},
                )
            ).one()
            raw = await conn.get_raw_connection()
            return row, raw.driver_connection.raw.get_dsn_parameters()

    row, params = with_engine(
        dsn,
        body,
        url_query={"application_name": "from the url"},
        connect_args={"connect_timeout": "7"},
        client_encoding="LATIN1",
    )
    assert tuple(row) == ("from the url", transport == "socket", "LATIN1", "Grüße")
    assert params["connect_timeout"] == "7"


def test_async_creator(dsn: str) -> None:
    async def main() -> None:
        made: list[Any] = []

        async def creator() -> tessera2.aio.AsyncConnection:
            made.append(await tessera2.aio.connect(dsn, application_name="made"))
            return made[-1]

        engine = create_async_engine("postgresql+tessera2_async://", async_creator=creator)
        try:
            async with engine.connect() as conn:
                assert await conn.scalar(text("SHOW application_name")) == "made"
                raw = await conn.get_raw_connection()
                assert raw.driver_connection is made[0]
        finally:
            await engine.dispose()

    run(main())


# -- the ORM and Core -----------------------------------------------------------------------


def test_orm_reads_and_writes(dsn: str, observer: Engine) -> None:
    async def body(engine: AsyncEngine) -> None:
        await add_library(engine)
        async with AsyncSession(engine) as session:
            authors = (
                await session.scalars(
                    select(Author).options(selectinload(Author.books)).order_by(Author.id)
                )
            ).all()
            books = [book for author in authors for book in author.books]
            for n, book in enumerate(books, start=1):
                expected = book_values(n)
                assert {name: getattr(book, name) for name in expected} == expected
        async with AsyncSession(engine) as session:
            async with session.begin():
                await session.execute(update(Book).where(Book.id <= 2).values(title="changed"))
                await session.execute(delete(Book).where(Book.id == 6))
            try:
                async with session.begin():
                    session.add(Author(name="Author 0"))  # unique: refused at commit
            except sa_exc.IntegrityError as error:
                assert isinstance(error.orig, errors.UniqueViolation)
            else:
                raise AssertionError("the duplicate was accepted")

    with_engine(dsn, body)
    with observer.connect() as conn:
        titles = conn.execute(text(f"SELECT id, title FROM {SCHEMA}.book ORDER BY id")).all()
        assert [t for _, t in titles[:2]] == ["changed", "changed"]
        assert [i for i, _ in titles] == [1, 2, 3, 4, 5]
        assert conn.scalar(text(f"SELECT count(*) FROM {SCHEMA}.author")) == 2


@pytest.mark.parametrize("how", ["stream", "stream_scalars", "yield_per", "autocommit"])
def test_streaming_uses_a_named_cursor(dsn: str, observer: Engine, how: str) -> None:
    names: list[str | None] = []

    def record(conn: Any, cursor: Any, *args: Any) -> None:
        names.append(cursor._cursor.name)

    async def body(engine: AsyncEngine) -> tuple[list[list[int]], list[str], list[str]]:
        await add_library(engine, authors=1, books_each=7)
        event.listen(engine.sync_engine, "after_cursor_execute", record)
        query = select(Book.id).order_by(Book.id)
        async with engine.connect() as conn:
            if how == "autocommit":
                # Outside a transaction the cursor is declared WITH HOLD.
                conn = await conn.execution_options(isolation_level="AUTOCOMMIT")
            if how == "yield_per":
                session = AsyncSession(bind=conn)
                result = await session.stream_scalars(
                    select(Book).order_by(Book.id).execution_options(yield_per=3)
                )
                parts = result.partitions()
                first = [b.id for b in await anext(parts)]
                declared = list(await conn.scalars(text("SELECT name FROM pg_cursors")))
                batches = [first] + [[b.id for b in part] async for part in parts]
            else:
                if how == "stream_scalars":
                    scalars = await conn.stream_scalars(
                        query, execution_options={"max_row_buffer": 3}
                    )
                else:
                    scalars = (
                        await conn.stream(query, execution_options={"max_row_buffer": 3})
                    ).scalars()
                first = list(await scalars.fetchmany(3))
                declared = list(await conn.scalars(text("SELECT name FROM pg_cursors")))
                batches = [first]
                while part := list(await scalars.fetchmany(3)):
                    batches.append(part)
                await scalars.close()
            after = list(await conn.scalars(text("SELECT name FROM pg_cursors")))
            if how == "yield_per":
                await session.close()
        return batches, declared, after

    batches, declared, after = with_engine(dsn, body)
    # The query ran on a server-side cursor, declared while the rows were read and
    # closed with the result.
    assert names[0] and names[0] in declared
    assert names[0] not in after
    assert batches == [[1, 2, 3], [4, 5, 6], [7]]


# -- transactions -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "setting", "value"),
    [
        ({"isolation_level": "REPEATABLE READ"}, "transaction_isolation", "repeatable read"),
        ({"isolation_level": "SERIALIZABLE"}, "transaction_isolation", "serializable"),
        ({"postgresql_readonly": True}, "transaction_read_only", "on"),
        ({"postgresql_deferrable": True}, "transaction_deferrable", "on"),
    ],
)
def test_session_characteristics(
    dsn: str, options: dict[str, Any], setting: str, value: str
) -> None:
    async def body(engine: AsyncEngine) -> tuple[str, str]:
        async with engine.connect() as conn:
            conn = await conn.execution_options(**options)
            inside = await conn.scalar(text(f"SHOW {setting}"))
        # The pooled connection is back to the defaults for its next user.
        async with engine.connect() as conn:
            return inside, await conn.scalar(text(f"SHOW {setting}"))

    inside, after = with_engine(dsn, body, pool_size=1, max_overflow=0)
    assert inside == value
    assert after != value


def test_autocommit_and_savepoints(dsn: str, observer: Engine) -> None:
    table = Author.__table__

    async def body(engine: AsyncEngine) -> None:
        async with engine.connect() as conn:
            auto = await conn.execution_options(isolation_level="AUTOCOMMIT")
            assert await auto.get_isolation_level() == "AUTOCOMMIT"
            await auto.execute(table.insert().values(name="committed at once"))
            # Seen by another connection without any commit.
            with observer.connect() as other:
                assert other.scalar(select(func.count()).select_from(table)) == 1
            await auto.execute(text(f"VACUUM {SCHEMA}.author"))
        async with engine.begin() as conn:
            nested = await conn.begin_nested()
            await conn.execute(table.insert().values(name="undone"))
            await nested.rollback()
            await conn.execute(table.insert().values(name="kept"))
        async with engine.connect() as conn:
            raw = await conn.get_raw_connection()
            assert raw.driver_connection.autocommit is False

    with_engine(dsn, body, pool_size=1, max_overflow=0)
    with observer.connect() as conn:
        names = conn.scalars(text(f"SELECT name FROM {SCHEMA}.author ORDER BY id")).all()
    assert names == ["committed at once", "kept"]


def test_two_phase_commit(dsn: str, observer: Engine, needs_prepared_transactions: None) -> None:
    table = Author.__table__

    def prepared() -> list[str]:
        with observer.connect() as conn:
            return list(conn.scalars(text("SELECT gid FROM pg_prepared_xacts")))

    # Through the synchronous face of each connection (run_sync), as SQLAlchemy 2.0's
    # asyncio connections have no begin_twophase() of their own.
    def commit(conn: Any) -> None:
        # An id of the application's own, with what a string literal must escape.
        tx = conn.begin_twophase("it's \\ mine")
        conn.execute(table.insert().values(name="two-phase"))
        tx.prepare()
        assert "it's \\ mine" in prepared()
        tx.commit()

    def roll_back(conn: Any) -> None:
        tx = conn.begin_twophase()
        conn.execute(table.insert().values(name="rolled back"))
        tx.prepare()
        tx.rollback()

    def leave_prepared(conn: Any) -> str:
        tx = conn.begin_twophase()
        conn.execute(table.insert().values(name="recovered"))
        tx.prepare()
        conn.invalidate()
        return str(tx.xid)

    def recover(conn: Any, xid: str) -> None:
        assert xid in conn.recover_twophase()
        conn.commit_prepared(xid, recover=True)

    async def body(engine: AsyncEngine) -> None:
        for step in (commit, roll_back):
            async with engine.connect() as conn:
                await conn.run_sync(step)
        # A prepared transaction left behind is found and finished from another connection.
        async with engine.connect() as conn:
            xid = await conn.run_sync(leave_prepared)
        async with engine.connect() as conn:
            await conn.run_sync(recover, xid)

    with_engine(dsn, body)
    assert prepared() == []
    with observer.connect() as conn:
        names = conn.scalars(text(f"SELECT name FROM {SCHEMA}.author ORDER BY id")).all()
    assert names == ["two-phase", "recovered"]


# -- cancellation, timeouts and disconnects ---------------------------------------------------


async def cancel_by_timeout(coro: Awaitable[Any]) -> None:
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            await coro


async def cancel_by_wait_for(coro: Awaitable[Any]) -> None:
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(coro, 0.3)


async def cancel_task(coro: Awaitable[Any]) -> None:
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("cancel", [cancel_by_timeout, cancel_by_wait_for, cancel_task])
@pytest.mark.parametrize("where", ["transaction", "autocommit", "stream"])
def test_cancelled_statement_stops_on_the_server(
    dsn: str, observer: Engine, cancel: Callable[[Awaitable[Any]], Awaitable[None]], where: str
) -> None:
    if cancel is cancel_by_timeout and not hasattr(asyncio, "timeout"):
        pytest.skip("asyncio.timeout needs Python 3.11")

    async def statement(engine: AsyncEngine) -> None:
        async with engine.connect() as conn:
            if where == "autocommit":
                conn = await conn.execution_options(isolation_level="AUTOCOMMIT")
            await conn.execute(Author.__table__.insert().values(name="before"))
            if where == "stream":
                await conn.stream(text(SLEEP))
            else:
                await conn.execute(text(SLEEP))

    async def body(engine: AsyncEngine) -> None:
        await cancel(statement(engine))
        # The statement ended on the server before the task saw its cancellation.
        assert running(observer) == []
        assert engine.pool.checkedout() == 0
        async with engine.connect() as conn:
            assert await conn.scalar(text("SELECT 1")) == 1

    with_engine(dsn, body, pool_size=1, max_overflow=0)
    with observer.connect() as conn:
        committed = conn.scalar(text(f"SELECT count(*) FROM {SCHEMA}.author"))
    # Only autocommit had committed the row before the statement that was cancelled.
    assert committed == (1 if where == "autocommit" else 0)


@pytest.mark.parametrize("pre_ping", [True, False])
def test_terminated_backend(dsn: str, observer: Engine, pre_ping: bool) -> None:
    """pool_pre_ping replaces a connection whose backend is gone; without it the
    error is recognised as a disconnect and the pool is invalidated."""

    async def body(engine: AsyncEngine) -> None:
        async with engine.connect() as conn:
            pid = await conn.scalar(text("SELECT pg_backend_pid()"))
        with observer.connect() as admin:
            assert admin.scalar(text("SELECT pg_terminate_backend(:pid)"), {"pid": pid})
        if not pre_ping:
            async with engine.connect() as conn:
                with pytest.raises(sa_exc.OperationalError) as info:
                    await conn.execute(text("SELECT 1"))
            assert info.value.connection_invalidated
        async with engine.connect() as conn:
            assert await conn.scalar(text("SELECT pg_backend_pid()")) != pid
        assert engine.pool.checkedout() == 0

    with_engine(dsn, body, pool_pre_ping=pre_ping, pool_size=1, max_overflow=0)


# -- run_sync ----------------------------------------------------------------------------------


def test_run_sync_with_metadata_and_inspection(dsn: str, tables: Engine) -> None:
    metadata = sqlalchemy.MetaData(schema=SCHEMA)
    sqlalchemy.Table("made_by_run_sync", metadata, sqlalchemy.Column("id", sqlalchemy.Integer))

    async def body(engine: AsyncEngine) -> tuple[list[str], list[str]]:
        async with engine.begin() as conn:
            await conn.run_sync(metadata.create_all)
            made = await conn.run_sync(lambda c: inspect(c).get_table_names(schema=SCHEMA))
            await conn.run_sync(metadata.drop_all)
        async with engine.connect() as conn:
            left = await conn.run_sync(lambda c: inspect(c).get_table_names(schema=SCHEMA))
        return made, left

    made, left = with_engine(dsn, body)
    assert "made_by_run_sync" in made
    assert "made_by_run_sync" not in left
    assert {"author", "book"} <= set(left)


def test_arrays_of_types_without_a_typecaster(dsn: str, tables: Engine) -> None:
    """ARRAY(MONEY) and citext[] come back as lists through the asyncio dialect too."""
    with tables.begin() as conn:
        conn.execute(text("CREATE EXTENSION IF NOT EXISTS citext"))
    money = sqlalchemy.Table(
        "async_money",
        sqlalchemy.MetaData(schema=SCHEMA),
        sqlalchemy.Column("amounts", postgresql.ARRAY(postgresql.MONEY)),
    )

    async def body(engine: AsyncEngine) -> Any:
        async with engine.begin() as conn:
            await conn.execute(text("SET LOCAL lc_monetary TO 'C'"))
            await conn.run_sync(money.create)
            await conn.execute(money.insert(), [{"amounts": ["$2.00", "$6.50"]}])
            amounts = await conn.scalar(select(money.c.amounts))
            row = (await conn.execute(text("SELECT ARRAY['x'::citext, NULL], ARRAY[B'101']"))).one()
            await conn.run_sync(money.drop)
            return amounts, tuple(row)

    assert with_engine(dsn, body) == (["$2.00", "$6.50"], (["x", None], ["101"]))


def test_sessionmaker_expire_and_refresh(dsn: str, observer: Engine) -> None:
    async def body(engine: AsyncEngine) -> None:
        make = async_sessionmaker(engine, expire_on_commit=False)
        async with make() as session, session.begin():
            session.add(Author(name="first"))
        async with make() as session:
            author = await session.scalar(select(Author))
            assert author is not None
            with observer.begin() as conn:
                conn.execute(text(f"UPDATE {SCHEMA}.author SET name = 'second'"))
            await session.refresh(author)
            assert author.name == "second"

    with_engine(dsn, body)


# -- what SQLAlchemy's own suites and applications found, in fresh interpreters ------------


@pytest.mark.parametrize("driver", ["tessera2", "tessera2_async"])
def test_uuid_values_read_back_can_be_sent_again(run_python: Any, dsn: str, driver: str) -> None:
    """uuid.UUID as a plain parameter of text(), into a DOMAIN over uuid, with nothing
    registered by the application (a fresh interpreter)."""
    url = async_url(dsn).set(drivername=f"postgresql+{driver}").render_as_string(False)
    done = run_python(
        f"""
        import asyncio, uuid
        from sqlalchemy import text
        from sqlalchemy.ext.asyncio import create_async_engine
        from sqlalchemy import create_engine

        def body(conn):
            conn.execute(text("CREATE DOMAIN pg_temp.ref AS uuid"))
            conn.execute(text("CREATE TEMP TABLE t (r pg_temp.ref)"))
            value = conn.scalar(text("SELECT cast(:u AS uuid)"), {{"u": uuid.UUID(int=1)}})
            assert value == uuid.UUID(int=1), value
            conn.execute(text("INSERT INTO t VALUES (:r)"), [{{"r": value}}, {{"r": None}}])
            again = conn.scalar(text("SELECT count(*) FROM t WHERE r = :r"), {{"r": value}})
            assert again == 1, again

        async def main():
            engine = create_async_engine({url!r})
            async with engine.connect() as conn:
                await conn.run_sync(body)
            await engine.dispose()

        if {driver!r} == "tessera2":
            with create_engine({url!r}).connect() as conn:
                body(conn)
        else:
            asyncio.run(main())
        print("ok")
        """
    )
    assert done.stdout == "ok\n", done.stderr


@pytest.mark.parametrize("driver", ["tessera2", "tessera2_async"])
def test_test_suites_find_the_provisioning(run_python: Any, dsn: str, driver: str) -> None:
    """SQLAlchemy's test plugin creates and drops the databases of parallel runs through
    the routines the dialect's package provides."""
    url = async_url(dsn).set(drivername=f"postgresql+{driver}").render_as_string(False)
    done = run_python(
        f"""
        import types
        from sqlalchemy import create_engine
        from sqlalchemy.ext.asyncio import create_async_engine
        from sqlalchemy.testing import provision

        if {driver!r} == "tessera2":
            engine = create_engine({url!r})
        else:
            engine = create_async_engine({url!r}).sync_engine
        engine.dialect.load_provisioning()
        config = types.SimpleNamespace(
            db=engine, options=types.SimpleNamespace(postgresql_templatedb="template0")
        )
        provision.create_db(config, create_engine({url!r}.replace("_async", "")), "tessera_follower")
        print(provision.drop_db.fns.get("postgresql") is not None)
        provision.drop_db(config, create_engine({url!r}.replace("_async", "")), "tessera_follower")
        print("ok")
        """
    )
    assert done.stdout == "True\nok\n", done.stderr


def test_alembic_async_template(run_python: Any, dsn: str, tmp_path: Any) -> None:
    """Alembic's async template end to end: revision --autogenerate, upgrade, downgrade."""
    pytest.importorskip("alembic", reason="Alembic is not installed")
    url = async_url(dsn).render_as_string(False)
    (tmp_path / "notes_models.py").write_text(
        "import sqlalchemy as sa\n"
        "from sqlalchemy.dialects import postgresql\n"
        "metadata = sa.MetaData()\n"
        "sa.Table('alembic_async_note', metadata,\n"
        "    sa.Column('id', sa.Uuid, primary_key=True),\n"
        "    sa.Column('body', postgresql.JSONB, nullable=False),\n"
        "    sa.Column('tags', postgresql.ARRAY(sa.Text)),\n"
        "    sa.Column('at', sa.DateTime(timezone=True), server_default=sa.func.now()))\n"
    )
    done = run_python(
        f"""
        import pathlib, sys
        from alembic import command
        from alembic.config import Config
        from sqlalchemy import create_engine, inspect, text

        root = pathlib.Path({str(tmp_path)!r})
        sys.path.insert(0, str(root))
        ini = root / "alembic.ini"
        cfg = Config(str(ini))
        command.init(cfg, str(root / "migrations"), template="async")
        cfg = Config(str(ini))
        cfg.set_main_option("sqlalchemy.url", {url!r}.replace("%", "%%"))
        env = root / "migrations" / "env.py"
        env.write_text(
            env.read_text().replace(
                "target_metadata = None",
                "sys.path.insert(0, " + repr(str(root)) + ")\\n"
                "import notes_models\\ntarget_metadata = notes_models.metadata",
            ).replace("import asyncio", "import asyncio\\nimport sys")
        )
        script = command.revision(cfg, message="notes", autogenerate=True)
        text_of = pathlib.Path(script.path).read_text()
        assert "op.create_table('alembic_async_note'" in text_of, text_of
        blocking = create_engine({url!r}.replace("+tessera2_async", "+tessera2"))
        command.upgrade(cfg, "head")
        with blocking.connect() as conn:
            columns = [c["name"] for c in inspect(conn).get_columns("alembic_async_note")]
            assert columns == ["id", "body", "tags", "at"], columns
            assert conn.scalar(text("SELECT version_num FROM alembic_version")) == script.revision
        # Nothing left to generate once the database is up to date.
        again = command.revision(cfg, message="nothing", autogenerate=True)
        assert "op.create_table" not in pathlib.Path(again.path).read_text()
        pathlib.Path(again.path).unlink()
        command.downgrade(cfg, "base")
        with blocking.connect() as conn:
            assert not inspect(conn).has_table("alembic_async_note")
            conn.execute(text("DROP TABLE alembic_version"))
            conn.commit()
        print("ok")
        """
    )
    assert done.stdout.endswith("ok\n"), done.stdout + done.stderr
