// The reader: drives the JSON reader over a log held in memory or streamed from a file, bounding what
// one string may cost, and turns the JSON reader's own syntax faults into located descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <vector>

#include "log/entry.hpp"

namespace vorl {

// os_error_text is the operating system's text for an errno value ("No such device or address").
std::string os_error_text(int error_number);

// JsonStringMeter follows a JSON text byte by byte and measures the string or key being read, as
// written (escapes included), so that a reader can refuse an overlong one before it holds it whole
// and a writer can refuse to write one that readers would refuse.
class JsonStringMeter {
 public:
  // take follows one more byte; false once the string being read is longer than kMaxJsonStringBytes.
  bool take(char c) {
    if (!in_string_) {
      if (c == '"') {
        in_string_ = true;
        length_ = 0;
      }
      return true;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      return true;
    }
    return ++length_ <= kMaxJsonStringBytes;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t length_ = 0;
};

// LogSource is what a log is read from: the first `length` bytes of the open file fd, then `tail`,
// which stands in for the rest (an interrupted append's saved tail, for the log as it was before it).
struct LogSource {
  int fd = -1;
  std::uint64_t length = 0;
  std::span<const std::uint8_t> tail;
};

// read_audit_log parses the log streamed from source through one buffer of kAuditLogReadBufferSize
// bytes. A read error is a Parse error naming the operating system's text, whatever the parse of
// the bytes read before it gave. The caller keeps ownership of the file.
[[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> read_audit_log(const LogSource& source);

}  // namespace vorl
