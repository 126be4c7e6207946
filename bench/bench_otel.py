"""What tracing costs on the tiny-query workload: OpenTelemetry absent, installed but off, and on.

Run: python bench/bench_otel.py [--dsn DSN] [--queries N] [--repeats N]
Without --dsn (or TESSERA_BENCH_DSN / TESSERA_DSN) a throwaway cluster is started for the run.

Each measurement runs in a fresh interpreter, the three modes in turn in every repeat (in a turning order),
so that a slow minute of the machine hits all of them alike; the table shows the
best and the median time per query of each mode, and the best against "absent"
(on a shared machine the best is the steadier figure).  "absent" makes every import
of ``opentelemetry`` fail, as on a machine without the package; "off" imports it and
``tessera2.otel`` without switching them on; "on" switches tracing and metrics on
with the SDK, its spans handed to an exporter that drops them.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

from benchserver import add_dsn_argument, server_dsn

MODES = ("absent", "off", "on")

WORKER = r"""
import sys, time
mode, dsn, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "absent":
    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name == "opentelemetry" or name.startswith("opentelemetry."):
                raise ImportError(f"no module named {name!r}")
            return None
    sys.meta_path.insert(0, Refuse())
import tessera2
if mode in ("off", "on"):
    import opentelemetry.trace
    import tessera2.otel
if mode == "on":
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

    class Drop(SpanExporter):
        def export(self, spans):
            return SpanExportResult.SUCCESS

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(Drop()))
    tessera2.otel.instrument(provider, MeterProvider())
conn = tessera2.connect(dsn)
conn.autocommit = True
cur = conn.cursor()
for i in range(200):
    cur.execute("SELECT %s::int4 + 1", (i,))
    cur.fetchone()
start = time.perf_counter()
for i in range(n):
    cur.execute("SELECT %s::int4 + 1", (i,))
    cur.fetchone()
print(time.perf_counter() - start)
conn.close()
"""


def measure(mode: str, dsn: str, queries: int) -> float:
    out = subprocess.run(
        [sys.executable, "-c", WORKER, mode, dsn, str(queries)],
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout.strip())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_dsn_argument(parser)
    parser.add_argument("--queries", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    with server_dsn(args.dsn, socket=True) as dsn:
        times: dict[str, list[float]] = {mode: [] for mode in MODES}
        for repeat in range(args.repeats):
            # The order turns with each repeat: none of the modes always runs first.
            shift = repeat % len(MODES)
            for mode in MODES[shift:] + MODES[:shift]:
                times[mode].append(measure(mode, dsn, args.queries))
    base = min(times["absent"])
    print(f"{args.queries} queries, {args.repeats} repeats; microseconds per query")
    print(f"{'mode':<8} {'best':>8} {'median':>8} {'best vs absent':>15}")
    for mode in MODES:
        best, median = min(times[mode]), statistics.median(times[mode])
        per = 1e6 / args.queries
        print(f"{mode:<8} {best * per:>8.2f} {median * per:>8.2f} {best / base:>14.3f}x")


if __name__ == "__main__":
    main()
