// Fuzz target for the audit log reader. Any bytes may come in; the reader must neither crash nor
// misbehave under the sanitizers, a refusal must carry the parse prefix and a location, and reading
// the same bytes from a file, through the fixed read buffer, must give the same answer as reading
// them from memory. Scanning the file one entry at a time must give that answer too, and the
// offsets the scan gives each entry must read back as that entry alone, and all of them as the
// whole log's entries. The bytes are also read as one proof alone, which must write back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/entry.hpp"
#include "log/writer.hpp"
#include "log/reader.hpp"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_audit_log: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vorl::parse_audit_log(text);
  if (!parsed) {
    std::string message = parsed.error().message();
    require(message.starts_with("Serialization error in audit log: "), "refusal without the parse prefix");
    require(message.ends_with(")") && message.find(" (line ") != std::string::npos, "refusal without a location");
  }

  // The same bytes read from a file, through the stream the loader uses.
  int fd = memfd_create("fuzz_audit_log", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  require(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size), "writing the memory file failed");
  const vorl::LogSource source{fd, size, {}};
  auto read = vorl::read_audit_log(source);
  require(read.has_value() == parsed.has_value(), "file and memory reads disagree on acceptance");
  if (parsed) {
    require(read->size() == parsed->size(), "file and memory reads disagree on the entry count");
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      require((*read)[i] == (*parsed)[i], "file and memory reads disagree on an entry");
    }
  } else {
    require(read.error() == parsed.error(), "file and memory reads describe the fault differently");
  }

  // The same file scanned, and its entries read back by the offsets the scan gave.
  std::vector<vorl::AuditEntry> scanned;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  auto count = vorl::scan_audit_log(source, [&](vorl::AuditEntry&& entry, std::uint64_t start, std::uint64_t end) {
    scanned.push_back(std::move(entry));
    spans.emplace_back(start, end);
    return std::expected<void, vorl::AuditLogError>{};
  });
  require(count.has_value() == read.has_value(), "the scan and the whole read disagree on acceptance");
  if (read) {
    require(*count == read->size() && scanned == *read, "the scan and the whole read disagree on the entries");
    for (std::size_t i = 0; i < spans.size(); ++i) {
      auto alone = vorl::read_audit_entries(source, spans[i].first, spans[i].second, i);
      require(alone && alone->size() == 1 && alone->front() == (*read)[i], "an entry's offsets do not read it back");
    }
    if (!spans.empty()) {
      auto all = vorl::read_audit_entries(source, spans.front().first, spans.back().second, 0);
      require(all && *all == *read, "the offsets of all entries do not read them back");
    }
  } else {
    require(count.error() == read.error(), "the scan and the whole read describe the fault differently");
  }
  ::close(fd);

  // The same bytes as one proof alone: a refusal is located, and what is accepted is written back
  // as a text that reads back the same.
  auto proof = vorl::parse_proof_json(text);
  if (!proof) {
    require(proof.error().ends_with(")") && proof.error().find(" (line ") != std::string::npos,
            "proof refusal without a location");
  } else {
    auto again = vorl::parse_proof_json(vorl::proof_json(*proof));
    require(again && *again == *proof, "a proof does not read back as it was written");
  }
  return 0;
}
