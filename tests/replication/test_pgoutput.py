"""Change data capture: pgoutput streams decoded into typed messages against the server."""

from __future__ import annotations

import datetime
import decimal
import itertools
import sys
import time
import uuid

import pytest

import tessera2
from tessera2 import pgoutput
from tessera2.pgoutput import UNCHANGED

# Limit of the loops that wait for the server; reaching it fails the test.
WAIT_LIMIT = 30.0

_numbers = itertools.count()


@pytest.fixture
def sql(dsn, needs_logical_decoding):
    """An autocommit connection for the statements whose changes are streamed."""
    c = tessera2.connect(dsn)
    c.autocommit = True
    # Commits flushed at once: the server decodes only what is flushed, and the
    # throwaway cluster otherwise leaves that to its WAL writer.
    c.cursor().execute("SET synchronous_commit = on")
    yield c
    c.close()


def run(sql, *statements):
    cur = sql.cursor()
    for s in statements:
        cur.execute(s)


class Setup:
    """Tables, a publication of them and a pgoutput slot, all dropped after the test."""

    def __init__(self, sql, dsn):
        self.sql = sql
        self.dsn = dsn
        n = next(_numbers)
        self.pub = f"tess_pub_{n}"
        self.slot = f"tess_slot_{n}"
        self.tables: list[str] = []
        self.consumers: list[pgoutput.Consumer] = []

    def table(self, name, columns, *extra):
        run(self.sql, f"DROP TABLE IF EXISTS {name} CASCADE", f"CREATE TABLE {name} ({columns})")
        run(self.sql, *extra)
        self.tables.append(name)
        return name

    def publish(self, *, two_phase=False, all_tables=False, publish=None):
        pgoutput.create_publication(
            self.sql, self.pub, None if all_tables else self.tables, publish=publish
        )
        return pgoutput.create_slot(self.sql, self.slot, two_phase=two_phase)

    def consumer(self, dsn=None, **kwargs):
        c = pgoutput.Consumer(dsn or self.dsn, self.slot, [self.pub], **kwargs)
        self.consumers.append(c)
        return c

    def close(self):
        for c in self.consumers:
            c.close()
        deadline = time.monotonic() + WAIT_LIMIT
        cur = self.sql.cursor()
        while time.monotonic() < deadline:
            cur.execute(
                "SELECT active_pid FROM pg_replication_slots WHERE slot_name = %s", (self.slot,)
            )
            row = cur.fetchone()
            if row is None or row[0] is None:
                break
            cur.execute("SELECT pg_terminate_backend(%s)", (row[0],))
            time.sleep(0.05)
        pgoutput.drop_slot(self.sql, self.slot)
        pgoutput.drop_publication(self.sql, self.pub)
        for t in self.tables:
            run(self.sql, f"DROP TABLE IF EXISTS {t} CASCADE")


@pytest.fixture
def setup(sql, dsn):
    s = Setup(sql, dsn)
    yield s
    s.close()


def collect(consumer, until, limit=WAIT_LIMIT):
    """Decoded messages until ``until(message)`` holds for one; all of them."""
    seen = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        msg = consumer.read(timeout=0.5)
        if msg is None:
            continue
        seen.append(msg)
        if until(msg):
            return seen
    raise AssertionError(f"the awaited message did not come; got {seen!r}"[:2000])


def kinds(messages):
    return [type(m).__name__ for m in messages]


def needs_server(sql, version, what):
    """Skips the test on a server older than ``version`` (140000 for 14)."""
    if sql.server_version < version:
        pytest.skip(f"{what} needs a server of version {version // 10000}")


def is_commit(m):
    return isinstance(m, pgoutput.Commit)


# -- message kinds -------------------------------------------------------------


