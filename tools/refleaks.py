"""Reference-leak run: each test module repeated in one process on a debug interpreter.

Usage (through tools/leaks.sh, which builds the extension for the debug interpreter):

    python3-dbg tools/refleaks.py [--warmups W] [--checks C] [pytest args...]

Every test module collected is run W + C times in a row inside one pytest session,
its module fixtures kept across the repeats. After each repeat the garbage collector
runs and ``sys.gettotalrefcount()`` and ``sys.getallocatedblocks()`` are read. The
first W repeats fill caches and are ignored; a module whose count grew in every one of
the C checked repeats leaks, as the interpreter's own suite judges its extensions. The
exit status is 1 when a module leaked or a test failed.
"""

from __future__ import annotations

import argparse
import functools
import gc
import re
import sys
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import pytest


@dataclass
class ModuleFigures:
    """How the counts changed over each repeat of one module.

    The lists are made at their full length before the first repeat and only ever
    hold the (small, shared) integers of the changes, so keeping the figures adds
    nothing to what is counted.
    """

    name: str
    tests: int
    repeats: int
    refs: list[int] = field(default_factory=list)
    blocks: list[int] = field(default_factory=list)
    total_refs: int = 0
    done: bool = False

    def __post_init__(self) -> None:
        self.refs = [0] * self.repeats
        self.blocks = [0] * self.repeats


def _clear_caches() -> None:
    """Empty the caches of the interpreter that grow with what is run, so a first use
    after the warm-up does not look like a leak."""
    re.purge()
    sys._clear_type_cache()
    typing = sys.modules.get("typing")
    for cleanup in getattr(typing, "_cleanups", []):
        cleanup()


def _drop_spent_finalizers(session: pytest.Session) -> None:
    """Forget the finalizers that a test's fixtures leave on the longer-lived fixtures
    they used.

    pytest appends ``partial(dependent.finish, request=...)`` to, say, a session
    fixture's finalizer list each time a test's fixture uses it, and empties that
    list only when the session fixture ends: one entry (and the request it holds) per
    test run. Once the dependent fixture has finished they do nothing, so dropping
    them keeps pytest's own bookkeeping out of the counts.
    """
    seen: set[int] = set()
    for item in session.items:
        info = getattr(item, "_fixtureinfo", None)
        for defs in getattr(info, "name2fixturedefs", {}).values():
            for fixturedef in defs:
                if id(fixturedef) in seen:
                    continue
                seen.add(id(fixturedef))
                _drop_spent(fixturedef)
    seen.clear()


def _drop_spent(fixturedef: Any) -> None:
    finalizers = getattr(fixturedef, "_finalizers", None)
    if finalizers:
        finalizers[:] = [
            f
            for f in finalizers
            if not (
                isinstance(f, functools.partial)
                and getattr(f.func, "__name__", "") == "finish"
                and getattr(getattr(f.func, "__self__", None), "cached_result", 0) is None
            )
        ]


def _counts() -> tuple[int, int]:
    _clear_caches()
    for _ in range(3):
        gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return refs, sys.getallocatedblocks()


