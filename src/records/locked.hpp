// Locked<T>: a value behind a mutex that is held for a whole operation. An operation that ends with
// an exception (in the core that is always an internal fault) marks the lock broken, and every later
// operation ends with an internal fault too: state left half-changed is never used again.
#pragma once

#include <mutex>
#include <utility>

#include "records/fault.hpp"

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

  // with_waiting is with, for a caller that must not simply block while another thread holds the
  // lock: it is then given wait(block), where block() blocks until the lock is taken.
  template <class Wait, class F>
  decltype(auto) with_waiting(Wait&& wait, F&& f) {
    return run(*this, std::forward<F>(f), std::forward<Wait>(wait));
  }

  template <class Wait, class F>
  decltype(auto) with_waiting(Wait&& wait, F&& f) const {
    return run(*this, std::forward<F>(f), std::forward<Wait>(wait));
  }

 private:
  struct Block {
    template <class B>
    void operator()(B&& block) const {
      block();
    }
  };

  template <class Self, class F, class Wait = Block>
  static decltype(auto) run(Self& self, F&& f, Wait&& wait = Block{}) {
    std::unique_lock<std::mutex> guard(self.mutex_, std::try_to_lock);
    if (!guard.owns_lock()) wait([&guard] { guard.lock(); });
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
