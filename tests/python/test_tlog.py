"""verify_inclusion and verify_consistency, the checks of the evidence log's Merkle tree, against a
construction written here from RFC 9162's recursive definitions with hashlib alone, and against the
Go checksum database's tlog package, which checks the same proofs and builds its own."""

import hashlib
import json
import subprocess

import pytest

import vorl_daveda as hg
from support.go import build_go_program

SIZES = range(1, 21)


# The reference: MTH, PATH and SUBPROOF exactly as RFC 9162 defines them over a list of leaf data.

def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaf_hash(leaves[0])
    k = split(len(leaves))
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def path(m, leaves):
    if len(leaves) == 1:
        return []
    k = split(len(leaves))
    if m < k:
        return path(m, leaves[:k]) + [mth(leaves[k:])]
    return path(m - k, leaves[k:]) + [mth(leaves[:k])]


def subproof(m, leaves, complete):
    n = len(leaves)
    if m == n:
        return [] if complete else [mth(leaves)]
    k = split(n)
    if m <= k:
        return subproof(m, leaves[:k], complete) + [mth(leaves[k:])]
    return subproof(m - k, leaves[k:], False) + [mth(leaves[:k])]


def consistency(m, leaves):
    return subproof(m, leaves, True)


# Leaf data as the evidence log has it: 32-byte chain hashes.
LEAVES = [hashlib.sha256(b"entry %d" % i).digest() for i in range(max(SIZES))]


def flipped(data, position=0):
    return data[:position] + bytes([data[position] ^ 1]) + data[position + 1:]


def inclusion_cases():
    """(leaf data, index, size, proof, root, valid): every leaf of every size, and each one altered."""
    for n in SIZES:
        root = mth(LEAVES[:n])
        for i in range(n):
            proof = path(i, LEAVES[:n])
            yield LEAVES[i], i, n, proof, root, True
            yield flipped(LEAVES[i]), i, n, proof, root, False
            yield LEAVES[i], i, n, proof, flipped(root, 31), False
            if proof:
                yield LEAVES[i], i, n, proof[:-1] + [flipped(proof[-1])], root, False
                yield LEAVES[i], i, n, proof[:-1], root, False
            yield LEAVES[i], i, n, proof + [root], root, False
            if n > 1:
                yield LEAVES[i], (i + 1) % n, n, proof, root, False


def consistency_cases():
    """(old size, new size, old root, new root, proof, valid): every pair of sizes, and altered ones."""
    for n in SIZES:
        new_root = mth(LEAVES[:n])
        for m in range(1, n + 1):
            old_root = mth(LEAVES[:m])
            proof = consistency(m, LEAVES[:n])
            yield m, n, old_root, new_root, proof, True
            yield m, n, flipped(old_root), new_root, proof, False
            yield m, n, old_root, flipped(new_root, 31), proof, False
            if proof:
                yield m, n, old_root, new_root, [flipped(proof[0])] + proof[1:], False
                yield m, n, old_root, new_root, proof[1:], False
            yield m, n, old_root, new_root, proof + [new_root], False


def test_the_reference_construction_matches_known_roots():
    # Roots of the leaf data b"", b"\x00", ..., as published with RFC 6962's reference tests, which
    # hash the tree the same way: they pin the reference itself.
    data = [bytes.fromhex(h) for h in ["", "00", "10", "2021", "3031", "40414243",
                                       "5051525354555657", "606162636465666768696a6b6c6d6e6f"]]
    assert mth(data[:1]).hex() == "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"
    assert mth(data).hex() == "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328"
    assert mth([]).hex() == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def accepts(verify, *arguments):
    """True when verify returns True, False when it raises ValueError; anything else escapes."""
    try:
        result = verify(*arguments)
    except ValueError:
        return False
    assert result is True
    return True


def test_inclusion_is_accepted_exactly_when_the_proof_holds():
    wrong = [(index, size, valid) for leaf, index, size, proof, root, valid in inclusion_cases()
             if accepts(hg.verify_inclusion, leaf, index, size, proof, root) != valid]
    assert wrong == []


