"""Adaptation: the adapters registry, adapt() and the built-in adapters."""

from __future__ import annotations

import decimal
import math

import pytest

import tessera2
from tessera2 import _tessera, sql
from tessera2.extensions import AsIs, Binary, Boolean, Float, Int, ISQLQuote, QuotedString

Decimal = _tessera.Decimal
List = _tessera.List


@pytest.mark.parametrize(
    ("value", "adapter"),
    [
        (1.5, Float),
        (True, Boolean),
        (7, Int),
        ("x", QuotedString),
        ([1], List),
        (b"x", Binary),
        (bytearray(b"x"), Binary),
        (memoryview(b"x"), Binary),
    ],
)
def test_builtin_registrations(value, adapter) -> None:
    adapted = _tessera.adapt(value)
    assert type(adapted) is adapter
    assert _tessera.adapt(value, ISQLQuote, "ignored").getquoted() == adapted.getquoted()


# Tuples adapt through the package's row adapter (tests/extras/test_extras_composite.py).
@pytest.mark.parametrize(("value", "name"), [(None, "NoneType"), ({}, "dict")])
def test_values_without_adapter(value, name: str) -> None:
    with pytest.raises(tessera2.ProgrammingError, match=f"^can't adapt type '{name}'$"):
        _tessera.adapt(value)


class Conforming:
    def __init__(self, behaviour: str) -> None:
        self.behaviour = behaviour

    def __conform__(self, proto):
        if self.behaviour == "type-error":
            raise TypeError("not me")
        if self.behaviour == "value-error":
            raise ValueError("broken")
        if self.behaviour == "none":
            return None
        return AsIs("conformed")


def test_conform_protocol() -> None:
    assert _tessera.adapt(Conforming("ok")).getquoted() == b"conformed"
    for quiet in ("type-error", "none"):
        with pytest.raises(tessera2.ProgrammingError, match="can't adapt type 'Conforming'"):
            _tessera.adapt(Conforming(quiet))
    with pytest.raises(ValueError, match="broken"):
        _tessera.adapt(Conforming("value-error"))


def test_protocol_adapt_hook() -> None:
    class Proto:
        @staticmethod
        def __adapt__(obj):
            return AsIs("via proto") if obj == 1 else None

    with pytest.raises(tessera2.ProgrammingError):
        _tessera.adapt(2, Proto)  # a None answer moves on; nothing else knows this protocol
    assert _tessera.adapt(1, Proto).getquoted() == b"via proto"


class MyInt(int):
    pass


def test_base_class_entries(monkeypatch: pytest.MonkeyPatch) -> None:
    assert type(_tessera.adapt(MyInt(3))) is Int
    monkeypatch.setitem(_tessera.adapters, (int, ISQLQuote), None)
    with pytest.raises(tessera2.ProgrammingError, match="^can't adapt type 'MyInt'$"):
        _tessera.adapt(MyInt(3))
    with pytest.raises(TypeError):
        _tessera.adapt(3)  # the exact entry is called even when it is None


def test_registry_is_the_module_dict(monkeypatch: pytest.MonkeyPatch) -> None:
    class Point:
        pass

    monkeypatch.setitem(_tessera.adapters, (Point, ISQLQuote), lambda p: AsIs("point"))
    assert _tessera.adapt(Point()).getquoted() == b"point"


@pytest.mark.parametrize(
    ("adapter", "value", "sql"),
    [
        (Int, 42, b"42"),
        (Int, -42, b"(-42)"),
        (Int, True, b"1"),
        (Int, MyInt(-1), b"(-1)"),
        (Float, 0.1, b"0.1"),
        (Float, -1.5, b"(-1.5)"),
        (Float, -0.0, b"'-0'::float"),
        (Float, 1e16, b"1e+16"),
        (Float, math.nan, b"'NaN'::float"),
        (Float, math.inf, b"'Infinity'::float"),
        (Float, -math.inf, b"'-Infinity'::float"),
        (Decimal, decimal.Decimal("1.10"), b"1.10"),
        (Decimal, decimal.Decimal("-3"), b"(-3)"),
        (Decimal, decimal.Decimal("NaN"), b"'NaN'::numeric"),
        (Decimal, decimal.Decimal("sNaN"), b"'NaN'::numeric"),
        # Infinities keep their sign: NaN would change the stored value.
        (Decimal, decimal.Decimal("Infinity"), b"'Infinity'::numeric"),
        (Decimal, decimal.Decimal("-Infinity"), b"'-Infinity'::numeric"),
        (Boolean, True, b"true"),
        (Boolean, 0, b"false"),
        (AsIs, None, b"NULL"),
        (AsIs, "now()", b"now()"),
        (AsIs, b"x", b"b'x'"),
        (AsIs, 12, b"12"),
    ],
)
def test_scalar_rendering(adapter, value, sql: bytes) -> None:
    a = adapter(value)
    assert a.getquoted() == sql
    assert str(a) == sql.decode()
    assert a.adapted is value
    assert a.__conform__(ISQLQuote) is a and a.__conform__(object) is None


def test_asis_null_is_shared() -> None:
    assert AsIs(None).getquoted() is AsIs(None).getquoted()


def test_decimal_without_is_finite() -> None:
    class Legacy:
        def _isnan(self) -> bool:
            return False

        def _isinfinity(self) -> int:
            return self.inf

        def __str__(self) -> str:
            return "-7"

    legacy = Legacy()
    legacy.inf = 0
    assert Decimal(legacy).getquoted() == b"(-7)"
    legacy.inf = 1
    assert Decimal(legacy).getquoted() == b"'Infinity'::numeric"
    legacy.inf = -1
    assert Decimal(legacy).getquoted() == b"'-Infinity'::numeric"
    with pytest.raises(AttributeError):
        Decimal(object()).getquoted()


