"""The server a benchmark runs against: a given DSN, or a throwaway cluster of its own."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

TOOLS = Path(__file__).resolve().parent.parent / "tools"

#: Environment variables naming an existing server, first one set wins.
DSN_VARIABLES = ("TESSERA_BENCH_DSN", "TESSERA_DSN")


def add_dsn_argument(parser: argparse.ArgumentParser) -> None:
    """The ``--dsn`` option every benchmark takes, defaulting to the environment."""
    default = next((os.environ[name] for name in DSN_VARIABLES if os.environ.get(name)), None)
    parser.add_argument(
        "--dsn",
        default=default,
        help=f"libpq connection string of the server to use (default: ${DSN_VARIABLES[0]} or "
        f"${DSN_VARIABLES[1]}; without either a throwaway cluster is started for the run)",
    )


@contextmanager
def server_dsn(
    dsn: str | None, socket: bool = False, **overrides: str | int | None
) -> Iterator[str]:
    """Yield ``dsn``, or start a throwaway cluster, yield its DSN and remove it afterwards.

    ``overrides`` are connection keys for the throwaway cluster's DSN only; a DSN
    given by the user is used as it is.  With ``socket`` the throwaway cluster is
    reached over its Unix socket.
    """
    if dsn:
        yield dsn
        return
    # Imported here: a benchmark's worker processes must not pay for the cluster code
    # (and the test plugin it may import) in their memory.
    sys.path.insert(0, str(TOOLS))
    import pgcluster

    cluster = pgcluster.Cluster()
    cluster.start()
    try:
        yield cluster.socket_dsn(**overrides) if socket else cluster.dsn(**overrides)
    finally:
        cluster.stop(remove=True)
