"""Connection set-up cost: tessera2 against the same work done through raw libpq.

Run: python bench/bench_connect.py [--dsn DSN] [--rounds N]
Without --dsn (or TESSERA_BENCH_DSN / TESSERA_DSN) a throwaway cluster is started for the run.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import statistics
import time
from collections.abc import Callable

from benchserver import add_dsn_argument, server_dsn

import tessera2


def libpq_baseline(dsn: str) -> Callable[[], None]:
    """PQconnectdb + PQfinish: the floor any driver's connect() stands on."""
    lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
    lib.PQconnectdb.restype = ctypes.c_void_p
    lib.PQconnectdb.argtypes = [ctypes.c_char_p]
    lib.PQstatus.argtypes = [ctypes.c_void_p]
    lib.PQfinish.argtypes = [ctypes.c_void_p]
    raw = dsn.encode()

    def run() -> None:
        conn = lib.PQconnectdb(raw)
        if lib.PQstatus(conn) != 0:
            raise RuntimeError("libpq baseline failed to connect")
        lib.PQfinish(conn)

    return run


def tessera_connect(dsn: str) -> Callable[[], None]:
    def run() -> None:
        tessera2.connect(dsn).close()

    return run


def measure(fn: Callable[[], None], rounds: int) -> list[float]:
    fn()  # warm up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_dsn_argument(parser)
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()

    with server_dsn(args.dsn) as dsn:
        for name, fn in (("libpq", libpq_baseline(dsn)), ("tessera2", tessera_connect(dsn))):
            times = measure(fn, args.rounds)
            print(
                f"{name:10} connect+close: median {statistics.median(times) * 1e3:.3f} ms, "
                f"p90 {statistics.quantiles(times, n=10)[-1] * 1e3:.3f} ms ({args.rounds} rounds)"
            )


if __name__ == "__main__":
    main()
