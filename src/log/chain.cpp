#include "log/chain.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <algorithm>
#include <variant>

#include "records/byte_writer.hpp"
#include "records/hashing.hpp"
#include "records/proof.hpp"

namespace vorl {
namespace {

void write_status(ByteWriter& w, const VerificationStatus& status) {
  w.u32(static_cast<std::uint32_t>(status.index()));
  if (const auto* failed = std::get_if<StatusFailed>(&status)) w.sized(as_bytes(failed->reason));
}

void write_decision(ByteWriter& w, const Decision& decision) {
  w.u32(static_cast<std::uint32_t>(decision.index()));
  if (const auto* denied = std::get_if<DecisionDenied>(&decision)) w.sized(as_bytes(denied->reason));
}

std::size_t text_size(const ActionType& type) { return type.custom_name.size(); }

std::size_t text_size(const VerificationStatus& status) {
  const auto* failed = std::get_if<StatusFailed>(&status);
  return failed ? failed->reason.size() : 0;
}

std::size_t text_size(const Decision& decision) {
  const auto* denied = std::get_if<DecisionDenied>(&decision);
  return denied ? denied->reason.size() : 0;
}

// chain_input_size bounds the layout's length from above, so that it is built in one allocation.
std::size_t chain_input_size(const AuditEntry& e, std::size_t action_size) {
  const IntegrityProof& p = e.proof;
  return 8 + 8 + 8 + action_size +                                                        // index .. action
         32 + 8 + 8 + 32 + 4 + 8 + text_size(p.action_type) + 8 + p.genome_hash.size() +  // proof ..
         4 + 8 + text_size(p.status) + 8 + p.signature.size() +                           // .. proof
         4 + 8 + text_size(e.decision) + 1 + 32 + 32;                                     // decision .. prev_hash
}

}  // namespace

std::vector<std::uint8_t> entry_chain_input(const AuditEntry& e, std::uint64_t index) {
  std::vector<std::uint8_t> action = encode_action(e.action);
  ByteWriter w(chain_input_size(e, action.size()));
  w.u64(index);
  w.u64(e.timestamp);
  w.sized(action);
  const IntegrityProof& p = e.proof;
  w.raw(p.nonce);
  w.u64(p.timestamp);
  w.u64(p.ttl);
  w.raw(p.action_hash);
  write_action_type(w, p.action_type);
  w.sized(as_bytes(p.genome_hash));
  write_status(w, p.status);
  w.sized(p.signature);
  write_decision(w, e.decision);
  w.u8(e.signer ? 1 : 0);
  if (e.signer) w.raw(*e.signer);
  w.raw(e.prev_hash);
  return std::move(w).take();
}

Hash entry_chain_hash(const AuditEntry& entry) { return sha256(entry_chain_input(entry, entry.index)); }

namespace {

// check_links checks entry's prev_hash, chain hash and index at position n.
std::expected<void, AuditLogError> check_links(const AuditEntry& entry, std::uint64_t n, const Hash& previous) {
  auto broken = [n](const Hash& expected, const Hash& found) {
    return std::unexpected(AuditLogError{AuditLogError::ChainBroken{n, expected, found}});
  };
  if (entry.prev_hash != previous) return broken(previous, entry.prev_hash);
  Hash recomputed = entry_chain_hash(entry);
  if (recomputed != entry.current_hash) return broken(recomputed, entry.current_hash);
  // The hash checks out, so the index was written with it: the entry is out of place. Expected is
  // the hash it would need in this place.
  if (entry.index != n) return broken(sha256(entry_chain_input(entry, n)), entry.current_hash);
  return {};
}

bool verifies(const PublicKey& key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
  return verify_ed25519(key, data, signature).has_value();
}

// check_signer checks the entry's signature against the trusted signer keys.
std::expected<void, AuditLogError> check_signer(const AuditEntry& entry, std::uint64_t n,
                                                std::span<const PublicKey> trusted) {
  if (entry.signer) {
    if (std::find(trusted.begin(), trusted.end(), *entry.signer) == trusted.end()) {
      return std::unexpected(AuditLogError{AuditLogError::UntrustedSigner{n, entry.signer}});
    }
    if (!verifies(*entry.signer, entry.current_hash, entry.signature)) {
      return std::unexpected(AuditLogError{AuditLogError::InvalidSignature{n, entry.signer}});
    }
    return {};
  }
  for (const PublicKey& key : trusted) {
    if (verifies(key, entry.current_hash, entry.signature)) return {};
  }
  return std::unexpected(AuditLogError{AuditLogError::UntrustedSigner{n, std::nullopt}});
}

std::unexpected<AuditLogError> stopped(std::uint64_t done) {
  return std::unexpected(AuditLogError{AuditLogError::Stopped{done}});
}

// check_proof checks that the entry's proof was made by a trusted genome for the entry's action.
std::expected<void, AuditLogError> check_proof(const AuditEntry& entry, std::uint64_t n,
                                               std::span<const PublicKey> genome_keys) {
  const IntegrityProof& proof = entry.proof;
  const Hash entry_action = action_hash(entry.action);
  const std::vector<std::uint8_t> data = proof_signing_data(proof);
  bool signed_by_genome = std::any_of(genome_keys.begin(), genome_keys.end(),
                                      [&](const PublicKey& key) { return verifies(key, data, proof.signature); });
  if (!signed_by_genome) {
    return std::unexpected(AuditLogError{AuditLogError::ProofMismatch{n, false, proof.action_hash, entry_action}});
  }
  if (proof.action_hash != entry_action) {
    return std::unexpected(AuditLogError{AuditLogError::ProofMismatch{n, true, proof.action_hash, entry_action}});
  }
  return {};
}

// load_block has load give entries [first, last) and holds it to giving that many.
template <class Load>
auto load_block(const Load& load, std::size_t first, std::size_t last) -> decltype(load(first, last)) {
  auto loaded = load(first, last);
  if (loaded && loaded->size() != last - first) {
    return std::unexpected(AuditLogError{AuditLogError::Parse{
        "reading entries " + std::to_string(first) + " to " + std::to_string(last - 1) + " gave " +
        std::to_string(loaded->size()) + (loaded->size() == 1 ? " entry" : " entries")}});
  }
  return loaded;
}

// check_in_order runs check(entry, n, previous) for every entry n, previous being the stored chain
// hash of the entry before it (zeros for the first), on workers threads, and returns the first
// failure in order, telling progress of the entries checked as they complete in order. load(first,
// last) gives the entries of a block, as a span or a vector of its own; each block is loaded once,
// by the thread that checks it.
//
// A thread checks a block without the entry before it: the block's first entry is checked against
// its own prev_hash, which holds, and the link between the two blocks is checked on the calling
// thread, where both are known, before the block's own outcome is taken. Since the link is the
// first check of an entry, the failure found is the same.
template <class Load, class Check>
std::expected<void, AuditLogError> check_in_order(std::size_t count, const Load& load, Progress& progress,
                                                  Workers workers, const Check& check) {
  unsigned threads = workers.count != 0 ? workers.count : std::max(1u, std::thread::hardware_concurrency());
  std::size_t block = std::max<std::size_t>(workers.block, 1);
  std::size_t blocks = (count + block - 1) / block;
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, blocks));  // no thread without a block
  if (threads <= 1) {
    Hash previous{};
    for (std::size_t first = 0; first < count; first += block) {
      std::size_t last = std::min(count, first + block);
      auto loaded = load_block(load, first, last);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      std::span<const AuditEntry> entries = *loaded;
      for (std::uint64_t n = first; n < last; ++n) {
        const AuditEntry& entry = entries[n - first];
        if (auto checked = check(entry, n, previous); !checked) return checked;
        previous = entry.current_hash;
        if (!progress.step(n + 1, count)) return stopped(n + 1);
      }
    }
    if (!progress.finish(count)) return stopped(count);
    return {};
  }

