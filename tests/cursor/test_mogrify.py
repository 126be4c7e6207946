"""Query composition: mogrify(), placeholders, the bytes formatter and injection safety."""

from __future__ import annotations

import decimal

import pytest

import tessera2
from tessera2 import _tessera, sql


class Quoted:
    """A value whose adapter answers getquoted() with `quoted`, counting the calls."""

    def __init__(self, quoted) -> None:
        self.quoted = quoted
        self.calls = 0

    def __conform__(self, proto):
        return self

    def getquoted(self):
        self.calls += 1
        return self.quoted


class Sized:
    """A sequence that answers every position, whatever its length says."""

    def __init__(self, length: int) -> None:
        self.length = length

    def __len__(self) -> int:
        return self.length

    def __getitem__(self, i: int) -> int:
        return i


@pytest.mark.parametrize(
    ("query", "params", "expected"),
    [
        ("SELECT %s, %s", (1, None), b"SELECT 1, NULL"),
        ("SELECT %s, %s", [True, 1.5], b"SELECT true, 1.5"),
        # Keys the query does not use are never adapted.
        ("SELECT %(a)s, %(a)s", {"a": "x", "unused": object()}, b"SELECT 'x', 'x'"),
        ("SELECT %(a)s || %(b)s", {"b": "y", "a": "x"}, b"SELECT 'x' || 'y'"),
        ("SELECT %(\u00e9)s", {"\u00e9": 1}, b"SELECT 1"),
        # "%%" is one percent sign once there are parameters, and stays as written without.
        ("SELECT 100%%", (), b"SELECT 100%"),
        ("SELECT 100%%", None, b"SELECT 100%%"),
        ("SELECT '%%s', %s", ("x",), b"SELECT '%s', 'x'"),
        ("SELECT %(a)s %%", {"a": 1}, b"SELECT 1 %"),
        # Without placeholders the query is returned as it is, parameters unread.
        ("SELECT 1", (object(),), b"SELECT 1"),
        ("SELECT 1", {}, b"SELECT 1"),
        (b"SELECT %s", (b"\x00'",), b"SELECT '\\x0027'::bytea"),
        # Literals are inserted, never read again as placeholders.
        ("SELECT %s, %s", ("%s", "%(a)s"), b"SELECT '%s', '%(a)s'"),
        ("SELECT %(a)s, %(b)s", {"a": "%(b)s", "b": "%%"}, b"SELECT '%(b)s', '%%'"),
        # Placeholders side by side, at both ends, after "%%", and literals longer than
        # the query itself.
        ("%s%s", (1, 2), b"12"),
        ("%s", ("x" * 300,), b"'" + b"x" * 300 + b"'"),
        ("%%%s%%", (7,), b"%7%"),
        ("%%s%s", (7,), b"%s7"),
        ("SELECT %s, '%%', %s", (None, "a%%b"), b"SELECT NULL, '%', 'a%%b'"),
    ],
)
def test_mogrify_results(cur, query, params, expected: bytes) -> None:
    assert cur.mogrify(query, params) == expected


def test_mogrify_without_params_and_by_keyword(cur) -> None:
    assert cur.mogrify("SELECT %s") == b"SELECT %s"
    assert cur.mogrify(vars=(2,), query="SELECT %s") == b"SELECT 2"
    with pytest.raises(TypeError):
        cur.mogrify()


class Failing:
    """A value whose adapter fails with `exc`, recording the order of the calls."""

    def __init__(self, exc: Exception, calls: list) -> None:
        self.exc = exc
        self.calls = calls

    def __conform__(self, proto):
        return self

    def getquoted(self):
        self.calls.append(self)
        raise self.exc


@pytest.mark.parametrize("query", ["SELECT %s, %s, %s", "SELECT %s, %s, %s, '%%'"])
def test_positional_values_are_adapted_in_order(cur, query: str) -> None:
    calls: list = []
    first = Failing(KeyError("first"), calls)
    second = Failing(LookupError("second"), calls)
    values = (Quoted(b"1"), first, second)
    with pytest.raises(KeyError, match="first"):
        cur.mogrify(query, values)
    assert calls == [first] and values[0].calls == 1
    with pytest.raises(KeyError, match="first"):
        cur.execute(query, values)
    assert calls == [first, first]
    # Every value is adapted before any literal is judged: a literal that is not bytes
    # is refused once all are known.
    with pytest.raises(LookupError, match="second"):
        cur.mogrify(query, (Quoted("text"), Quoted(b"2"), second))
    with pytest.raises(ValueError, match="^only bytes values expected, got int$"):
        cur.mogrify(query, (Quoted(b"1"), Quoted(3), Quoted(4.5)))


