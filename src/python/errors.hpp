// The module's exception types, the internal-fault type, and the one place where error values of
// the core become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>


namespace vorl::py {

// ModuleError names the five exception types the module exports.
enum class ModuleError { Daveda, Crypto, Auditor, Consensus, Watchdog };

// exception_type returns the type (a borrowed reference), creating it on first need; null with an
// exception set if creation failed.
PyObject* exception_type(ModuleError which);

// internal_fault_type is the type raised for internal faults, derived from BaseException and not
// exported by the module.
PyObject* internal_fault_type();

// raise sets an exception of one of the module's types with message as its single argument and
// returns null, so call sites can `return raise(...)`.
std::nullptr_t raise(ModuleError which, const std::string& message);

// raise_builtin sets a built-in exception (ValueError, Exception, ...) with message.
std::nullptr_t raise_builtin(PyObject* type, const std::string& message);

// raise_internal_fault sets the internal-fault exception.
std::nullptr_t raise_internal_fault(const std::string& message);

}  // namespace vorl::py
