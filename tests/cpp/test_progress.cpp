#include "records/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace vorl {
namespace {

using std::chrono::milliseconds;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A progress over 100 items, reporting every 10 items and 100 ms, whose clock moves ms_per_item with
// each item.
Calls run(milliseconds ms_per_item) {
  Calls calls;
  std::chrono::nanoseconds clock{};
  Progress progress([&](std::uint64_t done, std::uint64_t total) { return calls.emplace_back(done, total), true; },
                    [&] { return clock; }, 10, milliseconds(100));
  for (std::uint64_t done = 1; done <= 100; ++done) {
    clock += ms_per_item;
    EXPECT_TRUE(progress.step(done, 100));
  }
  EXPECT_TRUE(progress.finish(100));
  return calls;
}

TEST(Progress, ReportsOnlyWhenBothTheItemAndTheTimeBoundsArePassed) {
  // Slow items: the item bound rules (every 10 items, 200 ms apart).
  EXPECT_EQ(run(milliseconds(20)), (Calls{{10, 100}, {20, 100}, {30, 100}, {40, 100}, {50, 100}, {60, 100},
                                          {70, 100}, {80, 100}, {90, 100}, {100, 100}, {100, 100}}));
  // Fast items: the time bound rules (every 100 ms, so every 50 items).
  EXPECT_EQ(run(milliseconds(2)), (Calls{{50, 100}, {100, 100}, {100, 100}}));
  // Instant items: only the final report.
  EXPECT_EQ(run(milliseconds(0)), (Calls{{100, 100}}));
}

TEST(Progress, CallbackStopsTheOperationAndADefaultOneNeverDoes) {
  std::chrono::nanoseconds clock{};
  Progress stopping([](std::uint64_t, std::uint64_t) { return false; }, [&] { return clock; }, 1, milliseconds(1));
  EXPECT_TRUE(stopping.step(1, 3));  // the clock has not moved: no call
  clock += milliseconds(1);
  EXPECT_FALSE(stopping.step(2, 3));
  EXPECT_FALSE(stopping.finish(3));

  Progress silent;
  EXPECT_TRUE(silent.step(1'000'000, 1'000'000));
  EXPECT_TRUE(silent.finish(1'000'000));
}

}  // namespace
}  // namespace vorl
