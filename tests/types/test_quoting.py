"""String literals: QuotedString and the connection's escaping rules."""

from __future__ import annotations

import pytest

import tessera2
from tessera2 import _tessera
from tessera2.extensions import ISQLQuote, QuotedString


@pytest.fixture(scope="module")
def e_quotes_db(admin) -> str:
    """A database whose sessions have standard_conforming_strings off."""
    if not admin.run("SELECT 1 FROM pg_database WHERE datname = 'tessera_escapes'"):
        admin.run("CREATE DATABASE tessera_escapes")
        admin.run("ALTER DATABASE tessera_escapes SET standard_conforming_strings TO off")
    return "tessera_escapes"


def quoted(value, conn=None) -> bytes:
    adapter = QuotedString(value)
    if conn is not None:
        adapter.prepare(conn)
    return adapter.getquoted()


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("it's", b"'it''s'"),
        ("", b"''"),
        ("a\\b", b"'a\\b'"),
        ("caf\u00e9", "'caf\u00e9'".encode()),
        (b"raw 'bytes'", b"'raw ''bytes'''"),
    ],
)
def test_literal_on_a_standard_connection(conn, value, expected: bytes) -> None:
    assert quoted(value, conn) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [("it's", b"E'it''s'"), ("a\\b", b"E'a\\\\b'")],
)
def test_literal_when_the_server_wants_escape_strings(
    throwaway_cluster, e_quotes_db, value, expected
) -> None:
    conn = _tessera._connect(throwaway_cluster.dsn(dbname=e_quotes_db))
    try:
        assert conn.get_parameter_status("standard_conforming_strings") == "off"
        assert quoted(value, conn) == expected
    finally:
        conn.close()


def test_nul_character_is_refused(conn) -> None:
    adapter = QuotedString("a\x00b")
    adapter.prepare(conn)
    with pytest.raises(
        ValueError, match=r"^A string literal cannot contain NUL \(0x00\) characters\.$"
    ):
        adapter.getquoted()
    assert adapter.buffer is None


@pytest.mark.parametrize(
    ("encoding", "value"),
    [
        ("UTF8", b"ok \xc3"),  # a sequence cut short at the end
        ("UTF8", b"\xe2\x82 then more"),
        ("EUC_JP", b"\xa4"),
    ],
)
def test_text_invalid_in_the_client_encoding_is_refused(conn, encoding: str, value: bytes) -> None:
    # Sending what libpq managed to escape would store other text than was given.
    conn.set_client_encoding(encoding)
    adapter = QuotedString(value)
    adapter.prepare(conn)
    with pytest.raises(tessera2.DataError, match="multibyte"):
        adapter.getquoted()
    assert adapter.buffer is None


def test_text_is_encoded_with_the_connection_codec(conn) -> None:
    conn.set_client_encoding("LATIN1")
    assert quoted("caf\u00e9", conn) == b"'caf\xe9'"
    with pytest.raises(UnicodeEncodeError):
        quoted("\u65e5\u672c", conn)


def test_buffer_is_computed_once(conn) -> None:
    adapter = QuotedString("x")
    assert adapter.buffer is None
    first = adapter.getquoted()
    adapter.prepare(conn)  # a later connection does not change what was computed
    assert adapter.getquoted() is first and adapter.buffer is first
    assert str(adapter) == "'x'"


def test_encoding_attribute(conn) -> None:
    adapter = QuotedString("caf\u00e9")
    assert adapter.encoding == "latin1"
    adapter.encoding = "utf-8"
    assert adapter.encoding == "utf-8"
    assert adapter.getquoted() == "'caf\u00e9'".encode()
    with pytest.raises(TypeError, match="^Expected bytes or unicode string, got int instead$"):
        adapter.encoding = 1
    adapter.prepare(conn)
    assert adapter.encoding == "utf_8"  # the connection's codec wins once prepared


def test_misuse() -> None:
    with pytest.raises(TypeError, match="^can't quote non-string object$"):
        QuotedString(42).getquoted()
    with pytest.raises(TypeError):
        QuotedString("x").prepare(object())
    adapter = QuotedString("x")
    assert adapter.__conform__(ISQLQuote) is adapter
    assert adapter.__conform__(object) is None
    assert ISQLQuote(5)._wrapped == 5 and ISQLQuote(5).getquoted() is None
