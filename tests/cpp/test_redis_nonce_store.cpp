// RedisNonceStore against a real redis-server, reached through the UNIX socket named by
// VORL_TEST_REDIS_SOCKET (the test command starts one); without it these tests are skipped.
#include "auditing/redis_nonce_store.hpp"

#include <gtest/gtest.h>
#include <hiredis.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "auditing/auditor.hpp"
#include "fake_platform.hpp"
#include "auditing/shared_nonce_store.hpp"

namespace vorl {
namespace {

TEST(RedisExpiry, KeysOutliveTheLastWholeSecondOfTheirTtl) {
  EXPECT_EQ(RedisNonceStore::expiry_seconds(0), 1u);
  EXPECT_EQ(RedisNonceStore::expiry_seconds(60), 61u);
  EXPECT_EQ(RedisNonceStore::expiry_seconds(RedisNonceStore::kMaxTtlSeconds), RedisNonceStore::kMaxTtlSeconds + 1);
  EXPECT_EQ(RedisNonceStore::expiry_seconds(std::numeric_limits<std::uint64_t>::max()),
            RedisNonceStore::kMaxTtlSeconds + 1);
}

Nonce nonce_with(std::uint8_t tag) {
  Nonce nonce;
  nonce.fill(0xab);
  nonce[0] = tag;
  return nonce;
}

// RawRedis talks to the test server directly, to look at what the store wrote.
class RawRedis {
 public:
  explicit RawRedis(const std::string& socket) : context_(redisConnectUnix(socket.c_str())) {}
  ~RawRedis() { redisFree(context_); }

  long long integer(const char* format, const std::string& key) {
    auto* reply = static_cast<redisReply*>(redisCommand(context_, format, key.c_str()));
    EXPECT_NE(reply, nullptr);
    if (reply == nullptr) return -1000;
    EXPECT_EQ(reply->type, REDIS_REPLY_INTEGER) << key;
    long long value = reply->integer;
    freeReplyObject(reply);
    return value;
  }

 private:
  redisContext* context_;
};

class RedisNonceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("VORL_TEST_REDIS_SOCKET");
    if (socket == nullptr || *socket == '\0') GTEST_SKIP() << "VORL_TEST_REDIS_SOCKET names no redis-server";
    socket_ = socket;
  }

  // store makes a store under a prefix no other test (or test process) uses.
  std::unique_ptr<RedisNonceStore> store(const std::string& name) {
    auto address = parse_redis_url("unix:" + socket_);
    EXPECT_TRUE(address);
    std::string prefix = "cpp:" + std::to_string(getpid()) + ":" + name + ":";
    auto made = std::make_unique<RedisNonceStore>(*address, prefix);
    EXPECT_TRUE(made->clear());
    return made;
  }

  std::string socket_;
};

TEST_F(RedisNonceStoreTest, SetNxRecordsOnceWithTheTtlPlusOneSecond) {
  auto first = store("set");
  auto other = store("set-other");
  RawRedis raw(socket_);
  Nonce nonce = nonce_with(1);

  ASSERT_TRUE(first->check_and_insert(nonce, 60));
  EXPECT_EQ(first->key_for(nonce), first->prefix() + to_hex(nonce));
  long long pttl = raw.integer("PTTL %s", first->key_for(nonce));
  EXPECT_GT(pttl, 60'000);
  EXPECT_LE(pttl, 61'000);

  auto again = first->check_and_insert(nonce, 60);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (NonceStoreError{NonceStoreErrorKind::NonceReused, to_hex(nonce)}));
  EXPECT_EQ(first->contains(nonce), true);
  EXPECT_EQ(first->contains(nonce_with(2)), false);
  EXPECT_EQ(first->count(), 1u);

  // Another prefix is another replay memory.
  EXPECT_EQ(other->contains(nonce), false);
  ASSERT_TRUE(other->check_and_insert(nonce, 60));
  ASSERT_TRUE(first->clear());
  EXPECT_EQ(first->count(), 0u);
  EXPECT_EQ(other->count(), 1u);
  EXPECT_EQ(first->cleanup_expired(), 0u);
}

TEST_F(RedisNonceStoreTest, AuditorWithInjectedClockKeepsFutureDatedNoncesForLeadPlusTtl) {
  FakePlatform platform;
  constexpr std::uint64_t kNow = 1'700'000'000;
  platform.set_unix_seconds(kNow);
  ASSERT_GE(sodium_init(), 0);
  PublicKey public_key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key;
  crypto_sign_keypair(public_key.data(), secret_key.data());
  auto sign = [&](std::uint64_t timestamp, std::uint64_t ttl, std::uint8_t tag) {
    IntegrityProof proof;
    proof.nonce = nonce_with(tag);
    proof.timestamp = timestamp;
    proof.ttl = ttl;
    proof.genome_hash = "genome";
    auto data = proof_signing_data(proof);
    proof.signature.resize(crypto_sign_BYTES);
    crypto_sign_detached(proof.signature.data(), nullptr, data.data(), data.size(), secret_key.data());
    return proof;
  };

  std::shared_ptr<RedisNonceStore> redis = store("auditor");
  std::string prefix = redis->prefix();
  auto shared = std::make_shared<SharedNonceStore<RedisNonceStore>>(*parse_redis_url("unix:" + socket_), prefix);
  ProofAuditor auditor = ProofAuditor::trusting(public_key, shared, platform);
  EXPECT_EQ(auditor.backend_name(), "redis");
  RawRedis raw(socket_);

  IntegrityProof ahead = sign(kNow + 100, 60, 10);
  ASSERT_TRUE(auditor.verify_proof(ahead));
  long long pttl = raw.integer("PTTL %s", redis->key_for(ahead.nonce));
  EXPECT_GT(pttl, 160'000);
  EXPECT_LE(pttl, 161'000);

  // A proof of ttl 0 is kept one second; the clock of the auditor has not moved, so once Redis has
  // forgotten the nonce the same proof passes again.
  IntegrityProof brief = sign(kNow, 0, 11);
  ASSERT_TRUE(auditor.verify_proof(brief));
  EXPECT_FALSE(auditor.verify_proof(brief));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (raw.integer("EXISTS %s", redis->key_for(brief.nonce)) == 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(raw.integer("EXISTS %s", redis->key_for(brief.nonce)), 0);
  EXPECT_TRUE(auditor.verify_proof(brief));
  EXPECT_TRUE(redis->clear());
}

TEST_F(RedisNonceStoreTest, AnUnreachableServerFailsEveryOperationAndRecordsNothing) {
  std::string missing = socket_ + ".missing";
  RedisNonceStore store(*parse_redis_url("unix:" + missing), "cpp:unreachable:", std::chrono::milliseconds(200));
  NonceStoreError expected{NonceStoreErrorKind::StorageError,
                           "cannot connect to Redis at unix:" + missing + ": No such file or directory"};
  auto refused = store.check_and_insert(nonce_with(1), 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), expected);
  EXPECT_EQ(refused.error().text(), "Storage backend error: " + expected.payload);
  EXPECT_EQ(store.contains(nonce_with(1)).error(), expected);
  EXPECT_EQ(store.count().error(), expected);
  EXPECT_EQ(store.clear().error(), expected);
  EXPECT_EQ(store.cleanup_expired().error(), expected);
}

}  // namespace
}  // namespace vorl
