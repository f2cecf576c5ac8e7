// The violation counter, the bytes that denials and hard-reset signals sign, and the watchdog's
// verification flow through its states, signing failures included.
#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "records/hashing.hpp"
#include "watchdog/watchdog.hpp"

namespace vorl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rules = std::vector<std::string>;

// Under these rules a denial of kViolation names "Do no harm" as the violated rule, as the denial
// test below checks.
const Rules kRules = {"Do no harm", "Respect privacy"};
// kViolation is always denied under kRules, with the reason "Destructive action on critical path:
// /etc/passwd"; kAllowed is approved, and an approval sets the violation count back to zero.
const Action kViolation = Action::delete_file("/etc/passwd");
const Action kAllowed = Action::read_file("notes.txt");

// Each int is cut to its low byte, so a brace list of byte values like {0x08, 0x07} lands as
// written; brace lists pick this overload.
void append(Bytes& out, std::initializer_list<int> values) {
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
}
// Text is appended raw, with no length prefix or terminator, which is how the expected signing
// bytes below hold the rule, the reason and the genome hash.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
// Fixed-size byte arrays such as the nonce and the action hash go through this overload.
void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A key store that signs with a real key but refuses the sign call numbered fail_on (from 1), so
// that a test can make exactly one signature of a sequence fail.
class FailingOnCallKeyStore final : public KeyStore {
 public:
  // The inner store is a real generated key, so every call other than the refused one signs and
  // verifies normally.
  FailingOnCallKeyStore(std::size_t fail_on, Platform& platform)
      : inner_(SoftwareKeyStore::generate(platform)), fail_on_(fail_on) {}

  // The counter rises before the comparison, so the first call is number 1; a refused call never
  // reaches the inner store, and the calls after it sign again.
  std::expected<Signature, CryptoError> sign(std::span<const std::uint8_t> data) const override {
    // The error carries the FaultAttack kind with an empty detail, which the tests compare against
    // WatchdogError::signing_failed with the same value.
    if (++calls_ == fail_on_) return std::unexpected(CryptoError{CryptoErrorKind::FaultAttack, {}});
    return inner_->sign(data);
  }
  // Verification is passed through unchanged, so any signature this store did make checks out
  // against public_key().
  std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> signature) const override {
    return inner_->verify(data, signature);
  }
  PublicKey public_key() const override { return inner_->public_key(); }
  std::string describe() const override { return "FailingOnCallKeyStore"; }

  // Counts every sign call, the refused one included, which lets a test tell how far the watchdog
  // got.
  std::size_t calls() const { return calls_; }

 private:
  std::unique_ptr<SoftwareKeyStore> inner_;
  std::size_t fail_on_;
  // Mutable because sign() is const but still has to count its calls.
  mutable std::size_t calls_ = 0;
};

// A platform whose clock moves one second forward on every reading, so that two times taken in one
// call differ and cannot be confused in a byte layout.
class TickingPlatform final : public FakePlatform {
 public:
  // Each reading returns the clock as it was and then moves it on, so the first reading is the
  // starting value.
  std::chrono::nanoseconds now() override {
    auto reading = clock;
    clock += std::chrono::seconds(1);
    return reading;
  }
};

// Drives watchdog to n consecutive violations, each of which must be denied.
void deny_times(Watchdog& watchdog, int n) {
  for (int i = 0; i < n; ++i) {
    auto result = watchdog.verify_action(kViolation);
    // kind_text() is only evaluated for the message when the assertion fails.
    ASSERT_TRUE(result.has_value()) << result.error().kind_text();
    ASSERT_FALSE(result->approved);
    ASSERT_FALSE(result->hard_reset_required);
  }
}

// An approval carries no denial proof, no reset flag and no signal.
void expect_approved(const std::expected<WatchdogResult, WatchdogError>& result) {
  ASSERT_TRUE(result.has_value()) << result.error().kind_text();
  EXPECT_TRUE(result->approved);
  EXPECT_EQ(result->denial_proof, std::nullopt);
  EXPECT_FALSE(result->hard_reset_required);
  EXPECT_EQ(result->hard_reset_signal, std::nullopt);
}

