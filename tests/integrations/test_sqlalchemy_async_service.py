"""An asyncio service on postgresql+tessera2_async, through cancellations and a server restart.

Two hundred tasks share an async engine with a pool of ten and run short ORM
transactions (a write and a read each). Some of them are cancelled while a statement
runs, by a timeout of their own or from outside, and the server restarts halfway.
Every transaction is accounted for by what its task saw:

- committed: the commit returned; the row must be there;
- failed: an error (or the cancellation) came before the commit was sent; the row
  must not be there;
- in doubt: the commit itself was interrupted; either is right, and it is counted.

Afterwards no statement of the service is still running on the server and the pool
hands out all of its connections again.
"""

from __future__ import annotations

import asyncio
import random
import uuid
from collections.abc import Iterator
from typing import Any

import pytest

pytest.importorskip("sqlalchemy", reason="SQLAlchemy is not installed")
pytest.importorskip("greenlet", reason="greenlet is not installed")

from sqlalchemy import Integer, MetaData, Uuid, create_engine, func, select, text  # noqa: E402
from sqlalchemy.engine import Engine  # noqa: E402
from sqlalchemy.ext.asyncio import AsyncEngine, async_sessionmaker, create_async_engine  # noqa: E402
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column  # noqa: E402
from support.aiorun import run  # noqa: E402
from test_sqlalchemy import url_for  # noqa: E402

SCHEMA = "sqla_service"
TASKS = 200
ROUNDS = 4
POOL = 10
APP = "tessera-service-test"


class Base(DeclarativeBase):
    metadata = MetaData(schema=SCHEMA)


class Order(Base):
    __tablename__ = "orders"

    key: Mapped[uuid.UUID] = mapped_column(Uuid, primary_key=True)
    task: Mapped[int] = mapped_column(Integer, index=True)
    round: Mapped[int] = mapped_column(Integer)


@pytest.fixture
def observer(throwaway_cluster: Any) -> Iterator[Engine]:
    """A blocking engine on the server that restarts, with the service's table."""
    eng = create_engine(url_for(throwaway_cluster.dsn()), pool_pre_ping=True)
    with eng.begin() as conn:
        conn.execute(text(f"DROP SCHEMA IF EXISTS {SCHEMA} CASCADE"))
        conn.execute(text(f"CREATE SCHEMA {SCHEMA}"))
    Base.metadata.create_all(eng)
    yield eng
    with eng.begin() as conn:
        conn.execute(text(f"DROP SCHEMA {SCHEMA} CASCADE"))
    eng.dispose()


def running_statements(observer: Engine) -> int:
    """The service's sessions on the server that are not idle (running, or inside a transaction)."""
    with observer.connect() as conn:
        return int(
            conn.scalar(
                text(
                    "SELECT count(*) FROM pg_stat_activity "
                    "WHERE application_name = :app AND state <> 'idle'"
                ),
                {"app": APP},
            )
        )


class Ledger:
    """What each task saw of each of its transactions."""

    def __init__(self) -> None:
        self.outcome: dict[uuid.UUID, str] = {}

    def keys(self, outcome: str) -> set[uuid.UUID]:
        return {key for key, seen in self.outcome.items() if seen == outcome}


async def transaction(
    make_session: async_sessionmaker[Any], ledger: Ledger, task: int, round_: int, slow: bool
) -> None:
    key = uuid.uuid4()
    phase = "body"
    try:
        async with make_session() as session:
            async with session.begin():
                session.add(Order(key=key, task=task, round=round_))
                await session.flush()
                mine = await session.scalar(select(func.count()).where(Order.task == task))
                assert mine is not None and mine >= 1
                if slow:
                    await session.execute(text("SELECT pg_sleep(0.5)"))
                phase = "commit"  # leaving the block sends COMMIT
        ledger.outcome[key] = "committed"
    except BaseException:
        ledger.outcome[key] = "in doubt" if phase == "commit" else "failed"
        raise


async def worker(make_session: async_sessionmaker[Any], ledger: Ledger, task: int) -> None:
    rng = random.Random(task)
    for round_ in range(ROUNDS):
        await asyncio.sleep(rng.uniform(0, 0.4))
        slow = task % 10 == 3 and round_ == 0
        try:
            if slow:
                # Its own timeout cancels the statement it is waiting for.
                await asyncio.wait_for(transaction(make_session, ledger, task, round_, slow), 0.1)
            else:
                await transaction(make_session, ledger, task, round_, slow)
        except asyncio.CancelledError:
            raise
        except Exception:
            # A connection lost in the restart, a server still starting, a timeout: the
            # next round goes on.
            pass


@pytest.mark.slow
def test_service_through_cancellations_and_a_restart(
    throwaway_cluster: Any, observer: Engine
) -> None:
    ledger = Ledger()

    async def main(engine: AsyncEngine) -> None:
        make_session = async_sessionmaker(engine, expire_on_commit=False)
        tasks = [asyncio.create_task(worker(make_session, ledger, i)) for i in range(TASKS)]
        await asyncio.sleep(0.25)
        # Cancelled from outside while they wait for the server (or for the pool).
        for task in tasks[7::25]:
            task.cancel()
        await asyncio.sleep(0.1)
        await asyncio.to_thread(throwaway_cluster.restart)
        results = await asyncio.gather(*tasks, return_exceptions=True)
        unexpected = [
            r
            for r in results
            if isinstance(r, BaseException) and not isinstance(r, asyncio.CancelledError)
        ]
        assert unexpected == []

        # Nothing the tasks started still runs on the server, while the service is up.
        assert running_statements(observer) == 0

        # The pool is whole: nothing checked out, and all ten connections can be had at
        # once (each task holds its own until all ten have one).
        assert engine.pool.checkedout() == 0
        holding = 0
        all_held = asyncio.Event()

        async def hold() -> int:
            nonlocal holding
            async with engine.connect() as conn:
                pid = int(await conn.scalar(text("SELECT pg_backend_pid()")))
                holding += 1
                if holding == POOL:
                    all_held.set()
                await asyncio.wait_for(all_held.wait(), 10)
                return pid

        assert len(set(await asyncio.gather(*(hold() for _ in range(POOL))))) == POOL

    async def service() -> None:
        engine = create_async_engine(
            url_for(throwaway_cluster.dsn(), application_name=APP).set(
                drivername="postgresql+tessera2_async"
            ),
            pool_size=POOL,
            max_overflow=0,
            pool_timeout=30,
            pool_pre_ping=True,
        )
        try:
            await main(engine)
        finally:
            await engine.dispose()

    run(service())

    with observer.connect() as conn:
        present = set(conn.scalars(select(Order.key)))
    # Nor once the engine is gone: a statement the server still ran for a closed
    # connection would show here.
    still_running = running_statements(observer)
    committed, failed, in_doubt = (ledger.keys(o) for o in ("committed", "failed", "in doubt"))
    lost = committed - present
    failed_present = failed & present
    print(
        f"service accounting: {len(ledger.outcome)} transactions, {len(committed)} committed, "
        f"{len(failed)} failed, {len(in_doubt)} in doubt ({len(in_doubt & present)} present), "
        f"{len(lost)} lost"
    )
    assert lost == set()
    assert failed_present == set()
    # Every row present belongs to a transaction some task ran.
    assert present <= set(ledger.outcome)
    assert still_running == 0
    # The run did go through it all: commits, and at least the statements that were
    # cancelled by their own timeouts (one task in ten) failed.
    assert len(committed) > TASKS
    assert len(failed) >= TASKS // 10
