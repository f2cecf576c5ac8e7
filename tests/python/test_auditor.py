"""ProofAuditor and MemoryNonceStore from Python: the proof road end to end."""

import threading

import pytest

import vorl_daveda as hg


def test_trusted_auditor_accepts_once_then_reports_replay(genome):
    proof = genome.verify_action(hg.Action.delete_file("a"))
    auditor = hg.ProofAuditor.trusting(genome.public_key())
    assert auditor.verify_proof(proof) is None
    with pytest.raises(hg.AuditorError) as info:
        auditor.verify_proof(proof=proof)
    assert str(info.value) == f"Replay attack detected: nonce already used ({proof.nonce_hex()})"
    # Another auditor has its own memory of nonces.
    hg.ProofAuditor.trusting(public_key=bytearray(genome.public_key())).verify_proof(proof)


def test_auditor_with_its_own_key_refuses_genome_proofs(genome):
    proof = genome.verify_action(hg.Action.delete_file("a"))
    auditor = hg.ProofAuditor()
    for _ in range(2):  # a refused proof is not recorded, so the same failure comes again
        with pytest.raises(hg.AuditorError) as info:
            auditor.verify_proof(proof)
        assert str(info.value) == "Proof signature verification failed"


def test_auditor_trusting_another_genome_refuses(genome):
    other = hg.SealedDaveda(["Do no harm", "Respect privacy"])
    other.seal()
    proof = other.verify_action(hg.Action.read_file("x"))
    with pytest.raises(hg.AuditorError, match="^Proof signature verification failed$"):
        hg.ProofAuditor.trusting(genome.public_key()).verify_proof(proof)


@pytest.mark.parametrize("key", [b"", bytes(31), bytes(33), list(range(31))])
def test_trusting_refuses_wrong_length_keys(key):
    with pytest.raises(ValueError) as info:
        hg.ProofAuditor.trusting(key)
    assert str(info.value) == "Public key must be exactly 32 bytes"


def test_auditor_argument_errors(genome):
    auditor = hg.ProofAuditor()
    with pytest.raises(TypeError) as info:
        auditor.verify_proof(hg.Action.delete_file("a"))
    assert str(info.value) == "argument 'proof': 'Action' object cannot be converted to 'Proof'"
    with pytest.raises(TypeError) as info:
        auditor.verify_proof()
    assert str(info.value) == "ProofAuditor.verify_proof() missing 1 required positional argument: 'proof'"
    with pytest.raises(TypeError) as info:
        hg.ProofAuditor.trusting("ab" * 16)
    assert str(info.value) == "argument 'public_key': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as info:
        hg.ProofAuditor(1)
    assert str(info.value) == "ProofAuditor.__new__() takes 0 positional arguments but 1 was given"


def test_auditor_surface():
    assert repr(hg.ProofAuditor()) == "ProofAuditor(backend='memory')"
    assert hg.ProofAuditor.__doc__ == "Python wrapper for ProofAuditor"
    assert hg.ProofAuditor.verify_proof.__text_signature__ == "($self, proof)"
    assert hg.ProofAuditor.verify_proof.__doc__ == "Verify a proof"
    assert hg.ProofAuditor.trusting.__text_signature__ == "(public_key, nonce_store=None)"
    assert hg.ProofAuditor.trusting.__doc__.startswith(
        "Create an auditor that verifies proof signatures with the given Ed25519 public key"
    )


def test_threads_auditing_one_proof_exactly_one_succeeds(genome):
    proof = genome.verify_action(hg.Action.execute_command("ls"))
    auditor = hg.ProofAuditor.trusting(genome.public_key())
    barrier = threading.Barrier(16)
    outcomes = []

    def worker():
        barrier.wait()
        try:
            auditor.verify_proof(proof)
            outcomes.append("accepted")
        except hg.AuditorError as error:
            outcomes.append(str(error))
        except RuntimeError as error:  # a borrow conflict would show here; it must not happen
            outcomes.append(f"conflict: {error}")

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes.count("accepted") == 1
    replay = f"Replay attack detected: nonce already used ({proof.nonce_hex()})"
    assert outcomes.count(replay) == 15


def test_memory_nonce_store():
    store = hg.MemoryNonceStore()
    assert store.contains(bytes(32)) is False
    assert store.contains(nonce=[0] * 32) is False
    for bad in (bytes(31), bytes(33), b""):
        with pytest.raises(ValueError) as info:
            store.contains(bad)
        assert str(info.value) == "Nonce must be exactly 32 bytes"
    with pytest.raises(OverflowError):
        store.contains([256] * 32)
    assert repr(store) == "MemoryNonceStore(persistent=false)"
    assert hg.MemoryNonceStore.__doc__ == "In-memory nonce store"
    assert hg.MemoryNonceStore.contains.__text_signature__ == "($self, nonce)"
    assert hg.MemoryNonceStore.contains.__doc__ == "Check if a nonce exists"
    with pytest.raises(TypeError, match=r"^MemoryNonceStore.__new__\(\) got an unexpected keyword argument 'x'$"):
        hg.MemoryNonceStore(x=1)


def test_threads_sharing_one_auditor_accept_each_proof_once_and_no_forgery(genome):
    # Signatures are checked by the threads at once, the time and replay checks in turn: every
    # authentic proof is accepted exactly once over all threads, a forged one never.
    stranger = hg.SealedDaveda(["Do no harm"])
    stranger.seal()
    proofs = [genome.verify_action(hg.Action.read_file(f"/srv/{i}")) for i in range(40)]
    forged = [stranger.verify_action(hg.Action.read_file(f"/srv/{i}")) for i in range(10)]
    auditor = hg.ProofAuditor.trusting(genome.public_key())
    accepted, refused, other = [], [], []

    def worker(order):
        for proof in order:
            try:
                auditor.verify_proof(proof)
                accepted.append(proof.nonce_hex())
            except hg.AuditorError as error:
                refused.append(str(error))
            except BaseException as error:  # a borrow conflict would show here
                other.append(error)

    everything = proofs + forged
    threads = [threading.Thread(target=worker, args=(everything[k:] + everything[:k],)) for k in (0, 13, 27, 41)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert other == []
    assert sorted(accepted) == sorted(p.nonce_hex() for p in proofs)
    assert refused.count("Proof signature verification failed") == 4 * len(forged)
