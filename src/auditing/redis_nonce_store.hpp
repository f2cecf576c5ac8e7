// RedisNonceStore keeps used nonces on a Redis server, so that every auditor using the same server
// and key prefix, in any process on any machine, shares one replay memory. Each nonce is one key,
// the prefix followed by the nonce's 64 hex characters, written with SET NX EX: the server checks
// and records in one atomic step, and drops the key itself when its time is up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auditing/nonce_store.hpp"
#include "auditing/redis_address.hpp"

struct redisContext;
struct redisReply;

namespace vorl {

// RedisNonceStore connects on first use, not when it is made, and drops a connection that broke or
// timed out, so the next call connects afresh. A call that cannot reach the server, or that the
// server refuses, fails with StorageError and records nothing. Each new connection first learns the
// server's maxmemory-policy and is refused unless it is noeviction: a server that evicts keys under
// memory pressure would forget nonces and let a replayed proof pass inside its window. It has no lock of its own: share one
// through SharedNonceStore. A store inherited by a forked process connects anew there.
class RedisNonceStore final : public NonceStore {
 public:
  // kBackendName is the store's backend_name.
  static constexpr std::string_view kBackendName = "redis";

  // kDefaultPrefix starts every key the store writes, unless another prefix is given.
  static constexpr std::string_view kDefaultPrefix = "vorl:nonce:";

  // kDefaultTimeout bounds the connection and each command.
  static constexpr std::chrono::milliseconds kDefaultTimeout{1000};

  // kMaxTtlSeconds is the longest time to live passed on to Redis (10^15 s, some thirty million
  // years): Redis refuses expiry times near 2^63 milliseconds, and a longer ttl keeps the nonce
  // exactly as long in practice.
  static constexpr std::uint64_t kMaxTtlSeconds = 1'000'000'000'000'000;

  // RedisNonceStore keeps keys under prefix (not empty) on the server at address; timeout bounds
  // connecting and every command.
  RedisNonceStore(RedisAddress address, std::string prefix, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~RedisNonceStore() override;

  RedisNonceStore(const RedisNonceStore&) = delete;
  RedisNonceStore& operator=(const RedisNonceStore&) = delete;

  // check_and_insert is one SET key 1 NX EX expiry_seconds(ttl).
  [[nodiscard]] std::expected<void, NonceStoreError> check_and_insert(const Nonce& nonce,
                                                                      std::uint64_t ttl) override;
  // contains is EXISTS of the nonce's key.
  [[nodiscard]] std::expected<bool, NonceStoreError> contains(const Nonce& nonce) const override;
  // clear deletes every key under the prefix, found by SCAN; other keys are never touched.
  [[nodiscard]] std::expected<void, NonceStoreError> clear() override;
  // count is the number of keys under the prefix, found by SCAN.
  [[nodiscard]] std::expected<std::size_t, NonceStoreError> count() const override;
  // cleanup_expired returns 0: Redis deletes each key once its time is up, so no expired entry is
  // ever left to remove. It scans the prefix, which makes Redis free at once the expired keys it
  // meets that its own sampling has not reached yet.
  [[nodiscard]] std::expected<std::size_t, NonceStoreError> cleanup_expired() override;
  std::string_view backend_name() const override { return kBackendName; }

  // key_for is the Redis key of nonce: the prefix, then the nonce in lower-case hex.
  std::string key_for(const Nonce& nonce) const;

  // expiry_seconds is how long Redis keeps a nonce stored with ttl. An entry lives until its age in
  // whole seconds of the clock exceeds ttl, which is up to ttl + 1 seconds after it was recorded (a
  // nonce recorded at 12.9 s with ttl 60 must stand until 73 s), while Redis counts from the SET.
  static std::uint64_t expiry_seconds(std::uint64_t ttl);

  // prefix starts every key of this store.
  const std::string& prefix() const { return prefix_; }

 private:
  struct ContextFree {
    void operator()(redisContext* context) const;
  };
  struct ReplyFree {
    void operator()(redisReply* reply) const;
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;
  using Result = std::expected<Reply, NonceStoreError>;

  // command sends one command (connecting first when needed) and returns its reply; a reply that is
  // an error, or no reply at all, becomes StorageError. what names the command in messages.
  Result command(std::span<const std::string_view> arguments, std::string_view what) const;
  Result send(redisContext& context, std::span<const std::string_view> arguments, std::string_view what) const;
  // exchange is send without the check of the reply: an error reply is returned as a reply.
  Result exchange(redisContext& context, std::span<const std::string_view> arguments, std::string_view what) const;
  // connection is the open connection, or a new one, logged in and checked, for the command what.
  std::expected<redisContext*, NonceStoreError> connection(std::string_view what) const;
  std::expected<void, NonceStoreError> log_in(redisContext& context) const;
  // refuse_eviction fails unless the server's maxmemory-policy is noeviction. A server that wants a
  // login first is reported as refusing what, the command the connection was opened for.
  std::expected<void, NonceStoreError> refuse_eviction(redisContext& context, std::string_view what) const;
  // eviction_policy is the server's maxmemory-policy: from CONFIG GET, or from INFO memory where
  // the server refuses CONFIG (a renamed command, an ACL without it).
  std::expected<std::string, NonceStoreError> eviction_policy(redisContext& context, std::string_view what) const;

  // scan passes each batch of keys under the prefix to on_keys, until SCAN has visited them all.
  std::expected<void, NonceStoreError> scan(
      const std::function<std::expected<void, NonceStoreError>(std::vector<std::string>&)>& on_keys) const;

  RedisAddress address_;
  std::string prefix_;
  std::string match_pattern_;  // the prefix with glob characters escaped, then *
  std::chrono::milliseconds timeout_;
  mutable std::unique_ptr<redisContext, ContextFree> context_;
  mutable pid_t context_pid_ = 0;  // the process that opened context_
};

}  // namespace vorl
