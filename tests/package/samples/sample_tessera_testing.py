"""Tests written the way a user of ``tessera2.testing`` writes them.

Run with ``pytest -p tessera2.testing``; the test order matters: the later tests check
that nothing of the earlier ones is left.
"""

import pytest

import tessera2


def test_dsn_reaches_the_server(tessera_dsn):
    conn = tessera2.connect(tessera_dsn)
    try:
        cur = conn.cursor()
        cur.execute("SELECT current_setting('server_version_num')::int >= 100000")
        assert cur.fetchone() == (True,)
    finally:
        conn.close()


def test_commit_and_rollback_within_the_test(tessera_conn):
    cur = tessera_conn.cursor()
    cur.execute("CREATE TABLE sample_items (n int)")
    cur.execute("INSERT INTO sample_items VALUES (1)")
    tessera_conn.commit()
    cur.execute("INSERT INTO sample_items VALUES (2)")
    tessera_conn.rollback()
    cur.execute("SELECT array_agg(n) FROM sample_items")
    assert cur.fetchone() == ([1],)
    with tessera_conn:
        cur.execute("INSERT INTO sample_items VALUES (3)")
    cur.execute("SELECT count(*) FROM sample_items")
    assert cur.fetchone() == (2,)


def test_a_failed_statement_is_rolled_back(tessera_conn):
    cur = tessera_conn.cursor()
    cur.execute("CREATE TABLE sample_other (n int PRIMARY KEY)")
    tessera_conn.commit()
    with pytest.raises(tessera2.IntegrityError):
        cur.execute("INSERT INTO sample_other VALUES (1), (1)")
    tessera_conn.rollback()
    cur.execute("SELECT count(*) FROM sample_other")
    assert cur.fetchone() == (0,)
    # Committing a failed transaction rolls it back, as it does on a real connection.
    cur.execute("INSERT INTO sample_other VALUES (7)")
    with pytest.raises(tessera2.DataError):
        cur.execute("SELECT 1 / 0")
    tessera_conn.commit()
    cur.execute("SELECT count(*) FROM sample_other")
    assert cur.fetchone() == (0,)


def test_nothing_is_left_from_earlier_tests(tessera_conn, tessera_dsn):
    cur = tessera_conn.cursor()
    cur.execute("SELECT to_regclass('sample_items'), to_regclass('sample_other')")
    assert cur.fetchone() == (None, None)
    other = tessera2.connect(tessera_dsn)
    try:
        other_cur = other.cursor()
        other_cur.execute("SELECT count(*) FROM pg_class WHERE relname LIKE 'sample\\_%'")
        assert other_cur.fetchone() == (0,)
    finally:
        other.close()


def test_autocommit_is_refused(tessera_conn):
    with pytest.raises(tessera2.ProgrammingError, match="one transaction"):
        tessera_conn.autocommit = True
    with pytest.raises(tessera2.ProgrammingError, match="one transaction"):
        tessera_conn.set_session(autocommit=True)
    assert tessera_conn.autocommit is False
