// The audit log file on disk: loading it under a shared lock, and appending one entry under an
// exclusive lock so that a crash at any point leaves the file as it was or with the entry whole.
//
// A log written here is "[\n<entry>,\n<entry>\n]\n", one compact entry per line. An append to an
// existing log overwrites only what follows the last entry (normally "\n]\n") with ",\n<entry>\n]\n".
// Since that overwrites the closing bracket, the bytes it replaces, and a hash of what replaces
// them, are first saved in a rollback journal beside the log, "<log>.journal", and synced before the
// log is touched; once the log is synced, the journal is disarmed. Whoever next locks the log (a
// loader or an append) and finds an armed journal settles it: if the log holds the whole new tail,
// the append is kept; otherwise the saved bytes are written back and the log cut to its old
// length. A journal cut short or garbled means the log was never touched. Because a finished
// append is recognised, disarming needs no sync: an append costs two syncs, the journal's and the
// log's (and one of the directory when the journal file is first created). The first append
// creates the log under the journal's name, syncs it, and links it into place, so the log appears
// whole or not at all.
//
// Locks are flock locks on the log file itself: shared while loading, exclusive while appending or
// applying a journal. Creating the log locks its directory, since there is no file to lock yet, and
// the new file from before it is linked into place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "audit_log.hpp"

namespace vorl {

// LogFileState is what a logger knows of its log file: whether it exists and, if so, which file it
// is and the size and times it had when the logger last loaded or wrote it. A file whose state
// differs from the one a logger knows was changed by someone else.
struct LogFileState {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const LogFileState&) const = default;
};

// AppendStep names every step of an append that writes, syncs, links or removes something.
enum class AppendStep {
  // An append to an existing log, in this order (SyncJournalDirectory only when the journal file
  // is new, TruncateLog only when the log's tail was longer than what replaces it).
  WriteJournal,
  SyncJournal,
  SyncJournalDirectory,
  WriteLog,
  TruncateLog,
  SyncLog,
  DisarmJournal,
  // The append that creates the log, in this order.
  WriteNewLog,
  SyncNewLog,
  LinkNewLog,
  RemoveNewLogName,
  SyncNewLogDirectory,
};

// AppendStepHook is called before each step. Tests stop an append between two steps by throwing
// from it, as a crash would stop it; production code passes none.
using AppendStepHook = std::function<void(AppendStep)>;

// LoadedLog is a log's entries and the state of the file they were read from.
struct LoadedLog {
  std::vector<AuditEntry> entries;
  LogFileState state;
};

// load_log_file reads the log at path as load_audit_log describes, holding a shared lock on the file
// while it reads so that it never sees an append half done. A journal left beside the log by an
// interrupted append is applied first, under an exclusive lock; one that cannot be applied is Io.
[[nodiscard]] std::expected<LoadedLog, AuditLogError> load_log_file(std::string_view path);

// append_log_entry adds entry_json as the last entry of the log at path, which must still be in
// state (a log that does not exist yet is created). Before it returns, the entry and the file's
// directory entry are on disk. A log whose state differs is left alone and refused with Io.
// state is updated whenever the call leaves the file in a state it knows: after success, and after a
// failure it could undo. hook, when set, is called before each step.
[[nodiscard]] std::expected<void, AuditLogError> append_log_entry(std::string_view path, LogFileState& state,
                                                                  std::string_view entry_json,
                                                                  const AppendStepHook& hook = {});

}  // namespace vorl
