"""Reading rows: fetch methods, iteration, scroll, named cursors, row factories, cast."""

from __future__ import annotations

import pytest
from support.asyncwait import wait

import tessera2
from tessera2 import extensions

FIVE = "SELECT generate_series(1, 5)"


def test_fetch_methods_walk_the_result(conn) -> None:
    cur = conn.cursor()
    cur.execute(FIVE)
    assert cur.fetchmany(2) == [(1,), (2,)]
    assert cur.rownumber == 2
    assert cur.fetchmany(-1) == [(3,), (4,), (5,)]
    assert cur.fetchall() == [] and cur.fetchone() is None and cur.fetchmany() == []
    cur.execute(FIVE)
    cur.arraysize = 3
    assert cur.fetchmany() == [(1,), (2,), (3,)]
    assert cur.fetchmany(size=None) == [(4,), (5,)]
    cur.execute(FIVE)
    assert [r for r in cur] == [(1,), (2,), (3,), (4,), (5,)]
    with pytest.raises(TypeError):
        cur.fetchmany(object())
    assert cur.fetchmany(size=2.7) == []  # int() of the size, as documented


def test_fetch_without_results(conn) -> None:
    cur = conn.cursor()
    for call in (cur.fetchone, cur.fetchall, cur.fetchmany):
        with pytest.raises(tessera2.ProgrammingError, match="^no results to fetch$"):
            call()
    cur.close()
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        cur.fetchone()
    with pytest.raises(tessera2.InterfaceError, match="^cursor already closed$"):
        iter(cur)


def test_zero_rows(conn) -> None:
    cur = conn.cursor()
    cur.execute("SELECT 1 WHERE false")
    assert cur.rowcount == 0 and cur.description is not None
    assert cur.fetchone() is None and cur.fetchall() == [] and list(cur) == []


def test_scroll_unnamed(conn) -> None:
    cur = conn.cursor()
    cur.execute(FIVE)
    cur.fetchall()
    cur.scroll(-1)
    assert cur.fetchone() == (5,)
    cur.scroll(0, "absolute")
    assert cur.fetchone() == (1,)
    cur.scroll(4, mode="absolute")
    for value, mode in ((5, "absolute"), (-1, "absolute"), (10, "relative")):
        with pytest.raises(
            tessera2.ProgrammingError, match="^scroll destination out of bounds$"
        ) as info:
            cur.scroll(value, mode)
        assert info.value.cursor is cur
    with pytest.raises(
        tessera2.ProgrammingError, match="^scroll mode must be 'relative' or 'absolute'$"
    ):
        cur.scroll(0, "sideways")
    assert cur.fetchone() == (5,)


def test_row_factory(conn) -> None:
    cur = conn.cursor()
    seen = []

    def factory(c):
        seen.append(c)
        return [None] * len(c.description)

    cur.row_factory = factory
    cur.execute("SELECT 1, 'a' UNION ALL SELECT 2, 'b'")
    assert cur.fetchall() == [[1, "a"], [2, "b"]]
    assert seen == [cur, cur]

    cur.row_factory = lambda c: ()  # immutable: the stores fail
    cur.execute("SELECT 1")
    with pytest.raises(TypeError):
        cur.fetchone()
    assert cur.rownumber == 1  # moved past the failed row


def test_failing_typecaster_propagates_and_moves_on(conn) -> None:
    def boom(value, cur):
        raise ValueError(f"bad {value}")

    cur = conn.cursor()
    tessera2.extensions.register_type(tessera2.extensions.new_type((23,), "BOOM", boom), cur)
    cur.execute("SELECT 1 UNION ALL SELECT 2")
    with pytest.raises(ValueError, match="^bad 1$"):
        cur.fetchone()
    with pytest.raises(ValueError, match="^bad 2$"):
        cur.fetchone()
    assert cur.fetchone() is None


