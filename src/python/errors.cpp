#include "errors.hpp"

#include <array>

namespace vorl::py {
namespace {

struct ExceptionSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr std::array<ExceptionSpec, 5> kExceptionSpecs{{
    {"_vorl_core.PyDavedaError", "Vorl Ridizu error"},
    {"_vorl_core.PyCryptoError", "Cryptographic operation error"},
    {"_vorl_core.PyAuditorError", "Proof auditor error"},
    {"_vorl_core.PyConsensusError", "Consensus engine error"},
    {"_vorl_core.PyWatchdogError", "Watchdog enforcement error (v1.7.0)"},
}};

// The types live as long as the module's interpreter: created on first need, released when it
// finalises.
std::array<PyObject*, 5> g_exception_types{};
PyObject* g_internal_fault_type = nullptr;

PyObject* make_exception_type(const char* name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) {
    // Keep the original failure as the cause of the fault.
    PyObject* cause = PyErr_GetRaisedException();
    raise_internal_fault("Failed to initialize new exception type.");
    PyObject* fault = PyErr_GetRaisedException();
    PyException_SetCause(fault, cause);
    PyErr_SetRaisedException(fault);
  }
  return type;
}

}  // namespace

PyObject* exception_type(ModuleError which) {
  auto index = static_cast<std::size_t>(which);
  if (g_exception_types[index] == nullptr) {
    const ExceptionSpec& entry = kExceptionSpecs[index];
    g_exception_types[index] = make_exception_type(entry.qualified_name, entry.doc, PyExc_Exception);
  }
  return g_exception_types[index];
}

PyObject* internal_fault_type() {
  if (g_internal_fault_type == nullptr) {
    g_internal_fault_type = PyErr_NewExceptionWithDoc(
        "_vorl_core.InternalFault",
        "An internal invariant of _vorl_core broke (random source, clock or memory failure). Not "
        "an Exception: ordinary handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_fault_type;
}

void release_exception_types() {
  for (PyObject*& type : g_exception_types) Py_CLEAR(type);
  Py_CLEAR(g_internal_fault_type);
}

std::nullptr_t raise_builtin(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

std::nullptr_t raise(ModuleError which, std::string_view message) {
  PyObject* type = exception_type(which);
  return type == nullptr ? nullptr : raise_builtin(type, message);
}

std::nullptr_t raise_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  // Without its own type the fault still must not pass silently.
  return raise_builtin(type != nullptr ? type : PyExc_SystemError, message);
}

}  // namespace vorl::py
