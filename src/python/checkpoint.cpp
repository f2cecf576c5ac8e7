// Python class Checkpoint: a signed checkpoint of the transparency log, immutable. It is read
// strictly from its note text, made by signing with a key store, cosigned by witnesses, and verified
// under a public key or a verifier key string. Malformed text and keys raise ValueError; a missing
// or failing signature raises CryptoError.
#include <optional>

#include "python/classes.hpp"
#include "python/gil.hpp"

namespace vorl::py {
namespace {

using vorl::Checkpoint;

// KeyStoreRequired is a key_store argument that must be given: a SoftwareKeyStore or a
// Pkcs11KeyStore.
struct KeyStoreRequired {
  // Taken from KeyStoreArg's conversion; after a successful convert it is never null, because None
  // is rejected first.
  std::shared_ptr<vorl::KeyStore> store;
};

// KeyStoreArg's own convert accepts None and leaves its store null, so this overload rejects None
// with TypeError before delegating. sign and cosign then dereference store.store without a null
// check.
bool convert(PyObject* object, KeyStoreRequired& out) {
  if (object != Py_None) {
    KeyStoreArg arg;
    if (!vorl::py::convert(object, arg)) return false;
    out.store = std::move(arg.store);
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "'NoneType' object cannot be converted to 'SoftwareKeyStore' or 'Pkcs11KeyStore'");
  return false;
}

// LogKey is verify's key: 32 raw public key bytes, or a verifier key string (which names the key).
struct LogKey {
  // Filled only when the argument is a str; raw is used otherwise.
  std::optional<std::string> verifier;
  std::vector<std::uint8_t> raw;
};

bool convert(PyObject* object, LogKey& out) {
  // A str is tested first, so text never reaches the byte conversion. verifier is engaged before
  // the conversion runs, but a failed conversion returns false and the call stops there.
  if (PyUnicode_Check(object)) return vorl::py::convert(object, out.verifier.emplace());
  return vorl::py::convert(object, out.raw);
}

// Time is cosign's time: None (the clock's current time) or Unix seconds.
struct Time {
  // Left empty for None, and cosign then reads the platform clock.
  std::optional<std::uint64_t> seconds;
};

bool convert(PyObject* object, Time& out) {
  if (object == Py_None) return true;
  return vorl::py::convert(object, out.seconds.emplace());
}

// copy_exact fills the fixed-size PublicKey only when the length matches. For example, 31 or 33
// bytes set ValueError and return nullopt, and every caller then returns nullptr straight away.
std::optional<PublicKey> public_key_of(const std::vector<std::uint8_t>& bytes) {
  PublicKey key;
  if (!copy_exact(bytes, key)) {
    raise_builtin(PyExc_ValueError, "Public key must be exactly 32 bytes");
    return std::nullopt;
  }
  return key;
}

PyObject* origin(const Checkpoint& c) { return to_python(c.origin()); }
PyObject* size(const Checkpoint& c) { return to_python(c.size()); }
// The root hash goes to Python as bytes, not hex.
PyObject* root_hash(const Checkpoint& c) { return to_python_bytes(c.root_hash()); }
PyObject* extensions(const Checkpoint& c) { return to_python(c.extensions()); }
PyObject* text(const Checkpoint& c) { return to_python(c.text()); }

// If the origin cannot be converted, its exception is already set and nullptr is returned.
PyObject* repr(const Checkpoint& c) {
  Ref name = Ref::steal(to_python(c.origin()));
  if (!name) return nullptr;
  // Only the first 8 bytes of the root hash are shown, as 16 hex characters, followed by the count
  // of signature lines. %R inserts the Python repr of the origin string.
  return PyUnicode_FromFormat("Checkpoint(origin=%R, size=%llu, root_hash='%s', signatures=%zu)", name.get(),
                              static_cast<unsigned long long>(c.size()),
                              to_hex(std::span(c.root_hash()).first(8)).c_str(), c.signatures().size());
}

// Equality is Checkpoint's own operator==.
bool same_checkpoint(const Checkpoint& a, const Checkpoint& b) { return a == b; }

// The Python hash comes from SHA-256 of the whole note text, signature lines included, so adding a
// cosignature changes it.
Hash digest_of(const Checkpoint& c) { return sha256(c.text()); }

constexpr Parameters<1> kFromText{"Checkpoint.from_text", {"text"}};

PyObject* from_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a;
  std::string note;
  // Parse failures go through raise_error(CheckpointError), so malformed text raises ValueError.
  // No signature is checked here.
  if (!a.from_fastcall(kFromText, args, nargs, kwnames) || !convert_arguments(kFromText, a, note)) return nullptr;
  auto checkpoint = Checkpoint::parse(note);
  if (!checkpoint) return raise_error(checkpoint.error());
  return wrap<CheckpointClass>(std::move(*checkpoint));
}

// Matching the docstring, the first four parameters are required and key_name defaults to None.
constexpr Parameters<5> kSign{"Checkpoint.sign", {"origin", "size", "root_hash", "key_store", "key_name"}, 4};

PyObject* sign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<5> a;
  std::string origin_text;
  std::uint64_t tree_size = 0;
  std::vector<std::uint8_t> root_bytes;
  KeyStoreRequired store;
  std::optional<std::string> key_name;
  if (!a.from_fastcall(kSign, args, nargs, kwnames) ||
      !convert_arguments(kSign, a, origin_text, tree_size, root_bytes, store, key_name)) {
    return nullptr;
  }
  Hash root;
  // The length is checked while the GIL is still held, because raising needs it.
  if (!copy_exact(root_bytes, root)) return raise_builtin(PyExc_ValueError, "Root hash must be exactly 32 bytes");
  // A token key answers from outside the process.
  auto checkpoint = without_gil([&] {
    return Checkpoint::sign(origin_text, tree_size, root, *store.store,
                            key_name ? std::optional<std::string_view>(*key_name) : std::nullopt);
  });
  // A Signing error that carries a CryptoError raises CryptoError; a bad origin or key name raises
  // ValueError.
  if (!checkpoint) return raise_error(checkpoint.error());
  return wrap<CheckpointClass>(std::move(*checkpoint));
}

