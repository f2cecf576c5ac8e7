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

constexpr std::string_view kJournalMagic = "VORLJNL3";
constexpr std::string_view kEarlierJournalMagic = "VORLJNL2";
constexpr std::size_t kMagicSize = kJournalMagic.size();
constexpr std::size_t kJournalHeaderSize = kMagicSize + 6 * 8;
constexpr std::size_t kEarlierJournalHeaderSize = kMagicSize + 4 * 8 + 32;
// An append's new tail is ",\n", the entry, "\n]\n".
constexpr std::uint64_t kMaxNewTail = kMaxEntryBytes + 5;
// kMaxJournalBytes is the longest journal an append can write; a longer file is none of ours.
constexpr std::uint64_t kMaxJournalBytes = kJournalHeaderSize + kMaxAnchor + kMaxLogTailBytes + kMaxNewTail + 32;

std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// decode_journal gives the journal at the start of bytes, or nothing when there is not a whole one
// there: a disarmed journal, one cut short, one whose checksum fails, or no journal at all.
std::optional<Journal> decode_journal(std::span<const std::uint8_t> bytes) {
  Journal journal;
  journal.earlier_layout = starts_with(bytes, kEarlierJournalMagic);
  if (!journal.earlier_layout && !starts_with(bytes, kJournalMagic)) return std::nullopt;
  std::size_t header = journal.earlier_layout ? kEarlierJournalHeaderSize : kJournalHeaderSize;
  if (bytes.size() < header + 32) return std::nullopt;
  journal.length = read_u64(bytes.subspan(8));
  journal.cut = read_u64(bytes.subspan(16));
  journal.new_length = read_u64(bytes.subspan(24));
  std::uint64_t anchor_size = read_u64(bytes.subspan(32));
  if (anchor_size > kMaxAnchor || anchor_size > journal.cut || journal.cut > journal.length ||
      journal.cut > journal.new_length || journal.length - journal.cut > kMaxLogTailBytes ||
      journal.new_length - journal.cut > kMaxNewTail) {
    return std::nullopt;
  }
  std::uint64_t new_tail_size = journal.earlier_layout ? 0 : journal.new_length - journal.cut;
  std::uint64_t covered_size = header + anchor_size + (journal.length - journal.cut) + new_tail_size;
  if (covered_size + 32 > bytes.size()) return std::nullopt;
  std::span<const std::uint8_t> covered = bytes.first(covered_size);
  Hash checksum = sha256(covered);
  if (!std::equal(checksum.begin(), checksum.end(), bytes.begin() + covered_size)) return std::nullopt;
  if (journal.earlier_layout) {
    std::copy_n(covered.begin() + 40, 32, journal.new_tail_hash.begin());
  } else {
    journal.device = read_u64(bytes.subspan(40));
    journal.inode = read_u64(bytes.subspan(48));
  }
  auto rest = covered.subspan(header);
  auto take = [&rest](std::vector<std::uint8_t>& out, std::uint64_t n) {
    out.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  };
  take(journal.anchor, anchor_size);
  take(journal.old_tail, journal.length - journal.cut);
  take(journal.new_tail, new_tail_size);
  return journal;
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

// judge tells what journal says of the log, whose metadata is st: Finished, Unfinished, or a
// refusal when the journal belongs to another file or another state of this one.
std::expected<Verdict, AuditLogError> judge(int log_fd, const struct stat& st, const Journal& journal,
                                                   const std::string& journal_path) {
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < journal.cut) return foreign_journal(journal_path);
  auto anchored = matches_at(log_fd, journal.anchor, journal.cut - journal.anchor.size());
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  if (!*anchored) return foreign_journal(journal_path);
  if (size == journal.new_length) {
    std::vector<std::uint8_t> found(journal.new_length - journal.cut);
    if (int e = read_at(log_fd, found, static_cast<off_t>(journal.cut))) return failure("cannot read the log file", e);
    bool whole = journal.earlier_layout ? sha256(found) == journal.new_tail_hash : found == journal.new_tail;
    if (whole) return Verdict::Finished;
  }
  // An unfinished append wrote part of the new tail over the old one, and may have made the file
  // longer (with zeros where a power cut lost what was written). Any other log is another state.
  if (journal.earlier_layout || journal.device != static_cast<std::uint64_t>(st.st_dev) ||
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

}  // namespace

std::string path_of(const std::string& log_path) { return log_path + ".journal"; }

std::vector<std::uint8_t> encode(const Journal& journal) {
  ByteWriter w(kJournalHeaderSize + journal.anchor.size() + journal.old_tail.size() + journal.new_tail.size() + 32);
  w.raw(as_bytes(kJournalMagic));
  w.u64(journal.length);
  w.u64(journal.cut);
  w.u64(journal.new_length);
  w.u64(journal.anchor.size());
  w.u64(journal.device);
  w.u64(journal.inode);
  w.raw(journal.anchor);
  w.raw(journal.old_tail);
  w.raw(journal.new_tail);
  std::vector<std::uint8_t> bytes = std::move(w).take();
  Hash checksum = sha256(bytes);
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

int disarm(int journal_fd) {
  static constexpr std::array<std::uint8_t, kMagicSize> kCleared{};
  return write_at(journal_fd, kCleared, 0);
}

int restore(int log_fd, const Journal& journal) {
  if (int e = write_at(log_fd, journal.old_tail, static_cast<off_t>(journal.cut))) return e;
  if (int e = truncate_to(log_fd, journal.length)) return e;
  return sync_data(log_fd);
}

// What an armed journal says of the log beside it.
std::expected<Finding, AuditLogError> examine(const std::string& journal_path, int log_fd,
                                                     const struct stat& st, bool writer) {
  auto opened = open_journal(journal_path, writer ? O_RDWR : O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Finding finding;
  finding.fd = std::move(*opened);
  if (!finding.fd) return finding;
  struct stat jst {};
  if (::fstat(finding.fd.get(), &jst) != 0) return failure("cannot read the rollback journal's metadata", errno);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(jst.st_size));
  if (int e = read_at(finding.fd.get(), bytes, 0)) return failure("cannot read the rollback journal", e);
  std::optional<Journal> journal = decode_journal(bytes);
  if (!journal) return finding;
  auto verdict = judge(log_fd, st, *journal, journal_path);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  finding.verdict = *verdict;
  finding.journal = std::move(*journal);
  return finding;
}

std::string pending_text(const std::string& journal_path, const Journal& journal) {
  return "an append to this log was interrupted and is not rolled back yet: the log holds part of a new entry, "
         "and the rollback journal " + quote_debug(journal_path) + " holds the " +
         std::to_string(journal.old_tail.size()) + " bytes it overwrote; the next append rolls it back";
}

Status settle(const std::string& journal_path, int log_fd, const struct stat& st) {
  auto finding = examine(journal_path, log_fd, st, true);
  if (!finding) return std::unexpected(std::move(finding.error()));
  if (finding->verdict != Verdict::Unfinished) return {};
  if (int e = restore(log_fd, finding->journal)) return failure("cannot roll back an interrupted append", e);
  if (int e = disarm(finding->fd.get())) return failure("cannot disarm the rollback journal", e);
  return {};
}


std::expected<file_io::Fd, AuditLogError> open_for_append(const std::string& journal_path, mode_t mode, bool& created) {
  auto opened = open_journal(journal_path, O_RDWR);
  if (!opened) return std::unexpected(std::move(opened.error()));
  created = !*opened;
  if (created) {
    file_io::Fd fd(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
    if (!fd) return failure("cannot create the rollback journal " + quote_debug(journal_path), errno);
    return fd;
  }
  // A journal's first write may have been cut short, so a start of a magic is a journal's too.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return failure("cannot read the rollback journal's metadata", errno);
  std::array<std::uint8_t, kMagicSize> magic{};
  std::span<std::uint8_t> start(magic.data(), std::min<std::size_t>(kMagicSize, static_cast<std::size_t>(st.st_size)));
  auto begins = [&start](std::string_view m) { return std::equal(start.begin(), start.end(), m.begin()); };
  bool ours = read_at(opened->get(), start, 0) == 0 &&
              (begins(kJournalMagic) || begins(kEarlierJournalMagic) ||
               std::all_of(start.begin(), start.end(), [](std::uint8_t b) { return b == 0; }));
  if (!ours) {
    return std::unexpected(io_error(quote_debug(journal_path) +
                                    " is in the rollback journal's place but is not a journal; move it away"));
  }
  return std::move(*opened);
}


}  // namespace vorl::journal
