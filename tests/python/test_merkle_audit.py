"""Batch auditing as a user meets it: decision hashes rebuilt from JSON written here, Merkle roots and
inclusion proofs rebuilt with hashlib, signed batches checked by an independent Ed25519
implementation, and the argument, state and borrow errors of the five classes."""

import collections.abc
import hashlib
import json
import random
import time
from collections import namedtuple

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from hypothesis import given, settings
from hypothesis import strategies as st

import vorl_daveda as hg

DT = hg.DecisionType
VERDICTS = {"Approve": DT.approve, "Deny": DT.deny, "HardReset": DT.hard_reset, "Violation": DT.violation}


# --- independent references -------------------------------------------------------------------

def sha256(data):
    return hashlib.sha256(data).digest()


def node(left, right):
    return sha256(left + right)


def parents(level):
    return [node(level[i], level[i + 1] if i + 1 < len(level) else level[i]) for i in range(0, len(level), 2)]


def reference_root(leaves):
    level = list(leaves)
    while len(level) > 1:
        level = parents(level)
    return level[0]


def reference_proof(leaves, index):
    level, proof = list(leaves), []
    while len(level) > 1:
        sibling = index - 1 if index % 2 else min(index + 1, len(level) - 1)
        proof.append((level[sibling], index % 2 == 1))
        level, index = parents(level), index // 2
    return proof


def decision_json(decision, verdict):
    """The compact JSON text of a decision, written with the standard library."""
    record = {"id": decision.id, "timestamp_ns": decision.timestamp_ns, "action_type": verdict,
              "action": decision.action, "rule_applied": decision.rule_applied,
              "violation_count": decision.violation_count, "metadata": None}
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False)


def decision(i=0, verdict="Approve", action=None):
    return hg.AuditDecision(f"d{i}", VERDICTS[verdict](), action if action is not None else f"action {i}")


class FrozenSequence(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]


def signature_verifies(batch):
    key = Ed25519PublicKey.from_public_bytes(batch.signer_pubkey())
    try:
        key.verify(batch.signature(), batch.merkle_root())
    except InvalidSignature:
        return False
    return True


def crypto_error(call):
    with pytest.raises(hg.CryptoError) as info:
        call()
    return str(info.value)


# --- decisions --------------------------------------------------------------------------------

def test_json_escapes_of_the_standard_library_are_the_compact_rules():
    # The reference above relies on json.dumps writing exactly these escapes and nothing else.
    text = "".join(chr(c) for c in range(0x20)) + '"\\/\x7fé€😀'
    expected = ('"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f'
                '\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c'
                '\\u001d\\u001e\\u001f\\"\\\\/\x7fé€😀"')
    assert json.dumps(text, ensure_ascii=False) == expected


@pytest.mark.parametrize("verdict", VERDICTS)
@pytest.mark.parametrize("id_, action, rule, count", [
    ("1", "action1", None, 0),
    ("", "", None, 0),
    ('say "hi"', "back\\slash/and/slash", 'rule with "quotes"', 4294967295),
    ("line\nfeed\ttab\r\b\f", "ctl \x00\x01\x1f\x7f", "\x1e", 7),
    ("ünïcödé", "😀 emoji and €", "règle", 1),
])
def test_decision_hash_is_sha256_of_the_compact_json(verdict, id_, action, rule, count):
    d = hg.AuditDecision(id_, VERDICTS[verdict](), action)
    if rule is not None:
        d.with_rule(rule)
    d.with_violation_count(count)
    assert d.hash() == sha256(decision_json(d, verdict).encode("utf-8"))


@settings(max_examples=150, deadline=None)
@given(texts=st.lists(st.text(st.characters(blacklist_categories=("Cs",))), min_size=3, max_size=3),
       count=st.integers(0, 2**32 - 1), with_rule=st.booleans())
