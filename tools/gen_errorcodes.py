"""Writes src/tessera2/errorcodes.py and the stub src/tessera2/errors.pyi from the
native core's SQLSTATE table.

Run with the package installed (``.venv/bin/python tools/gen_errorcodes.py``)
after the core's table changes; ``--check`` only reports whether the committed
files are up to date. The stub declares the classes the core attaches to
``tessera2.errors`` at import time, so that type checkers know them.  The error codes and their condition names come from
``_tessera.sqlstate_errors`` (the class ``UniqueViolation`` of ``23505`` is the
condition ``unique_violation``).  What the core does not know, because it
raises nothing for it, is listed here: the names of the two-character classes
and the codes of the success and warning classes.
"""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

TARGET = Path(__file__).resolve().parent.parent / "src" / "tessera2" / "errorcodes.py"
STUB_TARGET = TARGET.with_name("errors.pyi")

#: The DB-API classes the core puts on tessera2.errors besides the SQLSTATE ones.
BASE_CLASSES = [
    "Error",
    "Warning",
    "InterfaceError",
    "DatabaseError",
    "DataError",
    "OperationalError",
    "IntegrityError",
    "InternalError",
    "ProgrammingError",
    "NotSupportedError",
    "QueryCanceledError",
    "TransactionRollbackError",
]

#: Class code -> constant name (without the CLASS_ prefix).
CLASS_NAMES = {
    "00": "SUCCESSFUL_COMPLETION",
    "01": "WARNING",
    "02": "NO_DATA",
    "03": "SQL_STATEMENT_NOT_YET_COMPLETE",
    "08": "CONNECTION_EXCEPTION",
    "09": "TRIGGERED_ACTION_EXCEPTION",
    "0A": "FEATURE_NOT_SUPPORTED",
    "0B": "INVALID_TRANSACTION_INITIATION",
    "0F": "LOCATOR_EXCEPTION",
    "0L": "INVALID_GRANTOR",
    "0P": "INVALID_ROLE_SPECIFICATION",
    "0Z": "DIAGNOSTICS_EXCEPTION",
    "10": "XQUERY_ERROR",
    "20": "CASE_NOT_FOUND",
    "21": "CARDINALITY_VIOLATION",
    "22": "DATA_EXCEPTION",
    "23": "INTEGRITY_CONSTRAINT_VIOLATION",
    "24": "INVALID_CURSOR_STATE",
    "25": "INVALID_TRANSACTION_STATE",
    "26": "INVALID_SQL_STATEMENT_NAME",
    "27": "TRIGGERED_DATA_CHANGE_VIOLATION",
    "28": "INVALID_AUTHORIZATION_SPECIFICATION",
    "2B": "DEPENDENT_PRIVILEGE_DESCRIPTORS_STILL_EXIST",
    "2D": "INVALID_TRANSACTION_TERMINATION",
    "2F": "SQL_ROUTINE_EXCEPTION",
    "34": "INVALID_CURSOR_NAME",
    "38": "EXTERNAL_ROUTINE_EXCEPTION",
    "39": "EXTERNAL_ROUTINE_INVOCATION_EXCEPTION",
    "3B": "SAVEPOINT_EXCEPTION",
    "3D": "INVALID_CATALOG_NAME",
    "3F": "INVALID_SCHEMA_NAME",
    "40": "TRANSACTION_ROLLBACK",
    "42": "SYNTAX_ERROR_OR_ACCESS_RULE_VIOLATION",
    "44": "WITH_CHECK_OPTION_VIOLATION",
    "53": "INSUFFICIENT_RESOURCES",
    "54": "PROGRAM_LIMIT_EXCEEDED",
    "55": "OBJECT_NOT_IN_PREREQUISITE_STATE",
    "57": "OPERATOR_INTERVENTION",
    "58": "SYSTEM_ERROR",
    "72": "SNAPSHOT_FAILURE",
    "F0": "CONFIGURATION_FILE_ERROR",
    "HV": "FOREIGN_DATA_WRAPPER_ERROR",
    "P0": "PL_PGSQL_ERROR",
    "XX": "INTERNAL_ERROR",
}

#: Codes that are not errors (classes 00 and 01), so the core has no class for them.
NON_ERROR_CODES = {
    "00000": "SUCCESSFUL_COMPLETION",
    "01000": "WARNING",
    "0100C": "DYNAMIC_RESULT_SETS_RETURNED",
    "01008": "IMPLICIT_ZERO_BIT_PADDING",
    "01003": "NULL_VALUE_ELIMINATED_IN_SET_FUNCTION",
    "01007": "PRIVILEGE_NOT_GRANTED",
    "01006": "PRIVILEGE_NOT_REVOKED",
    "01004": "STRING_DATA_RIGHT_TRUNCATION",
    "01P01": "DEPRECATED_FEATURE",
}

