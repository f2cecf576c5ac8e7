// Python classes of batch auditing: DecisionType, AuditDecision, MerkleTree, SignedBatch and
// BatchAuditor. None of them holds a lock; the calls that change an object (with_rule,
// with_violation_count, add_decision, finalize, record, commit_batch, flush) take an exclusive
// borrow, every other call a shared one.
#include "python/classes.hpp"
#include "python/gil.hpp"

namespace vorl::py {
namespace {


// ---------------------------------------------------------------------------------------------
// DecisionType

template <vorl::DecisionType T>
PyObject* make_decision_type() {
  // Each instantiation wraps the one DecisionType value fixed by its template argument, so the
  // four static methods below need no arguments.
  return wrap<DecisionTypeClass>(T);
}

PyObject* decision_type_repr(const vorl::DecisionType& t) { return to_python(vorl::decision_type_repr(t)); }

// Because the type has no constructor, these four static methods are how Python code gets a
// DecisionType.
PyMethodDef kDecisionTypeMethods[] = {
    nullary_static<DecisionTypeClass, make_decision_type<vorl::DecisionType::Approve>, "approve">(
        "approve()\n--\n\nCreate APPROVE decision type"),
    nullary_static<DecisionTypeClass, make_decision_type<vorl::DecisionType::Deny>, "deny">(
        "deny()\n--\n\nCreate DENY decision type"),
    nullary_static<DecisionTypeClass, make_decision_type<vorl::DecisionType::HardReset>, "hard_reset">(
        "hard_reset()\n--\n\nCreate HARD_RESET decision type"),
    nullary_static<DecisionTypeClass, make_decision_type<vorl::DecisionType::Violation>, "violation">(
        "violation()\n--\n\nCreate VIOLATION decision type"),
    kEndMethods,
};

PyType_Slot kDecisionTypeSlots[] = {
    slot::doc("Decision type enum"),
    slot::no_constructor<DecisionTypeClass>(),
    slot::dealloc<DecisionTypeClass>(),
    slot::methods(kDecisionTypeMethods),
    slot::repr<DecisionTypeClass, decision_type_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// AuditDecision

constexpr Parameters<3> kNewDecision{"AuditDecision.__new__", {"id", "decision_type", "action"}};

// id and action convert to strings, and decision_type must be a DecisionType object, whose value
// is copied into the decision. The rule and the violation count are not parameters here; with_rule
// and with_violation_count set them afterwards.
PyObject* construct_decision(PyObject* args, PyObject* kwargs) {
  Arguments<3> a;
  std::string id;
  Arg<DecisionTypeClass> type;
  std::string action;
  if (!a.from_tuple(kNewDecision, args, kwargs) || !convert_arguments(kNewDecision, a, id, type, action)) {
    return nullptr;
  }
  return wrap<AuditDecisionClass>(std::move(id), type.value(), std::move(action));
}

constexpr Parameters<1> kWithRule{"AuditDecision.with_rule", {"rule"}};

// with_rule changes the decision in place and returns None, not self, so the calls do not chain.
PyObject* with_rule(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kWithRule, args, nargs, kwnames)) return nullptr;
  // The argument is converted under the exclusive borrow, so the rule is set only when both the
  // borrow and the conversion succeed.
  return with_exclusive<AuditDecisionClass>(self, [&](vorl::AuditDecision& decision) -> PyObject* {
    std::string rule;
    if (!convert_arguments(kWithRule, a, rule)) return nullptr;
    // A second call replaces the first rule; nothing here sets it back to empty.
    decision.rule_applied = std::move(rule);
    Py_RETURN_NONE;
  });
}

constexpr Parameters<1> kWithViolationCount{"AuditDecision.with_violation_count", {"count"}};

PyObject* with_violation_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kWithViolationCount, args, nargs, kwnames)) return nullptr;
  return with_exclusive<AuditDecisionClass>(self, [&](vorl::AuditDecision& decision) -> PyObject* {
    std::uint32_t count = 0;
    // The count converts into a std::uint32_t, the type the field is assigned from.
    if (!convert_arguments(kWithViolationCount, a, count)) return nullptr;
    decision.violation_count = count;
    Py_RETURN_NONE;
  });
}

