"""Reading the fields of the server's output for records and ranges."""

from __future__ import annotations

__all__ = ["scan_field"]


def scan_field(text: str, pos: int, end: int, stops: str) -> tuple[str, bool, int]:
    """Read one field of ``text[pos:end]`` up to the first of ``stops`` outside quotes.

    Records and ranges quote a field with double quotes when it is empty or holds
    special characters, doubling the quotes and backslashes inside, and their input
    also takes a backslash before any character.  Returns the field's text, whether
    any part of it was quoted (so ``""`` can be told from nothing), and the position
    of the stop (``end`` when none came).  An unterminated quote or a backslash at
    the end raises ``ValueError``.
    """
    out: list[str] = []
    quoted = False
    while pos < end:
        ch = text[pos]
        if ch == '"':
            quoted = True
            pos += 1
            while True:
                if pos >= end:
                    raise ValueError("unterminated quoted field")
                ch = text[pos]
                if ch == "\\":
                    if pos + 1 >= end:
                        raise ValueError("unexpected end after a backslash")
                    out.append(text[pos + 1])
                    pos += 2
                elif ch == '"':
                    if pos + 1 < end and text[pos + 1] == '"':
                        out.append('"')
                        pos += 2
                    else:
                        pos += 1
                        break
                else:
                    out.append(ch)
                    pos += 1
        elif ch == "\\":
            if pos + 1 >= end:
                raise ValueError("unexpected end after a backslash")
            out.append(text[pos + 1])
            pos += 2
        elif ch in stops:
            break
        else:
            out.append(ch)
            pos += 1
    return "".join(out), quoted, pos
