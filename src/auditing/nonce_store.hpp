// The nonce store remembers the nonces of accepted proofs, so that a proof whose nonce was seen
// before can be refused as a replay. Each entry keeps the moment it expires (the time it was stored
// plus the time to live it was stored with), so that entries can be purged once the proofs they came
// from can no longer pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/platform.hpp"
#include "records/proof.hpp"

namespace vorl {

enum class NonceStoreErrorKind {
  NonceReused,   // payload: the nonce in lower-case hex, 64 characters
  StorageError,  // payload: what the backend could not do
};

// NonceStoreError is the error value of a nonce store: a kind and its text payload.
struct NonceStoreError {
  NonceStoreErrorKind kind;
  std::string payload;

  // text is the error as the system shows it ("REPLAY ATTACK DETECTED: Nonce <hex> already used",
  // "Storage backend error: <payload>").
  std::string text() const;

  bool operator==(const NonceStoreError&) const = default;
};

// NonceStore is the interface the proof auditor keeps its used nonces behind. A store kept on a
// server can fail to answer any operation, so each one reports a StorageError as a value; the memory
// store's queries always succeed.
class NonceStore {
 public:
  virtual ~NonceStore() = default;

  // check_and_insert records nonce with the given time to live, or fails with NonceReused when the
  // nonce is already recorded (expired or not). A failure leaves the store unchanged.
  [[nodiscard]] virtual std::expected<void, NonceStoreError> check_and_insert(const Nonce& nonce,
                                                                              std::uint64_t ttl) = 0;

  // contains reports whether an entry for nonce exists, expired or not.
  [[nodiscard]] virtual std::expected<bool, NonceStoreError> contains(const Nonce& nonce) const = 0;

  // clear removes every entry.
  [[nodiscard]] virtual std::expected<void, NonceStoreError> clear() = 0;

  // count is the number of entries held.
  [[nodiscard]] virtual std::expected<std::size_t, NonceStoreError> count() const = 0;

  // cleanup_expired removes every expired entry and returns how many it removed.
  [[nodiscard]] virtual std::expected<std::size_t, NonceStoreError> cleanup_expired() = 0;

  // backend_name names where the store keeps its nonces, as the auditor's text form shows it.
  virtual std::string_view backend_name() const = 0;
};

// NonceHasher hashes all 32 nonce bytes with SipHash-2-4 under a per-store random key, so that
// whoever chooses nonces cannot aim them at one bucket.
class NonceHasher {
 public:
  using Key = std::array<std::uint8_t, 16>;

  explicit NonceHasher(const Key& key) : key_(key) {}

  std::size_t operator()(const Nonce& nonce) const noexcept;

 private:
  Key key_;
};

// MemoryNonceStore is the in-memory nonce store, bounded to kMaxCapacity entries. It reads the
// clock and draws its hash key through the platform it is given. It has no lock of its own.
class MemoryNonceStore final : public NonceStore {
 public:
  // kMaxCapacity is the most entries the store holds.
  static constexpr std::size_t kMaxCapacity = 100000;

  // kBackendName is the store's backend_name.
  static constexpr std::string_view kBackendName = "memory";

  // MemoryNonceStore creates an empty store whose table already has room for 1792 entries.
  explicit MemoryNonceStore(Platform& platform = system_platform());

  // check_and_insert refuses a known nonce with NonceReused. When the store is full it first purges
  // every expired entry, and fails with StorageError if none had expired; it knows that without a
  // scan, from the earliest deadline it keeps.
  [[nodiscard]] std::expected<void, NonceStoreError> check_and_insert(const Nonce& nonce,
                                                                      std::uint64_t ttl) override;
  [[nodiscard]] std::expected<bool, NonceStoreError> contains(const Nonce& nonce) const override;
  [[nodiscard]] std::expected<void, NonceStoreError> clear() override;
  [[nodiscard]] std::expected<std::size_t, NonceStoreError> count() const override;
  [[nodiscard]] std::expected<std::size_t, NonceStoreError> cleanup_expired() override;
  std::string_view backend_name() const override { return kBackendName; }

 private:
  // An entry is its deadline: the second after which it has expired, stored_at + ttl saturated at
  // the end of u64 time (which never passes).
  using Deadline = std::uint64_t;

  std::size_t remove_expired(std::uint64_t now);

  Platform* platform_;
  std::unordered_map<Nonce, Deadline, NonceHasher> entries_;
  // The earliest deadline of all entries (the end of u64 time when there are none). It only falls
  // as entries are added and is recomputed whenever entries are removed, so "has anything
  // expired?" is one comparison.
  Deadline earliest_deadline_;
};

}  // namespace vorl
