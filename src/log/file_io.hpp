// The system calls the log file and its journal are written with: an owned file descriptor, reads and
// writes at an offset that retry interrupted calls, syncs, and an interruptible wait for a flock.
// Each returns 0 or the errno value of its failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "log/entry.hpp"
#include "log/fd.hpp"
#include "log/log_file.hpp"

namespace vorl::file_io {

using Status = std::expected<void, AuditLogError>;

// io_error is the log's I/O failure with text; failure adds the operating system's text for
// error_number after what.
AuditLogError io_error(std::string text);
std::unexpected<AuditLogError> failure(std::string_view what, int error_number);

// lock waits for a flock. A signal that arrives during the wait interrupts it: interrupt then says
// whether to give up (EINTR is returned) or wait on. It is also asked once before the wait begins,
// so that a signal which came just before is not missed.
int lock(int fd, int operation, const Interrupt& interrupt);

// lock_failure is Interrupted for EINTR, else failure(what, error_number).
std::unexpected<AuditLogError> lock_failure(std::string_view what, int error_number);

int write_at(int fd, std::span<const std::uint8_t> bytes, off_t offset);
// read_at fills out from offset; the file ending first means it changed under its lock's holder.
int read_at(int fd, std::span<std::uint8_t> out, off_t offset);
int sync_data(int fd);
int sync_all(int fd);
int remove_name(const std::string& path);
int truncate_to(int fd, std::uint64_t length);

// not_a_regular_file refuses the file at path, whose mode is mode, in the given role ("the log path").
std::unexpected<AuditLogError> not_a_regular_file(std::string_view role, const std::string& path, mode_t mode);

}  // namespace vorl::file_io
