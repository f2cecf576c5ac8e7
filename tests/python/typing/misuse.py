# Each marked line misuses the API; a type checker must report every one of them.
import vorl_daveda as hg

hg.Action.delete_file(b"not a str")  # misuse: arg-type
genome = hg.SealedDaveda(["Do no harm"])
genome.seal(True)  # misuse: call-arg
digest: bytes = genome.daveda_hash()  # misuse: assignment
hg.ProofAuditor.trusting(genome.public_key()).verify_proof(hg.Action.read_file("x"))  # misuse: arg-type
hg.Watchdog(["rule"], b"capsule")  # misuse: arg-type
count: str = hg.MerkleTree().finalize()  # misuse: assignment
hg.BatchAuditor(10)  # misuse: call-arg
hg.Proof.from_json(42)  # misuse: arg-type
