"""Fetching many rows of built-in types: tessera2, other drivers, and raw libpq as the floor.

Run: python bench/bench_fetch.py [--dsn DSN] [--rows N] [--runs N] [--columns SETS]
                                 [--drivers NAMES]
Without --dsn (or TESSERA_BENCH_DSN / TESSERA_DSN) a throwaway cluster is started for the run.

Every driver runs the same server-generated query on one open connection and fetches all
of its rows at once; the time of one run is execute + fetch-all.  Each Python driver runs
in a fresh interpreter of its own, so that one driver's heap does not slow the next, and
a driver that crashes costs its own line of the table only.  The floor is
libpq_fetch.cpp: the same query through PQexec with every value read, built here with
g++ on the first run.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any, NamedTuple

from benchserver import DSN_VARIABLES, add_dsn_argument, server_dsn

HERE = Path(__file__).resolve().parent
FLOOR_SOURCE = HERE / "libpq_fetch.cpp"
FLOOR_BINARY = HERE.parent / "build" / "bench" / "libpq_fetch"


class Column(NamedTuple):
    #: SQL computing the value from the series value ``i``.
    expression: str
    #: Names of the Python types a driver may return for it; a driver returning
    #: anything else is not doing the same work, and the table says so.
    types: str


#: The columns of the query, by set.  A new column is one line; a new set is one
#: entry.  Column names are unique across sets, so ``--columns`` can name single
#: columns as well as sets.
COLUMN_SETS: dict[str, dict[str, Column]] = {
    "mixed": {
        "int4": Column("i::int4", "int"),
        "int8": Column("i::int8 * 1000", "int"),
        "float8": Column("i::float8 / 3", "float"),
        "numeric": Column("(i::numeric / 7)::numeric(12,4)", "Decimal"),
        "text": Column("'row ' || i", "str"),
        "bool": Column("i % 2 = 0", "bool"),
        # 16 bytes, cheap to make: a digest such as md5() costs the server more than
        # the whole fetch costs a fast client.
        "bytea": Column("int8send(i::int8) || int8send(i::int8 * 7919)", "bytes memoryview"),
    },
    "datetime": {
        "date": Column("date '2000-01-01' + i % 10000", "date"),
        "timestamp": Column("timestamp '2000-01-01' + i * interval '1.5 second'", "datetime"),
        "timestamptz": Column(
            "timestamptz '2000-01-01 00:00+02' + i * interval '1 minute'", "datetime"
        ),
        "time": Column("time '00:00' + i * interval '1.25 second'", "time"),
        "interval": Column("i * interval '1 day 3.5 second'", "timedelta"),
    },
    "array": {
        "int4[]": Column("ARRAY[i, i + 1, NULL, i * 2]::int4[]", "list"),
        "text[]": Column("ARRAY['a' || i, 'b,c', NULL, 'q\"uote']", "list"),
        "float8[][]": Column("ARRAY[ARRAY[i / 3.0, 1.5], ARRAY[2.5, i]]::float8[]", "list"),
    },
}

ALL_COLUMNS: dict[str, Column] = {
    name: column for columns in COLUMN_SETS.values() for name, column in columns.items()
}


def select_columns(spec: str) -> dict[str, Column]:
    """Columns named by ``spec``: comma-separated set names, column names or ``all``."""
    chosen: dict[str, Column] = {}
    for word in filter(None, (part.strip() for part in spec.split(","))):
        if word == "all":
            chosen.update(ALL_COLUMNS)
        elif word in COLUMN_SETS:
            chosen.update(COLUMN_SETS[word])
        elif word in ALL_COLUMNS:
            chosen[word] = ALL_COLUMNS[word]
        else:
            known = ", ".join(["all", *COLUMN_SETS, *ALL_COLUMNS])
            raise SystemExit(f"bench_fetch: unknown column or set {word!r} (known: {known})")
    if not chosen:
        raise SystemExit("bench_fetch: --columns names no column")
    return chosen


def build_query(columns: dict[str, Column], rows: int) -> str:
    select = ", ".join(f'{column.expression} AS "{name}"' for name, column in columns.items())
    return f"SELECT {select} FROM generate_series(1, {rows}) AS s(i)"


# -- connection parameters for drivers that do not take a libpq string -------------


class _ConninfoOption(ctypes.Structure):
    _fields_ = [
        ("keyword", ctypes.c_char_p),
        ("envvar", ctypes.c_char_p),
        ("compiled", ctypes.c_char_p),
        ("val", ctypes.c_char_p),
        ("label", ctypes.c_char_p),
        ("dispchar", ctypes.c_char_p),
        ("dispsize", ctypes.c_int),
    ]


def _conninfo_options(options: Any) -> dict[str, str]:
    values: dict[str, str] = {}
    i = 0
    while options[i].keyword is not None:
        if options[i].val is not None:
            values[options[i].keyword.decode()] = options[i].val.decode()
        i += 1
    return values


def connection_parameters(dsn: str) -> dict[str, str]:
    """What libpq would connect with for ``dsn``: its keys over libpq's defaults.

    libpq itself does the parsing, so URIs, quoting and the PG* environment
    variables mean here what they mean to the floor and to tessera2.
    """
    lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
    option_array = ctypes.POINTER(_ConninfoOption)
    lib.PQconninfoParse.restype = option_array
    lib.PQconninfoParse.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
    lib.PQconndefaults.restype = option_array
    lib.PQconninfoFree.argtypes = [option_array]
    lib.PQfreemem.argtypes = [ctypes.c_void_p]

    error = ctypes.c_char_p()
    parsed = lib.PQconninfoParse(dsn.encode(), ctypes.byref(error))
    if not parsed:
        message = error.value.decode(errors="replace").strip() if error.value else "out of memory"
        raise SystemExit(f"bench_fetch: bad DSN: {message}")
    defaults = lib.PQconndefaults()
    try:
        values = _conninfo_options(defaults) if defaults else {}
        values.update(_conninfo_options(parsed))
    finally:
        lib.PQconninfoFree(parsed)
        if defaults:
            lib.PQconninfoFree(defaults)
    values.setdefault("port", "5432")
    values.setdefault("dbname", values.get("user", ""))
    if not values.get("host"):
        values["host"] = values.get("hostaddr") or next(
            (d for d in ("/var/run/postgresql", "/tmp") if os.path.isdir(d)), "localhost"
        )
    return values


# -- the drivers ----------------------------------------------------------------------
#
# Each maker connects and returns (fetch, tls): fetch() runs the query and returns all
# rows, tls says whether the connection is encrypted.  ImportError means "not installed".

# Text, so that the answer does not depend on how a driver casts booleans.
TLS_QUERY = "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"

Maker = Callable[[str, str], tuple[Callable[[], Any], bool]]


def dbapi_fetcher(conn: Any, query: str) -> tuple[Callable[[], Any], bool]:
    """The timed fetch for a DB-API connection, and whether the connection uses TLS."""

    def fetch() -> Any:
        cur = conn.cursor()
        cur.execute(query)
        rows = cur.fetchall()
        cur.close()
        return rows

    cur = conn.cursor()
    cur.execute(TLS_QUERY)
    tls = cur.fetchall()[0][0] == "true"
    cur.close()
    return fetch, tls


def make_tessera2(dsn: str, query: str) -> tuple[Callable[[], Any], bool]:
    import tessera2

    conn = tessera2.connect(dsn)
    conn.autocommit = True
    return dbapi_fetcher(conn, query)


def make_asyncpg(dsn: str, query: str) -> tuple[Callable[[], Any], bool]:
    import asyncio

    import asyncpg

    params = connection_parameters(dsn)
    loop = asyncio.new_event_loop()
    conn = loop.run_until_complete(
        asyncpg.connect(
            host=params["host"],
            port=int(params["port"]),
            user=params.get("user"),
            password=params.get("password"),
            database=params["dbname"],
            ssl=params.get("sslmode", "prefer"),
        )
    )

    def fetch() -> Any:
        return loop.run_until_complete(conn.fetch(query))

    tls = loop.run_until_complete(conn.fetchval(TLS_QUERY)) == "true"
    return fetch, tls


def make_pg8000(dsn: str, query: str) -> tuple[Callable[[], Any], bool]:
    import ssl

    import pg8000.dbapi

    params = connection_parameters(dsn)
    kwargs: dict[str, Any] = {
        "user": params.get("user"),
        "password": params.get("password"),
        "database": params["dbname"],
        "port": int(params["port"]),
    }
    host = params["host"]
    if host.startswith("/"):
        kwargs["unix_sock"] = f"{host}/.s.PGSQL.{params['port']}"
    else:
        kwargs["host"] = host
    # This driver's ssl_context: False is plain, None tries TLS and falls back to
    # plain, a context insists on TLS.
    sslmode = params.get("sslmode", "prefer")
    if sslmode in ("disable", "allow"):
        kwargs["ssl_context"] = False
    elif sslmode != "prefer":
        context = ssl.create_default_context()
        if sslmode == "require":
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        kwargs["ssl_context"] = context
    conn = pg8000.dbapi.connect(**kwargs)
    conn.autocommit = True
    return dbapi_fetcher(conn, query)


PYTHON_DRIVERS: dict[str, Maker] = {
    "tessera2": make_tessera2,
    "asyncpg": make_asyncpg,
    "pg8000": make_pg8000,
}
FLOOR = "libpq"
DRIVERS = (FLOOR, *PYTHON_DRIVERS)


def run_worker(name: str, dsn: str, query: str, rows: int, columns: int, runs: int) -> dict:
    """One Python driver's runs, in this process; the result goes back as JSON."""
    try:
        fetch, tls = PYTHON_DRIVERS[name](dsn, query)
    except ImportError:
        return {"status": "not installed"}
    times = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        result = fetch()
        elapsed = time.perf_counter() - start
        if len(result) != rows or (rows and len(result[0]) != columns):
            shape = f"{len(result)} x {len(result[0]) if result else 0}"
            return {"status": f"wrong result: {shape}, expected {rows} x {columns}"}
        # Records of some drivers are not tuples, but all of them iterate.
        types = [type(value).__name__ for value in result[0]]
        del result
        times.append(elapsed)
    return {"times": times, "tls": tls, "types": types}


