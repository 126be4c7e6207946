"""Xid: two-phase commit identifiers, in XA form or as the server's plain string."""

from __future__ import annotations

import pytest

import tessera2
from tessera2 import _tessera
from tessera2.extensions import Xid


def test_xa_identifier() -> None:
    x = Xid(42, "gt", "bq")
    assert (x.format_id, x.gtrid, x.bqual) == (42, "gt", "bq")
    assert (x.prepared, x.owner, x.database) == (None, None, None)
    assert str(x) == "42_Z3Q=_YnE="
    assert repr(x) == "<Xid: (42, 'gt', 'bq')>"
    assert tuple(x) == (42, "gt", "bq") and len(x) == 3 and x[-1] == "bq" and x[-3] == 42
    for index in (3, -4):
        with pytest.raises(IndexError, match="^index out of range$"):
            x[index]
    assert Xid(format_id=1, gtrid="", bqual="").gtrid == ""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((-1, "g", "b"), "format_id must be a non-negative 32-bit integer"),
        ((1, "g" * 65, "b"), "gtrid must be a string no longer than 64 characters"),
        ((1, "tab\t", "b"), "gtrid must contain only printable characters."),
        ((1, "caf\u00e9", "b"), "gtrid must contain only printable characters."),
        ((1, "g", "b" * 65), "bqual must be a string no longer than 64 characters"),
        ((1, "g", "\x7f"), "bqual must contain only printable characters."),
        # The checks come in order: the format id first.
        ((-1, "g" * 65, "\x7f"), "format_id must be a non-negative 32-bit integer"),
    ],
)
def test_constructor_checks(args, message: str) -> None:
    with pytest.raises(ValueError) as info:
        Xid(*args)
    assert str(info.value) == message


def test_constructor_argument_types() -> None:
    with pytest.raises(OverflowError):
        Xid(2**31, "g", "b")
    with pytest.raises(TypeError):
        Xid(1, b"g", "b")
    assert Xid(2**31 - 1, "g" * 64, "b" * 64).format_id == 2**31 - 1


@pytest.mark.parametrize(
    "xid", [Xid(0, "", ""), Xid(7, "a b", "~!@"), Xid(123, "x" * 64, "y" * 64)]
)
def test_from_string_inverts_str(xid: Xid) -> None:
    back = Xid.from_string(str(xid))
    assert tuple(back) == tuple(xid)


@pytest.mark.parametrize(
    "text",
    [
        "plain-gid",
        "1_2",  # too few parts
        "1_not base64!_x",  # undecodable part
        "1_CQ==_YQ==",  # decodes to a tab: not a valid gtrid
        b"1_YQ==_YQ==",  # bytes never match the pattern
    ],
)
def test_unparsed_identifiers_keep_the_string(text) -> None:
    x = Xid.from_string(text)
    assert x.format_id is None and x.bqual is None
    assert x.gtrid == text
    assert x[0] is None and x[1] == text
    assert repr(x) == f"<Xid: {text!r} (unparsed)>"
    if isinstance(text, str):
        assert str(x) == text


def test_from_string_needs_text() -> None:
    with pytest.raises(TypeError, match="^not a valid transaction id$"):
        Xid.from_string(5)


def test_connection_factory(dsn: str) -> None:
    conn = _tessera._connect(dsn)
    try:
        x = conn.xid(3, "g", bqual="b")
        assert type(x) is Xid and tuple(x) == (3, "g", "b")
        with pytest.raises(ValueError):
            conn.xid(-1, "g", "b")
    finally:
        conn.close()
    with pytest.raises(tessera2.InterfaceError, match="^connection already closed$"):
        conn.xid(1, "g", "b")
