#include "borrow.hpp"

namespace vorl::py {

bool Borrow::shared(BorrowFlag& flag) {
  if (flag.state < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  ++flag.state;
  flag_ = &flag;
  exclusive_ = false;
  return true;
}

bool Borrow::exclusive(BorrowFlag& flag) {
  if (flag.state != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  flag.state = -1;
  flag_ = &flag;
  exclusive_ = true;
  return true;
}

void Borrow::release() {
  if (flag_ == nullptr) return;
  if (exclusive_) {
    flag_->state = 0;
  } else {
    --flag_->state;
  }
  flag_ = nullptr;
}

}  // namespace vorl::py
