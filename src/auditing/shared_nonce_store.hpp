// SharedNonceStore<S>: one nonce store used by several owners at once, such as auditors audited from
// different threads and the Python object that made the store. Each auditor locks only itself, so
// the store serialises its own operations: every call holds one mutex for its whole length, and two
// check-and-inserts of one nonce can never both succeed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "records/locked.hpp"
#include "auditing/nonce_store.hpp"

namespace vorl {

template <class S>
class SharedNonceStore final : public NonceStore {
 public:
  // SharedNonceStore builds the S it guards from args.
  template <class... Args>
  explicit SharedNonceStore(Args&&... args) : store_(std::forward<Args>(args)...) {}

  [[nodiscard]] std::expected<void, NonceStoreError> check_and_insert(const Nonce& nonce,
                                                                      std::uint64_t ttl) override {
    return store_.with([&](S& store) { return store.check_and_insert(nonce, ttl); });
  }
  [[nodiscard]] std::expected<bool, NonceStoreError> contains(const Nonce& nonce) const override {
    return store_.with([&](S& store) { return store.contains(nonce); });
  }
  [[nodiscard]] std::expected<void, NonceStoreError> clear() override {
    return store_.with([](S& store) { return store.clear(); });
  }
  [[nodiscard]] std::expected<std::size_t, NonceStoreError> count() const override {
    return store_.with([](S& store) { return store.count(); });
  }
  [[nodiscard]] std::expected<std::size_t, NonceStoreError> cleanup_expired() override {
    return store_.with([](S& store) { return store.cleanup_expired(); });
  }
  std::string_view backend_name() const override { return S::kBackendName; }

 private:
  // Queries change the guarded store too (a server store reconnects), and they take the same lock.
  mutable Locked<S> store_;
};

}  // namespace vorl
