"""JSON and UUID values: the Json adapter, the json/jsonb and uuid typecasters."""

from __future__ import annotations

import decimal
import functools
import json
import sys
import uuid

import pytest

import tessera2
from tessera2 import extensions
from tessera2.extras import (
    Json,
    register_default_json,
    register_default_jsonb,
    register_json,
    register_uuid,
)

DOC = {"name": "it's", "tags": ["a", "b\\c"], "n": 1.5, "none": None, "é": True}


def test_json_and_jsonb_are_python_objects_by_default(cur) -> None:
    cur.execute(
        "SELECT %s::json, %s::jsonb, ARRAY[%s::json, NULL], ARRAY[%s::jsonb], NULL::json",
        [Json(DOC), Json(DOC), Json([1]), Json("x")],
    )
    assert cur.fetchone() == (DOC, DOC, [[1], None], ["x"], None)


def test_json_quoting_follows_the_connection(conn, e_quotes_conn) -> None:
    value = Json({"path": "C:\\dir", "q": "it's"})
    assert conn.cursor().mogrify("%s", [value]) == rb"""'{"path": "C:\\dir", "q": "it''s"}'"""
    escaped = e_quotes_conn.cursor().mogrify("%s", [value])
    assert escaped == rb"""E'{"path": "C:\\\\dir", "q": "it''s"}'"""
    cur = e_quotes_conn.cursor()
    cur.execute("SELECT %s::jsonb", [value])
    assert cur.fetchone()[0] == {"path": "C:\\dir", "q": "it's"}


def test_json_custom_dumps(cur) -> None:
    as_text = Json({"price": decimal.Decimal("1.10")}, dumps=lambda o: json.dumps(o, default=str))
    cur.execute("SELECT %s::json", [as_text])
    assert cur.fetchone()[0] == {"price": "1.10"}

    class Sorted(Json):
        def dumps(self, obj):
            return json.dumps(obj, sort_keys=True)

    assert Sorted({"b": 1, "a": 2}).getquoted() == b"""'{"a": 2, "b": 1}'"""
    assert str(Json([1])) == "'[1]'"


def test_register_per_connection_with_loads(dsn, conn) -> None:
    register_default_json(conn, loads=lambda s: ("json", s))
    register_default_jsonb(conn.cursor(), loads=str)  # a cursor scope: that cursor only
    cur = conn.cursor()
    cur.execute("""SELECT '{"a":1}'::json, ARRAY['[]'::json], '{"b": 2}'::jsonb""")
    assert cur.fetchone() == (("json", '{"a":1}'), [("json", "[]")], {"b": 2})

    other = tessera2.connect(dsn)
    try:
        ocur = other.cursor()
        ocur.execute("""SELECT '{"a":1}'::json""")
        assert ocur.fetchone() == ({"a": 1},)
    finally:
        other.close()


def test_register_json_looks_up_the_type(conn) -> None:
    cur = conn.cursor()
    caster, array_caster = register_json(conn, loads=lambda s: ("doc?", s), name="jsonb")
    assert caster.values == (3802,) and array_caster.values == (3807,)
    # The look-up's transaction is not left open.
    assert conn.info.transaction_status == extensions.TRANSACTION_STATUS_IDLE
    cur.execute("SELECT '1'::jsonb")
    assert cur.fetchone() == (("doc?", "1"),)
    with pytest.raises(tessera2.ProgrammingError, match="no_such_json data type not found"):
        register_json(conn, name="no_such_json")
    with pytest.raises(TypeError):
        register_json(None, name="jsonb")


def test_register_json_whatever_the_cursor_factory(dsn) -> None:
    from tessera2.extras import RealDictCursor

    conn = tessera2.connect(dsn, cursor_factory=RealDictCursor)
    try:
        caster, _ = register_json(conn, name="jsonb")
        assert caster.values == (3802,)
        # Inside a transaction a failing look-up leaves the transaction usable.
        cur = conn.cursor()
        cur.execute("SELECT 1 AS one")
        with pytest.raises(tessera2.ProgrammingError):
            register_json(conn, name="not a type")
        cur.execute("SELECT 2 AS two")
        assert cur.fetchone() == {"two": 2}
    finally:
        conn.close()


JSON_TEXTS = [
    '{"a": [1, 2.5, null, true]}',
    '"\\u00e9t\\u00e9"',
    "[]",
    "1e400",
    " 3 ",
    '{"a": 1, "a": 2}',
    "NaN",
]
BAD_JSON = ["{", "[1,]", "", "nul", '{"a" 1}', "1 2"]