// The hash is computed from the decision's current fields on every call, not cached.
PyObject* decision_hash(const vorl::AuditDecision& d) { return to_python_bytes(vorl::decision_hash(d)); }
PyObject* decision_id(const vorl::AuditDecision& d) { return to_python(d.id); }
PyObject* decision_action(const vorl::AuditDecision& d) { return to_python(d.action); }
PyObject* rule_applied(const vorl::AuditDecision& d) {
  // A decision that has never had with_rule called gives None.
  return d.rule_applied ? to_python(*d.rule_applied) : Py_NewRef(Py_None);
}
PyObject* decision_violation_count(const vorl::AuditDecision& d) {
  // The 32-bit count is widened to pick the 64-bit to_python overload.
  return to_python(std::uint64_t{d.violation_count});
}
PyObject* timestamp_ns(const vorl::AuditDecision& d) { return to_python_u128(d.timestamp_ns); }
PyObject* decision_repr(const vorl::AuditDecision& d) { return to_python(vorl::decision_repr(d)); }

PyMethodDef kDecisionMethods[] = {
    method<with_rule>("with_rule", "with_rule($self, rule)\n--\n\nAdd rule that was applied"),
    method<with_violation_count>("with_violation_count",
                                 "with_violation_count($self, count)\n--\n\nAdd violation count"),
    nullary<AuditDecisionClass, decision_hash, "hash">("hash($self)\n--\n\nCompute SHA-256 hash of this decision"),
    kEndMethods,
};

PyGetSetDef kDecisionProperties[] = {
    property<AuditDecisionClass, decision_id>("id", "Get decision ID"),
    property<AuditDecisionClass, decision_action>("action", "Get action description"),
    property<AuditDecisionClass, rule_applied>("rule_applied", "Get applied rule (if any)"),
    property<AuditDecisionClass, decision_violation_count>("violation_count", "Get violation count"),
    property<AuditDecisionClass, timestamp_ns>("timestamp_ns", "Get timestamp (nanoseconds)"),
    kEndProperties,
};

PyType_Slot kDecisionSlots[] = {
    slot::doc("AuditDecision(id, decision_type, action)\n--\n\nSingle auditable decision"),
    slot::constructor<construct_decision>(),
    slot::dealloc<AuditDecisionClass>(),
    slot::methods(kDecisionMethods),
    slot::properties(kDecisionProperties),
    slot::repr<AuditDecisionClass, decision_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// MerkleTree

// The module's own conversions are brought in beside the proof's, which would hide them.
using vorl::py::convert;

// ProofArgument is verify_proof's proof: its steps, and whether every step's hash was 32 bytes
// long. A wrong length is reported once all three arguments are converted, so that a wrong type
// in a later argument is what the caller hears about first.
struct ProofArgument {
  std::vector<vorl::ProofStep> steps;
  // The flag starts true and, once a hash of the wrong length clears it, stays false for the rest
  // of the proof.
  bool hashes_are_32_bytes = true;
};

// convert reads a sequence of (hash, is_left) tuples: the hash a byte string, the flag exactly a
// bool, as get_proof returns them.
bool convert(PyObject* object, ProofArgument& out) {
  std::vector<std::uint8_t> sibling;  // reused from step to step
  return for_each_item(object, [&](PyObject* item) {
    PyObject* hash = nullptr;
    PyObject* flag = nullptr;
    vorl::ProofStep step{};
    // A failed unpacking or conversion stops the walk at that item with its exception set, and the
    // whole proof conversion fails.
    if (!unpack_pair(item, hash, flag) || !convert(hash, sibling) || !convert(flag, step.is_left)) return false;
    // copy_exact runs before the &&, so every step's hash is still checked and copied. A wrong
    // length only clears the flag and conversion goes on: with hashes of 32, 31 and 32 bytes, all
    // three steps are kept and the flag ends false.
    out.hashes_are_32_bytes = copy_exact(sibling, step.sibling) && out.hashes_are_32_bytes;
    // A step whose hash had the wrong length is still pushed, so the replay runs over the full
    // proof.
    out.steps.push_back(step);
    return true;
  });
}

// The list holds one (bytes, bool) tuple per step, in step order: the form ProofArgument's convert
// reads back.
PyObject* proof_list(const std::vector<vorl::ProofStep>& steps) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(steps.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Ref hash = Ref::steal(to_python_bytes(steps[i].sibling));
    if (!hash) return nullptr;
    // PyTuple_Pack takes its own references to both items, so the hash Ref can drop its own at the
    // end of the iteration.
    PyObject* pair = PyTuple_Pack(2, hash.get(), steps[i].is_left ? Py_True : Py_False);
    if (pair == nullptr) return nullptr;
    // PyList_SET_ITEM steals the pair. If a later step fails, the list Ref frees the slots already
    // filled, and the empty ones are null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// Hashing a few nodes costs less than handing the interpreter lock to another thread and waiting to
// get it back, so short work keeps the lock, as hashlib does for short inputs: up to 32 proof steps
// (2 KiB hashed) or 32 leaves.
constexpr std::size_t kStepsHeldUnderLock = 32;
constexpr std::size_t kLeavesHeldUnderLock = 32;

constexpr Parameters<0> kNewTree{"MerkleTree.__new__", {}};

// MerkleTree takes no arguments, and from_tuple refuses any that are given.
PyObject* construct_tree(PyObject* args, PyObject* kwargs) {
  Arguments<0> a;
  if (!a.from_tuple(kNewTree, args, kwargs)) return nullptr;
  return wrap<MerkleTreeClass>();
}

constexpr Parameters<1> kAddDecision{"MerkleTree.add_decision", {"decision"}};

// The decision is reduced to its hash, which becomes the next leaf; the result is that leaf's
// index. A refusal from add_leaf is raised through raise_error.
PyObject* add_decision(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kAddDecision, args, nargs, kwnames)) return nullptr;
  return with_exclusive<MerkleTreeClass>(self, [&](vorl::MerkleTree& tree) -> PyObject* {
    Arg<AuditDecisionClass> decision;
    if (!convert_arguments(kAddDecision, a, decision)) return nullptr;
    // Only the hash enters the tree, so a later with_rule on the same decision leaves this leaf as
    // it is.
    auto index = tree.add_leaf(vorl::decision_hash(decision.value()));
    if (!index) return raise_error(index.error());
    return to_python(std::uint64_t{*index});
  });
}

