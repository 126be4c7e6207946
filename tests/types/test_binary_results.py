"""Binary results: cursors whose ``binary`` is set ask the server for rows in binary
format (the extended protocol), and see what a text cursor sees for the same statements.

Each comparison runs the same statements on a cursor in text mode and one in binary
mode and compares everything a caller can read: the rows (values and their types), the
description, rowcount, statusmessage, errors, notices.
"""

from __future__ import annotations

import datetime
import decimal
import io
import re
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support.aiorun import with_connection
from support.asyncwait import wait

import tessera2
import tessera2.aio
import tessera2.aio.extras as aio_extras
from tessera2 import errors, extensions, extras
from tessera2.extras import wait_select

MULTIPLE = "cannot insert multiple commands into a prepared statement"


def comparable(v: Any) -> Any:
    if isinstance(v, memoryview):
        return bytes(v)
    if v != v:  # NaN, float or Decimal, equal to no value
        return repr(v)
    return v


def typed(rows: list[Any]) -> list[Any]:
    """Rows with the type of every value beside it: 1 and 1.0, or a str and a memoryview
    of the same text, must not pass for equal."""
    return [tuple((type(v), comparable(v)) for v in r) for r in rows]


def described(cur: Any) -> Any:
    return None if cur.description is None else [tuple(c) for c in cur.description]


def seen(cur: Any, query: str, vars: Any = None) -> dict[str, Any]:
    """Everything visible after ``cur.execute(query, vars)`` and fetching all rows."""
    cur.execute(query, vars)
    return {
        "rows": typed(cur.fetchall()) if cur.description is not None else None,
        "description": described(cur),
        "rowcount": cur.rowcount,
        "statusmessage": cur.statusmessage,
        "query": cur.query,
    }


@pytest.fixture
def text_and_binary(conn: Any) -> tuple[Any, Any]:
    """A text cursor and a binary cursor on one connection."""
    binary = conn.cursor()
    binary.binary = True
    return conn.cursor(), binary


# -- the switch ---------------------------------------------------------------------------


def test_cursors_start_from_the_connection_setting(conn: Any) -> None:
    before = conn.cursor()
    assert conn.binary is False and before.binary is False
    conn.binary = 1
    assert conn.binary is True
    for cur in (conn.cursor(), conn.cursor("named"), conn.cursor(cursor_factory=extras.DictCursor)):
        assert cur.binary is True
    assert before.binary is False  # made earlier: its own setting stays
    before.binary = "yes"
    assert before.binary is True
    conn.binary = False
    assert conn.cursor().binary is False and before.binary is True


