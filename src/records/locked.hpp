// Locked<T>: a value behind a mutex that is held for a whole operation. An operation that ends with
// an exception (in the core that is always an internal fault) marks the lock broken, and every later
// operation ends with an internal fault too: state left half-changed is never used again.
#pragma once

#include <mutex>
#include <utility>

#include "fault.hpp"

namespace vorl {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // with runs f(value) under the lock and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    return run(*this, std::forward<F>(f));
  }

  // with on a const Locked gives f read-only access, under the same lock.
  template <class F>
  decltype(auto) with(F&& f) const {
    return run(*this, std::forward<F>(f));
  }

 private:
  template <class Self, class F>
  static decltype(auto) run(Self& self, F&& f) {
    std::lock_guard<std::mutex> guard(self.mutex_);
    if (self.broken_) throw InternalFault("lock is broken: an earlier operation ended with an internal fault");
    try {
      return std::forward<F>(f)(self.value_);
    } catch (...) {
      self.broken_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  T value_;
};

}  // namespace vorl
