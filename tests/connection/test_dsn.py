"""Tests of building and checking libpq connection strings (make_dsn / parse_dsn)."""

from __future__ import annotations

import re
from typing import Any

import pytest

import tessera2
from tessera2.extensions import make_dsn, parse_dsn

# (keyword parameters, expected connection string, what libpq reads back from it)
KEYWORD_CASES = [
    pytest.param({"dbname": "test"}, "dbname=test", {"dbname": "test"}, id="plain"),
    pytest.param(
        {"host": "localhost", "port": 5432, "user": "app"},
        "host=localhost port=5432 user=app",
        {"host": "localhost", "port": "5432", "user": "app"},
        id="several-and-non-str",
    ),
    pytest.param({"dbname": "my db"}, "dbname='my db'", {"dbname": "my db"}, id="space"),
    pytest.param(
        {"options": "-c search_path=a\t-c work_mem=1MB"},
        "options='-c search_path=a\t-c work_mem=1MB'",
        {"options": "-c search_path=a\t-c work_mem=1MB"},
        id="tab",
    ),
    pytest.param(
        {"password": "line\nbreak"},
        "password='line\nbreak'",
        {"password": "line\nbreak"},
        id="newline",
    ),
    pytest.param({"password": "it's"}, r"password='it\'s'", {"password": "it's"}, id="quote"),
    pytest.param({"password": "a\\b"}, r"password='a\\b'", {"password": "a\\b"}, id="backslash"),
    pytest.param(
        {"password": "\\'"}, r"password='\\\''", {"password": "\\'"}, id="backslash-then-quote"
    ),
    pytest.param({"password": ""}, "password=''", {"password": ""}, id="empty"),
    pytest.param({"password": "a=b"}, "password=a=b", {"password": "a=b"}, id="equals-unquoted"),
    pytest.param(
        {"dbname": "café 日本"}, "dbname='café 日本'", {"dbname": "café 日本"}, id="unicode-space"
    ),
    pytest.param({"user": "ünïcødé"}, "user=ünïcødé", {"user": "ünïcødé"}, id="unicode"),
    pytest.param({"database": "alias"}, "dbname=alias", {"dbname": "alias"}, id="database-alias"),
    pytest.param(
        {"dbname": "x", "user": None, "host": None},
        "dbname=x",
        {"dbname": "x"},
        id="none-dropped",
    ),
    pytest.param(
        {"database": "x", "dbname": None}, "dbname=x", {"dbname": "x"}, id="alias-with-none-dbname"
    ),
]


@pytest.mark.parametrize(("params", "expected", "parsed"), KEYWORD_CASES)
def test_make_dsn_from_keywords(
    params: dict[str, Any], expected: str, parsed: dict[str, str]
) -> None:
    dsn = make_dsn(**params)
    assert dsn == expected
    assert parse_dsn(dsn) == parsed


@pytest.mark.parametrize(("params", "expected", "parsed"), KEYWORD_CASES)
def test_keywords_override_a_dsn_and_survive_the_round_trip(
    params: dict[str, Any], expected: str, parsed: dict[str, str]
) -> None:
    base = "sslmode=disable application_name='x y'"
    assert parse_dsn(make_dsn(base, **params)) == {
        "sslmode": "disable",
        "application_name": "x y",
        **parsed,
    }


@pytest.mark.parametrize(
    "dsn",
    [
        "dbname=test",
        "  dbname = test   user=me ",
        "dbname='a b'  password='it\\'s'",
        "postgresql://me@localhost:5433/db?sslmode=disable",
        "postgres://",
        b"dbname=test   host=h",
        "",
    ],
)
def test_dsn_without_keywords_is_returned_unchanged(dsn: str | bytes) -> None:
    assert make_dsn(dsn) is dsn
    assert make_dsn(dsn, user=None, database=None) is dsn


def test_nothing_given_gives_an_empty_string() -> None:
    assert make_dsn() == ""
    assert make_dsn(None, user=None) == ""


def test_none_keyword_does_not_remove_a_parameter_of_the_dsn() -> None:
    assert parse_dsn(make_dsn("dbname=a user=b", user=None, host="h")) == {
        "dbname": "a",
        "user": "b",
        "host": "h",
    }


def test_database_and_dbname_together_are_rejected() -> None:
    with pytest.raises(TypeError, match="both 'database' and 'dbname'"):
        make_dsn(database="a", dbname="b")
    with pytest.raises(TypeError, match="both 'database' and 'dbname'"):
        make_dsn("host=h", database="a", dbname="b")


def _keys_in_order(dsn: str) -> list[str]:
    return [m.group(1) for m in re.finditer(r"(?:^| )(\w+)=", dsn)]


