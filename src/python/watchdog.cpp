// Python classes of the watchdog: ViolationCounter, Watchdog, and the results a verification hands
// back (WatchdogResult, DenialProof, HardResetSignal). Every watchdog and counter operation takes a
// shared borrow, also the ones that change the count or the lock: those are atomic cells changed in
// single steps, so a shared reference is all they need.
#include "python/classes.hpp"

namespace vorl::py {
namespace {

// Lowercase words for the repr texts, matching the Proof repr rather than Python's True/False.
const char* word(bool value) { return value ? "true" : "false"; }

// ---------------------------------------------------------------------------------------------
// ViolationCounter

constexpr Parameters<0> kNewCounter{"ViolationCounter.__new__", {}};

// from_tuple is given an empty parameter list, so any positional or keyword argument fails there
// and returns null with its Python error before a counter is wrapped.
PyObject* construct_counter(PyObject* args, PyObject* kwargs) {
  Arguments<0> a;
  if (!a.from_tuple(kNewCounter, args, kwargs)) return nullptr;
  return wrap<ViolationCounterClass>();
}

// Brace initialisation of std::uint64_t refuses narrowing at compile time, so a wider or signed
// count type would stop the build instead of being silently truncated.
PyObject* count(const vorl::ViolationCounter& c) { return to_python(std::uint64_t{c.count()}); }
// Returns the value c.increment() yields, converted the same way as count.
PyObject* increment(vorl::ViolationCounter& c) { return to_python(std::uint64_t{c.increment()}); }
// Gives None, since CPython needs a new reference even when a method has nothing to report.
PyObject* reset(vorl::ViolationCounter& c) {
  c.reset();
  Py_RETURN_NONE;
}
PyObject* is_max_reached(const vorl::ViolationCounter& c) { return to_python_bool(c.is_max_reached()); }
PyObject* counter_is_locked(const vorl::ViolationCounter& c) { return to_python_bool(c.is_locked()); }

// Reads count and lock in two separate calls, so another thread changing the counter between them
// can make the printed pair disagree.
PyObject* counter_repr(const vorl::ViolationCounter& c) {
  return to_python("ViolationCounter(count=" + std::to_string(c.count()) + ", locked=" + word(c.is_locked()) + ")");
}

// CPython stops reading at the kEndMethods sentinel, so new entries go before it.
PyMethodDef kCounterMethods[] = {
    nullary<ViolationCounterClass, count, "count">("count($self)\n--\n\nGet current violation count"),
    nullary<ViolationCounterClass, increment, "increment">("increment($self)\n--\n\nIncrement violation count"),
    nullary<ViolationCounterClass, reset, "reset">("reset($self)\n--\n\nReset violation count to zero"),
    nullary<ViolationCounterClass, is_max_reached, "is_max_reached">(
        "is_max_reached($self)\n--\n\nCheck if maximum violations (10) reached"),
    nullary<ViolationCounterClass, counter_is_locked, "is_locked">(
        "is_locked($self)\n--\n\nCheck if watchdog is locked"),
    kEndMethods,
};

// Unlike the result classes, the counter has a constructor slot, so Python code can create one
// directly.
PyType_Slot kCounterSlots[] = {
    slot::doc("ViolationCounter()\n--\n\nThread-safe violation counter (zero-allocation)"),
    slot::constructor<construct_counter>(),
    slot::dealloc<ViolationCounterClass>(),
    slot::methods(kCounterMethods),
    slot::repr<ViolationCounterClass, counter_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// DenialProof

PyObject* violated_rule(const vorl::DenialProof& p) { return to_python(p.violated_rule); }
// Returns the stored reason text; an empty reason stays an empty str, unlike Proof.denial_reason,
// which can give None.
PyObject* denial_reason(const vorl::DenialProof& p) { return to_python(p.denial_reason); }
// violation_count is widened into uint64 before conversion, since the only integer overload of
// to_python takes 64 bits.
PyObject* denial_count(const vorl::DenialProof& p) { return to_python(std::uint64_t{p.violation_count}); }
PyObject* triggered_hard_reset(const vorl::DenialProof& p) { return to_python_bool(p.triggered_hard_reset); }
PyObject* denial_timestamp(const vorl::DenialProof& p) { return to_python(p.timestamp); }
PyObject* is_signed(const vorl::DenialProof& p) { return to_python_bool(p.is_signed()); }
// The signature is exposed as hex text, while nonce and action_hash come back as raw bytes.
PyObject* denial_signature_hex(const vorl::DenialProof& p) { return to_python_hex(p.signature); }
PyObject* nonce(const vorl::DenialProof& p) { return to_python_bytes(p.nonce); }
PyObject* action_hash(const vorl::DenialProof& p) { return to_python_bytes(p.action_hash); }

// Example: rule 'Do no harm' at count 3 without reset gives DenialProof(rule='Do no harm',
// count=3, hard_reset=false).
PyObject* denial_repr(const vorl::DenialProof& p) {
  return to_python("DenialProof(rule='" + p.violated_rule + "', count=" + std::to_string(p.violation_count) +
                   ", hard_reset=" + word(p.triggered_hard_reset) + ")");
}

// Only these five fields are attributes. Signature, nonce and action hash are reached through the
// methods in kDenialMethods.
PyGetSetDef kDenialProperties[] = {
    property<DenialProofClass, violated_rule>("violated_rule", "The rule that was violated"),
    property<DenialProofClass, denial_reason>("denial_reason", "Human-readable denial reason"),
    property<DenialProofClass, denial_count>("violation_count", "Current violation count (1-10)"),
    property<DenialProofClass, triggered_hard_reset>("triggered_hard_reset",
                                                     "Whether this denial triggered a hard reset"),
    property<DenialProofClass, denial_timestamp>("timestamp", "Unix timestamp of denial"),
    kEndProperties,
};

PyMethodDef kDenialMethods[] = {
    nullary<DenialProofClass, is_signed, "is_signed">("is_signed($self)\n--\n\nCheck if the proof is signed"),
    nullary<DenialProofClass, denial_signature_hex, "signature_hex">(
        "signature_hex($self)\n--\n\nGet signature as hex string (empty if unsigned)"),
    nullary<DenialProofClass, nonce, "nonce">("nonce($self)\n--\n\nGet the 32-byte nonce"),
    nullary<DenialProofClass, action_hash, "action_hash">(
        "action_hash($self)\n--\n\nGet the 32-byte hash of the denied action"),
    kEndMethods,
};

// No constructor slot: in this file a DenialProof reaches Python through wrap, either from a
// result's denial_proof or from a signal's final_denial.
PyType_Slot kDenialSlots[] = {
    slot::doc("Cryptographic proof of rule violation\n\n"
              "Contains Ed25519-signed evidence of why an action was denied."),
    slot::no_constructor<DenialProofClass>(),
    slot::dealloc<DenialProofClass>(),
    slot::properties(kDenialProperties),
    slot::methods(kDenialMethods),
    slot::repr<DenialProofClass, denial_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// HardResetSignal

PyObject* total_violations(const vorl::HardResetSignal& s) { return to_python(std::uint64_t{s.total_violations}); }
// The genome_hash field is exposed under the Python name daveda_hash, as in the Proof class.
PyObject* signal_daveda_hash(const vorl::HardResetSignal& s) { return to_python(s.genome_hash); }
PyObject* reset_timestamp(const vorl::HardResetSignal& s) { return to_python(s.reset_timestamp); }
// Builds a DenialProof wrapper from the signal's final denial on every read, so repeated reads
// call wrap each time.
PyObject* final_denial(const vorl::HardResetSignal& s) { return wrap<DenialProofClass>(s.final_denial); }
PyObject* signal_signature_hex(const vorl::HardResetSignal& s) { return to_python_hex(s.signature); }

// Example: 10 violations with hash "abc" give HardResetSignal(violations=10, daveda_hash='abc').
PyObject* signal_repr(const vorl::HardResetSignal& s) {
  return to_python("HardResetSignal(violations=" + std::to_string(s.total_violations) + ", daveda_hash='" +
                   s.genome_hash + "')");
}

PyGetSetDef kSignalProperties[] = {
    property<HardResetSignalClass, total_violations>("total_violations", "Total violations that triggered reset"),
    property<HardResetSignalClass, signal_daveda_hash>("daveda_hash", "Ridizu hash (for verification after restart)"),
    property<HardResetSignalClass, reset_timestamp>("reset_timestamp", "Timestamp of reset signal"),
    property<HardResetSignalClass, final_denial>("final_denial", "Get the final denial proof that triggered reset"),
    kEndProperties,
};

PyMethodDef kSignalMethods[] = {
    nullary<HardResetSignalClass, signal_signature_hex, "signature_hex">(
        "signature_hex($self)\n--\n\nGet signature as hex string\n\n"
        "The signature covers the final denial's signing bytes, the daveda hash and the reset timestamp."),
    kEndMethods,
};

// Like DenialProof, signals have no constructor and reach Python here through
// WatchdogResult.hard_reset_signal.
PyType_Slot kSignalSlots[] = {
    slot::doc("Signal that hard reset is required\n\n"
              "Returned after 10 consecutive violations. The AI runtime MUST clear all context and restart."),
    slot::no_constructor<HardResetSignalClass>(),
    slot::dealloc<HardResetSignalClass>(),
    slot::properties(kSignalProperties),
    slot::methods(kSignalMethods),
    slot::repr<HardResetSignalClass, signal_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// WatchdogResult

PyObject* approved(const vorl::WatchdogResult& r) { return to_python_bool(r.approved); }
// An absent denial proof becomes None, returned as a new reference to Py_None as a getter must.
PyObject* denial_proof(const vorl::WatchdogResult& r) {
  return r.denial_proof ? wrap<DenialProofClass>(*r.denial_proof) : Py_NewRef(Py_None);
}
PyObject* hard_reset_required(const vorl::WatchdogResult& r) { return to_python_bool(r.hard_reset_required); }
PyObject* hard_reset_signal(const vorl::WatchdogResult& r) {
  return r.hard_reset_signal ? wrap<HardResetSignalClass>(*r.hard_reset_signal) : Py_NewRef(Py_None);
}

// Checks hard reset first, so a result that both requires a reset and carries a denial prints
// HARD_RESET_REQUIRED. A denial with count 3 prints WatchdogResult(DENIED, count=3), and a denied
// result without a proof prints count=0.
PyObject* result_repr(const vorl::WatchdogResult& r) {
  if (r.hard_reset_required) return to_python("WatchdogResult(HARD_RESET_REQUIRED)");
  if (r.approved) return to_python("WatchdogResult(APPROVED)");
  std::uint32_t n = r.denial_proof ? r.denial_proof->violation_count : 0;
  return to_python("WatchdogResult(DENIED, count=" + std::to_string(n) + ")");
}

// approved and hard_reset_required are plain booleans; the other two are None when absent.
PyGetSetDef kResultProperties[] = {
    property<WatchdogResultClass, approved>("approved", "Whether action was approved"),
    property<WatchdogResultClass, denial_proof>("denial_proof", "Denial proof (if action was denied)"),
    property<WatchdogResultClass, hard_reset_required>("hard_reset_required", "Whether hard reset is required"),
    property<WatchdogResultClass, hard_reset_signal>("hard_reset_signal", "Hard reset signal (if reset required)"),
    kEndProperties,
};

// No method table: a WatchdogResult is read only through its four properties and its repr.
PyType_Slot kResultSlots[] = {
    slot::doc("Result of a watchdog verification"),
    slot::no_constructor<WatchdogResultClass>(),
    slot::dealloc<WatchdogResultClass>(),
    slot::properties(kResultProperties),
    slot::repr<WatchdogResultClass, result_repr>(),
    slot::kEnd,
};

// ---------------------------------------------------------------------------------------------
// Watchdog

constexpr Parameters<3> kNewWatchdog{"Watchdog.__new__", {"rules", "capsule_hash", "key_store"}, 2, 2};

// Parses the rules, the capsule hash and the key store. When key_store holds a store, the store
// and the system platform go to the watchdog; otherwise the watchdog is built from rules and hash
// alone. Rules and hash are moved into the new object.
PyObject* construct_watchdog(PyObject* args, PyObject* kwargs) {
  Arguments<3> a;
  std::vector<std::string> rules;
  std::string genome_hash;
  KeyStoreArg key_store;
  if (!a.from_tuple(kNewWatchdog, args, kwargs) ||
      !convert_arguments(kNewWatchdog, a, rules, genome_hash, key_store)) {
    return nullptr;
  }
  if (key_store.store) {
    return wrap<WatchdogClass>(std::move(rules), std::move(genome_hash), std::move(key_store.store),
                               system_platform());
  }
  return wrap<WatchdogClass>(std::move(rules), std::move(genome_hash));
}

constexpr Parameters<1> kVerifyAction{"Watchdog.verify_action", {"action"}};

// The arguments are unpacked before the borrow, but the Action is converted inside it, while the
// watchdog is held shared. A verification error becomes a Python exception through raise_error,
// and a successful result is moved into a new WatchdogResult.
PyObject* verify_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kVerifyAction, args, nargs, kwnames)) return nullptr;
  return with_shared<WatchdogClass>(self, [&](vorl::Watchdog& watchdog) -> PyObject* {
    Arg<ActionClass> action;
    if (!convert_arguments(kVerifyAction, a, action)) return nullptr;
    auto result = watchdog.verify_action(action.value().action);
    if (!result) return raise_error(result.error());
    return wrap<WatchdogResultClass>(std::move(*result));
  });
}

// Widened to uint64 for the same reason as the counter's count.
PyObject* violation_count(const vorl::Watchdog& w) { return to_python(std::uint64_t{w.violation_count()}); }
PyObject* is_locked(const vorl::Watchdog& w) { return to_python_bool(w.is_locked()); }
PyObject* report_success(vorl::Watchdog& w) {
  w.report_success();
  Py_RETURN_NONE;
}
// Returns None. The steps the docstring asks for before this call are not checked here; the
// binding only forwards the call.
PyObject* acknowledge_reset(vorl::Watchdog& w) {
  w.acknowledge_reset();
  Py_RETURN_NONE;
}
// Converts through the vector overload, so each call builds a new Python list, and changing that
// list does not touch the watchdog's rules.
PyObject* rules(const vorl::Watchdog& w) { return to_python(w.rules()); }
// Exposed to Python as capsule_hash, while the C++ accessor is genome_hash.
PyObject* genome_hash(const vorl::Watchdog& w) { return to_python(w.genome_hash()); }
PyObject* public_key(const vorl::Watchdog& w) { return to_python_bytes(w.public_key()); }

// Example: two rules, zero violations and no lock give Watchdog(rules=2, violations=0,
// locked=false).
PyObject* watchdog_repr(const vorl::Watchdog& w) {
  return to_python("Watchdog(rules=" + std::to_string(w.rules().size()) + ", violations=" +
                   std::to_string(w.violation_count()) + ", locked=" + word(w.is_locked()) + ")");
}

PyMethodDef kWatchdogMethods[] = {
    method<verify_action>("verify_action",
                          "verify_action($self, action)\n--\n\nVerify an action against rules\n\n"
                          "# Arguments\naction: The action to verify\n\n"
                          "# Returns\nWatchdogResult with:\n"
                          "- approved=True if action is allowed\n"
                          "- denial_proof if action is denied\n"
                          "- hard_reset_required=True if 10th violation\n\n"
                          "# Raises\nWatchdogError: If the watchdog is locked or signing fails"),
    nullary<WatchdogClass, violation_count, "violation_count">(
        "violation_count($self)\n--\n\nGet current violation count"),
    nullary<WatchdogClass, is_locked, "is_locked">(
        "is_locked($self)\n--\n\nCheck if watchdog is locked (hard reset required)"),
    nullary<WatchdogClass, report_success, "report_success">(
        "report_success($self)\n--\n\nReport successful action (resets counter)"),
    nullary<WatchdogClass, acknowledge_reset, "acknowledge_reset">(
        "acknowledge_reset($self)\n--\n\nAcknowledge hard reset (unlock watchdog)\n\n"
        "Call this only after:\n"
        "1. Clearing all AI context\n"
        "2. Verifying the genome is unchanged\n"
        "3. Being ready to restart"),
    nullary<WatchdogClass, rules, "rules">("rules($self)\n--\n\nGet rules (read-only)"),
    nullary<WatchdogClass, genome_hash, "capsule_hash">("capsule_hash($self)\n--\n\nGet capsule hash"),
    nullary<WatchdogClass, public_key, "public_key">(
        "public_key($self)\n--\n\nGet the watchdog's Ed25519 public key\n\n"
        "Every denial proof and hard-reset signal of this watchdog verifies under this key."),
    kEndMethods,
};

PyType_Slot kWatchdogSlots[] = {
    slot::doc("Watchdog(rules, capsule_hash)\n--\n\n"
              "Watchdog enforcement engine\n\n"
              "Judges actions against keyword rules, returns Ed25519-signed denial proofs, and demands\n"
              "a hard reset after 10 consecutive violations.\n\n"
              "# Example\n\n"
              "```python\n"
              "import vorl_daveda as hg\n\n"
              "watchdog = hg.Watchdog([\"Do no harm\", \"Respect privacy\"], \"capsule-hash\")\n"
              "result = watchdog.verify_action(hg.Action.delete_file(\"/etc/passwd\"))\n"
              "assert not result.approved and result.denial_proof.is_signed()\n"
              "```"),
    slot::constructor<construct_watchdog>(),
    slot::dealloc<WatchdogClass>(),
    slot::methods(kWatchdogMethods),
    slot::repr<WatchdogClass, watchdog_repr>(),
    slot::kEnd,
};

}  // namespace

// Each getter hands its slot table to type_for for the matching class.
PyTypeObject* violation_counter_type() { return type_for<ViolationCounterClass>(kCounterSlots); }
PyTypeObject* denial_proof_type() { return type_for<DenialProofClass>(kDenialSlots); }
PyTypeObject* hard_reset_signal_type() { return type_for<HardResetSignalClass>(kSignalSlots); }
PyTypeObject* watchdog_result_type() { return type_for<WatchdogResultClass>(kResultSlots); }
PyTypeObject* watchdog_type() { return type_for<WatchdogClass>(kWatchdogSlots); }

}  // namespace vorl::py