# -- the parent: run every driver, print the table ------------------------------------


def build_floor() -> Path:
    """Compile libpq_fetch.cpp unless the binary is newer than the source."""
    if FLOOR_BINARY.exists() and FLOOR_BINARY.stat().st_mtime >= FLOOR_SOURCE.stat().st_mtime:
        return FLOOR_BINARY
    compiler = os.environ.get("CXX") or shutil.which("g++")
    if compiler is None:
        raise RuntimeError("no C++ compiler (g++ or $CXX) found")

    def pg_config(flag: str) -> str:
        out = subprocess.run(["pg_config", flag], capture_output=True, text=True, check=True)
        return out.stdout.strip()

    FLOOR_BINARY.parent.mkdir(parents=True, exist_ok=True)
    argv = [
        compiler, "-std=c++20", "-O2", "-Wall", "-Wextra",
        f"-I{pg_config('--includedir')}", str(FLOOR_SOURCE),
        f"-L{pg_config('--libdir')}", "-lpq", "-o", str(FLOOR_BINARY),
    ]  # fmt: skip
    proc = subprocess.run(argv, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"building {FLOOR_SOURCE.name} failed:\n{proc.stderr.strip()}")
    return FLOOR_BINARY


def child_env(dsn: str) -> dict[str, str]:
    """The DSN travels in the environment, out of the process list."""
    env = {k: v for k, v in os.environ.items() if k not in DSN_VARIABLES}
    env[DSN_VARIABLES[0]] = dsn
    return env


