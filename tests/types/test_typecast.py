"""Typecaster objects: the registry, lookups by level, comparison, creation and calls."""

from __future__ import annotations

import re
from collections.abc import Iterator

import pytest
from support import fakepg

import tessera2
from tessera2 import _tessera


@pytest.fixture
def module_types() -> Iterator[dict]:
    """The module's string_types, restored after the test."""
    saved = dict(_tessera.string_types)
    yield _tessera.string_types
    _tessera.string_types.clear()
    _tessera.string_types.update(saved)


def test_module_registry_after_init() -> None:
    st = _tessera.string_types
    expected = {
        20: "LONGINTEGER", 21: "INTEGER", 23: "INTEGER", 700: "FLOAT", 701: "FLOAT",
        1700: "DECIMAL", 18: "STRING", 19: "STRING", 25: "STRING", 1042: "STRING",
        1043: "STRING", 16: "BOOLEAN", 1114: "DATETIME", 1184: "DATETIMETZ", 1083: "TIME",
        1266: "TIME", 1082: "DATE", 704: "INTERVAL", 1186: "INTERVAL", 17: "BINARY",
        26: "ROWID", 1016: "LONGINTEGERARRAY", 1005: "INTEGERARRAY", 1006: "INTEGERARRAY",
        1007: "INTEGERARRAY", 1021: "FLOATARRAY", 1022: "FLOATARRAY", 1231: "DECIMALARRAY",
        1002: "STRINGARRAY", 1003: "STRINGARRAY", 1009: "STRINGARRAY", 1014: "STRINGARRAY",
        1015: "STRINGARRAY", 1000: "BOOLEANARRAY", 1115: "DATETIMEARRAY",
        1185: "DATETIMETZARRAY", 1183: "TIMEARRAY", 1270: "TIMEARRAY", 1182: "DATEARRAY",
        1187: "INTERVALARRAY", 1001: "BINARYARRAY", 1028: "ROWIDARRAY", 1013: "ROWIDARRAY",
        705: "UNKNOWN", 1041: "INETARRAY", 651: "CIDRARRAY", 1040: "MACADDRARRAY",
    }  # fmt: skip
    # import tessera2 adds the json, jsonb and range conversions of the package.
    package = {114: "JSON", 199: "JSONARRAY", 3802: "JSONB", 3807: "JSONBARRAY"}
    for name, oid, array, multi, multi_array in [
        ("INT4RANGE", 3904, 3905, 4451, 6150),
        ("INT8RANGE", 3926, 3927, 4536, 6157),
        ("NUMRANGE", 3906, 3907, 4532, 6151),
        ("DATERANGE", 3912, 3913, 4535, 6155),
        ("TSRANGE", 3908, 3909, 4533, 6152),
        ("TSTZRANGE", 3910, 3911, 4534, 6153),
    ]:
        package[oid], package[array] = name, f"{name}ARRAY"
        package[multi], package[multi_array] = f"{name}MULTIRANGE", f"{name}MULTIRANGEARRAY"
    assert {oid: caster.name for oid, caster in st.items()} == expected | package
    for oid, name in expected.items():
        assert st[oid] is getattr(_tessera, name)
    assert _tessera.binary_types == {}


