#!/usr/bin/env python3
"""Checks that the folders of the native core form layers: includes only point down.

The layer order is the one place it is written down (docs/architecture.md shows it).
A file may include headers of its own folder, of a folder in the same layer, or of a
lower layer. The pure cores (the sources CMakeLists.txt lists in
TESSERA_PURE_CORE_SOURCES, with their headers) form a layer of their own: they include
only each other, never Python.h or libpq-fe.h, and every other layer may use them.

    python3 tools/check_layers.py          # exits 1 and lists the faults
    python3 tools/check_layers.py --graph  # the folder graph, one edge per line
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "_tessera"

# Bottom first. Folders on one line share a layer and may include each other.
LAYERS: list[tuple[str, ...]] = [
    ("core",),
    ("errors",),
    ("notifications",),
    ("connection",),
    ("execution",),
    ("cursor", "adapters", "typecast"),
    ("lobject", "replication"),
    ("session",),
    ("module",),
]

PURE = "(pure cores)"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def pure_core_files() -> set[str]:
    """The pure-core sources named in CMakeLists.txt and their headers, relative to SRC."""
    text = (ROOT / "CMakeLists.txt").read_text()
    block = re.search(r"set\(TESSERA_PURE_CORE_SOURCES(.*?)\)", text, re.DOTALL)
    if not block:
        sys.exit("check_layers: TESSERA_PURE_CORE_SOURCES not found in CMakeLists.txt")
    files: set[str] = set()
    for source in re.findall(r"src/_tessera/(\S+\.cpp)", block.group(1)):
        files.add(source)
        files.add(source[: -len(".cpp")] + ".hpp")
    return files


def layer_of(rel: str, pure: set[str]) -> tuple[int, str]:
    """(rank, name) of the file `rel`; the pure cores rank just above core/."""
    if rel in pure:
        return (1, PURE)
    folder = rel.split("/", 1)[0]
    for rank, names in enumerate(LAYERS):
        if folder in names:
            return (0 if rank == 0 else rank + 1, folder)
    return (-1, folder)


def main() -> int:
    pure = pure_core_files()
    faults: list[str] = []
    edges: dict[tuple[str, str], int] = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        rank, name = layer_of(rel, pure)
        if rank < 0:
            faults.append(f"{rel}: folder {name}/ has no layer in tools/check_layers.py")
            continue
        for kind, target in INCLUDE.findall(path.read_text()):
            if kind == "<":
                if name == PURE and target in ("Python.h", "libpq-fe.h", "structmember.h"):
                    faults.append(f"{rel}: a pure core includes <{target}>")
                continue
            if "/" not in target:
                continue
            to_rank, to_name = layer_of(target, pure)
            if to_name != name:
                edges[(name, to_name)] = edges.get((name, to_name), 0) + 1
            if to_rank < 0:
                faults.append(f'{rel}: includes "{target}" from a folder without a layer')
            elif name == PURE and to_name != PURE:
                faults.append(f'{rel}: a pure core includes "{target}"')
            elif to_rank > rank:
                faults.append(f'{rel}: includes "{target}" from a higher layer ({to_name})')
    if "--graph" in sys.argv[1:]:
        for (a, b), n in sorted(edges.items()):
            print(f"{a} -> {b}  ({n})")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