def test_a_name_used_twice_is_adapted_once(cur) -> None:
    value = Quoted(b"'v'")
    assert cur.mogrify("%(a)s = %(a)s OR %(a)s", {"a": value}) == b"'v' = 'v' OR 'v'"
    assert value.calls == 1


@pytest.mark.parametrize(
    ("query", "params", "exc", "message"),
    [
        ("SELECT %s, %(a)s", (1,), tessera2.ProgrammingError, "argument formats can't be mixed"),
        (
            "SELECT %(a)s, %s",
            {"a": 1},
            tessera2.ProgrammingError,
            "argument formats can't be mixed",
        ),
        # Mixing is seen before the unfinished name.
        ("SELECT %s, %(a", (1,), tessera2.ProgrammingError, "argument formats can't be mixed"),
        (
            "SELECT %(a",
            {"a": 1},
            tessera2.ProgrammingError,
            "incomplete placeholder: '%(' without ')'",
        ),
        (
            "SELECT %(a%s)s",
            {"a%s": 1},
            tessera2.ProgrammingError,
            "incomplete placeholder: '%(' without ')'",
        ),
        ("SELECT %d", (1,), ValueError, "unsupported format character 'd' (0x64) at index 8"),
        (
            "SELECT %(a)d",
            {"a": 1},
            ValueError,
            "unsupported format character 'd' (0x64) at index 11",
        ),
        (
            "SELECT %s, %x",
            (1, 2),
            ValueError,
            "unsupported format character 'x' (0x78) at index 12",
        ),
        ("SELECT %", (1,), ValueError, "incomplete format"),
        ("SELECT %(a)", {"a": 1}, ValueError, "incomplete format"),
        # The walk takes the name to the first ")", the formatter balances parentheses.
        ("SELECT %(()s", {"(": 1}, ValueError, "incomplete format key"),
        ("SELECT %s", (), IndexError, "tuple index out of range"),
        ("SELECT %", (), IndexError, "tuple index out of range"),
        ("SELECT %(b)s", {"a": 1}, KeyError, "'b'"),
        ("SELECT %s", 5, TypeError, None),
        # Names are read as UTF-8 whatever the query's encoding.
        (b"SELECT %(\xe9)s", {"\u00e9": 1}, UnicodeDecodeError, None),
        ("SELECT %(a)s", (1,), TypeError, None),
        # Surplus parameters keep the formatter's own error.
        ("SELECT %s", (1, 2), TypeError, "not all arguments converted during string formatting"),
        ("SELECT %s", (object(),), tessera2.ProgrammingError, "can't adapt type 'object'"),
        (
            "SELECT %s",
            (Quoted(bytearray(b"1")),),
            ValueError,
            "only bytes values expected, got bytearray",
        ),
        ("SELECT %s", (Quoted(1),), ValueError, "only bytes values expected, got int"),
    ],
)
def test_mogrify_errors(cur, query, params, exc, message) -> None:
    with pytest.raises(exc) as info:
        cur.mogrify(query, params)
    if message is not None:
        assert str(info.value) == message
    assert type(info.value) is exc
    if issubclass(exc, tessera2.Error):
        # Adaptation errors belong to no cursor; composition's own carry it.
        assert info.value.cursor is (None if message.startswith("can't adapt") else cur)


def test_literal_must_be_exactly_bytes(cur) -> None:
    class Sub(bytes):
        pass

    with pytest.raises(ValueError, match="^only bytes values expected, got Sub$"):
        cur.mogrify("SELECT %s", (Quoted(Sub(b"1")),))
    # Text from an adapter is encoded for the connection.
    assert cur.mogrify("SELECT %s", (Quoted("'\u00e9'"),)) == "SELECT '\u00e9'".encode()


