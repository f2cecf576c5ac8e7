// Borrow flags: the re-entrancy guard of every instance. A changing call holds an exclusive borrow,
// a reading call a shared one; a conflict within one thread is a RuntimeError, never undefined
// behaviour.
//
// A call may hold its borrow while it works without the interpreter lock (gil.hpp), so another
// thread can meet a borrow that is not its own. It then waits, without the interpreter lock, until
// the borrow is released, as it would have waited for the interpreter lock itself: a program never
// sees a conflict that it would not see with one thread. A thread that already holds a borrow
// refuses rather than waits, so that two threads can never wait on each other.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vorl::py {

// BorrowFlag counts shared borrows (> 0) or marks one exclusive borrow (-1). It is only read and
// changed with the interpreter lock held.
struct BorrowFlag {
  Py_ssize_t state = 0;
};

// Borrow holds one borrow of an object until it dies. Taking it fails with RuntimeError on a
// conflict within the thread: "Already borrowed" for an exclusive borrow, "Already mutably
// borrowed" for a shared one; a wait for another thread's borrow that a signal handler interrupts
// fails with the handler's exception.
class Borrow {
 public:
  Borrow() = default;
  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow() { release(); }

  [[nodiscard]] bool shared(BorrowFlag& flag);
  [[nodiscard]] bool exclusive(BorrowFlag& flag);

 private:
  void release();
  BorrowFlag* flag_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace vorl::py
