// FakePlatform: a Platform for tests, with a clock the test sets, a reproducible random source whose
// next bytes the test can script, and standard error captured write by write.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/platform.hpp"

namespace vorl {

class FakePlatform : public Platform {
 public:
  // clock is what now() returns, in nanoseconds since the Unix epoch; it moves only when set.
  std::chrono::nanoseconds clock{std::chrono::seconds(1'700'000'000)};

  // stderr_writes holds each write_stderr call's text, in order.
  std::vector<std::string> stderr_writes;

  // random_bytes_drawn counts every byte handed out by random_bytes.
  std::size_t random_bytes_drawn = 0;

  // set_unix_seconds puts the clock at a whole second.
  void set_unix_seconds(std::int64_t seconds) { clock = std::chrono::seconds(seconds); }

  // advance moves the clock forward (or back, with a negative step).
  void advance(std::chrono::nanoseconds step) { clock += step; }

  // script_random queues bytes that the next random_bytes calls return before the generator's own.
  void script_random(std::span<const std::uint8_t> bytes) {
    scripted_.insert(scripted_.end(), bytes.begin(), bytes.end());
  }
  void script_random(std::initializer_list<std::uint8_t> bytes) { scripted_.insert(scripted_.end(), bytes); }

  void random_bytes(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) {
      if (!scripted_.empty()) {
        byte = scripted_.front();
        scripted_.pop_front();
      } else {
        byte = next_generated();
      }
    }
    random_bytes_drawn += out.size();
  }

  std::chrono::nanoseconds now() override { return clock; }

  void write_stderr(std::string_view text) override { stderr_writes.emplace_back(text); }

 private:
  // splitmix64: patternless bytes, the same stream in every test run.
  std::uint8_t next_generated() {
    if (pool_left_ == 0) {
      state_ += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      pool_ = z ^ (z >> 31);
      pool_left_ = 8;
    }
    --pool_left_;
    auto byte = static_cast<std::uint8_t>(pool_);
    pool_ >>= 8;
    return byte;
  }

  std::deque<std::uint8_t> scripted_;
  std::uint64_t state_ = 0;
  std::uint64_t pool_ = 0;
  int pool_left_ = 0;
};

}  // namespace vorl
