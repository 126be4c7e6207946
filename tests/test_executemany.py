"""executemany() in a transaction through pipeline mode, against one statement at a time.

A list or tuple of plain parameters inside a transaction is pipelined; an iterator is
always sent one statement at a time, so each case runs both ways on fresh tables and
compares everything a caller can see.
"""

from __future__ import annotations

import datetime
import decimal
from typing import Any

import pytest
from traced import PIPELINED, statements_sent

import tessera2

SETUP = """
    CREATE TABLE pipe (i int PRIMARY KEY, t text, ts timestamptz, n numeric, a int[]);
    CREATE SEQUENCE pipe_seq;
    CREATE FUNCTION pipe_note(x int) RETURNS int LANGUAGE plpgsql AS $$
    BEGIN RAISE NOTICE 'note %', x; RETURN x; END $$;
"""
TEARDOWN = "DROP TABLE IF EXISTS pipe; DROP SEQUENCE IF EXISTS pipe_seq; " \
    "DROP FUNCTION IF EXISTS pipe_note(int)"  # fmt: skip

INSERT = "INSERT INTO pipe (i, t) VALUES (%s, %s)"
TS = datetime.datetime(2021, 3, 4, 5, 6, 7, 890, tzinfo=datetime.timezone.utc)


def rows(n: int) -> list[tuple[Any, ...]]:
    return [(i, f"row {i}") for i in range(n)]


def outcome(dsn: str, query: str, vars_list: list[Any], pipelined: bool) -> dict[str, Any]:
    """Everything visible after executemany(): cursor, error, connection, effects."""
    conn = tessera2.connect(dsn)
    try:
        setup = conn.cursor()
        setup.execute(TEARDOWN)
        for statement in SETUP.split(";\n"):
            if statement.strip():
                setup.execute(statement)
        conn.commit()
        del conn.notices[:]
        cur = conn.cursor()
        seen: dict[str, Any] = {}
        try:
            cur.executemany(query, vars_list if pipelined else iter(vars_list))
        except tessera2.Error as exc:
            diag = {
                f: getattr(exc.diag, f)
                for f in ("message_primary", "message_detail", "statement_position", "sqlstate")
            }
            seen["error"] = (type(exc), str(exc), exc.pgcode, exc.pgerror, diag, exc.cursor is cur)
        except (ValueError, TypeError, IndexError) as exc:
            seen["error"] = (type(exc), str(exc))
        seen.update(
            rowcount=cur.rowcount,
            statusmessage=cur.statusmessage,
            query=cur.query,
            lastrowid=cur.lastrowid,
            description=cur.description,
            transaction=conn.info.transaction_status,
            notices=list(conn.notices),
        )
        # Sequences move outside transactions: they show whether a statement after the
        # failing one ran at all.
        other = tessera2.connect(dsn)
        check = other.cursor()
        check.execute("SELECT last_value, is_called FROM pipe_seq")
        seen["sequence"] = check.fetchone()
        other.close()
        if "error" not in seen:
            conn.commit()
            check = conn.cursor()
            check.execute("SELECT i, t, ts, n, a FROM pipe ORDER BY i")
            seen["table"] = check.fetchall()
        conn.rollback()
        return seen
    finally:
        conn.close()


