/*
 * Exercises BatchAuditor, which gathers recorded decisions into a pending batch and commits them
 * as a signed batch. A commit happens when a size or time limit is reached, or on flush, and signs
 * with Ed25519 the Merkle root over the decision hashes. A FakePlatform supplies a settable clock,
 * so tests step time to drive time limits and batch timestamps. FlakyKeyStore injects signing
 * failures to show that a failed commit keeps the batch pending and refuses new records until a
 * retry commits it. Helpers check every root against a MerkleTree built separately from the same
 * decisions.
 */
#include "batch/batch_auditor.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

// Fixed start time in Unix seconds. Batch ids and start and end times below are checked as offsets
// from it; for example, two one-second advances give an end_time of kNow + 2.
constexpr std::uint64_t kNow = 1'700'000'000;

// Wraps a real key store and refuses the next `failures` signatures with a verify-after-sign fault.
class FlakyKeyStore final : public KeyStore {
 public:
  // Takes ownership of the wrapped store; failures counts down by one for each refused sign call.
  FlakyKeyStore(std::unique_ptr<KeyStore> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}

  // While failures_ is positive, each call uses up one failure and returns a FaultAttack error
  // without reaching the inner store. After that, signing passes straight through. With failures =
  // 2, the first two commit attempts fail and the third signs.
  std::expected<Signature, CryptoError> sign(std::span<const std::uint8_t> data) const override {
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(CryptoError{CryptoErrorKind::FaultAttack, {}});
    }
    return inner_->sign(data);
  }
  // Verification is never made to fail, so a batch signed once the failures run out verifies under
  // the inner key.
  std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                          std::span<const std::uint8_t> signature) const override {
    return inner_->verify(data, signature);
  }
  PublicKey public_key() const override { return inner_->public_key(); }
  std::string describe() const override { return "FlakyKeyStore"; }

 private:
  std::unique_ptr<KeyStore> inner_;
  // Mutable because sign is const in the KeyStore interface, yet it must count down.
  mutable int failures_;
};

class BatchAuditorTest : public ::testing::Test {
 protected:
  // Every test starts its fake clock at kNow, so batch ids and times are predictable.
  BatchAuditorTest() { platform.set_unix_seconds(kNow); }

  // Builds an Approve decision whose id and action text come from n; for example, n = 4 gives id
  // "d4" and action "action 4".
  AuditDecision decision(int n) {
    return AuditDecision("d" + std::to_string(n), DecisionType::Approve, "action " + std::to_string(n), platform);
  }

  // Decisions 0 to count-1 in order, which is the leaf order root_of assumes.
  std::vector<AuditDecision> decisions(int count) {
    std::vector<AuditDecision> out;
    for (int i = 0; i < count; ++i) out.push_back(decision(i));
    return out;
  }

  // record_expecting_none records d and expects no batch to be committed.
  static void record_expecting_none(BatchAuditor& auditor, const AuditDecision& d) {
    auto result = auditor.record(d);
    // The outer expected carries a record error, and the inner optional carries a committed batch
    // if there is one. The assert stops the helper only on an error; a commit is reported as a
    // non-fatal failure.
    ASSERT_TRUE(result) << result.error().python_text();
    EXPECT_FALSE(result->has_value()) << "unexpected commit at " << d.id;
  }

  // record_expecting_batch records d and returns the batch it must commit.
  static SignedBatch record_expecting_batch(BatchAuditor& auditor, const AuditDecision& d) {
    auto result = auditor.record(d);
    EXPECT_TRUE(result && result->has_value()) << "expected a commit at " << d.id;
    // If no batch was committed the test has already failed. An empty SignedBatch is returned so
    // the caller can go on without dereferencing an empty optional.
    return result && *result ? **result : SignedBatch{};
  }

