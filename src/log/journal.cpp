#include "log/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "records/byte_writer.hpp"
#include "records/proof.hpp"

namespace vorl::journal {

using namespace file_io;

namespace {

constexpr std::string_view kRecordMagic = "VORLJNL4";
constexpr std::string_view kRollbackMagic = "VORLJNL3";
constexpr std::string_view kEarlierRollbackMagic = "VORLJNL2";
constexpr std::size_t kMagicSize = kRecordMagic.size();

std::size_t header_size(int layout) {
  switch (layout) {
    case 4: return kMagicSize + 8 * 8;
    case 3: return kMagicSize + 6 * 8;
    default: return kMagicSize + 4 * 8 + 32;
  }
}

// kMaxRecordBytes is the longest record an append can write; kMaxJournalBytes the longest journal
// file: a full cycle and one record. A longer file is none of ours.
constexpr std::uint64_t kMaxRecordBytes = kMagicSize + 8 * 8 + kMaxAnchor + kMaxLogTailBytes + kMaxNewTail + 32;
constexpr std::uint64_t kMaxJournalBytes = kCycleBytes + kMaxRecordBytes;

std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

struct Decoded {
  Journal record;
  std::size_t size;  // the record's bytes, checksum included
};

// decode_record gives the record at the start of bytes, or nothing when there is not a whole one
// there: a cleared magic, a record cut short, no record at all, or, when checked, one whose
// checksum fails. Unchecked, only the header's sizes are trusted, within bytes.
std::optional<Decoded> decode_record(std::span<const std::uint8_t> bytes, bool checked) {
  Journal record;
  if (starts_with(bytes, kRecordMagic)) {
    record.layout = 4;
  } else if (starts_with(bytes, kRollbackMagic)) {
    record.layout = 3;
  } else if (starts_with(bytes, kEarlierRollbackMagic)) {
    record.layout = 2;
  } else {
    return std::nullopt;
  }
  std::size_t header = header_size(record.layout);
  if (bytes.size() < header + 32) return std::nullopt;
  record.length = read_u64(bytes.subspan(8));
  record.cut = read_u64(bytes.subspan(16));
  record.new_length = read_u64(bytes.subspan(24));
  std::uint64_t anchor_size = read_u64(bytes.subspan(32));
  if (anchor_size > kMaxAnchor || anchor_size > record.cut || record.cut > record.length ||
      record.cut > record.new_length || record.length - record.cut > kMaxLogTailBytes ||
      record.new_length - record.cut > kMaxNewTail) {
    return std::nullopt;
  }
  std::uint64_t new_tail_size = record.layout == 2 ? 0 : record.new_length - record.cut;
  std::uint64_t covered_size = header + anchor_size + (record.length - record.cut) + new_tail_size;
  if (covered_size + 32 > bytes.size()) return std::nullopt;
  std::span<const std::uint8_t> covered = bytes.first(covered_size);
  if (checked) {
    Hash checksum = sha256(covered);
    if (!std::equal(checksum.begin(), checksum.end(), bytes.begin() + covered_size)) return std::nullopt;
  }
  if (record.layout == 2) {
    std::copy_n(covered.begin() + 40, 32, record.new_tail_hash.begin());
  } else {
    record.device = read_u64(bytes.subspan(40));
    record.inode = read_u64(bytes.subspan(48));
    if (record.layout == 4) {
      record.cycle = read_u64(bytes.subspan(56));
      record.boot = read_u64(bytes.subspan(64));
    }
  }
  auto rest = covered.subspan(header);
  auto take = [&rest](std::vector<std::uint8_t>& out, std::uint64_t n) {
    out.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  };
  take(record.anchor, anchor_size);
  take(record.old_tail, record.length - record.cut);
  take(record.new_tail, new_tail_size);
  return Decoded{std::move(record), covered_size + 32};
}

// claimed_size is the size the record header at the front of bytes claims for its record, if a
// plausible header of the current layout is there.
std::optional<std::uint64_t> claimed_size(std::span<const std::uint8_t> bytes) {
  if (!starts_with(bytes, kRecordMagic) || bytes.size() < header_size(4)) return std::nullopt;
  std::uint64_t length = read_u64(bytes.subspan(8)), cut = read_u64(bytes.subspan(16));
  std::uint64_t new_length = read_u64(bytes.subspan(24)), anchor = read_u64(bytes.subspan(32));
  if (anchor > kMaxAnchor || cut > length || cut > new_length || length - cut > kMaxLogTailBytes ||
      new_length - cut > kMaxNewTail) {
    return std::nullopt;
  }
  return header_size(4) + anchor + (length - cut) + (new_length - cut) + 32;
}

// read_records takes the records of one cycle from the front of bytes, which lie at offset base in
// the journal file, up to the first that is not whole (checked) or not plausible (unchecked); the
// first must carry cycle when it is not 0. It tells where they ended and where the last began.
std::vector<Journal> read_records(std::span<const std::uint8_t> bytes, bool checked, std::uint64_t base,
                                  std::uint64_t cycle, std::uint64_t& end, std::uint64_t& last_start) {
  std::vector<Journal> records;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::optional<Decoded> decoded = decode_record(bytes.subspan(offset), checked);
    if (!decoded || decoded->record.layout != 4) break;
    const Journal& r = decoded->record;
    if (records.empty() && cycle != 0 && r.cycle != cycle) break;
    if (!records.empty()) {
      const Journal& first = records.front();
      const Journal& last = records.back();
      if (r.cycle != first.cycle || r.device != first.device || r.inode != first.inode ||
          r.length != last.new_length || r.cut < last.cut) {
        break;
      }
    }
    last_start = base + offset;
    offset += decoded->size;
    records.push_back(std::move(decoded->record));
  }
  end = base + offset;
  return records;
}

// read_cycle takes the records of the cycle at the front of bytes (rule 3).
std::vector<Journal> read_cycle(std::span<const std::uint8_t> bytes, bool checked, std::uint64_t& end,
                                std::uint64_t& last_start) {
  return read_records(bytes, checked, 0, 0, end, last_start);
}

// view_of is what the records write from the first one's cut on, applied in order.
std::vector<std::uint8_t> view_of(std::span<const Journal> records) {
  std::uint64_t start = records.front().cut;
  std::vector<std::uint8_t> view;
  for (const Journal& r : records) {
    // read_cycle saw to it that each record starts within what the ones before it left.
    view.resize(r.new_length - start);
    std::copy(r.new_tail.begin(), r.new_tail.end(), view.begin() + static_cast<std::ptrdiff_t>(r.cut - start));
  }
  return view;
}

std::unexpected<AuditLogError> foreign_journal(const std::string& journal_path) {
  return std::unexpected(io_error("the rollback journal " + quote_debug(journal_path) +
                                  " was not written for this log file; move it away once the log is checked"));
}

// open_journal opens the file in the journal's place, refusing anything that is not a regular file
// of one name and of a journal's size, without blocking. A missing file gives an empty Fd.
std::expected<file_io::Fd, AuditLogError> open_journal(const std::string& journal_path, int flags) {
  file_io::Fd fd(::open(journal_path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return file_io::Fd{};
    if (errno == ELOOP) return not_a_regular_file("the rollback journal", journal_path, S_IFLNK);
    if (errno == EISDIR) return not_a_regular_file("the rollback journal", journal_path, S_IFDIR);
    return failure("cannot open the rollback journal " + quote_debug(journal_path), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the rollback journal's metadata", errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("the rollback journal", journal_path, st.st_mode);
  if (st.st_nlink != 1) {
    return std::unexpected(io_error("the rollback journal " + quote_debug(journal_path) +
                                    " has more than one name; a journal is never written through a hard link"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes) {
    return std::unexpected(io_error(quote_debug(journal_path) + " is larger than any rollback journal (" +
                                    std::to_string(kMaxJournalBytes) + " bytes); move it away"));
  }
  return fd;
}

// matches_at: the log holds expected at offset.
std::expected<bool, AuditLogError> matches_at(int log_fd, std::span<const std::uint8_t> expected, std::uint64_t offset) {
  std::vector<std::uint8_t> found(expected.size());
  if (int e = read_at(log_fd, found, static_cast<off_t>(offset))) return failure("cannot read the log file", e);
  return std::equal(found.begin(), found.end(), expected.begin());
}

// judge_rollback tells what an earlier layout's record says of the log, whose metadata is st:
// Finished, Unfinished, or a refusal when the record belongs to another file or another state of
// this one.
std::expected<Verdict, AuditLogError> judge_rollback(int log_fd, const struct stat& st, const Journal& journal,
                                                   const std::string& journal_path) {
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < journal.cut) return foreign_journal(journal_path);
  auto anchored = matches_at(log_fd, journal.anchor, journal.cut - journal.anchor.size());
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  if (!*anchored) return foreign_journal(journal_path);
  if (size == journal.new_length) {
    std::vector<std::uint8_t> found(journal.new_length - journal.cut);
    if (int e = read_at(log_fd, found, static_cast<off_t>(journal.cut))) return failure("cannot read the log file", e);
    bool whole = journal.layout == 2 ? sha256(found) == journal.new_tail_hash : found == journal.new_tail;
    if (whole) return Verdict::Finished;
  }
  // An unfinished append wrote part of the new tail over the old one, and may have made the file
  // longer (with zeros where a power cut lost what was written). Any other log is another state.
  if (journal.layout == 2 || journal.device != static_cast<std::uint64_t>(st.st_dev) ||
      journal.inode != static_cast<std::uint64_t>(st.st_ino) ||
      (size != journal.new_length && (size < journal.length || size > std::max(journal.length, journal.new_length)))) {
    return foreign_journal(journal_path);
  }
  std::vector<std::uint8_t> found(size - journal.cut);
  if (int e = read_at(log_fd, found, static_cast<off_t>(journal.cut))) return failure("cannot read the log file", e);
  bool untouched = size == journal.length;
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::uint64_t at = journal.cut + i;
    bool old_byte = at < journal.length && found[i] == journal.old_tail[i];
    bool new_byte = at < journal.new_length && found[i] == journal.new_tail[i];
    bool lost_byte = at >= journal.length && found[i] == 0;
    if (!old_byte && !new_byte && !lost_byte) return foreign_journal(journal_path);
    untouched &= old_byte;
  }
  // A log that is still exactly the old one was never touched: nothing is pending.
  return untouched ? Verdict::None : Verdict::Unfinished;
}

// holds_view: the log is exactly its first `start` bytes followed by view.
std::expected<bool, AuditLogError> holds_view(int log_fd, const struct stat& st, std::uint64_t start,
                                              std::span<const std::uint8_t> view) {
  if (static_cast<std::uint64_t>(st.st_size) != start + view.size()) return false;
  return matches_at(log_fd, view, start);
}

// written_for tells whether a log which does not hold the view of records is one they were written
// for, as a crash or a power cut may have left it (rule 5).
std::expected<bool, AuditLogError> written_for(int log_fd, const struct stat& st, std::span<const Journal> records,
                                               std::span<const std::uint8_t> view) {
  const Journal& first = records.front();
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t longest = first.length;
  for (const Journal& r : records) longest = std::max(longest, r.new_length);
  if (first.device != static_cast<std::uint64_t>(st.st_dev) || first.inode != static_cast<std::uint64_t>(st.st_ino) ||
      size < first.cut || size > longest) {
    return false;
  }
  // Every anchor must be in place: the first in the log, the others in the view (or, for the part
  // before the first cut, in the log again).
  std::uint64_t start = first.cut;
  std::vector<std::uint8_t> before(std::min(start, kMaxAnchor));
  if (int e = read_at(log_fd, before, static_cast<off_t>(start - before.size()))) return failure("cannot read the log file", e);
  auto byte_at = [&](std::uint64_t at) { return at < start ? before[before.size() - (start - at)] : view[at - start]; };
  for (const Journal& r : records) {
    for (std::size_t i = 0; i < r.anchor.size(); ++i) {
      if (byte_at(r.cut - r.anchor.size() + i) != r.anchor[i]) return false;
    }
  }
  std::vector<std::uint8_t> found(size - start);
  if (int e = read_at(log_fd, found, static_cast<off_t>(start))) return failure("cannot read the log file", e);
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::uint64_t at = start + i;
    std::uint8_t b = found[i];
    bool placed = (at >= first.length && b == 0) || (i < view.size() && b == view[i]) ||
                  (at < first.length && b == first.old_tail[i]);
    for (std::size_t k = 0; !placed && k < records.size(); ++k) {
      const Journal& r = records[k];
      placed = at >= r.cut && at < r.new_length && b == r.new_tail[at - r.cut];
    }
    if (!placed) return false;
  }
  return true;
}

// judge_cycle tells what the records of the current cycle say of the log (rule 5).
//
// Since the system booted, the log's writes stay in memory and every reader sees them, so only the
// last record can be missing from the log: its append stopped between its sync and its write to
// the log. A log that is neither what that record left nor what it was written for has been changed
// since by someone else, and the records, all in the log before the change, mean nothing to it any
// more. After a restart (or where the boot cannot be told) any of a cycle's writes may have been
// lost, so the whole cycle is judged, and a log it cannot account for is refused.
file_io::Status judge_cycle(Finding& finding, std::span<const std::uint8_t> bytes, int log_fd, const struct stat& st,
                            const std::string& journal_path) {
  auto judge = [&](bool checked) -> std::expected<bool, AuditLogError> {
    finding.records = read_cycle(bytes, checked, finding.next_offset, finding.last_offset);
    if (finding.records.empty()) return true;
    std::span<const Journal> judged(finding.records);
    bool same_boot = this_boot() != 0 && finding.records.back().boot == this_boot();
    if (same_boot) judged = judged.last(1);
    std::vector<std::uint8_t> view = view_of(judged);
    std::uint64_t start = judged.front().cut;
    auto held = holds_view(log_fd, st, start, view);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) {
      finding.continues = true;
      return true;
    }
    if (!checked) return false;
    auto redo = written_for(log_fd, st, judged, view);
    if (!redo) return std::unexpected(std::move(redo.error()));
    if (!*redo) {
      if (same_boot) return true;
      return std::unexpected(foreign_journal(journal_path).error());
    }
    finding.verdict = Verdict::Redo;
    finding.view_cut = start;
    finding.view_tail = std::move(view);
    return true;
  };
  // Commonly the log holds what the records say, and no record needs its checksum checked.
  auto done = judge(false);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return {};
  if (auto checked = judge(true); !checked) return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace

std::uint64_t this_boot() {
  static const std::uint64_t boot = [] {
    std::array<std::uint8_t, 64> text{};
    file_io::Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::uint64_t{0};
    ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n <= 0) return std::uint64_t{0};
    Hash hash = sha256(std::span<const std::uint8_t>(text.data(), static_cast<std::size_t>(n)));
    std::uint64_t id = read_u64(hash);
    return id == 0 ? 1 : id;
  }();
  return boot;
}

std::string path_of(const std::string& log_path) { return log_path + ".journal"; }

std::uint64_t encoded_size(const Journal& journal) {
  return header_size(4) + journal.anchor.size() + journal.old_tail.size() + journal.new_tail.size() + 32;
}

std::vector<std::uint8_t> encode(const Journal& journal) {
  ByteWriter w(encoded_size(journal));
  w.raw(as_bytes(kRecordMagic));
  w.u64(journal.length);
  w.u64(journal.cut);
  w.u64(journal.new_length);
  w.u64(journal.anchor.size());
  w.u64(journal.device);
  w.u64(journal.inode);
  w.u64(journal.cycle);
  w.u64(journal.boot);
  w.raw(journal.anchor);
  w.raw(journal.old_tail);
  w.raw(journal.new_tail);
  std::vector<std::uint8_t> bytes = std::move(w).take();
  Hash checksum = sha256(bytes);
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

int restore(int log_fd, const Journal& journal) {
  if (int e = write_at(log_fd, journal.old_tail, static_cast<off_t>(journal.cut))) return e;
  if (int e = truncate_to(log_fd, journal.length)) return e;
  return sync_data(log_fd);
}

namespace {

// kHintWindow is how much of the journal an append with a hint reads at first, from the hinted record.
constexpr std::size_t kHintWindow = 16 * 1024;

// follow_hint reads the records from the hinted one on, and tells whether the log holds what the
// last of them says, written since the system started: the common case of an append, for which
// the records before the hinted one were judged already. Anything else is left to the whole
// judgement (false).
std::expected<bool, AuditLogError> follow_hint(Finding& finding, const JournalHint& hint, int log_fd,
                                               const struct stat& st) {
  int fd = finding.fd.get();
  std::array<std::uint8_t, kMagicSize + 8 * 8> front{};
  if (finding.file_size < front.size() || hint.last_offset >= finding.file_size) return false;
  if (int e = read_at(fd, front, 0)) return failure("cannot read the rollback journal", e);
  if (!starts_with(front, kRecordMagic) || read_u64(std::span(front).subspan(56)) != hint.cycle) return false;
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(kHintWindow, finding.file_size - hint.last_offset));
  if (int e = read_at(fd, bytes, static_cast<off_t>(hint.last_offset))) return failure("cannot read the rollback journal", e);
  std::uint64_t end = 0, last_start = 0;
  const std::uint64_t available = finding.file_size - hint.last_offset;
  for (;;) {
    finding.records = read_records(bytes, false, hint.last_offset, hint.cycle, end, last_start);
    // The walk stops at the first bytes that are not a record of the cycle; unless all of those
    // bytes were read (the whole record a header there claims, or else a whole header), more of
    // the file is read and the walk done again.
    std::uint64_t at = end - hint.last_offset;
    std::uint64_t needed = at + header_size(4) + 32;
    if (auto claimed = claimed_size(std::span(bytes).subspan(at))) needed = at + *claimed;
    if (needed <= bytes.size() || bytes.size() >= available) break;
    std::size_t had = bytes.size();
    bytes.resize(std::min<std::uint64_t>(available, std::max<std::uint64_t>(needed, had + kHintWindow)));
    if (int e = read_at(fd, std::span(bytes).subspan(had), static_cast<off_t>(hint.last_offset + had))) {
      return failure("cannot read the rollback journal", e);
    }
  }
  if (finding.records.empty() || this_boot() == 0 || finding.records.back().boot != this_boot()) return false;
  const Journal& last = finding.records.back();
  auto held = holds_view(log_fd, st, last.cut, last.new_tail);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return false;
  finding.next_offset = end;
  finding.last_offset = last_start;
  finding.continues = true;
  return true;
}

}  // namespace

std::expected<Finding, AuditLogError> examine(const std::string& journal_path, int log_fd,
                                                     const struct stat& st, bool writer, JournalHint* hint) {
  auto opened = open_journal(journal_path, writer ? O_RDWR : O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Finding finding;
  finding.fd = std::move(*opened);
  if (!finding.fd) return finding;
  struct stat jst {};
  if (::fstat(finding.fd.get(), &jst) != 0) return failure("cannot read the rollback journal's metadata", errno);
  finding.file_size = static_cast<std::uint64_t>(jst.st_size);
  auto keep_hint = [&] {
    if (hint == nullptr) return;
    *hint = finding.records.empty() || finding.verdict != Verdict::None
                ? JournalHint{}
                : JournalHint{static_cast<std::uint64_t>(jst.st_dev), static_cast<std::uint64_t>(jst.st_ino),
                              finding.records.front().cycle, finding.last_offset};
  };
  if (hint != nullptr && hint->cycle != 0 && hint->device == static_cast<std::uint64_t>(jst.st_dev) &&
      hint->inode == static_cast<std::uint64_t>(jst.st_ino)) {
    auto followed = follow_hint(finding, *hint, log_fd, st);
    if (!followed) return std::unexpected(std::move(followed.error()));
    if (*followed) {
      keep_hint();
      return finding;
    }
    finding.records.clear();
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(jst.st_size));
  if (int e = read_at(finding.fd.get(), bytes, 0)) return failure("cannot read the rollback journal", e);
  if (starts_with(bytes, kRecordMagic)) {
    if (auto judged = judge_cycle(finding, bytes, log_fd, st, journal_path); !judged) return std::unexpected(judged.error());
    keep_hint();
    return finding;
  }
  keep_hint();
  std::optional<Decoded> rollback = decode_record(bytes, true);
  if (!rollback) return finding;
  auto verdict = judge_rollback(log_fd, st, rollback->record, journal_path);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  finding.verdict = *verdict;
  finding.journal = std::move(rollback->record);
  return finding;
}

std::string pending_text(const std::string& journal_path, const Journal& journal) {
  return "an append to this log was interrupted and is not rolled back yet: the log holds part of a new entry, "
         "and the rollback journal " + quote_debug(journal_path) + " holds the " +
         std::to_string(journal.old_tail.size()) + " bytes it overwrote; the next append rolls it back";
}

std::expected<file_io::Fd, AuditLogError> create(const std::string& journal_path, mode_t mode, int directory_fd) {
  file_io::Fd fd(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
  if (!fd) return failure("cannot create the rollback journal " + quote_debug(journal_path), errno);
  static const std::vector<std::uint8_t> kZeros(kCycleBytes);
  if (int e = write_at(fd.get(), kZeros, 0)) return failure("cannot write the rollback journal", e);
  if (int e = sync_all(fd.get())) return failure("cannot sync the rollback journal", e);
  if (int e = sync_all(directory_fd)) return failure("cannot sync the log's directory", e);
  return fd;
}

file_io::Status check_place(const std::string& journal_path, int journal_fd, std::uint64_t size) {
  // A record's first write may have been cut short, so a start of a magic is a journal's too.
  std::array<std::uint8_t, kMagicSize> magic{};
  std::span<std::uint8_t> start(magic.data(), std::min<std::size_t>(kMagicSize, static_cast<std::size_t>(size)));
  auto begins = [&start](std::string_view m) { return std::equal(start.begin(), start.end(), m.begin()); };
  bool ours = read_at(journal_fd, start, 0) == 0 &&
              (begins(kRecordMagic) || begins(kRollbackMagic) || begins(kEarlierRollbackMagic) ||
               std::all_of(start.begin(), start.end(), [](std::uint8_t b) { return b == 0; }));
  if (!ours) {
    return std::unexpected(io_error(quote_debug(journal_path) +
                                    " is in the rollback journal's place but is not a journal; move it away"));
  }
  return {};
}

}  // namespace vorl::journal