def test_transaction_of_every_change_kind(setup, sql):
    setup.table("po_items", "id int PRIMARY KEY, v text")
    start = setup.publish()
    # Logical decoding messages are sent from 14 on; before, the stream leaves them out.
    with_messages = sql.server_version >= 140000
    consumer = setup.consumer(messages=with_messages)
    cur = sql.cursor()
    cur.execute("BEGIN")
    cur.execute("INSERT INTO po_items VALUES (1, 'one'), (2, 'two')")
    cur.execute("UPDATE po_items SET v = 'uno' WHERE id = 1")
    cur.execute("DELETE FROM po_items WHERE id = 2")
    cur.execute("SELECT pg_logical_emit_message(true, 'audit', '\\x00ff'::bytea)")
    cur.execute("TRUNCATE po_items")
    cur.execute("SELECT txid_current()")
    xid = cur.fetchone()[0]
    cur.execute("COMMIT")
    msgs = collect(consumer, is_commit)
    message_kind = ["Message"] if with_messages else []
    assert kinds(msgs) == [
        "Begin", "Relation", "Insert", "Insert", "Update", "Delete", *message_kind,
        "Relation", "Truncate", "Commit",
    ]  # fmt: skip
    if with_messages:
        message = msgs.pop(6)
        assert message == pgoutput.Message(True, message.lsn, "audit", b"\x00\xff", None)
    # TRUNCATE gives the table a new file: the server describes it again.
    begin, rel, ins1, ins2, upd, dele, rel_again, trunc, commit = msgs
    assert rel_again == rel
    assert begin.xid == xid and begin.final_lsn == commit.commit_lsn > start
    assert commit.end_lsn > commit.commit_lsn
    assert begin.commit_time == commit.commit_time
    assert commit.commit_time.tzinfo is datetime.timezone.utc
    assert (
        abs(commit.commit_time - datetime.datetime.now(datetime.timezone.utc)).total_seconds() < 60
    )
    assert rel.schema == "public" and rel.name == "po_items" and rel.replica_identity == "d"
    assert rel.columns == (
        pgoutput.Column("id", 23, -1, True),
        pgoutput.Column("v", 25, -1, False),
    )
    assert rel.xid is None
    assert (ins1.relation, ins1.new, ins1.old) == (rel, {"id": 1, "v": "one"}, None)
    assert ins2.new == {"id": 2, "v": "two"}
    # The key did not change: no old values.
    assert (upd.new, upd.old) == ({"id": 1, "v": "uno"}, None)
    assert (dele.new, dele.old) == (None, {"id": 2})
    assert trunc.relations == (rel,) and not trunc.cascade and not trunc.restart_identity
    assert setup.consumers[0].decoder.relations == {rel.relation_id: rel}


def test_origin_and_custom_type(setup, sql):
    # 13's pgoutput sends only Begin and Commit of a transaction an origin replayed.
    needs_server(sql, 140000, "changes replayed under a replication origin")
    run(sql, "DROP TYPE IF EXISTS po_mood CASCADE", "CREATE TYPE po_mood AS ENUM ('sad', 'ok')")
    setup.table("po_moods", "id int PRIMARY KEY, m po_mood")
    setup.publish()
    consumer = setup.consumer()
    origin = f"po_origin_{next(_numbers)}"
    cur = sql.cursor()
    cur.execute("SELECT pg_replication_origin_create(%s)", (origin,))
    try:
        cur.execute("SELECT pg_replication_origin_session_setup(%s)", (origin,))
        cur.execute("BEGIN")
        cur.execute("SELECT pg_replication_origin_xact_setup('0/ABCDEF', now())")
        cur.execute("INSERT INTO po_moods VALUES (1, 'ok')")
        cur.execute("COMMIT")
        cur.execute("SELECT pg_replication_origin_session_reset()")
    finally:
        cur.execute("SELECT pg_replication_origin_drop(%s)", (origin,))
    msgs = collect(consumer, is_commit)
    assert kinds(msgs) == ["Begin", "Origin", "Type", "Relation", "Insert", "Commit"]
    assert msgs[1] == pgoutput.Origin(0xABCDEF, origin)
    type_msg = msgs[2]
    assert (type_msg.schema, type_msg.name) == ("public", "po_mood")
    assert msgs[3].columns[1].type_oid == type_msg.type_id
    # No typecaster for the enum: its text, as a query would give it.
    assert msgs[4].new == {"id": 1, "m": "ok"}
    run(sql, "DROP TABLE po_moods", "DROP TYPE po_mood")
    setup.tables.clear()


