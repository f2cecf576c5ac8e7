// AuditLogger: the entries of one audit log file, loaded when the logger is made, and the logger's
// own key store. It has no lock of its own; its owner serialises access (the Python object holds
// it in a Locked<AuditLogger>).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "audit_log.hpp"
#include "keystore.hpp"
#include "platform.hpp"

namespace vorl {

class AuditLogger {
 public:
  // open creates the logger's key store, then loads the log at path as load_audit_log does: a
  // missing file is an empty log, a file that cannot be opened is Io, bad content is Parse.
  [[nodiscard]] static std::expected<AuditLogger, AuditLogError> open(std::string_view path,
                                                                       Platform& platform = system_platform());

  // entries are the loaded entries in file order.
  const std::vector<AuditEntry>& entries() const { return entries_; }

  // entry_count is the number of loaded entries.
  std::size_t entry_count() const { return entries_.size(); }

 private:
  AuditLogger(std::unique_ptr<KeyStore> key_store, std::vector<AuditEntry> entries)
      : key_store_(std::move(key_store)), entries_(std::move(entries)) {}

  std::unique_ptr<KeyStore> key_store_;
  std::vector<AuditEntry> entries_;
};

}  // namespace vorl