constexpr Parameters<2> kVerifierKey{"Checkpoint.verifier_key", {"public_key", "name"}};

PyObject* verifier_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  std::vector<std::uint8_t> bytes;
  std::string name;
  if (!a.from_fastcall(kVerifierKey, args, nargs, kwnames) || !convert_arguments(kVerifierKey, a, bytes, name)) {
    return nullptr;
  }
  // The length is checked before the name, so a wrong-length key raises the 32-byte message even
  // if the name is also bad.
  std::optional<PublicKey> key = public_key_of(bytes);
  if (!key) return nullptr;
  auto verifier = vorl::VerifierKey::for_key(name, *key);
  // The name is validated by VerifierKey::for_key; its error is mapped through
  // raise_error(CheckpointError).
  if (!verifier) return raise_error(verifier.error());
  return to_python(verifier->text());
}

// Matching the docstring, public_key is required and name defaults to None.
constexpr Parameters<2> kVerify{"Checkpoint.verify", {"public_key", "name"}, 1};

PyObject* verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  if (!a.from_fastcall(kVerify, args, nargs, kwnames)) return nullptr;
  // The checkpoint is borrowed shared for the whole lambda, and the arguments are converted inside
  // it.
  return with_shared<CheckpointClass>(self, [&](const Checkpoint& checkpoint) -> PyObject* {
    LogKey log_key;
    std::optional<std::string> name;
    if (!convert_arguments(kVerify, a, log_key, name)) return nullptr;
    // Both branches fill this one result, so the error check at the end covers a parse failure and
    // a bad name alike.
    std::expected<vorl::VerifierKey, CheckpointError> key;
    if (log_key.verifier) {
      // A verifier key string already carries its name, so a second name is refused rather than
      // one being chosen silently.
      if (name) return raise_builtin(PyExc_ValueError, "A verifier key string names its key: pass no name with it");
      key = vorl::VerifierKey::parse(*log_key.verifier);
    } else {
      std::optional<PublicKey> raw = public_key_of(log_key.raw);
      if (!raw) return nullptr;
      // For raw bytes the name defaults to the checkpoint's origin. For example, on origin
      // "log-a", verify(key) looks for a signature line named "log-a" under that key.
      key = vorl::VerifierKey::for_key(name ? *name : checkpoint.origin(), *raw);
    }
    if (!key) return raise_error(key.error());
    // The checkpoint is immutable and held by a shared borrow, so it can be read with the GIL
    // released.
    auto verified = without_gil([&] { return checkpoint.verify(*key); });
    // A missing signature line (NoSignature) or a failing one (BadSignature) raises CryptoError.
    if (!verified) return raise_error(verified.error());
    Py_RETURN_NONE;
  });
}

