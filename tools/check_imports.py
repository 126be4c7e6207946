#!/usr/bin/env python3
"""Checks that the modules of the Python package import each other without a cycle.

Every import of a package module by another counts, the ones inside functions too
(an import moved into a function only hides a cycle until that function runs); the
imports under ``if TYPE_CHECKING:`` do not, since they never run. ``from pkg import
name`` points at the submodule ``pkg.name`` when there is one, else at ``pkg``, even
when ``pkg`` is the importing module's own package (whose ``__init__`` may still be
running). A plain ``import pkg`` of a parent package is not counted: it only binds
the module object, which exists from the start of its import.

    python3 tools/check_imports.py [--graph] [SRC_DIR]   # exits 1 and names each cycle
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
PACKAGE = "tessera2"


def module_files(src: Path, package: str) -> dict[str, Path]:
    """Module name -> file, for every ``.py`` file of the package."""
    modules = {}
    for path in sorted((src / package).rglob("*.py")):
        parts = list(path.relative_to(src).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        modules[".".join(parts)] = path
    return modules


def native_modules(src: Path, package: str) -> set[str]:
    """The extension modules, known by their stubs (``.pyi``) or built files: they import
    nothing of the package."""
    names = set()
    for path in (src / package).rglob("*"):
        if path.suffix in (".pyi", ".so", ".pyd"):
            parts = list(path.relative_to(src).parts)
            parts[-1] = parts[-1].split(".")[0]
            names.add(".".join(parts))
    return names


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _run_imports(tree: ast.AST) -> list[ast.Import | ast.ImportFrom]:
    """The import statements that can run: everything but ``if TYPE_CHECKING:`` bodies."""
    found: list[ast.Import | ast.ImportFrom] = []

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.append(node)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return found


def _ancestors(name: str) -> set[str]:
    parts = name.split(".")
    return {".".join(parts[:i]) for i in range(1, len(parts))}


def import_graph(src: Path, package: str = PACKAGE) -> dict[str, set[str]]:
    """Module -> the package modules it imports."""
    files = module_files(src, package)
    modules = set(files) | native_modules(src, package)
    graph: dict[str, set[str]] = {}
    for name, path in files.items():
        is_package = path.name == "__init__.py"
        targets: set[str] = set()
        # Names taken from a module while it may still be running its own imports:
        # kept even when that module is a parent package.
        names_from: set[str] = set()
        for node in _run_imports(ast.parse(path.read_text(encoding="utf-8"), str(path))):
            if isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names)
                continue
            if node.level:
                base = name.split(".")
                if not is_package:
                    base = base[:-1]
                base = base[: len(base) - node.level + 1]
                origin = ".".join(base + ([node.module] if node.module else []))
            else:
                origin = node.module or ""
            for alias in node.names:
                sub = f"{origin}.{alias.name}"
                if sub in modules:
                    targets.add(sub)
                else:
                    names_from.add(origin)
        implicit = _ancestors(name) | {name}
        graph[name] = {t for t in targets - implicit | names_from if t in modules and t != name}
    return graph


def star_imports(src: Path, module: str) -> list[str]:
    """The package modules ``module`` imports with ``*``, in the order of its text."""
    path = module_files(src, module.split(".")[0])[module]
    found = []
    for node in _run_imports(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.ImportFrom) and any(a.name == "*" for a in node.names):
            found.append(node.module or "")
    return found


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan), sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def connect(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph.get(node, ())):
            if target not in index:
                connect(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            connect(node)
    return sorted(found)


def main(argv: list[str]) -> int:
    show_graph = "--graph" in argv
    paths = [a for a in argv if not a.startswith("--")]
    src = Path(paths[0]) if paths else SRC
    graph = import_graph(src)
    if show_graph:
        for name in sorted(graph):
            print(f"{name} -> {', '.join(sorted(graph[name])) or '-'}")
    found = cycles(graph)
    for component in found:
        edges = [f"{a} -> {b}" for a in component for b in sorted(graph[a]) if b in component]
        print("import cycle among " + ", ".join(component) + ": " + "; ".join(edges))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
