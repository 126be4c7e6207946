"""Change data capture under faults: nothing committed is lost, at most one transaction
comes twice, whether the consumer is killed, the server restarts or the link is cut."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from support.tcpproxy import TcpProxy
from test_pgoutput import WAIT_LIMIT, Setup, sql  # noqa: F401 (the fixture)

import tessera2
from tessera2 import pgoutput

TRANSACTIONS = 60
ROWS = 20  # per transaction


def commit_transactions(conn, first, count):
    cur = conn.cursor()
    for t in range(first, first + count):
        cur.execute(
            "INSERT INTO po_fault SELECT i, %s FROM generate_series(%s, %s) i",
            (t, t * ROWS + 1, (t + 1) * ROWS),
        )


@pytest.fixture
def workload(sql, dsn):  # noqa: F811
    """A published table, its slot, and a function committing its transactions of
    ROWS rows each."""
    s = Setup(sql, dsn)
    s.table("po_fault", "id int PRIMARY KEY, txn int")
    s.publish()
    yield s
    s.close()


EXPECTED = set(range(1, TRANSACTIONS * ROWS + 1))


def accounting(stored):
    """The figures of a run: rows committed, received, lost and received twice."""
    figures = {
        "committed": len(EXPECTED),
        "received": len(set(stored)),
        "lost": len(EXPECTED - set(stored)),
        "repeated": len(stored) - len(set(stored)),
    }
    print("accounting:", figures)
    return figures


def wait_slot_free(sql, slot):  # noqa: F811
    cur = sql.cursor()
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        cur.execute("SELECT active FROM pg_replication_slots WHERE slot_name = %s", (slot,))
        if not cur.fetchone()[0]:
            return
        time.sleep(0.05)
    raise AssertionError("the slot stayed active")


def consume(open_consumer, stored, fault=None, fault_after=TRANSACTIONS // 3):
    """Stores the ids of each committed transaction with its end position, then
    acknowledges it; runs ``fault`` once, after the acknowledgement of transaction
    ``fault_after``, and reconnects after every failure until every row is stored.
    ``open_consumer`` gets the end position of the last stored transaction."""
    deadline = time.monotonic() + WAIT_LIMIT
    done = 0
    reconnects = 0
    last_end = 0
    while set(stored) != EXPECTED:
        assert time.monotonic() < deadline, accounting(stored)
        try:
            consumer = open_consumer(last_end)
        except tessera2.OperationalError:
            # The server is still starting, or its walsender of the cut link has not
            # noticed yet that the link is gone.
            time.sleep(0.1)
            continue
        try:
            pending = []
            while set(stored) != EXPECTED:
                assert time.monotonic() < deadline, accounting(stored)
                m = consumer.read(timeout=0.5)
                if isinstance(m, pgoutput.Insert):
                    pending.append(m.new["id"])
                elif isinstance(m, pgoutput.Commit):
                    stored.extend(pending)  # the application's durable store
                    last_end = m.end_lsn
                    pending = []
                    consumer.ack(m)
                    done += 1
                    if fault is not None and done == fault_after:
                        fault()
                        fault = None
        except tessera2.OperationalError:
            reconnects += 1
        finally:
            consumer.close()
    return reconnects


def check_figures(figures, resume):
    assert figures["lost"] == 0
    if resume == "stored":
        # Started after the last stored transaction: the server sends nothing twice.
        assert figures["repeated"] == 0
    else:
        # From the slot: what was stored after the link failed, unknown to the
        # application, had its acknowledgements lost with the link.
        assert figures["repeated"] % ROWS == 0


RESUME = pytest.mark.parametrize("resume", ["slot", "stored"])


def opener(workload, resume, **kwargs):
    def open_consumer(last_end):
        start = last_end if resume == "stored" else 0
        return workload.consumer(start_lsn=start, **kwargs)

    return open_consumer


@pytest.mark.slow
@RESUME
def test_server_restarted_mid_stream(workload, throwaway_cluster, dsn, resume):
    half = TRANSACTIONS // 2
    commit_transactions(workload.sql, 0, half)

    def restart_then_commit_more():
        throwaway_cluster.restart()
        # The fixture's own connection went with the server.
        workload.sql = tessera2.connect(dsn)
        workload.sql.autocommit = True
        commit_transactions(workload.sql, half, TRANSACTIONS - half)

    restarter = threading.Thread(target=restart_then_commit_more)
    stored: list[int] = []
    try:
        # The consumer goes on while the server shuts down: a walsender stops only
        # once its client has confirmed what it was sent.
        reconnects = consume(opener(workload, resume), stored, fault=restarter.start)
    finally:
        if restarter.ident is not None:
            restarter.join()
    assert reconnects >= 1
    check_figures(accounting(stored), resume)


@RESUME
def test_link_cut_by_a_proxy(workload, pg_cluster, dsn, resume):
    if pg_cluster is None:
        pytest.skip("needs the throwaway cluster")
    commit_transactions(workload.sql, 0, TRANSACTIONS)
    stored: list[int] = []
    with TcpProxy(pg_cluster.host, pg_cluster.port) as proxy:
        through = tessera2.extensions.make_dsn(dsn, **proxy.dsn_params())
        reconnects = consume(opener(workload, resume, dsn=through), stored, fault=proxy.cut)
    assert reconnects >= 1
    check_figures(accounting(stored), resume)


CHILD = textwrap.dedent(
    """
    import os, sys, time
    from tessera2 import pgoutput

    dsn, slot, pub, path, total, pause = sys.argv[1:]
    with open(path, "a") as out, pgoutput.Consumer(dsn, slot, [pub]) as consumer:
        pending = []
        seen = set()
        for m in consumer:
            if isinstance(m, pgoutput.Insert):
                pending.append(m.new["id"])
            elif isinstance(m, pgoutput.Commit):
                out.write("".join(f"{i}\\n" for i in pending))
                out.flush()
                os.fsync(out.fileno())
                seen.update(pending)
                pending = []
                time.sleep(float(pause))
                consumer.ack(m)
                if int(total) in seen:
                    break
    """
)


def test_consumer_killed_mid_stream_and_restarted(workload, sql, tmp_path, python_env):  # noqa: F811
    commit_transactions(sql, 0, TRANSACTIONS)
    path = tmp_path / "stored.txt"
    path.touch()

    def child(pause):
        return subprocess.Popen(
            [sys.executable, "-c", CHILD, workload.dsn, workload.slot, workload.pub,
             str(path), str(len(EXPECTED)), str(pause)],
            env=python_env,
        )  # fmt: skip

    first = child(0.01)
    deadline = time.monotonic() + WAIT_LIMIT
    # Killed once a third of the rows are stored: at any point of its loop.
    while path.read_text().count("\n") < len(EXPECTED) // 3:
        assert time.monotonic() < deadline and first.poll() is None
        time.sleep(0.005)
    os.kill(first.pid, signal.SIGKILL)
    assert first.wait(WAIT_LIMIT) == -signal.SIGKILL
    killed_at = path.read_text().count("\n")
    assert killed_at < len(EXPECTED)

    wait_slot_free(sql, workload.slot)
    second = child(0)
    assert second.wait(WAIT_LIMIT) == 0
    stored = [int(line) for line in path.read_text().split()]
    figures = accounting(stored)
    assert figures["lost"] == 0
    # Only the transaction stored but not yet acknowledged when the kill came.
    assert figures["repeated"] <= ROWS
