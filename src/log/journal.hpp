// The rollback journal that makes an append to the evidence log crash safe. These are the rules
// every append and every loader keep; log_file.cpp carries them out.
//
//   1. An append changes the log in one place only: from `cut`, just after the last entry, it writes
//      ",\n<entry>\n]\n" over the old tail (normally "\n]\n"), and cuts the file there if the old
//      tail was longer. No byte before `cut` is ever written.
//   2. Before the log is touched, the journal beside the log's real file ("<log>.journal") holds the
//      whole old tail and the whole new tail, with the log's identity (device, inode), its length,
//      `cut`, the 64 bytes before `cut` (the anchor) and a checksum, and is synced. So the log is
//      never touched unless the journal can undo it.
//   3. Once the log is synced with the new tail, the journal is disarmed (its magic cleared), without
//      a sync: a journal that comes back armed after a crash finds its append finished, and a
//      finished append is always recognised (rule 5).
//   4. A journal cut short or garbled (its checksum fails) means rule 2 was not done, so the log was
//      never touched: it is ignored.
//   5. A whole armed journal says, of the log beside it, exactly one of: finished (the log is the new
//      length and holds the new tail after the anchor), unfinished (the same file, the anchor in
//      place, a length the append could have left, and every byte from `cut` on the old tail's, the
//      new tail's, or a zero past the old end, as a power cut leaves it), untouched (the old log
//      itself, byte for byte), or foreign: a journal of another state or another file, which is
//      refused with an I/O error and never applied. So a stale journal, or one restored from a
//      backup beside a log that has grown since, never removes an entry.
//   6. Loaders never write: they read a finished append as it is and an unfinished one as the log was
//      before it (the file up to `cut`, then the old tail), and report it as pending. Only an append,
//      holding the log's exclusive lock, rolls an unfinished append back (old tail written, file cut,
//      synced, journal disarmed) before it appends.
//   7. Only a regular file with one name is read or written as the journal, opened without blocking;
//      a FIFO, a device, a directory, a link or a file larger than any journal is refused.
//
// Layout, integers little-endian u64:
//
//   magic "VORLJNL3" | length | cut | new length | anchor length | device | inode |
//   anchor: the up to 64 bytes before cut | old tail: the bytes from cut to length |
//   new tail: the bytes from cut to new length | SHA-256 of everything before it
//
// The journal file stays beside the log and is rewritten in place by every append; bytes after a
// journal's checksum are left from longer ones. Journals of the earlier layout ("VORLJNL2": no
// device, inode or new tail, and the new tail's SHA-256 in their header) are recognised as finished,
// and refused otherwise, since they cannot be matched to a log's state exactly.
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

// kMaxAnchor is how many bytes before the cut a journal keeps to recognise its log by.
inline constexpr std::uint64_t kMaxAnchor = 64;

// Journal is one append's record.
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

// path_of is the journal's path beside the log's real path.
std::string path_of(const std::string& log_path);

// encode gives the journal's bytes, checksum included.
std::vector<std::uint8_t> encode(const Journal& journal);

// disarm clears the journal's magic (rule 3); restore writes the journal's old tail back, cuts the
// log to its old length and syncs it.
int disarm(int journal_fd);
int restore(int log_fd, const Journal& journal);

enum class Verdict {
  None,        // no journal, a disarmed one, or one cut short: the log was never touched
  Finished,    // the append it records is whole in the log
  Unfinished,  // the log is the old one, or the old one partly overwritten by the new tail
};

struct Finding {
  Verdict verdict = Verdict::None;
  Journal journal;
  file_io::Fd fd;  // open for writing when a writer asked
};

// examine reads the journal at journal_path beside the log, whose metadata is st, and judges it
// (rule 5); a writer gets the journal open for writing. A journal that cannot be used is Io.
std::expected<Finding, AuditLogError> examine(const std::string& journal_path, int log_fd, const struct stat& st,
                                              bool writer);

// pending_text describes an unfinished append, for loaders.
std::string pending_text(const std::string& journal_path, const Journal& journal);

// settle applies what an armed journal calls for; the caller holds the log's exclusive lock.
file_io::Status settle(const std::string& journal_path, int log_fd, const struct stat& st);

// open_for_append opens the journal file for writing, creating it when there is none; created says
// whether it did, since a new file's name must then be synced too. A file in the journal's place
// that is neither an armed nor a disarmed journal belongs to someone else and is refused.
std::expected<file_io::Fd, AuditLogError> open_for_append(const std::string& journal_path, mode_t mode, bool& created);

}  // namespace vorl::journal
