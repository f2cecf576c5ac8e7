/*
 * Builds decision records stamped from the platform clock, writes each one as compact JSON with a
 * fixed key order, and hashes that text with SHA-256. decision_hash hands a buffer kept per thread
 * to decision_json, which clears it before writing, so a thread allocates only when a decision
 * outgrows the buffer. The name and repr functions turn the four verdicts into their JSON and
 * Python text.
 */
#include "batch/audit_decision.hpp"

#include "records/fault.hpp"
#include "records/proof.hpp"

namespace vorl {
namespace {

// The count is read once; a negative value would wrap to a huge unsigned timestamp, so it becomes
// an internal fault instead.
JsonUint clock_nanoseconds(Platform& platform) {
  auto ns = platform.now().count();
  if (ns < 0) throw InternalFault("system clock is set before the Unix epoch");
  return static_cast<JsonUint>(ns);
}

// The per-thread JSON buffer gives back memory after an unusually large decision instead of
// holding on to it for the thread's lifetime.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

}  // namespace

std::string_view decision_type_name(DecisionType type) {
  switch (type) {
    case DecisionType::Approve: return "Approve";
    case DecisionType::Deny: return "Deny";
    case DecisionType::HardReset: return "HardReset";
    case DecisionType::Violation: return "Violation";
  }
  // Every named verdict returns above, so only a value outside the four enumerators reaches here,
  // such as one cast from a stray byte.
  throw InternalFault("unknown decision type");
}

std::string_view decision_type_repr(DecisionType type) {
  switch (type) {
    case DecisionType::Approve: return "DecisionType.APPROVE";
    case DecisionType::Deny: return "DecisionType.DENY";
    case DecisionType::HardReset: return "DecisionType.HARD_RESET";
    case DecisionType::Violation: return "DecisionType.VIOLATION";
  }
  throw InternalFault("unknown decision type");
}

AuditDecision::AuditDecision(std::string id, DecisionType verdict, std::string action, Platform& platform)
    : id(std::move(id)),
      timestamp_ns(clock_nanoseconds(platform)),
      verdict(verdict),
      action(std::move(action)) {}

// The key order and the null forms written here are what the decision hash covers: moving a key or
// changing how an absent rule is written changes every hash, and so every Merkle root already
// signed.
void decision_json(const AuditDecision& decision, std::string& out) {
  out.clear();
  CompactJsonWriter json(out);
  json.begin_object();
  json.key("id");
  json.string_value(decision.id);
  json.key("timestamp_ns");
  json.uint_value(decision.timestamp_ns);
  json.key("action_type");
  json.string_value(decision_type_name(decision.verdict));
  json.key("action");
  json.string_value(decision.action);
  json.key("rule_applied");
  json.string_or_null(decision.rule_applied);
  json.key("violation_count");
  json.uint_value(decision.violation_count);
  json.key("metadata");
  json.string_or_null(decision.metadata);
  json.end_object();
}

Hash decision_hash(const AuditDecision& decision) {
  thread_local std::string buffer;
  decision_json(decision, buffer);
  Hash hash = sha256(buffer);
  // The hash is taken first because swapping in an empty string drops the text; a buffer grown
  // past 64 KiB is freed, and the next call grows it again from nothing.
  if (buffer.capacity() > kKeptBufferCapacity) std::string().swap(buffer);
  return hash;
}

std::string decision_repr(const AuditDecision& decision) {
  // Only the rule goes through quote_debug, so quotes in the id or the action appear in the repr
  // exactly as stored.
  std::string rule = decision.rule_applied ? "Some(" + quote_debug(*decision.rule_applied) + ")" : "None";
  return "AuditDecision(id='" + decision.id + "', action='" + decision.action + "', rule=" + rule + ")";
}

}  // namespace vorl