PyObject* finalize(vorl::MerkleTree& tree) {
  // The tree is borrowed exclusively, so no other call reads or changes it while it is built.
  auto build = [&] { return tree.finalize(); };
  // The cutoff is the leaf count: a tree of 33 leaves is built without the interpreter lock, while
  // one of 32 is built under it.
  auto root = tree.size() > kLeavesHeldUnderLock ? without_gil(build) : build();
  return root ? to_python_bytes(*root) : raise_error(root.error());
}

// root only reads the tree; it does not build it, so before finalize the core's error is what
// comes back.
PyObject* root(const vorl::MerkleTree& tree) {
  auto root = tree.root();
  return root ? to_python_bytes(*root) : raise_error(root.error());
}

constexpr Parameters<1> kGetProof{"MerkleTree.get_proof", {"index"}};

PyObject* get_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kGetProof, args, nargs, kwnames)) return nullptr;
  // A shared borrow lets proofs be read while other readers run, and holds off add_decision and
  // finalize until it ends.
  return with_shared<MerkleTreeClass>(self, [&](const vorl::MerkleTree& tree) -> PyObject* {
    std::uint64_t index = 0;
    if (!convert_arguments(kGetProof, a, index)) return nullptr;
    // An index the tree cannot prove comes back as the core's error and is raised.
    auto proof = tree.get_proof(index);
    return proof ? proof_list(*proof) : raise_error(proof.error());
  });
}

constexpr Parameters<3> kVerifyProof{"MerkleTree.verify_proof", {"leaf_hash", "proof", "expected_root"}};

// verify_proof is a static method, so its first parameter is unused.
PyObject* verify_proof(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a;
  std::vector<std::uint8_t> leaf_hash;
  ProofArgument proof;
  std::vector<std::uint8_t> expected_root;
  // The arguments convert left to right: a type error in any of them is raised before a hash
  // length problem found in the proof.
  if (!a.from_fastcall(kVerifyProof, args, nargs, kwnames) ||
      !convert_arguments(kVerifyProof, a, leaf_hash, proof, expected_root)) {
    return nullptr;
  }
  // Every argument is a private copy by now; a long replay runs without the interpreter lock.
  auto replay = [&] { return vorl::MerkleTree::verify_proof(leaf_hash, proof.steps, expected_root); };
  // The cutoff is the step count: a proof of 33 steps is replayed without the interpreter lock,
  // while one of 32 is replayed under it.
  auto valid = proof.steps.size() > kStepsHeldUnderLock ? without_gil(replay) : replay();
  // A core failure takes precedence; the length problem is raised only after a replay that
  // succeeded, and becomes CryptoError.
  if (!valid) return raise_error(valid.error());
  if (!proof.hashes_are_32_bytes) return raise_error(vorl::HashLengthError{});
  // Once every hash had the right length, a replay that does not reach expected_root gives False,
  // not an exception.
  return to_python_bool(*valid);
}

