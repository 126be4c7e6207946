"""Collecting a connection: an open one is reported with a ResourceWarning, then closed."""

from __future__ import annotations

import gc
import sys
import warnings
from collections.abc import Callable
from typing import Any

import pytest

import tessera2
from tessera2.extensions import connection


class Subclassed(connection):
    pass


def _wait_backend_gone(dsn: str, pid: int) -> bool:
    """True once the server has no session with this backend pid (bounded wait)."""
    probe = tessera2.connect(dsn)
    probe.autocommit = True
    try:
        cur = probe.cursor()
        # The server ends the session after the client's termination message arrives;
        # pg_sleep paces the bounded poll.
        for _ in range(100):
            cur.execute(
                "SELECT count(*), pg_sleep(0.05) FROM pg_stat_activity WHERE pid = %s", (pid,)
            )
            row = cur.fetchone()
            assert row is not None
            if not row[0]:
                return True
        return False
    finally:
        probe.close()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda dsn: tessera2.connect(dsn), id="connect"),
        pytest.param(lambda dsn: connection(dsn), id="type"),
        pytest.param(
            lambda dsn: tessera2.connect(dsn, connection_factory=Subclassed), id="subclass"
        ),
    ],
)
def test_open_connection_dropped_warns_once_and_is_closed(
    dsn: str, make: Callable[[str], Any]
) -> None:
    conn = make(dsn)
    pid = conn.get_backend_pid()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del conn
        gc.collect()
    texts = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert len(texts) == 1 and texts[0].startswith("unclosed connection <")
    # A recorded warning keeps its source, the connection, alive; once it goes, the
    # connection is closed as it always was, without a second warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del caught
        gc.collect()
    assert _wait_backend_gone(dsn, pid)


@pytest.mark.parametrize("finish", ["close", "broken"])
def test_closed_or_broken_connection_dropped_is_silent(dsn: str, finish: str) -> None:
    conn = tessera2.connect(dsn)
    if finish == "close":
        conn.close()
    else:
        killer = tessera2.connect(dsn)
        killer.autocommit = True
        killer.cursor().execute("SELECT pg_terminate_backend(%s)", (conn.get_backend_pid(),))
        killer.close()
        with pytest.raises(tessera2.OperationalError):
            conn.cursor().execute("SELECT 1")
        assert conn.closed == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del conn
        gc.collect()


def test_warning_hides_the_password(dsn: str) -> None:
    conn = tessera2.connect(dsn, password="s3cret-word")
    with pytest.warns(ResourceWarning) as record:
        del conn
        gc.collect()
    text = str(record[0].message)
    assert "s3cret-word" not in text and "password=xxx" in text


def test_warning_as_error_is_unraisable_and_the_session_still_ends(
    dsn: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    seen: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    conn = tessera2.connect(dsn)
    pid = conn.get_backend_pid()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        del conn
        gc.collect()
    assert [type(u.exc_value) for u in seen] == [ResourceWarning]
    seen.clear()  # the report holds the connection
    gc.collect()
    assert _wait_backend_gone(dsn, pid)


def test_exception_in_flight_survives_the_warning(dsn: str) -> None:
    def leaks_then_raises() -> None:
        conn = tessera2.connect(dsn)  # noqa: F841 - dropped while the exception unwinds
        raise LookupError("kept")

    with pytest.warns(ResourceWarning), pytest.raises(LookupError, match="^kept$"):
        leaks_then_raises()
        gc.collect()