@pytest.mark.parametrize("owner", ["connection", "cursor"])
def test_the_switch_cannot_be_deleted(conn: Any, owner: str) -> None:
    target = conn if owner == "connection" else conn.cursor()
    with pytest.raises(AttributeError, match="cannot delete the binary attribute"):
        del target.binary
    assert target.binary is False


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            "cur.execute('SELECT 1')\ncur.binary = True\ncur.execute('SELECT 2')",
            [("statement", "SELECT 1"), ("statement/binary", "SELECT 2")],
            id="execute",
        ),
        pytest.param(
            "cur.binary = True\ncur.callproc('abs', (-1,))",
            [("statement/binary", "SELECT * FROM abs((-1))")],
            id="callproc",
        ),
        pytest.param(
            "conn.autocommit = True\ncur.binary = True\ncur.executemany('SELECT %s', [(1,), (2,)])",
            [("statement/binary", "SELECT 1"), ("statement/binary", "SELECT 2")],
            id="executemany-one-at-a-time",
        ),
        pytest.param(
            "cur.binary = True\ncur.executemany('SELECT %s', [(1,), (2,)])",
            [
                ("pipelined/prepare", "SELECT $1"),  # the trial, with no rows
                ("pipelined/describe", ""),
                ("pipelined/prepare", "SELECT $1"),
                ("pipelined/bound/binary", "SELECT $1"),
                ("pipelined/bound/binary", "SELECT $1"),
            ],
            id="executemany-pipelined",
        ),
        pytest.param(
            "cur.binary = True\ncur.executemany('SELECT %s', [([1],), ([2],)])",
            [("pipelined/binary", "SELECT ARRAY[1]"), ("pipelined/binary", "SELECT ARRAY[2]")],
            id="executemany-pipelined-inline",
        ),
        pytest.param(
            "cur = conn.cursor('c')\ncur.binary = True\ncur.execute('SELECT 1::text')\n"
            "cur.fetchone()\ncur.scroll(0)\ncur.binary = False\ncur.fetchall()\ncur.close()",
            [
                ("statement/binary", 'DECLARE "c" CURSOR WITHOUT HOLD FOR SELECT 1::text'),
                ("statement/binary", 'FETCH FORWARD 1 FROM "c"'),
                ("statement/binary", 'MOVE 0 FROM "c"'),
                ("statement", 'FETCH FORWARD ALL FROM "c"'),
                ("statement", 'CLOSE "c"'),
            ],
            id="named",
        ),
        pytest.param(
            "import io\ncur.binary = True\n"
            "cur.copy_expert('COPY (SELECT 1) TO STDOUT', io.StringIO())\n"
            "cur.copy_to(io.StringIO(), 'pg_am', columns=['amname'])",
            [
                ("statement", "COPY (SELECT 1) TO STDOUT"),
                (
                    "statement",
                    "COPY \"pg_am\"(\"amname\") TO stdout WITH DELIMITER AS '\t' NULL AS '\\N'",
                ),
            ],
            id="copy-stays-text",
        ),
        pytest.param(
            "from tessera2.extras import execute_batch\ncur.binary = True\n"
            "execute_batch(cur, 'SELECT %s', [(1,), (2,)])",
            [("statement", "SELECT 1;SELECT 2")],
            id="execute-batch-stays-text",
        ),
        pytest.param(
            "from tessera2.extras import wait_select\n"
            "aconn = tessera2.connect(conn.dsn, async_=1)\nwait_select(aconn)\n"
            "acur = aconn.cursor()\nacur.binary = True\nacur.execute('SELECT 1')\n"
            "wait_select(aconn)",
            [("async/binary", "SELECT 1")],
            id="asynchronous",
        ),
    ],
)
def test_what_is_sent_in_which_format(run_python, dsn: str, body: str, expected: list[Any]) -> None:
    # The trace's kind says how a statement went: "/binary" through the extended
    # protocol asking for binary rows.
    code = f"import tessera2\nconn = tessera2.connect({dsn!r})\ncur = conn.cursor()\n{body}\n"
    result = run_python(code, TESSERA_DEBUG="")
    assert result.returncode == 0, result.stderr
    sent = []
    for line in result.stderr.splitlines():
        _, tag, rest = line.partition("] sent: ")
        kind, _, text = rest.partition(" ")
        if tag and kind != "command":
            sent.append((kind, text))
    assert sent == expected


# -- the same rows --------------------------------------------------------------------------

# Values whose binary form the built-in conversions read.
VALUES = {
    "bool": "SELECT true, false, NULL::bool",
    "integers": "SELECT 0::int2, (-32768)::int2, 2147483647::int4, (-9223372036854775808)::int8,"
    " 4294967295::oid",
    "floats": "SELECT 1.5::float4, 0.1::float4, -3.4e38::float4, 1e-300::float8,"
    " 'NaN'::float8, '-Infinity'::float4, -0.0::float8",
    "numeric": "SELECT 0::numeric, -1.50::numeric, 123456789012345678901234567890.0001::numeric,"
    " 0.000001::numeric(12, 8), 'NaN'::numeric, 1e-20::numeric",
    "bytea": "SELECT '\\x00ff10'::bytea, ''::bytea, NULL::bytea",
    "date and time": "SELECT '2024-02-29'::date, 'infinity'::date,"
    " '23:59:59.999999'::time, '2001-02-03 04:05:06.789'::timestamp,"
    " '-infinity'::timestamp",
    "timestamptz in UTC": "SELECT '2001-02-03 04:05:06.5+00'::timestamptz, '12:00:01+00'::timetz",
    "interval": "SELECT '1 year 2 months 3 days 04:05:06.7'::interval, '-3 days -00:00:01'::interval,"
    " '0'::interval",
    "arrays": "SELECT ARRAY[1, NULL, 3]::int4[], '{{1,2},{3,4}}'::int8[], '{}'::text[],"
    " ARRAY['a', NULL, 'b c']::text[], '[2:3]={7,8}'::int2[], ARRAY[1.5, NULL]::numeric[],"
    " ARRAY['\\x01'::bytea], ARRAY[true, false]",
    "json and jsonb": 'SELECT \'{"a": [1, 2.5, null]}\'::json, \'{"b": "c"}\'::jsonb,'
    " ARRAY['[1]'::jsonb]",
    "text": "SELECT 'abc'::text, ''::text, NULL::text, 'ünï ☃'::text",
    "varchar and char": "SELECT 'a b'::varchar(5), 'x'::char(3), 'y'::\"char\"",
    "name": "SELECT 'pg_class'::name",
    "unknown literal": "SELECT 'lit'",
    "rows of a series": "SELECT g::text, repeat('x', g) FROM generate_series(1, 50) g",
    "no rows": "SELECT 'a'::text WHERE false",
    "no columns": "SELECT",
}


