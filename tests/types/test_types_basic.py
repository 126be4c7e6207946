"""Numbers, text, booleans, bytea and unknown values: through the server and direct calls."""

from __future__ import annotations

import math
import random
import re
from decimal import Decimal

import pytest

import tessera2
from tessera2 import _tessera


def one(cur, sql: str):
    cur.execute(sql)
    return cur.fetchone()[0]


def outcome(fn, text):
    """The value, or the exception type, of fn(text)."""
    try:
        return fn(text)
    except (ValueError, tessera2.Error) as e:
        return type(e)


INTEGER_TEXTS = [
    "0", "7", "-7", "+7", "00", "0123", "12x", "", " ", " 42 ", "\t42\n", "1_000", "1__0",
    "_1", "0x1f", "0X1F", "0o17", "0b101", "0x", "2147483648", "-2147483649",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "999999999999999999", "1000000000000000000", "9" * 23, "-" + "9" * 22,
    "-0", "-00", "-0123", "-", "--1", "-+1", "-9223372036854775807", "-9223372036854775809",
    "9999999999999999999", "-9999999999999999999", "18446744073709551615", "18446744073709551616",
]  # fmt: skip


@pytest.mark.parametrize("text", INTEGER_TEXTS)
def test_integer_is_exactly_python_int(cur, text: str) -> None:
    # Whatever path the caster takes, it answers as int(text, 0) does.
    assert outcome(lambda s: _tessera.INTEGER(s, cur), text) == outcome(lambda s: int(s, 0), text)


def test_integer_limits(cur) -> None:
    assert _tessera.INTEGER("9" * 23, cur) == int("9" * 23)
    with pytest.raises(tessera2.DataError, match="^int64 representation too long$"):
        _tessera.INTEGER("9" * 24, cur)
    with pytest.raises(tessera2.DataError):
        _tessera.INTEGER(" " * 30, cur)
    with pytest.raises(ValueError):
        _tessera.INTEGER("12x", cur)
    # The text's bytes are read, as the server sends them: other scripts' digits are not
    # digits here, although int() of the str takes them.
    with pytest.raises(ValueError):
        _tessera.INTEGER("\u0661", cur)
    assert _tessera.INTEGER(None, cur) is None


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("SELECT 2147483647::int4", 2147483647),
        ("SELECT (-32768)::int2", -32768),
        ("SELECT 2147483648::int8", 2147483648),
        ("SELECT (-9223372036854775808)::int8", -9223372036854775808),
        ("SELECT 4294967295::oid", 4294967295),
        ("SELECT NULL::int4", None),
    ],
)
def test_integers_from_the_server(cur, sql: str, expected) -> None:
    value = one(cur, sql)
    assert value == expected and type(value) is type(expected)


FLOAT_TEXTS = [
    "1.5", "-0", "0.1", "1e308", "1e309", "-1e309", "2.5E-3", "1e-400", ".5", "5.", "+.5",
    " 1.5 ", "1_0.5", "inf", "-Infinity", "nan", "NaN", "infinity", "1e", "-", "", ".",
    "1.2.3", "0x1p3", "1e+", "1+2", "--1", "\u0661.5", "1.7976931348623157e308",
    "4.9406564584124654e-324", "123456789012345678901234567890",
    "9007199254740992", "9007199254740993", "-9007199254740993", "9007199254740993e-22",
    "1e22", "1e23", "1e-22", "1e-23", "123e-24", "0.3333333333333333", "33333.333333333336",
    "-0.0", "1E+05", "1e+0005", "1e00001", "00000000000000000001.5", "1234567890123456789",
    "12345678901234567890", "1.e5", "1e-", "1e5.", "-.5", "-5.e-3",
    "4503599627370496.5", "4503599627370497.5", "-4503599627370497.5", "18014398509481985",
    "18014398509481986", "9999999999999999999", "9999999999999999999e19", "1844674407370955.1615",
    "33333.333333333336e-19", "3333333333333333.6e-20", "0.00000000000000000000000000001",
]  # fmt: skip


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_float_is_exactly_python_float(cur, text: str) -> None:
    got = outcome(lambda s: _tessera.FLOAT(s, cur), text)
    want = outcome(float, text)
    if isinstance(want, float) and math.isnan(want):
        assert isinstance(got, float) and math.isnan(got)
    else:
        # repr() tells -0.0 from 0.0 and shows exception types by name.
        assert repr(got) == repr(want)