def test_typecaster_that_reexecutes_the_cursor_is_refused(conn) -> None:
    def sneaky(value, cur):
        cur.execute("SELECT 'other'")
        return value

    cur = conn.cursor()
    extensions.register_type(extensions.new_type((23,), "SNEAKY", sneaky), cur)
    cur.execute("SELECT 1, 2")
    with pytest.raises(tessera2.ProgrammingError, match="^no results to fetch$"):
        cur.fetchone()


def test_cast(conn) -> None:
    cur = conn.cursor()
    assert cur.cast(23, "42") == 42
    assert cur.cast(999999, "text") == "text"
    assert cur.cast(23, None) is None


class TestNamed:
    def test_execute_declares(self, conn) -> None:
        cur = conn.cursor("c")
        cur.execute("SELECT 1")
        assert cur.query == b'DECLARE "c" CURSOR WITHOUT HOLD FOR SELECT 1'
        with pytest.raises(
            tessera2.ProgrammingError,
            match="^can't call .execute\\(\\) on named cursors more than once$",
        ) as info:
            cur.execute("SELECT 1")
        assert info.value.cursor is cur
        scroll = conn.cursor('we"ird', scrollable=True, withhold=True)
        scroll.execute("SELECT 1")
        assert scroll.query == b'DECLARE "we""ird" SCROLL CURSOR WITH HOLD FOR SELECT 1'
        noscroll = extensions.cursor(conn, "n")
        noscroll.execute("SELECT 1")
        assert noscroll.query == b'DECLARE "n" NO SCROLL CURSOR WITHOUT HOLD FOR SELECT 1'

    def test_fetches(self, conn) -> None:
        cur = conn.cursor("c", scrollable=True)
        cur.execute("SELECT generate_series(1, 10)")
        assert cur.fetchone() == (1,)
        assert cur.fetchmany(3) == [(2,), (3,), (4,)]
        cur.scroll(-2)
        assert cur.fetchone() == (3,)
        cur.scroll(7, "absolute")
        assert cur.fetchall() == [(8,), (9,), (10,)]
        assert cur.fetchone() is None
        assert cur.description[0].name == "generate_series"

    @pytest.mark.parametrize("size", [0, -1, -(2**40)])
    def test_itersize_must_be_positive(self, conn, size: int) -> None:
        cur = conn.cursor("c")
        cur.execute("SELECT generate_series(1, 3)")
        with pytest.raises(ValueError, match="^itersize must be a positive integer$"):
            cur.itersize = size
        assert cur.itersize == 2000
        with pytest.raises(TypeError):
            cur.itersize = "2"
        cur.itersize = 1
        assert list(cur) == [(1,), (2,), (3,)]

    def test_iteration_in_itersize_batches(self, sent_sql) -> None:
        sent = sent_sql(
            """
            cur = conn.cursor("it")
            cur.itersize = 2
            cur.execute("SELECT generate_series(1, 5)")
            assert list(cur) == [(1,), (2,), (3,), (4,), (5,)]
            cur.close()
            """
        )
        assert sent == [
            "BEGIN",
            'DECLARE "it" CURSOR WITHOUT HOLD FOR SELECT generate_series(1, 5)',
            'FETCH FORWARD 2 FROM "it"',
            'FETCH FORWARD 2 FROM "it"',
            'FETCH FORWARD 2 FROM "it"',
            'FETCH FORWARD 2 FROM "it"',
            'CLOSE "it"',
        ]

    def test_close_probes_a_never_executed_cursor(self, sent_sql) -> None:
        sent = sent_sql(
            """
            conn.cursor("fresh").close()
            """
        )
        assert sent == ["SELECT 1 FROM pg_catalog.pg_cursors where name = 'fresh'"]

    def test_close_after_a_failed_transaction_sends_nothing(self, sent_sql) -> None:
        sent = sent_sql(
            """
            import tessera2
            cur = conn.cursor("c")
            cur.execute("SELECT 1")
            try:
                conn.cursor().execute("SELECT 1/0")
            except tessera2.DataError:
                pass
            cur.close()
            assert cur.closed
            """
        )
        assert sent == ["BEGIN", 'DECLARE "c" CURSOR WITHOUT HOLD FOR SELECT 1', "SELECT 1/0"]

    def test_named_cursor_needs_a_transaction(self, conn) -> None:
        conn.autocommit = True
        with pytest.raises(
            tessera2.ProgrammingError, match="^can't use a named cursor outside of transactions$"
        ):
            conn.cursor("c").execute("SELECT 1")
        held = conn.cursor("h", withhold=True)
        held.execute("SELECT generate_series(1, 3)")
        assert held.fetchall() == [(1,), (2,), (3,)]
        held.close()

    def test_mark_after_commit(self, conn) -> None:
        conn.cursor().execute("SELECT 1")  # a transaction is open
        stale = conn.cursor("stale")
        conn.commit()
        with pytest.raises(tessera2.ProgrammingError, match="^named cursor isn't valid anymore$"):
            stale.execute("SELECT 1")
        held = conn.cursor("held", withhold=True)
        held.execute("SELECT generate_series(1, 3)")
        conn.commit()
        assert held.fetchall() == [(1,), (2,), (3,)]  # WITH HOLD survives the commit
        held.close()
        live = conn.cursor("live")
        live.execute("SELECT 1")
        conn.rollback()
        for call in (live.fetchone, live.fetchall, lambda: live.scroll(0), lambda: next(live)):
            with pytest.raises(
                tessera2.ProgrammingError, match="^named cursor isn't valid anymore$"
            ):
                call()

    def test_scroll_sends_move_without_bounds_checks(self, sent_sql) -> None:
        sent = sent_sql(
            """
            cur = conn.cursor("m", scrollable=True)
            cur.execute("SELECT 1")
            cur.scroll(0, "sideways")
            cur.scroll(1, "absolute")
            """
        )
        assert sent[-2:] == ['MOVE 0 FROM "m"', 'MOVE ABSOLUTE 1 FROM "m"']

    def test_long_names_are_not_cut(self, conn) -> None:
        name = "n" * 150
        cur = conn.cursor(name)
        with pytest.raises(tessera2.errors.InvalidCursorName):
            cur.fetchone()  # never declared: the server names the whole (truncated) cursor
        conn.rollback()

    def test_executemany_and_callproc_refused(self, conn) -> None:
        cur = conn.cursor("c")
        with pytest.raises(
            tessera2.ProgrammingError, match="^can't call .executemany\\(\\) on named cursors$"
        ):
            cur.executemany("SELECT 1", [])
        with pytest.raises(
            tessera2.ProgrammingError, match="^can't call .callproc\\(\\) on named cursors$"
        ):
            cur.callproc("now")


