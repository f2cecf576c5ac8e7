// Borrow flags: the re-entrancy guard of every instance. A changing call holds an exclusive borrow,
// a reading call a shared one; a conflict is a RuntimeError, never undefined behaviour.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vorl::py {

// BorrowFlag counts shared borrows (> 0) or marks one exclusive borrow (-1).
struct BorrowFlag {
  Py_ssize_t state = 0;
};

// Borrow holds one borrow of an object until it dies. Taking it fails with RuntimeError on a
// conflict: "Already borrowed" for an exclusive borrow, "Already mutably borrowed" for a shared one.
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
