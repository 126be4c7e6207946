"""Tests of the pure-Python package: connect(), the module globals, sql composition and errors."""

from __future__ import annotations

import pickle
from typing import Any

import pytest

import tessera2
from tessera2 import _tessera, errors, extensions, sql


class RecordingFactory:
    """Connection factory double: records what it is called with, returns a blank object."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(args + tuple(sorted(kwargs.items())))
        return type("FakeConnection", (), {})()


@pytest.fixture
def factory() -> RecordingFactory:
    return RecordingFactory()


# The core calls the factory with the string alone, and adds the flag only when it is set.
@pytest.mark.parametrize(
    ("dsn", "kwargs", "expected"),
    [
        pytest.param("dbname=x", {}, ("dbname=x",), id="dsn-only"),
        pytest.param("dbname=x", {"async": True}, ("dbname=x", 1), id="async-keyword"),
        pytest.param("dbname=x", {"async_": 1}, ("dbname=x", 1), id="async_-keyword"),
        pytest.param("dbname=x", {"async": False, "async_": 0}, ("dbname=x",), id="async-off"),
        pytest.param(
            None, {"database": "d", "user": "u"}, ("dbname=d user=u",), id="keywords-only"
        ),
        pytest.param(
            "dbname=x", {"password": "a b"}, ("dbname=x password='a b'",), id="keyword-added"
        ),
        pytest.param("dbname=x", {"dbname": "y"}, ("dbname=y",), id="keyword-overrides"),
        pytest.param(
            "dbname=x", {"user": None, "async_": True}, ("dbname=x", 1), id="none-keyword-ignored"
        ),
        pytest.param(None, {"host": None}, ("",), id="only-none-keywords"),
    ],
)
def test_connect_hands_merged_dsn_and_async_flag_to_the_factory(
    factory: RecordingFactory, dsn: str | None, kwargs: dict[str, Any], expected: tuple[Any, ...]
) -> None:
    tessera2.connect(dsn, connection_factory=factory, **kwargs)
    assert factory.calls == [expected]


def test_connect_sets_the_cursor_factory(factory: RecordingFactory) -> None:
    def cursor_factory(*args: Any) -> None:
        raise AssertionError("not to be called by connect()")

    conn = tessera2.connect("dbname=x", connection_factory=factory, cursor_factory=cursor_factory)
    assert conn.cursor_factory is cursor_factory


@pytest.mark.parametrize("kwargs", [{}, {"async": True}, {"async_": True}])
def test_connect_without_dsn_or_parameters_is_a_type_error(
    factory: RecordingFactory, kwargs: dict[str, Any]
) -> None:
    with pytest.raises(TypeError, match="missing dsn and no parameters"):
        tessera2.connect(connection_factory=factory, **kwargs)
    assert factory.calls == []


def test_connect_rejects_an_invalid_dsn_before_calling_the_factory(
    factory: RecordingFactory,
) -> None:
    with pytest.raises(tessera2.ProgrammingError):
        tessera2.connect("dbname='open", connection_factory=factory, user="u")
    assert factory.calls == []


def test_dbapi_globals() -> None:
    assert tessera2.apilevel == "2.0"
    assert tessera2.threadsafety in (0, 1, 2, 3)
    assert tessera2.paramstyle == "pyformat"
    assert isinstance(tessera2.__version__, str) and tessera2.__version__
    assert isinstance(tessera2.__libpq_version__, int)


@pytest.mark.parametrize(
    ("name", "base"),
    [
        ("Warning", Exception),
        ("Error", Exception),
        ("InterfaceError", "Error"),
        ("DatabaseError", "Error"),
        ("DataError", "DatabaseError"),
        ("OperationalError", "DatabaseError"),
        ("IntegrityError", "DatabaseError"),
        ("InternalError", "DatabaseError"),
        ("ProgrammingError", "DatabaseError"),
        ("NotSupportedError", "DatabaseError"),
        ("QueryCanceledError", "OperationalError"),
        ("TransactionRollbackError", "OperationalError"),
    ],
)
def test_exception_classes_follow_the_dbapi_tree(name: str, base: type | str) -> None:
    cls = getattr(errors, name)
    home = extensions if name in ("QueryCanceledError", "TransactionRollbackError") else tessera2
    assert getattr(home, name) is cls
    if isinstance(base, str):
        base = getattr(tessera2, base)
    assert issubclass(cls, base)
    restored = pickle.loads(pickle.dumps(cls("boom")))
    assert type(restored) is cls
    assert restored.args == ("boom",)


def test_lookup_of_unknown_code_is_a_key_error() -> None:
    with pytest.raises(KeyError) as excinfo:
        errors.lookup("ZZ999")
    assert excinfo.value.args == ("ZZ999",)


def test_lookup_reads_the_current_native_table(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(
        _tessera, "sqlstate_errors", {"57014": tessera2.OperationalError}, raising=False
    )
    assert errors.lookup("57014") is tessera2.OperationalError
    monkeypatch.setattr(_tessera, "sqlstate_errors", {"57014": extensions.QueryCanceledError})
    assert errors.lookup("57014") is extensions.QueryCanceledError
    with pytest.raises(KeyError):
        errors.lookup("40001")


def test_everything_in_all_is_defined() -> None:
    for module in (tessera2, extensions, errors, sql):
        missing = [name for name in module.__all__ if not hasattr(module, name)]
        assert missing == [], module.__name__


# --- sql composition -------------------------------------------------------


@pytest.mark.parametrize(
    ("composable", "text"),
    [
        pytest.param(sql.SQL("select 1"), "select 1", id="sql"),
        pytest.param(sql.Placeholder(), "%s", id="placeholder"),
        pytest.param(sql.Placeholder("name"), "%(name)s", id="named-placeholder"),
        pytest.param(sql.SQL("a") + sql.SQL("b"), "ab", id="add"),
        pytest.param(sql.SQL("a") + (sql.SQL("b") + sql.SQL("c")), "abc", id="add-composed"),
        pytest.param(sql.SQL(", ").join([sql.Placeholder()] * 3), "%s, %s, %s", id="join"),
        pytest.param(sql.SQL(", ").join([]), "", id="join-empty"),
        pytest.param(sql.Placeholder() * 2, "%s%s", id="mul"),
        pytest.param(
            sql.Composed([sql.SQL("x"), sql.Placeholder("y")]).join(" AND "),
            "x AND %(y)s",
            id="composed-join",
        ),
        pytest.param(
            sql.SQL("insert into t values ({}, {})").format(sql.Placeholder(), sql.DEFAULT),
            "insert into t values (%s, DEFAULT)",
            id="format-auto",
        ),
        pytest.param(
            sql.SQL("{1} {0} {1}").format(sql.SQL("a"), sql.SQL("b")), "b a b", id="format-numbered"
        ),
        pytest.param(
            sql.SQL("{x} is {v}").format(x=sql.Placeholder("x"), v=sql.NULL),
            "%(x)s is NULL",
            id="format-named",
        ),
        pytest.param(sql.SQL("{{}} {}").format(sql.SQL("z")), "{} z", id="format-escaped-braces"),
    ],
)
def test_composition_as_string(composable: sql.Composable, text: str) -> None:
    assert composable.as_string(None) == text


def test_format_result_and_equality() -> None:
    composed = sql.SQL("select {} from t").format(sql.Placeholder())
    assert composed == sql.Composed([sql.SQL("select "), sql.Placeholder(), sql.SQL(" from t")])
    assert composed.seq == [sql.SQL("select "), sql.Placeholder(), sql.SQL(" from t")]
    assert sql.SQL("a") != sql.Placeholder("a")
    assert sql.SQL("a") != "a"
    assert sql.Identifier("a", "b") == sql.Identifier("a", "b")
    assert sql.Identifier("a", "b") != sql.Identifier("a.b")


@pytest.mark.parametrize(
    ("template", "args", "kwargs", "error"),
    [
        ("{:>10}", (sql.SQL("a"),), {}, ValueError),
        ("{!r}", (sql.SQL("a"),), {}, ValueError),
        ("{} {0}", (sql.SQL("a"),), {}, ValueError),
        ("{0} {}", (sql.SQL("a"),), {}, ValueError),
        ("{a.b}", (), {"a": sql.SQL("a")}, ValueError),
        ("{a[0]}", (), {"a": sql.SQL("a")}, ValueError),
        ("{} {}", (sql.SQL("a"),), {}, IndexError),
        ("{x}", (), {}, KeyError),
        ("{}", ("not composable",), {}, TypeError),
    ],
)
def test_format_errors(
    template: str, args: tuple[Any, ...], kwargs: dict[str, Any], error: type
) -> None:
    with pytest.raises(error):
        sql.SQL(template).format(*args, **kwargs)


@pytest.mark.parametrize(
    ("build", "error"),
    [
        (lambda: sql.SQL(b"select"), TypeError),
        (lambda: sql.Identifier(), TypeError),
        (lambda: sql.Identifier("a", 1), TypeError),
        (lambda: sql.Placeholder("a)b"), ValueError),
        (lambda: sql.Placeholder(1), TypeError),
        (lambda: sql.Composed([sql.SQL("a"), "b"]), TypeError),
        (lambda: sql.Composed([]).join(1), TypeError),
        (lambda: sql.SQL("a") + "b", TypeError),
    ],
)
def test_invalid_pieces_are_rejected(build: Any, error: type) -> None:
    with pytest.raises(error):
        build()


def test_piece_properties_and_repr() -> None:
    assert sql.SQL("x").string == "x"
    assert sql.Identifier("t").string == "t"
    assert sql.Identifier("s", "t").strings == ("s", "t")
    with pytest.raises(AttributeError):
        _ = sql.Identifier("s", "t").string
    assert sql.Placeholder().name is None
    assert sql.Literal([1]).wrapped == [1]
    assert repr(sql.Identifier("s", "t")) == "Identifier('s', 't')"
    assert repr(sql.Placeholder()) == "Placeholder()"
    assert repr(sql.SQL("a") + sql.Placeholder("p")) == "Composed([SQL('a'), Placeholder('p')])"


def test_literal_needs_a_connection_or_cursor() -> None:
    with pytest.raises(TypeError, match="connection or a cursor"):
        sql.Literal(1).as_string(object())


# --- against the server ------------------------------------------------------


def test_keyword_parameters_reach_the_server_and_the_password_is_hidden(scram_dsn: str) -> None:
    params = extensions.parse_dsn(scram_dsn)
    password = params.pop("password")
    conn = tessera2.connect(extensions.make_dsn(**params), password=password)
    try:
        assert conn.status == extensions.STATUS_READY
        assert password not in conn.dsn
        assert extensions.parse_dsn(conn.dsn) == {**params, "password": "xxx"}
    finally:
        conn.close()


def test_connect_sets_the_cursor_factory_of_a_real_connection(dsn: str) -> None:
    class Marker:
        pass

    conn = tessera2.connect(dsn, cursor_factory=Marker)
    try:
        assert isinstance(conn, extensions.connection)
        assert conn.cursor_factory is Marker
        assert conn.async_ == 0
    finally:
        conn.close()


def test_literal_renders_with_the_connection(dsn: str) -> None:
    import datetime

    conn = tessera2.connect(dsn)
    try:
        cases = {
            "it's": "'it''s'",
            42: "42",
            None: "NULL",
            (b"\x01"): "'\\x01'::bytea",
            (1.5): "1.5",
        }
        for value, text in cases.items():
            assert sql.Literal(value).as_string(conn) == text
        assert sql.Literal([1, None]).as_string(conn) == "ARRAY[1,NULL]"
        assert sql.Literal(datetime.date(2020, 1, 2)).as_string(conn) == "'2020-01-02'::date"
        composed = sql.SQL("SELECT {} WHERE x = {}").format(sql.Literal("a"), sql.Literal(-1))
        assert composed.as_string(conn) == "SELECT 'a' WHERE x = (-1)"
    finally:
        conn.close()


def test_identifier_renders_with_the_connection(dsn: str) -> None:
    conn = tessera2.connect(dsn)
    try:
        assert sql.Identifier("plain").as_string(conn) == '"plain"'
        assert sql.Identifier("sch", 'ta"ble').as_string(conn) == '"sch"."ta""ble"'
        query = sql.SQL("SELECT * FROM {} WHERE {} = %s").format(
            sql.Identifier("t"), sql.Identifier("c")
        )
        assert query.as_string(conn) == 'SELECT * FROM "t" WHERE "c" = %s'
    finally:
        conn.close()


def test_typecasters_are_reexported() -> None:
    from tessera2 import _tessera, extensions

    for name in ("STRING", "UNICODE", "DECIMAL", "INTEGERARRAY", "PYDATETIME", "UNKNOWN"):
        assert getattr(extensions, name) is getattr(_tessera, name)
        assert name in extensions.__all__