def test_description_columns(conn) -> None:
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE d (n numeric(10,2), v varchar(20), i int4, u numeric, t text)")
    cur.execute("SELECT n, v, i, u, t, 1 AS expr FROM d")
    n, v, i, u, t, expr = cur.description
    assert (n.name, n.type_code, n.internal_size, n.precision, n.scale) == ("n", 1700, 10, 10, 2)
    assert (u.internal_size, u.precision, u.scale) == (-1, 65535, 65535)
    assert (v.internal_size, v.precision, v.scale) == (20, None, None)
    assert (i.internal_size, i.type_code) == (4, 23)
    assert t.internal_size == -1 and n.display_size is None and n.null_ok is None
    assert isinstance(n.table_oid, int) and n.table_column == 1 and t.table_column == 5
    assert expr.table_oid is None and expr.table_column is None
    assert n == ("n", 1700, None, 10, 10, 2, None)


def test_executemany_counts(conn) -> None:
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE m (i int)")
    cur.executemany(b"INSERT INTO m VALUES (%s)", [(1,), (2,), (3,)])
    assert cur.rowcount == 3
    cur.executemany("INSERT INTO m VALUES (%s)", iter([]))
    assert cur.rowcount == 0
    cur.executemany("SELECT %s", [(1,), (2,)])
    assert cur.rowcount == 2
    with pytest.raises(tessera2.ProgrammingError, match="^no results to fetch$"):
        cur.fetchall()
    cur.executemany("SET search_path TO public, %s", [("a",), ("b",)])
    assert cur.rowcount == -1


