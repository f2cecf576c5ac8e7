// The reader: drives the JSON reader over a log held in memory or streamed from a file, bounding what
// one string may cost, and turns the JSON reader's own syntax faults into located descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <expected>
#include <functional>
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

// EntryVisitor receives each entry of a log being scanned, with the offsets in the source's text (its
// file bytes, then its tail) of the entry's opening '{' (or '[') and one past its closing '}' (or
// ']'). An error stops the scan, which then returns it.
using EntryVisitor =
    std::function<std::expected<void, AuditLogError>(AuditEntry&& entry, std::uint64_t start, std::uint64_t end)>;

// scan_audit_log reads the log as read_audit_log does, with the same checks and the same failures,
// but holds one entry at a time: each entry goes to visit as soon as it has been read whole, and
// its number is its position among the visits. It gives the number of entries. Entries are visited
// before the rest of the log is read, so a scan that fails may have visited some: what the
// visitor built from them stands only once the scan succeeds.
[[nodiscard]] std::expected<std::uint64_t, AuditLogError> scan_audit_log(const LogSource& source,
                                                                        const EntryVisitor& visit);

// read_audit_entries reads the run of entries whose text is [begin, end) of the source's text:
// entries separated by ',' and whitespace, begin at the first one's opening bracket and end one
// past the last one's closing bracket, as scan_audit_log tells them; an empty range is no entries.
// end may also be the start of the entry after the run: the comma and whitespace before it end the
// run, so that an index of each entry's start (and of the last one's end) is enough to read any run.
// Each entry is checked as the whole log's reader checks it, and a fault is described as that
// reader describes it, entries named from first_index on ("entry 1203: ..."), except that its
// place is told as a byte offset in the source's text (lines before the run are not counted): "...
// (at byte 1843211)". A read error is a Parse error naming the operating system's text, as for the
// whole log. Several threads may read runs of one source at once.
[[nodiscard]] std::expected<std::vector<AuditEntry>, AuditLogError> read_audit_entries(const LogSource& source,
                                                                                      std::uint64_t begin,
                                                                                      std::uint64_t end,
                                                                                      std::size_t first_index);

}  // namespace vorl