  // Reference root: one leaf per decision_hash in the given order. A change in leaf order or
  // hashing inside the auditor makes root comparisons fail.
  static Hash root_of(const std::vector<AuditDecision>& batch) {
    MerkleTree tree;
    for (const AuditDecision& d : batch) EXPECT_TRUE(tree.add_leaf(decision_hash(d)));
    return tree.finalize().value();
  }

  FakePlatform platform;
};

TEST_F(BatchAuditorTest, SizeLimitCommitsASignedBatch) {
  // Size limit 3 and time limit 60. Only two seconds pass, far below the time limit, so only the
  // third record triggers the commit.
  BatchAuditor auditor(3, 60, platform);
  const auto batch_decisions = decisions(3);
  record_expecting_none(auditor, batch_decisions[0]);
  platform.advance(std::chrono::seconds(1));
  record_expecting_none(auditor, batch_decisions[1]);
  platform.advance(std::chrono::seconds(1));
  const SignedBatch batch = record_expecting_batch(auditor, batch_decisions[2]);

  // The id carries the commit second, kNow + 2, while start_time is the second of the first
  // record.
  EXPECT_EQ(batch.batch_id, "batch-" + std::to_string(kNow + 2));
  EXPECT_EQ(batch.start_time, kNow);
  EXPECT_EQ(batch.end_time, kNow + 2);
  EXPECT_EQ(batch.decision_count, 3u);
  EXPECT_EQ(batch.merkle_root, root_of(batch_decisions));
  EXPECT_EQ(batch.signer_pubkey, auditor.public_key());
  // The signature covers the 32 root bytes and nothing else, under the batch's own key.
  EXPECT_TRUE(verify_ed25519(batch.signer_pubkey, batch.merkle_root, batch.signature));
  EXPECT_TRUE(auditor.verify_batch(batch));

  // After a commit, nothing is pending and the batch is the only completed one.
  EXPECT_EQ(auditor.pending_count(), 0u);
  EXPECT_EQ(auditor.completed_batches(), std::vector<SignedBatch>{batch});
  EXPECT_EQ(signed_batch_repr(batch), "SignedBatch(id='batch-1700000002', decisions=3, time=1700000000-1700000002)");
}

TEST_F(BatchAuditorTest, FifteenHundredDecisionsWithALimitOfAThousand) {
  // The first 999 records stay pending and the 1000th fills the batch. The clock never moves, so
  // the remaining 500 stay pending until flush.
  BatchAuditor auditor(1000, 60, platform);
  const auto all = decisions(1500);
  for (int i = 0; i < 999; ++i) record_expecting_none(auditor, all[i]);
  const SignedBatch first = record_expecting_batch(auditor, all[999]);
  EXPECT_EQ(first.decision_count, 1000u);
  for (int i = 1000; i < 1500; ++i) record_expecting_none(auditor, all[i]);
  EXPECT_EQ(auditor.pending_count(), 500u);
  EXPECT_EQ(batch_auditor_repr(auditor), "BatchAuditor(pending=500, batches=1)");

  // flush commits a partial batch of whatever is pending. A second flush with nothing pending
  // succeeds and returns no batch instead of an error.
  auto flushed = auditor.flush();
  ASSERT_TRUE(flushed && flushed->has_value());
  const SignedBatch& second = **flushed;
  EXPECT_EQ(second.decision_count, 500u);
  // The second root covers only decisions 1000 to 1499, so each batch gets a fresh tree.
  EXPECT_EQ(second.merkle_root, root_of({all.begin() + 1000, all.end()}));

  auto again = auditor.flush();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(auditor.completed_batches(), (std::vector<SignedBatch>{first, second}));
  EXPECT_EQ(batch_auditor_repr(auditor), "BatchAuditor(pending=0, batches=2)");
}

