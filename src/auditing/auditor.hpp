// The proof auditor decides whether an integrity proof is acceptable: its signature must verify
// under the auditor's key, it must lie within its time window, and its nonce must be new. The
// checks run in that order and the first failure ends the audit; only a proof that passes all three
// has its nonce recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "signing/keystore.hpp"
#include "auditing/nonce_store.hpp"
#include "records/platform.hpp"
#include "records/proof.hpp"

namespace vorl {

// SignatureRejected: the proof's signature does not verify under the auditor's key.
struct SignatureRejected {
  bool operator==(const SignatureRejected&) const = default;
};

// AuditCryptoFailure: the signature check failed for another reason (a signature that is not 64
// bytes long).
struct AuditCryptoFailure {
  CryptoError error;
  bool operator==(const AuditCryptoFailure&) const = default;
};

// ProofExpired: the proof's age exceeds its ttl, or it is dated beyond the future allowance.
struct ProofExpired {
  std::uint64_t issued;
  std::uint64_t now;
  std::uint64_t ttl;
  bool operator==(const ProofExpired&) const = default;
};

// NonceReplayed: the proof's nonce was already recorded by an earlier accepted proof.
struct NonceReplayed {
  std::string nonce_hex;
  bool operator==(const NonceReplayed&) const = default;
};

// NonceStoreRefused: the nonce store could not record the nonce (for example, it is full).
struct NonceStoreRefused {
  NonceStoreError error;
  bool operator==(const NonceStoreRefused&) const = default;
};

// AuditError is why an audit refused a proof.
struct AuditError {
  std::variant<SignatureRejected, AuditCryptoFailure, ProofExpired, NonceReplayed, NonceStoreRefused> reason;

  // message is the text of the raised exception.
  std::string message() const;

  bool operator==(const AuditError&) const = default;
};

// ProofAuditor verifies proofs against one Ed25519 public key and remembers accepted nonces in a
// nonce store: a MemoryNonceStore of its own, or a store it was given, which other auditors may
// share. It has no lock: its owner serialises audits, so that checking a nonce and recording it are
// one step; a store shared between auditors serialises its own operations (SharedNonceStore).
class ProofAuditor {
 public:
  // kFutureAllowanceSeconds is how far ahead of now a proof may be dated.
  static constexpr std::uint64_t kFutureAllowanceSeconds = 300;

  // ProofAuditor creates an auditor with a fresh key pair of its own. Nothing outside can sign with
  // that key, so it accepts only proofs signed by itself, and it never signs: it keeps the public
  // key and lets the secret key be wiped at once.
  explicit ProofAuditor(Platform& platform = system_platform());

  // trusting creates an auditor that accepts proofs signed by the holder of public_key.
  static ProofAuditor trusting(const PublicKey& public_key, Platform& platform = system_platform());

  // trusting with a nonce store records accepted nonces in nonce_store instead of a private memory
  // store, so that every auditor using that store refuses a proof any of them accepted.
  static ProofAuditor trusting(const PublicKey& public_key, std::shared_ptr<NonceStore> nonce_store,
                               Platform& platform = system_platform());

  // A copy would share the original's private store: auditors share a store only when given one.
  ProofAuditor(const ProofAuditor&) = delete;
  ProofAuditor& operator=(const ProofAuditor&) = delete;
  ProofAuditor(ProofAuditor&&) = default;
  ProofAuditor& operator=(ProofAuditor&&) = default;

  // verify_proof checks the proof's signature, then its time window, then records its nonce.
  [[nodiscard]] std::expected<void, AuditError> verify_proof(const IntegrityProof& proof);

  // check_signature is the first of those checks alone. It reads only the auditor's public key, which
  // never changes, so several threads may run it at once, outside what serialises the auditor.
  [[nodiscard]] std::expected<void, AuditError> check_signature(const IntegrityProof& proof) const;

  // admit is the time check and the recording of the nonce for a proof whose signature was checked:
  // the step that must be serialised, so that two audits of one proof never both succeed.
  [[nodiscard]] std::expected<void, AuditError> admit(const IntegrityProof& proof);

  // public_key is the key proofs are verified against.
  const PublicKey& public_key() const { return public_key_; }

  // nonce_store is the store of nonces recorded by accepted proofs.
  NonceStore& nonce_store() { return *nonce_store_; }
  const NonceStore& nonce_store() const { return *nonce_store_; }

  // backend_name names the nonce store's backend in the auditor's text form.
  std::string_view backend_name() const { return nonce_store_->backend_name(); }

 private:
  ProofAuditor(const PublicKey& public_key, std::shared_ptr<NonceStore> nonce_store, Platform& platform);

  [[nodiscard]] std::expected<void, AuditError> record_nonce(const IntegrityProof& proof, std::uint64_t now);

  Platform* platform_;
  PublicKey public_key_;
  std::shared_ptr<NonceStore> nonce_store_;  // never null
};

}  // namespace vorl