def test_float_agrees_with_python_on_many_texts(cur) -> None:
    # The fast paths only take texts of digits, signs, points and exponents: random
    # mixes of those, and random doubles written out in full, answer as float() does.
    rng = random.Random(20240229)
    texts = ["".join(rng.choices("0123456789.-+eE", k=rng.randint(1, 25))) for _ in range(3000)]
    for _ in range(3000):
        d = float(f"{rng.uniform(-10, 10)}e{rng.randint(-330, 308)}")
        texts += [repr(d), f"{d:.17g}", f"{d:.25e}", f"{d:.6g}"]
    for text in texts:
        got = outcome(lambda s: _tessera.FLOAT(s, cur), text)
        want = outcome(float, text)
        assert repr(got) == repr(want), text


def test_float_short_texts_agree_with_python(cur) -> None:
    # Texts of up to 19 digits and small exponents, read with one correctly rounded
    # operation when the significand and the power of ten are exact doubles.
    rng = random.Random(20261218)
    texts = []
    for _ in range(5000):
        digits = str(rng.randint(0, 10 ** rng.randint(1, 19)))
        point = rng.randint(0, len(digits))
        mantissa = digits[:point] + "." + digits[point:] if rng.random() < 0.7 else digits
        sign = rng.choice(["", "-"])
        exponent = rng.choice(["", f"e{rng.randint(-30, 30)}", f"E+{rng.randint(0, 30)}"])
        texts.append(sign + mantissa + exponent)
    for text in texts:
        got = outcome(lambda s: _tessera.FLOAT(s, cur), text)
        assert repr(got) == repr(outcome(float, text)), text


def test_float_bytes_not_utf8(cur) -> None:
    with pytest.raises(UnicodeDecodeError):
        _tessera.FLOAT(b"1.5\xff", cur)


@pytest.mark.parametrize(
    "text", ["0.1", "-2.5", "1e300", "-1.7976931348623157e308", "5e-324", "123.456", "NaN",
             "Infinity", "-Infinity", "-0"]
)  # fmt: skip
def test_float8_from_the_server(cur, text: str) -> None:
    value = one(cur, f"SELECT '{text}'::float8")
    assert type(value) is float
    if text == "NaN":
        assert math.isnan(value)
    else:
        assert value == float(text)
    assert repr(one(cur, "SELECT 0.1::float4")) == "0.1"


def test_numeric_keeps_its_digits(cur) -> None:
    value = one(cur, "SELECT 1.10::numeric")
    assert isinstance(value, Decimal) and str(value) == "1.10"
    assert str(one(cur, "SELECT 'NaN'::numeric")) == "NaN"
    big = "1234567890123456789012345678901234567890.000000000000000000001"
    assert one(cur, f"SELECT {big}::numeric") == Decimal(big)
    # The generic number caster gives floats.
    assert _tessera.NUMBER("1.10", cur) == 1.1
    with pytest.raises(Exception) as info:
        _tessera.DECIMAL("abc", cur)
    assert "decimal" in type(info.value).__module__


@pytest.mark.parametrize(
    "literal",
    ["1.10", "0.0000", "-0.000", "1E+10", "12345678901234567890123456789012345678901234567890.5",
     "0.000000000000000000000000000000000000000000001", "-999999999999.9999", "NaN", "Infinity",
     "-Infinity", "123.4::numeric(5,-2)", "(2^64)::numeric", "1e-6::numeric(12,4)"],
)  # fmt: skip
def test_numeric_is_decimal_of_the_server_text(cur, literal: str) -> None:
    # The value is exactly Decimal(text) of what the server writes: same digits, same
    # exponent of trailing zeros, the special values.
    sql = literal if "::" in literal else f"'{literal}'::numeric"
    if "(5,-2)" in literal and cur.connection.server_version < 150000:
        pytest.skip("negative scales need a newer server")
    if "Infinity" in literal and cur.connection.server_version < 140000:
        pytest.skip("numeric infinities need a newer server")
    cur.execute(f"SELECT {sql}, ({sql})::text")
    value, text = cur.fetchone()
    assert (
        type(value) is Decimal
        and str(value) == str(Decimal(text))
        and value.as_tuple() == Decimal(text).as_tuple()
    )


@pytest.mark.parametrize(
    ("encoding", "literal", "expected"),
    [("UTF8", "''", ""), ("UTF8", "'a'", "a"), ("UTF8", "'row 12'", "row 12"),
     ("UTF8", "'caf\u00e9'", "caf\u00e9"), ("UTF8", "'x' || chr(128512)", "x\U0001f600"),
     ("LATIN1", "'ab'", "ab"), ("LATIN1", "'caf\u00e9'", "caf\u00e9"), ("SQL_ASCII", "'ab'", "ab")],
)  # fmt: skip
def test_text_values_ascii_and_not(conn, encoding: str, literal: str, expected: str) -> None:
    conn.set_client_encoding(encoding)
    cur = conn.cursor()
    cur.execute(f"SELECT ({literal})::text, ({literal})::varchar, ({literal})::name")
    row = cur.fetchone()
    assert row == (expected,) * 3 and all(type(v) is str for v in row)


