/*
 * Sorts the C++ exception in flight into the internal-fault exception, keeping its message where
 * one exists.
 */
#include "python/guard.hpp"

#include <new>

namespace vorl::py {

void raise_from_current_exception() {
  try {
    // Rethrowing the active exception lets the catch clauses below sort it by type.
    throw;
  } catch (const InternalFault& fault) {
    raise_internal_fault(fault.what());
  } catch (const std::bad_alloc&) {
    raise_internal_fault("memory exhausted");
  } catch (const std::exception& error) {
    raise_internal_fault(error.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
}

}  // namespace vorl::py
