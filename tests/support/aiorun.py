"""Running asyncio tests without a plugin: a fresh event loop per test, an open connection."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

import tessera2.aio

Body = Callable[[tessera2.aio.AsyncConnection], Awaitable[Any]]


def run(coro: Awaitable[Any]) -> Any:
    """Run ``coro`` to its end in a new event loop."""
    return asyncio.run(coro)  # type: ignore[arg-type]


def with_connection(dsn: str, body: Body, **kwargs: Any) -> Any:
    """Run ``body(conn)`` in a new event loop with a fresh asynchronous connection."""

    async def main() -> Any:
        conn = await tessera2.aio.connect(dsn, **kwargs)
        try:
            return await body(conn)
        finally:
            await conn.close()

    return run(main())


async def until(predicate: Callable[[], Awaitable[bool]], attempts: int = 500) -> None:
    """Await ``predicate()`` until it holds; bounded in attempts, yielding in between."""
    for _ in range(attempts):
        if await predicate():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the condition never held")


class StuckFile:
    """An asynchronous file for COPY whose first read gives ``first`` (a first write is
    taken) and whose second call never returns; ``stuck`` is set once it is reached."""

    def __init__(self, first: bytes) -> None:
        self.first = first
        self.calls = 0
        self.stuck = asyncio.Event()

    async def read(self, size: int) -> bytes:
        return await self._next(self.first)

    async def write(self, data: bytes) -> None:
        await self._next(None)

    async def _next(self, value: Any) -> Any:
        self.calls += 1
        if self.calls > 1:
            self.stuck.set()
            await asyncio.Event().wait()
        return value
