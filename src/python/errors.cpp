/*
 * Creates the module's exception classes on first need and turns each C++ error kind into a raised
 * Python exception. exception_type builds the five Exception subclasses by ModuleError index, and
 * internal_fault_type builds one BaseException subclass. release_exception_types drops all of
 * them, so a later request builds them again. Every raise helper returns nullptr, so a binding can
 * write `return raise_...(...)` to leave with the exception set. The raise_error overloads map
 * each error kind to a class: tree and checkpoint format errors become ValueError, signing and
 * signature failures CryptoError, and log failures a plain Exception carrying index and signer
 * attributes.
 */
#include "python/errors.hpp"

#include <array>
#include <optional>
#include <variant>

#include "python/ref.hpp"

namespace vorl::py {
namespace {

// One entry per ModuleError, giving the exception's module-qualified name and its docstring.
struct ExceptionSpec {
  const char* qualified_name;
  const char* doc;
};

// exception_type indexes this array by the numeric value of ModuleError, so entry n must describe
// the error whose value is n, and the values must stay below 5.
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
// It is created by internal_fault_type and cleared by release_exception_types, like the array
// above.
PyObject* g_internal_fault_type = nullptr;

// On failure, the creation error is kept as the __cause__ of an InternalFault, and null is
// returned with that fault set.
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
  // A failed creation leaves the slot null, so the next request tries again instead of caching the
  // failure.
  if (g_exception_types[index] == nullptr) {
    const ExceptionSpec& entry = kExceptionSpecs[index];
    g_exception_types[index] = make_exception_type(entry.qualified_name, entry.doc, PyExc_Exception);
  }
  return g_exception_types[index];
}

// It derives from BaseException, not Exception, so `except Exception` does not catch it.
PyObject* internal_fault_type() {
  if (g_internal_fault_type == nullptr) {
    // If creation fails, the slot stays null with the Python error set, and raise_internal_fault
    // falls back to SystemError.
    g_internal_fault_type = PyErr_NewExceptionWithDoc(
        "_vorl_core.InternalFault",
        "An internal invariant of _vorl_core broke (random source, clock or memory failure). Not "
        "an Exception: ordinary handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_fault_type;
}

void release_exception_types() {
  // Py_CLEAR drops each reference and resets the slot to null, so exception_type recreates the
  // types on a later call.
  for (PyObject*& type : g_exception_types) Py_CLEAR(type);
  Py_CLEAR(g_internal_fault_type);
}

std::nullptr_t raise_builtin(PyObject* type, std::string_view message) {
  // If the message string cannot be made, that allocation error stays set instead of the requested
  // exception; nullptr is returned either way.
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

std::nullptr_t raise(ModuleError which, std::string_view message) {
  PyObject* type = exception_type(which);
  // When the type cannot be created, the InternalFault from make_exception_type is already set.
  return type == nullptr ? nullptr : raise_builtin(type, message);
}

std::nullptr_t raise_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  // Without its own type the fault still must not pass silently.
  return raise_builtin(type != nullptr ? type : PyExc_SystemError, message);
}

}  // namespace vorl::py

namespace vorl::py {
namespace {

// raise_log_exception raises the built-in Exception with message, and the attributes index and
// signer (None when absent), so that a caller reads the failing entry without parsing the text.
std::nullptr_t raise_log_exception(const std::string& message, std::optional<std::uint64_t> index,
                                   const std::optional<PublicKey>& signer) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return nullptr;
  // An instance is built rather than using PyErr_SetString, so that attributes can be attached
  // before raising.
  Ref exception = Ref::steal(PyObject_CallOneArg(PyExc_Exception, text.get()));
  if (!exception) return nullptr;
  // Absent values become None, so index and signer always exist on the raised exception.
  Ref index_value = index ? Ref::steal(PyLong_FromUnsignedLongLong(*index)) : Ref::borrow(Py_None);
  Ref signer_value = signer ? Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(signer->data()),
                                                                   static_cast<Py_ssize_t>(signer->size())))
                            : Ref::borrow(Py_None);
  if (!index_value || !signer_value || PyObject_SetAttrString(exception.get(), "index", index_value.get()) < 0 ||
      PyObject_SetAttrString(exception.get(), "signer", signer_value.get()) < 0) {
    return nullptr;
  }
  // Raising the instance itself keeps its index and signer attributes on what Python code catches.
  PyErr_SetObject(PyExc_Exception, exception.get());
  return nullptr;
}

// RaiseLogError raises each kind of log failure.
struct RaiseLogError {
  const AuditLogError& error;
  // A log crypto failure raises the module's CryptoError, with no index or signer.
  std::nullptr_t operator()(const AuditLogError::Crypto&) const { return raise(ModuleError::Crypto, error.message()); }
  // Their exception is set already: the signal handler's, or the progress callback's.
  std::nullptr_t operator()(const AuditLogError::Interrupted&) const { return nullptr; }
  std::nullptr_t operator()(const AuditLogError::Stopped&) const {
    // If an exception is already pending, it is kept as the reason for the stop; otherwise a plain
    // Exception is raised with index and signer set to None.
    return PyErr_Occurred() ? nullptr : raise_log_exception(error.message(), std::nullopt, std::nullopt);
  }
  std::nullptr_t operator()(const AuditLogError::ChainBroken& broken) const {
    return raise_log_exception(error.message(), broken.index, std::nullopt);
  }
  std::nullptr_t operator()(const AuditLogError::InvalidSignature& invalid) const {
    return raise_log_exception(error.message(), invalid.index, invalid.signer);
  }
  std::nullptr_t operator()(const AuditLogError::UntrustedSigner& untrusted) const {
    return raise_log_exception(error.message(), untrusted.index, untrusted.signer);
  }
  std::nullptr_t operator()(const AuditLogError::ProofMismatch& mismatch) const {
    return raise_log_exception(error.message(), mismatch.index, std::nullopt);
  }
  // Any other log error kind becomes a plain Exception with index and signer set to None.
  template <class Other>
  std::nullptr_t operator()(const Other&) const {
    return raise_log_exception(error.message(), std::nullopt, std::nullopt);
  }
};

}  // namespace