TEST_F(BatchAuditorTest, TakeCompletedBatchesHandsThemOverOnceOldestFirst) {
  // take_completed_batches returns batches in commit order and empties the list, while
  // completed_batches leaves the list in place.
  BatchAuditor auditor(1, 60, platform);
  const SignedBatch first = record_expecting_batch(auditor, decision(0));
  // Moves the clock forward so the second commit happens in a later second than the first.
  platform.set_unix_seconds(kNow + 1);
  const SignedBatch second = record_expecting_batch(auditor, decision(1));
  EXPECT_EQ(auditor.take_completed_batches(), (std::vector<SignedBatch>{first, second}));
  EXPECT_TRUE(auditor.take_completed_batches().empty());
  EXPECT_EQ(batch_auditor_repr(auditor), "BatchAuditor(pending=0, batches=0)");
  const SignedBatch third = record_expecting_batch(auditor, decision(2));
  EXPECT_EQ(auditor.completed_batches(), std::vector<SignedBatch>{third});
  EXPECT_EQ(auditor.take_completed_batches(), std::vector<SignedBatch>{third});
}

TEST_F(BatchAuditorTest, SizeLimitZeroOrOneOrTimeLimitZeroCommitsEveryDecision) {
  // Each pair is (size limit, time limit). Size limit 0 or 1, or time limit 0, makes every record
  // commit its own one-decision batch.
  const std::pair<std::uint64_t, std::uint64_t> limits[] = {{0, 60}, {1, 60}, {1000, 0}};
  for (const auto& [size_limit, time_limit] : limits) {
    SCOPED_TRACE("limits " + std::to_string(size_limit) + "/" + std::to_string(time_limit));
    BatchAuditor auditor(size_limit, time_limit, platform);
    for (int i = 0; i < 3; ++i) {
      const AuditDecision d = decision(i);
      const SignedBatch batch = record_expecting_batch(auditor, d);
      EXPECT_EQ(batch.decision_count, 1u);
      // A one-leaf tree's root equals the hash of that leaf, as this comparison requires.
      EXPECT_EQ(batch.merkle_root, decision_hash(d));
    }
    EXPECT_EQ(auditor.completed_batches().size(), 3u);
  }
}

TEST_F(BatchAuditorTest, TimeLimitIsNoticedByTheNextRecordAndIncludesIt) {
  BatchAuditor auditor(1000, 60, platform);
  record_expecting_none(auditor, decision(0));
  // This record comes 59.999 s after the first. Elapsed time is taken in whole seconds, 59, which
  // is below the limit of 60.
  platform.advance(std::chrono::seconds(59) + std::chrono::milliseconds(999));
  record_expecting_none(auditor, decision(1));  // 59 whole seconds
  platform.advance(std::chrono::milliseconds(1));
  // The commit includes the decision whose record noticed the limit, so the batch holds 3
  // decisions.
  const SignedBatch batch = record_expecting_batch(auditor, decision(2));  // exactly 60
  EXPECT_EQ(batch.decision_count, 3u);
  EXPECT_EQ(batch.start_time, kNow);
  EXPECT_EQ(batch.end_time, kNow + 60);
}

TEST_F(BatchAuditorTest, BatchStartsAtItsFirstRecordInWholeSeconds) {
  BatchAuditor auditor(2, 60, platform);
  record_expecting_none(auditor, decision(0));
  record_expecting_batch(auditor, decision(1));
  // Sets the clock to kNow + 10.9 s. start_time truncates to kNow + 10, and five seconds later
  // end_time is kNow + 15, the truncated value of kNow + 15.9.
  platform.clock = std::chrono::seconds(kNow + 10) + std::chrono::milliseconds(900);
  record_expecting_none(auditor, decision(2));
  platform.advance(std::chrono::seconds(5));
  const SignedBatch batch = record_expecting_batch(auditor, decision(3));
  EXPECT_EQ(batch.start_time, kNow + 10);
  EXPECT_EQ(batch.end_time, kNow + 15);
}

