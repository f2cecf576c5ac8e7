// A replacement for C++ operator new, preloaded into a Python process, that lets a test make the
// n-th allocation from now throw std::bad_alloc, and counts allocations.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_countdown{-1};  // -1: never fail
std::atomic<long> g_allocations{0};

void* allocate(std::size_t size) {
  g_allocations.fetch_add(1);
  if (g_countdown.load() >= 0 && g_countdown.fetch_sub(1) == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

extern "C" {
// vorl_fail_allocation_after makes the allocation after the next n succeed-or-fail: n = 0 fails the
// very next one; a negative n disarms.
void vorl_fail_allocation_after(long n) { g_countdown.store(n); }
// vorl_allocations counts every allocation made through operator new so far.
long vorl_allocations() { return g_allocations.load(); }
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
