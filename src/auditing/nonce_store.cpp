#include "auditing/nonce_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "records/fault.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

static_assert(crypto_shorthash_KEYBYTES == std::tuple_size_v<NonceHasher::Key>);
static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

// The table starts with room for this many entries and grows on demand up to kMaxCapacity.
constexpr std::size_t kInitialRoom = 1792;

NonceHasher::Key random_hash_key(Platform& platform) {
  NonceHasher::Key key;
  platform.random_bytes(key);
  return key;
}

std::string capacity_text() {
  return "MemoryNonceStore capacity limit reached (" + std::to_string(MemoryNonceStore::kMaxCapacity) +
         " nonces). Consider using RocksDbNonceStore for production.";
}

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// An entry has expired once its age is strictly greater than its ttl, a clock that went back giving
// age 0. That is exactly now > stored_at + ttl: a now before stored_at is never past the sum, and a
// sum beyond the end of u64 time is never passed.
std::uint64_t deadline_of(std::uint64_t stored_at, std::uint64_t ttl) {
  return ttl > kNever - stored_at ? kNever : stored_at + ttl;
}

}  // namespace

std::string NonceStoreError::text() const {
  switch (kind) {
    case NonceStoreErrorKind::NonceReused: return "REPLAY ATTACK DETECTED: Nonce " + payload + " already used";
    case NonceStoreErrorKind::StorageError: return "Storage backend error: " + payload;
  }
  throw InternalFault("unknown nonce store error kind");
}

std::size_t NonceHasher::operator()(const Nonce& nonce) const noexcept {
  unsigned char digest[crypto_shorthash_BYTES];
  crypto_shorthash(digest, nonce.data(), nonce.size(), key_.data());
  std::uint64_t value;
  std::memcpy(&value, digest, sizeof value);
  return static_cast<std::size_t>(value);
}

MemoryNonceStore::MemoryNonceStore(Platform& platform)
    : platform_(&platform), entries_(0, NonceHasher(random_hash_key(platform))), earliest_deadline_(kNever) {
  entries_.reserve(kInitialRoom);
}

std::expected<void, NonceStoreError> MemoryNonceStore::check_and_insert(const Nonce& nonce, std::uint64_t ttl) {
  // A recorded nonce stays used until it is purged, whether or not it has expired.
  if (entries_.contains(nonce)) return std::unexpected(NonceStoreError{NonceStoreErrorKind::NonceReused, to_hex(nonce)});

  // Purging runs only when the store is full, so ordinary insertions never scan the table; and a
  // full store with nothing expired refuses without a scan.
  std::uint64_t now = unix_seconds(*platform_);
  if (entries_.size() >= kMaxCapacity && remove_expired(now) == 0) {
    return std::unexpected(NonceStoreError{NonceStoreErrorKind::StorageError, capacity_text()});
  }

  Deadline deadline = deadline_of(now, ttl);
  entries_.emplace(nonce, deadline);
  earliest_deadline_ = std::min(earliest_deadline_, deadline);
  return {};
}

std::expected<bool, NonceStoreError> MemoryNonceStore::contains(const Nonce& nonce) const {
  return entries_.contains(nonce);
}

std::expected<void, NonceStoreError> MemoryNonceStore::clear() {
  entries_.clear();
  earliest_deadline_ = kNever;
  return {};
}

std::expected<std::size_t, NonceStoreError> MemoryNonceStore::count() const { return entries_.size(); }

std::expected<std::size_t, NonceStoreError> MemoryNonceStore::cleanup_expired() {
  return remove_expired(unix_seconds(*platform_));
}

std::size_t MemoryNonceStore::remove_expired(std::uint64_t now) {
  if (now <= earliest_deadline_) return 0;
  Deadline earliest_left = kNever;
  std::size_t removed = std::erase_if(entries_, [now, &earliest_left](const auto& item) {
    if (now > item.second) return true;
    earliest_left = std::min(earliest_left, item.second);
    return false;
  });
  earliest_deadline_ = earliest_left;
  return removed;
}

}  // namespace vorl
