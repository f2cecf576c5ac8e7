// Python classes of the audit log: AuditLogger, which loads a log file when it is made, appends
// signed entries to it and verifies its chain, and AuditEntry, a read-only view of one entry. The
// log's failures are raised as the built-in Exception, and its key store's as CryptoError.
#include "python/classes.hpp"
#include "python/gil.hpp"
#include "log/writer.hpp"
#include "records/compact_json.hpp"

namespace vorl::py {
namespace {

using vorl::AuditLogger;


// The logger's waits for its file's lock answer Ctrl-C.
const Interrupt kInterrupt = [] { return interrupted(); };

// shared_view is the logger itself, for reads made outside its lock (and without the interpreter
// lock) while the caller's shared borrow keeps appends, which take an exclusive one, away.
const AuditLogger& shared_view(Locked<AuditLogger>& logger) {
  // The reference is fetched under the logger's lock but outlives it. Using it is sound only while
  // the caller's shared borrow lasts.
  return locked(logger, [](AuditLogger& l) -> const AuditLogger& { return l; });
}

// raise_tree_error raises a refusal of the tree as ValueError, and a side file that cannot be read
// as the log's I/O failure.
std::nullptr_t raise_tree_error(const TreeError& error) {
  // A Storage error's text is carried over into the log's Io error, so an unreadable side file
  // raises the same Exception as other log I/O. Every other kind goes to the TreeError overload.
  if (error.kind == TreeError::Kind::Storage) return raise_error(AuditLogError{AuditLogError::Io{error.text}});
  return raise_error(error);
}

// ---- AuditEntry

PyObject* entry_index(const vorl::AuditEntry& e) { return to_python(e.index); }
PyObject* entry_timestamp(const vorl::AuditEntry& e) { return to_python(e.timestamp); }

// Example: index 3 and timestamp 42 give "AuditEntry(index=3, timestamp=42)".
PyObject* entry_repr(const vorl::AuditEntry& e) {
  return to_python("AuditEntry(index=" + std::to_string(e.index) + ", timestamp=" + std::to_string(e.timestamp) + ")");
}

// The entry's action and proof become new Python objects of their own classes, so each call
// returns a new object.
PyObject* entry_action(const vorl::AuditEntry& e) { return wrap<ActionClass>(e.action); }
PyObject* entry_proof(const vorl::AuditEntry& e) { return wrap<ProofClass>(e.proof); }
PyObject* entry_denial_reason(const vorl::AuditEntry& e) {
  // Only a DecisionDenied decision carries a reason; any other decision gives None, as a new
  // reference.
  const auto* denied = std::get_if<DecisionDenied>(&e.decision);
  return denied ? to_python(denied->reason) : Py_NewRef(Py_None);
}
PyObject* entry_prev_hash(const vorl::AuditEntry& e) { return to_python_bytes(e.prev_hash); }
PyObject* entry_current_hash(const vorl::AuditEntry& e) { return to_python_bytes(e.current_hash); }
PyObject* entry_signature(const vorl::AuditEntry& e) { return to_python_bytes(e.signature); }
// No signer gives None, as with denial_reason above.
PyObject* entry_signer(const vorl::AuditEntry& e) { return e.signer ? to_python_bytes(*e.signer) : Py_NewRef(Py_None); }
PyObject* entry_to_json(const vorl::AuditEntry& e) {
  CompactJsonWriter json;
  write_entry_json(json, e);
  // Only the text is taken from the writer, which is dropped when this returns.
  return to_python(json.text());
}

// Everything but index and timestamp is reached through a method call rather than a property.
PyMethodDef kEntryMethods[] = {
    nullary<AuditEntryClass, entry_action, "action">("action($self)\n--\n\nGet the action the entry records"),
    nullary<AuditEntryClass, entry_proof, "proof">("proof($self)\n--\n\nGet the integrity proof issued for the action"),
    nullary<AuditEntryClass, entry_denial_reason, "denial_reason">(
        "denial_reason($self)\n--\n\nGet the denial reason (None if the action was approved)"),
    nullary<AuditEntryClass, entry_prev_hash, "prev_hash">(
        "prev_hash($self)\n--\n\nGet the chain hash of the previous entry (32 zero bytes for the first)"),
    nullary<AuditEntryClass, entry_current_hash, "current_hash">(
        "current_hash($self)\n--\n\nGet the entry's chain hash"),
    nullary<AuditEntryClass, entry_signature, "signature">(
        "signature($self)\n--\n\nGet the entry's Ed25519 signature over its chain hash"),
    nullary<AuditEntryClass, entry_signer, "signer">(
        "signer($self)\n--\n\nGet the Ed25519 public key that signed the entry (None if the entry names none)"),
    nullary<AuditEntryClass, entry_to_json, "to_json">(
        "to_json($self)\n--\n\nGet the entry as the log holds it: one line of compact JSON"),
    kEndMethods,
};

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
    slot::methods(kEntryMethods),
    slot::repr<AuditEntryClass, entry_repr>(),
    slot::kEnd,
};

// ---- AuditLogger

constexpr Parameters<2> kNew{"AuditLogger.__new__", {"log_path", "key_store"}, 1, 1};

// The key store is optional and keyword-only, since kNew has 1 required and 1 positional.
// Arguments are converted with the interpreter lock held; opening runs without it, and its waits
// for the file lock answer Ctrl-C through kInterrupt.
PyObject* construct(PyObject* args, PyObject* kwargs) {
  Arguments<2> a;
  FilePath path;
  KeyStoreArg key_store;
  if (!a.from_tuple(kNew, args, kwargs) || !convert_arguments(kNew, a, path, key_store)) return nullptr;
  auto logger = without_gil([&] {
    // A key store that was given is moved into the logger; otherwise the overload without one is
    // used.
    if (key_store.store) return AuditLogger::open(path.text, std::move(key_store.store), system_platform(), kInterrupt);
    return AuditLogger::open(path.text, system_platform(), kInterrupt);
  });
  // Opening's failure is raised through raise_error for its error type.
  if (!logger) return raise_error(logger.error());
  return wrap<AuditLoggerClass>(std::move(*logger));
}

std::uint64_t count_of(Locked<AuditLogger>& logger) {
  // The count is read under the logger's lock and widened to uint64_t for to_python.
  return locked(logger, [](AuditLogger& l) { return static_cast<std::uint64_t>(l.entry_count()); });
}

PyObject* entry_count(Locked<AuditLogger>& logger) { return to_python(count_of(logger)); }

PyObject* logger_repr(Locked<AuditLogger>& logger) {
  return to_python("AuditLogger(entries=" + std::to_string(count_of(logger)) + ")");
}

PyObject* public_key(Locked<AuditLogger>& logger) {
  return to_python_bytes(locked(logger, [](AuditLogger& l) { return l.public_key(); }));
}

// entry_list is a new list of the entries' Python objects.
PyObject* entry_list(std::vector<vorl::AuditEntry>&& made) {
  // PyList_New leaves its slots null, and PyList_SET_ITEM takes over each item's reference. If
  // wrap fails partway, the Ref drops the partly filled list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(made.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < made.size(); ++i) {
    PyObject* item = wrap<AuditEntryClass>(std::move(made[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// entries reads the entries from the log without the interpreter lock and outside the logger's
// lock: the shared borrow keeps the logger's index as it is meanwhile, as appending takes an
// exclusive one.
PyObject* entries(Locked<AuditLogger>& logger) {
  const AuditLogger& held = shared_view(logger);
  // Reading the file happens with neither the interpreter lock nor the logger's lock held; the
  // list is built once the interpreter lock is back.
  auto read = without_gil([&] { return held.entries(); });
  if (!read) return raise_error(read.error());
  return entry_list(std::move(*read));
}

// Only action and proof are required; a denial_reason that is not given stays nullopt, which
// records the action as approved.
constexpr Parameters<3> kAppend{"AuditLogger.append", {"action", "proof", "denial_reason"}, 2};

PyObject* append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a;
  if (!a.from_fastcall(kAppend, args, nargs, kwnames)) return nullptr;
  // Arguments are bound before the exclusive hold, and converted inside it. Converting the Arg
  // parameters takes shared borrows on the Action and Proof objects; these are released when the
  // Args go out of scope, after the append.
  return with_exclusive<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    Arg<ActionClass> action;
    Arg<ProofClass> proof;
    std::optional<std::string> denial_reason;
    if (!convert_arguments(kAppend, a, action, proof, denial_reason)) return nullptr;
    // The action and the proof are immutable, so they are read without the interpreter lock.
    auto entry = without_gil([&] {
      // logger.with runs the append under the logger's own lock, inside the exclusive borrow, so
      // no other append or reader can interleave.
      return logger.with(
          [&](AuditLogger& l) { return l.append(action.value().action, proof.value(), std::move(denial_reason)); });
    });
    if (!entry) return raise_error(entry.error());
    return wrap<AuditEntryClass>(std::move(*entry));
  });
}

constexpr Parameters<1> kAppendMany{"AuditLogger.append_many", {"items"}};
// This uses the same parameters as append under the display name append_many, so a bad item is
// reported as an error of append_many.
constexpr Parameters<3> kAppendItem{"AuditLogger.append_many", {"action", "proof", "denial_reason"}, 2};

PyObject* append_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kAppendMany, args, nargs, kwnames)) return nullptr;
  return with_exclusive<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    // Each item's fields are read as append reads its arguments, and copied, so that nothing of
    // Python's is touched once the interpreter lock is released.
    std::vector<AuditLogger::Item> items;
    // The sequence is checked here first so that its TypeError gets the "argument 'items': "
    // prefix. for_each_item checks it again, and that second check then passes.
    if (!detail::check_sequence(a.slots[0])) {
      (void)detail::prefix_type_error("items");
      return nullptr;
    }
    bool read = for_each_item(a.slots[0], [&](PyObject* item) {
      // Only tuples are accepted as items: a list such as [action, proof] is refused here.
      if (!PyTuple_Check(item)) {
        PyErr_Format(PyExc_TypeError,
                     "argument 'items': each item must be a tuple (action, proof) or (action, proof, "
                     "denial_reason), not '%s'",
                     Py_TYPE(item)->tp_name);
        return false;
      }
      Arguments<3> fields;
      // The tuple's items are bound as positional arguments. Example: (action,) gives
      // "AuditLogger.append_many() missing 1 required positional argument: 'proof'", and four
      // items give the too-many error.
      if (!fields.from_fastcall(kAppendItem, &PyTuple_GET_ITEM(item, 0), PyTuple_GET_SIZE(item), nullptr)) {
        return false;
      }
      Arg<ActionClass> action;
      Arg<ProofClass> proof;
      std::optional<std::string> denial_reason;
      if (!convert_arguments(kAppendItem, fields, action, proof, denial_reason)) return false;
      // The Item takes the action and proof values, and each item's borrows end with its Arg
      // objects at the close of this lambda.
      items.push_back(AuditLogger::Item{action.value().action, proof.value(), std::move(denial_reason)});
      return true;
    });
    // A bad item stops the loop before anything is written, so no entry is appended.
    if (!read) return nullptr;
    // The whole batch goes to one append_many call under the logger's lock.
    auto made = without_gil([&] { return logger.with([&](AuditLogger& l) { return l.append_many(items); }); });
    if (!made) return raise_error(made.error());
    return entry_list(std::move(*made));
  });
}