// Matching the docstring, key_store and name are required and time defaults to None.
constexpr Parameters<3> kCosign{"Checkpoint.cosign", {"key_store", "name", "time"}, 2};

PyObject* cosign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a;
  if (!a.from_fastcall(kCosign, args, nargs, kwnames)) return nullptr;
  return with_shared<CheckpointClass>(self, [&](const Checkpoint& checkpoint) -> PyObject* {
    KeyStoreRequired store;
    std::string name;
    Time time;
    if (!convert_arguments(kCosign, a, store, name, time)) return nullptr;
    // For time=None the clock is read at the moment of the call, so two calls made without a time
    // may carry different times.
    std::uint64_t seconds = time.seconds ? *time.seconds : unix_seconds(system_platform());
    // cosign returns a new Checkpoint; self is left unchanged, and the result is wrapped as a
    // separate object.
    auto cosigned = without_gil([&] { return checkpoint.cosign(*store.store, name, seconds); });
    if (!cosigned) return raise_error(cosigned.error());
    return wrap<CheckpointClass>(std::move(*cosigned));
  });
}

constexpr Parameters<2> kVerifyCosignature{"Checkpoint.verify_cosignature", {"public_key", "name"}};

PyObject* verify_cosignature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a;
  if (!a.from_fastcall(kVerifyCosignature, args, nargs, kwnames)) return nullptr;
  return with_shared<CheckpointClass>(self, [&](const Checkpoint& checkpoint) -> PyObject* {
    std::vector<std::uint8_t> bytes;
    std::string name;
    if (!convert_arguments(kVerifyCosignature, a, bytes, name)) return nullptr;
    std::optional<PublicKey> key = public_key_of(bytes);
    if (!key) return nullptr;
    // On success, the result is the time in Unix seconds carried by that witness's cosignature.
    auto time = without_gil([&] { return checkpoint.verify_cosignature(*key, name); });
    if (!time) return raise_error(time.error());
    return to_python(*time);
  });
}

// Only origin and size are properties; root_hash, text and extensions are zero-argument methods in
// kMethods.
PyGetSetDef kProperties[] = {
    property<CheckpointClass, origin>("origin", "The log's origin, the first line of the checkpoint"),
    property<CheckpointClass, size>("size", "The tree size: how many entries the checkpoint covers"),
    kEndProperties,
};

