"""Text round trips in every client encoding of the codec table: parameters, arrays,
COPY and identifiers, with texts drawn by hypothesis."""

from __future__ import annotations

import io
from collections.abc import Iterator
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tessera2
from tessera2 import extensions, sql

# One name per encoding the server knows and the codec table maps to a Python codec.
ENCODINGS = [
    "BIG5", "EUC_CN", "EUC_JIS_2004", "EUC_JP", "EUC_KR", "GB18030", "GBK",
    "ISO_8859_5", "ISO_8859_6", "ISO_8859_7", "ISO_8859_8", "JOHAB", "KOI8R", "KOI8U",
    "LATIN1", "LATIN2", "LATIN3", "LATIN4", "LATIN5", "LATIN6", "LATIN7", "LATIN8",
    "LATIN9", "LATIN10", "SHIFT_JIS_2004", "SJIS", "SQL_ASCII", "UHC", "UTF8",
    "WIN866", "WIN874", "WIN1250", "WIN1251", "WIN1252", "WIN1253", "WIN1254",
    "WIN1255", "WIN1256", "WIN1257", "WIN1258",
]  # fmt: skip

# Candidate characters: controls that COPY escapes, ASCII, and a spread of the scripts
# the encodings above cover. Each encoding keeps those it can carry.
_RANGES = [
    (0x09, 0x0B), (0x0D, 0x0E), (0x20, 0x7F), (0xA0, 0x180), (0x370, 0x400),
    (0x400, 0x460), (0x490, 0x4A0), (0x5D0, 0x5EB), (0x621, 0x64B), (0xE01, 0xE5C),
    (0x1EA0, 0x1EFA), (0x2010, 0x2031), (0x20AC, 0x20AD), (0x3000, 0x3100),
    (0x4E00, 0x5000), (0x8868, 0x8869), (0xAC00, 0xAD00), (0xFF01, 0xFF5F),
]  # fmt: skip
_CANDIDATES = [chr(c) for low, high in _RANGES for c in range(low, high)]

# True when the server converts `c` to `enc` and back unchanged; the bytes it gives.
_CONVERTIBLE = """
CREATE FUNCTION pg_temp.client_bytes(c int, enc name) RETURNS bytea LANGUAGE plpgsql AS $$
DECLARE b bytea;
BEGIN
  b := convert_to(chr(c), enc);
  IF convert_from(b, enc) <> chr(c) THEN RETURN NULL; END IF;
  RETURN b;
EXCEPTION WHEN others THEN RETURN NULL;
END $$
"""


@pytest.fixture(scope="module")
def server(dsn: str) -> Iterator[Any]:
    conn = tessera2.connect(dsn)
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute(_CONVERTIBLE)
    yield cur
    conn.close()


@pytest.fixture(scope="module", params=ENCODINGS)
def encoded(request, server, dsn: str) -> Iterator[tuple[Any, list[str], str]]:
    """A connection speaking the encoding, and the characters that the server and the
    Python codec write as the same bytes in it."""
    encoding = request.param
    codec = extensions.encodings[encoding]
    if encoding == "SQL_ASCII":
        # No conversion at all: the server sends its own (UTF-8) bytes.
        alphabet = [c for c in _CANDIDATES if c.isascii()]
    else:
        candidates = []
        for char in _CANDIDATES:
            try:
                candidates.append((char, char.encode(codec)))
            except UnicodeEncodeError:
                pass
        server.execute(
            "SELECT pg_temp.client_bytes(c, %s) FROM unnest(%s::int[]) AS c",
            (encoding, [ord(char) for char, _ in candidates]),
        )
        alphabet = [
            char
            for (char, mine), (theirs,) in zip(candidates, server.fetchall(), strict=True)
            if theirs is not None and bytes(theirs) == mine
        ]
    assert len(alphabet) > 90, encoding  # ASCII at least
    conn = tessera2.connect(dsn)
    conn.autocommit = True
    conn.set_client_encoding(encoding)
    conn.cursor().execute("CREATE TEMP TABLE copied (t text)")
    yield conn, alphabet, codec
    conn.close()


def _copy_text(text: str, codec: str) -> str:
    """`text` escaped for COPY's text format, as the codec reads the escapes' 0x5C:
    Python's shift_jis_2004 reads that byte as a yen sign, the server as a backslash."""
    bs = b"\\".decode(codec)
    escaped = text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
    return escaped.replace("\r", "\\r").replace("\\", bs)


@settings(
    max_examples=25,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(data=st.data())
def test_text_round_trips(encoded, data) -> None:
    """Drawn texts come back unchanged as a parameter, as array elements (one and two
    levels), through COPY FROM and COPY TO, and as a column name."""
    conn, alphabet, codec = encoded
    texts = data.draw(
        st.lists(st.text(st.sampled_from(alphabet), max_size=12), min_size=1, max_size=4)
    )
    cur = conn.cursor()

    cur.execute("SELECT %s, %s::text[], ARRAY[%s::text[]]", (texts[0], texts, texts))
    assert cur.fetchone() == (texts[0], texts, [texts])

    cur.execute("TRUNCATE copied")
    lines = "".join(_copy_text(t, codec) + "\n" for t in texts)
    cur.copy_from(io.StringIO(lines), "copied")
    out = io.StringIO()
    cur.copy_to(out, "copied")
    assert out.getvalue() == lines
    cur.execute("SELECT t FROM copied")
    assert sorted(row[0] for row in cur.fetchall()) == sorted(texts)

    # Names are kept up to 63 bytes in the server's encoding, and never empty.
    name = texts[0] or "x"
    if len(name.encode("utf-8")) <= 63:
        cur.execute(sql.SQL("SELECT 1 AS {}, %s").format(sql.Identifier(name)), (name,))
        assert cur.description[0].name == name
        assert cur.fetchone() == (1, name)


def test_every_encoding_of_the_codec_table_is_covered(server) -> None:
    # Each name of the table that the server takes is one of the encodings above.
    seen = set()
    for name in extensions.encodings:
        try:
            server.execute(f"SET client_encoding TO '{name}'")
        except tessera2.DataError:
            continue  # a spelling only the client side cleans (e.g. ISO88591)
        finally:
            server.connection.rollback()
        server.execute(
            "SELECT pg_encoding_to_char(pg_char_to_encoding(current_setting('client_encoding')))"
        )
        seen.add(server.fetchone()[0])
    server.execute("RESET client_encoding")
    assert seen == set(ENCODINGS)
