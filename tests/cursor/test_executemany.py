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
from support.traced import PIPELINED, statements_sent

import tessera2

SETUP = """
    CREATE TABLE pipe (i int PRIMARY KEY, t text, ts timestamptz, n numeric, a int[]);
    CREATE SEQUENCE pipe_seq;
    CREATE FUNCTION pipe_note(x int) RETURNS int LANGUAGE plpgsql AS $$
    BEGIN RAISE NOTICE 'note %', x; RETURN x; END $$;
    CREATE TABLE pipe_checked (i int PRIMARY KEY CHECK (i < 100), t text);
    CREATE FUNCTION pipe_upper() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN NEW.t := upper(NEW.t); RAISE NOTICE 'trigger %', NEW.i; RETURN NEW; END $$;
    CREATE TRIGGER pipe_upper BEFORE INSERT ON pipe_checked
        FOR EACH ROW EXECUTE FUNCTION pipe_upper();
"""
TEARDOWN = "DROP TABLE IF EXISTS pipe; DROP SEQUENCE IF EXISTS pipe_seq; " \
    "DROP FUNCTION IF EXISTS pipe_note(int); DROP TABLE IF EXISTS pipe_checked; " \
    "DROP FUNCTION IF EXISTS pipe_upper()"  # fmt: skip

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
            check.execute("SELECT i, t FROM pipe_checked ORDER BY i")
            seen["checked"] = check.fetchall()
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
    # Rows bound to one prepared statement where their literals allow it, inline where
    # they do not (None where the first row had a number, a list), in any order.
    "bound and inline rows mixed": (
        "INSERT INTO pipe (i, t, n, a) VALUES (%s, %s, %s, %s) RETURNING i, t, n, a",
        [
            (1, "a", decimal.Decimal("1.5"), None),
            (2, None, decimal.Decimal("2.5"), None),
            (3, "c", None, [1, 2]),
            (4, "d", decimal.Decimal("4.5"), None),
            (5, "e", 5, None),
            (6, "f", decimal.Decimal("6.5"), None),
        ],
    ),
    "check constraint in the middle": (
        "INSERT INTO pipe_checked (i, t) VALUES (%s, %s)",
        [(1, "a"), (2, "b"), (200, "c"), (3, "d")],
    ),
    "trigger and its notices": (
        "INSERT INTO pipe_checked (i, t) VALUES (%s, %s) RETURNING t",
        [(1, "a"), (2, "b"), (3, "c")],
    ),
    "on conflict": (
        "INSERT INTO pipe (i, t) VALUES (%s, %s) ON CONFLICT (i) DO UPDATE"
        " SET t = pipe.t || excluded.t RETURNING i, t",
        [(1, "a"), (2, "b"), (1, "c"), (1, "d")],
    ),
    "on conflict do nothing counts": (
        "INSERT INTO pipe (i, t) VALUES (%s, %s) ON CONFLICT DO NOTHING",
        [(1, "a"), (1, "b"), (2, "c")],
    ),
    # Untyped parameters the server cannot type: refused to prepare, the rows inline.
    "a statement the server refuses to prepare": (
        "SELECT %s IS NULL, nextval('pipe_seq')",
        [("a",), (None,), ("c",)],
    ),
    # The string would become an integer: a bad one reported where the literal is.
    "a string the server reads as a number": (
        "INSERT INTO pipe (i, t) VALUES (%s, %s)",
        [("1", "a"), ("2", "b"), ("x", "c")],
    ),
    "numbers of growing size": (
        "SELECT %s, pg_typeof(%s)::text",
        [(1, 1), (2**31, 2**31), (-(2**31), -(2**31)), (2**63, 2**63), (1.5, 1.5)],
    ),
    "a negative number before a cast": ("SELECT %s::text", [(1,), (-1,), (2,)]),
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


def test_in_an_aborted_transaction_as_one_at_a_time(conn) -> None:
    # No savepoint can be taken for the trial preparation: the rows go inline and the
    # first one meets the aborted transaction, as it would alone.
    cur = conn.cursor()
    with pytest.raises(tessera2.errors.DivisionByZero):
        cur.execute("SELECT 1 / 0")
    seen = []
    for vars_list in ([(1,), (2,)], iter([(1,), (2,)])):
        with pytest.raises(tessera2.errors.InFailedSqlTransaction) as caught:
            cur.executemany("SELECT %s", vars_list)
        seen.append((str(caught.value), cur.query, cur.rowcount))
    assert seen[0] == seen[1]
    assert seen[0][1] == b"SELECT 1"
    conn.rollback()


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


class _Int(int):
    pass


class _Str(str):
    pass


