/*
 * Gives the genome's error texts, the genome hash and the seal-then-prove path. seal stores the
 * hash once, and verify_action reads it: it builds a proof carrying that hash, has the key store
 * sign the proof's signing data, then copies the signature into the proof.
 */
#include "genome/daveda.hpp"

#include "records/compact_json.hpp"
#include "records/fault.hpp"
#include "records/hashing.hpp"

namespace vorl {

std::string GenomeError::message() const {
  switch (kind) {
    case Kind::NotSealed: return "Ridizu must be sealed before generating proofs";
    case Kind::AlreadySealed: return "Ridizu is already sealed and immutable";
    case Kind::Crypto: return "Cryptographic error: " + crypto.value().kind_text();
  }
  // Reached only when kind holds a value outside the three enumerators.
  throw InternalFault("unknown genome error kind");
}

std::string hash_rules(std::span<const std::string> rules) {
  // The text is streamed into the digest: a large rule set is never written out in full.
  Sha256 digest;
  // The digest is fed as the writer flushes; for rules {"a"} it hashes the bytes ["a"].
  CompactJsonWriter json(digest);
  json.string_array(rules);
  return to_hex(json.finish());
}

Genome::Genome(std::vector<std::string> rules, Platform& platform)
    : Genome(std::move(rules), SoftwareKeyStore::generate(platform), platform) {}

Genome::Genome(std::vector<std::string> rules, std::shared_ptr<KeyStore> key_store, Platform& platform)
    : rules_(std::move(rules)), key_store_(std::move(key_store)), platform_(platform) {
  if (!key_store_) throw InternalFault("a genome needs a key store");
}

std::expected<void, GenomeError> Genome::seal() {
  // Checked before hashing, so a second seal leaves the first hash in place.
  if (is_sealed()) return std::unexpected(GenomeError::already_sealed());
  hash_ = hash_rules(rules_);
  return {};
}

std::expected<IntegrityProof, GenomeError> Genome::verify_action(const Action& action) const {
  if (!is_sealed()) return std::unexpected(GenomeError::not_sealed());
  IntegrityProof proof = create_proof(action, *hash_, kProofTtlSeconds, platform_);
  auto signature = key_store_->sign(proof_signing_data(proof));
  // On failure the unsigned proof is dropped and the genome is unchanged.
  if (!signature) return std::unexpected(GenomeError::signing_failed(std::move(signature.error())));
  proof.signature.assign(signature->begin(), signature->end());
  return proof;
}

}  // namespace vorl
