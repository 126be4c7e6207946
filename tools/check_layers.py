#!/usr/bin/env python3
"""Checks that the folders of the native core form layers: includes only point down.

The layer order is the one place it is written down (docs/architecture.md shows it):
one folder a layer, bottom first. A file may include headers of its own folder or of a
lower one. The pure cores (pure/) are the bottom layer: they include only each other,
never Python.h or libpq-fe.h, and every other layer may use them.

The same order holds at link level: an object file of one folder may refer to the
symbols that its own folder or a lower one defines (read with `nm` from the objects of
a build tree, by default build/venv, which tools/test.sh makes). Two folders that refer
to each other both ways (a mutual pair) are a fault as well, at either level.

    python3 tools/check_layers.py          # exits 1 and lists the faults
    python3 tools/check_layers.py --graph  # the folder graphs, one edge per line
    python3 tools/check_layers.py --objects BUILD_DIR
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src" / "_tessera"

# Bottom first, one folder a layer.
LAYERS: list[str] = [
    "pure",
    "core",
    "errors",
    "notifications",
    "connection",
    "execution",
    "typecast",
    "adapters",
    "cursor",
    "cursor_type",
    "lobject",
    "replication",
    "session",
    "module",
]

PURE = "pure"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def layer_of(rel: str) -> tuple[int, str]:
    """(rank, folder) of the file `rel`, relative to SRC; -1 for a folder without a layer."""
    folder = rel.split("/", 1)[0]
    return (LAYERS.index(folder) if folder in LAYERS else -1, folder)


def object_files(build: Path) -> dict[str, Path]:
    """The built object of each source, by the source's path relative to SRC. Objects
    of sources that are gone (moved or removed since the tree was built) are left out:
    the build keeps them, and they would stand for code that no longer exists."""
    found: dict[str, Path] = {}
    for obj in build.rglob("*.cpp.o"):
        parts = obj.as_posix().split("/src/_tessera/", 1)
        if len(parts) == 2 and "/_tessera.dir/" in parts[0] + "/":
            source = parts[1][: -len(".o")]
            if (SRC / source).is_file():
                found[source] = obj
    return found


def link_references(
    build: Path,
) -> tuple[list[str], dict[tuple[str, str], int]] | None:
    """Faults and folder edges of the references between the objects of `build`; None
    when there is no build tree (or no nm) to read."""
    objects = object_files(build)
    nm = shutil.which("nm")
    if not objects or not nm:
        return None
    defined: dict[str, str] = {}  # symbol -> source that defines it
    undefined: dict[str, set[str]] = {}
    for rel, obj in sorted(objects.items()):
        out = subprocess.run(
            [nm, "-C", "--defined-only", "-g", str(obj)], capture_output=True, text=True, check=True
        ).stdout
        for line in out.splitlines():
            fields = line.split(" ", 2)
            # Weak and unique definitions (inline functions, templates, their guards)
            # are emitted wherever they are used: only strong ones belong to a file.
            if len(fields) == 3 and fields[1] in "TDBRS":
                defined.setdefault(fields[2], rel)
        out = subprocess.run(
            [nm, "-C", "--undefined-only", str(obj)], capture_output=True, text=True, check=True
        ).stdout
        undefined[rel] = {line.split("U ", 1)[-1].strip() for line in out.splitlines() if line}
    faults: list[str] = []
    edges: dict[tuple[str, str], int] = {}
    for rel, symbols in sorted(undefined.items()):
        rank, name = layer_of(rel)
        for symbol in sorted(symbols):
            home = defined.get(symbol)
            if home is None:
                continue  # the interpreter's, libpq's, the C++ library's
            to_rank, to_name = layer_of(home)
            if to_name == name:
                continue
            edges[(name, to_name)] = edges.get((name, to_name), 0) + 1
            if to_rank > rank or (name == PURE and to_name != PURE):
                faults.append(f"{rel}: refers to {symbol}, defined above it in {home}")
    return faults, edges


def mutual_pairs(edges: dict[tuple[str, str], int]) -> list[str]:
    return sorted(f"{a} <-> {b}" for (a, b) in edges if a < b and (b, a) in edges)


def main() -> int:
    faults: list[str] = []
    edges: dict[tuple[str, str], int] = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        rank, name = layer_of(rel)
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
            to_rank, to_name = layer_of(target)
            if to_name != name:
                edges[(name, to_name)] = edges.get((name, to_name), 0) + 1
            if to_rank < 0:
                faults.append(f'{rel}: includes "{target}" from a folder without a layer')
            elif name == PURE and to_name != PURE:
                faults.append(f'{rel}: a pure core includes "{target}"')
            elif to_rank > rank:
                faults.append(f'{rel}: includes "{target}" from a higher layer ({to_name})')
    args = sys.argv[1:]
    build = ROOT / "build" / "venv"
    if "--objects" in args:
        build = Path(args[args.index("--objects") + 1])
    linked = link_references(build)
    if "--graph" in args:
        print("includes:")
        for (a, b), n in sorted(edges.items()):
            print(f"  {a} -> {b}  ({n})")
        print(f"  mutual pairs: {', '.join(mutual_pairs(edges)) or 'none'}")
        print(f"  upward: {len(faults)}")
        if linked is not None:
            print("symbol references (link level):")
            for (a, b), n in sorted(linked[1].items()):
                print(f"  {a} -> {b}  ({n})")
            print(f"  mutual pairs: {', '.join(mutual_pairs(linked[1])) or 'none'}")
            print(f"  upward: {len(linked[0])}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) break the layer order", file=sys.stderr)
    if linked is None:
        print(
            f"check_layers: no objects under {build}: symbol references not checked",
            file=sys.stderr,
        )
    else:
        for fault in linked[0]:
            print(fault, file=sys.stderr)
        if linked[0]:
            print(
                f"check_layers: {len(linked[0])} symbol reference(s) break the layer order",
                file=sys.stderr,
            )
    mutual = sorted(set(mutual_pairs(edges)) | set(mutual_pairs(linked[1]) if linked else []))
    for pair in mutual:
        print(f"check_layers: {pair} refer to each other", file=sys.stderr)
    return 1 if faults or (linked and linked[0]) or mutual else 0


if __name__ == "__main__":
    sys.exit(main())
