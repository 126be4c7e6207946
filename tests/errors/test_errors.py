"""The Error object: its fields, pickling, __setstate__ and the Diagnostics view."""

from __future__ import annotations

import pickle

import pytest

import tessera2
from tessera2 import _tessera
from tessera2.extensions import Diagnostics


@pytest.fixture(scope="module")
def server_error(dsn: str) -> tessera2.Error:
    """A real error raised for a command the server refused."""
    conn = _tessera._connect(dsn)
    try:
        with pytest.raises(tessera2.Error) as info:
            conn.set_client_encoding("NOSUCHENCODING")
    finally:
        conn.close()
    return info.value


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_server_error_pickles_with_pgerror_and_pgcode(server_error, protocol: int) -> None:
    restored = pickle.loads(pickle.dumps(server_error, protocol=protocol))
    assert type(restored) is type(server_error)
    assert restored.args == server_error.args
    assert restored.pgerror == server_error.pgerror and restored.pgcode == "22023"
    assert restored.cursor is None
    # The libpq result stays behind: every diagnostic of the copy is empty.
    assert restored.diag.sqlstate is None and restored.diag.message_primary is None
    assert server_error.diag.sqlstate == "22023"


def test_reduce_carries_only_the_fields_that_are_set(server_error) -> None:
    assert tessera2.Error("x").__reduce__() == (tessera2.Error, ("x",), {})
    cls, args, state = server_error.__reduce__()
    assert set(state) == {"pgerror", "pgcode"}
    half = tessera2.DataError("y")
    half.__setstate__({"pgerror": "ERROR:  y"})
    assert half.__reduce__()[2] == {"pgerror": "ERROR:  y"}


def test_user_error_round_trips_empty() -> None:
    restored = pickle.loads(pickle.dumps(tessera2.ProgrammingError("boom")))
    assert type(restored) is tessera2.ProgrammingError and restored.args == ("boom",)
    assert (restored.pgerror, restored.pgcode, restored.cursor) == (None, None, None)


def test_instance_attributes_take_the_base_reduction() -> None:
    err = tessera2.Error("x")
    err.__setstate__({"pgerror": "e", "pgcode": "c"})
    err.note = 1
    reduced = err.__reduce__()
    assert reduced[2] == {"note": 1}  # the instance dict, not the fields
    # The attribute survives the round trip; the fields do not travel this way.
    restored = pickle.loads(pickle.dumps(err))
    assert restored.note == 1 and restored.pgerror is None


def test_setstate() -> None:
    err = tessera2.Error("x")
    err.__setstate__({"pgerror": "msg", "pgcode": "42601"})
    assert (err.pgerror, err.pgcode) == ("msg", "42601")
    assert err.__setstate__(None) is None
    assert (err.pgerror, err.pgcode) == ("msg", "42601")
    err.__setstate__({})
    assert (err.pgerror, err.pgcode, err.cursor) == (None, None, None)
    with pytest.raises(TypeError, match="^state is not a dictionary$"):
        err.__setstate__([])


def test_fields_are_read_only() -> None:
    err = tessera2.Error("x")
    for name in ("pgerror", "pgcode", "cursor", "diag"):
        with pytest.raises(AttributeError):
            setattr(err, name, "y")


def test_error_accepts_what_exception_accepts() -> None:
    assert tessera2.Error().args == ()
    assert tessera2.Error(1, "two").args == (1, "two")
    with pytest.raises(TypeError):
        tessera2.Error(bogus=1)


def test_diagnostics_of_a_python_error_are_empty() -> None:
    diag = tessera2.Error("x").diag
    assert isinstance(diag, Diagnostics)
    assert diag.severity is None and diag.source_line is None


@pytest.mark.parametrize("arg", [ValueError(), tessera2.Warning(), None])
def test_diagnostics_needs_an_error(arg: object) -> None:
    with pytest.raises(TypeError, match="^The argument must be a tessera2.Error$"):
        Diagnostics(arg)


def test_diagnostics_reads_the_server_fields(server_error) -> None:
    diag = Diagnostics(server_error)
    assert diag.severity_nonlocalized == "ERROR"
    assert diag.source_file and diag.source_line.isdigit()
    assert diag.message_primary == 'invalid value for parameter "client_encoding": "NOSUCHENCODING"'
    for absent in ("table_name", "schema_name", "constraint_name", "statement_position"):
        assert getattr(diag, absent) is None
    with pytest.raises(TypeError):
        Diagnostics()


class MyError(tessera2.Error):
    pass


def test_subclass_of_error_keeps_native_fields() -> None:
    err = MyError("x")
    err.__setstate__({"pgcode": "P0001"})
    restored = pickle.loads(pickle.dumps(err))
    assert type(restored) is MyError and restored.pgcode == "P0001"