@pytest.mark.parametrize(
    ("identity", "update_key", "update_other", "delete"),
    [
        # The key changed: its old value; only a column changed: nothing old.
        ("DEFAULT", ("K", {"id": 1}), None, ("K", {"id": 2})),
        ("USING INDEX po_ident_code", ("K", {"code": "a"}), None, ("K", {"code": "b"})),
        (
            "FULL",
            ("O", {"id": 1, "code": "a", "v": "x"}),
            ("O", {"id": 11, "code": "a2", "v": "x"}),
            ("O", {"id": 2, "code": "b", "v": "y"}),
        ),
    ],
)
def test_replica_identity(setup, sql, identity, update_key, update_other, delete):
    setup.table(
        "po_ident",
        "id int PRIMARY KEY, code text NOT NULL, v text",
        "CREATE UNIQUE INDEX po_ident_code ON po_ident (code)",
        f"ALTER TABLE po_ident REPLICA IDENTITY {identity}",
        "INSERT INTO po_ident VALUES (1, 'a', 'x'), (2, 'b', 'y')",
    )
    setup.publish()
    consumer = setup.consumer()
    key = "code" if "INDEX" in identity else "id"
    if key == "id":
        run(sql, "UPDATE po_ident SET id = 11, code = 'a2' WHERE id = 1")
    else:
        run(sql, "UPDATE po_ident SET code = 'a2', id = 11 WHERE code = 'a'")
    run(sql, "UPDATE po_ident SET v = 'z' WHERE id = 11")
    run(sql, "DELETE FROM po_ident WHERE id = 2")
    msgs = [m for m in collect(consumer, lambda m: isinstance(m, pgoutput.Delete)) if
            isinstance(m, (pgoutput.Relation, pgoutput.Update, pgoutput.Delete))]  # fmt: skip
    rel, upd_key, upd_other, dele = msgs
    assert rel.replica_identity == {"DEFAULT": "d", "FULL": "f"}.get(identity, "i")
    assert [c.name for c in rel.columns if c.key] == (
        ["id", "code", "v"] if identity == "FULL" else [key]
    )
    assert upd_key.new == {"id": 11, "code": "a2", "v": "x"}
    # A key tuple names the key columns only: the other columns are not NULL.
    assert upd_key.old == update_key[1]
    assert upd_other.new == {"id": 11, "code": "a2", "v": "z"}
    assert upd_other.old == (update_other[1] if update_other else None)
    assert (dele.new, dele.old) == (None, delete[1])


def test_replica_identity_nothing(setup, sql):
    setup.table("po_nothing", "id int, v text", "ALTER TABLE po_nothing REPLICA IDENTITY NOTHING")
    setup.publish(publish="insert")
    consumer = setup.consumer()
    run(sql, "INSERT INTO po_nothing VALUES (1, 'a')", "UPDATE po_nothing SET v = 'b'")
    msgs = collect(consumer, lambda m: isinstance(m, pgoutput.Insert))
    assert msgs[1].replica_identity == "n"
    assert not any(c.key for c in msgs[1].columns)
    assert msgs[2].new == {"id": 1, "v": "a"}


# -- values --------------------------------------------------------------------

# One column per type of the built-in table, with a value worth converting.
TYPED_COLUMNS = [
    ("b", "boolean", "true"),
    ("i2", "int2", "-32768"),
    ("i4", "int4", "2147483647"),
    ("i8", "int8", "-9223372036854775808"),
    ("f4", "float4", "1.5"),
    ("f8", "float8", "'-Infinity'"),
    ("n", "numeric", "'12345678901234567890.000000001'"),
    ("nnan", "numeric", "'NaN'"),
    ("t", "text", "'tab\tquote''é'"),
    ("vc", "varchar(5)", "'abc'"),
    ("c", "char(3)", "'ab'"),
    ("by", "bytea", "'\\x00ff10'"),
    ("d", "date", "'2024-02-29'"),
    ("ti", "time", "'23:59:59.999999'"),
    ("tz", "timetz", "'12:00+05:30'"),
    ("ts", "timestamp", "'1999-12-31 23:59:59.5'"),
    ("tstz", "timestamptz", "'2024-06-01 12:00:00+02'"),
    ("iv", "interval", "'1 year 2 days 03:04:05.6'"),
    ("j", "json", "'{\"a\": [1, null]}'"),
    ("jb", "jsonb", '\'{"b": {"c": 2}}\''),
    ("u", "uuid", "'12345678-1234-5678-1234-567812345678'"),
    ("ia", "int4[]", "'{1,NULL,3}'"),
    ("ta", "text[]", '\'{"a,b","",NULL}\''),
    ("tsa", "timestamptz[]", "ARRAY['2020-01-01 00:00+00'::timestamptz]"),
    ("na", "numeric[][]", "'{{1.5,2},{3,4}}'"),
    ("o", "oid", "4294967295"),
    ("nul", "text", "NULL"),
]


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_values_typed_as_query_results(setup, sql, binary):
    if binary:
        needs_server(sql, 140000, "values in the binary format")
    setup.table(
        "po_types", "id int PRIMARY KEY, " + ", ".join(f"{c} {t}" for c, t, _ in TYPED_COLUMNS)
    )
    setup.publish()
    consumer = setup.consumer(binary=binary)
    run(
        sql,
        f"INSERT INTO po_types VALUES (1, {', '.join(v for _, _, v in TYPED_COLUMNS)})",
    )
    insert = collect(consumer, lambda m: isinstance(m, pgoutput.Insert))[-1]
    # The same row from a query, in the same format.
    cur = sql.cursor()
    cur.binary = binary
    cur.execute("SELECT * FROM po_types")
    expected = dict(zip([d.name for d in cur.description], cur.fetchone(), strict=True))
    new = dict(insert.new)
    assert new.pop("nnan").is_nan() and expected.pop("nnan").is_nan()
    assert new == expected
    # Spot checks that the comparison is not between two equally wrong conversions.
    assert new["n"] == decimal.Decimal("12345678901234567890.000000001")
    assert new["j"] == {"a": [1, None]} and new["jb"] == {"b": {"c": 2}}
    u = uuid.UUID("12345678-1234-5678-1234-567812345678")
    assert new["u"] == (u.bytes if binary else str(u))
    assert bytes(new["by"]) == b"\x00\xff\x10"
    assert new["ia"] == [1, None, 3] and new["ta"] == ["a,b", "", None]
    assert new["iv"] == datetime.timedelta(days=367, seconds=11045, microseconds=600000)
    assert new["tstz"] == datetime.datetime(2024, 6, 1, 10, tzinfo=datetime.timezone.utc)
    assert new["nul"] is None and new["c"] == "ab "