def test_a_sequence_longer_by_index_than_by_length(cur) -> None:
    assert cur.mogrify("SELECT %s, %s", Sized(2)) == b"SELECT 0, 1"
    # Positions past the length have no slot: refused, never stored.
    with pytest.raises(IndexError):
        cur.mogrify("SELECT %s, %s, %s", Sized(2))
    with pytest.raises(TypeError, match="^not all arguments converted during string formatting$"):
        cur.mogrify("SELECT %s", Sized(3))


@pytest.mark.parametrize(
    ("query", "type_name"), [(42, "int"), (None, None), (["SELECT 1"], "list")]
)
def test_query_of_another_type(cur, query, type_name) -> None:
    if type_name is None:
        with pytest.raises(tessera2.ProgrammingError, match="^can't execute an empty query$"):
            cur.mogrify(query)
        return
    with pytest.raises(
        TypeError,
        match=f"^argument 1 must be a string or unicode object: got {type_name} instead$",
    ):
        cur.mogrify(query)


@pytest.mark.parametrize("query", ["", b""])
def test_empty_query(cur, query) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="^can't execute an empty query$") as info:
        cur.mogrify(query, (1,))
    assert info.value.cursor is cur


class Fixed(sql.Composable):
    def as_string(self, context):
        return self._wrapped


@pytest.mark.parametrize(
    ("composable", "params", "expected"),
    [
        (Fixed(b"SELECT %s"), (1,), b"SELECT 1"),
        (Fixed("SELECT %s"), ("x",), b"SELECT 'x'"),
        (
            sql.SQL("SELECT {} FROM {}").format(sql.Literal("it's"), sql.Identifier("my", "t b")),
            None,
            b"SELECT 'it''s' FROM \"my\".\"t b\"",
        ),
        (
            sql.SQL("SELECT {}, {a}").format(sql.Placeholder(), a=sql.Literal(None)),
            (2,),
            b"SELECT 2, NULL",
        ),
        (
            sql.SQL("SELECT {} WHERE {} = {}").format(
                sql.Identifier("x"), sql.Placeholder("a"), sql.Placeholder("a")
            ),
            {"a": "y"},
            b"SELECT \"x\" WHERE 'y' = 'y'",
        ),
    ],
)
def test_composables(cur, composable, params, expected: bytes) -> None:
    assert cur.mogrify(composable, params) == expected


@pytest.mark.parametrize(
    ("composable", "params", "expected"),
    [
        (sql.SQL("SELECT {}").format(sql.Literal("50%")), None, b"SELECT '50%'"),
        (sql.SQL("SELECT {}").format(sql.Literal("50%")), (), b"SELECT '50%'"),
        (sql.SQL("SELECT {}, %s").format(sql.Literal("50%")), (1,), b"SELECT '50%', 1"),
        (sql.SQL("SELECT {}, 1 %% 2").format(sql.Literal("%s")), {}, b"SELECT '%s', 1 % 2"),
        (
            sql.SQL("SELECT {}, %(b)s").format(sql.Literal("%(b)s")),
            {"b": "'; DROP TABLE canary; --"},
            b"SELECT '%(b)s', '''; DROP TABLE canary; --'",
        ),
        (
            sql.SQL("SELECT 1 AS {}, %s").format(sql.Identifier("100%", "%s")),
            ("x",),
            b'SELECT 1 AS "100%"."%s", \'x\'',
        ),
        # Without parameters the composed text is sent as it is: no formatting pass.
        (sql.SQL("SELECT {} %%").format(sql.Literal("%s")), None, b"SELECT '%s' %%"),
    ],
)
def test_percent_signs_inside_composed_literals(cur, composable, params, expected: bytes) -> None:
    assert cur.mogrify(composable, params) == expected


def test_composed_literal_cannot_take_a_parameter_in(conn, cur) -> None:
    conn.autocommit = True
    cur.execute("CREATE TEMP TABLE canary (v int)")
    query = sql.SQL("SELECT {}, %(b)s").format(sql.Literal("%(b)s"))
    cur.execute(query, {"b": "'; DROP TABLE canary; --"})
    assert cur.fetchall() == [("%(b)s", "'; DROP TABLE canary; --")]
    cur.execute(sql.SQL("SELECT {}, {}").format(sql.Literal("50%"), sql.Placeholder()), (7,))
    assert cur.fetchone() == ("50%", 7)
    cur.executemany(sql.SQL("INSERT INTO canary VALUES ({} + %s)").format(sql.Literal(1)), [(1,)])
    cur.execute("SELECT v FROM canary")
    assert cur.fetchall() == [(2,)]


