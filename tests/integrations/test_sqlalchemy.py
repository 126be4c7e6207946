"""postgresql+tessera2 as an application uses it: the ORM, Core, transactions, pools, errors."""

from __future__ import annotations

import json
import threading
from collections.abc import Iterator
from typing import Any

import pytest

sqlalchemy = pytest.importorskip("sqlalchemy", reason="SQLAlchemy is not installed")

from sqlalchemy import create_engine, delete, event, func, insert, select, text, update  # noqa: E402
from sqlalchemy import exc as sa_exc  # noqa: E402
from sqlalchemy.engine import URL, Engine  # noqa: E402
from sqlalchemy.orm import Session, joinedload, selectinload  # noqa: E402
from support.sqla_models import SCHEMA, Author, Base, Book, Mood, book_values  # noqa: E402

import tessera2  # noqa: E402
from tessera2 import errors  # noqa: E402
from tessera2.extensions import parse_dsn  # noqa: E402


def url_for(dsn: str, **query: str) -> URL:
    """The SQLAlchemy URL of the server a libpq connection string names."""
    p = parse_dsn(dsn)
    extra = {k: v for k, v in p.items() if k not in ("user", "password", "host", "port", "dbname")}
    extra.update(query)
    return URL.create(
        "postgresql+tessera2",
        username=p.get("user"),
        password=p.get("password"),
        host=p.get("host"),
        port=int(p["port"]) if "port" in p else None,
        database=p.get("dbname"),
        query=extra,
    )