std::nullptr_t raise_error(const CryptoError& error) { return raise(ModuleError::Crypto, error.python_text()); }

std::nullptr_t raise_error(const GenomeError& error) {
  // Only the Crypto kind raises CryptoError; every other genome error raises DavedaError.
  return raise(error.kind == GenomeError::Kind::Crypto ? ModuleError::Crypto : ModuleError::Daveda, error.message());
}

std::nullptr_t raise_error(const AuditError& error) {
  // A crypto failure inside an audit raises CryptoError; every other audit reason raises
  // AuditorError.
  bool crypto = std::holds_alternative<AuditCryptoFailure>(error.reason);
  return raise(crypto ? ModuleError::Crypto : ModuleError::Auditor, error.message());
}

std::nullptr_t raise_error(const NonceStoreError& error) {
  return raise(ModuleError::Auditor, "Nonce store error: " + error.text());
}

std::nullptr_t raise_error(const WatchdogError& error) { return raise(ModuleError::Watchdog, error.python_text()); }

std::nullptr_t raise_error(const HashLengthError&) { return raise(ModuleError::Crypto, HashLengthError::kText); }

// std::visit calls the RaiseLogError overload that matches the active error kind, and the
// catch-all template handles any kind without its own overload.
std::nullptr_t raise_error(const AuditLogError& error) { return std::visit(RaiseLogError{error}, error.kind); }

std::nullptr_t raise_error(const TreeError& error) { return raise_builtin(PyExc_ValueError, error.text); }
std::nullptr_t raise_error(const CheckpointError& error) {
  // Malformed and InvalidKey raise ValueError. A Signing error with a crypto cause uses that
  // cause's own text through the CryptoError overload. Signing without a cause, NoSignature and
  // BadSignature fall through to CryptoError with the checkpoint's own message.
  switch (error.kind) {
    case CheckpointError::Kind::Malformed:
    case CheckpointError::Kind::InvalidKey:
      return raise_builtin(PyExc_ValueError, error.message);
    case CheckpointError::Kind::Signing:
      if (error.crypto) return raise_error(*error.crypto);
      break;
    case CheckpointError::Kind::NoSignature:
    case CheckpointError::Kind::BadSignature:
      break;
  }
  return raise(ModuleError::Crypto, error.message);
}

}  // namespace vorl::py
