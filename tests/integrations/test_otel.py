"""tessera2.otel: spans and metrics of statements, COPY, commit, rollback, connect and pools."""

from __future__ import annotations

import asyncio
import io
from typing import Any

import pytest
from support.aiorun import run

import tessera2
import tessera2.aio
from tessera2 import errors
from tessera2.pool import ThreadedConnectionPool


def test_without_opentelemetry(run_python, dsn) -> None:
    # As on a machine without the package: the module imports, the driver works, and
    # switching on says what is missing.
    code = f"""
import sys

class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "opentelemetry":
            raise ImportError(f"no module named {{name!r}}")

sys.meta_path.insert(0, Refuse())
import tessera2, tessera2.otel
conn = tessera2.connect({dsn!r})
conn.cursor().execute("SELECT 1")
conn.close()
try:
    tessera2.otel.instrument()
except ImportError as exc:
    print(exc)
print(tessera2.otel.is_instrumented())
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "tessera2.otel needs the opentelemetry-api package (the 'otel' extra: "
        "pip install 'tessera2[otel]')",
        "False",
    ]


pytest.importorskip("opentelemetry.sdk", reason="the OpenTelemetry SDK is not installed")

from opentelemetry.sdk.metrics import MeterProvider  # noqa: E402
from opentelemetry.sdk.metrics.export import InMemoryMetricReader  # noqa: E402
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import (  # noqa: E402
    InMemorySpanExporter,
)

import tessera2.otel  # noqa: E402


@pytest.fixture
def telemetry():
    exporter = InMemorySpanExporter()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(exporter))
    reader = InMemoryMetricReader()
    meter_provider = MeterProvider(metric_readers=[reader])
    tessera2.otel.instrument(tracer_provider, meter_provider)
    try:
        yield exporter, reader, tracer_provider
    finally:
        tessera2.otel.uninstrument()


def spans(exporter: InMemorySpanExporter) -> list[tuple[str, dict[str, Any]]]:
    return [(s.name, dict(s.attributes or {})) for s in exporter.get_finished_spans()]


def metric_names(reader: InMemoryMetricReader) -> set[str]:
    data = reader.get_metrics_data()
    return {m.name for rm in data.resource_metrics for sm in rm.scope_metrics for m in sm.metrics}


def test_blocking_spans_and_metrics(dsn, telemetry) -> None:
    exporter, reader, _ = telemetry
    conn = tessera2.connect(dsn)
    dbname = conn.info.dbname
    base = {
        "db.system.name": "postgresql",
        "db.namespace": dbname,
        "server.address": conn.info.host,
        "server.port": int(conn.info.port),
    }
    cur = conn.cursor()
    cur.execute("SELECT %s::text", ("secret-value",))
    cur.execute("CREATE TEMP TABLE t (x int)")
    cur.copy_expert("COPY t FROM STDIN", io.StringIO("1\n2\n"))
    conn.commit()
    with pytest.raises(errors.UndefinedTable):
        with conn:  # the block's end rolls back
            cur.execute("SELECT * FROM nowhere WHERE x = %s", (42,))
    conn.close()
    got = spans(exporter)
    names = [name for name, _ in got]
    assert names == [
        f"connect {dbname}",
        f"SELECT {dbname}",
        f"CREATE {dbname}",
        f"COPY {dbname}",
        f"COMMIT {dbname}",
        f"SELECT {dbname}",
        f"ROLLBACK {dbname}",
    ]
    select = got[1][1]
    assert select == {**base, "db.operation.name": "SELECT", "db.query.text": "SELECT %s::text"}
    failed = got[5][1]
    assert failed["db.response.status_code"] == "42P01"
    assert failed["error.type"] == "tessera2.errors.UndefinedTable"
    assert exporter.get_finished_spans()[5].status.is_ok is False
    # Parameter values never reach a span.
    assert not any(
        "secret-value" in str(a) or "42" in str(a.get("db.query.text", "")) for _, a in got
    )
    assert {
        "db.client.operation.duration",
        "db.client.connection.create_time",
    } <= metric_names(reader)


def test_the_users_own_classes_keep_their_methods(dsn, telemetry) -> None:
    exporter, _, _ = telemetry
    calls: list[str] = []

    class Counting(tessera2.extensions.cursor):
        def execute(self, query: Any, vars: Any = None) -> None:
            calls.append(query)
            super().execute(query, vars)

    class Remembering(tessera2.extensions.connection):
        def commit(self) -> None:
            calls.append("commit")
            super().commit()

    conn = tessera2.connect(dsn, connection_factory=Remembering)
    for cur in (conn.cursor(cursor_factory=Counting), conn.cursor(None, Counting)):
        assert isinstance(cur, Counting)
        cur.execute("SELECT 1")
    conn.commit()
    assert isinstance(conn, Remembering)
    conn.close()
    assert calls == ["SELECT 1", "SELECT 1", "commit"]
    # One span each, not one per class in the chain.
    assert [name.split()[0] for name, _ in spans(exporter)] == [
        "connect",
        "SELECT",
        "SELECT",
        "COMMIT",
    ]


def test_pool_metrics(dsn, telemetry) -> None:
    _, reader, _ = telemetry
    with ThreadedConnectionPool(1, 2, dsn, name="metered") as pool:
        with pool.connection():
            data = reader.get_metrics_data()
    points = {
        (
            p.attributes["db.client.connection.pool.name"],
            p.attributes["db.client.connection.state"],
        ): p.value
        for rm in data.resource_metrics
        for sm in rm.scope_metrics
        for m in sm.metrics
        if m.name == "db.client.connection.count"
        for p in m.data.data_points
    }
    assert points[("metered", "used")] == 1 and points[("metered", "idle")] == 0
    assert "db.client.connection.wait_time" in metric_names(reader)


def test_off_after_uninstrument(dsn, telemetry) -> None:
    exporter, _, _ = telemetry
    tessera2.otel.uninstrument()
    conn = tessera2.connect(dsn)
    conn.cursor().execute("SELECT 1")
    conn.close()
    assert type(conn) is tessera2.extensions.connection
    assert spans(exporter) == []


def test_asyncio_spans_keep_the_task_context(dsn, telemetry) -> None:
    exporter, _, tracer_provider = telemetry
    tracer = tracer_provider.get_tracer("test")

    async def main() -> None:
        conn = await tessera2.aio.connect(dsn)

        async def request(i: int) -> None:
            with tracer.start_as_current_span(f"request {i}"):
                cur = conn.cursor()
                await cur.execute("SELECT %s", (i,))
                await conn.commit()

        await asyncio.gather(*(request(i) for i in range(3)))
        out = io.StringIO()
        await conn.cursor().copy_expert("COPY (SELECT 7) TO STDOUT", out)
        assert out.getvalue() == "7\n"
        with pytest.raises(errors.DivisionByZero):
            await conn.cursor().execute("SELECT 1 / 0")
        await conn.close()

    run(main())
    finished = exporter.get_finished_spans()
    by_id = {s.context.span_id: s for s in finished}
    for i in range(3):
        (parent,) = [s for s in finished if s.name == f"request {i}"]
        children = [s for s in finished if s.parent and s.parent.span_id == parent.context.span_id]
        assert sorted(c.attributes["db.operation.name"] for c in children) == ["COMMIT", "SELECT"]
    (copy,) = [s for s in finished if s.attributes.get("db.operation.name") == "COPY"]
    assert copy.attributes["db.query.text"] == "COPY (SELECT 7) TO STDOUT"
    assert copy.attributes["db.system.name"] == "postgresql" and copy.attributes["server.port"]
    (failed,) = [s for s in finished if s.attributes.get("db.response.status_code")]
    assert failed.attributes["db.response.status_code"] == "22012"
    assert failed.attributes["db.query.text"] == "SELECT 1 / 0"
    assert by_id  # every span was exported


def test_instrumentor_entry_point() -> None:
    from importlib.metadata import entry_points

    (ep,) = [e for e in entry_points(group="opentelemetry_instrumentor") if e.name == "tessera2"]
    instrumentor = ep.load()()
    instrumentor.instrument()
    try:
        assert instrumentor.is_instrumented_by_opentelemetry
    finally:
        instrumentor.uninstrument()
    assert not tessera2.otel.is_instrumented()
