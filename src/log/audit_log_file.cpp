#include "audit_log_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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
  int release() { return std::exchange(fd_, -1); }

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

// Each system call below returns 0 or the errno value of its failure, retrying interrupted calls.

int lock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

std::string journal_path_of(const std::string& log_path) { return log_path + ".journal"; }

// new_log_path is a name beside the log, unique to one creation, under which the new log is
// written before it is linked into place; no other file can be under it.
std::string new_log_path(const std::string& log_path) {
  std::array<std::uint8_t, 8> random{};
  randombytes_buf(random.data(), random.size());
  return log_path + ".new-" + to_hex(random);
}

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
//   magic "VORLJNL2" | length u64 | cut u64 | new length u64 | anchor length u64 |
//   SHA-256 of the new tail | anchor: the up to 64 bytes before cut |
//   tail: the bytes from cut to length | SHA-256 of everything before it
//
// length is the log's length before the append, cut where the append starts writing, and new
// length the log's length once the new tail (the bytes from cut to new length) is written. The
// anchor, which the append never touches, ties the journal to the log it was written for.
//
// The journal file stays beside the log and is rewritten in place by every append, so that in the
// usual case its size does not change and syncing it syncs its data alone. A finished append
// disarms it by clearing the magic; bytes after a journal's checksum are left from longer ones.

constexpr std::string_view kJournalMagic = "VORLJNL2";
constexpr std::size_t kJournalHeaderSize = 8 + 4 * 8 + 32;
constexpr std::uint64_t kMaxAnchor = 64;

struct Journal {
  std::uint64_t length = 0;
  std::uint64_t cut = 0;
  std::uint64_t new_length = 0;
  Hash new_tail_hash{};
  std::vector<std::uint8_t> anchor;
  std::vector<std::uint8_t> tail;
};

std::vector<std::uint8_t> encode_journal(const Journal& journal) {
  ByteWriter w(kJournalHeaderSize + journal.anchor.size() + journal.tail.size() + 32);
  w.raw(bytes_of(kJournalMagic));
  w.u64(journal.length);
  w.u64(journal.cut);
  w.u64(journal.new_length);
  w.u64(journal.anchor.size());
  w.raw(journal.new_tail_hash);
  w.raw(journal.anchor);
  w.raw(journal.tail);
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

bool is_armed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kJournalMagic.size() && std::equal(kJournalMagic.begin(), kJournalMagic.end(), bytes.begin());
}

// decode_journal gives the journal at the start of bytes, or nothing when there is not a whole one
// there: a disarmed journal, one cut short, one whose checksum fails, or no journal at all.
std::optional<Journal> decode_journal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kJournalHeaderSize + 32 || !is_armed(bytes)) return std::nullopt;
  Journal journal;
  journal.length = read_u64(bytes.subspan(8));
  journal.cut = read_u64(bytes.subspan(16));
  journal.new_length = read_u64(bytes.subspan(24));
  std::uint64_t anchor_size = read_u64(bytes.subspan(32));
  if (anchor_size > kMaxAnchor || anchor_size > journal.cut || journal.cut > journal.length ||
      journal.cut > journal.new_length || journal.length - journal.cut > bytes.size()) {
    return std::nullopt;
  }
  std::uint64_t covered_size = kJournalHeaderSize + anchor_size + (journal.length - journal.cut);
  if (covered_size + 32 > bytes.size()) return std::nullopt;
  std::span<const std::uint8_t> covered = bytes.first(covered_size);
  Hash checksum = sha256(covered);
  if (!std::equal(checksum.begin(), checksum.end(), bytes.begin() + covered_size)) return std::nullopt;
  std::copy_n(covered.begin() + 40, 32, journal.new_tail_hash.begin());
  auto anchor = covered.subspan(kJournalHeaderSize, anchor_size);
  auto tail = covered.subspan(kJournalHeaderSize + anchor_size);
  journal.anchor.assign(anchor.begin(), anchor.end());
  journal.tail.assign(tail.begin(), tail.end());
  return journal;
}

// disarm clears the journal's magic. It is not synced: a journal that comes back after a crash
// finds its log finished or rolled back already, and settling it again changes nothing.
int disarm(int journal_fd) {
  static constexpr std::array<std::uint8_t, kJournalMagic.size()> kCleared{};
  return write_at(journal_fd, kCleared, 0);
}

