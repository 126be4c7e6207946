"""JSON and UUID values: the Json adapter, the json/jsonb and uuid typecasters."""

from __future__ import annotations

import decimal
import json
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