def test_composable_as_string_not_text(cur) -> None:
    with pytest.raises(
        TypeError, match="^as_string\\(\\) should return a string: got int instead$"
    ):
        cur.mogrify(Fixed(1))

    class Failing(sql.Composable):
        def as_string(self, context):
            raise ZeroDivisionError("as_string")

    with pytest.raises(ZeroDivisionError):
        cur.mogrify(Failing(None))


def test_as_string_receives_the_connection(conn, cur) -> None:
    seen = []

    class Recorder(sql.Composable):
        def as_string(self, context):
            seen.append(context)
            return "SELECT 1"

    cur.mogrify(Recorder(None))
    assert seen == [conn]


def test_encoding_of_query_and_literals(conn, cur) -> None:
    conn.set_client_encoding("LATIN1")
    # Text (query and literals) is encoded for the connection; bytes go byte for byte.
    assert cur.mogrify("SELECT '\u00e9', %s", ("\u00fc",)) == b"SELECT '\xe9', '\xfc'"
    assert cur.mogrify(b"SELECT '\xc3\xa9', %s", ("\u00fc",)) == b"SELECT '\xc3\xa9', '\xfc'"
    assert cur.mogrify(Fixed("SELECT '\u00e9'")) == b"SELECT '\xe9'"
    with pytest.raises(UnicodeEncodeError):
        cur.mogrify("SELECT '\u20ac'")
    with pytest.raises(UnicodeEncodeError):
        cur.mogrify("SELECT %s", ("\u20ac",))
    cur.execute("SELECT %s::text, '\u00e9'", ("\u00fc",))
    assert cur.fetchone() == ("\u00fc", "\u00e9")


def test_mogrify_on_a_closed_cursor(cur) -> None:
    cur.close()
    assert cur.mogrify("SELECT %s", ("x",)) == b"SELECT 'x'"


