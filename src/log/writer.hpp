// The log's records written as compact JSON in their object form, as schema.hpp describes them:
// keys in field order, byte strings as arrays of byte values, variants by name. What is written here
// reads back through the log reader unchanged.
#pragma once

#include <string>

#include "log/entry.hpp"
#include "records/compact_json.hpp"
#include "records/proof.hpp"

namespace vorl {

// write_proof_json writes proof as the object {"nonce", "timestamp", "ttl", "action_hash",
// "action_type", "capsule_hash", "status", "signature"}.
void write_proof_json(CompactJsonWriter& writer, const IntegrityProof& proof);

// proof_json is write_proof_json's text alone.
std::string proof_json(const IntegrityProof& proof);

// write_entry_json writes entry as the object of its eight fields in field order, followed by
// "signer" when the entry has one.
void write_entry_json(CompactJsonWriter& writer, const AuditEntry& entry);

}  // namespace vorl
