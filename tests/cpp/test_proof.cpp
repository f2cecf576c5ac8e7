// Integrity proof records: their time text, expiry, denial reasons, and what the signature covers.
#include <gtest/gtest.h>

#include <limits>

#include "fake_platform.hpp"
#include "records/proof.hpp"

namespace vorl {
namespace {

TEST(ProofTimestampText, Rfc3339WithNumericUtcOffset) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1700000000, "2023-11-14T22:13:20+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},   // leap day of a century leap year
      {4107542399, "2100-02-28T23:59:59+00:00"},  // 2100 is not a leap year
      {253402300799, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.seconds), c.text) << c.seconds;
  // A year past 9999 has no four-digit form.
  EXPECT_EQ(rfc3339_utc(253402300800), std::nullopt);
  EXPECT_EQ(rfc3339_utc(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(ProofExpiry, ExpiresOnlyAfterTimestampPlusTtl) {
  IntegrityProof proof;
  proof.timestamp = 1000;
  proof.ttl = 60;
  EXPECT_FALSE(proof_is_expired(proof, 1060));
  EXPECT_TRUE(proof_is_expired(proof, 1061));
  EXPECT_FALSE(proof_is_expired(proof, 0));  // a clock behind the timestamp
  // A deadline beyond the end of time never passes, rather than wrapping to the past.
  proof.timestamp = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_FALSE(proof_is_expired(proof, std::numeric_limits<std::uint64_t>::max()));
}

TEST(ProofStatus, DenialReasons) {
  IntegrityProof proof;
  proof.status = StatusOk{};
  EXPECT_EQ(proof_denial_reason(proof), std::nullopt);
  proof.status = StatusTampered{};
  EXPECT_EQ(proof_denial_reason(proof), "Proof was tampered with");
  proof.status = StatusFailed{"clock skew"};
  EXPECT_EQ(proof_denial_reason(proof), "clock skew");
}

TEST(ProofCreation, FillsAnUnsignedApprovedProof) {
  FakePlatform platform;
  platform.set_unix_seconds(1700000000);
  platform.clock += std::chrono::milliseconds(999);  // fractions of a second are dropped
  Action action{{ActionKind::Custom, "deploy"}, "prod", {}, std::string("m")};
  IntegrityProof proof = create_proof(action, "abc", 60, platform);
  EXPECT_EQ(proof.timestamp, 1700000000u);
  EXPECT_EQ(proof.ttl, 60u);
  EXPECT_EQ(proof.action_hash, action_hash(action));
  EXPECT_EQ(proof.action_type, action.action_type);  // the custom name is copied too
  EXPECT_EQ(proof.genome_hash, "abc");
  EXPECT_TRUE(std::holds_alternative<StatusOk>(proof.status));
  EXPECT_TRUE(proof.signature.empty());
  EXPECT_EQ(platform.random_bytes_drawn, 32u);

  // Status and kind are not signed: changing them leaves the signing data as it was.
  IntegrityProof other = proof;
  other.status = StatusTampered{};
  other.action_type = {ActionKind::Read, {}};
  EXPECT_EQ(proof_signing_data(other), proof_signing_data(proof));
}

}  // namespace
}  // namespace vorl
