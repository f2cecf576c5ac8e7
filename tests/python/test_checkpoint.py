"""Checkpoint: signed notes of the transparency log, read strictly, signed by software and token
keys, cosigned by witnesses; signatures, key IDs and verifier keys checked with `cryptography` and
hashlib, and against the Go checksum database's note package."""

import base64
import hashlib
import subprocess
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vorl_daveda as hg
from support.go import build_go_program

ORIGIN = "example.com/log"
ROOT_HASH = bytes(range(32))
BODY = f"{ORIGIN}\n1234\n{base64.b64encode(ROOT_HASH).decode()}\n"
DASH = "\u2014 "


def public_key_of(store):
    """A software key store's public key, read through a genome that signs with it."""
    return hg.SealedDaveda(["r"], key_store=store).public_key()


def key_id(name, algorithm, key):
    return hashlib.sha256(name.encode() + b"\n" + bytes([algorithm]) + key).digest()[:4]


def signature_lines(text):
    """{name: decoded bytes} of the note's signature lines."""
    lines = text.split("\n\n", 1)[1].splitlines()
    assert all(line.startswith(DASH) for line in lines)
    return {name: base64.b64decode(encoded, validate=True)
            for name, encoded in (line[len(DASH):].split(" ") for line in lines)}


@pytest.fixture(scope="module")
def log_store():
    return hg.SoftwareKeyStore.generate()


@pytest.fixture(scope="module")
def log_key(log_store):
    return public_key_of(log_store)


@pytest.fixture(scope="module")
def checkpoint(log_store):
    return hg.Checkpoint.sign(ORIGIN, 1234, ROOT_HASH, log_store)


def test_a_signed_checkpoint_reads_back_equal_and_its_signature_verifies_independently(checkpoint, log_key):
    text = checkpoint.text()
    assert text.startswith(BODY + "\n" + DASH + ORIGIN + " ") and text.endswith("\n")
    assert (checkpoint.origin, checkpoint.size, checkpoint.root_hash(), checkpoint.extensions()) == (
        ORIGIN, 1234, ROOT_HASH, [])
    again = hg.Checkpoint.from_text(text)
    assert again == checkpoint and hash(again) == hash(checkpoint) and again.text() == text
    assert repr(checkpoint) == "Checkpoint(origin='example.com/log', size=1234, root_hash='0001020304050607', signatures=1)"

    signed = signature_lines(text)[ORIGIN]
    assert len(signed) == 68 and signed[:4] == key_id(ORIGIN, 1, log_key)
    Ed25519PublicKey.from_public_bytes(log_key).verify(signed[4:], BODY.encode())
    checkpoint.verify(log_key)
    checkpoint.verify(log_key, ORIGIN)
    checkpoint.verify(hg.Checkpoint.verifier_key(log_key, ORIGIN))


def test_verifier_key_and_key_id_of_a_fixed_key():
    key = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
    expected = f"{ORIGIN}+{key_id(ORIGIN, 1, key).hex()}+{base64.b64encode(b'\x01' + key).decode()}"
    assert hg.Checkpoint.verifier_key(key, ORIGIN) == expected
    assert hg.Checkpoint.verifier_key(bytearray(key), name=ORIGIN) == expected


def test_the_key_name_is_the_origin_unless_given(log_store, log_key):
    named = hg.Checkpoint.sign("my log", 3, ROOT_HASH, log_store, key_name="my-log")
    assert list(signature_lines(named.text())) == ["my-log"]
    named.verify(log_key, "my-log")
    with pytest.raises(hg.CryptoError, match=r"^Checkpoint has no signature by my-other-log\+[0-9a-f]{8}$"):
        named.verify(log_key, "my-other-log")
    # The origin, the default name, cannot name a key here.
    with pytest.raises(ValueError, match="^Invalid verifier key: the key name is not valid$"):
        named.verify(log_key)