def test_executemany_refused_on_async(dsn: str) -> None:
    aconn = tessera2.connect(dsn, async_=True)
    try:
        wait(aconn)
        with pytest.raises(
            tessera2.ProgrammingError, match="^executemany cannot be used in asynchronous mode$"
        ):
            aconn.cursor().executemany("SELECT 1", [()])
    finally:
        aconn.close()


def test_async_query_results_are_handed_to_the_cursor(dsn: str) -> None:
    aconn = tessera2.connect(dsn, async_=True)
    try:
        wait(aconn)
        cur = aconn.cursor()
        cur.execute("SELECT generate_series(1, 3)")
        assert cur.pgresult_ptr is None
        wait(aconn)
        assert cur.rowcount == 3 and cur.fetchall() == [(1,), (2,), (3,)]
        cur.execute("SELEC")
        with pytest.raises(tessera2.errors.SyntaxError) as info:
            wait(aconn)
        assert info.value.cursor is cur and not aconn.isexecuting()
        gone = aconn.cursor()
        gone.execute("SELECT 1")
        del gone
        with pytest.raises(
            tessera2.InterfaceError, match="^the asynchronous cursor has disappeared$"
        ):
            wait(aconn)
        assert not aconn.isexecuting()
        cur.execute("SELECT 2")
        wait(aconn)
        assert cur.fetchone() == (2,)
    finally:
        aconn.close()


