"""What differs with the server's version and with libpq's: handled on every one."""

from __future__ import annotations

import pytest

import tessera2
from tessera2 import _tessera


@pytest.fixture
def stock(conn):
    cur = conn.cursor()
    cur.execute(
        "CREATE TEMP TABLE stock (item text PRIMARY KEY, qty int);"
        " INSERT INTO stock VALUES ('a', 1), ('b', 2)"
    )
    return cur


MERGE = (
    "MERGE INTO stock s USING (VALUES ('a', 10), ('c', 30)) AS v(item, qty)"
    " ON s.item = v.item"
    " WHEN MATCHED THEN UPDATE SET qty = s.qty + v.qty"
    " WHEN NOT MATCHED THEN INSERT VALUES (v.item, v.qty)"
)


def test_merge(stock) -> None:
    version = stock.connection.server_version
    if version < 150000:
        # No MERGE before 15: the server's own syntax error, with its position.
        with pytest.raises(tessera2.errors.SyntaxError) as info:
            stock.execute(MERGE)
        assert info.value.pgcode == "42601" and info.value.diag.statement_position == "1"
        return
    stock.execute(MERGE)
    assert (stock.statusmessage, stock.rowcount, stock.description) == ("MERGE 2", 2, None)
    stock.execute("SELECT * FROM stock ORDER BY item")
    assert stock.fetchall() == [("a", 11), ("b", 2), ("c", 30)]


def test_merge_returning(stock) -> None:
    if stock.connection.server_version < 170000:
        pytest.skip("MERGE ... RETURNING needs a server of version 17")
    stock.execute(f"{MERGE} RETURNING merge_action(), s.*")
    assert stock.statusmessage == "MERGE 2" and stock.rowcount == 2
    assert [d.name for d in stock.description] == ["merge_action", "item", "qty"]
    assert sorted(stock.fetchall()) == [("INSERT", "c", 30), ("UPDATE", "a", 11)]
    # The same statement again: both rows match now.
    stock.execute(f"{MERGE} RETURNING merge_action()")
    assert stock.fetchall() == [("UPDATE",), ("UPDATE",)]


def _with_option(dsn: str, option: str, value: str) -> str:
    if option == "load_balance_hosts":
        # The same server named twice: either host is fine.
        params = dict(part.split("=", 1) for part in dsn.split())
        host, port = params.pop("host"), params.pop("port")
        rest = " ".join(f"{k}={v}" for k, v in params.items())
        return f"host={host},{host} port={port},{port} {rest} {option}={value}"
    return f"{dsn} {option}={value}"


@pytest.mark.parametrize(
    ("option", "value", "since"),
    [
        ("load_balance_hosts", "random", 160000),
        ("require_auth", "scram-sha-256", 160000),
        ("sslnegotiation", "postgres", 170000),
        ("max_protocol_version", "3.0", 180000),
    ],
)
def test_connection_options_of_newer_libpq(
    scram_dsn: str, option: str, value: str, since: int
) -> None:
    target = _with_option(scram_dsn, option, value)
    if _tessera.__libpq_version__ < since:
        # libpq's own refusal, before anything is sent.
        with pytest.raises(
            tessera2.ProgrammingError, match=f'^invalid dsn: invalid connection option "{option}"'
        ):
            tessera2.connect(target)
        return
    conn = tessera2.connect(target)
    try:
        cur = conn.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
        assert conn.get_dsn_parameters()[option] == value
    finally:
        conn.close()
