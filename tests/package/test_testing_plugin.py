"""tessera2.testing as its users see it: the sample tests run by a pytest of their own."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import tessera2
from tessera2.testing import Cluster
from tessera2.testing._cluster import ClusterError, find_bindir

SAMPLE = Path(__file__).parent / "samples" / "sample_tessera_testing.py"
SAMPLE_TESTS = 5


@pytest.fixture
def sample(pytester: pytest.Pytester, child_preload: None) -> pytest.Pytester:
    pytester.makepyfile(test_sample=SAMPLE.read_text(encoding="utf-8"))
    return pytester


def test_sample_against_an_existing_server(
    sample: pytest.Pytester, dsn: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("TESSERA_TEST_DSN", dsn)
    result = sample.runpytest_subprocess("-p", "tessera2.testing")
    result.assert_outcomes(passed=SAMPLE_TESTS)


@pytest.mark.slow
def test_sample_on_its_own_cluster_kept_after_a_failure(
    sample: pytest.Pytester, monkeypatch: pytest.MonkeyPatch
) -> None:
    """The plugin starts a cluster of its own; a failed test leaves it on disk, stopped."""
    try:
        find_bindir()
    except ClusterError as exc:
        pytest.skip(f"needs the PostgreSQL server programs here: {exc}")
    monkeypatch.delenv("TESSERA_TEST_DSN", raising=False)
    sample.makepyfile(test_zz_fails="def test_fails(tessera_dsn):\n    assert False\n")
    sample.makeini("[pytest]\ntessera_tls = off\n")
    result = sample.runpytest_subprocess("-p", "tessera2.testing")
    result.assert_outcomes(passed=SAMPLE_TESTS, failed=1)
    match = re.search(r"throwaway cluster kept in (\S+),", result.stdout.str())
    assert match, result.stdout.str()
    kept = Cluster(basedir=match.group(1))
    try:
        assert kept.initialised() and not kept.running()
        settings = Path(kept.datadir, "tessera.conf").read_text(encoding="utf-8")
        assert "ssl = off" in settings.splitlines()
    finally:
        kept.stop(remove=True)


def test_command_line_prints_a_dsn_that_connects(
    request: pytest.FixtureRequest, python_env
) -> None:
    """`python -m tessera2.testing start --dir DIR`, as the installation page shows it."""
    try:
        find_bindir()
    except ClusterError as exc:
        pytest.skip(f"needs the PostgreSQL server programs here: {exc}")
    # Where the server's account (root runs it as postgres) may enter, as /tmp is.
    tmp_path = Path(tempfile.mkdtemp(prefix="tessera2-try-"))
    tmp_path.chmod(0o755)
    request.addfinalizer(lambda: shutil.rmtree(tmp_path, ignore_errors=True))
    where = str(tmp_path / "try")
    command = [sys.executable, "-m", "tessera2.testing"]
    started = subprocess.run(
        [*command, "start", "--dir", where], env=python_env, capture_output=True, text=True
    )
    try:
        assert started.returncode == 0, started.stderr
        dsn = started.stdout.strip()
        conn = tessera2.connect(dsn)
        with conn.cursor() as cur:
            cur.execute("SELECT current_database()")
            assert cur.fetchone() == (Cluster.dbname,)
        conn.close()
    finally:
        stopped = subprocess.run(
            [*command, "stop", "--dir", where], env=python_env, capture_output=True, text=True
        )
    assert stopped.returncode == 0, stopped.stderr