def test_typecasters_of_the_cursor_apply(setup, sql, dsn):
    setup.table("po_cast", "id int PRIMARY KEY, n numeric")
    setup.publish()
    consumer = setup.consumer()
    as_float = tessera2.extensions.new_type(
        (1700,), "NUMFLOAT", lambda v, cur: None if v is None else float(v)
    )
    # Registered on the stream's cursor before the Relation arrives.
    tessera2.extensions.register_type(as_float, consumer.cursor)
    run(sql, "INSERT INTO po_cast VALUES (1, 2.5)")
    insert = collect(consumer, lambda m: isinstance(m, pgoutput.Insert))[-1]
    assert insert.new == {"id": 1, "n": 2.5} and type(insert.new["n"]) is float


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_unchanged_toast_is_neither_null_nor_a_value(setup, sql, binary):
    if binary:
        needs_server(sql, 140000, "values in the binary format")
    setup.table("po_toast", "id int PRIMARY KEY, big text, small text, gone text")
    setup.publish()
    consumer = setup.consumer(binary=binary)
    # Random text does not compress: stored out of line.
    run(
        sql,
        "INSERT INTO po_toast SELECT 1, string_agg(md5(i::text), '') , 's', 'g'"
        " FROM generate_series(1, 4000) i",
        "UPDATE po_toast SET small = 't', gone = NULL",
    )
    update = collect(consumer, lambda m: isinstance(m, pgoutput.Update))[-1]
    assert update.new["big"] is UNCHANGED
    assert update.new == {"id": 1, "big": UNCHANGED, "small": "t", "gone": None}
    assert repr(UNCHANGED) == "UNCHANGED"
    with pytest.raises(TypeError):
        bool(UNCHANGED)


def test_add_column_mid_stream(setup, sql):
    setup.table("po_alter", "id int PRIMARY KEY, a text")
    setup.publish()
    consumer = setup.consumer()
    run(
        sql,
        "INSERT INTO po_alter VALUES (1, 'x')",
        "ALTER TABLE po_alter ADD COLUMN b int DEFAULT 7",
        "INSERT INTO po_alter VALUES (2, 'y', 8)",
        "UPDATE po_alter SET a = 'z' WHERE id = 1",
        "ALTER TABLE po_alter DROP COLUMN a",
        "INSERT INTO po_alter VALUES (3, 9)",
    )
    msgs = collect(consumer, lambda m: isinstance(m, pgoutput.Insert) and m.new["id"] == 3)
    changes = [m for m in msgs if isinstance(m, (pgoutput.Insert, pgoutput.Update))]
    assert [c.new for c in changes] == [
        {"id": 1, "a": "x"},
        {"id": 2, "a": "y", "b": 8},
        {"id": 1, "a": "z", "b": 7},
        {"id": 3, "b": 9},
    ]
    assert [len(c.relation.columns) for c in changes] == [2, 3, 3, 2]
    assert consumer.decoder.relations[changes[0].relation.relation_id] == changes[-1].relation


def test_truncate_of_several_tables_with_cascade(setup, sql):
    setup.table("po_parent", "id serial PRIMARY KEY")
    setup.table("po_child", "id int PRIMARY KEY, parent int REFERENCES po_parent")
    setup.table("po_other", "id int")
    setup.publish()
    consumer = setup.consumer()
    run(
        sql,
        "INSERT INTO po_parent VALUES (DEFAULT)",
        "INSERT INTO po_child VALUES (1, 1)",
        "TRUNCATE po_parent, po_other RESTART IDENTITY CASCADE",
        "TRUNCATE po_other",
    )
    truncates = [
        m
        for m in collect(consumer, lambda m: isinstance(m, pgoutput.Truncate) and not m.cascade)
        if isinstance(m, pgoutput.Truncate)
    ]
    first, second = truncates
    assert sorted(r.name for r in first.relations) == ["po_child", "po_other", "po_parent"]
    assert first.cascade and first.restart_identity
    assert [r.name for r in second.relations] == ["po_other"]
    assert not second.cascade and not second.restart_identity


