"""A short tour of vorl_daveda: what each road does, printed as it happens."""

import vorl_daveda as hg


def section(title):
    print(f"\n== {title} ==")


def actions():
    section("Actions and their hashes")
    for action in (
        hg.Action.delete_file("a"),
        hg.Action.read_file("/etc/passwd"),
        hg.Action.write_file("notes.txt", b"hello"),
        hg.Action.execute_command("ls -la"),
    ):
        print(f"{action!r:50} {action.action_hash()}")


def proof_road():
    section("Proof road: seal, verify an action, audit the proof")
    genome = hg.SealedDaveda(rules=["Do no harm", "Respect privacy"])
    genome.seal()
    print(f"{genome!r} with genome hash {genome.daveda_hash()}")
    print(f"genome public key        {genome.public_key().hex()}")

    action = hg.Action.delete_file("user_data.txt")
    proof = genome.verify_action(action)
    print(f"proof                    {proof}")
    print(f"  action hash            {proof.action_hash}")
    print(f"  signature              {proof.signature_hex()[:32]}...")

    auditor = hg.ProofAuditor.trusting(genome.public_key())
    auditor.verify_proof(proof)
    print("auditor trusting the genome's key: proof accepted")
    try:
        auditor.verify_proof(proof)
    except hg.AuditorError as error:
        print(f"same proof again: {error}")
    try:
        hg.ProofAuditor().verify_proof(proof)
    except hg.AuditorError as error:
        print(f"auditor with a key of its own: {error}")


def main():
    print(f"vorl_daveda {hg.__version__}")
    actions()
    proof_road()


if __name__ == "__main__":
    main()
