/*
 * The real Platform: random bytes from libsodium, wall-clock time from the system clock, and
 * direct writes to file descriptor 2, with failures it detects raised as InternalFault.
 * system_platform hands out one static instance, so libsodium is initialised before any random
 * bytes are drawn. unix_seconds and system_time_debug work on any Platform and read now() once
 * each.
 */
#include "records/platform.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "records/fault.hpp"

namespace vorl {
namespace {

class SystemPlatform final : public Platform {
 public:
  SystemPlatform() {
    // sodium_init picks the random source and the fastest primitives; it is idempotent.
    if (sodium_init() < 0) throw InternalFault("libsodium could not be initialised");
  }

  void random_bytes(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }

  std::chrono::nanoseconds now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
  }

  void write_stderr(std::string_view text) override {
    // One write call, so that concurrent alerts never interleave. Retry only on EINTR.
    for (;;) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      // A short write is not resumed: it falls through to the fault below, as does any error other
      // than EINTR.
      if (n == static_cast<ssize_t>(text.size())) return;
      if (n < 0 && errno == EINTR) continue;
      throw InternalFault("failed printing to stderr");
    }
  }
};

}  // namespace

Platform& system_platform() {
  // Built once on first call; if sodium_init throws, the next call tries construction again.
  static SystemPlatform platform;
  return platform;
}

std::uint64_t unix_seconds(Platform& platform) {
  auto ns = platform.now().count();
  if (ns < 0) throw InternalFault("system clock is set before the Unix epoch");
  // Division truncates, so 1,999,999,999 ns gives 1 s.
  return static_cast<std::uint64_t>(ns / 1'000'000'000);
}

std::string system_time_debug(Platform& platform) {
  // 11644473600 s separate 1601-01-01 from 1970-01-01.
  constexpr std::int64_t kEpochDelta100ns = 11'644'473'600LL * 10'000'000LL;
  // A now() of 0 yields exactly kEpochDelta100ns, 116444736000000000.
  std::int64_t intervals = platform.now().count() / 100 + kEpochDelta100ns;
  return "SystemTime { intervals: " + std::to_string(intervals) + " }";
}

}  // namespace vorl
