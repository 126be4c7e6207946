"""Type information: the stubs of the native core and of tessera2.errors, seen by mypy.

The mypy checks need mypy in the environment (tools/typecheck.sh installs it and
runs this file, then stubtest); without it they are skipped.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

import pytest

import tessera2.errors
from tessera2 import _tessera

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = Path(__file__).resolve().parent / "typing"


def test_committed_errors_stub_matches_the_core() -> None:
    # conftest puts tools/ on the path; the generator reads the installed core.
    import gen_errorcodes

    committed = (ROOT / "src" / "tessera2" / "errors.pyi").read_text()
    assert gen_errorcodes.render_stub() == committed, "run tools/gen_errorcodes.py"
    stubbed = set(re.findall(r"^class (\w+)\((\w+)\)", committed, re.M))
    at_runtime = {(c.__name__, c.__bases__[0].__name__) for c in _tessera.sqlstate_errors.values()}
    assert stubbed == at_runtime
    assert all(getattr(tessera2.errors, name).__name__ == name for name, _ in stubbed)


def _mypy(path: Path, cache: Path) -> tuple[int, list[str]]:
    api = pytest.importorskip("mypy.api")
    # mypy raises the interpreter's recursion limit for itself and leaves it raised:
    # the tests that run after this one expect the usual limit (deep nesting must end
    # in RecursionError before it exhausts the C stack).
    limit = sys.getrecursionlimit()
    try:
        out, err, status = api.run(
            [
                "--strict",
                "--no-error-summary",
                "--cache-dir",
                str(cache),
                "--python-version",
                "3.10",
                str(path),
            ]
        )
    finally:
        sys.setrecursionlimit(limit)
    assert not err, err
    return status, [line for line in out.splitlines() if line.strip()]


def test_typical_program_checks_under_strict(tmp_path: Path) -> None:
    status, lines = _mypy(SAMPLES / "user_program.py", tmp_path)
    assert (status, lines) == (0, [])


def test_row_used_without_none_check_is_reported(tmp_path: Path) -> None:
    sample = SAMPLES / "planted_mistake.py"
    mistake = next(
        n for n, text in enumerate(sample.read_text().splitlines(), 1) if "MISTAKE" in text
    )
    status, lines = _mypy(sample, tmp_path)
    assert status == 1
    # mypy names the file relative to the working directory when it can.
    assert [line.split(":", 1)[1] for line in lines] == [
        f'{mistake}: error: Value of type "tuple[Any, ...] | None" is not indexable  [index]'
    ]
