"""SoftwareKeyStore: generation only, and nothing of the keys readable."""

import pytest

import vorl_daveda as hg


def test_generate_and_repr():
    a, b = hg.SoftwareKeyStore.generate(), hg.SoftwareKeyStore.generate()
    assert repr(a) == repr(b) == "SoftwareKeyStore(type='Ed25519')"
    assert hg.SoftwareKeyStore.__doc__ == "Software-based KeyStore"
    assert hg.SoftwareKeyStore.generate.__text_signature__ == "()"
    assert hg.SoftwareKeyStore.generate.__doc__ == "Generate a new Ed25519 keypair"
    assert [name for name in dir(a) if not name.startswith("__")] == ["generate"]


def test_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for SoftwareKeyStore$"):
        hg.SoftwareKeyStore()
