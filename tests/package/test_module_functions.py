"""Module functions over libpq: parse_dsn, quote_ident, libpq_version, encrypt_password."""

from __future__ import annotations

import re
import secrets

import pytest

import tessera2
from tessera2 import _tessera, sql


@pytest.mark.parametrize(
    ("dsn", "expected"),
    [
        ("dbname=test user=postgres", {"dbname": "test", "user": "postgres"}),
        (b"postgresql://h:5433/db", {"host": "h", "port": "5433", "dbname": "db"}),
        ("dbname=", {"dbname": ""}),
        ("password=secret host=x", {"password": "secret", "host": "x"}),
        ("", {}),
    ],
)
def test_parse_dsn(dsn, expected: dict[str, str]) -> None:
    assert _tessera.parse_dsn(dsn) == expected
    assert _tessera.parse_dsn(dsn=dsn) == expected


def test_parse_dsn_errors() -> None:
    with pytest.raises(tessera2.ProgrammingError, match="^invalid dsn: "):
        _tessera.parse_dsn("foo=bar")
    with pytest.raises(TypeError, match="^Expected bytes or unicode string, got int instead$"):
        _tessera.parse_dsn(123)


def test_libpq_version() -> None:
    assert _tessera.libpq_version() >= 90000


@pytest.mark.parametrize(
    ("ident", "quoted"),
    [('a"b', '"a""b"'), (b"plain", '"plain"'), ("Caf\u00e9", '"Caf\u00e9"'), ("", '""')],
)
def test_quote_ident(conn, ident, quoted: str) -> None:
    assert _tessera.quote_ident(ident, conn) == quoted
    assert _tessera.quote_ident(ident=ident, scope=conn) == quoted
    assert _tessera.quote_ident(ident, conn.cursor()) == quoted


def test_quote_ident_errors(conn, dsn: str) -> None:
    with pytest.raises(TypeError, match="^argument 2 must be a connection or a cursor$"):
        _tessera.quote_ident("x", None)
    with pytest.raises(TypeError, match="^Expected bytes or unicode string, got int instead$"):
        _tessera.quote_ident(1, conn)
    closed = _tessera._connect(dsn)
    closed.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection not valid$"):
        _tessera.quote_ident("x", closed)
    conn.set_client_encoding("UTF8")
    with pytest.raises(tessera2.InterfaceError, match="^failed to escape identifier: "):
        _tessera.quote_ident(b"bad \xff", conn)


def test_md5_needs_no_connection() -> None:
    encrypted = _tessera.encrypt_password("secret", "someone", algorithm="md5")
    assert re.fullmatch("md5[0-9a-f]{32}", encrypted)
    assert encrypted == _tessera.encrypt_password(b"secret", b"someone", None, b"md5")


@pytest.mark.parametrize("algorithm", [None, "scram-sha-256"])
def test_other_algorithms_need_a_connection(algorithm) -> None:
    with pytest.raises(
        tessera2.ProgrammingError,
        match=r"^password encryption \(other than 'md5' algorithm\) requires a connection or "
        r"cursor$",
    ):
        _tessera.encrypt_password("secret", "someone", algorithm=algorithm)


def test_encrypt_password_errors(conn) -> None:
    with pytest.raises(TypeError, match="^the scope must be a connection or a cursor$"):
        _tessera.encrypt_password("a", "b", scope=42)
    with pytest.raises(tessera2.ProgrammingError, match="^password encryption failed: "):
        _tessera.encrypt_password("a", "b", conn, "no-such-algorithm")
    # A cursor stands for its connection.
    assert _tessera.encrypt_password("a", "b", conn.cursor()).startswith("SCRAM-SHA-256$")


@pytest.mark.parametrize("algorithm", [None, "scram-sha-256"])
def test_encrypted_password_logs_in(conn, admin, throwaway_cluster, algorithm) -> None:
    # The server takes the verifier as the password of the SCRAM-only role, and the
    # plain password then logs in: the encryption is the real one.
    role = throwaway_cluster.scram_user
    password = secrets.token_urlsafe(12)
    encrypted = _tessera.encrypt_password(password, role, conn, algorithm)
    assert encrypted.startswith("SCRAM-SHA-256$") and password not in encrypted
    admin.run(f"ALTER ROLE {role} PASSWORD '{encrypted}'")
    try:
        check = _tessera._connect(throwaway_cluster.dsn(user=role, password=password))
        assert check.info.user == role and check.info.used_password
        check.close()
    finally:
        # Other tests log in with the cluster's own password, and a pooler handed the
        # cluster's stored form (salt and keys) must still find that very form.
        restored = throwaway_cluster.scram_verifier or _tessera.encrypt_password(
            throwaway_cluster.scram_password, role, conn
        )
        admin.run(f"ALTER ROLE {role} PASSWORD '{restored}'")


@pytest.mark.parametrize(
    ("encoding", "name"),
    [("LATIN1", "caf\u00e9"), ("SJIS", "\u8868"), ("BIG5", "\u8a31\u529f"), ("UTF8", "\u8868")],
)
def test_identifiers_are_encoded_in_the_client_encoding(conn, encoding: str, name: str) -> None:
    conn.set_client_encoding(encoding)
    quoted = _tessera.quote_ident(name, conn)
    assert quoted == f'"{name}"'
    assert sql.Identifier(name, "x").as_string(conn) == f'"{name}"."x"'
    cur = conn.cursor()
    cur.execute(f"SELECT 1 AS {quoted}")
    assert cur.description[0].name == name  # the server saw the same name


def test_identifiers_refuse_nul_and_unencodable_names(conn) -> None:
    message = r"^An identifier cannot contain NUL \(0x00\) characters\.$"
    for name in ("users\x00_archive", b"users\x00_archive"):
        with pytest.raises(ValueError, match=message):
            _tessera.quote_ident(name, conn)
    with pytest.raises(ValueError, match=message):
        sql.Identifier("public", "users\x00_archive").as_string(conn)
    conn.set_client_encoding("LATIN1")
    with pytest.raises(UnicodeEncodeError):
        _tessera.quote_ident("\u8868", conn)
    with pytest.raises(UnicodeEncodeError):
        sql.Identifier("\u8868").as_string(conn)