// ProgressCallable is the verify's progress argument: None or any callable.
struct ProgressCallable {
  // A borrowed reference; null means no progress is reported.
  PyObject* callable = nullptr;
};

bool convert(PyObject* object, ProgressCallable& out) {
  if (object == Py_None) return true;
  if (!PyCallable_Check(object)) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    // If the qualified name cannot be had, that failure's exception is left set instead of the
    // TypeError.
    if (qualname) PyErr_Format(PyExc_TypeError, "'%U' object is not callable", qualname.get());
    return false;
  }
  out.callable = object;
  return true;
}

// report_progress calls progress(done, total); false, with its exception set, when it raised. It is
// the one place a check calls back into Python.
bool report_progress(PyObject* progress, std::uint64_t done, std::uint64_t total) {
  // The check runs without the interpreter lock, so the lock is taken back for the length of this
  // one call.
  ScopedGil held;
  // "KK" passes both counts as unsigned long long. The result is only tested for null; when it is
  // null, the callback's exception stays set.
  Ref result = Ref::steal(PyObject_CallFunction(progress, "KK", static_cast<unsigned long long>(done),
                                                static_cast<unsigned long long>(total)));
  return static_cast<bool>(result);
}

vorl::Progress progress_for(const ProgressCallable& progress) {
  // An empty Progress means nothing is reported.
  if (progress.callable == nullptr) return {};
  return vorl::Progress(
      [callable = progress.callable](std::uint64_t done, std::uint64_t total) {
        return report_progress(callable, done, total);
      });
}

