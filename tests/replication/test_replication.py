"""Streaming replication: replication connections, slots, streams, messages and feedback."""

from __future__ import annotations

import datetime
import itertools
import re
import select
import signal
import threading
import time

import pytest
from support.asyncwait import wait

import tessera2
from tessera2 import extensions, extras
from tessera2.extensions import (
    REPLICATION_LOGICAL,
    REPLICATION_PHYSICAL,
    TRANSACTION_STATUS_IDLE,
    ReplicationConnection,
    ReplicationMessage,
)

# Limits of the loops that wait for the server; reaching one fails the test.
WAIT_LIMIT = 30.0

_slot_numbers = itertools.count()


class StopStream(Exception):
    """Raised by a consumer to end consume_stream()."""


@pytest.fixture
def logical(dsn, needs_logical_decoding):
    c = tessera2.connect(dsn, connection_factory=extras.LogicalReplicationConnection)
    yield c
    c.close()


@pytest.fixture
def physical(dsn):
    c = tessera2.connect(dsn, connection_factory=extras.PhysicalReplicationConnection)
    yield c
    c.close()


@pytest.fixture
def plain(dsn):
    c = tessera2.connect(dsn)
    c.autocommit = True
    c.cursor().execute("CREATE TABLE IF NOT EXISTS repl_items (id int, v text)")
    yield c
    c.close()


def slot_gone(plain, name):
    """Drops `name` once no walsender uses it any more (ours end when closed)."""
    cur = plain.cursor()
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        cur.execute("SELECT active_pid FROM pg_replication_slots WHERE slot_name = %s", (name,))
        row = cur.fetchone()
        if row is None:
            return
        if row[0] is None:
            cur.execute("SELECT pg_drop_replication_slot(%s)", (name,))
            return
        cur.execute("SELECT pg_terminate_backend(%s)", (row[0],))
        time.sleep(0.05)
    raise AssertionError(f"slot {name} stayed active")


@pytest.fixture
def slot(plain, needs_logical_decoding):
    """A fresh test_decoding slot, dropped after the test."""
    name = f"tessera_slot_{next(_slot_numbers)}"
    plain.cursor().execute(
        "SELECT pg_create_logical_replication_slot(%s, 'test_decoding')", (name,)
    )
    yield name
    slot_gone(plain, name)


def insert(plain, *values):
    cur = plain.cursor()
    for i, v in enumerate(values, 1):
        cur.execute("INSERT INTO repl_items VALUES (%s, %s)", (i, v))


def slot_row(plain, name):
    cur = plain.cursor()
    cur.execute(
        "SELECT plugin, slot_type, confirmed_flush_lsn::text FROM pg_replication_slots"
        " WHERE slot_name = %s",
        (name,),
    )
    return cur.fetchone()


def text_of(msg):
    return msg.payload if isinstance(msg.payload, str) else msg.payload.decode()


def read_until(cur, done, limit=WAIT_LIMIT):
    """read_message() under a select() loop until done(message) holds; every message."""
    seen = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        msg = cur.read_message()
        if msg is None:
            select.select([cur], [], [], 0.2)
            continue
        seen.append(msg)
        if done(msg):
            return seen
    raise AssertionError(f"no awaited message; got {[text_of(m) for m in seen]}")


def start(cur, name, **kwargs):
    cur.start_replication(
        slot_name=name, options={"include-xids": False, "skip-empty-xacts": True}, **kwargs
    )


def lsn_int(text):
    high, low = text.split("/")
    return (int(high, 16) << 32) | int(low, 16)


# -- connections ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("factory", "kind", "replication", "dbname"),
    [
        (extras.LogicalReplicationConnection, REPLICATION_LOGICAL, "database", None),
        (extras.PhysicalReplicationConnection, REPLICATION_PHYSICAL, "true", "replication"),
    ],
)
def test_connect(dsn, factory, kind, replication, dbname):
    expected_db = dbname or extensions.parse_dsn(dsn)["dbname"]
    for conn in (
        tessera2.connect(dsn, connection_factory=factory),
        ReplicationConnection(dsn, replication_type=kind),
    ):
        try:
            params = conn.get_dsn_parameters()
            assert (params["replication"], params["dbname"]) == (replication, expected_db)
            assert conn.replication_type == kind
            assert re.fullmatch(
                r"<ReplicationConnection object at 0x[0-9a-f]+; dsn: '.*', closed: 0>", repr(conn)
            )
            cur = conn.cursor()
            assert type(cur) is extras.ReplicationCursor
            assert re.fullmatch(r"<ReplicationCursor object at 0x[0-9a-f]+; closed: 0>", repr(cur))
            cur.execute("IDENTIFY_SYSTEM")
            system_id, timeline, xlogpos, db = cur.fetchone()
            assert timeline >= 1 and "/" in xlogpos
            assert db == (expected_db if kind == REPLICATION_LOGICAL else None)
            # Always autocommit: no statement opens a transaction.
            assert conn.get_transaction_status() == TRANSACTION_STATUS_IDLE
        finally:
            conn.close()