@pytest.mark.parametrize("query", list(VALUES.values()), ids=list(VALUES))
def test_same_rows_and_description(conn: Any, text_and_binary: tuple[Any, Any], query: str) -> None:
    conn.cursor().execute("SET TIME ZONE 'UTC'")
    text, binary = text_and_binary
    assert seen(binary, query) == seen(text, query)


def test_timestamptz_comes_in_utc(conn: Any, text_and_binary: tuple[Any, Any]) -> None:
    # The text form carries the session's offset; the binary form is the instant in UTC.
    conn.cursor().execute("SET TIME ZONE 'Asia/Kolkata'")
    text, binary = text_and_binary
    query = "SELECT '2001-02-03 04:05:06.5+00'::timestamptz, NULL::timestamptz"
    (as_text, _), (as_binary, none) = [seen(c, query)["rows"][0] for c in (text, binary)]
    assert as_binary == as_text  # the same instant
    assert as_text[1].utcoffset() == datetime.timedelta(hours=5, minutes=30)
    assert as_binary[1].utcoffset() == datetime.timedelta(0)
    assert as_binary[1] == datetime.datetime(2001, 2, 3, 4, 5, 6, 500000, datetime.timezone.utc)
    assert none == (type(None), None)


@pytest.mark.parametrize(
    ("query", "raw"),
    [
        (
            "SELECT 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid",
            bytes.fromhex("a0eebc999c0b4ef8bb6d6bb9bd380a11"),
        ),
        ("SELECT '192.168.0.1/24'::inet", bytes([2, 24, 0, 4, 192, 168, 0, 1])),
        ("SELECT int4range(1, 5)", bytes([2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 5])),
    ],
    ids=["uuid", "inet", "range"],
)
def test_types_without_a_binary_conversion_give_bytes(conn: Any, query: str, raw: bytes) -> None:
    cur = conn.cursor()
    cur.binary = True
    cur.execute(query + ", NULL::" + query.rsplit("::", 1)[-1] if "::" in query else query)
    row = cur.fetchone()
    assert row[0] == raw and type(row[0]) is bytes
    if len(row) > 1:
        assert row[1] is None


def test_description_of_table_columns(conn: Any, text_and_binary: tuple[Any, Any]) -> None:
    # Sizes, precision and scale, the table and its column numbers come with the
    # description whatever the format of the rows.
    setup = conn.cursor()
    setup.execute(
        "CREATE TEMP TABLE shapes (i int4, n numeric(10, 3), v varchar(7), t timestamptz(2),"
        " b bytea, a int8[])"
    )
    text, binary = text_and_binary
    query = "SELECT * FROM shapes"
    assert seen(binary, query)["description"] == seen(text, query)["description"]
    assert [c.internal_size for c in binary.description] == [4, 10, 7, 8, -1, -1]
    assert all(c.table_oid for c in binary.description)


def test_a_typecaster_registered_for_text_reads_text_columns(text_and_binary) -> None:
    # A string_types typecaster gets the same text in both modes.
    text, binary = text_and_binary
    upper = extensions.new_type((25,), "UPPER", lambda s, cur: None if s is None else s.upper())
    for cur in (text, binary):
        extensions.register_type(upper, cur)
    query = "SELECT 'abc'::text, NULL::text"
    assert seen(binary, query) == seen(text, query)
    assert seen(binary, query)["rows"] == typed([("ABC", None)])


# -- statements and their outcome -----------------------------------------------------------