@pytest.mark.parametrize(
    ("encoding", "codepoint"),
    [("UTF8", 0x1F600), ("UTF8", 0xE9), ("LATIN1", 0xE9), ("LATIN9", 0x20AC), ("WIN1251", 0x436),
     ("EUC_JP", 0x65E5), ("SQL_ASCII", 0x41)],
)  # fmt: skip
def test_text_in_client_encodings(conn, encoding: str, codepoint: int) -> None:
    # The query is plain ASCII so it reads the same in every client encoding; the value
    # is built on the server and comes back in the client encoding.
    conn.set_client_encoding(encoding)
    cur = conn.cursor()
    for cast in ("text", "varchar", "bpchar", "name"):
        assert one(cur, f"SELECT (chr({codepoint}) || 'x')::{cast}") == chr(codepoint) + "x"
    assert _tessera.UNKNOWN(chr(codepoint).encode(_codec(encoding)), cur) == chr(codepoint)


def _codec(encoding: str) -> str:
    return {"UTF8": "utf-8", "LATIN1": "latin-1", "LATIN9": "iso8859-15", "WIN1251": "cp1251",
            "EUC_JP": "euc_jp", "SQL_ASCII": "ascii"}[encoding]  # fmt: skip


def test_text_decode_errors_propagate(conn) -> None:
    cur = conn.cursor()
    with pytest.raises(UnicodeDecodeError):
        _tessera.STRING(b"\xff\xfe", cur)
    assert _tessera.BYTES(b"\xff\xfe", cur) == b"\xff\xfe"
    assert _tessera.BYTES(None, cur) is None


def test_unknown_values(cur) -> None:
    assert one(cur, "SELECT 'abc'::unknown") == "abc"
    assert _tessera.UNKNOWN("x y", cur) == "x y"


@pytest.mark.parametrize(
    ("text", "expected"),
    [("t", True), ("true", True), ("T", True), ("f", False), ("false", False), ("F", False)],
)
def test_boolean_texts(cur, text: str, expected: bool) -> None:
    assert _tessera.BOOLEAN(text, cur) is expected


@pytest.mark.parametrize("text", ["yes", "1", "", "no"])
def test_boolean_refused(cur, text: str) -> None:
    with pytest.raises(tessera2.InterfaceError, match=f"^can't parse boolean: '{text}'$"):
        _tessera.BOOLEAN(text, cur)


def test_booleans_from_the_server(cur) -> None:
    cur.execute("SELECT true, false, NULL::bool")
    assert cur.fetchone() == (True, False, None)


BYTEA_TEXTS = [
    (rb"\x", b""),
    (rb"\x4142", b"AB"),
    (rb"\x4a4B", b"JK"),
    (rb"\x41 42", b"AB"),
    (b"\\x41\r\n42", b"AB"),
    (b"", b""),
    (b"abc", b"abc"),
    (rb"\\", b"\\"),
    (rb"a\\b", b"a\\b"),
    (rb"\000", b"\x00"),
    (rb"\377", b"\xff"),
    (rb"\101\102", b"AB"),
]

BAD_HEX = "^invalid hexadecimal digit in bytea$"
ODD_HEX = "^invalid hexadecimal data in bytea: odd number of digits$"
BAD_ESCAPE = "^invalid escape sequence in bytea$"


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (rb"\xZZ", BAD_HEX),
        (rb"\xzz41", BAD_HEX),
        (rb"\x41\x42", BAD_HEX),
        (b"\\x4\xb1", BAD_HEX),
        (rb"\x123", ODD_HEX),
        (rb"\x41424", ODD_HEX),
        (rb"\x4 1", ODD_HEX),
        (rb"\400", BAD_ESCAPE),
        (rb"\08", BAD_ESCAPE),
        (rb"\12", BAD_ESCAPE),
        (b"a\\", BAD_ESCAPE),
        (b"\\X41", BAD_ESCAPE),  # only a lower-case x starts the hex form
    ],
)
def test_malformed_bytea_is_refused(cur, text: bytes, message: str) -> None:
    # No guess at the bytes of a text the server cannot have written; the hex texts
    # are long enough for the sixteen-digit shortcut to meet the fault too.
    with pytest.raises(tessera2.DataError, match=message) as info:
        _tessera.BINARY(text, cur)
    assert info.value.cursor is cur
    if text.startswith(rb"\x"):
        with pytest.raises(tessera2.DataError, match=message):
            _tessera.BINARY(rb"\x" + b"ab" * 24 + text[2:], cur)


