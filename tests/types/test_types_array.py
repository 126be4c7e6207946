"""Arrays: nesting, NULLs, quoting and escapes, bounds, limits, and each element type."""

from __future__ import annotations

import datetime as dt
from decimal import Decimal

import pytest

import tessera2
from tessera2 import _tessera, extensions


def one(cur, sql: str):
    cur.execute(sql)
    return cur.fetchone()[0]


@pytest.mark.parametrize(
    ("caster", "text", "expected"),
    [
        ("INTEGERARRAY", "{}", []),
        ("INTEGERARRAY", "{1,2,3}", [1, 2, 3]),
        ("INTEGERARRAY", "{{1,2},{3,4}}", [[1, 2], [3, 4]]),
        ("INTEGERARRAY", "{{},{}}", [[], []]),
        ("INTEGERARRAY", "[0:2]={1,2,3}", [1, 2, 3]),
        ("INTEGERARRAY", "{1,NULL,3}", [1, None, 3]),
        ("STRINGARRAY", '{NULL,null,"NULL",NuLl}', [None, None, "NULL", None]),
        ("STRINGARRAY", r'{"a,b","say \"hi\"","back\\slash","two\\\\"}', ["a,b", 'say "hi"', "back\\slash", "two\\\\"]),
        ("STRINGARRAY", "{a b,c}", ["a b", "c"]),
        ("STRINGARRAY", '{"",""}', ["", ""]),
        ("STRINGARRAY", r'{"{}","}{",\}}', ["{}", "}{", "}"]),
        ("STRINGARRAY", '{"caf\u00e9","\u65e5"}', ["caf\u00e9", "\u65e5"]),
        ("FLOATARRAY", "{1.5,NaN,-Infinity}", [1.5, None, float("-inf")]),
        ("BOOLEANARRAY", "{t,f,NULL}", [True, False, None]),
        ("DECIMALARRAY", "{1.10,2}", [Decimal("1.10"), Decimal("2")]),
        ("DATEARRAY", "{2021-03-04,infinity,-infinity}", [dt.date(2021, 3, 4), dt.date.max, dt.date.min]),
        ("DATETIMEARRAY", '{"2021-03-04 10:20:30",infinity}', [dt.datetime(2021, 3, 4, 10, 20, 30), dt.datetime.max]),
        ("INTERVALARRAY", '{"1 day",01:02:03}', [dt.timedelta(days=1), dt.timedelta(seconds=3723)]),
        ("LONGINTEGERARRAY", "{9223372036854775807}", [9223372036854775807]),
    ],
)  # fmt: skip
def test_direct_array_casts(cur, caster: str, text: str, expected: list) -> None:
    value = getattr(_tessera, caster)(text, cur)
    if caster == "FLOATARRAY":
        assert value[0] == 1.5 and value[1] != value[1] and value[2] == float("-inf")
    else:
        assert value == expected


def test_nesting_limit(cur) -> None:
    deepest = "{" * 17 + "1" + "}" * 17
    value = _tessera.INTEGERARRAY(deepest, cur)
    for _ in range(16):
        (value,) = value
    assert value == [1]
    with pytest.raises(tessera2.DataError, match="^excessive array dimensions$"):
        _tessera.INTEGERARRAY("{" * 18 + "1" + "}" * 18, cur)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("{1}}", "unbalanced braces in array"),
        ("{", "malformed array: '{'"),
        ("1,2", "array does not start with '{'"),
        ("", "array does not start with '{'"),
        ("[1:2][1:2]{{1,2},{3,4}}", "malformed array bounds"),
        ("[1:2", "malformed array bounds"),
        ("[0:2]={1,2}", "malformed array bounds"),
        ("[0:1]={{1},{2}}", "malformed array bounds"),
        # What a lying server may send instead of an array: cut short, a quote left
        # open, stray bytes, levels that do not nest.
        ("{1,2", "array does not end with '}'"),
        ("{1,2}x", "array does not end with '}'"),
        ('{"a', "array does not end with '}'"),
        ('{"a}', "unterminated quoted element in array"),
        ('{"a"b}', "unexpected character in array"),
        ('{a"b"}', "unexpected character in array"),
        ("{{1}2}", "unexpected character in array"),
        ("{1,,2}", "missing element in array"),
        ("{1,}", "missing element in array"),
        ("{{1},{2}", "unbalanced braces in array"),
        ("{1,{2}}", "array levels of different shapes"),
        ("{{1},2}", "array levels of different shapes"),
        ("{{1,2},{3}}", "array levels of different shapes"),
        # An element that fails to convert does not hide a malformed text after it.
        ('{x,"a}', "unterminated quoted element in array"),
        ("{{x},{1,2}}", "array levels of different shapes"),
    ],
)
def test_malformed_arrays(cur, text: str, message: str) -> None:
    with pytest.raises(tessera2.DataError, match=f"^{message}$".replace("{", r"\{")):
        _tessera.INTEGERARRAY(text, cur)


