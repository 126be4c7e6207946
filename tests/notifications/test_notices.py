"""Server notices: captured during an exchange, delivered to connection.notices after it."""

from __future__ import annotations

import collections

import pytest

import tessera2
from tessera2 import _tessera
from tessera2.extensions import make_dsn


@pytest.fixture
def chatty(dsn):
    """A session whose server reports every transaction start and end as a notice."""
    conn = _tessera._connect(make_dsn(dsn, options="-c client_min_messages=debug5"))
    yield conn
    conn.close()


def exchange(conn, times: int) -> None:
    for _ in range(times):
        conn.set_client_encoding("LATIN1")
        conn.set_client_encoding("UTF8")


def test_notices_arrive_as_text(chatty) -> None:
    exchange(chatty, 1)
    assert chatty.notices
    assert all(isinstance(n, str) and n.startswith("DEBUG:  ") for n in chatty.notices)
    assert chatty.notices[-1].endswith("\n")


def test_list_keeps_the_last_fifty(chatty) -> None:
    exchange(chatty, 1)
    assert chatty.notices
    chatty.notices.clear()
    chatty.notices.append("marker")
    # At least one notice a round (how many depends on the server's version and on
    # what the session did before), so sixty rounds bring more than fifty.
    exchange(chatty, 60)
    assert len(chatty.notices) == 50
    assert "marker" not in chatty.notices  # the oldest went first


def test_any_sink_with_append(chatty) -> None:
    chatty.notices = collections.deque(maxlen=5)
    exchange(chatty, 10)
    assert isinstance(chatty.notices, collections.deque) and len(chatty.notices) == 5


class Refusing:
    def __init__(self) -> None:
        self.calls = 0

    def append(self, item: str) -> None:
        self.calls += 1
        raise RuntimeError("full")


@pytest.mark.parametrize("make_sink", [lambda: None, Refusing], ids=["none", "raising"])
def test_broken_sink_never_reaches_the_caller(chatty, make_sink) -> None:
    sink = make_sink()
    chatty.notices = sink
    exchange(chatty, 3)  # would raise if delivery let an error through
    if isinstance(sink, Refusing):
        # A failing append drops the rest of that batch: one call per delivery.
        assert sink.calls == 6
    assert chatty.closed == 0


def test_sink_using_the_same_connection_is_refused(dsn: str) -> None:
    """A notices sink runs while the connection's lock is held: statements and
    lock-taking methods on that connection are refused instead of waiting forever."""
    conn = tessera2.connect(dsn)
    try:
        seen: list[str] = []

        class Sink:
            def append(self, notice: str) -> None:
                for call in (lambda: conn.cursor().execute("SELECT 1"), conn.commit, conn.close):
                    try:
                        call()
                    except tessera2.ProgrammingError as exc:
                        seen.append(str(exc))

        conn.notices = Sink()
        cur = conn.cursor()
        cur.execute("DO $$ BEGIN RAISE NOTICE 'hello'; END $$")
        assert seen == [
            "statements cannot be sent from code running during another operation of the "
            "same connection",
            "commit cannot be used while an asynchronous query is underway",
            "close cannot be used while an asynchronous query is underway",
        ]
        cur.execute("SELECT 2")
        assert cur.fetchone() == (2,)
    finally:
        conn.close()
