"""tessera2 under asyncio: the same driver, its statements awaited on the event loop.

::

    import tessera2.aio

    async def main():
        conn = await tessera2.aio.connect("dbname=test")
        async with conn.cursor() as cur:
            await cur.execute("SELECT %s + %s", (1, 2))
            print(await cur.fetchone())
        await conn.commit()
        await conn.close()

Adaptation, typecasting, exceptions and row conversion are the blocking
driver's own; the waiting is done by the event loop on the connection's
socket.  See :mod:`tessera2.aio.pool` and :mod:`tessera2.aio.extras`;
:class:`PgoutputConsumer` is the logical replication stream of
:mod:`tessera2.pgoutput` under asyncio (``async for`` over decoded changes).
"""

from __future__ import annotations

from tessera2.aio.connection import AsyncConnection, connect
from tessera2.aio.cursor import AsyncCursor
from tessera2.pgoutput import AsyncConsumer as PgoutputConsumer

__all__ = ["connect", "AsyncConnection", "AsyncCursor", "PgoutputConsumer"]
