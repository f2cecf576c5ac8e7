"""Action as a user sees it, and the argument conventions that every class shares."""

import collections.abc
import hashlib
import re
import struct

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vorl_daveda as hg

A = hg.Action


def test_reference_hashes():
    assert A.delete_file("a").action_hash() == "33ca16ab153d9547a22ab27a1eef2b3ec15ae6836a7114de4a6f5f683659ab16"
    assert hash(A.delete_file("a")) == 8554210808323079469
    assert A.read_file("/etc/passwd").action_hash() == (
        "d2f31308a310db07bac27f43bad94c675f0dd44573193d0ff8f45fd5f6728025"
    )
    assert A.write_file("f", b"hi").action_hash() == (
        "62e79b4c95f0a405099992378a0e6ba0f7fd9751e7a1e00623c7ff4b387ae8fe"
    )
    for action in (A.execute_command(""), A.write_file("ü", bytes(range(256)))):
        assert re.fullmatch("[0-9a-f]{64}", action.action_hash())


def test_byte_string_forms_are_equivalent():
    class Seq(collections.abc.Sequence):
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    class Index:
        def __index__(self):
            return 105

    expected = A.write_file("f", b"hi").action_hash()
    for content in (bytearray(b"hi"), [104, 105], (104, 105), Seq([104, 105]), [104, Index()], memoryview(b"hi")):
        assert A.write_file("f", content).action_hash() == expected, content


def test_equality_and_hash():
    assert A.delete_file("x") == A.delete_file("x")
    assert hash(A.delete_file("x")) == hash(A.delete_file("x"))
    assert A.delete_file("x") != A.read_file("x")
    empty, absent, zero = A.write_file("f", b""), A.read_file("f"), A.write_file("f", b"\x00")
    assert len({empty.action_hash(), absent.action_hash(), zero.action_hash()}) == 3
    assert (A.delete_file("x") == "x") is False
    assert A.delete_file("x").__eq__("x") is NotImplemented
    assert A.read_file("a") != 5
    with pytest.raises(TypeError):
        A.delete_file("x") < A.delete_file("y")
    assert len({A.delete_file("x"), A.delete_file("x"), A.read_file("x")}) == 2


def test_repr_shows_target_verbatim():
    assert repr(A.execute_command("ls -la")) == "Action(type='Execute', target='ls -la')"
    assert repr(A.delete_file("/etc/passwd")) == "Action(type='Delete', target='/etc/passwd')"
    assert repr(A.read_file("it's\n")) == "Action(type='Read', target='it's\n')"
    assert repr(A.read_file("")) == "Action(type='Read', target='')"
    assert repr(A.write_file("f", b"x")) == "Action(type='Write', target='f')"