class _Node:
    """A value that refers to itself: garbage only the cyclic collector can free."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.me = self


@pytest.mark.parametrize("enabled", [True, False])
def test_rows_built_with_the_collector_paused(conn, enabled: bool) -> None:
    # A Python typecaster that makes a reference cycle per value, a row factory that
    # runs while the batch is built, and the collector's prior state restored.
    import gc
    import weakref

    made: list[weakref.ref] = []

    def cyclic(text, cur):
        node = _Node(text)
        made.append(weakref.ref(node))
        return [node, {"back": node}]

    cur = conn.cursor()
    extensions.register_type(extensions.new_type((25,), "CYCLIC", cyclic), cur)
    cur.execute("SELECT i, 't' || i FROM generate_series(1, 3000) AS s(i)")
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        rows = cur.fetchmany(1000) + cur.fetchall()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert [(i, value[0].text) for i, value in rows] == [(i, f"t{i}") for i in range(1, 3001)]
    assert all(value[1]["back"] is value[0] for _, value in rows)
    del rows
    gc.collect()
    assert len(made) == 3000 and all(ref() is None for ref in made)


def test_collection_runs_after_a_paused_batch(conn) -> None:
    # No collection walks the batch while it is built, and its allocations still count:
    # the collector starts by itself soon after, without an explicit gc.collect().
    import gc

    seen = [0]
    started_at: list[int] = []

    def boxed(text, cur):
        seen[0] += 1
        return [int(text)]

    def callback(phase, info):
        if phase == "start":
            started_at.append(seen[0])

    cur = conn.cursor()
    extensions.register_type(extensions.new_type((23,), "BOXED", boxed), cur)
    cur.execute("SELECT i FROM generate_series(1, 5000) AS s(i)")
    gc.collect()
    gc.callbacks.append(callback)
    try:
        rows = cur.fetchall()
        junk = [[] for _ in range(1000)]
    finally:
        gc.callbacks.remove(callback)
    assert started_at and all(count == 5000 for count in started_at)
    assert rows[-1] == ([5000],) and len(junk) == 1000


@pytest.mark.parametrize(
    ("query", "tracked"),
    [
        (
            "SELECT i, i::float8, 't' || i, NULL, now(), current_date FROM generate_series(1, 3) i",
            False,
        ),
        # Decimal is a type the collector tracks on some interpreters (3.13): the row then
        # stays tracked too.
        ("SELECT i, i::numeric FROM generate_series(1, 3) i", None),
        ("SELECT i, ARRAY[i] FROM generate_series(1, 3) i", True),
        # A bytea view over its chunk can refer to nothing else: its row is untracked.
        ("SELECT i, '\\x01'::bytea, NULL::bytea FROM generate_series(1, 3) i", False),
        ("SELECT i, '\\x01'::bytea, ARRAY[i] FROM generate_series(1, 3) i", True),
    ],
)
@pytest.mark.parametrize("binary", [False, True])
def test_rows_of_atomic_values_are_left_to_the_collector_untracked(
    conn, query, tracked: bool | None, binary: bool
) -> None:
    # Rows holding only values that can be in no cycle are untracked; rows holding a
    # list stay tracked, so cycles through them are found. Binary results alike.
    import gc

    conn.binary = binary
    cur = conn.cursor()
    cur.execute(query)
    rows = cur.fetchall()
    if tracked is None:
        tracked = any(gc.is_tracked(value) for value in rows[0])
    assert [gc.is_tracked(row) for row in rows] == [tracked] * 3
    cur.execute(query)
    assert gc.is_tracked(cur.fetchone()) is tracked  # one row: the same rule


SHARED_BYTEA = (
    "SELECT int4send(i), NULL::bytea, ''::bytea, decode(repeat(to_hex(i % 16), 6000), 'hex')"
    " FROM generate_series(1, 3000) AS s(i)"
)


def _bytea_rows(i: int) -> tuple:
    return (i.to_bytes(4, "big"), None, b"", bytes([(i % 16) * 17]) * 3000)


def _chunk_size(view: memoryview) -> int:
    return memoryview(view.obj).nbytes


@pytest.mark.parametrize("binary", [False, True])
def test_bytea_values_of_a_batch_share_bounded_chunks(conn, binary: bool) -> None:
    # The small values of a batch are views into shared chunks of at most 64 KiB (a
    # value kept keeps no more alive), each a view of its own bytes only; a large
    # value has a chunk of its own. A view released leaves its neighbours intact. The
    # views can be in no cycle, and no collection walks them, nor their rows.
    import gc

    conn.binary = binary
    cur = conn.cursor()
    cur.execute(SHARED_BYTEA)
    gc.collect()
    seen = len(gc.get_objects())
    rows = cur.fetchmany(7) + cur.fetchall()
    assert len(gc.get_objects()) - seen < 100
    assert [tuple(v if v is None else bytes(v) for v in row) for row in rows] == [
        _bytea_rows(i) for i in range(1, 3001)
    ]
    small = [row[0] for row in rows]
    assert all(type(v) is memoryview and v.readonly and v.format == "c" for v in small)
    assert [(len(v), v.nbytes, v.tobytes(), v[1:3].tobytes()) for v in small[:2]] == [
        (4, 4, b"\0\0\0\x01", b"\0\0"),
        (4, 4, b"\0\0\0\x02", b"\0\0"),
    ]
    chunks = {id(v.obj): v.obj for v in small}
    assert 2 < len(chunks) < 100
    assert max(_chunk_size(v) for v in small) <= 65536
    # A chunk shows the values written into it, side by side, and nothing more.
    assert b"".join(bytes(memoryview(c)) for c in chunks.values()) == b"".join(map(bytes, small))
    assert all(_chunk_size(row[3]) == 3000 for row in rows)
    assert not any(gc.is_tracked(row) for row in rows)
    small[1].release()
    with pytest.raises(ValueError):
        bytes(small[1])
    assert bytes(small[0]) == b"\0\0\0\x01" and bytes(small[2]) == b"\0\0\0\x03"
    kept = small[-1]
    del rows, small
    assert bytes(kept) == (3000).to_bytes(4, "big") and hash(kept) == hash(bytes(kept))
    cur.execute("SELECT '\\x4142'::bytea")
    assert _chunk_size(cur.fetchone()[0]) == 2  # one row alone: a chunk of its own


class _SelfRow(list):
    """A row factory's row that refers to itself: only the collector can free it."""

    def __init__(self, cur) -> None:
        super().__init__([None] * len(cur.description))
        self.me = self


