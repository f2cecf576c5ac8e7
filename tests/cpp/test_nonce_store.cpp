/*
 * Tests MemoryNonceStore, which records 32-byte nonces with a ttl in seconds against the time read
 * from a FakePlatform clock, and refuses a nonce it already holds. An entry has expired only when
 * the current time minus its insert time is strictly greater than its ttl. Expired entries stay,
 * and stay refused, until cleanup_expired removes them. At kMaxCapacity a new nonce causes every
 * expired entry to be purged if any has expired, and otherwise the insert is refused with a
 * storage error. The tests move the fake clock between calls to place entries in time, including
 * clocks that step backwards and deadlines that overflow. They also check the keyed NonceHasher,
 * whose key is drawn from the platform's random bytes.
 */
#include "auditing/nonce_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fake_platform.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

// The fixed Unix time that the fixture sets before each test. All test times are offsets from it.
constexpr std::int64_t kStart = 1'700'000'000;
// Compared word for word with the capacity refusal's text() output.
constexpr std::string_view kCapacityText =
    "Storage backend error: MemoryNonceStore capacity limit reached (100000 nonces). "
    "Consider using RocksDbNonceStore for production.";

// numbered_nonce gives distinct nonces for distinct (tag, index) pairs.
Nonce numbered_nonce(std::uint8_t tag, std::uint32_t index) {
  // Puts the tag in byte 0 and the index little-endian in bytes 28 to 31, leaving the rest zero.
  // For example, index 0x01020304 gives bytes 28 to 31 of 04 03 02 01.
  Nonce nonce{};
  nonce[0] = tag;
  for (int i = 0; i < 4; ++i) nonce[28 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}

// fill records nonces numbered [first, last) with tag 0 at the clock's current time.
void fill(MemoryNonceStore& store, std::uint32_t first, std::uint32_t last, std::uint64_t ttl) {
  // Each insert must succeed. An ASSERT failure here ends only this helper, not the calling test.
  for (std::uint32_t i = first; i < last; ++i) ASSERT_TRUE(store.check_and_insert(numbered_nonce(0, i), ttl));
}

class MemoryNonceStoreTest : public ::testing::Test {
 protected:
  // Members are built before the constructor body runs, so the store already exists when the clock
  // is set, but no nonce has been inserted yet.
  MemoryNonceStoreTest() { platform.set_unix_seconds(kStart); }
  FakePlatform platform;
  // Declared after platform, so the store is built after the platform it refers to and destroyed
  // before it.
  MemoryNonceStore store{platform};
};

TEST_F(MemoryNonceStoreTest, RepeatedNonceIsRefusedWithItsHexAndLeavesStoreUnchanged) {
  Nonce nonce;
  // The nonce bytes are 0xe0 through 0xff, so the expected text is those bytes in order as
  // lowercase hex, two digits per byte.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xe0 + i);
  ASSERT_TRUE(store.check_and_insert(nonce, 60));

  auto again = store.check_and_insert(nonce, 60);
  ASSERT_FALSE(again);
  const std::string hex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  EXPECT_EQ(again.error(), (NonceStoreError{NonceStoreErrorKind::NonceReused, hex}));
  EXPECT_EQ(again.error().text(), "REPLAY ATTACK DETECTED: Nonce " + hex + " already used");
  // The refused repeat neither adds an entry nor replaces the stored one.
  EXPECT_EQ(store.count(), 1u);
}

TEST_F(MemoryNonceStoreTest, NoncesDifferingInAnyByteAreDistinct) {
  // The key covers all 32 bytes: nonces that share a long prefix or suffix are still different.
  Nonce base{};
  // Starts from the all-zero nonce plus 32 variants, each with a single byte set to 1. That makes
  // 1 + 32 = 33 entries.
  ASSERT_TRUE(store.check_and_insert(base, 60));
  for (std::size_t i = 0; i < base.size(); ++i) {
    Nonce other = base;
    other[i] = 1;
    EXPECT_EQ(store.contains(other), false) << "byte " << i;
    EXPECT_TRUE(store.check_and_insert(other, 60)) << "byte " << i;
  }
  EXPECT_EQ(store.count(), 33u);
}

TEST(NonceHasherTest, DependsOnTheKeyAndOnEveryNonceByte) {
  NonceHasher::Key key_a{};
  NonceHasher::Key key_b{};
  // The two keys differ in one byte only. The same nonce must still hash differently under each
  // key.
  key_b[15] = 1;
  NonceHasher a(key_a);
  NonceHasher b(key_b);
  Nonce nonce{};
  EXPECT_NE(a(nonce), b(nonce));
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    Nonce changed = nonce;
    changed[i] = 0x80;
    EXPECT_NE(a(changed), a(nonce)) << "byte " << i;
  }
}

