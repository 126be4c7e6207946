"""Numbers of other types as parameters: __index__ types, float subclasses, NumPy scalars."""

from __future__ import annotations

import decimal
import fractions
import math

import pytest

import tessera2
from tessera2 import extensions
from tessera2.extensions import AsIs, adapt, register_adapter


class Index:
    """An integer-like object that is not an int: what __index__ is for."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class ReprFloat(float):
    def __repr__(self) -> str:
        return "ReprFloat!"


class StrInt(int):
    def __str__(self) -> str:
        return "StrInt!"


class FakeIndex:
    """Fills the slot but refuses to be an integer, as NumPy's floats do."""

    def __index__(self) -> int:
        raise TypeError("not an integer")


@pytest.mark.parametrize(
    "value, literal",
    [
        (Index(42), b"42"),
        (Index(-7), b"(-7)"),
        (Index(2**70), str(2**70).encode()),
        (ReprFloat(2.5), b"2.5"),
        (ReprFloat(-0.1), b"(-0.1)"),
        (ReprFloat("inf"), b"'Infinity'::float"),
        (StrInt(5), b"5"),
    ],
)
def test_numbers_without_registration(cur, value, literal) -> None:
    assert cur.mogrify("%s", [value]) == literal
    if isinstance(value, float) and math.isinf(value) and cur.connection.server_version < 140000:
        # No numeric infinity before 14: the float column alone.
        cur.execute("SELECT %s::float8", [value])
        assert cur.fetchone() == (value,)
        return
    cur.execute("SELECT %s::float8, %s::numeric", [value, value])
    as_float, as_numeric = cur.fetchone()
    if isinstance(value, float):
        assert as_float == value and (
            math.isinf(value) or as_numeric == decimal.Decimal(repr(float(value)))
        )
    else:
        assert as_numeric == value.__index__()


@pytest.mark.parametrize("value", [FakeIndex(), fractions.Fraction(1, 3), 1j, object()])
def test_other_objects_still_refused(cur, value) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="can't adapt type"):
        cur.execute("SELECT %s", [value])


def test_registrations_and_exact_types_keep_precedence(cur) -> None:
    key = (Index, extensions.ISQLQuote)
    register_adapter(Index, lambda v: AsIs(f"'index {v.value}'"))
    try:
        assert cur.mogrify("%s", [Index(1)]) == b"'index 1'"
    finally:
        del extensions.adapters[key]

    class Conforming(Index):
        def __conform__(self, proto):
            return AsIs("'conformed'")

    assert cur.mogrify("%s", [Conforming(1)]) == b"'conformed'"
    # bool has __index__ but its own adapter.
    assert cur.mogrify("%s, %s", [True, 1]) == b"true, 1"
    assert type(adapt(decimal.Decimal("1.5"))).__name__ == "Decimal"

    class IndexedFloat(float):
        def __index__(self) -> int:
            return 99

    # The float entry found along the base classes comes before the __index__ fallback.
    assert cur.mogrify("%s", [IndexedFloat(1.5)]) == b"1.5"


def test_a_none_entry_refuses_the_fallback_too(monkeypatch) -> None:
    class MyIndex(Index):
        pass

    monkeypatch.setitem(extensions.adapters, (Index, extensions.ISQLQuote), None)
    with pytest.raises(tessera2.ProgrammingError, match="can't adapt type 'MyIndex'"):
        adapt(MyIndex(1))


def test_the_fallback_is_for_sql_literals_only() -> None:
    class Proto:
        pass

    with pytest.raises(tessera2.ProgrammingError, match="can't adapt type 'Index'"):
        adapt(Index(1), Proto)


np = pytest.importorskip("numpy")

NUMPY_VALUES = [
    (np.int8(-128), "int2", -128),
    (np.int16(32767), "int2", 32767),
    (np.int32(-(2**31)), "int4", -(2**31)),
    (np.int64(2**62), "int8", 2**62),
    (np.uint8(255), "int2", 255),
    (np.uint32(2**32 - 1), "int8", 2**32 - 1),
    (np.uint64(2**64 - 1), "numeric", decimal.Decimal(2**64 - 1)),
    (np.float64(0.1), "float8", 0.1),
    (np.float64(-1e300), "float8", -1e300),
    (np.float32(0.1), "float4", float(np.float32(0.1))),
    (np.float32(0.1), "float8", float(np.float32(0.1))),
    (np.float16(1.5), "float8", 1.5),
    (np.longdouble("0.25"), "float8", 0.25),
    (np.float64("inf"), "float8", math.inf),
    (np.True_, "bool", True),
    (np.False_, "bool", False),
]


@pytest.mark.parametrize("value, pgtype, expected", NUMPY_VALUES)
def test_numpy_scalars_as_parameters(cur, value, pgtype, expected) -> None:
    cur.execute(f"CREATE TEMP TABLE n (v {pgtype}, a {pgtype}[])")
    cur.execute("INSERT INTO n VALUES (%s, %s)", [value, [value, None]])
    cur.execute("SELECT v, a FROM n")
    got, array = cur.fetchone()
    if pgtype == "float4":
        got = float(np.float32(got))
        array = [float(np.float32(array[0])), array[1]]
    assert got == expected and array == [expected, None]
    assert type(got) is type(expected)


def test_numpy_nan(cur) -> None:
    cur.execute("SELECT %s, %s::float4", [np.float64("nan"), np.float32("nan")])
    assert all(math.isnan(v) for v in cur.fetchone())


def test_registered_numpy_adapter_wins(cur) -> None:
    key = (np.float32, extensions.ISQLQuote)
    register_adapter(np.float32, lambda v: AsIs(f"{float(v)!r}::float4"))
    try:
        assert cur.mogrify("%s", [np.float32(0.5)]) == b"0.5::float4"
    finally:
        del extensions.adapters[key]
    assert cur.mogrify("%s", [np.float32(0.5)]) == b"0.5"


def test_numpy_is_not_imported_by_the_package(run_python, dsn) -> None:
    result = run_python(
        f"""
        import sys
        import tessera2, tessera2.extras, tessera2.tz
        print("numpy" in sys.modules)
        conn = tessera2.connect({dsn!r})
        cur = conn.cursor()
        import numpy
        cur.execute("SELECT %s, %s, %s", [numpy.int64(3), numpy.float32(0.5), numpy.bool_(True)])
        print(cur.fetchone())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["False", "(3, Decimal('0.5'), True)"]