// TrustedKeys is an optional iterable of 32-byte public keys; name is how its messages call a key.
struct TrustedKeys {
  // name begins each message about a key, such as "Trusted key 2 must be exactly 32 bytes".
  const char* name;
  // This stays nullopt when the argument is None, which is not the same as an empty set: an empty
  // set is refused.
  std::optional<std::vector<PublicKey>> keys;
};

bool convert(PyObject* object, TrustedKeys& out) {
  if (object == Py_None) return true;
  // One key given where a set of keys belongs would otherwise be read as a set of integers.
  if (PyBytes_Check(object) || PyByteArray_Check(object) || PyUnicode_Check(object)) {
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!qualname) return false;
    PyErr_Format(PyExc_TypeError, "expected an iterable of 32-byte keys, not '%U'", qualname.get());
    return false;
  }
  // Any iterable is accepted here, a set or a generator as much as a list.
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  std::vector<PublicKey>& keys = out.keys.emplace();
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    std::vector<std::uint8_t> bytes;
    if (!vorl::py::convert(item.get(), bytes)) return false;
    // The key is appended first and then filled, so keys.size() - 1 is the index of the bad item.
    // Example: a 31-byte third item gives "Trusted key 2 must be exactly 32 bytes".
    if (!copy_exact(bytes, keys.emplace_back())) {
      PyErr_Format(PyExc_ValueError, "%s %zu must be exactly 32 bytes", out.name, keys.size() - 1);
      return false;
    }
  }
  // PyIter_Next returns null both at the end and on an error; only an error leaves an exception
  // set.
  if (PyErr_Occurred()) return false;
  if (keys.empty()) {
    // The format adds the s, giving for example "Trusted keys must not be empty: no entry could be
    // trusted".
    PyErr_Format(PyExc_ValueError, "%ss must not be empty: no entry could be trusted", out.name);
    return false;
  }
  return true;
}