TEST(NonceHasherTest, EachStoreDrawsItsKeyFromThePlatform) {
  FakePlatform platform;
  MemoryNonceStore store(platform);
  // Building a store draws exactly one NonceHasher key's worth of random bytes from the platform.
  EXPECT_EQ(platform.random_bytes_drawn, std::tuple_size_v<NonceHasher::Key>);
}

TEST_F(MemoryNonceStoreTest, ExpiryCountsOnlyAgeStrictlyGreaterThanTtl) {
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t ttl;
    std::int64_t elapsed;
    bool expired;
  };
  // Age is now minus insert time. A negative age, from a clock that went back, never counts as
  // expired, and age 4,000,000,000 stays below the largest ttl.
  const Case cases[] = {
      {"age equals ttl", 60, 60, false},
      {"one second past ttl", 60, 61, true},
      {"ttl 0 in its own second", 0, 0, false},
      {"ttl 0 one second later", 0, 1, true},
      {"clock went back", 0, -100, false},
      {"largest ttl never expires", kForever, 4'000'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the store and resets the clock, so each case starts from an empty store at kStart.
    ASSERT_TRUE(store.clear());
    platform.set_unix_seconds(kStart);
    ASSERT_TRUE(store.check_and_insert(numbered_nonce(1, 0), c.ttl));
    platform.set_unix_seconds(kStart + c.elapsed);
    EXPECT_EQ(store.cleanup_expired(), c.expired ? 1u : 0u);
    EXPECT_EQ(store.contains(numbered_nonce(1, 0)), !c.expired);
  }
}

TEST_F(MemoryNonceStoreTest, CleanupRemovesEveryExpiredEntryAndNothingElse) {
  // Five entries are stored at kStart and three at kStart + 5, all with ttl 10. At kStart + 11 the
  // first five have age 11 > 10, while the last three have age 6.
  fill(store, 0, 5, 10);
  platform.set_unix_seconds(kStart + 5);
  fill(store, 5, 8, 10);

  platform.set_unix_seconds(kStart + 11);
  EXPECT_EQ(store.cleanup_expired(), 5u);
  EXPECT_EQ(store.count(), 3u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(store.contains(numbered_nonce(0, i)), i >= 5) << i;
}

TEST_F(MemoryNonceStoreTest, ExpiredButUnpurgedNonceIsStillRefused) {
  ASSERT_TRUE(store.check_and_insert(numbered_nonce(1, 0), 1));
  platform.set_unix_seconds(kStart + 1000);

  // No cleanup_expired call has run, so the expired entry still counts as used.
  auto again = store.check_and_insert(numbered_nonce(1, 0), 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, NonceStoreErrorKind::NonceReused);
  EXPECT_EQ(store.contains(numbered_nonce(1, 0)), true);
}

TEST_F(MemoryNonceStoreTest, FullStoreWithNothingExpiredRefusesAndStaysUnchanged) {
  // Fills the store to capacity at kStart with ttl 60.
  fill(store, 0, MemoryNonceStore::kMaxCapacity, 60);
  platform.set_unix_seconds(kStart + 60);  // every entry's age equals its ttl: none has expired

  auto refused = store.check_and_insert(numbered_nonce(1, 0), 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NonceStoreErrorKind::StorageError);
  EXPECT_EQ(refused.error().text(), kCapacityText);
  EXPECT_EQ(store.count(), MemoryNonceStore::kMaxCapacity);
  // The refused nonce was not recorded, and the old entries are still there.
  EXPECT_EQ(store.contains(numbered_nonce(1, 0)), false);
  EXPECT_EQ(store.contains(numbered_nonce(0, 0)), true);

  // A known nonce is still reported as reused, not as a full store.
  auto reused = store.check_and_insert(numbered_nonce(0, 7), 60);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().kind, NonceStoreErrorKind::NonceReused);

  // clear frees room, so an insert succeeds again.
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(store.count(), 0u);
  EXPECT_EQ(store.contains(numbered_nonce(0, 0)), false);
  EXPECT_TRUE(store.check_and_insert(numbered_nonce(1, 0), 60));
}