@pytest.mark.parametrize("binary", [False, True])
def test_bytea_views_held_by_cycles_are_freed(conn, binary: bool) -> None:
    # The views no collection walks still go when a cycle holding them is collected,
    # and their chunks with them (the last view of a chunk frees it).
    import gc
    import weakref

    conn.binary = binary
    cur = conn.cursor()
    cur.row_factory = _SelfRow
    cur.execute(SHARED_BYTEA)
    rows = cur.fetchall()
    assert bytes(rows[41][0]) == (42).to_bytes(4, "big") and rows[41].me is rows[41]
    views = [weakref.ref(value) for row in rows for value in row if value is not None]
    del rows
    gc.collect()
    assert [ref for ref in views if ref() is not None] == []


def test_bytea_batches_nest(conn) -> None:
    # A Python typecaster that fetches on another cursor while the outer batch is built:
    # each batch's values come out whole, and the outer one goes on after the inner.
    inner = conn.cursor()

    def fetch_inner(text, cur):
        inner.execute("SELECT decode(repeat(%s, 3), 'hex') FROM generate_series(1, 50)", (text,))
        return [bytes(v) for (v,) in inner.fetchall()]

    cur = conn.cursor()
    extensions.register_type(extensions.new_type((25,), "INNER", fetch_inner), cur)
    cur.execute(
        "SELECT int4send(i), lpad(to_hex(i), 2, '0'), int4send(-i)"
        " FROM generate_series(1, 200) AS s(i)"
    )
    rows = cur.fetchall()
    assert [(bytes(a), b, bytes(c)) for a, b, c in rows] == [
        (i.to_bytes(4, "big"), [bytes([i]) * 3] * 50, (-i).to_bytes(4, "big", signed=True))
        for i in range(1, 201)
    ]


@pytest.mark.parametrize(
    ("make", "inner"),
    [
        # CPython leaves a dict of atomic values untracked until a container goes in.
        (dict, lambda value: value),
        (lambda: {"k": 1}, lambda value: value),
        ((lambda: (dict(),)), lambda value: value[0]),
    ],
    ids=["empty dict", "dict of numbers", "tuple of a dict"],
)
@pytest.mark.parametrize("binary", [False, True])
def test_rows_of_python_typecasters_still_free_their_cycles(
    conn, make, inner, binary: bool
) -> None:
    # A Python typecaster's value may be untracked now and part of a cycle later: the
    # row holding it must stay visible to the collector, or the cycle row -> dict ->
    # row (with a node hanging from it) would never be freed.
    import gc
    import weakref

    conn.binary = binary
    cur = conn.cursor()
    made = extensions.new_type((25,), "MADE", lambda text, cur: make())
    extensions.register_type(made, cur)
    cur.execute("SELECT i, 't' || i FROM generate_series(1, 3) AS s(i)")
    rows = cur.fetchall()
    assert all(gc.is_tracked(row) for row in rows)
    freed = []
    for row in rows:
        node = _Node("n")
        freed.append(weakref.ref(node))
        inner(row[1])["row"], inner(row[1])["node"] = row, node
    del rows, row, node
    gc.collect()
    assert [ref() for ref in freed] == [None] * 3


def described(cur) -> list[tuple[object, ...]] | None:
    """The description as plain values: the seven items, table_oid and table_column."""
    if cur.description is None:
        return None
    return [(*col, col.table_oid, col.table_column) for col in cur.description]


@pytest.fixture
def shapes(conn):
    """Two tables whose columns differ only by the table they belong to."""
    cur = conn.cursor()
    cur.execute("CREATE TEMP TABLE shape_a (a int4, b text)")
    cur.execute("CREATE TEMP TABLE shape_b (a int4, b text)")
    cur.execute("INSERT INTO shape_a VALUES (1, 'x'); INSERT INTO shape_b VALUES (2, 'y')")
    return conn


