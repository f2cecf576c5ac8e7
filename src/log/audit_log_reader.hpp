// The audit log reader's file side, shared by the loader and the reader.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "audit_log.hpp"

namespace vorl {

// os_error_text is the operating system's text for an errno value ("No such device or address").
std::string os_error_text(int error_number);

// read_audit_log parses the log streamed from file through one buffer of kAuditLogReadBufferSize
// bytes. A read error is a Parse error naming the operating system's text, whatever the parse of
// the bytes read before it gave. The caller keeps ownership of file.
[[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> read_audit_log(std::FILE* file);

}  // namespace vorl
