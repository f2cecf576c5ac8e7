// Python class Proof: a read-only view of a signed integrity proof, and its JSON form.
#include "log/writer.hpp"
#include "python/classes.hpp"

namespace vorl::py {
namespace {

using vorl::IntegrityProof;

// A proof counts as approved exactly when its status holds StatusOk. Any other status alternative
// is a denial, and approved, repr and str all decide this way.
bool is_ok(const IntegrityProof& proof) { return std::holds_alternative<StatusOk>(proof.status); }

// nonce_prefix is the first 4 nonce bytes in hex, the short form shown in repr and str.
std::string nonce_prefix(const IntegrityProof& proof) { return to_hex(std::span(proof.nonce).first(4)); }

// Renders the timestamp as RFC 3339 text in UTC. When rfc3339_utc gives no text, the call throws
// InternalFault instead of returning a partial string, so str and timestamp_string never show an
// empty time.
std::string timestamp_text(const IntegrityProof& proof) {
  std::optional<std::string> text = rfc3339_utc(proof.timestamp);
  if (!text) throw InternalFault("No such local time");
  return *text;
}

PyObject* approved(const IntegrityProof& p) { return to_python_bool(is_ok(p)); }
PyObject* genome_hash(const IntegrityProof& p) { return to_python(p.genome_hash); }
PyObject* action_hash(const IntegrityProof& p) { return to_python_hex(p.action_hash); }
PyObject* ttl_seconds(const IntegrityProof& p) { return to_python(p.ttl); }
PyObject* signature_hex(const IntegrityProof& p) { return to_python_hex(p.signature); }
PyObject* signature_bytes(const IntegrityProof& p) { return to_python_bytes(p.signature); }
PyObject* nonce_hex(const IntegrityProof& p) { return to_python_hex(p.nonce); }
PyObject* nonce_bytes(const IntegrityProof& p) { return to_python_bytes(p.nonce); }
PyObject* timestamp(const IntegrityProof& p) { return to_python(p.timestamp); }
PyObject* timestamp_string(const IntegrityProof& p) { return to_python(timestamp_text(p)); }
// Compares against the current wall clock, read through system_platform on each call, so the same
// proof can answer False now and True later.
PyObject* is_expired(const IntegrityProof& p) {
  return to_python_bool(proof_is_expired(p, unix_seconds(system_platform())));
}
// Returns None rather than an empty string whenever proof_denial_reason gives no reason.
PyObject* denial_reason(const IntegrityProof& p) {
  std::optional<std::string> reason = proof_denial_reason(p);
  return reason ? to_python(*reason) : Py_NewRef(Py_None);
}

// Shows the raw epoch seconds and only the nonce prefix (four bytes, eight hex digits), unlike
// str, which formats the time as text.
PyObject* repr(const IntegrityProof& p) {
  return to_python("Proof(approved=" + std::string(is_ok(p) ? "true" : "false") +
                   ", timestamp=" + std::to_string(p.timestamp) + ", nonce='" + nonce_prefix(p) + "')");
}

// An approved proof shows the nonce prefix. A denied one shows the reason instead, or an empty
// reason when none is given. Both forms can throw through timestamp_text.
PyObject* str(const IntegrityProof& p) {
  if (is_ok(p)) {
    return to_python("\u2705 APPROVED | Timestamp: " + timestamp_text(p) + " | Nonce: " + nonce_prefix(p) + "...");
  }
  return to_python("\u274c DENIED: " + proof_denial_reason(p).value_or("") + " | Timestamp: " + timestamp_text(p));
}

// Two proofs are equal when their nonce and their signature both match. The hash slot uses the
// nonce alone, which keeps equal proofs hashing equally.
bool same_proof(const IntegrityProof& a, const IntegrityProof& b) {
  return a.nonce == b.nonce && a.signature == b.signature;
}

const Nonce& nonce_of(const IntegrityProof& p) { return p.nonce; }

PyObject* to_json(const IntegrityProof& p) { return to_python(proof_json(p)); }

constexpr Parameters<1> kFromJson{"Proof.from_json", {"text"}};

// An argument conversion failure returns null with the converter's Python error. A parse failure
// raises ValueError with the parser's message. Otherwise the parsed proof is moved into a new
// Proof object.
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  std::string text;
  if (!a.from_fastcall(kFromJson, args, nargs, kwnames) || !convert_arguments(kFromJson, a, text)) return nullptr;
  auto proof = parse_proof_json(text);
  if (!proof) return raise_builtin(PyExc_ValueError, proof.error());
  return wrap<ProofClass>(std::move(*proof));
}

// These are read as attributes, while the accessors in kMethods must be called.
PyGetSetDef kProperties[] = {
    property<ProofClass, approved>("approved", "Check if the action was approved"),
    property<ProofClass, genome_hash>("daveda_hash", "Get the daveda/capsule hash"),
    property<ProofClass, action_hash>("action_hash", "Get the action hash"),
    property<ProofClass, ttl_seconds>("ttl_seconds", "Get the time-to-live in seconds"),
    kEndProperties,
};

PyMethodDef kMethods[] = {
    nullary<ProofClass, signature_hex, "signature_hex">("signature_hex($self)\n--\n\nGet the cryptographic signature"),
    nullary<ProofClass, signature_bytes, "signature_bytes">("signature_bytes($self)\n--\n\nGet the signature as bytes"),
    nullary<ProofClass, nonce_hex, "nonce_hex">("nonce_hex($self)\n--\n\nGet the cryptographic nonce"),
    nullary<ProofClass, nonce_bytes, "nonce_bytes">("nonce_bytes($self)\n--\n\nGet the nonce as bytes"),
    nullary<ProofClass, timestamp, "timestamp">("timestamp($self)\n--\n\nGet the timestamp as Unix epoch seconds"),
    nullary<ProofClass, timestamp_string, "timestamp_string">(
        "timestamp_string($self)\n--\n\nGet the timestamp as ISO 8601 string"),
    nullary<ProofClass, is_expired, "is_expired">("is_expired($self)\n--\n\nCheck if the proof has expired"),
    nullary<ProofClass, denial_reason, "denial_reason">(
        "denial_reason($self)\n--\n\nGet the denial reason (if denied)"),
    nullary<ProofClass, to_json, "to_json">(
        "to_json($self)\n--\n\nSerialize the proof as compact JSON, the proof record of the audit log format"),
    static_method<from_json>("from_json",
                             "from_json(text)\n--\n\nRead a proof from its JSON form\n\n"
                             "# Arguments\ntext: The proof as to_json writes it\n\n"
                             "# Raises\nValueError: If the text is not a valid proof, saying where"),
    kEndMethods,
};

// With no constructor, Python code cannot call Proof(...). Instances come from from_json or from
// C++ code calling wrap.
PyType_Slot kSlots[] = {
    slot::doc("Python wrapper for Proof"),
    slot::no_constructor<ProofClass>(),
    slot::dealloc<ProofClass>(),
    slot::properties(kProperties),
    slot::methods(kMethods),
    slot::repr<ProofClass, repr>(),
    slot::str<ProofClass, str>(),
    slot::equality<ProofClass, same_proof>(),
    slot::hash32<ProofClass, nonce_of>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* proof_type() { return type_for<ProofClass>(kSlots); }

}  // namespace vorl::py
