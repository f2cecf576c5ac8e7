/*
 * Turns audit-log failures into message text and opens a log file for reading. AuditLogError holds
 * one failure kind in a variant: message renders each kind, byte_list prints hashes as decimal
 * lists, and exception_class sets Crypto apart from the rest. load_audit_log reports an unopenable
 * file as Io with the system's error text, and otherwise hands the open FILE to read_audit_log.
 */
#include "audit_log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "audit_log_reader.hpp"

namespace vorl {
namespace {

// byte_list renders a hash as "[1, 2, 3]".
std::string byte_list(const Hash& hash) {
  std::string out = "[";
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(hash[i]);
  }
  out += ']';
  return out;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

AuditLogExceptionClass AuditLogError::exception_class() const {
  // Only the Crypto kind maps to AuditLogExceptionClass::Crypto; every other kind maps to
  // Exception.
  return std::holds_alternative<Crypto>(kind) ? AuditLogExceptionClass::Crypto : AuditLogExceptionClass::Exception;
}

std::string AuditLogError::message() const {
  struct Render {
    std::string operator()(const Io& io) const { return "IO error in audit log: " + io.text; }
    std::string operator()(const Parse& parse) const { return "Serialization error in audit log: " + parse.description; }
    std::string operator()(const ChainBroken& broken) const {
      return "Audit chain integrity broken at index " + std::to_string(broken.index) + ": expected " +
             byte_list(broken.expected) + ", found " + byte_list(broken.found);
    }
    std::string operator()(const InvalidSignature& invalid) const {
      return "Invalid signature at audit log index " + std::to_string(invalid.index);
    }
    std::string operator()(const Crypto& crypto) const {
      return "Cryptographic error in audit log: " + crypto.error.kind_text();
    }
  };
  return std::visit(Render{}, kind);
}

std::string os_error_text(int error_number) {
  std::array<char, 256> buffer{};
  return strerror_r(error_number, buffer.data(), buffer.size());  // the GNU form returns the text
}

std::expected<std::vector<AuditEntry>, AuditLogError> load_audit_log(std::string_view path) {
  // A path with a NUL in it names nothing the operating system could find; cutting it at the NUL
  // would read some other file.
  if (path.find('\0') != std::string_view::npos) return std::vector<AuditEntry>{};
  std::string c_path(path);
  struct stat metadata {};
  // Any stat failure, not only a missing file, yields an empty log rather than an error.
  if (::stat(c_path.c_str(), &metadata) != 0) return std::vector<AuditEntry>{};
  // The "e" mode asks glibc for close-on-exec; FileCloser closes the stream on every return,
  // including after read_audit_log.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(c_path.c_str(), "rbe"));
  // errno is read straight after fopen, before any other call can overwrite it.
  if (!file) return std::unexpected(AuditLogError{AuditLogError::Io{os_error_text(errno)}});
  return read_audit_log(file.get());
}

}  // namespace vorl