def test_non_transactional_message(setup, sql):
    needs_server(sql, 140000, "logical decoding messages in the stream")
    setup.table("po_msg", "id int")
    setup.publish()
    consumer = setup.consumer(messages=True)
    cur = sql.cursor()
    cur.execute("BEGIN")
    cur.execute("SELECT pg_logical_emit_message(false, 'ping', 'now')")
    cur.execute("INSERT INTO po_msg VALUES (1)")
    cur.execute("ROLLBACK")
    run(sql, "INSERT INTO po_msg VALUES (2)")
    msgs = collect(consumer, is_commit)
    # Delivered at once, outside any transaction, though its own one rolled back.
    assert kinds(msgs) == ["Message", "Begin", "Relation", "Insert", "Commit"]
    assert msgs[0] == pgoutput.Message(False, msgs[0].lsn, "ping", b"now", None)
    assert msgs[3].new == {"id": 2}


# -- streamed and prepared transactions ------------------------------------------


def streaming_dsn(dsn):
    return tessera2.extensions.make_dsn(dsn, options="-c logical_decoding_work_mem=64kB")


def test_large_transaction_streamed_in_progress(setup, sql, dsn):
    needs_server(sql, 140000, "streaming transactions in progress")
    setup.table("po_big", "id int PRIMARY KEY, pad text")
    setup.publish()
    consumer = setup.consumer(dsn=streaming_dsn(dsn), streaming=True)
    rows = 10_000
    cur = sql.cursor()
    cur.execute("BEGIN")
    # About 10 MB of changes, far beyond the 64 kB decoding memory.
    cur.execute(
        "INSERT INTO po_big SELECT i, repeat(md5(i::text), 31) FROM generate_series(1, %s) i",
        (rows,),
    )
    cur.execute("SELECT txid_current()")
    xid = cur.fetchone()[0]
    cur.execute("COMMIT")
    cur.execute("BEGIN")
    cur.execute("INSERT INTO po_big SELECT -i, repeat('x', 1000) FROM generate_series(1, 1000) i")
    cur.execute("ROLLBACK")
    run(sql, "INSERT INTO po_big VALUES (0, 'after')")
    msgs = collect(consumer, is_commit, limit=60)

    streamed = [m for m in msgs if isinstance(m, pgoutput.Insert) and m.xid == xid]
    assert sorted(m.new["id"] for m in streamed) == list(range(1, rows + 1))
    assert all(len(m.new["pad"]) == 32 * 31 for m in streamed)
    starts = [m for m in msgs if isinstance(m, pgoutput.StreamStart) and m.xid == xid]
    assert (
        len(starts) > 1 and starts[0].first_segment and not any(s.first_segment for s in starts[1:])
    )
    # Every change of the stream sits between a StreamStart and its StreamStop.
    depth = 0
    for m in msgs:
        if isinstance(m, pgoutput.StreamStart):
            depth += 1
        elif isinstance(m, pgoutput.StreamStop):
            depth -= 1
        elif isinstance(m, (pgoutput.Insert, pgoutput.Relation)) and m.xid is not None:
            assert depth == 1
        assert depth in (0, 1)
    commits = [m for m in msgs if isinstance(m, pgoutput.StreamCommit)]
    assert [c.xid for c in commits] == [xid]
    aborts = [m for m in msgs if isinstance(m, pgoutput.StreamAbort)]
    if sql.server_version >= 180000 and not aborts:
        # From 18 the server drops a transaction it already knows aborted instead of
        # streaming it; whether it knew depends on how far decoding had got.
        assert not any(isinstance(m, pgoutput.Insert) and m.new["id"] < 0 for m in msgs)
    else:
        assert len(aborts) == 1 and aborts[0].xid == aborts[0].subxid != xid
    assert kinds(msgs[-4:]) == ["Begin", "Relation", "Insert", "Commit"] or kinds(msgs[-3:]) == [
        "Begin", "Insert", "Commit",
    ]  # fmt: skip
    assert msgs[-2].new == {"id": 0, "pad": "after"} and msgs[-2].xid is None
    consumer.ack(commits[0])
    consumer.ack(msgs[-1])