@pytest.mark.parametrize(
    "statements",
    [
        pytest.param(
            [
                "CREATE TEMP TABLE t (i int, s text)",
                "INSERT INTO t SELECT g, g::text FROM generate_series(1, 5) g",
                "UPDATE t SET s = s || '!' WHERE i > 2",
                "INSERT INTO t VALUES (9, 'nine') RETURNING s, i::text",
                "DELETE FROM t WHERE i < 3 RETURNING s",
                "SELECT s FROM t ORDER BY i",
                "SET LOCAL work_mem TO '8MB'",
                "SHOW work_mem",
            ],
            id="commands-and-queries",
        ),
        pytest.param(
            ["SELECT 'one';", "  SELECT 'two' ; ", "VALUES ('three')"], id="one-statement-texts"
        ),
    ],
)
def test_rowcount_and_statusmessage(conn: Any, statements: list[str]) -> None:
    outcomes = {}
    for binary in (False, True):
        cur = conn.cursor()
        cur.binary = binary
        outcomes[binary] = [seen(cur, s) for s in statements]
        conn.rollback()
    assert outcomes[True] == outcomes[False]


@pytest.mark.parametrize(
    ("query", "error", "message"),
    [
        pytest.param(
            "SELECT (10 / (3 - g))::text FROM generate_series(1, 5) g",
            errors.DivisionByZero,
            "division by zero",
            id="division-by-zero-mid-result",
        ),
        pytest.param(
            "SELECT nope", errors.UndefinedColumn, 'column "nope" does not exist', id="undefined"
        ),
        pytest.param("", tessera2.ProgrammingError, "can't execute an empty query", id="empty"),
        pytest.param(
            "COPY (SELECT 1) TO STDOUT",
            tessera2.ProgrammingError,
            "can't execute COPY TO: use the copy_to() method instead",
            id="copy-to-by-execute",
        ),
        pytest.param(
            "COPY pg_am FROM STDIN",
            tessera2.ProgrammingError,
            "can't execute COPY FROM: use the copy_from() method instead",
            id="copy-from-by-execute",
        ),
    ],
)
def test_errors_are_the_same(conn: Any, query: str, error: type, message: str) -> None:
    raised = {}
    for binary in (False, True):
        cur = conn.cursor()
        cur.binary = binary
        with pytest.raises(error, match=re.escape(message)) as info:
            cur.execute(query)
        exc = info.value
        raised[binary] = (type(exc), str(exc), getattr(exc, "pgcode", None), cur.description)
        conn.rollback()
        # The connection goes on after the error, in the same mode.
        cur.execute("SELECT 'after'::text")
        assert cur.fetchall() == [("after",)]
        conn.rollback()
    assert raised[True] == raised[False]


def test_several_statements_in_one_text_are_refused(conn: Any) -> None:
    # The simple protocol runs them all; the extended one takes one statement per text,
    # and the server says so.
    cur = conn.cursor()
    cur.execute("SELECT 'a'::text; SELECT 'b'::text")
    assert cur.fetchall() == [("b",)]
    cur.binary = True
    with pytest.raises(errors.SyntaxError, match=MULTIPLE) as info:
        cur.execute("SELECT 'a'::text; SELECT 'b'::text")
    assert info.value.pgcode == "42601" and info.value.cursor is cur
    conn.rollback()
    with pytest.raises(errors.SyntaxError, match=MULTIPLE):
        cur.executemany("INSERT INTO nowhere VALUES (%s); SELECT %s", [(1, 2), (3, 4)])
    conn.rollback()
    named = conn.cursor("several")
    named.binary = True
    with pytest.raises(errors.SyntaxError, match=MULTIPLE):
        named.execute("SELECT 1; SELECT 2")


def test_notices_arrive_as_in_text_mode(conn: Any) -> None:
    setup = conn.cursor()
    setup.execute(
        "CREATE FUNCTION pg_temp.noisy(x int) RETURNS text LANGUAGE plpgsql AS"
        " $$ BEGIN RAISE NOTICE 'note %', x; RETURN x::text; END $$"
    )
    heard = {}
    for binary in (False, True):
        del conn.notices[:]
        cur = conn.cursor()
        cur.binary = binary
        cur.execute("SELECT pg_temp.noisy(g) FROM generate_series(1, 3) g")
        cur.execute("DO $$ BEGIN RAISE WARNING 'careful'; END $$")
        heard[binary] = list(conn.notices)
    assert heard[True] == heard[False]
    assert len(heard[True]) == 4 and "careful" in heard[True][-1]


