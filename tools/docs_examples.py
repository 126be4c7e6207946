"""Run the Python examples of the documentation against a throwaway server.

Every fenced ``python`` block of a page runs, in the order of the page, in one fresh
interpreter per page, so a page may build on its own earlier examples but never on
another page's.  A block preceded by the line ``<!-- no-run -->`` is shown but not
run (for examples that need something the runner cannot give, such as a second
machine).  Before each page the database ``test`` is created anew, and the libpq
variables ``PGHOST``, ``PGPORT`` and ``PGUSER`` point at the server, so examples
connect with ``tessera2.connect("dbname=test")`` as a reader would.

    python tools/docs_examples.py [PAGE.md ...]

``TESSERA_TEST_DSN`` points the runner at an existing server instead of starting
one; its user must be allowed to create databases.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

NO_RUN = "<!-- no-run -->"
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>```+|~~~+)\s*(?P<info>[^\s`]*)")


@dataclass
class Block:
    path: Path
    line: int
    code: str


def extract_blocks(path: Path) -> list[Block]:
    """Return the runnable ``python`` blocks of one Markdown page."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks: list[Block] = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info, indent = m["fence"], m["info"], len(m["indent"])
        start = i
        body: list[str] = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        i += 1
        skipped = start > 0 and lines[start - 1].strip() == NO_RUN
        if info == "python" and not skipped:
            blocks.append(Block(path, start + 2, textwrap.dedent("\n".join(body))))
    return blocks


_PAGE_RUNNER = r"""
import signal, sys, traceback
# Started from a background job, the interpreter would inherit SIGINT ignored; the
# page on Ctrl-C needs the interpreter's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
blocks = {blocks!r}
ns = {{"__name__": "__main__"}}
for line, code in blocks:
    try:
        exec(compile(code, "{path}:" + str(line), "exec"), ns)
    except BaseException:
        traceback.print_exc()
        print("FAILED-AT-LINE", line)
        sys.exit(1)
"""


def run_page(path: Path, blocks: list[Block], env: dict[str, str], reset_db) -> tuple[bool, str]:
    reset_db()
    script = _PAGE_RUNNER.format(blocks=[(b.line, b.code) for b in blocks], path=path)
    proc = subprocess.run(
        [sys.executable, "-c", script],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        cwd=str(ROOT),
    )
    return proc.returncode == 0, proc.stdout + proc.stderr


def default_pages() -> list[Path]:
    docs = ROOT / "docs"
    return [docs / "index.md", *sorted((docs / "guide").glob("*.md"))]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pages", nargs="*", type=Path)
    args = parser.parse_args(argv)
    pages = [p.resolve() for p in args.pages] or default_pages()

    import tessera2
    from tessera2.extensions import parse_dsn

    cluster = None
    dsn = os.environ.get("TESSERA_TEST_DSN")
    if not dsn:
        import pgcluster

        cluster = pgcluster.Cluster()
        cluster.start()
        dsn = cluster.socket_dsn(user="postgres")
    try:
        params = parse_dsn(dsn)
        env = dict(os.environ)
        env.pop("TESSERA_TEST_DSN", None)
        for key, var in (("host", "PGHOST"), ("port", "PGPORT"), ("user", "PGUSER")):
            if params.get(key):
                env[var] = params[key]
            else:
                env.pop(var, None)
        env.pop("PGDATABASE", None)
        admin_dsn = tessera2.extensions.make_dsn(dsn, dbname="postgres")

        def reset_db() -> None:
            conn = tessera2.connect(admin_dsn)
            conn.autocommit = True
            with conn.cursor() as cur:
                # A page may leave prepared transactions behind; they pin the database.
                cur.execute("SELECT gid FROM pg_prepared_xacts WHERE database = 'test'")
                for (gid,) in cur.fetchall():
                    cur.execute("ROLLBACK PREPARED %s", (gid,))
                cur.execute("DROP DATABASE IF EXISTS test WITH (FORCE)")
                cur.execute("CREATE DATABASE test")
            conn.close()

        passed = failed = 0
        for page in pages:
            blocks = extract_blocks(page)
            if not blocks:
                continue
            ok, output = run_page(page, blocks, env, reset_db)
            rel = page.relative_to(ROOT) if page.is_relative_to(ROOT) else page
            if ok:
                passed += 1
                print(f"ok      {rel} ({len(blocks)} examples)")
            else:
                failed += 1
                print(f"FAILED  {rel}\n{textwrap.indent(output.rstrip(), '    ')}")
        print(f"examples: {passed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        if cluster is not None:
            cluster.stop(remove=True)


if __name__ == "__main__":
    sys.exit(main())