@pytest.mark.parametrize(("text", "expected"), BYTEA_TEXTS)
def test_bytea_decoding(cur, text: bytes, expected: bytes) -> None:
    value = _tessera.BINARY(text, cur)
    assert isinstance(value, memoryview)
    assert bytes(value) == expected
    assert value.readonly and value.format == "c"
    assert [value[i] for i in range(len(value))] == [bytes([b]) for b in expected]
    as_bytes = _tessera.BYTEA_BYTES(text, cur)  # the opt-in form: the same bytes
    assert type(as_bytes) is bytes and as_bytes == expected


def test_bytea_chunk(cur) -> None:
    value = _tessera.BINARY(rb"\x4142", cur)
    chunk = value.obj
    assert type(chunk).__name__ == "chunk" and type(chunk).__doc__ == "memory chunk"
    assert re.fullmatch(r"<memory chunk at 0x[0-9a-f]+ size 2>", repr(chunk))
    assert bytes(memoryview(chunk)) == b"AB"
    with pytest.raises(TypeError):
        type(chunk)()
    del chunk
    assert bytes(value) == b"AB"
    assert _tessera.BINARY(None, cur) is None


@pytest.mark.parametrize("output", ["hex", "escape"])
def test_bytea_from_the_server(conn, output: str) -> None:
    cur = conn.cursor()
    cur.execute(f"SET bytea_output = {output}")
    every_byte = bytes(range(256))
    value = one(cur, f"SELECT decode('{every_byte.hex()}', 'hex')")
    assert isinstance(value, memoryview) and bytes(value) == every_byte
    assert bytes(one(cur, "SELECT ''::bytea")) == b""
    assert one(cur, "SELECT NULL::bytea") is None


@pytest.mark.parametrize("scope", ["module", "connection", "cursor"])
@pytest.mark.parametrize("binary", [False, True])
def test_bytea_as_bytes_where_registered(conn, scope: str, binary: bool) -> None:
    # BYTEA_BYTES and BYTEA_BYTESARRAY turn bytea and bytea[] into bytes in the scope
    # they are registered in, text and binary results alike; other scopes keep views.
    from tessera2 import extensions

    conn.binary = binary
    cur, other = conn.cursor(), conn.cursor()
    target = {"module": None, "connection": conn, "cursor": cur}[scope]
    saved = dict(extensions.string_types)
    try:
        for caster in (extensions.BYTEA_BYTES, extensions.BYTEA_BYTESARRAY):
            extensions.register_type(caster, target)
        sql = (
            "SELECT '\\x00ff'::bytea, NULL::bytea,"
            " ARRAY['\\x41'::bytea, NULL, '\\x'::bytea], ARRAY[ARRAY['\\x42'::bytea]]"
        )
        cur.execute(sql)
        assert cur.fetchone() == (b"\x00\xff", None, [b"A", None, b""], [[b"B"]])
        other.execute(sql)
        kept = other.fetchone()
        if scope == "cursor":
            assert isinstance(kept[0], memoryview) and isinstance(kept[2][0], memoryview)
        else:
            assert type(kept[0]) is bytes and type(kept[2][0]) is bytes
        fresh = tessera2.connect(conn.dsn).cursor()
        fresh.execute("SELECT '\\x41'::bytea")
        assert type(fresh.fetchone()[0]) is (bytes if scope == "module" else memoryview)
        fresh.connection.close()
    finally:
        extensions.string_types.clear()
        extensions.string_types.update(saved)


@pytest.mark.parametrize(
    ("setup", "expected"),
    [
        # Without the decimal module numbers arrive as floats.
        ("sys.modules['decimal'] = None", "[(1.1, 'float'), (0.0, 'float'), (nan, 'float')]"),
        # A decimal class written in Python (no native constructor) is called as a class.
        (
            "import _pydecimal; sys.modules['decimal'] = _pydecimal",
            "[(Decimal('1.10'), 'Decimal'), (Decimal('0.000'), 'Decimal'), (Decimal('NaN'), 'Decimal')]",
        ),
    ],
)
def test_numeric_with_other_decimal_modules(run_python, dsn, setup: str, expected: str) -> None:
    result = run_python(
        f"""
        import sys
        import tessera2
        # The core looks the class up at its first numeric value.
        {setup}
        conn = tessera2.connect({dsn!r})
        cur = conn.cursor()
        cur.execute("SELECT 1.10::numeric UNION ALL SELECT -0.000 UNION ALL SELECT 'NaN'")
        print([(v, type(v).__name__) for v, in cur.fetchall()])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == expected