def test_boolean_truth_test_errors_propagate() -> None:
    class Undecided:
        def __bool__(self) -> bool:
            raise RuntimeError("no idea")

    with pytest.raises(RuntimeError, match="no idea"):
        Boolean(Undecided()).getquoted()


def test_scalar_errors_propagate() -> None:
    with pytest.raises(TypeError):
        Float("1.5").getquoted()
    with pytest.raises(ValueError):
        Int("x").getquoted()
    with pytest.raises(TypeError):
        Int()


@pytest.mark.parametrize(
    ("value", "sql"),
    [
        (b"", b"'\\x'::bytea"),  # libpq's hex form of nothing
        (b"\x00\x01'\\", b"'\\x0001275c'::bytea"),
        (bytearray(b"ab"), b"'\\x6162'::bytea"),
        (memoryview(b"ab"), b"'\\x6162'::bytea"),
        (None, b"NULL"),
    ],
)
def test_binary_on_a_connection(conn, value, sql: bytes) -> None:
    adapter = Binary(value)
    adapter.prepare(conn)
    assert adapter.getquoted() == sql
    assert adapter.buffer == sql


def test_binary_escape_form_follows_the_server(e_quotes_conn) -> None:
    adapter = Binary(b"ab")
    adapter.prepare(e_quotes_conn)
    assert adapter.getquoted() == b"E'\\\\x6162'::bytea"


def test_binary_refuses_what_it_cannot_escape() -> None:
    with pytest.raises(TypeError, match="^can't escape int to binary$"):
        Binary(5).getquoted()
    strided = memoryview(b"abcdef")[::2]
    with pytest.raises(BufferError):
        Binary(strided).getquoted()
    with pytest.raises(TypeError):
        Binary(b"x").prepare("not a connection")


@pytest.mark.parametrize(
    ("value", "sql"),
    [
        ([], b"'{}'"),
        ([1, 2, 3], b"ARRAY[1,2,3]"),
        ([-1], b"ARRAY[(-1)]"),
        ([[1, 2], [3, 4]], b"ARRAY[ARRAY[1,2],ARRAY[3,4]]"),
        ([[], [1]], b"ARRAY[ARRAY[],ARRAY[1]]"),
        ([None], b"'{NULL}'"),
        ([None, None], b"'{NULL,NULL}'"),
        ([[None]], b"'{{NULL}}'"),
        ([1, None], b"ARRAY[1,NULL]"),
        (["a", None], b"ARRAY['a',NULL]"),
        ([True, 1.5], b"ARRAY[true,1.5]"),
        # A string that reads '{}' is a string, not an empty nested array.
        (["{}"], b"ARRAY['{}']"),
        ([["{}"], []], b"ARRAY[ARRAY['{}'],ARRAY[]]"),
    ],
)
def test_list_rendering(value: list, sql: bytes) -> None:
    adapter = List(value)
    assert adapter.getquoted() == sql
    assert adapter.getquoted() == sql  # rendered again, the same
    assert str(adapter) == sql.decode()


def test_list_uses_the_connection_for_its_elements(e_quotes_conn) -> None:
    adapter = List(["it's", b"\x01"])
    adapter.prepare(e_quotes_conn)
    assert adapter.getquoted() == b"ARRAY[E'it''s',E'\\\\x01'::bytea]"


def test_list_errors() -> None:
    with pytest.raises(tessera2.ProgrammingError, match="^can't adapt type 'dict'$"):
        List([1, {}]).getquoted()
    with pytest.raises(TypeError):
        List((1, 2))

    class Shrinking:
        def __init__(self, target: list) -> None:
            self.target = target

        def __conform__(self, proto):
            self.target.clear()
            return AsIs("x")

    victim: list = []
    victim.extend([Shrinking(victim), 1, 2])
    with pytest.raises(IndexError):
        List(victim).getquoted()


def _nested(depth: int, wrap):
    value = 1
    for _ in range(depth):
        value = wrap(value)
    return value


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: _nested(d, lambda v: [v]), id="list"),
        pytest.param(lambda d: _nested(d, lambda v: [1, v, None]), id="list-of-three"),
        pytest.param(lambda d: _nested(d, lambda v: (v,)), id="tuple"),
        pytest.param(lambda d: _nested(d, lambda v: ([v],)), id="list-in-tuple"),
        pytest.param(lambda d: (cycle := [1]).append(cycle) or cycle, id="list-in-itself"),
    ],
)
@pytest.mark.parametrize("path", ["mogrify", "adapter"])
def test_deep_nesting_is_a_recursion_error(cur, make, path: str) -> None:
    # Nested that deep, adaptation would run out of C stack long before it ran out of
    # values: it must stop at the interpreter's recursion limit, as Python code does.
    value = make(30000)
    with pytest.raises(RecursionError):
        if path == "mogrify":
            cur.mogrify("SELECT %s", (value,))
        else:
            _tessera.adapt(value).getquoted()
    assert cur.mogrify("SELECT %s", ([[1], [2]],)) == b"SELECT ARRAY[ARRAY[1],ARRAY[2]]"


def test_deep_composition_is_a_recursion_error(cur) -> None:
    query = sql.SQL("SELECT 1")
    for _ in range(30000):
        query = sql.Composed([query])
    with pytest.raises(RecursionError):
        cur.mogrify(query)
