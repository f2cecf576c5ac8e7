// Python class Proof: a read-only view of a signed integrity proof.
#include "classes.hpp"

namespace vorl::py {
namespace {

using vorl::IntegrityProof;

bool is_ok(const IntegrityProof& proof) { return std::holds_alternative<StatusOk>(proof.status); }

// nonce_prefix is the first 4 nonce bytes in hex, the short form shown in repr and str.
std::string nonce_prefix(const IntegrityProof& proof) { return to_hex(std::span(proof.nonce).first(4)); }

std::string timestamp_text(const IntegrityProof& proof) {
  std::optional<std::string> text = rfc3339_utc(proof.timestamp);
  if (!text) throw InternalFault("No such local time");
  return *text;
}

PyObject* approved(const IntegrityProof& p) { return to_python_bool(is_ok(p)); }
PyObject* daveda_hash(const IntegrityProof& p) { return to_python(p.capsule_hash); }
PyObject* action_hash(const IntegrityProof& p) { return to_python_hex(p.action_hash); }
PyObject* ttl_seconds(const IntegrityProof& p) { return to_python(p.ttl); }
PyObject* signature_hex(const IntegrityProof& p) { return to_python_hex(p.signature); }
PyObject* signature_bytes(const IntegrityProof& p) { return to_python_bytes(p.signature); }
PyObject* nonce_hex(const IntegrityProof& p) { return to_python_hex(p.nonce); }
PyObject* nonce_bytes(const IntegrityProof& p) { return to_python_bytes(p.nonce); }
PyObject* timestamp(const IntegrityProof& p) { return to_python(p.timestamp); }
PyObject* timestamp_string(const IntegrityProof& p) { return to_python(timestamp_text(p)); }
PyObject* is_expired(const IntegrityProof& p) {
  return to_python_bool(proof_is_expired(p, unix_seconds(system_platform())));
}
PyObject* denial_reason(const IntegrityProof& p) {
  std::optional<std::string> reason = proof_denial_reason(p);
  return reason ? to_python(*reason) : Py_NewRef(Py_None);
}

PyObject* repr(const IntegrityProof& p) {
  return to_python("Proof(approved=" + std::string(is_ok(p) ? "true" : "false") +
                   ", timestamp=" + std::to_string(p.timestamp) + ", nonce='" + nonce_prefix(p) + "')");
}

PyObject* str(const IntegrityProof& p) {
  if (is_ok(p)) {
    return to_python("\u2705 APPROVED | Timestamp: " + timestamp_text(p) + " | Nonce: " + nonce_prefix(p) + "...");
  }
  return to_python("\u274c DENIED: " + proof_denial_reason(p).value_or("") + " | Timestamp: " + timestamp_text(p));
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&] {
    return richcompare_eq<ProofClass>(self, other, op, [](const IntegrityProof& a, const IntegrityProof& b) {
      return a.nonce == b.nonce && a.signature == b.signature;
    });
  });
}

Nonce nonce_of(const IntegrityProof& p) { return p.nonce; }

PyGetSetDef kGetters[] = {
    {"approved", getter<ProofClass, approved>, nullptr, "Check if the action was approved", nullptr},
    {"daveda_hash", getter<ProofClass, daveda_hash>, nullptr, "Get the daveda/capsule hash", nullptr},
    {"action_hash", getter<ProofClass, action_hash>, nullptr, "Get the action hash", nullptr},
    {"ttl_seconds", getter<ProofClass, ttl_seconds>, nullptr, "Get the time-to-live in seconds", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    {"signature_hex", reader<ProofClass, signature_hex>, METH_NOARGS,
     "signature_hex($self)\n--\n\nGet the cryptographic signature"},
    {"signature_bytes", reader<ProofClass, signature_bytes>, METH_NOARGS,
     "signature_bytes($self)\n--\n\nGet the signature as bytes"},
    {"nonce_hex", reader<ProofClass, nonce_hex>, METH_NOARGS, "nonce_hex($self)\n--\n\nGet the cryptographic nonce"},
    {"nonce_bytes", reader<ProofClass, nonce_bytes>, METH_NOARGS, "nonce_bytes($self)\n--\n\nGet the nonce as bytes"},
    {"timestamp", reader<ProofClass, timestamp>, METH_NOARGS,
     "timestamp($self)\n--\n\nGet the timestamp as Unix epoch seconds"},
    {"timestamp_string", reader<ProofClass, timestamp_string>, METH_NOARGS,
     "timestamp_string($self)\n--\n\nGet the timestamp as ISO 8601 string"},
    {"is_expired", reader<ProofClass, is_expired>, METH_NOARGS,
     "is_expired($self)\n--\n\nCheck if the proof has expired"},
    {"denial_reason", reader<ProofClass, denial_reason>, METH_NOARGS,
     "denial_reason($self)\n--\n\nGet the denial reason (if denied)"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for Proof")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor<ProofClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ProofClass>)},
    {Py_tp_getset, kGetters},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot<ProofClass, repr>)},
    {Py_tp_str, reinterpret_cast<void*>(repr_slot<ProofClass, str>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(hash_slot<ProofClass, nonce_of>)},
    {0, nullptr},
};

}  // namespace

PyTypeObject* proof_type() { return type_for<ProofClass>(kSlots); }

}  // namespace vorl::py