@pytest.mark.parametrize("kind", [None, 0, 5])
def test_replication_type_required(dsn, kind):
    kwargs = {} if kind is None else {"replication_type": kind}
    with pytest.raises(
        TypeError,
        match="^replication_type must be either REPLICATION_PHYSICAL or REPLICATION_LOGICAL$",
    ):
        ReplicationConnection(dsn, **kwargs)


@pytest.mark.parametrize(
    "name", ["autocommit", "isolation_level", "set_session", "set_isolation_level", "reset"]
)
def test_transaction_control_hidden(logical, name):
    with pytest.raises(AttributeError, match="not readable"):
        getattr(logical, name)
    with pytest.raises(AttributeError, match="not writable"):
        setattr(logical, name, False)


def test_failed_connection(dsn):
    with pytest.raises(tessera2.OperationalError):
        ReplicationConnection(dsn + " port=1", replication_type=REPLICATION_LOGICAL)


# -- slots -----------------------------------------------------------------------


def test_slot_create_and_drop(logical, plain):
    cur = logical.cursor()
    cur.create_replication_slot("tessera_made", output_plugin="test_decoding")
    name, consistent_point, snapshot, plugin = cur.fetchone()
    assert (name, plugin) == ("tessera_made", "test_decoding")
    assert slot_row(plain, "tessera_made")[:2] == ("test_decoding", "logical")

    cur.create_replication_slot("tessera_made_phys", slot_type=REPLICATION_PHYSICAL)
    assert slot_row(plain, "tessera_made_phys")[:2] == (None, "physical")

    cur.drop_replication_slot("tessera_made")
    cur.drop_replication_slot("tessera_made_phys")
    assert slot_row(plain, "tessera_made") is None
    assert slot_row(plain, "tessera_made_phys") is None


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, "output plugin name is required"),
        ({"slot_type": REPLICATION_PHYSICAL, "output_plugin": "x"}, "cannot specify output plugin"),
        ({"slot_type": 3}, "unrecognized replication type"),
    ],
)
def test_slot_arguments(logical, kwargs, message):
    with pytest.raises(tessera2.ProgrammingError, match=message):
        logical.cursor().create_replication_slot("tessera_unused", **kwargs)


def test_names_and_options_cannot_change_the_command(logical, plain, slot):
    cur = logical.cursor()
    # Quoted as one identifier, the text reaches the server's name check unchanged.
    with pytest.raises(tessera2.DatabaseError, match="invalid character"):
        cur.create_replication_slot("x PHYSICAL", slot_type=REPLICATION_LOGICAL, output_plugin="p")
    with pytest.raises(tessera2.DatabaseError):
        cur.drop_replication_slot(f"{slot} x")
    assert slot_row(plain, slot) is not None
    assert slot_row(plain, "x") is None
    # An option value is one literal for the plugin, which rejects it.
    with pytest.raises(tessera2.DatabaseError, match="include-xids"):
        cur.start_replication(slot_name=slot, options={"include-xids": "x') (y 'z"})


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"start_lsn": "0/0; DROP"}, ValueError),
        ({"start_lsn": -1}, ValueError),
        ({"start_lsn": 1 << 64}, ValueError),
        ({"start_lsn": 1.5}, TypeError),
        ({"timeline": 1}, tessera2.ProgrammingError),
        ({"options": {"a": object()}}, TypeError),
        ({"options": {"a": "b\0c"}}, ValueError),
    ],
)
def test_start_arguments_checked(logical, slot, kwargs, error):
    with pytest.raises(error):
        logical.cursor().start_replication(slot_name=slot, **kwargs)


def test_start_logical_needs_slot(logical):
    with pytest.raises(tessera2.ProgrammingError, match="slot name is required"):
        logical.cursor().start_replication()


# -- streaming ---------------------------------------------------------------------