CASES = {
    "success": (INSERT, rows(2500)),
    "every plain type": (
        "INSERT INTO pipe (i, t, ts, n, a) VALUES (%s, %s, %s, %s, %s)",
        [
            (1, "it's", TS, decimal.Decimal("1.50"), [1, None, 3]),
            (2, None, datetime.datetime(2020, 1, 1), decimal.Decimal("-0"), []),
            (3, "ünï", None, None, None),
        ],
    ),
    "unique violation in the middle": (
        "INSERT INTO pipe (i, t) VALUES (%s, nextval('pipe_seq')::text)",
        [(1,), (2,), (2,), (3,), (4,)],
    ),
    "cast error in the middle": (
        "INSERT INTO pipe (i, t) VALUES (%s::text::int, nextval('pipe_seq')::text)",
        [("1",), ("2",), ("x",), ("3",)],
    ),
    "failure in the first statement": (INSERT, [("a", "b"), (1, "c")]),
    "returning": ("INSERT INTO pipe (i, t) VALUES (%s, %s) RETURNING i, t", rows(6000)),
    "update counts": ("UPDATE pipe SET t = %s WHERE i > %s", [("x", 0), ("y", 1)]),
    "select": ("SELECT %s::int, nextval('pipe_seq')", [(1,), (2,), (3,)]),
    "notices": ("SELECT pipe_note(%s)", [(1,), (2,), (3,)]),
    "notices then a failure": (
        "SELECT pipe_note(%s::text::int)",
        [("1",), ("2",), ("x",), ("4",)],
    ),
    "a NUL in the middle": (INSERT, [(1, "a"), (2, "b\x00"), (3, "c")]),
    "too few parameters in the middle": (INSERT, [(1, "a"), (2,), (3, "c")]),
    "too many parameters in the middle": (INSERT, [(1, "a"), (2, "b", "c"), (3, "d")]),
    "rows as lists": (INSERT, [[1, "a"], [2, "b"], [3, None]]),
    "a literal percent": (
        "INSERT INTO pipe (i, t) VALUES (%s, '100%%' || %s)",
        [(1, "a"), (2, "b%s")],
    ),
    "an unsupported conversion": ("INSERT INTO pipe (i, t) VALUES (%s, %d)", [(1, 2), (3, 4)]),
    "no placeholders": ("INSERT INTO pipe (i) VALUES (nextval('pipe_seq'))", [(), ()]),
    "a value that cannot be encoded in the middle": (
        INSERT,
        [(1, "a"), (2, "b\ud800"), (3, "c")],
    ),
    # Statements far larger than the socket holds: sending waits for the server.
    "statements larger than the socket": (INSERT, [(i, "x" * 100_000) for i in range(60)]),
    "statements larger than the socket, failure in the middle": (
        "INSERT INTO pipe (i, t) VALUES (%s, %s || nextval('pipe_seq')::text)",
        [(i % 40, "x" * 100_000) for i in range(60)],
    ),
    "more than one batch, failure in the second": (
        "INSERT INTO pipe (i, t) VALUES (%s, nextval('pipe_seq')::text)",
        [(i,) for i in range(1500)] + [(0,), (9999,)],
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_pipelined_executemany_matches_one_at_a_time(dsn: str, case: str) -> None:
    query, vars_list = CASES[case]
    one_at_a_time = outcome(dsn, query, vars_list, pipelined=False)
    pipelined = outcome(dsn, query, vars_list, pipelined=True)
    assert pipelined == one_at_a_time
    if case == "success":
        assert one_at_a_time["rowcount"] == 2500 and len(one_at_a_time["table"]) == 2500


@pytest.mark.parametrize(
    ("setting", "vars_list", "expected"),
    [
        ("", "[(1,), (2,)]", True),
        ("", "((1,), (2,))", True),
        ("", "iter([(1,), (2,)])", False),
        ("conn.autocommit = True", "[(1,), (2,)]", False),
        ("", "[(1,), (2.5j,)]", False),  # complex: an adapter would run, one at a time
        ("", "[{'x': 1}, {'x': 2}]", False),
        ("class S(str): pass", "[(1,), (S('2'),)]", False),
    ],
)
def test_which_batches_are_pipelined(run_python, dsn: str, setting, vars_list, expected) -> None:
    # The trace names the statements sent in pipeline mode.
    code = f"""
import tessera2
from tessera2 import extensions
extensions.register_adapter(complex, lambda c: extensions.AsIs(str(c.real)))
conn = tessera2.connect({dsn!r})
{setting}
cur = conn.cursor()
query = "SELECT %(x)s" if "{{" in {vars_list!r} else "SELECT %s"
cur.executemany(query, {vars_list})
"""
    result = run_python(code, TESSERA_DEBUG="")
    assert result.returncode == 0, result.stderr
    assert bool(statements_sent(result.stderr, *PIPELINED)) is expected


def test_registered_adapter_keeps_one_at_a_time(run_python, dsn: str) -> None:
    # An adapter registered for int replaces the built-in one: it must be called for
    # every value, in order, between the statements.
    code = f"""
import tessera2
from tessera2 import extensions
conn = tessera2.connect({dsn!r})
extensions.register_adapter(int, lambda v: extensions.AsIs(str(v * 10)))
cur = conn.cursor()
cur.executemany("SELECT %s", [(1,), (2,)])
print(cur.query.decode())
"""
    result = run_python(code, TESSERA_DEBUG="")
    assert result.returncode == 0, result.stderr
    assert statements_sent(result.stderr, *PIPELINED) == []
    assert result.stdout.strip() == "SELECT 20"