def test_element_errors_propagate(cur) -> None:
    with pytest.raises(ValueError):
        _tessera.INTEGERARRAY("{1,x}", cur)
    with pytest.raises(tessera2.DataError, match="^unable to parse date$"):
        _tessera.DATEARRAY("{2021-03}", cur)
    # The last element's slice ends at the closing brace: it is not read past.
    with pytest.raises(ValueError):
        _tessera.INTEGERARRAY("{1,2x}", cur)


def test_bytea_array_elements(cur) -> None:
    # The server doubles the backslash of each hex element inside the quotes.
    value = _tessera.BINARYARRAY(r'{"\\x4142","\\x",NULL}', cur)
    assert isinstance(value[0], memoryview)
    assert [None if v is None else bytes(v) for v in value] == [b"AB", b"", None]


def test_user_array_type(cur) -> None:
    point = _tessera.new_type((600,), "POINT", lambda v, c: None if v is None else ("pt", v))
    points = _tessera.new_array_type((1017,), "POINTARRAY", point)
    _tessera.register_type(points, cur)
    cur.execute("SELECT ARRAY['(1,2)'::point, NULL, '(3,4)']")
    assert cur.fetchone()[0] == [("pt", "(1,2)"), None, ("pt", "(3,4)")]


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("SELECT '{}'::int[]", []),
        ("SELECT ARRAY[1,2,3]", [1, 2, 3]),
        ("SELECT '{{1,2},{3,4}}'::int4[]", [[1, 2], [3, 4]]),
        ("SELECT '[0:2]={1,2,3}'::int[]", [1, 2, 3]),
        ("SELECT '[0:1][-1:0]={{1,2},{3,4}}'::int[]", [[1, 2], [3, 4]]),
        ("SELECT '[2:2][1:1][0:1]={{{a,b}}}'::text[]", [[["a", "b"]]]),
        ("SELECT ARRAY[1,NULL]::int8[]", [1, None]),
        ("SELECT ARRAY['a,b', 'q\"x', E'b\\\\s', NULL, 'NULL', '', ' sp ', '{x}']",
         ["a,b", 'q"x', "b\\s", None, "NULL", "", " sp ", "{x}"]),
        ("SELECT ARRAY[1.10, 2.5]::numeric[]", [Decimal("1.10"), Decimal("2.5")]),
        ("SELECT ARRAY[true, false]", [True, False]),
        ("SELECT ARRAY['2021-03-04'::date, 'infinity', '-infinity']",
         [dt.date(2021, 3, 4), dt.date.max, dt.date.min]),
        ("SELECT ARRAY['10:20:30'::time]", [dt.time(10, 20, 30)]),
        ("SELECT ARRAY['1 day'::interval, '-01:00']", [dt.timedelta(days=1), dt.timedelta(hours=-1)]),
        ("SELECT ARRAY[1, 2]::oid[]", [1, 2]),
        ("SELECT ARRAY['10.0.0.1'::inet]", ["10.0.0.1"]),
        ("SELECT ARRAY['10.0.0.0/8'::cidr]", ["10.0.0.0/8"]),
        ("SELECT ARRAY['08:00:2b:01:02:03'::macaddr]", ["08:00:2b:01:02:03"]),
        ("SELECT ARRAY['x'::char, 'y']", ["x", "y"]),
        ("SELECT ARRAY['a'::varchar, 'b']", ["a", "b"]),
    ],
)  # fmt: skip
def test_arrays_from_the_server(cur, sql: str, expected: list) -> None:
    assert one(cur, sql) == expected


