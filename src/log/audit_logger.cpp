/*
 * Opens an audit log and keeps its entries in memory, together with the state of the file they
 * came from. open loads the file, and append builds the next entry, chained to the last one and
 * signed by the key store. Only after append_log_entry has written the entry to the file does
 * append add it to memory. verify checks only the entries held in memory, not the file.
 */
#include "audit_logger.hpp"

#include "audit_chain.hpp"
#include "audit_log_json.hpp"
#include "compact_json.hpp"
#include "fault.hpp"

namespace vorl {

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, Platform& platform,
                                                            AppendStepHook hook) {
  // The key store comes first, so a logger never exists without one.
  return open(path, std::shared_ptr<KeyStore>(SoftwareKeyStore::generate(platform)), platform, std::move(hook));
}

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, std::shared_ptr<KeyStore> key_store,
                                                            Platform& platform, AppendStepHook hook) {
  // A missing key store is thrown as an internal fault rather than returned as an error.
  if (!key_store) throw InternalFault("an audit logger needs a key store");
  auto loaded = load_log_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return AuditLogger(std::string(path), platform, std::move(key_store), std::move(*loaded), std::move(hook));
}

std::expected<AuditEntry, AuditLogError> AuditLogger::append(const Action& action, const IntegrityProof& proof,
                                                             std::optional<std::string> denial_reason) {
  AuditEntry entry;
  // The index is the number of entries already held, so the first entry gets 0.
  entry.index = entries_.size();
  entry.timestamp = unix_seconds(*platform_);
  entry.action = action;
  entry.proof = proof;
  if (denial_reason) entry.decision = DecisionDenied{std::move(*denial_reason)};
  if (!entries_.empty()) entry.prev_hash = entries_.back().current_hash;
  // The signer is set before hashing because entry_chain_hash covers the signer.
  entry.signer = key_store_->public_key();
  entry.current_hash = entry_chain_hash(entry);
  auto signature = key_store_->sign(entry.current_hash);
  if (!signature) return std::unexpected(AuditLogError{AuditLogError::Crypto{std::move(signature.error())}});
  entry.signature.assign(signature->begin(), signature->end());

  CompactJsonWriter json;
  write_entry_json(json, entry);
  // file_state_ is updated through its reference. The entry joins entries_ only after the write
  // succeeds, so a failed write leaves memory unchanged.
  if (auto written = append_log_entry(path_, file_state_, json.text(), hook_); !written) {
    return std::unexpected(std::move(written.error()));
  }
  entries_.push_back(entry);
  return entry;
}

std::expected<void, AuditLogError> AuditLogger::verify(const std::optional<PublicKey>& key) const {
  return verify_audit_chain(entries_, key);
}

std::expected<void, AuditLogError> AuditLogger::verify(const ChainTrust& trust) const {
  return verify_audit_chain(entries_, trust);
}

}  // namespace vorl
