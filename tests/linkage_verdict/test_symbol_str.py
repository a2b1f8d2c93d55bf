"""SymbolStr: change lines applied to symbol lists, and the delta between two lists."""
import random

import pytest

import Waypost.linkage_verdict as lv
from Waypost.linkage_verdict import SymbolStr


@pytest.mark.parametrize("lst, other, expected", [
    ("a\nb", "-b", "a"),
    ("a\nx\nx", "-x", "a"),
    ("a\nb\n", "-a", "b\n"),
    ("a\nb", "-c", "a\nb"),
    ("sprintf\nprintf\n", "-printf", "sprintf\n"),
    ("a\nx\nx\nb", "-x", "a\nb"),
    ("a\nb", "c", "a\nb\nc"),
    ("a\nb", "a", "a\nb\na"),
    ("a\nb", "-a\n-b\nc", "\nc"),
    ("", "x", "\nx"),
    ("a", "", "a\n"),
    ("a\nb", "\n", "a\nb\n"),
    ("a\n-\nb", "--", "a\nb"),
    ("a\n\nb", "-", "a\nb"),
    ("a\nb\n", "b\n", "a\nb\n\nb"),
    # Other line boundaries end lines too, and keep their own characters.
    ("a\r\nb\u2028c", "-b", "a\r\nc"),
    ("a\r\nb", "-b", "a"),
    ("a\u2029b", "-b", "a"),
    ("x\x85y", "-x", "y"),
    ("a\nb", "-a\r\n-b\n", ""),
    ("\u00e9t\u00e9\nb", "-\u00e9t\u00e9", "b"),
])
def test_subtraction(lst, other, expected):
    result = SymbolStr(lst) - other
    assert result == expected
    assert type(result) is SymbolStr
    assert SymbolStr(lst) - SymbolStr(other) == expected
    assert lst == SymbolStr(lst)  # the operand is a value, unchanged


def test_str_sub_applies_one_line():
    result = SymbolStr("a\nb").str_sub("-a")
    assert (result, type(result)) == ("b", SymbolStr)
    # One change line: a line feed inside is appended as written.
    assert SymbolStr("a").str_sub("b\nc") == "a\nb\nc"


def test_inherited_operations_give_plain_text():
    s = SymbolStr("a\nb")
    assert isinstance(s, str) and lv.SymbolStr.__mro__[1] is str
    assert type(s.replace("a", "c")) is str and type(s + "x") is str


@pytest.mark.parametrize("s1, s2, delta_lines, count", [
    ("a\nb\nc", "b\nd", ({"-a", "-c"}, ["d"]), 2),
    ("a b", "a", ({"-b"}, []), 1),
    ("a\n", "a", (set(), []), 0),
    ("a\n\nb", "a\nb", ({"-"}, []), 1),
    ("", "x", (set(), ["x"]), 0),
    ("x\ty\u3000z", "x\ny\n", ({"-z"}, []), 1),
])
def test_symbol_diff(s1, s2, delta_lines, count):
    delta, n = SymbolStr.symbol_diff(s1, s2)
    assert n == count and type(n) is int
    removals, additions = delta_lines
    lines = delta.split("\n") if delta else []
    assert set(lines[:len(removals)]) == removals
    assert lines[len(removals):] == additions
    assert lv.SymbolStr("q").symbol_diff(SymbolStr(s1), s2) == (delta, n)


@pytest.mark.parametrize("call", [
    lambda: SymbolStr("a") - 1,
    lambda: SymbolStr("a") - b"-a",
    lambda: SymbolStr("a").str_sub(None),
    lambda: SymbolStr.symbol_diff("a", 2),
    lambda: SymbolStr.symbol_diff(["a"], "a"),
])
def test_non_text_operands_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


BOUNDARIES = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
SPACES = [" ", "\t", "\x1f", "\xa0", "\u1680", "\u2000", "\u200a", "\u202f", "\u205f", "\u3000"]
CHARS = BOUNDARIES + SPACES + ["a", "b", "-", "\u00e9", "\u4e2d", "\ud800", "\U0001f600", "\x00"]


def test_lines_and_words_agree_with_python_on_random_texts():
    """The native line and word splits are Python's splitlines and split."""
    rng = random.Random(7)
    for _ in range(3000):
        text = "".join(rng.choice(CHARS) for _ in range(rng.randrange(0, 12)))
        if "\n" in text:
            # Every line of the text removed one by one leaves no line behind.
            expected = set(text.splitlines())
        else:
            expected = set(text.split())
        _, n = SymbolStr.symbol_diff(text, "")
        assert n == len(expected), repr(text)
        # Removing a line's symbol takes exactly the lines Python sees as equal to it.
        for sym in set(text.splitlines()):
            assert SymbolStr(text).str_sub("-" + sym) == removed(text, sym), repr(text)


def removed(text, sym):
    """Every line equal to sym goes with its boundary; a removed last line without one takes the
    boundary of the line then last with it."""
    pieces = text.splitlines(keepends=True)
    kept = [p for p in pieces if p.splitlines()[0] != sym]
    out = "".join(kept)
    if pieces and pieces[-1] == sym and kept:
        out = out[:len(out) - (len(kept[-1]) - len(kept[-1].splitlines()[0]))]
    return out


def test_round_trip_of_random_lists():
    rng = random.Random(11)
    names = [f"sym{i}" for i in range(40)]
    for _ in range(300):
        shared = rng.choice(names)
        s1 = [shared] + rng.sample(names, rng.randrange(0, 10))
        s2 = [shared] + rng.sample(names, rng.randrange(0, 10))
        t1, t2 = "\n".join(s1), "\n".join(s2)
        delta, n = SymbolStr.symbol_diff(t1, t2)
        assert set((SymbolStr(t1) - delta).splitlines()) == set(s2)
        assert n == len(set(s1) - set(s2))
