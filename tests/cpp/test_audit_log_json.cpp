/*
 * Checks that entries and proofs become compact JSON with a fixed key order and read back equal to
 * what was written. Expected texts are spelled out in full where the layout matters. Entries are
 * otherwise checked by a round trip through parse_audit_log and parse_proof_json, using a set of
 * entries that covers every optional field and variant.
 */
#include "log/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/entry.hpp"

namespace vorl {
namespace {

// Builds the compact JSON array for n copies of one byte, e.g. bytes_json(3, 7) gives "[7,7,7]",
// so expected texts can spell out 32-byte nonces and hashes.
std::string bytes_json(std::size_t n, std::uint8_t value) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

IntegrityProof small_proof() {
  IntegrityProof proof;
  proof.nonce.fill(1);
  proof.timestamp = 1700000000;
  proof.ttl = 60;
  proof.action_hash.fill(2);
  proof.action_type = {ActionKind::Read, {}};
  proof.genome_hash = "c0ffee";
  proof.signature = {3, 4};
  return proof;
}

TEST(AuditLogJson, ProofIsItsRecordInObjectFormWithoutWhitespace) {
  // Keys come in a fixed order. The action type is written as its kind name, genome_hash appears
  // under the key "capsule_hash", and a default-constructed status is written as "OK".
  EXPECT_EQ(proof_json(small_proof()), "{\"nonce\":" + bytes_json(32, 1) +
                                           ",\"timestamp\":1700000000,\"ttl\":60,\"action_hash\":" + bytes_json(32, 2) +
                                           ",\"action_type\":\"Read\",\"capsule_hash\":\"c0ffee\",\"status\":\"OK\","
                                           "\"signature\":[3,4]}");
}

// Every kind of value an entry can hold, written and read back.
std::vector<AuditEntry> varied_entries() {
  AuditEntry plain;
  // The path mixes non-ASCII letters, a quote, a backslash, an emoji and a newline, and the
  // metadata holds U+2028 and a control byte, so escaping and unescaping are both exercised.
  plain.action = Action::write_file("/tmp/ünï \"q\" \\ 😀\n", {0, 255});
  plain.action.metadata = "m\u2028\x01";
  plain.proof = small_proof();
  plain.prev_hash.fill(9);
  plain.current_hash.fill(255);
  plain.signature = std::vector<std::uint8_t>(64, 7);
  plain.signer = PublicKey{};
  plain.signer->fill(42);
  // Four copies of one entry, each then varied: the largest index with a custom action and a
  // denial, then no signer with a tampered status and no signature, then an empty payload, no
  // metadata and an empty denial reason.
  std::vector<AuditEntry> entries(4, plain);
  entries[1].index = 18446744073709551615u;
  entries[1].action = Action::custom("deploy\ttab", "");
  entries[1].proof.action_type = {ActionKind::Custom, "x\"y"};
  entries[1].proof.status = StatusFailed{"bad\nline"};
  entries[1].decision = DecisionDenied{"rule \"no-rm\" matched"};
  entries[2].signer.reset();
  entries[2].proof.status = StatusTampered{};
  entries[2].proof.signature.clear();
  entries[3].action.payload = std::vector<std::uint8_t>{};
  entries[3].action.metadata.reset();
  entries[3].decision = DecisionDenied{""};
  return entries;
}

TEST(AuditLogJson, EntriesAndProofsReadBackUnchanged) {
  std::vector<AuditEntry> entries = varied_entries();
  CompactJsonWriter writer;
  writer.begin_array();
  for (const AuditEntry& entry : entries) write_entry_json(writer, entry);
  writer.end_array();
  auto parsed = parse_audit_log(writer.text());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, entries);

  for (const AuditEntry& entry : entries) {
    auto proof = parse_proof_json(proof_json(entry.proof));
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(*proof, entry.proof);
  }
}

TEST(AuditLogJson, SignerIsWrittenLastAndOnlyWhenPresent) {
  std::vector<AuditEntry> entries = varied_entries();
  CompactJsonWriter with, without;
  write_entry_json(with, entries[0]);
  write_entry_json(without, entries[2]);
  EXPECT_TRUE(with.text().ends_with(",\"signer\":" + bytes_json(32, 42) + "}"));
  EXPECT_EQ(without.text().find("signer"), std::string::npos);
  // An entry with index and timestamp left at 0 still writes both fields first, followed by the
  // action object.
  EXPECT_TRUE(without.text().starts_with("{\"index\":0,\"timestamp\":0,\"action\":{\"action_type\":\"Write\","));
}

}  // namespace
}  // namespace vorl
