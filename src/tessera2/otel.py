"""Tracing and metrics through OpenTelemetry, for blocking and asyncio connections.

::

    import tessera2.otel
    tessera2.otel.instrument()          # the global tracer and meter providers

From then on, connections opened by :func:`tessera2.connect` and
:func:`tessera2.aio.connect` emit a span for each statement, COPY, commit,
rollback and connect, following the database semantic conventions
(``db.system.name``, ``db.namespace``, ``db.operation.name``,
``db.query.text``, ``server.address``, ``server.port``; on failure
``db.response.status_code``, the SQLSTATE, and ``error.type``).  The query text
is the statement as written, with its placeholders: parameter values never
appear.  Metrics: ``db.client.operation.duration``,
``db.client.connection.count`` (per pool and state),
``db.client.connection.wait_time`` and ``db.client.connection.create_time``.

Needs the ``otel`` extra (``opentelemetry-api``).  While it is off, nothing of
this module runs: the drivers look at one module variable per connect.
:class:`TesseraInstrumentor` is the entry point of the
``opentelemetry_instrumentor`` group, for automatic instrumentation.
"""

from __future__ import annotations

import contextlib
import functools
import time
from collections.abc import Callable, Iterator
from typing import Any

import tessera2
from tessera2 import _pool_core, extensions, sql

__all__ = ["instrument", "uninstrument", "is_instrumented", "TesseraInstrumentor"]

_SYSTEM = "postgresql"
_SCOPE = "tessera2"


class _Telemetry:
    """The tracer, the instruments, and the traced classes made from the user's ones."""

    def __init__(self, tracer_provider: Any, meter_provider: Any) -> None:
        try:
            from opentelemetry import metrics, trace
        except ImportError as exc:
            raise ImportError(
                "tessera2.otel needs the opentelemetry-api package (the 'otel' extra: "
                "pip install 'tessera2[otel]')"
            ) from exc

        self.client_kind: Any = trace.SpanKind.CLIENT
        self.error_status: Callable[[str], Any] = functools.partial(
            trace.Status, trace.StatusCode.ERROR
        )
        self.tracer = trace.get_tracer(_SCOPE, tessera2.__version__, tracer_provider)
        meter = metrics.get_meter(_SCOPE, tessera2.__version__, meter_provider)
        self.duration = meter.create_histogram(
            "db.client.operation.duration", unit="s", description="Duration of database operations"
        )
        self.wait_time = meter.create_histogram(
            "db.client.connection.wait_time",
            unit="s",
            description="Time it took to obtain a connection from a pool",
        )
        self.create_time = meter.create_histogram(
            "db.client.connection.create_time",
            unit="s",
            description="Time it took to open a new connection",
        )
        meter.create_observable_up_down_counter(
            "db.client.connection.count",
            callbacks=[_pool_usage],
            unit="{connection}",
            description="Connections of each pool by state",
        )
        self.classes: dict[type, type] = {}

    # -- spans ------------------------------------------------------------------------

    @contextlib.contextmanager
    def span(
        self, operation: str, attrs: dict[str, Any], query: str | None = None
    ) -> Iterator[None]:
        attributes = dict(attrs)
        attributes["db.operation.name"] = operation
        if query is not None:
            attributes["db.query.text"] = query
        name = f"{operation} {attrs['db.namespace']}" if attrs.get("db.namespace") else operation
        started = time.perf_counter()
        with self.tracer.start_as_current_span(
            name,
            kind=self.client_kind,
            attributes=attributes,
            record_exception=False,
            set_status_on_exception=False,
        ) as span:
            metric_attrs = {k: v for k, v in attributes.items() if k not in ("db.query.text",)}
            try:
                yield
            except BaseException as exc:
                error_type = _error_type(exc)
                span.set_attribute("error.type", error_type)
                code = getattr(exc, "pgcode", None)
                if code:
                    span.set_attribute("db.response.status_code", code)
                    metric_attrs["db.response.status_code"] = code
                span.record_exception(exc)
                span.set_status(self.error_status(str(exc)))
                metric_attrs["error.type"] = error_type
                raise
            finally:
                self.duration.record(time.perf_counter() - started, metric_attrs)

    def traced(self, base: type, build: Callable[[type], dict[str, Any]]) -> type:
        """The subclass of ``base`` whose methods trace ``base``'s own (made once per class)."""
        if base.__dict__.get("_otel_traced"):
            return base
        cls = self.classes.get(base)
        if cls is None:
            namespace = build(base)
            namespace["_otel_traced"] = True
            namespace["__module__"] = base.__module__
            namespace["__qualname__"] = base.__qualname__
            cls = type(base.__name__, (base,), namespace)
            self.classes[base] = cls
        return cls


_active: _Telemetry | None = None


def _error_type(exc: BaseException) -> str:
    cls = type(exc)
    return f"{cls.__module__}.{cls.__qualname__}"