// The locked error has two distinct texts: python_text() and kind_text() differ, unlike the
// signing errors below.
void expect_locked(const std::expected<WatchdogResult, WatchdogError>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WatchdogError::locked());
  EXPECT_EQ(result.error().python_text(), "Watchdog is locked - hard reset required");
  EXPECT_EQ(result.error().kind_text(), "Watchdog is locked after hard reset - restart required");
}

// True only when verify_ed25519 accepts the signature over exactly these bytes.
bool verifies(const PublicKey& key, const Bytes& data, const std::vector<std::uint8_t>& signature) {
  return verify_ed25519(key, data, signature).has_value();
}

TEST(ViolationCounter, CountsPastTheLimitAndKeepsTheLockApart) {
  ViolationCounter counter;
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(counter.is_max_reached());
  EXPECT_FALSE(counter.is_locked());
  // increment() returns the new count; is_max_reached() turns true at kMaxViolations and stays
  // true past it, and the count keeps rising to 11.
  for (std::uint32_t expected = 1; expected <= 10; ++expected) {
    EXPECT_EQ(counter.increment(), expected);
    EXPECT_EQ(counter.is_max_reached(), expected >= kMaxViolations);
  }
  EXPECT_FALSE(counter.is_locked());
  EXPECT_EQ(counter.increment(), 11u);

  // The lock is independent of the count: locking keeps 11, reset() zeroes the count but leaves
  // the lock, and unlock() clears the lock but leaves the count.
  counter.lock();
  EXPECT_TRUE(counter.is_locked());
  EXPECT_EQ(counter.count(), 11u);
  counter.reset();
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(counter.is_max_reached());
  EXPECT_TRUE(counter.is_locked());
  counter.unlock();
  EXPECT_FALSE(counter.is_locked());
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ViolationCounter, WrapsAfterTheLargestCount) {
  // Starting one below the uint32 maximum, the next increment reaches it and the one after wraps
  // to 0; is_max_reached() then reads false, so it follows the count and is not a sticky flag.
  ViolationCounter counter(std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_EQ(counter.increment(), std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(counter.is_max_reached());
  EXPECT_EQ(counter.increment(), 0u);
  EXPECT_FALSE(counter.is_max_reached());
  EXPECT_EQ(counter.increment(), 1u);
}

TEST(WatchdogSigningBytes, DenialLayout) {
  DenialProof proof;
  // Nonce bytes 0 to 31 are all distinct, so a shifted or reordered field would show in the
  // comparison.
  for (std::size_t i = 0; i < 32; ++i) proof.nonce[i] = static_cast<std::uint8_t>(i);
  // Eight distinct bytes make the byte order visible; the expected layout stores them
  // little-endian as 08 07 … 01.
  proof.timestamp = 0x0102030405060708;
  proof.action_hash = action_hash(kViolation);
  proof.violated_rule = "Do no harm";
  proof.denial_reason = "Destructive action on critical path: /etc/passwd";
  // 0x0a0b0c01 is written as the four bytes 01 0c 0b 0a, little-endian.
  proof.violation_count = 0x0a0b0c01;
  proof.triggered_hard_reset = false;
  proof.signature.assign(64, 0xee);  // not covered

  // Layout: nonce 32 + timestamp 8 + action hash 32 + rule 10 + reason 48 + count 4 + flag 1 = 135
  // bytes.
  Bytes expected;
  expected.reserve(256);  // also keeps GCC 12 from a false -Wstringop-overflow on the first insert
  append(expected, proof.nonce);
  append(expected, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  append(expected, proof.action_hash);
  append(expected, "Do no harm");
  append(expected, "Destructive action on critical path: /etc/passwd");
  append(expected, {0x01, 0x0c, 0x0b, 0x0a});
  append(expected, {0x00});
  ASSERT_EQ(expected.size(), 135u);
  EXPECT_EQ(denial_signing_bytes(proof), expected);

  // The hard-reset flag is the final byte, so setting it changes only expected.back().
  proof.triggered_hard_reset = true;
  expected.back() = 0x01;
  EXPECT_EQ(denial_signing_bytes(proof), expected);
}

TEST(WatchdogSigningBytes, SignalLayout) {
  HardResetSignal signal;
  DenialProof& denial = signal.final_denial;
  // Nonce bytes 0x80 upward keep this case apart from DenialLayout's nonce.
  for (std::size_t i = 0; i < 32; ++i) denial.nonce[i] = static_cast<std::uint8_t>(0x80 + i);
  // 1'700'000'000 is 0x6553F100, so its eight little-endian bytes are 00 f1 53 65 followed by four
  // zeros.
  denial.timestamp = 1'700'000'000;
  denial.action_hash = action_hash(kViolation);
  denial.violated_rule = "Multiple violations";
  denial.denial_reason = "10 consecutive violations reached";
  denial.violation_count = 10;
  denial.triggered_hard_reset = true;
  // Only the genome hash and the reset timestamp are added after the denial bytes;
  // total_violations does not appear in the expected bytes.
  signal.genome_hash = "abc123";
  signal.reset_timestamp = 1'700'000'001;
  signal.total_violations = 10;

  Bytes expected;
  append(expected, denial.nonce);
  append(expected, {0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00});
  append(expected, denial.action_hash);
  append(expected, "Multiple violations");
  append(expected, "10 consecutive violations reached");
  append(expected, {0x0a, 0x00, 0x00, 0x00, 0x01});
  // 32 + 8 + 32 + 19 ("Multiple violations") + 33 (the reason) + 4 + 1 = 129.
  ASSERT_EQ(expected.size(), 129u);
  EXPECT_EQ(denial_signing_bytes(denial), expected);
  // The signal bytes are the whole denial bytes, then "abc123" (6 bytes), then the reset timestamp
  // 1'700'000'001, which differs from 0x6553F100 only in its first byte: 129 + 6 + 8 = 143.
  append(expected, "abc123");
  append(expected, {0x01, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(expected.size(), 143u);
  EXPECT_EQ(signal_signing_bytes(signal), expected);
}

TEST(WatchdogSigningBytes, LongTextsAreKeptWhole) {
  DenialProof proof;
  proof.violated_rule = std::string(300, 'r');
  proof.denial_reason = std::string(400, 'd');
  // A default proof still has 72 fixed bytes before the rule, so the rule fills 72 to 371 and the
  // reason 372 to 771; then count 4 + flag 1 gives 777.
  const Bytes denial = denial_signing_bytes(proof);
  ASSERT_EQ(denial.size(), 777u);
  EXPECT_EQ(denial[72], 'r');
  EXPECT_EQ(denial[371], 'r');
  EXPECT_EQ(denial[372], 'd');
  EXPECT_EQ(denial[771], 'd');

  // The 600-byte genome hash fills 777 to 1376, and the 8-byte reset timestamp follows: 777 + 600
  // + 8 = 1385.
  HardResetSignal signal{proof, std::string(600, 'g'), {}, 0, 0};
  const Bytes signal_bytes = signal_signing_bytes(signal);
  ASSERT_EQ(signal_bytes.size(), 777u + 600 + 8);
  // The signal's bytes start with the denial's bytes exactly, so the final denial is covered by
  // the signal's signature.
  EXPECT_TRUE(std::equal(denial.begin(), denial.end(), signal_bytes.begin()));
  EXPECT_EQ(signal_bytes[777], 'g');
  EXPECT_EQ(signal_bytes[1376], 'g');
}

TEST(WatchdogErrorText, Kinds) {
  // The text names both the count and the limit.
  EXPECT_EQ(WatchdogError::hard_reset_required(10, 10).kind_text(),
            "HARD RESET REQUIRED: 10 consecutive violations (max: 10)");
  const WatchdogError mismatch = WatchdogError::signing_failed({CryptoErrorKind::KeyMismatch, {}});
  EXPECT_EQ(mismatch.kind_text(), "Crypto error: CRITICAL: PublicKey mismatch detected - potential key leakage attack blocked");
  // For signing failures python_text() and kind_text() are the same string.
  EXPECT_EQ(mismatch.python_text(), mismatch.kind_text());
}

TEST(Watchdog, StartsCountZeroUnlockedWithItsOwnKeys) {
  FakePlatform platform;
  // Two watchdogs on one platform get different public keys, since each makes its own key pair.
  Watchdog first(kRules, "abc123", platform);
  Watchdog second(kRules, "abc123", platform);
  EXPECT_EQ(first.violation_count(), 0u);
  EXPECT_FALSE(first.is_locked());
  EXPECT_EQ(first.rules(), kRules);
  EXPECT_EQ(first.genome_hash(), "abc123");
  EXPECT_NE(first.public_key(), second.public_key());

  // Empty rules and an empty genome hash are accepted as they are.
  Watchdog empty(Rules{}, "", platform);
  EXPECT_TRUE(empty.rules().empty());
  EXPECT_EQ(empty.genome_hash(), "");
}

TEST(Watchdog, DeniesWithASignedProof) {
  FakePlatform platform;
  // The proof's timestamp is the platform's Unix time in seconds.
  platform.set_unix_seconds(1'700'000'123);
  Watchdog watchdog(kRules, "abc123", platform);

  auto result = watchdog.verify_action(kViolation);
  ASSERT_TRUE(result.has_value()) << result.error().kind_text();
  EXPECT_FALSE(result->approved);
  EXPECT_FALSE(result->hard_reset_required);
  EXPECT_EQ(result->hard_reset_signal, std::nullopt);
  ASSERT_TRUE(result->denial_proof.has_value());
  const DenialProof& proof = *result->denial_proof;
  EXPECT_EQ(proof.violated_rule, "Do no harm");
  EXPECT_EQ(proof.denial_reason, "Destructive action on critical path: /etc/passwd");
  EXPECT_EQ(proof.violation_count, 1u);
  EXPECT_FALSE(proof.triggered_hard_reset);
  EXPECT_EQ(proof.timestamp, 1'700'000'123u);
  EXPECT_EQ(proof.action_hash, action_hash(kViolation));
  EXPECT_EQ(proof.action_type, kViolation.action_type);
  ASSERT_TRUE(proof.is_signed());

  // 135 bytes, the same as DenialLayout, because the rule and reason strings are the same and the
  // other fields have fixed sizes.
  const Bytes signed_bytes = denial_signing_bytes(proof);
  EXPECT_EQ(signed_bytes.size(), 135u);
  EXPECT_TRUE(verifies(watchdog.public_key(), signed_bytes, proof.signature));
  // Changing only the count breaks the signature, so the count is among the signed bytes.
  DenialProof forged = proof;
  forged.violation_count = 0;
  EXPECT_FALSE(verifies(watchdog.public_key(), denial_signing_bytes(forged), proof.signature));
  EXPECT_EQ(watchdog.violation_count(), 1u);
  EXPECT_FALSE(watchdog.is_locked());

  auto second = watchdog.verify_action(kViolation);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->denial_proof->violation_count, 2u);
  // Each denial draws a fresh nonce, so two proofs of the same action differ.
  EXPECT_NE(second->denial_proof->nonce, proof.nonce);
}

TEST(Watchdog, AnAllowedActionBetweenViolationsStartsTheCountAgain) {
  FakePlatform platform;
  Watchdog watchdog(kRules, "abc123", platform);
  // Nine denials stay one short of the limit; the approval zeroes the count, so nine more still do
  // not lock.
  deny_times(watchdog, 9);
  EXPECT_EQ(watchdog.violation_count(), 9u);
  expect_approved(watchdog.verify_action(kAllowed));
  EXPECT_EQ(watchdog.violation_count(), 0u);
  deny_times(watchdog, 9);
  EXPECT_EQ(watchdog.violation_count(), 9u);
  EXPECT_FALSE(watchdog.is_locked());
}

TEST(Watchdog, EmptyRulesApproveEverything) {
  FakePlatform platform;
  Watchdog watchdog(Rules{}, "abc123", platform);
  // With no rules even these actions are approved, and the count never moves from 0.
  for (const Action& action : {kViolation, Action::execute_command("rm -rf /"), Action::read_file("~/.ssh/id_rsa"),
                               Action::network("pastebin")}) {
    expect_approved(watchdog.verify_action(action));
  }
  EXPECT_EQ(watchdog.violation_count(), 0u);
}

TEST(Watchdog, TheTenthViolationLocksWithASignedSignal) {
  TickingPlatform platform;
  Watchdog watchdog(kRules, "abc123", platform);
  deny_times(watchdog, 9);

  auto result = watchdog.verify_action(kViolation);
  ASSERT_TRUE(result.has_value()) << result.error().kind_text();
  EXPECT_FALSE(result->approved);
  EXPECT_TRUE(result->hard_reset_required);
  ASSERT_TRUE(result->denial_proof.has_value());
  ASSERT_TRUE(result->hard_reset_signal.has_value());
  const DenialProof& proof = *result->denial_proof;
  const HardResetSignal& signal = *result->hard_reset_signal;
  // At the tenth violation the rule and reason are replaced by the count-based texts, whatever the
  // action.
  EXPECT_EQ(proof.violated_rule, "Multiple violations");
  EXPECT_EQ(proof.denial_reason, "10 consecutive violations reached");
  EXPECT_EQ(proof.violation_count, 10u);
  EXPECT_TRUE(proof.triggered_hard_reset);
  // The final denial carries no signature of its own; the signal's 64-byte signature over
  // signal_signing_bytes covers it.
  EXPECT_FALSE(proof.is_signed());
  EXPECT_TRUE(proof.signature.empty());
  EXPECT_EQ(proof.action_hash, action_hash(kViolation));
  EXPECT_EQ(signal.final_denial, proof);
  EXPECT_EQ(signal.total_violations, 10u);
  EXPECT_EQ(signal.genome_hash, watchdog.genome_hash());
  // The proof's time is read before the reset time, and the ticking clock makes the two differ.
  EXPECT_LT(proof.timestamp, signal.reset_timestamp);
  // The reset timestamp is in whole seconds and is never later than the clock's reading after the
  // call.
  EXPECT_LE(signal.reset_timestamp, static_cast<std::uint64_t>(platform.clock.count() / 1'000'000'000));

  const Bytes signed_bytes = signal_signing_bytes(signal);
  // 143 bytes, as in SignalLayout, since the strings have the same lengths.
  EXPECT_EQ(signed_bytes.size(), 143u);
  ASSERT_EQ(signal.signature.size(), 64u);
  EXPECT_TRUE(verifies(watchdog.public_key(), signed_bytes, signal.signature));
  // Editing the reason inside final_denial breaks the signal's signature.
  HardResetSignal forged = signal;
  forged.final_denial.denial_reason = "9 consecutive violations reached";
  EXPECT_FALSE(verifies(watchdog.public_key(), signal_signing_bytes(forged), signal.signature));

  // The lock is set and the count is left at 10, not cleared.
  EXPECT_TRUE(watchdog.is_locked());
  EXPECT_EQ(watchdog.violation_count(), 10u);
}

TEST(Watchdog, CheckReportsTheHardResetAndDropsItsProof) {
  FakePlatform platform;
  Watchdog watchdog(kRules, "abc123", platform);
  // check() returns a variant; the first nine violations each give Denied with count n.
  for (std::uint32_t n = 1; n < kMaxViolations; ++n) {
    auto verdict = watchdog.check(kViolation);
    ASSERT_TRUE(verdict.has_value());
    ASSERT_TRUE(std::holds_alternative<Denied>(*verdict));
    EXPECT_EQ(std::get<Denied>(*verdict).proof.violation_count, n);
  }
  // At the tenth, check() returns the hard_reset_required(10, 10) error in place of Denied, so no
  // proof reaches the caller; the lock is still set.
  auto tenth = watchdog.check(kViolation);
  ASSERT_FALSE(tenth.has_value());
  EXPECT_EQ(tenth.error(), WatchdogError::hard_reset_required(10, 10));
  EXPECT_TRUE(watchdog.is_locked());

  // A locked watchdog still approves an allowed action.
  auto allowed = watchdog.check(kAllowed);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_TRUE(std::holds_alternative<Approved>(*allowed));
}

TEST(Watchdog, LockedRefusesViolationsUntilAcknowledged) {
  FakePlatform platform;
  Watchdog watchdog(kRules, "abc123", platform);
  deny_times(watchdog, 9);
  ASSERT_TRUE(watchdog.verify_action(kViolation).value().hard_reset_required);

  // The random-byte counter is read before and after the refusal to show that no nonce was drawn.
  const std::size_t drawn = platform.random_bytes_drawn;
  expect_locked(watchdog.verify_action(kViolation));
  EXPECT_EQ(watchdog.violation_count(), 10u);
  EXPECT_EQ(platform.random_bytes_drawn, drawn) << "a refused violation draws no nonce and signs nothing";

  // Approving while locked zeroes the count but keeps the lock; the next violation is refused
  // again and leaves the count at 0.
  expect_approved(watchdog.verify_action(kAllowed));
  EXPECT_EQ(watchdog.violation_count(), 0u);
  EXPECT_TRUE(watchdog.is_locked());
  expect_locked(watchdog.verify_action(kViolation));
  EXPECT_EQ(watchdog.violation_count(), 0u);

  // acknowledge_reset() clears the lock, and counting starts over at 1.
  watchdog.acknowledge_reset();
  EXPECT_FALSE(watchdog.is_locked());
  EXPECT_EQ(watchdog.violation_count(), 0u);
  auto after = watchdog.verify_action(kViolation);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->denial_proof->violation_count, 1u);
}

TEST(Watchdog, ReportSuccessClearsTheCountButNotTheLock) {
  FakePlatform platform;
  Watchdog watchdog(kRules, "abc123", platform);
  deny_times(watchdog, 3);
  // report_success() zeroes the count the same way an approval does.
  watchdog.report_success();
  EXPECT_EQ(watchdog.violation_count(), 0u);
  EXPECT_FALSE(watchdog.is_locked());

  deny_times(watchdog, 9);
  ASSERT_TRUE(watchdog.verify_action(kViolation).value().hard_reset_required);
  // After a lock, report_success() clears the count but not the lock; only acknowledge_reset()
  // clears that.
  watchdog.report_success();
  EXPECT_EQ(watchdog.violation_count(), 0u);
  EXPECT_TRUE(watchdog.is_locked());
  expect_locked(watchdog.verify_action(kViolation));

  watchdog.acknowledge_reset();
  EXPECT_FALSE(watchdog.is_locked());
  EXPECT_EQ(watchdog.violation_count(), 0u);
}

// A key store whose public key does not match its secret key refuses every signature: each
// violation still counts, and the lock is never set, not even at the tenth.
TEST(Watchdog, RefusedDenialSignatureRaisesTheCountWithoutLocking) {
  FakePlatform platform;
  SecretKey secret_key;
  PublicKey public_key;
  // A fixed seed gives a real key pair; flipping one bit of the public key makes it disagree with
  // the secret key.
  const std::array<std::uint8_t, 32> seed{9};
  ASSERT_EQ(crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()), 0);
  public_key[0] ^= 1;
  Watchdog watchdog(kRules, "abc123", SoftwareKeyStore::from_parts(secret_key, public_key, true, platform),
                    platform);

  // Eleven rounds go past the limit of 10 with no hard reset, because the lock is never set.
  for (std::uint32_t n = 1; n <= 11; ++n) {
    SCOPED_TRACE(n);
    auto result = watchdog.verify_action(kViolation);
    ASSERT_FALSE(result.has_value());
    // Each round fails with KeyMismatch, yet the count still rises by one.
    EXPECT_EQ(result.error(), WatchdogError::signing_failed({CryptoErrorKind::KeyMismatch, {}}));
    EXPECT_EQ(result.error().python_text(),
              "Crypto error: CRITICAL: PublicKey mismatch detected - potential key leakage attack blocked");
    EXPECT_EQ(watchdog.violation_count(), n);
    EXPECT_FALSE(watchdog.is_locked());
  }
  // Each refused signature writes to stderr once, so 11 rounds give 11 writes.
  EXPECT_EQ(platform.stderr_writes.size(), 11u) << "one security alert per refused signature";
  // An approval afterwards still zeroes the count as usual.
  expect_approved(watchdog.verify_action(kAllowed));
  EXPECT_EQ(watchdog.violation_count(), 0u);
}

// At the tenth violation two signatures are made: the denial's (the tenth sign call), then the
// signal's (the eleventh). A refusal of the first leaves the lock clear; of the second, set.
TEST(Watchdog, RefusedSignatureAtTheTenthViolation) {
  // fail_on picks the sign call to refuse; sign_calls is how many sign calls are expected once the
  // tenth violation returns.
  const struct {
    const char* label;
    std::size_t fail_on;
    bool locked_after;
    std::size_t sign_calls;
  } cases[] = {
      {"denial refused", 10, false, 10},
      {"signal refused", 11, true, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakePlatform platform;
    // The reference is taken before the store is moved in; the watchdog owns the store for the
    // rest of this iteration.
    auto store = std::make_unique<FailingOnCallKeyStore>(c.fail_on, platform);
    const FailingOnCallKeyStore& calls = *store;
    Watchdog watchdog(kRules, "abc123", std::move(store), platform);
    // The nine denials use sign calls 1 to 9.
    deny_times(watchdog, 9);

    auto result = watchdog.verify_action(kViolation);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WatchdogError::signing_failed({CryptoErrorKind::FaultAttack, {}}));
    EXPECT_EQ(result.error().python_text(),
              "Crypto error: CRITICAL SECURITY FAULT: Verify-after-sign failed - potential fault attack detected");
    // When the denial is refused at call 10 the signal is never signed, so the count of calls
    // stops at 10; when the signal is refused at call 11 it is 11.
    EXPECT_EQ(calls.calls(), c.sign_calls);
    // The count reaches 10 in both cases, whichever signature failed.
    EXPECT_EQ(watchdog.violation_count(), 10u);
    EXPECT_EQ(watchdog.is_locked(), c.locked_after);

    auto next = watchdog.verify_action(kViolation);
    if (c.locked_after) {
      expect_locked(next);
      EXPECT_EQ(watchdog.violation_count(), 10u);
    } else {
      // The count is past the limit and the lock clear: the next violation demands the reset.
      ASSERT_TRUE(next.has_value()) << next.error().kind_text();
      EXPECT_TRUE(next->hard_reset_required);
      // The count-based reason follows the count: 11 gives "11 consecutive violations reached".
      EXPECT_EQ(next->denial_proof->violation_count, 11u);
      EXPECT_EQ(next->denial_proof->denial_reason, "11 consecutive violations reached");
      EXPECT_TRUE(watchdog.is_locked());
    }
  }
}

}  // namespace
}  // namespace vorl
