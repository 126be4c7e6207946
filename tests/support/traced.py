"""Reading the native core's debug trace in tests: what a connection sent to the server.

Every statement and command handed to libpq leaves one ``[pid] sent: <kind> <text>``
line on standard error when TESSERA_DEBUG is set, whatever function sent it; the kinds
are ``statement``, ``command`` (the system's own: BEGIN, SET, COMMIT, ...), ``async``
and ``pipelined``; a statement asking for binary rows (a cursor's ``binary``) is of the
kind with ``/binary`` added. executemany() with bound parameters sends
``pipelined/prepare`` (the statement with $n), ``pipelined/describe`` and
``pipelined/bound`` (one per row run with its values bound; the text is the
statement with $n). The asyncio dialect's bound pages send ``async/prepare`` and
``async/describe`` (a page's text tried in a savepoint), ``async/params`` (prepared and
run in one go) and ``async/prepared`` (the unnamed statement run again). An asyncio
connection's BEGIN sent ahead of a transaction's first statement, in one round trip, is
``async/begin``.
"""

from __future__ import annotations

KINDS = (
    "statement",
    "command",
    "async",
    "pipelined",
    "statement/binary",
    "async/binary",
    "pipelined/binary",
    "pipelined/prepare",
    "pipelined/describe",
    "pipelined/bound",
    "pipelined/bound/binary",
    "async/prepare",
    "async/describe",
    "async/params",
    "async/prepared",
    "async/begin",
)
PIPELINED = tuple(kind for kind in KINDS if kind.startswith("pipelined"))
_TAG = "] sent: "


def statements_sent(trace: str, *kinds: str) -> list[str]:
    """The texts sent, in order, of the given kinds (every kind when none is given)."""
    wanted = kinds or KINDS
    unknown = set(wanted) - set(KINDS)
    assert not unknown, f"unknown kinds {unknown}"
    sent = []
    for line in trace.splitlines():
        _, tag, rest = line.partition(_TAG)
        if not tag:
            continue
        kind, _, text = rest.partition(" ")
        if kind in wanted:
            sent.append(text)
    return sent
