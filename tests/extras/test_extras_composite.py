"""Composite types and tuples: register_composite, CompositeCaster, tuples as row values."""

from __future__ import annotations

import pytest

import tessera2
from tessera2 import extensions
from tessera2._composite import parse_record_text
from tessera2.extras import CompositeCaster, register_composite


@pytest.fixture(scope="module")
def schema(dsn):
    setup = tessera2.connect(dsn)
    setup.autocommit = True
    cur = setup.cursor()
    cur.execute(
        """
        DROP SCHEMA IF EXISTS comp CASCADE;
        CREATE SCHEMA comp;
        CREATE TYPE comp.card AS (id int, label text);
        CREATE TYPE comp.deck AS (name text, top comp.card, cards comp.card[], marks int[]);
        CREATE TYPE comp.single AS (sole text);
        CREATE TYPE comp.nothing AS ();
        CREATE TYPE comp."Odd Type" AS ("select" int, "two words" text, "_x" bool);
        CREATE TYPE comp.kw AS ("class" int, "def" int);
        CREATE TABLE comp.hand (id serial, c comp.card);
        """
    )
    yield "comp"
    cur.execute("DROP SCHEMA comp CASCADE")
    setup.close()


def test_caster_describes_the_type(conn, schema) -> None:
    card = register_composite("comp.card", conn)
    assert isinstance(card, CompositeCaster)
    assert (card.name, card.schema, card.attnames, card.atttypes) == (
        "card",
        "comp",
        ["id", "label"],
        [23, 25],
    )
    cur = conn.cursor()
    cur.execute("SELECT 'comp.card'::regtype::oid, 'comp.card[]'::regtype::oid")
    assert cur.fetchone() == (card.oid, card.array_oid)
    assert card.type._fields == ("id", "label")
    assert card.typecaster.values == (card.oid,)
    assert card.array_typecaster.values == (card.array_oid,)


AWKWARD = [
    "plain",
    "",
    "two words",
    'a "quoted" word',
    "back\\slash",
    "\\",
    '"',
    "comma, paren ( )",
    "NULL",
    "tab\tnewline\n",
    "é ü ß",
    "日本語ソ表",
]
ENCODINGS = {
    "UTF8": AWKWARD,
    "LATIN1": [s for s in AWKWARD if s != "日本語ソ表"],
    "SJIS": [s for s in AWKWARD if s != "é ü ß"],
}


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
def test_awkward_fields_round_trip(conn, schema, encoding) -> None:
    conn.set_client_encoding(encoding)
    card = register_composite("comp.card", conn).type
    cur = conn.cursor()
    for label in ENCODINGS[encoding]:
        cur.execute(
            "SELECT ROW(7, %s)::comp.card, %s, (%s::comp.card).label",
            [label, card(7, label), card(1, label)],
        )
        assert cur.fetchone() == (card(7, label), card(7, label), label), label


def test_nested_composites_and_arrays(conn, schema) -> None:
    card = register_composite("comp.card", conn).type
    deck = register_composite("comp.deck", conn).type
    cur = conn.cursor()
    cur.execute(
        """SELECT ROW('d "1"', ROW(1, 'top (card)')::comp.card,
                      ARRAY[ROW(2, 'a,b'), NULL, ROW(NULL, NULL)]::comp.card[],
                      ARRAY[1, NULL])::comp.deck,
                  ARRAY[ROW('e', NULL, NULL, NULL)::comp.deck, NULL],
                  NULL::comp.deck, ROW(NULL, NULL)::comp.card"""
    )
    value, array, null, all_null = cur.fetchone()
    expected = deck(
        'd "1"', card(1, "top (card)"), [card(2, "a,b"), None, card(None, None)], [1, None]
    )
    assert value == expected
    assert array == [deck("e", None, None, None), None]
    assert null is None and all_null == card(None, None)
    # The named tuples go back as the types, nested ones included.
    cur.execute("SELECT %s, %s, pg_typeof(%s)::text", [expected, array, expected])
    assert cur.fetchone() == (expected, array, "comp.deck")


