"""SQLSTATE names: the generated errorcodes module against the native core's table."""

from __future__ import annotations

from pathlib import Path

import pytest

import tessera2
from tessera2 import _tessera, errorcodes

ROOT = Path(__file__).resolve().parents[2]


def test_committed_module_matches_the_core() -> None:
    # conftest puts tools/ on the path; the generator reads the installed core.
    import gen_errorcodes

    committed = (ROOT / "src" / "tessera2" / "errorcodes.py").read_text()
    assert gen_errorcodes.render() == committed, "run tools/gen_errorcodes.py"
    assert Path(errorcodes.__file__).read_text() == committed


def test_every_core_code_has_a_constant_and_a_name() -> None:
    for code in _tessera.sqlstate_errors:
        name = errorcodes.lookup(code)
        assert getattr(errorcodes, name) == code
        assert errorcodes.lookup(code[:2]).startswith("CLASS_")


@pytest.mark.parametrize(
    ("code", "name"),
    [
        ("23505", "UNIQUE_VIOLATION"),
        ("42P01", "UNDEFINED_TABLE"),
        ("40001", "SERIALIZATION_FAILURE"),
        ("XX000", "INTERNAL_ERROR"),
        ("00000", "SUCCESSFUL_COMPLETION"),
        ("01004", "STRING_DATA_RIGHT_TRUNCATION"),
        ("22001", "STRING_DATA_RIGHT_TRUNCATION"),
        ("23", "CLASS_INTEGRITY_CONSTRAINT_VIOLATION"),
        ("42", "CLASS_SYNTAX_ERROR_OR_ACCESS_RULE_VIOLATION"),
    ],
)
def test_lookup(code, name) -> None:
    assert errorcodes.lookup(code) == name


def test_shared_names_keep_the_error_code() -> None:
    assert errorcodes.STRING_DATA_RIGHT_TRUNCATION == "22001"
    assert errorcodes.MODIFYING_SQL_DATA_NOT_PERMITTED == "2F002"
    assert errorcodes.MODIFYING_SQL_DATA_NOT_PERMITTED_EXT == "38002"
    with pytest.raises(KeyError):
        errorcodes.lookup("99999")


def test_constants_match_raised_errors(cur) -> None:
    with pytest.raises(tessera2.ProgrammingError) as info:
        cur.execute("SELECT * FROM no_such_table")
    assert info.value.pgcode == errorcodes.UNDEFINED_TABLE
