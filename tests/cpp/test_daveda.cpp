/*
 * Checks how the rule list becomes a genome hash, how a Genome seals and signs proofs, and how
 * signing errors reach its callers. hash_rules is checked against the SHA-256 of the rules written
 * as a compact JSON array, including rule sets streamed across staging-buffer boundaries. A Genome
 * must be sealed before verify_action; sealing fixes the hash, and a second seal is refused. Each
 * proof is signed over proof_signing_data, which packs nonce, timestamp, ttl, action hash and
 * genome hash. A key store that refuses to sign shows that the CryptoError surfaces as
 * GenomeError::signing_failed and leaves the sealed state alone.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "records/compact_json.hpp"
#include "genome/daveda.hpp"
#include "fake_platform.hpp"
#include "records/hashing.hpp"

namespace vorl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rules = std::vector<std::string>;

// A key store that refuses every signature with a fixed error, to see how the genome passes it on.
class RefusingKeyStore final : public KeyStore {
 public:
  explicit RefusingKeyStore(CryptoError error) : error_(std::move(error)) {}

  // Both operations fail with the stored error. Any proof the genome asks for therefore stops at
  // signing, and the tests see exactly the error they configured.
  std::expected<Signature, CryptoError> sign(std::span<const std::uint8_t>) const override {
    return std::unexpected(error_);
  }
  std::expected<void, CryptoError> verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override {
    return std::unexpected(error_);
  }
  PublicKey public_key() const override { return {}; }
  std::string describe() const override { return "RefusingKeyStore"; }

 private:
  CryptoError error_;
};

TEST(GenomeHashTest, WorkedExamples) {
  EXPECT_EQ(hash_rules(Rules{"Do no harm", "Respect privacy"}),
            "70aab6c3292ba4e3008cf0b8161d8505682e9a26b3bbb09be789c9f3b6788469");
  // An empty rule set is written as the two-byte text [], so it hashes differently from a set
  // holding one empty rule, which is [""].
  EXPECT_EQ(hash_rules(Rules{}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(GenomeHashTest, IsTheHashOfTheRulesAsCompactJson) {
  const struct {
    Rules rules;
    std::string json;
  } cases[] = {
      {{"Do no harm", "Respect privacy"}, R"(["Do no harm","Respect privacy"])"},
      {{""}, R"([""])"},
      {{"say \"no\"", "C:\\tmp", "line one\nline two"}, R"(["say \"no\"","C:\\tmp","line one\nline two"])"},
      {{"tab\there", "bell\x07"}, R"(["tab\there","bell\u0007"])"},
      {{"Ne pas nuire \xc3\xa0 autrui", "\xe5\x92\x8c"}, "[\"Ne pas nuire \xc3\xa0 autrui\",\"\xe5\x92\x8c\"]"},
      {{"a/b"}, R"(["a/b"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_rules(c.rules), to_hex(sha256(c.json))) << c.json;
  }
}

TEST(GenomeHashTest, LargeRuleSetsHashTheirWholeText) {
  // The rules are streamed into the hash in staging-buffer sized pieces: escapes falling on either
  // side of a piece boundary, rules larger than a piece and many small rules must all give the hash
  // of the complete text.
  const std::size_t staging = CompactJsonWriter::kStagingBytes;
  std::vector<Rules> rule_sets;
  // Rules of staging-10 to staging+2 bytes move the escapes of the following rule to different
  // offsets around the first flush. The piece boundary can therefore fall before, between or after
  // the escape bytes.
  for (std::size_t lead = staging - 10; lead <= staging + 2; ++lead) {
    rule_sets.push_back({std::string(lead, 'r'), "say \"no\"\n\\", "\x01"});
  }
  // A rule over two staging buffers long, ending in a quote, is larger than a piece and must be
  // hashed across several pieces.
  rule_sets.push_back({std::string(2 * staging + 5, 'a') + "\"", "b\n"});
  Rules many;
  // 20,000 short rules, every seventh carrying a tab and quotes, make many small writes add up to
  // several buffers.
  for (int i = 0; i < 20'000; ++i) many.push_back("rule " + std::to_string(i) + (i % 7 == 0 ? "\t\"quoted\"" : ""));
  rule_sets.push_back(many);
  for (const Rules& rules : rule_sets) {
    CompactJsonWriter json;
    json.begin_array();
    for (const std::string& rule : rules) json.string_value(rule);
    json.end_array();
    // The reference is built with a text-mode writer over the same rules, so only the streaming
    // path inside hash_rules is under test.
    EXPECT_EQ(hash_rules(rules), to_hex(sha256(json.text()))) << rules.size() << " rules, first of " << rules[0].size();
  }
}

TEST(GenomeHashTest, OrderDuplicatesAndSplittingChangeIt) {
  const Rules variants[] = {
      {"a", "b"}, {"b", "a"}, {"a"}, {"a", "a"}, {"a,b"}, {"a\",\"b"}, {""}, {"", ""}, {},
  };
  std::set<std::string> hashes;
  for (const Rules& rules : variants) hashes.insert(hash_rules(rules));
  // The set size equals the variant count only if all nine hashes are distinct. For example,
  // {"a,b"} gives ["a,b"] and {"a","b"} gives ["a","b"], and an escaped quote inside one rule
  // never produces the same text as two rules.
  EXPECT_EQ(hashes.size(), std::size(variants));
}

TEST(GenomeTest, SealsOnceAndKeepsItsHash) {
  FakePlatform platform;
  Genome genome({"Do no harm", "Respect privacy"}, platform);
  EXPECT_FALSE(genome.is_sealed());
  EXPECT_EQ(genome.genome_hash(), std::nullopt);

  // The expected hash is the same worked value as for these two rules in hash_rules, so sealing
  // stores exactly hash_rules of the rules.
  ASSERT_TRUE(genome.seal().has_value());
  const std::string hash = "70aab6c3292ba4e3008cf0b8161d8505682e9a26b3bbb09be789c9f3b6788469";
  EXPECT_TRUE(genome.is_sealed());
  EXPECT_EQ(genome.genome_hash(), hash);

  // A repeated seal fails with already_sealed but keeps the sealed flag, the stored hash and the
  // rules unchanged.
  auto again = genome.seal();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), GenomeError::already_sealed());
  EXPECT_EQ(again.error().message(), "Ridizu is already sealed and immutable");
  EXPECT_TRUE(genome.is_sealed());
  EXPECT_EQ(genome.genome_hash(), hash);
  EXPECT_EQ(genome.rules(), (Rules{"Do no harm", "Respect privacy"}));
}

TEST(GenomeTest, RefusesProofsBeforeSealing) {
  FakePlatform platform;
  Genome genome({"Do no harm"}, platform);
  // The count is taken after construction, so only draws made by verify_action count. A refused
  // proof must not consume a nonce.
  const std::size_t drawn_at_construction = platform.random_bytes_drawn;

  auto proof = genome.verify_action(Action::delete_file("data.txt"));
  ASSERT_FALSE(proof.has_value());
  EXPECT_EQ(proof.error(), GenomeError::not_sealed());
  EXPECT_EQ(proof.error().message(), "Ridizu must be sealed before generating proofs");
  EXPECT_FALSE(genome.is_sealed());
  EXPECT_EQ(platform.random_bytes_drawn, drawn_at_construction) << "no nonce may be drawn for a refused proof";
}

TEST(GenomeTest, SameRulesSameHashButOwnKeys) {
  Genome first({"Do no harm"});
  Genome second({"Do no harm"});
  ASSERT_TRUE(first.seal() && second.seal());
  EXPECT_EQ(first.genome_hash(), second.genome_hash());
  // Equal rules give equal hashes, but each Genome builds its own key store, so the public keys
  // differ.
  EXPECT_NE(first.public_key(), second.public_key());
}

TEST(ProofSigningDataTest, WorkedExample) {
  IntegrityProof proof;
  for (std::size_t i = 0; i < proof.nonce.size(); ++i) proof.nonce[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < proof.action_hash.size(); ++i) proof.action_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
  proof.timestamp = 1'700'000'000;
  proof.ttl = 60;
  proof.genome_hash = "abc";
  proof.status = StatusFailed{"not signed"};

  // Expected layout: nonce, then timestamp as 8 little-endian bytes (1,700,000,000 = 0x6553F100,
  // so 00 f1 53 65 then four zeros), then ttl 60 = 0x3c as 8 little-endian bytes, then the action
  // hash, then the genome hash text "abc" as 61 62 63.
  Bytes expected(proof.nonce.begin(), proof.nonce.end());
  expected.insert(expected.end(), {0x00, 0xf1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00});
  expected.insert(expected.end(), {0x3c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  expected.insert(expected.end(), proof.action_hash.begin(), proof.action_hash.end());
  expected.insert(expected.end(), {0x61, 0x62, 0x63});
  // 83 bytes = 64 for nonce and action hash together, plus 8 + 8 + 3. The status field, here a
  // failure, contributes no bytes.
  ASSERT_EQ(expected.size(), 83u);
  EXPECT_EQ(proof_signing_data(proof), expected);
}

TEST(GenomeTest, ProofIsSignedOverItsSigningData) {
  FakePlatform platform;
  platform.set_unix_seconds(1'700'000'123);
  Genome genome({"Do no harm", "Respect privacy"}, platform);
  ASSERT_TRUE(genome.seal().has_value());
  const Action action = Action::delete_file("data.txt");

  auto proof = genome.verify_action(action);
  ASSERT_TRUE(proof.has_value()) << proof.error().message();
  EXPECT_EQ(proof->timestamp, 1'700'000'123u);
  EXPECT_EQ(proof->ttl, 60u);
  EXPECT_EQ(proof->action_hash, action_hash(action));
  EXPECT_EQ(proof->action_type, action.action_type);
  EXPECT_EQ(proof->genome_hash, genome.genome_hash());
  EXPECT_TRUE(std::holds_alternative<StatusOk>(proof->status));
  // An Ed25519 detached signature is 64 bytes.
  ASSERT_EQ(proof->signature.size(), 64u);

  const Bytes signed_data = proof_signing_data(*proof);
  // 144 = 64 bytes of nonce and action hash, plus 16 for the two integers, plus a 64-character hex
  // genome hash.
  ASSERT_EQ(signed_data.size(), 144u);
  const PublicKey public_key = genome.public_key();
  EXPECT_TRUE(verify_ed25519(public_key, signed_data, proof->signature).has_value());
  // Verifying with libsodium directly confirms the signature is standard Ed25519 and not merely
  // accepted by this project's verify_ed25519.
  EXPECT_EQ(crypto_sign_verify_detached(proof->signature.data(), signed_data.data(), signed_data.size(),
                                        public_key.data()),
            0);

  // Every signed field is bound by the signature.
  const std::vector<void (*)(IntegrityProof&)> tamperings = {
      [](IntegrityProof& p) { p.nonce[31] ^= 1; },
      [](IntegrityProof& p) { p.timestamp += 1; },
      [](IntegrityProof& p) { p.ttl = 3600; },
      [](IntegrityProof& p) { p.action_hash[0] ^= 1; },
      [](IntegrityProof& p) { p.genome_hash.back() = p.genome_hash.back() == '0' ? '1' : '0'; },
  };
  // Each tampering changes one signed field on a copy, and the original signature must then fail.
  // The status field is not tampered with because it is not in the signing data.
  for (auto tamper : tamperings) {
    IntegrityProof altered = *proof;
    tamper(altered);
    EXPECT_FALSE(verify_ed25519(public_key, proof_signing_data(altered), proof->signature).has_value());
  }
}

TEST(GenomeTest, EachProofHasItsOwnNonceAndSignature) {
  FakePlatform platform;
  Genome genome({"Do no harm"}, platform);
  ASSERT_TRUE(genome.seal().has_value());
  const Action action = Action::delete_file("data.txt");

  auto first = genome.verify_action(action);
  auto second = genome.verify_action(action);
  ASSERT_TRUE(first && second);
  // Both proofs cover the same action at the same platform time, so only the fresh nonce, and with
  // it the signature, can differ between them.
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->signature, second->signature);
  EXPECT_EQ(first->timestamp, second->timestamp);
}

TEST(GenomeTest, SigningFailureIsReportedAndChangesNothing) {
  const struct {
    CryptoErrorKind kind;
    std::string message;
  } cases[] = {
      {CryptoErrorKind::KeyMismatch,
       "Cryptographic error: CRITICAL: PublicKey mismatch detected - potential key leakage attack blocked"},
      {CryptoErrorKind::FaultAttack,
       "Cryptographic error: CRITICAL SECURITY FAULT: Verify-after-sign failed - potential fault attack detected"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    // The refusing store is injected in place of a generated one, so sealing still succeeds while
    // every signing attempt fails with the chosen kind.
    Genome genome({"Do no harm"}, std::make_unique<RefusingKeyStore>(CryptoError{c.kind, {}}), platform);
    ASSERT_TRUE(genome.seal().has_value());
    const auto hash = genome.genome_hash();

    auto proof = genome.verify_action(Action::read_file("/etc/passwd"));
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error(), GenomeError::signing_failed(CryptoError{c.kind, {}}));
    // The genome's message is "Cryptographic error: " followed by the CryptoError's kind_text.
    // KeyMismatch and FaultAttack carry no payload, so their empty detail does not appear.
    EXPECT_EQ(proof.error().message(), c.message);
    EXPECT_TRUE(genome.is_sealed());
    EXPECT_EQ(genome.genome_hash(), hash);
  }
}

TEST(GenomeTest, MismatchedKeyStoreAlertsThroughTheGenome) {
  FakePlatform platform;
  SecretKey secret_key;
  PublicKey public_key;
  // Seed of 9 followed by 31 zero bytes; any fixed seed works here.
  const std::array<std::uint8_t, 32> seed{9};
  ASSERT_EQ(crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()), 0);
  // Flipping one bit of the public key makes it disagree with the secret key, so the store's pair
  // check refuses before signing.
  public_key[0] ^= 1;
  Genome genome({"Do no harm"}, SoftwareKeyStore::from_parts(secret_key, public_key, true, platform), platform);
  ASSERT_TRUE(genome.seal().has_value());

  auto proof = genome.verify_action(Action::delete_file("data.txt"));
  ASSERT_FALSE(proof.has_value());
  EXPECT_EQ(proof.error().message(),
            "Cryptographic error: CRITICAL: PublicKey mismatch detected - potential key leakage attack blocked");
  // With the store's last flag true, the mismatch is reported as exactly one stderr write through
  // the platform shared with the genome.
  EXPECT_EQ(platform.stderr_writes.size(), 1u);
}

}  // namespace
}  // namespace vorl