@pytest.mark.parametrize("size", [0, 1, 99, 100, 101, 4096, 1 << 20])
def test_output_growth(cur, size: int) -> None:
    # Literals longer than the room left, and many short ones.
    value = "x" * size
    assert cur.mogrify("%s", (value,)) == b"'" + value.encode() + b"'"
    many = max(1, size // 64)
    result = cur.mogrify(",".join(["%s"] * many), tuple(range(many)))
    assert result == ",".join(str(i) for i in range(many)).encode()


# Values that must come back unchanged: quotes, backslashes, comment and dollar-quote
# starters, percent signs and placeholders inside values, non-ASCII text.
NASTY_TEXTS = [
    "'",
    "''",
    "\\",
    "\\'",
    "'\\",
    "a\\'; SELECT 1; --",
    "'); DROP TABLE t; --",
    "--",
    "/*",
    "$$",
    "$x$ $x$",
    "%s %(a)s %% %",
    "\u00e9\u20ac\U0001f600",
    "\t\r\n",
]


@pytest.fixture(params=[("SET", "on"), ("SET", "off"), ("options", "on"), ("options", "off")])
def std_strings_cur(request, dsn: str):
    """A cursor on a connection with standard_conforming_strings on or off, set by a SET
    after connecting or in the connection options (read at setup)."""
    how, setting = request.param
    if how == "SET":
        c = _tessera._connect(dsn)
    else:
        c = _tessera._connect(f"{dsn} options='-c standard_conforming_strings={setting}'")
    c.autocommit = True
    curs = c.cursor()
    if how == "SET":
        curs.execute(f"SET standard_conforming_strings = {setting}")
    curs.execute("SHOW standard_conforming_strings")
    assert curs.fetchone() == (setting,)
    yield curs
    c.close()


def test_text_round_trips(std_strings_cur) -> None:
    curs = std_strings_cur
    for value in NASTY_TEXTS:
        curs.execute("SELECT %s::text, length(%s)::text", (value, value))
        assert curs.fetchone() == (value, str(len(value))), value
        curs.execute("SELECT (%(v)s::text = %(v)s)::text", {"v": value})
        assert curs.fetchone() == ("true",), value
    curs.execute("SELECT %s::text", ("".join(NASTY_TEXTS),))
    assert curs.fetchone() == ("".join(NASTY_TEXTS),)
    raw = bytes(range(256))
    curs.execute("SELECT encode(%s, 'hex')", (raw,))
    assert curs.fetchone() == (raw.hex(),)


@pytest.mark.parametrize(("value", "expected"), [(-1, "1"), (-1.5, "1.5"), (-(2**70), str(2**70))])
def test_negative_numbers_after_a_minus(std_strings_cur, value, expected: str) -> None:
    # Written next to a minus sign, a negative literal must not start a "--" comment.
    assert b"--" not in std_strings_cur.mogrify("SELECT -%s", (value,))
    std_strings_cur.execute("SELECT (-%s)::text", (value,))
    assert std_strings_cur.fetchone() == (expected,)


@pytest.mark.parametrize(
    ("value", "cast", "expected"),
    [
        (-5, "text", "-5"),
        (-1.5, "text", "-1.5"),
        (decimal.Decimal("-1.5"), "text", "-1.5"),
        (-(2**70), "text", str(-(2**70))),
        (-5, "int2", -5),
        # The smallest value of each integer type: cast before its minus sign, the
        # positive number alone is out of range.
        (-(2**15), "int2", -(2**15)),
        (-(2**31), "int4", -(2**31)),
        (-(2**63), "int8", -(2**63)),
        (-1e300, "float8", -1e300),
        (decimal.Decimal("-1E+5"), "numeric", decimal.Decimal("-100000")),
    ],
)
def test_negative_numbers_before_a_cast(cur, value, cast: str, expected) -> None:
    # A cast written after the placeholder applies to the whole number.
    cur.execute(f"SELECT %s::{cast}, %s::{cast}[]", (value, [value, value]))
    assert cur.fetchone() == (expected, [expected, expected])


def test_injection_stays_inside_the_literal(conn, cur) -> None:
    conn.autocommit = True
    cur.execute("CREATE TEMP TABLE victim (v text)")
    cur.execute("INSERT INTO victim VALUES (%s)", ("x'); DROP TABLE victim; --",))
    cur.execute("INSERT INTO victim VALUES (%(v)s)", {"v": "\\'); DROP TABLE victim; --"})
    cur.execute("SELECT v FROM victim ORDER BY v")
    assert cur.fetchall() == [("\\'); DROP TABLE victim; --",), ("x'); DROP TABLE victim; --",)]


@pytest.fixture(params=[("off", "on"), ("on", "off")], ids=["off-then-on", "on-then-off"])
def switched_cur(request, dsn: str):
    """A cursor whose connection started with standard_conforming_strings at one value
    and then switched it with a SET: literals must follow the current setting."""
    start, now = request.param
    c = _tessera._connect(f"{dsn} options='-c standard_conforming_strings={start}'")
    c.autocommit = True
    curs = c.cursor()
    curs.execute(f"SET standard_conforming_strings = {now}")
    assert c.get_parameter_status("standard_conforming_strings") == now
    yield curs
    c.close()


def test_literals_follow_a_changed_standard_conforming_strings(switched_cur) -> None:
    curs = switched_cur
    curs.execute("CREATE TEMP TABLE canary (v int)")
    hostile = "\\'; DROP TABLE canary; --"
    curs.execute("SELECT %s", (hostile,))
    assert curs.fetchone() == (hostile,)
    curs.execute("SELECT count(*) FROM canary")  # the table is still there
    assert curs.fetchone() == (0,)
    for raw in (b"", b"\\", b"\\x41", bytes(range(256))):
        curs.execute("SELECT %s::bytea", (raw,))
        assert bytes(curs.fetchone()[0]) == raw
    for value in NASTY_TEXTS:
        curs.execute("SELECT %s", (value,))
        assert curs.fetchone() == (value,)


def test_copy_literals_follow_a_changed_standard_conforming_strings(switched_cur) -> None:
    import io

    curs = switched_cur
    curs.execute("CREATE TEMP TABLE copied (a text, b text)")
    curs.copy_from(io.StringIO("x\\'\t<null\\>\n"), "copied", null="<null\\>")
    curs.execute("SELECT a, b FROM copied")
    assert curs.fetchall() == [("x'", None)]
