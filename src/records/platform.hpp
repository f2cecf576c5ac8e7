// The only door to the operating system: random bytes, the wall clock and standard error.
//
// Every core object that needs one of these takes a Platform& so that tests can substitute a fixed
// clock and a scripted random source. system_platform() is the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorl {

class Platform {
 public:
  virtual ~Platform() = default;

  // Fills out with bytes from the cryptographic random source. Failure is an internal fault.
  virtual void random_bytes(std::span<std::uint8_t> out) = 0;

  // Wall-clock time since the Unix epoch, negative when the clock reads before 1970.
  virtual std::chrono::nanoseconds now() = 0;

  // Writes text to standard error as one write. Failure is an internal fault.
  virtual void write_stderr(std::string_view text) = 0;
};

// The process-wide platform backed by libsodium's random source, the system clock and fd 2.
Platform& system_platform();

// unix_seconds returns the current time in whole seconds since the epoch; a clock before 1970 is an
// internal fault.
std::uint64_t unix_seconds(Platform& platform);

// system_time_debug renders the current time the way the key store's alerts show it:
// "SystemTime { intervals: N }", N counting 100-ns intervals since 1601-01-01 00:00 UTC.
std::string system_time_debug(Platform& platform);

}  // namespace vorl
