"""One exception class per known SQLSTATE, chosen for every error the server reports."""

from __future__ import annotations

import pickle

import pytest

import tessera2
from tessera2 import _tessera, errors
from tessera2.extensions import QueryCanceledError, TransactionRollbackError


def test_table_and_publication() -> None:
    table = _tessera.sqlstate_errors
    assert len(table) == 254
    assert not any(code.startswith(("00", "01")) for code in table)
    names = [cls.__name__ for cls in table.values()]
    assert len(set(names)) == 254
    for code, cls in table.items():
        assert len(code) == 5
        assert cls.__module__ == "tessera2.errors"
        assert getattr(errors, cls.__name__) is cls
        assert errors.lookup(code) is cls
        assert cls.__doc__ is None and len(cls.__bases__) == 1


@pytest.mark.parametrize(
    ("code", "name", "base"),
    [
        ("23505", "UniqueViolation", tessera2.IntegrityError),
        ("40001", "SerializationFailure", TransactionRollbackError),
        ("57014", "QueryCanceled", QueryCanceledError),
        ("57P01", "AdminShutdown", tessera2.OperationalError),
        ("08006", "ConnectionFailure", tessera2.OperationalError),
        ("0A000", "FeatureNotSupported", tessera2.NotSupportedError),
        ("10608", "InvalidArgumentForXquery", tessera2.DatabaseError),
        ("XX000", "InternalError_", tessera2.InternalError),
        ("42601", "SyntaxError", tessera2.ProgrammingError),
        ("22012", "DivisionByZero", tessera2.DataError),
        ("25P02", "InFailedSqlTransaction", tessera2.InternalError),
        ("2F002", "ModifyingSqlDataNotPermitted", tessera2.InternalError),
        ("38002", "ModifyingSqlDataNotPermittedExt", tessera2.InternalError),
        ("39004", "NullValueNotAllowedExt", tessera2.InternalError),
        ("HV000", "FdwError", tessera2.OperationalError),
        ("P0001", "RaiseException", tessera2.InternalError),
        ("3D000", "InvalidCatalogName", tessera2.ProgrammingError),
        ("28P01", "InvalidPassword", tessera2.OperationalError),
    ],
)
def test_class_names_and_bases(code: str, name: str, base: type) -> None:
    cls = _tessera.sqlstate_errors[code]
    assert cls.__name__ == name
    assert cls.__bases__ == (base,)


def test_server_error_takes_the_class_of_its_sqlstate(conn) -> None:
    with pytest.raises(errors.InvalidParameterValue) as info:
        conn.set_client_encoding("NOSUCHENCODING")
    assert isinstance(info.value, tessera2.DataError)
    restored = pickle.loads(pickle.dumps(info.value))
    assert type(restored) is errors.InvalidParameterValue and restored.pgcode == "22023"


def test_replaced_entry_is_used(conn, monkeypatch: pytest.MonkeyPatch) -> None:
    class Mine(tessera2.ProgrammingError):
        pass

    monkeypatch.setitem(_tessera.sqlstate_errors, "22023", Mine)
    with pytest.raises(Mine) as info:
        conn.set_client_encoding("NOSUCHENCODING")
    assert info.value.pgcode == "22023"


def test_removed_entry_falls_back_to_the_class_rule(conn) -> None:
    table = _tessera.sqlstate_errors
    saved = dict(table)
    del table["22023"]
    try:
        with pytest.raises(tessera2.DataError) as info:
            conn.set_client_encoding("NOSUCHENCODING")
        assert type(info.value) is tessera2.DataError
    finally:
        # Put back in its order too: the error-code module is generated from it.
        table.clear()
        table.update(saved)
