"""pandas over tessera2: read_sql and DataFrame.to_sql, through the dialect and raw connections."""

from __future__ import annotations

import datetime
import warnings
from collections.abc import Iterator
from typing import Any

import pytest

pd = pytest.importorskip("pandas", reason="pandas is not installed")
pytest.importorskip("sqlalchemy", reason="SQLAlchemy is not installed")

from sqlalchemy import create_engine, event, text  # noqa: E402
from sqlalchemy.engine import Engine  # noqa: E402
from test_sqlalchemy import url_for  # noqa: E402

import tessera2  # noqa: E402
from tessera2.sqlalchemy import copy_insert  # noqa: E402

SCHEMA = "sqla_pandas"


@pytest.fixture(scope="module")
def engine(dsn: str) -> Iterator[Engine]:
    eng = create_engine(url_for(dsn))
    with eng.begin() as conn:
        conn.execute(text(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE"))
        conn.execute(text(f"CREATE SCHEMA {SCHEMA}"))
    yield eng
    with eng.begin() as conn:
        conn.execute(text(f"DROP SCHEMA {SCHEMA} CASCADE"))
    eng.dispose()


def sample_frame(rows: int = 5) -> Any:
    utc = datetime.timezone.utc
    return pd.DataFrame(
        {
            "id": pd.Series(range(1, rows + 1), dtype="int64"),
            "ratio": [0.5 * i if i != 3 else float("nan") for i in range(rows)],
            "label": ["plain", "", 'quote " and, comma', "new\nline", None][:rows]
            + [f"row {i}" for i in range(5, rows)],
            "seen": pd.to_datetime(
                [
                    datetime.datetime(2024, 1, 1, 8, 30, 0, 250000, tzinfo=utc)
                    + datetime.timedelta(seconds=i)
                    for i in range(rows)
                ]
            ),
            "ok": [i % 2 == 0 for i in range(rows)],
        }
    )


def read_back(engine: Engine, table: str) -> Any:
    return pd.read_sql(f"SELECT * FROM {SCHEMA}.{table} ORDER BY id", engine)


def texts(column: Any) -> list[Any]:
    """A text column's values, missing ones as None (pandas may show them as NaN)."""
    return [None if pd.isna(v) else v for v in column.tolist()]


def assert_same_frame(got: Any, expected: Any) -> None:
    # Text columns come back as object columns whatever string dtype pandas picked.
    pd.testing.assert_frame_equal(
        got.astype({"label": object}), expected.astype({"label": object}), check_dtype=True
    )


@pytest.mark.parametrize("method", [None, "multi", copy_insert], ids=["default", "multi", "copy"])
def test_to_sql_and_read_sql_round_trip(engine: Engine, method: Any) -> None:
    table = f"frame_{getattr(method, '__name__', method)}".lower()
    frame = sample_frame()
    written = frame.to_sql(table, engine, schema=SCHEMA, index=False, method=method)
    assert written == len(frame)
    got = read_back(engine, table)
    # NULL text reads back as None, NaN float as NaN; the timestamp keeps its zone.
    assert texts(got["label"]) == ["plain", "", 'quote " and, comma', "new\nline", None]
    assert str(got["seen"].dt.tz) == "UTC"
    assert_same_frame(got, frame)
    with engine.connect() as conn:
        types = dict(
            conn.execute(
                text(
                    "SELECT column_name, data_type FROM information_schema.columns"
                    " WHERE table_schema = :s AND table_name = :t"
                ),
                {"s": SCHEMA, "t": table},
            ).all()
        )
    assert types == {
        "id": "bigint",
        "ratio": "double precision",
        "label": "text",
        "seen": "timestamp with time zone",
        "ok": "boolean",
    }


def test_copy_insert_sends_one_copy(engine: Engine) -> None:
    frame = sample_frame(rows=2000)
    seen: list[str] = []

    def record(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        seen.append(statement)

    frame.head(0).to_sql("copied", engine, schema=SCHEMA, index=False)
    event.listen(engine, "before_cursor_execute", record)
    try:
        written = frame.to_sql(
            "copied", engine, schema=SCHEMA, index=False, if_exists="append", method=copy_insert
        )
    finally:
        event.remove(engine, "before_cursor_execute", record)
    assert written == 2000
    # No INSERT at all: the rows went through COPY, outside SQLAlchemy's statements.
    assert not [s for s in seen if s.startswith("INSERT")]
    assert_same_frame(read_back(engine, "copied"), frame)


def test_read_sql_with_parameters(engine: Engine) -> None:
    sample_frame().to_sql("params", engine, schema=SCHEMA, index=False)
    got = pd.read_sql(
        text(f"SELECT id, label FROM {SCHEMA}.params WHERE id > :low AND ok ORDER BY id"),
        engine,
        params={"low": 1},
    )
    assert got["id"].tolist() == [3, 5]
    assert texts(got["label"]) == ['quote " and, comma', None]


def test_read_sql_on_a_raw_connection(engine: Engine, dsn: str) -> None:
    sample_frame().to_sql("raw", engine, schema=SCHEMA, index=False)
    conn = tessera2.connect(dsn)
    try:
        with warnings.catch_warnings():
            # pandas names SQLAlchemy for any DB-API connection but sqlite3; it works.
            warnings.simplefilter("ignore", UserWarning)
            got = pd.read_sql(
                f"SELECT id, ratio, seen FROM {SCHEMA}.raw WHERE id = ANY(%(ids)s) ORDER BY id",
                conn,
                params={"ids": [2, 5]},
            )
    finally:
        conn.close()
    assert got["id"].tolist() == [2, 5]
    assert got["ratio"].tolist() == [0.5, 2.0]
    assert got["seen"].tolist() == sample_frame()["seen"].iloc[[1, 4]].tolist()


def test_read_sql_chunks_over_a_server_side_cursor(engine: Engine) -> None:
    sample_frame(rows=10).to_sql("chunks", engine, schema=SCHEMA, index=False)
    cursors: dict[str, str | None] = {}

    def record(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        cursors[statement] = cursor.name

    query = f"SELECT id FROM {SCHEMA}.chunks ORDER BY id"
    event.listen(engine, "after_cursor_execute", record)
    try:
        with engine.connect().execution_options(stream_results=True) as conn:
            chunks = pd.read_sql(text(query), conn, chunksize=4)
            first = next(chunks)
            declared = conn.scalars(text("SELECT name FROM pg_cursors")).all()
            sizes = [len(first)] + [len(chunk) for chunk in chunks]
    finally:
        event.remove(engine, "after_cursor_execute", record)
    assert cursors[query] in declared
    assert sizes == [4, 4, 2]
    assert first["id"].tolist() == [1, 2, 3, 4]