@pytest.mark.parametrize(
    ("dsn", "params", "new_keys"),
    [
        ("dbname=a user=b", {"dbname": "c"}, []),
        ("dbname=a user=b", {"port": 1, "host": "h"}, ["port", "host"]),
        ("port=1 host=h dbname=a", {"user": "u", "dbname": "d"}, ["user"]),
    ],
)
def test_dsn_keys_come_first_then_new_keys(
    dsn: str, params: dict[str, Any], new_keys: list[str]
) -> None:
    result = make_dsn(dsn, **params)
    assert _keys_in_order(result) == list(parse_dsn(dsn)) + new_keys
    expected = parse_dsn(dsn)
    expected.update({k: str(v) for k, v in params.items()})
    assert parse_dsn(result) == expected


def test_override_replaces_the_value_of_the_dsn() -> None:
    assert make_dsn("dbname=a", dbname="b") == "dbname=b"


def test_uri_with_keyword_override_gives_key_value_string() -> None:
    result = make_dsn("postgresql://me@db.example:5433/shop", user="other", connect_timeout=3)
    assert "://" not in result
    assert parse_dsn(result) == {
        "user": "other",
        "host": "db.example",
        "port": "5433",
        "dbname": "shop",
        "connect_timeout": "3",
    }


@pytest.mark.parametrize(
    "dsn",
    ["dbname", "nosuchparameter=1", "dbname='unterminated", "postgresql://h/d?nosuch=1"],
)
def test_invalid_dsn_is_rejected(dsn: str) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="invalid dsn"):
        make_dsn(dsn)
    with pytest.raises(tessera2.ProgrammingError, match="invalid dsn"):
        make_dsn(dsn, user="u")


def test_unknown_keyword_is_rejected() -> None:
    with pytest.raises(tessera2.ProgrammingError, match="invalid dsn"):
        make_dsn("dbname=a", nosuchparameter="x")


@pytest.mark.parametrize(
    "key",
    [
        "dbname=postgres host",  # would append "host=<value>" after a harmless dbname
        "host ",
        " host",
        "host=x",
        "",
        "user\x00",
        "sslmode\nhost",
        "HOST",
    ],
)
def test_keywords_must_be_connection_parameters(key: str) -> None:
    with pytest.raises(
        tessera2.ProgrammingError,
        match=rf'^invalid dsn: invalid connection option "{re.escape(key)}"$',
    ):
        make_dsn("host=/tmp/a dbname=postgres", **{key: "/tmp/evil"})
    with pytest.raises(tessera2.ProgrammingError):
        make_dsn(**{key: "/tmp/evil"})


def test_every_libpq_keyword_is_accepted() -> None:
    keywords = tessera2._tessera.conninfo_keywords()
    assert {"host", "dbname", "user", "password", "sslmode", "options"} <= keywords
    for key in keywords:
        assert parse_dsn(make_dsn(**{key: "1"})) == {key: "1"}


@pytest.mark.parametrize(
    ("build", "secret"),
    [
        pytest.param(lambda: make_dsn(password="secret\x00junk"), "secret", id="value"),
        pytest.param(
            lambda: make_dsn("dbname=a", user="u\x00host=/tmp/evil"), "evil", id="override"
        ),
        pytest.param(lambda: make_dsn("dbname=a\x00 host=/tmp/evil"), "evil", id="dsn-alone"),
        pytest.param(lambda: make_dsn("dbname=a\x00 host=/tmp/evil", user="u"), "evil", id="dsn"),
        pytest.param(lambda: parse_dsn("dbname=a\x00 host=/tmp/evil"), "evil", id="parse"),
        pytest.param(lambda: parse_dsn(b"password=pw\x00x"), "pw", id="parse-bytes"),
        pytest.param(lambda: parse_dsn("postgresql://u:pw@h/d\x00?host=/tmp/evil"), "pw", id="uri"),
    ],
)
def test_nul_is_refused_not_cut(build, secret: str) -> None:
    # libpq would read the string up to the NUL and never see the rest.
    with pytest.raises(
        ValueError, match=r"^A connection string cannot contain NUL \(0x00\) characters\.$"
    ) as caught:
        build()
    assert secret not in str(caught.value)


@pytest.mark.parametrize(
    "uri",
    [
        "postgresql://u:Secret1%zz@h/d",
        "postgresql://u:Secret1@[::1/x",
        "postgres://u:Secret1@[::1/x",
        "postgresql://u:Sec%00ret1@h/d",
        "postgresql://u@h/d?password=Secret1%zz",
        "postgresql://u@h/d?sslmode=require&password=Secret1%zz",
        "postgresql://h/d?pass%77ord=Secret1%zz",
        "postgresql://u:Secret1@[::1/x?password=Secret1%zz",
    ],
)
@pytest.mark.parametrize(
    "parse",
    [
        pytest.param(parse_dsn, id="parse_dsn"),
        pytest.param(make_dsn, id="make_dsn"),
        pytest.param(lambda uri: make_dsn(uri, user="x"), id="make_dsn-keyword"),
        pytest.param(lambda uri: tessera2.connect(uri), id="connect"),
    ],
)
def test_uri_passwords_are_masked_in_libpq_messages(uri: str, parse) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="^invalid dsn: ") as caught:
        parse(uri)
    message = str(caught.value)
    assert "Secret1" not in message and "ret1" not in message
    assert "xxx" in message
