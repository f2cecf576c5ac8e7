"""Pkcs11KeyStore on a SoftHSM2 token of the tests' own: keys made by the library and by OpenSC's
pkcs11-tool, signatures checked by `cryptography`, the clear errors, the signers that take a token
key, evidence from two processes under one identity, and signing across threads and fork()."""

import os
import pathlib
import shutil
import subprocess
import sys
import threading
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vorl_daveda as hg
from support.softhsm import read_secret


def label():
    return "key-" + uuid.uuid4().hex[:12]


def token_objects(softhsm, name):
    """The objects labelled name as pkcs11-tool lists them: {kind: {field: text}}."""
    listing = softhsm.tool("--list-objects")
    assert listing.returncode == 0, listing.stderr
    objects = []
    for line in listing.stdout.splitlines():
        if not line.startswith(" "):
            objects.append((line.split(";")[0], {}))
        elif objects and ":" in line:
            field, value = line.split(":", 1)
            objects[-1][1][field.strip()] = value.strip()
    found = {kind: fields for kind, fields in objects if fields.get("label") == name}
    assert len(found) == 2, listing.stdout
    return found


def tool_public_key(softhsm, name):
    """The public key as pkcs11-tool reads it from the token: its CKA_EC_POINT, a DER OCTET STRING."""
    point = bytes.fromhex(token_objects(softhsm, name)["Public Key Object"]["EC_POINT"])
    assert point[:2] == b"\x04\x20"
    return point[2:]


def test_a_key_pair_made_by_pkcs11_tool_is_opened_and_signs_verifiably(softhsm, tmp_path):
    name = label()
    made = softhsm.tool("--keypairgen", "--key-type", "EC:edwards25519", "--label", name)
    assert made.returncode == 0, made.stderr

    store = hg.Pkcs11KeyStore.open(softhsm.module, softhsm.token, name, softhsm.pin)
    assert store.public_key() == tool_public_key(softhsm, name)
    for data in (b"", b"evidence", bytes(range(256)) * 40):
        signature = store.sign(data)
        Ed25519PublicKey.from_public_bytes(store.public_key()).verify(signature, data)
        store.verify(data, signature)
        # Signatures made in a token are RFC 8032's deterministic ones.
        assert store.sign(data) == signature
    with pytest.raises(hg.CryptoError, match="^Invalid cryptographic signature detected$"):
        store.verify(b"evidence", store.sign(b"other"))


def test_a_created_secret_key_is_marked_sensitive_and_never_extractable(softhsm):
    name = label()
    store = hg.Pkcs11KeyStore.create(softhsm.module, softhsm.token, name, softhsm.pin)
    objects = token_objects(softhsm, name)
    access = {word.strip() for word in objects["Private Key Object"]["Access"].split(",")}
    assert {"sensitive", "always sensitive", "never extractable"} <= access
    assert objects["Private Key Object"]["ID"] == objects["Public Key Object"]["ID"]
    assert tool_public_key(softhsm, name) == store.public_key()
    # Asked for the secret value, the token answers CKR_ATTRIBUTE_SENSITIVE and gives no length.
    assert read_secret(softhsm, name) == "0x11 True"


def test_create_refuses_a_label_that_is_taken(softhsm, token_key):
    store, name = token_key
    with pytest.raises(hg.CryptoError) as info:
        hg.Pkcs11KeyStore.create(softhsm.module, softhsm.token, name, softhsm.pin)
    assert str(info.value) == (f"PKCS#11 key already exists: a key labelled '{name}' in token '{softhsm.token}' is "
                               "there; open it, or choose another label")
    assert hg.Pkcs11KeyStore.open(softhsm.module, softhsm.token, name, softhsm.pin).public_key() == store.public_key()


WRONG_PIN = "not-the-pin-9931"


@pytest.mark.parametrize("where, message", [
    (lambda t, key: (t.module, t.token, key, WRONG_PIN), "PKCS#11 login failed: wrong PIN for token 'vorl-test'"),
    (lambda t, key: (t.module, "no-such-token", key, t.pin),
     "PKCS#11 token not found: no token labelled 'no-such-token' in {module}"),
    (lambda t, key: (t.module, t.token, "no-such-key", t.pin),
     "PKCS#11 key not found: no Ed25519 private key labelled 'no-such-key' in token 'vorl-test'"),
    (lambda t, key: (hg._vorl_core.__file__, t.token, key, t.pin),
     "PKCS#11 module could not be loaded: {path} is not a PKCS#11 module (no usable C_GetFunctionList)"),
    (lambda t, key: ("/no/such/module.so", t.token, key, t.pin),
     "PKCS#11 module could not be loaded: /no/such/module.so: cannot open shared object file: "
     "No such file or directory"),
    (lambda t, key: ("", t.token, key, t.pin), "PKCS#11 module could not be loaded: no module path given"),
])
def test_open_fails_with_a_clear_error_that_never_shows_the_pin(softhsm, token_key, where, message):
    arguments = where(softhsm, token_key[1])
    with pytest.raises(hg.CryptoError) as info:
        hg.Pkcs11KeyStore.open(*arguments)
    assert str(info.value) == message.format(module=softhsm.module, path=arguments[0])
    for shown in (str(info.value), repr(info.value), repr(info.value.args)):
        assert arguments[3] not in shown


