"""The stub of the native core says what the native callables take.

Every method, module function and constructor of tessera2._tessera carries its text
signature in its docstring; `_tessera.pyi` states the same signature with types. This
compares the two, parameter by parameter (names, kinds, defaults), in both directions.
"""

from __future__ import annotations

import ast
import inspect
import types
from pathlib import Path

import pytest

import tessera2
from tessera2 import _tessera

STUB = Path(tessera2.__file__).with_name("_tessera.pyi")

NATIVE_KINDS = (
    types.BuiltinFunctionType,
    types.MethodDescriptorType,
    types.ClassMethodDescriptorType,
)


def _param_text(name: str, kind: inspect._ParameterKind, default: str | None) -> tuple[str, str]:
    return (name, kind.name + ("" if default is None else "=" + default))


def stub_params(fn: ast.FunctionDef, drop_first: bool) -> list[tuple[str, str]]:
    a = fn.args
    out = []
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    positional += [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for (p, kind), d in zip(positional, defaults, strict=True):
        out.append(_param_text(p.arg, kind, None if d is None else ast.unparse(d)))
    if a.vararg:
        out.append(_param_text(a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    for p, d in zip(a.kwonlyargs, a.kw_defaults, strict=True):
        out.append(
            _param_text(
                p.arg, inspect.Parameter.KEYWORD_ONLY, None if d is None else ast.unparse(d)
            )
        )
    if a.kwarg:
        out.append(_param_text(a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return out[1:] if drop_first else out


def runtime_params(obj: object, drop_first: bool) -> list[tuple[str, str]]:
    sig = inspect.signature(obj)  # type: ignore[arg-type]
    out = [
        _param_text(
            p.name, p.kind, None if p.default is inspect.Parameter.empty else repr(p.default)
        )
        for p in sig.parameters.values()
    ]
    return out[1:] if drop_first else out


def same(stub: list[tuple[str, str]], runtime: list[tuple[str, str]]) -> bool:
    # A stub default of `...` stands for whatever default the callable has.
    if len(stub) != len(runtime):
        return False
    for (sn, sk), (rn, rk) in zip(stub, runtime, strict=True):
        if sn != rn:
            return False
        if sk != rk and not (
            sk.endswith("=...") and "=" in rk and sk.split("=")[0] == rk.split("=")[0]
        ):
            return False
    return True


def is_decorated(fn: ast.FunctionDef, name: str) -> bool:
    return any(isinstance(d, ast.Name) and d.id == name for d in fn.decorator_list)


def stub_entries() -> dict[str, list[ast.FunctionDef]]:
    """Qualified name -> the stub's defs (several for overloads), properties left out.

    A class's entries include those it inherits from the stub's other classes.
    """
    tree = ast.parse(STUB.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def own(cls: ast.ClassDef) -> dict[str, list[ast.FunctionDef]]:
        defs: dict[str, list[ast.FunctionDef]] = {}
        for base in cls.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                defs.update(own(classes[base.id]))
        local: dict[str, list[ast.FunctionDef]] = {}
        for item in cls.body:
            if isinstance(item, ast.FunctionDef) and not is_decorated(item, "property"):
                local.setdefault(item.name, []).append(item)
        defs.update(local)
        return defs

    entries: dict[str, list[ast.FunctionDef]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            entries.setdefault(node.name, []).append(node)
    for name, cls in classes.items():
        for attr, defs in own(cls).items():
            entries[f"{name}.{attr}"] = defs
    return entries


def native_entries() -> dict[str, object]:
    """Qualified name -> every callable of the native core that has a text signature."""
    found: dict[str, object] = {}
    for name, value in vars(_tessera).items():
        if isinstance(value, types.BuiltinFunctionType):
            found[name] = value
        elif isinstance(value, type) and getattr(value, "__text_signature__", None) is not None:
            found[f"{name}.__init__"] = value
        if isinstance(value, type):
            for attr, member in vars(value).items():
                if attr == "__new__":
                    continue  # the interpreter's own wrapper of tp_new
                if isinstance(member, NATIVE_KINDS):
                    found[f"{name}.{attr}"] = getattr(value, attr)
                elif isinstance(member, staticmethod) and isinstance(member.__func__, NATIVE_KINDS):
                    found[f"{name}.{attr}"] = member.__func__
    return found


STUBS = stub_entries()
NATIVE = native_entries()


@pytest.mark.parametrize("qualname", sorted(NATIVE))
def test_stub_states_the_text_signature(qualname: str) -> None:
    native = NATIVE[qualname]
    assert getattr(native, "__text_signature__", None), f"{qualname} has no text signature"
    is_ctor = qualname.endswith(".__init__") and isinstance(native, type)
    defs = STUBS.get(qualname)
    if defs is None and is_ctor:
        defs = STUBS.get(qualname.replace(".__init__", ".__new__"))
    if defs is None and is_private(qualname):
        pytest.skip("a private name the stub leaves out")
    assert defs is not None, f"{qualname} is missing from _tessera.pyi"
    # With overloads, one of them states the whole signature.
    found = []
    for stub in defs:
        is_method = "." in qualname and not is_ctor and not is_decorated(stub, "staticmethod")
        wanted = stub_params(stub, drop_first=is_method or is_ctor)
        actual = runtime_params(native, drop_first=is_method)
        if same(wanted, actual):
            return
        found.append(wanted)
    pytest.fail(f"{qualname}: stub {found} but text signature {actual}")


def is_private(qualname: str) -> bool:
    # As stubtest has it: a single leading underscore needs no stub entry.
    name = qualname.rpartition(".")[2]
    return name.startswith("_") and not name.startswith("__")


def test_every_native_def_of_the_stub_exists() -> None:
    # The other direction: a stub def of a native type names a callable that is there.
    missing = []
    for qualname in STUBS:
        owner, _, attr = qualname.rpartition(".")
        target = getattr(_tessera, owner, None) if owner else _tessera
        if target is None or (owner and not isinstance(target, type)):
            continue  # a stub-only helper class or alias
        if not hasattr(target, attr or qualname):
            missing.append(qualname)
    assert not missing
