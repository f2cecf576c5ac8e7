/*
 * Turns audit entries and integrity proofs into compact JSON through a CompactJsonWriter, always
 * writing keys in the same order. A variant that carries no data is written as a bare string, and
 * one that carries data as a one-key object {"Name": data}. Byte sequences are written as arrays
 * of numbers, and an entry's record is nested as its action, proof and decision objects.
 */
#include "audit_log_json.hpp"

#include <span>
#include <variant>

namespace vorl {
namespace {

// Each byte becomes a number from 0 to 255, so the bytes {1, 255} give [1,255] and an empty span
// gives [].
void write_bytes(CompactJsonWriter& w, std::span<const std::uint8_t> bytes) {
  w.begin_array();
  for (std::uint8_t byte : bytes) w.uint_value(byte);
  w.end_array();
}

// write_variant writes a variant that carries data as {"Name": data}; data writes the value.
template <class Data>
void write_variant(CompactJsonWriter& w, std::string_view name, Data data) {
  w.begin_object();
  w.key(name);
  data();
  w.end_object();
}

void write_kind_json(CompactJsonWriter& w, const ActionType& type) {
  // Every kind other than Custom is the bare string that kind_debug_form gives; Custom carries its
  // name, as {"Custom":"name"}.
  if (type.kind != ActionKind::Custom) return w.string_value(kind_debug_form(type));
  write_variant(w, "Custom", [&] { w.string_value(type.custom_name); });
}

void write_status(CompactJsonWriter& w, const VerificationStatus& status) {
  if (std::holds_alternative<StatusOk>(status)) return w.string_value("OK");
  if (std::holds_alternative<StatusTampered>(status)) return w.string_value("Tampered");
  // Failed is the only status that carries data, its reason, as {"Failed":"reason"}.
  write_variant(w, "Failed", [&] { w.string_value(std::get<StatusFailed>(status).reason); });
}

void write_decision(CompactJsonWriter& w, const Decision& decision) {
  if (std::holds_alternative<DecisionApproved>(decision)) return w.string_value("Approved");
  // The data of Denied is itself an object, so a denial reads {"Denied":{"reason":"..."}}.
  write_variant(w, "Denied", [&] {
    w.begin_object();
    w.key("reason");
    w.string_value(std::get<DecisionDenied>(decision).reason);
    w.end_object();
  });
}

void write_action(CompactJsonWriter& w, const Action& action) {
  w.begin_object();
  w.key("action_type");
  write_kind_json(w, action.action_type);
  w.key("target");
  w.string_value(action.target);
  w.key("payload");
  // An absent payload keeps its key and is written as null.
  if (action.payload) write_bytes(w, *action.payload);
  else w.null_value();
  w.key("metadata");
  w.string_or_null(action.metadata);
  w.end_object();
}

}  // namespace

void write_proof_json(CompactJsonWriter& w, const IntegrityProof& proof) {
  w.begin_object();
  w.key("nonce");
  write_bytes(w, proof.nonce);
  w.key("timestamp");
  w.uint_value(proof.timestamp);
  w.key("ttl");
  w.uint_value(proof.ttl);
  w.key("action_hash");
  write_bytes(w, proof.action_hash);
  w.key("action_type");
  write_kind_json(w, proof.action_type);
  w.key("capsule_hash");
  w.string_value(proof.capsule_hash);
  w.key("status");
  write_status(w, proof.status);
  w.key("signature");
  write_bytes(w, proof.signature);
  w.end_object();
}

std::string proof_json(const IntegrityProof& proof) {
  CompactJsonWriter writer;
  write_proof_json(writer, proof);
  // The writer is moved from, so take can hand over its text without a copy.
  return std::move(writer).take();
}

void write_entry_json(CompactJsonWriter& w, const AuditEntry& entry) {
  w.begin_object();
  w.key("index");
  w.uint_value(entry.index);
  w.key("timestamp");
  w.uint_value(entry.timestamp);
  w.key("action");
  write_action(w, entry.action);
  w.key("proof");
  write_proof_json(w, entry.proof);
  w.key("decision");
  write_decision(w, entry.decision);
  w.key("prev_hash");
  write_bytes(w, entry.prev_hash);
  w.key("current_hash");
  write_bytes(w, entry.current_hash);
  w.key("signature");
  write_bytes(w, entry.signature);
  // An absent signer leaves out the key entirely, unlike payload, which is written as null.
  if (entry.signer) {
    w.key("signer");
    write_bytes(w, *entry.signer);
  }
  w.end_object();
}

}  // namespace vorl
