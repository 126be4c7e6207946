"""Ctrl-C during blocking waits: statements, named-cursor fetches, COPY, connecting."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import textwrap
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from tcpproxy import TcpProxy

import tessera2
from tessera2 import _tessera

pytestmark = pytest.mark.skipif(
    not Path("/proc/self/syscall").exists(), reason="needs /proc/<pid>/syscall"
)

# poll, select, pselect6 and ppoll on x86-64; pselect6 and ppoll on arm64.
_WAIT_SYSCALLS = {"7", "23", "270", "271", "72", "73"}

# The child runs the body with `conn` open, prints "ready" once it is about to wait,
# and reports as one JSON line what happened. It then waits for the parent's go
# before checking that the connection still works.
_CHILD = """
import json, signal, sys, time
# A parent started in the background may hand SIGINT down ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
import tessera2
from tessera2 import extensions
{setup}
conn = tessera2.connect({dsn!r})
print(json.dumps({{"pid": conn.get_backend_pid()}}), flush=True)
cur = conn.cursor({cursor_name!r}) if {cursor_name!r} else conn.cursor()
report = {{}}
try:
    print("ready", flush=True)
{body}
    report["outcome"] = "finished"
except KeyboardInterrupt:
    report["outcome"] = "interrupted"
except Exception as exc:
    report["outcome"] = type(exc).__name__ + ": " + str(exc)
report["closed"] = conn.closed
print(json.dumps(report), flush=True)
sys.stdin.readline()
if conn.closed == 0:
    conn.rollback()
    check = conn.cursor()
    check.execute("SELECT 'still usable'")
    print(check.fetchone()[0], flush=True)
