"""Network addresses: :mod:`ipaddress` objects and :class:`Inet` as inet/cidr values.

``import tessera2`` makes the :mod:`ipaddress` address and interface
objects adapt to inet and the network objects to cidr.  Results stay text
unless :func:`register_ipaddress` asks for them as :mod:`ipaddress` objects.
"""

from __future__ import annotations

import ipaddress
from typing import Any

from tessera2._adapter import Adapter
from tessera2.extensions import (
    new_array_type,
    new_type,
    register_adapter,
    register_type,
)

# The names tessera2.extras offers.
__all__ = ["Inet", "register_ipaddress"]

INET_OID = 869
CIDR_OID = 650
INETARRAY_OID = 1041
CIDRARRAY_OID = 651


class _TypedTextAdapter(Adapter):
    """An adapter writing ``'text'::type``, the text quoted for the connection."""

    cast = b""

    def getquoted(self) -> bytes:
        """Return the SQL literal: the text of the value and its cast."""
        # Text forms of addresses are plain, but an IPv6 scope id may hold any
        # character: the literal is always quoted as a string.
        return self._quote_text(str(self.adapted)) + self.cast


class Inet(_TypedTextAdapter):
    """Wrap an address given as a string (``"10.0.0.1/24"``) to send it as an inet value.

    The text is sent as it is, quoted; the server checks it.
    """

    cast = b"::inet"

    def __init__(self, addr: Any) -> None:
        super().__init__(addr)
        self.addr = addr

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.addr!r})"


class _InetAdapter(_TypedTextAdapter):
    cast = b"::inet"


class _CidrAdapter(_TypedTextAdapter):
    cast = b"::cidr"


def _register_ipaddress_adapters() -> None:
    """Process-wide adapters of the ipaddress types, run once by ``import tessera2``."""
    inet_types: tuple[type, ...] = (
        ipaddress.IPv4Address,
        ipaddress.IPv6Address,
        ipaddress.IPv4Interface,
        ipaddress.IPv6Interface,
    )
    for typ in inet_types:
        register_adapter(typ, _InetAdapter)
    cidr_types: tuple[type, ...] = (ipaddress.IPv4Network, ipaddress.IPv6Network)
    for typ in cidr_types:
        register_adapter(typ, _CidrAdapter)


def _cast_interface(value: str | None, cur: Any) -> Any:
    return None if value is None else ipaddress.ip_interface(value)


def _cast_network(value: str | None, cur: Any) -> Any:
    return None if value is None else ipaddress.ip_network(value)


def register_ipaddress(conn_or_curs: Any = None) -> tuple[Any, Any]:
    """Read inet values as :func:`ipaddress.ip_interface` and cidr as :func:`ipaddress.ip_network`.

    Their arrays too.  For ``conn_or_curs`` (a connection or a cursor), or
    for the whole process when it is ``None``.  Returns the inet and cidr
    typecasters.
    """
    inet = new_type((INET_OID,), "INET", _cast_interface)
    cidr = new_type((CIDR_OID,), "CIDR", _cast_network)
    register_type(inet, conn_or_curs)
    register_type(cidr, conn_or_curs)
    register_type(new_array_type((INETARRAY_OID,), "INETARRAY", inet), conn_or_curs)
    register_type(new_array_type((CIDRARRAY_OID,), "CIDRARRAY", cidr), conn_or_curs)
    return inet, cidr