def test_a_wrong_pin_is_refused_by_a_token_nobody_is_logged_into(softhsm, token_key):
    # The table above runs while token_key keeps this process logged in, where the token itself
    # accepts any later C_Login; a fresh process meets the token's own refusal.
    script = ("import sys, vorl_daveda as hg\n"
              "try:\n    hg.Pkcs11KeyStore.open(*sys.argv[1:])\n"
              "except hg.CryptoError as error:\n    print(error)\n")
    result = subprocess.run([sys.executable, "-c", script, softhsm.module, softhsm.token, token_key[1], WRONG_PIN],
                            capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "PKCS#11 login failed: wrong PIN for token 'vorl-test'", result.stderr


# A process whose token goes away under it: the token is deleted while the store holds a session.
TOKEN_REMOVED = """
import subprocess, sys
import vorl_daveda as hg
module, token, pin = sys.argv[1:]
store = hg.Pkcs11KeyStore.create(module, token, "key", pin)
genome = hg.SealedDaveda([], key_store=store)
genome.seal()
genome.verify_action(hg.Action.read_file("a"))
subprocess.run(["softhsm2-util", "--delete-token", "--token", token], check=True, capture_output=True)
for sign in (lambda: store.sign(b"after"), lambda: genome.verify_action(hg.Action.read_file("b"))):
    try:
        sign()
    except hg.CryptoError as error:
        print(error)
"""


def test_a_removed_token_is_reported_as_removed(softhsm):
    # A token of its own, made before the process that uses it loads the module (SoftHSM2 lists the
    # tokens it found when it was initialised), so that the test token stays as it is.
    token = "removable-" + uuid.uuid4().hex[:8]
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", token, "--pin", softhsm.pin,
                    "--so-pin", softhsm.pin], check=True, capture_output=True, timeout=60)
    result = subprocess.run([sys.executable, "-c", TOKEN_REMOVED, softhsm.module, token, softhsm.pin],
                            capture_output=True, text=True, timeout=120)
    removed = f"PKCS#11 token removed: token '{token}' is no longer present in {softhsm.module}"
    assert result.stdout.splitlines() == [removed, "Cryptographic error: " + removed], result.stderr