PyObject* is_empty(const vorl::MerkleTree& tree) { return to_python_bool(tree.empty()); }
// len() of a tree is its leaf count.
Py_ssize_t tree_length(const vorl::MerkleTree& tree) { return static_cast<Py_ssize_t>(tree.size()); }
PyObject* tree_repr(const vorl::MerkleTree& tree) { return to_python(vorl::merkle_tree_repr(tree)); }

PyMethodDef kTreeMethods[] = {
    method<add_decision>("add_decision", "add_decision($self, decision)\n--\n\nAdd a decision to the tree"),
    nullary<MerkleTreeClass, finalize, "finalize", Access::Exclusive>(
        "finalize($self)\n--\n\nFinalize tree and get Merkle root"),
    nullary<MerkleTreeClass, root, "root">("root($self)\n--\n\nGet Merkle root (tree must be finalized)"),
    method<get_proof>("get_proof",
                      "get_proof($self, index)\n--\n\nGet inclusion proof for decision at index\n\n"
                      "Returns list of (hash, is_left) tuples"),
    static_method<verify_proof>("verify_proof",
                                "verify_proof(leaf_hash, proof, expected_root)\n--\n\nVerify an inclusion proof\n\n"
                                "Returns True if the proof is valid"),
    nullary<MerkleTreeClass, is_empty, "is_empty">("is_empty($self)\n--\n\nIs tree empty?"),
    kEndMethods,
};