def failure(proc: subprocess.CompletedProcess[str]) -> str:
    if proc.returncode < 0:
        return f"crashed (signal {-proc.returncode})"
    lines = (proc.stderr or proc.stdout).strip().splitlines()
    return f"failed: {lines[-1] if lines else f'exit {proc.returncode}'}"


def run_floor(dsn: str, query: str, rows: int, runs: int) -> dict:
    try:
        binary = build_floor()
    except (OSError, RuntimeError, subprocess.CalledProcessError) as exc:
        print(f"bench_fetch: {exc}", file=sys.stderr)
        return {"status": "not built (see above)"}
    proc = subprocess.run(
        [str(binary), query, str(runs)], capture_output=True, text=True, env=child_env(dsn)
    )
    if proc.returncode != 0:
        return {"status": failure(proc)}
    times, tls = [], False
    for line in proc.stdout.splitlines():
        fields = dict(item.split("=", 1) for item in line.split())
        if "tls" in fields:
            tls = fields["tls"] == "yes"
        elif int(fields["rows"]) != rows:
            return {"status": f"wrong result: {fields['rows']} rows, expected {rows}"}
        else:
            times.append(float(fields["seconds"]))
    return {"times": times, "tls": tls}


def run_python_driver(name: str, dsn: str, args: argparse.Namespace) -> dict:
    argv = [
        sys.executable, str(Path(__file__).resolve()), "--worker", name,
        "--rows", str(args.rows), "--runs", str(args.runs), "--columns", args.columns,
        *(["--no-gc"] if args.no_gc else []),
    ]  # fmt: skip
    proc = subprocess.run(argv, capture_output=True, text=True, env=child_env(dsn))
    if proc.returncode != 0:
        return {"status": failure(proc)}
    lines = proc.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else {"status": "failed: no output"}