def _outcome(convert, *args):
    try:
        return ("value", convert(*args))
    except Exception as exc:  # noqa: BLE001 - the exact error is what is compared
        return ("error", type(exc), str(exc))


@pytest.mark.parametrize("text", JSON_TEXTS + BAD_JSON)
@pytest.mark.parametrize("type_name", ["json", "jsonb"])
def test_json_typecasters_give_what_loads_gives(cur, type_name: str, text: str) -> None:
    caster = extensions.string_types[{"json": 114, "jsonb": 3802}[type_name]]
    assert caster.name == type_name.upper()
    assert _outcome(caster, text, cur) == _outcome(json.loads, text)
    assert caster(None, cur) is None
    array = extensions.string_types[{"json": 199, "jsonb": 3807}[type_name]]
    quoted = '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    expected = _outcome(json.loads, text)
    want = ("value", [expected[1], None]) if expected[0] == "value" else expected
    assert _outcome(array, "{" + quoted + ",NULL}", cur) == want


def test_json_values_from_the_server_and_their_errors(conn) -> None:
    cur = conn.cursor()
    cur.execute("""SELECT '{"k": [1, "\u00e9"]}'::jsonb, ARRAY['{"a":1}'::json, NULL, '2']""")
    assert cur.fetchone() == ({"k": [1, "\u00e9"]}, [{"a": 1}, None, 2])
    # The server's text is not always what json.loads reads: the error is loads' own.
    register_default_json(cur, loads=lambda s: json.loads(s + "}"))
    cur.execute("SELECT '{}'::json")
    with pytest.raises(json.JSONDecodeError, match="^Extra data: line 1 column 3"):
        cur.fetchone()


def test_json_typecasters_call_the_users_loads(dsn) -> None:
    seen = []

    def loads(text):
        seen.append(text)
        if text == '"boom"':
            raise KeyError(text)
        return ("doc", text)

    conn = tessera2.connect(dsn)
    try:
        conn.set_client_encoding("LATIN1")
        caster, array_caster = register_default_jsonb(conn, loads=loads)
        assert (caster.name, caster.values) == ("JSONB", (3802,))
        assert (array_caster.name, array_caster.values) == ("JSONBARRAY", (3807,))
        cur = conn.cursor()
        cur.execute("""SELECT '"caf\u00e9"'::jsonb, NULL::jsonb, ARRAY['1'::jsonb, NULL]""")
        assert cur.fetchone() == (("doc", '"caf\u00e9"'), None, [("doc", "1"), None])
        assert seen == ['"caf\u00e9"', "1"]  # never called for NULL
        cur.execute("""SELECT '"boom"'::jsonb""")
        with pytest.raises(KeyError, match="boom"):
            cur.fetchone()
        # A loads that cannot be called fails when a value comes, as a call would.
        register_default_jsonb(conn, loads=42)
        cur.execute("SELECT '1'::jsonb, NULL::jsonb")
        with pytest.raises(TypeError, match="'int' object is not callable"):
            cur.fetchone()
        # Falsy: the default json.loads.
        register_default_jsonb(conn, loads=None)
        cur.execute("SELECT '[1]'::jsonb")
        assert cur.fetchone() == ([1],)
    finally:
        conn.close()


def test_json_typecaster_replaced_process_wide(dsn) -> None:
    try:
        caster, _ = register_default_json(None, loads=lambda s: ("global", s))
        assert extensions.string_types[114] is caster
        conn = tessera2.connect(dsn)
        try:
            cur = conn.cursor()
            cur.execute("SELECT '[1]'::json, ARRAY['2'::json]")
            assert cur.fetchone() == (("global", "[1]"), [("global", "2")])
        finally:
            conn.close()
    finally:
        register_default_json()


def test_uuid_round_trip(conn) -> None:
    register_uuid(conn_or_curs=conn)
    value = uuid.UUID("12345678-1234-5678-1234-567812345678")
    cur = conn.cursor()
    assert cur.mogrify("%s", [value]) == b"'12345678-1234-5678-1234-567812345678'::uuid"
    cur.execute(
        "SELECT %s, %s, %s::uuid[], NULL::uuid, ARRAY[]::uuid[]", [value, [value, None], []]
    )
    assert cur.fetchone() == (value, [value, None], [], None, [])
    cur.execute("SELECT pg_typeof(%s)::text", [value])
    assert cur.fetchone() == ("uuid",)


