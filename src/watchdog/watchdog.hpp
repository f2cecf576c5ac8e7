// The watchdog: enforces a rule list on a stream of actions. An allowed action clears the count of
// consecutive violations; a violation raises it and yields a denial proof signed by the watchdog's
// own key store; the tenth consecutive violation locks the watchdog and yields a signed hard-reset
// signal. A locked watchdog refuses every further violation until the reset is acknowledged.
//
// The watchdog has no mutex. Its only changing state is the violation counter, two atomic cells, so
// every operation is const and may run through a shared reference; the Python layer serialises calls
// under the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "signing/keystore.hpp"
#include "records/platform.hpp"
#include "records/proof.hpp"

namespace vorl {

// kMaxViolations is the number of consecutive violations that demands a hard reset.
inline constexpr std::uint32_t kMaxViolations = 10;

// ViolationCounter is a count of consecutive violations and a hard-reset lock: two independent atomic
// cells stored inline, no allocation. Every operation is one sequentially consistent atomic step, so
// callers on several threads may share one counter without a lock; no step changes both cells.
class ViolationCounter {
 public:
  ViolationCounter() = default;

  // ViolationCounter starting at count, unlocked. It lets tests reach the wrap at 2^32 without
  // counting all the way there.
  explicit ViolationCounter(std::uint32_t count) : count_(count) {}

  ViolationCounter(const ViolationCounter&) = delete;
  ViolationCounter& operator=(const ViolationCounter&) = delete;

  // count is the current count.
  std::uint32_t count() const { return count_.load(); }

  // increment adds one to the count, wrapping to 0 after 2^32 - 1, and returns the new count.
  std::uint32_t increment() { return count_.fetch_add(1) + 1; }

  // reset stores 0 into the count; the lock is not touched.
  void reset() { count_.exchange(0); }

  // lock and unlock set and clear the lock; the count is not touched.
  void lock() { locked_.exchange(1); }
  void unlock() { locked_.exchange(0); }

  // is_locked reports whether the lock is set.
  bool is_locked() const { return locked_.load() == 1; }

  // is_max_reached reports whether the count has reached kMaxViolations.
  bool is_max_reached() const { return count() >= kMaxViolations; }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> locked_{0};
};

// DenialProof is the evidence that one action was denied: which rule it broke and why, the action's
// hash, a fresh nonce and the time, signed by the watchdog. The action's kind travels with the proof
// but is not signed.
struct DenialProof {
  std::string violated_rule;
  std::string denial_reason;
  std::vector<std::uint8_t> signature;  // empty until signed, then 64 bytes
  ActionType action_type;
  Nonce nonce{};
  std::uint64_t timestamp = 0;
  Hash action_hash{};
  std::uint32_t violation_count = 0;
  bool triggered_hard_reset = false;

  // is_signed reports whether the proof carries a 64-byte signature.
  bool is_signed() const { return signature.size() == 64; }

  bool operator==(const DenialProof&) const = default;
};

// HardResetSignal tells the agent's runtime to clear its context and restart. Its signature covers
// the final denial's content, the capsule hash and the time of the signal.
struct HardResetSignal {
  DenialProof final_denial;
  std::string genome_hash;
  std::vector<std::uint8_t> signature;  // 64 bytes once signed
  std::uint64_t reset_timestamp = 0;
  std::uint32_t total_violations = 0;

  bool operator==(const HardResetSignal&) const = default;
};

// denial_signing_bytes is what a denial proof's signature covers: nonce (32) || timestamp (u64 LE) ||
// action hash (32) || rule bytes || reason bytes || count (u32 LE) || hard-reset flag (1 byte), with
// no length prefixes: 77 + rule + reason bytes.
std::vector<std::uint8_t> denial_signing_bytes(const DenialProof& proof);

// signal_signing_bytes is what a hard-reset signal's signature covers: the denial signing bytes of
// its final denial || daveda hash bytes || reset timestamp (u64 LE).
std::vector<std::uint8_t> signal_signing_bytes(const HardResetSignal& signal);

// WatchdogError is why a verification ended without a verdict.
struct WatchdogError {
  enum class Kind { Locked, HardResetRequired, SigningFailed };

  Kind kind;
  std::uint32_t count = 0;            // HardResetRequired: the count that reached the limit
  std::uint32_t limit = 0;            // HardResetRequired: the limit
  std::optional<CryptoError> crypto;  // SigningFailed: the key store's refusal

  // locked, hard_reset_required and signing_failed build the error of each kind.
  static WatchdogError locked() { return {Kind::Locked, 0, 0, std::nullopt}; }
  static WatchdogError hard_reset_required(std::uint32_t count, std::uint32_t limit) {
    return {Kind::HardResetRequired, count, limit, std::nullopt};
  }
  static WatchdogError signing_failed(CryptoError error) { return {Kind::SigningFailed, 0, 0, std::move(error)}; }

