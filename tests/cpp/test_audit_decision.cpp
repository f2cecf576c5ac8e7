/*
 * Tests AuditDecision, a record built from an id, a DecisionType, an action text and the platform
 * clock. Its compact JSON text comes from decision_json, its SHA-256 from decision_hash, and its
 * repr text from decision_repr. The fixture pins the fake clock at 1,700,000,000 seconds, so
 * unless a test moves the clock, every timestamp_ns is that count times 10^9.
 */
#include "batch/audit_decision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_platform.hpp"
#include "records/fault.hpp"

namespace vorl {
namespace {

std::string json_of(const AuditDecision& decision) {
  // json_of gives decision_json a fresh buffer, so each result stands on its own.
  std::string out;
  decision_json(decision, out);
  return out;
}

class AuditDecisionTest : public ::testing::Test {
 protected:
  AuditDecisionTest() { platform.set_unix_seconds(1'700'000'000); }

  AuditDecision make(std::string id, DecisionType type, std::string action) {
    return AuditDecision(std::move(id), type, std::move(action), platform);
  }

  FakePlatform platform;
};

TEST_F(AuditDecisionTest, WorkedExampleTextAndHash) {
  AuditDecision decision = make("1", DecisionType::Approve, "action1");
  // Members come in a fixed order with no spaces, and an absent rule_applied or metadata is
  // written as null.
  EXPECT_EQ(json_of(decision),
            R"({"id":"1","timestamp_ns":1700000000000000000,"action_type":"Approve","action":"action1",)"
            R"("rule_applied":null,"violation_count":0,"metadata":null})");
  EXPECT_EQ(to_hex(decision_hash(decision)), "997c33ea8149a7b0cef0f684fab8ae5a94d292f9e65be9672bb8f5acc67bde4b");
}

TEST_F(AuditDecisionTest, TimestampIsTheClockInNanoseconds) {
  platform.clock = std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789);
  // 1,700,000,000 s plus 123,456,789 ns gives 1,700,000,000,123,456,789 ns; a clock at zero gives
  // 0.
  EXPECT_EQ(make("a", DecisionType::Deny, "b").timestamp_ns, static_cast<JsonUint>(1'700'000'000'123'456'789ULL));
  platform.clock = std::chrono::nanoseconds(0);
  EXPECT_EQ(make("a", DecisionType::Deny, "b").timestamp_ns, 0u);
}

TEST_F(AuditDecisionTest, ClockBeforeTheEpochIsAnInternalFault) {
  platform.clock = std::chrono::nanoseconds(-1);
  // A reading before the epoch has no unsigned nanosecond count, so construction throws
  // InternalFault.
  EXPECT_THROW(make("a", DecisionType::Approve, "b"), InternalFault);
}

TEST_F(AuditDecisionTest, EveryFieldInItsPlace) {
  AuditDecision decision = make("d-7", DecisionType::HardReset, "rm -rf /");
  // ~0 of JsonUint prints as 2^128 - 1, so the type is 128 bits wide and the writer must print all
  // 39 digits.
  decision.timestamp_ns = ~static_cast<JsonUint>(0);  // 39 digits
  decision.rule_applied = "no deletes";
  // 4,294,967,295 is 2^32 - 1.
  decision.violation_count = 4'294'967'295u;
  EXPECT_EQ(json_of(decision),
            R"({"id":"d-7","timestamp_ns":340282366920938463463374607431768211455,"action_type":"HardReset",)"
            R"("action":"rm -rf /","rule_applied":"no deletes","violation_count":4294967295,"metadata":null})");
}

TEST_F(AuditDecisionTest, TextsAreEscapedOnlyWhereCompactJsonRequires) {
  AuditDecision decision = make("say \"hi\"\\", DecisionType::Violation, "line\nnext\ttab\x01");
  decision.rule_applied = "caf\xc3\xa9 \xe6\x97\xa5/\x7f";
  EXPECT_EQ(json_of(decision),
            "{\"id\":\"say \\\"hi\\\"\\\\\",\"timestamp_ns\":1700000000000000000,\"action_type\":\"Violation\","
            "\"action\":\"line\\nnext\\ttab\\u0001\",\"rule_applied\":\"caf\xc3\xa9 \xe6\x97\xa5/\x7f\","
            "\"violation_count\":0,\"metadata\":null}");
  // The hash is the SHA-256 of exactly that JSON text.
  EXPECT_EQ(decision_hash(decision), sha256(json_of(decision)));
}

TEST_F(AuditDecisionTest, EmptyTextsAreEmptyStrings) {
  EXPECT_EQ(json_of(make("", DecisionType::Approve, "")),
            R"({"id":"","timestamp_ns":1700000000000000000,"action_type":"Approve","action":"",)"
            R"("rule_applied":null,"violation_count":0,"metadata":null})");
}

TEST_F(AuditDecisionTest, JsonReplacesWhatTheBufferHeld) {
  std::string buffer = "a much longer leftover from an earlier decision that must not survive";
  AuditDecision decision = make("1", DecisionType::Approve, "action1");
  // The buffer's old contents are replaced, not appended to, so no part of the longer leftover may
  // remain.
  decision_json(decision, buffer);
  EXPECT_EQ(buffer, json_of(decision));
}

TEST_F(AuditDecisionTest, HashFollowsTheCurrentFields) {
  AuditDecision decision = make("1", DecisionType::Approve, "action1");
  const Hash original = decision_hash(decision);
  // Hashing unchanged fields twice gives the same value.
  EXPECT_EQ(decision_hash(decision), original);

  AuditDecision with_rule = decision;
  with_rule.rule_applied = "r";
  AuditDecision with_count = decision;
  with_count.violation_count = 1;
  AuditDecision other_type = decision;
  other_type.verdict = DecisionType::Deny;
  AuditDecision later = decision;
  later.timestamp_ns += 1;
  // Each copy differs from the original in one field, and each such change must change the hash.
  for (const AuditDecision* changed : {&with_rule, &with_count, &other_type, &later}) {
    EXPECT_NE(decision_hash(*changed), original) << json_of(*changed);
  }
}

TEST_F(AuditDecisionTest, LargeDecisionsHashLikeSmallOnes) {
  // Larger than the per-thread buffer keeps between calls.
  AuditDecision decision = make("big", DecisionType::Approve, std::string(200'000, 'x'));
  EXPECT_EQ(decision_hash(decision), sha256(json_of(decision)));
  AuditDecision small = make("1", DecisionType::Approve, "action1");
  EXPECT_EQ(to_hex(decision_hash(small)), "997c33ea8149a7b0cef0f684fab8ae5a94d292f9e65be9672bb8f5acc67bde4b");
}

TEST(DecisionTypeTest, NamesAndReprs) {
  const struct {
    DecisionType type;
    std::uint8_t ordinal;
    const char* name;
    const char* repr;
  } cases[] = {
      {DecisionType::Approve, 0, "Approve", "DecisionType.APPROVE"},
      {DecisionType::Deny, 1, "Deny", "DecisionType.DENY"},
      {DecisionType::HardReset, 2, "HardReset", "DecisionType.HARD_RESET"},
      {DecisionType::Violation, 3, "Violation", "DecisionType.VIOLATION"},
  };
  for (const auto& c : cases) {
    // The underlying values are fixed at 0 to 3, in this order.
    EXPECT_EQ(static_cast<std::uint8_t>(c.type), c.ordinal);
    EXPECT_EQ(decision_type_name(c.type), c.name);
    EXPECT_EQ(decision_type_repr(c.type), c.repr);
  }
}

TEST_F(AuditDecisionTest, Repr) {
  using namespace std::string_literals;
  AuditDecision decision = make("it's \"1\"", DecisionType::Approve, "a\nb");
  // The id and action are shown between single quotes without escaping, so the inner quotes and
  // the newline appear raw.
  EXPECT_EQ(decision_repr(decision), "AuditDecision(id='it's \"1\"', action='a\nb', rule=None)");
  const struct {
    std::string rule;
    std::string shown;
  } cases[] = {
      {"no deletes", R"(Some("no deletes"))"},
      {"", R"(Some(""))"},
      {"say \"no\" \\ now", R"(Some("say \"no\" \\ now"))"},
      {"\t\r\n\0"s, R"(Some("\t\r\n\0"))"},
      {"bell\x07 del\x7f", R"(Some("bell\u{7} del\u{7f}"))"},
      {"caf\xc3\xa9", "Some(\"caf\xc3\xa9\")"},
  };
  for (const auto& c : cases) {
    decision.rule_applied = c.rule;
    EXPECT_EQ(decision_repr(decision), "AuditDecision(id='it's \"1\"', action='a\nb', rule=" + c.shown + ")");
  }
}

}  // namespace
}  // namespace vorl