def test_uuid_parameters_adapt_without_registration(run_python, dsn) -> None:
    """A fresh interpreter: nothing registered, uuid.UUID values still go in as uuid;
    uuid columns stay text until register_uuid(), which keeps its effect."""
    done = run_python(
        f"""
        import uuid
        import tessera2
        from tessera2.extras import register_uuid

        value = uuid.UUID(int=1)
        conn = tessera2.connect({dsn!r})
        cur = conn.cursor()
        assert cur.mogrify("%s", [value]) == b"'00000000-0000-0000-0000-000000000001'::uuid"
        cur.execute("CREATE TEMP TABLE t (u uuid)")
        cur.execute("CREATE DOMAIN pg_temp.ref AS uuid")
        cur.execute("SELECT pg_typeof(%s)::text, pg_typeof(%s)::text, cast(%s AS pg_temp.ref)", [value, [value], value])
        assert cur.fetchone() == ("uuid", "uuid[]", str(value))
        cur.executemany("INSERT INTO t VALUES (%s)", [(value,), (None,)])
        register_uuid(conn_or_curs=conn)
        cur.execute("SELECT u FROM t ORDER BY u")
        assert cur.fetchall() == [(value,), (None,)]
        print("ok")
        """
    )
    assert done.stdout == "ok\n", done.stderr


# Documents the default json typecasters read through the standard decoder's scanner:
# each must give exactly what json.loads gives.
STD_DOCUMENTS = [
    '{"a": {"b": [1, [2, [3, {}]]], "c": []}, "d": {}}',
    '"\\u00e9\\u4e2d\\ud83d\\ude00 tab\\t nl\\n q\\" bs\\\\ sl\\/"',
    '"\\ud800 lone high, lone low \\udc00"',
    '"caf\u00e9 \U0001f600 direct"',
    "123456789012345678901234567890123456789",
    "-0",
    "[0.1, -2.5e-3, 1E+10, 6.02e23, 1.7976931348623157e308, 5e-324, 1e400, -1e400]",
    "[NaN, Infinity, -Infinity]",
    '{"k": 1, "k": 2, "k": {"x": 3}}',
    " \t\r\n[1]\n\t ",
    "[ ]",
    "{ }",
    '""',
    "null",
    "true",
    "false",
    '[true, false, null, "null"]',
]
# Not documents: json.loads's own exception, class and message, is what comes out.
STD_INVALID = [
    "",
    " \n\t ",
    "{",
    '{"a": [1, 2',
    '"unterminated',
    "[1] x",
    "1 2",
    "{} {}",
    "\ufeff[1]",
    " \ufeff[1]",
    "[1]\ufeff",
    "\x0c[1]",
    "[1]\x0b",
    "\u00a0[1]",
    "nan",
    '"bad \\x escape"',
    '"\\ud83d\\u"',
    "1" * 5000,
]


def _std_caster(type_name: str):
    return extensions.string_types[{"json": 114, "jsonb": 3802}[type_name]]


@pytest.mark.parametrize("text", STD_DOCUMENTS + STD_INVALID)
@pytest.mark.parametrize("type_name", ["json", "jsonb"])
def test_standard_loads_shortcut_matches_loads(cur, type_name: str, text: str) -> None:
    caster = _std_caster(type_name)
    got, want = _outcome(caster, text, cur), _outcome(json.loads, text)
    assert got == want
    if got[0] == "value":  # the same kinds of objects all the way down (1 == 1.0 == True)
        assert repr(got[1]) == repr(want[1])


def test_standard_loads_shortcut_on_server_values(conn) -> None:
    cur = conn.cursor()
    cur.execute(
        """SELECT '{"a": [1, 2.5e3, "\u00e9"], "a": null}'::json,
                  '{"b": 12345678901234567890, "c": [true, {}]}'::jsonb,
                  ARRAY['[1]'::json, NULL, ' "x" '::json],
                  ARRAY['{"z": 1.5}'::jsonb, NULL],
                  NULL::json"""
    )
    assert cur.fetchone() == (
        {"a": None},
        {"b": 12345678901234567890, "c": [True, {}]},
        [[1], None, "x"],
        [{"z": 1.5}, None],
        None,
    )
    # Every value ends up as the server gives it, whatever the client encoding.
    conn.set_client_encoding("LATIN1")
    cur.execute("""SELECT '"caf\u00e9"'::jsonb, '["\u00e9"]'::json""")
    assert cur.fetchone() == ("caf\u00e9", ["\u00e9"])


class _Seen:
    def __init__(self) -> None:
        self.texts: list[str] = []
        self.loads = json.loads

    def __call__(self, text: str):
        self.texts.append(text)
        return self.loads(text)


