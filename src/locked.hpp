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
    std::lock_guard<std::mutex> guard(mutex_);
    if (broken_) throw InternalFault("lock is broken: an earlier operation ended with an internal fault");
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_;
};

}  // namespace vorl