def test_decision_hash_matches_json_for_any_text(texts, count, with_rule):
    id_, action, rule = texts
    d = hg.AuditDecision(id_, DT.violation(), action)
    if with_rule:
        d.with_rule(rule)
    d.with_violation_count(count)
    assert d.hash() == sha256(decision_json(d, "Violation").encode("utf-8"))


def test_new_decision_fields_and_changes():
    before = time.time_ns()
    d = hg.AuditDecision(id="7", decision_type=DT.deny(), action="delete /etc/passwd")
    after = time.time_ns()
    assert (d.id, d.action, d.rule_applied, d.violation_count) == ("7", "delete /etc/passwd", None, 0)
    assert type(d.timestamp_ns) is int and before <= d.timestamp_ns <= after
    assert repr(d) == "AuditDecision(id='7', action='delete /etc/passwd', rule=None)"

    first = d.hash()
    d.with_rule("first")
    d.with_rule(rule="second")
    assert d.rule_applied == "second"
    assert repr(d) == "AuditDecision(id='7', action='delete /etc/passwd', rule=Some(\"second\"))"
    with_rule = d.hash()
    d.with_violation_count(count=3)
    assert d.violation_count == 3
    assert len({first, with_rule, d.hash()}) == 3

    # Same arguments, another instant: another hash.
    again = hg.AuditDecision("7", DT.deny(), "delete /etc/passwd")
    assert again.timestamp_ns >= d.timestamp_ns
    assert (again.timestamp_ns == d.timestamp_ns) == (again.hash() == first)


@pytest.mark.parametrize("rule, shown", [
    ('a "quoted" rule', 'Some("a \\"quoted\\" rule")'),
    ("back\\slash", 'Some("back\\\\slash")'),
    ("t\tr\rn\nz\x00", 'Some("t\\tr\\rn\\nz\\0")'),
    ("\x01 and \x7f", 'Some("\\u{1} and \\u{7f}")'),
    ("ünïcödé 😀", 'Some("ünïcödé 😀")'),
    ("", 'Some("")'),
])
def test_decision_repr_escapes_the_rule_only(rule, shown):
    d = hg.AuditDecision('i"d\n', DT.approve(), "a'ction")
    d.with_rule(rule)
    assert repr(d) == f"AuditDecision(id='i\"d\n', action='a'ction', rule={shown})"


def test_decision_type():
    assert [repr(make()) for make in VERDICTS.values()] == [
        "DecisionType.APPROVE", "DecisionType.DENY", "DecisionType.HARD_RESET", "DecisionType.VIOLATION"]
    with pytest.raises(TypeError, match="^No constructor defined for DecisionType$"):
        DT()
    # No equality of its own: only the same object compares equal.
    a = DT.approve()
    assert a == a and a != DT.approve()
    assert DT.approve.__text_signature__ == "()" and DT.approve.__doc__ == "Create APPROVE decision type"


@pytest.mark.parametrize("count", [0, 4294967295, True])
def test_violation_count_range_accepted(count):
    d = decision()
    d.with_violation_count(count)
    assert d.violation_count == int(count)


@pytest.mark.parametrize("count", [4294967296, -1, 2**70])
def test_violation_count_out_of_range_is_refused_without_change(count):
    d = decision()
    d.with_violation_count(5)
    before = d.hash()
    with pytest.raises(OverflowError) as info:
        d.with_violation_count(count)
    assert str(info.value) == "out of range integral type conversion attempted"
    assert d.violation_count == 5 and d.hash() == before


# --- argument errors --------------------------------------------------------------------------

H = bytes(32)


def finalized_tree(n=2):
    tree = hg.MerkleTree()
    for i in range(n):
        tree.add_decision(decision(i))
    tree.finalize()
    return tree


