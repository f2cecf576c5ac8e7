// Genome: the sealed rule set that governs an agent. Sealing fixes the genome hash, the SHA-256 of
// the rules as a compact JSON array; once sealed, every action the genome is asked about becomes an
// integrity proof carrying that hash, signed by the genome's own key store. The genome records, it
// does not judge: every action is approved.
//
// The genome has no lock of its own; its owner serialises access (the Python object holds it in a
// Locked<Genome>).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signing/keystore.hpp"
#include "records/platform.hpp"
#include "records/proof.hpp"

namespace vorl {

// GenomeError is why a genome operation was refused; message() is the text the caller sees.
struct GenomeError {
  enum class Kind { NotSealed, AlreadySealed, Crypto };

  Kind kind;
  std::optional<CryptoError> crypto;  // the key store's refusal, present exactly for Crypto

  // not_sealed, already_sealed and signing_failed build the error of each kind.
  static GenomeError not_sealed() { return {Kind::NotSealed, std::nullopt}; }
  static GenomeError already_sealed() { return {Kind::AlreadySealed, std::nullopt}; }
  static GenomeError signing_failed(CryptoError error) { return {Kind::Crypto, std::move(error)}; }

  // message is "Ridizu must be sealed before generating proofs", "Ridizu is already sealed and
  // immutable", or "Cryptographic error: " followed by the crypto error's kind text.
  std::string message() const;

  bool operator==(const GenomeError&) const = default;
};

// hash_rules gives the genome hash: the lower-case hex SHA-256 of the rules written as a compact JSON array of strings.
std::string hash_rules(std::span<const std::string> rules);

// Genome is the rule set with its seal and its own key store. The platform given at construction
// supplies key seeds, nonces and times for as long as the genome lives.
class Genome {
 public:
  // kProofTtlSeconds is the time to live written into every proof.
  static constexpr std::uint64_t kProofTtlSeconds = 60;

  // Genome keeps the rules verbatim (order, duplicates and empty rules included) and creates its own
  // key store with a fresh key pair.
  explicit Genome(std::vector<std::string> rules, Platform& platform = system_platform());

  // Genome with a given key store: one the user keeps (a token key, a store shared with other
  // signers), or in tests one whose signing fails. key_store must not be null.
  Genome(std::vector<std::string> rules, std::shared_ptr<KeyStore> key_store, Platform& platform);

  // seal computes and keeps the genome hash. A sealed genome refuses with AlreadySealed and keeps its
  // hash.
  [[nodiscard]] std::expected<void, GenomeError> seal();

  // verify_action issues a signed integrity proof for action: a fresh nonce, the current time, a
  // 60-second time to live, the action hash and the genome hash, status OK. It refuses with
  // NotSealed before sealing and with Crypto when the key store refuses to sign; a refusal changes
  // nothing.
  [[nodiscard]] std::expected<IntegrityProof, GenomeError> verify_action(const Action& action) const;

  // rules are the rules as given at construction.
  const std::vector<std::string>& rules() const { return rules_; }

  // genome_hash is the genome hash, absent until sealed.
  const std::optional<std::string>& genome_hash() const { return hash_; }

  // is_sealed: the genome hash is present.
  bool is_sealed() const { return hash_.has_value(); }

  // public_key is the key that every proof of this genome verifies under.
  PublicKey public_key() const { return key_store_->public_key(); }

 private:
  std::vector<std::string> rules_;
  std::optional<std::string> hash_;
  std::shared_ptr<KeyStore> key_store_;
  Platform& platform_;
};

}  // namespace vorl
