// Audit decisions: one auditable verdict about one action, and its decision hash, the SHA-256 of the
// decision written as compact JSON. The decision hash is what Merkle trees take as leaves and what
// signed batches commit to, so the JSON text is a byte-exact contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/compact_json.hpp"
#include "records/hashing.hpp"
#include "records/platform.hpp"

namespace vorl {

// DecisionType is the verdict of a decision; the ordinals are fixed.
enum class DecisionType : std::uint8_t { Approve = 0, Deny = 1, HardReset = 2, Violation = 3 };

// decision_type_name is the verdict as the JSON text writes it: "Approve", "Deny", "HardReset" or
// "Violation".
std::string_view decision_type_name(DecisionType type);

// decision_type_repr is the Python text form: "DecisionType.APPROVE", "DecisionType.DENY",
// "DecisionType.HARD_RESET" or "DecisionType.VIOLATION".
std::string_view decision_type_repr(DecisionType type);

// AuditDecision is one decision record. The fields are in the order the JSON text writes them; the
// verdict is written under the key "action_type".
struct AuditDecision {
  std::string id;
  JsonUint timestamp_ns = 0;  // nanoseconds since the Unix epoch, read once at construction
  DecisionType verdict = DecisionType::Approve;
  std::string action;
  std::optional<std::string> rule_applied;
  std::uint32_t violation_count = 0;
  std::optional<std::string> metadata;  // no operation sets it, but the JSON text still carries it

  // AuditDecision stamps the decision with the platform's wall clock, with no rule and a count of
  // 0. The record cannot represent an instant before 1970, so such a clock reading is an internal
  // fault.
  AuditDecision(std::string id, DecisionType verdict, std::string action,
                Platform& platform = system_platform());
};

// decision_json clears out and writes the decision's compact JSON text into it. Passing the same
// buffer each time makes writing allocation-free once the buffer has grown to fit.
void decision_json(const AuditDecision& decision, std::string& out);

// decision_hash is the SHA-256 of decision_json's text, computed afresh on every call. It writes
// the text into a buffer kept per thread.
Hash decision_hash(const AuditDecision& decision);

// decision_repr is "AuditDecision(id='<id>', action='<action>', rule=None)", or with
// rule=Some("<rule>") where the rule is quoted and escaped like quote_debug does; the id and the
// action are inserted unescaped.
std::string decision_repr(const AuditDecision& decision);

}  // namespace vorl