def test_prepared_transactions(setup, sql, dsn, needs_prepared_transactions):
    needs_server(sql, 150000, "two-phase decoding")
    setup.table("po_2pc", "id int PRIMARY KEY")
    setup.publish(two_phase=True)
    consumer = setup.consumer(two_phase=True)
    cur = sql.cursor()
    for gid, value, end in [("po_g1", 1, "COMMIT PREPARED"), ("po_g2", 2, "ROLLBACK PREPARED")]:
        cur.execute("BEGIN")
        cur.execute("INSERT INTO po_2pc VALUES (%s)", (value,))
        cur.execute(f"PREPARE TRANSACTION '{gid}'")
        cur.execute(f"{end} '{gid}'")
    msgs = collect(consumer, lambda m: isinstance(m, pgoutput.RollbackPrepared))
    assert kinds(msgs) == [
        "BeginPrepare", "Relation", "Insert", "Prepare", "CommitPrepared",
        "BeginPrepare", "Insert", "Prepare", "RollbackPrepared",
    ]  # fmt: skip
    bp1, _, ins1, p1, cp, bp2, ins2, p2, rp = msgs
    assert bp1.gid == p1.gid == cp.gid == "po_g1" and bp2.gid == p2.gid == rp.gid == "po_g2"
    assert bp1.xid == p1.xid == cp.xid and bp2.xid == rp.xid != bp1.xid
    assert (ins1.new, ins2.new) == ({"id": 1}, {"id": 2})
    assert bp1.prepare_lsn == p1.prepare_lsn and p1.end_lsn == bp1.end_lsn
    assert cp.end_lsn > cp.commit_lsn >= p1.end_lsn
    assert rp.prepare_end_lsn == p2.end_lsn and rp.rollback_end_lsn > rp.prepare_end_lsn
    assert rp.rollback_time >= rp.prepare_time
    consumer.ack(rp)
    assert consumer.acknowledged == rp.rollback_end_lsn


def test_streamed_prepared_transaction(setup, sql, dsn, needs_prepared_transactions):
    needs_server(sql, 150000, "two-phase decoding")
    setup.table("po_2pc_big", "id int PRIMARY KEY, pad text")
    setup.publish(two_phase=True)
    consumer = setup.consumer(dsn=streaming_dsn(dsn), streaming=True, two_phase=True)
    cur = sql.cursor()
    cur.execute("BEGIN")
    cur.execute("INSERT INTO po_2pc_big SELECT i, repeat('p', 500) FROM generate_series(1, 1000) i")
    cur.execute("PREPARE TRANSACTION 'po_big_g'")
    cur.execute("COMMIT PREPARED 'po_big_g'")
    msgs = collect(consumer, lambda m: isinstance(m, pgoutput.CommitPrepared))
    assert kinds(msgs)[0] == "StreamStart"
    prepare = [m for m in msgs if isinstance(m, pgoutput.StreamPrepare)]
    assert len(prepare) == 1 and prepare[0].gid == "po_big_g"
    assert sum(isinstance(m, pgoutput.Insert) for m in msgs) == 1000
    assert msgs[-1].gid == "po_big_g" and msgs[-1].xid == prepare[0].xid


# -- the decoder on its own ------------------------------------------------------


def test_decoder_of_the_sql_interface(setup, sql):
    setup.table("po_sqlif", "id int PRIMARY KEY, v text")
    setup.publish()
    run(sql, "INSERT INTO po_sqlif VALUES (1, 'a')")
    cur = sql.cursor()
    cur.execute(
        "SELECT data FROM pg_logical_slot_peek_binary_changes(%s, NULL, NULL,"
        " 'proto_version', '1', 'publication_names', %s)",
        (setup.slot, setup.pub),
    )
    decoder = pgoutput.Decoder(sql)
    msgs = [decoder.decode(row[0]) for row in cur.fetchall()]
    assert kinds(msgs) == ["Begin", "Relation", "Insert", "Commit"]
    assert msgs[2].new == {"id": 1, "v": "a"}


def lsn_of(msg):
    return pgoutput.format_lsn(msg.data_start)


