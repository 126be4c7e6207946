"""What the installed distribution carries: licence metadata, classifiers, type information."""

from __future__ import annotations

import sys
from importlib import metadata
from pathlib import Path

import tessera2

DIST = metadata.distribution("tessera2")


def test_licence_expression_and_texts() -> None:
    assert DIST.metadata["License-Expression"] == "LGPL-3.0-or-later"
    files = {Path(str(f)).name: f for f in DIST.files or [] if ".dist-info/licenses/" in str(f)}
    assert set(files) == {"LICENSE", "COPYING"}
    lgpl = files["LICENSE"].read_text()
    gpl = files["COPYING"].read_text()
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in lgpl and "Version 3, 29 June 2007" in lgpl
    assert "either version 3 of the License, or (at your option) any later version" in lgpl
    assert "GNU GENERAL PUBLIC LICENSE" in gpl and "Version 3, 29 June 2007" in gpl


def test_bundled_libraries_come_with_their_licences() -> None:
    # A wheel brings libpq (and the OpenSSL inside it) in tessera2.libs; a build from
    # source links the system's and carries none.
    package = Path(tessera2.__file__).parent
    if not (package.parent / "tessera2.libs").is_dir():
        assert not (package / "licenses").exists()
        return
    texts = {p.name: p.read_text(encoding="utf-8") for p in (package / "licenses").iterdir()}
    assert set(texts) == {"PostgreSQL-COPYRIGHT.txt", "OpenSSL-LICENSE.txt"}
    assert "PostgreSQL Database Management System" in texts["PostgreSQL-COPYRIGHT.txt"]
    assert "Apache License" in texts["OpenSSL-LICENSE.txt"]


def test_classifiers_name_the_supported_versions() -> None:
    classifiers = DIST.metadata.get_all("Classifier") or []
    versions = {
        c.rsplit(" :: ", 1)[1]
        for c in classifiers
        if c.startswith("Programming Language :: Python :: 3.")
    }
    assert versions == {"3.10", "3.11", "3.12", "3.13", "3.14"}
    assert DIST.metadata["Requires-Python"] == ">=3.10"
    assert "{}.{}".format(*sys.version_info[:2]) in versions or sys.version_info >= (3, 14)
    assert not [c for c in classifiers if c.startswith("License ::")]  # the expression says it


def test_type_information_is_installed() -> None:
    package = Path(tessera2.__file__).parent
    for name in ("py.typed", "_tessera.pyi", "errors.pyi"):
        assert (package / name).is_file(), name
