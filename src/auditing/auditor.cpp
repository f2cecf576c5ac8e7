#include "auditing/auditor.hpp"

#include <limits>
#include <string>
#include <utility>

#include "records/fault.hpp"

namespace vorl {
namespace {

// The time check: a proof fails when it is dated more than the future allowance ahead of now, or
// when its age (0 for a proof dated ahead) exceeds its ttl. Written without now + allowance, which
// could wrap.
bool within_time_window(const IntegrityProof& proof, std::uint64_t now) {
  if (proof.timestamp > now && proof.timestamp - now > ProofAuditor::kFutureAllowanceSeconds) return false;
  std::uint64_t age = now >= proof.timestamp ? now - proof.timestamp : 0;
  return age <= proof.ttl;
}

// How long the nonce store must remember a nonce: until the proof can no longer pass the time
// check. The store measures from the moment of recording, so a proof dated ahead of now stays valid
// for its lead plus its ttl; remembering it for its ttl alone would let a purge forget the nonce
// while the proof could still be replayed.
std::uint64_t nonce_lifetime(const IntegrityProof& proof, std::uint64_t now) {
  std::uint64_t lead = proof.timestamp > now ? proof.timestamp - now : 0;
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  return proof.ttl > kForever - lead ? kForever : proof.ttl + lead;
}

}  // namespace

std::string AuditError::message() const {
  struct Render {
    std::string operator()(const SignatureRejected&) const { return "Proof signature verification failed"; }
    std::string operator()(const AuditCryptoFailure& failure) const {
      return "Cryptographic error during audit: " + failure.error.kind_text();
    }
    std::string operator()(const ProofExpired& expired) const {
      return "Proof has expired (issued: " + std::to_string(expired.issued) + ", now: " + std::to_string(expired.now) +
             ", TTL: " + std::to_string(expired.ttl) + "s)";
    }
    std::string operator()(const NonceReplayed& replayed) const {
      return "Replay attack detected: nonce already used (" + replayed.nonce_hex + ")";
    }
    std::string operator()(const NonceStoreRefused& refused) const {
      return "Nonce store error: " + refused.error.text();
    }
  };
  return std::visit(Render{}, reason);
}

ProofAuditor::ProofAuditor(Platform& platform)
    : ProofAuditor(SoftwareKeyStore::generate(platform)->public_key(), std::make_shared<MemoryNonceStore>(platform),
                   platform) {}

ProofAuditor::ProofAuditor(const PublicKey& public_key, std::shared_ptr<NonceStore> nonce_store, Platform& platform)
    : platform_(&platform), public_key_(public_key), nonce_store_(std::move(nonce_store)) {
  if (!nonce_store_) throw InternalFault("a proof auditor needs a nonce store");
}

ProofAuditor ProofAuditor::trusting(const PublicKey& public_key, Platform& platform) {
  return ProofAuditor(public_key, std::make_shared<MemoryNonceStore>(platform), platform);
}

ProofAuditor ProofAuditor::trusting(const PublicKey& public_key, std::shared_ptr<NonceStore> nonce_store,
                                    Platform& platform) {
  return ProofAuditor(public_key, std::move(nonce_store), platform);
}

std::expected<void, AuditError> ProofAuditor::verify_proof(const IntegrityProof& proof) {
  if (auto signature = check_signature(proof); !signature) return signature;
  return admit(proof);
}

std::expected<void, AuditError> ProofAuditor::admit(const IntegrityProof& proof) {
  std::uint64_t now = unix_seconds(*platform_);
  if (!within_time_window(proof, now)) {
    return std::unexpected(AuditError{ProofExpired{proof.timestamp, now, proof.ttl}});
  }
  return record_nonce(proof, now);
}

std::expected<void, AuditError> ProofAuditor::check_signature(const IntegrityProof& proof) const {
  auto verified = verify_ed25519(public_key_, proof_signing_data(proof), proof.signature);
  if (verified) return {};
  if (verified.error().kind == CryptoErrorKind::InvalidSignature) return std::unexpected(AuditError{SignatureRejected{}});
  return std::unexpected(AuditError{AuditCryptoFailure{verified.error()}});
}

std::expected<void, AuditError> ProofAuditor::record_nonce(const IntegrityProof& proof, std::uint64_t now) {
  auto recorded = nonce_store_->check_and_insert(proof.nonce, nonce_lifetime(proof, now));
  if (recorded) return {};
  if (recorded.error().kind == NonceStoreErrorKind::NonceReused) {
    return std::unexpected(AuditError{NonceReplayed{recorded.error().payload}});
  }
  return std::unexpected(AuditError{NonceStoreRefused{recorded.error()}});
}

}  // namespace vorl