TEST_F(BatchAuditorTest, ClockSteppedBackCommits) {
  // Stepping the clock back one second commits at once despite the one-hour limit, and end_time
  // records the earlier time, kNow - 1.
  BatchAuditor auditor(1000, 3600, platform);
  record_expecting_none(auditor, decision(0));
  platform.advance(-std::chrono::seconds(1));
  const SignedBatch batch = record_expecting_batch(auditor, decision(1));
  EXPECT_EQ(batch.decision_count, 2u);
  EXPECT_EQ(batch.start_time, kNow);
  EXPECT_EQ(batch.end_time, kNow - 1);
}

TEST_F(BatchAuditorTest, ClockBeforeTheEpochIsAnInternalFault) {
  BatchAuditor auditor(1000, 60, platform);
  const AuditDecision d = decision(0);
  // A time before 1970 cannot be an unsigned Unix second. record throws InternalFault and leaves
  // nothing pending.
  platform.clock = std::chrono::seconds(-1);
  EXPECT_THROW((void)auditor.record(d), InternalFault);
  EXPECT_EQ(auditor.pending_count(), 0u);
}

TEST_F(BatchAuditorTest, FailedSigningKeepsTheBatchPendingUntilARetryCommitsIt) {
  // The flaky store refuses two signatures: the size-2 commit on the second record and the
  // explicit commit_batch below.
  BatchAuditor auditor(2, 60, std::make_unique<FlakyKeyStore>(SoftwareKeyStore::generate(platform), 2), platform);
  const auto batch_decisions = decisions(2);
  record_expecting_none(auditor, batch_decisions[0]);

  auto failed = auditor.record(batch_decisions[1]);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CryptoError{CryptoErrorKind::FaultAttack, {}}));
  // Both decisions stay pending after the failed sign, and nothing is completed.
  EXPECT_EQ(auditor.pending_count(), 2u);
  EXPECT_TRUE(auditor.completed_batches().empty());

  // While a built tree waits to be signed, new records are refused and the pending count stays at
  // 2.
  auto refused = auditor.record(decision(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().python_text(), "Invalid state: Tree is finalized, cannot add more decisions");
  EXPECT_EQ(auditor.pending_count(), 2u);

  auto failed_again = auditor.commit_batch();
  ASSERT_FALSE(failed_again);
  EXPECT_EQ(failed_again.error().kind, CryptoErrorKind::FaultAttack);

  // The third signing attempt succeeds. end_time is the retry time, kNow + 5, while start_time
  // stays at the first record.
  platform.advance(std::chrono::seconds(5));
  auto retried = auditor.flush();
  ASSERT_TRUE(retried && retried->has_value());
  EXPECT_EQ((*retried)->decision_count, 2u);
  EXPECT_EQ((*retried)->merkle_root, root_of(batch_decisions));
  EXPECT_EQ((*retried)->start_time, kNow);
  EXPECT_EQ((*retried)->end_time, kNow + 5);
  EXPECT_TRUE(auditor.verify_batch(**retried));
  EXPECT_EQ(auditor.pending_count(), 0u);

  // The auditor is open again.
  record_expecting_none(auditor, decision(3));
}

TEST_F(BatchAuditorTest, MismatchedKeyStoreRefusesEveryCommit) {
  // Derives a key pair from a fixed seed, then flips one public key bit so the store holds a
  // mismatched pair.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> seed;
  seed.fill(7);
  SecretKey secret_key;
  PublicKey public_key;
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  public_key[0] ^= 1;
  BatchAuditor auditor(1, 60, SoftwareKeyStore::from_parts(secret_key, public_key, true, platform), platform);

  auto failed = auditor.record(decision(0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().python_text(), "PublicKey-SecretKey mismatch detected (P0: key leakage attack blocked)");
  // The mismatch writes to stderr through the platform exactly once.
  EXPECT_EQ(platform.stderr_writes.size(), 1u);
  EXPECT_EQ(auditor.pending_count(), 1u);

  // flush retries the commit and fails again with KeyMismatch. The decision stays pending and
  // nothing completes.
  auto retried = auditor.flush();
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().kind, CryptoErrorKind::KeyMismatch);
  EXPECT_EQ(auditor.pending_count(), 1u);
  EXPECT_TRUE(auditor.completed_batches().empty());
}

