// Python classes of the audit log: AuditLogger, which loads a log file when it is made, and
// AuditEntry, a read-only view of one entry. The log's failures are raised as the built-in
// Exception, and its key store's as CryptoError.
#include "classes.hpp"

namespace vorl::py {
namespace {

using vorl::AuditLogger;

std::nullptr_t raise_audit_log_error(const AuditLogError& error) {
  if (error.exception_class() == AuditLogExceptionClass::Crypto) return raise(ModuleError::Crypto, error.message());
  return raise_builtin(PyExc_Exception, error.message());
}

// ---- AuditEntry

PyObject* entry_index(const vorl::AuditEntry& e) { return to_python(e.index); }
PyObject* entry_timestamp(const vorl::AuditEntry& e) { return to_python(e.timestamp); }

PyObject* entry_repr(const vorl::AuditEntry& e) {
  return to_python("AuditEntry(index=" + std::to_string(e.index) + ", timestamp=" + std::to_string(e.timestamp) + ")");
}

PyGetSetDef kEntryProperties[] = {
    property<AuditEntryClass, entry_index>("index", "Get the entry index"),
    property<AuditEntryClass, entry_timestamp>("timestamp", "Get the entry timestamp"),
    kEndProperties,
};

PyType_Slot kEntrySlots[] = {
    slot::doc("Python wrapper for AuditEntry"),
    slot::no_constructor<AuditEntryClass>(),
    slot::dealloc<AuditEntryClass>(),
    slot::properties(kEntryProperties),
    slot::repr<AuditEntryClass, entry_repr>(),
    slot::kEnd,
};

// ---- AuditLogger

constexpr Parameters<1> kNew{"AuditLogger.__new__", {"log_path"}};

PyObject* construct(PyObject* args, PyObject* kwargs) {
  Arguments<1> a;
  std::string path;
  if (!a.from_tuple(kNew, args, kwargs) || !convert_arguments(kNew, a, path)) return nullptr;
  auto logger = AuditLogger::open(path);
  if (!logger) return raise_audit_log_error(logger.error());
  return wrap<AuditLoggerClass>(std::move(*logger));
}

std::uint64_t count_of(Locked<AuditLogger>& logger) {
  return logger.with([](AuditLogger& l) { return static_cast<std::uint64_t>(l.entry_count()); });
}

PyObject* entry_count(Locked<AuditLogger>& logger) { return to_python(count_of(logger)); }

PyObject* logger_repr(Locked<AuditLogger>& logger) {
  return to_python("AuditLogger(entries=" + std::to_string(count_of(logger)) + ")");
}

PyMethodDef kLoggerMethods[] = {
    nullary<AuditLoggerClass, entry_count, "entry_count">(
        "entry_count($self)\n--\n\nGet the total number of audit entries"),
    kEndMethods,
};

PyType_Slot kLoggerSlots[] = {
    slot::doc("AuditLogger(log_path)\n--\n\nPython wrapper for AuditLogger"),
    slot::constructor<construct>(),
    slot::dealloc<AuditLoggerClass>(),
    slot::methods(kLoggerMethods),
    slot::repr<AuditLoggerClass, logger_repr>(),
    slot::kEnd,
};

}  // namespace

PyTypeObject* audit_entry_type() { return type_for<AuditEntryClass>(kEntrySlots); }
PyTypeObject* audit_logger_type() { return type_for<AuditLoggerClass>(kLoggerSlots); }

}  // namespace vorl::py