_WORD_START = re.compile(r"(?<!^)(?=[A-Z])")


def condition_name(class_name: str) -> str:
    """``UniqueViolation`` -> ``UNIQUE_VIOLATION``: the core names classes by condition.

    The core's ``InternalError_`` (its trailing ``_`` keeps it apart from the
    DB-API class) is the condition ``INTERNAL_ERROR``; the ``...Ext`` classes
    of classes 38 and 39, whose conditions share their names with codes of
    other classes, keep the suffix so that every code has a constant of its own.
    """
    return _WORD_START.sub("_", class_name).upper().rstrip("_")


def codes_from_core() -> list[tuple[str, str]]:
    """(code, constant name) of every code: non-errors first, then the core's, in its order."""
    from tessera2 import _tessera

    rows = list(NON_ERROR_CODES.items())
    rows += [(code, condition_name(cls.__name__)) for code, cls in _tessera.sqlstate_errors.items()]
    return rows


def render() -> str:
    rows = codes_from_core()
    classes = {code[:2] for code, _ in rows}
    unnamed = sorted(classes - CLASS_NAMES.keys())
    if unnamed:
        raise SystemExit(f"name these SQLSTATE classes in CLASS_NAMES: {', '.join(unnamed)}")

    out = [
        '"""SQLSTATE codes by name, and the name of a code: ``lookup("23505")`` is',
        "``'UNIQUE_VIOLATION'``.",
        "",
        "``CLASS_...`` constants hold the two-character classes, the others the",
        "five-character codes (``errorcodes.UNIQUE_VIOLATION == '23505'``).  To catch",
        "an error by its condition, the classes of :mod:`tessera2.errors` are usually",
        "handier; these constants compare with ``err.pgcode``.",
        "",
        "Generated by tools/gen_errorcodes.py from the native core's table: do not edit.",
        '"""',
        "",
        "from __future__ import annotations",
        "",
        '__all__ = ["lookup"]',
        "",
        "",
        "def lookup(code: str) -> str:",
        '    """Return the constant name of the SQLSTATE ``code`` or class; ``KeyError`` if unknown."""',
        "    return _NAMES[code]",
        "",
        "",
        "# Classes",
    ]
    names: dict[str, str] = {}
    for cls in sorted(classes, key=lambda c: [r[0][:2] for r in rows].index(c)):
        name = f"CLASS_{CLASS_NAMES[cls]}"
        out.append(f'{name} = "{cls}"')
        names[cls] = name
    error_names = {name for code, name in rows if code not in NON_ERROR_CODES}
    current = None
    for code, name in rows:
        if code[:2] != current:
            current = code[:2]
            out += ["", f"# Class {current}: {CLASS_NAMES[current].replace('_', ' ').lower()}"]
        names[code] = name
        if code in NON_ERROR_CODES and name in error_names:
            # The warning 01004 and the error 22001 share a name: the error keeps the
            # constant, lookup() names both.
            continue
        out.append(f'{name} = "{code}"')

    out += ["", "_NAMES: dict[str, str] = {"]
    out += [f'    "{code}": "{name}",' for code, name in names.items()]
    out += ["}", ""]
    return "\n".join(out)


def render_stub() -> str:
    """The stub of tessera2.errors: the base classes re-exported, one class per code."""
    from tessera2 import _tessera

    out = [
        "# Type information for tessera2.errors: the classes the native core attaches to",
        "# the module when it initialises, one per SQLSTATE code it raises.",
        "#",
        "# Generated by tools/gen_errorcodes.py from the native core's table: do not edit.",
        "",
    ]
    out += [
        f"from tessera2._tessera import {name} as {name}"
        for name in sorted(BASE_CLASSES, key=str.lower)
    ]
    out += [
        "",
        '__all__ = ["lookup"]',
        "",
        "def lookup(code: str) -> type[DatabaseError]: ...",
        "",
    ]
    # By code: the table's own order is not something the stub should depend on.
    for code, cls in sorted(_tessera.sqlstate_errors.items()):
        base = cls.__bases__[0].__name__
        if base not in BASE_CLASSES:
            raise SystemExit(f"{cls.__name__} ({code}) derives from {base}, not a base class")
        out.append(f"class {cls.__name__}({base}): ...  # {code}")
    out.append("")
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="only compare with the module")
    args = parser.parse_args()
    outputs = {TARGET: render(), STUB_TARGET: render_stub()}
    if args.check:
        stale = [
            path for path, text in outputs.items() if not path.exists() or path.read_text() != text
        ]
        for path in stale:
            print(f"{path} is out of date: run tools/gen_errorcodes.py", file=sys.stderr)
        return 1 if stale else 0
    for path, text in outputs.items():
        path.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
