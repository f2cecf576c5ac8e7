#include "log/logger.hpp"

#include "log/chain.hpp"
#include "log/writer.hpp"
#include "records/compact_json.hpp"
#include "records/fault.hpp"

namespace vorl {

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, Platform& platform,
                                                            Interrupt interrupt, AppendStepHook hook) {
  // The key store comes first, so a logger never exists without one.
  return open(path, std::shared_ptr<KeyStore>(SoftwareKeyStore::generate(platform)), platform, std::move(interrupt),
              std::move(hook));
}

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, std::shared_ptr<KeyStore> key_store,
                                                            Platform& platform, Interrupt interrupt,
                                                            AppendStepHook hook) {
  if (!key_store) throw InternalFault("an audit logger needs a key store");
  auto loaded = load_log_file(path, interrupt);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return AuditLogger(std::string(path), platform, std::move(key_store), std::move(*loaded), std::move(interrupt),
                     std::move(hook));
}

std::expected<void, AuditLogError> AuditLogger::reload() {
  auto loaded = load_log_file(path_, interrupt_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  bool extends = loaded->entries.size() >= entries_.size() &&
                 (entries_.empty() || loaded->entries[entries_.size() - 1].current_hash == entries_.back().current_hash);
  if (!extends) {
    return std::unexpected(AuditLogError{AuditLogError::Io{
        "the log file no longer begins with the entries this logger wrote; open a new AuditLogger to append to it"}});
  }
  entries_ = std::move(loaded->entries);
  file_state_ = loaded->state;
  pending_ = std::move(loaded->pending);
  return {};
}

std::expected<AuditEntry, AuditLogError> AuditLogger::append(const Action& action, const IntegrityProof& proof,
                                                             std::optional<std::string> denial_reason) {
  std::vector<Item> items;
  items.push_back(Item{action, proof, std::move(denial_reason)});
  auto appended = append_many(items);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return std::move(appended->front());
}

std::expected<std::vector<AuditEntry>, AuditLogError> AuditLogger::append_many(std::span<const Item> items) {
  if (items.empty()) return std::vector<AuditEntry>{};
  if (file_state_.unknown) {
    if (auto reloaded = reload(); !reloaded) return std::unexpected(std::move(reloaded.error()));
  }
  // The entries are made under the log's lock, after those other loggers appended since this one
  // last read or wrote the log, which must continue the chain it knows.
  std::vector<AuditEntry> since;
  std::vector<AuditEntry> made;
  Appender make = [&](std::vector<AuditEntry> appended) -> std::expected<std::vector<std::string>, AuditLogError> {
    since = std::move(appended);
    if (file_state_.exists) {
      for (std::size_t i = 0; i < since.size(); ++i) {
        const Hash& before = i > 0 ? since[i - 1].current_hash
                                   : (entries_.empty() ? Hash{} : entries_.back().current_hash);
        if (since[i].index != entries_.size() + i || since[i].prev_hash != before) {
          return std::unexpected(AuditLogError{AuditLogError::Io{
              "the log file changed since this logger loaded or wrote it; open a new AuditLogger to append to it"}});
        }
      }
    }
    const AuditEntry* last = !since.empty() ? &since.back() : (entries_.empty() ? nullptr : &entries_.back());
    std::uint64_t next_index = entries_.size() + since.size();
    std::uint64_t timestamp = unix_seconds(*platform_);
    made.clear();
    made.reserve(items.size());
    std::vector<std::string> texts;
    for (const Item& item : items) {
      AuditEntry entry;
      entry.index = next_index++;
      entry.timestamp = timestamp;
      entry.action = item.action;
      entry.proof = item.proof;
      if (item.denial_reason) entry.decision = DecisionDenied{*item.denial_reason};
      if (last != nullptr) entry.prev_hash = last->current_hash;
      entry.signer = key_store_->public_key();
      entry.current_hash = entry_chain_hash(entry);
      auto signature = key_store_->sign(entry.current_hash);
      if (!signature) return std::unexpected(AuditLogError{AuditLogError::Crypto{std::move(signature.error())}});
      entry.signature.assign(signature->begin(), signature->end());
      CompactJsonWriter json;
      write_entry_json(json, entry);
      texts.push_back(std::move(json).take());
      made.push_back(std::move(entry));
      last = &made.back();
    }
    return texts;
  };
  auto written = append_log_entries(path_, file_state_, make, hook_, interrupt_);
  if (!written && !std::holds_alternative<AuditLogError::Unconfirmed>(written.error().kind)) {
    return std::unexpected(std::move(written.error()));
  }
  // Whatever was pending was settled before the entries went in.
  pending_.reset();
  entries_.insert(entries_.end(), std::make_move_iterator(since.begin()), std::make_move_iterator(since.end()));
  entries_.insert(entries_.end(), made.begin(), made.end());
  if (!written) return std::unexpected(std::move(written.error()));
  return made;
}

std::expected<void, AuditLogError> AuditLogger::verify(const std::optional<PublicKey>& key, Progress progress,
                                                       Workers workers) const {
  if (pending_) return std::unexpected(AuditLogError{AuditLogError::Io{*pending_}});
  return verify_audit_chain(entries_, key, std::move(progress), workers);
}

std::expected<void, AuditLogError> AuditLogger::verify(const ChainTrust& trust, Progress progress,
                                                       Workers workers) const {
  if (pending_) return std::unexpected(AuditLogError{AuditLogError::Io{*pending_}});
  return verify_audit_chain(entries_, trust, std::move(progress), workers);
}

}  // namespace vorl