  // Outcome is what a thread found in a block: its first failure, and when it was loaded, the
  // prev_hash of its first entry and the chain hash of its last.
  struct Outcome {
    std::optional<AuditLogError> failure;
    std::optional<std::pair<Hash, Hash>> ends;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint8_t> done;  // per block, under mutex
    std::vector<Outcome> outcomes;   // per block, under mutex
    std::exception_ptr fault;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
  } shared;
  shared.done.assign(blocks, 0);
  shared.outcomes.resize(blocks);
  auto check_block = [&](std::size_t first, std::size_t last) {
    Outcome outcome;
    auto loaded = load_block(load, first, last);
    if (!loaded) {
      outcome.failure = std::move(loaded.error());
      return outcome;
    }
    std::span<const AuditEntry> entries = *loaded;
    outcome.ends.emplace(entries.front().prev_hash, entries.back().current_hash);
    Hash previous = first == 0 ? Hash{} : entries.front().prev_hash;
    for (std::uint64_t n = first; n < last; ++n) {
      const AuditEntry& entry = entries[n - first];
      if (auto checked = check(entry, n, previous); !checked) {
        outcome.failure = std::move(checked.error());
        break;
      }
      previous = entry.current_hash;
    }
    return outcome;
  };
  auto work = [&] {
    try {
      for (std::size_t b; !shared.stop.load() && (b = shared.next.fetch_add(1)) < blocks;) {
        Outcome outcome = check_block(b * block, std::min(count, (b + 1) * block));
        std::lock_guard<std::mutex> guard(shared.mutex);
        shared.outcomes[b] = std::move(outcome);
        shared.done[b] = 1;
        shared.changed.notify_all();
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(shared.mutex);
      if (!shared.fault) shared.fault = std::current_exception();
      shared.stop = true;
      shared.changed.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

  std::expected<void, AuditLogError> outcome;
  Hash previous{};  // the chain hash of the last entry of the blocks taken
  for (std::size_t b = 0; b < blocks && outcome; ++b) {
    std::unique_lock<std::mutex> guard(shared.mutex);
    shared.changed.wait(guard, [&] { return shared.done[b] || shared.fault; });
    if (shared.fault) break;
    Outcome taken = std::move(shared.outcomes[b]);
    guard.unlock();
    if (b > 0 && taken.ends && taken.ends->first != previous) {
      outcome = std::unexpected(AuditLogError{AuditLogError::ChainBroken{b * block, previous, taken.ends->first}});
      break;
    }
    if (taken.failure) {
      outcome = std::unexpected(std::move(*taken.failure));
      break;
    }
    previous = taken.ends->second;
    std::size_t checked = std::min(count, (b + 1) * block);
    if (!progress.step(checked, count)) outcome = stopped(checked);
  }
  shared.stop = true;
  pool.clear();  // joins
  if (shared.fault) std::rethrow_exception(shared.fault);
  if (outcome && !progress.finish(count)) return stopped(count);
  return outcome;
}

// check_with_key is the check of one entry against key, or against its own signer without one.
auto check_with_key(const std::optional<PublicKey>& key) {
  return [&key](const AuditEntry& entry, std::uint64_t n, const Hash& previous) -> std::expected<void, AuditLogError> {
    if (auto linked = check_links(entry, n, previous); !linked) return linked;
    const std::optional<PublicKey>& signer = key ? key : entry.signer;
    if (!signer || !verify_ed25519(*signer, entry.current_hash, entry.signature)) {
      return std::unexpected(AuditLogError{AuditLogError::InvalidSignature{n, entry.signer}});
    }
    return {};
  };
}

// check_with_trust is the check of one entry against trust.
auto check_with_trust(const ChainTrust& trust) {
  return [&trust](const AuditEntry& entry, std::uint64_t n, const Hash& previous) -> std::expected<void, AuditLogError> {
    if (auto linked = check_links(entry, n, previous); !linked) return linked;
    if (!trust.signer_keys.empty()) {
      if (auto trusted = check_signer(entry, n, trust.signer_keys); !trusted) return trusted;
    } else if (!entry.signer || !verifies(*entry.signer, entry.current_hash, entry.signature)) {
      return std::unexpected(AuditLogError{AuditLogError::InvalidSignature{n, entry.signer}});
    }
    if (!trust.genome_keys.empty()) {
      if (auto genuine = check_proof(entry, n, trust.genome_keys); !genuine) return genuine;
    }
    return {};
  };
}

// span_blocks gives the blocks of entries held in memory, as views of them.
auto span_blocks(std::span<const AuditEntry> entries) {
  return [entries](std::size_t first, std::size_t last) -> std::expected<std::span<const AuditEntry>, AuditLogError> {
    return entries.subspan(first, last - first);
  };
}

}  // namespace

std::expected<void, AuditLogError> verify_audit_chain(std::span<const AuditEntry> entries,
                                                      const std::optional<PublicKey>& key, Progress progress,
                                                      Workers workers) {
  return check_in_order(entries.size(), span_blocks(entries), progress, workers, check_with_key(key));
}

std::expected<void, AuditLogError> verify_audit_chain(std::span<const AuditEntry> entries, const ChainTrust& trust,
                                                      Progress progress, Workers workers) {
  return check_in_order(entries.size(), span_blocks(entries), progress, workers, check_with_trust(trust));
}

std::expected<void, AuditLogError> verify_audit_chain(const EntryBlocks& entries, const std::optional<PublicKey>& key,
                                                      Progress progress, Workers workers) {
  return check_in_order(entries.count, entries.load, progress, workers, check_with_key(key));
}

std::expected<void, AuditLogError> verify_audit_chain(const EntryBlocks& entries, const ChainTrust& trust,
                                                      Progress progress, Workers workers) {
  return check_in_order(entries.count, entries.load, progress, workers, check_with_trust(trust));
}

}  // namespace vorl
