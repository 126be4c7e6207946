"""Two-phase commit on a connection: begin, prepare, commit/rollback, recovery."""

from __future__ import annotations

import datetime
import uuid

import pytest
from support.tables import committed_rows, scratch_table

import tessera2
from tessera2 import extensions, sql

pytestmark = pytest.mark.usefixtures("needs_prepared_transactions")


@pytest.fixture
def table(conn):
    yield from scratch_table(conn, "tpc", "i int")


def test_prepare_and_commit(conn, dsn: str, table: str) -> None:
    xid = conn.xid(42, "gt", "bq")
    conn.tpc_begin(xid)
    assert conn.status == extensions.STATUS_BEGIN
    conn.cursor().execute(f"INSERT INTO {table} VALUES (1)")
    for refused in (conn.commit, conn.rollback):
        with pytest.raises(tessera2.ProgrammingError, match="during a two-phase transaction"):
            refused()
    conn.tpc_prepare()
    assert conn.status == extensions.STATUS_PREPARED
    with pytest.raises(
        tessera2.ProgrammingError,
        match="^execute cannot be used with a prepared two-phase transaction$",
    ):
        conn.cursor().execute("SELECT 1")
    with pytest.raises(
        tessera2.ProgrammingError, match="^tpc_prepare cannot be used with a prepared"
    ):
        conn.tpc_prepare()
    assert committed_rows(dsn, table) == 0
    conn.tpc_commit()
    assert conn.status == extensions.STATUS_READY
    assert committed_rows(dsn, table) == 1


def test_commands_sent(sent_sql) -> None:
    sent = sent_sql(
        """
        conn.tpc_begin(conn.xid(42, "gt", "bq"))
        conn.tpc_prepare()
        conn.tpc_rollback()
        conn.tpc_begin("it's plain")
        conn.tpc_commit()
        """
    )
    assert sent == [
        "BEGIN",
        "PREPARE TRANSACTION '42_Z3Q=_YnE='",
        "ROLLBACK PREPARED '42_Z3Q=_YnE='",
        "BEGIN",
        "COMMIT",  # never prepared: a one-phase commit
    ]


def test_state_checks(conn) -> None:
    conn.cursor().execute("SELECT 1")
    with pytest.raises(
        tessera2.ProgrammingError, match="^tpc_begin cannot be used inside a transaction$"
    ):
        conn.tpc_begin("x")
    with pytest.raises(
        tessera2.ProgrammingError,
        match="^tpc_commit/tpc_rollback with a xid must be called outside a transaction$",
    ):
        conn.tpc_commit("x")
    conn.rollback()
    with pytest.raises(
        tessera2.ProgrammingError,
        match="^tpc_commit/tpc_rollback with no parameter must be called in a two-phase "
        "transaction$",
    ):
        conn.tpc_rollback()
    with pytest.raises(
        tessera2.ProgrammingError, match="^prepare must be called inside a two-phase transaction$"
    ):
        conn.tpc_prepare()
    conn.autocommit = True
    with pytest.raises(
        tessera2.ProgrammingError, match="^tpc_begin can't be called in autocommit mode$"
    ):
        conn.tpc_begin("x")


def test_recover_and_finish_elsewhere(conn, dsn: str, table: str) -> None:
    gids = [conn.xid(7, f"recover-{uuid.uuid4().hex[:6]}", "b"), f"plain-{uuid.uuid4().hex[:6]}"]
    for gid in gids:
        other = tessera2.connect(dsn)
        other.tpc_begin(gid)
        other.cursor().execute(f"INSERT INTO {table} VALUES (1)")
        other.tpc_prepare()
        other.close()

    recovered = {str(x): x for x in conn.tpc_recover()}
    assert conn.status == extensions.STATUS_READY  # the recovery transaction is ended
    xa, plain = recovered[str(gids[0])], recovered[gids[1]]
    assert (xa.format_id, xa.gtrid, xa.bqual) == (7, gids[0].gtrid, "b")
    assert plain.format_id is None and plain.gtrid == gids[1]
    for x in (xa, plain):
        assert isinstance(x.prepared, datetime.datetime) and x.prepared.tzinfo is not None
        assert x.database == conn.info.dbname and x.owner == conn.info.user

    conn.tpc_commit(xa)
    conn.tpc_rollback(gids[1])
    assert committed_rows(dsn, table) == 1
    remaining = {str(x) for x in conn.tpc_recover()}
    assert not remaining & {str(gids[0]), gids[1]}


def test_recover_inside_a_transaction_keeps_it_open(conn) -> None:
    conn.cursor().execute("SELECT 1")
    conn.tpc_recover()
    assert conn.status == extensions.STATUS_BEGIN


def test_quotes_in_the_transaction_id_are_doubled(conn, dsn: str) -> None:
    conn.tpc_begin("it's")
    conn.tpc_prepare()
    other = tessera2.connect(dsn)
    try:
        assert "it's" in {str(x) for x in other.tpc_recover()}
    finally:
        other.close()
    conn.tpc_rollback()


TID_NUL = r"^A transaction id cannot contain NUL \(0x00\) characters\.$"
IDENT_NUL = r"^An identifier cannot contain NUL \(0x00\) characters\.$"


@pytest.mark.parametrize(
    ("use", "message"),
    [
        pytest.param(lambda conn, name: conn.tpc_begin(name), TID_NUL, id="tpc_begin"),
        pytest.param(lambda conn, name: conn.tpc_commit(name), TID_NUL, id="tpc_commit"),
        pytest.param(lambda conn, name: conn.tpc_rollback(name), TID_NUL, id="tpc_rollback"),
        pytest.param(
            lambda conn, name: extensions.Xid.from_string(name), TID_NUL, id="from_string"
        ),
        pytest.param(lambda conn, name: conn.xid(1, name, "b"), "null", id="xid-gtrid"),
        pytest.param(lambda conn, name: conn.xid(1, "g", name), "null", id="xid-bqual"),
        pytest.param(lambda conn, name: conn.cursor(name), IDENT_NUL, id="cursor"),
        pytest.param(
            lambda conn, name: sql.Identifier(name).as_string(conn), IDENT_NUL, id="Identifier"
        ),
    ],
)
@pytest.mark.parametrize("name", ["x\x00y", "\x00", "x\x00"])
def test_names_with_nul_are_refused(conn, use, message: str, name: str) -> None:
    # Cut at the NUL, the name would be another one: "x" or the empty name.
    with pytest.raises(ValueError, match=message):
        use(conn, name)
    assert conn.status == extensions.STATUS_READY
    assert {str(x) for x in conn.tpc_recover()} & {"x", ""} == set()
    assert conn.status == extensions.STATUS_READY