def test_unregistered_nested_type_stays_text(conn, schema) -> None:
    deck = register_composite("comp.deck", conn.cursor())
    cur = conn.cursor()
    register_composite("comp.deck", cur)
    cur.execute("SELECT ROW('x', ROW(1, 'a b'), NULL, '{}')::comp.deck")
    assert cur.fetchone()[0] == deck.type("x", '(1,"a b")', None, [])


def test_one_and_zero_field_types(conn, schema) -> None:
    single = register_composite("comp.single", conn).type
    nothing = register_composite("comp.nothing", conn).type
    cur = conn.cursor()
    cur.execute("SELECT ROW(NULL)::comp.single, ROW('')::comp.single, ROW()::comp.nothing")
    assert cur.fetchone() == (single(None), single(""), nothing())
    cur.execute("SELECT %s, pg_typeof(%s)::text", [single("x"), single("x")])
    assert cur.fetchone() == (single("x"), "comp.single")


def test_attribute_names_that_are_not_identifiers(conn, schema) -> None:
    caster = register_composite('comp."Odd Type"', conn)
    assert caster.attnames == ["select", "two words", "_x"]
    assert caster.type.__name__ == "Odd_Type"
    cur = conn.cursor()
    cur.execute("""SELECT ROW(1, 'x', true)::comp."Odd Type\"""")
    value = cur.fetchone()[0]
    assert tuple(value) == (1, "x", True) and value._fields == ("select", "_1", "_2")


def test_python_keywords_as_attribute_names(conn, schema) -> None:
    kw = register_composite("comp.kw", conn).type
    cur = conn.cursor()
    cur.execute("SELECT ROW(1, 2)::comp.kw")
    assert cur.fetchone()[0] == kw(1, 2) and kw._fields == ("_0", "_1")


def test_factory_makes_other_objects(conn, schema) -> None:
    class DictComposite(CompositeCaster):
        def make(self, values):
            return dict(zip(self.attnames, values, strict=True))

    caster = register_composite("comp.card", conn, factory=DictComposite)
    assert isinstance(caster, DictComposite)
    cur = conn.cursor()
    cur.execute("SELECT ROW(1, 'a')::comp.card, ARRAY[ROW(2, NULL)::comp.card]")
    assert cur.fetchone() == ({"id": 1, "label": "a"}, [{"id": 2, "label": None}])


def test_field_count_changed_under_the_registration(dsn, schema) -> None:
    conn = tessera2.connect(dsn)
    other = tessera2.connect(dsn)
    other.autocommit = True
    try:
        other.cursor().execute("CREATE TYPE comp.growing AS (a int, b int)")
        register_composite("comp.growing", conn)
        other.cursor().execute("ALTER TYPE comp.growing ADD ATTRIBUTE c int")
        cur = conn.cursor()
        cur.execute("SELECT ROW(1, 2, 3)::comp.growing")
        with pytest.raises(
            tessera2.DataError, match="expecting 2 components for the type growing, 3 found instead"
        ):
            cur.fetchone()
    finally:
        other.cursor().execute("DROP TYPE comp.growing")
        conn.close()
        other.close()


@pytest.mark.parametrize("name", ["comp.no_such", "no_schema.card", "int4", "comp.card[]"])
def test_missing_or_non_composite_type_is_named(conn, schema, name) -> None:
    with pytest.raises(
        tessera2.ProgrammingError,
        match=rf"composite type '{name}' not found".replace("[", r"\[").replace("]", r"\]"),
    ):
        register_composite(name, conn)
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE


@pytest.mark.parametrize(
    "text, fields",
    [
        ("(1,2)", ["1", "2"]),
        ("(,)", [None, None]),
        ('("",)', ["", None]),
        ("()", [None]),
        ('("a""b","c\\\\d")', ['a"b', "c\\d"]),
        ('(a\\,b,"x"y"z")', ["a,b", "xyz"]),
        ('("(1,""a b"")")', ['(1,"a b")']),
    ],
)
def test_record_text(text, fields) -> None:
    assert parse_record_text(text) == fields