def test_bytea_array_from_the_server(cur) -> None:
    for output in ("hex", "escape"):
        cur.execute(f"SET bytea_output = {output}")
        value = one(cur, "SELECT ARRAY[decode('00ff5c22', 'hex'), '', NULL]::bytea[]")
        assert [None if v is None else bytes(v) for v in value] == [b'\x00\xff\\"', b"", None]


def test_timestamptz_array_from_the_server(conn) -> None:
    cur = conn.cursor()
    cur.execute("SET TIME ZONE 'UTC'")
    value = one(cur, "SELECT ARRAY['2021-03-04 10:20:30+02'::timestamptz, 'infinity']")
    utc = dt.timezone.utc
    assert value == [
        dt.datetime(2021, 3, 4, 8, 20, 30, tzinfo=utc),
        dt.datetime.max.replace(tzinfo=utc),
    ]


def test_large_escaped_element(cur) -> None:
    # Longer than any on-stack copy: the unescaped element is built on the heap.
    text = 'x\\"' * 1000
    assert one(cur, f"SELECT ARRAY['{text}']") == [text]


ARRAY_SPECIALS = frozenset(b'\\"{},')
# Kana, the CJK ideographs, Hangul syllables and the full-width forms: characters that
# the server's conversions and Python's codecs map alike.
CJK_RANGES = [(0x3000, 0x3100), (0x4E00, 0xA000), (0xAC00, 0xD7A4), (0xFF00, 0xFFF0)]


def _trail_byte_characters(codec: str) -> list[str]:
    """The characters whose encoding in `codec` has a byte after the first that is one
    of the bytes the array syntax gives a meaning to."""
    found = []
    for low, high in CJK_RANGES:
        for code in range(low, high):
            try:
                encoded = chr(code).encode(codec)
            except UnicodeEncodeError:
                continue
            if any(b in ARRAY_SPECIALS for b in encoded[1:]):
                found.append(chr(code))
    return found


# Client encodings in which the second byte of a character can be 0x5C, 0x7D, ...
@pytest.mark.parametrize("encoding", ["SJIS", "SHIFT_JIS_2004", "BIG5", "GBK", "GB18030", "JOHAB"])
def test_arrays_in_encodings_with_ascii_trailing_bytes(conn, encoding: str) -> None:
    conn.set_client_encoding(encoding)
    codec = tessera2.extensions.encodings[encoding]
    chars = _trail_byte_characters(codec)
    assert chars
    cur = conn.cursor()
    # Built by the server from code points, so the text sent holds only digits.
    built = "SELECT array_agg(chr(c) ORDER BY i) FROM unnest(%s::int[]) WITH ORDINALITY AS t(c, i)"
    cur.execute(built, ([ord(c) for c in chars],))
    assert cur.fetchone()[0] == chars
    first = chars[0]
    bs = b"\\".decode(codec)  # Python's shift_jis_2004 reads 0x5C as a yen sign
    tricky = [first, f"{first}{bs}", f'"{first}"', f"{first},{first}", "{" + first + "}", f"x{bs}"]
    cur.execute(
        "SELECT ARRAY[t, t || '\\', '\"' || t || '\"', t || ',' || t, '{' || t || '}', 'x\\']"
        " FROM (SELECT chr(%s) AS t) AS s",
        (ord(first),),
    )
    assert cur.fetchone()[0] == tricky
    if encoding != "JOHAB":  # the server refuses JOHAB text whose second byte is ASCII
        cur.execute("SELECT %s::text[], ARRAY[%s::text[]]", (chars, tricky))
        assert cur.fetchone() == (chars, [tricky])


