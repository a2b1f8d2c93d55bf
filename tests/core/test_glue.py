"""The shared class builder and error mapping, seen from Python."""
import errno
import sqlite3

import pytest

import _glue_probe as m


class PlainBase:
    shared = "base"

    def __init__(self, *args, **kwargs):
        self.base_args = args

    def describe(self):
        return "base"


def test_built_class_is_a_real_python_class():
    Probe = m.make_class(PlainBase)
    assert Probe.__mro__ == (Probe, PlainBase, object)
    assert Probe.__doc__ == "A probe class."
    p = Probe(5)
    assert p.value == 5
    assert p.describe() == "probe:5"
    assert p.shared == "base"
    assert Probe.twice(4) == 8 and Probe.kind() == "Probe"


def test_built_class_can_be_subclassed_and_calls_super():
    Probe = m.make_class(PlainBase)

    class Child(Probe):
        def __init__(self, value):
            super().__init__(value * 10)

        def describe(self):
            return "child+" + super().describe()

    c = Child(2)
    assert c.value == 20
    assert c.describe() == "child+probe:20"
    assert Child.kind() == "Child"


def test_class_attributes_are_shared_the_python_way():
    Probe = m.make_class(PlainBase)
    a, b = Probe(1), Probe(2)
    a.status.append("x")  # one list on the class, seen through every instance
    assert b.status == ["x"] and Probe.status == ["x"]
    a.name = "own"  # assignment through an instance shadows, the class keeps its value
    assert Probe.name == "probe" and b.name == "probe"


def test_wrong_arguments_raise_type_error():
    Probe = m.make_class(PlainBase)
    with pytest.raises(TypeError):
        Probe()


@pytest.mark.parametrize(
    "kind, exc, check",
    [
        ("enoent", FileNotFoundError, lambda e: e.errno == errno.ENOENT and e.filename == "/no/such/file"),
        ("eacces", PermissionError, lambda e: e.filename == "/root/secret"),
        ("refused", PermissionError, lambda e: (e.errno, e.strerror, e.filename) == (
            errno.EPERM, "refused: /home/u/l\udcff is a link", "/home/u/l\udcff")),
        ("sql", sqlite3.OperationalError, lambda e: str(e) == "no such table: T"),
        ("apt", SystemError, lambda e: "E:broken" in str(e)),
        ("elf", OSError, lambda e: "invalid ELF" in str(e)),
        ("value", ValueError, lambda e: str(e) == "bad input"),
    ],
)
def test_cpp_errors_arrive_as_python_exceptions(kind, exc, check):
    with pytest.raises(exc) as info:
        m.raise_error(kind)
    assert check(info.value)


@pytest.mark.parametrize(
    "data, enc, expected",
    [
        (b"a\r\nb\rc\n", None, "a\nb\nc\n"),
        ("中\r\n".encode("utf-16-le"), "utf-16-le", "中\n"),
        (b"caf\xe9", "iso-8859-1\n", "café"),
    ],
)
def test_decode_text_is_a_text_mode_read(data, enc, expected):
    assert m.decode_text(data, enc) == expected


@pytest.mark.parametrize("data, enc, exc", [(b"\xff", None, UnicodeDecodeError), (b"x", "binary\n", LookupError)])
def test_decode_text_is_strict(data, enc, exc):
    with pytest.raises(exc):
        m.decode_text(data, enc)
