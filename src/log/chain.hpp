// The audit log's hash chain: the bytes an entry's chain hash covers, the hash itself, and the check
// of a whole chain of entries with their signatures.
//
// An entry's chain hash is SHA-256 over every field of the entry except the hash itself and its
// signature, in one binary layout where nothing can be read two ways: integers as fixed-width
// little-endian values, and every part of variable length behind its u64 length:
//
//   index u64 | timestamp u64 | len u64, canonical encoding of the action |
//   proof: nonce 32 | timestamp u64 | ttl u64 | action_hash 32 | kind u32 [len u64, custom name] |
//          len u64, capsule_hash | status u32 (0 OK, 1 Tampered, 2 Failed) [len u64, reason] |
//          len u64, signature |
//   decision u32 (0 Approved, 1 Denied) [len u64, reason] |
//   signer: 00, or 01 and the 32 key bytes |
//   prev_hash 32
//
// The entry's signature is the Ed25519 signature of its 32-byte chain hash, under the key in
// "signer". The signer is covered by the hash, so it cannot be swapped without breaking the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "log/entry.hpp"
#include "signing/keystore.hpp"
#include "records/progress.hpp"

namespace vorl {

// entry_chain_input is the byte layout above for entry, with index in place of entry.index.
std::vector<std::uint8_t> entry_chain_input(const AuditEntry& entry, std::uint64_t index);

// entry_chain_hash is SHA-256 of entry_chain_input(entry, entry.index).
Hash entry_chain_hash(const AuditEntry& entry);

// Workers says how many threads check a chain: each entry's checks read only its own fields and the
// stored chain hash of the entry before it, so entries are checked in blocks on several threads at
// once, while the calling thread takes the blocks' outcomes in order: the failure reported is the
// first in file order, and progress is told on the calling thread. count 0 means one per core, 1 no
// thread of its own; block is how many entries a thread takes at a time.
struct Workers {
  unsigned count = 1;
  std::size_t block = 512;
};

// verify_audit_chain checks entries in order, entry N against its position N. For each entry it
// checks, first failure first: prev_hash is the chain hash of the entry before (32 zero bytes for
// the first), current_hash is the entry's recomputed chain hash, index is N (all three ChainBroken
// at N); then that signature verifies over current_hash under key, or under the entry's own signer
// when no key is given (InvalidSignature at N, also for an entry without a signer). progress hears
// of the entries checked (progress.hpp), once more with all of them when the chain holds; when it
// asks to stop, the check ends with Stopped.
[[nodiscard]] std::expected<void, AuditLogError> verify_audit_chain(std::span<const AuditEntry> entries,
                                                                    const std::optional<PublicKey>& key,
                                                                    Progress progress = {}, Workers workers = {});

// ChainTrust is what a verifier trusts a log's entries against. signer_keys, when not empty, are the
// keys allowed to sign entries; genome_keys, when not empty, are the keys allowed to sign the
// proofs the entries embed.
struct ChainTrust {
  std::vector<PublicKey> signer_keys;
  std::vector<PublicKey> genome_keys;
};

// verify_audit_chain with a ChainTrust checks each entry's links and hash as above, then:
// - with signer_keys: the entry's signer must be one of them (UntrustedSigner at N naming it
//   otherwise) and its signature must verify under it (InvalidSignature at N); an entry that names
//   no signer must verify under one of them (UntrustedSigner at N otherwise). Without signer_keys,
//   the signature verifies under the entry's own signer, as with no key above.
// - with genome_keys: the proof's signature must verify over its signing data under one of them,
//   and the proof's action hash must equal the action hash of the entry's action (ProofMismatch at
//   N for either).
[[nodiscard]] std::expected<void, AuditLogError> verify_audit_chain(std::span<const AuditEntry> entries,
                                                                    const ChainTrust& trust, Progress progress = {},
                                                                    Workers workers = {});

// EntryBlocks gives a chain check its entries when they are not held in memory: count of them, and
// load(first, last), which reads entries [first, last) in file order. A check loads each of its
// blocks once, on the thread that checks it, and keeps no more than the block it is checking on
// each thread; so load is called from several threads at once. It must give exactly last - first
// entries; its error is the check's failure at the place of the block in order.
struct EntryBlocks {
  using Load =
      std::function<std::expected<std::vector<AuditEntry>, AuditLogError>(std::size_t first, std::size_t last)>;

  // A constructor of its own keeps a bare {} from reading as EntryBlocks as well as a span.
  EntryBlocks(std::size_t count, Load load) : count(count), load(std::move(load)) {}

  std::size_t count;
  Load load;
};

// verify_audit_chain over EntryBlocks checks the entries as the forms above check a span holding
// them, with the same outcome and the same progress reports, loading them in blocks of
// workers.block entries.
[[nodiscard]] std::expected<void, AuditLogError> verify_audit_chain(const EntryBlocks& entries,
                                                                    const std::optional<PublicKey>& key,
                                                                    Progress progress = {}, Workers workers = {});
[[nodiscard]] std::expected<void, AuditLogError> verify_audit_chain(const EntryBlocks& entries,
                                                                    const ChainTrust& trust, Progress progress = {},
                                                                    Workers workers = {});

}  // namespace vorl
