// BatchAuditor: collects audit decisions into a Merkle tree and, when the batch reaches its size or
// time limit or the caller asks, commits it by signing only the 32-byte Merkle root. A batch of n
// decisions costs one signature instead of n; any single decision is later shown to belong to its
// batch with an inclusion proof against the signed root.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/audit_decision.hpp"
#include "records/hashing.hpp"
#include "signing/keystore.hpp"
#include "batch/merkle_tree.hpp"
#include "records/platform.hpp"

namespace vorl {

// SignedBatch is a committed batch: the Merkle root over its decision hashes in recording order,
// the signature over those 32 bytes (and nothing else), the signer's public key, and when the
// batch was opened and committed, in whole seconds since the Unix epoch.
struct SignedBatch {
  std::string batch_id;  // "batch-" and end_time in decimal
  Signature signature;
  PublicKey signer_pubkey;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::uint64_t decision_count = 0;
  Hash merkle_root;

  bool operator==(const SignedBatch&) const = default;
};

// signed_batch_repr is "SignedBatch(id='<batch_id>', decisions=<count>, time=<start>-<end>)".
std::string signed_batch_repr(const SignedBatch& batch);

// BatchAuditor holds the open batch (its start time, its tree and copies of its decisions), every
// batch committed and not yet taken, and a key store of its own. Its errors are CryptoErrors: InvalidState for
// its own refusals, the key store's kinds for signing and verification. It has no lock; its owner
// serialises use.
class BatchAuditor {
 public:
  // BatchAuditor creates an auditor with a fresh key pair of its own and no batch open.
  BatchAuditor(std::uint64_t batch_size_limit, std::uint64_t batch_time_limit,
               Platform& platform = system_platform());

  // BatchAuditor with a given key store: one the user keeps (a token key, a store shared with other
  // signers), or in tests one whose signing fails. key_store must not be null.
  BatchAuditor(std::uint64_t batch_size_limit, std::uint64_t batch_time_limit, std::shared_ptr<KeyStore> key_store,
               Platform& platform);

  // record adds a copy of decision, and its decision hash as a leaf, to the open batch (opening it
  // at the current second if none is open). It then commits and returns the batch when the batch
  // holds batch_size_limit decisions or more, or when batch_time_limit seconds or more have passed
  // since the batch opened; a clock set back behind the batch start counts as a very long time.
  // After a failed commit the tree stays finalized and record refuses with "Tree is finalized,
  // cannot add more decisions" until a commit succeeds. When the commit that record triggers fails,
  // the decision stays pending and the error is returned.
  [[nodiscard]] std::expected<std::optional<SignedBatch>, CryptoError> record(const AuditDecision& decision);

  // commit_batch finalizes the tree, signs its root and returns the batch, keeping a copy among the
  // completed batches, and opens no new batch until the next record. It refuses with "No decisions to
  // commit" when nothing is pending. When signing fails the error is returned, the decisions stay
  // pending and the tree stays finalized; the next commit signs the same leaves again.
  [[nodiscard]] std::expected<SignedBatch, CryptoError> commit_batch();

  // flush commits when decisions are pending and returns nothing otherwise.
  [[nodiscard]] std::expected<std::optional<SignedBatch>, CryptoError> flush();

  // verify_batch checks batch's signature over its merkle_root with this auditor's own key; the
  // batch's signer_pubkey is not consulted. A bad batch is the key store's verification error.
  [[nodiscard]] std::expected<void, CryptoError> verify_batch(const SignedBatch& batch) const;

  // completed_batches are every committed batch, oldest first.
  const std::vector<SignedBatch>& completed_batches() const { return completed_; }

  // take_completed_batches returns the completed batches, oldest first, and forgets them, so a
  // long-running service can hand them on instead of holding every batch for the auditor's life.
  std::vector<SignedBatch> take_completed_batches() { return std::exchange(completed_, {}); }

  // pending_decisions are the copies of the open batch's decisions, in recording order.
  const std::vector<AuditDecision>& pending_decisions() const { return pending_; }

  // pending_count is the number of decisions in the open batch.
  std::size_t pending_count() const { return pending_.size(); }

  // public_key is the key every batch of this auditor is signed with.
  PublicKey public_key() const { return key_store_->public_key(); }

  // batch_size_limit and batch_time_limit are the limits given at construction.
  std::uint64_t batch_size_limit() const { return batch_size_limit_; }
  std::uint64_t batch_time_limit() const { return batch_time_limit_; }

 private:
  bool limit_reached();
  void start_new_batch();

  std::uint64_t batch_size_limit_;
  std::uint64_t batch_time_limit_;
  std::optional<std::uint64_t> batch_start_;
  MerkleTree tree_;
  std::vector<AuditDecision> pending_;  // always as many as the tree has leaves
  std::vector<SignedBatch> completed_;
  std::shared_ptr<KeyStore> key_store_;
  Platform* platform_;
};

// batch_auditor_repr is "BatchAuditor(pending=<pending count>, batches=<completed batches not yet taken>)".
std::string batch_auditor_repr(const BatchAuditor& auditor);

}  // namespace vorl
