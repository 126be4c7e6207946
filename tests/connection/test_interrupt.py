"""Ctrl-C during blocking waits: statements, named-cursor fetches, COPY, connecting."""

from __future__ import annotations

import json
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from support.tcpproxy import TcpProxy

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
        # Lines are read on a thread of their own, so that a child stuck for good fails
        # the test instead of hanging it; standard error on another, so that a child
        # tracing a lot never waits for its pipe.
        self._lines: queue.Queue[str] = queue.Queue()
        self._errors: list[str] = []
        self._error_reader = threading.Thread(target=self._read_errors, daemon=True)
        threading.Thread(target=self._read, daemon=True).start()
        self._error_reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for text in self.proc.stdout:
            self._lines.put(text)
        self._lines.put("")

    def _read_errors(self) -> None:
        assert self.proc.stderr is not None
        self._errors.extend(self.proc.stderr)

    @property
    def stderr(self) -> str:
        """What the child wrote to standard error, once it has exited."""
        self._error_reader.join(timeout=60)
        return "".join(self._errors)

    def line(self, timeout: float = 60) -> str:
        try:
            text = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the child said nothing for {timeout} s") from None
        if not text:
            self.proc.wait(timeout=60)
            raise AssertionError(f"the child ended early: {self.stderr}")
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
        """The rest of the child's output, once it has exited (successfully)."""
        lines = []
        while text := self._lines.get(timeout=60):
            lines.append(text.strip())
        self.proc.wait(timeout=60)
        assert self.proc.returncode == 0, self.stderr
        return "\n".join(lines).strip()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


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
        assert child.finish() == "still usable"
        err = child.stderr
    finally:
        child.kill()
    cancels = [line for line in err.splitlines() if "pq_cancel:" in line]
    if _tessera.__libpq_version__ >= 170000:
        expected = "cancel request sent on a connection of its own, without a thread"
    else:
        expected = "cancel request sent on a thread of its own"
    assert len(cancels) == 1 and cancels[0].endswith(expected), cancels


# A COPY FROM whose data never ends; with `held_key`, the server stops reading it.
ENDLESS_COPY = """
class Endless:
    def read(self, size):
        return "1\\n" * (size // 2)
cur.copy_expert("COPY {table} FROM STDIN", Endless())
"""

# A statement larger than the socket buffers on both sides of a proxy made with
# PROXY_BUFFER: over a stalled link its send waits.
HUGE_STATEMENT = 'cur.execute("SELECT length(%s)", ("x" * 16_000_000,))'
PROXY_BUFFER = 256 * 1024


def waiting_for_lock(admin_cur, pid: int):  # noqa: ANN201 - a predicate
    def check() -> bool:
        admin_cur.execute("SELECT wait_event_type FROM pg_stat_activity WHERE pid = %s", (pid,))
        row = admin_cur.fetchone()
        return row is not None and row[0] == "Lock"

    return check


def test_ctrl_c_while_sending_to_a_server_that_stopped_reading(
    dsn: str, admin_cur, python_env, held_key: str
) -> None:
    child = Child(child_code(dsn, ENDLESS_COPY.format(table=held_key)), python_env)
    try:
        pid = json.loads(child.line())["pid"]
        assert child.line() == "ready"
        sent = child.interrupt_when(waiting_for_lock(admin_cur, pid))
        report = json.loads(child.line(timeout=30))
        took = time.monotonic() - sent
        assert report == {"outcome": "interrupted", "closed": 0}
        assert took < 3
        state = activity(admin_cur, pid)
        assert state is not None and state[0] != "active", state
        child.go()
        assert child.finish() == "still usable"
    finally:
        child.kill()


def test_ctrl_c_while_connecting(throwaway_cluster, dsn: str, python_env) -> None:
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port) as proxy:
        proxy.stall()
        target = throwaway_cluster.dsn(**proxy.dsn_params())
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


