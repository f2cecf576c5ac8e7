#include "audit_logger.hpp"

namespace vorl {

std::expected<AuditLogger, AuditLogError> AuditLogger::open(std::string_view path, Platform& platform) {
  // The key store comes first, so a logger never exists without one.
  std::unique_ptr<KeyStore> key_store = SoftwareKeyStore::generate(platform);
  auto entries = load_audit_log(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return AuditLogger(std::move(key_store), std::move(*entries));
}

}  // namespace vorl
