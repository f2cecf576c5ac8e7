// Progress: how a long operation over many items (checking a log's chain, and later exporting it or
// building its tree) tells its caller how far it has come, at a bounded rate.
//
// The operation calls step(done, total) after each item and finish(total) at the end. The callback
// runs only when at least every_items items were done since it last ran AND at least every_time
// passed on the clock, so it costs nothing measurable however cheap an item is, and a caller that
// redraws a progress bar on each call redraws it a few times a second at most; finish always runs it
// once more with done == total. The clock is read only when the item count allows a call. The
// callback returns false to stop the operation, which then ends early and says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace vorl {

class Progress {
 public:
  // Callback receives the items done and the items in all; false stops the operation.
  using Callback = std::function<bool(std::uint64_t done, std::uint64_t total)>;
  // Clock gives a steady time; steady_clock_now is the system's.
  using Clock = std::function<std::chrono::nanoseconds()>;

  static constexpr std::uint64_t kEveryItems = 4096;
  static constexpr std::chrono::nanoseconds kEveryTime = std::chrono::milliseconds(100);

  static std::chrono::nanoseconds steady_clock_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }

  // A default Progress reports to no one and never stops the operation.
  Progress() = default;

  explicit Progress(Callback callback, Clock clock = steady_clock_now, std::uint64_t every_items = kEveryItems,
                    std::chrono::nanoseconds every_time = kEveryTime)
      : callback_(std::move(callback)), clock_(std::move(clock)), every_items_(every_items), every_time_(every_time) {
    if (callback_) last_time_ = clock_();
  }

  // step reports done of total when the bounds allow; false when the callback asked to stop.
  [[nodiscard]] bool step(std::uint64_t done, std::uint64_t total) {
    if (!callback_ || done - last_done_ < every_items_) return true;
    std::chrono::nanoseconds now = clock_();
    if (now - last_time_ < every_time_) return true;
    last_done_ = done;
    last_time_ = now;
    return callback_(done, total);
  }

  // finish reports total of total; false when the callback asked to stop.
  [[nodiscard]] bool finish(std::uint64_t total) { return !callback_ || callback_(total, total); }

 private:
  Callback callback_;
  Clock clock_;
  std::uint64_t every_items_ = kEveryItems;
  std::chrono::nanoseconds every_time_ = kEveryTime;
  std::uint64_t last_done_ = 0;
  std::chrono::nanoseconds last_time_{};
};

}  // namespace vorl