class RefleakPlugin:
    """Replaces pytest's run loop with the repeated one."""

    def __init__(self, warmups: int, checks: int) -> None:
        self.warmups = warmups
        self.checks = checks
        self.figures: list[ModuleFigures] = []
        self.failed: list[str] = []
        self.runs = 0

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if report.when == "call" or (report.when == "setup" and not report.passed):
            self.runs += 1
        if report.failed and report.nodeid not in self.failed:
            self.failed.append(report.nodeid)

    @staticmethod
    def _modules(items: list[pytest.Item]) -> Iterator[list[pytest.Item]]:
        group: list[pytest.Item] = []
        for item in items:
            if group and item.module is not group[0].module:  # type: ignore[attr-defined]
                yield group
                group = []
            group.append(item)
        if group:
            yield group

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session: pytest.Session) -> bool:
        if session.config.option.collectonly:
            return True
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        modules = list(self._modules(session.items))
        repeats = self.warmups + self.checks
        for m, items in enumerate(modules):
            following = modules[m + 1][0] if m + 1 < len(modules) else None
            figures = ModuleFigures(items[0].module.__name__, len(items), repeats)  # type: ignore[attr-defined]
            self.figures.append(figures)
            refs_before, blocks_before = _counts()
            for repeat in range(repeats):
                for i, item in enumerate(items):
                    if i + 1 < len(items):
                        nextitem: pytest.Item | None = items[i + 1]
                    else:
                        # Keep this module's fixtures (not the test's) for its next
                        # repeat and for the count: they are torn down once it is taken.
                        nextitem = item.getparent(pytest.Module)  # type: ignore[assignment]
                    item.config.hook.pytest_runtest_protocol(item=item, nextitem=nextitem)
                    # Captured output is kept on the item, which lives on.
                    sections = getattr(item, "_report_sections", None)
                    if sections:
                        sections.clear()
                    if session.shouldfail or session.shouldstop:
                        return True
                if reporter is not None:
                    # The reporter keeps every report; that would count as ours.
                    reporter.stats.clear()
                _drop_spent_finalizers(session)
                refs, blocks = _counts()
                figures.refs[repeat] = refs - refs_before
                figures.blocks[repeat] = blocks - blocks_before
                refs_before, blocks_before = refs, blocks
            figures.total_refs = refs_before
            figures.done = True
            session._setupstate.teardown_exact(following)
        return True

    def summary(self) -> tuple[list[str], bool]:
        """The per-module lines and whether any module leaked."""
        lines = []
        leaked = False
        for f in self.figures:
            if not f.done:
                continue
            ref_deltas = f.refs[self.warmups :]
            block_deltas = f.blocks[self.warmups :]
            verdict = []
            if ref_deltas and all(d >= 1 for d in ref_deltas):
                verdict.append("LEAKS REFERENCES")
            if block_deltas and all(d >= 1 for d in block_deltas):
                verdict.append("LEAKS MEMORY BLOCKS")
            leaked = leaked or bool(verdict)
            lines.append(
                f"{f.name:<34} {f.tests:>4} tests  refs {ref_deltas}  blocks {block_deltas}"
                f"  total refs {f.total_refs}  {' '.join(verdict) or 'ok'}"
            )
        return lines, leaked


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--warmups", type=int, default=3, help="repeats ignored (default 3)")
    parser.add_argument("--checks", type=int, default=3, help="repeats judged (default 3)")
    args, pytest_args = parser.parse_known_args(argv)
    if args.warmups < 1 or args.checks < 1:
        parser.error("--warmups and --checks must be at least 1")
    if not hasattr(sys, "gettotalrefcount"):
        print("refleaks: not a debug interpreter (no sys.gettotalrefcount)", file=sys.stderr)
        return 2
    plugin = RefleakPlugin(args.warmups, args.checks)
    status = pytest.main(["-p", "no:cacheprovider", *pytest_args], plugins=[plugin])
    lines, leaked = plugin.summary()
    # pytest's own tally is emptied after every repeat (it keeps each report).
    print(
        f"\n== reference-leak run: {args.warmups} warm-up + {args.checks} checked repeats,"
        f" {plugin.runs} test runs in {len(plugin.figures)} modules"
    )
    for line in lines:
        print(line)
    if plugin.failed:
        print(f"== {len(plugin.failed)} test(s) failed in some repeat:")
        for nodeid in plugin.failed:
            print(f"   {nodeid}")
    print("== leaks found" if leaked else "== no leaks")
    if leaked or plugin.failed:
        return 1
    return 0 if status in (0, pytest.ExitCode.NO_TESTS_COLLECTED) else int(status)


if __name__ == "__main__":
    sys.exit(main())
