#include "python/borrow.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "python/gil.hpp"

namespace vorl::py {
namespace {

// How many borrows this thread holds.
thread_local std::size_t t_held = 0;

// Threads waiting for another thread's borrow sleep here until some borrow is released. Releases
// happen with the interpreter lock held, and a waiter reads the generation with it held after
// seeing the conflict, so no release between the two can be missed.
std::mutex g_mutex;
std::condition_variable g_released;
std::uint64_t g_generation = 0;
int g_waiters = 0;  // changed with the interpreter lock held

// wait_for_release waits until a borrow is released somewhere, or a while passes; false with the
// exception set when the conflict may be this thread's own, or a signal handler raised meanwhile.
bool wait_for_release(const char* conflict) {
  if (t_held > 0) {
    // A conflict with a borrow this thread holds is re-entrancy; and while it holds any borrow, the
    // other thread's call could be waiting for that one in turn.
    PyErr_SetString(PyExc_RuntimeError, conflict);
    return false;
  }
  std::uint64_t seen;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    seen = g_generation;
  }
  ++g_waiters;
  without_gil([seen] {
    std::unique_lock<std::mutex> guard(g_mutex);
    g_released.wait_for(guard, std::chrono::milliseconds(100), [seen] { return g_generation != seen; });
  });
  --g_waiters;
  return PyErr_CheckSignals() == 0;
}

}  // namespace

bool Borrow::shared(BorrowFlag& flag) {
  while (flag.state < 0) {
    if (!wait_for_release("Already mutably borrowed")) return false;
  }
  ++flag.state;
  flag_ = &flag;
  exclusive_ = false;
  ++t_held;
  return true;
}

bool Borrow::exclusive(BorrowFlag& flag) {
  while (flag.state != 0) {
    if (!wait_for_release("Already borrowed")) return false;
  }
  flag.state = -1;
  flag_ = &flag;
  exclusive_ = true;
  ++t_held;
  return true;
}

void Borrow::release() {
  if (flag_ == nullptr) return;
  if (exclusive_) {
    flag_->state = 0;
  } else {
    --flag_->state;
  }
  --t_held;
  flag_ = nullptr;
  if (g_waiters > 0) {
    std::lock_guard<std::mutex> guard(g_mutex);
    ++g_generation;
    g_released.notify_all();
  }
}

}  // namespace vorl::py