// WorkerCount is verify's workers argument: None (one thread per core) or a count from 1.
struct WorkerCount {
  // 0 stands for None. convert never stores 0 otherwise, because it refuses a count of 0.
  unsigned count = 0;
};

bool convert(PyObject* object, WorkerCount& out) {
  if (object == Py_None) return true;
  std::uint32_t count = 0;
  // The uint32_t conversion refuses negative counts and counts above 2^32 - 1 with OverflowError
  // before the zero check is reached.
  if (!vorl::py::convert(object, count)) return false;
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "workers must be at least 1, or None for one thread per core");
    return false;
  }
  out.count = count;
  return true;
}

// SinceCheckpoint is verify's since argument: None, or a Checkpoint (copied: checkpoints are immutable).
struct SinceCheckpoint {
  std::optional<vorl::Checkpoint> checkpoint;
};

bool convert(PyObject* object, SinceCheckpoint& out) {
  if (object == Py_None) return true;
  if (!is_instance<CheckpointClass>(object)) return not_an_instance(object, CheckpointClass::name);
  // The Checkpoint value is copied into the optional, so nothing of the Python object is needed
  // once the interpreter lock is released.
  out.checkpoint = value_of<CheckpointClass>(object);
  return true;
}

// No parameter is required. Only public_key and progress may be positional; the other four are
// keyword-only.
constexpr Parameters<6> kVerify{
    "AuditLogger.verify", {"public_key", "progress", "trusted_keys", "genome_keys", "workers", "since"}, 0, 2};

PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<6> a;
  if (!a.from_fastcall(kVerify, args, nargs, kwnames)) return nullptr;
  return with_shared<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    std::optional<std::vector<std::uint8_t>> bytes;
    ProgressCallable progress;
    // These names are how each set's messages refer to its keys.
    TrustedKeys trusted{"Trusted key"}, genome{"Genome key"};
    WorkerCount workers;
    SinceCheckpoint since;
    if (!convert_arguments(kVerify, a, bytes, progress, trusted, genome, workers, since)) return nullptr;
    std::optional<PublicKey> key;
    // A public_key of the wrong length is refused here, before any work without the interpreter
    // lock.
    if (bytes && !copy_exact(*bytes, key.emplace())) {
      return raise_builtin(PyExc_ValueError, "Public key must be exactly 32 bytes");
    }
    // The check runs without the interpreter lock and outside the logger's lock, since the progress
    // callback is Python code that may call the logger again. The shared borrow keeps the entries as
    // they are meanwhile: appending takes an exclusive one.
    const AuditLogger& held = shared_view(logger);
    std::expected<void, AuditLogError> verified = without_gil([&]() -> std::expected<void, AuditLogError> {
      std::expected<void, AuditLogError> chain;
      // Giving either key set selects the ChainTrust check; a set that was not given is passed as
      // an empty vector.
      if (trusted.keys || genome.keys) {
        // public_key, when given too, is one more trusted signer.
        ChainTrust trust{trusted.keys.value_or(std::vector<PublicKey>{}),
                         genome.keys.value_or(std::vector<PublicKey>{})};
        if (key) trust.signer_keys.push_back(*key);
        chain = held.verify(trust, progress_for(progress), Workers{workers.count});
      } else {
        // With no key sets, the key, or its absence, goes straight to verify, which per the
        // docstring then falls back to each entry's own signer.
        chain = held.verify(key, progress_for(progress), Workers{workers.count});
      }
      // The checkpoint is compared only after the chain passes; a chain failure is returned first.
      if (!chain || !since.checkpoint) return chain;
      // The log's root at the checkpoint's size must equal the checkpoint's root. A log shorter
      // than that size fails too, as the docstring's messages show.
      return held.verify_extends(since.checkpoint->size(), since.checkpoint->root_hash());
    });
    // Any failure, including one from the progress callback, is raised through raise_error for
    // AuditLogError.
    if (!verified) return raise_error(verified.error());
    Py_RETURN_NONE;
  });
}

// OptionalSize is a tree size argument: None for the whole log, or a non-negative integer.
struct OptionalSize {
  std::optional<std::uint64_t> value;
};

bool convert(PyObject* object, OptionalSize& out) {
  // None leaves the value empty, and each caller then uses the log's current entry count.
  if (object == Py_None) return true;
  std::uint64_t value = 0;
  // The size is converted as a full unsigned 64-bit integer; whether it is too large is decided by
  // the tree call, not here.
  if (!vorl::py::convert(object, value)) return false;
  out.value = value;
  return true;
}