@pytest.mark.parametrize(
    "statement",
    [
        pytest.param('cur.execute("SELECT 1")', id="waiting-for-the-answer"),
        pytest.param(HUGE_STATEMENT, id="sending"),
    ],
)
def test_ctrl_c_with_the_server_out_of_reach(throwaway_cluster, python_env, statement: str) -> None:
    # The link stalls: neither the statement (or its answer) nor the cancellation gets
    # through, so the connection is given up after the grace period.
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port, PROXY_BUFFER) as proxy:
        target = throwaway_cluster.dsn(**proxy.dsn_params())
        code = child_code(target, "sys.stdin.readline()\n" + statement)
        child = Child(code, python_env)
        try:
            json.loads(child.line())
            assert child.line() == "ready"
            proxy.stall()
            child.go()
            sent = child.interrupt_when(lambda: True)
            report = json.loads(child.line(timeout=30))
            assert time.monotonic() - sent < 10
            assert report == {"outcome": "interrupted", "closed": 2}
            child.go()
            assert child.finish() == ""
        finally:
            child.kill()
            proxy.resume()


# close() from the main thread while a worker thread waits on the server.
_CLOSING_CHILD = """
import json, sys, threading, time
import tessera2
conn = tessera2.connect({dsn!r})
print(json.dumps({{"pid": conn.get_backend_pid()}}), flush=True)
cur = conn.cursor()
report = {{}}
def work():
    try:
{body}
        report["outcome"] = "finished"
    except Exception as exc:
        report["outcome"] = type(exc).__name__ + ": " + str(exc)
sys.stdin.readline()
worker = threading.Thread(target=work)
worker.start()
print("ready", flush=True)
sys.stdin.readline()
started = time.monotonic()
conn.close()
report["close_took"] = time.monotonic() - started
worker.join(30)
report["worker_ended"] = not worker.is_alive()
report["closed"] = conn.closed
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize(
    "case",
    ["copy-the-server-stopped-reading", "statement", "pipelined-executemany", "stalled-link"],
)
def test_close_from_another_thread_ends_the_wait(
    request, throwaway_cluster, dsn: str, admin_cur, python_env, case: str
) -> None:
    with TcpProxy(throwaway_cluster.host, throwaway_cluster.port, PROXY_BUFFER) as proxy:
        if case == "copy-the-server-stopped-reading":
            body, target = ENDLESS_COPY.format(table=request.getfixturevalue("held_key")), dsn
        elif case == "statement":
            body, target = 'cur.execute("SELECT pg_sleep(60)")', dsn
        elif case == "pipelined-executemany":
            body, target = 'cur.executemany("SELECT pg_sleep(%s)", [(0,), (60,), (0,)])', dsn
        else:
            body, target = HUGE_STATEMENT, throwaway_cluster.dsn(**proxy.dsn_params())
        code = _CLOSING_CHILD.format(
            dsn=target, body=textwrap.indent(textwrap.dedent(body).strip(), " " * 8)
        )
        child = Child(code, python_env)
        try:
            pid = json.loads(child.line())["pid"]
            if case == "stalled-link":
                proxy.stall()
            child.go()
            assert child.line() == "ready"
            if case == "stalled-link":
                assert proxy.wait_held()
                time.sleep(0.5)  # the worker is well into the send by then
            else:
                stuck = (
                    waiting_for_lock(admin_cur, pid)
                    if case.startswith("copy")
                    else running(admin_cur, pid, "pg_sleep")
                )
                for _ in range(600):
                    if stuck():
                        break
                    time.sleep(0.05)
                else:
                    raise AssertionError("the worker never got to its wait")
            child.go()
            report = json.loads(child.line(timeout=30))
            assert report.pop("close_took") < 3
            assert report == {
                "outcome": "InterfaceError: connection already closed",
                "worker_ended": True,
                "closed": 1,
            }
            if case != "stalled-link":
                # The statement was cancelled: the session ends instead of running on.
                for _ in range(200):
                    if activity(admin_cur, pid) is None:
                        break
                    time.sleep(0.05)
                else:
                    raise AssertionError(f"the session is still there: {activity(admin_cur, pid)}")
            assert child.finish() == ""
        finally:
            child.kill()
            proxy.resume()