def _operation(query: Any) -> str:
    """The statement's first keyword (``SELECT``, ``INSERT``...), or ``""``."""
    text = query.decode("utf-8", "replace") if isinstance(query, bytes) else str(query)
    for word in text.split(None, 2)[:2]:
        word = word.strip("(;").upper()
        if word.isalpha():
            return word
    return ""


def _query_text(query: Any, conn: Any) -> str:
    if isinstance(query, sql.Composable):
        try:
            return str(query.as_string(conn.raw if hasattr(conn, "raw") else conn))
        except Exception:
            return repr(query)
    if isinstance(query, bytes):
        return query.decode("utf-8", "replace")
    return str(query)


def _attributes(info: Any) -> dict[str, Any]:
    attrs: dict[str, Any] = {"db.system.name": _SYSTEM}
    dbname, host, port = info.dbname, info.host, info.port
    if dbname:
        attrs["db.namespace"] = dbname
    if host:
        attrs["server.address"] = host
    if port:
        attrs["server.port"] = int(port)
    return attrs


def _pool_usage(options: Any) -> Iterator[Any]:
    from opentelemetry.metrics import Observation

    for core in _pool_core.live_pools():
        name = core.name
        yield Observation(
            len(core.lent),
            {"db.client.connection.pool.name": name, "db.client.connection.state": "used"},
        )
        yield Observation(
            len(core.idle),
            {"db.client.connection.pool.name": name, "db.client.connection.state": "idle"},
        )


class _PoolHooks:
    @staticmethod
    def pool_wait(core: _pool_core.PoolCore, seconds: float) -> None:
        telemetry = _active
        if telemetry is not None:
            telemetry.wait_time.record(seconds, {"db.client.connection.pool.name": core.name})


# -- traced methods ---------------------------------------------------------------------
#
# Each wraps the method of the class it is made for (the user's subclass included, so an
# execute() of a logging cursor still runs), and does nothing more while tracing is off.


def _attrs_of(conn: Any) -> dict[str, Any]:
    attrs: dict[str, Any] | None = getattr(conn, "_otel_attrs", None)
    if attrs is None:
        attrs = _attributes(conn.info)
        conn._otel_attrs = attrs
    return attrs


def _wrap(method: Callable[..., Any], operation: str | None) -> Callable[..., Any]:
    """``method`` in a span: of the statement its first argument is (``operation``
    None), or of ``operation``."""

    @functools.wraps(method)
    def traced(self: Any, *args: Any, **kwargs: Any) -> Any:
        telemetry = _active
        if telemetry is None:
            return method(self, *args, **kwargs)
        conn = getattr(self, "connection", self)
        if operation is None and args:
            query = args[0]
            span = telemetry.span(
                _operation(query) or _SYSTEM, _attrs_of(conn), _query_text(query, conn)
            )
        else:
            span = telemetry.span(operation or _SYSTEM, _attrs_of(conn))
        with span:
            return method(self, *args, **kwargs)

    return traced


def _wrap_async(method: Callable[..., Any], operation: str | None) -> Callable[..., Any]:
    @functools.wraps(method)
    async def traced(self: Any, *args: Any, **kwargs: Any) -> Any:
        telemetry = _active
        if telemetry is None:
            return await method(self, *args, **kwargs)
        conn = getattr(self, "connection", self)
        if operation is None and args:
            query = args[0]
            span = telemetry.span(
                _operation(query) or _SYSTEM, _attrs_of(conn), _query_text(query, conn)
            )
        else:
            span = telemetry.span(operation or _SYSTEM, _attrs_of(conn))
        with span:
            return await method(self, *args, **kwargs)

    return traced


# The methods traced, and the operation named (None: the statement's own first word).
_CURSOR_METHODS: dict[str, str | None] = {
    "execute": None,
    "executemany": None,
    "copy_expert": None,
    "callproc": "CALL",
    "copy_from": "COPY",
    "copy_to": "COPY",
}
_CONNECTION_METHODS: dict[str, str | None] = {"commit": "COMMIT", "rollback": "ROLLBACK"}


def _methods(base: type, table: dict[str, str | None], wrap: Callable[..., Any]) -> dict[str, Any]:
    return {
        name: wrap(getattr(base, name), op) for name, op in table.items() if hasattr(base, name)
    }


# -- blocking connections -------------------------------------------------------------


def _cursor_class(base: type) -> dict[str, Any]:
    return _methods(base, _CURSOR_METHODS, _wrap)


def _connection_class(base: type) -> dict[str, Any]:
    namespace = _methods(base, _CONNECTION_METHODS, _wrap)
    base_cursor: Callable[..., Any] = getattr(base, "cursor")  # noqa: B009

    @functools.wraps(base_cursor)
    def cursor(self: Any, *args: Any, **kwargs: Any) -> Any:
        telemetry = _active
        if telemetry is not None:
            if len(args) >= 2:  # cursor(name, cursor_factory, ...)
                factory = args[1]
            else:
                factory = kwargs.get("cursor_factory")
            factory = factory or self.cursor_factory or extensions.cursor
            if isinstance(factory, type):
                traced = telemetry.traced(factory, _cursor_class)
                if len(args) >= 2:
                    args = (args[0], traced, *args[2:])
                else:
                    kwargs["cursor_factory"] = traced
        return base_cursor(self, *args, **kwargs)

    # The with block's end calls commit()/rollback() as methods: traced through them.
    namespace["cursor"] = cursor
    return namespace


