// The audit log file on disk: loading it under a shared lock without ever writing to it, appending
// entries under an exclusive lock, and creating it. A log written here is "[\n<entry>,\n<entry>\n]\n",
// one compact entry per line. The rules that keep an append crash safe with one disk sync, and the
// journal that carries them, are in journal.hpp.
//
// The first append creates the log as an unnamed file, syncs it and links it into place, so the log
// appears whole or not at all. Locks are flock locks on the log file itself: shared while loading,
// exclusive while appending or settling an interrupted append; creating the log locks its directory, since there is no
// file to lock yet, and the new file from before it is linked into place. Waits for a lock can be
// interrupted. Only regular files are read or written: a FIFO, a device, a directory or a socket in
// the log's place is refused without blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/entry.hpp"
#include "log/fd.hpp"
#include "log/reader.hpp"

namespace vorl {

// LogFileState is what a logger knows of its log file: whether it exists and, if so, which file it
// is, the size and times it had when the logger last loaded or wrote it, and where its last entry
// ends. A file whose metadata differs from what a logger knows was changed by someone else: by
// appends, which the logger catches up with, or otherwise. An unknown state (a step that would have
// read it failed) equals no file's state.
struct LogFileState {
  bool exists = false;
  bool unknown = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // entries_end is the offset just after the last entry's closing brace (just after the opening
  // bracket of a log without entries).
  std::uint64_t entries_end = 0;

  bool operator==(const LogFileState&) const = default;
};

// JournalHint is where an appender last saw the current cycle of its log's journal end: the journal
// file, the cycle's id and where its last record starts. With it, the next append reads only the
// records from there on instead of the whole cycle (journal.hpp); a hint that no longer fits the
// journal is ignored.
struct JournalHint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t cycle = 0;  // 0: no hint
  std::uint64_t last_offset = 0;
};

// AppendStep names every step of an append that writes, syncs, links or removes something.
enum class AppendStep {
  // An append to an existing log, in this order. SyncLog only when the append starts a new cycle of
  // the journal (journal.hpp), PrepareJournal only when the journal file is new, TruncateLog only
  // when the log's tail was longer than what replaces it.
  SyncLog,
  PrepareJournal,
  WriteJournal,
  SyncJournal,
  WriteLog,
  TruncateLog,
  // The append that creates the log, in this order (RemoveNewLogName only where the file system
  // cannot create an unnamed file, so the new log is written under a name of its own first).
  WriteNewLog,
  SyncNewLog,
  LinkNewLog,
  RemoveNewLogName,
  SyncNewLogDirectory,
};

// AppendStepHook is called before each step. Tests stop an append between two steps by throwing
// from it, as a crash would stop it; production code passes none.
using AppendStepHook = std::function<void(AppendStep)>;

// Interrupt is asked, when a signal interrupts a wait for the log's lock, whether to give up; true
// ends the operation with AuditLogError::Interrupted, having written nothing.
using Interrupt = std::function<bool()>;

// LogText is what a log's text is read from after it was loaded: the file, and, where the file does
// not hold the text yet (an interrupted append found when it was loaded), the bytes that stand in
// for the file's rest from overlay_start on.
struct LogText {
  file_io::Fd fd;
  bool has_overlay = false;
  std::uint64_t overlay_start = 0;
  std::vector<std::uint8_t> overlay;

  // source reads the text up to end.
  LogSource source(std::uint64_t end) const {
    if (has_overlay) return LogSource{fd.get(), overlay_start, overlay};
    return LogSource{fd.get(), end, {}};
  }
};

// LoadedLog is a log's entries (when asked for), where each one starts and what the last one's
// chain hash is, the state of the file they were read from, the text to read them from again,
// and, when an append was interrupted and not yet rolled back, a description of it (the entries
// are then the log as it was before that append).
struct LoadedLog {
  std::string real_path;  // the log's path, with a symbolic link to it followed
  std::vector<AuditEntry> entries;
  std::vector<std::uint64_t> starts;
  Hash last_hash{};
  LogFileState state;
  LogText text;
  std::optional<std::string> pending;
};

// real_log_path_of is path with a symbolic link to the log followed: where the log's journal and
// side files lie. path itself when it is no link or the link cannot be followed.
std::string real_log_path_of(std::string_view path);

// load_log_file reads the log at path as load_audit_log describes, holding a shared lock on the file
// while it reads so that it never sees an append half done, and keeps its entries unless asked
// not to (only their starts and the last hash then). It never writes: an interrupted append is
// reported in pending, a journal that cannot be placed is Io. each, when set, sees every entry in
// order as it is read (entries visited before a failure stand only once the load succeeds).
[[nodiscard]] std::expected<LoadedLog, AuditLogError> load_log_file(
    std::string_view path, const Interrupt& interrupt = {}, bool keep_entries = true,
    const std::function<void(const AuditEntry&)>& each = {});

// EntryMark is what an append tells its maker of an entry others appended: the entry's index and
// links, and where it starts in the log's text.
struct EntryMark {
  std::uint64_t index = 0;
  Hash prev_hash{};
  Hash current_hash{};
  std::uint64_t start = 0;
};

// Appending is what an append found under the log's exclusive lock: the entries other loggers
// appended since the state the caller knows (all the log's entries when the caller knew no file),
// and where the first new entry will start.
struct Appending {
  std::vector<EntryMark> since;
  std::uint64_t first_start = 0;
};

// Appender makes the entries an append writes, under the log's exclusive lock, once what others
// appended is read. It gives their compact texts, or an error that ends the append with nothing
// written.
using Appender = std::function<std::expected<std::vector<std::string>, AuditLogError>(const Appending& found)>;

// append_log_entries adds the entries make gives, in order, as the last entries of the log at path
// (a log that does not exist yet is created). They go in together or not at all: before it
// returns, they are on disk, in the journal if not yet in the log itself, and the file's directory
// entry too. What an interrupted append left is settled first. A log that is the same file as in
// state and has only grown since is caught up with: the entries after state's entries_end are read
// and handed to make. A log that changed in any other way (replaced, shrunk, rewritten, or grown
// by anything but entries) is left alone and refused with Io. state is updated whenever the call
// leaves the file in a state it knows: after success, and after a failure that left the log as it
// was; after Unconfirmed the entries are in the log and state is the file's, or unknown. hook,
// when set, is called before each step. hint, when given, is used and kept up to date. written, when
// set, is called once the entries are written, while the log's exclusive lock is still held.
[[nodiscard]] std::expected<void, AuditLogError> append_log_entries(std::string_view path, LogFileState& state,
                                                                    const Appender& make,
                                                                    const AppendStepHook& hook = {},
                                                                    const Interrupt& interrupt = {},
                                                                    JournalHint* hint = nullptr,
                                                                    const std::function<void()>& written = {});

// append_log_entries with entries already made: refused with Io when others appended since state.
[[nodiscard]] std::expected<void, AuditLogError> append_log_entries(std::string_view path, LogFileState& state,
                                                                    std::span<const std::string> entries_json,
                                                                    const AppendStepHook& hook = {},
                                                                    const Interrupt& interrupt = {});

// append_log_entry is append_log_entries with one entry.
[[nodiscard]] std::expected<void, AuditLogError> append_log_entry(std::string_view path, LogFileState& state,
                                                                  std::string_view entry_json,
                                                                  const AppendStepHook& hook = {},
                                                                  const Interrupt& interrupt = {});

}  // namespace vorl
