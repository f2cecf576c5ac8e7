// The module's entry point: single-phase initialisation of _vorl_core, its attributes in their
// fixed order, and the refusal of a second interpreter.
#include <atomic>

#include "python/classes.hpp"

namespace vorl::py {
namespace {

constexpr const char* kModuleDoc =
    "Vorl Ridizu Python module\n"
    "\n"
    "Provides tamper-evident cryptographic framework for AI accountability.\n"
    "\n"
    "# Example\n"
    "\n"
    "```python\n"
    "import vorl_daveda as hg\n"
    "\n"
    "daveda = hg.SealedDaveda(rules=[\"Do no harm\", \"Respect privacy\"])\n"
    "daveda.seal()\n"
    "\n"
    "action = hg.Action.delete_file(\"user_data.txt\")\n"
    "proof = daveda.verify_action(action)\n"
    "\n"
    "auditor = hg.ProofAuditor.trusting(daveda.public_key())\n"
    "auditor.verify_proof(proof)\n"
    "```";

constexpr const char* kAuthor = "Vorl Daveda developers <developers@vorl-daveda.invalid>";

PyObject* max_violations() { return PyLong_FromLong(10); }

PyMethodDef kMaxViolations =
    nullary_function<max_violations, "max_violations">("max_violations()\n--\n\nMaximum violations before hard reset (10)");

// The module object of the interpreter that imported it. The reference is borrowed: the interpreter
// keeps the module alive until it finalises, and then module_free clears it.
PyObject* g_module = nullptr;
// The interpreter that initialised the module; -1 when none has, or after it finalised.
std::atomic<std::int64_t> g_interpreter{-1};

// module_free runs when the module object dies, which is when its interpreter finalises (or when a
// failed initialisation discards it). Everything the module created goes with it, so that an
// embedding host that starts a new interpreter imports a working module again.
void module_free(void*) noexcept {
  guarded<int>([] {
    forget_types();
    release_exception_types();
    release_conversion_types();
    g_module = nullptr;
    g_interpreter.store(-1);
    return 0;
  });
}

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_vorl_core",
    kModuleDoc,
    0,  // not -1: a re-import must call the init function again and get the same object back
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    module_free,
};

// add binds value (a new reference, or null after a failed creation) under name and appends name
// to __all__, creating the list on first use.
bool add(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned || PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");
  if (all == nullptr) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list || PyModule_AddObjectRef(module, "__all__", list.get()) < 0) return false;
    all = list.get();
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) {
    raise_internal_fault("could not append __name__ to __all__");
    return false;
  }
  return true;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return add(module, name, Py_XNewRef(reinterpret_cast<PyObject*>(type)));
}

bool add_function(PyObject* module, PyMethodDef& def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  return module_name && add(module, def.ml_name, PyCFunction_NewEx(&def, nullptr, module_name.get()));
}

bool add_exception(PyObject* module, const char* name, ModuleError which) {
  return add(module, name, Py_XNewRef(exception_type(which)));
}

bool populate(PyObject* module) {
  return add_type(module, "SealedDaveda", sealed_daveda_type()) &&
         add_type(module, "Action", action_type()) &&
         add_type(module, "Proof", proof_type()) &&
         add_type(module, "ProofAuditor", proof_auditor_type()) &&
         add_type(module, "ConsensusEngine", consensus_engine_type()) &&
         add_type(module, "SoftwareKeyStore", software_key_store_type()) &&
         add_type(module, "MemoryNonceStore", memory_nonce_store_type()) &&
         add_type(module, "AuditLogger", audit_logger_type()) &&
         add_type(module, "AuditEntry", audit_entry_type()) &&
         add_type(module, "Watchdog", watchdog_type()) &&
         add_type(module, "ViolationCounter", violation_counter_type()) &&
         add_type(module, "DenialProof", denial_proof_type()) &&
         add_type(module, "HardResetSignal", hard_reset_signal_type()) &&
         add_type(module, "WatchdogResult", watchdog_result_type()) &&
         add_function(module, kMaxViolations) &&
         add_type(module, "DecisionType", decision_type_type()) &&
         add_type(module, "AuditDecision", audit_decision_type()) &&
         add_type(module, "MerkleTree", merkle_tree_type()) &&
         add_type(module, "SignedBatch", signed_batch_type()) &&
         add_type(module, "BatchAuditor", batch_auditor_type()) &&
         add_exception(module, "DavedaError", ModuleError::Daveda) &&
         add_exception(module, "CryptoError", ModuleError::Crypto) &&
         add_exception(module, "AuditorError", ModuleError::Auditor) &&
         add_exception(module, "ConsensusError", ModuleError::Consensus) &&
         add_exception(module, "WatchdogError", ModuleError::Watchdog) &&
         add(module, "__version__", PyUnicode_FromString("2.5.0")) &&
         add(module, "__author__", PyUnicode_FromString(kAuthor)) &&
         add_type(module, "RedisNonceStore", redis_nonce_store_type()) &&
         add_type(module, "Pkcs11KeyStore", pkcs11_key_store_type()) &&
         add_function(module, verify_inclusion_function()) &&
         add_function(module, verify_consistency_function()) &&
         add_type(module, "Checkpoint", checkpoint_type());
}

PyObject* initialise() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  std::int64_t first = -1;
  if (!g_interpreter.compare_exchange_strong(first, id) && first != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_vorl_core can only be loaded in one interpreter per process; sub-interpreters are not supported");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  Ref module = Ref::steal(PyModule_Create(&kModuleDef));
  // A failure drops the half-filled module, whose module_free releases what was created.
  if (!module || !load_conversion_types() || !populate(module.get())) return nullptr;
  g_module = module.get();
  return module.release();
}

}  // namespace
}  // namespace vorl::py

PyMODINIT_FUNC PyInit__vorl_core() {
  return vorl::py::guarded([] { return vorl::py::initialise(); });
}