# Texts through the built-in element casters, which one-level arrays convert in one
# pass, and through Python element casters doing the same conversion, which take the
# token-by-token walk: both must give the same lists, or the same error.
MANY = ",".join(str(i) for i in range(40))
ONE_LEVEL_THEN_NESTED = "{" + "1," * 40 + "{2}}"
INT_TEXTS = [
    "{}", "{1,2,3}", "{1,NULL,3}", "{NULL}", "{null,NuLl}", "{-1,+2, 3 ,0x10}", "{007}",
    "[0:2]={1,2,3}", "[-5:-5]={9}", "{{1,2},{3,4}}", "{1,{2}}", "{{},{}}", '{"1","2"}',
    "{1,\\2}", "{9223372036854775807,9223372036854775808}", "{1}}", "{}}", "{", "1,2", "",
    "{1,x}", "{1,2x}", "{x,{1}}", "{1,2,{3}", "[1:2][1:2]={{1,2},{3,4}}", "{" + MANY + "}",
    "{" + MANY + ",NULL}}", ONE_LEVEL_THEN_NESTED, "{1,2,3,}", "{,}", '{"}',
]  # fmt: skip
STR_TEXTS = [
    "{a,b}", '{NULL,null,"NULL",NuLl}', r'{"a,b","say \"hi\"","back\\slash","two\\\\"}',
    '{"",""}', r'{"{}","}{",\}}', "{a b,c}", '{"caf\u00e9","\u65e5"}', "{x\\,y}", "{x\\}",
    '{"unterminated}', "{{a},{b}}", "{a,{b}}", "{a\"b\"c,d}", '{"a"b,c}', "{\\}", "{\\",
    '{"' + 'x\\"' * 200 + '",y}', "{" + MANY + "}", "{" + MANY + ",{x}}", "[0:1]={a,b}",
    "{a}}", "{NU\\LL}", '{" NULL "}', "{a,,b}",
]  # fmt: skip


def _outcome(convert, text: str, cur):
    try:
        return ("value", convert(text, cur))
    except Exception as exc:  # noqa: BLE001 - the exact error is what is compared
        return ("error", type(exc), str(exc))


def _general_path_caster(element: str, array_oid: int):
    builtin = getattr(_tessera, element)
    through_python = _tessera.new_type((0,), f"PY{element}", lambda v, c: builtin(v, c))
    return _tessera.new_array_type((array_oid,), f"PY{element}ARRAY", through_python)


@pytest.mark.parametrize(
    ("element", "array_caster", "text"),
    [("INTEGER", "INTEGERARRAY", t) for t in INT_TEXTS]
    + [("LONGINTEGER", "LONGINTEGERARRAY", t) for t in INT_TEXTS[:8]]
    + [("FLOAT", "FLOATARRAY", t) for t in ["{1.5,-2,1e3,NULL}", "{NaN,Infinity}", "{1.5,x}", "{{1.5}}"]]
    + [("BOOLEAN", "BOOLEANARRAY", t) for t in ["{t,f,NULL}", "{true,x}", "{{t},{f}}"]]
    + [("DECIMAL", "DECIMALARRAY", t) for t in ["{1.10,NULL,-3}", "{{1.5}}"]]
    + [("BYTES", "BYTESARRAY", t) for t in STR_TEXTS[:6]]
    + [("STRING", "STRINGARRAY", t) for t in STR_TEXTS],
)  # fmt: skip
def test_one_pass_and_general_walk_agree(cur, element: str, array_caster: str, text: str) -> None:
    fast = getattr(_tessera, array_caster)
    general = _general_path_caster(element, 1007)
    expected = _outcome(general, text, cur)
    got = _outcome(fast, text, cur)
    if element == "FLOAT" and "NaN" in text:
        assert repr(got) == repr(expected)
    else:
        assert got == expected


@pytest.mark.parametrize("encoding", ["UTF8", "LATIN1", "SJIS", "BIG5", "GB18030"])
def test_one_pass_and_general_walk_agree_in_client_encodings(conn, encoding: str) -> None:
    conn.set_client_encoding(encoding)
    codec = tessera2.extensions.encodings[encoding]
    if encoding in ("UTF8", "LATIN1"):
        char = "\u00e9"
    else:
        char = _trail_byte_characters(codec)[0]
    cur = conn.cursor()
    general = _general_path_caster("STRING", 1009)
    texts = [
        "{" + char + "}", "{" + char + "," + char + char + "}", '{"' + char + '","\\' + char + '"}',
        "{" + char + "\\,x}", "{{" + char + "},{x}}", '{"' + char + ",}" + char + '",NULL}',
        '{"' + (char + "\\\\") * 150 + '"}',
    ]  # fmt: skip
    for text in texts:
        assert _outcome(_tessera.STRINGARRAY, text, cur) == _outcome(general, text, cur), text
    # And as the server sends them.
    cur.execute("SELECT ARRAY[%s, %s, NULL, '']", (char, f'{char},"{char}\\'))
    assert cur.fetchone()[0] == [char, f'{char},"{char}\\', None, ""]