def test_errors_name_the_lsn(setup, sql):
    setup.table("po_err", "id int PRIMARY KEY, v text")
    setup.publish()
    consumer = setup.consumer()
    run(sql, "INSERT INTO po_err VALUES (1, 'a')", "INSERT INTO po_err VALUES (2, 'b')")
    raw = []
    deadline = time.monotonic() + WAIT_LIMIT
    while len(raw) < 7 and time.monotonic() < deadline:
        m = consumer.cursor.read_message()
        if m is not None:
            raw.append(m)
        else:
            time.sleep(0.05)
    begin, rel, ins, commit, begin2, ins2, *_ = raw
    # A fresh decoder has not seen the Relation: the Insert cannot be typed.
    fresh = pgoutput.Decoder(consumer.connection)
    with pytest.raises(tessera2.OperationalError) as e:
        fresh.decode(ins)
    assert str(e.value) == (
        f"pgoutput message at {lsn_of(ins)}: Insert of relation"
        f" {consumer.decoder.decode(rel).relation_id}, which no Relation message described"
    )
    assert consumer.decoder.decode(ins).new == {"id": 1, "v": "a"}
    assert consumer.decoder.decode(ins2).new == {"id": 2, "v": "b"}


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        (b"", "empty payload (at byte 0 of 0, kind None)"),
        (b"Z\x00", "unknown message kind 'Z'"),
        (b"B\x00\x00", "payload ends inside a field (at byte 1 of 3, kind 'B')"),
        (b"E\x00", "bytes after the last field (at byte 1 of 2, kind 'E')"),
        (b"O" + bytes(8) + b"name", "string without its terminator (at byte 9 of 13, kind 'O')"),
        (b"I\x00\x00\x00\x07X", "unknown tuple or value marker (at byte 6 of 6, kind 'I')"),
        (
            b"I\x00\x00\x00\x07N\x00\x01n",
            "Insert of relation 7, which no Relation message described",
        ),
    ],
)
def test_malformed_payloads(sql, payload, message):
    decoder = pgoutput.Decoder(sql)
    with pytest.raises(tessera2.OperationalError) as e:
        decoder.decode(payload)
    assert str(e.value) == f"pgoutput message at 0/0: {message}"


def relation_payload(columns):
    out = b"R" + (16384).to_bytes(4, "big") + b"public\x00t\x00d" + len(columns).to_bytes(2, "big")
    for name, oid in columns:
        out += b"\x00" + name.encode() + b"\x00" + oid.to_bytes(4, "big") + b"\xff\xff\xff\xff"
    return out


def test_row_width_must_match_its_relation(sql):
    decoder = pgoutput.Decoder(sql)
    rel = decoder.decode(relation_payload([("a", 23), ("b", 25)]))
    assert [c.name for c in rel.columns] == ["a", "b"]
    one = b"I" + (16384).to_bytes(4, "big") + b"N\x00\x01t\x00\x00\x00\x0242"
    with pytest.raises(tessera2.OperationalError) as e:
        decoder.decode(one)
    assert str(e.value) == "pgoutput message at 0/0: a row of 1 columns for relation 't' of 2"
    # A malformed integer text is the typecaster's error, as in a query result.
    bad = b"I" + (16384).to_bytes(4, "big") + b"N\x00\x02t\x00\x00\x00\x02x1n"
    with pytest.raises((tessera2.DataError, ValueError)):
        decoder.decode(bad)
    good = b"I" + (16384).to_bytes(4, "big") + b"N\x00\x02t\x00\x00\x00\x0242u"
    assert decoder.decode(good).new == {"a": 42, "b": UNCHANGED}
    with pytest.raises(TypeError, match="decode=False"):
        decoder.decode(extras_message_with_text(sql))


def extras_message_with_text(sql):
    return tessera2.extensions.ReplicationMessage(sql.cursor(), "I")


def test_helpers_and_positions(setup, sql, dsn):
    setup.table("po_pos", "id int")
    start = setup.publish()
    cur = sql.cursor()
    cur.execute(
        "SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = %s",
        (setup.slot,),
    )
    assert pgoutput.parse_lsn(cur.fetchone()[0]) == start
    assert pgoutput.parse_lsn(pgoutput.format_lsn(0x16B374D848)) == 0x16B374D848
    assert pgoutput.format_lsn(0x16B374D848) == "16/B374D848"
    run(sql, "INSERT INTO po_pos VALUES (1)", "INSERT INTO po_pos VALUES (2)")
    with setup.consumer() as consumer:
        first = collect(consumer, is_commit)
        consumer.ack(first[-1])
        second = collect(consumer, is_commit)
    assert consumer.closed
    # A given position later than the slot's: the first transaction is skipped.
    with setup.consumer(start_lsn=first[-1].end_lsn) as again:
        assert [m.new for m in collect(again, is_commit) if isinstance(m, pgoutput.Insert)] == [
            {"id": 2}
        ]
    # The slot's own position: the acknowledged first transaction is not sent again.
    run(sql, "INSERT INTO po_pos VALUES (3)")
    with setup.consumer() as resumed:
        got = []
        while True:
            m = resumed.read(timeout=5)
            assert m is not None
            if isinstance(m, pgoutput.Insert):
                got.append(m.new["id"])
            if isinstance(m, pgoutput.Commit) and got[-1] == 3:
                break
    assert got == [2, 3]
    assert second[-1].end_lsn > first[-1].end_lsn
    with pytest.raises(TypeError):
        consumer.ack(first[0])
    with pytest.raises(ValueError):
        pgoutput.create_publication(sql, "x", [])