TEST_F(MemoryNonceStoreTest, FullStorePurgesEveryExpiredEntryToMakeRoom) {
  // Three short-lived entries among long-lived ones: at kStart + 6 exactly those three have expired.
  fill(store, 0, 2, 5);
  fill(store, 2, 50'000, 3600);
  fill(store, 50'000, 50'001, 5);
  fill(store, 50'001, MemoryNonceStore::kMaxCapacity, 3600);
  platform.set_unix_seconds(kStart + 6);

  ASSERT_TRUE(store.check_and_insert(numbered_nonce(1, 0), 60));
  // Three entries were purged and one added, so the count drops below capacity.
  EXPECT_EQ(store.count(), MemoryNonceStore::kMaxCapacity - 3 + 1);
  for (std::uint32_t expired : {0u, 1u, 50'000u}) EXPECT_EQ(store.contains(numbered_nonce(0, expired)), false) << expired;
  EXPECT_EQ(store.contains(numbered_nonce(0, 2)), true);
  EXPECT_EQ(store.contains(numbered_nonce(1, 0)), true);

  // The new entry is stored at the current time: it lives for its own ttl from now.
  platform.set_unix_seconds(kStart + 6 + 60);
  EXPECT_EQ(store.cleanup_expired(), 0u);
  platform.set_unix_seconds(kStart + 6 + 61);
  EXPECT_EQ(store.cleanup_expired(), 1u);
  EXPECT_EQ(store.contains(numbered_nonce(1, 0)), false);
}

TEST(MemoryNonceStoreFullTest, OneEntryDecidesBetweenPurgeAndRefusalExactlyAsExpiryDoes) {
  // A full store whose entries never expire but one: whether that one has expired decides, without
  // a scan, between purging it to make room and refusing.
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kFarFuture = 7'000'000'000;  // year 2191
  struct Case {
    const char* name;
    std::int64_t stored_at;
    std::uint64_t ttl;
    std::int64_t now;
    bool purged;
  };
  // In the clock-back case the age is -1000, so the entry is not expired. In the catch-up case the
  // age is 6 > 5. The last two cases put the deadline exactly at the uint64 maximum and past it.
  // The overflowing sum must not wrap to an early deadline.
  const Case cases[] = {
      {"age equals ttl", kStart, 60, kStart + 60, false},
      {"one second past ttl", kStart, 60, kStart + 61, true},
      {"stored ahead of a clock that went back", kStart + 1000, 0, kStart, false},
      {"stored ahead, clock caught up and passed", kStart + 1000, 5, kStart + 1006, true},
      {"deadline at the last second of time", kStart, kForever - kStart, kFarFuture, false},
      {"deadline beyond the end of time", kStart, kForever - 10, kFarFuture, false},
  };
  const Nonce special = numbered_nonce(2, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    MemoryNonceStore store(platform);
    platform.set_unix_seconds(kStart);
    // kMaxCapacity - 1 entries that never expire, so the special nonce alone fills the store.
    fill(store, 0, MemoryNonceStore::kMaxCapacity - 1, kForever);
    platform.set_unix_seconds(c.stored_at);
    ASSERT_TRUE(store.check_and_insert(special, c.ttl));
    platform.set_unix_seconds(c.now);

    auto inserted = store.check_and_insert(numbered_nonce(1, 0), 60);
    EXPECT_EQ(inserted.has_value(), c.purged);
    if (!inserted) EXPECT_EQ(inserted.error().text(), kCapacityText);
    EXPECT_EQ(store.contains(special), !c.purged);
    EXPECT_EQ(store.contains(numbered_nonce(1, 0)), c.purged);
    // Either one entry is purged and one added, or the insert is refused. In both cases the count
    // stays at capacity.
    EXPECT_EQ(store.count(), MemoryNonceStore::kMaxCapacity);
  }
}

TEST_F(MemoryNonceStoreTest, FullStoreTracksTheEarliestDeadlineAcrossPurgesAndClockSteps) {
  // Half the entries expire after kStart + 10; the other half, stored after the clock stepped back
  // by 100 seconds, after kStart - 50 (so they expire first).
  constexpr std::uint32_t kHalf = MemoryNonceStore::kMaxCapacity / 2;
  // The first half has deadline kStart + 10. The second half, stored at kStart - 100 with ttl 50,
  // has deadline kStart - 50. At kStart - 50 the second half's age equals its ttl, so the insert
  // is refused.
  fill(store, 0, kHalf, 10);
  platform.set_unix_seconds(kStart - 100);
  fill(store, kHalf, 2 * kHalf, 50);

  platform.set_unix_seconds(kStart - 50);
  ASSERT_FALSE(store.check_and_insert(numbered_nonce(1, 0), 60));

  // The entries stored at kStart are ahead of this clock and have not expired; only the second
  // half goes.
  platform.set_unix_seconds(kStart - 49);
  ASSERT_TRUE(store.check_and_insert(numbered_nonce(1, 0), 60));  // expires after kStart + 11
  EXPECT_EQ(store.count(), kHalf + 1);
  EXPECT_EQ(store.contains(numbered_nonce(0, 0)), true);
  EXPECT_EQ(store.contains(numbered_nonce(0, kHalf)), false);

  // Full again with long-lived entries: the earliest deadline left is the first half's.
  fill(store, 2 * kHalf, 3 * kHalf - 1, 1000);
  ASSERT_EQ(store.count(), MemoryNonceStore::kMaxCapacity);
  platform.set_unix_seconds(kStart + 10);
  // At kStart + 10 the first half's age equals its ttl, so the insert is refused. One second later
  // all of the first half is purged, but the (1, 0) entry survives because its age equals its ttl
  // of 60.
  ASSERT_FALSE(store.check_and_insert(numbered_nonce(1, 1), 60));
  platform.set_unix_seconds(kStart + 11);
  ASSERT_TRUE(store.check_and_insert(numbered_nonce(1, 1), 60));
  EXPECT_EQ(store.count(), kHalf + 1);
  EXPECT_EQ(store.contains(numbered_nonce(0, 0)), false);
  EXPECT_EQ(store.contains(numbered_nonce(1, 0)), true);

  // After a clear, an empty store knows nothing is due.
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(store.cleanup_expired(), 0u);
  // The clock is still at kStart + 11. Entries with ttl 0 have not expired within their own
  // second, so the full store refuses, and every entry expires at kStart + 12.
  fill(store, 0, MemoryNonceStore::kMaxCapacity, 0);
  ASSERT_FALSE(store.check_and_insert(numbered_nonce(1, 2), 60));
  platform.set_unix_seconds(kStart + 12);
  EXPECT_EQ(store.cleanup_expired(), MemoryNonceStore::kMaxCapacity);
}

TEST_F(MemoryNonceStoreTest, ClockBeforeEpochIsAnInternalFaultAndRecordsNothing) {
  // A clock before the Unix epoch makes both calls throw, and the store stays empty.
  platform.set_unix_seconds(-1);
  EXPECT_THROW((void)store.check_and_insert(numbered_nonce(1, 0), 60), InternalFault);
  EXPECT_THROW((void)store.cleanup_expired(), InternalFault);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_EQ(store.contains(numbered_nonce(1, 0)), false);
}

}  // namespace
}  // namespace vorl
