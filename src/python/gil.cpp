/*
 * Keeps, per thread, the state saved by without_gil, and lets GIL-free work retake the lock
 * briefly to run due signal handlers.
 */
#include "python/gil.hpp"

namespace vorl::py {

PyThreadState*& saved_thread_state() {
  thread_local PyThreadState* saved = nullptr;
  return saved;
}

bool interrupted() {
  PyThreadState*& saved = saved_thread_state();
  if (saved == nullptr) return false;
  PyEval_RestoreThread(saved);
  bool raised = PyErr_CheckSignals() != 0;
  // The lock is released again, and the new state saved, whether or not a handler raised.
  saved = PyEval_SaveThread();
  return raised;
}

}  // namespace vorl::py