// Each docstring starts with "name(signature)\n--\n\n", which CPython reads as the text signature
// that inspect reports.
PyMethodDef kMethods[] = {
    static_method<from_text>("from_text",
                             "from_text(text)\n--\n\nRead a signed checkpoint from its note text\n\n"
                             "No signature is checked: call verify for that.\n\n"
                             "# Raises\nValueError: If the text is not a well-formed signed checkpoint, saying what "
                             "is wrong"),
    static_method<sign>("sign",
                        "sign(origin, size, root_hash, key_store, key_name=None)\n--\n\n"
                        "Make a checkpoint of a tree and sign it with a key store\n\n"
                        "# Arguments\norigin: The log's name, the checkpoint's first line\n"
                        "size: The number of leaves in the tree\nroot_hash: The tree's 32-byte root hash\n"
                        "key_store: A SoftwareKeyStore or Pkcs11KeyStore holding the log's key\n"
                        "key_name: The name of the log's key in the signature line (the origin if None)\n\n"
                        "# Raises\nValueError: If the origin or key name cannot appear in a checkpoint, or the "
                        "root hash is not 32 bytes\nCryptoError: If the key store fails to sign"),
    nullary<CheckpointClass, text, "text">("text($self)\n--\n\nGet the whole signed note: body, blank line, "
                                           "signature lines"),
    nullary<CheckpointClass, root_hash, "root_hash">("root_hash($self)\n--\n\nGet the tree's 32-byte root hash"),
    nullary<CheckpointClass, extensions, "extensions">(
        "extensions($self)\n--\n\nGet the body's lines after the root hash, as read (usually none)"),
    method<verify>("verify",
                   "verify($self, public_key, name=None)\n--\n\nVerify the log's signature of the checkpoint\n\n"
                   "# Arguments\npublic_key: The log's 32-byte Ed25519 public key, or its verifier key string "
                   "(name+keyid+key)\nname: The key's name with raw key bytes (the origin if None)\n\n"
                   "# Raises\nValueError: If the key is not 32 bytes or the verifier key string is malformed\n"
                   "CryptoError: If no signature line is by that key, or its signature does not verify"),
    static_method<verifier_key>("verifier_key",
                                "verifier_key(public_key, name)\n--\n\n"
                                "Get the verifier key string of a log's Ed25519 public key: name+keyid+key\n\n"
                                "# Raises\nValueError: If the key is not 32 bytes or the name is not a valid key "
                                "name"),
    method<cosign>("cosign",
                   "cosign($self, key_store, name, time=None)\n--\n\n"
                   "Get this checkpoint with a witness's cosignature added\n\n"
                   "# Arguments\nkey_store: A SoftwareKeyStore or Pkcs11KeyStore holding the witness's key\n"
                   "name: The witness's name\ntime: The cosignature's time in Unix seconds (now if None)\n\n"
                   "An earlier cosignature by the same witness key is replaced.\n\n"
                   "# Raises\nValueError: If the name is not a valid key name\n"
                   "CryptoError: If the key store fails to sign"),
    method<verify_cosignature>("verify_cosignature",
                               "verify_cosignature($self, public_key, name)\n--\n\n"
                               "Verify a witness's cosignature and get the time it carries (Unix seconds)\n\n"
                               "# Raises\nValueError: If the key is not 32 bytes or the name is not valid\n"
                               "CryptoError: If no cosignature is by that witness key, or it does not verify"),
    kEndMethods,
};

// no_constructor stops Python from calling Checkpoint() directly; in this file, instances come
// from from_text, sign and cosign.
PyType_Slot kSlots[] = {
    slot::doc("Signed checkpoint of a transparency log: origin, tree size and root hash"),
    slot::no_constructor<CheckpointClass>(),
    slot::dealloc<CheckpointClass>(),
    slot::properties(kProperties),
    slot::methods(kMethods),
    slot::repr<CheckpointClass, repr>(),
    slot::equality<CheckpointClass, same_checkpoint>(),
    slot::hash32<CheckpointClass, digest_of>(),
    slot::kEnd,
};

}  // namespace

// type_for builds the class from kSlots on the first call; as in the other type constructors, it
// returns a borrowed reference, or null with an exception set.
PyTypeObject* checkpoint_type() { return type_for<CheckpointClass>(kSlots); }

}  // namespace vorl::py