@pytest.mark.parametrize("decode", [False, True])
def test_consume_stream(logical, plain, slot, decode):
    cur = logical.cursor()
    start(cur, slot, decode=decode, status_interval=1)
    insert(plain, "a", "é")

    got = []

    def consume(msg):
        got.append(msg)
        if text_of(msg) == "COMMIT" and len(got) > 3:
            raise StopStream

    with pytest.raises(StopStream):
        cur.consume_stream(consume)

    texts = [text_of(m) for m in got]
    assert "table public.repl_items: INSERT: id[integer]:1 v[text]:'a'" in texts
    assert "table public.repl_items: INSERT: id[integer]:2 v[text]:'é'" in texts
    for msg in got:
        assert isinstance(msg, ReplicationMessage)
        assert type(msg.payload) is (str if decode else bytes)
        assert msg.data_size == len(msg.payload.encode() if decode else msg.payload)
        assert msg.cursor is cur
        # Only a transaction's last message carries a position; the others carry 0.
        assert msg.data_start == msg.wal_end
        assert msg.data_start > 0 or text_of(msg) != "COMMIT"
        assert isinstance(msg.send_time, datetime.datetime)
        assert msg.send_time.tzinfo is None
        assert abs(msg.send_time - datetime.datetime.now()) < datetime.timedelta(hours=1)
        assert re.fullmatch(
            r"<ReplicationMessage object at 0x[0-9a-f]+; data_size: \d+; "
            r"data_start: [0-9a-f]+/[0-9a-f]+; wal_end: [0-9a-f]+/[0-9a-f]+; send_time: \d+>",
            repr(msg),
        )
    assert cur.wal_end >= got[-1].data_start

    # The loop gave the stream's result up: it cannot be entered again.
    with pytest.raises(tessera2.ProgrammingError, match="^consume_stream: not replicating"):
        cur.consume_stream(consume)


def test_read_message_event_loop_and_feedback(logical, plain, slot):
    cur = logical.cursor()
    start(cur, slot, status_interval=1)
    insert(plain, "x")
    seen = read_until(cur, lambda m: text_of(m) == "COMMIT")
    assert [text_of(m) for m in seen][-3:] == [
        "BEGIN",
        "table public.repl_items: INSERT: id[integer]:1 v[text]:'x'",
        "COMMIT",
    ]
    commit = seen[-1]
    before = slot_row(plain, slot)[2]
    assert lsn_int(before) < commit.data_start

    # Three distinct positions, so that each is seen to land in its own field.
    x = commit.data_start
    cur.send_feedback(write_lsn=x + 0x20, flush_lsn=x, apply_lsn=x - 0x10, reply=True)
    # Smaller positions later change nothing.
    cur.send_feedback(write_lsn=1, flush_lsn=1, apply_lsn=1, force=True)
    stats = plain.cursor()
    deadline = time.monotonic() + WAIT_LIMIT
    while True:
        stats.execute(
            "SELECT write_lsn::text, flush_lsn::text, replay_lsn::text"
            " FROM pg_stat_replication WHERE pid = %s",
            (logical.get_backend_pid(),),
        )
        write, flush, replay = (lsn_int(t) if t else 0 for t in stats.fetchone())
        confirmed = lsn_int(slot_row(plain, slot)[2])
        if write == x + 0x20 and confirmed >= x:
            break
        assert time.monotonic() < deadline, f"the server saw {write:x} {flush:x} {replay:x}"
        cur.read_message()
        select.select([cur], [], [], 0.1)
    # A keepalive may move the flush position on past x, never back.
    assert flush >= x and replay == x - 0x10


def test_second_init_of_a_live_cursor_changes_nothing(logical, plain, slot):
    cur = logical.cursor()
    start(cur, slot, decode=True)
    insert(plain, "x")
    read_until(cur, lambda m: text_of(m) == "COMMIT")
    wal_end = cur.wal_end
    assert wal_end > 0
    with pytest.raises(tessera2.InterfaceError, match="^the cursor is already initialised$"):
        cur.__init__(logical)
    # The position and the decoding of the stream are those from before.
    assert cur.wal_end == wal_end
    insert(plain, "y")
    seen = read_until(cur, lambda m: text_of(m) == "COMMIT")
    assert all(isinstance(m.payload, str) for m in seen)
    assert cur.wal_end >= wal_end


def test_decode_failure(dsn, plain, slot):
    conn = tessera2.connect(
        dsn, connection_factory=extras.LogicalReplicationConnection, client_encoding="SQL_ASCII"
    )
    try:
        cur = conn.cursor()
        start(cur, slot, decode=True)
        insert(plain, "é")
        with pytest.raises(UnicodeDecodeError):
            read_until(cur, lambda m: False)
    finally:
        conn.close()