  // kind_text is "Watchdog is locked after hard reset - restart required", "HARD RESET REQUIRED: {count}
  // consecutive violations (max: {limit})", or "Crypto error: " followed by the crypto error's kind
  // text.
  std::string kind_text() const;

  // python_text is the WatchdogError message when verify_action fails: "Watchdog is locked - hard
  // reset required" for Locked, kind_text for the others.
  std::string python_text() const;

  bool operator==(const WatchdogError&) const = default;
};

// Approved and Denied are the verdicts of the core check; Denied carries the signed proof.
struct Approved {
  bool operator==(const Approved&) const = default;
};
struct Denied {
  DenialProof proof;
  bool operator==(const Denied&) const = default;
};
using Verdict = std::variant<Approved, Denied>;

// WatchdogResult is the answer to one verification, in one of three shapes built by its factories:
// approved; denied with a signed proof; or hard reset with an unsigned "Multiple violations" proof and
// a signed signal whose final denial equals that proof.
struct WatchdogResult {
  bool approved = false;
  std::optional<DenialProof> denial_proof;
  bool hard_reset_required = false;
  std::optional<HardResetSignal> hard_reset_signal;

  // approve, deny and hard_reset build the three shapes.
  static WatchdogResult approve() { return {true, std::nullopt, false, std::nullopt}; }
  static WatchdogResult deny(DenialProof proof) { return {false, std::move(proof), false, std::nullopt}; }
  static WatchdogResult hard_reset(DenialProof proof, HardResetSignal signal) {
    return {false, std::move(proof), true, std::move(signal)};
  }
};

// Watchdog judges actions against its rules, counts consecutive violations and signs its denials and
// hard-reset signals with its own key store. Its rules, capsule hash and keys never change. It can be
// neither copied nor moved (its counter is atomic): construct it where it will live.
class Watchdog {
 public:
  // Watchdog keeps rules and genome_hash verbatim and creates its own key store with a fresh key
  // pair. The platform supplies key seeds, nonces, signing noise and times for as long as the
  // watchdog lives.
  Watchdog(std::vector<std::string> rules, std::string genome_hash, Platform& platform = system_platform());

  // Watchdog with a given key store: one the user keeps (a token key, a store shared with other
  // signers), or in tests one whose signing fails. key_store must not be null.
  Watchdog(std::vector<std::string> rules, std::string genome_hash, std::shared_ptr<KeyStore> key_store,
           Platform& platform);

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // check judges one action. An allowed action stores 0 into the count (a locked watchdog stays
  // locked) and is Approved. A violation while locked is Locked, with nothing changed. Otherwise the
  // count is incremented to n and a denial proof for n is built and signed: a refused signature is
  // SigningFailed, leaving the count at n and the lock clear; below the limit the verdict is Denied;
  // at the limit the lock is set and the result is HardResetRequired, the signed proof discarded.
  [[nodiscard]] std::expected<Verdict, WatchdogError> check(const Action& action);

  // verify_action runs check and turns its outcome into a result. HardResetRequired becomes the
  // hard-reset shape: an unsigned proof with rule "Multiple violations" and reason "{n} consecutive
  // violations reached", and a signal around a copy of it, signed. The errors are Locked and
  // SigningFailed (of the denial or of the signal; the latter leaves the lock set), shown to callers
  // through WatchdogError::python_text.
  [[nodiscard]] std::expected<WatchdogResult, WatchdogError> verify_action(const Action& action);

  // report_success stores 0 into the count; the lock is not touched.
  void report_success() { counter_.reset(); }

  // acknowledge_reset clears the lock and then the count.
  void acknowledge_reset();

  // violation_count is the current count of consecutive violations.
  std::uint32_t violation_count() const { return counter_.count(); }

  // is_locked reports whether a hard reset is pending.
  bool is_locked() const { return counter_.is_locked(); }

  // rules are the rules as given at construction, in order.
  const std::vector<std::string>& rules() const { return rules_; }

  // genome_hash is the genome hash text as given at construction.
  const std::string& genome_hash() const { return genome_hash_; }

  // public_key is the key that every denial proof and hard-reset signal verifies under.
  PublicKey public_key() const { return key_store_->public_key(); }

 private:
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> sign(
      std::span<const std::uint8_t> data) const;

  std::vector<std::string> rules_;
  std::string genome_hash_;
  std::shared_ptr<KeyStore> key_store_;
  ViolationCounter counter_;
  Platform& platform_;
};

}  // namespace vorl
