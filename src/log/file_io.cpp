/*
 * Wraps the POSIX calls used on the log and its journal so that each reports 0 or an errno value,
 * and builds the log's Io refusals from those values. Reads and writes loop until the whole span
 * is done, resuming after short transfers and retrying EINTR. lock tries a non-blocking flock
 * before it blocks and asks the caller's interrupt callback whether to give up after each
 * interrupted wait.
 */
#include "log/file_io.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/reader.hpp"

namespace vorl::file_io {
namespace {

// not_regular names what a file that is not a regular file is, for the refusal.
std::string_view not_regular(mode_t mode) {
  // The symbolic-link case is reached when a caller passes S_IFLNK itself, as the journal's opener
  // does when O_NOFOLLOW fails with ELOOP.
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

}  // namespace

AuditLogError io_error(std::string text) { return AuditLogError{AuditLogError::Io{std::move(text)}}; }

std::unexpected<AuditLogError> failure(std::string_view what, int error_number) {
  return std::unexpected(io_error(std::string(what) + ": " + os_error_text(error_number)));
}

int lock(int fd, int operation, const Interrupt& interrupt) {
  // An uncontended lock costs one call. EWOULDBLOCK means another holder has it, and any error
  // other than that or EINTR is returned at once.
  if (::flock(fd, operation | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  // An empty interrupt never gives up: the wait simply resumes after each signal.
  if (interrupt && interrupt()) return EINTR;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
    if (interrupt && interrupt()) return EINTR;
  }
  return 0;
}

std::unexpected<AuditLogError> lock_failure(std::string_view what, int error_number) {
  // EINTR becomes Interrupted, which carries no text, so the caller can tell a requested stop from
  // an I/O failure.
  if (error_number == EINTR) return std::unexpected(AuditLogError{AuditLogError::Interrupted{}});
  return failure(what, error_number);
}

int write_at(int fd, std::span<const std::uint8_t> bytes, off_t offset) {
  while (!bytes.empty()) {
    // pwrite leaves the descriptor's file position alone; a short write advances both the span and
    // the offset for the next call.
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

int read_at(int fd, std::span<std::uint8_t> out, off_t offset) {
  while (!out.empty()) {
    ssize_t n = ::pread(fd, out.data(), out.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Reaching end of file before out is full is reported as EIO rather than as a short read.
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

// Gives, for example, "the rollback journal <quoted path> is a FIFO, not a regular file".
std::unexpected<AuditLogError> not_a_regular_file(std::string_view role, const std::string& path, mode_t mode) {
  return std::unexpected(io_error(std::string(role) + " " + quote_debug(path) + " is " + std::string(not_regular(mode)) +
                                  ", not a regular file"));
}


}  // namespace vorl::file_io