PyType_Slot kTreeSlots[] = {
    slot::doc("MerkleTree()\n--\n\n"
              "Merkle tree for batch auditing\n\n"
              "Build a tree of decision hashes, then finalize to get the Merkle root.\n\n"
              "# Example\n\n"
              "```python\n"
              "import vorl_daveda as hg\n\n"
              "first = hg.AuditDecision(\"1\", hg.DecisionType.approve(), \"read notes.txt\")\n"
              "second = hg.AuditDecision(\"2\", hg.DecisionType.deny(), \"delete /etc/passwd\")\n"
              "tree = hg.MerkleTree()\n"
              "tree.add_decision(first)\n"
              "tree.add_decision(second)\n"
              "root = tree.finalize()  # 32 bytes\n"
              "proof = tree.get_proof(0)  # [(hash, is_left), ...]\n"
              "assert hg.MerkleTree.verify_proof(first.hash(), proof, root)\n"
              "```"),
    slot::constructor<construct_tree>(),
    slot::dealloc<MerkleTreeClass>(),
    slot::methods(kTreeMethods),
    slot::length<MerkleTreeClass, tree_length>(),
    slot::repr<MerkleTreeClass, tree_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// SignedBatch

PyObject* batch_id(const vorl::SignedBatch& b) { return to_python(b.batch_id); }
PyObject* start_time(const vorl::SignedBatch& b) { return to_python(b.start_time); }
PyObject* end_time(const vorl::SignedBatch& b) { return to_python(b.end_time); }
PyObject* decision_count(const vorl::SignedBatch& b) { return to_python(b.decision_count); }
PyObject* merkle_root(const vorl::SignedBatch& b) { return to_python_bytes(b.merkle_root); }
PyObject* signature(const vorl::SignedBatch& b) { return to_python_bytes(b.signature); }
PyObject* signer_pubkey(const vorl::SignedBatch& b) { return to_python_bytes(b.signer_pubkey); }
PyObject* batch_repr(const vorl::SignedBatch& b) { return to_python(vorl::signed_batch_repr(b)); }

// The batch ID, the two times and the count are properties, while the root, the signature and the
// key are reached through the methods in kBatchMethods.
PyGetSetDef kBatchProperties[] = {
    property<SignedBatchClass, batch_id>("batch_id", "Batch ID"),
    property<SignedBatchClass, start_time>("start_time", "Batch start timestamp (Unix seconds)"),
    property<SignedBatchClass, end_time>("end_time", "Batch end timestamp (Unix seconds)"),
    property<SignedBatchClass, decision_count>("decision_count", "Number of decisions in batch"),
    kEndProperties,
};

PyMethodDef kBatchMethods[] = {
    nullary<SignedBatchClass, merkle_root, "merkle_root">("merkle_root($self)\n--\n\nMerkle root (32 bytes)"),
    nullary<SignedBatchClass, signature, "signature">("signature($self)\n--\n\nEd25519 signature (64 bytes)"),
    nullary<SignedBatchClass, signer_pubkey, "signer_pubkey">(
        "signer_pubkey($self)\n--\n\nSigner public key (32 bytes)"),
    kEndMethods,
};

// SignedBatch has no constructor: Python code receives its batches from a BatchAuditor.
PyType_Slot kBatchSlots[] = {
    slot::doc("Signed Merkle batch\n\nContains the Merkle root and Ed25519 signature for a batch of decisions."),
    slot::no_constructor<SignedBatchClass>(),
    slot::dealloc<SignedBatchClass>(),
    slot::properties(kBatchProperties),
    slot::methods(kBatchMethods),
    slot::repr<SignedBatchClass, batch_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// BatchAuditor

PyObject* optional_batch(const std::optional<vorl::SignedBatch>& batch) {
  // A present batch is copied into a new SignedBatch object; an absent one gives None.
  return batch ? wrap<SignedBatchClass>(*batch) : Py_NewRef(Py_None);
}

constexpr Parameters<3> kNewAuditor{
    "BatchAuditor.__new__", {"batch_size_limit", "batch_time_limit", "key_store"}, 2, 2};

// With key_store left as None, the auditor is built from the two limits alone; a given store is
// shared with it together with the system platform.
PyObject* construct_auditor(PyObject* args, PyObject* kwargs) {
  Arguments<3> a;
  std::uint64_t size_limit = 0;
  std::uint64_t time_limit = 0;
  KeyStoreArg key_store;
  if (!a.from_tuple(kNewAuditor, args, kwargs) ||
      !convert_arguments(kNewAuditor, a, size_limit, time_limit, key_store)) {
    return nullptr;
  }
  if (key_store.store) {
    return wrap<BatchAuditorClass>(size_limit, time_limit, std::move(key_store.store), system_platform());
  }
  return wrap<BatchAuditorClass>(size_limit, time_limit);
}

constexpr Parameters<1> kRecord{"BatchAuditor.record", {"decision"}};

PyObject* record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kRecord, args, nargs, kwnames)) return nullptr;
  return with_exclusive<BatchAuditorClass>(self, [&](vorl::BatchAuditor& auditor) -> PyObject* {
    Arg<AuditDecisionClass> decision;
    if (!convert_arguments(kRecord, a, decision)) return nullptr;
    // A successful record yields either no batch, while decisions are still pending, or the batch
    // that this decision's arrival committed.
    auto batch = auditor.record(decision.value());
    return batch ? optional_batch(*batch) : raise_error(batch.error());
  });
}

PyObject* commit_batch(vorl::BatchAuditor& auditor) {
  // A commit signs, which may wait on a token.
  auto batch = without_gil([&] { return auditor.commit_batch(); });
  // The committed batch is moved into its Python object rather than copied.
  return batch ? wrap<SignedBatchClass>(std::move(*batch)) : raise_error(batch.error());
}

PyObject* flush(vorl::BatchAuditor& auditor) {
  // flush, like commit_batch, may sign, so it runs without the interpreter lock too; with nothing
  // pending it gives None.
  auto batch = without_gil([&] { return auditor.flush(); });
  return batch ? optional_batch(*batch) : raise_error(batch.error());
}

PyObject* completed_batches(const vorl::BatchAuditor& auditor) {
  // The auditor keeps the batches, and each one is copied into its own SignedBatch object, so the
  // Python objects do not depend on the auditor's storage.
  const std::vector<vorl::SignedBatch>& batches = auditor.completed_batches();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(batches.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    PyObject* batch = wrap<SignedBatchClass>(batches[i]);
    // On failure, the list Ref frees the batches already wrapped, and the auditor's own are
    // untouched.
    if (batch == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), batch);
  }
  return list.release();
}

PyObject* take_completed_batches(vorl::BatchAuditor& auditor) {
  // The list is built before the auditor lets go of its batches, so a failure loses none of them.
  PyObject* list = completed_batches(auditor);
  // When building the list fails, its exception is left set and the auditor keeps every batch.
  if (list != nullptr) auditor.take_completed_batches();
  return list;
}

constexpr Parameters<1> kVerifyBatch{"BatchAuditor.verify_batch", {"batch"}};

