#include "log/log_file.hpp"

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

#include "log/reader.hpp"
#include "log/file_io.hpp"
#include "records/hashing.hpp"
#include "log/journal.hpp"
#include "records/proof.hpp"

namespace vorl {
namespace {

using namespace file_io;
using journal::Journal;

// kClosing ends every log this file writes, just after its last entry.
constexpr std::string_view kClosing = "\n]\n";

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

// settle brings the log to what its journal says before an append writes to it (journal.hpp, rule
// 6): the view of records it does not hold yet written into it, an earlier layout's unfinished
// append rolled back, or its finished one synced. True when it synced the log.
std::expected<bool, AuditLogError> settle(int log_fd, const journal::Finding& finding) {
  switch (finding.verdict) {
    case journal::Verdict::None:
      return false;
    case journal::Verdict::Unfinished:
      if (int e = journal::restore(log_fd, finding.journal)) return failure("cannot roll back an interrupted append", e);
      return true;
    case journal::Verdict::Finished:
      if (int e = sync_data(log_fd)) return failure("cannot sync the log file", e);
      return true;
    case journal::Verdict::Redo:
      break;
  }
  std::uint64_t length = finding.view_cut + finding.view_tail.size();
  if (int e = write_at(log_fd, finding.view_tail, static_cast<off_t>(finding.view_cut))) {
    return failure("cannot finish an interrupted append", e);
  }
  if (int e = truncate_to(log_fd, length)) return failure("cannot finish an interrupted append", e);
  if (int e = sync_data(log_fd)) return failure("cannot sync the log file", e);
  return true;
}

std::uint64_t new_cycle_id() {
  std::uint64_t id = 0;
  while (id == 0) randombytes_buf(&id, sizeof id);
  return id;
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

// check_entries_text refuses entries that readers would refuse, or that one append cannot write.
Status check_entries_text(std::span<const std::string> entries_json) {
  std::uint64_t region = kClosing.size();  // each entry and its separator, then the closing bracket
  for (const std::string& entry : entries_json) {
    if (Status checked = check_entry_text(entry); !checked) return checked;
    region += entry.size() + 2;
  }
  if (region > journal::kMaxNewTail) {
    return too_long("the entries take " + std::to_string(region) + " bytes together, more than the " +
                    std::to_string(journal::kMaxNewTail) + " one append may write; append them in smaller groups");
  }
  return {};
}

// marks_of scans source for the marks of its entries, offset by base.
std::expected<std::vector<EntryMark>, AuditLogError> marks_of(const LogSource& source, std::uint64_t base) {
  std::vector<EntryMark> marks;
  auto scanned = scan_audit_log(source, [&](AuditEntry&& entry, std::uint64_t start, std::uint64_t)
                                            -> std::expected<void, AuditLogError> {
    marks.push_back(EntryMark{entry.index, entry.prev_hash, entry.current_hash, base + start});
    return {};
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return marks;
}

// read_appended reads the entries after known.entries_end of a log that has grown since: ",", then
// entries and the closing bracket. Nothing when anything else is found there.
std::optional<std::vector<EntryMark>> read_appended(int log_fd, std::uint64_t size, const LogFileState& known) {
  if (size <= known.entries_end) return std::nullopt;
  std::vector<std::uint8_t> text(size - known.entries_end);
  if (read_at(log_fd, text, static_cast<off_t>(known.entries_end)) != 0) return std::nullopt;
  auto comma = std::find_if(text.begin(), text.end(), [](std::uint8_t c) { return !is_json_whitespace(c); });
  if (comma == text.end() || *comma != ',') return std::nullopt;
  // The entries after the comma, read as a log of their own.
  *comma = '[';
  auto offset = static_cast<std::uint64_t>(comma - text.begin());
  auto marks = marks_of(LogSource{-1, 0, std::span(text).subspan(offset)}, known.entries_end + offset);
  if (!marks || marks->empty()) return std::nullopt;
  return std::move(*marks);
}

// append_to_existing runs an append on a locked log: it settles what the journal calls for, catches
// up with what others appended, makes the entries, then writes the append's record to the journal,
// syncs it, and writes the log (journal.hpp).
Status append_to_existing(int log_fd, struct stat log_st, const std::string& log_path, int directory_fd,
                          const Appender& make, LogFileState& state, const AppendStepHook& hook, JournalHint* hint,
                          const std::function<void()>& written) {
  LogFileState known = state;
  bool unchanged = known.exists && [&] {
    LogFileState now = state_of(log_st);
    now.entries_end = known.entries_end;
    return now == known;
  }();
  if (known.exists && !unchanged &&
      (known.device != static_cast<std::uint64_t>(log_st.st_dev) || known.inode != static_cast<std::uint64_t>(log_st.st_ino))) {
    return changed();
  }
  std::string journal_path = journal::path_of(log_path);
  JournalHint unused;
  if (hint == nullptr) hint = &unused;
  auto finding = journal::examine(journal_path, log_fd, log_st, true, hint);
  if (!finding) return std::unexpected(std::move(finding.error()));
  auto settled = settle(log_fd, *finding);
  if (!settled) return std::unexpected(std::move(settled.error()));
  bool log_synced = *settled;
  bool settle_wrote = finding->verdict == journal::Verdict::Redo || finding->verdict == journal::Verdict::Unfinished;
  if (::fstat(log_fd, &log_st) != 0) return failure("cannot read the log file's metadata", errno);
  auto size = static_cast<std::uint64_t>(log_st.st_size);
  remove_leftover_names(log_path, directory_fd, log_st);
  auto tail = find_tail(log_fd, size);
  if (!tail) return std::unexpected(std::move(tail.error()));

  // What the logger does not know yet: nothing when the file is as it left it; else only entries
  // after the last one it knows, which the file may hold now because another logger appended them
  // or because settling wrote them (an append that stopped after its record was synced). A log the
  // caller knew nothing of is read whole.
  Appending found;
  std::vector<EntryMark>& since = found.since;
  if (!known.exists) {
    auto marks = marks_of(LogSource{log_fd, size, {}}, 0);
    if (!marks) return std::unexpected(std::move(marks.error()));
    since = std::move(*marks);
  } else if (tail->cut > known.entries_end) {
    auto appended = read_appended(log_fd, size, known);
    if (!appended) return changed();
    since = std::move(*appended);
  } else if (tail->cut != known.entries_end || (!unchanged && !settle_wrote)) {
    // Shrunk, or changed in place (rewritten, or grown by anything but entries).
    return changed();
  }
  found.first_start = tail->cut + (tail->empty_log ? 1 : 2);
  auto made = make(found);
  if (!made) return std::unexpected(std::move(made.error()));
  const std::vector<std::string>& entries_json = *made;
  if (Status checked = check_entries_text(entries_json); !checked) return checked;
  if (entries_json.empty()) {
    state = state_of(log_st);
    state.entries_end = tail->cut;
    return {};
  }
  // The new tail, which the record carries and the log gets: each entry after its separator, then
  // the closing bracket.
  journal::Journal record;
  std::vector<std::uint8_t>& region = record.new_tail;
  auto put = [&region](std::string_view text) { region.insert(region.end(), text.begin(), text.end()); };
  for (const std::string& entry : entries_json) {
    put(region.empty() && tail->empty_log ? "\n" : ",\n");
    put(entry);
  }
  put(kClosing);
  record.length = size;
  record.cut = tail->cut;
  record.new_length = tail->cut + region.size();
  record.device = static_cast<std::uint64_t>(log_st.st_dev);
  record.inode = static_cast<std::uint64_t>(log_st.st_ino);
  record.boot = journal::this_boot();
  record.anchor.resize(std::min(tail->cut, journal::kMaxAnchor));
  record.old_tail.resize(size - tail->cut);
  if (int e = read_at(log_fd, record.anchor, static_cast<off_t>(tail->cut - record.anchor.size()))) {
    return failure("cannot read the log file", e);
  }
  if (int e = read_at(log_fd, record.old_tail, static_cast<off_t>(tail->cut))) return failure("cannot read the log file", e);

  // The record continues the journal's cycle when it fits; else the log is synced, so that nothing
  // the cycle's records wrote needs them any more, and a new cycle starts at the front.
  const std::vector<journal::Journal>& records = finding->records;
  std::uint64_t record_size = journal::encoded_size(record);
  bool continues = finding->verdict == journal::Verdict::None && finding->continues &&
                   records.front().device == record.device && records.front().inode == record.inode &&
                   finding->next_offset + record_size <= journal::kCycleBytes;
  std::uint64_t offset = 0;
  if (continues) {
    record.cycle = records.front().cycle;
    offset = finding->next_offset;
  } else {
    record.cycle = new_cycle_id();
    if (!log_synced) {
      step(hook, AppendStep::SyncLog);
      if (int e = sync_data(log_fd)) return failure("cannot sync the log file", e);
    }
  }
  Fd journal_fd = std::move(finding->fd);
  if (!journal_fd) {
    step(hook, AppendStep::PrepareJournal);
    auto created = journal::create(journal_path, log_st.st_mode, directory_fd);
    if (!created) return std::unexpected(std::move(created.error()));
    journal_fd = std::move(*created);
  } else if (records.empty()) {
    if (Status ours = journal::check_place(journal_path, journal_fd.get(), finding->file_size); !ours) return ours;
  }
  int jfd = journal_fd.get();
  if (!continues && finding->file_size > std::max(journal::kCycleBytes, record_size)) {
    // A cycle that held a long record left the file longer than cycles need.
    if (int e = truncate_to(jfd, journal::kCycleBytes)) return failure("cannot truncate the rollback journal", e);
  }

  // Until the record is synced the log is untouched, and a failure only has to clear the record,
  // so that it is never taken for a whole one.
  std::vector<std::uint8_t> bytes = journal::encode(record);
  *hint = JournalHint{};
  auto abandon = [&](std::string_view what, int e) {
    static constexpr std::array<std::uint8_t, 8> kCleared{};
    (void)write_at(jfd, kCleared, static_cast<off_t>(offset));
    return failure(what, e);
  };
  step(hook, AppendStep::WriteJournal);
  if (int e = write_at(jfd, bytes, static_cast<off_t>(offset))) return abandon("cannot write the rollback journal", e);
  step(hook, AppendStep::SyncJournal);
  if (int e = sync_data(jfd)) return abandon("cannot sync the rollback journal", e);
  if (struct stat jst {}; ::fstat(jfd, &jst) == 0) {
    *hint = JournalHint{static_cast<std::uint64_t>(jst.st_dev), static_cast<std::uint64_t>(jst.st_ino), record.cycle,
                        offset};
  }

  // The entries are on disk in the journal: every reader of the log sees them from here on, and
  // the next append writes them into the log should this fail.
  auto written_in_journal_only = [&](std::string_view what, int e) {
    state = LogFileState{.exists = true, .unknown = true};
    return unconfirmed(what, e);
  };
  step(hook, AppendStep::WriteLog);
  if (int e = write_at(log_fd, record.new_tail, static_cast<off_t>(tail->cut))) {
    return written_in_journal_only("cannot write the log file", e);
  }
  if (record.new_length < size) {
    step(hook, AppendStep::TruncateLog);
    if (int e = truncate_to(log_fd, record.new_length)) return written_in_journal_only("cannot truncate the log file", e);
  }
  if (::fstat(log_fd, &log_st) != 0) return written_in_journal_only("cannot read the log file's metadata", errno);
  state = state_of(log_st);
  state.entries_end = record.new_length - kClosing.size();
  if (written) written();
  return {};
}

// create_log writes the first entries into a new file without the log's name, then links it into
// place: the log either does not exist or holds the entry. The file is unnamed until the link where
// the file system allows; a crash before the link then leaves nothing behind. The new file is
// locked before it has the log's name, so no loader reads it before it is complete and known.
Status create_log(const std::string& log_path, int directory_fd, std::span<const std::string> entries_json,
                  LogFileState& state, const AppendStepHook& hook, const Interrupt& interrupt, bool& raced,
                  const std::function<void()>& written) {
  if (int e = lock(directory_fd, LOCK_EX, interrupt)) return lock_failure("cannot lock the log's directory", e);
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) == 0) {
    raced = true;
    return changed();
  }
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
  std::string content = "[";
  for (const std::string& entry : entries_json) {
    content.append(content.size() == 1 ? "\n" : ",\n");
    content.append(entry);
  }
  content.append(kClosing);
  step(hook, AppendStep::WriteNewLog);
  if (int e = write_at(file.get(), as_bytes(content), 0)) return abandon("cannot write the new log file", e);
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
    raced = e == EEXIST;
    return raced ? changed() : failure("cannot give the new log file its name", e);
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
  state.entries_end = content.size() - kClosing.size();
  if (not_confirmed) return unconfirmed(what, not_confirmed);
  if (written) written();
  return {};
}

// no_log is what loading finds where there is no log: no entries, no file.
LoadedLog no_log(std::string real_path) {
  LoadedLog loaded;
  loaded.real_path = std::move(real_path);
  return loaded;
}

}  // namespace

std::string real_log_path_of(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::string(path);
  auto real = real_log_path(std::string(path));
  return real && *real ? **real : std::string(path);
}

std::expected<LoadedLog, AuditLogError> load_log_file(std::string_view path, const Interrupt& interrupt,
                                                      bool keep_entries,
                                                      const std::function<void(const AuditEntry&)>& each) {
  // A path with a NUL in it names nothing the operating system could find; cutting it at the NUL
  // would read some other file.
  if (path.find('\0') != std::string_view::npos) return no_log(std::string(path));
  auto real = real_log_path(std::string(path));
  if (!real) return failure("cannot follow the symbolic link " + quote_debug(path), real.error());
  if (!*real) return no_log(std::string(path));
  const std::string& log_path = **real;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return no_log(log_path);
  if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) return not_a_regular_file("the log path", log_path, st.st_mode);
  Fd fd(::open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(io_error(os_error_text(errno)));
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the log file's metadata", errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("the log path", log_path, st.st_mode);
  // A file system without flock cannot have an append in progress either (appends need the lock),
  // so a failed shared lock is read without.
  if (int e = lock(fd.get(), LOCK_SH, interrupt); e == EINTR) return lock_failure("", e);
  if (::fstat(fd.get(), &st) != 0) return failure("cannot read the log file's metadata", errno);
  std::string journal_path = journal::path_of(log_path);
  auto finding = journal::examine(journal_path, fd.get(), st, false);
  if (!finding) return std::unexpected(std::move(finding.error()));
  LoadedLog loaded;
  loaded.real_path = log_path;
  LogText& text = loaded.text;
  text.fd = std::move(fd);
  if (finding->verdict == journal::Verdict::Redo) {
    // The log as its journal's records make it, which the next append writes into it.
    text.has_overlay = true;
    text.overlay_start = finding->view_cut;
    text.overlay = std::move(finding->view_tail);
  } else if (finding->verdict == journal::Verdict::Unfinished) {
    // The log as it was before the interrupted append: up to the cut, then the tail it overwrote.
    text.has_overlay = true;
    text.overlay_start = finding->journal.cut;
    text.overlay = std::move(finding->journal.old_tail);
    loaded.pending = journal::pending_text(journal_path, finding->journal);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t entries_end = 0;
  auto scanned = scan_audit_log(text.source(size), [&](AuditEntry&& entry, std::uint64_t start, std::uint64_t end)
                                                       -> std::expected<void, AuditLogError> {
    loaded.starts.push_back(start);
    loaded.last_hash = entry.current_hash;
    if (each) each(entry);
    entries_end = end;
    if (keep_entries) loaded.entries.push_back(std::move(entry));
    return {};
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  loaded.state = state_of(st);
  if (!loaded.starts.empty()) {
    loaded.state.entries_end = entries_end;
  } else if (text.has_overlay) {
    loaded.state.entries_end = text.overlay_start;
  } else if (auto tail = find_tail(text.fd.get(), size)) {
    loaded.state.entries_end = tail->cut;
  }
  // The file stays open to read entries from later, which needs no lock (appends never write before
  // the end of the last entry): the shared lock is dropped now, or no append could take its own.
  (void)::flock(text.fd.get(), LOCK_UN);
  return loaded;
}

std::expected<std::vector<AuditEntry>, AuditLogError> load_audit_log(std::string_view path) {
  auto loaded = load_log_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->entries);
}

std::expected<void, AuditLogError> append_log_entries(std::string_view path, LogFileState& state, const Appender& make,
                                                      const AppendStepHook& hook, const Interrupt& interrupt,
                                                      JournalHint* hint, const std::function<void()>& written) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(io_error("the log path holds a NUL character, so it names no file"));
  }
  auto real = real_log_path(std::string(path));
  if (!real) return failure("cannot follow the symbolic link " + quote_debug(path), real.error());
  if (!*real) {
    return std::unexpected(io_error("the log path " + quote_debug(path) + " is a symbolic link to nothing"));
  }
  const std::string& log_path = **real;
  auto directory = open_directory(log_path);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // A log created by another logger while this one was creating it is appended to instead, once.
  for (bool first_try = true;; first_try = false) {
    Fd log(::open(log_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!log) {
      if (errno != ENOENT) return failure("cannot open the log file for writing", errno);
      if (state.exists) return changed();
      auto made = make(Appending{{}, 2});  // after "[\n"
      if (!made) return std::unexpected(std::move(made.error()));
      if (Status checked = check_entries_text(*made); !checked) return checked;
      if (made->empty()) return {};
      bool raced = false;
      Status created = create_log(log_path, directory->get(), *made, state, hook, interrupt, raced, written);
      if (raced && first_try) continue;
      return created;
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
    return append_to_existing(log.get(), opened, log_path, directory->get(), make, state, hook, hint, written);
  }
}

std::expected<void, AuditLogError> append_log_entries(std::string_view path, LogFileState& state,
                                                      std::span<const std::string> entries_json,
                                                      const AppendStepHook& hook, const Interrupt& interrupt) {
  if (entries_json.empty()) return {};
  if (Status checked = check_entries_text(entries_json); !checked) return checked;
  Appender fixed = [&](const Appending& found) -> std::expected<std::vector<std::string>, AuditLogError> {
    if (!found.since.empty()) return changed();
    return std::vector<std::string>(entries_json.begin(), entries_json.end());
  };
  return append_log_entries(path, state, fixed, hook, interrupt);
}

std::expected<void, AuditLogError> append_log_entry(std::string_view path, LogFileState& state,
                                                    std::string_view entry_json, const AppendStepHook& hook,
                                                    const Interrupt& interrupt) {
  std::string one(entry_json);
  return append_log_entries(path, state, std::span<const std::string>(&one, 1), hook, interrupt);
}

}  // namespace vorl
