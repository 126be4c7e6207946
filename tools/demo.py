"""The quick demo: import the driver, connect and show what the server says."""

from __future__ import annotations

import sys

import tessera2
from tessera2 import _tessera, extensions


def main(dsn: str) -> None:
    print(f"tessera2 {tessera2.__version__}")
    print(f"libpq {_tessera.libpq_version()} (built against {_tessera.__libpq_version__})")
    conn = tessera2.connect(dsn)
    try:
        print(f"connected: {conn.dsn}")
        print(f"server version {conn.server_version}, client encoding {conn.encoding}")
        print(f"python codec for it: {extensions.encodings[conn.encoding]}")
    finally:
        conn.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "")
