// InternalFault: the one exception the core throws, for conditions it treats as impossible (the
// random source or clock failing, a broken invariant, exhausted memory). Every Python entry point
// turns it into the module's internal-fault exception; nothing else in the core throws.
#pragma once

#include <stdexcept>
#include <string>

namespace vorl {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace vorl
