"""Sphinx configuration of the tessera2 documentation (built by tools/docs.sh)."""

from __future__ import annotations

import tessera2

project = "tessera2"
author = "the tessera2 developers"
copyright = "2026, the tessera2 developers"
release = tessera2.__version__.split()[0]
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "sphinx.ext.viewcode",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Native docstrings use `name` for names; read that as literal text.
default_role = "code"

autodoc_default_options = {
    "members": True,
    "undoc-members": True,
    "show-inheritance": True,
}
autodoc_member_order = "bysource"
autodoc_typehints = "signature"

# No network while building: cross-references to the standard library are plain text.
intersphinx_mapping: dict[str, tuple[str, str | None]] = {}

html_theme = "furo"
html_title = f"tessera2 {release}"
html_static_path: list[str] = []


def _tidy_native_docstring(app, what, name, obj, options, lines):  # noqa: ARG001
    """Read the native core's docstrings as plain text, not as reST markup.

    They are written for ``help()``: a paragraph may follow an indented block
    without a blank line, and ``:ref:`` labels point into no page of this site.
    Docstrings inherited from SQLAlchemy's classes use roles of its own site
    (``:paramref:``); those become literal text too.
    """
    import re

    known = {"func", "class", "mod", "meth", "attr", "exc", "data", "obj"}

    def literal(match: re.Match[str]) -> str:
        if match.group(2) in known:
            return match.group(0)
        return f"``{match.group(3).lstrip('~.')}``"

    tidy: list[str] = []
    for line in lines:
        line = re.sub(r"(:(?:py:)?([a-z]+):)`([^`<]*?)(?:\s*<[^>]*>)?`", literal, line)
        if (
            tidy
            and tidy[-1].strip()
            and tidy[-1].startswith(" ")
            and line.strip()
            and not line.startswith(" ")
        ):
            tidy.append("")
        tidy.append(line)
    lines[:] = tidy


def setup(app):  # noqa: ANN001, ANN201
    app.connect("autodoc-process-docstring", _tidy_native_docstring)