# Arrays of the built-in types that have no typecaster: lists of the elements' text,
# as the elements alone come back as text (box arrays are separated by ';').
@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("ARRAY['2'::money, '6.5', NULL]", ["$2.00", "$6.50", None]),
        ("ARRAY[B'101', B'0']", ["101", "0"]),
        ("ARRAY['1'::varbit, '10101']", ["1", "10101"]),
        ("ARRAY['5'::xid, '7']", ["5", "7"]),
        ("ARRAY['0/16B3748'::pg_lsn]", ["0/16B3748"]),
        ("ARRAY[point(1, 2), point(3.5, 4)]", ["(1,2)", "(3.5,4)"]),
        ("ARRAY[box(point(0, 0), point(1, 1)), box(point(2, 2), point(3, 3))]", ["(1,1),(0,0)", "(3,3),(2,2)"]),
        ("ARRAY[circle '<(0,0),1>', NULL]", ["<(0,0),1>", None]),
        ("ARRAY['int4'::regtype, 'text']", ["integer", "text"]),
        ("ARRAY['pg_class'::regclass]", ["pg_class"]),
        ("ARRAY['a b'::tsvector, 'c']", ["'a' 'b'", "'c'"]),
        ("ARRAY['a & b'::tsquery]", ["'a' & 'b'"]),
        ("ARRAY['00000000-0000-0000-0000-000000000001'::uuid]", ["00000000-0000-0000-0000-000000000001"]),
        ("ARRAY['<a>x, y</a>'::xml]", ["<a>x, y</a>"]),
        ("ARRAY['08:00:2b:01:02:03:04:05'::macaddr8]", ["08:00:2b:01:02:03:04:05"]),
        ("ARRAY['$.a'::jsonpath]", ['$."a"']),
        ("ARRAY[[B'1', B'0'], [B'11', NULL]]", [["1", "0"], ["11", None]]),
        ("'[0:1]={1,2}'::xid[]", ["1", "2"]),
        ("ARRAY[ROW(1, 'a b'), NULL]", ['(1,"a b")', None]),
    ],
)  # fmt: skip
def test_arrays_of_types_without_a_typecaster(conn, sql: str, expected: list) -> None:
    cur = conn.cursor()
    cur.execute("SET lc_monetary TO 'C'")
    cur.execute(f"SELECT {sql}")
    assert cur.fetchone() == (expected,)


def test_every_built_in_array_type_is_a_list(conn) -> None:
    # Whatever the server version: every array type of the catalogue's own types.
    cur = conn.cursor()
    cur.execute(
        "SELECT format_type(a.oid, NULL) FROM pg_type a JOIN pg_type e ON e.typarray = a.oid"
        " WHERE a.oid < 10000 AND a.typelem = e.oid ORDER BY a.oid"
    )
    names = [name for (name,) in cur.fetchall()]
    assert "money[]" in names and "box[]" in names
    cur.execute("SELECT " + ", ".join(f"'{{}}'::{name}" for name in names))
    values = dict(zip(names, cur.fetchone(), strict=True))
    assert {name: value for name, value in values.items() if value != []} == {}


def test_a_registered_typecaster_wins_over_the_text_array(conn) -> None:
    cur = conn.cursor()
    cur.execute("SELECT '{1,2}'::xid[]")
    assert cur.fetchone() == (["1", "2"],)
    xids = extensions.new_array_type((1011,), "XIDARRAY", extensions.INTEGER)
    extensions.register_type(xids, conn)
    cur.execute("SELECT '{1,2}'::xid[]")
    assert cur.fetchone() == ([1, 2],)
