"""execute_batch and execute_values: many parameter sets in few statements."""

from __future__ import annotations

import pytest

from tessera2 import sql
from tessera2.extras import execute_batch, execute_values


@pytest.fixture
def table(cur):
    cur.execute("CREATE TEMP TABLE items (id int PRIMARY KEY, label text)")
    return cur


def contents(cur) -> list[tuple]:
    cur.execute("SELECT id, label FROM items ORDER BY id")
    return cur.fetchall()


# Values that would break a statement if they were not quoted, or re-read as placeholders.
TRICKY = [(1, "it's"), (2, "%s"), (3, "100%%"), (4, None), (5, "a;b"), (6, "é")]


def test_execute_batch_pages(table, sent_sql) -> None:
    execute_batch(table, "INSERT INTO items VALUES (%s, %s)", iter(TRICKY), page_size=4)
    assert contents(table) == TRICKY
    sent = sent_sql(
        """
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE t (a int)")
        from tessera2.extras import execute_batch
        execute_batch(cur, "INSERT INTO t VALUES (%(a)s)", [{"a": i} for i in range(5)], page_size=2)
        execute_batch(cur, "INSERT INTO t VALUES (%s)", [])
        """
    )
    inserts = [s for s in sent if "INSERT" in s]
    assert len(inserts) == 3  # pages of 2, 2 and 1; nothing for an empty list
    assert "INSERT INTO t VALUES (0);INSERT INTO t VALUES (1)" in inserts[0]


def test_execute_values_pages_and_fetch(table) -> None:
    query = "INSERT INTO items (id, label) VALUES %s RETURNING id, label, 5 %% 3"
    rows = execute_values(table, query, TRICKY, page_size=4, fetch=True)
    assert rows == [(i, label, 2) for i, label in TRICKY]  # all pages, in order
    assert contents(table) == TRICKY
    assert execute_values(table, query, [], fetch=True) == []
    assert (
        execute_values(
            table,
            "UPDATE items SET label = 'x' WHERE id IN (SELECT v FROM (VALUES %s) AS t(v))",
            [(1,), (2,)],
        )
        is None
    )
    assert contents(table)[:3] == [(1, "x"), (2, "x"), (3, "100%%")]


def test_execute_values_template_and_composed_query(table) -> None:
    query = sql.SQL("INSERT INTO {} VALUES %s").format(sql.Identifier("items"))
    execute_values(
        table, query, [{"n": 1, "s": "one"}, {"n": 2, "s": "two"}], template="(%(n)s, upper(%(s)s))"
    )
    assert contents(table) == [(1, "ONE"), (2, "TWO")]
    # A % inside a composed literal is that character, not a placeholder or a refusal.
    query = sql.SQL("INSERT INTO items SELECT v.id, v.l || {} FROM (VALUES %s) AS v(id, l)")
    execute_values(table, query.format(sql.Literal(" 50% %s")), [(3, "x")])
    execute_batch(
        table, sql.SQL("INSERT INTO items VALUES (%s, {})").format(sql.Literal("%")), [(4,)]
    )
    assert contents(table)[2:] == [(3, "x 50% %s"), (4, "%")]


@pytest.mark.parametrize(
    ("query", "message"),
    [
        ("INSERT INTO items VALUES (1, '%%s')", "doesn't contain any"),
        ("INSERT INTO items VALUES %s, %s", "more than one"),
        ("INSERT INTO items VALUES %s WHERE %(x)s", "named"),
        ("SELECT 5 % 3 FROM (VALUES %s) t", "unsupported"),
    ],
)
def test_execute_values_refuses_bad_placeholders(table, query, message) -> None:
    with pytest.raises(ValueError, match=message):
        execute_values(table, query, [(1, "a")])


def test_page_size_must_be_positive(table) -> None:
    for call in (execute_batch, execute_values):
        with pytest.raises(ValueError, match="page_size"):
            call(table, "INSERT INTO items VALUES %s", [(1, "a")], page_size=0)
    assert contents(table) == []
