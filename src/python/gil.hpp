// Running core work without the interpreter lock. A call that waits on something outside the
// process (a file lock, a disk sync, a server's reply) or works long on bytes that no Python object
// can reach releases the lock around that work, as CPython's own I/O does, so that a stuck peer
// never freezes the host's other threads. The work itself must touch no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "records/locked.hpp"

namespace vorl::py {

// The thread state saved by the innermost without_gil of this thread, for interrupted() and
// ScopedGil; null while the thread holds the interpreter lock.
PyThreadState*& saved_thread_state();

namespace detail {
class ReleasedGil {
 public:
  ReleasedGil() : previous_(std::exchange(saved_thread_state(), PyEval_SaveThread())) {}
  ~ReleasedGil() { PyEval_RestoreThread(std::exchange(saved_thread_state(), previous_)); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* previous_;
};
}  // namespace detail

// ScopedGil takes the interpreter lock back, inside without_gil, until it dies (outside, where the
// lock is held, it does nothing): for the call back into Python that some long work makes.
class ScopedGil {
 public:
  ScopedGil() : released_(std::exchange(saved_thread_state(), nullptr)) {
    if (released_ != nullptr) PyEval_RestoreThread(released_);
  }
  ~ScopedGil() {
    if (released_ != nullptr) saved_thread_state() = PyEval_SaveThread();
  }
  ScopedGil(const ScopedGil&) = delete;
  ScopedGil& operator=(const ScopedGil&) = delete;

 private:
  PyThreadState* released_;
};

// without_gil runs f with the interpreter lock released and returns what f returns; the lock is
// taken back before without_gil returns or rethrows.
template <class F>
decltype(auto) without_gil(F&& f) {
  detail::ReleasedGil released;
  return std::forward<F>(f)();
}

// interrupted, called inside without_gil, takes the interpreter lock back for a moment to run the
// signal handlers that are due. True when one raised (Ctrl-C's KeyboardInterrupt): the exception is
// then set, and the caller gives up and reports it. Outside without_gil it answers false.
bool interrupted();

// locked runs f on the value behind a Locked, which another thread may hold while it works without
// the interpreter lock: the wait for it is made without the interpreter lock too.
template <class T, class F>
decltype(auto) locked(Locked<T>& value, F&& f) {
  return value.with_waiting([](auto&& block) { without_gil(block); }, std::forward<F>(f));
}

template <class T, class F>
decltype(auto) locked(const Locked<T>& value, F&& f) {
  return value.with_waiting([](auto&& block) { without_gil(block); }, std::forward<F>(f));
}

}  // namespace vorl::py