@pytest.fixture(scope="module")
def engine(dsn: str) -> Iterator[Engine]:
    """An engine with the ORM tables created (in their own schema), dropped at the end."""
    eng = create_engine(url_for(dsn))
    with eng.begin() as conn:
        conn.execute(text("CREATE EXTENSION IF NOT EXISTS hstore"))
        conn.execute(text(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE"))
        conn.execute(text(f"CREATE SCHEMA {SCHEMA}"))
    # A new engine: this one has looked for hstore before the extension existed.
    eng.dispose()
    eng = create_engine(url_for(dsn))
    Base.metadata.create_all(eng)
    yield eng
    with eng.begin() as conn:
        conn.execute(text(f"DROP SCHEMA {SCHEMA} CASCADE"))
    eng.dispose()


@pytest.fixture
def session(engine: Engine) -> Iterator[Session]:
    """A session over emptied tables."""
    with engine.begin() as conn:
        conn.execute(text(f"TRUNCATE {SCHEMA}.book, {SCHEMA}.author RESTART IDENTITY"))
    with Session(engine) as s:
        yield s


def statements(engine: Engine) -> tuple[list[str], Any]:
    """A list that fills with every statement the engine's cursors execute, and the
    listener to remove afterwards."""
    seen: list[str] = []

    def record(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        seen.append(statement)

    event.listen(engine, "before_cursor_execute", record)
    return seen, record


def add_library(session: Session, authors: int = 2, books_each: int = 3) -> None:
    n = 0
    for a in range(authors):
        author = Author(name=f"Author {a}")
        for _ in range(books_each):
            n += 1
            author.books.append(Book(**book_values(n)))
        session.add(author)
    session.commit()


# -- connecting ---------------------------------------------------------------------


@pytest.mark.parametrize("transport", ["tcp", "socket"])
def test_url_query_and_connect_args_reach_the_connection(
    throwaway_cluster: Any, transport: str
) -> None:
    dsn = throwaway_cluster.dsn() if transport == "tcp" else throwaway_cluster.socket_dsn()
    eng = create_engine(
        url_for(dsn, application_name="from the url"), connect_args={"connect_timeout": "7"}
    )
    try:
        with eng.connect() as conn:
            row = conn.execute(
                text(
                    "SELECT current_setting('application_name'), inet_server_addr() IS NULL,"
                    " current_database()"
                )
            ).one()
            params = conn.connection.dbapi_connection.get_dsn_parameters()
    finally:
        eng.dispose()
    assert row == ("from the url", transport == "socket", throwaway_cluster.dbname)
    assert params["connect_timeout"] == "7"


@pytest.mark.parametrize(
    ("url", "expected"),
    [
        (
            "postgresql+tessera2://u:p%40ss@h:6543/db?sslmode=require",
            {
                "user": "u",
                "password": "p@ss",
                "host": "h",
                "port": 6543,
                "dbname": "db",
                "sslmode": "require",
            },
        ),
        (
            "postgresql+tessera2://u@/db?host=/run/pg",
            {"user": "u", "dbname": "db", "host": "/run/pg"},
        ),
        (
            "postgresql+tessera2:///db?host=h1:5432&host=h2:5433",
            {"dbname": "db", "host": "h1,h2", "port": "5432,5433"},
        ),
        (
            "postgresql+tessera2:///db?host=h1,h2&port=1,2",
            {"dbname": "db", "host": "h1,h2", "port": "1,2"},
        ),
        ("postgresql+tessera2://", {}),
    ],
)
def test_connect_arguments_from_the_url(url: str, expected: dict[str, Any]) -> None:
    eng = create_engine(url)
    assert eng.dialect.create_connect_args(eng.url) == ([], expected)


def test_dialect_is_found_by_name(dsn: str) -> None:
    eng = create_engine(url_for(dsn))
    assert type(eng.dialect).__module__.startswith("tessera2.sqlalchemy")
    assert (eng.dialect.name, eng.dialect.driver) == ("postgresql", "tessera2")
    with eng.connect() as conn:
        assert isinstance(conn.connection.dbapi_connection, tessera2.extensions.connection)
        assert eng.dialect.server_version_info >= (10,)
    eng.dispose()


def test_client_encoding(dsn: str) -> None:
    eng = create_engine(url_for(dsn), client_encoding="LATIN1")
    with eng.connect() as conn:
        assert conn.scalar(text("SHOW client_encoding")) == "LATIN1"
        assert conn.scalar(text("SELECT :s"), {"s": "Grüße"}) == "Grüße"
    eng.dispose()


# -- the ORM --------------------------------------------------------------------------


def test_every_column_type_round_trips(session: Session) -> None:
    add_library(session, authors=1, books_each=2)
    session.expunge_all()
    books = session.scalars(select(Book).order_by(Book.id)).all()
    for n, book in enumerate(books, start=1):
        expected = book_values(n)
        assert {name: getattr(book, name) for name in expected} == expected
    # And the server sees them as the types they are.
    assert (
        session.scalar(
            select(Book.id).where(
                Book.pages.contains(11),
                Book.attrs["k"] == "2",
                Book.details["nested"]["list"][1].astext == "two",
                sqlalchemy.literal("t2") == sqlalchemy.any_(Book.tags),
                Book.mood == Mood.calm,
            )
        )
        == 2
    )


@pytest.mark.parametrize(("option", "selects"), [(joinedload, 1), (selectinload, 2)])
def test_relationship_loading(engine: Engine, session: Session, option: Any, selects: int) -> None:
    add_library(session)
    session.expunge_all()
    seen, listener = statements(engine)
    try:
        authors = (
            session.scalars(select(Author).options(option(Author.books)).order_by(Author.id))
            .unique()
            .all()
        )
        titles = [[b.title for b in a.books] for a in authors]
    finally:
        event.remove(engine, "before_cursor_execute", listener)
    assert titles == [["Book 1", "Book 2", "Book 3"], ["Book 4", "Book 5", "Book 6"]]
    assert len([s for s in seen if s.lstrip().upper().startswith("SELECT")]) == selects


def test_bulk_insert_with_returning_sends_pages(engine: Engine, session: Session) -> None:
    """Many rows go as multi-row VALUES pages, their ids in the order given."""
    author = Author(name="bulk")
    session.add(author)
    session.flush()
    rows = [dict(book_values(n), author_id=author.id) for n in range(1, 2501)]
    seen, listener = statements(engine)
    try:
        ids = session.scalars(insert(Book).returning(Book.id, sort_by_parameter_order=True), rows)
        ids = ids.all()
    finally:
        event.remove(engine, "before_cursor_execute", listener)
    assert ids == list(range(1, 2501))
    inserts = [s for s in seen if s.startswith("INSERT")]
    assert len(inserts) == 3  # pages of 1000
    assert session.scalar(select(func.count()).select_from(Book)) == 2500
    assert session.get(Book, 2500).title == "Book 2500"


def test_update_and_delete(session: Session) -> None:
    add_library(session)
    result = session.execute(
        update(Book).where(Book.in_print.is_(False)).values(price=Book.price * 2, tags=["x"])
    )
    assert result.rowcount == 3
    # executemany of an UPDATE: rowcounts summed over the parameter sets.
    result = session.execute(
        update(Book.__table__).where(Book.__table__.c.id == sqlalchemy.bindparam("b_id")),
        [{"b_id": 1, "title": "one"}, {"b_id": 2, "title": "two"}, {"b_id": 99, "title": "x"}],
    )
    assert result.rowcount == 2
    assert session.execute(delete(Book).where(Book.id > 4)).rowcount == 2
    session.commit()
    got = session.execute(select(Book.id, Book.title, Book.price, Book.tags).order_by(Book.id))
    assert [tuple(r) for r in got] == [
        (1, "one", book_values(1)["price"] * 2, ["x"]),
        (2, "two", book_values(2)["price"], book_values(2)["tags"]),
        (3, "Book 3", book_values(3)["price"] * 2, ["x"]),
        (4, "Book 4", book_values(4)["price"], book_values(4)["tags"]),
    ]


def open_cursors(engine: Engine) -> list[str]:
    with engine.connect() as other:
        return list(other.scalars(text("SELECT name FROM pg_cursors")))


@pytest.mark.parametrize("how", ["stream_results", "yield_per", "autocommit"])
def test_streaming_uses_a_named_cursor(engine: Engine, session: Session, how: str) -> None:
    add_library(session, authors=1, books_each=7)
    names: list[str | None] = []

    def record(conn: Any, cursor: Any, *args: Any) -> None:
        names.append(cursor.name)

    event.listen(engine, "after_cursor_execute", record)
    try:
        with engine.connect() as conn:
            if how == "autocommit":
                # Outside a transaction the cursor is declared WITH HOLD.
                conn.execution_options(isolation_level="AUTOCOMMIT")
            if how in ("stream_results", "autocommit"):
                result = conn.execution_options(stream_results=True, max_row_buffer=3).execute(
                    select(Book.id).order_by(Book.id)
                )
                first = list(result.scalars().fetchmany(3))
                declared = list(conn.scalars(text("SELECT name FROM pg_cursors")))
                batches = [first] + [list(result.scalars().fetchmany(3)) for _ in range(2)]
            else:
                with Session(bind=conn) as s:
                    result = s.scalars(
                        select(Book).order_by(Book.id).execution_options(yield_per=3)
                    )
                    parts = result.partitions()
                    first = [b.id for b in next(parts)]
                    declared = list(conn.scalars(text("SELECT name FROM pg_cursors")))
                    batches = [first] + [[b.id for b in part] for part in parts]
            result.close()
            after = list(conn.scalars(text("SELECT name FROM pg_cursors")))
    finally:
        event.remove(engine, "after_cursor_execute", record)
    # The query ran on a server-side cursor, declared while the rows were read and
    # closed with the result.
    assert names[0] and names[0] in declared
    assert names[0] not in after
    assert batches == [[1, 2, 3], [4, 5, 6], [7]]


# -- transactions -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "level", ["READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE", "READ UNCOMMITTED"]
)
def test_isolation_levels(engine: Engine, level: str) -> None:
    with engine.connect().execution_options(isolation_level=level) as conn:
        assert conn.get_isolation_level() == level
        assert conn.scalar(text("SHOW transaction_isolation")) == level.lower()
    # The pooled connection is back to the default for the next user.
    with engine.connect() as conn:
        assert conn.scalar(text("SHOW transaction_isolation")) == "read committed"


def test_autocommit_level(engine: Engine, session: Session) -> None:
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        assert conn.get_isolation_level() == "AUTOCOMMIT"
        conn.execute(insert(Author.__table__).values(name="committed at once"))
        # Seen by another connection without any commit.
        assert session.scalar(select(Author.name)) == "committed at once"
        # Statements that refuse to run in a transaction block work.
        conn.execute(text(f"VACUUM {SCHEMA}.author"))
    with engine.connect() as conn:
        assert conn.connection.dbapi_connection.autocommit is False


@pytest.mark.parametrize(
    ("option", "setting"),
    [
        ("postgresql_readonly", "transaction_read_only"),
        ("postgresql_deferrable", "transaction_deferrable"),
    ],
)
def test_readonly_and_deferrable(engine: Engine, option: str, setting: str) -> None:
    with engine.connect().execution_options(**{option: True}) as conn:
        assert conn.scalar(text(f"SHOW {setting}")) == "on"
        if option == "postgresql_readonly":
            with pytest.raises(sa_exc.InternalError) as info:
                conn.execute(insert(Author.__table__).values(name="refused"))
            assert isinstance(info.value.orig, errors.ReadOnlySqlTransaction)
    with engine.connect() as conn:
        assert conn.scalar(text(f"SHOW {setting}")) == "off"


def test_savepoint_rolled_back(session: Session) -> None:
    session.add(Author(name="kept"))
    nested = session.begin_nested()
    session.add(Author(name="undone"))
    session.flush()
    nested.rollback()
    session.add(Author(name="also kept"))
    session.commit()
    assert session.scalars(select(Author.name).order_by(Author.id)).all() == ["kept", "also kept"]


def test_two_phase_commit(
    engine: Engine, session: Session, needs_prepared_transactions: None
) -> None:
    table = Author.__table__
    with engine.connect() as conn:
        tx = conn.begin_twophase()
        conn.execute(insert(table).values(name="two-phase"))
        tx.prepare()
        xid = tx.xid
        with engine.connect() as other:
            prepared = other.scalars(text("SELECT gid FROM pg_prepared_xacts")).all()
        tx.commit()
    assert xid in prepared
    assert session.scalars(select(Author.name)).all() == ["two-phase"]

    # A prepared transaction left behind is found and finished from another connection.
    with engine.connect() as conn:
        tx = conn.begin_twophase()
        conn.execute(insert(table).values(name="recovered"))
        tx.prepare()
        xid = tx.xid
        conn.invalidate()
    with engine.connect() as conn:
        assert xid in conn.recover_twophase()
        conn.commit_prepared(xid, recover=True)
    session.rollback()
    assert sorted(session.scalars(select(Author.name))) == ["recovered", "two-phase"]
    with engine.connect() as conn:
        assert xid not in conn.recover_twophase()


# -- pools and disconnects -----------------------------------------------------------


def terminate(engine: Engine, pid: int) -> None:
    with engine.connect() as admin:
        assert admin.scalar(text("SELECT pg_terminate_backend(:pid)"), {"pid": pid})


@pytest.mark.parametrize("pre_ping", [True, False])
def test_terminated_backend(dsn: str, pre_ping: bool) -> None:
    """pool_pre_ping replaces a connection whose backend is gone; without it the
    error is recognised as a disconnect and the pool is invalidated."""
    eng = create_engine(url_for(dsn), pool_pre_ping=pre_ping, pool_size=1, max_overflow=0)
    helper = create_engine(url_for(dsn), poolclass=sqlalchemy.pool.NullPool)
    try:
        with eng.connect() as conn:
            pid = conn.scalar(text("SELECT pg_backend_pid()"))
        terminate(helper, pid)
        if not pre_ping:
            with eng.connect() as conn:
                with pytest.raises(sa_exc.OperationalError) as info:
                    conn.execute(text("SELECT 1"))
            assert info.value.connection_invalidated
        with eng.connect() as conn:
            assert conn.scalar(text("SELECT pg_backend_pid()")) != pid
    finally:
        eng.dispose()
        helper.dispose()


@pytest.mark.parametrize(
    ("error", "disconnect"),
    [
        (tessera2.OperationalError("server closed the connection unexpectedly\n\tThis..."), True),
        (tessera2.OperationalError("SSL SYSCALL error: EOF detected"), True),
        (tessera2.InterfaceError("connection already closed"), True),
        (errors.AdminShutdown("terminating connection due to administrator command"), True),
        (errors.CannotConnectNow("the database system is starting up"), True),
        (errors.ConnectionFailure("connection failure"), True),
        (errors.QueryCanceled("canceling statement due to statement timeout"), False),
        (errors.SyntaxError('syntax error at or near "terminating connection"'), False),
        (ValueError("server closed the connection unexpectedly"), False),
    ],
)
def test_is_disconnect(engine: Engine, error: Exception, disconnect: bool) -> None:
    """Gone connections are told apart from statement errors by class and first line."""
    assert engine.dialect.is_disconnect(error, None, None) is disconnect


def test_pre_ping_leaves_no_transaction_open(dsn: str) -> None:
    eng = create_engine(url_for(dsn), pool_pre_ping=True, pool_size=1, max_overflow=0)
    try:
        with eng.connect() as conn:
            conn.execute(text("SELECT 1"))
        with eng.connect() as conn:
            raw = conn.connection.dbapi_connection
            assert raw.info.transaction_status == tessera2.extensions.TRANSACTION_STATUS_IDLE
    finally:
        eng.dispose()


# -- types outside the ORM ------------------------------------------------------------------


def test_json_serializer_and_deserializer(dsn: str) -> None:
    calls: list[str] = []

    def dumps(value: Any) -> str:
        calls.append("dumps")
        return json.dumps(value)

    def loads(text_: str) -> Any:
        calls.append("loads")
        return {"loaded": json.loads(text_)}

    eng = create_engine(url_for(dsn), json_serializer=dumps, json_deserializer=loads)
    jsonb = sqlalchemy.dialects.postgresql.JSONB
    try:
        with eng.connect() as conn:
            got = conn.scalar(select(sqlalchemy.literal({"a": [1, 2]}, jsonb)))
            both = conn.execute(text("SELECT '[1]'::json, '{\"b\": null}'::jsonb")).one()
    finally:
        eng.dispose()
    assert got == {"loaded": {"a": [1, 2]}}
    assert tuple(both) == ({"loaded": [1]}, {"loaded": {"b": None}})
    assert calls.count("dumps") == 1 and calls.count("loads") == 3
    # The process-wide conversion of json columns is untouched.
    conn = tessera2.connect(dsn)
    cur = conn.cursor()
    cur.execute("SELECT '{\"a\": 1}'::jsonb")
    assert cur.fetchone() == ({"a": 1},)
    conn.close()


def test_arrays_of_converted_types(engine: Engine) -> None:
    """Arrays of enum, uuid, jsonb, ranges and hstore: sent with a cast to the column's
    array type (a list of strings alone makes text[]), read back item by item."""
    pg = sqlalchemy.dialects.postgresql
    values = {
        "moods": [Mood.busy, Mood.calm],
        "refs": [book_values(1)["ref"], book_values(2)["ref"]],
        "docs": [{"a": 1}, [2, None], "text"],
        "spans": [pg.Range(1, 3), pg.Range(empty=True)],
        "maps": [{"k": "v"}, {}],
        "grid": [[1, 2], [3, 4]],
        "none": [],
    }
    table = sqlalchemy.Table(
        "arrays",
        sqlalchemy.MetaData(schema=SCHEMA),
        # The enum type belongs to the models' tables: this table neither creates nor
        # drops it (SQLAlchemy 2.0 would do both for a shared Enum).
        sqlalchemy.Column(
            "moods", pg.ARRAY(pg.ENUM(Mood, name="sqla_mood", schema=SCHEMA, create_type=False))
        ),
        sqlalchemy.Column("refs", pg.ARRAY(pg.UUID)),
        sqlalchemy.Column("docs", pg.ARRAY(pg.JSONB)),
        sqlalchemy.Column("spans", pg.ARRAY(pg.INT4RANGE)),
        sqlalchemy.Column("maps", pg.ARRAY(pg.HSTORE)),
        sqlalchemy.Column("grid", pg.ARRAY(sqlalchemy.Integer, dimensions=2)),
        sqlalchemy.Column("none", pg.ARRAY(sqlalchemy.Text)),
    )
    with engine.begin() as conn:
        table.create(conn)
        try:
            conn.execute(table.insert(), [values])
            assert conn.execute(select(table)).one()._asdict() == values
            # Bound in a WHERE clause the same way.
            assert conn.scalar(select(func.count()).where(table.c.refs == values["refs"])) == 1
        finally:
            table.drop(conn)


def test_arrays_of_types_without_a_typecaster(engine: Engine, dsn: str) -> None:
    """ARRAY(MONEY) and ARRAY(CITEXT) come back as lists, not as the array's text
    iterated character by character; so do such arrays read through text()."""
    pg = sqlalchemy.dialects.postgresql
    with engine.begin() as conn:
        conn.execute(text("CREATE EXTENSION IF NOT EXISTS citext"))
    # A new engine: citext[] gets its OID when the extension is created.
    eng = create_engine(url_for(dsn))
    table = sqlalchemy.Table(
        "untyped_arrays",
        sqlalchemy.MetaData(schema=SCHEMA),
        sqlalchemy.Column("amounts", pg.ARRAY(pg.MONEY)),
        sqlalchemy.Column("names", pg.ARRAY(pg.CITEXT)),
        sqlalchemy.Column("flags", pg.ARRAY(pg.BIT(3))),
    )
    values = {"amounts": ["$2.00", "$6.50"], "names": ["Ann", "b c"], "flags": ["101", "010"]}
    try:
        with eng.begin() as conn:
            conn.execute(text("SET LOCAL lc_monetary TO 'C'"))
            table.create(conn)
            conn.execute(table.insert(), [values])
            assert conn.execute(select(table)).one()._asdict() == values
            row = conn.execute(
                text("SELECT ARRAY['x'::citext, NULL], '{$1.50}'::money[], ARRAY[point(1, 2)]")
            ).one()
            assert tuple(row) == (["x", None], ["$1.50"], ["(1,2)"])
            table.drop(conn)
    finally:
        eng.dispose()


def test_metadata_reflect(engine: Engine) -> None:
    dialects = sqlalchemy.dialects.postgresql
    reflected = sqlalchemy.MetaData()
    reflected.reflect(engine, schema=SCHEMA)
    book = reflected.tables[f"{SCHEMA}.book"]
    kinds = {c.name: type(c.type) for c in book.columns}
    assert kinds["details"] is dialects.JSONB
    assert kinds["tags"] is dialects.ARRAY and isinstance(
        book.c.tags.type.item_type, sqlalchemy.Text
    )
    assert kinds["ref"] is dialects.UUID
    assert kinds["mood"] is dialects.ENUM and book.c.mood.type.enums == ["calm", "busy"]
    assert kinds["loan"] is dialects.INTERVAL
    assert kinds["attrs"] is dialects.HSTORE
    assert kinds["pages"] is dialects.INT4RANGE
    assert kinds["added"] is dialects.TIMESTAMP and book.c.added.type.timezone
    assert [fk.target_fullname for fk in book.c.author_id.foreign_keys] == [f"{SCHEMA}.author.id"]
    assert set(reflected.tables) == {f"{SCHEMA}.book", f"{SCHEMA}.author"}


def test_alembic_autogenerate_finds_no_differences(engine: Engine) -> None:
    pytest.importorskip("alembic", reason="Alembic is not installed")
    from alembic.autogenerate import compare_metadata
    from alembic.migration import MigrationContext

    with engine.connect() as conn:
        context = MigrationContext.configure(
            conn,
            opts={
                "include_schemas": True,
                "compare_type": True,
                "compare_server_default": True,
                "include_name": lambda name, type_, parent: type_ != "schema" or name == SCHEMA,
            },
        )
        assert compare_metadata(context, Base.metadata) == []
        # The comparison does see a difference when there is one.
        changed = sqlalchemy.MetaData(schema=SCHEMA)
        for table in Base.metadata.sorted_tables:
            table.to_metadata(changed)
        changed.tables[f"{SCHEMA}.book"].append_column(sqlalchemy.Column("extra", sqlalchemy.Text))
        diffs = compare_metadata(context, changed)
        assert [(d[0], d[2], d[3].name) for d in diffs] == [("add_column", "book", "extra")], diffs


# -- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sql", "wrapper", "driver_class", "pgcode"),
    [
        (
            f"INSERT INTO {SCHEMA}.author (name) VALUES ('dup'), ('dup')",
            sa_exc.IntegrityError,
            errors.UniqueViolation,
            "23505",
        ),
        (
            f"INSERT INTO {SCHEMA}.author (name) VALUES (NULL)",
            sa_exc.IntegrityError,
            errors.NotNullViolation,
            "23502",
        ),
        (
            "CREATE TEMP TABLE parent (id int PRIMARY KEY);"
            " CREATE TEMP TABLE child (parent int REFERENCES parent); INSERT INTO child VALUES (1)",
            sa_exc.IntegrityError,
            errors.ForeignKeyViolation,
            "23503",
        ),
        ("SELEC 1", sa_exc.ProgrammingError, errors.SyntaxError, "42601"),
        ("SELECT * FROM no_such_table", sa_exc.ProgrammingError, errors.UndefinedTable, "42P01"),
        ("SELECT 1 / 0", sa_exc.DataError, errors.DivisionByZero, "22012"),
        (
            "SET statement_timeout = 1; SELECT pg_sleep(1)",
            sa_exc.OperationalError,
            errors.QueryCanceled,
            "57014",
        ),
    ],
)
def test_errors_are_wrapped(
    engine: Engine, sql: str, wrapper: type, driver_class: type, pgcode: str
) -> None:
    with engine.connect() as conn:
        with pytest.raises(wrapper) as info:
            conn.execute(text(sql))
        assert type(info.value.orig) is driver_class
        assert info.value.orig.pgcode == pgcode
        assert not info.value.connection_invalidated
        conn.rollback()
        assert conn.scalar(text("SELECT 1")) == 1


def test_connections_in_threads(engine: Engine) -> None:
    """The pool lends distinct connections to concurrent threads."""
    barrier = threading.Barrier(4, timeout=30)
    pids: list[int] = []
    failures: list[BaseException] = []

    def work() -> None:
        try:
            with engine.connect() as conn:
                pids.append(conn.scalar(text("SELECT pg_backend_pid()")))
                barrier.wait()
        except BaseException as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures
    assert len(set(pids)) == 4
