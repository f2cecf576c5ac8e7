/*
 * Exercises ProofAuditor on proofs signed with a separate libsodium key pair, under a fake clock
 * fixed at kNow. A proof is accepted only if its signature verifies, its timestamp is at most 300
 * s ahead, no more than ttl seconds have passed since that timestamp, and its nonce is unused. The
 * checks run in that order, and a refused proof records no nonce. Auditors can share one nonce
 * store, the store's capacity limit surfaces as an error, and a nonce stays stored as long as its
 * proof could still pass the time check.
 */
#include "auditing/auditor.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <limits>

#include "fake_platform.hpp"
#include "auditing/shared_nonce_store.hpp"

namespace vorl {
namespace {

// Whole seconds on the fake clock; the cases below are offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000;

// Signer signs proofs with its own Ed25519 key pair, independently of the system's key store.
class Signer {
 public:
  // Makes a fresh key pair for each fixture, so only proofs signed here verify against this
  // signer's public key.
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
  }
  const PublicKey& public_key() const { return public_key_; }

  // Signs proof_signing_data into a crypto_sign_BYTES-long signature, replacing whatever signature
  // was there.
  void sign(IntegrityProof& proof) const {
    auto data = proof_signing_data(proof);
    proof.signature.resize(crypto_sign_BYTES);
    crypto_sign_detached(proof.signature.data(), nullptr, data.data(), data.size(), secret_key_.data());
  }

 private:
  PublicKey public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

// unsigned_proof builds a proof whose nonce starts with tag.
IntegrityProof unsigned_proof(std::uint64_t timestamp, std::uint64_t ttl, std::uint8_t tag = 1) {
  // Every nonce byte is 0x5a except the first, so proofs with different tags have different nonces
  // and never count as replays of one another.
  IntegrityProof proof;
  proof.nonce.fill(0x5a);
  proof.nonce[0] = tag;
  proof.timestamp = timestamp;
  proof.ttl = ttl;
  proof.action_hash = sha256(std::string_view("delete /tmp/a"));
  proof.action_type = {ActionKind::Delete, {}};
  proof.genome_hash = to_hex(sha256(std::string_view("genome")));
  proof.status = StatusOk{};
  return proof;
}

std::string expiry_message(std::uint64_t issued, std::uint64_t now, std::uint64_t ttl) {
  return "Proof has expired (issued: " + std::to_string(issued) + ", now: " + std::to_string(now) +
         ", TTL: " + std::to_string(ttl) + "s)";
}

std::string replay_message(const IntegrityProof& proof) {
  return "Replay attack detected: nonce already used (" + to_hex(proof.nonce) + ")";
}

constexpr std::string_view kSignatureMessage = "Proof signature verification failed";
constexpr std::string_view kWrongLengthMessage =
    "Cryptographic error during audit: Failed to verify signature: Invalid signature";

// Expects the audit to be refused as an AuditorError with exactly message.
void expect_auditor_error(const std::expected<void, AuditError>& result, std::string_view message) {
  // Wrong-length signatures are refused as AuditCryptoFailure; this helper rejects that kind, so
  // each use also checks how the refusal was classified.
  ASSERT_FALSE(result) << "expected refusal: " << message;
  EXPECT_FALSE(std::holds_alternative<AuditCryptoFailure>(result.error().reason));
  EXPECT_EQ(result.error().message(), message);
}

class ProofAuditorTest : public ::testing::Test {
 protected:
  // The clock is set in the constructor body, which runs after every member, the auditor included,
  // has been built.
  ProofAuditorTest() { platform.set_unix_seconds(kNow); }

  IntegrityProof signed_proof(std::uint64_t timestamp, std::uint64_t ttl, std::uint8_t tag = 1) const {
    IntegrityProof proof = unsigned_proof(timestamp, ttl, tag);
    signer.sign(proof);
    return proof;
  }

