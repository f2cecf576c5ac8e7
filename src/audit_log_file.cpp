#include "audit_log_file.hpp"

#include <fcntl.h>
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
  auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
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
//   magic "VORLJNL1" | length u64 | cut u64 | anchor length u64 |
//   anchor: the up to 64 bytes before cut | tail: the bytes from cut to length |
//   SHA-256 of everything before it
//
// length is the log's length before the append and cut where the append starts writing; the
// anchor, which the append never touches, ties the journal to the log it was written for.

constexpr std::string_view kJournalMagic = "VORLJNL1";
constexpr std::size_t kJournalHeaderSize = 32;
constexpr std::uint64_t kMaxAnchor = 64;

struct Journal {
  std::uint64_t length = 0;
  std::uint64_t cut = 0;
  std::vector<std::uint8_t> anchor;
  std::vector<std::uint8_t> tail;
};

std::vector<std::uint8_t> encode_journal(const Journal& journal) {
  ByteWriter w(kJournalHeaderSize + journal.anchor.size() + journal.tail.size() + 32);
  w.raw(bytes_of(kJournalMagic));
  w.u64(journal.length);
  w.u64(journal.cut);
  w.u64(journal.anchor.size());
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

// decode_journal gives the journal that bytes hold, or nothing when they are not a whole one: a
// journal cut short, one whose checksum fails, or a file that is no journal at all.
std::optional<Journal> decode_journal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kJournalHeaderSize + 32 ||
      !std::equal(kJournalMagic.begin(), kJournalMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  Journal journal;
  journal.length = read_u64(bytes.subspan(8));
  journal.cut = read_u64(bytes.subspan(16));
  std::uint64_t anchor_size = read_u64(bytes.subspan(24));
  std::size_t body = bytes.size() - kJournalHeaderSize - 32;
  if (anchor_size > kMaxAnchor || anchor_size > body || journal.cut > journal.length ||
      journal.length - journal.cut != body - anchor_size || anchor_size > journal.cut) {
    return std::nullopt;
  }
  std::span<const std::uint8_t> covered = bytes.first(bytes.size() - 32);
  Hash checksum = sha256(covered);
  if (!std::equal(checksum.begin(), checksum.end(), bytes.end() - 32)) return std::nullopt;
  auto anchor = covered.subspan(kJournalHeaderSize, anchor_size);
  auto tail = covered.subspan(kJournalHeaderSize + anchor_size);
  journal.anchor.assign(anchor.begin(), anchor.end());
  journal.tail.assign(tail.begin(), tail.end());
  return journal;
}

// restore writes the journal's tail back and cuts the log to its old length, then syncs it.
int restore(int log_fd, const Journal& journal) {
  if (int e = write_at(log_fd, journal.tail, static_cast<off_t>(journal.cut))) return e;
  if (int e = truncate_to(log_fd, journal.length)) return e;
  return sync_data(log_fd);
}

// remove_journal removes the journal's name and makes the removal durable.
Status remove_journal(const std::string& journal_path, int directory_fd) {
  if (int e = remove_name(journal_path); e != 0 && e != ENOENT) {
    return failure("cannot remove the rollback journal " + quote_debug(journal_path), e);
  }
  if (int e = sync_all(directory_fd)) return failure("cannot sync the log's directory", e);
  return {};
}

// anchored: the log still holds the bytes the journal saw before its cut.
std::expected<bool, AuditLogError> anchored(int log_fd, const Journal& journal) {
  struct stat st {};
  if (::fstat(log_fd, &st) != 0) return failure("cannot read the log file's metadata", errno);
  if (static_cast<std::uint64_t>(st.st_size) < journal.cut) return false;
  std::vector<std::uint8_t> found(journal.anchor.size());
  if (int e = read_at(log_fd, found, static_cast<off_t>(journal.cut - found.size()))) {
    return failure("cannot read the log file", e);
  }
  return found == journal.anchor;
}

// recover_journal settles a journal left beside the log by an interrupted append; the caller holds
// the log's exclusive lock. A whole journal is applied, anything else removed.
Status recover_journal(int log_fd, const std::string& journal_path, int directory_fd) {
  Fd fd(::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {};
    return failure("cannot open the rollback journal " + quote_debug(journal_path), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the rollback journal's metadata", errno);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  if (int e = read_at(fd.get(), bytes, 0)) return failure("cannot read the rollback journal", e);
  if (std::optional<Journal> journal = decode_journal(bytes)) {
    auto matches = anchored(log_fd, *journal);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) {
      return std::unexpected(io_error("the rollback journal " + quote_debug(journal_path) +
                                      " was not written for this log file; move it away once the log is checked"));
    }
    if (int e = restore(log_fd, *journal)) return failure("cannot roll back an interrupted append", e);
  }
  return remove_journal(journal_path, directory_fd);
}

bool journal_exists(const std::string& journal_path) {
  struct stat st {};
  return ::lstat(journal_path.c_str(), &st) == 0;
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

// append_to_existing runs an append on a locked log whose state the logger knows.
Status append_to_existing(int log_fd, std::uint64_t size, mode_t mode, const std::string& journal_path,
                          int directory_fd, std::string_view entry_json, LogFileState& state,
                          const AppendStepHook& hook) {
  auto tail = find_tail(log_fd, size);
  if (!tail) return std::unexpected(std::move(tail.error()));
  std::string region = tail->empty_log ? "\n" : ",\n";
  region.append(entry_json);
  region.append("\n]\n");

  Journal journal{size, tail->cut, {}, {}};
  journal.anchor.resize(std::min(tail->cut, kMaxAnchor));
  journal.tail.resize(size - tail->cut);
  if (int e = read_at(log_fd, journal.anchor, static_cast<off_t>(tail->cut - journal.anchor.size()))) {
    return failure("cannot read the log file", e);
  }
  if (int e = read_at(log_fd, journal.tail, static_cast<off_t>(tail->cut))) return failure("cannot read the log file", e);

  // Until the log is touched, a failure only has to take the journal away again.
  auto abandon = [&](std::string_view what, int e) {
    (void)remove_journal(journal_path, directory_fd);
    return failure(what, e);
  };
  step(hook, AppendStep::WriteJournal);
  Fd journal_fd(::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0666));
  if (!journal_fd) return failure("cannot create the rollback journal " + quote_debug(journal_path), errno);
  if (int e = write_at(journal_fd.get(), encode_journal(journal), 0)) return abandon("cannot write the rollback journal", e);
  step(hook, AppendStep::SyncJournal);
  if (int e = sync_data(journal_fd.get())) return abandon("cannot sync the rollback journal", e);
  journal_fd = Fd();
  step(hook, AppendStep::SyncJournalDirectory);
  if (int e = sync_all(directory_fd)) return abandon("cannot sync the log's directory", e);

  // From here on a failure writes the old tail back, so that the log is as the logger knows it.
  auto roll_back = [&](std::string_view what, int e) {
    struct stat st {};
    if (restore(log_fd, journal) == 0 && remove_journal(journal_path, directory_fd) &&
        ::fstat(log_fd, &st) == 0) {
      state = state_of(st);
    }
    return failure(what, e);
  };
  step(hook, AppendStep::WriteLog);
  if (int e = write_at(log_fd, bytes_of(region), static_cast<off_t>(tail->cut))) return roll_back("cannot write the log file", e);
  std::uint64_t new_size = tail->cut + region.size();
  if (new_size < size) {
    step(hook, AppendStep::TruncateLog);
    if (int e = truncate_to(log_fd, new_size)) return roll_back("cannot truncate the log file", e);
  }
  step(hook, AppendStep::SyncLog);
  if (int e = sync_data(log_fd)) return roll_back("cannot sync the log file", e);
  struct stat st {};
  if (::fstat(log_fd, &st) != 0) return roll_back("cannot read the log file's metadata", errno);
  step(hook, AppendStep::RemoveJournal);
  if (int e = remove_name(journal_path)) return roll_back("cannot remove the rollback journal", e);
  // The entry is in the log and its journal is gone, but the removal may not be on disk: the
  // logger must not build on an entry that a crash could still roll back, so its state is left as
  // it was and it refuses to append again.
  step(hook, AppendStep::SyncDirectory);
  if (int e = sync_all(directory_fd)) return failure("cannot sync the log's directory", e);
  state = state_of(st);
  return {};
}

// create_log writes the first entry into a new file under the journal's name, then links it into
// place: the log either does not exist or holds the entry. The new file is locked before it has
// the log's name, so no loader reads it before it is complete and known.
Status create_log(const std::string& log_path, const std::string& journal_path, int directory_fd,
                  std::string_view entry_json, LogFileState& state, const AppendStepHook& hook) {
  if (int e = lock(directory_fd, LOCK_EX)) return failure("cannot lock the log's directory", e);
  struct stat st {};
  if (::stat(log_path.c_str(), &st) == 0) return changed();
  if (errno != ENOENT) return failure("cannot read the log file's metadata", errno);
  // Without a log, a file under the journal's name is what an interrupted creation left.
  if (int e = remove_name(journal_path); e != 0 && e != ENOENT) {
    return failure("cannot remove " + quote_debug(journal_path), e);
  }
  Fd file(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return failure("cannot create the log file", errno);
  if (int e = lock(file.get(), LOCK_EX)) return failure("cannot lock the new log file", e);
  auto abandon = [&](std::string_view what, int e) {
    (void)remove_name(journal_path);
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
  if (::link(journal_path.c_str(), log_path.c_str()) != 0) {
    int e = errno;
    (void)remove_name(journal_path);
    return e == EEXIST ? changed() : failure("cannot give the new log file its name", e);
  }
  // Past the link the log exists with its entry. A failure from here leaves it so, and leaves
  // state as it was, so that this logger refuses to append to a file it did not see finished.
  step(hook, AppendStep::RemoveNewLogName);
  if (int e = remove_name(journal_path)) return failure("cannot remove " + quote_debug(journal_path), e);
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
    if (!journal_exists(journal_path)) break;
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
    return create_log(log_path, journal_path, directory->get(), entry_json, state, hook);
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
