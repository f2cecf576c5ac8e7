// guarded: the wrapper around every Python entry point that keeps C++ exceptions from crossing
// into CPython, turning them into the internal-fault exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/errors.hpp"
#include "records/fault.hpp"

namespace vorl::py {

// raise_from_current_exception turns the C++ exception in flight into the internal-fault exception.
void raise_from_current_exception();

// guarded runs f and returns its result; a C++ exception becomes the internal fault and `failed`.
template <class R = PyObject*, class F>
R guarded(F&& f, R failed = R{}) noexcept {
  try {
    return f();
  } catch (...) {
    raise_from_current_exception();
    return failed;
  }
}

}  // namespace vorl::py