"""


class Child:
    """A child interpreter driven line by line."""

    def __init__(self, code: str, env: dict[str, str]) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )

    def line(self) -> str:
        assert self.proc.stdout is not None
        text = self.proc.stdout.readline()
        if not text:
            _, err = self.proc.communicate(timeout=60)
            raise AssertionError(f"the child ended early: {err}")
        return text.strip()

    def waiting(self) -> bool:
        """Whether the child's main thread is blocked in a poll or select call."""
        try:
            return Path(f"/proc/{self.proc.pid}/syscall").read_text().split()[0] in _WAIT_SYSCALLS
        except (OSError, IndexError):
            return False

    def interrupt_when(self, ready) -> float:  # noqa: ANN001 - a predicate
        """Sends SIGINT once `ready()` holds (bounded), and returns the time it was sent."""
        for _ in range(600):
            if self.waiting() and ready():
                break
            time.sleep(0.05)
        else:
            raise AssertionError("the child never got to its wait")
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        return sent

    def go(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def finish(self) -> str:
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, err
        return out.strip()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def admin_cur(dsn: str) -> Iterator[object]:
    conn = tessera2.connect(dsn)
    conn.autocommit = True
    yield conn.cursor()
    conn.close()


def activity(admin_cur, pid: int) -> tuple[str, str] | None:
    admin_cur.execute("SELECT state, query FROM pg_stat_activity WHERE pid = %s", (pid,))
    return admin_cur.fetchone()


def running(admin_cur, pid: int, fragment: str):  # noqa: ANN201 - a predicate
    def check() -> bool:
        row = activity(admin_cur, pid)
        return row is not None and row[0] == "active" and fragment in row[1]

    return check


def child_code(dsn: str, body: str, setup: str = "", cursor_name: str = "") -> str:
    return _CHILD.format(
        dsn=dsn,
        setup=setup,
        cursor_name=cursor_name,
        body=textwrap.indent(textwrap.dedent(body), "    "),
    )


WAIT_SELECT = "from tessera2.extras import wait_select\nextensions.set_wait_callback(wait_select)"


@pytest.mark.parametrize(
    ("body", "setup", "cursor_name", "shown"),
    [
        pytest.param('cur.execute("SELECT pg_sleep(60)")', "", "", "pg_sleep", id="statement"),
        pytest.param(
            'cur.execute("SELECT pg_sleep(60)")\ncur.fetchone()',
            "",
            "named",
            "FETCH",
            id="named-fetch",
        ),
        pytest.param(
            'import io\ncur.copy_expert("COPY (SELECT pg_sleep(60)) TO STDOUT", io.StringIO())',
            "",
            "",
            "COPY",
            id="copy-to",
        ),
        pytest.param(
            'cur.execute("SELECT pg_sleep(60)")', WAIT_SELECT, "", "pg_sleep", id="wait-callback"
        ),
        pytest.param(
            'cur.binary = True\ncur.execute("SELECT pg_sleep(60)")',
            "",
            "",
            "pg_sleep",
            id="binary-statement",
        ),
        pytest.param(
            'cur.binary = True\ncur.execute("SELECT pg_sleep(60)")\ncur.fetchone()',
            "",
            "named",
            "FETCH",
            id="binary-named-fetch",
        ),
        pytest.param(
            'cur.binary = True\ncur.execute("SELECT pg_sleep(60)")',
            WAIT_SELECT,
            "",
            "pg_sleep",
            id="binary-wait-callback",
        ),
        pytest.param(
            'cur.executemany("SELECT pg_sleep(%s)", [(0,), (60,), (0,), (60,)])',
            "",
            "",
            "pg_sleep($1)",
            id="pipelined-executemany",
        ),
        pytest.param(
            # A placeholder in a comment keeps the literals inline.
            'cur.executemany("SELECT pg_sleep(%s) /* %s */", [(0, 1), (60, 2), (0, 3)])',
            "",
            "",
            "pg_sleep(60)",
            id="pipelined-executemany-inline",
        ),
    ],
)
def test_ctrl_c_cancels_the_statement(
    dsn: str, admin_cur, python_env, body: str, setup: str, cursor_name: str, shown: str
) -> None:
    child = Child(child_code(dsn, body, setup, cursor_name), python_env)
    try:
        pid = json.loads(child.line())["pid"]
        assert child.line() == "ready"
        sent = child.interrupt_when(running(admin_cur, pid, shown))
        report = json.loads(child.line())
        took = time.monotonic() - sent
        assert report == {"outcome": "interrupted", "closed": 0}
        assert took < 10  # the statement asked for a minute
        # The server ended the statement: the session waits for the client again.
        state = activity(admin_cur, pid)
        assert state is not None and state[0] != "active", state
        child.go()
        assert child.finish() == "still usable"
    finally:
        child.kill()


def test_ctrl_c_cancel_request_needs_no_thread_on_newer_libpq(
    dsn: str, admin_cur, python_env
) -> None:
    # libpq 17 and later send the cancel request without blocking: the wind-down
    # drives it itself. Before 17 the blocking request runs on a thread of its own.
    traced = {**python_env, "TESSERA_DEBUG": ""}
    child = Child(child_code(dsn, 'cur.execute("SELECT pg_sleep(60)")'), traced)
    try:
        pid = json.loads(child.line())["pid"]
        assert child.line() == "ready"
        child.interrupt_when(running(admin_cur, pid, "pg_sleep"))
        assert json.loads(child.line()) == {"outcome": "interrupted", "closed": 0}
        child.go()
        out, err = child.proc.communicate(timeout=60)
        assert out.strip() == "still usable"
    finally:
        child.kill()
    cancels = [line for line in err.splitlines() if "pq_cancel:" in line]
    if _tessera.__libpq_version__ >= 170000:
        expected = "cancel request sent on a connection of its own, without a thread"
    else:
        expected = "cancel request sent on a thread of its own"
    assert len(cancels) == 1 and cancels[0].endswith(expected), cancels


def test_ctrl_c_while_connecting(pg_cluster, dsn: str, python_env) -> None:
    with TcpProxy(pg_cluster.host, pg_cluster.port) as proxy:
        proxy.stall()
        target = pg_cluster.dsn(**proxy.dsn_params())
        code = f"""
import json, signal, tessera2
signal.signal(signal.SIGINT, signal.default_int_handler)
print("ready", flush=True)
try:
    tessera2.connect({target!r})
    print("connected", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
conn = tessera2.connect({dsn!r})
print(conn.closed, flush=True)
"""
        child = Child(code, python_env)
        try:
            assert child.line() == "ready"
            child.interrupt_when(lambda: True)
            assert child.line() == "interrupted"
            assert child.finish() == "0"
        finally:
            child.kill()


def test_ctrl_c_with_the_server_out_of_reach(pg_cluster, python_env) -> None:
    # The link stalls: neither the statement's answer nor the cancellation gets
    # through, so the connection is given up after the grace period.
    with TcpProxy(pg_cluster.host, pg_cluster.port) as proxy:
        target = pg_cluster.dsn(**proxy.dsn_params())
        code = child_code(target, 'sys.stdin.readline()\ncur.execute("SELECT 1")')
        child = Child(code, python_env)
        try:
            json.loads(child.line())
            assert child.line() == "ready"
            proxy.stall()
            child.go()
            sent = child.interrupt_when(lambda: True)
            report = json.loads(child.line())
            assert time.monotonic() - sent < 30
            assert report == {"outcome": "interrupted", "closed": 2}
            child.go()
            assert child.finish() == ""
        finally:
            child.kill()
            proxy.resume()