MALFORMED = [
    (BODY, "no blank line between the body and the signatures"),
    (BODY + "\n", "no signature lines after the blank line"),
    (BODY + "\n" + DASH + "example.com/log AAAAAAA=", "the last line does not end with a newline"),
    (BODY + "\n" + DASH + "example.com/log AAAAAAA=\n\n", "line 6: an empty line among the signatures"),
    ("example.com/log\t\n1\nAAAA\n\n", "line 1: a control character"),
    ("example.com/log\n1234\n\n" + DASH + "a AAAAAAA=\n",
     "the body must hold an origin, a tree size and a root hash, each on a line"),
    (BODY.replace("1234", "01234") + "\n" + DASH + "a AAAAAAA=\n", "line 2: the tree size has a leading zero"),
    (BODY.replace("1234", "-1") + "\n" + DASH + "a AAAAAAA=\n", "line 2: the tree size is not a decimal number"),
    (BODY.replace("1234", "12 34") + "\n" + DASH + "a AAAAAAA=\n", "line 2: the tree size is not a decimal number"),
    (BODY.replace("1234", "18446744073709551616") + "\n" + DASH + "a AAAAAAA=\n",
     "line 2: the tree size does not fit in 64 bits"),
    (f"{ORIGIN}\n1\n{base64.b64encode(bytes(31)).decode()}\n\n" + DASH + "a AAAAAAA=\n",
     "line 3: the root hash is not the base64 of 32 bytes"),
    (f"{ORIGIN}\n1\n{base64.urlsafe_b64encode(bytes([0xFF]) * 32).decode()}\n\n" + DASH + "a AAAAAAA=\n",
     "line 3: the root hash is not the base64 of 32 bytes"),
    (BODY + "\n-- a AAAAAAA=\n", "line 5: a signature line must start with an em dash and a space"),
    (BODY + "\n\u2014a AAAAAAA=\n", "line 5: a signature line must start with an em dash and a space"),
    (BODY + "\n" + DASH + "aAAAAAAA=\n", "line 5: a signature line needs a key name, a space and a signature"),
    (BODY + "\n" + DASH + "a+b AAAAAAA=\n", "line 5: the key name is not valid"),
    (BODY + "\n" + DASH + "a\u00a0b AAAAAAA=\n", "line 5: the key name is not valid"),
    (BODY + "\n" + DASH + "a AAAAAA!=\n", "line 5: the signature is not valid base64"),
    (BODY + "\n" + DASH + "a AAAAAAB=\n", "line 5: the signature is not valid base64"),  # unused bits set
    (BODY + "\n" + DASH + "a AAAAAA==\n", "line 5: the signature is too short to hold a key ID"),
    (BODY + "\n" + DASH + "a AAAAAAA=\n" + DASH + "a AAAAAAA=\n", "line 6: a second signature by the same key"),
    (BODY + "\n" + DASH + "a " + "A" * 5000 + "\n", "line 5: longer than 4096 bytes"),
    (BODY + "\n" + "".join(f"{DASH}w{i} AAAAAAA=\n" for i in range(101)), "more than 100 signatures"),
    ("x" * (1 << 20) + "\n\n", "the note is longer than 1048576 bytes"),
]


@pytest.mark.parametrize("text, message", MALFORMED)
def test_malformed_notes_are_refused_saying_what_is_wrong(text, message):
    with pytest.raises(ValueError) as info:
        hg.Checkpoint.from_text(text)
    assert str(info.value) == "Malformed checkpoint: " + message


def test_a_lone_surrogate_is_refused_before_reading():
    with pytest.raises(UnicodeEncodeError):
        hg.Checkpoint.from_text(BODY + "\ud800\n\n")


def test_changing_any_character_breaks_parsing_or_a_signature(checkpoint, log_key):
    witness = hg.SoftwareKeyStore.generate()
    witness_key = public_key_of(witness)
    text = checkpoint.cosign(witness, "witness.example", 1700000000).text()
    for i, character in enumerate(text):
        for flip in (0x01, 0x20):
            changed = text[:i] + chr(ord(character) ^ flip) + text[i + 1:]
            try:
                tampered = hg.Checkpoint.from_text(changed)
            except ValueError:
                continue
            with pytest.raises(hg.CryptoError):
                tampered.verify(log_key)
                tampered.verify_cosignature(witness_key, "witness.example")


