"""Peak memory of one large bytea parameter: tessera2 beside the peers that take bytes.

Run: python bench/param_memory.py [--sizes MB,MB] [--drivers NAMES] [--dsn DSN]

Each measurement runs in a fresh process: it connects, makes the value, runs one small
statement so that every buffer of the session exists, resets the kernel's record of
the peak resident size, then runs ``SELECT length(<value>)`` once.  The table shows
what that statement added to the process's peak resident size, in MB and as a
multiple of the value's size.  The drivers not installed are left out.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

from benchserver import add_dsn_argument, server_dsn

HERE = Path(__file__).resolve().parent
DRIVERS = ("tessera2", "asyncpg", "pg8000")
MB = 1_000_000


def _status_kb(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _reset_peak() -> None:
    # Writing 5 resets VmHWM, the peak resident size, to the current one.
    with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
        refs.write("5")


def _connection_keys(dsn: str) -> dict[str, str]:
    from tessera2.extensions import parse_dsn

    return parse_dsn(dsn)


def _measure(driver: str, dsn: str, size: int) -> dict[str, float]:
    value = b"\xab" * size
    if driver == "tessera2":
        import tessera2

        conn = tessera2.connect(dsn)
        cur = conn.cursor()
        cur.execute("SELECT length(%s)", (b"warm",))
        cur.fetchone()

        def run() -> int:
            cur.execute("SELECT length(%s)", (value,))
            return int(cur.fetchone()[0])

    elif driver == "pg8000":
        import pg8000.dbapi

        keys = _connection_keys(dsn)
        conn = pg8000.dbapi.connect(
            user=keys.get("user", "postgres"),
            host=keys.get("host", "localhost"),
            port=int(keys.get("port", 5432)),
            database=keys.get("dbname"),
            password=keys.get("password"),
            unix_sock=keys["host"] + f"/.s.PGSQL.{keys.get('port', 5432)}"
            if keys.get("host", "").startswith("/")
            else None,
        )
        cur = conn.cursor()
        # pg8000 sends bytes as text in hex, whose type the cast names.
        cur.execute("SELECT length(%s::bytea)", (b"warm",))
        cur.fetchone()

        def run() -> int:
            cur.execute("SELECT length(%s::bytea)", (value,))
            return int(cur.fetchone()[0])

    elif driver == "asyncpg":
        import asyncio

        import asyncpg

        keys = _connection_keys(dsn)
        loop = asyncio.new_event_loop()
        conn = loop.run_until_complete(
            asyncpg.connect(
                user=keys.get("user"),
                host=keys.get("host"),
                port=int(keys.get("port", 5432)),
                database=keys.get("dbname"),
                password=keys.get("password"),
            )
        )
        loop.run_until_complete(conn.fetchval("SELECT length($1::bytea)", b"warm"))

        def run() -> int:
            return int(loop.run_until_complete(conn.fetchval("SELECT length($1::bytea)", value)))

    else:
        raise SystemExit(f"unknown driver {driver}")

    before = _status_kb("VmRSS")
    _reset_peak()
    length = run()
    peak = _status_kb("VmHWM")
    if length != size:
        raise RuntimeError(f"{driver}: the server saw {length} bytes of {size}")
    added = (peak - before) * 1024
    return {"added_mb": added / MB, "ratio": added / size}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="50,150", help="value sizes in MB (default: 50,150)")
    parser.add_argument("--drivers", default=",".join(DRIVERS), help="drivers to compare")
    parser.add_argument("--worker", nargs=2, metavar=("DRIVER", "BYTES"), help=argparse.SUPPRESS)
    add_dsn_argument(parser)
    args = parser.parse_args()

    if args.worker:
        driver, size = args.worker
        print(json.dumps(_measure(driver, args.dsn, int(size))))
        return 0

    sizes = [int(float(s) * MB) for s in args.sizes.split(",")]
    drivers = [d for d in args.drivers.split(",") if d]
    with server_dsn(args.dsn, socket=True) as dsn:
        print(f"{'driver':<10} {'value MB':>9} {'added MB':>9} {'× value':>8}")
        for size in sizes:
            for driver in drivers:
                done = subprocess.run(
                    [
                        sys.executable,
                        str(Path(__file__)),
                        "--dsn",
                        dsn,
                        "--worker",
                        driver,
                        str(size),
                    ],
                    capture_output=True,
                    text=True,
                    check=False,
                )
                if done.returncode != 0:
                    last = (done.stderr.strip().splitlines() or ["failed"])[-1]
                    if "ModuleNotFoundError" in last:
                        continue
                    print(f"{driver:<10} {size / MB:>9.0f}  {last}")
                    continue
                result = json.loads(done.stdout)
                print(
                    f"{driver:<10} {size / MB:>9.0f} {result['added_mb']:>9.0f} "
                    f"{result['ratio']:>8.2f}"
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