@pytest.mark.parametrize(
    ("first", "second"),
    [
        ("SELECT 1 AS a", "SELECT 1 AS b"),
        ("SELECT 1 AS a", "SELECT 1::int8 AS a"),
        ("SELECT 1.5::numeric(10,2) AS a", "SELECT 1.5::numeric(12,3) AS a"),
        ("SELECT 'x'::varchar(5) AS a", "SELECT 'x'::varchar(6) AS a"),
        ("SELECT a, b FROM shape_a", "SELECT a, b FROM shape_b"),
        ("SELECT a, b FROM shape_a", "SELECT b AS a, a AS b FROM shape_a"),
        ("SELECT a, b FROM shape_a", "SELECT a, b FROM (SELECT * FROM shape_a) AS s"),
        ("SELECT 1 AS a", "SELECT 1 AS a, 2 AS b"),
        ("SELECT 1 AS a, 2 AS b", "SELECT 1 AS a"),
        ("SELECT 1 AS a", "SELECT"),
        ("SELECT", "SELECT 1 AS a"),
        ("SELECT 1 AS a", "SELECT 1 AS a WHERE false"),
        ("SELECT 1 AS ab", "SELECT 1 AS a, 1 AS b"),
    ],
)
def test_each_result_gets_the_description_of_its_shape(shapes, first: str, second: str) -> None:
    fresh = shapes.cursor()
    fresh.execute(second)
    expected = described(fresh)
    cur = shapes.cursor()
    for sql in (first, second, first, second):
        cur.execute(sql)
    assert described(cur) == expected
    assert cur.fetchall() == fresh.fetchall()


def test_a_result_of_the_same_shape_keeps_the_description(cur) -> None:
    cur.execute("SELECT 1 AS a, 'x' AS b")
    first = cur.description
    cur.execute("SELECT 2 AS a, 'y' AS b")
    assert cur.description is first and cur.fetchone() == (2, "y")
    cur.execute("SET search_path TO public")
    assert cur.description is None
    cur.execute("SELECT 3 AS a, 'z' AS b")
    assert described(cur) == [
        ("a", 23, None, 4, None, None, None, None, None),
        ("b", 25, None, -1, None, None, None, None, None),
    ]


@pytest.mark.parametrize(
    "edit",
    [
        lambda col: col.__setstate__(("edited", 0)),
        lambda col: col.__init__(name="edited"),
    ],
)
def test_an_edited_description_is_not_handed_out_again(cur, edit) -> None:
    cur.execute("SELECT 1 AS a")
    edit(cur.description[0])
    cur.execute("SELECT 2 AS a")
    assert described(cur) == [("a", 23, None, 4, None, None, None, None, None)]


def test_typecasters_are_chosen_again_for_a_result_of_the_same_shape(conn) -> None:
    cur = conn.cursor()
    cur.execute("SELECT 1 AS a")
    assert cur.fetchone() == (1,)
    tagged = extensions.new_type((23,), "TAGGED", lambda value, cur: f"<{value}>")
    extensions.register_type(tagged, conn)
    cur.execute("SELECT 2 AS a")
    assert cur.fetchone() == ("<2>",)
    extensions.register_type(extensions.new_type((23,), "PLAIN", lambda v, c: int(v)), cur)
    cur.execute("SELECT 3 AS a")
    assert cur.fetchone() == (3,)


def test_column_names_follow_the_client_encoding(conn) -> None:
    cur = conn.cursor()
    for encoding in ("UTF8", "LATIN1", "UTF8"):
        conn.set_client_encoding(encoding)
        cur.execute('SELECT 1 AS "\u00e9t\u00e9"')
        assert cur.description[0].name == "\u00e9t\u00e9"


@pytest.mark.parametrize(
    ("statements", "messages"),
    [
        (["SELECT 1", "SELECT 1", "SELECT 2"], ["SELECT 1", "SELECT 1", "SELECT 1"]),
        (
            ["SELECT 1", "SELECT generate_series(1, 2)", "SET search_path TO public", "SELECT 1"],
            ["SELECT 1", "SELECT 2", "SET", "SELECT 1"],
        ),
    ],
)
def test_status_message_of_each_statement(cur, statements, messages) -> None:
    seen = []
    for sql in statements:
        cur.execute(sql)
        seen.append(cur.statusmessage)
    assert seen == messages