def test_verification_failures_are_crypto_errors_that_name_the_key(checkpoint, log_key, log_store):
    other = public_key_of(hg.SoftwareKeyStore.generate())
    with pytest.raises(hg.CryptoError) as info:
        checkpoint.verify(other)
    assert str(info.value) == f"Checkpoint has no signature by {ORIGIN}+{key_id(ORIGIN, 1, other).hex()}"

    # This key's name and ID on a line whose signature is over another body.
    elsewhere = hg.Checkpoint.sign(ORIGIN, 1235, ROOT_HASH, log_store).text()
    forged = hg.Checkpoint.from_text(BODY + "\n" + elsewhere.split("\n\n", 1)[1])
    with pytest.raises(hg.CryptoError) as info:
        forged.verify(log_key)
    assert str(info.value) == f"Checkpoint signature by {ORIGIN} does not verify"


@pytest.mark.parametrize("key, name, error, message", [
    (bytes(31), None, ValueError, "Public key must be exactly 32 bytes"),
    ("example.com/log", None, ValueError,
     "Invalid verifier key: expected <name>+<8 hex digits of the key ID>+<base64 key>"),
    ("example.com/log+00000000+" + base64.b64encode(b"\x01" + bytes(32)).decode(), None, ValueError,
     "Invalid verifier key: the key ID does not match the name and key"),
    ("example.com/log+00000000+" + base64.b64encode(b"\x02" + bytes(32)).decode(), None, ValueError,
     "Invalid verifier key: the key is not an Ed25519 key (0x01 and 32 bytes)"),
    (hg.Checkpoint.verifier_key(bytes(32), ORIGIN), ORIGIN, ValueError,
     "A verifier key string names its key: pass no name with it"),
    (bytes(32), "two words", ValueError, "Invalid verifier key: the key name is not valid"),
    (1, None, TypeError, "argument 'public_key': 'int' object cannot be converted to 'Sequence'"),
])
def test_verify_refuses_malformed_keys(checkpoint, key, name, error, message):
    with pytest.raises(error) as info:
        checkpoint.verify(key, name)
    assert str(info.value) == message


def test_arguments_are_checked(log_store):
    with pytest.raises(TypeError, match="^No constructor defined for Checkpoint$"):
        hg.Checkpoint()
    with pytest.raises(TypeError, match="^argument 'key_store': 'NoneType' object cannot be converted to "
                                        "'SoftwareKeyStore' or 'Pkcs11KeyStore'$"):
        hg.Checkpoint.sign(ORIGIN, 1, ROOT_HASH, None)
    with pytest.raises(ValueError, match="^Root hash must be exactly 32 bytes$"):
        hg.Checkpoint.sign(ORIGIN, 1, ROOT_HASH[:31], log_store)
    with pytest.raises(ValueError, match="^Malformed checkpoint: the origin must be one non-empty line"):
        hg.Checkpoint.sign("two\nlines", 1, ROOT_HASH, log_store)
    with pytest.raises(OverflowError):
        hg.Checkpoint.sign(ORIGIN, -1, ROOT_HASH, log_store)
    with pytest.raises(TypeError, match="^Checkpoint.from_text\\(\\) missing 1 required positional argument: 'text'$"):
        hg.Checkpoint.from_text()
    with pytest.raises(TypeError):
        class Sub(hg.Checkpoint):  # noqa: F841 - a final class
            pass


