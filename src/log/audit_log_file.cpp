#include "audit_log_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "audit_log_reader.hpp"
#include "byte_writer.hpp"
#include "hashing.hpp"
#include "proof.hpp"

namespace vorl {
namespace {

// Fd owns a file descriptor and closes it; closing also drops any flock taken through it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

using Status = std::expected<void, AuditLogError>;

AuditLogError io_error(std::string text) { return AuditLogError{AuditLogError::Io{std::move(text)}}; }

std::unexpected<AuditLogError> failure(std::string_view what, int error_number) {
  return std::unexpected(io_error(std::string(what) + ": " + os_error_text(error_number)));
}

std::unexpected<AuditLogError> changed() {
  return std::unexpected(io_error(
      "the log file changed since this logger loaded or wrote it; open a new AuditLogger to append to it"));
}

std::unexpected<AuditLogError> unconfirmed(std::string_view what, int error_number) {
  return std::unexpected(
      AuditLogError{AuditLogError::Unconfirmed{std::string(what) + ": " + os_error_text(error_number)}});
}

std::unexpected<AuditLogError> too_long(std::string description) {
  return std::unexpected(AuditLogError{AuditLogError::Parse{std::move(description)}});
}

// Each system call below returns 0 or the errno value of its failure, retrying interrupted calls.

// lock waits for a flock. A signal that arrives during the wait interrupts it: interrupt then says
// whether to give up (EINTR is returned) or wait on. It is also asked once before the wait begins,
// so that a signal which came just before is not missed.
int lock(int fd, int operation, const Interrupt& interrupt) {
  if (::flock(fd, operation | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  if (interrupt && interrupt()) return EINTR;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
    if (interrupt && interrupt()) return EINTR;
  }
  return 0;
}

std::unexpected<AuditLogError> lock_failure(std::string_view what, int error_number) {
  if (error_number == EINTR) return std::unexpected(AuditLogError{AuditLogError::Interrupted{}});
  return failure(what, error_number);
}

int write_at(int fd, std::span<const std::uint8_t> bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

// read_at fills out from offset; the file ending first means it changed under its lock's holder.
int read_at(int fd, std::span<std::uint8_t> out, off_t offset) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd, out.data(), out.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

int sync_data(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }
int sync_all(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int remove_name(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int truncate_to(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) { return as_bytes(text); }

LogFileState state_of(const struct stat& st) {
  // Only compared for equality: seconds and nanoseconds folded without arithmetic that could
  // overflow for far-future times.
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
                                     static_cast<std::uint64_t>(t.tv_nsec));
  };
  return {.exists = true,
          .unknown = false,
          .device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::uint64_t>(st.st_size),
          .modified_ns = nanoseconds(st.st_mtim),
          .changed_ns = nanoseconds(st.st_ctim)};
}

// ---- Which files may be used --------------------------------------------------------------------

// not_regular names what a file that is not a regular file is, for the refusal.
std::string_view not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::unexpected<AuditLogError> not_a_regular_file(std::string_view role, const std::string& path, mode_t mode) {
  return std::unexpected(io_error(std::string(role) + " " + quote_debug(path) + " is " + std::string(not_regular(mode)) +
                                  ", not a regular file"));
}

// real_log_path is the path whose directory holds the log's journal: path itself, or, when path is a
// symbolic link, the file it leads to, so that a log reached through a link and by its own name
// shares one journal. Nothing when the link leads nowhere.
std::expected<std::optional<std::string>, int> real_log_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  return std::string(resolved.get());
}

std::string journal_path_of(const std::string& log_path) { return log_path + ".journal"; }

std::string directory_of(const std::string& log_path) {
  std::filesystem::path parent = std::filesystem::path(log_path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::expected<Fd, AuditLogError> open_directory(const std::string& log_path) {
  std::string directory = directory_of(log_path);
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure("cannot open the log's directory " + quote_debug(directory), errno);
  return fd;
}

// ---- The rollback journal -----------------------------------------------------------------------
//
//   magic "VORLJNL3" | length u64 | cut u64 | new length u64 | anchor length u64 | device u64 |
//   inode u64 | anchor: the up to 64 bytes before cut | old tail: the bytes from cut to length |
//   new tail: the bytes from cut to new length | SHA-256 of everything before it
//
// length is the log's length before the append, cut where the append starts writing, and new
// length the log's length once the new tail is written; device and inode name the log file. The
// anchor, which the append never touches, ties the journal to the bytes it was written after.
//
// The journal file stays beside the log and is rewritten in place by every append, so that in the
// usual case its size hardly changes. A finished append disarms it by clearing the magic; bytes
// after a journal's checksum are left from longer ones. Journals of the earlier layout ("VORLJNL2":
// no device, inode or new tail, and the new tail's SHA-256 in their header) are still recognised as
// finished, and refused otherwise, since they cannot be matched to a log's state exactly.

constexpr std::string_view kJournalMagic = "VORLJNL3";
constexpr std::string_view kEarlierJournalMagic = "VORLJNL2";
constexpr std::size_t kMagicSize = kJournalMagic.size();
constexpr std::size_t kJournalHeaderSize = kMagicSize + 6 * 8;
constexpr std::size_t kEarlierJournalHeaderSize = kMagicSize + 4 * 8 + 32;
constexpr std::uint64_t kMaxAnchor = 64;
// An append's new tail is ",\n", the entry, "\n]\n".
constexpr std::uint64_t kMaxNewTail = kMaxEntryBytes + 5;
// kMaxJournalBytes is the longest journal an append can write; a longer file is none of ours.
constexpr std::uint64_t kMaxJournalBytes = kJournalHeaderSize + kMaxAnchor + kMaxLogTailBytes + kMaxNewTail + 32;

struct Journal {
  bool earlier_layout = false;
  std::uint64_t length = 0;
  std::uint64_t cut = 0;
  std::uint64_t new_length = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  Hash new_tail_hash{};  // the earlier layout's only record of the new tail
  std::vector<std::uint8_t> anchor;
  std::vector<std::uint8_t> old_tail;
  std::vector<std::uint8_t> new_tail;
};

std::vector<std::uint8_t> encode_journal(const Journal& journal) {
  ByteWriter w(kJournalHeaderSize + journal.anchor.size() + journal.old_tail.size() + journal.new_tail.size() + 32);
  w.raw(bytes_of(kJournalMagic));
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

// disarm clears the journal's magic. It is not synced: a journal that comes back after a crash
// finds its log finished or rolled back already, and settling it again changes nothing.
int disarm(int journal_fd) {
  static constexpr std::array<std::uint8_t, kMagicSize> kCleared{};
  return write_at(journal_fd, kCleared, 0);
}

// restore writes the journal's old tail back and cuts the log to its old length, then syncs it.
int restore(int log_fd, const Journal& journal) {
  if (int e = write_at(log_fd, journal.old_tail, static_cast<off_t>(journal.cut))) return e;
  if (int e = truncate_to(log_fd, journal.length)) return e;
  return sync_data(log_fd);
}

// What an armed journal says of the log beside it.
enum class JournalVerdict {
  None,        // no journal, a disarmed one, or one cut short: the log was never touched
  Finished,    // the append it records is whole in the log
  Unfinished,  // the log is the old one, or the old one partly overwritten by the new tail
};

struct JournalFinding {
  JournalVerdict verdict = JournalVerdict::None;
  Journal journal;
  Fd fd;  // open for writing when a writer asked
};

std::unexpected<AuditLogError> foreign_journal(const std::string& journal_path) {
  return std::unexpected(io_error("the rollback journal " + quote_debug(journal_path) +
                                  " was not written for this log file; move it away once the log is checked"));
}

// open_journal opens the file in the journal's place, refusing anything that is not a regular file
// of one name and of a journal's size, without blocking. A missing file gives an empty Fd.
std::expected<Fd, AuditLogError> open_journal(const std::string& journal_path, int flags) {
  Fd fd(::open(journal_path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return Fd{};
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
std::expected<JournalVerdict, AuditLogError> judge(int log_fd, const struct stat& st, const Journal& journal,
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
    if (whole) return JournalVerdict::Finished;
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
  return untouched ? JournalVerdict::None : JournalVerdict::Unfinished;
}

// examine reads the journal beside the log, whose metadata is st, and judges it; a writer gets the
// journal open for writing.
std::expected<JournalFinding, AuditLogError> examine(const std::string& journal_path, int log_fd,
                                                     const struct stat& st, bool writer) {
  auto opened = open_journal(journal_path, writer ? O_RDWR : O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  JournalFinding finding;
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

// settle applies what an armed journal calls for; the caller holds the log's exclusive lock.
Status settle(const std::string& journal_path, int log_fd, const struct stat& st) {
  auto finding = examine(journal_path, log_fd, st, true);
  if (!finding) return std::unexpected(std::move(finding.error()));
  if (finding->verdict != JournalVerdict::Unfinished) return {};
  if (int e = restore(log_fd, finding->journal)) return failure("cannot roll back an interrupted append", e);
  if (int e = disarm(finding->fd.get())) return failure("cannot disarm the rollback journal", e);
  return {};
}

// ---- Appending ----------------------------------------------------------------------------------

bool is_json_whitespace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// LastToken is the last byte before some offset that is not whitespace.
struct LastToken {
  std::uint64_t offset;
  std::uint8_t byte;
};

// last_token_before reads backwards from end, a block at a time, no further back than floor: only
// the file's tail is read. Nothing when there is only whitespace between floor and end.
std::expected<std::optional<LastToken>, int> last_token_before(int fd, std::uint64_t end, std::uint64_t floor) {
  std::array<std::uint8_t, 512> block;
  while (end > floor) {
    std::uint64_t start = end - floor > block.size() ? end - block.size() : floor;
    std::span<std::uint8_t> chunk(block.data(), end - start);
    if (int e = read_at(fd, chunk, static_cast<off_t>(start))) return std::unexpected(e);
    for (std::size_t i = chunk.size(); i-- > 0;) {
      if (!is_json_whitespace(chunk[i])) return LastToken{start + i, chunk[i]};
    }
    end = start;
  }
  return std::nullopt;
}

// Tail is where an append starts writing: just after the last entry (or the opening bracket).
struct Tail {
  std::uint64_t cut;
  bool empty_log;
};

std::expected<Tail, AuditLogError> find_tail(int fd, std::uint64_t size) {
  // The tail is saved in the journal, so it may be no longer than kMaxLogTailBytes: what lies
  // further back than that is no tail an append will save (the byte before it may end the entry).
  std::uint64_t floor = size > kMaxLogTailBytes ? size - kMaxLogTailBytes - 1 : 0;
  auto closing = last_token_before(fd, size, floor);
  if (!closing) return failure("cannot read the log file", closing.error());
  auto last = *closing && (*closing)->byte == ']' ? last_token_before(fd, (*closing)->offset, floor) : closing;
  if (!last) return failure("cannot read the log file", last.error());
  if (floor > 0 && (!*closing || !*last)) {
    return too_long("the last " + std::to_string(kMaxLogTailBytes) + " bytes of the log (from byte " +
                    std::to_string(size - kMaxLogTailBytes) + " on) hold no entry; an append saves the tail it " +
                    "overwrites, and a tail longer than that is refused");
  }
  if (!*closing || (*closing)->byte != ']' || !*last) {
    return std::unexpected(io_error("the log file does not end with the closing bracket of its array"));
  }
  return Tail{(*last)->offset + 1, (*last)->byte == '['};
}

void step(const AppendStepHook& hook, AppendStep s) {
  if (hook) hook(s);
}

// open_journal_for_append opens the journal file for writing, creating it when there is none;
// created says whether it did, since a new file's name must then be synced too. A file in the
// journal's place that is neither an armed nor a disarmed journal belongs to someone else: it is
// never written over.
std::expected<Fd, AuditLogError> open_journal_for_append(const std::string& journal_path, mode_t mode, bool& created) {
  auto opened = open_journal(journal_path, O_RDWR);
  if (!opened) return std::unexpected(std::move(opened.error()));
  created = !*opened;
  if (created) {
    Fd fd(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0666));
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

// append_to_existing runs an append on a locked log whose state the logger knows, beside a
// disarmed, finished or missing journal.
Status append_to_existing(int log_fd, const struct stat& log_st, const std::string& journal_path, int directory_fd,
                          std::string_view entry_json, LogFileState& state, const AppendStepHook& hook) {
  auto size = static_cast<std::uint64_t>(log_st.st_size);
  auto tail = find_tail(log_fd, size);
  if (!tail) return std::unexpected(std::move(tail.error()));
  std::string region = tail->empty_log ? "\n" : ",\n";
  region.append(entry_json);
  region.append("\n]\n");

  Journal journal;
  journal.length = size;
  journal.cut = tail->cut;
  journal.new_length = tail->cut + region.size();
  journal.device = static_cast<std::uint64_t>(log_st.st_dev);
  journal.inode = static_cast<std::uint64_t>(log_st.st_ino);
  journal.anchor.resize(std::min(tail->cut, kMaxAnchor));
  journal.old_tail.resize(size - tail->cut);
  journal.new_tail.assign(region.begin(), region.end());
  if (int e = read_at(log_fd, journal.anchor, static_cast<off_t>(tail->cut - journal.anchor.size()))) {
    return failure("cannot read the log file", e);
  }
  if (int e = read_at(log_fd, journal.old_tail, static_cast<off_t>(tail->cut))) return failure("cannot read the log file", e);

  bool created = false;
  auto journal_fd = open_journal_for_append(journal_path, log_st.st_mode, created);
  if (!journal_fd) return std::unexpected(std::move(journal_fd.error()));
  int jfd = journal_fd->get();
  // Until the log is touched, a failure only has to disarm the journal again.
  auto abandon = [&](std::string_view what, int e) {
    (void)disarm(jfd);
    return failure(what, e);
  };
  step(hook, AppendStep::WriteJournal);
  std::vector<std::uint8_t> journal_bytes = encode_journal(journal);
  if (int e = write_at(jfd, journal_bytes, 0)) return abandon("cannot write the rollback journal", e);
  step(hook, AppendStep::SyncJournal);
  if (int e = sync_data(jfd)) return abandon("cannot sync the rollback journal", e);
  if (created) {
    step(hook, AppendStep::SyncJournalDirectory);
    if (int e = sync_all(directory_fd)) return abandon("cannot sync the log's directory", e);
  }

  // From here on a failure writes the old tail back, so that the log is as the logger knows it.
  auto roll_back = [&](std::string_view what, int e) {
    struct stat st {};
    if (restore(log_fd, journal) == 0 && ::fstat(log_fd, &st) == 0) {
      state = state_of(st);
      (void)disarm(jfd);
    }
    return failure(what, e);
  };
  step(hook, AppendStep::WriteLog);
  if (int e = write_at(log_fd, bytes_of(region), static_cast<off_t>(tail->cut))) {
    return roll_back("cannot write the log file", e);
  }
  if (journal.new_length < size) {
    step(hook, AppendStep::TruncateLog);
    if (int e = truncate_to(log_fd, journal.new_length)) return roll_back("cannot truncate the log file", e);
  }
  step(hook, AppendStep::SyncLog);
  if (int e = sync_data(log_fd)) return roll_back("cannot sync the log file", e);
  // The entry is on disk. Should the journal come back armed after a crash, the log it finds holds
  // the whole new tail, so it keeps the entry; a disarming that fails leaves the same journal for
  // the next lock holder to settle.
  struct stat st {};
  bool known = ::fstat(log_fd, &st) == 0;
  int stat_error = errno;
  step(hook, AppendStep::DisarmJournal);
  (void)disarm(jfd);
  if (!known) {
    state = LogFileState{.exists = true, .unknown = true};
    return unconfirmed("cannot read the log file's metadata", stat_error);
  }
  state = state_of(st);
  return {};
}

// A new log is written under this name beside the log where the file system cannot create an
// unnamed file: "<log>.new-" and 16 hex digits.
constexpr std::string_view kNewLogInfix = ".new-";
constexpr std::size_t kNewLogSuffixDigits = 16;

std::string new_log_path(const std::string& log_path) {
  std::array<std::uint8_t, kNewLogSuffixDigits / 2> random{};
  randombytes_buf(random.data(), random.size());
  return log_path + std::string(kNewLogInfix) + to_hex(random);
}

// remove_leftover_names removes what a creation interrupted between its link and the removal of
// its temporary name left: a name "<log>.new-<hex>" of the log file itself. Only a log with more
// than one name can have one, so the directory is searched only then; the caller holds the log's
// exclusive lock, so no creation of this log is still running.
void remove_leftover_names(const std::string& log_path, int directory_fd, const struct stat& log_st) {
  if (log_st.st_nlink < 2) return;
  std::string base = std::filesystem::path(log_path).filename().string() + std::string(kNewLogInfix);
  int dup = ::dup(directory_fd);
  if (dup < 0) return;
  struct CloseDirectory {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(dup));
  if (!directory) {
    ::close(dup);
    return;
  }
  ::rewinddir(directory.get());
  bool removed = false;
  while (dirent* item = ::readdir(directory.get())) {
    std::string_view name(item->d_name);
    if (!name.starts_with(base) || name.size() != base.size() + kNewLogSuffixDigits) continue;
    struct stat st {};
    if (::fstatat(directory_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != log_st.st_dev || st.st_ino != log_st.st_ino) continue;
    removed |= ::unlinkat(directory_fd, item->d_name, 0) == 0;
  }
  if (removed) (void)sync_all(directory_fd);
}

// create_log writes the first entry into a new file without the log's name, then links it into
// place: the log either does not exist or holds the entry. The file is unnamed until the link where
// the file system allows; a crash before the link then leaves nothing behind. The new file is
// locked before it has the log's name, so no loader reads it before it is complete and known.
Status create_log(const std::string& log_path, int directory_fd, std::string_view entry_json, LogFileState& state,
                  const AppendStepHook& hook, const Interrupt& interrupt) {
  if (int e = lock(directory_fd, LOCK_EX, interrupt)) return lock_failure("cannot lock the log's directory", e);
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) == 0) return changed();
  if (errno != ENOENT) return failure("cannot read the log file's metadata", errno);
  std::string named;  // the new file's own name, when it has one
  Fd file(::openat(directory_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (!file) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failure("cannot create the log file", errno);
    named = new_log_path(log_path);
    file = Fd(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return failure("cannot create the log file", errno);
  }
  if (int e = lock(file.get(), LOCK_EX, {})) return failure("cannot lock the new log file", e);
  auto abandon = [&](std::string_view what, int e) {
    if (!named.empty()) (void)remove_name(named);
    return failure(what, e);
  };
  std::string content = "[\n";
  content.append(entry_json);
  content.append("\n]\n");
  step(hook, AppendStep::WriteNewLog);
  if (int e = write_at(file.get(), bytes_of(content), 0)) return abandon("cannot write the new log file", e);
  step(hook, AppendStep::SyncNewLog);
  if (int e = sync_all(file.get())) return abandon("cannot sync the new log file", e);
  step(hook, AppendStep::LinkNewLog);
  int linked;
  if (named.empty()) {
    std::string self = "/proc/self/fd/" + std::to_string(file.get());
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, log_path.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      linked = ::linkat(file.get(), "", AT_FDCWD, log_path.c_str(), AT_EMPTY_PATH);
    }
  } else {
    linked = ::link(named.c_str(), log_path.c_str());
  }
  if (linked != 0) {
    int e = errno;
    if (!named.empty()) (void)remove_name(named);
    return e == EEXIST ? changed() : failure("cannot give the new log file its name", e);
  }
  // Past the link the log exists with its entry: a failure from here says so, and the state is the
  // file's when it can be read.
  int not_confirmed = 0;
  std::string what;
  if (!named.empty()) {
    step(hook, AppendStep::RemoveNewLogName);
    if (int e = remove_name(named)) std::tie(not_confirmed, what) = std::pair{e, "cannot remove " + quote_debug(named)};
  }
  step(hook, AppendStep::SyncNewLogDirectory);
  if (int e = sync_all(directory_fd); e && !not_confirmed) {
    std::tie(not_confirmed, what) = std::pair{e, std::string("cannot sync the log's directory")};
  }
  if (::fstat(file.get(), &st) != 0) {
    state = LogFileState{.exists = true, .unknown = true};
    return unconfirmed(not_confirmed ? what : "cannot read the log file's metadata", not_confirmed ? not_confirmed : errno);
  }
  state = state_of(st);
  if (not_confirmed) return unconfirmed(what, not_confirmed);
  return {};
}

// check_entry_text refuses an entry that readers would refuse for its length.
Status check_entry_text(std::string_view entry_json) {
  if (entry_json.size() > kMaxEntryBytes) {
    return too_long("the entry is " + std::to_string(entry_json.size()) + " bytes long, more than the " +
                    std::to_string(kMaxEntryBytes) + " an entry may hold");
  }
  JsonStringMeter meter;
  for (char c : entry_json) {
    if (!meter.take(c)) {
      return too_long("the entry holds a string longer than " + std::to_string(kMaxJsonStringBytes) +
                      " bytes, the most a string or key may hold");
    }
  }
  return {};
}

}  // namespace

std::expected<LoadedLog, AuditLogError> load_log_file(std::string_view path, const Interrupt& interrupt) {
  // A path with a NUL in it names nothing the operating system could find; cutting it at the NUL
  // would read some other file.
  if (path.find('\0') != std::string_view::npos) return LoadedLog{};
  auto real = real_log_path(std::string(path));
  if (!real) return failure("cannot follow the symbolic link " + quote_debug(path), real.error());
  if (!*real) return LoadedLog{};
  const std::string& log_path = **real;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return LoadedLog{};
  if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) return not_a_regular_file("the log path", log_path, st.st_mode);
  Fd fd(::open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(io_error(os_error_text(errno)));
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the log file's metadata", errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("the log path", log_path, st.st_mode);
  // A file system without flock cannot have an append in progress either (appends need the lock),
  // so a failed shared lock is read without.
  if (int e = lock(fd.get(), LOCK_SH, interrupt); e == EINTR) return lock_failure("", e);
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the log file's metadata", errno);
  std::string journal_path = journal_path_of(log_path);
  auto finding = examine(journal_path, fd.get(), st, false);
  if (!finding) return std::unexpected(std::move(finding.error()));
  LoadedLog loaded;
  LogSource source{fd.get(), static_cast<std::uint64_t>(st.st_size), {}};
  if (finding->verdict == JournalVerdict::Unfinished) {
    // The log as it was before the interrupted append: up to the cut, then the tail it overwrote.
    source.length = finding->journal.cut;
    source.tail = finding->journal.old_tail;
    loaded.pending = pending_text(journal_path, finding->journal);
  }
  auto entries = read_audit_log(source);
  if (!entries) return std::unexpected(std::move(entries.error()));
  loaded.entries = std::move(*entries);
  loaded.state = state_of(st);
  return loaded;
}

std::expected<std::vector<AuditEntry>, AuditLogError> load_audit_log(std::string_view path) {
  auto loaded = load_log_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->entries);
}

std::expected<void, AuditLogError> append_log_entry(std::string_view path, LogFileState& state,
                                                    std::string_view entry_json, const AppendStepHook& hook,
                                                    const Interrupt& interrupt) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(io_error("the log path holds a NUL character, so it names no file"));
  }
  if (Status checked = check_entry_text(entry_json); !checked) return checked;
  auto real = real_log_path(std::string(path));
  if (!real) return failure("cannot follow the symbolic link " + quote_debug(path), real.error());
  if (!*real) {
    return std::unexpected(io_error("the log path " + quote_debug(path) + " is a symbolic link to nothing"));
  }
  const std::string& log_path = **real;
  std::string journal_path = journal_path_of(log_path);
  auto directory = open_directory(log_path);
  if (!directory) return std::unexpected(std::move(directory.error()));
  Fd log(::open(log_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!log) {
    if (errno != ENOENT) return failure("cannot open the log file for writing", errno);
    if (state.exists) return changed();
    return create_log(log_path, directory->get(), entry_json, state, hook, interrupt);
  }
  struct stat opened {}, named {};
  if (::fstat(log.get(), &opened) != 0) return failure("cannot read the log file's metadata", errno);
  if (!S_ISREG(opened.st_mode)) return not_a_regular_file("the log path", log_path, opened.st_mode);
  if (int e = lock(log.get(), LOCK_EX, interrupt)) return lock_failure("cannot lock the log file", e);
  // The name may have been given to another file between the open and the lock.
  if (::fstat(log.get(), &opened) != 0) return failure("cannot read the log file's metadata", errno);
  if (::stat(log_path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return changed();
  }
  if (!state.exists || state_of(opened) != state) return changed();
  // The log is as this logger knows it, an interrupted append's remains included: settle those.
  if (Status settled = settle(journal_path, log.get(), opened); !settled) return settled;
  if (::fstat(log.get(), &opened) != 0) return failure("cannot read the log file's metadata", errno);
  state = state_of(opened);
  remove_leftover_names(log_path, directory->get(), opened);
  return append_to_existing(log.get(), opened, journal_path, directory->get(), entry_json, state, hook);
}

}  // namespace vorl