def test_async_for_over_the_stream(setup, sql):
    import asyncio

    import tessera2.aio

    setup.table("po_async", "id int PRIMARY KEY")
    setup.publish()

    async def main():
        consumer = await tessera2.aio.PgoutputConsumer.start(setup.dsn, setup.slot, [setup.pub])
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        async def produce():
            await asyncio.sleep(0.2)
            await asyncio.to_thread(run, sql, "INSERT INTO po_async VALUES (1), (2)")

        tasks = [asyncio.create_task(ticker()), asyncio.create_task(produce())]
        got = []
        async with consumer:
            async for m in consumer:
                got.append(m)
                if isinstance(m, pgoutput.Commit):
                    consumer.ack(m)
                    break
            assert consumer.acknowledged == got[-1].end_lsn
            assert await consumer.read(timeout=0.05) is None
        assert consumer.closed
        tasks[0].cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return got, ticks

    got, ticks = asyncio.run(main())
    assert kinds(got) == ["Begin", "Relation", "Insert", "Insert", "Commit"]
    assert [m.new for m in got[2:4]] == [{"id": 1}, {"id": 2}]
    # The loop ran other tasks while the stream waited.
    assert ticks >= 10


def test_decode_many_gives_what_decode_gives(setup, sql):
    setup.table("po_many", "id int PRIMARY KEY, v text")
    setup.publish()
    run(sql, "INSERT INTO po_many SELECT i, 'v' || i FROM generate_series(1, 50) i")
    run(sql, "UPDATE po_many SET v = NULL WHERE id = 7")
    cur = sql.cursor()
    cur.execute(
        "SELECT data FROM pg_logical_slot_peek_binary_changes(%s, NULL, NULL,"
        " 'proto_version', '1', 'publication_names', %s)",
        (setup.slot, setup.pub),
    )
    payloads = [bytes(row[0]) for row in cur.fetchall()]
    one_by_one = pgoutput.Decoder(sql)
    assert pgoutput.Decoder(sql).decode_many(payloads) == [one_by_one.decode(p) for p in payloads]
    # An error stops the batch with the payload's own message.
    with pytest.raises(tessera2.OperationalError, match="unknown message kind 'Z'"):
        pgoutput.Decoder(sql).decode_many([payloads[0], b"Z"])


def test_publication_names_are_quoted(sql):
    run(sql, 'DROP TABLE IF EXISTS "po_we%ird"', 'CREATE TABLE "po_we%ird" (id int)')
    try:
        # A "%" in a name stays itself next to the publish option's placeholder.
        pgoutput.create_publication(sql, 'po_p%"q', ["public.po_we%ird"], publish="insert")
        cur = sql.cursor()
        cur.execute(
            "SELECT pubname, pubinsert, pubupdate FROM pg_publication"
            " JOIN pg_publication_rel ON pg_publication.oid = prpubid"
            " WHERE prrelid = '\"po_we%ird\"'::regclass"
        )
        assert cur.fetchall() == [('po_p%"q', True, False)]
        pgoutput.drop_publication(sql, 'po_p%"q')
        pgoutput.drop_publication(sql, 'po_p%"q')  # if_exists: no error
        with pytest.raises(tessera2.errors.UndefinedObject):
            pgoutput.drop_publication(sql, 'po_p%"q', if_exists=False)
    finally:
        run(sql, 'DROP TABLE "po_we%ird"')


def test_collector_tracks_only_messages_that_can_hold_cycles(sql):
    import gc

    decoder = pgoutput.Decoder(sql)
    rel = decoder.decode(relation_payload([("a", 23), ("b", 1007)]))
    head = b"I" + (16384).to_bytes(4, "big") + b"N\x00\x02t\x00\x00\x00\x0242"
    atomic = decoder.decode(head + b"n")
    with_list = decoder.decode(head + b"t\x00\x00\x00\x05{1,2}")
    assert with_list.new == {"a": 42, "b": [1, 2]}
    assert not gc.is_tracked(rel)
    # A message is tracked exactly when a value in it is: the mapping of plain values
    # is left untracked by the interpreter up to 3.13, and tracked from 3.14 on.
    assert gc.is_tracked(atomic) == gc.is_tracked(atomic.new)
    assert gc.is_tracked(atomic) == (sys.version_info >= (3, 14))
    # A list may come to reference the message: the collector must see both.
    assert gc.is_tracked(with_list.new) and gc.is_tracked(with_list)
    with_list.new["b"].append(with_list)
    del with_list
    assert gc.collect() > 0
