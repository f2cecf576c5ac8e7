// The journal that makes appends to the evidence log crash safe with one disk sync each. These are
// the rules every append and every loader keep; log_file.cpp carries them out.
//
//   1. An append changes the log in one place only: from `cut`, just after the last entry, it writes
//      ",\n<entry>\n]\n" (one or more entries) over the old tail (normally "\n]\n"), and cuts the
//      file there if the old tail was longer. No byte before `cut` is ever written.
//   2. Before the log is touched, a record of the append is written to the journal beside the log's
//      real file ("<log>.journal") and synced: the log's identity (device, inode), its length, `cut`,
//      the new length, the 64 bytes before `cut` (the anchor), the whole old tail and the whole new
//      tail, under a checksum. Once that sync returns the append is done: the log itself is written
//      without a sync, since the record can always write it again.
//   3. Records follow each other from the front of the journal file, one cycle at a time: every
//      record of a cycle carries the cycle's random id, and each continues the log the record before
//      it leaves (its length is the other's new length). When a record would take the cycle past
//      kCycleBytes, the log is synced (so every record of the cycle is on disk in the log itself) and
//      a new cycle starts at the front of the file. Stale records of earlier cycles behind the last
//      one carry another id and are never read as part of it.
//   4. A record cut short or garbled (its checksum fails) was never synced, so the log was never
//      touched for it: it ends the cycle.
//   5. The records of a cycle say what the log is: its bytes up to the first record's cut, then the
//      bytes the records wrote from there, in order (the view). A log that holds exactly its view
//      needs nothing. Every record carries the system boot it was written in. Within one boot the
//      log's writes stay in memory, where every reader sees them, so only the last record can be
//      missing from the log (its append stopped between its sync and its write): only it is
//      judged, and a log that is neither what it left nor what it was written for was changed by
//      someone else since, which the records then mean nothing to. After a restart (or where the
//      boot cannot be told) the whole cycle is judged. A log that does not hold what the judged
//      records say must be the same file (device, inode), hold the first anchor, be no shorter than
//      the first cut and no longer than any record left it, and hold at every byte from the first
//      cut one a record (or the first old tail) put there, or a zero past the old end, as a crash or
//      a power cut leaves it: it is read as the view, and the next append writes the view into it
//      and syncs it. After a restart, any other journal belongs to another state of the log or to
//      another file, and is refused with an I/O error and never applied. So a stale journal, or one
//      restored from a backup beside a log that has grown since, never removes an entry.
//   6. Loaders never write: they read a log through its view. Only an append, holding the log's
//      exclusive lock, writes the view into the log before it appends.
//   7. Only a regular file with one name is read or written as the journal, opened without blocking;
//      a FIFO, a device, a directory, a link or a file larger than any journal is refused. A new
//      journal file is filled with zeros and synced with its directory before its first record, so
//      that later records overwrite blocks the file already has and their sync writes no metadata.
//
// Layout of a record, integers little-endian u64:
//
//   magic "VORLJNL4" | length | cut | new length | anchor length | device | inode | cycle | boot |
//   anchor: the up to 64 bytes before cut | old tail: the bytes from cut to length |
//   new tail: the bytes from cut to new length | SHA-256 of everything before it
//
// Journals of the earlier, rollback layouts hold one record at the front of the file: "VORLJNL3"
// (the same fields without the cycle) and "VORLJNL2" (no device, inode or new tail, and the new
// tail's SHA-256 in its header). Such a record's append was either finished (the log holds its new
// tail), and is kept, or not, and is rolled back by the next append (the old tail written back),
// the log being read as it was before it until then; a VORLJNL2 record that is not finished is
// refused, since it cannot be matched to a log's state exactly.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "log/entry.hpp"
#include "log/file_io.hpp"
#include "records/hashing.hpp"

namespace vorl::journal {

// kMaxAnchor is how many bytes before the cut a record keeps to recognise its log by.
inline constexpr std::uint64_t kMaxAnchor = 64;

// kCycleBytes is how much of the journal file one cycle of records may fill (rule 3).
inline constexpr std::uint64_t kCycleBytes = 1024 * 1024;

// kMaxNewTail is the longest new tail one record may hold: entries of kMaxEntryBytes in all, with
// their separators and the closing bracket.
inline constexpr std::uint64_t kMaxNewTail = kMaxEntryBytes + 5;

// Journal is one append's record.
struct Journal {
  int layout = 4;  // 2 or 3: a rollback record of the earlier layouts
  std::uint64_t length = 0;
  std::uint64_t cut = 0;
  std::uint64_t new_length = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t cycle = 0;
  std::uint64_t boot = 0;  // the system boot it was written in (journal.cpp), or 0
  Hash new_tail_hash{};  // the layout 2 record's only record of the new tail
  std::vector<std::uint8_t> anchor;
  std::vector<std::uint8_t> old_tail;
  std::vector<std::uint8_t> new_tail;
};

// path_of is the journal's path beside the log's real path.
std::string path_of(const std::string& log_path);

// this_boot identifies the running system's boot (from its boot id), or is 0 where it cannot be told.
std::uint64_t this_boot();

// encode gives the record's bytes, checksum included, in the current layout; encoded_size how many
// there are.
std::vector<std::uint8_t> encode(const Journal& journal);
std::uint64_t encoded_size(const Journal& journal);

// restore writes a rollback record's old tail back, cuts the log to its old length and syncs it.
int restore(int log_fd, const Journal& journal);

enum class Verdict {
  None,        // nothing to do: no record, or the log holds what its records say
  Finished,    // an earlier layout's record whose append is whole in the log
  Unfinished,  // an earlier layout's record whose append is not: the log is read as before it
  Redo,        // the log does not hold all its records wrote yet: it is read as its view
};

struct Finding {
  Verdict verdict = Verdict::None;
  Journal journal;  // Finished, Unfinished: the earlier layout's record
  // The records of the current cycle (whole ones, when the log does not hold their view), and the
  // offset in the journal file where the next one goes.
  std::vector<Journal> records;
  std::uint64_t next_offset = 0;
  bool continues = false;  // the log holds what the records say, so a next record may follow them
  std::uint64_t last_offset = 0;  // where the last of records starts
  // Redo: the log is its first view_cut bytes, then view_tail.
  std::uint64_t view_cut = 0;
  std::vector<std::uint8_t> view_tail;
  std::uint64_t file_size = 0;  // the journal file's size
  file_io::Fd fd;               // open for writing when a writer asked
};

// examine reads the journal at journal_path beside the log, whose metadata is st, and judges it
// (rule 5); a writer gets the journal open for writing. A journal that cannot be used is Io. With a
// hint that still fits the journal, and a log that holds what the hinted record and those after it
// say, only those records are read (and given in records); the hint is updated to the last record.
std::expected<Finding, AuditLogError> examine(const std::string& journal_path, int log_fd, const struct stat& st,
                                              bool writer, JournalHint* hint = nullptr);

// pending_text describes an earlier layout's unfinished append, for loaders.
std::string pending_text(const std::string& journal_path, const Journal& journal);

// create opens a new journal file in the journal's place, filled with kCycleBytes zeros and synced
// with the directory directory_fd (rule 7).
std::expected<file_io::Fd, AuditLogError> create(const std::string& journal_path, mode_t mode, int directory_fd);

// check_place refuses a file in the journal's place that is no journal of ours: one that begins
// with neither a record (or the start of one, as a write cut short leaves it) nor zeros.
file_io::Status check_place(const std::string& journal_path, int journal_fd, std::uint64_t size);

}  // namespace vorl::journal
