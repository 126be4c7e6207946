"""Two-phase commit on an asyncio connection: the blocking connection's methods, awaited."""

from __future__ import annotations

import datetime
import uuid

import pytest
from support.aiorun import with_connection
from support.tables import committed_rows, scratch_table
from support.traced import statements_sent

import tessera2
import tessera2.aio

pytestmark = pytest.mark.usefixtures("needs_prepared_transactions")


@pytest.fixture
def table(conn):
    yield from scratch_table(conn, "atpc", "i int")


@pytest.mark.parametrize("finish", ["tpc_commit", "tpc_rollback"])
def test_full_cycle(dsn: str, table: str, finish: str) -> None:
    async def body(conn):
        xid = conn.xid(42, f"gt-{uuid.uuid4().hex[:6]}", "bq")
        await conn.tpc_begin(xid)
        cur = conn.cursor()
        await cur.execute(f"INSERT INTO {table} VALUES (1)")
        for refused in (conn.commit, conn.rollback):
            with pytest.raises(tessera2.ProgrammingError, match="during a two-phase transaction"):
                await refused()
        await conn.tpc_prepare()
        for method, call in [
            ("execute", lambda: cur.execute("SELECT 1")),
            ("executemany", lambda: cur.executemany("SELECT %s", [(1,)])),
            ("callproc", lambda: cur.callproc("now")),
            ("tpc_prepare", conn.tpc_prepare),
            ("tpc_recover", conn.tpc_recover),
        ]:
            with pytest.raises(
                tessera2.ProgrammingError,
                match=f"^{method} cannot be used with a prepared two-phase transaction$",
            ):
                await call()
        with pytest.raises(tessera2.ProgrammingError, match="inside a transaction"):
            await conn.set_session(readonly=True)
        # Prepared: the server holds it, not this session.
        assert conn.get_transaction_status() == tessera2.extensions.TRANSACTION_STATUS_IDLE
        assert committed_rows(dsn, table) == 0
        await getattr(conn, finish)()
        # The connection is free again.
        await cur.execute("SELECT 1")
        assert await cur.fetchone() == (1,)
        await conn.rollback()

    with_connection(dsn, body)
    assert committed_rows(dsn, table) == (1 if finish == "tpc_commit" else 0)


def test_commands_sent(run_python, dsn: str) -> None:
    code = f"""
import asyncio, tessera2.aio

async def main():
    conn = await tessera2.aio.connect({dsn!r})
    await conn.tpc_begin(conn.xid(42, "gt", "bq"))
    await conn.tpc_prepare()
    await conn.tpc_rollback()
    await conn.tpc_begin("it's plain")
    await conn.tpc_commit()
    await conn.tpc_begin("one phase")
    await conn.tpc_rollback()
    await conn.close()

asyncio.run(main())
"""
    result = run_python(code, TESSERA_DEBUG="")
    assert result.returncode == 0, result.stderr
    sent = [s for s in statements_sent(result.stderr) if not s.startswith("SET ")]
    assert sent == [
        "BEGIN",
        "PREPARE TRANSACTION '42_Z3Q=_YnE='",
        "ROLLBACK PREPARED '42_Z3Q=_YnE='",
        "BEGIN",
        "COMMIT",  # never prepared: a one-phase commit
        "BEGIN",
        "ROLLBACK",
    ]


def test_state_checks(dsn: str) -> None:
    def raises(message: str):
        return pytest.raises(tessera2.ProgrammingError, match=f"^{message}$")

    async def body(conn):
        cur = conn.cursor()
        await cur.execute("SELECT 1")
        with raises("tpc_begin cannot be used inside a transaction"):
            await conn.tpc_begin("x")
        with raises("tpc_commit/tpc_rollback with a xid must be called outside a transaction"):
            await conn.tpc_commit("x")
        await conn.rollback()
        with raises(
            "tpc_commit/tpc_rollback with no parameter must be called in a two-phase transaction"
        ):
            await conn.tpc_rollback()
        with raises("prepare must be called inside a two-phase transaction"):
            await conn.tpc_prepare()
        await conn.tpc_begin("twice")
        with raises("tpc_begin cannot be used inside a transaction"):
            await conn.tpc_begin("again")
        with raises("tpc_commit/tpc_rollback with a xid must be called outside a transaction"):
            await conn.tpc_rollback("other")
        await conn.tpc_rollback()
        conn.autocommit = True
        with raises("tpc_begin can't be called in autocommit mode"):
            await conn.tpc_begin("x")
        with pytest.raises(TypeError, match="^not a valid transaction id$"):
            await conn.tpc_commit(42)
        with pytest.raises(ValueError, match=r"cannot contain NUL \(0x00\)"):
            await conn.tpc_rollback("x\x00y")
        await conn.close()
        with pytest.raises(tessera2.InterfaceError, match="connection already closed"):
            await conn.tpc_begin("x")

    with_connection(dsn, body)


def test_recover_and_finish_elsewhere(dsn: str, table: str) -> None:
    gids = [f"recover-{uuid.uuid4().hex[:6]}", f"it's-{uuid.uuid4().hex[:6]}"]

    async def prepare(conn):
        xa = conn.xid(7, gids[0], "b")
        for gid in (xa, gids[1]):
            # Left prepared by a session that ends: a later one finishes it.
            other = await tessera2.aio.connect(dsn)
            await other.tpc_begin(gid)
            await other.cursor().execute(f"INSERT INTO {table} VALUES (1)")
            await other.tpc_prepare()
            await other.close()
        return str(xa)

    xa_text = with_connection(dsn, prepare)

    async def finish(conn):
        await conn.cursor().execute("SELECT 1")  # recovery inside a transaction keeps it
        recovered = {str(x): x for x in await conn.tpc_recover()}
        assert conn.get_transaction_status() == tessera2.extensions.TRANSACTION_STATUS_INTRANS
        await conn.rollback()
        xa, plain = recovered[xa_text], recovered[gids[1]]
        assert (xa.format_id, xa.gtrid, xa.bqual) == (7, gids[0], "b")
        assert plain.format_id is None and plain.gtrid == gids[1]
        for x in (xa, plain):
            assert isinstance(x.prepared, datetime.datetime) and x.prepared.tzinfo is not None
            assert x.database == conn.info.dbname and x.owner == conn.info.user
        await conn.tpc_commit(xa)
        await conn.tpc_rollback(gids[1])
        # Outside a transaction, recovery opens none.
        remaining = {str(x) for x in await conn.tpc_recover()}
        assert conn.get_transaction_status() == tessera2.extensions.TRANSACTION_STATUS_IDLE
        assert not remaining & {xa_text, gids[1]}

    with_connection(dsn, finish)
    assert committed_rows(dsn, table) == 1
