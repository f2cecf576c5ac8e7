"""The module frame: attributes and their order, exception types, re-import, sub-interpreters."""

import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import _vorl_core
import vorl_daveda as hg

EXCEPTIONS = {
    "DavedaError": ("PyDavedaError", "Vorl Ridizu error"),
    "CryptoError": ("PyCryptoError", "Cryptographic operation error"),
    "AuditorError": ("PyAuditorError", "Proof auditor error"),
    "ConsensusError": ("PyConsensusError", "Consensus engine error"),
    "WatchdogError": ("PyWatchdogError", "Watchdog enforcement error (v1.7.0)"),
}

# The module's attributes in their fixed order, then the classes the project adds, in the order added.
EXPECTED_ALL = [
    "SealedDaveda", "Action", "Proof", "ProofAuditor", "ConsensusEngine", "SoftwareKeyStore",
    "MemoryNonceStore", "AuditLogger", "AuditEntry", "Watchdog", "ViolationCounter", "DenialProof",
    "HardResetSignal", "WatchdogResult", "max_violations", "DecisionType", "AuditDecision",
    "MerkleTree", "SignedBatch", "BatchAuditor", "DavedaError", "CryptoError", "AuditorError",
    "ConsensusError", "WatchdogError", "__version__", "__author__", "RedisNonceStore", "Pkcs11KeyStore",
    "verify_inclusion", "verify_consistency",
    "Checkpoint",
]


def test_all_lists_attributes_in_order_and_package_reexports_them():
    assert _vorl_core.__all__ == EXPECTED_ALL
    assert hg.__all__ == _vorl_core.__all__
    for name in _vorl_core.__all__:
        assert getattr(hg, name) is getattr(_vorl_core, name)


def test_module_values():
    assert _vorl_core.__version__ == "2.5.0"
    assert isinstance(_vorl_core.__author__, str) and _vorl_core.__author__
    assert _vorl_core.max_violations() == 10
    assert _vorl_core.max_violations.__doc__ == "Maximum violations before hard reset (10)"
    assert _vorl_core.max_violations.__text_signature__ == "()"
    assert _vorl_core.__doc__.startswith(
        "Vorl Ridizu Python module\n\nProvides tamper-evident cryptographic framework for AI accountability.\n"
    )
    assert "# Example" in _vorl_core.__doc__ and "import vorl_daveda as hg" in _vorl_core.__doc__


@pytest.mark.parametrize("attribute", EXCEPTIONS)
def test_exception_types(attribute):
    exc = getattr(_vorl_core, attribute)
    name, doc = EXCEPTIONS[attribute]
    assert exc.__name__ == name
    assert exc.__module__ == "_vorl_core"
    assert exc.__doc__ == doc
    assert exc.__bases__ == (Exception,)
    with pytest.raises(exc) as info:
        raise exc("message text")
    assert str(info.value) == "message text"


def test_classes_report_builtins_as_module():
    for cls in (hg.Action, hg.ConsensusEngine):
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == cls.__name__


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("_vorl_core")
    try:
        second = importlib.import_module("_vorl_core")
        assert second is first
        assert second.Action is first.Action
    finally:
        sys.modules["_vorl_core"] = first


def test_sub_interpreter_is_refused():
    # Run in a child process: a refused import leaves the extension half-known to the interpreter.
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import _vorl_core
        for kwargs in ({}, {"isolated": False}):
            try:
                interp = interpreters.create(**kwargs)
            except TypeError:
                continue
            try:
                interpreters.run_string(interp, "import _vorl_core")
            except interpreters.RunFailedError as error:
                assert "ImportError" in str(error), error
                print("refused", kwargs, error)
            else:
                raise SystemExit("sub-interpreter import was accepted")
            finally:
                interpreters.destroy(interp)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "refused {}" in result.stdout
    # A shared-GIL interpreter gets past CPython's own check and reaches the module's refusal.
    assert "refused {'isolated': False}" in result.stdout
    assert "sub-interpreters are not supported" in result.stdout


@pytest.mark.parametrize("documented", [_vorl_core, hg.SealedDaveda, hg.Watchdog, hg.MerkleTree, hg.BatchAuditor],
                         ids=["module", "SealedDaveda", "Watchdog", "MerkleTree", "BatchAuditor"])
def test_docstring_examples_run(documented):
    example = documented.__doc__.split("```python\n", 1)[1].split("```", 1)[0]
    exec(example, {})  # the module's example ends by auditing its proof, which must pass


def test_classes_are_immutable():
    with pytest.raises(TypeError):
        hg.ProofAuditor.verify_proof = lambda self, proof: None
    with pytest.raises(TypeError):
        hg.Action.extra = 1


def test_type_stub_matches_the_module():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_vorl_core", "--allowlist",
         os.path.join(os.path.dirname(__file__), "typing", "stubtest-allowlist.txt")],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
