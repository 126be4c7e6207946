"""What a native object owns is visited and dropped by the collector, and released with it.

Every native type's slots are made from the one list of the fields its record owns: a
field left out of that list would be a leak, a cycle never collected, or a reference
dropped too early. Each case makes an object holding a probe in one owned field.
"""

from __future__ import annotations

import gc
import weakref
from collections.abc import Callable
from typing import Any

import pytest

from tessera2 import _tessera
from tessera2.extensions import new_type


class Probe:
    """A weakly referable value; `back` closes a cycle through the native object."""

    back: Any = None


class ProbeError(_tessera.Error):
    back: Any = None


def _error_field(conn: Any) -> tuple[Any, Any]:
    probe = Probe()
    e = _tessera.Error("failed")
    e.__setstate__({"pgerror": probe})
    return e, probe


def _with_probe(make: Callable[[Any, Probe], Any]) -> Callable[[Any], tuple[Any, Any]]:
    def case(conn: Any) -> tuple[Any, Any]:
        probe = Probe()
        return make(conn, probe), probe

    return case


def _cursor(conn: Any, p: Probe) -> Any:
    cur = conn.cursor()
    cur.row_factory = p
    return cur


# Types that take part in garbage collection.
COLLECTED: dict[str, Callable[[Any], tuple[Any, Any]]] = {
    "Error field": _error_field,
    "Error args (the base's own)": _with_probe(lambda conn, p: _tessera.Error(p)),
    "Column": _with_probe(lambda conn, p: _tessera.Column(name=p)),
    "QuotedString": _with_probe(lambda conn, p: _tessera.QuotedString(p)),
    "Binary": _with_probe(lambda conn, p: _tessera.Binary(p)),
    "typecaster": _with_probe(lambda conn, p: new_type((4242,), "PROBE", p)),
    "ReplicationMessage": _with_probe(
        lambda conn, p: _tessera.ReplicationMessage(conn.cursor(), p)
    ),
    "PgoutputDecoder": _with_probe(
        lambda conn, p: _tessera.PgoutputDecoder(conn.cursor(), (tuple,) * 20, p)
    ),
    "cursor": _with_probe(_cursor),
}

# Types outside garbage collection.
RELEASED: dict[str, Callable[[Any], tuple[Any, Any]]] = {
    "Notify": _with_probe(lambda conn, p: _tessera.Notify(1, p)),
    "AsIs": _with_probe(lambda conn, p: _tessera.AsIs(p)),
    "ISQLQuote": _with_probe(lambda conn, p: _tessera.ISQLQuote(p)),
    "Diagnostics": lambda conn: (lambda e: (_tessera.Diagnostics(e), e))(ProbeError("x")),
}


def _visited(obj: Any, probe: Any) -> bool:
    # The base's own references (Exception's args) are reached through a tuple.
    return any(r is probe or (isinstance(r, tuple) and probe in r) for r in gc.get_referents(obj))


@pytest.mark.parametrize("case", COLLECTED.values(), ids=COLLECTED.keys())
def test_cycle_through_an_owned_field_is_collected(conn: Any, case: Callable[..., Any]) -> None:
    obj, probe = case(conn)
    assert gc.is_tracked(obj)
    assert _visited(obj, probe)
    probe.back = obj
    gone = weakref.ref(probe)
    del obj, probe
    gc.collect()
    assert gone() is None


def test_connection_visits_what_it_owns(conn: Any) -> None:
    probe = Probe()
    conn.notices = probe
    conn.cursor_factory = Probe
    assert _visited(conn, probe)
    assert _visited(conn, Probe)


@pytest.mark.parametrize(
    "case", [*COLLECTED.values(), *RELEASED.values()], ids=[*COLLECTED, *RELEASED]
)
def test_owned_reference_goes_with_the_object(conn: Any, case: Callable[..., Any]) -> None:
    obj, probe = case(conn)
    gone = weakref.ref(probe)
    gc.disable()
    try:
        del obj, probe
        assert gone() is None, "released only by the collector, or never"
    finally:
        gc.enable()