def test_casters_without_oids_in_the_registry() -> None:
    assert _tessera.NUMBER.values == (20, 23, 21, 701, 700, 1700)
    assert _tessera.UNICODE.values == _tessera.STRING.values == (19, 18, 25, 1042, 1043)
    registered = {id(c) for c in _tessera.string_types.values()}
    for name in ("NUMBER", "UNICODE", "BYTES", "UNICODEARRAY", "BYTESARRAY"):
        assert id(getattr(_tessera, name)) not in registered
    # The datetime twins are module attributes only, with the same conversions.
    for name in ("PYDATETIME", "PYDATETIMETZ", "PYTIME", "PYDATE", "PYINTERVAL"):
        twin = getattr(_tessera, name)
        assert id(twin) not in registered
        assert twin.values == getattr(_tessera, name[2:]).values
    assert _tessera.PYDATEARRAY.values == (1182,)
    assert not hasattr(_tessera, "DEFAULT")


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        ("STRING", 25, True),
        ("STRING", 1043, True),
        ("INTEGER", 21, True),
        ("INTEGER", 20, False),
        ("NUMBER", "FLOAT", True),
        ("FLOAT", "NUMBER", True),
        ("DATE", "TIME", False),
        ("STRING", 25.9, True),  # int() of the other operand
        ("STRING", "25", True),
    ],
)
def test_comparison(left: str, right: object, equal: bool) -> None:
    a = getattr(_tessera, left)
    b = getattr(_tessera, right) if isinstance(right, str) and right.isupper() else right
    assert (a == b) is equal
    # Every other operator answers "no OID in common".
    for op in ("__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(a, op)(b) is (not equal)


def test_comparison_edges() -> None:
    empty = _tessera.new_type((), "EMPTY")
    assert not empty == 25
    assert not empty == _tessera.STRING
    assert not _tessera.STRING < 25
    with pytest.raises(TypeError):
        hash(_tessera.STRING)
    with pytest.raises(ValueError):
        _tessera.STRING == "abc"  # noqa: B015
    with pytest.raises(TypeError):
        _tessera.STRING == None  # noqa: B015, E711
    # An OID beyond 64 bits cannot be compared and says so.
    with pytest.raises(OverflowError):
        _tessera.STRING == 2**70  # noqa: B015
    with pytest.raises(OverflowError):
        _tessera.new_type((2**70,), "BIG") == 1  # noqa: B015


def test_repr_and_type() -> None:
    s = _tessera.STRING
    assert re.fullmatch(r"<tessera2\._tessera\.type 'STRING' at 0x[0-9a-f]+>", repr(s))
    assert type(s).__name__ == "type"
    assert type(s).__doc__ == "tessera type-casting object"
    with pytest.raises(TypeError):
        type(s)()
    with pytest.raises(TypeError):
        type("Sub", (type(s),), {})
    with pytest.raises(AttributeError):
        s.name = "x"  # type: ignore[misc]
    with pytest.raises(TypeError, match="^Expected bytes or unicode string, got NoneType instead$"):
        repr(_tessera.new_type((1,)))


def test_new_type_and_new_array_type_arguments() -> None:
    def fun(value, cur):
        return value

    t = _tessera.new_type(values=(1, 2), name="T", castobj=fun)
    assert t.values == (1, 2) and t.name == "T"
    assert _tessera.new_type((3,)).name is None
    a = _tessera.new_array_type((4,), "TARRAY", t)
    assert a.values == (4,) and a.name == "TARRAY"
    a = _tessera.new_array_type(values=(4,), name="TARRAY", baseobj=t)
    with pytest.raises(TypeError):
        _tessera.new_type([1], "T")
    with pytest.raises(TypeError):
        _tessera.new_type((1,), b"T")
    with pytest.raises(TypeError):
        _tessera.new_array_type((1,), "T", fun)
    with pytest.raises(TypeError):
        _tessera.new_array_type((1,), "T")


def test_register_type_argument_errors(conn) -> None:
    t = _tessera.new_type((1,), "T", lambda v, c: v)
    with pytest.raises(TypeError):
        _tessera.register_type(42)
    with pytest.raises(TypeError, match="^argument 2 must be a connection, cursor or None$"):
        _tessera.register_type(t, 42)
    with pytest.raises(TypeError):
        _tessera.register_type(t, conn=conn)


def test_calling_a_caster(cur) -> None:
    assert _tessera.INTEGER("42", cur) == 42
    assert _tessera.INTEGER(b"42", cur) == 42
    assert _tessera.STRING("caf\u00e9", cur) == "caf\u00e9"
    with pytest.raises(TypeError):
        _tessera.INTEGER(42, cur)
    # The conversion works on a cursor's state; anything else is refused.
    with pytest.raises(TypeError, match="cursor"):
        _tessera.INTEGER("42", object())
    with pytest.raises(TypeError, match="cursor"):
        _tessera.INTEGER(None, cur.connection)


@pytest.mark.parametrize("encoding", ["LATIN1", "SJIS", "UTF8"])
def test_text_given_to_a_caster_comes_back_in_any_client_encoding(conn, encoding) -> None:
    # Python casters hand parts of a value (a range bound, a record field) on as
    # text: whatever the session's encoding, the same characters come back.
    conn.set_client_encoding(encoding)
    cur = conn.cursor()
    text = "caf\u00e9" if encoding == "LATIN1" else "\u30bd\u8868 \\"
    assert _tessera.STRING(text, cur) == text
    assert cur.cast(25, text) == text
    seen = []
    _tessera.register_type(_tessera.new_type((25,), "SEEN", lambda v, c: seen.append(v)), cur)
    cur.cast(25, text)
    assert seen == [text]
    # Bytes are the server's bytes, decoded with the session's codec.
    assert _tessera.STRING(text.encode(conn_codec(conn)), cur) == text
    assert _tessera.STRING(bytearray(b"abc"), cur) == "abc"
    if encoding != "UTF8":
        # Text the session cannot carry is refused, not replaced.
        with pytest.raises(UnicodeEncodeError):
            _tessera.STRING("\U0001f600", cur)


def conn_codec(conn) -> str:
    return _tessera.encodings[conn.encoding]


def test_python_caster_called_through_the_object(cur) -> None:
    calls = []

    def fun(value, c):
        calls.append((value, c))
        return ("cast", value)

    t = _tessera.new_type((705,), "T", fun)
    # None from Python short-cuts the call...
    assert t(None, cur) is None
    assert calls == []
    assert t("abc", cur) == ("cast", "abc")
    assert calls == [("abc", cur)]
    # ...while the fetch path hands an SQL NULL to the function.
    _tessera.register_type(_tessera.new_type((25,), "T", fun), cur)
    cur.execute("SELECT NULL::text, 'x'::text")
    assert cur.fetchone() == (("cast", None), ("cast", "x"))


def test_caster_without_function(cur) -> None:
    t = _tessera.new_type((705,), "NOFUN")
    for value in ("x", ""):
        with pytest.raises(tessera2.Error, match="^internal error: no casting function found$"):
            t(value, cur)
    t = _tessera.new_type((705,), "NOFUN", None)
    with pytest.raises(tessera2.Error):
        t("x", cur)


def test_lookup_levels(conn, module_types) -> None:
    def tagged(tag):
        return _tessera.new_type((23,), tag, lambda v, c: (tag, v))

    a, b = conn.cursor(), conn.cursor()
    assert a.cast(23, "7") == 7
    _tessera.register_type(tagged("module"))
    assert a.cast(23, "7") == ("module", "7")
    _tessera.register_type(tagged("conn"), conn)
    assert conn.string_types[23].name == "conn"
    assert a.cast(23, "7") == ("conn", "7")
    _tessera.register_type(tagged("cursor"), a)
    assert a.cast(23, "7") == ("cursor", "7")
    assert b.cast(23, "7") == ("conn", "7")
    a.execute("SELECT 7")
    assert a.fetchone() == (("cursor", "7"),)
    # Unregistered OIDs convert to text.
    assert a.cast(600, "(1,2)") == "(1,2)"
    b.execute("SELECT '(1,2)'::point")
    assert b.fetchone() == ("(1,2)",)


def test_register_on_cursor_creates_then_reuses_its_dict(conn) -> None:
    cur = conn.cursor()
    assert cur.string_types is None
    t1 = _tessera.new_type((23,), "T1", lambda v, c: "one")
    t2 = _tessera.new_type((21,), "T2", lambda v, c: "two")
    _tessera.register_type(t1, cur)
    types = cur.string_types
    assert types == {23: t1}
    _tessera.register_type(t2, cur)
    assert cur.string_types is types and types == {23: t1, 21: t2}
    assert conn.string_types == {}
    assert conn.cursor().cast(23, "5") == 5


def test_register_into_a_non_dict_is_reported(cur) -> None:
    cur.string_types = None
    t = _tessera.new_type((23,), "T", lambda v, c: v)
    with pytest.raises(TypeError):
        _tessera.register_type(t, cur)
    # A lookup treats anything but a dict as empty.
    assert cur.cast(23, "5") == 5


def test_typecaster_attribute_during_a_python_caster(cur) -> None:
    seen = []

    def fun(value, c):
        seen.append(c.typecaster)
        return value

    t = _tessera.new_type((25,), "SEEN", fun)
    arr = _tessera.new_array_type((1009,), "SEENARRAY", t)
    _tessera.register_type(t, cur)
    _tessera.register_type(arr, cur)
    before = cur.typecaster
    cur.execute("SELECT 'a'::text, ARRAY['b', 'c']")
    assert cur.fetchone() == ("a", ["b", "c"])
    # The array's elements are converted with the element typecaster current.
    assert seen == [t, t, t] and all(s is t for s in seen)
    assert cur.typecaster is before


def test_typecaster_restored_after_a_failing_caster(cur) -> None:
    def fun(value, c):
        raise ZeroDivisionError(value)

    t = _tessera.new_type((25,), "FAIL", fun)
    _tessera.register_type(t, cur)
    before = cur.typecaster
    cur.execute("SELECT 'x'::text")
    with pytest.raises(ZeroDivisionError):
        cur.fetchone()
    assert cur.typecaster is before


def test_package_exports() -> None:
    # The DB-API type objects and the registry functions, as the package shows them.
    for name in ("STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"):
        assert getattr(tessera2, name) is getattr(_tessera, name)
    for name in ("register_type", "new_type", "new_array_type", "string_types"):
        assert getattr(tessera2.extensions, name) is getattr(_tessera, name)
    names = list(vars(_tessera))
    assert names.index("adapt") < names.index("register_type") < names.index("new_type")
    assert names.index("new_type") < names.index("new_array_type") < names.index("libpq_version")


def test_description_type_codes_compare(cur) -> None:
    cur.execute("SELECT 1::int4, 'x'::text, 1.5::float8, now()::timestamp, 'a'::bytea, 1::oid")
    codes = [col.type_code for col in cur.description]
    assert codes == [tessera2.NUMBER, tessera2.STRING, tessera2.NUMBER, tessera2.DATETIME,
                     tessera2.BINARY, tessera2.ROWID]  # fmt: skip
    assert codes[0] != tessera2.STRING


# What a lying server sends in place of values, in the text format: each is refused
# with DataError, never read as a shorter or emptier value.
@pytest.mark.parametrize(
    ("oid", "text", "message"),
    [
        (1007, b"{1,2", "array does not end with '}'"),
        (1007, b"{1,2}}", "unbalanced braces in array"),
        (1007, b"{{1,2},{3}}", "array levels of different shapes"),
        (1007, b"{1,{2}}", "array levels of different shapes"),
        (1009, b'{"a', "array does not end with '}'"),
        (1009, b'{"a}', "unterminated quoted element in array"),
        (1009, b'{"a"x}', "unexpected character in array"),
        (1009, b"{a,,b}", "missing element in array"),
        (1001, b'{"\\\\xZZ"}', "invalid hexadecimal digit in bytea"),
        (17, b"\\xZZ", "invalid hexadecimal digit in bytea"),
        (17, b"\\x123", "invalid hexadecimal data in bytea: odd number of digits"),
        (17, b"\\x" + b"00" * 40 + b"0", "invalid hexadecimal data in bytea: odd number of digits"),
        (17, b"ab\\q", "invalid escape sequence in bytea"),
        (1186, b"1 day 5", "unable to parse interval"),
    ],
)
def test_malformed_texts_from_the_server(oid: int, text: bytes, message: str) -> None:
    def answer(query: str) -> bytes:
        return fakepg.rows([("v", oid)], (text,), (None,))

    with fakepg.FakeServer(answer) as server:
        conn = tessera2.connect(server.dsn)
        conn.autocommit = True
        cur = conn.cursor()
        cur.execute("SELECT v")
        with pytest.raises(tessera2.DataError) as info:
            cur.fetchall()
        assert str(info.value) == message
        conn.close()