class _Point:
    def __init__(self, x: int) -> None:
        self.x = x


_UTC = datetime.timezone.utc
_PLUS2 = datetime.timezone(datetime.timedelta(hours=2))

# Values of every type the driver adapts, as three rows of each: bound to one prepared
# statement where their literals allow it, inline otherwise. None, lists, subclasses
# and registered adapters keep their own paths; the server must see the same either way.
TYPED_VALUES = {
    "None": None,
    "True": True,
    "False": False,
    "zero": 0,
    "int4 top": 2**31 - 1,
    "int4 bottom": -(2**31),
    "int8 above int4": 2**31,
    "int8 below int4": -(2**31) - 1,
    "int8 top": 2**63 - 1,
    "int8 bottom": -(2**63),
    "numeric above int8": 2**63,
    "numeric below int8": -(2**63) - 1,
    "huge": 10**40,
    "float": 1.5,
    "negative float": -2.25,
    "float exponent": 1e16,
    "small float": 1.5e-7,
    "inf": float("inf"),
    "-inf": float("-inf"),
    "nan": float("nan"),
    "decimal": decimal.Decimal("1.250"),
    "negative decimal": decimal.Decimal("-0.5"),
    "decimal -0": decimal.Decimal("-0"),
    "decimal exponent": decimal.Decimal("1E+2"),
    "decimal nan": decimal.Decimal("NaN"),
    "decimal infinity": decimal.Decimal("-Infinity"),
    "text": "text",
    "quote": "it's ''quoted''",
    "empty": "",
    "backslash": "back\\slash \\x41",
    "non-ascii": "ünï ☃",
    "digits as text": "42",
    "bytes": b"\x00\xff'\\",
    "empty bytes": b"",
    "bytearray": bytearray(b"ab"),
    "memoryview": memoryview(b"cd"),
    "date": datetime.date(2024, 2, 29),
    "time": datetime.time(12, 30, 1, 5),
    "aware time": datetime.time(12, 30, tzinfo=_PLUS2),
    "datetime": datetime.datetime(2020, 1, 2, 3, 4, 5, 6),
    "aware datetime": datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=_UTC),
    "other zone": datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=_PLUS2),
    "timedelta": datetime.timedelta(days=-3, seconds=5, microseconds=7),
    "list": [1, None, 3],
    "empty list": [],
    "text list": ["a", "b'c"],
    "int subclass": _Int(7),
    "str subclass": _Str("s"),
    "registered adapter": _Point(9),
}


@pytest.fixture
def typed(conn):
    from tessera2 import extensions

    extensions.register_adapter(_Point, lambda p: extensions.AsIs(f"{p.x}::int2"))
    cur = conn.cursor()
    cur.execute("CREATE TABLE typed (k int, kind text, v text)")
    conn.commit()
    yield conn
    conn.rollback()
    cur.execute("DROP TABLE typed")
    conn.commit()
    del extensions.adapters[(_Point, extensions.ISQLQuote)]


@pytest.mark.parametrize(
    "query",
    [
        # What the server makes of the value alone, and stored through its type.
        "INSERT INTO typed SELECT %s, pg_typeof(v)::text, v::text FROM (SELECT %s AS v) AS s",
        # The value in an expression, returned.
        "SELECT %s, pg_typeof(%s)::text, (%s)::text",
    ],
    ids=["insert", "select"],
)
@pytest.mark.parametrize("name", list(TYPED_VALUES))
def test_values_bound_and_inline_reach_the_server_alike(typed, query: str, name: str) -> None:
    value = TYPED_VALUES[name]
    if name == "decimal infinity" and typed.server_version < 140000:
        # Refused either way before 14, but a bound value's error has no position.
        pytest.skip("numeric infinities need a server of version 14")
    width = query.count("%s")

    def run(pipelined: bool) -> dict[str, Any]:
        cur = typed.cursor()
        vars_list = [(k, *([value] * (width - 1))) for k in range(3)]
        seen: dict[str, Any] = {}
        try:
            cur.executemany(query, vars_list if pipelined else iter(vars_list))
        except tessera2.Error as exc:
            seen["error"] = (type(exc), str(exc), exc.pgcode, exc.diag.statement_position)
        seen.update(rowcount=cur.rowcount, statusmessage=cur.statusmessage, query=cur.query)
        if "error" not in seen:
            if cur.description is not None:
                seen["returned"] = cur.fetchall()
            cur.execute("SELECT k, kind, v FROM typed ORDER BY k")
            seen["stored"] = cur.fetchall()
        typed.rollback()
        return seen

    assert run(pipelined=True) == run(pipelined=False)
