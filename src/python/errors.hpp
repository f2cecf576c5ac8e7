// The module's exception types, the internal-fault type, and the translation of the core's error
// values into Python exceptions: raise_error, one overload per error type, is the only place where a
// core failure chooses its exception type (binding files raise their own argument errors, such as
// ValueError for a key of the wrong length, with raise_builtin).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "log/checkpoint.hpp"
#include "log/entry.hpp"
#include "log/tree.hpp"
#include "auditing/auditor.hpp"
#include "genome/daveda.hpp"
#include "signing/keystore.hpp"
#include "batch/merkle_tree.hpp"
#include "auditing/nonce_store.hpp"
#include "watchdog/watchdog.hpp"


namespace vorl::py {

// ModuleError names the five exception types the module exports.
enum class ModuleError { Daveda, Crypto, Auditor, Consensus, Watchdog };

// exception_type returns the type (a borrowed reference), creating it on first need; null with an
// exception set if creation failed.
PyObject* exception_type(ModuleError which);

// internal_fault_type is the type raised for internal faults, derived from BaseException and not
// exported by the module.
PyObject* internal_fault_type();

// release_exception_types drops the exception types when the module's interpreter finalises; a
// later interpreter creates its own.
void release_exception_types();

// raise sets an exception of one of the module's types with message as its single argument and
// returns null, so call sites can `return raise(...)`.
std::nullptr_t raise(ModuleError which, std::string_view message);

// raise_builtin sets a built-in exception (ValueError, Exception, ...) with message.
std::nullptr_t raise_builtin(PyObject* type, std::string_view message);

// raise_error raises a core failure as the exception its kind calls for, and returns null:
//   CryptoError -> CryptoError with its direct text; GenomeError -> DavedaError, or CryptoError for a
//   refused signature; AuditError -> AuditorError, or CryptoError for a malformed signature;
//   NonceStoreError -> AuditorError "Nonce store error: ..."; WatchdogError -> WatchdogError;
//   HashLengthError -> CryptoError; AuditLogError -> the built-in Exception with the attributes
//   index (the failing entry's position, or None) and signer (the key that signed it, as bytes, or
//   None), or CryptoError for the key store's refusal; TreeError -> ValueError. A failure whose
//   Python exception is already set (an interrupted wait, a progress callback that raised) is left
//   as it is.
std::nullptr_t raise_error(const CryptoError& error);
std::nullptr_t raise_error(const GenomeError& error);
std::nullptr_t raise_error(const AuditError& error);
std::nullptr_t raise_error(const NonceStoreError& error);
std::nullptr_t raise_error(const WatchdogError& error);
std::nullptr_t raise_error(const HashLengthError& error);
std::nullptr_t raise_error(const AuditLogError& error);
// TreeError -> ValueError with its text: a proof, size or hash a caller gave was refused.
std::nullptr_t raise_error(const TreeError& error);

// CheckpointError -> ValueError for a malformed note or key, CryptoError for a missing or failing
// signature and for the key store's refusal.
std::nullptr_t raise_error(const CheckpointError& error);

// raise_internal_fault sets the internal-fault exception. It allocates nothing in C++, so it can
// report exhausted memory from inside a catch block.
std::nullptr_t raise_internal_fault(std::string_view message);

}  // namespace vorl::py
