"""Statements whose results differ with the server's version, read on every server."""

from __future__ import annotations

import pytest

import tessera2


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
