"""Network addresses: ipaddress objects and Inet as parameters, register_ipaddress for results."""

from __future__ import annotations

import ipaddress as ip

import pytest

import tessera2
from tessera2 import extensions
from tessera2.extras import Inet, register_ipaddress

# (value sent, SQL type the server sees, its text)
PARAMETERS = [
    (ip.ip_address("192.168.0.1"), "inet", "192.168.0.1"),
    (ip.ip_address("::1"), "inet", "::1"),
    (ip.ip_address("2001:db8::ff00:42:8329"), "inet", "2001:db8::ff00:42:8329"),
    (ip.ip_interface("10.1.2.3/8"), "inet", "10.1.2.3/8"),
    (ip.ip_interface("10.1.2.3/32"), "inet", "10.1.2.3"),
    (ip.ip_interface("2001:db8::1/64"), "inet", "2001:db8::1/64"),
    (ip.ip_network("10.0.0.0/8"), "cidr", "10.0.0.0/8"),
    (ip.ip_network("192.168.1.128/25"), "cidr", "192.168.1.128/25"),
    (ip.ip_network("0.0.0.0/0"), "cidr", "0.0.0.0/0"),
    (ip.ip_network("2001:db8::/32"), "cidr", "2001:db8::/32"),
    (ip.ip_network("::1/128"), "cidr", "::1/128"),
    (Inet("10.0.0.1/24"), "inet", "10.0.0.1/24"),
    (Inet("::ffff:1.2.3.4"), "inet", "::ffff:1.2.3.4"),
]


@pytest.mark.parametrize("value, pgtype, text", PARAMETERS)
def test_addresses_as_parameters(cur, value, pgtype, text) -> None:
    # Without registration the results stay text.
    cur.execute(f"SELECT %s, pg_typeof(%s)::text, %s = %s::{pgtype}", [value, value, value, text])
    assert cur.fetchone() == (text, pgtype, True)


@pytest.mark.parametrize("value, pgtype, text", PARAMETERS)
def test_registered_results_are_ipaddress_objects(conn, value, pgtype, text) -> None:
    register_ipaddress(conn)
    cur = conn.cursor()
    cur.execute("SELECT %s, ARRAY[%s, NULL], NULL::inet, NULL::cidr[]", [value, value])
    got, array, null, null_array = cur.fetchone()
    expected = (ip.ip_network if pgtype == "cidr" else ip.ip_interface)(text)
    assert got == expected and type(got) is type(expected)
    assert array == [expected, None]
    assert (null, null_array) == (None, None)


def test_lists_of_addresses_are_arrays(conn) -> None:
    register_ipaddress(conn)
    cur = conn.cursor()
    hosts = [ip.ip_address("10.0.0.1"), ip.ip_interface("::1/64")]
    nets = [ip.ip_network("10.0.0.0/8"), ip.ip_network("fe80::/10")]
    cur.execute(
        "SELECT %s::inet[], %s::cidr[], %s <<= ANY(%s::cidr[])", [hosts, nets, hosts[0], nets]
    )
    assert cur.fetchone() == ([ip.ip_interface("10.0.0.1"), hosts[1]], nets, True)


def test_inet_text_is_quoted(cur, e_quotes_conn) -> None:
    value = Inet("1.2.3.4'; SELECT 'x")
    assert cur.mogrify("%s", [value]) == b"'1.2.3.4''; SELECT ''x'::inet"
    assert repr(value) == "Inet(\"1.2.3.4'; SELECT 'x\")"
    with pytest.raises(tessera2.DataError, match="invalid input syntax for type inet"):
        cur.execute("SELECT %s", [value])
    assert e_quotes_conn.cursor().mogrify("%s", [Inet("a\\b")]) == b"E'a\\\\b'::inet"


def test_scope_ipv6_zone_is_quoted(cur) -> None:
    # The zone of an IPv6 address is free text; the server refuses it, as text.
    zoned = ip.IPv6Address("fe80::1%eth0'x")
    assert cur.mogrify("%s", [zoned]) == b"'fe80::1%eth0''x'::inet"


@pytest.mark.parametrize("scope", ["connection", "cursor", "globally"])
def test_registration_scopes(dsn, scope) -> None:
    first, second = tessera2.connect(dsn), tessera2.connect(dsn)
    try:
        cur = first.cursor()
        target = {"connection": first, "cursor": cur, "globally": None}[scope]
        register_ipaddress(target)
        query = "SELECT '10.0.0.1'::inet, '10.0.0.0/8'::cidr"
        converted = (ip.ip_interface("10.0.0.1"), ip.ip_network("10.0.0.0/8"))
        text = ("10.0.0.1", "10.0.0.0/8")
        cur.execute(query)
        assert cur.fetchone() == converted
        sibling = first.cursor()
        sibling.execute(query)
        assert sibling.fetchone() == (text if scope == "cursor" else converted)
        ocur = second.cursor()
        ocur.execute(query)
        assert ocur.fetchone() == (converted if scope == "globally" else text)
    finally:
        if scope == "globally":
            # Back to the built-in state: inet and cidr as text, their arrays as lists of text.
            for oid in (869, 650):
                extensions.string_types.pop(oid, None)
            extensions.register_type(extensions.INETARRAY)
            extensions.register_type(extensions.CIDRARRAY)
        first.close()
        second.close()
