"""What the installed distribution carries: licence metadata, classifiers, type information."""

from __future__ import annotations

import sys
from importlib import metadata
from pathlib import Path

import tessera2

DIST = metadata.distribution("tessera2")


def test_licence_expression_and_texts() -> None:
    assert DIST.metadata["License-Expression"] == "LGPL-3.0-or-later"
    files = {Path(str(f)).name: f for f in DIST.files or [] if "licenses" in str(f)}
    assert set(files) == {"LICENSE", "COPYING"}
    lgpl = files["LICENSE"].read_text()
    gpl = files["COPYING"].read_text()
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in lgpl and "Version 3, 29 June 2007" in lgpl
    assert "either version 3 of the License, or (at your option) any later version" in lgpl
    assert "GNU GENERAL PUBLIC LICENSE" in gpl and "Version 3, 29 June 2007" in gpl


def test_classifiers_name_the_supported_versions() -> None:
    classifiers = DIST.metadata.get_all("Classifier") or []
    versions = {
        c.rsplit(" :: ", 1)[1]
        for c in classifiers
        if c.startswith("Programming Language :: Python :: 3.")
    }
    assert versions == {"3.10", "3.11", "3.12", "3.13"}
    assert DIST.metadata["Requires-Python"] == ">=3.10"
    assert "{}.{}".format(*sys.version_info[:2]) in versions or sys.version_info >= (3, 14)
    assert not [c for c in classifiers if c.startswith("License ::")]  # the expression says it


def test_type_information_is_installed() -> None:
    package = Path(tessera2.__file__).parent
    for name in ("py.typed", "_tessera.pyi", "errors.pyi"):
        assert (package / name).is_file(), name