@pytest.mark.parametrize("text", ["", "(", "1,2", "(1,2", '("a)', "(a\\)"])
def test_malformed_record_text_is_a_data_error(text) -> None:
    with pytest.raises(tessera2.DataError, match="failed to parse record"):
        parse_record_text(text)


# --- Tuples --------------------------------------------------------------------------


def test_tuples_are_lists_and_rows(conn, schema) -> None:
    cur = conn.cursor()
    assert cur.mogrify("%s", [(1, "it's", None, (2, 3))]) == b"(1, 'it''s', NULL, (2, 3))"
    cur.execute("SELECT 2 IN %s, 'x' IN %s, 5 NOT IN %s", [(1, 2), ("y", "z"), (1,)])
    assert cur.fetchone() == (True, False, True)
    # A tuple of the right fields is a row the server assigns to the composite column.
    cur.execute(
        "INSERT INTO comp.hand (c) VALUES (%s), (%s) RETURNING (c).label", [(1, "a"), (2, None)]
    )
    assert cur.fetchall() == [("a",), (None,)]
    card = register_composite("comp.card", conn).type
    cur.execute("SELECT c FROM comp.hand ORDER BY id")
    assert cur.fetchall() == [(card(1, "a"),), (card(2, None),)]
    conn.rollback()


@pytest.mark.parametrize(
    "row, message",
    [
        ((1,), "cannot cast type integer to comp.card"),
        ((1, "a", 3), "Input has too many columns|cannot cast"),
    ],
)
def test_tuples_of_the_wrong_length_are_the_servers_error(conn, schema, row, message) -> None:
    cur = conn.cursor()
    with pytest.raises(tessera2.ProgrammingError, match=message):
        cur.execute("INSERT INTO comp.hand (c) VALUES (%s::comp.card)", [row])
    conn.rollback()
    cur.execute("SELECT count(*) FROM comp.hand")
    assert cur.fetchone() == (0,)


def test_empty_tuple_sends_nothing(cur) -> None:
    with pytest.raises(tessera2.ProgrammingError, match="can't adapt an empty tuple"):
        cur.execute("SELECT 1 WHERE 1 IN %s", [()])
    assert cur.query is None


@pytest.mark.parametrize("scope", ["connection", "cursor", "globally"])
def test_registration_scopes(dsn, schema, scope) -> None:
    first, second = tessera2.connect(dsn), tessera2.connect(dsn)
    try:
        cur = first.cursor()
        target = cur if scope == "cursor" else first
        caster = register_composite("comp.card", target, globally=scope == "globally")
        query = "SELECT ROW(1, 'a')::comp.card"
        cur.execute(query)
        assert cur.fetchone() == (caster.type(1, "a"),)
        sibling = first.cursor()
        sibling.execute(query)
        assert sibling.fetchone() == ((1, "a") if scope != "cursor" else "(1,a)",)
        ocur = second.cursor()
        ocur.execute(query)
        assert ocur.fetchone() == ((1, "a") if scope == "globally" else "(1,a)",)
    finally:
        if scope == "globally":
            extensions.string_types.pop(caster.oid, None)
            extensions.string_types.pop(caster.array_oid, None)
        first.close()
        second.close()


def test_registering_again_on_new_connections_reuses_the_caster(dsn, schema) -> None:
    # The usual pattern registers on every new connection: the adapters, which are
    # process-wide, must not gain a class each time.
    casters = []
    for _ in range(3):
        conn = tessera2.connect(dsn)
        try:
            casters.append(register_composite("comp.card", conn))
            size = len(extensions.adapters)
            cur = conn.cursor()
            cur.execute("SELECT %s", (casters[-1].type(1, "a"),))
            assert cur.fetchone() == (casters[-1].type(1, "a"),)
        finally:
            conn.close()
    assert casters[0] is casters[1] is casters[2]
    assert len(extensions.adapters) == size
