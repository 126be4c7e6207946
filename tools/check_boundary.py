#!/usr/bin/env python3
"""Checks that every function the interpreter can call enters through the boundary.

Method tables, getter/setter tables, type slots and the sequence, mapping and buffer
tables of the native core must name their functions through TESS_METH, TESS_GET,
TESS_SET or TESS_SLOT (core/boundary.hpp), which run them inside guarded(): a C++
exception then becomes MemoryError / SystemError instead of crossing into CPython.
Functions of the interpreter itself (Py*) and nullptr need no wrapper.

    python3 tools/check_boundary.py     # exits 1 and lists the unwrapped entries
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src" / "_tessera"

# A slot copied from another type (`CursorType.tp_clear`) is wrapped where it is defined.
WRAPPED = re.compile(r"^(TESS_(METH|GET|SET|SLOT)\(|nullptr$|NULL$|Py\w+$|0$|\w+\.tp_\w+$)")
TABLE = re.compile(r"\b(PyMethodDef|PyGetSetDef)\s+\w+\[\]\s*=\s*\{(.*?)\n\};", re.DOTALL)
SLOT_TABLE = re.compile(
    r"\b(PySequenceMethods|PyMappingMethods|PyBufferProcs|PyNumberMethods|PyAsyncMethods)"
    r"\s+\w+\s*=\s*\{(.*?)\};",
    re.DOTALL,
)
# {"name", function, ...  and  {"name", getter, setter, ...
METH_ENTRY = re.compile(r'\{\s*"[^"]*",\s*([^,]+?)\s*,')
GETSET_ENTRY = re.compile(r'\{\s*"[^"]*",\s*([^,]+?)\s*,\s*([^,]+?)\s*,')
FUNCTION_SLOTS = (
    "init|new|repr|str|richcompare|call|iter|iternext|hash|dealloc|traverse|clear|"
    "getattro|setattro|descr_get|descr_set|finalize"
)
SLOT_ASSIGN = re.compile(rf"\.tp_({FUNCTION_SLOTS})\s*=\s*([^;]+);")
MACRO_ENTRY = re.compile(r"^\s*(TESS_\w+)\(", re.MULTILINE)


def strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def main() -> int:
    faults: list[str] = []
    for path in sorted([*SRC.rglob("*.cpp"), *SRC.rglob("*.hpp")]):
        rel = path.relative_to(SRC).as_posix()
        text = strip_comments(path.read_text())
        macros = dict(re.findall(r"#define\s+(\w+)\([^)]*\)((?:[^\n]*\\\n)*[^\n]*)", text))

        def check(expr: str, what: str, rel: str = rel) -> None:
            expr = expr.strip()
            if not WRAPPED.match(expr):
                faults.append(f"{rel}: {what} {expr} is not entered through the boundary")

        for kind, body in TABLE.findall(text):
            if kind == "PyMethodDef":
                for func in METH_ENTRY.findall(body):
                    check(func, "method")
            else:
                for getter, setter in GETSET_ENTRY.findall(body):
                    check(getter, "getter")
                    check(setter, "setter")
            for macro in MACRO_ENTRY.findall(body):
                if macro in ("TESS_METH", "TESS_GET", "TESS_SET", "TESS_SLOT"):
                    continue
                expansion = macros.get(macro, "").replace("\\\n", " ").strip()
                if not expansion.startswith("{"):
                    continue  # not an entry: a docstring or value helper
                if not re.search(r"TESS_(METH|GET|SET)\(", expansion):
                    faults.append(f"{rel}: table entry macro {macro} names no wrapped function")
        for _kind, body in SLOT_TABLE.findall(text):
            for item in body.split(","):
                item = re.sub(r"^\s*\.\w+\s*=", "", item).strip()
                if item:
                    check(item, "slot")
        for slot, func in SLOT_ASSIGN.findall(text):
            check(func, f"tp_{slot}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_boundary: {len(faults)} unwrapped entr(y/ies)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