def test_a_cosignature_verifies_with_cryptography_and_a_later_one_replaces_it(checkpoint, log_key):
    witness = hg.SoftwareKeyStore.generate()
    witness_key = public_key_of(witness)
    cosigned = checkpoint.cosign(witness, "witness.example", 1700000000)
    assert checkpoint.text().count(DASH) == 1  # the original is unchanged
    assert cosigned.verify_cosignature(witness_key, "witness.example") == 1700000000
    cosigned.verify(log_key)

    line = signature_lines(cosigned.text())["witness.example"]
    assert len(line) == 76 and line[:4] == key_id("witness.example", 4, witness_key)
    assert int.from_bytes(line[4:12], "big") == 1700000000
    Ed25519PublicKey.from_public_bytes(witness_key).verify(
        line[12:], b"cosignature/v1\ntime 1700000000\n" + BODY.encode())
    assert hg.Checkpoint.from_text(cosigned.text()) == cosigned

    later = cosigned.cosign(witness, "witness.example", time=1700000060)
    assert later.text().count(DASH) == 2
    assert later.verify_cosignature(witness_key, "witness.example") == 1700000060

    before = int(time.time())
    now = checkpoint.cosign(witness, "witness.example").verify_cosignature(witness_key, "witness.example")
    assert before <= now <= int(time.time())

    with pytest.raises(hg.CryptoError, match=r"^Checkpoint has no cosignature by witness\.other\+"):
        cosigned.verify_cosignature(witness_key, "witness.other")
    with pytest.raises(hg.CryptoError, match="^Checkpoint has no cosignature by "):
        cosigned.verify_cosignature(log_key, ORIGIN)  # the log's own signature is no cosignature
    tampered = cosigned.text().replace("example.com/log\n1234", "example.com/log\n1235")
    with pytest.raises(hg.CryptoError, match=r"^Cosignature by witness\.example does not verify$"):
        hg.Checkpoint.from_text(tampered).verify_cosignature(witness_key, "witness.example")


def test_a_token_key_signs_a_checkpoint(token_key):
    store, _ = token_key
    checkpoint = hg.Checkpoint.sign(ORIGIN, 1234, ROOT_HASH, store)
    checkpoint.verify(store.public_key())
    Ed25519PublicKey.from_public_bytes(store.public_key()).verify(
        signature_lines(checkpoint.text())[ORIGIN][4:], BODY.encode())
    witnessed = checkpoint.cosign(store, "token-witness", 42)
    assert witnessed.verify_cosignature(store.public_key(), "token-witness") == 42


# ---- The Go checksum database's note package as an independent reader and signer


@pytest.fixture(scope="module")
def notecheck(tmp_path_factory):
    """tests/go/notecheck built in GOPATH mode against Debian's golang-golang-x-mod-dev."""
    program, env = build_go_program("notecheck", tmp_path_factory.mktemp("notecheck"))

    def run(*args, stdin):
        return subprocess.run([str(program), *args], input=stdin, env=env, capture_output=True,
                              text=True, timeout=60)

    return run


def test_go_opens_our_checkpoints_and_refuses_tampered_ones(notecheck, checkpoint, log_key, log_store):
    verifier = hg.Checkpoint.verifier_key(log_key, ORIGIN)
    witnessed = checkpoint.cosign(hg.SoftwareKeyStore.generate(), "witness.example", 1700000000)
    for note in (checkpoint, witnessed):
        opened = notecheck("open", verifier, stdin=note.text())
        assert opened.returncode == 0, opened.stderr
        assert opened.stdout == BODY + f"signer {ORIGIN}\n"

    tampered = checkpoint.text().replace("\n1234\n", "\n1233\n")
    refused = notecheck("open", verifier, stdin=tampered)
    assert refused.returncode != 0 and refused.stdout == ""
    other_key = hg.Checkpoint.verifier_key(public_key_of(hg.SoftwareKeyStore.generate()), ORIGIN)
    assert notecheck("open", other_key, stdin=checkpoint.text()).returncode != 0


def test_a_checkpoint_go_signs_reads_and_verifies_here(notecheck):
    signed = notecheck("sign", ORIGIN, stdin=BODY)
    assert signed.returncode == 0, signed.stderr
    verifier, note = signed.stdout.split("\n", 1)
    checkpoint = hg.Checkpoint.from_text(note)
    assert (checkpoint.origin, checkpoint.size, checkpoint.root_hash()) == (ORIGIN, 1234, ROOT_HASH)
    assert checkpoint.text() == note
    checkpoint.verify(verifier)
    # The verifier key string Go made is the one made here from the same name and key.
    raw_key = base64.b64decode(verifier.split("+", 2)[2])[1:]
    assert hg.Checkpoint.verifier_key(raw_key, ORIGIN) == verifier
    checkpoint.verify(raw_key)
    with pytest.raises(hg.CryptoError, match="^Checkpoint signature by example.com/log does not verify$"):
        hg.Checkpoint.from_text(note.replace("\n1234\n", "\n1235\n")).verify(verifier)