def test_class_surface():
    with pytest.raises(TypeError, match="^No constructor defined for Action$"):
        A()
    assert A.__doc__ == "Python wrapper for Action"
    assert A.__text_signature__ is None
    signatures = {
        "delete_file": ("(file_path)", "Create a file deletion action"),
        "read_file": ("(file_path)", "Create a file read action"),
        "write_file": ("(file_path, content)", "Create a file write action"),
        "execute_command": ("(command)", "Create a command execution action"),
        "network": ("(target)", "Create a network access action"),
        "custom": ("(kind, target)", "Create a custom action"),
        "action_hash": ("($self)", "Get the action hash"),
    }
    for name, (signature, doc) in signatures.items():
        method = getattr(A, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc
    assert not hasattr(A.delete_file("x"), "target")


class NotAStr:
    pass


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: A.write_file("f"), TypeError, "Action.write_file() missing 1 required positional argument: 'content'"),
        (lambda: A.write_file(), TypeError,
         "Action.write_file() missing 2 required positional arguments: 'file_path' and 'content'"),
        (lambda: A.delete_file(), TypeError, "Action.delete_file() missing 1 required positional argument: 'file_path'"),
        (lambda: A.delete_file("a", "b"), TypeError, "Action.delete_file() takes 1 positional arguments but 2 were given"),
        (lambda: A.write_file("a", b"", b""), TypeError,
         "Action.write_file() takes 2 positional arguments but 3 were given"),
        (lambda: A.delete_file(path="a"), TypeError, "Action.delete_file() got an unexpected keyword argument 'path'"),
        (lambda: A.delete_file("a", file_path="b"), TypeError,
         "Action.delete_file() got multiple values for argument 'file_path'"),
        (lambda: A.custom("k"), TypeError, "Action.custom() missing 1 required positional argument: 'target'"),
        (lambda: A.custom(1, "t"), TypeError, "argument 'kind': 'int' object cannot be converted to 'PyString'"),
        (lambda: A.network(target=None), TypeError,
         "argument 'target': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: A.network(), TypeError, "Action.network() missing 1 required positional argument: 'target'"),
        (lambda: A.delete_file(1), TypeError, "argument 'file_path': 'int' object cannot be converted to 'PyString'"),
        (lambda: A.execute_command(NotAStr()), TypeError,
         "argument 'command': 'NotAStr' object cannot be converted to 'PyString'"),
        (lambda: A.write_file("f", "hi"), TypeError, "argument 'content': Can't extract `str` to `Vec`"),
        (lambda: A.write_file("f", 5), TypeError, "argument 'content': 'int' object cannot be converted to 'Sequence'"),
        (lambda: A.write_file("f", {1: 2}), TypeError,
         "argument 'content': 'dict' object cannot be converted to 'Sequence'"),
        (lambda: A.write_file("f", [1.5]), TypeError,
         "argument 'content': 'float' object cannot be interpreted as an integer"),
        (lambda: A.write_file("f", ["a"]), TypeError,
         "argument 'content': 'str' object cannot be interpreted as an integer"),
        (lambda: A.write_file("f", [256]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: A.write_file("f", [-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda: A.write_file("f", [2**70]), OverflowError, "out of range integral type conversion attempted"),
        # Arity is checked before any conversion, conversions in declaration order.
        (lambda: A.write_file(1, "x", 3), TypeError, "Action.write_file() takes 2 positional arguments but 3 were given"),
        (lambda: A.write_file(1, "x"), TypeError, "argument 'file_path': 'int' object cannot be converted to 'PyString'"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_keyword_arguments_and_unencodable_text():
    assert A.write_file(content=b"hi", file_path="f") == A.write_file("f", b"hi")
    assert A.custom(target="t", kind="k") == A.custom("k", "t")
    assert A.network(target="h") == A.network("h")
    assert A.execute_command(command="ls") == A.execute_command("ls")
    with pytest.raises(UnicodeEncodeError):
        A.delete_file("\ud800")


def test_subclass_of_str_is_accepted():
    class Path(str):
        pass

    assert A.delete_file(Path("a")) == A.delete_file("a")


def test_errors_raised_while_iterating_pass_through():
    class Broken(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        A.write_file("f", Broken())


# Text that can be encoded as UTF-8 (no lone surrogates).
texts = st.text(st.characters(blacklist_categories=("Cs",)))


def sized(data):
    return struct.pack("<Q", len(data)) + data


@given(target=texts, content=st.binary(), kind=texts)
def test_action_hash_matches_an_independent_encoding(target, content, kind):
    kinds = [(0, A.delete_file, None), (1, A.write_file, content), (2, A.read_file, None), (3, A.execute_command, None),
             (4, A.network, None)]
    for tag, make, payload in kinds:
        encoded = struct.pack("<I", tag) + sized(target.encode())
        encoded += b"\x00" if payload is None else b"\x01" + sized(payload)
        encoded += b"\x00"  # no metadata
        action = make(target) if payload is None else make(target, payload)
        assert action.action_hash() == hashlib.sha256(encoded).hexdigest()
    encoded = struct.pack("<I", 5) + sized(kind.encode()) + sized(target.encode()) + b"\x00\x00"
    assert A.custom(kind, target).action_hash() == hashlib.sha256(encoded).hexdigest()


def test_network_and_custom_actions():
    custom = bytes.fromhex("05000000" "0100000000000000" "78" "0100000000000000" "74" "00" "00")
    assert A.custom("x", "t").action_hash() == hashlib.sha256(custom).hexdigest()
    assert repr(A.custom("x", "t")) == "Action(type='Custom(\"x\")', target='t')"
    assert repr(A.custom('say "hi"', "t")) == "Action(type='Custom(\"say \\\"hi\\\"\")', target='t')"
    assert repr(A.network("https://example.com")) == "Action(type='Network', target='https://example.com')"
    # The kind's name is part of the hash; the network kind differs from every file kind.
    assert A.custom("x", "t") != A.custom("y", "t")
    assert len({A.network("t"), A.read_file("t"), A.custom("", "t"), A.custom("t", "")}) == 4