// proof_result is the list of a proof's hashes; a tree refusal is ValueError, a side file that cannot
// be read the log's I/O failure.
PyObject* proof_result(const std::expected<std::vector<Hash>, TreeError>& proof) {
  // Tree refusals and storage failures are split by raise_tree_error. A proof with no hashes
  // becomes an empty list.
  if (!proof) return raise_tree_error(proof.error());
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(proof->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < proof->size(); ++i) {
    // A failed item returns null; the Ref then drops the partly filled list.
    PyObject* item = to_python_bytes((*proof)[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// index is required and size optional; both may be given by position.
constexpr Parameters<2> kInclusionProof{"AuditLogger.inclusion_proof", {"index", "size"}, 1};

PyObject* inclusion_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  if (!a.from_fastcall(kInclusionProof, args, nargs, kwnames)) return nullptr;
  return with_shared<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    std::uint64_t index = 0;
    OptionalSize size;
    if (!convert_arguments(kInclusionProof, a, index, size)) return nullptr;
    const AuditLogger& held = shared_view(logger);
    // The default size is the entry count at this moment, read while the shared borrow keeps
    // appends away.
    auto proof = without_gil([&] { return held.inclusion_proof(index, size.value.value_or(held.entry_count())); });
    return proof_result(proof);
  });
}

// old_size is required and new_size optional; a new_size of None means the whole log.
constexpr Parameters<2> kConsistencyProof{"AuditLogger.consistency_proof", {"old_size", "new_size"}, 1};

PyObject* consistency_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  if (!a.from_fastcall(kConsistencyProof, args, nargs, kwnames)) return nullptr;
  return with_shared<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    std::uint64_t old_size = 0;
    OptionalSize new_size;
    if (!convert_arguments(kConsistencyProof, a, old_size, new_size)) return nullptr;
    const AuditLogger& held = shared_view(logger);
    auto proof = without_gil(
        [&] { return held.consistency_proof(old_size, new_size.value.value_or(held.entry_count())); });
    return proof_result(proof);
  });
}

constexpr Parameters<1> kEntry{"AuditLogger.entry", {"index"}};

PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kEntry, args, nargs, kwnames)) return nullptr;
  return with_shared<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    std::uint64_t index = 0;
    if (!convert_arguments(kEntry, a, index)) return nullptr;
    const AuditLogger& held = shared_view(logger);
    // The bounds are checked before reading, so a bad index raises IndexError rather than a log
    // error. Example: index 5 in a log of 5 gives "entry 5 is not in the log of 5 entries".
    if (index >= held.entry_count()) {
      return raise_builtin(PyExc_IndexError, "entry " + std::to_string(index) + " is not in the log of " +
                                                 std::to_string(held.entry_count()) + " entries");
    }
    // The range ending at index + 1 yields this one entry, which front() takes.
    auto read = without_gil([&] { return held.entries(index, index + 1); });
    if (!read) return raise_error(read.error());
    return wrap<AuditEntryClass>(std::move(read->front()));
  });
}

// required 0 lets root_hash() be called with no argument, for the whole log.
constexpr Parameters<1> kRootHash{"AuditLogger.root_hash", {"size"}, 0};

PyObject* root_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kRootHash, args, nargs, kwnames)) return nullptr;
  return with_shared<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    OptionalSize size;
    if (!convert_arguments(kRootHash, a, size)) return nullptr;
    const AuditLogger& held = shared_view(logger);
    // A size larger than the log comes back as a TreeError, raised as ValueError.
    auto root = without_gil([&] { return held.root(size.value.value_or(held.entry_count())); });
    if (!root) return raise_tree_error(root.error());
    return to_python_bytes(*root);
  });
}

constexpr Parameters<1> kCheckpoint{"AuditLogger.checkpoint", {"origin"}};