ARGUMENT_ERRORS = [
    (lambda: hg.AuditDecision(1, DT.approve(), "a"), TypeError,
     "argument 'id': 'int' object cannot be converted to 'PyString'"),
    (lambda: hg.AuditDecision("a", "approve", "a"), TypeError,
     "argument 'decision_type': 'str' object cannot be converted to 'DecisionType'"),
    (lambda: hg.AuditDecision("a", DT.approve(), b"a"), TypeError,
     "argument 'action': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: hg.AuditDecision("a", DT.approve()), TypeError,
     "AuditDecision.__new__() missing 1 required positional argument: 'action'"),
    (lambda: hg.AuditDecision("a", DT.approve(), "b", id="c"), TypeError,
     "AuditDecision.__new__() got multiple values for argument 'id'"),
    (lambda: decision().with_rule(None), TypeError,
     "argument 'rule': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda: decision().with_rule(), TypeError,
     "AuditDecision.with_rule() missing 1 required positional argument: 'rule'"),
    (lambda: decision().with_violation_count(1.5), TypeError,
     "argument 'count': 'float' object cannot be interpreted as an integer"),
    (lambda: decision().hash(1), TypeError, "AuditDecision.hash() takes 0 positional arguments but 1 was given"),
    (lambda: DT.deny(1), TypeError, "DecisionType.deny() takes 0 positional arguments but 1 was given"),
    (lambda: hg.MerkleTree(1), TypeError, "MerkleTree.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: hg.MerkleTree().add_decision("d"), TypeError,
     "argument 'decision': 'str' object cannot be converted to 'AuditDecision'"),
    (lambda: finalized_tree().get_proof(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: finalized_tree().get_proof(2**64), OverflowError, "int too big to convert"),
    (lambda: finalized_tree().get_proof("0"), TypeError,
     "argument 'index': 'str' object cannot be interpreted as an integer"),
    (lambda: hg.MerkleTree.verify_proof(H, "proof", H), TypeError, "argument 'proof': Can't extract `str` to `Vec`"),
    (lambda: hg.MerkleTree.verify_proof(H, 5, H), TypeError,
     "argument 'proof': 'int' object cannot be converted to 'Sequence'"),
    (lambda: hg.MerkleTree.verify_proof(H, {(H, True)}, H), TypeError,
     "argument 'proof': 'set' object cannot be converted to 'Sequence'"),
    (lambda: hg.MerkleTree.verify_proof(H, [[H, True]], H), TypeError,
     "argument 'proof': 'list' object cannot be converted to 'PyTuple'"),
    (lambda: hg.MerkleTree.verify_proof(H, [(H, 1)], H), TypeError,
     "argument 'proof': 'int' object cannot be converted to 'PyBool'"),
    (lambda: hg.MerkleTree.verify_proof(H, [(H, None)], H), TypeError,
     "argument 'proof': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda: hg.MerkleTree.verify_proof(H, [(H,)], H), TypeError,
     "argument 'proof': expected tuple of length 2, but got tuple of length 1"),
    (lambda: hg.MerkleTree.verify_proof(H, [(H, True, H)], H), TypeError,
     "argument 'proof': expected tuple of length 2, but got tuple of length 3"),
    (lambda: hg.MerkleTree.verify_proof(H, [("ab" * 16, True)], H), TypeError,
     "argument 'proof': Can't extract `str` to `Vec`"),
    (lambda: hg.MerkleTree.verify_proof(H, [([256] * 32, True)], H), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: hg.MerkleTree.verify_proof("ab", [], H), TypeError, "argument 'leaf_hash': Can't extract `str` to `Vec`"),
    (lambda: hg.MerkleTree.verify_proof(H, [], None), TypeError,
     "argument 'expected_root': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: hg.MerkleTree.verify_proof(H, []), TypeError,
     "MerkleTree.verify_proof() missing 1 required positional argument: 'expected_root'"),
    (lambda: hg.BatchAuditor(), TypeError,
     "BatchAuditor.__new__() missing 2 required positional arguments: 'batch_size_limit' and 'batch_time_limit'"),
    (lambda: hg.BatchAuditor(10), TypeError,
     "BatchAuditor.__new__() missing 1 required positional argument: 'batch_time_limit'"),
    (lambda: hg.BatchAuditor(-1, 60), OverflowError, "can't convert negative int to unsigned"),
    (lambda: hg.BatchAuditor(1, 2**64), OverflowError, "int too big to convert"),
    (lambda: hg.BatchAuditor("10", 60), TypeError,
     "argument 'batch_size_limit': 'str' object cannot be interpreted as an integer"),
    (lambda: hg.BatchAuditor(1, 1, 1), TypeError,
     "BatchAuditor.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: hg.BatchAuditor(10, 60).record(DT.approve()), TypeError,
     "argument 'decision': 'DecisionType' object cannot be converted to 'AuditDecision'"),
    (lambda: hg.BatchAuditor(10, 60).verify_batch(decision()), TypeError,
     "argument 'batch': 'AuditDecision' object cannot be converted to 'SignedBatch'"),
    (lambda: hg.BatchAuditor(10, 60).flush(now=True), TypeError,
     "BatchAuditor.flush() got an unexpected keyword argument 'now'"),
    (lambda: hg.SignedBatch(), TypeError, "No constructor defined for SignedBatch"),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_ERRORS)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


# --- Merkle tree ------------------------------------------------------------------------------
# Small trees by hand and every altered proof are the C++ tests'; here the roots and proofs are
# rebuilt with hashlib, and the conversions, errors and states are checked from Python.

@settings(max_examples=40, deadline=None)
@given(size=st.integers(1, 40), seed=st.integers(0, 2**32))
def test_roots_and_proofs_match_the_reference(size, seed):
    rng = random.Random(seed)
    decisions = [decision(i, rng.choice(list(VERDICTS)), "".join(rng.choice("ab\n\"é") for _ in range(5)))
                 for i in range(size)]
    leaves = [d.hash() for d in decisions]
    tree = hg.MerkleTree()
    assert tree.is_empty() and len(tree) == 0
    assert [tree.add_decision(d) for d in decisions] == list(range(size))
    assert len(tree) == size and not tree.is_empty() and repr(tree) == f"MerkleTree(len={size})"
    root = tree.finalize()
    assert root == tree.root() == reference_root(leaves)
    for i, leaf in enumerate(leaves):
        proof = tree.get_proof(i)
        assert proof == reference_proof(leaves, i)
        assert all(type(h) is bytes and type(flag) is bool for h, flag in proof)
        assert hg.MerkleTree.verify_proof(leaf, proof, root) is True


def test_tree_states():
    tree = hg.MerkleTree()
    assert crypto_error(tree.finalize) == "Invalid state: No decisions to hash"
    tree.add_decision(decision(0))
    tree.add_decision(decision(1))
    assert crypto_error(tree.root) == "Invalid state: Tree not finalized"
    assert crypto_error(lambda: tree.get_proof(5)) == "Invalid state: Tree not finalized"  # checked first
    root = tree.finalize()
    assert crypto_error(lambda: tree.add_decision(decision(2))) == \
        "Invalid state: Tree is finalized, cannot add more decisions"
    assert len(tree) == 2
    assert crypto_error(lambda: tree.get_proof(len(tree))) == "Invalid state: Index out of bounds"
    assert tree.finalize() == root == tree.root()
    leaf_a = tree.get_proof(1)[0][0]
    assert hg.MerkleTree.verify_proof(leaf_a, tree.get_proof(0), root) is True
    assert hg.MerkleTree.verify_proof(leaf_a, tree.get_proof(1), root) is False  # another leaf's proof


def test_verify_proof_accepts_every_sequence_of_pairs():
    decisions = [decision(i) for i in range(5)]
    tree = hg.MerkleTree()
    for d in decisions:
        tree.add_decision(d)
    root = tree.finalize()
    leaf, proof = decisions[3].hash(), tree.get_proof(3)
    Step = namedtuple("Step", "hash is_left")
    forms = [
        tuple(proof),
        [(bytearray(h), flag) for h, flag in proof],
        [(list(h), flag) for h, flag in proof],
        [(memoryview(h), flag) for h, flag in proof],
        [Step(h, flag) for h, flag in proof],
        FrozenSequence(proof),
    ]
    for form in forms:
        assert hg.MerkleTree.verify_proof(leaf_hash=bytearray(leaf), proof=form, expected_root=list(root)) is True


@pytest.mark.parametrize("leaf, proof, root", [
    (bytes(31), [], bytes(32)),
    (bytes(32), [], bytes(33)),
    (b"", [], b""),
    (bytes(32), [(bytes(31), True)], bytes(32)),
    (bytes(32), [(bytes(32), False), (bytes(33), True)], bytes(32)),
])
def test_hashes_that_are_not_32_bytes_are_refused(leaf, proof, root):
    assert crypto_error(lambda: hg.MerkleTree.verify_proof(leaf, proof, root)) == "Hash must be 32 bytes"


def test_lengths_are_checked_after_every_argument_is_converted():
    with pytest.raises(TypeError, match="^argument 'expected_root'"):
        hg.MerkleTree.verify_proof(bytes(31), [(bytes(5), True)], 3)


def test_changing_a_decision_after_adding_it_leaves_the_tree_alone():
    a, b = decision(0), decision(1)
    tree = hg.MerkleTree()
    tree.add_decision(a)
    tree.add_decision(b)
    old = a.hash()
    a.with_rule("added later")
    root = tree.finalize()
    assert root == sha256(old + b.hash())
    assert hg.MerkleTree.verify_proof(old, tree.get_proof(0), root) is True
    assert hg.MerkleTree.verify_proof(a.hash(), tree.get_proof(0), root) is False


def test_get_proof_returns_new_objects():
    tree = finalized_tree(3)
    first = tree.get_proof(0)
    first.clear()
    assert len(tree.get_proof(0)) == 2


# --- batch auditor ----------------------------------------------------------------------------

def test_fifteen_hundred_decisions_with_limits_of_a_thousand_and_sixty_seconds():
    auditor = hg.BatchAuditor(batch_size_limit=1000, batch_time_limit=60)
    decisions = [decision(i) for i in range(1500)]
    results = [auditor.record(d) for d in decisions]
    assert results[:999] == [None] * 999 and results[1000:] == [None] * 500
    first = results[999]
    assert isinstance(first, hg.SignedBatch) and first.decision_count == 1000
    assert auditor.pending_count() == 500
    second = auditor.flush()
    assert second.decision_count == 500
    assert auditor.flush() is None and auditor.pending_count() == 0
    assert repr(auditor) == "BatchAuditor(pending=0, batches=2)"

    for batch, members in ((first, decisions[:1000]), (second, decisions[1000:])):
        leaves = [d.hash() for d in members]
        assert batch.merkle_root() == reference_root(leaves)
        assert signature_verifies(batch) and auditor.verify_batch(batch) is True
        tree = hg.MerkleTree()
        for d in members:
            tree.add_decision(d)
        assert tree.finalize() == batch.merkle_root()
        for i in random.Random(1).sample(range(len(members)), 50) + [0, len(members) - 1]:
            assert hg.MerkleTree.verify_proof(leaves[i], tree.get_proof(i), batch.merkle_root())

    completed = auditor.get_completed_batches()
    assert [b.merkle_root() for b in completed] == [first.merkle_root(), second.merkle_root()]
    assert completed is not auditor.get_completed_batches()


def test_signed_batch_fields():
    auditor = hg.BatchAuditor(10, 60)
    before = int(time.time())
    d = decision()
    assert auditor.record(d) is None
    batch = auditor.commit_batch()
    after = int(time.time())
    assert before <= batch.start_time <= batch.end_time <= after
    assert batch.batch_id == f"batch-{batch.end_time}"
    assert batch.decision_count == 1 and batch.merkle_root() == d.hash()  # one leaf: the root is the leaf
    assert len(batch.signature()) == 64 and len(batch.signer_pubkey()) == 32
    assert repr(batch) == (f"SignedBatch(id='batch-{batch.end_time}', decisions=1, "
                           f"time={batch.start_time}-{batch.end_time})")
    assert signature_verifies(batch)
    # The signature covers the 32 root bytes and nothing else.
    key = Ed25519PublicKey.from_public_bytes(batch.signer_pubkey())
    with pytest.raises(InvalidSignature):
        key.verify(batch.signature(), batch.merkle_root() + batch.batch_id.encode())


@pytest.mark.parametrize("size_limit, time_limit", [(0, 60), (1, 60), (1000, 0)])
def test_limits_that_commit_every_decision(size_limit, time_limit):
    auditor = hg.BatchAuditor(size_limit, time_limit)
    for i in range(3):
        d = decision(i)
        batch = auditor.record(d)
        assert batch.decision_count == 1 and batch.merkle_root() == d.hash()
    assert auditor.pending_count() == 0 and len(auditor.get_completed_batches()) == 3


def test_batch_auditor_states_and_repr():
    auditor = hg.BatchAuditor(100, 3600)
    assert repr(auditor) == "BatchAuditor(pending=0, batches=0)"
    assert crypto_error(auditor.commit_batch) == "Invalid state: No decisions to commit"
    assert auditor.flush() is None
    batches = []
    for round_ in range(2):
        auditor.record(decision(round_))
        batches.append(auditor.commit_batch())
    for i in range(3):
        auditor.record(decision(10 + i))
    assert auditor.pending_count() == 3
    assert repr(auditor) == "BatchAuditor(pending=3, batches=2)"
    assert [b.merkle_root() for b in auditor.get_completed_batches()] == [b.merkle_root() for b in batches]
    # Within one second two batches share their id.
    if batches[0].end_time == batches[1].end_time:
        assert batches[0].batch_id == batches[1].batch_id


def test_take_completed_batches_drains_them_oldest_first():
    auditor = hg.BatchAuditor(2, 3600)
    assert auditor.take_completed_batches() == []
    first = [auditor.record(decision(i)) for i in range(4)]
    committed = [b for b in first if b is not None]
    auditor.record(decision(10))  # pending: never part of a drain
    assert len(committed) == 2 and repr(auditor) == "BatchAuditor(pending=1, batches=2)"

    taken = auditor.take_completed_batches()
    assert [b.merkle_root() for b in taken] == [b.merkle_root() for b in committed]
    assert all(auditor.verify_batch(b) for b in taken)
    assert auditor.take_completed_batches() == [] and auditor.get_completed_batches() == []
    assert repr(auditor) == "BatchAuditor(pending=1, batches=0)"

    later = [auditor.record(decision(11)), auditor.flush()]
    assert later[0] is not None and later[0].decision_count == 2 and later[1] is None
    assert [b.merkle_root() for b in auditor.get_completed_batches()] == [later[0].merkle_root()]
    auditor.record(decision(12))
    last = auditor.commit_batch()
    drained = auditor.take_completed_batches()
    assert [b.merkle_root() for b in drained] == [later[0].merkle_root(), last.merkle_root()]
    assert drained is not auditor.take_completed_batches()
    assert repr(auditor) == "BatchAuditor(pending=0, batches=0)"

    assert hg.BatchAuditor.take_completed_batches.__text_signature__ == "($self)"
    assert hg.BatchAuditor.take_completed_batches.__doc__.startswith(
        "Take the completed batches, oldest first, and forget them\n\n")
    with pytest.raises(TypeError) as info:
        auditor.take_completed_batches(1)
    assert str(info.value) == "BatchAuditor.take_completed_batches() takes 0 positional arguments but 1 was given"


def test_verify_batch_uses_the_auditors_own_key():
    mine, theirs = hg.BatchAuditor(1, 60), hg.BatchAuditor(1, 60)
    own = mine.record(decision(0))
    foreign = theirs.record(decision(1))
    assert mine.verify_batch(batch=own) is True
    assert signature_verifies(foreign)  # valid under its own signer_pubkey ...
    assert crypto_error(lambda: mine.verify_batch(foreign)) == "Invalid cryptographic signature detected"
    assert own.signer_pubkey() == mine.get_completed_batches()[0].signer_pubkey() != foreign.signer_pubkey()


def test_changing_a_decision_after_recording_it_changes_nothing_recorded():
    auditor = hg.BatchAuditor(10, 60)
    d = decision()
    recorded = d.hash()
    auditor.record(d)
    d.with_rule("later")
    d.with_violation_count(9)
    assert auditor.commit_batch().merkle_root() == recorded != d.hash()


def test_class_documentation():
    assert hg.AuditDecision.__text_signature__ == "(id, decision_type, action)"
    assert hg.AuditDecision.__doc__ == "Single auditable decision"
    assert hg.MerkleTree.__text_signature__ == "()"
    assert hg.MerkleTree.__doc__.startswith(
        "Merkle tree for batch auditing\n\nBuild a tree of decision hashes, then finalize to get the Merkle root.")
    assert hg.BatchAuditor.__text_signature__ == "(batch_size_limit, batch_time_limit)"
    assert hg.BatchAuditor.__doc__.startswith("Batch auditor for high-throughput auditing\n\n")
    assert hg.SignedBatch.__doc__ == (
        "Signed Merkle batch\n\nContains the Merkle root and Ed25519 signature for a batch of decisions.")
    assert hg.DecisionType.__doc__ == "Decision type enum"
    assert hg.MerkleTree.verify_proof.__text_signature__ == "(leaf_hash, proof, expected_root)"
    assert hg.MerkleTree.get_proof.__doc__ == (
        "Get inclusion proof for decision at index\n\nReturns list of (hash, is_left) tuples")
    assert hg.BatchAuditor.record.__doc__ == (
        "Record a decision\n\nReturns SignedBatch if batch was auto-committed, None otherwise.")
    assert hg.SignedBatch.start_time.__doc__ == "Batch start timestamp (Unix seconds)"
    assert hg.AuditDecision.timestamp_ns.__doc__ == "Get timestamp (nanoseconds)"


# --- borrows ----------------------------------------------------------------------------------

class Reentrant:
    """An index whose conversion runs Python code against the object being called."""

    def __init__(self, during, value=1):
        self.during, self.value = during, value

    def __index__(self):
        self.during()
        return self.value


@pytest.mark.parametrize("during, message", [
    (lambda d: d.with_rule("sneaky"), "Already borrowed"),
    (lambda d: d.with_violation_count(2), "Already borrowed"),
    (lambda d: d.hash(), "Already mutably borrowed"),
    (lambda d: d.id, "Already mutably borrowed"),
    (lambda d: repr(d), "Already mutably borrowed"),
])
def test_a_decision_being_changed_cannot_be_used_from_inside_the_change(during, message):
    d = decision()
    before = d.hash()
    with pytest.raises(RuntimeError) as info:
        d.with_violation_count(Reentrant(lambda: during(d)))
    assert str(info.value) == message
    assert d.hash() == before and d.rule_applied is None and d.violation_count == 0
    d.with_violation_count(Reentrant(lambda: None, 3))  # the borrow was released
    assert d.violation_count == 3


def test_a_tree_being_read_cannot_be_changed_from_inside_the_read():
    tree = finalized_tree(2)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        tree.get_proof(Reentrant(tree.finalize))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        tree.get_proof(Reentrant(lambda: tree.add_decision(decision(5))))
    # Shared reads may overlap.
    assert tree.get_proof(Reentrant(lambda: (len(tree), tree.root(), tree.get_proof(0)))) == tree.get_proof(1)
    assert len(tree) == 2