def test_async_connection(dsn, plain, slot):
    conn = ReplicationConnection(dsn, True, replication_type=REPLICATION_LOGICAL)
    try:
        wait(conn)
        cur = conn.cursor()
        start(cur, slot, decode=True, status_interval=1)
        wait(conn)
        with pytest.raises(
            tessera2.ProgrammingError, match="^consume_stream cannot be used in asynchronous mode$"
        ):
            cur.consume_stream(lambda m: None)
        insert(plain, "async")
        seen = read_until(cur, lambda m: m.payload == "COMMIT")
        assert any("v[text]:'async'" in m.payload for m in seen)
    finally:
        conn.close()


def test_physical_stream(physical, plain):
    cur = physical.cursor()
    cur.execute("IDENTIFY_SYSTEM")
    xlogpos = cur.fetchone()[2]
    cur.start_replication(start_lsn=xlogpos, status_interval=1)
    insert(plain, "physical")
    plain.cursor().execute("SELECT pg_switch_wal()")
    msg = read_until(cur, lambda m: True)[0]
    assert type(msg.payload) is bytes and msg.data_size == len(msg.payload) > 0
    assert msg.data_start >= lsn_int(xlogpos)


def test_status_updates_while_idle(logical, slot):
    cur = logical.cursor()
    epoch = datetime.datetime.fromtimestamp(0)
    assert cur.io_timestamp == epoch
    assert cur.feedback_timestamp == epoch
    start(cur, slot, status_interval=1)
    assert cur.io_timestamp > epoch

    # Each periodic update moves feedback_timestamp; the server sends nothing meanwhile.
    stamps = set()
    deadline = time.monotonic() + WAIT_LIMIT
    while len(stamps) < 3:
        assert time.monotonic() < deadline, f"updates seen: {stamps}"
        assert cur.read_message() is None
        stamps.add(cur.feedback_timestamp)
        select.select([cur], [], [], 0.2)
    assert cur.io_timestamp >= max(stamps)


def test_keepalive_reply(dsn, slot):
    """The server asks for a reply halfway to its timeout; the answer keeps the stream
    alive although the periodic updates are far apart."""
    conn = tessera2.connect(
        dsn,
        connection_factory=extras.LogicalReplicationConnection,
        options="-c wal_sender_timeout=2000",
    )
    try:
        cur = conn.cursor()
        start(cur, slot, status_interval=3600)
        cur.read_message()
        first = cur.feedback_timestamp
        deadline = time.monotonic() + WAIT_LIMIT
        while cur.feedback_timestamp == first:
            assert time.monotonic() < deadline, "no keepalive was answered"
            assert cur.read_message() is None
            select.select([cur], [], [], 0.2)
        assert cur.wal_end > 0
    finally:
        conn.close()


def test_consume_keepalive_interval(logical, slot):
    cur = logical.cursor()
    start(cur, slot, status_interval=3600)
    stamps = []

    def stop(*args):
        stamps.append(cur.feedback_timestamp)
        if len(set(stamps)) >= 2:
            raise StopStream
        if len(stamps) > WAIT_LIMIT / 0.3:
            raise AssertionError(f"updates seen: {set(stamps)}")

    old = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.3, 0.3)
    try:
        # The loop's own wait is interrupted by the signal; its handler's exception
        # ends the loop, and keepalive_interval=1 replaced the hour-long interval.
        with pytest.raises(StopStream):
            cur.consume_stream(lambda m: None, keepalive_interval=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_ctrl_c_ends_consume_stream(logical, slot):
    cur = logical.cursor()
    start(cur, slot, status_interval=3600)
    # Sent to this thread from another one, so it may arrive while the loop is not
    # waiting; the loop still sees it by the next status update.
    timer = threading.Timer(
        0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)
    )
    assert threading.current_thread() is threading.main_thread()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            cur.consume_stream(lambda m: None, keepalive_interval=1)
    finally:
        timer.cancel()
    # The stream is still there for the caller's own loop.
    assert cur.read_message() is None


# -- misuse and failures ---------------------------------------------------------


def test_start_errors(logical, slot):
    cur = logical.cursor()
    with pytest.raises(
        tessera2.ProgrammingError, match=r"^status_interval must be >= 1 \(sec\)$"
    ) as e:
        cur.start_replication_expert("IDENTIFY_SYSTEM", status_interval=0.5)
    assert e.value.cursor is cur
    for bad in (float("nan"), -1.0):
        with pytest.raises(tessera2.ProgrammingError, match="status_interval must be >= 1"):
            cur.start_replication_expert("IDENTIFY_SYSTEM", status_interval=bad)
    with pytest.raises(OverflowError):
        cur.start_replication_expert("IDENTIFY_SYSTEM", status_interval=1e300)
    with pytest.raises(tessera2.ProgrammingError, match="empty"):
        cur.start_replication_expert("")
    # Nothing was sent: the connection still runs commands.
    cur.execute("IDENTIFY_SYSTEM")
    assert cur.fetchone()

    start(cur, slot)
    with pytest.raises(tessera2.OperationalError):
        start(cur, slot)
    # The refused second start left the stream as it was.
    assert cur.read_message() is None