// restore writes the journal's tail back and cuts the log to its old length, then syncs it.
int restore(int log_fd, const Journal& journal) {
  if (int e = write_at(log_fd, journal.tail, static_cast<off_t>(journal.cut))) return e;
  if (int e = truncate_to(log_fd, journal.length)) return e;
  return sync_data(log_fd);
}

// LogAgainstJournal is what the log holds, seen from a journal.
enum class LogAgainstJournal { Finished, Unfinished, Foreign };

std::expected<LogAgainstJournal, AuditLogError> compare(int log_fd, const Journal& journal) {
  struct stat st {};
  if (::fstat(log_fd, &st) != 0) return failure("cannot read the log file's metadata", errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < journal.cut) return LogAgainstJournal::Foreign;
  std::vector<std::uint8_t> found(journal.anchor.size());
  if (int e = read_at(log_fd, found, static_cast<off_t>(journal.cut - found.size()))) {
    return failure("cannot read the log file", e);
  }
  if (found != journal.anchor) return LogAgainstJournal::Foreign;
  if (size != journal.new_length) return LogAgainstJournal::Unfinished;
  found.resize(journal.new_length - journal.cut);
  if (int e = read_at(log_fd, found, static_cast<off_t>(journal.cut))) return failure("cannot read the log file", e);
  return sha256(found) == journal.new_tail_hash ? LogAgainstJournal::Finished : LogAgainstJournal::Unfinished;
}

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// recover_journal settles the journal beside the log; the caller holds the log's exclusive lock. A
// whole journal of an unfinished append is applied, one of a finished append kept; either way, and
// for a journal cut short, the journal is disarmed. A journal that is not armed is left alone. The
// name of a log whose creation was interrupted after its link is removed.
Status recover_journal(int log_fd, const std::string& journal_path, int directory_fd) {
  Fd fd(::open(journal_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {};
    return failure("cannot open the rollback journal " + quote_debug(journal_path), errno);
  }
  if (same_file(fd.get(), log_fd)) {
    if (int e = remove_name(journal_path)) return failure("cannot remove " + quote_debug(journal_path), e);
    if (int e = sync_all(directory_fd)) return failure("cannot sync the log's directory", e);
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the rollback journal's metadata", errno);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (int e = read_at(fd.get(), bytes, 0)) return failure("cannot read the rollback journal", e);
  if (!is_armed(bytes)) return {};
  if (std::optional<Journal> journal = decode_journal(bytes)) {
    auto log = compare(log_fd, *journal);
    if (!log) return std::unexpected(std::move(log.error()));
    if (*log == LogAgainstJournal::Foreign) {
      return std::unexpected(io_error("the rollback journal " + quote_debug(journal_path) +
                                      " was not written for this log file; move it away once the log is checked"));
    }
    if (*log == LogAgainstJournal::Unfinished) {
      if (int e = restore(log_fd, *journal)) return failure("cannot roll back an interrupted append", e);
    }
  }
  if (int e = disarm(fd.get())) return failure("cannot disarm the rollback journal", e);
  return {};
}

// journal_pending: the journal beside the log is armed, so an append may have been interrupted, or
// it is a second name of the log that an interrupted creation left.
bool journal_pending(const std::string& journal_path, int log_fd) {
  Fd fd(::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::array<std::uint8_t, kJournalMagic.size()> magic{};
  return fd && (same_file(fd.get(), log_fd) || (read_at(fd.get(), magic, 0) == 0 && is_armed(magic)));
}

// repair opens the log for writing and settles its journal under the exclusive lock.
Status repair(const std::string& log_path) {
  Fd log(::open(log_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!log) {
    return failure("an interrupted append left a rollback journal beside the log, and the log cannot be opened "
                   "to apply it", errno);
  }
  if (int e = lock(log.get(), LOCK_EX)) return failure("cannot lock the log file", e);
  auto directory = open_directory(log_path);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return recover_journal(log.get(), journal_path_of(log_path), directory->get());
}

// ---- Appending ----------------------------------------------------------------------------------

bool is_json_whitespace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// LastToken is the last byte before some offset that is not whitespace.
struct LastToken {
  std::uint64_t offset;
  std::uint8_t byte;
};

// last_token_before reads backwards from end, a block at a time: only the file's tail is read.
std::expected<std::optional<LastToken>, int> last_token_before(int fd, std::uint64_t end) {
  std::array<std::uint8_t, 512> block;
  while (end > 0) {
    std::uint64_t start = end > block.size() ? end - block.size() : 0;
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
  auto closing = last_token_before(fd, size);
  if (!closing) return failure("cannot read the log file", closing.error());
  auto last = *closing && (*closing)->byte == ']' ? last_token_before(fd, (*closing)->offset) : closing;
  if (!last) return failure("cannot read the log file", last.error());
  if (!*closing || (*closing)->byte != ']' || !*last) {
    return std::unexpected(io_error("the log file does not end with the closing bracket of its array"));
  }
  return Tail{(*last)->offset + 1, (*last)->byte == '['};
}

void step(const AppendStepHook& hook, AppendStep s) {
  if (hook) hook(s);
}

// open_journal opens the journal file for writing, creating it when there is none; created says
// whether it did, since a new file's name must then be synced too.
std::expected<Fd, AuditLogError> open_journal(const std::string& journal_path, mode_t mode, bool& created) {
  Fd fd(::open(journal_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  created = !fd && errno == ENOENT;
  if (created) fd = Fd(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0666));
  if (!fd) return failure("cannot open the rollback journal " + quote_debug(journal_path), errno);
  if (!created) {
    // A file under the journal's name that is neither an armed nor a disarmed journal belongs to
    // someone else: it is never written over.
    std::array<std::uint8_t, kJournalMagic.size()> magic{};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure("cannot read the rollback journal's metadata", errno);
    bool ours = st.st_size == 0 || (read_at(fd.get(), magic, 0) == 0 &&
                                    (is_armed(magic) || std::all_of(magic.begin(), magic.end(),
                                                                    [](std::uint8_t b) { return b == 0; })));
    if (!ours) {
      return std::unexpected(io_error(quote_debug(journal_path) +
                                      " is in the rollback journal's place but is not a journal; move it away"));
    }
  }
  return fd;
}

// append_to_existing runs an append on a locked log whose state the logger knows, beside a
// disarmed or missing journal.
Status append_to_existing(int log_fd, std::uint64_t size, mode_t mode, const std::string& journal_path,
                          int directory_fd, std::string_view entry_json, LogFileState& state,
                          const AppendStepHook& hook) {
  auto tail = find_tail(log_fd, size);
  if (!tail) return std::unexpected(std::move(tail.error()));
  std::string region = tail->empty_log ? "\n" : ",\n";
  region.append(entry_json);
  region.append("\n]\n");

  Journal journal{size, tail->cut, tail->cut + region.size(), sha256(region), {}, {}};
  journal.anchor.resize(std::min(tail->cut, kMaxAnchor));
  journal.tail.resize(size - tail->cut);
  if (int e = read_at(log_fd, journal.anchor, static_cast<off_t>(tail->cut - journal.anchor.size()))) {
    return failure("cannot read the log file", e);
  }
  if (int e = read_at(log_fd, journal.tail, static_cast<off_t>(tail->cut))) return failure("cannot read the log file", e);

  bool created = false;
  auto journal_fd = open_journal(journal_path, mode, created);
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
  struct stat st {};
  if (::fstat(log_fd, &st) != 0) return roll_back("cannot read the log file's metadata", errno);
  state = state_of(st);
  // The entry is on disk. Should the journal come back armed after a crash, the log it finds holds
  // the whole new tail, so it keeps the entry; a disarming that fails leaves the same journal for
  // the next lock holder to settle.
  step(hook, AppendStep::DisarmJournal);
  (void)disarm(jfd);
  return {};
}

// create_log writes the first entry into a new file under a name of its own, then links it into
// place: the log either does not exist or holds the entry. The new file is locked before it has
// the log's name, so no loader reads it before it is complete and known.
Status create_log(const std::string& log_path, int directory_fd,
                  std::string_view entry_json, LogFileState& state, const AppendStepHook& hook) {
  if (int e = lock(directory_fd, LOCK_EX)) return failure("cannot lock the log's directory", e);
  struct stat st {};
  if (::stat(log_path.c_str(), &st) == 0) return changed();
  if (errno != ENOENT) return failure("cannot read the log file's metadata", errno);
  std::string new_path = new_log_path(log_path);
  Fd file(::open(new_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return failure("cannot create the log file", errno);
  if (int e = lock(file.get(), LOCK_EX)) return failure("cannot lock the new log file", e);
  auto abandon = [&](std::string_view what, int e) {
    (void)remove_name(new_path);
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
  if (::link(new_path.c_str(), log_path.c_str()) != 0) {
    int e = errno;
    (void)remove_name(new_path);
    return e == EEXIST ? changed() : failure("cannot give the new log file its name", e);
  }
  // Past the link the log exists with its entry. A failure from here leaves it so, and leaves
  // state as it was, so that this logger refuses to append to a file it did not see finished.
  step(hook, AppendStep::RemoveNewLogName);
  if (int e = remove_name(new_path)) return failure("cannot remove " + quote_debug(new_path), e);
  step(hook, AppendStep::SyncNewLogDirectory);
  if (int e = sync_all(directory_fd)) return failure("cannot sync the log's directory", e);
  if (::fstat(file.get(), &st) != 0) return failure("cannot read the log file's metadata", errno);
  state = state_of(st);
  return {};
}

}  // namespace

std::expected<LoadedLog, AuditLogError> load_log_file(std::string_view path) {
  // A path with a NUL in it names nothing the operating system could find; cutting it at the NUL
  // would read some other file.
  if (path.find('\0') != std::string_view::npos) return LoadedLog{};
  std::string log_path(path);
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return LoadedLog{};
  Fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error(os_error_text(errno)));
  std::string journal_path = journal_path_of(log_path);
  for (;;) {
    // A file system without flock cannot have an append in progress either (appends need the
    // lock), so a failed shared lock is read without.
    (void)lock(fd.get(), LOCK_SH);
    if (!journal_pending(journal_path, fd.get())) break;
    (void)lock(fd.get(), LOCK_UN);
    if (Status repaired = repair(log_path); !repaired) return std::unexpected(std::move(repaired.error()));
  }
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file == nullptr) return std::unexpected(io_error(os_error_text(errno)));
  fd.release();
  auto entries = read_audit_log(file);
  bool known = ::fstat(::fileno(file), &st) == 0;
  std::fclose(file);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!known) return std::unexpected(io_error("cannot read the log file's metadata"));
  return LoadedLog{std::move(*entries), state_of(st)};
}

std::expected<std::vector<AuditEntry>, AuditLogError> load_audit_log(std::string_view path) {
  auto loaded = load_log_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->entries);
}

std::expected<void, AuditLogError> append_log_entry(std::string_view path, LogFileState& state,
                                                    std::string_view entry_json, const AppendStepHook& hook) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(io_error("the log path holds a NUL character, so it names no file"));
  }
  std::string log_path(path);
  std::string journal_path = journal_path_of(log_path);
  auto directory = open_directory(log_path);
  if (!directory) return std::unexpected(std::move(directory.error()));
  Fd log(::open(log_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!log) {
    if (errno != ENOENT) return failure("cannot open the log file for writing", errno);
    if (state.exists) return changed();
    return create_log(log_path, directory->get(), entry_json, state, hook);
  }
  if (int e = lock(log.get(), LOCK_EX)) return failure("cannot lock the log file", e);
  // The name may have been given to another file between the open and the lock.
  struct stat opened {}, named {};
  if (::fstat(log.get(), &opened) != 0) return failure("cannot read the log file's metadata", errno);
  if (::stat(log_path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return changed();
  }
  if (Status recovered = recover_journal(log.get(), journal_path, directory->get()); !recovered) return recovered;
  if (::fstat(log.get(), &opened) != 0) return failure("cannot read the log file's metadata", errno);
  if (!state.exists || state_of(opened) != state) return changed();
  return append_to_existing(log.get(), static_cast<std::uint64_t>(opened.st_size), opened.st_mode, journal_path,
                            directory->get(), entry_json, state, hook);
}

}  // namespace vorl
