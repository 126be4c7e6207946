"""Notify: a notification that also behaves as the pair (pid, channel)."""

from __future__ import annotations

import pytest

from tessera2.extensions import Notify


class SubNotify(Notify):
    pass


def test_fields_and_repr() -> None:
    n = Notify(10, "ch", "x")
    assert (n.pid, n.channel, n.payload) == (10, "ch", "x")
    assert repr(n) == "Notify(10, 'ch', 'x')"
    assert Notify(1, "c").payload == ""
    assert Notify(pid=1, channel="c", payload="p").payload == "p"
    with pytest.raises(AttributeError):
        n.pid = 3  # read-only
    with pytest.raises(TypeError):
        Notify(1)


def test_sequence_of_two() -> None:
    n = Notify(10, "ch", "x")
    pid, channel = n
    assert (pid, channel) == (10, "ch")
    assert len(n) == 2 and n[0] == 10 and n[1] == "ch" and n[-1] == "ch" and n[-2] == 10
    for index in (2, -3):
        with pytest.raises(IndexError, match="^index out of range$"):
            n[index]


@pytest.mark.parametrize(
    ("left", "right", "eq", "ne"),
    [
        (Notify(10, "ch", "x"), (10, "ch"), True, False),
        (Notify(10, "ch", "x"), Notify(10, "ch"), False, True),
        (Notify(10, "ch", "x"), Notify(10, "ch", "x"), True, False),
        (Notify(10, "ch"), (10, "other"), False, True),
        # A subclass instance is neither a plain Notify nor a tuple: nothing matches.
        (Notify(10, "ch"), SubNotify(10, "ch"), False, False),
    ],
)
def test_equality(left, right, eq: bool, ne: bool) -> None:
    assert (left == right) is eq
    assert (left != right) is ne


def test_comparison_with_other_objects_is_always_false() -> None:
    n = Notify(10, "ch")
    assert (n == 5) is False
    assert (n != 5) is False


def test_ordering_follows_the_tuples() -> None:
    assert Notify(1, "a") < Notify(2, "a")
    assert Notify(1, "a", "p") > Notify(1, "a", "")
    assert Notify(1, "b") > (1, "a")


def test_hash() -> None:
    assert hash(Notify(10, "ch")) == hash((10, "ch"))
    assert hash(Notify(10, "ch", "x")) == hash((10, "ch", "x"))
    assert {(10, "ch"): "found"}[Notify(10, "ch")] == "found"