def test_consistency_is_accepted_exactly_when_the_proof_holds():
    wrong = [(old_size, new_size, valid) for old_size, new_size, old_root, new_root, proof, valid in consistency_cases()
             if accepts(hg.verify_consistency, old_size, new_size, old_root, new_root, proof) != valid]
    assert wrong == []


def test_arguments_may_be_given_by_keyword_and_as_any_byte_string():
    proof = path(2, LEAVES[:5])
    assert hg.verify_inclusion(leaf_data=bytearray(LEAVES[2]), index=2, size=5, proof=tuple(proof),
                               root_hash=list(mth(LEAVES[:5])))
    assert hg.verify_consistency(3, 5, old_root=mth(LEAVES[:3]), new_root=memoryview(mth(LEAVES[:5])),
                                 proof=[bytearray(h) for h in consistency(3, LEAVES[:5])])


R8 = mth(LEAVES[:8])
R3 = mth(LEAVES[:3])
R5 = mth(LEAVES[:5])
P3 = path(3, LEAVES[:8])
C38 = consistency(3, LEAVES[:8])


@pytest.mark.parametrize("call, message", [
    (lambda: hg.verify_inclusion(LEAVES[7], 8, 8, P3, R8), "index 8 is not below the tree size 8"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 0, [], R8), "index 0 is not below the tree size 0"),
    (lambda: hg.verify_inclusion(LEAVES[3], 3, 8, P3, R8[:31]), "the root is 31 bytes, not 32"),
    (lambda: hg.verify_inclusion(LEAVES[3], 3, 8, P3 + [R8], R8),
     "the proof has 4 hashes where leaf 3 of a tree of 8 needs 3"),
    (lambda: hg.verify_inclusion(LEAVES[3], 3, 8, P3[:1], R8),
     "the proof has 1 hash where leaf 3 of a tree of 8 needs 3"),
    (lambda: hg.verify_inclusion(LEAVES[3], 3, 8, [P3[0], P3[1][:5], P3[2]], R8), "proof hash 1 is 5 bytes, not 32"),
    (lambda: hg.verify_inclusion(LEAVES[4], 3, 8, P3, R8), "the computed root differs from the given root"),
    (lambda: hg.verify_consistency(0, 8, R8, R8, []), "old size 0 has no consistency proof"),
    (lambda: hg.verify_consistency(9, 5, R8, R5, []), "old size 9 is larger than new size 5"),
    (lambda: hg.verify_consistency(3, 8, R3 + b"\x00", R8, C38), "the old root is 33 bytes, not 32"),
    (lambda: hg.verify_consistency(3, 8, R3, b"", C38), "the new root is 0 bytes, not 32"),
    (lambda: hg.verify_consistency(3, 8, R3, R8, C38[1:]),
     "the proof has 3 hashes where a consistency proof from size 3 to size 8 needs 4"),
    (lambda: hg.verify_consistency(5, 5, R5, R5, [R5]),
     "the proof has 1 hash where a consistency proof from size 5 to size 5 needs 0"),
    (lambda: hg.verify_consistency(5, 5, R5, R8, []), "the old and new roots of the same size 5 differ"),
    (lambda: hg.verify_consistency(3, 8, R5, R8, C38), "the computed old root differs from the given old root"),
    (lambda: hg.verify_consistency(3, 8, R3, R5, C38), "the computed new root differs from the given new root"),
    (lambda: hg.verify_consistency(3, 8, R3, R8, [b"\x01" * 32] + C38[1:]),
     "the computed old root differs from the given old root"),
])
def test_each_refusal_says_which_check_failed(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message
    assert type(raised.value) is ValueError


@pytest.mark.parametrize("call, error, message", [
    (lambda: hg.verify_inclusion("leaf", 0, 1, [], R8), TypeError,
     "argument 'leaf_data': Can't extract `str` to `Vec`"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0.0, 1, [], R8), TypeError,
     "argument 'index': 'float' object cannot be interpreted as an integer"),
    (lambda: hg.verify_inclusion(LEAVES[0], -1, 1, [], R8), OverflowError, "can't convert negative int to unsigned"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 2**64, [], R8), OverflowError, "int too big to convert"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 1, None, R8), TypeError,
     "argument 'proof': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 1, [R8.hex()], R8), TypeError,
     "argument 'proof': Can't extract `str` to `Vec`"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 1, [], 5), TypeError,
     "argument 'root_hash': 'int' object cannot be converted to 'Sequence'"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 1, []), TypeError,
     "verify_inclusion() missing 1 required positional argument: 'root_hash'"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 1, [], R8, R8), TypeError,
     "verify_inclusion() takes 5 positional arguments but 6 were given"),
    (lambda: hg.verify_inclusion(LEAVES[0], 0, 1, [], root=R8), TypeError,
     "verify_inclusion() got an unexpected keyword argument 'root'"),
    (lambda: hg.verify_consistency("1", 2, R8, R8, []), TypeError,
     "argument 'old_size': 'str' object cannot be interpreted as an integer"),
    (lambda: hg.verify_consistency(1, 2, R8, R8, "proof"), TypeError, "argument 'proof': Can't extract `str` to `Vec`"),
    (lambda: hg.verify_consistency(1, 2, R8, R8, [[256] * 32]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: hg.verify_consistency(1, 2, R8, R8, [], old_size=1), TypeError,
     "verify_consistency() got multiple values for argument 'old_size'"),
    (lambda: hg.verify_consistency(), TypeError,
     "verify_consistency() missing 5 required positional arguments: 'old_size', 'new_size', 'old_root', "
     "'new_root', and 'proof'"),
])
def test_wrong_argument_types_are_refused_as_the_module_refuses_them(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_signatures_and_docs():
    assert hg.verify_inclusion.__text_signature__ == "(leaf_data, index, size, proof, root_hash)"
    assert hg.verify_consistency.__text_signature__ == "(old_size, new_size, old_root, new_root, proof)"
    for function in (hg.verify_inclusion, hg.verify_consistency):
        assert "RFC 9162" in function.__doc__ and "ValueError" in function.__doc__


# ---------------------------------------------------------------------------------------------
# The Go checksum database's tlog package as an independent reference.

@pytest.fixture(scope="module")
def tlogcheck(tmp_path_factory):
    program, env = build_go_program("tlogcheck", tmp_path_factory.mktemp("tlogcheck"))

    def run(leaves, checks):
        request = {"leaves": [leaf.hex() for leaf in leaves], "checks": checks}
        done = subprocess.run([str(program)], input=json.dumps(request), capture_output=True, text=True,
                              env=env, timeout=600, check=True)
        return json.loads(done.stdout)

    return run


def as_hex(proof):
    return [h.hex() for h in proof]


def test_go_builds_the_same_roots_and_proofs_from_the_same_leaves(tlogcheck):
    answer = tlogcheck(LEAVES, [])
    for n in SIZES:
        assert answer["roots"][n - 1] == mth(LEAVES[:n]).hex()
        assert answer["inclusion_proofs"][n - 1] == [as_hex(path(i, LEAVES[:n])) for i in range(n)]
        assert answer["consistency_proofs"][n - 1] == [as_hex(consistency(m, LEAVES[:n])) for m in range(1, n + 1)]


def test_go_accepts_exactly_the_proofs_we_accept(tlogcheck):
    checks, ours = [], []
    for leaf, index, size, proof, root, _ in inclusion_cases():
        checks.append({"kind": "inclusion", "leaf_data": leaf.hex(), "index": index, "size": size,
                       "proof": as_hex(proof), "root": root.hex()})
        ours.append(accepts(hg.verify_inclusion, leaf, index, size, proof, root))
    for old_size, new_size, old_root, new_root, proof, _ in consistency_cases():
        checks.append({"kind": "consistency", "old_size": old_size, "new_size": new_size, "old_root": old_root.hex(),
                       "new_root": new_root.hex(), "proof": as_hex(proof)})
        ours.append(accepts(hg.verify_consistency, old_size, new_size, old_root, new_root, proof))
    verdicts = tlogcheck([], checks)["checks"]
    disagreements = [(check, verdict, accepted) for check, verdict, accepted in zip(checks, verdicts, ours)
                     if (verdict == "") != accepted]
    assert disagreements == []
    assert ours.count(True) == sum(n for n in SIZES) * 2
