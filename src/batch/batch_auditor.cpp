/*
 * Carries out batching. record hashes each decision into the open Merkle tree beside a copy of it
 * and checks the limits. commit_batch finalizes the tree, signs the root through the key store and
 * keeps the batch. Only after all that succeeds does start_new_batch clear the tree, the copies
 * and the start time. The start time is set by the first record after a clear, so an idle auditor
 * has no batch open and its time limit does not run.
 */
#include "batch/batch_auditor.hpp"

#include "records/fault.hpp"

namespace vorl {

std::string signed_batch_repr(const SignedBatch& batch) {
  return "SignedBatch(id='" + batch.batch_id + "', decisions=" + std::to_string(batch.decision_count) +
         ", time=" + std::to_string(batch.start_time) + "-" + std::to_string(batch.end_time) + ")";
}

// Delegates with a freshly generated software key store, so each auditor built this way signs with
// a key pair no other auditor shares.
BatchAuditor::BatchAuditor(std::uint64_t batch_size_limit, std::uint64_t batch_time_limit, Platform& platform)
    : BatchAuditor(batch_size_limit, batch_time_limit, SoftwareKeyStore::generate(platform), platform) {}

BatchAuditor::BatchAuditor(std::uint64_t batch_size_limit, std::uint64_t batch_time_limit,
                           std::shared_ptr<KeyStore> key_store, Platform& platform)
    : batch_size_limit_(batch_size_limit),
      batch_time_limit_(batch_time_limit),
      key_store_(std::move(key_store)),
      platform_(&platform) {
  // Every later sign, verify and public_key call dereferences key_store_ without a check, so null
  // is refused here once.
  if (!key_store_) throw InternalFault("a batch auditor needs a key store");
}

std::expected<std::optional<SignedBatch>, CryptoError> BatchAuditor::record(const AuditDecision& decision) {
  if (!batch_start_) batch_start_ = unix_seconds(*platform_);
  const Hash leaf = decision_hash(decision);
  // The copy goes in first and is taken back if the tree refuses or cannot grow, so that the
  // pending decisions and the leaves never disagree.
  pending_.push_back(decision);
  std::expected<std::size_t, CryptoError> added;
  try {
    added = tree_.add_leaf(leaf);
  } catch (...) {
    pending_.pop_back();
    throw;
  }
  if (!added) {
    pending_.pop_back();
    return std::unexpected(std::move(added.error()));
  }
  // The limits are checked after the leaf is added, so with a size limit of 3 the third record
  // commits, and a limit of 0 or 1 commits on every record.
  if (!limit_reached()) return std::nullopt;
  return commit_batch();
}

bool BatchAuditor::limit_reached() {
  if (pending_.size() >= batch_size_limit_) return true;
  // Unsigned on purpose: a clock stepped back behind the batch start wraps to a huge elapsed time
  // and commits, rather than holding the batch open until the clock catches up.
  const std::uint64_t elapsed = unix_seconds(*platform_) - *batch_start_;
  return elapsed >= batch_time_limit_;
}

std::expected<SignedBatch, CryptoError> BatchAuditor::commit_batch() {
  if (pending_.empty()) {
    return std::unexpected(CryptoError{CryptoErrorKind::InvalidState, "No decisions to commit"});
  }
  if (!batch_start_) throw InternalFault("a batch with pending decisions has no start time");
  // On a tree already finalized by a failed commit, finalize rebuilds the same levels in place and
  // yields the same root.
  auto root = tree_.finalize();
  if (!root) return std::unexpected(std::move(root.error()));
  auto signature = key_store_->sign(*root);
  if (!signature) return std::unexpected(std::move(signature.error()));
  const std::uint64_t end_time = unix_seconds(*platform_);
  SignedBatch batch{
      .batch_id = "batch-" + std::to_string(end_time),
      .signature = *signature,
      .signer_pubkey = key_store_->public_key(),
      .start_time = *batch_start_,
      .end_time = end_time,
      .decision_count = pending_.size(),
      .merkle_root = *root,
  };
  // start_new_batch runs only after signing succeeded, so every early return above leaves the
  // pending copies, the tree and the start time intact for a retry.
  completed_.push_back(batch);
  start_new_batch();
  return batch;
}

std::expected<std::optional<SignedBatch>, CryptoError> BatchAuditor::flush() {
  if (pending_.empty()) return std::nullopt;
  return commit_batch();
}

std::expected<void, CryptoError> BatchAuditor::verify_batch(const SignedBatch& batch) const {
  return key_store_->verify(batch.merkle_root, batch.signature);
}

void BatchAuditor::start_new_batch() {
  tree_.reset();
  pending_.clear();
  // Clearing the start lets the next record open the batch at its own second rather than inherit
  // this batch's start.
  batch_start_.reset();
}

std::string batch_auditor_repr(const BatchAuditor& auditor) {
  return "BatchAuditor(pending=" + std::to_string(auditor.pending_count()) +
         ", batches=" + std::to_string(auditor.completed_batches().size()) + ")";
}

}  // namespace vorl