def test_copy_expert_is_unaffected(conn: Any) -> None:
    setup = conn.cursor()
    setup.execute("CREATE TEMP TABLE c (i int, s text)")
    cur = conn.cursor()
    cur.binary = True
    cur.copy_expert("COPY c FROM STDIN", io.StringIO("1\tone\n2\ttwo\n"))
    assert cur.rowcount == 2
    out = io.StringIO()
    cur.copy_expert("COPY c TO STDOUT", out)
    assert out.getvalue() == "1\tone\n2\ttwo\n"
    raw = io.BytesIO()
    cur.copy_expert("COPY c TO STDOUT (FORMAT binary)", raw)
    assert raw.getvalue().startswith(b"PGCOPY\n\xff\r\n\x00")
    cur.execute("SELECT s FROM c ORDER BY i")
    assert cur.fetchall() == [("one",), ("two",)]


def test_executemany_in_both_modes(conn: Any) -> None:
    # The pipelined path (in a transaction) and the one at a time (autocommit) count
    # the same rows in both formats.
    setup = conn.cursor()
    setup.execute("CREATE TABLE binexec_many (i int PRIMARY KEY, s text)")
    conn.commit()
    try:
        counts = []
        for autocommit in (False, True):
            conn.autocommit = autocommit
            for binary in (False, True):
                cur = conn.cursor()
                cur.binary = binary
                cur.execute("DELETE FROM binexec_many")
                cur.executemany(
                    "INSERT INTO binexec_many VALUES (%s, %s) RETURNING s", [(1, "a"), (2, "b")]
                )
                counts.append((cur.rowcount, cur.statusmessage))
                with pytest.raises(errors.UniqueViolation):
                    cur.executemany("INSERT INTO binexec_many VALUES (%s, 'x')", [(3,), (1,)])
                conn.rollback()
        assert counts == [(2, "INSERT 0 1")] * 4
    finally:
        conn.autocommit = True
        setup.execute("DROP TABLE binexec_many")


def test_batch_helpers_on_a_binary_cursor(conn: Any) -> None:
    # execute_batch joins a page's statements into one text: it sends them with text
    # results. execute_values sends one statement per page, in the cursor's format.
    setup = conn.cursor()
    setup.execute("CREATE TEMP TABLE batch (i int PRIMARY KEY, s text)")
    cur = conn.cursor()
    cur.binary = True
    extras.execute_batch(cur, "INSERT INTO batch VALUES (%s, %s)", [(1, "a"), (2, "b"), (3, "c")])
    assert cur.binary is True
    with pytest.raises(errors.UniqueViolation):
        extras.execute_batch(cur, "INSERT INTO batch VALUES (%s, 'x')", [(4,), (1,)])
    assert cur.binary is True
    conn.rollback()
    setup.execute("CREATE TEMP TABLE batch (i int, s text)")
    got = extras.execute_values(
        cur, "INSERT INTO batch VALUES %s RETURNING i, s", [(1, "a"), (2, "b")], fetch=True
    )
    assert typed(got) == typed([(1, "a"), (2, "b")])
    cur.execute("SELECT count(*) FROM batch")
    assert cur.fetchone() == (2,)


# -- named cursors --------------------------------------------------------------------------


SERIES = "SELECT g, repeat('ab', g), g * 1.5, ARRAY[g, -g]::int8[] FROM generate_series(1, 25) g"


def series(first: int = 1, last: int = 25) -> list[Any]:
    return typed(
        [
            (g, "ab" * g, decimal.Decimal(g) * decimal.Decimal("1.5"), [g, -g])
            for g in range(first, last + 1)
        ]
    )


def named_walk(conn: Any, binary: bool, steps: Callable[[Any], list[Any]]) -> list[Any]:
    cur = conn.cursor(f"walk_{int(binary)}", scrollable=True)
    cur.binary = binary
    cur.itersize = 4
    cur.execute(SERIES)
    out = steps(cur)
    cur.close()
    conn.rollback()
    return out


