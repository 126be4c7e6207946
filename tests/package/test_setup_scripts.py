"""The set-up shared by tools/demo.sh and tools/test.sh (tools/setup.sh), in its fast paths."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SETUP = ROOT / "tools" / "setup.sh"
SYSTEM_PYTHON = "/usr/bin/python3"


def _bash(
    script: str, *, env: dict[str, str], user: str | None = None, setup: Path = SETUP
) -> subprocess.CompletedProcess[str]:
    # Full paths: the PATH given to the script may hold nothing but an interpreter.
    command = [shutil.which("bash") or "/bin/bash", "-c", f". {setup}; {script}"]
    if user is not None:
        command = [shutil.which("runuser") or "runuser", "-u", user, "--", *command]
    # The ordinary user starts where it may read: the copy of the script's directory.
    cwd = setup.parent if user is not None else ROOT
    return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


@pytest.mark.skipif(not os.path.exists(SYSTEM_PYTHON), reason="needs /usr/bin/python3")
def test_ordinary_user_is_told_the_exact_command(
    tmp_path: Path, request: pytest.FixtureRequest
) -> None:
    # A PATH with only an interpreter on it: no compiler, CMake, make, pg_config or openssl.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "python3").symlink_to(SYSTEM_PYTHON)
    tmp_path.chmod(0o755)
    user = None
    setup = SETUP
    if os.geteuid() == 0:
        if not shutil.which("runuser"):
            pytest.skip("needs runuser to act as an ordinary user")
        user = "nobody"
        # The clone may sit where that user cannot read (root's home): a copy in a
        # directory of its own under /tmp can be.
        shared = Path(tempfile.mkdtemp())
        shared.chmod(0o755)
        request.addfinalizer(lambda: shutil.rmtree(shared, ignore_errors=True))
        setup = shared / "setup.sh"
        shutil.copyfile(SETUP, setup)
        setup.chmod(0o644)
    result = _bash(
        "tessera_install_packages python3",
        env={"PATH": str(bindir), "LANG": "C"},
        user=user,
        setup=setup,
    )
    assert result.returncode == 1
    lines = [line.strip() for line in result.stderr.splitlines()]
    # Debian has no sudo by default: root's own way comes first, the same command after.
    as_root = next(line for line in lines if line.startswith("su -c "))
    with_sudo = next(line for line in lines if line.startswith("sudo "))
    assert as_root[len("su -c ") :] == with_sudo[len("sudo sh -c ") :]
    command = as_root[len("su -c '") : -1]
    update, install = command.split(" && ")
    assert update == "apt-get update"
    assert install.startswith("apt-get install -y --no-install-recommends ")
    assert {"g++", "cmake", "make", "libpq-dev", "openssl"} <= set(install.split()[4:])
    assert "then run" in result.stderr


def _fake_program(bindir: Path, name: str, output: str) -> None:
    path = bindir / name
    path.write_text(f"#!/bin/sh\ncat <<'EOF'\n{output}\nEOF\n", encoding="utf-8")
    path.chmod(0o755)


# What Debian 11 and other older systems have, and what is enough.
GCC_10 = "g++ (Debian 10.2.1-6) 10.2.1 20210110"
GCC_11 = "g++ (GCC) 11.4.1 20230605 (Red Hat 11.4.1-2)"
CLANG_13 = "Debian clang version 13.0.1-6~deb11u1"
CLANG_14 = "Debian clang version 14.0.6"
CMAKE_316 = "cmake version 3.16.3"
CMAKE_318 = "cmake version 3.18.4"
PQ_13 = "PostgreSQL 13.16 (Debian 13.16-0+deb11u1)"
PQ_14 = "PostgreSQL 14.0"


@pytest.mark.parametrize(
    ("cxx", "cmake", "pg_config", "python", "needs"),
    [
        (GCC_11, CMAKE_318, PQ_14, (3, 10), []),
        (CLANG_14, CMAKE_318, PQ_14, (3, 13), []),
        (
            GCC_10,
            CMAKE_318,
            PQ_13,
            (3, 9),
            [
                "Python 3.10 or newer (python3 is 3.9.2; TESSERA_PYTHON names another interpreter)",
                "GCC 11 or newer, or Clang 14 or newer (g++ is GCC 10.2.1)",
                "the headers of libpq 14 or newer (pg_config reports libpq 13.16)",
            ],
        ),
        (
            CLANG_13,
            CMAKE_316,
            PQ_14,
            (3, 11),
            [
                "Clang 14 or newer, or GCC 11 or newer (g++ is Clang 13.0.1)",
                "CMake 3.18 or newer (cmake is 3.16.3)",
            ],
        ),
    ],
)
def test_minimums_are_named_before_building(
    tmp_path: Path, cxx: str, cmake: str, pg_config: str, python: tuple[int, int], needs: list[str]
) -> None:
    bindir = tmp_path / "bin"
    bindir.mkdir()
    _fake_program(bindir, "g++", cxx)
    _fake_program(bindir, "cmake", cmake)
    _fake_program(bindir, "pg_config", pg_config)
    # An interpreter that reports the version of the case.
    (bindir / "python3").write_text(
        f"#!/bin/sh\necho {python[0]}.{python[1]}.2\n", encoding="utf-8"
    )
    (bindir / "python3").chmod(0o755)
    env = {"PATH": f"{bindir}:/usr/bin:/bin", "LANG": "C"}
    result = _bash("tessera_check_minimums python3", env=env)
    if not needs:
        assert (result.returncode, result.stderr) == (0, "")
        return
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "tessera2 cannot be built here; it needs:"
    assert lines[1:-1] == [f"  - {need}" for need in needs]
    assert "install a tessera2 wheel" in lines[-1]


@pytest.mark.skipif(not os.path.exists(SYSTEM_PYTHON), reason="needs /usr/bin/python3")
def test_broken_venv_is_made_again(tmp_path: Path) -> None:
    venv = tmp_path / "venv"
    env = {"PATH": os.environ["PATH"], "LANG": "C"}
    created = _bash(f"tessera_make_venv {SYSTEM_PYTHON} {venv}", env=env)
    assert created.returncode == 0, created.stderr
    # What an interrupted creation, or one without ensurepip, leaves behind.
    for pip in venv.glob("lib/python3*/site-packages/pip"):
        shutil.rmtree(pip)
    repaired = _bash(f"tessera_make_venv {SYSTEM_PYTHON} {venv}", env=env)
    assert repaired.returncode == 0, repaired.stderr
    assert "is not a working virtual environment" in repaired.stderr
    check = subprocess.run([venv / "bin" / "python", "-m", "pip", "--version"], capture_output=True)
    assert check.returncode == 0
    # A working venv is left alone.
    again = _bash(f"tessera_make_venv {SYSTEM_PYTHON} {venv}", env=env)
    assert again.returncode == 0 and again.stderr == ""


def test_stamp_follows_sources_and_settings(tmp_path: Path) -> None:
    # The stamp decides whether a run builds: it must move with any file under src/
    # and with the build settings, and stay put otherwise.
    tree = tmp_path / "tree"
    shutil.copytree(ROOT / "src" / "tessera2", tree / "src" / "tessera2")
    shutil.copy(ROOT / "CMakeLists.txt", tree)
    shutil.copy(ROOT / "pyproject.toml", tree)
    env = {"PATH": os.environ["PATH"], "LANG": "C"}

    def stamp(extra: str = "") -> str:
        result = subprocess.run(
            ["bash", "-c", f". {SETUP}; {extra} tessera_source_stamp python3"],
            env=env,
            cwd=tree,
            capture_output=True,
            text=True,
            check=True,
        )
        return result.stdout.strip()

    first = stamp()
    assert stamp() == first
    assert stamp("TESSERA_SANITIZE=address") != first
    (tree / "src" / "tessera2" / "sql.py").write_text("# changed\n", encoding="utf-8")
    assert stamp() != first