  FakePlatform platform;
  Signer signer;
  // Members are built in declaration order, so platform and signer already exist when the auditor
  // reads them here.
  ProofAuditor auditor = ProofAuditor::trusting(signer.public_key(), platform);
};

TEST_F(ProofAuditorTest, TrustedKeyAcceptsAProofExactlyOnce) {
  IntegrityProof proof = signed_proof(kNow, 60);
  EXPECT_TRUE(auditor.verify_proof(proof));
  expect_auditor_error(auditor.verify_proof(proof), replay_message(proof));
  // The nonce stays recorded after acceptance; the replay is refused and leaves the count at 1.
  EXPECT_EQ(auditor.nonce_store().count(), 1u);
  EXPECT_EQ(auditor.nonce_store().contains(proof.nonce), true);
}

TEST_F(ProofAuditorTest, AuditorsSharingAStoreAcceptEachProofOnce) {
  auto shared = std::make_shared<SharedNonceStore<MemoryNonceStore>>(platform);
  ProofAuditor first = ProofAuditor::trusting(signer.public_key(), shared, platform);
  ProofAuditor second = ProofAuditor::trusting(signer.public_key(), shared, platform);
  EXPECT_EQ(first.backend_name(), "memory");

  IntegrityProof proof = signed_proof(kNow, 60);
  EXPECT_TRUE(first.verify_proof(proof));
  // The second auditor sees the nonce the first one recorded in the shared store. The fixture's
  // auditor keeps a private store, so it accepts the same proof again.
  expect_auditor_error(second.verify_proof(proof), replay_message(proof));
  EXPECT_EQ(shared->count(), 1u);
  // The private store of an auditor made without one is its own.
  EXPECT_TRUE(auditor.verify_proof(proof));
}

TEST_F(ProofAuditorTest, TimeWindowBoundaries) {
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t timestamp;
    std::uint64_t ttl;
    bool accepted;
  };
  // Accepted when timestamp <= now + 300 and now <= timestamp + ttl, in whole seconds: kNow - 60
  // with ttl 60 passes, while kNow - 61 fails. The largest timestamp is refused by the future
  // allowance, even though timestamp + ttl would overflow.
  const Case cases[] = {
      {"dated at the future allowance", kNow + 300, 60, true},
      {"dated one second beyond it", kNow + 301, 60, false},
      {"issued ttl seconds ago", kNow - 60, 60, true},
      {"issued ttl + 1 seconds ago", kNow - 61, 60, false},
      {"ttl 0 in its own second", kNow, 0, true},
      {"ttl 0 one second later", kNow - 1, 0, false},
      {"largest timestamp", kForever, kForever, false},
      {"largest ttl from the epoch", 0, kForever, true},
  };
  // A new tag for each case, so an accepted case never turns a later one into a replay.
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = auditor.verify_proof(signed_proof(c.timestamp, c.ttl, ++tag));
    if (c.accepted) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      expect_auditor_error(result, expiry_message(c.timestamp, kNow, c.ttl));
    }
  }
}

TEST_F(ProofAuditorTest, FractionsOfASecondAreDropped) {
  // 999 ms into the second of its timestamp, a ttl-0 proof is still within its own second.
  platform.clock = std::chrono::seconds(kNow) + std::chrono::nanoseconds(999'999'999);
  // With fractions dropped, now is still kNow, so a ttl-0 proof issued at kNow passes.
  EXPECT_TRUE(auditor.verify_proof(signed_proof(kNow, 0)));
}

