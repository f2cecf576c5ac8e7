// The module's exception types, the internal-fault type, and the one place where error values of
// the core become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>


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

// raise_internal_fault sets the internal-fault exception. It allocates nothing in C++, so it can
// report exhausted memory from inside a catch block.
std::nullptr_t raise_internal_fault(std::string_view message);

}  // namespace vorl::py
