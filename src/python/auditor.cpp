// Python class ProofAuditor: signature, time and replay checks of proofs, under a lock held for the
// whole audit so that two audits of one proof can never both succeed.
#include "classes.hpp"

namespace vorl::py {
namespace {

using vorl::ProofAuditor;

constexpr Parameters<0> kNew{"ProofAuditor.__new__", {}};

PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments<0> a;
    if (!a.from_tuple(kNew, args, kwargs)) return nullptr;
    return wrap<ProofAuditorClass>();
  });
}

constexpr Parameters<1> kTrusting{"ProofAuditor.trusting", {"public_key"}};

PyObject* trusting(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments<1> a;
    std::vector<std::uint8_t> bytes;
    if (!a.from_fastcall(kTrusting, args, nargs, kwnames) || !convert_arguments(kTrusting, a, bytes)) return nullptr;
    PublicKey key;
    if (!copy_exact(bytes, key)) return raise_builtin(PyExc_ValueError, "Public key must be exactly 32 bytes");
    return wrap<ProofAuditorClass>(ProofAuditor::trusting(key));
  });
}

constexpr Parameters<1> kVerifyProof{"ProofAuditor.verify_proof", {"proof"}};

PyObject* verify_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kVerifyProof, args, nargs, kwnames)) return nullptr;
  return with_exclusive<ProofAuditorClass>(self, [&](Locked<ProofAuditor>& auditor) -> PyObject* {
    Arg<ProofClass> proof;
    if (!convert_arguments(kVerifyProof, a, proof)) return nullptr;
    auto audit = auditor.with([&](ProofAuditor& p) { return p.verify_proof(proof.value()); });
    if (!audit) {
      const AuditError& error = audit.error();
      bool crypto = error.exception_class() == AuditExceptionClass::Crypto;
      return raise(crypto ? ModuleError::Crypto : ModuleError::Auditor, error.message());
    }
    Py_RETURN_NONE;
  });
}

PyObject* repr(PyObject*) {
  return to_python("ProofAuditor(backend='" + std::string(ProofAuditor::kBackendName) + "')");
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"verify_proof", reinterpret_cast<PyCFunction>(verify_proof), kFastcall,
     "verify_proof($self, proof)\n--\n\nVerify a proof"},
    {"trusting", reinterpret_cast<PyCFunction>(trusting), kFastcall | METH_STATIC,
     "trusting(public_key)\n--\n\nCreate an auditor that verifies proof signatures with the given Ed25519 public key\n\n"
     "# Arguments\npublic_key: The 32-byte public key of the signer, such as SealedDaveda.public_key()\n\n"
     "# Raises\nValueError: If the key is not exactly 32 bytes"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("ProofAuditor()\n--\n\nPython wrapper for ProofAuditor")},
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ProofAuditorClass>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* proof_auditor_type() { return type_for<ProofAuditorClass>(kSlots); }

}  // namespace vorl::py