TEST_F(ProofAuditorTest, EveryCoveredFieldIsBoundByTheSignature) {
  struct Case {
    const char* name;
    void (*tamper)(IntegrityProof&);
  };
  // Each change touches one signed field; the genome hash's first hex digit is swapped between '0'
  // and '1'. Since every proof is refused, nothing reaches the store.
  const Case cases[] = {
      {"nonce", [](IntegrityProof& p) { p.nonce[31] ^= 1; }},
      {"timestamp", [](IntegrityProof& p) { p.timestamp -= 1; }},
      {"ttl", [](IntegrityProof& p) { p.ttl += 3600; }},
      {"action hash", [](IntegrityProof& p) { p.action_hash[0] ^= 1; }},
      {"capsule hash", [](IntegrityProof& p) { p.genome_hash[0] = p.genome_hash[0] == '0' ? '1' : '0'; }},
      {"signature", [](IntegrityProof& p) { p.signature[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntegrityProof proof = signed_proof(kNow, 60);
    c.tamper(proof);
    expect_auditor_error(auditor.verify_proof(proof), kSignatureMessage);
  }
  EXPECT_EQ(auditor.nonce_store().count(), 0u);
}

TEST_F(ProofAuditorTest, SignatureOfTheWrongLengthIsACryptoError) {
  // 64 bytes is the Ed25519 length; any other length is a crypto failure with a fixed message
  // rather than a signature mismatch, and stores no nonce.
  for (std::size_t length : {0u, 63u, 65u}) {
    SCOPED_TRACE(length);
    IntegrityProof proof = signed_proof(kNow, 60);
    proof.signature.resize(length);
    auto result = auditor.verify_proof(proof);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<AuditCryptoFailure>(result.error().reason));
    EXPECT_EQ(result.error().message(), kWrongLengthMessage);
  }
  EXPECT_EQ(auditor.nonce_store().count(), 0u);
}

TEST_F(ProofAuditorTest, OwnKeyAuditorRefusesProofsSignedElsewhere) {
  // Built without a trusted key, each auditor has its own key pair, so no two of them share a
  // public key.
  ProofAuditor own_key(platform);
  ProofAuditor another(platform);
  EXPECT_NE(own_key.public_key(), another.public_key());
  EXPECT_NE(own_key.public_key(), signer.public_key());

  expect_auditor_error(own_key.verify_proof(signed_proof(kNow, 60)), kSignatureMessage);
  // An unsigned proof has an empty signature, which is handled like the length-0 case.
  auto unsigned_result = own_key.verify_proof(unsigned_proof(kNow, 60));
  ASSERT_FALSE(unsigned_result);
  EXPECT_TRUE(std::holds_alternative<AuditCryptoFailure>(unsigned_result.error().reason));
  EXPECT_EQ(unsigned_result.error().message(), kWrongLengthMessage);
}

TEST_F(ProofAuditorTest, ChecksRunInOrderSignatureTimeReplay) {
  // A bad signature is reported before expiry.
  IntegrityProof stale_and_forged = signed_proof(kNow - 3600, 60);
  stale_and_forged.signature[10] ^= 0x40;
  // The proof is both an hour old and forged, yet the signature message wins, so the signature is
  // checked before time.
  expect_auditor_error(auditor.verify_proof(stale_and_forged), kSignatureMessage);

  // A replayed proof that has since expired is reported as expired, not as a replay.
  IntegrityProof proof = signed_proof(kNow, 60);
  ASSERT_TRUE(auditor.verify_proof(proof));
  // The nonce is still stored at kNow + 61, but expiry is reported, so time is checked before the
  // replay lookup.
  platform.set_unix_seconds(kNow + 61);
  expect_auditor_error(auditor.verify_proof(proof), expiry_message(kNow, kNow + 61, 60));
}

TEST_F(ProofAuditorTest, RefusedProofsRecordNoNonce) {
  // Refused for its signature: the correctly signed proof with the same nonce is accepted later.
  IntegrityProof proof = signed_proof(kNow, 60);
  IntegrityProof forged = proof;
  forged.signature[0] ^= 1;
  expect_auditor_error(auditor.verify_proof(forged), kSignatureMessage);
  // The forged proof recorded no nonce, so the genuine proof with the same nonce is still
  // accepted.
  EXPECT_TRUE(auditor.verify_proof(proof));

  // Refused for being dated too far ahead: accepted a second later, once within the allowance.
  IntegrityProof early = signed_proof(kNow + 301, 60, 2);
  expect_auditor_error(auditor.verify_proof(early), expiry_message(kNow + 301, kNow, 60));
  EXPECT_EQ(auditor.nonce_store().contains(early.nonce), false);
  platform.set_unix_seconds(kNow + 1);
  // At kNow + 1 the proof dated kNow + 301 is exactly at the allowance, and its nonce was never
  // recorded, so it passes.
  EXPECT_TRUE(auditor.verify_proof(early));
}

TEST_F(ProofAuditorTest, FullNonceStoreRefusesWithItsText) {
  // Fills the store to kMaxCapacity with distinct nonces that hold i in their first four bytes,
  // lowest byte first.
  for (std::uint32_t i = 0; i < MemoryNonceStore::kMaxCapacity; ++i) {
    Nonce nonce{};
    for (int b = 0; b < 4; ++b) nonce[b] = static_cast<std::uint8_t>(i >> (8 * b));
    ASSERT_TRUE(auditor.nonce_store().check_and_insert(nonce, 3600));
  }
  IntegrityProof proof = signed_proof(kNow, 60);
  expect_auditor_error(auditor.verify_proof(proof),
                       "Nonce store error: Storage backend error: MemoryNonceStore capacity limit reached "
                       "(100000 nonces). Consider using RocksDbNonceStore for production.");
  // The refusal for a full store does not record the new nonce.
  EXPECT_EQ(auditor.nonce_store().contains(proof.nonce), false);
}

TEST_F(ProofAuditorTest, NonceOfAFutureDatedProofOutlivesItsValidity) {
  // Dated 300 s ahead with ttl 60, the proof passes the time check until kNow + 360. Its nonce must
  // survive every purge until then, or the same proof could be accepted twice.
  IntegrityProof proof = signed_proof(kNow + 300, 60);
  // This proof passes the time check until timestamp + ttl = kNow + 360, so its nonce must be kept
  // that long.
  ASSERT_TRUE(auditor.verify_proof(proof));

  platform.set_unix_seconds(kNow + 360);
  // At kNow + 360 the cleanup removes nothing and the proof is refused as a replay. One second
  // later the nonce is purged, and the same proof is then refused as expired rather than as a
  // replay.
  EXPECT_EQ(auditor.nonce_store().cleanup_expired(), 0u);
  expect_auditor_error(auditor.verify_proof(proof), replay_message(proof));

  platform.set_unix_seconds(kNow + 361);
  EXPECT_EQ(auditor.nonce_store().cleanup_expired(), 1u);
  expect_auditor_error(auditor.verify_proof(proof), expiry_message(kNow + 300, kNow + 361, 60));
}

TEST_F(ProofAuditorTest, NonceLifetimeSaturatesInsteadOfWrapping) {
  // kNow + 300 plus the largest ttl would wrap to a value in the past. The nonce's lifetime is
  // capped at the largest value instead, so 4'000'000'000 s later it is neither purged nor
  // reusable.
  IntegrityProof proof = signed_proof(kNow + 300, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(auditor.verify_proof(proof));
  platform.set_unix_seconds(kNow + 4'000'000'000);
  EXPECT_EQ(auditor.nonce_store().cleanup_expired(), 0u);
  expect_auditor_error(auditor.verify_proof(proof), replay_message(proof));
}

}  // namespace
}  // namespace vorl
