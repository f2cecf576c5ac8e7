/*
 * Turns rule-matcher findings into signed evidence and drives the violation counter. check asks
 * find_violation for the first broken rule, clears the count when there is none, and otherwise
 * increments the count, builds a proof with create_denial_proof, signs its denial_signing_bytes
 * through the key store, and locks the counter at kMaxViolations. verify_action wraps check; on
 * HardResetRequired it builds a second, unsigned proof under kHardResetRule and a HardResetSignal
 * whose signing bytes start with that proof's denial bytes. The violation counter carries state
 * from one call to the next, and acknowledge_reset clears it.
 */
#include "watchdog/watchdog.hpp"

#include <algorithm>

#include "records/fault.hpp"
#include "records/hashing.hpp"
#include "watchdog/rule_matcher.hpp"

namespace vorl {
namespace {

// Room reserved for the signing bytes; they grow past it only for long rules, reasons or hashes.
constexpr std::size_t kDenialBytesReserve = 256;
// The signal reserve is larger because the signal also carries the genome hash and a reset
// timestamp.
constexpr std::size_t kSignalBytesReserve = 512;

// The fixed fields are a 32-byte nonce, an 8-byte timestamp, a 32-byte action hash, a 4-byte count
// and a 1-byte flag, 77 bytes in all; the rule and reason add their own lengths.
constexpr std::size_t kDenialFixedBytes = 32 + 8 + 32 + 4 + 1;
// The signal adds only its 8-byte reset timestamp here; the genome hash length is added where the
// reserve is computed.
constexpr std::size_t kSignalFixedBytes = kDenialFixedBytes + 8;

// This rule text names the final denial of a hard reset and need not be one of the watchdog's
// rules.
constexpr std::string_view kHardResetRule = "Multiple violations";

// Writes the low width bytes of value, least significant first: value 0x0102 with width 4 gives 02
// 01 00 00.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The order and widths written here are exactly what a denial signature covers, and
// signal_signing_bytes reuses them as its prefix.
void append_denial_signing_bytes(std::vector<std::uint8_t>& out, const DenialProof& proof) {
  append(out, proof.nonce);
  append_le(out, proof.timestamp, 8);
  append(out, proof.action_hash);
  append(out, as_bytes(proof.violated_rule));
  append(out, as_bytes(proof.denial_reason));
  append_le(out, proof.violation_count, 4);
  out.push_back(proof.triggered_hard_reset ? 1 : 0);
}

// create_denial_proof draws a fresh nonce and reads the clock; the proof is unsigned.
DenialProof create_denial_proof(const Action& action, std::string rule, std::string reason, std::uint32_t count,
                                Platform& platform) {
  DenialProof proof;
  proof.violated_rule = std::move(rule);
  proof.denial_reason = std::move(reason);
  proof.action_type = action.action_type;
  // The nonce comes from the platform's random source, so two proofs of the same action at the
  // same second still differ.
  platform.random_bytes(proof.nonce);
  proof.timestamp = unix_seconds(platform);
  proof.action_hash = action_hash(action);
  proof.violation_count = count;
  // Only the proof whose count reaches the limit is flagged: count 10 gives true, count 9 gives
  // false.
  proof.triggered_hard_reset = count >= kMaxViolations;
  return proof;
}

}  // namespace

std::vector<std::uint8_t> denial_signing_bytes(const DenialProof& proof) {
  std::vector<std::uint8_t> out;
  // The exact size is reserved once it exceeds 256: a 200-byte rule and a 100-byte reason need 77
  // + 300 = 377.
  out.reserve(std::max(kDenialBytesReserve,
                       kDenialFixedBytes + proof.violated_rule.size() + proof.denial_reason.size()));
  append_denial_signing_bytes(out, proof);
  return out;
}

std::vector<std::uint8_t> signal_signing_bytes(const HardResetSignal& signal) {
  const DenialProof& denial = signal.final_denial;
  std::vector<std::uint8_t> out;
  out.reserve(std::max(kSignalBytesReserve, kSignalFixedBytes + denial.violated_rule.size() +
                                                denial.denial_reason.size() + signal.genome_hash.size()));
  append_denial_signing_bytes(out, denial);
  append(out, as_bytes(signal.genome_hash));
  append_le(out, signal.reset_timestamp, 8);
  return out;
}

std::string WatchdogError::kind_text() const {
  switch (kind) {
    case Kind::Locked: return "Watchdog is locked after hard reset - restart required";
    case Kind::HardResetRequired:
      return "HARD RESET REQUIRED: " + std::to_string(count) + " consecutive violations (max: " +
             std::to_string(limit) + ")";
    // crypto is set only by signing_failed, so value() has a value for this kind.
    case Kind::SigningFailed: return "Crypto error: " + crypto.value().kind_text();
  }
  // Reached only if kind holds a value outside the three enumerators.
  throw InternalFault("unknown watchdog error kind");
}

std::string WatchdogError::python_text() const {
  if (kind == Kind::Locked) return "Watchdog is locked - hard reset required";
  return kind_text();
}

Watchdog::Watchdog(std::vector<std::string> rules, std::string genome_hash, Platform& platform)
    : Watchdog(std::move(rules), std::move(genome_hash), SoftwareKeyStore::generate(platform), platform) {}

Watchdog::Watchdog(std::vector<std::string> rules, std::string genome_hash, std::shared_ptr<KeyStore> key_store,
                   Platform& platform)
    : rules_(std::move(rules)),
      genome_hash_(std::move(genome_hash)),
      key_store_(std::move(key_store)),
      platform_(platform) {
  // Every signing call and public_key dereference key_store_ with no further check, so a null
  // store is refused here.
  if (!key_store_) throw InternalFault("a watchdog needs a key store");
}

std::expected<std::vector<std::uint8_t>, CryptoError> Watchdog::sign(std::span<const std::uint8_t> data) const {
  auto signature = key_store_->sign(data);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return std::vector<std::uint8_t>(signature->begin(), signature->end());
}

std::expected<Verdict, WatchdogError> Watchdog::check(const Action& action) {
  std::optional<Violation> violation = find_violation(rules_, action);
  if (!violation) {
    counter_.reset();
    return Approved{};
  }
  // The lock is tested only after a violation is found, so a locked watchdog still approves
  // allowed actions, and a violation while locked does not raise the count.
  if (counter_.is_locked()) return std::unexpected(WatchdogError::locked());

  // The count is incremented before the proof is built so the proof records its own position: the
  // first violation after an approval carries 1.
  const std::uint32_t count = counter_.increment();
  DenialProof proof =
      create_denial_proof(action, std::move(violation->rule), std::move(violation->reason), count, platform_);
  auto signature = sign(denial_signing_bytes(proof));
  if (!signature) return std::unexpected(WatchdogError::signing_failed(std::move(signature.error())));
  proof.signature = std::move(*signature);

  // With a limit of 10, counts 1 to 9 return Denied, and count 10 falls through to set the lock.
  if (count < kMaxViolations) return Denied{std::move(proof)};
  counter_.lock();
  return std::unexpected(WatchdogError::hard_reset_required(count, kMaxViolations));
}

std::expected<WatchdogResult, WatchdogError> Watchdog::verify_action(const Action& action) {
  auto verdict = check(action);
  if (verdict) {
    // A Denied verdict moves its proof into the result; Approved carries nothing.
    if (auto* denied = std::get_if<Denied>(&*verdict)) return WatchdogResult::deny(std::move(denied->proof));
    return WatchdogResult::approve();
  }
  // Locked and SigningFailed pass through unchanged; only HardResetRequired is turned into a
  // result.
  if (verdict.error().kind != WatchdogError::Kind::HardResetRequired) return std::unexpected(std::move(verdict.error()));

  const std::uint32_t count = verdict.error().count;
  // This is a new proof with its own nonce and clock reading, not the one check signed and
  // dropped.
  DenialProof final_denial = create_denial_proof(action, std::string(kHardResetRule),
                                                 std::to_string(count) + " consecutive violations reached", count,
                                                 platform_);
  HardResetSignal signal;
  // The proof is copied because final_denial is moved into the result below, and the result's
  // proof must equal the signal's.
  signal.final_denial = final_denial;
  signal.genome_hash = genome_hash_;
  signal.total_violations = count;
  // The clock is read again, so the reset timestamp can differ from the proof's timestamp if a
  // second passes between the two reads.
  signal.reset_timestamp = unix_seconds(platform_);
  auto signature = sign(signal_signing_bytes(signal));
  if (!signature) return std::unexpected(WatchdogError::signing_failed(std::move(signature.error())));
  signal.signature = std::move(*signature);
  return WatchdogResult::hard_reset(std::move(final_denial), std::move(signal));
}

void Watchdog::acknowledge_reset() {
  // Two separate atomic steps, lock first: an observer between them sees the watchdog unlocked with
  // its old count, never locked with a cleared count.
  counter_.unlock();
  counter_.reset();
}

}  // namespace vorl