@pytest.mark.parametrize(
    "make_loads",
    [
        pytest.param(lambda seen: functools.partial(seen), id="partial"),
        pytest.param(lambda seen: seen, id="callable object"),
        pytest.param(lambda seen: lambda s: seen(s), id="lambda"),
    ],
)
def test_other_loads_is_called_for_every_value(conn, make_loads) -> None:
    seen = _Seen()
    register_default_jsonb(conn, loads=make_loads(seen))
    cur = conn.cursor()
    cur.execute("""SELECT '{"a": 1}'::jsonb, ARRAY['[2]'::jsonb]""")
    assert cur.fetchone() == ({"a": 1}, [[2]])
    assert seen.texts == ['{"a": 1}', "[2]"]


def test_partial_of_the_standard_loads_is_called(conn, monkeypatch) -> None:
    # Not the standard function itself: it is called, so what it reaches is followed.
    register_default_json(conn, loads=functools.partial(json.loads))
    monkeypatch.setattr(json, "_default_decoder", json.JSONDecoder(parse_int=str))
    cur = conn.cursor()
    cur.execute("SELECT '[7]'::json")
    assert cur.fetchone() == (["7"],)


def test_replaced_loads_before_registration_is_called(conn, monkeypatch) -> None:
    seen = _Seen()
    monkeypatch.setattr(json, "loads", seen)
    register_default_json(conn)
    cur = conn.cursor()
    cur.execute("SELECT '[1]'::json")
    assert cur.fetchone() == ([1],)
    assert seen.texts == ["[1]"]


def _replace_decoder(monkeypatch) -> None:
    monkeypatch.setattr(json, "_default_decoder", json.JSONDecoder(parse_float=decimal.Decimal))


def _replace_scanner(monkeypatch) -> None:
    decoder = json.JSONDecoder(parse_float=decimal.Decimal)
    monkeypatch.setattr(json._default_decoder, "scan_once", decoder.scan_once)


def _replace_decode(monkeypatch) -> None:
    original = json.JSONDecoder.decode
    monkeypatch.setattr(json.JSONDecoder, "decode", lambda self, s: ("decoded", original(self, s)))


def _replace_raw_decode(monkeypatch) -> None:
    original = json.JSONDecoder.raw_decode

    def raw_decode(self, s, idx=0):
        obj, end = original(self, s, idx)
        return ("raw", obj), end

    monkeypatch.setattr(json.JSONDecoder, "raw_decode", raw_decode)


@pytest.mark.parametrize(
    "replace",
    [
        pytest.param(_replace_decoder, id="default decoder"),
        pytest.param(_replace_scanner, id="decoder's scanner"),
        pytest.param(_replace_decode, id="decode method"),
        pytest.param(_replace_raw_decode, id="raw_decode method"),
    ],
)
def test_standard_loads_follows_a_replaced_decoder(cur, monkeypatch, replace) -> None:
    text = "[1.5]"
    caster = _std_caster("json")  # made at import, before the replacement
    array = extensions.string_types[199]
    replace(monkeypatch)
    want = repr(json.loads(text))
    assert want != "[1.5]"
    assert repr(caster(text, cur)) == want
    assert repr(array('{"' + text + '"}', cur)) == f"[{want}]"
    monkeypatch.undo()
    assert repr(caster("[1.5]", cur)) == "[1.5]"


@pytest.mark.parametrize("offset", range(-3, 4))
def test_deep_nesting_fails_where_loads_fails(cur, monkeypatch, offset) -> None:
    # Find the deepest array the general path (loads called from the caster) reads,
    # then compare the standard shortcut with it around that depth.
    caster = _std_caster("json")

    # Both called from the same depth of Python frames.
    def convert(text, general=True):
        with monkeypatch.context() as m:
            if general:
                m.setattr(json, "_default_decoder", json.JSONDecoder())
            return _outcome(caster, text, cur)

    general = convert

    def nested(depth: int) -> str:
        return "[" * depth + "]" * depth

    low, high = 1, 1
    while general(nested(high))[0] == "value":
        low, high = high, high * 2
    while high - low > 1:
        mid = (low + high) // 2
        if general(nested(mid))[0] == "value":
            low = mid
        else:
            high = mid
    depth = low + offset
    if offset > 0 and sys.version_info >= (3, 14):
        # From 3.14 on the limit is the native stack itself, so where loads stops
        # moves by a few levels with how deep in the stack it is called (the
        # shortcut calls the scanner a few native frames higher than loads does).
        # Past that slack both must fail.
        depth = low + 64 * offset
    text = nested(depth)
    assert convert(text, general=False)[0] == general(text)[0]