def _connect(
    connect: Callable[..., Any], dsn: str, connection_factory: Any, async_flag: int
) -> Any:
    """tessera2.connect's work while instrumented: a traced connection, the connect in a span."""
    telemetry = _active
    if telemetry is None or async_flag:
        return connect(dsn, connection_factory=connection_factory, async_=async_flag)
    factory = connection_factory or extensions.connection
    if isinstance(factory, type):
        connection_factory = telemetry.traced(factory, _connection_class)
    attrs = _dsn_attributes(dsn)
    started = time.perf_counter()
    with telemetry.span("connect", attrs):
        conn = connect(dsn, connection_factory=connection_factory, async_=async_flag)
    telemetry.create_time.record(time.perf_counter() - started, attrs)
    return conn


def _dsn_attributes(dsn: str) -> dict[str, Any]:
    params = extensions.parse_dsn(dsn)
    attrs: dict[str, Any] = {"db.system.name": _SYSTEM}
    if params.get("dbname"):
        attrs["db.namespace"] = params["dbname"]
    if params.get("host"):
        attrs["server.address"] = params["host"]
    if params.get("port", "").isdigit():
        attrs["server.port"] = int(params["port"])
    return attrs


# -- asyncio connections ----------------------------------------------------------------


def _async_cursor_class(base: type) -> dict[str, Any]:
    return _methods(base, _CURSOR_METHODS, _wrap_async)


def _async_connection_class(base: type) -> dict[str, Any]:
    namespace = _methods(base, _CONNECTION_METHODS, _wrap_async)
    base_cursor: Callable[..., Any] = getattr(base, "cursor")  # noqa: B009

    @functools.wraps(base_cursor)
    def cursor(self: Any, *args: Any, **kwargs: Any) -> Any:
        cur = base_cursor(self, *args, **kwargs)
        telemetry = _active
        if telemetry is not None:
            with contextlib.suppress(TypeError):  # a class whose layout forbids it stays as is
                cur.__class__ = telemetry.traced(type(cur), _async_cursor_class)
        return cur

    namespace["cursor"] = cursor
    return namespace


async def _aio_connect(
    connect: Callable[..., Any], dsn: str, connection_factory: Any, **kwargs: Any
) -> Any:
    """tessera2.aio.connect's work while instrumented."""
    from tessera2.aio.connection import AsyncConnection

    telemetry = _active
    if telemetry is None:
        return await connect(dsn, connection_factory, **kwargs)
    factory = connection_factory or AsyncConnection
    if isinstance(factory, type):
        connection_factory = telemetry.traced(factory, _async_connection_class)
    attrs = _dsn_attributes(dsn)
    started = time.perf_counter()
    with telemetry.span("connect", attrs):
        conn = await connect(dsn, connection_factory, **kwargs)
    telemetry.create_time.record(time.perf_counter() - started, attrs)
    return conn


# -- the switch ------------------------------------------------------------------------


def instrument(tracer_provider: Any = None, meter_provider: Any = None) -> None:
    """Switch tracing and metrics on, for the connections opened from now on.

    Without providers, OpenTelemetry's global ones are used.  Raises
    :class:`ImportError` when ``opentelemetry-api`` is not installed.
    """
    global _active
    telemetry = _Telemetry(tracer_provider, meter_provider)
    _active = telemetry
    _pool_core.hooks = _PoolHooks
    tessera2._connect_hook = _connect
    from tessera2.aio import connection as aio_connection

    aio_connection._connect_hook = _aio_connect


def uninstrument() -> None:
    """Switch tracing and metrics off; connections already traced stop emitting too."""
    global _active
    _active = None
    _pool_core.hooks = None
    tessera2._connect_hook = None
    from tessera2.aio import connection as aio_connection

    aio_connection._connect_hook = None


def is_instrumented() -> bool:
    """Whether :func:`instrument` is in force."""
    return _active is not None


class TesseraInstrumentor:
    """The instrumentor for OpenTelemetry's automatic instrumentation (entry point
    ``tessera2`` of ``opentelemetry_instrumentor``), with the usual methods."""

    _instruments = ("tessera2",)

    def instrumentation_dependencies(self) -> tuple[str, ...]:
        return self._instruments

    def instrument(self, **kwargs: Any) -> None:
        instrument(kwargs.get("tracer_provider"), kwargs.get("meter_provider"))

    def uninstrument(self, **kwargs: Any) -> None:
        uninstrument()

    @property
    def is_instrumented_by_opentelemetry(self) -> bool:
        return is_instrumented()