def test_consume_errors(logical, plain, slot):
    cur = logical.cursor()
    with pytest.raises(
        tessera2.ProgrammingError,
        match="^consume_stream: not replicating, call start_replication first$",
    ):
        cur.consume_stream(lambda m: None)
    for value, message in [
        ("1", r"^keepalive_interval must be int or float$"),
        (0.5, r"^keepalive_interval must be >= 1 \(sec\)$"),
        (0, r"^keepalive_interval must be >= 1 \(sec\)$"),
    ]:
        with pytest.raises(tessera2.ProgrammingError, match=message) as e:
            cur.consume_stream(lambda m: None, keepalive_interval=value)
        assert e.value.cursor is cur
    with pytest.raises(OverflowError):
        cur.consume_stream(lambda m: None, keepalive_interval=10**400)

    start(cur, slot)
    with pytest.raises(TypeError):
        cur.consume_stream(42)

    # Still streaming after the refusal; a consumer re-entering the loop is refused.
    def reenter(msg):
        cur.consume_stream(reenter)

    insert(plain, "again")
    with pytest.raises(
        tessera2.ProgrammingError,
        match="^consume_stream cannot be used when already in the consume loop$",
    ):
        cur.consume_stream(reenter)


@pytest.mark.parametrize(
    ("method", "args"),
    [
        ("start_replication_expert", ("START_REPLICATION SLOT x LOGICAL 0/0",)),
        ("consume_stream", (print,)),
        ("read_message", ()),
    ],
)
def test_refused_under_wait_callback(logical, method, args):
    cur = logical.cursor()
    extensions.set_wait_callback(extras.wait_select)
    try:
        with pytest.raises(
            tessera2.ProgrammingError,
            match=f"^{method} cannot be used with an asynchronous callback.$",
        ):
            getattr(cur, method)(*args)
    finally:
        extensions.set_wait_callback(None)


def test_closed_cursor(logical):
    cur = logical.cursor()
    cur.close()
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        cur.send_feedback(flush_lsn="not a number")
    for name in ("io_timestamp", "feedback_timestamp"):
        with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
            getattr(cur, name)
    with pytest.raises(tessera2.InterfaceError):
        cur.read_message()


@pytest.mark.parametrize("reader", ["consume_stream", "read_message"])
def test_walsender_killed(logical, plain, slot, reader):
    cur = logical.cursor()
    start(cur, slot, status_interval=1)
    plain.cursor().execute("SELECT pg_terminate_backend(%s)", (logical.get_backend_pid(),))
    with pytest.raises(tessera2.OperationalError) as excinfo:
        if reader == "consume_stream":
            cur.consume_stream(lambda m: None)
        else:
            read_until(cur, lambda m: False)
    # The server's own reason, and the session is known to be gone.
    assert excinfo.value.pgcode == "57P01"
    assert logical.closed == 2
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        cur.read_message()


def test_consumer_closes_connection(logical, plain, slot):
    cur = logical.cursor()
    start(cur, slot, status_interval=1)
    insert(plain, "bye")
    with pytest.raises(tessera2.InterfaceError, match="already closed"):
        cur.consume_stream(lambda m: logical.close())


def test_message_object(logical):
    cur = logical.cursor()
    msg = ReplicationMessage(cur, b"data")
    assert (msg.cursor, msg.payload, msg.data_size, msg.data_start, msg.wal_end) == (
        cur,
        b"data",
        0,
        0,
        0,
    )
    # Sent at 2000-01-01 00:00:00 UTC, shown in local time.
    assert msg.send_time == datetime.datetime.fromtimestamp(946684800)
    with pytest.raises(TypeError):
        ReplicationMessage(logical, b"")
    with pytest.raises(AttributeError):
        msg.data_size = 1


def test_close_from_another_thread_while_streaming(logical, slot):
    """Another thread may close the connection while the stream waits: the stream then
    fails cleanly (no freed handle is used)."""
    import threading

    cur = logical.cursor()
    start(cur, slot, status_interval=1)
    closer = threading.Timer(0.3, logical.close)
    closer.start()
    try:
        with pytest.raises((tessera2.InterfaceError, tessera2.OperationalError)):
            cur.consume_stream(lambda msg: None)
    finally:
        closer.join()
    assert logical.closed