PyObject* checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  if (!a.from_fastcall(kCheckpoint, args, nargs, kwnames)) return nullptr;
  return with_shared<AuditLoggerClass>(self, [&](Locked<AuditLogger>& logger) -> PyObject* {
    std::string origin;
    // origin must be a str; whether it can name a log is decided by the core's checkpoint call.
    if (!convert_arguments(kCheckpoint, a, origin)) return nullptr;
    // Signing may be a wait on a token, so it runs without the interpreter lock.
    const AuditLogger& held = shared_view(logger);
    // Only a shared borrow is held while signing, so other readers are not kept out.
    auto signed_checkpoint = without_gil([&] { return held.checkpoint(origin); });
    if (!signed_checkpoint) return raise_error(signed_checkpoint.error());
    return wrap<CheckpointClass>(std::move(*signed_checkpoint));
  });
}

// Each docstring begins with its text signature. The sections below it document the arguments,
// returns and raises, as shown by help().
PyMethodDef kLoggerMethods[] = {
    nullary<AuditLoggerClass, entry_count, "entry_count">(
        "entry_count($self)\n--\n\nGet the total number of audit entries"),
    method<append>("append",
                   "append($self, action, proof, denial_reason=None)\n--\n\n"
                   "Append a signed entry to the audit log\n\n"
                   "The entry is chained to the last one, signed with the logger's key and on disk before\n"
                   "this returns.\n\n"
                   "# Arguments\naction: The action to record\nproof: The proof issued for the action\n"
                   "denial_reason: Why the action was denied, or None if it was approved\n\n"
                   "# Returns\nAuditEntry: The new entry\n\n"
                   "# Raises\nException: If the log file cannot be written, or changed since this logger loaded "
                   "or wrote it; \"written, but not confirmed on disk\" when the entry is in the log but a step "
                   "after it failed (do not append it again)\nCryptoError: If signing fails"),
    method<append_many>("append_many",
                        "append_many($self, items)\n--\n\n"
                        "Append a signed entry for each item, with one disk sync for them all\n\n"
                        "The entries are chained in order after the last one, share one timestamp, and are on "
                        "disk\ntogether before this returns: all of them are in the log, or none.\n\n"
                        "# Arguments\nitems: A sequence of (action, proof) or (action, proof, denial_reason) "
                        "tuples\n\n"
                        "# Returns\nlist[AuditEntry]: The new entries, in order\n\n"
                        "# Raises\nException: As append does; a serialization error when the entries together "
                        "are longer than one append may write (64 MiB)\nCryptoError: If signing fails"),
    method<verify>("verify",
                   "verify($self, public_key=None, progress=None, *, trusted_keys=None, genome_keys=None, "
                   "workers=None, since=None)\n--\n\n"
                   "Verify the hash chain and the signature of every entry\n\n"
                   "Without keys this proves only that the log is one unbroken chain signed by the keys its "
                   "entries\nname: anyone can write such a log. Pass the keys you trust to prove who wrote it.\n\n"
                   "# Arguments\npublic_key: The 32-byte Ed25519 key every entry must be signed with; if None, "
                   "each entry's own signer\n"
                   "progress: None, or a callable progress(done, total) told how many entries are checked: "
                   "after at least 4096 more entries and 0.1 s more, and once at the end with done == total; "
                   "an exception it raises stops the check and propagates\n"
                   "trusted_keys: 32-byte keys; every entry must be signed by one of them (with public_key, "
                   "that key\ncounts as one more)\n"
                   "genome_keys: 32-byte genome keys; every entry's proof must be signed by one of them and "
                   "issued\nfor the entry's action\n"
                   "workers: How many threads check entries at once: None for one per core, 1 for none of its own\n"
                   "since: None, or a Checkpoint kept from this log: the log must extend it (its first "
                   "checkpoint.size\nentries have the checkpoint's tree root); check the checkpoint's own "
                   "signature with its verify\n\n"
                   "# Raises\nException: At the first entry whose link, hash, index, signature, signer or "
                   "proof is wrong, or when the file still holds an interrupted append (the next append rolls "
                   "it back);\nwhen the log does not extend since (\"log has 3 entries, fewer than the "
                   "checkpoint's 5\",\n\"log does not extend the checkpoint: root at size 5 differs\")\n"
                   "ValueError: If a key is not exactly 32 bytes, or a key set is empty"),
    method<checkpoint>("checkpoint",
                       "checkpoint($self, origin)\n--\n\n"
                       "Sign a checkpoint of the whole log: its origin, entry count and tree root\n\n"
                       "The checkpoint is a signed note (C2SP tlog-checkpoint) signed with the logger's key under "
                       "the\nkey name origin. Without a key store that outlives the process, each process signs "
                       "under a key of\nits own.\n\n"
                       "# Arguments\norigin: The log's name, the checkpoint's first line\n\n"
                       "# Returns\nCheckpoint: The signed checkpoint\n\n"
                       "# Raises\nValueError: If origin cannot name a log\nCryptoError: If signing fails"),
    method<entry>("entry",
                  "entry($self, index)\n--\n\nRead one entry from the log\n\n"
                  "# Arguments\nindex: The entry's index\n\n# Returns\nAuditEntry: The entry\n\n"
                  "# Raises\nIndexError: If the log has no entry at index\n"
                  "Exception: If the log file can no longer be read"),
    method<root_hash>("root_hash",
                      "root_hash($self, size=None)\n--\n\n"
                      "Get the root of the log's tree of its first size entries (RFC 9162)\n\n"
                      "# Arguments\nsize: The tree size, None for the whole log\n\n"
                      "# Returns\nbytes: The 32-byte root hash\n\n"
                      "# Raises\nValueError: If size is larger than the log"),
    method<inclusion_proof>("inclusion_proof",
                            "inclusion_proof($self, index, size=None)\n--\n\n"
                            "Prove that entry index is in the log's tree of its first size entries\n\n"
                            "# Arguments\nindex: The entry's index\nsize: The tree size, None for the whole log\n\n"
                            "# Returns\nlist[bytes]: The RFC 9162 inclusion proof, nearest the leaf first\n\n"
                            "# Raises\nValueError: If index is not below size, or size is larger than the log"),
    method<consistency_proof>("consistency_proof",
                              "consistency_proof($self, old_size, new_size=None)\n--\n\n"
                              "Prove that the log's tree of old_size entries is a prefix of its tree of new_size\n\n"
                              "# Arguments\nold_size: The earlier tree size (at least 1)\n"
                              "new_size: The later tree size, None for the whole log\n\n"
                              "# Returns\nlist[bytes]: The RFC 9162 consistency proof\n\n"
                              "# Raises\nValueError: If old_size is 0 or larger than new_size, or new_size is larger "
                              "than the log"),
    nullary<AuditLoggerClass, entries, "entries">(
        "entries($self)\n--\n\nGet the audit entries in log order, read from the log file\n\n"
        "# Returns\nlist[AuditEntry]: A new list of the entries\n\n"
        "# Raises\nException: If the log file can no longer be read, or no longer holds the entries as "
        "they were"),
    nullary<AuditLoggerClass, public_key, "public_key">(
        "public_key($self)\n--\n\nGet the Ed25519 public key the logger signs its entries with"),
    kEndMethods,
};

// Of the three classes built by this file and action.cpp, AuditLogger is the only one with a
// constructor.
PyType_Slot kLoggerSlots[] = {
    slot::doc("AuditLogger(log_path)\n--\n\nPython wrapper for AuditLogger"),
    slot::constructor<construct>(),
    slot::dealloc<AuditLoggerClass>(),
    slot::methods(kLoggerMethods),
    slot::repr<AuditLoggerClass, logger_repr>(),
    slot::kEnd,
};

}  // namespace

// Each type is built from its own slot table through type_for.
PyTypeObject* audit_entry_type() { return type_for<AuditEntryClass>(kEntrySlots); }
PyTypeObject* audit_logger_type() { return type_for<AuditLoggerClass>(kLoggerSlots); }

}  // namespace vorl::py
