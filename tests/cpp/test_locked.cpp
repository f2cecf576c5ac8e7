// Locked<T>: an operation that ends with an exception breaks the lock for good.
#include <gtest/gtest.h>

#include <utility>

#include "records/locked.hpp"

namespace vorl {
namespace {

TEST(Locked, FaultBreaksTheLockForEveryLaterOperation) {
  Locked<int> counter(1);
  EXPECT_EQ(counter.with([](int& v) { return ++v; }), 2);
  EXPECT_THROW(counter.with([](int& v) -> int {
    v = 99;  // left half-changed by the failing operation
    throw InternalFault("boom");
  }),
               InternalFault);
  EXPECT_THROW(counter.with([](int& v) { return v; }), InternalFault);
  EXPECT_THROW(counter.with([](int&) {}), InternalFault);
  EXPECT_THROW(std::as_const(counter).with([](const int&) {}), InternalFault);
}

}  // namespace
}  // namespace vorl