PyObject* verify_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kVerifyBatch, args, nargs, kwnames)) return nullptr;
  return with_shared<BatchAuditorClass>(self, [&](const vorl::BatchAuditor& auditor) -> PyObject* {
    Arg<SignedBatchClass> batch;
    if (!convert_arguments(kVerifyBatch, a, batch)) return nullptr;
    // The signature check runs on a copy of the batch without the interpreter lock; the shared
    // borrow keeps the auditor's key store in place, and a changing call waits for it.
    vorl::SignedBatch copy = batch.value();
    auto verified = without_gil([&] { return auditor.verify_batch(copy); });
    // A batch that verifies gives True; one that does not is raised, never returned as False.
    return verified ? Py_NewRef(Py_True) : raise_error(verified.error());
  });
}

PyObject* pending_count(const vorl::BatchAuditor& auditor) {
  // The pending count is widened to 64 bits for to_python.
  return to_python(std::uint64_t{auditor.pending_count()});
}
PyObject* auditor_repr(const vorl::BatchAuditor& auditor) { return to_python(vorl::batch_auditor_repr(auditor)); }

// The entries marked Access::Exclusive are the ones that change the auditor; the others only read
// it under a shared borrow.
PyMethodDef kAuditorMethods[] = {
    method<record>("record",
                   "record($self, decision)\n--\n\nRecord a decision\n\n"
                   "Returns SignedBatch if batch was auto-committed, None otherwise."),
    nullary<BatchAuditorClass, commit_batch, "commit_batch", Access::Exclusive>(
        "commit_batch($self)\n--\n\nCommit current batch and start new one"),
    nullary<BatchAuditorClass, flush, "flush", Access::Exclusive>(
        "flush($self)\n--\n\nForce commit if there are pending decisions"),
    nullary<BatchAuditorClass, completed_batches, "get_completed_batches">(
        "get_completed_batches($self)\n--\n\nGet all completed batches"),
    nullary<BatchAuditorClass, take_completed_batches, "take_completed_batches", Access::Exclusive>(
        "take_completed_batches($self)\n--\n\nTake the completed batches, oldest first, and forget them\n\n"
        "A long-running service drains them this way instead of letting the auditor hold every batch.\n"
        "Later commits appear in the next call; get_completed_batches() no longer lists the ones taken."),
    method<verify_batch>("verify_batch", "verify_batch($self, batch)\n--\n\nVerify a signed batch"),
    nullary<BatchAuditorClass, pending_count, "pending_count">(
        "pending_count($self)\n--\n\nGet current pending decision count"),
    kEndMethods,
};

PyType_Slot kAuditorSlots[] = {
    slot::doc("BatchAuditor(batch_size_limit, batch_time_limit)\n--\n\n"
              "Batch auditor for high-throughput auditing\n\n"
              "Collects decisions into a Merkle tree and commits the batch automatically, signing only\n"
              "its Merkle root, when the batch size or time limit is reached.\n\n"
              "# Example\n\n"
              "```python\n"
              "import vorl_daveda as hg\n\n"
              "auditor = hg.BatchAuditor(batch_size_limit=1000, batch_time_limit=60)\n"
              "for i in range(1500):\n"
              "    decision = hg.AuditDecision(f\"decision-{i}\", hg.DecisionType.approve(), f\"action {i}\")\n"
              "    batch = auditor.record(decision)\n"
              "    if batch is not None:\n"
              "        print(f\"Committed {batch.batch_id}\")\n"
              "auditor.flush()  # commits the remaining 500\n"
              "```"),
    slot::constructor<construct_auditor>(),
    slot::dealloc<BatchAuditorClass>(),
    slot::methods(kAuditorMethods),
    slot::repr<BatchAuditorClass, auditor_repr>(),
    slot::kEnd,
};

}  // namespace

// Each class's Python type comes from type_for and that class's slot table above.
PyTypeObject* decision_type_type() { return type_for<DecisionTypeClass>(kDecisionTypeSlots); }
PyTypeObject* audit_decision_type() { return type_for<AuditDecisionClass>(kDecisionSlots); }
PyTypeObject* merkle_tree_type() { return type_for<MerkleTreeClass>(kTreeSlots); }
PyTypeObject* signed_batch_type() { return type_for<SignedBatchClass>(kBatchSlots); }
PyTypeObject* batch_auditor_type() { return type_for<BatchAuditorClass>(kAuditorSlots); }

}  // namespace vorl::py