@pytest.mark.parametrize(
    "steps",
    [
        pytest.param(lambda cur: [typed(list(cur)), cur.rownumber, described(cur)], id="iteration"),
        pytest.param(
            lambda cur: [
                typed([cur.fetchone()]),
                typed(cur.fetchmany(3)),
                cur.scroll(10, "absolute"),
                typed(cur.fetchmany(2)),
                cur.scroll(-5),
                typed([cur.fetchone()]),
                cur.rownumber,
                typed(cur.fetchall()),
                described(cur),
                cur.rowcount,
            ],
            id="fetch-and-scroll",
        ),
        pytest.param(
            lambda cur: [
                typed(cur.fetchmany(2)),
                setattr(cur, "binary", not cur.binary),
                typed(cur.fetchmany(2)),
                setattr(cur, "binary", not cur.binary),
                typed(list(cur)),
            ],
            id="format-switched-between-fetches",
        ),
    ],
)
def test_named_cursors(conn: Any, steps: Callable[[Any], list[Any]]) -> None:
    assert named_walk(conn, True, steps) == named_walk(conn, False, steps)


def test_named_cursor_with_hold(conn: Any) -> None:
    cur = conn.cursor("held", withhold=True)
    cur.binary = True
    cur.execute(SERIES)
    conn.commit()
    assert typed(cur.fetchmany(2)) == series(1, 2)
    cur.close()


# -- asynchronous connections and the wait callback -----------------------------------------


@pytest.fixture
def async_conn(dsn: str) -> Iterator[Any]:
    aconn = tessera2.connect(dsn, async_=1)
    wait(aconn)
    yield aconn
    aconn.close()


def test_asynchronous_connection(async_conn: Any, conn: Any) -> None:
    async_conn.binary = True
    cur = async_conn.cursor()
    assert cur.binary is True
    cur.execute(SERIES)
    wait(async_conn)
    text = conn.cursor()
    text.execute(SERIES)
    assert typed(cur.fetchall()) == typed(text.fetchall())
    assert described(cur) == described(text) and cur.rowcount == 25

    cur.execute("SELECT (1 / (2 - g))::text FROM generate_series(1, 3) g")
    with pytest.raises(errors.DivisionByZero):
        wait(async_conn)
    cur.execute("SELECT 'a'::text; SELECT 'b'::text")
    with pytest.raises(errors.SyntaxError, match=MULTIPLE):
        wait(async_conn)
    cur.execute("SELECT 'still'::text")
    wait(async_conn)
    assert cur.fetchall() == [("still",)]


@pytest.fixture
def wait_callback() -> Iterator[None]:
    extensions.set_wait_callback(wait_select)
    yield
    extensions.set_wait_callback(None)


def test_wait_callback_connection(dsn: str, wait_callback: None) -> None:
    conn = tessera2.connect(dsn)
    try:
        outcomes = {}
        for binary in (False, True):
            cur = conn.cursor()
            cur.binary = binary
            outcomes[binary] = [seen(cur, SERIES), seen(cur, "SELECT 'x'::varchar")]
            named = conn.cursor(f"cb_{int(binary)}")
            named.binary = binary
            named.execute(SERIES)
            outcomes[binary].append(typed(named.fetchmany(3)))
            conn.rollback()
        assert outcomes[True] == outcomes[False]
        cur = conn.cursor()
        cur.binary = True
        with pytest.raises(errors.SyntaxError, match=MULTIPLE):
            cur.execute("SELECT 1; SELECT 2")
        conn.rollback()
        cur.execute("SELECT 'ok'::text")
        assert cur.fetchall() == [("ok",)]
    finally:
        conn.close()


def test_aio_cursors(dsn: str) -> None:
    async def body(aconn: Any) -> list[Any]:
        assert aconn.binary is False
        aconn.binary = True
        cur = aconn.cursor()
        assert cur.binary is True and cur.raw.binary is True
        await cur.execute(SERIES)
        rows = typed(await cur.fetchall())
        cur.binary = False
        assert cur.raw.binary is False
        await cur.execute(SERIES)
        assert typed(await cur.fetchall()) == rows
        named = aconn.cursor("aio_named")
        assert named.binary is True
        named.itersize = 7
        await named.execute(SERIES)
        assert typed([row async for row in named]) == rows
        await named.close()
        cur.binary = True
        await aio_extras.execute_batch(cur, "SELECT %s", [(1,), (2,)])
        assert cur.binary is True and await cur.fetchall() == [(2,)]
        out = io.StringIO()
        await cur.copy_expert("COPY (SELECT 1, 'a') TO STDOUT", out)
        assert out.getvalue() == "1\ta\n"
        with pytest.raises(errors.SyntaxError, match=MULTIPLE):
            await cur.execute("SELECT 1; SELECT 2")
        await aconn.rollback()
        return rows

    assert with_connection(dsn, body) == series()