def print_table(
    results: dict[str, dict], columns: dict[str, Column], args: argparse.Namespace
) -> None:
    def plural(count: int, word: str) -> str:
        return f"{count:,} {word}{'s' if count != 1 else ''}"

    print(
        f"fetch-all of {plural(args.rows, 'row')} x {plural(len(columns), 'column')} "
        f"({', '.join(columns)}), median of {plural(args.runs, 'run')}"
        + (", cyclic GC off" if args.no_gc else "")
    )
    floor = results.get(FLOOR, {}).get("times")
    floor_median = statistics.median(floor) if floor else None
    header = f"{'driver':<10} {'median s':>9} {'min s':>9} {'max s':>9} {'x libpq':>8}  tls"
    print(header)
    print("-" * len(header))
    notes = []
    for name, result in results.items():
        times = result.get("times")
        if not times:
            print(f"{name:<10} {result.get('status', 'no runs')}")
            continue
        median = statistics.median(times)
        ratio = f"{median / floor_median:7.2f}x" if floor_median else f"{'-':>8}"
        print(
            f"{name:<10} {median:9.3f} {min(times):9.3f} {max(times):9.3f} {ratio}  "
            f"{'yes' if result['tls'] else 'no'}"
        )
        # The floor reads text and has no types to report.
        types = result.get("types", [spec.types.split()[0] for spec in columns.values()])
        wrong: dict[str, list[str]] = {}
        for (column, spec), got in zip(columns.items(), types, strict=True):
            if got not in spec.types.split():
                wrong.setdefault(got, []).append(column)
        if wrong:
            found = "; ".join(f"{got} for {', '.join(cols)}" for got, cols in wrong.items())
            notes.append(f"{name} returned {found}: not comparable")
    for note in notes:
        print(f"note: {note}")


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    add_dsn_argument(parser)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per query (1000000)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per driver (3)")
    parser.add_argument(
        "--columns",
        default="mixed",
        help="comma-separated column sets or single columns, or 'all' (default: mixed); "
        + "; ".join(f"{s}: {', '.join(cols)}" for s, cols in COLUMN_SETS.items()),
    )
    parser.add_argument(
        "--drivers",
        default=",".join(DRIVERS),
        help=f"comma-separated drivers to run (default: {','.join(DRIVERS)})",
    )
    parser.add_argument(
        "--no-gc",
        action="store_true",
        help="disable Python's cyclic garbage collector in the drivers' processes; the "
        "difference is what collection passes over the growing rows cost",
    )
    parser.add_argument("--worker", choices=list(PYTHON_DRIVERS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rows < 1 or args.runs < 1:
        parser.error("--rows and --runs must be at least 1")
    columns = select_columns(args.columns)
    query = build_query(columns, args.rows)

    if args.worker:
        if not args.dsn:
            raise SystemExit("bench_fetch: a worker needs a DSN")
        if args.no_gc:
            gc.disable()
        print(
            json.dumps(run_worker(args.worker, args.dsn, query, args.rows, len(columns), args.runs))
        )
        return

    drivers = [d.strip() for d in args.drivers.split(",") if d.strip()]
    unknown = [d for d in drivers if d not in DRIVERS]
    if unknown:
        parser.error(f"unknown driver(s) {', '.join(unknown)} (known: {', '.join(DRIVERS)})")

    # A throwaway cluster is reached in plain TCP: TLS would add the same cipher work
    # to every driver and hide the differences this measures.
    with server_dsn(args.dsn, sslmode="disable") as dsn:
        results: dict[str, dict] = {}
        for name in drivers:
            if name == FLOOR:
                results[name] = run_floor(dsn, query, args.rows, args.runs)
            else:
                results[name] = run_python_driver(name, dsn, args)
    print_table(results, columns, args)


if __name__ == "__main__":
    main()
