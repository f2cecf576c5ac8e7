// Python class ProofAuditor: signature, time and replay checks of proofs, under a lock held for the
// whole audit so that two audits of one proof can never both succeed.
#include "python/classes.hpp"
#include "python/gil.hpp"

namespace vorl::py {
namespace {

using vorl::ProofAuditor;

constexpr Parameters<0> kNew{"ProofAuditor.__new__", {}};

PyObject* construct(PyObject* args, PyObject* kwargs) {
  Arguments<0> a;
  if (!a.from_tuple(kNew, args, kwargs)) return nullptr;
  return wrap<ProofAuditorClass>();
}

constexpr Parameters<2> kTrusting{"ProofAuditor.trusting", {"public_key", "nonce_store"}, 1};

PyObject* trusting(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  std::vector<std::uint8_t> bytes;
  NonceStoreArg store;
  if (!a.from_fastcall(kTrusting, args, nargs, kwnames) || !convert_arguments(kTrusting, a, bytes, store)) {
    return nullptr;
  }
  PublicKey key;
  if (!copy_exact(bytes, key)) return raise_builtin(PyExc_ValueError, "Public key must be exactly 32 bytes");
  if (!store.store) return wrap<ProofAuditorClass>(ProofAuditor::trusting(key));
  return wrap<ProofAuditorClass>(ProofAuditor::trusting(key, std::move(store.store)));
}

constexpr Parameters<1> kVerifyProof{"ProofAuditor.verify_proof", {"proof"}};

PyObject* verify_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kVerifyProof, args, nargs, kwnames)) return nullptr;
  // A shared borrow: audits of one auditor from several threads check their signatures at once and
  // take turns only for the time and replay checks, under the auditor's lock.
  return with_shared<ProofAuditorClass>(self, [&](Locked<ProofAuditor>& auditor) -> PyObject* {
    Arg<ProofClass> proof;
    if (!convert_arguments(kVerifyProof, a, proof)) return nullptr;
    // The auditor's key never changes, so its signature check needs no lock.
    const ProofAuditor& held = locked(auditor, [](ProofAuditor& p) -> const ProofAuditor& { return p; });
    // The proof is immutable, and a nonce store on a server answers over the network: the audit
    // runs without the interpreter lock.
    auto audit = without_gil([&]() -> std::expected<void, AuditError> {
      if (auto signature = held.check_signature(proof.value()); !signature) return signature;
      return auditor.with([&](ProofAuditor& p) { return p.admit(proof.value()); });
    });
    if (!audit) return raise_error(audit.error());
    Py_RETURN_NONE;
  });
}

PyObject* repr(const ProofAuditorClass::Value& auditor) {
  std::string backend(locked(auditor, [](const ProofAuditor& a) { return a.backend_name(); }));
  return to_python("ProofAuditor(backend='" + backend + "')");
}

PyMethodDef kMethods[] = {
    method<verify_proof>("verify_proof", "verify_proof($self, proof)\n--\n\nVerify a proof"),
    static_method<trusting>(
        "trusting",
        "trusting(public_key, nonce_store=None)\n--\n\nCreate an auditor that verifies proof signatures with the "
        "given Ed25519 public key\n\n"
        "# Arguments\npublic_key: The 32-byte public key of the signer, such as SealedDaveda.public_key()\n"
        "nonce_store: A MemoryNonceStore or RedisNonceStore to record accepted nonces in, shared with every other "
        "auditor given the same store; None (the default) gives the auditor a memory store of its own\n\n"
        "# Raises\nValueError: If the key is not exactly 32 bytes"),
    kEndMethods,
};

PyType_Slot kSlots[] = {
    slot::doc("ProofAuditor()\n--\n\nPython wrapper for ProofAuditor"),
    slot::constructor<construct>(),
    slot::dealloc<ProofAuditorClass>(),
    slot::methods(kMethods),
    slot::repr<ProofAuditorClass, repr>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* proof_auditor_type() { return type_for<ProofAuditorClass>(kSlots); }

}  // namespace vorl::py
