"""The package's modules import each other without a cycle, and each one imports first."""

from __future__ import annotations

import importlib.util
import sys
import textwrap
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

import tessera2


def _load_checker() -> ModuleType:
    for parent in Path(__file__).resolve().parents:
        path = parent / "tools" / "check_imports.py"
        if path.is_file():
            spec = importlib.util.spec_from_file_location("check_imports", path)
            assert spec is not None and spec.loader is not None
            module = importlib.util.module_from_spec(spec)
            sys.modules["check_imports"] = module
            spec.loader.exec_module(module)
            return module
    raise AssertionError("tools/check_imports.py not found above the tests")


checker = _load_checker()
# The installed package is what users import; its sources are the ones checked.
INSTALLED_SRC = Path(tessera2.__file__).resolve().parent.parent


def _write(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / "tessera2" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


@pytest.mark.parametrize(
    ("files", "expected"),
    [
        pytest.param(
            {"__init__.py": "", "a.py": "from tessera2 import b\n", "b.py": "import tessera2.a\n"},
            [["tessera2.a", "tessera2.b"]],
            id="module-level",
        ),
        pytest.param(
            {
                "__init__.py": "",
                "a.py": "from tessera2.b import f\n",
                "b.py": "def f():\n    from tessera2 import a\n",
            },
            [["tessera2.a", "tessera2.b"]],
            id="hidden-in-a-function",
        ),
        pytest.param(
            {
                "__init__.py": "",
                "sub/__init__.py": "from . import x\n",
                "sub/x.py": "from .y import g\n",
                "sub/y.py": "from ..sub import x\n",
            },
            [["tessera2.sub.x", "tessera2.sub.y"]],
            id="relative",
        ),
        pytest.param(
            {
                "__init__.py": "from tessera2 import a\n",
                "a.py": "from typing import TYPE_CHECKING\n"
                "if TYPE_CHECKING:\n    from tessera2.b import B\n",
                "b.py": "from tessera2 import a\n",
            },
            [],
            id="type-checking-only",
        ),
        pytest.param(
            # A submodule importing a name of its package is fine while the package
            # does not import it back.
            {"__init__.py": "X = 1\n", "a.py": "from tessera2 import X\n"},
            [],
            id="name-of-the-package",
        ),
        pytest.param(
            {"__init__.py": "from tessera2 import a\n", "a.py": "from tessera2 import X\n"},
            [["tessera2", "tessera2.a"]],
            id="package-and-submodule",
        ),
    ],
)
def test_checker_finds_cycles(tmp_path: Path, files: dict[str, str], expected: Any) -> None:
    graph = checker.import_graph(_write(tmp_path, files))
    assert checker.cycles(graph) == expected


def test_package_has_no_import_cycle() -> None:
    graph = checker.import_graph(INSTALLED_SRC)
    assert "tessera2.aio.connection" in graph
    assert checker.cycles(graph) == []


_MODULES = sorted(checker.module_files(INSTALLED_SRC, "tessera2"))

# A module whose optional dependency is missing is skipped, not failed.
_IMPORT_FIRST = """
import importlib, sys
try:
    importlib.import_module({name!r})
except ModuleNotFoundError as exc:
    if exc.name and not exc.name.startswith("tessera2"):
        sys.exit(3)
    raise
"""


@pytest.mark.parametrize("name", _MODULES)
def test_each_module_imports_first(run_python: Any, name: str) -> None:
    result = run_python(_IMPORT_FIRST.format(name=name))
    if result.returncode == 3:
        pytest.skip(f"{name} needs an optional dependency")
    assert result.returncode == 0, result.stderr


def test_extras_offers_exactly_the_names_of_its_helper_modules() -> None:
    # Type checkers read the literal list of extras alone: a name a helper module
    # adds to its own __all__ must be in it too, and nothing else.
    from tessera2 import extras

    parts = ["wait_select"]
    for module in checker.star_imports(INSTALLED_SRC, "tessera2.extras"):
        parts += importlib.import_module(module).__all__
    assert sorted(extras.__all__) == sorted(parts)
    assert len(set(extras.__all__)) == len(extras.__all__)
    assert all(hasattr(extras, name) for name in parts)