TEST_F(BatchAuditorTest, CommitWithNothingPending) {
  BatchAuditor auditor(10, 60, platform);
  // commit_batch with nothing pending is an error, but flush in the same state succeeds and
  // returns no batch.
  auto refused = auditor.commit_batch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().python_text(), "Invalid state: No decisions to commit");
  auto flushed = auditor.flush();
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(flushed->has_value());
  EXPECT_TRUE(auditor.completed_batches().empty());
}

TEST_F(BatchAuditorTest, VerifyBatchUsesOnlyTheAuditorsOwnKey) {
  BatchAuditor auditor(1, 60, platform);
  // Each auditor built without an explicit key store has its own key, as the refusal of the
  // foreign batch below shows.
  BatchAuditor other(1, 60, platform);
  const SignedBatch own = record_expecting_batch(auditor, decision(0));
  const SignedBatch foreign = record_expecting_batch(other, decision(0));
  EXPECT_TRUE(auditor.verify_batch(own));

  auto refused = auditor.verify_batch(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().python_text(), "Invalid cryptographic signature detected");
  // The foreign batch is validly signed under its own signer_pubkey. verify_batch refuses it only
  // because it checks against the auditor's key.
  EXPECT_TRUE(verify_ed25519(foreign.signer_pubkey, foreign.merkle_root, foreign.signature));

  SignedBatch tampered = own;
  // Flipping one root bit breaks the signature, which covers exactly the root.
  tampered.merkle_root[0] ^= 1;
  EXPECT_EQ(auditor.verify_batch(tampered).error().kind, CryptoErrorKind::InvalidSignature);
}

TEST_F(BatchAuditorTest, BatchesHoldTheDecisionsAsRecorded) {
  BatchAuditor auditor(3, 60, platform);
  auto batch_decisions = decisions(3);
  const Hash expected_root = root_of(batch_decisions);
  record_expecting_none(auditor, batch_decisions[0]);
  record_expecting_none(auditor, batch_decisions[1]);
  // Changing the caller's decision after recording leaves the pending one untouched, so the
  // auditor holds its own copy.
  batch_decisions[0].rule_applied = "changed afterwards";
  EXPECT_FALSE(auditor.pending_decisions()[0].rule_applied.has_value());
  const SignedBatch batch = record_expecting_batch(auditor, batch_decisions[2]);
  EXPECT_EQ(batch.merkle_root, expected_root);

  // Each recorded decision is proved into the batch by a tree over the same decisions.
  MerkleTree tree;
  // Fresh decisions with the same numbers produce the committed root, as the ASSERT_EQ below
  // checks.
  const auto recorded = decisions(3);
  for (const AuditDecision& d : recorded) ASSERT_TRUE(tree.add_leaf(decision_hash(d)));
  ASSERT_EQ(tree.finalize(), batch.merkle_root);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(MerkleTree::verify_proof(decision_hash(recorded[i]), tree.get_proof(i).value(), batch.merkle_root), true);
  }
  // The altered decision 0 hashes differently and no longer proves into the root.
  EXPECT_EQ(MerkleTree::verify_proof(decision_hash(batch_decisions[0]), tree.get_proof(0).value(), batch.merkle_root),
            false);
}

TEST_F(BatchAuditorTest, BatchesInTheSameSecondShareAnId) {
  // Ids come from the whole commit second, so two commits in the same second share an id and only
  // their roots tell them apart.
  BatchAuditor auditor(1, 60, platform);
  const SignedBatch first = record_expecting_batch(auditor, decision(0));
  const SignedBatch second = record_expecting_batch(auditor, decision(1));
  EXPECT_EQ(first.batch_id, second.batch_id);
  EXPECT_NE(first.merkle_root, second.merkle_root);
}

}  // namespace
}  // namespace vorl