@pytest.fixture(scope="module")
def faulty_module(softhsm, tmp_path_factory):
    """A PKCS#11 module in front of the test token's that can hide CKM_EDDSA or flip a signature bit
    (support/faulty_pkcs11.cpp), built here."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.fail("a C++ compiler is needed to build the faulty PKCS#11 module")
    library = tmp_path_factory.mktemp("faulty_pkcs11") / "libfaulty_pkcs11.so"
    source = pathlib.Path(__file__).parent / "support" / "faulty_pkcs11.cpp"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-I/usr/include/p11-kit-1", "-o", str(library), str(source),
                    "-ldl"], check=True)
    os.environ["VORL_FAULTY_PKCS11_TARGET"] = softhsm.module
    return str(library)


def test_a_token_without_ed25519_signing_is_refused(softhsm, token_key, faulty_module, monkeypatch):
    monkeypatch.setenv("VORL_FAULTY_PKCS11_NO_EDDSA", "1")
    with pytest.raises(hg.CryptoError) as info:
        hg.Pkcs11KeyStore.open(faulty_module, softhsm.token, token_key[1], softhsm.pin)
    assert str(info.value) == ("PKCS#11 mechanism not supported: token 'vorl-test' does not offer Ed25519 signing "
                               "(CKM_EDDSA)")


def test_a_faulty_token_signature_is_refused_with_the_software_stores_alert(softhsm, token_key, faulty_module,
                                                                             monkeypatch, capfd):
    store = hg.Pkcs11KeyStore.open(faulty_module, softhsm.token, token_key[1], softhsm.pin)
    genome = hg.SealedDaveda([], key_store=store)
    genome.seal()
    genome.verify_action(hg.Action.read_file("a"))
    capfd.readouterr()
    monkeypatch.setenv("VORL_FAULTY_PKCS11_FLIP", "1")
    with pytest.raises(hg.CryptoError) as info:
        store.sign(b"data")
    assert str(info.value) == "CRITICAL SECURITY FAULT: Verify-after-sign failed (P2: fault attack detected)"
    with pytest.raises(hg.CryptoError) as info:
        genome.verify_action(hg.Action.read_file("a"))
    assert str(info.value) == ("Cryptographic error: CRITICAL SECURITY FAULT: Verify-after-sign failed - "
                               "potential fault attack detected")
    alerts = capfd.readouterr().err.split("[VORL_DAVEDA_CRITICAL_FAULT] ")[1:]
    assert len(alerts) == 2
    for alert in alerts:
        assert alert.startswith("Verify-after-sign FAILED!\n")
        assert f"PublicKey prefix: {store.public_key()[:8].hex()}... (first 8 bytes only)" in alert
        assert alert.endswith("REFUSING TO RETURN POTENTIALLY INVALID SIGNATURE.\n")
    monkeypatch.delenv("VORL_FAULTY_PKCS11_FLIP")
    store.verify(b"data", store.sign(b"data"))


def test_class_shape_and_representation(softhsm, token_key):
    store, name = token_key
    assert repr(store) == (f"Pkcs11KeyStore(module={softhsm.module!r}, token_label='vorl-test', key_label={name!r}, "
                           "type='Ed25519')")
    assert softhsm.pin not in repr(store)
    assert "Pkcs11KeyStore" in hg.__all__
    assert hg.__all__.index("Pkcs11KeyStore") > hg.__all__.index("RedisNonceStore")
    assert hg.Pkcs11KeyStore.open.__text_signature__ == "(module, token_label, key_label, pin)"
    assert hg.Pkcs11KeyStore.create.__text_signature__ == "(module, token_label, key_label, pin)"
    with pytest.raises(TypeError, match="^No constructor defined for Pkcs11KeyStore$"):
        hg.Pkcs11KeyStore()
    with pytest.raises(TypeError, match=r"^Pkcs11KeyStore.open\(\) missing 1 required positional argument: 'pin'$"):
        hg.Pkcs11KeyStore.open(softhsm.module, softhsm.token, name)
    with pytest.raises(TypeError, match="^argument 'pin': 'int' object cannot be converted to 'PyString'$"):
        hg.Pkcs11KeyStore.open(softhsm.module, softhsm.token, name, 1234)


def test_every_signer_takes_a_token_key(token_key):
    store, _ = token_key
    key = store.public_key()
    genome = hg.SealedDaveda(["Do no harm"], key_store=store)
    genome.seal()
    proof = genome.verify_action(hg.Action.read_file("a.txt"))
    assert genome.public_key() == key
    hg.ProofAuditor.trusting(key).verify_proof(proof)

    watchdog = hg.Watchdog(["no delete"], genome.daveda_hash(), key_store=store)
    assert watchdog.public_key() == key

    batches = hg.BatchAuditor(1, 60, key_store=store)
    batch = batches.record(hg.AuditDecision("d1", hg.DecisionType.approve(), "read a.txt"))
    assert batch is not None and batch.signer_pubkey() == key
    Ed25519PublicKey.from_public_bytes(key).verify(batch.signature(), batch.merkle_root())
    assert batches.verify_batch(batch) is True


# One process's life with the token identity: open the key, seal a genome and append to the log.
ONE_LIFE = """
import sys
import vorl_daveda as hg
module, token, key_label, pin, log = sys.argv[1:]
store = hg.Pkcs11KeyStore.open(module, token, key_label, pin)
genome = hg.SealedDaveda(["Do no harm"], key_store=store)
genome.seal()
logger = hg.AuditLogger(log, key_store=store)
action = hg.Action.read_file("life-%d.txt" % logger.entry_count())
logger.append(action, genome.verify_action(action))
"""


def test_evidence_from_two_processes_verifies_under_one_trusted_key(softhsm, token_key, tmp_path):
    store, name = token_key
    log = tmp_path / "log.json"
    for _ in range(2):
        subprocess.run([sys.executable, "-c", ONE_LIFE, softhsm.module, softhsm.token, name, softhsm.pin, str(log)],
                       check=True, capture_output=True, timeout=120)
    logger = hg.AuditLogger(str(log))
    key = store.public_key()
    assert [e.signer() for e in logger.entries()] == [key, key]
    logger.verify(trusted_keys=[key], genome_keys=[key])
    with pytest.raises(Exception, match="^Untrusted signer at audit log index 0: signed by "):
        logger.verify(trusted_keys=[hg.AuditLogger(str(tmp_path / "other.json")).public_key()])


def test_threads_share_one_store(token_key):
    store, _ = token_key
    verifier = Ed25519PublicKey.from_public_bytes(store.public_key())
    failures = []

    def sign_many(n):
        try:
            for i in range(25):
                data = b"thread %d message %d" % (n, i)
                verifier.verify(store.sign(data), data)
        except Exception as error:  # reported to the main thread
            failures.append(error)

    threads = [threading.Thread(target=sign_many, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_child_after_fork_signs_with_the_parents_store(token_key):
    store, _ = token_key
    store.sign(b"the parent's session is open before the fork")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, store.sign(b"from the child"))
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as child:
        signature = child.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    Ed25519PublicKey.from_public_bytes(store.public_key()).verify(signature, b"from the child")
    # The parent's session is still its own.
    store.verify(b"after", store.sign(b"after"))
